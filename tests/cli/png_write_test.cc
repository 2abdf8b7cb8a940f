// The PNG writer's choices that a valid file does not show: the strips' shared dictionary, the
// filter taken when several tie, and the level the zlib header states.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "png_io.h"

namespace {

namespace fs = std::filesystem;
using sorvane::cli::byte_image;

// Writes `image` and gives back the joined data of the file's IDAT chunks.
std::string written_stream(const byte_image& image, const sorvane::cli::write_options& options) {
  const fs::path path = fs::path(testing::TempDir()) /
                        (std::string("sorvane-") +
                         testing::UnitTest::GetInstance()->current_test_info()->name() + ".png");
  sorvane::cli::png_write(path, image, options);
  std::ifstream in(path, std::ios::binary);
  const std::string file{std::istreambuf_iterator<char>(in), {}};
  fs::remove(path);
  std::string stream;
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const auto byte = [&](std::size_t i) { return uint32_t(uint8_t(file[at + i])); };
    const uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    if (file.compare(at + 4, 4, "IDAT") == 0) stream += file.substr(at + 8, length);
    at += 12 + length;
  }
  return stream;
}

std::string inflated(const std::string& stream, std::size_t size) {
  std::string out(size, '\0');
  uLongf got = size;
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &got,
                       reinterpret_cast<const Bytef*>(stream.data()), uLong(stream.size())),
            Z_OK);
  EXPECT_EQ(got, size);
  return out;
}

byte_image grey_image(int32_t width, int32_t height) {
  byte_image image;
  image.width = width;
  image.height = height;
  image.channels = 1;
  image.pixels.resize(std::size_t(width) * height);
  return image;
}

TEST(png_write, strips_share_their_dictionary) {
  // Four rows of noise, again and again: deflate finds each row four rows up, which the first
  // rows of a strip without the strip before it as dictionary cannot.
  const byte_image image = [] {
    byte_image noise = grey_image(1000, 1024);
    uint32_t state = 1;
    for (std::size_t i = 0; i < std::size_t(noise.width) * 4; ++i) {
      state = state * 1103515245u + 12345u;
      noise.pixels[i] = uint8_t(state >> 24);
    }
    for (std::size_t i = std::size_t(noise.width) * 4; i < noise.pixels.size(); ++i) {
      noise.pixels[i] = noise.pixels[i - std::size_t(noise.width) * 4];
    }
    return noise;
  }();
  sorvane::cli::write_options whole;
  whole.strip_rows = image.height;
  sorvane::cli::write_options strips = whole;
  strips.strip_rows = 128;
  const std::size_t one_strip = written_stream(image, whole).size();
  const std::size_t eight_strips = written_stream(image, strips).size();
  // Each strip adds its block header and flush; without the dictionary each would add 4000
  // bytes of noise besides.
  EXPECT_LE(double(eight_strips), 1.05 * double(one_strip)) << one_strip << " bytes in one strip";
}

TEST(png_write, ties_between_filters_go_to_the_lowest_type) {
  byte_image image = grey_image(16, 3);
  for (int x = 0; x < 16; ++x) {
    image.pixels[std::size_t(x)] = uint8_t(x);       // Sub and Paeth both give ones
    image.pixels[std::size_t(16 + x)] = uint8_t(x);  // Up and Paeth both give zeros
    image.pixels[std::size_t(32 + x)] = 0;           // None and Sub both give zeros
  }
  const std::string rows = inflated(written_stream(image, {}), 3 * 17);
  EXPECT_EQ(int(rows[0]), 1);
  EXPECT_EQ(int(rows[17]), 2);
  EXPECT_EQ(int(rows[34]), 0);
}

TEST(png_write, zlib_header_states_the_level_class) {
  const struct {
    int level;
    int level_class;  // zlib's FLEVEL: fastest, fast, default, best
  } cases[] = {{0, 0}, {1, 0}, {6, 2}, {9, 3}};
  const byte_image image = grey_image(8, 8);
  for (const auto& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level));
    sorvane::cli::write_options options;
    options.compression = c.level;
    const std::string stream = written_stream(image, options);
    ASSERT_GE(stream.size(), 2u);
    const unsigned cmf = uint8_t(stream[0]);
    const unsigned flg = uint8_t(stream[1]);
    EXPECT_EQ(cmf, 0x78u);  // deflate, 32 KiB window
    EXPECT_EQ(int(flg >> 6), c.level_class);
    EXPECT_EQ((cmf * 256 + flg) % 31, 0u);
  }
}

}  // namespace
