// The blend over the union of two images' content. A pyramid sees an image's missing pixels
// as content: left empty (or extended from the image alone) they put an edge along the photo's
// border into every level, which the blend carries as a dark or bright fringe. So each image
// is first completed by the other one, corrected by a smooth estimate of how the two differ
// (exposure, white balance, vignetting), which makes the completed image continue its own
// content across its border; only where neither has content does a smooth extension serve.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "sorvane/seam.h"

namespace sorvane {
namespace {

using index_t = std::ptrdiff_t;

template <typename T>
bool covered(const T* pixel, int32_t channels) {
  if (channels != 2 && channels != 4) return true;
  return pixel[channels - 1] > T{0};
}

// Push-pull: each coarser level holds, for every 2 x 2 block, the mean of its known pixels
// (known when any of the four is); coming back, every unknown pixel takes the bilinear
// interpolation of the completed coarser level (weights 3/4 and 1/4 towards the nearer
// coarse centre), and known pixels keep their values. One fixed order throughout.
void push_pull(int32_t width, int32_t height, int32_t channels, std::vector<float>& values,
               std::vector<uint8_t>& known) {
  bool complete = true;
  for (const uint8_t k : known) complete &= k != 0;
  if (complete) return;
  if (width == 1 && height == 1) {
    // No known pixel anywhere: nothing to extend, zero serves.
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = 0.0f;
    known[0] = 1;
    return;
  }
  const int32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
  const auto c = static_cast<std::size_t>(channels);
  std::vector<float> coarse(static_cast<std::size_t>(cw) * ch * c, 0.0f);
  std::vector<uint8_t> coarse_known(static_cast<std::size_t>(cw) * ch, 0);
  std::vector<float> sum(c);
  for (int32_t y = 0; y < ch; ++y) {
    for (int32_t x = 0; x < cw; ++x) {
      int32_t count = 0;
      for (std::size_t k = 0; k < c; ++k) sum[k] = 0.0f;
      for (int32_t dy = 0; dy < 2; ++dy) {
        for (int32_t dx = 0; dx < 2; ++dx) {
          const int32_t fx = 2 * x + dx, fy = 2 * y + dy;
          if (fx >= width || fy >= height) continue;
          const auto i = static_cast<std::size_t>(index_t{fy} * width + fx);
          if (!known[i]) continue;
          ++count;
          for (std::size_t k = 0; k < c; ++k) sum[k] += values[i * c + k];
        }
      }
      if (count == 0) continue;
      const auto j = static_cast<std::size_t>(index_t{y} * cw + x);
      coarse_known[j] = 1;
      for (std::size_t k = 0; k < c; ++k) {
        coarse[j * c + k] = sum[k] / static_cast<float>(count);
      }
    }
  }
  push_pull(cw, ch, channels, coarse, coarse_known);
  // Fine index i lies between coarse i0 (weight w0) and i1: even i = 2X at X-1 and X with 1/4,
  // 3/4; odd i = 2X+1 at X and X+1 with 3/4, 1/4; clamped at the ends.
  auto taps = [](int32_t i, int32_t n, int32_t& i0, int32_t& i1, float& w0) {
    const int32_t half = i / 2;
    if (i % 2 == 0) {
      i0 = half - 1;
      i1 = half;
      w0 = 0.25f;
    } else {
      i0 = half;
      i1 = half + 1;
      w0 = 0.75f;
    }
    if (i0 < 0) i0 = 0;
    if (i1 > n - 1) i1 = n - 1;
  };
  for (int32_t y = 0; y < height; ++y) {
    int32_t y0, y1;
    float wy0;
    taps(y, ch, y0, y1, wy0);
    const float wy1 = 1.0f - wy0;
    for (int32_t x = 0; x < width; ++x) {
      const auto i = static_cast<std::size_t>(index_t{y} * width + x);
      if (known[i]) continue;
      int32_t x0, x1;
      float wx0;
      taps(x, cw, x0, x1, wx0);
      const float wx1 = 1.0f - wx0;
      const float* c00 = &coarse[(static_cast<std::size_t>(y0) * cw + x0) * c];
      const float* c10 = &coarse[(static_cast<std::size_t>(y0) * cw + x1) * c];
      const float* c01 = &coarse[(static_cast<std::size_t>(y1) * cw + x0) * c];
      const float* c11 = &coarse[(static_cast<std::size_t>(y1) * cw + x1) * c];
      for (std::size_t k = 0; k < c; ++k) {
        const float top = wx0 * c00[k] + wx1 * c10[k];
        const float bottom = wx0 * c01[k] + wx1 * c11[k];
        values[i * c + k] = wy0 * top + wy1 * bottom;
      }
      known[i] = 1;
    }
  }
}

void check_arguments(int32_t width, int32_t height, int32_t channels, const void* image1,
                     const void* image2, const void* mask, const void* output,
                     const blend_options& options) {
  if (width < 1 || width > MAX_SIDE || height < 1 || height > MAX_SIDE) {
    throw std::invalid_argument("union_blend: width and height must be 1 to 2^23, not " +
                                std::to_string(width) + " x " + std::to_string(height));
  }
  if (channels < 1 || channels > 4) {
    throw std::invalid_argument("union_blend: channels must be 1 to 4, not " +
                                std::to_string(channels));
  }
  if (image1 == nullptr || image2 == nullptr || mask == nullptr || output == nullptr) {
    throw std::invalid_argument("union_blend: image1, image2, mask and output must not be null");
  }
  if (options.levels < 0) {
    throw std::invalid_argument("union_blend: levels must not be negative, not " +
                                std::to_string(options.levels));
  }
}

// Push-pull with the finest level left implicit: the completed level below a width x height
// image whose known pixels `known(i)` have the values `value(i, out)`. Where a pixel is
// unknown, push_pull gives it half_sample of this level, so nothing of full size is stored.
struct half_level {
  int32_t width = 0, height = 0, channels = 0;
  std::vector<float> values;
};

template <class Known, class Value>
half_level half_push_pull(int32_t width, int32_t height, int32_t channels, Known known,
                          Value value) {
  half_level half;
  half.width = (width + 1) / 2;
  half.height = (height + 1) / 2;
  half.channels = channels;
  const auto c = static_cast<std::size_t>(channels);
  half.values.assign(static_cast<std::size_t>(half.width) * half.height * c, 0.0f);
  std::vector<uint8_t> half_known(static_cast<std::size_t>(half.width) * half.height, 0);
  std::vector<float> sum(c), v(c);
  for (int32_t y = 0; y < half.height; ++y) {
    for (int32_t x = 0; x < half.width; ++x) {
      int32_t count = 0;
      for (std::size_t k = 0; k < c; ++k) sum[k] = 0.0f;
      for (int32_t dy = 0; dy < 2; ++dy) {
        for (int32_t dx = 0; dx < 2; ++dx) {
          const int32_t fx = 2 * x + dx, fy = 2 * y + dy;
          if (fx >= width || fy >= height) continue;
          const auto i = static_cast<std::size_t>(index_t{fy} * width + fx);
          if (!known(i)) continue;
          ++count;
          value(i, v.data());
          for (std::size_t k = 0; k < c; ++k) sum[k] += v[k];
        }
      }
      if (count == 0) continue;
      const auto j = static_cast<std::size_t>(index_t{y} * half.width + x);
      half_known[j] = 1;
      for (std::size_t k = 0; k < c; ++k) {
        half.values[j * c + k] = sum[k] / static_cast<float>(count);
      }
    }
  }
  push_pull(half.width, half.height, channels, half.values, half_known);
  return half;
}

// Fine index i lies between coarse i0 (weight w0) and i1: even i = 2X at X-1 and X with 1/4,
// 3/4; odd i = 2X+1 at X and X+1 with 3/4, 1/4; clamped at the ends.
void interpolation_taps(int32_t i, int32_t n, int32_t& i0, int32_t& i1, float& w0) {
  const int32_t half = i / 2;
  if (i % 2 == 0) {
    i0 = half - 1;
    i1 = half;
    w0 = 0.25f;
  } else {
    i0 = half;
    i1 = half + 1;
    w0 = 0.75f;
  }
  if (i0 < 0) i0 = 0;
  if (i1 > n - 1) i1 = n - 1;
}

// The value push_pull gives the unknown full-size pixel (x, y).
void half_sample(const half_level& half, int32_t x, int32_t y, float* out) {
  int32_t x0, x1, y0, y1;
  float wx0, wy0;
  interpolation_taps(x, half.width, x0, x1, wx0);
  interpolation_taps(y, half.height, y0, y1, wy0);
  const float wx1 = 1.0f - wx0, wy1 = 1.0f - wy0;
  const auto c = static_cast<std::size_t>(half.channels);
  const auto w = static_cast<std::size_t>(half.width);
  const float* c00 = &half.values[(static_cast<std::size_t>(y0) * w + x0) * c];
  const float* c10 = &half.values[(static_cast<std::size_t>(y0) * w + x1) * c];
  const float* c01 = &half.values[(static_cast<std::size_t>(y1) * w + x0) * c];
  const float* c11 = &half.values[(static_cast<std::size_t>(y1) * w + x1) * c];
  for (std::size_t k = 0; k < c; ++k) {
    const float top = wx0 * c00[k] + wx1 * c10[k];
    const float bottom = wx0 * c01[k] + wx1 * c11[k];
    out[k] = wy0 * top + wy1 * bottom;
  }
}

// Both images completed over the canvas into out1 and out2 (each sample through `store`);
// cover gets bit 0 for image 1's content and bit 1 for image 2's.
template <typename T, typename Out, class Store>
void complete_images(int32_t width, int32_t height, int32_t channels, const T* image1,
                     const T* image2, std::vector<uint8_t>& cover, Out* out1, Out* out2,
                     Store store) {
  const index_t n = index_t{width} * height;
  const auto c = static_cast<std::size_t>(channels);
  cover.assign(static_cast<std::size_t>(n), 0);
  bool one_sided = false, empty = false;
  for (index_t i = 0; i < n; ++i) {
    const uint8_t v = static_cast<uint8_t>((covered(image1 + i * channels, channels) ? 1 : 0) |
                                           (covered(image2 + i * channels, channels) ? 2 : 0));
    cover[static_cast<std::size_t>(i)] = v;
    one_sided |= v == 1 || v == 2;
    empty |= v == 0;
  }
  // The difference image 1 - image 2, known in the overlap, extended smoothly everywhere.
  half_level difference;
  if (one_sided) {
    difference = half_push_pull(
        width, height, channels, [&](std::size_t i) { return cover[i] == 3; },
        [&](std::size_t i, float* v) {
          for (std::size_t k = 0; k < c; ++k) {
            v[k] = static_cast<float>(image1[i * c + k]) - static_cast<float>(image2[i * c + k]);
          }
        });
  }
  // Image `which` (1 or 2) completed at pixel i, before `store`: its own sample, or the other
  // image's with the difference added or taken away. Pixels that neither covers are not asked.
  std::vector<float> d(c);
  auto filled = [&](int which, std::size_t i, float* v) {
    const uint8_t cv = cover[i];
    const bool own = (cv & which) != 0;
    const T* self = which == 1 ? image1 : image2;
    const T* other = which == 1 ? image2 : image1;
    if (own) {
      for (std::size_t k = 0; k < c; ++k) v[k] = static_cast<float>(self[i * c + k]);
      return;
    }
    const auto x = static_cast<int32_t>(static_cast<index_t>(i) % width);
    const auto y = static_cast<int32_t>(static_cast<index_t>(i) / width);
    half_sample(difference, x, y, d.data());
    for (std::size_t k = 0; k < c; ++k) {
      const auto o = static_cast<float>(other[i * c + k]);
      v[k] = which == 1 ? o + d[k] : o - d[k];
    }
  };
  std::vector<float> v(c);
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    if (cover[i] == 0) continue;
    filled(1, i, v.data());
    for (std::size_t k = 0; k < c; ++k) out1[i * c + k] = store(v[k]);
    filled(2, i, v.data());
    for (std::size_t k = 0; k < c; ++k) out2[i * c + k] = store(v[k]);
  }
  if (!empty) return;
  // Where neither has content, each completed image extended by push-pull of itself.
  for (const int which : {1, 2}) {
    std::vector<float> dv(c);
    const half_level extension = half_push_pull(
        width, height, channels, [&](std::size_t i) { return cover[i] != 0; },
        [&](std::size_t i, float* out) { filled(which, i, out); });
    Out* out = which == 1 ? out1 : out2;
    for (int32_t y = 0; y < height; ++y) {
      for (int32_t x = 0; x < width; ++x) {
        const auto i = static_cast<std::size_t>(index_t{y} * width + x);
        if (cover[i] != 0) continue;
        half_sample(extension, x, y, dv.data());
        for (std::size_t k = 0; k < c; ++k) out[i * c + k] = store(dv[k]);
      }
    }
  }
}

// The nearest byte, halves up; NaN and below 0 give 0.
uint8_t nearest_byte(float x) {
  if (!(x > 0.0f)) return 0;
  if (x >= 255.0f) return 255;
  return static_cast<uint8_t>(std::floor(x + 0.5f));
}

template <typename T>
void clear_uncovered(const std::vector<uint8_t>& cover, int32_t channels, T* output) {
  const auto c = static_cast<std::size_t>(channels);
  for (std::size_t i = 0; i < cover.size(); ++i) {
    if (cover[i] != 0) continue;
    for (std::size_t k = 0; k < c; ++k) output[i * c + k] = T{0};
  }
}

}  // namespace

