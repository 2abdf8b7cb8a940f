// The common case of PNG reading, an 8- or 16-bit grey, grey+alpha, RGB or RGBA image without
// interlace, palette or tRNS: its IDAT chunks joined, inflated by zlib in one call into the pixel
// buffer and unfiltered in place. Whatever this path does not take in full (another layout, damage
// of any kind, a size beyond the limits) it leaves to libpng, which decodes or refuses it; it never
// refuses a file itself, so every file gets libpng's verdict.
#ifndef SORVANE_CLI_PNG_FAST_READ_H_
#define SORVANE_CLI_PNG_FAST_READ_H_

#include <cstdint>

#include "png_io.h"
#include "png_source.h"

namespace sorvane::cli {

// Reads from just after the signature of a source of `available` bytes in all. False when the
// file is not one this path takes in full; the source is then left anywhere.
// Throws std::bad_alloc.
bool read_plain_png(png_source& source, const read_limits& limits, uint64_t available,
                    byte_image& image);

}  // namespace sorvane::cli

#endif  // SORVANE_CLI_PNG_FAST_READ_H_
