// Blends stopped after fewer pyramid levels, and the one-channel mask option.
#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <vector>

#include "test_support.h"

namespace sorvane {
namespace {

using testing::edge_mask;
using testing::noise_bytes;
using bytes = std::vector<uint8_t>;

constexpr float kMaskScale = 0.003921569f;

bytes blend(int32_t w, int32_t h, int32_t c, const bytes& a, const bytes& b, const bytes& m,
            const blend_options& options, uint8_t sentinel = 0xA5) {
  bytes out(a.size(), sentinel);
  pyramid_blend(w, h, c, 0, a.data(), b.data(), m.data(), out.data(), nullptr, options);
  return out;
}

TEST(BlendLevels, LevelCountFollowsTheSmallerGridSide) {
  struct count_case {
    int32_t w, h, levels;
  };
  // Grids: 3 x 3; 1025 x 3; 1025 x 1025; 2049 x 2049; 4097 x 4097; 9 x 4097.
  const count_case cases[] = {{1, 1, 2},        {1000, 3, 2},     {1000, 1000, 11},
                              {1026, 1026, 12}, {4000, 3000, 13}, {6, 3000, 4}};
  for (const auto& c : cases) EXPECT_EQ(blend_level_count(c.w, c.h), c.levels) << c.w << "x" << c.h;
  EXPECT_THROW(blend_level_count(0, 5), std::invalid_argument);
  EXPECT_THROW(blend_level_count(5, MAX_SIDE + 1), std::invalid_argument);
}

// One level: no pyramid at all, the output is the mask-weighted mix of the grid images
// a * m + b * (1 - m), each operation rounded, read back through the index maps and truncated.
TEST(BlendLevels, OneLevelIsTheMaskWeightedMixOfTheGridImages) {
  // 5 x 3 is its own grid: every sample mixes on its own. Mask 255 gives image 1 exactly,
  // 0 image 2, and 128 gives 200 * 0.5019608 + 100 * 0.4980392 = 150.196.
  const bytes a = {200, 7, 9, 250, 0, 200, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const bytes b = {100, 70, 90, 25, 255, 100, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  const bytes m = {128, 255, 0, 255, 0, 128, 255, 255, 255, 255, 0, 0, 0, 0, 0};
  const bytes expected = {150, 7, 90, 250, 255, 150, 1, 2, 3, 4, 15, 16, 17, 18, 19};
  EXPECT_EQ(blend(5, 3, 1, a, b, m, {.levels = 1}), expected);
  EXPECT_EQ(blend(5, 3, 1, a, b, m, {.literal = true, .levels = 1}), expected);

  // A size whose grid is larger (9 x 9): the output pixel reads the grid sample that the way
  // back picks, which holds the source pixel that the way in picked for it.
  const int32_t w = 6, h = 7, c = 3, gw = grid_size(w), gh = grid_size(h);
  const std::size_t n = static_cast<std::size_t>(w) * h * c;
  const bytes na = noise_bytes(n, 1), nb = noise_bytes(n, 2), nm = noise_bytes(n, 3);
  for (bool literal : {false, true}) {
    const bytes out = blend(w, h, c, na, nb, nm, {.literal = literal, .levels = 1});
    for (int32_t y = 0; y < h; ++y) {
      const int32_t sy = grid_index_map(grid_index_map(y, h, gh), gh, h);
      for (int32_t x = 0; x < w; ++x) {
        const int32_t sx = grid_index_map(grid_index_map(x, w, gw), gw, w);
        for (int32_t k = 0; k < c; ++k) {
          const std::size_t s = (static_cast<std::size_t>(sy) * w + sx) * c + k;
          const float mk = static_cast<float>(nm[s]) * kMaskScale;
          const float one_minus = 1.0f - mk;
          const float first = static_cast<float>(na[s]) * mk;
          const float second = static_cast<float>(nb[s]) * one_minus;
          EXPECT_EQ(out[(static_cast<std::size_t>(y) * w + x) * c + k],
                    sample_to_byte(first + second))
              << x << "," << y << "," << k << (literal ? " literal" : " fast");
        }
      }
    }
  }
}

// a * m + b * (1 - m) over whole images, as the blend's mix rounds it.
float_image& mix_images(const float_image& a, const float_image& b, const float_image& m,
                        float_image& out) {
  image_create(out, a.width, a.height, a.channels);
  for (std::ptrdiff_t i = 0; i < image_sample_count(a); ++i) {
    const float first = a.data[i] * m.data[i];
    const float one_minus = 1.0f - m.data[i];
    out.data[i] = first + b.data[i] * one_minus;
  }
  return out;
}

// Two levels, built from the operations: the top is the mix of the reduced images under the
// reduced mask; level 0 mixes G0 - EXPAND(G1) under the grid mask and adds EXPAND(top).
bytes two_level_blend(int32_t w, int32_t h, int32_t c, const bytes& a, const bytes& b,
                      const bytes& m) {
  float_image ga, gb, gm, ra, rb, rm, top, la, lb, mixed, et;
  resample_to_grid(w, h, c, a.data(), ga, 1.0f);
  resample_to_grid(w, h, c, b.data(), gb, 1.0f);
  resample_to_grid(w, h, c, m.data(), gm, kMaskScale);
  reduce_image(ga, ra);
  reduce_image(gb, rb);
  reduce_image(gm, rm);
  mix_images(ra, rb, rm, top);
  image_subtract(ga, expand_image(ra, la), la);
  image_subtract(gb, expand_image(rb, lb), lb);
  mix_images(la, lb, gm, mixed);
  image_add(mixed, expand_image(top, et), mixed);
  bytes out(a.size());
  resample_from_grid(mixed, w, h, c, out.data());
  for (float_image* i : {&ga, &gb, &gm, &ra, &rb, &rm, &top, &la, &lb, &mixed, &et}) {
    image_free(*i);
  }
  return out;
}

TEST(BlendLevels, TwoLevelsMixTheReducedImagesAtTheTop) {
  for (auto [w, h, c] : {std::array{20, 13, 2}, std::array{9, 9, 1}, std::array{33, 40, 4}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h << "x" << c);
    const std::size_t n = static_cast<std::size_t>(w) * h * c;
    const bytes a = noise_bytes(n, 4), b = noise_bytes(n, 5), m = edge_mask(w, h, c);
    const bytes expected = two_level_blend(w, h, c, a, b, m);
    EXPECT_EQ(blend(w, h, c, a, b, m, {.levels = 2}), expected);
    EXPECT_EQ(blend(w, h, c, a, b, m, {.literal = true, .levels = 2}), expected);
    // All levels mix the low frequencies further: another result on these sizes.
    EXPECT_NE(blend(w, h, c, a, b, m, {}), expected);
  }
}

// A count at or above the blend's own, and 0, all give the full blend, on both schedules.
TEST(BlendLevels, CountsFromTheLevelCountUpAreTheFullBlend) {
  for (auto [w, h, c] : {std::array{1, 1, 1}, std::array{17, 30, 3}, std::array{1000, 3, 4}}) {
    const std::size_t n = static_cast<std::size_t>(w) * h * c;
    const bytes a = noise_bytes(n, 6), b = noise_bytes(n, 7), m = edge_mask(w, h, c);
    const bytes full = blend(w, h, c, a, b, m, {});
    const int32_t count = blend_level_count(w, h);
    for (int32_t levels : {count, count + 1, 1000}) {
      for (bool literal : {false, true}) {
        EXPECT_EQ(blend(w, h, c, a, b, m, {.literal = literal, .levels = levels}, 0x00), full)
            << w << "x" << h << "x" << c << ", " << levels << " levels";
      }
    }
    if (count > 2) {
      EXPECT_NE(blend(w, h, c, a, b, m, {.levels = count - 1}), full);
    }
  }
}

// A one-channel mask gives exactly the output of that mask repeated into every channel, with
// any level count, on both schedules and on the float path.
TEST(BlendLevels, OneChannelMaskIsTheMaskRepeatedIntoEveryChannel) {
  const int32_t w = 37, h = 21;
  const bytes grey = edge_mask(w, h, 1);
  for (int32_t c = 1; c <= 4; ++c) {
    const std::size_t n = static_cast<std::size_t>(w) * h * c;
    const bytes a = noise_bytes(n, 8), b = noise_bytes(n, 9);
    bytes repeated(n);
    for (std::size_t i = 0; i < n; ++i) repeated[i] = grey[i / static_cast<std::size_t>(c)];
    for (int32_t levels : {0, 1, 3}) {
      const bytes expected = blend(w, h, c, a, b, repeated, {.literal = true, .levels = levels});
      for (bool literal : {false, true}) {
        const blend_options options{.literal = literal, .levels = levels, .mask_channels = 1};
        EXPECT_EQ(blend(w, h, c, a, b, grey, options), expected)
            << c << " channels, " << levels << " levels" << (literal ? ", literal" : "");
        std::vector<float> fa(a.begin(), a.end()), fb(b.begin(), b.end());
        std::vector<float> fm(grey.begin(), grey.end()), out(n, -1.0f);
        pyramid_blend_float(w, h, c, fa.data(), fb.data(), fm.data(), out.data(), nullptr, options);
        bytes truncated(n);
        for (std::size_t i = 0; i < n; ++i) truncated[i] = sample_to_byte(out[i]);
        EXPECT_EQ(truncated, expected) << c << " channels, " << levels << " levels, float";
      }
    }
  }
}

TEST(BlendLevels, RefusesNegativeLevelsAndOtherMaskChannelCounts) {
  const bytes in(4 * 4 * 4, 7);
  bytes out(in.size());
  auto run = [&](int32_t c, const blend_options& options) {
    pyramid_blend(4, 4, c, 0, in.data(), in.data(), in.data(), out.data(), nullptr, options);
  };
  EXPECT_THROW(run(3, {.levels = -1}), std::invalid_argument);
  EXPECT_THROW(run(4, {.mask_channels = 2}), std::invalid_argument);
  EXPECT_THROW(run(2, {.mask_channels = 3}), std::invalid_argument);
  EXPECT_THROW(run(3, {.mask_channels = -1}), std::invalid_argument);
  EXPECT_NO_THROW(run(3, {.mask_channels = 3}));
  EXPECT_NO_THROW(run(1, {.mask_channels = 1}));
}

}  // namespace
}  // namespace sorvane
