// The blend over the union of two images' content. A pyramid sees an image's missing pixels
// as content: left empty (or extended from the image alone) they put an edge along the photo's
// border into every level, which the blend carries as a dark or bright fringe. So each image
// is first completed by the other one, corrected by a smooth estimate of how the two differ
// (exposure, white balance, vignetting), which makes the completed image continue its own
// content across its border; only where neither has content does a smooth extension serve.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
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

// Runs fn(first_row, end_row) over rows 0 to `rows` in pieces on up to `threads` threads (0:
// one per hardware thread). Every row's values are computed alone, so the pieces change none.
template <class F>
void parallel_rows(int32_t rows, int32_t threads, const F& fn) {
  const int32_t hardware = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
  const int32_t wanted = std::min(threads > 0 ? threads : hardware, 256);
  const int32_t pieces = std::clamp(rows / 16, 1, wanted);
  const auto piece = [&](int32_t k) {
    fn(static_cast<int32_t>(index_t{rows} * k / pieces),
       static_cast<int32_t>(index_t{rows} * (k + 1) / pieces));
  };
  std::vector<std::thread> helpers;
  helpers.reserve(static_cast<std::size_t>(pieces));
  try {
    for (int32_t k = 1; k < pieces; ++k) helpers.emplace_back(piece, k);
  } catch (...) {
    // No thread to spare (std::system_error) or no memory for one (std::bad_alloc): the pieces
    // without a thread are run here.
  }
  piece(0);
  for (auto k = static_cast<int32_t>(helpers.size()) + 1; k < pieces; ++k) piece(k);
  for (std::thread& helper : helpers) helper.join();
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

// A level of a push-pull pyramid: values and, per pixel, whether it is known.
struct fill_level {
  int32_t width = 0, height = 0, channels = 0;
  std::vector<float> values;
  std::vector<uint8_t> known;
};

// The value a completed coarser level gives the pixel (x, y) of the level above it: bilinear
// interpolation between the nearest coarse centres.
void coarse_sample(const fill_level& coarse, int32_t x, int32_t y, float* out) {
  int32_t x0, x1, y0, y1;
  float wx0, wy0;
  interpolation_taps(x, coarse.width, x0, x1, wx0);
  interpolation_taps(y, coarse.height, y0, y1, wy0);
  const float wx1 = 1.0f - wx0, wy1 = 1.0f - wy0;
  const auto c = static_cast<std::size_t>(coarse.channels);
  const auto w = static_cast<std::size_t>(coarse.width);
  const float* c00 = &coarse.values[(static_cast<std::size_t>(y0) * w + x0) * c];
  const float* c10 = &coarse.values[(static_cast<std::size_t>(y0) * w + x1) * c];
  const float* c01 = &coarse.values[(static_cast<std::size_t>(y1) * w + x0) * c];
  const float* c11 = &coarse.values[(static_cast<std::size_t>(y1) * w + x1) * c];
  for (std::size_t k = 0; k < c; ++k) {
    const float top = wx0 * c00[k] + wx1 * c10[k];
    const float bottom = wx0 * c01[k] + wx1 * c11[k];
    out[k] = wy0 * top + wy1 * bottom;
  }
}

// The level below a width x height one whose known pixels `known(i)` have the values
// `value(i, out)`: each 2 x 2 block's mean of its known pixels, known when any of them is.
template <class Known, class Value>
fill_level reduce_known(int32_t width, int32_t height, int32_t channels, int32_t threads,
                        const Known& known, const Value& value) {
  fill_level coarse;
  coarse.width = (width + 1) / 2;
  coarse.height = (height + 1) / 2;
  coarse.channels = channels;
  const auto c = static_cast<std::size_t>(channels);
  coarse.values.assign(static_cast<std::size_t>(coarse.width) * coarse.height * c, 0.0f);
  coarse.known.assign(static_cast<std::size_t>(coarse.width) * coarse.height, 0);
  parallel_rows(coarse.height, threads, [&](int32_t first, int32_t end) {
    float sum[4], v[4];
    for (int32_t y = first; y < end; ++y) {
      for (int32_t x = 0; x < coarse.width; ++x) {
        int32_t count = 0;
        for (std::size_t k = 0; k < c; ++k) sum[k] = 0.0f;
        for (int32_t dy = 0; dy < 2; ++dy) {
          for (int32_t dx = 0; dx < 2; ++dx) {
            const int32_t fx = 2 * x + dx, fy = 2 * y + dy;
            if (fx >= width || fy >= height) continue;
            const auto i = static_cast<std::size_t>(index_t{fy} * width + fx);
            if (!known(i)) continue;
            ++count;
            value(i, v);
            for (std::size_t k = 0; k < c; ++k) sum[k] += v[k];
          }
        }
        if (count == 0) continue;
        const auto j = static_cast<std::size_t>(index_t{y} * coarse.width + x);
        coarse.known[j] = 1;
        for (std::size_t k = 0; k < c; ++k) {
          coarse.values[j * c + k] = sum[k] / static_cast<float>(count);
        }
      }
    }
  });
  return coarse;
}

// Push-pull: the unknown pixels of `level` take the bilinear interpolation of the completed
// coarser level (weights 3/4 and 1/4 towards the nearer coarse centre), known ones keep their
// values; a 1 x 1 level without a known pixel becomes zero.
void push_pull(fill_level& level, int32_t threads) {
  bool complete = true;
  for (const uint8_t k : level.known) complete &= k != 0;
  if (complete) return;
  if (level.width == 1 && level.height == 1) {
    for (float& v : level.values) v = 0.0f;
    level.known[0] = 1;
    return;
  }
  const auto c = static_cast<std::size_t>(level.channels);
  fill_level coarse = reduce_known(
      level.width, level.height, level.channels, threads,
      [&](std::size_t i) { return level.known[i] != 0; },
      [&](std::size_t i, float* v) {
        for (std::size_t k = 0; k < c; ++k) v[k] = level.values[i * c + k];
      });
  push_pull(coarse, threads);
  parallel_rows(level.height, threads, [&](int32_t first, int32_t end) {
    for (int32_t y = first; y < end; ++y) {
      for (int32_t x = 0; x < level.width; ++x) {
        const auto i = static_cast<std::size_t>(index_t{y} * level.width + x);
        if (level.known[i]) continue;
        coarse_sample(coarse, x, y, &level.values[i * c]);
        level.known[i] = 1;
      }
    }
  });
}

// The completed level below a full-size image, built straight from it: push-pull gives an
// unknown full-size pixel (x, y) coarse_sample(of this level, x, y), so nothing of full size
// is stored.
template <class Known, class Value>
fill_level completed_below(int32_t width, int32_t height, int32_t channels, int32_t threads,
                           const Known& known, const Value& value) {
  fill_level coarse = reduce_known(width, height, channels, threads, known, value);
  push_pull(coarse, threads);
  return coarse;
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

// Both images completed over the canvas into out1 and out2 (each sample through `store`);
// cover gets bit 0 for image 1's content and bit 1 for image 2's.
template <typename T, typename Out, class Store>
void complete_images(int32_t width, int32_t height, int32_t channels, int32_t threads,
                     const T* image1, const T* image2, std::vector<uint8_t>& cover, Out* out1,
                     Out* out2, const Store& store) {
  const index_t n = index_t{width} * height;
  const auto c = static_cast<std::size_t>(channels);
  cover.resize(static_cast<std::size_t>(n));
  parallel_rows(height, threads, [&](int32_t first, int32_t end) {
    for (index_t i = index_t{first} * width; i < index_t{end} * width; ++i) {
      cover[static_cast<std::size_t>(i)] =
          static_cast<uint8_t>((covered(image1 + i * channels, channels) ? 1 : 0) |
                               (covered(image2 + i * channels, channels) ? 2 : 0));
    }
  });
  bool one_sided = false, empty = false;
  for (const uint8_t v : cover) {
    one_sided |= v == 1 || v == 2;
    empty |= v == 0;
  }
  // The difference image 1 - image 2, known in the overlap, extended smoothly everywhere.
  fill_level difference;
  if (one_sided) {
    difference = completed_below(
        width, height, channels, threads, [&](std::size_t i) { return cover[i] == 3; },
        [&](std::size_t i, float* v) {
          for (std::size_t k = 0; k < c; ++k) {
            v[k] = static_cast<float>(image1[i * c + k]) - static_cast<float>(image2[i * c + k]);
          }
        });
  }
  // Image `which` (1 or 2) completed at pixel i, before `store`: its own sample, or the other
  // image's with the difference added or taken away. Pixels that neither covers are not asked.
  const auto filled = [&](int which, std::size_t i, float* v) {
    const bool own = (cover[i] & which) != 0;
    const T* self = which == 1 ? image1 : image2;
    const T* other = which == 1 ? image2 : image1;
    if (own) {
      for (std::size_t k = 0; k < c; ++k) v[k] = static_cast<float>(self[i * c + k]);
      return;
    }
    float d[4];
    coarse_sample(difference, static_cast<int32_t>(static_cast<index_t>(i) % width),
                  static_cast<int32_t>(static_cast<index_t>(i) / width), d);
    for (std::size_t k = 0; k < c; ++k) {
      const auto o = static_cast<float>(other[i * c + k]);
      v[k] = which == 1 ? o + d[k] : o - d[k];
    }
  };
  parallel_rows(height, threads, [&](int32_t first, int32_t end) {
    for (int32_t y = first; y < end; ++y) {
      // The rows and weights of coarse_sample(difference, x, y), taken once per row.
      int32_t y0 = 0, y1 = 0;
      float wy0 = 0.0f;
      if (one_sided) interpolation_taps(y, difference.height, y0, y1, wy0);
      const float wy1 = 1.0f - wy0;
      const auto dw = static_cast<std::size_t>(difference.width);
      const float* row0 = one_sided ? &difference.values[y0 * dw * c] : nullptr;
      const float* row1 = one_sided ? &difference.values[y1 * dw * c] : nullptr;
      for (int32_t x = 0; x < width; ++x) {
        const auto i = static_cast<std::size_t>(index_t{y} * width + x);
        const uint8_t v = cover[i];
        if (v == 0) continue;
        const T* a = image1 + i * c;
        const T* b = image2 + i * c;
        if (v == 3) {
          for (std::size_t k = 0; k < c; ++k) {
            out1[i * c + k] = store(static_cast<float>(a[k]));
            out2[i * c + k] = store(static_cast<float>(b[k]));
          }
          continue;
        }
        int32_t x0, x1;
        float wx0;
        interpolation_taps(x, difference.width, x0, x1, wx0);
        const float wx1 = 1.0f - wx0;
        for (std::size_t k = 0; k < c; ++k) {
          // coarse_sample's arithmetic, in its order.
          const float top = wx0 * row0[x0 * c + k] + wx1 * row0[x1 * c + k];
          const float bottom = wx0 * row1[x0 * c + k] + wx1 * row1[x1 * c + k];
          const float d = wy0 * top + wy1 * bottom;
          if (v == 1) {
            out1[i * c + k] = store(static_cast<float>(a[k]));
            out2[i * c + k] = store(static_cast<float>(a[k]) - d);
          } else {
            out1[i * c + k] = store(static_cast<float>(b[k]) + d);
            out2[i * c + k] = store(static_cast<float>(b[k]));
          }
        }
      }
    }
  });
  if (!empty) return;
  // Where neither has content, each completed image extended by push-pull of itself.
  for (const int which : {1, 2}) {
    const fill_level extension = completed_below(
        width, height, channels, threads, [&](std::size_t i) { return cover[i] != 0; },
        [&](std::size_t i, float* out) { filled(which, i, out); });
    Out* out = which == 1 ? out1 : out2;
    parallel_rows(height, threads, [&](int32_t first, int32_t end) {
      float v[4];
      for (int32_t y = first; y < end; ++y) {
        for (int32_t x = 0; x < width; ++x) {
          const auto i = static_cast<std::size_t>(index_t{y} * width + x);
          if (cover[i] != 0) continue;
          coarse_sample(extension, x, y, v);
          for (std::size_t k = 0; k < c; ++k) out[i * c + k] = store(v[k]);
        }
      }
    });
  }
}

// The nearest byte, halves up; NaN and below 0 give 0.
uint8_t nearest_byte(float x) {
  if (!(x > 0.0f)) return 0;
  if (x >= 255.0f) return 255;
  // x + 0.5f is positive here, so truncation is the floor (and no call into libm).
  return static_cast<uint8_t>(static_cast<int32_t>(x + 0.5f));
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
  std::vector<uint8_t> cover;
  // Every sample is written by the fill: no zeroing first.
  const std::unique_ptr<uint8_t[]> bytes1(new uint8_t[samples]), bytes2(new uint8_t[samples]);
  complete_images(width, height, channels, options.threads, image1, image2, cover, bytes1.get(),
                  bytes2.get(), [](float x) { return nearest_byte(x); });
  blend_options grey = options;
  grey.mask_channels = 1;
  pyramid_blend(width, height, channels, 0, bytes1.get(), bytes2.get(), mask, output, progress,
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
  const std::unique_ptr<float[]> filled1(new float[samples]), filled2(new float[samples]);
  complete_images(width, height, channels, options.threads, image1, image2, cover, filled1.get(),
                  filled2.get(), [](float x) { return x; });
  blend_options grey = options;
  grey.mask_channels = 1;
  pyramid_blend_float(width, height, channels, filled1.get(), filled2.get(), mask, output, progress,
                      grey);
  clear_uncovered(cover, channels, output);
  return output;
}

}  // namespace sorvane
