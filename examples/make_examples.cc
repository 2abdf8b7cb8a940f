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
//
// The README's pictures are blends of these and of the inputs below, made by sorvane-blend in
// examples/make_pictures.sh, which also uses the two tools after them:
//        sorvane-make-examples --pictures FOLDER
//            writes the cut-out (cutout1.png, cutout2.png, cutout_mask.png: RGBA) and the
//            16-bit gradients (gradient1.png, gradient2.png, gradient_mask.png: 16-bit grey)
//            and a soft-edged layer mask for the two scenes (layer_mask.png: grey)
//        sorvane-make-examples --seam-pictures FOLDER
//            writes two overlapping crops of the meadow on one canvas (seam1.png, seam2.png:
//            RGBA, transparent where each has no content), the second a little brighter and
//            with a walker in the overlap that the first lacks, and a mask that cuts straight
//            down the middle of the overlap (seam_straight.png)
//        sorvane-make-examples --shift IMAGE1 IMAGE2 BLEND MASK
//            prints how far BLEND's colours are from IMAGE1 where the mask is white and from
//            IMAGE2 where it is black, at 128 pixels and more from the seam along each row
//        sorvane-make-examples --view IN OUT LOW HIGH
//            writes the grey IN's 16-bit values LOW to HIGH (an 8-bit v counts as v * 257)
//            stretched over OUT's 0 to 255, and prints the distinct values per row of IN
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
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

// ---------------------------------------------------------------------------------------------
// The README's further inputs.

// The sunset dunes as a cut-out: opaque inside an ellipse on the left, transparent (colours
// kept) outside, as a layer cut out in an editor; alpha is 255 or 0.
sorvane::cli::byte_image cutout() {
  const sorvane::cli::byte_image opaque = render(day);
  sorvane::cli::byte_image image{WIDTH, HEIGHT, 4, {}};
  for (int32_t y = 0; y < HEIGHT; ++y) {
    for (int32_t x = 0; x < WIDTH; ++x) {
      const float u = (float(x) - 150.0f) / 130.0f;
      const float v = (float(y) - 128.0f) / 110.0f;
      const uint8_t* p = &opaque.pixels[(std::size_t(y) * WIDTH + x) * 3];
      image.pixels.insert(image.pixels.end(), {p[0], p[1], p[2]});
      image.pixels.push_back(u * u + v * v <= 1.0f ? 255 : 0);
    }
  }
  return image;
}

// Any RGB image as RGBA, fully opaque: a layer with an alpha channel that covers everything.
sorvane::cli::byte_image with_alpha(const sorvane::cli::byte_image& rgb) {
  sorvane::cli::byte_image image{rgb.width, rgb.height, 4, {}};
  for (std::size_t i = 0; i < rgb.pixels.size(); i += 3) {
    image.pixels.insert(image.pixels.end(), {rgb.pixels[i], rgb.pixels[i + 1], rgb.pixels[i + 2]});
    image.pixels.push_back(255);
  }
  return image;
}

constexpr int32_t GRADIENT_WIDTH = 600;
constexpr int32_t GRADIENT_HEIGHT = 160;

// 16-bit grey ramps of 600 values in steps of 2 (a little over 4 steps of 8 bits) across the
// width, image 2's starting where image 1's ends, as in a sky's gradient across a seam.
sorvane::cli::byte_image gradient(int32_t start) {
  sorvane::cli::byte_image image{GRADIENT_WIDTH, GRADIENT_HEIGHT, 1, {}, 16};
  for (int32_t y = 0; y < GRADIENT_HEIGHT; ++y) {
    for (int32_t x = 0; x < GRADIENT_WIDTH; ++x) {
      const int32_t v = start + 2 * x;
      image.pixels.insert(image.pixels.end(), {uint8_t(v >> 8), uint8_t(v)});
    }
  }
  return image;
}

// White (image 1) on the top half, black (image 2) on the bottom.
sorvane::cli::byte_image gradient_mask() {
  sorvane::cli::byte_image image{GRADIENT_WIDTH, GRADIENT_HEIGHT, 1, {}, 16};
  for (int32_t y = 0; y < GRADIENT_HEIGHT; ++y) {
    const uint8_t v = y < GRADIENT_HEIGHT / 2 ? 255 : 0;
    for (int32_t x = 0; x < GRADIENT_WIDTH; ++x) image.pixels.insert(image.pixels.end(), {v, v});
  }
  return image;
}

// Two crops of the meadow placed on one canvas, as a stitcher leaves them: image 1 the
// columns left of 240, image 2 those from 144 on (a quarter of the canvas overlaps), image 2
// exposed 8 % brighter and showing a walker in the overlap who had moved on when image 1 was
// taken. Alpha is 255 where a crop has content, 0 elsewhere (colours 0 there).
constexpr int32_t SEAM_END1 = 240, SEAM_START2 = 144;

