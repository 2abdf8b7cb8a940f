// sorvane-seam-pairs: the inputs and the measure of bench/seam_bench.sh.
//   sorvane-seam-pairs split PHOTO OUT1 OUT2 [--right PHOTO2] [--gain G] [--object PHOTO3]
//       Two RGBA canvases of PHOTO's size: OUT1 holds PHOTO's left 65 %, OUT2 the right 65 %
//       (of PHOTO2, the other view of a stereo pair, when given), so that they overlap by 30 %
//       of the width; OUT2's colours times G (an exposure difference); with --object, a disc
//       cut from the middle of PHOTO3 sits in OUT2 alone, in the middle of the overlap.
//   sorvane-seam-pairs big PHOTO WIDTH HEIGHT OUT1 OUT2
//       The same split (gain 1.1) of PHOTO scaled bilinearly to WIDTH x HEIGHT with a little
//       noise per pixel, so that the canvas has detail at every scale as a photograph of that
//       size would.
//   sorvane-seam-pairs cost IMAGE1 IMAGE2 MASK
//       Prints the cost of MASK's cut (the grey value at or above 128 is IMAGE1's side) by the
//       engine's seam_cost, and the share of the overlap on IMAGE1's side.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "png_io.h"
#include "sorvane/engine.h"
#include "sorvane/seam.h"

namespace {

using sorvane::cli::byte_image;

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "sorvane-seam-pairs: %s\n", text.c_str());
  std::exit(1);
}

byte_image read_8bit(const std::string& path) {
  byte_image image = sorvane::cli::png_read(path);
  if (image.bit_depth != 8) fail(path + " is not an 8-bit PNG");
  return image;
}

uint8_t rgb_at(const byte_image& image, int32_t x, int32_t y, int32_t k) {
  const int32_t c = image.channels;
  const std::size_t i = (static_cast<std::size_t>(y) * image.width + x) * c;
  return image.pixels[i + (c >= 3 ? k : 0)];
}

uint8_t clamp_byte(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 255.0) return 255;
  return static_cast<uint8_t>(std::lround(v));
}

byte_image rgba_canvas(int32_t w, int32_t h) {
  byte_image image;
  image.width = w;
  image.height = h;
  image.channels = 4;
  image.pixels.assign(static_cast<std::size_t>(w) * h * 4, 0);
  return image;
}

// OUT1 gets columns [0, 0.65 w), OUT2 columns [0.35 w, w) of `right`.
void split(const byte_image& left, const byte_image& right, double gain, const byte_image* object,
           const std::string& out1, const std::string& out2) {
  const int32_t w = left.width, h = left.height;
  byte_image one = rgba_canvas(w, h), two = rgba_canvas(w, h);
  const auto end1 = static_cast<int32_t>(std::lround(0.65 * w));
  const auto start2 = w - end1;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 4;
      if (x < end1) {
        for (int32_t k = 0; k < 3; ++k) one.pixels[i + k] = rgb_at(left, x, y, k);
        one.pixels[i + 3] = 255;
      }
      if (x >= start2) {
        for (int32_t k = 0; k < 3; ++k)
          two.pixels[i + k] = clamp_byte(gain * rgb_at(right, x, y, k));
        two.pixels[i + 3] = 255;
      }
    }
  }
  if (object != nullptr) {
    // A disc as tall as a third of the canvas, centred in the overlap.
    const int32_t r = h / 6, cx = w / 2, cy = h / 2;
    const int32_t ox = object->width / 2, oy = object->height / 2;
    for (int32_t y = cy - r; y <= cy + r; ++y) {
      for (int32_t x = cx - r; x <= cx + r; ++x) {
        const int32_t dx = x - cx, dy = y - cy;
        const int32_t sx = ox + dx, sy = oy + dy;
        if (dx * dx + dy * dy > r * r || y < 0 || y >= h || sx < 0 || sy < 0 ||
            sx >= object->width || sy >= object->height) {
          continue;
        }
        const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 4;
        for (int32_t k = 0; k < 3; ++k) two.pixels[i + k] = rgb_at(*object, sx, sy, k);
      }
    }
  }
  sorvane::cli::png_write(out1, one);
  sorvane::cli::png_write(out2, two);
}

