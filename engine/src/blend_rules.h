// Rules that the literal and the fast schedules share, each defined here once: the mask's
// scale, the progress points of a blend, the boundary's edge and mirror indices, and the
// conversions between bytes and samples.
#ifndef SORVANE_ENGINE_BLEND_RULES_H_
#define SORVANE_ENGINE_BLEND_RULES_H_

#include <cstdint>

#include "sorvane/engine.h"

namespace sorvane {

// The single-precision value nearest 1/255 (bits 0x3B808081): a mask byte of 255 becomes 1.0.
inline constexpr float MASK_SCALE = 0.003921569f;

// The fractions a blend reports, in order, whatever its schedule: ten reports from 0.0 to 1.0.
inline constexpr float PROGRESS_POINTS[] = {0.0f,  0.05f, 0.1f,  0.15f, 0.35f,
                                            0.55f, 0.65f, 0.85f, 0.95f, 1.0f};
inline constexpr int32_t PROGRESS_POINT_COUNT = 10;

// Reports the next progress point on each step(), on the calling thread; null reports nothing.
class progress_steps {
 public:
  explicit progress_steps(progress_fn progress) : progress_(progress) {}
  void step() {
    if (next_ >= PROGRESS_POINT_COUNT) return;
    const float fraction = PROGRESS_POINTS[next_++];
    if (progress_ != nullptr) progress_(fraction);
  }

 private:
  progress_fn progress_;
  int32_t next_ = 0;
};

// The boundary extension at index i of a side of n, for -n < i < 2n: the edge index it
// reflects through and the mirrored index, 2 * P(edge) - P(mirror) outside. Left and top mirror
// about the edge sample (-i); right and bottom one further out (2n - 1 - i), so that the first
// index past the right edge repeats the edge. Inside, both are i.
constexpr int32_t edge_index(int32_t i, int32_t n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }
constexpr int32_t mirror_index(int32_t i, int32_t n) {
  return i < 0 ? -i : (i >= n ? 2 * n - 1 - i : i);
}

// A byte's sample: its exact value times scale, in one rounding.
inline float byte_to_sample(uint8_t byte, float scale) { return static_cast<float>(byte) * scale; }

// A sample's byte: above 255 gives 255, below 0 and NaN give 0 (both comparisons fail for NaN),
// otherwise truncation toward zero.
inline uint8_t sample_byte(float x) {
  if (x > 255.0f) return 255;
  if (x >= 0.0f) return static_cast<uint8_t>(static_cast<int32_t>(x));
  return 0;
}

}  // namespace sorvane

#endif  // SORVANE_ENGINE_BLEND_RULES_H_
