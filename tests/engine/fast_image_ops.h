// The fast REDUCE and EXPAND of one image, for the tests only: the kernels and the row windows
// on their own, so that a fault in them shows up apart from the blend's schedule.
#ifndef SORVANE_TESTS_ENGINE_FAST_IMAGE_OPS_H_
#define SORVANE_TESTS_ENGINE_FAST_IMAGE_OPS_H_

#include <cstdint>

#include "sorvane/engine.h"

namespace sorvane::fast {

// With the contracts of reduce_image and expand_image (the result is made with image_create).
float_image& fast_reduce_image(const float_image& source, float_image& result, int32_t threads);
float_image& fast_expand_image(const float_image& source, float_image& result, int32_t threads);

}  // namespace sorvane::fast

#endif  // SORVANE_TESTS_ENGINE_FAST_IMAGE_OPS_H_
