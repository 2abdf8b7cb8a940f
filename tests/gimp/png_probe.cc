// Small PNG checks for the GIMP tests, exact to the byte:
//   png_probe shape FILE                      prints "WIDTH HEIGHT CHANNELS"
//   png_probe crop IN X Y W H OUT             writes the rectangle of IN to OUT
//   png_probe place IN X Y W H OUT            IN at (X, Y) on a transparent W x H canvas, with an
//                                             alpha channel (opaque inside IN) if IN has none; 8 or
//                                             16 bits as IN
//   png_probe equal A B                       same shape and bytes
//   png_probe zero-outside FILE X Y W H       every byte outside the rectangle is 0
//   png_probe alpha-added A B opaque|faded    A is B with an alpha channel added: A's colour is
//                                             B's wherever A's alpha is above 0; opaque: alpha
//                                             is 255 everywhere; faded: alpha takes the
//                                             values 0 and 255 and values between them
//   png_probe near A B LEVELS                 same size; over the colour channels both have (alpha
//                                             left out), each channel's mean and the mean absolute
//                                             difference of the pixels are within LEVELS
// Exit status 0 when the check holds, 1 when it does not (with the reason on stderr), 2 on a
// usage or file error.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "png_io.h"

namespace {

using sorvane::cli::byte_image;

int fail(const std::string& why) {
  std::fprintf(stderr, "png_probe: %s\n", why.c_str());
  return 1;
}

int to_int(const char* s) { return static_cast<int>(std::strtol(s, nullptr, 10)); }

bool inside(const byte_image& image, int x, int y, int w, int h) {
  return x >= 0 && y >= 0 && w >= 0 && h >= 0 && x + w <= image.width && y + h <= image.height;
}

int run(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "shape" && argc == 3) {
    const byte_image image = sorvane::cli::png_read(argv[2]);
    std::printf("%d %d %d\n", image.width, image.height, image.channels);
    return 0;
  }
  if (command == "crop" && argc == 8) {
    const byte_image image = sorvane::cli::png_read(argv[2]);
    const int x = to_int(argv[3]), y = to_int(argv[4]), w = to_int(argv[5]), h = to_int(argv[6]);
    if (!inside(image, x, y, w, h)) return fail("crop rectangle outside " + std::string(argv[2]));
    byte_image part{w, h, image.channels, {}};
    const auto row = static_cast<std::size_t>(w) * image.channels;
    part.pixels.resize(row * h);
    for (int r = 0; r < h; ++r) {
      const auto from = (static_cast<std::size_t>(y + r) * image.width + x) * image.channels;
      std::memcpy(part.pixels.data() + r * row, image.pixels.data() + from, row);
    }
    sorvane::cli::png_write(argv[7], part);
    return 0;
  }
  if (command == "place" && argc == 8) {
    const byte_image image = sorvane::cli::png_read(argv[2]);
    const int x = to_int(argv[3]), y = to_int(argv[4]), w = to_int(argv[5]), h = to_int(argv[6]);
    if (x < 0 || y < 0 || x + image.width > w || y + image.height > h) {
      return fail(std::string(argv[2]) + " does not fit on the canvas");
    }
    const int in = image.channels;
    const int channels = in % 2 == 0 ? in : in + 1;
    const auto bytes = static_cast<std::size_t>(sorvane::cli::sample_bytes(image));
    byte_image canvas{w, h, channels, {}, image.bit_depth};
    canvas.pixels.assign(static_cast<std::size_t>(w) * h * channels * bytes, 0);
    for (int r = 0; r < image.height; ++r) {
      for (int c = 0; c < image.width; ++c) {
        const auto from = (static_cast<std::size_t>(r) * image.width + c) * in * bytes;
        const auto to = (static_cast<std::size_t>(y + r) * w + x + c) * channels * bytes;
        std::memcpy(canvas.pixels.data() + to, image.pixels.data() + from, in * bytes);
        // An opaque alpha is all ones at either depth.
        if (in < channels) std::memset(canvas.pixels.data() + to + in * bytes, 0xff, bytes);
      }
    }
    sorvane::cli::png_write(argv[7], canvas);
    return 0;
  }
  if (command == "equal" && argc == 4) {
    const byte_image a = sorvane::cli::png_read(argv[2]);
    const byte_image b = sorvane::cli::png_read(argv[3]);
    if (a.width != b.width || a.height != b.height || a.channels != b.channels) {
      return fail("shapes differ: " + sorvane::cli::shape_text(a) + " and " +
                  sorvane::cli::shape_text(b));
    }
    for (std::size_t i = 0; i < a.pixels.size(); ++i) {
      if (a.pixels[i] != b.pixels[i]) {
        const auto pixel = i / a.channels;
        return fail("first difference at pixel (" + std::to_string(pixel % a.width) + ", " +
                    std::to_string(pixel / a.width) + ") channel " +
                    std::to_string(i % a.channels) + ": " + std::to_string(a.pixels[i]) + " and " +
                    std::to_string(b.pixels[i]));
      }
    }
    return 0;
  }
  if (command == "zero-outside" && argc == 7) {
    const byte_image image = sorvane::cli::png_read(argv[2]);
    const int x = to_int(argv[3]), y = to_int(argv[4]), w = to_int(argv[5]), h = to_int(argv[6]);
    for (int py = 0; py < image.height; ++py) {
      for (int px = 0; px < image.width; ++px) {
        if (px >= x && px < x + w && py >= y && py < y + h) continue;
        for (int c = 0; c < image.channels; ++c) {
          const auto i = (static_cast<std::size_t>(py) * image.width + px) * image.channels + c;
          if (image.pixels[i] != 0) {
            return fail("byte " + std::to_string(image.pixels[i]) + " at (" + std::to_string(px) +
                        ", " + std::to_string(py) + ") outside the rectangle");
          }
        }
      }
    }
    return 0;
  }
  if (command == "alpha-added" && argc == 5) {
    const byte_image a = sorvane::cli::png_read(argv[2]);
    const byte_image b = sorvane::cli::png_read(argv[3]);
    const std::string mode = argv[4];
    if (a.width != b.width || a.height != b.height || a.channels != b.channels + 1) {
      return fail("not one alpha channel more: " + sorvane::cli::shape_text(a) + " and " +
                  sorvane::cli::shape_text(b));
    }
    std::size_t opaque = 0, partial = 0, transparent = 0;
    const auto pixels = static_cast<std::size_t>(a.width) * a.height;
    for (std::size_t p = 0; p < pixels; ++p) {
      const uint8_t alpha = a.pixels[p * a.channels + b.channels];
      const std::string where =
          "(" + std::to_string(p % a.width) + ", " + std::to_string(p / a.width) + ")";
      if (mode == "opaque" && alpha != 255) {
        return fail("alpha " + std::to_string(alpha) + " at " + where);
      }
      opaque += alpha == 255;
      partial += alpha != 0 && alpha != 255;
      transparent += alpha == 0;
      if (alpha == 0) continue;
      for (int c = 0; c < b.channels; ++c) {
        if (a.pixels[p * a.channels + c] != b.pixels[p * b.channels + c]) {
          return fail("colour differs at " + where + " channel " + std::to_string(c) + ": " +
                      std::to_string(a.pixels[p * a.channels + c]) + " and " +
                      std::to_string(b.pixels[p * b.channels + c]));
        }
      }
    }
    if (mode == "faded" && (opaque == 0 || partial == 0 || transparent == 0)) {
      return fail(std::to_string(opaque) + " opaque, " + std::to_string(partial) +
                  " partly transparent and " + std::to_string(transparent) +
                  " transparent pixels: no fade");
    }
    return mode == "opaque" || mode == "faded" ? 0 : fail("unknown mode " + mode);
  }
  if (command == "near" && argc == 5) {
    const byte_image a = sorvane::cli::png_read(argv[2]);
    const byte_image b = sorvane::cli::png_read(argv[3]);
    const double levels = std::strtod(argv[4], nullptr);
    if (a.width != b.width || a.height != b.height || a.bit_depth != 8 || b.bit_depth != 8) {
      return fail("not two 8-bit images of one size: " + sorvane::cli::shape_text(a) + " and " +
                  sorvane::cli::shape_text(b));
    }
    // Grey and grey+alpha have one colour channel, RGB and RGBA three.
    const int colours_a = a.channels >= 3 ? 3 : 1, colours_b = b.channels >= 3 ? 3 : 1;
    if (colours_a != colours_b) return fail("one image is grey, the other not");
    const auto pixels = static_cast<std::size_t>(a.width) * a.height;
    std::string figures;
    bool near = true;
    for (int c = 0; c < colours_a; ++c) {
      double sum_a = 0, sum_b = 0, sum_difference = 0;
      for (std::size_t p = 0; p < pixels; ++p) {
        const double va = a.pixels[p * a.channels + c], vb = b.pixels[p * b.channels + c];
        sum_a += va;
        sum_b += vb;
        sum_difference += va > vb ? va - vb : vb - va;
      }
      const double mean_a = sum_a / pixels, mean_b = sum_b / pixels;
      const double difference = sum_difference / pixels;
      char text[128];
      std::snprintf(text, sizeof text, "%schannel %d: means %.1f and %.1f, mean difference %.2f",
                    c == 0 ? "" : "; ", c, mean_a, mean_b, difference);
      figures += text;
      near = near && std::abs(mean_a - mean_b) <= levels && difference <= levels;
    }
    if (!near) return fail(figures);
    std::printf("%s\n", figures.c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: png_probe shape|crop|equal|zero-outside|alpha-added|near ...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "png_probe: %s\n", e.what());
    return 2;
  }
}