uint8_t* union_blend(int32_t width, int32_t height, int32_t channels, const uint8_t* image1,
                     const uint8_t* image2, const uint8_t* mask, uint8_t* output,
                     progress_fn progress, const blend_options& options) {
  check_arguments(width, height, channels, image1, image2, mask, output, options);
  const auto samples = static_cast<std::size_t>(index_t{width} * height * channels);
  std::vector<uint8_t> cover, bytes1(samples), bytes2(samples);
  complete_images(width, height, channels, image1, image2, cover, bytes1.data(), bytes2.data(),
                  nearest_byte);
  blend_options grey = options;
  grey.mask_channels = 1;
  pyramid_blend(width, height, channels, 0, bytes1.data(), bytes2.data(), mask, output, progress,
                grey);
  clear_uncovered(cover, channels, output);
  return output;
}

float* union_blend_float(int32_t width, int32_t height, int32_t channels, const float* image1,
                         const float* image2, const float* mask, float* output,
                         progress_fn progress, const blend_options& options) {
  check_arguments(width, height, channels, image1, image2, mask, output, options);
  const auto samples = static_cast<std::size_t>(index_t{width} * height * channels);
  std::vector<uint8_t> cover;
  std::vector<float> filled1(samples), filled2(samples);
  complete_images(width, height, channels, image1, image2, cover, filled1.data(), filled2.data(),
                  [](float x) { return x; });
  blend_options grey = options;
  grey.mask_channels = 1;
  pyramid_blend_float(width, height, channels, filled1.data(), filled2.data(), mask, output,
                      progress, grey);
  clear_uncovered(cover, channels, output);
  return output;
}

}  // namespace sorvane
