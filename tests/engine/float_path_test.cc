// The float path and its edges: the output clamp, the hosts' sample conversions, the grey mask
// rule, and the float blend against the byte blend.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "test_support.h"

namespace sorvane {
namespace {

using testing::bits;
using testing::edge_mask;
using testing::noise_bytes;
using bytes = std::vector<uint8_t>;
using samples = std::vector<float>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(SampleEdges, ClampKeepsTheByteRangeAndMakesEveryZeroPositive) {
  struct clamp_case {
    float in, out;
  };
  const clamp_case cases[] = {{0.0f, 0.0f},         {-0.0f, 0.0f},      {kNaN, 0.0f},
                              {-kNaN, 0.0f},        {-1e-30f, 0.0f},    {-kInf, 0.0f},
                              {1e-45f, 1e-45f},     {127.37f, 127.37f}, {255.0f, 255.0f},
                              {255.00002f, 255.0f}, {kInf, 255.0f},     {1e30f, 255.0f}};
  for (const auto& c : cases) EXPECT_EQ(bits(sample_clamp(c.in)), bits(c.out)) << c.in;
}

TEST(SampleEdges, SixteenBitSamplesGoThereAndBackExactly) {
  for (uint32_t v = 0; v <= 65535; ++v) {
    const float f = u16_to_sample(static_cast<uint16_t>(v));
    ASSERT_EQ(bits(f), bits(static_cast<float>(v) / 257.0f)) << v;
    ASSERT_EQ(sample_to_u16(f), v) << v;
  }
  EXPECT_EQ(bits(u16_to_sample(65535)), bits(255.0f));
  EXPECT_EQ(bits(u16_to_sample(257)), bits(1.0f));
}

TEST(SampleEdges, SixteenBitOutputIsTheNearestValueTiesToEven) {
  struct round_case {
    float in;
    uint16_t out;
  };
  // x * 257 exactly: 0.5 -> 128.5, 1.5 -> 385.5, 2.5 -> 642.5, 254.5 -> 65406.5; the halves go
  // to the even neighbour. Just off a half goes to the nearer one.
  const round_case cases[] = {
      {0.5f, 128},     {1.5f, 386},        {2.5f, 642},       {254.5f, 65406}, {0.50001f, 129},
      {0.49999f, 128}, {1.0f / 257.0f, 1}, {0.0f, 0},         {-0.0f, 0},      {-3.0f, 0},
      {kNaN, 0},       {255.0f, 65535},    {254.999f, 65535}, {300.0f, 65535}, {kInf, 65535},
  };
  for (const auto& c : cases) EXPECT_EQ(sample_to_u16(c.in), c.out) << c.in;
}

TEST(SampleEdges, UnitSamplesScaleBy255) {
  EXPECT_EQ(bits(unit_to_sample(1.0f)), bits(255.0f));
  EXPECT_EQ(bits(unit_to_sample(0.5f)), bits(127.5f));
  EXPECT_EQ(bits(sample_to_unit(255.0f)), bits(1.0f));
  EXPECT_EQ(bits(sample_to_unit(51.0f)), bits(51.0f / 255.0f));
  // HDR values above 1 and below 0 pass both ways unclamped; the blend's output clamps.
  EXPECT_EQ(bits(unit_to_sample(2.0f)), bits(510.0f));
  EXPECT_EQ(bits(unit_to_sample(-0.25f)), bits(-63.75f));

  // The buffer forms agree with the sample forms.
  const uint16_t words[] = {0, 1, 128, 257, 40000, 65535};
  float out[6];
  uint16_t back[6];
  u16_to_samples(words, 6, out);
  samples_to_u16(out, 6, back);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(bits(out[i]), bits(u16_to_sample(words[i])));
    EXPECT_EQ(back[i], words[i]);
  }
  float units[3] = {0.0f, 0.25f, 1.0f};
  unit_to_samples(units, 3, units);
  EXPECT_EQ(bits(units[1]), bits(63.75f));
  samples_to_unit(units, 3, units);
  EXPECT_EQ(bits(units[1]), bits(0.25f));
}

TEST(GreyMask, ValueOfGreyLuminanceOfColourAlphaIgnored) {
  struct grey_case {
    int32_t channels;
    uint8_t pixel[4];
    uint8_t grey;
  };
  const grey_case cases[] = {
      {1, {77}, 77},
      {2, {77, 0}, 77},  // grey + alpha: the alpha plays no part
      {2, {200, 255}, 200},
      {3, {255, 0, 0}, 54},       // (542130 + 5000) / 10000
      {3, {0, 255, 0}, 182},      // (1823760 + 5000) / 10000
      {3, {0, 0, 255}, 18},       // (184110 + 5000) / 10000
      {3, {255, 255, 255}, 255},  // the weights sum to 10000
      {4, {10, 20, 30, 0}, 19},   // (21260 + 143040 + 21660 + 5000) / 10000 = 19.096
      {4, {10, 20, 30, 255}, 19},
      {3, {0, 0, 7}, 1},  // 5054 + 5000: just past the half, rounds up
      {3, {0, 0, 6}, 0},  // 4332 + 5000: below the half
  };
  for (const auto& c : cases) {
    uint8_t grey = 0xA5;
    mask_to_grey(1, c.channels, c.pixel, &grey);
    EXPECT_EQ(grey, c.grey) << c.channels << " channels, " << int(c.pixel[0]) << ","
                            << int(c.pixel[1]) << "," << int(c.pixel[2]);
    float pixel[4], fgrey = -1.0f;
    for (int k = 0; k < 4; ++k) pixel[k] = c.pixel[k];
    mask_to_grey(1, c.channels, pixel, &fgrey);
    EXPECT_NEAR(fgrey, c.grey, 0.5f) << "float, " << c.channels << " channels";
  }
  // The float rule in its own rounding order: ((2126 R + 7152 G) + 722 B) / 10000.
  const float rgb[3] = {0.3f, 200.7f, 13.0f};
  float fgrey = 0.0f;
  mask_to_grey(1, 3, rgb, &fgrey);
  const float rg = 2126.0f * 0.3f + 7152.0f * 200.7f;
  EXPECT_EQ(bits(fgrey), bits((rg + 722.0f * 13.0f) / 10000.0f));
}

TEST(GreyMask, EqualChannelsGiveTheirValueAndTheResultMayOverwriteTheMask) {
  for (int32_t channels = 1; channels <= 4; ++channels) {
    bytes mask(256 * static_cast<size_t>(channels));
    for (size_t i = 0; i < mask.size(); ++i) {
      // The value in every colour channel; an alpha channel holds something else.
      const bool alpha = (channels == 2 && i % 2 == 1) || (channels == 4 && i % 4 == 3);
      mask[i] =
          alpha ? static_cast<uint8_t>(255 - i / channels) : static_cast<uint8_t>(i / channels);
    }
    mask_to_grey(256, channels, mask.data(), mask.data());
    for (int v = 0; v < 256; ++v) ASSERT_EQ(mask[static_cast<size_t>(v)], v) << channels;
  }
}

// A float input of whole byte values gives the byte path's grid values, so every output sample
// truncates to the byte path's byte; the float path writes every sample, in [0, 255].
TEST(FloatPath, ByteValuedInputTruncatesToTheBytePathOutput) {
  struct size_case {
    int32_t w, h;
  };
  const size_case sizes[] = {{1, 1}, {2, 2}, {5, 3}, {9, 1}, {17, 18}, {33, 32}, {66, 5}, {70, 41}};
  for (auto [w, h] : sizes) {
    for (int32_t c = 1; c <= 4; ++c) {
      const std::size_t n = static_cast<std::size_t>(w) * h * c;
      const bytes a = noise_bytes(n, w + 3 * h), b = noise_bytes(n, 5 * w + h + c);
      const bytes m = (w + c) % 2 == 0 ? edge_mask(w, h, c) : noise_bytes(n, 17 * c);
      const samples fa(a.begin(), a.end()), fb(b.begin(), b.end()), fm(m.begin(), m.end());
      for (int32_t levels : {0, 1, 2}) {
        for (bool literal : {false, true}) {
          SCOPED_TRACE(::testing::Message() << w << "x" << h << "x" << c << ", " << levels
                                            << " levels" << (literal ? ", literal" : ""));
          const blend_options options{.literal = literal, .levels = levels};
          bytes expected(n);
          pyramid_blend(w, h, c, 0, a.data(), b.data(), m.data(), expected.data(), nullptr,
                        options);
          samples out(n, kNaN);
          EXPECT_EQ(pyramid_blend_float(w, h, c, fa.data(), fb.data(), fm.data(), out.data(),
                                        nullptr, options),
                    out.data());
          bytes truncated(n);
          for (std::size_t i = 0; i < n; ++i) {
            ASSERT_TRUE(out[i] >= 0.0f && out[i] <= 255.0f) << i << ": " << out[i];
            truncated[i] = sample_to_byte(out[i]);
          }
          EXPECT_EQ(truncated, expected);
        }
      }
    }
  }
}

// Where the mask is white, the output is image 1 read through both index maps, within the
// rounding of the pyramid (coarse mask levels sit just below 1.0); 16-bit inputs keep their
// fine steps.
TEST(FloatPath, WhiteMaskGivesImageOneAtFullPrecision) {
  const int32_t w = 40, h = 23, c = 2, gw = grid_size(w), gh = grid_size(h);
  const std::size_t n = static_cast<std::size_t>(w) * h * c;
  std::vector<uint16_t> words(n);
  for (std::size_t i = 0; i < n; ++i) words[i] = static_cast<uint16_t>((i * 2741u) % 65536u);
  samples a(n), b(n), out(n), mask(n, 255.0f);
  u16_to_samples(words.data(), static_cast<std::ptrdiff_t>(n), a.data());
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<float>((i * 7) % 256);
  pyramid_blend_float(w, h, c, a.data(), b.data(), mask.data(), out.data(), nullptr);
  std::vector<uint16_t> back(n);
  samples_to_u16(out.data(), static_cast<std::ptrdiff_t>(n), back.data());
  for (int32_t y = 0; y < h; ++y) {
    const int32_t sy = grid_index_map(grid_index_map(y, h, gh), gh, h);
    for (int32_t x = 0; x < w; ++x) {
      const int32_t sx = grid_index_map(grid_index_map(x, w, gw), gw, w);
      for (int32_t k = 0; k < c; ++k) {
        const std::size_t i = (static_cast<std::size_t>(y) * w + x) * c + k;
        const std::size_t s = (static_cast<std::size_t>(sy) * w + sx) * c + k;
        EXPECT_NEAR(out[i], a[s], 1e-3f) << x << "," << y << "," << k;
        EXPECT_NEAR(back[i], words[s], 1) << x << "," << y << "," << k;
      }
    }
  }
}

// NaN and infinities spread through the pyramids; whatever they become, both schedules give
// the same clamped bits, with no negative zero.
TEST(FloatPath, NaNAndOutOfRangeInputsGiveTheSameClampedOutputs) {
  const int32_t w = 12, h = 10, c = 3;
  const std::size_t n = static_cast<std::size_t>(w) * h * c;
  samples a(n, 300.0f), b(n, -40.0f), m(n, 255.0f);
  for (std::size_t i = 0; i < n; i += 7) m[i] = static_cast<float>(i % 256) - 0.5f;
  a[5] = kNaN;
  b[100] = kInf;
  a[200] = -kInf;
  samples outputs[2];
  for (bool literal : {false, true}) {
    samples& out = outputs[literal ? 1 : 0];
    out.assign(n, 1234.0f);
    pyramid_blend_float(w, h, c, a.data(), b.data(), m.data(), out.data(), nullptr,
                        {.literal = literal});
    for (float v : out) ASSERT_TRUE(v >= 0.0f && v <= 255.0f && !std::signbit(v)) << v;
  }
  EXPECT_EQ(std::memcmp(outputs[0].data(), outputs[1].data(), n * sizeof(float)), 0);
}

TEST(FloatPath, RefusesWhatTheBytePathRefuses) {
  const samples in(64, 1.0f);
  samples out(64);
  EXPECT_THROW(pyramid_blend_float(0, 4, 1, in.data(), in.data(), in.data(), out.data(), nullptr),
               std::invalid_argument);
  EXPECT_THROW(pyramid_blend_float(4, 4, 5, in.data(), in.data(), in.data(), out.data(), nullptr),
               std::invalid_argument);
  EXPECT_THROW(pyramid_blend_float(4, 4, 1, in.data(), nullptr, in.data(), out.data(), nullptr),
               std::invalid_argument);
  EXPECT_THROW(pyramid_blend_float(4, 4, 1, in.data(), in.data(), in.data(), out.data(), nullptr,
                                   {.levels = -2}),
               std::invalid_argument);
}

}  // namespace
}  // namespace sorvane
