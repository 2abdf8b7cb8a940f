#include "png_io.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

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
  // After the expansions to 8-bit samples.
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

// Reads the header after the 8 signature bytes and sets the expansions to 8-bit samples.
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
  if (layout.bit_depth == 16) return true;  // refused by the caller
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

  png_reader reader;
  png_layout layout;
  const auto damaged = [&](const std::string& why) {
    return png_failure(name + ": damaged or truncated PNG file (" + why + ")");
  };
  if (!read_png_layout(reader.session(), source, layout)) throw damaged(reader.session().message);
  if (layout.bit_depth == 16) {
    throw png_failure(name +
                      ": 16-bit PNG images are not supported; convert it to 8 bits per channel");
  }
  const std::string declared = std::to_string(layout.width) + " x " + std::to_string(layout.height);
  if (!can_hold(layout, available)) {
    throw damaged("it declares " + declared + " pixels but ends long before their data");
  }
  if (uint64_t{layout.width} * layout.height > limits.max_pixels) {
    throw png_failure(name + ": " + declared + " pixels is more than the limit of " +
                      std::to_string(limits.max_pixels) + " pixels (raise it with --max-pixels)");
  }
  if (layout.bit_depth != 8 || layout.channels < 1 || layout.channels > 4 ||
      layout.row_bytes != std::size_t{layout.width} * layout.channels) {
    throw png_failure(name + ": unsupported PNG layout");
  }

  byte_image image;
  image.width = static_cast<int32_t>(layout.width);
  image.height = static_cast<int32_t>(layout.height);
  image.channels = layout.channels;
  image.pixels.resize(layout.row_bytes * layout.height);
  if (!read_png_rows(reader.session(), layout, image.pixels.data())) {
    throw damaged(reader.session().message);
  }
  return image;
}

// ---------------------------------------------------------------------------------------------
// Writing.

class png_writer {
 public:
  png_writer() {
    session_.png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &session_, on_png_error, on_png_warning);
    if (session_.png != nullptr) session_.info = png_create_info_struct(session_.png);
    if (session_.info == nullptr) {
      png_destroy_write_struct(&session_.png, nullptr);
      throw std::bad_alloc();
    }
  }
  ~png_writer() { png_destroy_write_struct(&session_.png, &session_.info); }
  png_writer(const png_writer&) = delete;
  png_writer& operator=(const png_writer&) = delete;

  png_session& session() { return session_; }

 private:
  png_session session_;
};

bool write_png_rows(png_session& session, FILE* file, const byte_image& image, png_bytepp rows) {
  static constexpr int color_types[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                        PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  if (setjmp(png_jmpbuf(session.png))) return false;
  png_init_io(session.png, file);
  png_set_IHDR(session.png, session.info, static_cast<png_uint_32>(image.width),
               static_cast<png_uint_32>(image.height), 8, color_types[image.channels - 1],
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(session.png, session.info);
  png_write_image(session.png, rows);
  png_write_end(session.png, nullptr);
  return true;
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
    const int fd = mkstemp(path_.data());
    if (fd < 0) {
      const std::string reason = errno_text();
      disarm_signals();
      throw png_failure("cannot write " + name + ": " + reason);
    }
    std::memcpy(pending_path, path_.c_str(), path_.size() + 1);
    pending = 1;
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

void png_write(const std::string& path, const byte_image& image) {
  if (image.width < 1 || image.height < 1 || image.channels < 1 || image.channels > 4 ||
      image.pixels.size() != std::size_t(image.width) * image.height * image.channels) {
    throw png_failure("cannot write " + path + ": invalid image shape");
  }
  const std::size_t row_bytes = std::size_t(image.width) * image.channels;
  std::vector<png_bytep> rows(image.height);
  for (int32_t y = 0; y < image.height; ++y) {
    // libpng takes non-const row pointers but only reads them on write.
    rows[y] = const_cast<png_bytep>(&image.pixels[y * row_bytes]);
  }
  png_writer writer;
  temporary_file temporary(replaced_file(path), path);
  errno = 0;
  if (!write_png_rows(writer.session(), temporary.file(), image, rows.data())) {
    const std::string reason = writer.session().message;
    // A failed fwrite leaves its errno, which says more than libpng's "Write Error".
    const std::string detail = errno != 0 ? errno_text() : reason;
    throw png_failure("cannot write " + path + ": " + detail);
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
  if (image.channels >= 1 && image.channels <= 4) return text + names[image.channels - 1];
  return text + std::to_string(image.channels) + "-channel";
}

}  // namespace sorvane::cli
