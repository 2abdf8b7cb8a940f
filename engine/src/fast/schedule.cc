#include "fast/schedule.h"

#include <algorithm>

#include "fast/fast_engine.h"
#include "fast/worker_pool.h"

namespace sorvane::fast {

bands make_bands(int32_t rows, std::ptrdiff_t row_samples, int32_t threads) {
  const std::ptrdiff_t by_work =
      std::max<std::ptrdiff_t>(1, rows * row_samples / SCHEDULE.band_samples);
  const int64_t by_threads =
      threads == 1 ? 1 : static_cast<int64_t>(threads) * SCHEDULE.bands_per_thread;
  return bands{std::min<int64_t>({by_work, by_threads, rows}), rows};
}

int32_t thread_count(int32_t requested, int32_t width, int32_t height, int32_t channels) {
  if (requested > 0) return std::min(requested, SCHEDULE.max_threads);
  const std::ptrdiff_t samples =
      static_cast<std::ptrdiff_t>(grid_size(width)) * grid_size(height) * channels;
  const std::ptrdiff_t useful = std::max<std::ptrdiff_t>(1, samples / SCHEDULE.samples_per_thread);
  return static_cast<int32_t>(std::min<std::ptrdiff_t>(available_cpus(), useful));
}

}  // namespace sorvane::fast
