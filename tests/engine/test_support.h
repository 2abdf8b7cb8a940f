// Small helpers shared by the engine tests.
#ifndef SORVANE_TESTS_ENGINE_TEST_SUPPORT_H_
#define SORVANE_TESTS_ENGINE_TEST_SUPPORT_H_

#include <bit>
#include <cstdint>
#include <vector>

#include "sorvane/engine.h"

namespace sorvane::testing {

inline uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// A float image that frees itself; the engine's records stay plain.
struct owned_image {
  float_image image;
  owned_image(int32_t w, int32_t h, int32_t c) { image_create(image, w, h, c); }
  explicit owned_image(const float_image& adopted) : image(adopted) {}
  owned_image(const owned_image&) = delete;
  owned_image& operator=(const owned_image&) = delete;
  ~owned_image() { image_free(image); }
  float& at(int32_t x, int32_t y, int32_t k = 0) { return image_pixel(image, x, y)[k]; }
};

struct owned_pyramid {
  image_pyramid pyramid;
  owned_pyramid() = default;
  owned_pyramid(const owned_pyramid&) = delete;
  owned_pyramid& operator=(const owned_pyramid&) = delete;
  ~owned_pyramid() { pyramid_free(pyramid); }
};

// Deterministic pseudo-random bytes (xorshift32), so fixtures are the same on every machine.
inline std::vector<uint8_t> noise_bytes(std::size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  uint32_t s = seed * 2654435761u + 1u;
  for (auto& b : out) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    b = static_cast<uint8_t>(s >> 24);
  }
  return out;
}

// A mask with sharp edges: white on the left part and inside a disc, black elsewhere, with a
// soft ramp along the bottom rows.
inline std::vector<uint8_t> edge_mask(int32_t w, int32_t h, int32_t c) {
  std::vector<uint8_t> out(static_cast<std::size_t>(w) * h * c);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const int64_t dx = 2 * x - w, dy = 2 * y - h;
      uint8_t v = (3 * x < w || dx * dx + dy * dy < int64_t{w} * h / 4) ? 255 : 0;
      if (4 * y > 3 * h) v = static_cast<uint8_t>((x * 255) / (w > 1 ? w - 1 : 1));
      for (int32_t k = 0; k < c; ++k) out[(static_cast<std::size_t>(y) * w + x) * c + k] = v;
    }
  }
  return out;
}

}  // namespace sorvane::testing

#endif  // SORVANE_TESTS_ENGINE_TEST_SUPPORT_H_