byte_image scaled(const byte_image& photo, int32_t w, int32_t h) {
  byte_image out;
  out.width = w;
  out.height = h;
  out.channels = 3;
  out.pixels.resize(static_cast<std::size_t>(w) * h * 3);
  uint32_t s = 12345;
  for (int32_t y = 0; y < h; ++y) {
    const double fy = (y + 0.5) * photo.height / h - 0.5;
    const int32_t y0 = std::max(0, static_cast<int32_t>(std::floor(fy)));
    const int32_t y1 = std::min(photo.height - 1, y0 + 1);
    const double ty = std::clamp(fy - y0, 0.0, 1.0);
    for (int32_t x = 0; x < w; ++x) {
      const double fx = (x + 0.5) * photo.width / w - 0.5;
      const int32_t x0 = std::max(0, static_cast<int32_t>(std::floor(fx)));
      const int32_t x1 = std::min(photo.width - 1, x0 + 1);
      const double tx = std::clamp(fx - x0, 0.0, 1.0);
      for (int32_t k = 0; k < 3; ++k) {
        const double v =
            (1 - ty) * ((1 - tx) * rgb_at(photo, x0, y0, k) + tx * rgb_at(photo, x1, y0, k)) +
            ty * ((1 - tx) * rgb_at(photo, x0, y1, k) + tx * rgb_at(photo, x1, y1, k));
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        out.pixels[(static_cast<std::size_t>(y) * w + x) * 3 + k] =
            clamp_byte(v + static_cast<double>(s >> 28) - 7.5);
      }
    }
  }
  return out;
}

int cost(const std::string& p1, const std::string& p2, const std::string& pm) {
  const byte_image one = read_8bit(p1), two = read_8bit(p2), mask = read_8bit(pm);
  if (one.width != two.width || one.height != two.height || one.channels != two.channels ||
      mask.width != one.width || mask.height != one.height) {
    fail("the two images and the mask must have one size, and the images one channel count");
  }
  const std::size_t n = static_cast<std::size_t>(one.width) * one.height;
  std::vector<uint8_t> grey(n);
  sorvane::mask_to_grey(static_cast<std::ptrdiff_t>(n), mask.channels, mask.pixels.data(),
                        grey.data());
  const double c = sorvane::seam_cost(one.width, one.height, one.channels, one.pixels.data(),
                                      two.pixels.data(), grey.data());
  std::size_t overlap = 0, first = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const bool a = one.channels % 2 == 1 || one.pixels[i * one.channels + one.channels - 1] != 0;
    const bool b = two.channels % 2 == 1 || two.pixels[i * two.channels + two.channels - 1] != 0;
    if (a && b) {
      ++overlap;
      first += grey[i] >= 128 ? 1 : 0;
    }
  }
  std::printf("%.1f %.3f\n", c, overlap ? static_cast<double>(first) / overlap : 0.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 4 && a[0] == "cost") return cost(a[1], a[2], a[3]);
    if (a.size() == 6 && a[0] == "big") {
      const byte_image photo = read_8bit(a[1]);
      const byte_image large = scaled(photo, std::stoi(a[2]), std::stoi(a[3]));
      split(large, large, 1.1, nullptr, a[4], a[5]);
      return 0;
    }
    if (a.size() >= 4 && a[0] == "split") {
      const byte_image left = read_8bit(a[1]);
      byte_image right = left, object;
      double gain = 1.0;
      bool with_object = false;
      for (std::size_t i = 4; i + 1 < a.size(); i += 2) {
        if (a[i] == "--right") {
          right = read_8bit(a[i + 1]);
        } else if (a[i] == "--gain") {
          gain = std::stod(a[i + 1]);
        } else if (a[i] == "--object") {
          object = read_8bit(a[i + 1]);
          with_object = true;
        } else {
          fail("unknown option " + a[i]);
        }
      }
      if (a.size() % 2 != 0) fail("an option without its value");
      if (right.width != left.width || right.height != left.height) {
        fail("the two views must have one size");
      }
      split(left, right, gain, with_object ? &object : nullptr, a[2], a[3]);
      return 0;
    }
    fail(
        "usage: split PHOTO OUT1 OUT2 [--right P] [--gain G] [--object P] | big PHOTO W H OUT1 "
        "OUT2 | cost IMAGE1 IMAGE2 MASK");
  } catch (const std::exception& e) {
    fail(e.what());
  }
}
