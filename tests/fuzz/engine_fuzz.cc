// libFuzzer target: the fast engine against the literal one, byte for byte, on arbitrary
// images of 1 to 64 x 1 to 64 pixels and 1 to 4 channels, 1 to 8 threads and any SIMD target
// the engine was compiled for that this CPU has. Any differing byte aborts.
//
// Input: width - 1, height - 1, channels - 1, threads - 1, target, mask style (each byte taken
// modulo its range), then the samples of image 1, image 2 and the mask, repeated to fill them
// (zeros when there are none).
#include <hwy/targets.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fast/row_kernels.h"
#include "sorvane/engine.h"

namespace {

constexpr size_t kHeader = 6;

std::vector<int64_t> runnable_targets() {
  hwy::SetSupportedTargetsForTest(0);
  const int64_t supported = hwy::SupportedTargets();
  std::vector<int64_t> result;
  for (int64_t t : sorvane::fast::compiled_targets()) {
    if ((t & supported) != 0) result.push_back(t);
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<int64_t> targets = runnable_targets();
  if (size < kHeader) return 0;
  const int32_t width = data[0] % 64 + 1;
  const int32_t height = data[1] % 64 + 1;
  const int32_t channels = data[2] % 4 + 1;
  const int32_t threads = data[3] % 8 + 1;
  const int64_t target = targets[data[4] % targets.size()];
  const uint8_t mask_style = data[5] % 3;  // as given, only 0 and 255, or flat 128 (a hard edge
                                           // where the samples cross it)
  const uint8_t* samples = data + kHeader;
  const size_t available = size - kHeader;

  const size_t n = static_cast<size_t>(width) * height * channels;
  std::vector<uint8_t> image1(n), image2(n), mask(n);
  for (size_t i = 0; i < 3 * n && available > 0; ++i) {
    const uint8_t v = samples[i % available];
    if (i < n) {
      image1[i] = v;
    } else if (i < 2 * n) {
      image2[i - n] = v;
    } else if (mask_style == 0) {
      mask[i - 2 * n] = v;
    } else if (mask_style == 1) {
      mask[i - 2 * n] = v < 128 ? 0 : 255;
    } else {
      mask[i - 2 * n] = 128;
    }
  }

  // Different sentinels, so that a byte that one of them leaves unwritten shows.
  std::vector<uint8_t> literal(n, 0xA5), fast(n, 0x5A);
  sorvane::pyramid_blend_literal(width, height, channels, image1.data(), image2.data(), mask.data(),
                                 literal.data(), nullptr);
  hwy::SetSupportedTargetsForTest(target);
  sorvane::pyramid_blend(width, height, channels, 0, image1.data(), image2.data(), mask.data(),
                         fast.data(), nullptr, sorvane::blend_options{threads, false});
  const int64_t dispatched = sorvane::fast::dispatched_target();
  hwy::SetSupportedTargetsForTest(0);
  if (dispatched != target) {
    std::fprintf(stderr, "meant for %s, dispatched to %s\n", hwy::TargetName(target),
                 hwy::TargetName(dispatched));
    std::abort();
  }
  if (std::memcmp(fast.data(), literal.data(), n) != 0) {
    size_t i = 0;
    while (fast[i] == literal[i]) ++i;
    std::fprintf(stderr,
                 "fast and literal differ: %d x %d x %d, %d threads, %s: byte %zu is %d, not %d\n",
                 width, height, channels, threads, hwy::TargetName(target), i, fast[i], literal[i]);
    std::abort();
  }
  return 0;
}
