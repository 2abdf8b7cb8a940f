// Plain libpng's reading of a PNG file in memory: its defaults, with the blender's expansions
// (palette to RGB, grey below 8 bits to 8, tRNS to alpha, interlace undone) and a cap on the
// memory a chunk may take. The verdict that
// the blender's reader must give every file.
#ifndef SORVANE_TESTS_CLI_LIBPNG_REFERENCE_H_
#define SORVANE_TESTS_CLI_LIBPNG_REFERENCE_H_

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace sorvane::testing {

struct libpng_verdict {
  bool decoded = false;
  char message[256] = "";  // libpng's reason for a refusal
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 0;
  int32_t bit_depth = 0;
  std::vector<uint8_t> pixels;  // as the blender's byte_image holds them
};

namespace libpng_reference_detail {

struct input {
  const uint8_t* data;
  std::size_t size;
  std::size_t at;
  libpng_verdict* out;
  uint64_t max_pixels;
};

inline void read(png_structp png, png_bytep out, png_size_t length) {
  auto& in = *static_cast<input*>(png_get_io_ptr(png));
  if (in.size - in.at < length) png_error(png, "ends early");
  std::copy_n(in.data + in.at, length, out);
  in.at += length;
}

inline void error(png_structp png, png_const_charp message) {
  auto& in = *static_cast<input*>(png_get_error_ptr(png));
  std::snprintf(in.out->message, sizeof in.out->message, "%s", message);
  png_longjmp(png, 1);
}

inline void warning(png_structp, png_const_charp) {}

// Holds nothing with a destructor, as libpng leaves it by longjmp. False on a refusal, and
// with `too_large` set when the header declares more than max_pixels.
inline bool decode(png_structp png, png_infop info, input& in, std::vector<png_bytep>& rows,
                   bool& too_large) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &in, read);
  // A chunk is otherwise read into memory at the length it declares, up to 2 GB, before the
  // file is found to end; the verdict is the same with the 8 MB cap.
  png_set_chunk_malloc_max(png, 8u << 20);
  png_read_info(png, info);
  const int color_type = png_get_color_type(png, info);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) {
    png_set_expand_gray_1_2_4_to_8(png);
  }
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  libpng_verdict& out = *in.out;
  out.width = int32_t(png_get_image_width(png, info));
  out.height = int32_t(png_get_image_height(png, info));
  if (uint64_t(out.width) * uint64_t(out.height) > in.max_pixels) {
    too_large = true;
    return false;
  }
  out.channels = png_get_channels(png, info);
  out.bit_depth = png_get_bit_depth(png, info);
  const std::size_t row_bytes = png_get_rowbytes(png, info);
  out.pixels.resize(row_bytes * std::size_t(out.height));
  rows.resize(std::size_t(out.height));
  for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = out.pixels.data() + y * row_bytes;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  return true;
}

}  // namespace libpng_reference_detail

// libpng's verdict on `size` bytes. With `max_pixels`, a file that declares more is not
// decoded (`too_large` tells); its verdict is then only libpng's on its header.
inline libpng_verdict read_with_libpng(const uint8_t* data, std::size_t size,
                                       uint64_t max_pixels = UINT64_MAX,
                                       bool* too_large = nullptr) {
  libpng_verdict out;
  libpng_reference_detail::input in{data, size, 0, &out, max_pixels};
  png_structp png = png_create_read_struct(
      PNG_LIBPNG_VER_STRING, &in, libpng_reference_detail::error, libpng_reference_detail::warning);
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows;
  bool large = false;
  out.decoded = libpng_reference_detail::decode(png, info, in, rows, large);
  png_destroy_read_struct(&png, &info, nullptr);
  if (too_large != nullptr) *too_large = large;
  if (!out.decoded) {
    out.pixels = {};
    out.width = out.height = out.channels = out.bit_depth = 0;
  }
  return out;
}

}  // namespace sorvane::testing

#endif  // SORVANE_TESTS_CLI_LIBPNG_REFERENCE_H_
