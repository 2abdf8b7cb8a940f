// The grey-mask rule at the points where a near miss of it still passes a looser test: the byte
// rule's rounding of an exact half, and the order of the single-precision sum.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "sorvane/engine.h"

namespace {

uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

TEST(GreyMaskRule, ByteGreyRoundsAnExactHalfUp) {
  const struct {
    uint8_t rgb[3];
    uint8_t grey;
  } cases[] = {
      {{0, 14, 76}, 16},  // 7152 * 14 + 722 * 76 = 155000: 15.5 exactly
      {{0, 14, 75}, 15},  // 154278: 15.43
      {{0, 0, 90}, 6},    // 64980: 6.498, just below the half
  };
  for (const auto& c : cases) {
    for (const int32_t channels : {3, 4}) {
      uint8_t pixel[4] = {c.rgb[0], c.rgb[1], c.rgb[2], 9};
      uint8_t grey = 0xA5;
      sorvane::mask_to_grey(1, channels, pixel, &grey);
      EXPECT_EQ(int(grey), int(c.grey)) << int(c.rgb[0]) << "," << int(c.rgb[1]) << ","
                                        << int(c.rgb[2]) << " in " << channels << " channels";
    }
  }
}

TEST(GreyMaskRule, SampleGreySumsRedAndGreenFirst) {
  // The 16-bit samples 1000, 1 and 512, whose three products summed in another order, or
  // divided by multiplying with 1 / 10000, round to other bits.
  volatile float r = sorvane::u16_to_sample(1000);
  volatile float g = sorvane::u16_to_sample(1);
  volatile float b = sorvane::u16_to_sample(512);
  const float red = 2126.0f * r;
  const float green = 7152.0f * g;
  const float blue = 722.0f * b;
  const float wanted = ((red + green) + blue) / 10000.0f;
  ASSERT_NE(bits(wanted), bits((red + (green + blue)) / 10000.0f));
  ASSERT_NE(bits(wanted), bits(((red + blue) + green) / 10000.0f));
  ASSERT_NE(bits(wanted), bits(((red + green) + blue) * (1.0f / 10000.0f)));
  const float pixel[4] = {r, g, b, 0.5f};
  for (const int32_t channels : {3, 4}) {
    float grey = -1.0f;
    sorvane::mask_to_grey(1, channels, pixel, &grey);
    EXPECT_EQ(bits(grey), bits(wanted)) << channels << " channels";
  }
}

}  // namespace
