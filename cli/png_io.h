// 8- and 16-bit PNG reading and atomic writing for the command-line blender and its tests.
#ifndef SORVANE_CLI_PNG_IO_H_
#define SORVANE_CLI_PNG_IO_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace sorvane::cli {

// Leaves new elements uninitialised: pixel buffers are written in full before they are read, and
// zero-filling them first would touch every page of a large image twice.
template <class T>
struct uninitialised_allocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = uninitialised_allocator<U>;
  };
  uninitialised_allocator() = default;
  template <class U>
  uninitialised_allocator(const uninitialised_allocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using pixel_buffer = std::vector<uint8_t, uninitialised_allocator<uint8_t>>;

// An image as a PNG stores its samples: row-major, top row first, channels interleaved, no row
// padding; one byte per sample at bit depth 8, two big-endian bytes at 16. One channel is grey,
// two grey+alpha, three RGB, four RGBA. At depth 8 the pixels are the engine's byte image.
struct byte_image {
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 0;
  pixel_buffer pixels;
  int32_t bit_depth = 8;  // 8 or 16
};

// Bytes of one sample: 1 at depth 8, 2 at depth 16.
inline int32_t sample_bytes(const byte_image& image) { return image.bit_depth / 8; }

// Sample i of the pixels of a 16-bit image (channels interleaved), and the same for writing one.
// They take the buffer rather than the image, so that a loop over it keeps its pointer in a
// register: a store of a byte might change any field the compiler would otherwise reload.
inline uint16_t get_sample16(const uint8_t* pixels, std::size_t i) {
  return uint16_t(pixels[2 * i] << 8 | pixels[2 * i + 1]);
}
inline void put_sample16(uint8_t* pixels, std::size_t i, uint16_t value) {
  pixels[2 * i] = uint8_t(value >> 8);
  pixels[2 * i + 1] = uint8_t(value);
}

// Images of more pixels than this are refused unless the caller raises the limit: such a size in
// a header is far more often a damaged file than a photograph, and blending it would need about
// 20 bytes per pixel.
inline constexpr uint64_t default_max_pixels = uint64_t{1} << 28;  // 268,435,456: 16384 x 16384

struct read_limits {
  uint64_t max_pixels = default_max_pixels;
};

// A file that cannot be read or written; what() names the file and says what went wrong.
class png_failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a PNG. Palette images come out as RGB, or RGBA when they carry transparency; grey below
// 8 bits is scaled up to 8 bits; a tRNS colour key becomes an alpha channel (of 0 or the
// largest value). 16-bit images keep their 16 bits. Samples are taken as stored: no gamma or
// colour-space conversion.
// A file whose declared size its data cannot hold (it ends early) is refused as damaged before
// any pixel memory is taken; one of more than limits.max_pixels pixels is refused as too large.
// Ancillary chunks other than tRNS are skipped without being stored.
// Throws png_failure, or std::bad_alloc when the pixels do not fit in memory.
byte_image png_read(const std::string& path, const read_limits& limits = {});

// The same for a PNG file held in memory; `name` is how messages call it.
byte_image png_read_bytes(const uint8_t* data, std::size_t size, const std::string& name,
                          const read_limits& limits = {});

// zlib's level for the output: 0 stores, 9 compresses most. The default is libpng's: level 4 was
// 30 % faster on a noisy photograph of 4000 x 3000 at 0.3 % more bytes, but 8 to 19 % larger on
// smooth gradients.
inline constexpr int default_compression = 6;

struct write_options {
  int compression = default_compression;  // 0 to 9
  int threads = 0;                        // compressing threads; 0 for one per CPU
  int32_t strip_rows = 0;                 // rows deflated as one piece; 0 picks by size
};

// Writes `image` as a PNG of its channel count and bit depth, with adaptive row filters (none at
// level 0). The bytes go to a temporary file in the same folder that is renamed over `path` only
// once complete, so on failure `path` is left as it was and the temporary file is removed. The
// bytes written do not depend on the thread count. Throws png_failure or std::bad_alloc.
void png_write(const std::string& path, const byte_image& image, const write_options& options = {});

// Throws png_failure when `path` clearly cannot be written (a missing or read-only folder, a
// folder in its place), so that a long blend is not run for nothing.
void png_check_writable(const std::string& path);

// Human-readable shape, such as "384 x 256 RGB" or, at 16 bits, "384 x 256 16-bit RGB".
std::string shape_text(const byte_image& image);

}  // namespace sorvane::cli

#endif  // SORVANE_CLI_PNG_IO_H_