// The walker: a dark coat, legs and a head, about 70 pixels tall, standing on the grass.
bool walker(float x, float y, rgb& colour) {
  const float cx = 186.0f, feet = 214.0f;
  const float head = (x - cx) * (x - cx) + (y - (feet - 62.0f)) * (y - (feet - 62.0f));
  if (head < 49.0f) {
    colour = {196.0f, 150.0f, 122.0f};
    return true;
  }
  const float u = (x - cx) / 11.0f, v = (y - (feet - 36.0f)) / 22.0f;
  if (u * u + v * v < 1.0f) {
    colour = {44.0f, 52.0f, 86.0f};
    return true;
  }
  if (y >= feet - 18.0f && y < feet &&
      (std::fabs(x - cx + 4.0f) < 2.5f || std::fabs(x - cx - 4.0f) < 2.5f)) {
    colour = {36.0f, 34.0f, 30.0f};
    return true;
  }
  return false;
}

sorvane::cli::byte_image seam_crop(bool second) {
  sorvane::cli::byte_image image{WIDTH, HEIGHT, 4, {}};
  image.pixels.assign(std::size_t(WIDTH) * HEIGHT * 4, 0);
  for (int32_t y = 0; y < HEIGHT; ++y) {
    for (int32_t x = 0; x < WIDTH; ++x) {
      if (second ? x < SEAM_START2 : x >= SEAM_END1) continue;
      rgb c = meadow(float(x), float(y));
      if (second) {
        rgb person;
        if (walker(float(x), float(y), person)) c = person;
        c = scale(c, 1.08f);
      }
      uint8_t* p = &image.pixels[(std::size_t(y) * WIDTH + x) * 4];
      p[0] = to_byte(c.r);
      p[1] = to_byte(c.g);
      p[2] = to_byte(c.b);
      p[3] = 255;
    }
  }
  return image;
}

// White left of the overlap's middle column, black from it on: a cut straight through it.
sorvane::cli::byte_image straight_seam() {
  sorvane::cli::byte_image image{WIDTH, HEIGHT, 1, {}};
  for (int32_t y = 0; y < HEIGHT; ++y) {
    for (int32_t x = 0; x < WIDTH; ++x) {
      image.pixels.push_back(x < (SEAM_START2 + SEAM_END1) / 2 ? 255 : 0);
    }
  }
  return image;
}

// A layer mask as a user paints one for the dunes pasted over the meadow: white inside an
// ellipse on the left, black outside, with an edge softened over about 8 pixels; one grey
// channel. std::sqrt is exactly rounded, so the mask is the same on every machine.
sorvane::cli::byte_image soft_ellipse_mask() {
  sorvane::cli::byte_image image{WIDTH, HEIGHT, 1, {}};
  image.pixels.reserve(std::size_t(WIDTH) * HEIGHT);
  for (int32_t y = 0; y < HEIGHT; ++y) {
    for (int32_t x = 0; x < WIDTH; ++x) {
      const float u = (float(x) - 150.0f) / 130.0f;
      const float v = (float(y) - 128.0f) / 110.0f;
      const float inside = (1.0f - std::sqrt(u * u + v * v)) * 130.0f / 8.0f + 0.5f;
      image.pixels.push_back(to_byte(255.0f * std::clamp(inside, 0.0f, 1.0f)));
    }
  }
  return image;
}

void write_seam_pictures(const std::string& folder) {
  sorvane::cli::png_write(folder + "/seam1.png", seam_crop(false));
  sorvane::cli::png_write(folder + "/seam2.png", seam_crop(true));
  sorvane::cli::png_write(folder + "/seam_straight.png", straight_seam());
}

void write_pictures(const std::string& folder) {
  sorvane::cli::png_write(folder + "/layer_mask.png", soft_ellipse_mask());
  sorvane::cli::png_write(folder + "/cutout1.png", cutout());
  sorvane::cli::png_write(folder + "/cutout2.png", with_alpha(render(meadow)));
  sorvane::cli::png_write(folder + "/cutout_mask.png", with_alpha(hard_mask()));
  sorvane::cli::png_write(folder + "/gradient1.png", gradient(20000));
  sorvane::cli::png_write(folder + "/gradient2.png", gradient(21200));
  sorvane::cli::png_write(folder + "/gradient_mask.png", gradient_mask());
}

// ---------------------------------------------------------------------------------------------
// Measuring and viewing blends.

