// The blender's PNG reader against plain libpng (its defaults, with the reader's expansions):
// every file, whether the reader's own decoder or libpng decodes it, is refused where libpng
// refuses it and otherwise gives libpng's samples, read from memory and from a file.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "libpng_reference.h"
#include "png_io.h"

namespace {

namespace fs = std::filesystem;

struct verdict {
  bool decoded = false;
  std::string message;  // why it was refused
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 0;
  int32_t bit_depth = 0;
  std::vector<uint8_t> pixels;
};

verdict libpng_verdict(const std::string& bytes) {
  const sorvane::testing::libpng_verdict v = sorvane::testing::read_with_libpng(
      reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return {v.decoded, v.message, v.width, v.height, v.channels, v.bit_depth, v.pixels};
}

// ---------------------------------------------------------------------------------------------
// The reader.

verdict verdict_of(const std::function<sorvane::cli::byte_image()>& read) {
  verdict out;
  try {
    const sorvane::cli::byte_image image = read();
    out = {true,
           "",
           image.width,
           image.height,
           image.channels,
           image.bit_depth,
           std::vector<uint8_t>(image.pixels.begin(), image.pixels.end())};
  } catch (const sorvane::cli::png_failure& failure) {
    out.message = failure.what();
  }
  return out;
}

verdict memory_verdict(const std::string& bytes) {
  return verdict_of([&] {
    return sorvane::cli::png_read_bytes(reinterpret_cast<const uint8_t*>(bytes.data()),
                                        bytes.size(), "in memory");
  });
}

verdict file_verdict(const std::string& bytes) {
  // One name per test, as ctest runs them at the same time.
  const fs::path path = fs::path(testing::TempDir()) /
                        (std::string("sorvane-") +
                         testing::UnitTest::GetInstance()->current_test_info()->name() + ".png");
  std::ofstream(path, std::ios::binary) << bytes;
  const verdict out = verdict_of([&] { return sorvane::cli::png_read(path); });
  fs::remove(path);
  return out;
}

void expect_libpng_verdict(const std::string& bytes) {
  const verdict expected = libpng_verdict(bytes);
  for (const bool from_file : {false, true}) {
    SCOPED_TRACE(from_file ? "read from a file" : "read from memory");
    const verdict got = from_file ? file_verdict(bytes) : memory_verdict(bytes);
    ASSERT_EQ(got.decoded, expected.decoded)
        << "libpng: " << (expected.decoded ? "decoded" : expected.message)
        << "; the reader: " << (got.decoded ? "decoded" : got.message);
    if (!expected.decoded) {
      // The reader passes libpng's own reason on.
      EXPECT_NE(got.message.find(expected.message), std::string::npos)
          << "libpng: " << expected.message << "; the reader: " << got.message;
      continue;
    }
    EXPECT_EQ(got.width, expected.width);
    EXPECT_EQ(got.height, expected.height);
    EXPECT_EQ(got.channels, expected.channels);
    EXPECT_EQ(got.bit_depth, expected.bit_depth);
    EXPECT_TRUE(got.pixels == expected.pixels) << "the samples differ from libpng's";
  }
}

// ---------------------------------------------------------------------------------------------
// Files put together chunk by chunk.

std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

std::string chunk(std::string_view type, const std::string& data) {
  const std::string body = std::string(type) + data;
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
  return be32(uint32_t(data.size())) + body + be32(uint32_t(crc));
}

// The same chunk with its CRC one off.
std::string bad_crc(std::string c) {
  c.back() = char(c.back() ^ 1);
  return c;
}

std::string ihdr(uint32_t width, uint32_t height, int bit_depth, int color_type) {
  return chunk("IHDR", be32(width) + be32(height) + char(bit_depth) + char(color_type) +
                           std::string(3, '\0'));
}

std::string zlib_of(const std::string& raw) {
  uLongf size = compressBound(uLong(raw.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            uLong(raw.size()), 6);
  out.resize(size);
  return out;
}

const std::string SIGNATURE = "\x89PNG\r\n\x1a\n";
const std::string IEND = chunk("IEND", "");

// Filtered rows of a w x h image of `row_bytes` bytes a row: row y takes filter y % 5, and the
// bytes come from {0, 1, 2, 255}, whose sums give the Paeth predictor ties over and over.
std::string filtered_rows(std::size_t row_bytes, uint32_t height) {
  std::string raw;
  uint32_t state = 12345;
  for (uint32_t y = 0; y < height; ++y) {
    raw += char(y % 5);
    for (std::size_t i = 0; i < row_bytes; ++i) {
      state = state * 1103515245u + 12345u;
      static constexpr char values[] = {0, 1, 2, char(255)};
      raw += values[state >> 30];
    }
  }
  return raw;
}

// A 5 x 4 grey image, whole and in two halves of its zlib stream.
const std::string GREY_STREAM = zlib_of(filtered_rows(5, 4));
const std::string GREY_IHDR = ihdr(5, 4, 8, PNG_COLOR_TYPE_GRAY);
const std::string FIRST_HALF = GREY_STREAM.substr(0, GREY_STREAM.size() / 2);
const std::string SECOND_HALF = GREY_STREAM.substr(GREY_STREAM.size() / 2);

TEST(png_read, damaged_and_misordered_chunks_get_libpngs_verdict) {
  const std::string idat = chunk("IDAT", GREY_STREAM);
  const std::string text = chunk("tEXt", std::string("Comment\0x", 9));
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"sound", SIGNATURE + GREY_IHDR + idat + IEND},
      {"a bad IDAT CRC", SIGNATURE + GREY_IHDR + bad_crc(idat) + IEND},
      {"a bad IEND CRC", SIGNATURE + GREY_IHDR + idat + bad_crc(IEND)},
      {"IDAT in two chunks",
       SIGNATURE + GREY_IHDR + chunk("IDAT", FIRST_HALF) + chunk("IDAT", SECOND_HALF) + IEND},
      {"IDAT split by a tEXt chunk", SIGNATURE + GREY_IHDR + chunk("IDAT", FIRST_HALF) + text +
                                         chunk("IDAT", SECOND_HALF) + IEND},
      {"an empty first IDAT", SIGNATURE + GREY_IHDR + chunk("IDAT", "") + idat + IEND},
      {"a gAMA chunk before IHDR",
       SIGNATURE + chunk("gAMA", be32(45455)) + GREY_IHDR + idat + IEND},
      {"a tEXt chunk before IHDR", SIGNATURE + text + GREY_IHDR + idat + IEND},
      {"an unknown ancillary chunk before IHDR",
       SIGNATURE + chunk("vpAg", be32(0)) + GREY_IHDR + idat + IEND},
      {"no IEND", SIGNATURE + GREY_IHDR + idat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_libpng_verdict(c.bytes);
  }
}

TEST(png_read, every_filter_at_every_pixel_size_gives_libpngs_samples) {
  const struct {
    int bit_depth;
    int color_type;
    int bytes_per_pixel;
  } layouts[] = {
      {8, PNG_COLOR_TYPE_GRAY, 1},  {8, PNG_COLOR_TYPE_GRAY_ALPHA, 2},
      {8, PNG_COLOR_TYPE_RGB, 3},   {8, PNG_COLOR_TYPE_RGB_ALPHA, 4},
      {16, PNG_COLOR_TYPE_GRAY, 2}, {16, PNG_COLOR_TYPE_GRAY_ALPHA, 4},
      {16, PNG_COLOR_TYPE_RGB, 6},  {16, PNG_COLOR_TYPE_RGB_ALPHA, 8},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(std::to_string(layout.bit_depth) + "-bit colour type " +
                 std::to_string(layout.color_type));
    constexpr uint32_t WIDTH = 9;
    constexpr uint32_t HEIGHT = 10;  // each filter twice, Paeth once on the first row
    const std::string raw = filtered_rows(std::size_t(WIDTH) * layout.bytes_per_pixel, HEIGHT);
    expect_libpng_verdict(SIGNATURE + ihdr(WIDTH, HEIGHT, layout.bit_depth, layout.color_type) +
                          chunk("IDAT", zlib_of(raw)) + IEND);
  }
}

// Files on which the reader's verdict once differed from libpng's: deflate streams that
// libdeflate inflates and zlib refuses (the reserved length symbol 286 and distance symbol 30 of
// a fixed-Huffman block, a distance beyond the window the zlib header declares) beside a legal
// twin, a bad IEND CRC, a gAMA chunk before IHDR, an empty first IDAT.
TEST(png_read, files_that_once_split_the_reader_from_libpng_get_its_verdict) {
  int files = 0;
  for (const auto& entry : fs::directory_iterator(SORVANE_DISAGREEMENTS_DIR)) {
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    expect_libpng_verdict({std::istreambuf_iterator<char>(in), {}});
    ++files;
  }
  EXPECT_GE(files, 8);
}

TEST(png_read, a_size_the_file_cannot_hold_is_refused_as_damaged_before_the_limit) {
  const std::string idat = chunk("IDAT", GREY_STREAM);
  sorvane::cli::read_limits small;
  small.max_pixels = 19;
  const struct {
    const char* what;
    std::string bytes;
    sorvane::cli::read_limits limits;
    std::string message;
  } cases[] = {
      {"a file that declares more than it holds, over the limit too",
       SIGNATURE + ihdr(100000, 100000, 8, PNG_COLOR_TYPE_RGB) + idat + IEND,
       {},
       "in memory: damaged or truncated PNG file (it declares 100000 x 100000 pixels but ends "
       "long before their data)"},
      {"a file that holds its size, over the limit", SIGNATURE + GREY_IHDR + idat + IEND, small,
       "in memory: 5 x 4 pixels is more than the limit of 19 pixels (raise it with "
       "--max-pixels)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      sorvane::cli::png_read_bytes(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(),
                                   "in memory", c.limits);
      ADD_FAILURE() << "decoded";
    } catch (const sorvane::cli::png_failure& failure) {
      EXPECT_EQ(std::string(failure.what()), c.message);
    }
  }
  small.max_pixels = 20;
  const std::string at_the_limit = SIGNATURE + GREY_IHDR + idat + IEND;
  EXPECT_NO_THROW(
      sorvane::cli::png_read_bytes(reinterpret_cast<const uint8_t*>(at_the_limit.data()),
                                   at_the_limit.size(), "in memory", small));
}

}  // namespace
