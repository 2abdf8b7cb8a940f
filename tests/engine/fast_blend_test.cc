// The fast schedule against the literal one, bit for bit: every SIMD target the engine was
// compiled for that this CPU has (the portable baseline included), each run checked to have
// dispatched to it, several thread counts, sizes 1 to 70 as width and as height,
// larger and thin sizes, channels 1 to 4, flat, noisy and sharp-edged masks. The literal side
// runs once per case; the fast side runs for every target and thread count.
//
// SORVANE_FAST_TEST_LIGHT=1 (set for the sanitizer build) keeps every target, thread count,
// channel count and side length but drops the largest images, whose literal blend is slow there.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "fast/fast_engine.h"
#include "fast/row_kernels.h"
#include "fast/worker_pool.h"
#include "simd_targets.h"
#include "test_support.h"

namespace sorvane {
namespace {

using bytes = std::vector<uint8_t>;
using testing::edge_mask;
using testing::noise_bytes;

const int32_t kThreadCounts[] = {1, 2, 3, 7};

bool light_sweep() {
  const char* v = std::getenv("SORVANE_FAST_TEST_LIGHT");
  return v != nullptr && std::string(v) == "1";
}

std::vector<int64_t> targets() { return testing::sweep_targets(); }

enum class mask_kind { zero, full, half, noise, edges };
const char* name(mask_kind k) {
  switch (k) {
    case mask_kind::zero:
      return "mask 0";
    case mask_kind::full:
      return "mask 255";
    case mask_kind::half:
      return "mask 128";
    case mask_kind::noise:
      return "noise mask";
    case mask_kind::edges:
      return "sharp-edged mask";
  }
  return "";
}

bytes make_mask(mask_kind k, int32_t w, int32_t h, int32_t c, uint32_t seed) {
  const size_t n = static_cast<size_t>(w) * h * c;
  switch (k) {
    case mask_kind::zero:
      return bytes(n, 0);
    case mask_kind::full:
      return bytes(n, 255);
    case mask_kind::half:
      return bytes(n, 128);
    case mask_kind::noise:
      return noise_bytes(n, seed);
    case mask_kind::edges:
      return edge_mask(w, h, c);
  }
  return {};
}

// What a case blends besides the default (all levels, bytes, a mask of the images' channel
// count): fewer levels, down to one, and counts at and above the blend's own; the float path;
// a one-channel mask.
constexpr int32_t kLevelCount = -1;       // the blend's own level count
constexpr int32_t kAboveLevelCount = -2;  // one more than it
struct blend_variant {
  const char* name;
  int32_t levels;
  bool floats;
  bool grey_mask;
};
const blend_variant kDefault = {"default", 0, false, false};
const blend_variant kVariants[] = {
    {"1 level", 1, false, false},
    {"floats", 0, true, false},
    {"2 levels", 2, false, false},
    {"one-channel mask", 0, false, true},
    {"3 levels", 3, false, false},
    {"floats, 2 levels", 2, true, false},
    {"the level count", kLevelCount, false, false},
    {"floats, one-channel mask, 1 level", 1, true, true},
    {"above the level count", kAboveLevelCount, false, false},
    {"floats, 3 levels", 3, true, false},
    {"one-channel mask, 2 levels", 2, false, true},
    {"floats, the level count", kLevelCount, true, false},
};

// The float path's inputs: the bytes with a fraction of 1/256 steps added, so that samples
// between bytes are blended too; flat masks stay exact.
std::vector<float> with_fractions(const bytes& in, uint32_t seed, bool exact) {
  const bytes fraction = noise_bytes(in.size(), seed);
  std::vector<float> out(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    out[i] = static_cast<float>(in[i]) + (exact ? 0.0f : static_cast<float>(fraction[i]) / 256.0f);
  }
  return out;
}

// One variant of a case: the literal output once, then the fast output on every target with
// one thread and on one target (changing from case to case) with 2, 3 and 7 threads; a
// sample's arithmetic does not depend on the thread count, nor the split into bands on the
// target. Outputs are pre-filled with different sentinels so that an unwritten sample shows.
template <typename Sample>
void expect_variant_matches(int32_t w, int32_t h, int32_t c, const std::vector<Sample>& a,
                            const std::vector<Sample>& b, const std::vector<Sample>& m,
                            const blend_variant& v) {
  static const std::vector<int64_t> all_targets = targets();
  static size_t rotation = 0;
  SCOPED_TRACE(v.name);
  const int32_t count = blend_level_count(w, h);
  const int32_t levels =
      v.levels == kLevelCount ? count : (v.levels == kAboveLevelCount ? count + 1 : v.levels);
  const int32_t mask_channels = v.grey_mask ? 1 : 0;
  const size_t n = a.size();
  std::vector<Sample> literal(n, Sample{0xA5});
  const blend_options options{.literal = true, .levels = levels, .mask_channels = mask_channels};
  if constexpr (std::is_same_v<Sample, float>) {
    pyramid_blend_float(w, h, c, a.data(), b.data(), m.data(), literal.data(), nullptr, options);
  } else {
    pyramid_blend(w, h, c, 0, a.data(), b.data(), m.data(), literal.data(), nullptr, options);
  }
  const int64_t threaded = all_targets[rotation++ % all_targets.size()];
  for (int64_t target : all_targets) {
    hwy::SetSupportedTargetsForTest(target);
    for (int32_t threads : kThreadCounts) {
      if (threads > 1 && target != threaded) continue;
      std::vector<Sample> fast(n);
      std::memset(fast.data(), threads % 2 == 0 ? 0x00 : 0xFF, n * sizeof(Sample));
      fast::pyramid_blend_fast(w, h, c, a.data(), b.data(), m.data(), fast.data(), nullptr, threads,
                               levels, mask_channels);
      EXPECT_EQ(std::memcmp(fast.data(), literal.data(), n * sizeof(Sample)), 0)
          << hwy::TargetName(target) << ", " << threads << " threads";
      EXPECT_EQ(fast::dispatched_target(), target)
          << "the run meant for " << hwy::TargetName(target) << " dispatched to "
          << hwy::TargetName(fast::dispatched_target());
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

// One case: the default blend, then two of the variants, taken in turn from case to case so
// that each variant meets every kind of size and channel count over a sweep.
void expect_fast_matches_literal(int32_t w, int32_t h, int32_t c, mask_kind k) {
  static size_t next_variant = 0;
  SCOPED_TRACE(::testing::Message() << w << " x " << h << " x " << c << ", " << name(k));
  const size_t n = static_cast<size_t>(w) * h * c;
  const uint32_t seed = static_cast<uint32_t>(w * 131 + h * 7 + c);
  const bytes a = noise_bytes(n, seed), b = noise_bytes(n, seed + 1);
  const bytes m = make_mask(k, w, h, c, seed + 2);
  expect_variant_matches(w, h, c, a, b, m, kDefault);
  for (int i = 0; i < 2; ++i) {
    const blend_variant& v = kVariants[next_variant++ % std::size(kVariants)];
    const bytes mask = v.grey_mask ? make_mask(k, w, h, 1, seed + 2) : m;
    if (v.floats) {
      const bool exact = k != mask_kind::noise;
      expect_variant_matches(w, h, c, with_fractions(a, seed + 3, false),
                             with_fractions(b, seed + 4, false),
                             with_fractions(mask, seed + 5, exact), v);
    } else {
      expect_variant_matches(w, h, c, a, b, mask, v);
    }
  }
}

const int32_t kOtherSides[] = {1, 2, 3, 4, 5, 6, 9, 10, 17, 18, 33, 34, 65, 66, 70, 7, 13};
const mask_kind kMasks[] = {mask_kind::edges, mask_kind::noise, mask_kind::half, mask_kind::zero,
                            mask_kind::full};

// Every width 1..70 with every channel count, the height and mask varying from case to case.
TEST(FastBlend, EveryWidthUpTo70MatchesLiteral) {
  int32_t i = 0;
  for (int32_t w = 1; w <= 70; ++w) {
    for (int32_t c = 1; c <= 4; ++c, ++i) {
      expect_fast_matches_literal(w, kOtherSides[i % 17], c, kMasks[i % 5]);
    }
  }
}

// Every height 1..70 with every channel count.
TEST(FastBlend, EveryHeightUpTo70MatchesLiteral) {
  int32_t i = 0;
  for (int32_t h = 1; h <= 70; ++h) {
    for (int32_t c = 1; c <= 4; ++c, ++i) {
      expect_fast_matches_literal(kOtherSides[(i + 5) % 17], h, c, kMasks[(i + 2) % 5]);
    }
  }
}

// Thin strips (two levels only), sizes just past 2^k + 1 (a grid almost twice the image), sizes
// just below it (column maps read as runs), and
// a large grid where the vector loops run long and the bands split many rows.
TEST(FastBlend, LargeAndThinSizesMatchLiteral) {
  struct size_case {
    int32_t w, h;
    bool heavy;
  };
  const size_case sizes[] = {{1, 1000, false},  {1000, 3, false}, {257, 129, false},
                             {1026, 7, false},  {250, 40, false}, {1000, 33, false},
                             {1025, 1025, true}};
  int32_t i = 0;
  for (const size_case& s : sizes) {
    for (int32_t c = 1; c <= 4; ++c, ++i) {
      if (s.heavy && (light_sweep() || c != 3)) continue;
      expect_fast_matches_literal(s.w, s.h, c, kMasks[i % 5]);
    }
  }
}

// The heavy case in the sanitizer build: a grid of 513 x 513 still takes every code path.
TEST(FastBlend, MidSizeWithEveryMaskMatchesLiteral) {
  for (mask_kind k : kMasks) expect_fast_matches_literal(300, 260, 4, k);
}

std::vector<float> progress_values;
std::vector<std::thread::id> progress_threads;
void record_progress(float f) {
  progress_values.push_back(f);
  progress_threads.push_back(std::this_thread::get_id());
}

TEST(FastBlend, ReportsTheTenProgressValuesInOrderOnTheCallingThread) {
  const int32_t w = 90, h = 70, c = 2;
  const size_t n = static_cast<size_t>(w) * h * c;
  const bytes a = noise_bytes(n, 3), b = noise_bytes(n, 4), m = edge_mask(w, h, c);
  bytes out(n);
  progress_values.clear();
  progress_threads.clear();
  fast::pyramid_blend_fast(w, h, c, a.data(), b.data(), m.data(), out.data(), record_progress, 7);
  const float expected[10] = {0.0f, 0.05f, 0.1f, 0.15f, 0.35f, 0.55f, 0.65f, 0.85f, 0.95f, 1.0f};
  ASSERT_EQ(progress_values.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(testing::bits(progress_values[i]), testing::bits(expected[i])) << i;
    EXPECT_EQ(progress_threads[i], std::this_thread::get_id()) << i;
  }
}

TEST(FastBlend, TheSweepCoversThePortableBaselineAndTheVectorTargets) {
  const std::vector<int64_t> compiled = fast::compiled_targets();
  const auto has = [](const std::vector<int64_t>& list, int64_t t) {
    return std::find(list.begin(), list.end(), t) != list.end();
  };
  // The portable baseline (plain single-precision code, SSE2 on any x86-64) is compiled and
  // swept on every machine.
  const int64_t baseline = has(compiled, HWY_EMU128) ? int64_t{HWY_EMU128} : int64_t{HWY_SCALAR};
  EXPECT_TRUE(has(compiled, baseline));
#if HWY_ARCH_X86_64
  // Every x86-64 vector target is compiled, whatever this CPU has.
  for (int64_t t : {int64_t{HWY_AVX3}, int64_t{HWY_AVX2}, int64_t{HWY_SSE4}, int64_t{HWY_SSSE3}}) {
    EXPECT_TRUE(has(compiled, t)) << hwy::TargetName(t) << " is not compiled into the engine";
  }
#endif
  const std::vector<int64_t> swept = targets();
  EXPECT_TRUE(has(swept, baseline));
  // Each swept target is the one its runs dispatch to, so no run is counted for a target that
  // quietly ran another.
  for (int64_t t : swept) {
    hwy::SetSupportedTargetsForTest(t);
    EXPECT_EQ(fast::dispatched_target(), t) << hwy::TargetName(t);
    std::printf("SIMD target in the sweep: %s\n", hwy::TargetName(t));
  }
  hwy::SetSupportedTargetsForTest(0);
  for (int64_t t : compiled) {
    if (!has(swept, t)) std::printf("compiled, but this CPU lacks it: %s\n", hwy::TargetName(t));
  }
}

// The public entry points run the fast schedule unless the literal one is asked for; every one
// gives the literal bytes and checks its arguments.
TEST(FastBlend, EntryPointsGiveTheLiteralBytes) {
  const int32_t w = 45, h = 30, c = 3;
  const size_t n = static_cast<size_t>(w) * h * c;
  const bytes a = noise_bytes(n, 5), b = noise_bytes(n, 6), m = edge_mask(w, h, c);
  bytes literal(n), out(n);
  pyramid_blend_literal(w, h, c, a.data(), b.data(), m.data(), literal.data(), nullptr);
  pyramid_blend(w, h, c, 0, a.data(), b.data(), m.data(), out.data(), nullptr);
  EXPECT_EQ(out, literal);
  for (int32_t threads : {0, 1, 3}) {
    std::fill(out.begin(), out.end(), 0x5A);
    pyramid_blend(w, h, c, 0, a.data(), b.data(), m.data(), out.data(), nullptr,
                  blend_options{threads, false});
    EXPECT_EQ(out, literal) << threads << " threads";
  }
  EXPECT_THROW(pyramid_blend(w, 0, c, 0, a.data(), b.data(), m.data(), out.data(), nullptr,
                             blend_options{2, false}),
               std::invalid_argument);
  EXPECT_THROW(pyramid_blend(w, h, 5, 0, a.data(), b.data(), m.data(), out.data(), nullptr,
                             blend_options{2, false}),
               std::invalid_argument);
  EXPECT_THROW(pyramid_blend(w, h, c, 0, a.data(), nullptr, m.data(), out.data(), nullptr,
                             blend_options{2, false}),
               std::invalid_argument);
}

TEST(FastBlend, TheLiteralScheduleIsChosenByOptionOrEnvironment) {
  unsetenv("SORVANE_SCALAR");
  EXPECT_FALSE(fast::literal_requested(blend_options{}));
  EXPECT_TRUE(fast::literal_requested(blend_options{4, true}));
  setenv("SORVANE_SCALAR", "1", 1);
  EXPECT_TRUE(fast::literal_requested(blend_options{}));
  setenv("SORVANE_SCALAR", "0", 1);
  EXPECT_FALSE(fast::literal_requested(blend_options{}));
  unsetenv("SORVANE_SCALAR");
}

// The default is one thread per CPU; default or asked for, a small grid gets fewer (eight
// threads made a 64 x 64 blend six times slower than one), and so do rows so wide that every
// thread's rows would add much to the blend's memory.
TEST(FastBlend, ThreadCountFollowsTheCpusTheGridSizeAndTheRowWidth) {
  EXPECT_EQ(fast::thread_count(0, 4000, 3000, 4), fast::available_cpus());
  EXPECT_EQ(fast::thread_count(5, 4000, 3000, 4), 5);
  EXPECT_EQ(fast::thread_count(8, 1000, 1000, 3), 8);
  // Callers pass preferences unclamped; no blend starts more than 256 threads.
  EXPECT_EQ(fast::thread_count(100000, 1000, 200000, 4), 256);
  for (int32_t requested : {0, 5}) {
    EXPECT_EQ(fast::thread_count(requested, 1, 1, 1), 1);  // a 3 x 3 grid is not worth a thread
    EXPECT_EQ(fast::thread_count(requested, 64, 64, 3), 1);
    EXPECT_EQ(fast::thread_count(requested, 1000000, 4, 3), 1);
  }
}

}  // namespace
}  // namespace sorvane
