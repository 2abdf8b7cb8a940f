#include "fast/schedule.h"

#include <algorithm>

#include "fast/fast_engine.h"
#include "fast/levels.h"
#include "fast/row_windows.h"
#include "fast/worker_pool.h"

namespace sorvane::fast {

bands make_bands(int32_t rows, std::ptrdiff_t row_samples, int32_t threads) {
  if (rows * row_samples < SCHEDULE.pool_stage_samples) return bands{1, rows};
  const std::ptrdiff_t by_work =
      std::max<std::ptrdiff_t>(1, rows * row_samples / SCHEDULE.band_samples);
  const int64_t by_threads =
      threads == 1 ? 1 : static_cast<int64_t>(threads) * SCHEDULE.bands_per_thread;
  return bands{std::min<int64_t>({by_work, by_threads, rows}), rows};
}

int32_t useful_threads(int32_t wanted, int32_t width, int32_t height, int32_t channels) {
  const int32_t grid_w = grid_size(width);
  const int32_t grid_h = grid_size(height);
  const std::ptrdiff_t samples = static_cast<std::ptrdiff_t>(grid_w) * grid_h * channels;
  const std::ptrdiff_t by_work = samples / SCHEDULE.samples_per_thread;
  const std::ptrdiff_t rows = thread_rows::bytes_for(grid_w, channels);
  const std::ptrdiff_t one_thread =
      pyramid_levels::block_samples(grid_w, grid_h, channels,
                                    pyramid_level_count(std::min(grid_w, grid_h))) *
          static_cast<std::ptrdiff_t>(sizeof(float)) +
      rows;
  const std::ptrdiff_t by_memory = 1 + one_thread / SCHEDULE.thread_rows_share / rows;
  return static_cast<int32_t>(
      std::max<std::ptrdiff_t>(1, std::min<std::ptrdiff_t>({wanted, by_work, by_memory})));
}

int32_t thread_count(int32_t requested, int32_t width, int32_t height, int32_t channels) {
  const int32_t wanted =
      std::min(requested > 0 ? requested : available_cpus(), SCHEDULE.max_threads);
  return useful_threads(wanted, width, height, channels);
}

}  // namespace sorvane::fast
