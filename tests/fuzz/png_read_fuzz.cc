// libFuzzer target: the command-line blender's PNG reader on arbitrary bytes. Every input must
// give an image of a shape the engine takes, or png_failure, or std::bad_alloc; anything else
// (a crash, a sanitizer report, another exception, a leak of memory or of a file descriptor, a
// huge allocation) is a finding. So is a verdict other than plain libpng's on a file of up to
// 4 Mpixels and a million a side (libpng's own limit, which the reader lifts): refused where
// libpng refuses, and otherwise libpng's samples.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "libpng_reference.h"
#include "png_io.h"

namespace {

// The reader takes a path: the bytes go to an in-memory file, read back through /proc.
class memory_file {
 public:
  memory_file() : fd_(memfd_create("sorvane-fuzz-png", 0)) {
    if (fd_ < 0) {
      std::perror("memfd_create");
      std::abort();
    }
  }
  ~memory_file() { close(fd_); }
  memory_file(const memory_file&) = delete;
  memory_file& operator=(const memory_file&) = delete;

  std::string hold(const uint8_t* data, size_t size) {
    if (ftruncate(fd_, 0) != 0 || pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size)) {
      std::perror("memory file");
      std::abort();
    }
    return "/proc/self/fd/" + std::to_string(fd_);
  }

 private:
  int fd_;
};

[[noreturn]] void differs(const char* what, const char* libpng_message) {
  std::fprintf(stderr, "the reader %s (libpng: %s)\n", what, libpng_message);
  std::abort();
}

// Whether a chunk declares more bytes than the file has left: plain libpng would take the
// memory for it (up to 2 GB) before finding the end, and refuse the file, as the reader does.
bool declares_more_than_it_holds(const uint8_t* data, size_t size) {
  for (size_t at = 8; at + 8 <= size;) {
    const size_t length = size_t(data[at]) << 24 | size_t(data[at + 1]) << 16 |
                          size_t(data[at + 2]) << 8 | data[at + 3];
    if (length > size - at - 8) return true;
    if (std::memcmp(data + at + 4, "IEND", 4) == 0) break;  // the rest is never read
    at += 12 + length;
  }
  return false;
}

// The reader's verdict against libpng's; `image` is null when the reader refused the file.
void compare_with_libpng(const uint8_t* data, size_t size, const sorvane::cli::byte_image* image) {
  if (declares_more_than_it_holds(data, size)) {
    if (image != nullptr) differs("decoded a file with a chunk past its end", "not asked");
    return;
  }
  constexpr uint64_t MAX_PIXELS = uint64_t{1} << 22;
  bool too_large = false;
  const sorvane::testing::libpng_verdict libpng =
      sorvane::testing::read_with_libpng(data, size, MAX_PIXELS, &too_large);
  if (too_large) return;
  if (!libpng.decoded) {
    // A side of more than a million pixels is libpng's limit only.
    if (image != nullptr && std::strstr(libpng.message, "exceeds user limit") == nullptr) {
      differs("decoded a file that libpng refuses", libpng.message);
    }
    return;
  }
  if (image == nullptr) differs("refused a file that libpng decodes", "decoded");
  if (image->width != libpng.width || image->height != libpng.height ||
      image->channels != libpng.channels || image->bit_depth != libpng.bit_depth ||
      image->pixels.size() != libpng.pixels.size() ||
      std::memcmp(image->pixels.data(), libpng.pixels.data(), libpng.pixels.size()) != 0) {
    differs("decoded other samples than libpng", "decoded");
  }
}

int lowest_free_descriptor() {
  const int fd = dup(0);
  if (fd >= 0) close(fd);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static memory_file file;
  const std::string path = file.hold(data, size);
  const int lowest_free = lowest_free_descriptor();
  try {
    const sorvane::cli::byte_image image = sorvane::cli::png_read(path);
    const bool shape_ok = image.width >= 1 && image.height >= 1 && image.channels >= 1 &&
                          image.channels <= 4 && (image.bit_depth == 8 || image.bit_depth == 16) &&
                          image.pixels.size() ==
                              static_cast<size_t>(image.width) * static_cast<size_t>(image.height) *
                                  static_cast<size_t>(image.channels) *
                                  static_cast<size_t>(sorvane::cli::sample_bytes(image));
    if (!shape_ok) {
      std::fprintf(stderr, "png_read gave %d x %d x %d at %d bits with %zu bytes\n", image.width,
                   image.height, image.channels, image.bit_depth, image.pixels.size());
      std::abort();
    }
    compare_with_libpng(data, size, &image);
  } catch (const sorvane::cli::png_failure&) {
    compare_with_libpng(data, size, nullptr);
  } catch (const std::bad_alloc&) {
  }
  // A file left open shows as the lowest free descriptor moving up (after enough inputs,
  // every open would fail).
  if (lowest_free_descriptor() != lowest_free) {
    std::fprintf(stderr, "png_read left a file descriptor open\n");
    std::abort();
  }
  return 0;
}
