// EXPAND, the Laplacian pyramid and its collapse.
#include "sorvane/engine.h"

namespace sorvane {

float_image& expand_image(const float_image& source, float_image& result) {
  const int32_t c = source.channels;
  image_create(result, 2 * source.width - 1, 2 * source.height - 1, c);
  float fetched[4];
  float weighted[4];
  for (int32_t y = 0; y < result.height; ++y) {
    for (int32_t x = 0; x < result.width; ++x) {
      // Only the offsets that land on a coarse sample contribute: 9, 6 or 4 taps, in
      // increasing coarse row, then column order, each product and sum rounded.
      float* acc = image_pixel(result, x, y);
      for (int32_t j = -2; j <= 2; ++j) {
        if ((y + j) % 2 != 0) continue;
        const int32_t r = (y + j) / 2;
        for (int32_t i = -2; i <= 2; ++i) {
          if ((x + i) % 2 != 0) continue;
          const int32_t q = (x + i) / 2;
          const float weight = kernel_weight(j) * kernel_weight(i);
          fetch_extended(source, q, r, fetched);
          vec_scale(c, fetched, weight, weighted);
          vec_add(c, acc, weighted, acc);
        }
      }
      vec_scale(c, acc, 4.0f, acc);
    }
  }
  return result;
}

image_pyramid& build_laplacian_pyramid(const image_pyramid& gaussian, image_pyramid& laplacian) {
  const int32_t n = gaussian.count;
  pyramid_create(laplacian, n);
  image_clone(gaussian.levels[n - 1], laplacian.levels[n - 1]);
  for (int32_t k = 0; k + 1 < n; ++k) {
    // The expansion is computed in the level's own slot, then turned into G_k - E in place.
    float_image& level = laplacian.levels[k];
    expand_image(gaussian.levels[k + 1], level);
    image_subtract(gaussian.levels[k], level, level);
  }
  return laplacian;
}

float_image& collapse_pyramid(const image_pyramid& pyramid, float_image& result) {
  const int32_t n = pyramid.count;
  image_clone(pyramid.levels[n - 1], result);
  for (int32_t k = n - 2; k >= 0; --k) {
    float_image expanded;
    expand_image(result, expanded);
    // The old running image goes before the new one is made: at most two images beside the
    // pyramid at any moment.
    image_free(result);
    try {
      image_create(result, expanded.width, expanded.height, expanded.channels);
    } catch (...) {
      image_free(expanded);
      throw;
    }
    image_add(pyramid.levels[k], expanded, result);
    image_free(expanded);
  }
  return result;
}

}  // namespace sorvane
