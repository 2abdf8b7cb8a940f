// The fast REDUCE and EXPAND of one interleaved image, built of the engine's levels, rows and
// kernels as the blend uses them.
#include "fast_image_ops.h"

#include <vector>

#include "fast/levels.h"
#include "fast/row_kernels.h"
#include "fast/row_windows.h"
#include "fast/schedule.h"
#include "fast/worker_pool.h"

namespace sorvane::fast {
namespace {

// Turns the interleaved pixels into one row per channel and line, the layout that both operations
// below read. Each row is filled completely before pad_row, which has only the row and its width
// to work from; a row of one sample gets no padding.
plane_level planar_copy(const float_image& image) {
  plane_level level = make_level(image.width, image.height, image.channels);
  for (int32_t c = 0; c < image.channels; ++c) {
    for (int32_t y = 0; y < image.height; ++y) {
      float* row = level.row(c, y);
      for (int32_t x = 0; x < image.width; ++x) row[x] = image_pixel(image, x, y)[c];
      if (image.width >= 2) pad_row(row, image.width);
    }
  }
  return level;
}

void interleaved_copy(const plane_level& level, float_image& image) {
  for (int32_t c = 0; c < level.channels; ++c) {
    for (int32_t y = 0; y < level.height; ++y) {
      const float* row = level.row(c, y);
      for (int32_t x = 0; x < level.width; ++x) image_pixel(image, x, y)[c] = row[x];
    }
  }
}

// One scratch entry per pool thread, so that a band can index the vector by its thread number and
// share no buffer with a band running on another thread.
std::vector<thread_rows> rows_for(const worker_pool& pool, int32_t width, int32_t channels) {
  std::vector<thread_rows> rows;
  for (int32_t t = 0; t < pool.size(); ++t) rows.emplace_back(width, channels);
  return rows;
}

}  // namespace

float_image& fast_reduce_image(const float_image& source, float_image& result, int32_t threads) {
  const plane_level src = planar_copy(source);
  // Halves each side, rounding up: 5 gives 3, and 4 gives 2.
  plane_level dst = make_level((src.width + 1) / 2, (src.height + 1) / 2, src.channels);
  worker_pool pool(threads);
  std::vector<thread_rows> rows = rows_for(pool, src.width, src.channels);
  const level_source s = source_of(src);
  plane_level* d[1] = {&dst};
  reduce_levels(&s, d, 1, src.channels, make_kernel_table(), pool, rows);
  pool.check_started();
  image_create(result, dst.width, dst.height, dst.channels);
  interleaved_copy(dst, result);
  return result;
}

float_image& fast_expand_image(const float_image& source, float_image& result, int32_t threads) {
  const plane_level src = planar_copy(source);
  // The inverse of the halving for odd sides only: 5 reduces to 3 and comes back as 5, but 4
  // reduces to 2 and comes back as 3.
  plane_level dst = make_level(2 * src.width - 1, 2 * src.height - 1, src.channels);
  worker_pool pool(threads);
  // Sized by the output width, the larger one here, where the reduction uses its source width.
  std::vector<thread_rows> rows = rows_for(pool, dst.width, src.channels);
  const kernel_table k = make_kernel_table();
  const level_source s = source_of(src);
  // The samples of one output row over all channels, widened before the multiplication so that it
  // is not done in 32 bits.
  const bands b = make_bands(dst.height, std::ptrdiff_t{dst.width} * src.channels, pool.size());
  pool.run(b.count, [&](int64_t band, int32_t thread) {
    thread_rows& t = rows[static_cast<size_t>(thread)];
    // One window per channel, hence at most four channels. They are local to the band, so nothing
    // a window keeps from row to row passes between bands or threads.
    expand_window windows[4];
    for (int32_t y = b.begin(band); y < b.end(band); ++y) {
      for (int32_t c = 0; c < src.channels; ++c) {
        windows[c].expand(s, c, y, t, t.coarse[c][0], k, dst.row(c, y));
      }
    }
  });
  pool.check_started();
  image_create(result, dst.width, dst.height, dst.channels);
  interleaved_copy(dst, result);
  return result;
}

}  // namespace sorvane::fast
