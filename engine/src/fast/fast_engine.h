// The fast schedule of the blend: the same bytes as the literal schedule, computed row by row
// over planar levels, with SIMD kernels and a pool of threads, holding only what is still needed.
#ifndef SORVANE_ENGINE_FAST_FAST_ENGINE_H_
#define SORVANE_ENGINE_FAST_FAST_ENGINE_H_

#include <cstdint>

#include "sorvane/engine.h"

namespace sorvane::fast {

// True when the literal schedule is asked for: by the options, or by SORVANE_SCALAR=1 in the
// environment, so that anyone can check a suspected fault of the fast schedule.
bool literal_requested(const blend_options& options);

// Threads used for `requested` (0 or less: one per CPU this process may run on), fewer for
// small grids and for rows so wide that each thread's rows would add much to the peak memory.
int32_t thread_count(int32_t requested, int32_t width, int32_t height, int32_t channels);

// The blend of pyramid_blend_literal, on `threads` threads. Arguments are valid (the caller has
// checked them); throws std::bad_alloc with everything released when memory runs out. `levels`
// and `mask_channels` as in blend_options (a mask_channels of 1 reads a one-channel mask).
uint8_t* pyramid_blend_fast(int32_t width, int32_t height, int32_t channels, const uint8_t* image1,
                            const uint8_t* image2, const uint8_t* mask, uint8_t* output,
                            progress_fn progress, int32_t threads, int32_t levels = 0,
                            int32_t mask_channels = 0);
// The float path of the same schedule: pyramid_blend_float's blend.
float* pyramid_blend_fast(int32_t width, int32_t height, int32_t channels, const float* image1,
                          const float* image2, const float* mask, float* output,
                          progress_fn progress, int32_t threads, int32_t levels = 0,
                          int32_t mask_channels = 0);

}  // namespace sorvane::fast

#endif  // SORVANE_ENGINE_FAST_FAST_ENGINE_H_
