/*
 * Turns a stage's size into a band count and a blend's size into a thread count, each the smallest
 * of several limits.
 */
#include "fast/schedule.h"

#include <algorithm>

namespace sorvane::fast {

bands make_bands(int32_t rows, std::ptrdiff_t row_samples, int32_t threads) {
  // Zero rows end here too, and the count of 1 keeps begin() and end() from dividing by zero.
  if (rows * row_samples < SCHEDULE.pool_stage_samples) return bands{1, rows};
  const std::ptrdiff_t by_work =
      std::max<std::ptrdiff_t>(1, rows * row_samples / SCHEDULE.band_samples);
  const int64_t by_threads =
      threads == 1 ? 1 : static_cast<int64_t>(threads) * SCHEDULE.bands_per_thread;
  // Capping at rows leaves no band empty.
  return bands{std::min<int64_t>({by_work, by_threads, rows}), rows};
}

int32_t useful_threads(int32_t wanted, std::ptrdiff_t grid_samples, std::ptrdiff_t level_bytes,
                       std::ptrdiff_t row_bytes) {
  const std::ptrdiff_t by_work = grid_samples / SCHEDULE.samples_per_thread;
  const std::ptrdiff_t one_thread = level_bytes + row_bytes;
  // With level_bytes 310 and row_bytes 10, 320 / 8 / 10 allows 4 extra threads, so 5.
  const std::ptrdiff_t by_memory = 1 + one_thread / SCHEDULE.thread_rows_share / row_bytes;
  return static_cast<int32_t>(
      std::max<std::ptrdiff_t>(1, std::min<std::ptrdiff_t>({wanted, by_work, by_memory})));
}

}  // namespace sorvane::fast