// Sample i of an image, 8- or 16-bit, on the 8-bit scale.
double sample_at(const sorvane::cli::byte_image& image, std::size_t i) {
  if (image.bit_depth == 8) return image.pixels[i];
  return (image.pixels[2 * i] << 8 | image.pixels[2 * i + 1]) / 257.0;
}

// The mean absolute difference of BLEND's colour channels (alpha left out) from IMAGE1 on the
// mask's white side (grey of its first channel >= 128) and from IMAGE2 on its black side, over
// the pixels whose row reaches the other side only 128 or more pixels away, with the mean
// signed difference of each channel.
int print_shift(char** paths) {
  sorvane::cli::byte_image images[4];
  for (int k = 0; k < 4; ++k) images[k] = sorvane::cli::png_read(paths[k]);
  const sorvane::cli::byte_image& mask = images[3];
  const int32_t width = images[2].width;
  const int32_t channels = images[2].channels;
  const int32_t colours = channels == 2 || channels == 4 ? channels - 1 : channels;
  for (int side = 0; side < 2; ++side) {
    const sorvane::cli::byte_image& reference = images[side];
    double total = 0.0;
    double signed_sum[3] = {};
    std::size_t pixels = 0;
    for (int32_t y = 0; y < images[2].height; ++y) {
      const auto white = [&](int32_t x) {
        return sample_at(mask, (std::size_t(y) * width + x) * mask.channels) >= 128.0;
      };
      for (int32_t x = 0; x < width; ++x) {
        if (white(x) != (side == 0)) continue;
        bool far = true;
        for (int32_t d = 1; d < 128 && far; ++d) {
          far = (x - d < 0 || white(x - d) == white(x)) &&
                (x + d >= width || white(x + d) == white(x));
        }
        if (!far) continue;
        ++pixels;
        for (int32_t c = 0; c < colours; ++c) {
          const std::size_t i = (std::size_t(y) * width + x) * channels + c;
          const double difference = sample_at(images[2], i) - sample_at(reference, i);
          total += std::fabs(difference);
          signed_sum[c] += difference;
        }
      }
    }
    std::printf("%s side, %zu pixels: mean |difference| from image %d %.2f",
                side == 0 ? "white" : "black", pixels, side + 1,
                pixels > 0 ? total / double(pixels * colours) : 0.0);
    for (int32_t c = 0; c < colours && colours == 3; ++c) {
      std::printf(", %c %+.2f", "RGB"[c], pixels > 0 ? signed_sum[c] / double(pixels) : 0.0);
    }
    std::printf("\n");
  }
  return 0;
}

int write_view(char** args) {
  const sorvane::cli::byte_image in = sorvane::cli::png_read(args[0]);
  const double low = std::atof(args[2]);
  const double high = std::atof(args[3]);
  if (in.channels != 1 || !(high > low)) {
    std::fprintf(stderr, "--view takes a grey image and LOW < HIGH\n");
    return 2;
  }
  sorvane::cli::byte_image out{in.width, in.height, 1, {}};
  std::size_t first = 0;
  std::size_t last = 0;
  for (int32_t y = 0; y < in.height; ++y) {
    std::set<int> values;
    for (int32_t x = 0; x < in.width; ++x) {
      const std::size_t i = std::size_t(y) * in.width + x;
      const int v = int(std::lround(sample_at(in, i) * 257.0));
      values.insert(v);
      const double t = std::clamp((v - low) / (high - low), 0.0, 1.0);
      out.pixels.push_back(uint8_t(std::lround(t * 255.0)));
    }
    if (y == 0) first = values.size();
    last = values.size();
  }
  sorvane::cli::png_write(args[1], out);
  std::printf("%s: %zu distinct values in the top row, %zu in the bottom row\n", args[0], first,
              last);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "--pictures" && argc == 3) {
      write_pictures(argv[2]);
      return 0;
    }
    if (mode == "--seam-pictures" && argc == 3) {
      write_seam_pictures(argv[2]);
      return 0;
    }
    if (mode == "--shift" && argc == 6) return print_shift(argv + 2);
    if (mode == "--view" && argc == 6) return write_view(argv + 2);
    if (argc != 2 || mode.starts_with("-")) {
      std::fprintf(stderr,
                   "usage: %s FOLDER | --pictures FOLDER | --seam-pictures FOLDER |\n"
                   "       --shift IMAGE1 IMAGE2 BLEND MASK | --view IN OUT LOW HIGH\n",
                   argv[0]);
      return 2;
    }
    const std::string folder = argv[1];
    sorvane::cli::png_write(folder + "/image1.png", render(day));
    sorvane::cli::png_write(folder + "/image2.png", render(meadow));
    sorvane::cli::png_write(folder + "/mask.png", hard_mask());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
    return 1;
  }
  return 0;
}
