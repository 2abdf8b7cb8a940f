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
  // Bytes looked at and given back (source_unread), read again before the rest.
  uint8_t held[8] = {};
  std::size_t held_size = 0;
  std::size_t held_at = 0;
};

// Reads up to `length` bytes; fewer at the end or on a read error (ferror tells which).
inline std::size_t source_read(png_source& source, void* out, std::size_t length) {
  if (length == 0) return 0;  // `out` may then be null, as the data of an empty vector is
  auto* to = static_cast<uint8_t*>(out);
  const std::size_t given = std::min(length, source.held_size - source.held_at);
  if (given > 0) {
    std::memcpy(to, source.held + source.held_at, given);
    source.held_at += given;
    if (given == length) return given;
  }
  if (source.file != nullptr) return given + std::fread(to + given, 1, length - given, source.file);
  const std::size_t got = std::min(length - given, source.size - source.offset);
  std::memcpy(to + given, source.data + source.offset, got);
  source.offset += got;
  return given + got;
}

// Gives back the `size` (at most 8) bytes just read, so that the next reads take them again.
inline void source_unread(png_source& source, const uint8_t* bytes, std::size_t size) {
  std::memcpy(source.held, bytes, std::min(size, sizeof source.held));
  source.held_size = std::min(size, sizeof source.held);
  source.held_at = 0;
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
  source.held_size = source.held_at = 0;
  if (source.file != nullptr) return std::fseek(source.file, 8, SEEK_SET) == 0;
  source.offset = 8;
  return true;
}

}  // namespace sorvane::cli

#endif  // SORVANE_CLI_PNG_SOURCE_H_
