// Float images, pyramids and the channel-vector kernels every other stage is built from.
#include <cstring>

#include "sorvane/engine.h"

namespace sorvane {

std::ptrdiff_t image_sample_count(const float_image& image) {
  return std::ptrdiff_t{image.width} * image.height * image.channels;
}

float_image& image_create(float_image& image, int32_t width, int32_t height, int32_t channels) {
  const std::ptrdiff_t count = std::ptrdiff_t{width} * height * channels;
  // Allocate before touching the record, so a failed allocation leaves it as it was.
  float* data = new float[static_cast<std::size_t>(count)]();  // zeroed: every sample +0.0
  image.width = width;
  image.height = height;
  image.channels = channels;
  image.data = data;
  return image;
}

void image_free(float_image& image) {
  delete[] image.data;
  image.data = nullptr;
}

float* image_pixel(const float_image& image, int32_t x, int32_t y) {
  return image.data + (std::ptrdiff_t{x} + std::ptrdiff_t{y} * image.width) * image.channels;
}

float_image& image_clone(const float_image& source, float_image& destination) {
  const std::ptrdiff_t count = image_sample_count(source);
  float* data = new float[static_cast<std::size_t>(count)];
  // memcpy, not assignment of values: -0.0 and NaN payloads come across bit for bit.
  std::memcpy(data, source.data, static_cast<std::size_t>(count) * sizeof(float));
  destination.width = source.width;
  destination.height = source.height;
  destination.channels = source.channels;
  destination.data = data;
  return destination;
}

namespace {

// Walks a's extents; each image is addressed with its own strides, so a larger b or output
// is used only in its top-left region.
template <typename Op>
float_image& image_combine(const float_image& a, const float_image& b, float_image& output, Op op) {
  for (int32_t y = 0; y < a.height; ++y) {
    for (int32_t x = 0; x < a.width; ++x) {
      const float* pa = image_pixel(a, x, y);
      const float* pb = image_pixel(b, x, y);
      float* po = image_pixel(output, x, y);
      for (int32_t k = 0; k < a.channels; ++k) po[k] = op(pa[k], pb[k]);
    }
  }
  return output;
}

}  // namespace

float_image& image_subtract(const float_image& a, const float_image& b, float_image& output) {
  return image_combine(a, b, output, [](float p, float q) { return p - q; });
}

float_image& image_add(const float_image& a, const float_image& b, float_image& output) {
  return image_combine(a, b, output, [](float p, float q) { return p + q; });
}

image_pyramid& pyramid_create(image_pyramid& pyramid, int32_t count) {
  // Empty records in every slot: a pyramid released half-built frees only what it holds.
  float_image* levels = new float_image[static_cast<std::size_t>(count)]();
  pyramid.count = count;
  pyramid.levels = levels;
  return pyramid;
}

void pyramid_free(image_pyramid& pyramid) {
  if (pyramid.levels == nullptr) return;
  for (int32_t i = 0; i < pyramid.count; ++i) image_free(pyramid.levels[i]);
  delete[] pyramid.levels;
  pyramid.levels = nullptr;
}

// Element k of the output depends only on element k of the inputs and is written after they
// are read, so the output may be any input.
float* vec_copy(int32_t n, const float* source, float* output) {
  for (int32_t k = 0; k < n; ++k) output[k] = source[k];
  return output;
}

float* vec_sub(int32_t n, const float* a, const float* b, float* output) {
  for (int32_t k = 0; k < n; ++k) output[k] = a[k] - b[k];
  return output;
}

float* vec_add(int32_t n, const float* a, const float* b, float* output) {
  for (int32_t k = 0; k < n; ++k) output[k] = a[k] + b[k];
  return output;
}

float* vec_mul(int32_t n, const float* a, const float* b, float* output) {
  for (int32_t k = 0; k < n; ++k) output[k] = a[k] * b[k];
  return output;
}

float* vec_scale(int32_t n, const float* source, float factor, float* output) {
  for (int32_t k = 0; k < n; ++k) output[k] = source[k] * factor;
  return output;
}

float* vec_fill(int32_t n, float value, float* output) {
  for (int32_t k = 0; k < n; ++k) output[k] = value;
  return output;
}

}  // namespace sorvane
