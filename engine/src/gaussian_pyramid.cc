// REDUCE and the Gaussian pyramid built from it.
#include "sorvane/engine.h"

namespace sorvane {

float kernel_weight(int32_t k) {
  switch (k) {
    case 0:
      return KERNEL_A;
    case -1:
    case 1:
      return 0.25f;
    case -2:
    case 2:
      // Rounded in single precision: 0.049999997, one unit below the float nearest 0.05.
      return 0.25f - KERNEL_A / 2.0f;
    default:
      return 0.0f;
  }
}

int32_t pyramid_level_count(int32_t n) {
  if (n <= 1) return 0;
  int32_t count = 0;
  for (int32_t m = n - 1; m != 0; m >>= 1) ++count;
  return count;
}

float_image& reduce_image(const float_image& source, float_image& result) {
  const int32_t c = source.channels;
  image_create(result, (source.width + 1) / 2, (source.height + 1) / 2, c);
  float fetched[4];
  float weighted[4];
  for (int32_t y = 0; y < result.height; ++y) {
    for (int32_t x = 0; x < result.width; ++x) {
      // The zeroed output pixel is the accumulator. The 25 taps are summed in this order,
      // each product and each sum rounded: a separable filter would give other bits.
      float* acc = image_pixel(result, x, y);
      for (int32_t n = -2; n <= 2; ++n) {
        for (int32_t m = -2; m <= 2; ++m) {
          const float weight = kernel_weight(n) * kernel_weight(m);
          fetch_extended(source, 2 * x + m, 2 * y + n, fetched);
          vec_scale(c, fetched, weight, weighted);
          vec_add(c, acc, weighted, acc);
        }
      }
    }
  }
  return result;
}

image_pyramid& build_gaussian_pyramid(const float_image& input, image_pyramid& pyramid) {
  return build_gaussian_pyramid(input, pyramid, 0);
}

image_pyramid& build_gaussian_pyramid(const float_image& input, image_pyramid& pyramid,
                                      int32_t levels) {
  int32_t count = pyramid_level_count(input.width < input.height ? input.width : input.height);
  if (levels > 0 && levels < count) count = levels;
  pyramid_create(pyramid, count);
  pyramid.levels[0] = input;  // takes over the input's buffer
  for (int32_t i = 0; i + 1 < count; ++i) reduce_image(pyramid.levels[i], pyramid.levels[i + 1]);
  return pyramid;
}

}  // namespace sorvane
