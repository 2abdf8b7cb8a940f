#include "fast/levels.h"

#include <sys/mman.h>

#include "fast/schedule.h"

namespace sorvane::fast {
namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

}  // namespace

std::ptrdiff_t pyramid_levels::block_samples(int32_t grid_width, int32_t grid_height,
                                             int32_t channels, int32_t count) {
  std::ptrdiff_t samples = 0;
  for (int32_t i = 1, w = grid_width, h = grid_height; i < count; ++i) {
    w = (w + 1) / 2;
    h = (h + 1) / 2;
    samples += 3 * level_shape(w, h, channels).samples();
  }
  return samples;
}

plane_level level_shape(int32_t width, int32_t height, int32_t channels) {
  plane_level level;
  level.width = width;
  level.height = height;
  level.channels = channels;
  return level;
}

plane_level make_level(int32_t width, int32_t height, int32_t channels) {
  plane_level level = level_shape(width, height, channels);
  level.owned.reset(new float[static_cast<size_t>(level.samples())]);
  level.data = level.owned.get();
  return level;
}

level_block::level_block(std::ptrdiff_t samples)
    : data(new float[static_cast<size_t>(samples) + 64]) {
  const auto begin = reinterpret_cast<std::uintptr_t>(data.get());
  const std::uintptr_t end = begin + static_cast<std::uintptr_t>(samples) * sizeof(float);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = end & ~(kHugePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

pyramid_levels::pyramid_levels(int32_t grid_width, int32_t grid_height, int32_t channels,
                               int32_t count)
    : gaussian{std::vector<plane_level>(static_cast<size_t>(count)),
               std::vector<plane_level>(static_cast<size_t>(count)),
               std::vector<plane_level>(static_cast<size_t>(count))},
      block(block_samples(grid_width, grid_height, channels, count)) {
  float* next = block.data.get();
  for (std::vector<plane_level>& pyramid : gaussian) {
    for (int32_t i = 1, w = grid_width, h = grid_height; i < count; ++i) {
      w = (w + 1) / 2;
      h = (h + 1) / 2;
      plane_level& level = pyramid[static_cast<size_t>(i)];
      level = level_shape(w, h, channels);
      level.data = next;
      next += level.samples();
    }
  }
}

void reduce_levels(const level_source* src, plane_level* const* dst, int32_t count,
                   int32_t channels, const kernel_table& k, worker_pool& pool,
                   std::vector<thread_rows>& rows) {
  const bands b =
      make_bands(dst[0]->height, std::ptrdiff_t{dst[0]->width} * channels * count, pool.size());
  const auto reduce_band = [&](int64_t task, int32_t thread) {
    thread_rows& t = rows[static_cast<size_t>(thread)];
    const int64_t band = task % b.count;
    const level_source& s = src[task / b.count];
    plane_level& d = *dst[task / b.count];
    reduce_window windows[4];
    for (int32_t y = b.begin(band); y < b.end(band); ++y) {
      // The rows first, each for all of its channels: level 0 converts a row of bytes once for
      // all channels, and would convert it once per channel if the channels came first.
      for (int32_t n = 0; n < 5; ++n) {
        reduce_window::load_channels(windows, s, channels, 2 * y + n - 2, t);
      }
      for (int32_t c = 0; c < channels; ++c) {
        const float* even[5];
        const float* odd[5];
        windows[c].rows(s, c, y, t, even, odd);
        reduce_row(even, odd, k, d.width, d.row(c, y));
        pad_row(d.row(c, y), d.width);
      }
    }
  };
  // A level too small for bands is reduced on the calling thread, all images in turn: handing
  // its images to the pool as tasks of their own cost more than they took (about 100 us at 8
  // threads against 4 to 65 us on one, for the small levels of 1000 x 1000 RGB).
  if (b.count == 1) {
    for (int32_t i = 0; i < count; ++i) reduce_band(i, 0);
  } else {
    pool.run(b.count * count, reduce_band);
  }
}

}  // namespace sorvane::fast
