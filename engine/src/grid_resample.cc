// Moving byte images onto the pyramid grid (sides 2^k + 1) and back, by point sampling.
#include "blend_rules.h"
#include "sorvane/engine.h"

namespace sorvane {

int32_t grid_size(int32_t n) {
  int32_t d = n - 2;
  if (d <= 1) return 3;
  int32_t s = 0;
  while (d > 1) {
    d >>= 1;
    ++s;
  }
  return (int32_t{1} << (s + 1)) + 1;
}

int32_t grid_index_map(int32_t i, int32_t m, int32_t n) {
  // (2i + 1) * n / (2m), one single-precision rounding per step in this order. Exact or double
  // arithmetic picks other pixels where the quotient is close to a whole number.
  const float q = static_cast<float>(i) / static_cast<float>(m);
  const float r = 1.0f / static_cast<float>(2 * m);
  const float s = q + r;
  const float t = s * static_cast<float>(n);
  return static_cast<int32_t>(t);  // t >= 0 and below n for every side up to MAX_SIDE
}

uint8_t sample_to_byte(float x) { return sample_byte(x); }

float_image& resample_to_grid(int32_t width, int32_t height, int32_t channels, const uint8_t* bytes,
                              float_image& image, float scale) {
  const int32_t grid_width = grid_size(width);
  const int32_t grid_height = grid_size(height);
  image_create(image, grid_width, grid_height, channels);
  for (int32_t i = 0; i < grid_height; ++i) {
    const int32_t row = grid_index_map(i, grid_height, height);
    for (int32_t j = 0; j < grid_width; ++j) {
      const int32_t column = grid_index_map(j, grid_width, width);
      const uint8_t* source =
          bytes + (std::ptrdiff_t{column} + std::ptrdiff_t{row} * width) * channels;
      float* target = image_pixel(image, j, i);
      for (int32_t k = 0; k < channels; ++k) target[k] = byte_to_sample(source[k], scale);
    }
  }
  return image;
}

uint8_t* resample_from_grid(const float_image& image, int32_t width, int32_t height,
                            int32_t channels, uint8_t* bytes) {
  for (int32_t i = 0; i < height; ++i) {
    const int32_t row = grid_index_map(i, height, image.height);
    for (int32_t j = 0; j < width; ++j) {
      const int32_t column = grid_index_map(j, width, image.width);
      const float* source = image_pixel(image, column, row);
      uint8_t* target = bytes + (std::ptrdiff_t{j} + std::ptrdiff_t{i} * width) * channels;
      for (int32_t k = 0; k < channels; ++k) target[k] = sample_to_byte(source[k]);
    }
  }
  return bytes;
}

}  // namespace sorvane
