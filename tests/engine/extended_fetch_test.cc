/*
 * Checks fetch_extended against values worked out by hand. They follow one rule: a pixel outside
 * is twice the nearest edge pixel minus the mirrored one. Left and top mirror x to -x; right and
 * bottom mirror it to 2 * w - 1 - x, which repeats the edge once. Most tests fill an image from a
 * formula with make and read it through fetch1.
 */
#include <gtest/gtest.h>

#include <functional>

#include "test_support.h"

namespace sorvane {
namespace {

using testing::owned_image;

// The caller owns the returned image; the tests hand it to a unique_ptr.
owned_image* make(int32_t w, int32_t h, const std::function<float(int, int)>& f) {
  auto* img = new owned_image(w, h, 1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img->at(x, y) = f(x, y);
  return img;
}

float fetch1(const float_image& img, int x, int y) {
  float out[4] = {};
  EXPECT_EQ(fetch_extended(img, x, y, out), out);
  return out[0];
}

TEST(ExtendedFetch, RampContinuesOnTheLeftAndRepeatsTheEdgeOnceOnTheRight) {
  std::unique_ptr<owned_image> ramp(make(5, 1, [](int x, int) { return float(x); }));
  // Width 5: x = 6 mirrors to 3, giving 2 * 4 - 3 = 5.
  const float expected[14] = {-4, -3, -2, -1, 0, 1, 2, 3, 4, 4, 5, 6, 7, 8};
  for (int x = -4; x <= 9; ++x) EXPECT_EQ(fetch1(ramp->image, x, 0), expected[x + 4]) << x;
}

TEST(ExtendedFetch, CornersReflectThroughTheCornerPixel) {
  struct probe {
    int x, y;
    float value;
  };
  std::unique_ptr<owned_image> ramp(make(5, 5, [](int x, int y) { return float(x + 10 * y); }));
  // Both axes mirror at once: (6, -1) has edge pixel (4, 0) = 4 and mirror (3, 1) = 13, so 2 * 4 -
  // 13 = -5.
  for (probe p : {probe{-1, -1, -11}, {5, 5, 44}, {6, -1, -5}, {-2, 7, 58}, {9, 9, 88}})
    EXPECT_EQ(fetch1(ramp->image, p.x, p.y), p.value) << p.x << "," << p.y;

  // On x*y a separable extension would give +1 at (-1, -1).
  std::unique_ptr<owned_image> product(make(5, 5, [](int x, int y) { return float(x * y); }));
  for (probe p : {probe{-1, -1, -1}, {6, 6, 23}, {-1, 6, -3}})
    EXPECT_EQ(fetch1(product->image, p.x, p.y), p.value) << p.x << "," << p.y;
}

TEST(ExtendedFetch, InsideIsACopyAndConstantsStayConstantEverywhere) {
  std::unique_ptr<owned_image> constant(make(4, 3, [](int, int) { return 0.1f; }));
  // These ranges end where the mirrored pixel is the last one still inside the image.
  for (int y = -2; y <= 5; ++y)
    for (int x = -3; x <= 7; ++x) EXPECT_EQ(fetch1(constant->image, x, y), 0.1f);
  std::unique_ptr<owned_image> ramp(make(4, 3, [](int x, int y) { return 0.3f * x - y; }));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(fetch1(ramp->image, x, y), ramp->at(x, y));
}

TEST(ExtendedFetch, OneColumnImageWithTwoChannels) {
  owned_image img(1, 3, 2);
  for (int i = 0; i < 6; ++i) img.image.data[i] = float(i + 1);
  struct probe {
    int x, y;
    float a, b;
  };
  // x = -1 is left out: its mirror, column 1, does not exist here.
  for (probe p : {probe{1, 0, 1, 2}, {1, 3, 5, 6}, {0, -1, -1, 0}, {0, -2, -3, -2}}) {
    float out[4] = {};
    fetch_extended(img.image, p.x, p.y, out);
    EXPECT_EQ(out[0], p.a) << p.x << "," << p.y;
    EXPECT_EQ(out[1], p.b) << p.x << "," << p.y;
  }
}

TEST(ExtendedFetch, ReflectionRoundsOnceInSinglePrecision) {
  owned_image img(2, 1, 1);
  img.at(0, 0) = 1.0f;
  img.at(1, 0) = 1e-8f;
  // 2 - 1e-8 lies nearer to 2 than to the next float below.
  EXPECT_EQ(fetch1(img.image, -1, 0), 2.0f);
}

}  // namespace
}  // namespace sorvane
