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

namespace {

// The two edges of a blend differ only in how a sample is read and written; the index maps are
// one loop for both.
inline float read_sample(uint8_t byte, float scale) { return byte_to_sample(byte, scale); }
inline float read_sample(float sample, float scale) { return sample * scale; }
inline void write_sample(float x, uint8_t* out) { *out = sample_to_byte(x); }
inline void write_sample(float x, float* out) { *out = sample_clamp(x); }

template <typename Sample>
float_image& resample_onto_grid(int32_t width, int32_t height, int32_t channels,
                                const Sample* samples, float_image& image, float scale) {
  const int32_t grid_width = grid_size(width);
  const int32_t grid_height = grid_size(height);
  image_create(image, grid_width, grid_height, channels);
  for (int32_t i = 0; i < grid_height; ++i) {
    const int32_t row = grid_index_map(i, grid_height, height);
    for (int32_t j = 0; j < grid_width; ++j) {
      const int32_t column = grid_index_map(j, grid_width, width);
      const Sample* source =
          samples + (std::ptrdiff_t{column} + std::ptrdiff_t{row} * width) * channels;
      float* target = image_pixel(image, j, i);
      for (int32_t k = 0; k < channels; ++k) target[k] = read_sample(source[k], scale);
    }
  }
  return image;
}

template <typename Sample>
Sample* resample_off_grid(const float_image& image, int32_t width, int32_t height, int32_t channels,
                          Sample* samples) {
  for (int32_t i = 0; i < height; ++i) {
    const int32_t row = grid_index_map(i, height, image.height);
    for (int32_t j = 0; j < width; ++j) {
      const int32_t column = grid_index_map(j, width, image.width);
      const float* source = image_pixel(image, column, row);
      Sample* target = samples + (std::ptrdiff_t{j} + std::ptrdiff_t{i} * width) * channels;
      for (int32_t k = 0; k < channels; ++k) write_sample(source[k], target + k);
    }
  }
  return samples;
}

}  // namespace

float_image& resample_to_grid(int32_t width, int32_t height, int32_t channels, const uint8_t* bytes,
                              float_image& image, float scale) {
  return resample_onto_grid(width, height, channels, bytes, image, scale);
}

float_image& resample_to_grid(int32_t width, int32_t height, int32_t channels, const float* samples,
                              float_image& image, float scale) {
  return resample_onto_grid(width, height, channels, samples, image, scale);
}

uint8_t* resample_from_grid(const float_image& image, int32_t width, int32_t height,
                            int32_t channels, uint8_t* bytes) {
  return resample_off_grid(image, width, height, channels, bytes);
}

float* resample_from_grid(const float_image& image, int32_t width, int32_t height, int32_t channels,
                          float* samples) {
  return resample_off_grid(image, width, height, channels, samples);
}

}  // namespace sorvane
