// The float path's edges: the output clamp, and the fixed conversions between the hosts'
// 16-bit and 0-to-1 float samples and the engine's byte scale.
#include <cmath>

#include "sorvane/engine.h"

namespace sorvane {

float sample_clamp(float x) {
  if (x > 255.0f) return 255.0f;
  // False for NaN and for both zeros: every zero leaves as +0.0, whatever sign the arithmetic
  // gave it, so that schedules that differ only in the sign of a zero give the same bits.
  if (x > 0.0f) return x;
  return 0.0f;
}

float u16_to_sample(uint16_t v) { return static_cast<float>(v) / 257.0f; }

uint16_t sample_to_u16(float x) {
  if (!(x > 0.0f)) return 0;  // below 0, zero and NaN
  if (x >= 255.0f) return 65535;
  // Exact in double: 24 significant bits times 9.
  const double v = static_cast<double>(x) * 257.0;
  const double whole = std::floor(v);
  const double fraction = v - whole;
  auto n = static_cast<uint32_t>(whole);
  if (fraction > 0.5 || (fraction == 0.5 && (n & 1u) != 0)) ++n;
  return static_cast<uint16_t>(n);
}

float unit_to_sample(float x) { return x * 255.0f; }

float sample_to_unit(float x) { return x / 255.0f; }

void u16_to_samples(const uint16_t* values, std::ptrdiff_t count, float* samples) {
  for (std::ptrdiff_t i = 0; i < count; ++i) samples[i] = u16_to_sample(values[i]);
}

void samples_to_u16(const float* samples, std::ptrdiff_t count, uint16_t* values) {
  for (std::ptrdiff_t i = 0; i < count; ++i) values[i] = sample_to_u16(samples[i]);
}

void unit_to_samples(const float* values, std::ptrdiff_t count, float* samples) {
  for (std::ptrdiff_t i = 0; i < count; ++i) samples[i] = unit_to_sample(values[i]);
}

void samples_to_unit(const float* samples, std::ptrdiff_t count, float* values) {
  for (std::ptrdiff_t i = 0; i < count; ++i) values[i] = sample_to_unit(samples[i]);
}

}  // namespace sorvane
