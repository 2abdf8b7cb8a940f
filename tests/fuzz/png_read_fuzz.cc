// libFuzzer target: the command-line blender's PNG reader on arbitrary bytes. Every input must
// give an image of a shape the engine takes, or png_failure, or std::bad_alloc; anything else
// (a crash, a sanitizer report, another exception, a leak of memory or of a file descriptor, a
// huge allocation) is a finding.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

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
  } catch (const sorvane::cli::png_failure&) {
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
