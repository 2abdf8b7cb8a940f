/*
 * Checks the Gaussian reduction down to single bits: first the kernel weights, then the number and
 * sizes of the levels, then the reduced samples. Expected values are literals or come from helpers
 * that repeat the 25-tap sum for one output sample. reduce_image fills a plain float_image, which
 * an owned_image then wraps. A pyramid's level 0 holds the input's own buffer, so inputs to
 * build_gaussian_pyramid get no wrapper of their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "test_support.h"

namespace sorvane {
namespace {

using testing::bits;
using testing::owned_image;
using testing::owned_pyramid;

TEST(GaussianPyramid, KernelWeightsAndTheirProducts) {
  EXPECT_EQ(kernel_weight(0), 0.4f);
  EXPECT_EQ(kernel_weight(1), 0.25f);
  EXPECT_EQ(kernel_weight(-1), 0.25f);
  // Compared as bits because the outer weight is one unit in the last place below 0.05f, which is
  // 0x3D4CCCCD. It equals 0.25f - 0.4f / 2 in single precision.
  EXPECT_EQ(bits(kernel_weight(2)), 0x3D4CCCCCu);
  EXPECT_EQ(bits(kernel_weight(-2)), 0x3D4CCCCCu);
  EXPECT_EQ(kernel_weight(3), 0.0f);
  EXPECT_EQ(kernel_weight(-7), 0.0f);
  float sum = 0.0f;
  for (int k = -2; k <= 2; ++k) sum += kernel_weight(k);
  EXPECT_EQ(sum, 1.0f);

  EXPECT_EQ(kernel_weight(2) * kernel_weight(2), 0.0024999997f);
  EXPECT_EQ(kernel_weight(2) * kernel_weight(1), 0.012499999f);
  EXPECT_EQ(kernel_weight(2) * kernel_weight(0), 0.02f);
  EXPECT_EQ(kernel_weight(1) * kernel_weight(1), 0.0625f);
  EXPECT_EQ(kernel_weight(1) * kernel_weight(0), 0.1f);
  EXPECT_EQ(kernel_weight(0) * kernel_weight(0), 0.16000001f);
  // The five weights add up to exactly 1, but the 25 rounded products end one unit below it. A
  // constant image therefore loses a little in a reduction.
  float sum2 = 0.0f;
  for (int n = -2; n <= 2; ++n)
    for (int m = -2; m <= 2; ++m) sum2 += kernel_weight(n) * kernel_weight(m);
  EXPECT_EQ(sum2, 0.99999994f);
}

// The expected count is the base-2 logarithm of n, rounded up: 5 and 8 both give 3, 9 gives 4, and
// 1 gives 0.
TEST(GaussianPyramid, LevelCounts) {
  const std::pair<int32_t, int32_t> cases[] = {{1, 0}, {2, 1},  {3, 2},  {4, 2},  {5, 3},    {8, 3},
                                               {9, 4}, {17, 5}, {33, 6}, {65, 7}, {1025, 11}};
  for (auto [n, count] : cases) EXPECT_EQ(pyramid_level_count(n), count) << n;
}

// A side shrinks to (side + 1) / 2 in integer division, and the smaller side sets the level count.
// For 17 x 5, pyramid_level_count(5) is 3, so the levels are 17 x 5, 9 x 3 and 5 x 2.
TEST(GaussianPyramid, LevelSizesFollowTheSmallerSide) {
  struct size_case {
    int32_t w, h;
    std::vector<std::pair<int32_t, int32_t>> levels;
  };
  const size_case cases[] = {
      {3, 3, {{3, 3}, {2, 2}}},
      {5, 5, {{5, 5}, {3, 3}, {2, 2}}},
      {17, 5, {{17, 5}, {9, 3}, {5, 2}}},
      {9, 3, {{9, 3}, {5, 2}}},
      {33, 17, {{33, 17}, {17, 9}, {9, 5}, {5, 3}, {3, 2}}},
      {3, 129, {{3, 129}, {2, 65}}},
      {2, 2, {{2, 2}}},
      {4, 7, {{4, 7}, {2, 4}}},
  };
  for (const auto& c : cases) {
    float_image input;
    image_create(input, c.w, c.h, 2);
    owned_pyramid p;
    build_gaussian_pyramid(input, p.pyramid);
    // This must be an ASSERT: with a longer pyramid the loop below would index past the end of
    // c.levels.
    ASSERT_EQ(static_cast<std::size_t>(p.pyramid.count), c.levels.size()) << c.w << "x" << c.h;
    EXPECT_EQ(p.pyramid.levels[0].data, input.data) << "level 0 is the input itself";
    for (int32_t i = 0; i < p.pyramid.count; ++i) {
      EXPECT_EQ(p.pyramid.levels[i].width, c.levels[i].first);
      EXPECT_EQ(p.pyramid.levels[i].height, c.levels[i].second);
      EXPECT_EQ(p.pyramid.levels[i].channels, 2);
    }
  }
  // The smaller side 513 gives 10 levels, and nine halvings take 1025 down to 3 and 513 down to 2.
  float_image big;
  image_create(big, 1025, 513, 1);
  owned_pyramid p;
  build_gaussian_pyramid(big, p.pyramid);
  ASSERT_EQ(p.pyramid.count, 10);
  EXPECT_EQ(p.pyramid.levels[8].width, 5);
  EXPECT_EQ(p.pyramid.levels[8].height, 3);
  EXPECT_EQ(p.pyramid.levels[9].width, 3);
  EXPECT_EQ(p.pyramid.levels[9].height, 2);
}

TEST(GaussianPyramid, ConstantsDriftByTheKernelsRounding) {
  float_image ones;
  image_create(ones, 9, 9, 1);
  for (int i = 0; i < 81; ++i) ones.data[i] = 1.0f;
  owned_pyramid p;
  build_gaussian_pyramid(ones, p.pyramid);
  ASSERT_EQ(p.pyramid.count, 4);
  // Level 1 is one unit below 1, the sum of the rounded products. Further levels reduce values
  // that are already low, so the loss grows.
  const float expected[4] = {1.0f, 0.99999994f, 0.9999998f, 0.99999976f};
  for (int i = 0; i < 4; ++i) {
    const float_image& level = p.pyramid.levels[i];
    for (std::ptrdiff_t s = 0; s < image_sample_count(level); ++s)
      ASSERT_EQ(level.data[s], expected[i]) << "level " << i;
  }

  // The loss depends on the value: at 255 the sum rounds back to 255, while at 0.5 it stays one
  // unit low.
  for (auto [value, reduced] : {std::pair{255.0f, 255.0f}, std::pair{0.5f, 0.49999997f}}) {
    owned_image c(5, 5, 3);
    for (int i = 0; i < 75; ++i) c.image.data[i] = value;
    float_image r;
    reduce_image(c.image, r);
    owned_image rr(r);
    for (int i = 0; i < 27; ++i) EXPECT_EQ(r.data[i], reduced) << value;
  }
}

// The 25 taps, summed in the engine's order and in reverse: the two differ in the last bits, so
// these fixtures catch a reordered, separable or fused (multiply-add) reduction.
float reduce_reversed_at_origin(const float_image& source) {
  float acc = 0.0f;
  for (int n = 2; n >= -2; --n)
    for (int m = 2; m >= -2; --m) {
      float s[4];
      // For output sample (0, 0) the taps lie at (m, n) itself, so negative offsets read beyond
      // the top and left edges.
      fetch_extended(source, m, n, s);
      const float t = s[0] * (kernel_weight(n) * kernel_weight(m));
      acc = acc + t;
    }
  return acc;
}

TEST(GaussianPyramid, ImpulseReductionsKeepTheTapOrderAndRounding) {
  struct impulse_case {
    int x, y;
    float expected[9];
    float reversed_origin;
  };
  // The weights are positive, so the -0.005 of the first case must come from extrapolation past
  // the edge. There the tap at (2, 2) adds 0.0025, and the taps at (-2, 2), (2, -2) and (-2, -2)
  // each subtract as much. The borders are not extended alike: a corner impulse gives 0.82 at the
  // top left but 0.5575 at the bottom right.
  const impulse_case cases[] = {
      {2, 2, {-0.005f, 0, 0, 0, 0.16000001f, 0.02f, 0, 0.02f, 0.0024999997f}, -0.0049999994f},
      {0, 0, {0.82000005f, 0.049999997f, 0, 0.049999997f, 0.0024999997f, 0, 0, 0, 0}, 0.82f},
      {4, 4, {0, 0, 0, 0, 0.0024999997f, 0.037499998f, 0, 0.037499998f, 0.5575f}, 0.0f},
  };
  for (const auto& c : cases) {
    owned_image src(5, 5, 1);
    src.at(c.x, c.y) = 1.0f;
    float_image r;
    reduce_image(src.image, r);
    owned_image out(r);
    ASSERT_EQ(r.width, 3);
    ASSERT_EQ(r.height, 3);
    for (int i = 0; i < 9; ++i)
      EXPECT_EQ(bits(r.data[i]), bits(c.expected[i])) << "impulse " << c.x << " sample " << i;
    EXPECT_EQ(bits(reduce_reversed_at_origin(src.image)), bits(c.reversed_origin));
  }
}

}  // namespace
}  // namespace sorvane

namespace sorvane {
namespace {

// Reduction of one sample, each product stored before it is added (volatile keeps the compiler
// from contracting it), or with every tap fused into one multiply-add.
float reduce_sample(const float_image& source, int x, int y, bool fused) {
  volatile float acc = 0.0f;
  for (int n = -2; n <= 2; ++n)
    for (int m = -2; m <= 2; ++m) {
      float s[4];
      // Output (x, y) is centred on source (2x, 2y). The buffer has room for four channels, but
      // the source has one, so s[0] is the sample used.
      fetch_extended(source, 2 * x + m, 2 * y + n, s);
      const float weight = kernel_weight(n) * kernel_weight(m);
      if (fused) {
        acc = std::fma(s[0], weight, acc);
      } else {
        volatile float t = s[0] * weight;
        acc = acc + t;
      }
    }
  return acc;
}

TEST(GaussianPyramid, ReductionRoundsEveryProductBeforeItsSum) {
  testing::owned_image src(9, 7, 1);
  const auto noise = testing::noise_bytes(63, 17);
  for (int i = 0; i < 63; ++i) src.image.data[i] = float(noise[i]) * 0.37f;
  float_image r;
  reduce_image(src.image, r);
  testing::owned_image out(r);
  // Counts the samples where fusing changes the bits; at least one of them must differ for the
  // exact comparison to prove anything.
  int fused_differs = 0;
  for (int y = 0; y < r.height; ++y)
    for (int x = 0; x < r.width; ++x) {
      EXPECT_EQ(bits(out.at(x, y)), bits(reduce_sample(src.image, x, y, false))) << x << "," << y;
      fused_differs += bits(out.at(x, y)) != bits(reduce_sample(src.image, x, y, true));
    }
  // The fixture is sensitive: a build that fused multiply and add would fail above.
  EXPECT_GT(fused_differs, 0);
}

}  // namespace
}  // namespace sorvane
