// Where a PNG reader takes its bytes from: an open file or a buffer in memory.
#ifndef SORVANE_CLI_PNG_SOURCE_H_
#define SORVANE_CLI_PNG_SOURCE_H_

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace sorvane::cli {

struct png_source {
  FILE* file = nullptr;
  const uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t offset = 0;
};

// Reads up to `length` bytes; fewer at the end or on a read error (ferror tells which).
inline std::size_t source_read(png_source& source, void* out, std::size_t length) {
  if (source.file != nullptr) return std::fread(out, 1, length, source.file);
  const std::size_t got = std::min(length, source.size - source.offset);
  std::memcpy(out, source.data + source.offset, got);
  source.offset += got;
  return got;
}

inline bool source_skip(png_source& source, std::size_t length) {
  if (source.file != nullptr) {
    return length <= std::size_t(LONG_MAX) && std::fseek(source.file, long(length), SEEK_CUR) == 0;
  }
  if (source.size - source.offset < length) return false;
  source.offset += length;
  return true;
}

inline bool rewind_after_signature(png_source& source) {
  if (source.file != nullptr) return std::fseek(source.file, 8, SEEK_SET) == 0;
  source.offset = 8;
  return true;
}

}  // namespace sorvane::cli

#endif  // SORVANE_CLI_PNG_SOURCE_H_
