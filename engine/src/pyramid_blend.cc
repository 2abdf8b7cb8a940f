// The blend driver: bytes onto the grid, pyramids, the mix under the mask, collapse, bytes back.
#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "blend_rules.h"
#include "fast/fast_engine.h"
#include "sorvane/engine.h"

namespace sorvane {

namespace {

void check_side(const char* name, int32_t side) {
  if (side < 1 || side > MAX_SIDE) {
    throw std::invalid_argument(std::string("pyramid_blend: ") + name + " must be 1 to " +
                                std::to_string(MAX_SIDE) + ", not " + std::to_string(side));
  }
}

void check_arguments(int32_t width, int32_t height, int32_t channels, const void* image1,
                     const void* image2, const void* mask, const void* output) {
  check_side("width", width);
  check_side("height", height);
  if (channels < 1 || channels > 4) {
    throw std::invalid_argument("pyramid_blend: channels must be 1 to 4, not " +
                                std::to_string(channels));
  }
  if (image1 == nullptr || image2 == nullptr || mask == nullptr || output == nullptr) {
    throw std::invalid_argument("pyramid_blend: image, mask and output buffers must not be null");
  }
}

// Everything one literal blend owns. The destructor releases whatever is still held, so that a
// std::bad_alloc thrown at any stage leaks nothing; on the normal path everything has already
// been released in the documented order and the destructor finds empty records.
struct literal_working_set {
  float_image a, b, m;  // grid images, until their Gaussian pyramid takes them over
  image_pyramid ga, la, gb, lb, gm, ls;
  float_image r;

