// The stored levels of the fast schedule: planar levels, the one block that holds levels 1 and
// up of the three Gaussian pyramids, and the reduction that fills a level from the next finer.
#ifndef SORVANE_ENGINE_FAST_LEVELS_H_
#define SORVANE_ENGINE_FAST_LEVELS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "blend_rules.h"
#include "fast/row_kernels.h"
#include "fast/row_windows.h"
#include "fast/worker_pool.h"

namespace sorvane::fast {

// Columns -1 and w of an inside row: 2 * P(0) - P(1) and 2 * P(w-1) - P(w-1), the extended
// fetch's values there. Needs w >= 2.
inline void pad_row(float* row, int32_t w) {
  row[-1] = 2.0f * row[edge_index(-1, w)] - row[mirror_index(-1, w)];
  row[w] = 2.0f * row[edge_index(w, w)] - row[mirror_index(w, w)];
}

// A level's sizes, without samples.
plane_level level_shape(int32_t width, int32_t height, int32_t channels);

// A level with a buffer of its own. Every sample is written before it is read.
plane_level make_level(int32_t width, int32_t height, int32_t channels);

// One block for every stored level of the three pyramids, advised for huge pages where it
// covers whole ones: first-touch faults of 4 KiB pages took a quarter of a 1000 x 1000 RGB
// blend on a 15-CPU virtual machine (3200 faults per blend). No over-aligned allocation, whose
// slack would count against the peak.
struct level_block {
  std::unique_ptr<float[]> data;

  // 64 floats of slack at the end: a vector load from the last row may reach past it.
  explicit level_block(std::ptrdiff_t samples);
};

// The three images whose pyramids a blend builds, as indices of its per-image arrays.
enum image_index : int32_t { IMAGE1 = 0, IMAGE2 = 1, MASK = 2 };

// Levels 1 .. count-1 of the Gaussian pyramids of image 1, image 2 and the mask, in one block
// (level 0 is read from the bytes and has no samples here). The collapse later writes its
// running image over the mask's levels.
struct pyramid_levels {
  std::vector<plane_level> gaussian[3];
  level_block block;

  pyramid_levels(int32_t grid_width, int32_t grid_height, int32_t channels, int32_t count);

  // Samples of the block for a grid of grid_width x grid_height and `count` levels.
  static std::ptrdiff_t block_samples(int32_t grid_width, int32_t grid_height, int32_t channels,
                                      int32_t count);
};

// dst[i] = REDUCE(src[i]) for each of `count` images of the same size, all channels, in one
// stage of the pool.
void reduce_levels(const level_source* src, plane_level* const* dst, int32_t count,
                   int32_t channels, const kernel_table& k, worker_pool& pool,
                   std::vector<thread_rows>& rows);

}  // namespace sorvane::fast

#endif  // SORVANE_ENGINE_FAST_LEVELS_H_
