// Generates the bundled example: a sunset over sand dunes and a noon over a meadow, both behind
// the same hills, and a mask that cuts hard between them down the middle. A hard cut shows a
// seam where sky and ground jump from one colour and texture to the other; the pyramid blend
// lets each band of detail cross over at its own width, so the colours fade into each other
// while the textures stay sharp.
//
// Only exactly rounded float operations are used (no sin or exp from the maths library), so
// the images come out bit for bit the same on any machine.
//
// Usage: sorvane-make-examples FOLDER   writes FOLDER/image1.png, image2.png and mask.png
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "png_io.h"

namespace {

constexpr int32_t WIDTH = 384;
constexpr int32_t HEIGHT = 256;

struct rgb {
  float r, g, b;
};

// A smooth periodic wave of period 1 with values in -1..1, shaped like a sine.
float wave(float t) {
  const float x = 2.0f * (t - std::floor(t)) - 1.0f;
  return -4.0f * x * (1.0f - std::fabs(x));
}

float clamp01(float t) { return t < 0.0f ? 0.0f : t > 1.0f ? 1.0f : t; }

float smoothstep(float edge0, float edge1, float t) {
  const float u = clamp01((t - edge0) / (edge1 - edge0));
  return u * u * (3.0f - 2.0f * u);
}

rgb mix(rgb a, rgb b, float t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

rgb scale(rgb a, float t) { return {a.r * t, a.g * t, a.b * t}; }

// The hills' skyline, shared by both views so that the scenes line up.
float horizon(float x) {
  return 168.0f + 14.0f * wave(x / 310.0f + 0.15f) + 6.0f * wave(x / 97.0f + 0.4f) +
         2.0f * wave(x / 31.0f);
}

rgb day(float x, float y) {
  const float ground = horizon(x);
  if (y < ground) {
    rgb sky = mix({226.0f, 150.0f, 104.0f}, {250.0f, 218.0f, 170.0f}, clamp01(y / ground));
    const float d2 = (x - 96.0f) * (x - 96.0f) + (y - 92.0f) * (y - 92.0f);
    return mix(sky, {255.0f, 236.0f, 196.0f}, 0.7f * clamp01(1.0f - d2 / 6000.0f));
  }
  // Sunlit sand with wind ripples that bunch up towards the viewer.
  const float depth = (y - ground) / (HEIGHT - ground);
  const float ripple = wave(x / 23.0f + y * y / 900.0f);
  const rgb sand = mix({214.0f, 164.0f, 104.0f}, {172.0f, 118.0f, 70.0f}, depth);
  return scale(sand, 1.0f + 0.10f * ripple);
}

// Brightness 0..1 of a soft elliptic cloud centred at (cx, cy).
float cloud(float x, float y, float cx, float cy, float rx, float ry) {
  const float u = (x - cx) / rx;
  const float v = (y - cy) / ry;
  return 1.0f - smoothstep(0.55f, 1.0f, u * u + v * v);
}

rgb meadow(float x, float y) {
  const float ground = horizon(x);
  if (y < ground) {
    const rgb sky = mix({112.0f, 160.0f, 220.0f}, {210.0f, 226.0f, 238.0f}, clamp01(y / ground));
    float white = cloud(x, y, 290.0f, 58.0f, 54.0f, 17.0f);
    white = std::fmax(white, cloud(x, y, 326.0f, 46.0f, 30.0f, 14.0f));
    white = std::fmax(white, cloud(x, y, 236.0f, 104.0f, 38.0f, 10.0f));
    return mix(sky, {250.0f, 251.0f, 255.0f}, 0.9f * white);
  }
  // Grass in upright tufts, darker towards the viewer.
  const float depth = (y - ground) / (HEIGHT - ground);
  const float tufts = wave(x / 5.0f + 0.3f * wave(y / 11.0f));
  const rgb grass = mix({140.0f, 168.0f, 84.0f}, {84.0f, 118.0f, 52.0f}, depth);
  return scale(grass, 1.0f + 0.16f * tufts);
}

uint8_t to_byte(float v) {
  const float rounded = std::floor(v + 0.5f);
  return uint8_t(rounded < 0.0f ? 0.0f : rounded > 255.0f ? 255.0f : rounded);
}

sorvane::cli::byte_image render(rgb (*scene)(float, float)) {
  sorvane::cli::byte_image image{WIDTH, HEIGHT, 3, {}};
  image.pixels.reserve(std::size_t(WIDTH) * HEIGHT * 3);
  for (int32_t y = 0; y < HEIGHT; ++y) {
    for (int32_t x = 0; x < WIDTH; ++x) {
      const rgb c = scene(float(x), float(y));
      image.pixels.push_back(to_byte(c.r));
      image.pixels.push_back(to_byte(c.g));
      image.pixels.push_back(to_byte(c.b));
    }
  }
  return image;
}

// White (image 1) on the left half, black (image 2) on the right, three equal channels so that
// the mask has the images' very type.
sorvane::cli::byte_image hard_mask() {
  sorvane::cli::byte_image image{WIDTH, HEIGHT, 3, {}};
  image.pixels.reserve(std::size_t(WIDTH) * HEIGHT * 3);
  for (int32_t y = 0; y < HEIGHT; ++y) {
    for (int32_t x = 0; x < WIDTH; ++x) {
      for (int c = 0; c < 3; ++c) image.pixels.push_back(x < WIDTH / 2 ? 255 : 0);
    }
  }
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  try {
    sorvane::cli::png_write(folder + "/image1.png", render(day));
    sorvane::cli::png_write(folder + "/image2.png", render(meadow));
    sorvane::cli::png_write(folder + "/mask.png", hard_mask());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
    return 1;
  }
  return 0;
}
