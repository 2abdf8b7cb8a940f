#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>

#include "errno_text.h"
#include "png_fast_read.h"
#include "png_format.h"
#include "png_io.h"
#include "png_source.h"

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

struct file_closer {
  void operator()(FILE* file) const { std::fclose(file); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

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

// The ancillary chunks that libpng decodes itself.
bool is_known_ancillary(const uint8_t* type) {
  static constexpr char names[][5] = {"bKGD", "cHRM", "eXIf", "gAMA", "hIST", "iCCP",
                                      "iTXt", "oFFs", "pCAL", "pHYs", "sBIT", "sCAL",
                                      "sPLT", "sRGB", "tEXt", "tIME", "tRNS", "zTXt"};
  return std::any_of(std::begin(names), std::end(names),
                     [&](const char* known) { return std::memcmp(type, known, 4) == 0; });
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

  const auto damaged = [&](const std::string& why) {
    return png_failure(name + ": damaged or truncated PNG file (" + why + ")");
  };
  // libpng's handler of each ancillary chunk it knows refuses one before IHDR; here they are
  // skipped unread, so the first chunk is looked at first.
  uint8_t first[8];
  const std::size_t first_size = source_read(source, first, sizeof first);
  source_unread(source, first, first_size);
  if (first_size == sizeof first && is_known_ancillary(first + 4)) {
    throw damaged(std::string(first + 4, first + 8) + ": missing IHDR");
  }

  png_reader reader;
  png_layout layout;
  if (!read_png_layout(reader.session(), source, layout)) throw damaged(reader.session().message);
  const std::string declared = std::to_string(layout.width) + " x " + std::to_string(layout.height);
  if (!can_hold(layout.width, layout.height, layout.file_channels, layout.file_bit_depth,
                available)) {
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

std::string shape_text(const byte_image& image) {
  static const char* const names[] = {"grey", "grey+alpha", "RGB", "RGBA"};
  std::string text = std::to_string(image.width) + " x " + std::to_string(image.height) + " ";
  if (image.bit_depth == 16) text += "16-bit ";
  if (image.channels >= 1 && image.channels <= 4) return text + names[image.channels - 1];
  return text + std::to_string(image.channels) + "-channel";
}

}  // namespace sorvane::cli
