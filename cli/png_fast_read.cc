#include "png_fast_read.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "png_format.h"

namespace sorvane::cli {
namespace {

// The largest value PNG allows in a 4-byte length or size.
constexpr uint32_t PNG_MAX_U31 = 0x7fffffff;

struct inflate_stream {
  z_stream z{};
  bool open = false;
  ~inflate_stream() {
    if (open) inflateEnd(&z);
  }
};

// Inflates the zlib stream `in` into exactly `size` bytes at `out`. zlib, not a faster inflater,
// since a file must get libpng's verdict, and libdeflate takes streams that zlib refuses (the
// reserved length and distance symbols of a fixed-Huffman block, for one).
// False on damage, and on a stream that ends early or goes on beyond `size` (libpng decides
// those). zlib counts in 32 bits: the buffers are handed over in pieces.
bool inflate_exactly(const std::vector<uint8_t>& in, uint8_t* out, std::size_t size) {
  // libpng inflates a row at a time with the window the zlib header declares, and so refuses a
  // distance that reaches beyond a window of less than 32 KiB into an earlier row; one call into
  // the whole buffer would take it. Such streams, rare and small, go to libpng.
  if (in.size() < 2 || (in[0] >> 4) != 7) return false;
  inflate_stream stream;
  if (inflateInit2(&stream.z, 15) != Z_OK) throw std::bad_alloc();
  stream.open = true;
  constexpr std::size_t PIECE = std::size_t(1) << 30;
  std::size_t in_left = in.size();
  std::size_t out_left = size;
  stream.z.next_in = const_cast<Bytef*>(in.data());
  stream.z.next_out = out;
  for (;;) {
    if (stream.z.avail_in == 0 && in_left > 0) {
      stream.z.avail_in = uInt(std::min(in_left, PIECE));
      in_left -= stream.z.avail_in;
    }
    if (stream.z.avail_out == 0 && out_left > 0) {
      stream.z.avail_out = uInt(std::min(out_left, PIECE));
      out_left -= stream.z.avail_out;
    }
    const int result = inflate(&stream.z, Z_NO_FLUSH);
    if (result == Z_STREAM_END) return stream.z.avail_out == 0 && out_left == 0;
    if (result != Z_OK) return false;  // damage, or no room left for more output
    if (stream.z.avail_out == 0 && out_left == 0) {
      // Full: the stream must end here, giving nothing more.
      uint8_t extra;
      stream.z.next_out = &extra;
      stream.z.avail_out = 1;
      return inflate(&stream.z, Z_NO_FLUSH) == Z_STREAM_END && stream.z.avail_out == 1;
    }
  }
}

// Undoes one row's filter below a row `prior`. The bytes to the left are carried in registers:
// read back from `out`, each would wait for the store just made.
template <int BPP, uint8_t TYPE>
[[gnu::noinline]] void unfilter_row(const uint8_t* in, uint8_t* out, const uint8_t* prior,
                                    std::size_t pixels) {
  uint8_t left[BPP] = {};
  uint8_t corner[BPP] = {};
  for (std::size_t x = 0; x < pixels; ++x) {
#pragma GCC unroll 4
    for (int k = 0; k < BPP; ++k) {
      const std::size_t i = x * BPP + k;
      const uint8_t up = prior[i];
      uint8_t v = in[i];
      if constexpr (TYPE == FILTER_SUB) v = uint8_t(v + left[k]);
      if constexpr (TYPE == FILTER_UP) v = uint8_t(v + up);
      if constexpr (TYPE == FILTER_AVERAGE) v = uint8_t(v + (unsigned(left[k]) + up) / 2);
      if constexpr (TYPE == FILTER_PAETH) v = uint8_t(v + paeth(left[k], up, corner[k]));
      out[i] = v;
      left[k] = v;
      corner[k] = up;
    }
  }
}

template <int BPP>
void unfilter_row_of(uint8_t type, const uint8_t* in, uint8_t* out, const uint8_t* prior,
                     std::size_t pixels) {
  switch (type) {
    case FILTER_SUB:
      return unfilter_row<BPP, FILTER_SUB>(in, out, prior, pixels);
    case FILTER_UP:
      return unfilter_row<BPP, FILTER_UP>(in, out, prior, pixels);
    case FILTER_AVERAGE:
      return unfilter_row<BPP, FILTER_AVERAGE>(in, out, prior, pixels);
    default:
      return unfilter_row<BPP, FILTER_PAETH>(in, out, prior, pixels);
  }
}

// Undoes the row filters in place: row y's filtered bytes start at y * (row_bytes + 1), its
// pixels at y * row_bytes, so each write lands on bytes already read. The row above the first is
// zeros. False on a bad filter type.
bool unfilter_rows(uint8_t* data, std::size_t row_bytes, uint32_t height, std::size_t bpp) {
  std::vector<uint8_t> zeros;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* in = data + std::size_t(y) * (row_bytes + 1);
    const uint8_t type = *in++;
    uint8_t* out = data + std::size_t(y) * row_bytes;
    if (type > FILTER_PAETH) return false;
    if (type == FILTER_NONE) {
      std::memmove(out, in, row_bytes);
      continue;
    }
    if (y == 0) zeros.assign(row_bytes, 0);  // only when the first row is filtered
    const uint8_t* prior = y == 0 ? zeros.data() : out - row_bytes;
    const std::size_t pixels = row_bytes / bpp;
    switch (bpp) {
      case 1:
        unfilter_row_of<1>(type, in, out, prior, pixels);
        break;
      case 2:
        unfilter_row_of<2>(type, in, out, prior, pixels);
        break;
      case 3:
        unfilter_row_of<3>(type, in, out, prior, pixels);
        break;
      case 4:
        unfilter_row_of<4>(type, in, out, prior, pixels);
        break;
      case 6:  // 16-bit RGB
        unfilter_row_of<6>(type, in, out, prior, pixels);
        break;
      default:  // 16-bit RGBA
        unfilter_row_of<8>(type, in, out, prior, pixels);
        break;
    }
  }
  return true;
}

// What the IHDR chunk declares of an image this path takes.
struct plain_header {
  uint32_t width = 0;
  uint32_t height = 0;
  int bit_depth = 0;
  int channels = 0;
};

// Reads and checks the IHDR chunk; false on a first chunk that is not a sound IHDR, on a layout
// this path leaves to libpng, or on a size beyond what the file holds or the limit allows.
bool read_plain_header(png_source& source, const read_limits& limits, uint64_t available,
                       plain_header& out) {
  uint8_t head[8];
  uint8_t header[21];  // "IHDR", 13 bytes, CRC
  if (source_read(source, head, 8) != 8 || get_u32(head) != 13 ||
      std::memcmp(head + 4, "IHDR", 4) != 0 || source_read(source, header + 4, 17) != 17) {
    return false;
  }
  std::memcpy(header, head + 4, 4);
  if (libdeflate_crc32(0, header, 17) != get_u32(header + 17)) return false;
  out.width = get_u32(header + 4);
  out.height = get_u32(header + 8);
  const int color_type = header[13];
  static constexpr int channels_of_type[7] = {1, 0, 3, 0, 2, 0, 4};
  if (out.width - 1 >= PNG_MAX_U31 || out.height - 1 >= PNG_MAX_U31 ||
      (header[12] != 8 && header[12] != 16) || color_type > 6 ||
      channels_of_type[color_type] == 0 || header[14] != 0 || header[15] != 0 || header[16] != 0) {
    return false;
  }
  out.bit_depth = header[12];
  out.channels = channels_of_type[color_type];
  return can_hold(out.width, out.height, out.channels, out.bit_depth, available) &&
         uint64_t{out.width} * out.height <= limits.max_pixels;
}

// Joins the IDAT chunks that follow the header into `stream`, up to IEND; every chunk must lie
// inside the file before its data is taken. False on anything libpng should see instead: a bad
// CRC, a chunk libpng refuses by name, IDAT chunks apart, PLTE, tRNS or an unknown critical chunk.
bool read_idat_stream(png_source& source, uint64_t available, std::vector<uint8_t>& stream) {
  uint8_t head[8];
  uint64_t offset = 33;
  bool idat_done = false;
  for (;;) {
    if (source_read(source, head, 8) != 8) return false;
    const uint32_t length = get_u32(head);
    offset += 8;
    if (length > PNG_MAX_U31 || offset + length + 4 > available) return false;
    for (int i = 4; i < 8; ++i) {
      if (!std::isalpha(head[i])) return false;  // libpng refuses such a chunk name
    }
    const bool idat = std::memcmp(head + 4, "IDAT", 4) == 0;
    if (idat) {
      if (idat_done) return false;
      const std::size_t at = stream.size();
      stream.resize(at + length);
      uint8_t crc[4];
      if (source_read(source, stream.data() + at, length) != length ||
          source_read(source, crc, 4) != 4) {
        return false;
      }
      uint32_t computed = libdeflate_crc32(0, head + 4, 4);
      if (length > 0) computed = libdeflate_crc32(computed, stream.data() + at, length);
      if (computed != get_u32(crc)) return false;
    } else {
      idat_done = idat_done || !stream.empty();
      if (std::memcmp(head + 4, "IEND", 4) == 0) {
        // libpng refuses an IEND whose CRC is wrong.
        uint8_t crc[4];
        if (length != 0 || source_read(source, crc, 4) != 4) return false;
        if (libdeflate_crc32(0, head + 4, 4) != get_u32(crc)) return false;
        break;
      }
      // PLTE and tRNS change the pixels, another critical chunk is unknown: libpng decides.
      const bool ancillary = (head[4] & 0x20) != 0;
      if (!ancillary || std::memcmp(head + 4, "tRNS", 4) == 0) return false;
      if (!source_skip(source, std::size_t(length) + 4)) return false;
    }
    offset += uint64_t{length} + 4;
  }
  return !stream.empty();
}

// Inflates `stream` into the pixel buffer itself, with one spare byte per row for the filter
// types, and undoes the filters there. False when the stream is damaged or does not give exactly
// the image's filtered bytes.
bool inflate_and_unfilter(std::vector<uint8_t> stream, const plain_header& header,
                          byte_image& image) {
  const std::size_t pixel_bytes = std::size_t(header.channels) * (header.bit_depth / 8);
  const std::size_t row_bytes = std::size_t(header.width) * pixel_bytes;
  const std::size_t filtered = (row_bytes + 1) * header.height;
  image.pixels.resize(filtered);
  if (!inflate_exactly(stream, image.pixels.data(), filtered)) return false;
  stream = {};
  if (!unfilter_rows(image.pixels.data(), row_bytes, header.height, pixel_bytes)) return false;
  image.pixels.resize(row_bytes * header.height);
  return true;
}

}  // namespace

bool read_plain_png(png_source& source, const read_limits& limits, uint64_t available,
                    byte_image& image) {
  plain_header header;
  if (!read_plain_header(source, limits, available, header)) return false;
  std::vector<uint8_t> stream;
  if (!read_idat_stream(source, available, stream)) return false;
  if (!inflate_and_unfilter(std::move(stream), header, image)) return false;
  image.width = int32_t(header.width);
  image.height = int32_t(header.height);
  image.channels = header.channels;
  image.bit_depth = header.bit_depth;
  return true;
}

}  // namespace sorvane::cli
