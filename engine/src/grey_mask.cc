// One grey value per pixel from a mask of 1 to 4 channels: the rule that every caller with a
// grey mask mode uses.
#include "sorvane/engine.h"

namespace sorvane {

namespace {

// Rec. 709 luminance in integers: the nearest byte, halves up; R = G = B = v gives v.
inline uint8_t grey_of(const uint8_t* p) {
  const uint32_t sum = 2126u * p[0] + 7152u * p[1] + 722u * p[2] + 5000u;
  return static_cast<uint8_t>(sum / 10000u);
}

// The same weights in single precision, each product and sum rounded, in this order.
inline float grey_of(const float* p) {
  const float rg = 2126.0f * p[0] + 7152.0f * p[1];
  return (rg + 722.0f * p[2]) / 10000.0f;
}

template <typename Sample>
Sample* grey_of_mask(std::ptrdiff_t pixels, int32_t channels, const Sample* mask, Sample* grey) {
  for (std::ptrdiff_t i = 0; i < pixels; ++i) {
    const Sample* p = mask + i * channels;
    // Grey and grey with alpha: the grey channel; alpha never weighs in.
    grey[i] = channels < 3 ? p[0] : grey_of(p);
  }
  return grey;
}

}  // namespace

uint8_t* mask_to_grey(std::ptrdiff_t pixels, int32_t channels, const uint8_t* mask, uint8_t* grey) {
  return grey_of_mask(pixels, channels, mask, grey);
}

float* mask_to_grey(std::ptrdiff_t pixels, int32_t channels, const float* mask, float* grey) {
  return grey_of_mask(pixels, channels, mask, grey);
}

}  // namespace sorvane
