/*
 * Checks expansion, the Laplacian pyramid built from it and the collapse that reverses it. A band
 * is a Gaussian level minus the expansion of the next smaller level, and the top level is a plain
 * copy. Collapsing starts from that top and adds the bands back. Comparisons are exact where
 * values are only copied, and use a tolerance where rounding enters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "test_support.h"

namespace sorvane {
namespace {

using testing::owned_image;
using testing::owned_pyramid;

// Distance in units in the last place, for results the algorithm only gives to within rounding.
int64_t ulps(float a, float b) {
  // Turns a float's bits into an integer that rises with its value. Negative floats are reflected,
  // so -0.0 and 0.0 both map to 0, and the smallest negative value maps to -1. The 64-bit type
  // keeps the differences from overflowing.
  auto key = [](float f) {
    const int32_t i = std::bit_cast<int32_t>(f);
    return i < 0 ? int64_t{INT32_MIN} - i : int64_t{i};
  };
  return std::llabs(key(a) - key(b));
}

// A side of n becomes 2n - 1, which undoes the halving of an odd side: 9 reduces to 5 and 5
// expands to 9. Grid sides are a power of two plus one, so the sizes match at each level.
TEST(Expansion, SizesDoubleMinusOne) {
  const int32_t cases[][4] = {{2, 2, 3, 3}, {3, 5, 5, 9}, {5, 5, 9, 9}, {2, 65, 3, 129}};
  for (const auto& c : cases) {
    owned_image src(c[0], c[1], 3);
    float_image e;
    expand_image(src.image, e);
    owned_image out(e);
    EXPECT_EQ(e.width, c[2]);
    EXPECT_EQ(e.height, c[3]);
    EXPECT_EQ(e.channels, 3);
  }
}

TEST(Expansion, ConstantsAreExactWhereBothCoordinatesAreOdd) {
  owned_image ones(2, 2, 1);
  for (int i = 0; i < 4; ++i) ones.image.data[i] = 1.0f;
  float_image e;
  expand_image(ones.image, e);
  owned_image out(e);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(e.data[i], 1.0f) << i;

  owned_image c(4, 3, 2);
  for (int i = 0; i < 24; ++i) c.image.data[i] = 37.3f;
  float_image e2;
  expand_image(c.image, e2);
  owned_image out2(e2);
  for (int y = 0; y < e2.height; ++y)
    for (int x = 0; x < e2.width; ++x)
      for (int k = 0; k < 2; ++k) {
        const float v = out2.at(x, y, k);
        // At odd coordinates the taps use the weight 0.25, a power of two. Elsewhere the inexact
        // 0.4 and outer weights take part, so a few units of error are allowed.
        if (x % 2 == 1 && y % 2 == 1)
          EXPECT_EQ(v, 37.3f);
        else
          EXPECT_LE(ulps(v, 37.3f), 4) << x << "," << y;
      }
}

TEST(Expansion, RightAndBottomEdgesRepeatTheEdgeColumn) {
  owned_image ramp(3, 2, 1);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) ramp.at(x, y) = float(x);
  float_image e;
  expand_image(ramp.image, e);
  owned_image out(e);
  ASSERT_EQ(e.width, 5);
  ASSERT_EQ(e.height, 3);
  // The last value falls short of 2 because the column past the right edge repeats the edge: 0.1 *
  // 1 + 0.8 * 2 + 0.1 * 2 = 1.9. On the left the extension is extrapolated to -1, which cancels
  // the tap on column 1 and leaves 0.
  const float row[5] = {0, 0.5f, 1, 1.5f, 1.9f};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_NEAR(out.at(x, y), row[x], 1e-5f) << x << "," << y;

  owned_image square(2, 2, 1);
  square.at(0, 0) = 1;
  square.at(1, 0) = 2;
  square.at(0, 1) = 3;
  square.at(1, 1) = 4;
  float_image e2;
  expand_image(square.image, e2);
  owned_image out2(e2);
  const float expected[9] = {1, 1.5f, 1.9f, 2, 2.5f, 2.9f, 2.8f, 3.3f, 3.7f};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(e2.data[i], expected[i], 1e-5f) << i;
}

TEST(LaplacianPyramid, LevelsMatchTheGaussianSizesAndTheTopIsAnIndependentCopy) {
  float_image grid;
  image_create(grid, 17, 9, 2);
  auto noise = testing::noise_bytes(17 * 9 * 2, 3);
  for (int i = 0; i < 17 * 9 * 2; ++i) grid.data[i] = noise[i];
  // Held on the heap so that the Gaussian pyramid can be destroyed before the Laplacian one is
  // checked.
  auto* gaussian = new owned_pyramid;
  build_gaussian_pyramid(grid, gaussian->pyramid);
  owned_pyramid laplacian;
  build_laplacian_pyramid(gaussian->pyramid, laplacian.pyramid);
  const int32_t n = gaussian->pyramid.count;
  ASSERT_EQ(laplacian.pyramid.count, n);
  for (int32_t k = 0; k < n; ++k) {
    EXPECT_EQ(laplacian.pyramid.levels[k].width, gaussian->pyramid.levels[k].width);
    EXPECT_EQ(laplacian.pyramid.levels[k].height, gaussian->pyramid.levels[k].height);
    EXPECT_NE(laplacian.pyramid.levels[k].data, gaussian->pyramid.levels[k].data);
  }
  const float_image& top = gaussian->pyramid.levels[n - 1];
  // Saved now because top points into the Gaussian pyramid, which is deleted before the final
  // comparison.
  std::vector<float> top_copy(top.data, top.data + image_sample_count(top));

  // The collapse undoes the decomposition to within rounding: (G - E) + E need not be G.
  float_image collapsed;
  collapse_pyramid(laplacian.pyramid, collapsed);
  owned_image c(collapsed);
  ASSERT_EQ(collapsed.width, 17);
  ASSERT_EQ(collapsed.height, 9);
  for (int i = 0; i < 17 * 9 * 2; ++i) EXPECT_NEAR(collapsed.data[i], float(noise[i]), 1e-3f);

  // From here a Laplacian top that still shared the Gaussian buffer would be reading freed memory.
  // The comparison below is exact because copying the top involves no arithmetic.
  delete gaussian;
  const float_image& ltop = laplacian.pyramid.levels[n - 1];
  for (std::size_t i = 0; i < top_copy.size(); ++i) EXPECT_EQ(ltop.data[i], top_copy[i]);
}

TEST(LaplacianPyramid, BandsOfAConstantAreNearZero) {
  float_image grid;
  image_create(grid, 9, 9, 1);
  for (int i = 0; i < 81; ++i) grid.data[i] = 200.0f;
  owned_pyramid gaussian, laplacian;
  build_gaussian_pyramid(grid, gaussian.pyramid);
  build_laplacian_pyramid(gaussian.pyramid, laplacian.pyramid);
  // The loop stops before the top level, which holds the reduced image near 200 and not a
  // difference. The bands are only near zero because reduction and expansion both round.
  for (int32_t k = 0; k + 1 < laplacian.pyramid.count; ++k) {
    const float_image& level = laplacian.pyramid.levels[k];
    for (std::ptrdiff_t i = 0; i < image_sample_count(level); ++i)
      EXPECT_LE(std::fabs(level.data[i]), 1e-3f) << "level " << k;
  }
}

// A smaller side of 2 gives one level, which is both base and top, so there is nothing to subtract
// or add. The collapse must still return a buffer of its own, since both the pyramid and the
// result are released.
TEST(LaplacianPyramid, OneLevelPyramidIsCopiedAndCollapsesToACopy) {
  float_image grid;
  image_create(grid, 2, 2, 1);
  for (int i = 0; i < 4; ++i) grid.data[i] = float(i) - 1.5f;
  owned_pyramid gaussian, laplacian;
  build_gaussian_pyramid(grid, gaussian.pyramid);
  ASSERT_EQ(gaussian.pyramid.count, 1);
  build_laplacian_pyramid(gaussian.pyramid, laplacian.pyramid);
  ASSERT_EQ(laplacian.pyramid.count, 1);
  float_image collapsed;
  collapse_pyramid(laplacian.pyramid, collapsed);
  owned_image c(collapsed);
  EXPECT_NE(collapsed.data, laplacian.pyramid.levels[0].data);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(collapsed.data[i], float(i) - 1.5f);
}

}  // namespace
}  // namespace sorvane
