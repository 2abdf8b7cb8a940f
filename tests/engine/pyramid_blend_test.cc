#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "test_support.h"

namespace sorvane {
namespace {

using testing::bits;
using testing::edge_mask;
using testing::noise_bytes;

using bytes = std::vector<uint8_t>;

bytes blend(int32_t w, int32_t h, int32_t c, const bytes& a, const bytes& b, const bytes& m,
            uint8_t sentinel = 0xA5, progress_fn progress = nullptr) {
  bytes out(a.size(), sentinel);
  EXPECT_EQ(pyramid_blend(w, h, c, 0, a.data(), b.data(), m.data(), out.data(), progress),
            out.data());
  return out;
}

// Image 2 alone, carried through the grid, its pyramids, the collapse and back, built from the
// operations themselves: what an all-zero mask must give, bit for bit.
bytes carry_through_pipeline(int32_t w, int32_t h, int32_t c, const bytes& image) {
  float_image grid, collapsed;
  image_pyramid gaussian, laplacian;
  resample_to_grid(w, h, c, image.data(), grid, 1.0f);
  build_gaussian_pyramid(grid, gaussian);
  build_laplacian_pyramid(gaussian, laplacian);
  collapse_pyramid(laplacian, collapsed);
  bytes out(image.size());
  resample_from_grid(collapsed, w, h, c, out.data());
  image_free(collapsed);
  pyramid_free(laplacian);
  pyramid_free(gaussian);
  return out;
}

std::vector<float> progress_seen;
void record_progress(float f) { progress_seen.push_back(f); }

TEST(PyramidBlend, ReportsTenProgressValuesInOrderAndTheSameBytesWithoutACallback) {
  const int32_t w = 23, h = 11, c = 3;
  const bytes a = noise_bytes(w * h * c, 1), b = noise_bytes(w * h * c, 2), m = edge_mask(w, h, c);
  progress_seen.clear();
  const bytes with = blend(w, h, c, a, b, m, 0, record_progress);
  const uint32_t expected[10] = {0x00000000u, 0x3D4CCCCDu, 0x3DCCCCCDu, 0x3E19999Au, 0x3EB33333u,
                                 0x3F0CCCCDu, 0x3F266666u, 0x3F59999Au, 0x3F733333u, 0x3F800000u};
  ASSERT_EQ(progress_seen.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(bits(progress_seen[i]), expected[i]) << i;
  EXPECT_EQ(blend(w, h, c, a, b, m, 0xFF, nullptr), with);
}

struct size_case {
  int32_t w, h;
};
// 1 x 1, thin strips, 2 x 2, and sides just below, at and above 2^k + 1.
const size_case sweep_sizes[] = {{1, 1},   {1, 9},  {9, 1},  {2, 2},   {3, 3},   {4, 4},
                                 {5, 6},   {8, 9},  {10, 7}, {16, 17}, {17, 18}, {33, 32},
                                 {31, 65}, {66, 5}, {1, 40}, {40, 2},  {1000, 3}};

TEST(PyramidBlend, PropertiesOverSizesAndChannelCounts) {
  for (auto [w, h] : sweep_sizes) {
    for (int32_t c = 1; c <= 4; ++c) {
      SCOPED_TRACE(::testing::Message() << w << "x" << h << "x" << c);
      const std::size_t n = static_cast<std::size_t>(w) * h * c;
      const bytes a = noise_bytes(n, w * 7 + h), b = noise_bytes(n, w + h * 13 + c);
      const bytes zero(n, 0), m = edge_mask(w, h, c);

      // Every output byte is written: two sentinels give the same output.
      EXPECT_EQ(blend(w, h, c, a, b, m, 0x00), blend(w, h, c, a, b, m, 0xFF));

      // An all-zero mask gives image 2 through the pipeline, whatever image 1 is.
      const bytes through = carry_through_pipeline(w, h, c, b);
      EXPECT_EQ(blend(w, h, c, a, b, zero), through);
      EXPECT_EQ(blend(w, h, c, bytes(n, 255), b, zero), through);

      // Image 1 = image 2 gives image 1 back within one level, whatever the mask.
      const bytes same = blend(w, h, c, a, a, m);
      for (std::size_t i = 0; i < n; ++i) ASSERT_LE(std::abs(int(same[i]) - int(a[i])), 1) << i;
    }
  }
}

TEST(PyramidBlend, FlatMasksFollowOneImageOrMixThem) {
  const int32_t w = 12, h = 9, c = 4;
  const std::size_t n = w * h * c;
  const bytes a = noise_bytes(n, 5), b = noise_bytes(n, 6);
  // White: image 1, though the coarse mask levels sit just below 1.0 and truncation may take
  // a byte one below.
  const bytes white = blend(w, h, c, a, b, bytes(n, 255));
  for (std::size_t i = 0; i < n; ++i) ASSERT_LE(std::abs(int(white[i]) - int(a[i])), 1) << i;

  const bytes mixed = blend(w, h, c, bytes(n, 200), bytes(n, 100), bytes(n, 128));
  for (uint8_t v : mixed) EXPECT_NEAR(v, 150, 1);  // 0.502 * 200 + 0.498 * 100

  // Each channel follows the mask channel of the same index, alpha included.
  bytes alpha_mask(n);
  for (std::size_t i = 0; i < n; ++i) alpha_mask[i] = (i % 4 == 3) ? 0 : 255;
  const bytes per_channel = blend(w, h, c, bytes(n, 240), bytes(n, 10), alpha_mask);
  for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(per_channel[i], i % 4 == 3 ? 10 : 240, 1);
}

TEST(PyramidBlend, RefusesArgumentsOutsideItsPreconditions) {
  const uint8_t in[64] = {};
  uint8_t out[64] = {};
  struct bad_case {
    int32_t w, h, c;
    bool null_buffer;
  };
  const bad_case cases[] = {{0, 4, 1, false},
                            {4, 0, 1, false},
                            {-3, 4, 1, false},
                            {4, 4, 0, false},
                            {4, 4, 5, false},
                            {MAX_SIDE + 1, 1, 1, false},
                            {1, MAX_SIDE + 1, 1, false},
                            {4, 4, 1, true}};
  for (const auto& c : cases) {
    EXPECT_THROW(
        pyramid_blend(c.w, c.h, c.c, 0, in, c.null_buffer ? nullptr : in, in, out, nullptr),
        std::invalid_argument)
        << c.w << "x" << c.h << "x" << c.c;
  }
  EXPECT_THROW(pyramid_blend(4, 4, 1, 0, in, in, in, nullptr, nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace sorvane
