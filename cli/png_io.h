// 8-bit PNG reading and atomic writing for the command-line blender and its tests.
#ifndef SORVANE_CLI_PNG_IO_H_
#define SORVANE_CLI_PNG_IO_H_

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace sorvane::cli {

// A byte image as the engine takes it: row-major, top row first, channels interleaved, no row
// padding. One channel is grey, two grey+alpha, three RGB, four RGBA.
struct byte_image {
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 0;
  std::vector<uint8_t> pixels;
};

// A file that cannot be read or written; what() names the file and says what went wrong.
class png_failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads an 8-bit PNG. Palette images come out as RGB, or RGBA when they carry transparency;
// grey below 8 bits is scaled up to 8 bits; a tRNS colour key becomes an alpha channel. Samples
// are taken as stored: no gamma or colour-space conversion. 16-bit images are refused.
// Throws png_failure, or std::bad_alloc when the pixels do not fit in memory.
byte_image png_read(const std::string& path);

// Writes `image` as an 8-bit PNG of its channel count. The bytes go to a temporary file in the
// same folder that is renamed over `path` only once complete, so on failure `path` is left as it
// was and the temporary file is removed. Throws png_failure or std::bad_alloc.
void png_write(const std::string& path, const byte_image& image);

// Throws png_failure when `path` clearly cannot be written (a missing or read-only folder, a
// folder in its place), so that a long blend is not run for nothing.
void png_check_writable(const std::string& path);

// Human-readable shape, such as "384 x 256 RGB".
std::string shape_text(const byte_image& image);

}  // namespace sorvane::cli

#endif  // SORVANE_CLI_PNG_IO_H_
