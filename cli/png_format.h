// What the PNG reader and writer share of the file format: big-endian words, the row filters and
// the bound on what a file of a given size can hold.
#ifndef SORVANE_CLI_PNG_FORMAT_H_
#define SORVANE_CLI_PNG_FORMAT_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace sorvane::cli {

inline uint32_t get_u32(const uint8_t* in) {
  return uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | in[3];
}

inline void put_u32(uint8_t* out, uint32_t value) {
  out[0] = uint8_t(value >> 24);
  out[1] = uint8_t(value >> 16);
  out[2] = uint8_t(value >> 8);
  out[3] = uint8_t(value);
}

// PNG's row filters.
enum : uint8_t { FILTER_NONE, FILTER_SUB, FILTER_UP, FILTER_AVERAGE, FILTER_PAETH };

// The predictor of the left (a), upper (b) and upper-left (c) bytes closest to a + b - c; ties go
// to a, then b. Written without branches on the data, so that it compiles to selects.
inline uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
  const int pa = std::abs(int(b) - c);
  const int pb = std::abs(int(a) - c);
  const int pc = std::abs(int(a) + b - 2 * c);
  const uint8_t nearer = pb < pa ? b : a;
  return pc < std::min(pa, pb) ? c : nearer;
}

// Deflate turns one byte into at most 1032 (a 258-byte match in two bits), so a file of n bytes
// holds at most about 1032 n bytes of image data. A header that declares more belongs to a file
// that ends early, however large the size it declares.
inline bool can_hold(uint32_t width, uint32_t height, int channels, int bit_depth,
                     uint64_t available) {
  const double row_bytes = std::ceil(double(width) * channels * bit_depth / 8.0);
  return row_bytes * double(height) <= 1032.0 * double(available) + 65536.0;
}

}  // namespace sorvane::cli

#endif  // SORVANE_CLI_PNG_FORMAT_H_
