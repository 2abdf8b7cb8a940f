#include "png_io.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <png.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

namespace sorvane::cli {
namespace {

// libpng reports errors by longjmp. Each libpng call sits in a small function of its own that
// does the setjmp and holds nothing with a destructor, so a jump skips no C++ clean-up; the
// owners of files, buffers and libpng structs live in the callers.
struct png_session {
  png_structp png = nullptr;
  png_infop info = nullptr;
  char message[256] = "";
};

void on_png_error(png_structp png, png_const_charp message) {
  auto* session = static_cast<png_session*>(png_get_error_ptr(png));
  std::snprintf(session->message, sizeof session->message, "%s", message);
  png_longjmp(png, 1);
}

// Warnings (an unknown chunk, a bad ancillary CRC) do not stop a read and are not the user's
// business on a blend.
void on_png_warning(png_structp, png_const_charp) {}

std::string errno_text() { return std::strerror(errno); }

struct file_closer {
  void operator()(FILE* file) const { std::fclose(file); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// ---------------------------------------------------------------------------------------------
// Reading.

// Where libpng takes the bytes after the signature from: a file or a buffer in memory.
struct png_source {
  FILE* file = nullptr;
  const uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t offset = 0;
};

std::size_t source_read(png_source& source, void* out, std::size_t length) {
  if (source.file != nullptr) return std::fread(out, 1, length, source.file);
  const std::size_t got = std::min(length, source.size - source.offset);
  std::memcpy(out, source.data + source.offset, got);
  source.offset += got;
  return got;
}

void read_from_source(png_structp png, png_bytep out, png_size_t length) {
  auto& source = *static_cast<png_source*>(png_get_io_ptr(png));
  if (source_read(source, out, length) != length) {
    png_error(png, source.file != nullptr && std::ferror(source.file) ? std::strerror(errno)
                                                                      : "the file ends early");
  }
}

struct png_layout {
  // As the header declares them.
  uint32_t width = 0;
  uint32_t height = 0;
  int file_bit_depth = 0;
  int file_channels = 0;
  // After the expansions to 8-bit samples (16-bit ones stay).
  int bit_depth = 0;
  int channels = 0;
  std::size_t row_bytes = 0;
  int passes = 1;
};

class png_reader {
 public:
  png_reader() {
    session_.png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, &session_, on_png_error, on_png_warning);
    if (session_.png != nullptr) session_.info = png_create_info_struct(session_.png);
    if (session_.info == nullptr) {
      png_destroy_read_struct(&session_.png, nullptr, nullptr);
      throw std::bad_alloc();
    }
  }
  ~png_reader() { png_destroy_read_struct(&session_.png, &session_.info, nullptr); }
  png_reader(const png_reader&) = delete;
  png_reader& operator=(const png_reader&) = delete;

  png_session& session() { return session_; }

 private:
  png_session session_;
};

// Reads the header after the 8 signature bytes and sets the expansions to 8-bit samples, or to
// 16-bit samples for a 16-bit file (kept big-endian, as stored).
// False after a libpng error, whose text is in session.message.
bool read_png_layout(png_session& session, png_source& source, png_layout& layout) {
  if (setjmp(png_jmpbuf(session.png))) return false;
  png_set_read_fn(session.png, &source, read_from_source);
  png_set_sig_bytes(session.png, 8);
  // Only IHDR, PLTE, tRNS, IDAT and IEND matter to a blend. libpng would otherwise allocate the
  // declared length of a text or calibration chunk, up to 2 GB, before finding the file too short.
  png_set_keep_unknown_chunks(session.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_set_chunk_malloc_max(session.png, 8u << 20);
  // The caller bounds the size; libpng's own default stops at a million pixels a side.
  png_set_user_limits(session.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_read_info(session.png, session.info);
  layout.width = png_get_image_width(session.png, session.info);
  layout.height = png_get_image_height(session.png, session.info);
  layout.file_bit_depth = png_get_bit_depth(session.png, session.info);
  layout.file_channels = png_get_channels(session.png, session.info);
  layout.bit_depth = layout.file_bit_depth;
  const int color_type = png_get_color_type(session.png, session.info);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(session.png);
  if (color_type == PNG_COLOR_TYPE_GRAY && layout.bit_depth < 8) {
    png_set_expand_gray_1_2_4_to_8(session.png);
  }
  if (png_get_valid(session.png, session.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(session.png);
  layout.passes = png_set_interlace_handling(session.png);
  png_read_update_info(session.png, session.info);
  layout.bit_depth = png_get_bit_depth(session.png, session.info);
  layout.channels = png_get_channels(session.png, session.info);
  layout.row_bytes = png_get_rowbytes(session.png, session.info);
  return true;
}

// Row by row, so that no array of row pointers is needed; an interlaced image is read pass by
// pass over the same rows.
bool read_png_rows(png_session& session, const png_layout& layout, uint8_t* pixels) {
  if (setjmp(png_jmpbuf(session.png))) return false;
  for (int pass = 0; pass < layout.passes; ++pass) {
    for (uint32_t y = 0; y < layout.height; ++y) {
      png_read_row(session.png, pixels + y * layout.row_bytes, nullptr);
    }
  }
  png_read_end(session.png, nullptr);
  return true;
}

// Deflate turns one byte into at most 1032 (a 258-byte match in two bits), so a file of n bytes
// holds at most about 1032 n bytes of image data. A header that declares more belongs to a file
// that ends early, however large the size it declares.
bool can_hold(const png_layout& layout, uint64_t available) {
  const double row_bytes =
      std::ceil(double(layout.width) * layout.file_channels * layout.file_bit_depth / 8.0);
  return row_bytes * double(layout.height) <= 1032.0 * double(available) + 65536.0;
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

// ---------------------------------------------------------------------------------------------
// The common case, an 8- or 16-bit grey, grey+alpha, RGB or RGBA image without interlace,
// palette or tRNS, decoded with libdeflate in one call: two to four times as fast as libpng over
// zlib. Whatever this path does not take in full (another layout, damage of any kind, a size beyond
// the limits) it leaves to libpng, which decodes or refuses it; it never refuses a file itself.

uint32_t get_u32(const uint8_t* in) {
  return uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | in[3];
}

struct decompressor_deleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

bool source_skip(png_source& source, std::size_t length) {
  if (source.file != nullptr) {
    return length <= std::size_t(LONG_MAX) && std::fseek(source.file, long(length), SEEK_CUR) == 0;
  }
  if (source.size - source.offset < length) return false;
  source.offset += length;
  return true;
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

// Reads from just after the signature; false leaves the source anywhere.
bool read_plain_png(png_source& source, const read_limits& limits, uint64_t available,
                    byte_image& image) {
  uint8_t head[8];
  uint8_t header[21];  // "IHDR", 13 bytes, CRC
  if (source_read(source, head, 8) != 8 || get_u32(head) != 13 ||
      std::memcmp(head + 4, "IHDR", 4) != 0 || source_read(source, header + 4, 17) != 17) {
    return false;
  }
  std::memcpy(header, head + 4, 4);
  if (libdeflate_crc32(0, header, 17) != get_u32(header + 17)) return false;
  png_layout layout;
  layout.width = get_u32(header + 4);
  layout.height = get_u32(header + 8);
  const int color_type = header[13];
  static constexpr int channels_of_type[7] = {1, 0, 3, 0, 2, 0, 4};
  if (layout.width - 1 >= PNG_UINT_31_MAX || layout.height - 1 >= PNG_UINT_31_MAX ||
      (header[12] != 8 && header[12] != 16) || color_type > 6 ||
      channels_of_type[color_type] == 0 || header[14] != 0 || header[15] != 0 || header[16] != 0) {
    return false;
  }
  layout.file_bit_depth = header[12];
  layout.file_channels = channels_of_type[color_type];
  const std::size_t pixel_bytes = std::size_t(layout.file_channels) * (layout.file_bit_depth / 8);
  if (!can_hold(layout, available) || uint64_t{layout.width} * layout.height > limits.max_pixels) {
    return false;
  }
  const std::size_t row_bytes = std::size_t(layout.width) * pixel_bytes;

  // The IDAT chunks, joined; every chunk must lie inside the file before its data is taken.
  std::vector<uint8_t> stream;
  uint64_t offset = 33;
  bool idat_done = false;
  for (;;) {
    if (source_read(source, head, 8) != 8) return false;
    const uint32_t length = get_u32(head);
    offset += 8;
    if (length > PNG_UINT_31_MAX || offset + length + 4 > available) return false;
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
      if (std::memcmp(head + 4, "IEND", 4) == 0) break;
      // PLTE and tRNS change the pixels, another critical chunk is unknown: libpng decides.
      const bool ancillary = (head[4] & 0x20) != 0;
      if (!ancillary || std::memcmp(head + 4, "tRNS", 4) == 0) return false;
      if (!source_skip(source, std::size_t(length) + 4)) return false;
    }
    offset += uint64_t{length} + 4;
  }
  if (stream.empty()) return false;

  // Inflated into the pixel buffer itself, with one spare byte per row for the filter types.
  const std::size_t filtered = (row_bytes + 1) * layout.height;
  image.pixels.resize(filtered);
  std::unique_ptr<libdeflate_decompressor, decompressor_deleter> inflater(
      libdeflate_alloc_decompressor());
  if (!inflater) throw std::bad_alloc();
  std::size_t used = 0;
  if (libdeflate_zlib_decompress_ex(inflater.get(), stream.data(), stream.size(),
                                    image.pixels.data(), filtered, &used,
                                    nullptr) != LIBDEFLATE_SUCCESS) {
    return false;
  }
  stream = {};
  if (!unfilter_rows(image.pixels.data(), row_bytes, layout.height, pixel_bytes)) return false;
  image.pixels.resize(row_bytes * layout.height);
  image.width = int32_t(layout.width);
  image.height = int32_t(layout.height);
  image.channels = layout.file_channels;
  image.bit_depth = layout.file_bit_depth;
  return true;
}

bool rewind_after_signature(png_source& source) {
  if (source.file != nullptr) return std::fseek(source.file, 8, SEEK_SET) == 0;
  source.offset = 8;
  return true;
}

byte_image read_png(png_source& source, const std::string& name, const read_limits& limits,
                    uint64_t available) {
  png_byte signature[8];
  const std::size_t got = source_read(source, signature, sizeof signature);
  if (got != sizeof signature && source.file != nullptr && std::ferror(source.file)) {
    throw png_failure("cannot read " + name + ": " + errno_text());
  }
  if (got != sizeof signature || png_sig_cmp(signature, 0, sizeof signature) != 0) {
    throw png_failure(name + ": not a PNG file");
  }
  // Only a source of known length that can be read again is tried on the fast path first.
  if (available != UINT64_MAX) {
    byte_image image;
    if (read_plain_png(source, limits, available, image)) return image;
    image = {};
    if (!rewind_after_signature(source))
      throw png_failure("cannot read " + name + ": " + errno_text());
  }

  png_reader reader;
  png_layout layout;
  const auto damaged = [&](const std::string& why) {
    return png_failure(name + ": damaged or truncated PNG file (" + why + ")");
  };
  if (!read_png_layout(reader.session(), source, layout)) throw damaged(reader.session().message);
  const std::string declared = std::to_string(layout.width) + " x " + std::to_string(layout.height);
  if (!can_hold(layout, available)) {
    throw damaged("it declares " + declared + " pixels but ends long before their data");
  }
  if (uint64_t{layout.width} * layout.height > limits.max_pixels) {
    throw png_failure(name + ": " + declared + " pixels is more than the limit of " +
                      std::to_string(limits.max_pixels) + " pixels (raise it with --max-pixels)");
  }
  if ((layout.bit_depth != 8 && layout.bit_depth != 16) || layout.channels < 1 ||
      layout.channels > 4 ||
      layout.row_bytes != std::size_t{layout.width} * layout.channels * (layout.bit_depth / 8)) {
    throw png_failure(name + ": unsupported PNG layout");
  }

  byte_image image;
  image.width = static_cast<int32_t>(layout.width);
  image.height = static_cast<int32_t>(layout.height);
  image.channels = layout.channels;
  image.bit_depth = layout.bit_depth;
  image.pixels.resize(layout.row_bytes * layout.height);
  if (!read_png_rows(reader.session(), layout, image.pixels.data())) {
    throw damaged(reader.session().message);
  }
  return image;
}

// ---------------------------------------------------------------------------------------------
// Writing.

// The output PNG is written here rather than through libpng, so that its image data can be
// deflated in strips on several threads. Each strip is compressed on its own with the last 32 KiB
// of the strip before it as dictionary and ends in a sync flush (an empty stored block, byte
// aligned), so the strips join into one zlib stream that a decoder reads as if made in one piece;
// the Adler-32 of the whole is combined from the strips'. The strip size depends on the image
// only, so the bytes written do not depend on the thread count.

// Each row's filter is chosen by libpng's heuristic: the smallest sum of the filtered bytes taken
// as signed values.
uint32_t signed_magnitude(uint8_t v) { return v < 128 ? v : 256u - v; }

// Writes the filter byte and the `size` filtered bytes of `row` to `out`; `prior` is the row
// above (zeros for the first row). Each filter is a plain loop over the row, which the compiler
// vectorises; `scratch` holds 4 x size bytes.
void filter_row(const uint8_t* row, const uint8_t* prior, std::size_t size, std::size_t bpp,
                uint8_t* scratch, uint8_t* out) {
  const std::size_t head = std::min(bpp, size);
  uint8_t* const sub = scratch;
  uint8_t* const up = scratch + size;
  uint8_t* const average = scratch + 2 * size;
  uint8_t* const paeth_row = scratch + 3 * size;
  uint32_t sums[5] = {};
  for (std::size_t i = 0; i < size; ++i) sums[FILTER_NONE] += signed_magnitude(row[i]);
  for (std::size_t i = 0; i < head; ++i) sub[i] = row[i];
  for (std::size_t i = head; i < size; ++i) sub[i] = uint8_t(row[i] - row[i - bpp]);
  for (std::size_t i = 0; i < size; ++i) up[i] = uint8_t(row[i] - prior[i]);
  for (std::size_t i = 0; i < head; ++i) average[i] = uint8_t(row[i] - prior[i] / 2);
  for (std::size_t i = head; i < size; ++i) {
    average[i] = uint8_t(row[i] - (unsigned(row[i - bpp]) + prior[i]) / 2);
  }
  for (std::size_t i = 0; i < head; ++i) paeth_row[i] = uint8_t(row[i] - prior[i]);
  for (std::size_t i = head; i < size; ++i) {
    paeth_row[i] = uint8_t(row[i] - paeth(row[i - bpp], prior[i], prior[i - bpp]));
  }
  for (std::size_t i = 0; i < size; ++i) {
    sums[FILTER_SUB] += signed_magnitude(sub[i]);
    sums[FILTER_UP] += signed_magnitude(up[i]);
    sums[FILTER_AVERAGE] += signed_magnitude(average[i]);
    sums[FILTER_PAETH] += signed_magnitude(paeth_row[i]);
  }
  int best = FILTER_NONE;
  for (int t = 1; t < 5; ++t) {
    if (sums[t] < sums[best]) best = t;
  }
  out[0] = uint8_t(best);
  std::memcpy(out + 1, best == FILTER_NONE ? row : scratch + std::size_t(best - 1) * size, size);
}

constexpr std::size_t DEFLATE_WINDOW = 32768;

struct deflate_strip {
  int32_t first_row = 0;
  int32_t rows = 0;
  std::vector<uint8_t> bytes;  // compressed
  uint32_t adler = 1;          // of the filtered bytes
  std::size_t filtered_size = 0;
};

struct deflate_stream {
  z_stream z{};
  bool open = false;
  ~deflate_stream() {
    if (open) deflateEnd(&z);
  }
};

// Filters the strip's rows, and the rows before it that the dictionary needs, and deflates them.
void compress_strip(const byte_image& image, int level, bool last, deflate_strip& strip) {
  const std::size_t pixel_bytes = std::size_t(image.channels) * sample_bytes(image);
  const std::size_t row_bytes = std::size_t(image.width) * pixel_bytes;
  const std::size_t line = row_bytes + 1;
  const int32_t context_rows =
      strip.first_row == 0
          ? 0
          : int32_t(std::min<std::size_t>(strip.first_row, (DEFLATE_WINDOW + line - 1) / line));
  const int32_t begin = strip.first_row - context_rows;
  std::vector<uint8_t> filtered(line * std::size_t(context_rows + strip.rows));
  std::vector<uint8_t> scratch(level > 0 ? 4 * row_bytes : 0);
  const std::vector<uint8_t> zeros(level > 0 && begin == 0 ? row_bytes : 0);
  for (int32_t y = begin; y < strip.first_row + strip.rows; ++y) {
    const uint8_t* row = &image.pixels[std::size_t(y) * row_bytes];
    uint8_t* out = &filtered[std::size_t(y - begin) * line];
    if (level == 0) {
      out[0] = FILTER_NONE;  // stored data gains nothing from filtering
      std::memcpy(out + 1, row, row_bytes);
    } else {
      filter_row(row, y > 0 ? row - row_bytes : zeros.data(), row_bytes, pixel_bytes,
                 scratch.data(), out);
    }
  }
  const std::size_t context = line * std::size_t(context_rows);
  const uint8_t* data = filtered.data() + context;
  strip.filtered_size = filtered.size() - context;
  strip.adler = libdeflate_adler32(1, data, strip.filtered_size);

  deflate_stream stream;
  if (deflateInit2(&stream.z, level, Z_DEFLATED, -15, 8,
                   level == 0 ? Z_DEFAULT_STRATEGY : Z_FILTERED) != Z_OK) {
    throw std::bad_alloc();
  }
  stream.open = true;
  if (context > 0) {
    const std::size_t dictionary = std::min(context, DEFLATE_WINDOW);
    deflateSetDictionary(&stream.z, data - dictionary, uInt(dictionary));
  }
  strip.bytes.resize(deflateBound(&stream.z, uLong(strip.filtered_size)) + 64);
  stream.z.next_in = const_cast<Bytef*>(data);
  stream.z.avail_in = uInt(strip.filtered_size);
  stream.z.next_out = strip.bytes.data();
  stream.z.avail_out = uInt(strip.bytes.size());
  const int result = deflate(&stream.z, last ? Z_FINISH : Z_SYNC_FLUSH);
  if (result != (last ? Z_STREAM_END : Z_OK) || stream.z.avail_in != 0) {
    throw png_failure("cannot compress the image: deflate failed");
  }
  strip.bytes.resize(strip.bytes.size() - stream.z.avail_out);
}

// Rows of one strip: about 512 KiB of filtered bytes, enough to keep the dictionary's cost and
// the flush small, small enough to share 4000 x 3000 RGB among 70 strips.
int32_t default_strip_rows(const byte_image& image) {
  const std::size_t line = std::size_t(image.width) * image.channels * sample_bytes(image) + 1;
  return int32_t(std::clamp<std::size_t>((std::size_t(512) << 10) / line, 1, INT32_MAX));
}

int available_threads() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

// Compresses every strip, on up to `threads` threads; a failure on any is rethrown here.
std::vector<deflate_strip> compress_image(const byte_image& image, const write_options& options) {
  // zlib counts a call's input in 32 bits: no strip may reach 4 GiB.
  const std::size_t line = std::size_t(image.width) * image.channels * sample_bytes(image) + 1;
  const auto most_rows =
      int32_t(std::clamp<std::size_t>((std::size_t(1) << 30) / line, 1, INT32_MAX));
  const int32_t strip_rows =
      std::min(options.strip_rows > 0 ? options.strip_rows : default_strip_rows(image), most_rows);
  std::vector<deflate_strip> strips;
  for (int32_t y = 0; y < image.height; y += strip_rows) {
    strips.push_back({y, std::min(strip_rows, image.height - y), {}, 1, 0});
  }
  const int level = std::clamp(options.compression, 0, 9);
  std::vector<std::exception_ptr> failures(strips.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t k; (k = next.fetch_add(1)) < strips.size();) {
      try {
        compress_strip(image, level, k + 1 == strips.size(), strips[k]);
      } catch (...) {
        failures[k] = std::current_exception();
      }
    }
  };
  const int wanted = options.threads > 0 ? options.threads : available_threads();
  const std::size_t helpers = std::min<std::size_t>(std::size_t(wanted), strips.size()) - 1;
  std::vector<std::thread> pool;
  try {
    for (std::size_t i = 0; i < helpers; ++i) pool.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads than asked for still finish the work.
  }
  work();
  for (std::thread& thread : pool) thread.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  return strips;
}

void put_u32(uint8_t* out, uint32_t value) {
  out[0] = uint8_t(value >> 24);
  out[1] = uint8_t(value >> 16);
  out[2] = uint8_t(value >> 8);
  out[3] = uint8_t(value);
}

bool write_chunk(FILE* file, const char* type, const uint8_t* data, std::size_t size) {
  uint8_t head[8];
  put_u32(head, uint32_t(size));
  std::memcpy(head + 4, type, 4);
  uint32_t crc = libdeflate_crc32(0, head + 4, 4);
  if (size > 0) crc = libdeflate_crc32(crc, data, size);  // a null buffer would reset it
  uint8_t tail[4];
  put_u32(tail, crc);
  return std::fwrite(head, 1, 8, file) == 8 &&
         (size == 0 || std::fwrite(data, 1, size, file) == size) &&
         std::fwrite(tail, 1, 4, file) == 4;
}

// Writes the whole PNG to `file`; false when a write fails (errno says why).
bool write_png_file(FILE* file, const byte_image& image, std::vector<deflate_strip>& strips,
                    int level) {
  static constexpr uint8_t signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  static constexpr uint8_t color_types[] = {0, 4, 2, 6};
  uint8_t header[13];
  put_u32(header, uint32_t(image.width));
  put_u32(header + 4, uint32_t(image.height));
  header[8] = uint8_t(image.bit_depth);
  header[9] = color_types[image.channels - 1];
  header[10] = header[11] = header[12] = 0;  // deflate, adaptive filters, no interlace
  if (std::fwrite(signature, 1, 8, file) != 8 || !write_chunk(file, "IHDR", header, 13)) {
    return false;
  }
  // The zlib header (32 KiB window, the level class) goes before the first strip, the combined
  // Adler-32 after the last.
  const uint8_t method = 0x78;
  const uint8_t level_class = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  uint8_t flags = uint8_t(level_class << 6);
  flags = uint8_t(flags + 31 - (method * 256 + flags) % 31);
  strips.front().bytes.insert(strips.front().bytes.begin(), {method, flags});
  uint32_t adler = strips.front().adler;
  for (std::size_t k = 1; k < strips.size(); ++k) {
    adler = uint32_t(adler32_combine(adler, strips[k].adler, z_off_t(strips[k].filtered_size)));
  }
  uint8_t trailer[4];
  put_u32(trailer, adler);
  strips.back().bytes.insert(strips.back().bytes.end(), trailer, trailer + 4);
  constexpr std::size_t MAX_CHUNK = std::size_t(1) << 30;  // PNG allows up to 2^31 - 1
  for (const deflate_strip& strip : strips) {
    for (std::size_t at = 0; at < strip.bytes.size(); at += MAX_CHUNK) {
      const std::size_t size = std::min(MAX_CHUNK, strip.bytes.size() - at);
      if (!write_chunk(file, "IDAT", strip.bytes.data() + at, size)) return false;
    }
  }
  return write_chunk(file, "IEND", nullptr, 0);
}

// While a temporary file exists, an interrupt removes it before the process dies, so that not
// even Ctrl-C leaves one behind. The handler may only touch these two objects.
char pending_path[4096];
volatile std::sig_atomic_t pending = 0;
constexpr int interrupt_signals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void remove_pending_and_die(int signal_number) {
  if (pending) unlink(pending_path);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// A temporary file next to the target, removed again unless committed.
class temporary_file {
 public:
  // `name` is how messages call the target.
  temporary_file(const std::string& target, const std::string& name)
      : target_(target), name_(name) {
    // Same folder, so the rename cannot cross devices; a name of its own, as ".NAME.XXXXXX"
    // would be too long for a folder entry when NAME is near the limit.
    const std::size_t slash = target.rfind('/');
    path_ = target.substr(0, slash + 1) + ".sorvane-blend.XXXXXX";
    if (path_.size() >= sizeof pending_path) {
      throw png_failure("cannot write " + name + ": path too long");
    }
    arm_signals();
    // An interrupt between mkstemp and the handler learning the name would leave the file
    // behind: hold the signals back until the name is recorded.
    sigset_t interrupts, previous_mask;
    sigemptyset(&interrupts);
    for (const int number : interrupt_signals) sigaddset(&interrupts, number);
    pthread_sigmask(SIG_BLOCK, &interrupts, &previous_mask);
    const int fd = mkstemp(path_.data());
    const int saved_errno = errno;
    if (fd >= 0) {
      std::memcpy(pending_path, path_.c_str(), path_.size() + 1);
      pending = 1;
    }
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    if (fd < 0) {
      errno = saved_errno;
      const std::string reason = errno_text();
      disarm_signals();
      throw png_failure("cannot write " + name + ": " + reason);
    }
    // mkstemp makes the file private; give it the mode the target has, or a new file would get.
    struct stat existing;
    mode_t mode;
    if (stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
      mode = existing.st_mode & 07777;
    } else {
      const mode_t mask = umask(0);
      umask(mask);
      mode = 0666 & ~mask;
    }
    fchmod(fd, mode);
    file_ = fdopen(fd, "wb");
    if (file_ == nullptr) {
      const std::string reason = errno_text();
      close(fd);
      discard();
      throw png_failure("cannot write " + name + ": " + reason);
    }
  }

  ~temporary_file() { discard(); }
  temporary_file(const temporary_file&) = delete;
  temporary_file& operator=(const temporary_file&) = delete;

  FILE* file() const { return file_; }

  // Flushes, syncs and closes the file, then renames it over the target.
  void commit() {
    const bool flushed = std::fflush(file_) == 0 && fsync(fileno(file_)) == 0;
    std::string reason = flushed ? "" : errno_text();
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (flushed && !closed) reason = errno_text();
    if (!flushed || !closed) {
      discard();
      throw png_failure("cannot write " + name_ + ": " + reason);
    }
    if (std::rename(path_.c_str(), target_.c_str()) != 0) {
      reason = errno_text();
      discard();
      throw png_failure("cannot write " + name_ + ": " + reason);
    }
    path_.clear();
    pending = 0;
    disarm_signals();
  }

 private:
  void discard() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    if (!path_.empty()) {
      unlink(path_.c_str());
      path_.clear();
      pending = 0;
      disarm_signals();
    }
  }

  void arm_signals() {
    for (std::size_t i = 0; i < std::size(interrupt_signals); ++i) {
      struct sigaction action {};
      action.sa_handler = remove_pending_and_die;
      sigemptyset(&action.sa_mask);
      sigaction(interrupt_signals[i], &action, &previous_[i]);
    }
    armed_ = true;
  }

  void disarm_signals() {
    if (!armed_) return;
    for (std::size_t i = 0; i < std::size(interrupt_signals); ++i) {
      sigaction(interrupt_signals[i], &previous_[i], nullptr);
    }
    armed_ = false;
  }

  std::string target_;
  std::string name_;
  std::string path_;
  FILE* file_ = nullptr;
  bool armed_ = false;
  struct sigaction previous_[std::size(interrupt_signals)]{};
};

// The file that writing `path` replaces: `path` itself, or the file a symbolic link leads to, so
// that the link survives; a dangling link leads to the file it names, which is made. Folders,
// devices and pipes are refused: the rename would replace the node itself (for root even
// /dev/null).
std::string replaced_file(const std::string& path) {
  std::string target = path;
  for (int hops = 0;; ++hops) {
    struct stat link;
    if (lstat(target.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) break;
    if (hops == 40) throw png_failure("cannot write " + path + ": " + std::strerror(ELOOP));
    std::string next(std::size_t(link.st_size > 0 ? link.st_size : 255) + 1, '\0');
    const ssize_t length = readlink(target.c_str(), next.data(), next.size());
    if (length < 0) throw png_failure("cannot write " + path + ": " + errno_text());
    if (std::size_t(length) == next.size()) {
      throw png_failure("cannot write " + path + ": link changed while read");
    }
    next.resize(std::size_t(length));
    // A relative link is read from the link's own folder.
    const std::size_t slash = target.rfind('/');
    if (!next.starts_with('/') && slash != std::string::npos) {
      next = target.substr(0, slash + 1) + next;
    }
    target = next;
  }
  struct stat info;
  if (stat(target.c_str(), &info) != 0) return target;  // a new file
  if (S_ISDIR(info.st_mode))
    throw png_failure("cannot write " + path + ": " + std::strerror(EISDIR));
  if (!S_ISREG(info.st_mode)) throw png_failure("cannot write " + path + ": not a regular file");
  return target;
}

}  // namespace

byte_image png_read(const std::string& path, const read_limits& limits) {
  errno = 0;
  file_ptr file(std::fopen(path.c_str(), "rb"));
  if (!file) throw png_failure("cannot open " + path + ": " + errno_text());
  struct stat info;
  uint64_t available = UINT64_MAX;  // a pipe or device says nothing of its length
  if (fstat(fileno(file.get()), &info) == 0 && S_ISREG(info.st_mode)) available = info.st_size;
  png_source source;
  source.file = file.get();
  return read_png(source, path, limits, available);
}

byte_image png_read_bytes(const uint8_t* data, std::size_t size, const std::string& name,
                          const read_limits& limits) {
  png_source source;
  source.data = data;
  source.size = size;
  return read_png(source, name, limits, size);
}

void png_write(const std::string& path, const byte_image& image, const write_options& options) {
  if (image.width < 1 || image.height < 1 || image.channels < 1 || image.channels > 4 ||
      (image.bit_depth != 8 && image.bit_depth != 16) ||
      image.pixels.size() !=
          std::size_t(image.width) * image.height * image.channels * sample_bytes(image)) {
    throw png_failure("cannot write " + path + ": invalid image shape");
  }
  if (std::size_t(image.width) * image.channels * sample_bytes(image) >= (std::size_t(1) << 31)) {
    throw png_failure("cannot write " + path + ": rows of more than 2 GiB");
  }
  if (options.compression < 0 || options.compression > 9) {
    throw png_failure("cannot write " + path + ": compression level out of range");
  }
  temporary_file temporary(replaced_file(path), path);
  std::vector<deflate_strip> strips = compress_image(image, options);
  errno = 0;
  if (!write_png_file(temporary.file(), image, strips, options.compression)) {
    throw png_failure("cannot write " + path + ": " +
                      (errno != 0 ? errno_text() : std::string("write error")));
  }
  temporary.commit();
}

void png_check_writable(const std::string& path) {
  const std::string target = replaced_file(path);
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  struct stat info;
  if (stat(folder.c_str(), &info) != 0 || access(folder.c_str(), W_OK | X_OK) != 0) {
    throw png_failure("cannot write " + path + ": " + errno_text());
  }
}

std::string shape_text(const byte_image& image) {
  static const char* const names[] = {"grey", "grey+alpha", "RGB", "RGBA"};
  std::string text = std::to_string(image.width) + " x " + std::to_string(image.height) + " ";
  if (image.bit_depth == 16) text += "16-bit ";
  if (image.channels >= 1 && image.channels <= 4) return text + names[image.channels - 1];
  return text + std::to_string(image.channels) + "-channel";
}

}  // namespace sorvane::cli
