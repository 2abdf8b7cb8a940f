// The seam's coarse-to-fine schedule exposed for tests: find_seam with the largest overlap that
// is cut exactly on its own level given, so that small images take the coarse-to-fine path too.
#ifndef SORVANE_ENGINE_SEAM_INTERNAL_H_
#define SORVANE_ENGINE_SEAM_INTERNAL_H_

#include <cstddef>
#include <cstdint>

namespace sorvane {

uint8_t* find_seam_with_exact_limit(int32_t width, int32_t height, int32_t channels,
                                    const uint8_t* image1, const uint8_t* image2, uint8_t* mask,
                                    std::ptrdiff_t exact_pixels);

}  // namespace sorvane

#endif  // SORVANE_ENGINE_SEAM_INTERNAL_H_