  literal_working_set() = default;
  literal_working_set(const literal_working_set&) = delete;
  literal_working_set& operator=(const literal_working_set&) = delete;
  ~literal_working_set() {
    for (image_pyramid* p : {&ga, &la, &gb, &lb, &gm, &ls}) pyramid_free(*p);
    for (float_image* i : {&a, &b, &m, &r}) image_free(*i);
  }
};

// Builds the Gaussian pyramid of `grid`, which hands its buffer on to level 0 as soon as the
// pyramid has its level array, even when a later level fails to allocate.
void build_gaussian_taking_over(float_image& grid, image_pyramid& pyramid, int32_t levels) {
  try {
    build_gaussian_pyramid(grid, pyramid, levels);
  } catch (...) {
    if (pyramid.levels != nullptr) grid.data = nullptr;
    throw;
  }
  grid.data = nullptr;
}

// LS level k = LA_k * GM_k + LB_k * (1 - GM_k), per channel, each operation rounded.
void mix_pyramids(const image_pyramid& la, const image_pyramid& lb, const image_pyramid& gm,
                  image_pyramid& ls) {
  const int32_t n = la.count;
  pyramid_create(ls, n);
  float s1[4];
  float s2[4];
  for (int32_t k = 0; k < n; ++k) {
    const float_image& a_level = la.levels[k];
    float_image& t = ls.levels[k];
    image_create(t, a_level.width, a_level.height, a_level.channels);
    const int32_t c = t.channels;
    for (int32_t y = 0; y < t.height; ++y) {
      for (int32_t x = 0; x < t.width; ++x) {
        const float* a = image_pixel(a_level, x, y);
        const float* b = image_pixel(lb.levels[k], x, y);
        const float* m = image_pixel(gm.levels[k], x, y);
        float* d = image_pixel(t, x, y);
        vec_mul(c, a, m, s1);
        vec_fill(c, 1.0f, s2);
        vec_sub(c, s2, m, s2);
        vec_mul(c, b, s2, s2);
        vec_add(c, s1, s2, d);
      }
    }
  }
}

// The options' level count with "all" as 0, however it was asked for.
int32_t effective_levels(int32_t levels, int32_t width, int32_t height) {
  return levels >= blend_level_count(width, height) ? 0 : levels;
}

void check_options(const blend_options& options, int32_t channels) {
  if (options.levels < 0) {
    throw std::invalid_argument("pyramid_blend: levels must be 0 (all) or more, not " +
                                std::to_string(options.levels));
  }
  const int32_t m = options.mask_channels;
  if (m != 0 && m != 1 && m != channels) {
    throw std::invalid_argument("pyramid_blend: the mask must have 1 or " +
                                std::to_string(channels) + " channels, not " + std::to_string(m));
  }
}

// A one-channel mask repeated into every channel: the literal schedule blends exactly what the
// option stands for.
template <typename Sample>
std::vector<Sample> repeat_channel(const Sample* mask, std::ptrdiff_t pixels, int32_t channels) {
  std::vector<Sample> repeated(static_cast<size_t>(pixels * channels));
  for (std::ptrdiff_t i = 0; i < pixels; ++i) {
    for (int32_t k = 0; k < channels; ++k) {
      repeated[static_cast<size_t>(i * channels + k)] = mask[i];
    }
  }
  return repeated;
}

// The literal blend of bytes or of samples: the two differ only in reading the inputs onto the
// grid and writing the output off it. `levels` is 0 for all levels, or fewer than all;
// `mask_channels` is 0 for a mask of `channels` channels, or 1.
template <typename Sample>
Sample* blend_literal(int32_t width, int32_t height, int32_t channels, const Sample* image1,
                      const Sample* image2, const Sample* mask, Sample* output,
                      progress_fn progress, int32_t levels, int32_t mask_channels) {
  std::vector<Sample> repeated;
  if (mask_channels == 1 && channels > 1) {
    repeated = repeat_channel(mask, std::ptrdiff_t{width} * height, channels);
    mask = repeated.data();
  }
  literal_working_set s;
  progress_steps steps(progress);
  steps.step();
  resample_to_grid(width, height, channels, image1, s.a, 1.0f);
  steps.step();
  resample_to_grid(width, height, channels, image2, s.b, 1.0f);
  steps.step();
  resample_to_grid(width, height, channels, mask, s.m, MASK_SCALE);
  steps.step();
  build_gaussian_taking_over(s.a, s.ga, levels);
  build_laplacian_pyramid(s.ga, s.la);
  steps.step();
  build_gaussian_taking_over(s.b, s.gb, levels);
  build_laplacian_pyramid(s.gb, s.lb);
  steps.step();
  build_gaussian_taking_over(s.m, s.gm, levels);
  steps.step();
  mix_pyramids(s.la, s.lb, s.gm, s.ls);
  steps.step();
  collapse_pyramid(s.ls, s.r);
  for (image_pyramid* p : {&s.ga, &s.la, &s.gb, &s.lb, &s.gm, &s.ls}) pyramid_free(*p);
  steps.step();
  resample_from_grid(s.r, width, height, channels, output);
  image_free(s.r);
  steps.step();
  return output;
}

// Either path through either schedule, once the arguments have passed.
template <typename Sample>
Sample* blend_with_options(int32_t width, int32_t height, int32_t channels, const Sample* image1,
                           const Sample* image2, const Sample* mask, Sample* output,
                           progress_fn progress, const blend_options& options) {
  check_arguments(width, height, channels, image1, image2, mask, output);
  check_options(options, channels);
  const int32_t levels = effective_levels(options.levels, width, height);
  const int32_t mask_channels = options.mask_channels == channels ? 0 : options.mask_channels;
  if (fast::literal_requested(options)) {
    return blend_literal(width, height, channels, image1, image2, mask, output, progress, levels,
                         mask_channels);
  }
  return fast::pyramid_blend_fast(width, height, channels, image1, image2, mask, output, progress,
                                  fast::thread_count(options.threads, width, height, channels),
                                  levels, mask_channels);
}

}  // namespace

uint8_t* pyramid_blend_literal(int32_t width, int32_t height, int32_t channels,
                               const uint8_t* image1, const uint8_t* image2, const uint8_t* mask,
                               uint8_t* output, progress_fn progress) {
  check_arguments(width, height, channels, image1, image2, mask, output);
  return blend_literal(width, height, channels, image1, image2, mask, output, progress, 0, 0);
}

int32_t blend_level_count(int32_t width, int32_t height) {
  check_side("width", width);
  check_side("height", height);
  return pyramid_level_count(std::min(grid_size(width), grid_size(height)));
}

uint8_t* pyramid_blend(int32_t width, int32_t height, int32_t channels, int32_t /*unused*/,
                       const uint8_t* image1, const uint8_t* image2, const uint8_t* mask,
                       uint8_t* output, progress_fn progress, const blend_options& options) {
  return blend_with_options(width, height, channels, image1, image2, mask, output, progress,
                            options);
}

uint8_t* pyramid_blend(int32_t width, int32_t height, int32_t channels, int32_t unused,
                       const uint8_t* image1, const uint8_t* image2, const uint8_t* mask,
                       uint8_t* output, progress_fn progress) {
  return pyramid_blend(width, height, channels, unused, image1, image2, mask, output, progress,
                       blend_options{});
}

float* pyramid_blend_float(int32_t width, int32_t height, int32_t channels, const float* image1,
                           const float* image2, const float* mask, float* output,
                           progress_fn progress, const blend_options& options) {
  return blend_with_options(width, height, channels, image1, image2, mask, output, progress,
                            options);
}

}  // namespace sorvane
