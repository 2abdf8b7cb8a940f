#include <libdeflate.h>
#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "errno_text.h"
#include "output_path.h"
#include "png_format.h"
#include "png_io.h"
#include "temporary_file.h"

namespace sorvane::cli {
namespace {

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

}  // namespace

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

}  // namespace sorvane::cli
