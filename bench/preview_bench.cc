// sorvane-preview-bench: the layer dialog's preview, as the plug-in computes it (the engine on
// one thread, on layer pixels already scaled by the editor to the preview's size), for the
// preview of a 6000 x 4000 photo (300 x 200) and of a 4000 x 6000 one (200 x 300), all levels
// and a few, per-channel and grey masks. Each time is also given as a fraction of the preview's
// budget of 100 ms ("of_budget": below 1 is within it).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "blend_preview.h"
#include "sorvane/engine.h"

namespace {

using sorvane::plugin::preview_job;

constexpr double kBudgetSeconds = 0.100;

// A photo-like pair at preview size: smooth colour fields with fine texture, and a soft mask.
preview_job make_job(int32_t full_width, int32_t full_height, int32_t channels, int32_t levels,
                     int32_t mask_mode) {
  preview_job job;
  sorvane::plugin::preview_size(full_width, full_height, sorvane::plugin::preview_side, job.width,
                                job.height);
  job.levels =
      sorvane::plugin::preview_levels(levels, full_width, full_height, job.width, job.height);
  job.channels = channels;
  job.mask_mode = mask_mode;
  job.mask_channels = mask_mode == sorvane::plugin::mask_mode::grey ? 4 : channels;
  job.bytes = true;  // 8-bit layers: whole byte values below
  const auto pixels = static_cast<std::size_t>(job.width) * job.height;
  job.image1.resize(pixels * channels);
  job.image2.resize(pixels * channels);
  job.mask.resize(pixels * job.mask_channels);
  for (int32_t y = 0; y < job.height; ++y) {
    for (int32_t x = 0; x < job.width; ++x) {
      const std::size_t p = static_cast<std::size_t>(y) * job.width + x;
      for (int32_t c = 0; c < channels; ++c) {
        const double t = 0.02 * (c + 1);
        job.image1[p * channels + c] =
            static_cast<uint8_t>(128 + 90 * std::sin(x * t) * std::cos(y * t * 0.7) + (x * y) % 17);
        job.image2[p * channels + c] =
            static_cast<uint8_t>(100 + 80 * std::cos(x * t * 1.3 + y * t) + (x + 3 * y) % 23);
      }
      const double soft = 1.0 / (1.0 + std::exp((x - job.width / 2.0) / 8.0));
      for (int32_t c = 0; c < job.mask_channels; ++c) {
        job.mask[p * job.mask_channels + c] = static_cast<uint8_t>(255 * soft + 0.5);
      }
    }
  }
  return job;
}

void preview(benchmark::State& state) {
  const preview_job job =
      make_job(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)),
               static_cast<int32_t>(state.range(2)), static_cast<int32_t>(state.range(3)),
               static_cast<int32_t>(state.range(4)));
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    sorvane::plugin::preview_frame frame = sorvane::plugin::compute_preview(job);
    benchmark::DoNotOptimize(frame.pixels.data());
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  state.counters["of_budget"] =
      elapsed.count() / static_cast<double>(state.iterations()) / kBudgetSeconds;
  state.counters["levels"] = job.levels;
}

// full width, full height, channels, levels (0: all), mask mode (1: grey from an RGBA mask).
BENCHMARK(preview)
    ->ArgNames({"w", "h", "ch", "levels", "grey"})
    ->Args({6000, 4000, 3, 0, 0})
    ->Args({6000, 4000, 3, 6, 0})
    ->Args({6000, 4000, 4, 0, 1})
    ->Args({4000, 6000, 4, 7, 1})
    ->Args({1920, 1080, 1, 0, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
