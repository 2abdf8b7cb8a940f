// The fast schedule. What each sample is stays exactly as the literal operations define it; only
// the order in which samples are produced, and what is kept, change:
// - levels are planar (one plane per channel), so every kernel works on plain float rows;
// - level 0 of the three Gaussian pyramids is never stored: its rows are read from the caller's
//   bytes through the index map when they are needed;
// - the Laplacian levels and their mix are never stored either: the collapse forms them row by
//   row from Gaussian levels k and k+1, and writes the running image over the mask's level k,
//   whose samples it has just read;
// - level 0 of the collapse is computed only on the grid rows that the way back reads, and goes
//   straight into the output bytes.
// Peak heap: levels 1 and up of three Gaussian pyramids (about 4 bytes per grid sample) plus a
// few rows per thread.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "fast/fast_engine.h"
#include "fast/row_kernels.h"
#include "fast/worker_pool.h"

namespace sorvane::fast {
namespace {

// One level, planar: the rows of channel c follow each other, then those of channel c + 1.
struct plane_level {
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 0;
  std::unique_ptr<float[]> data;

  float* row(int32_t c, int32_t y) const {
    return data.get() + (static_cast<std::ptrdiff_t>(c) * height + y) * width;
  }
};

plane_level make_level(int32_t width, int32_t height, int32_t channels) {
  plane_level level;
  level.width = width;
  level.height = height;
  level.channels = channels;
  // Every sample is written before it is read.
  level.data.reset(new float[static_cast<size_t>(width) * static_cast<size_t>(height) *
                             static_cast<size_t>(channels)]);
  return level;
}

// Level 0 of a Gaussian pyramid, read from the caller's bytes: grid sample (x, y, c) is
// lut[byte at (source column of x, source row of y, c)], lut[v] = float(v) * scale.
struct byte_grid {
  const uint8_t* bytes = nullptr;
  std::ptrdiff_t row_stride = 0;           // bytes per source row
  const int32_t* column_offset = nullptr;  // per grid column: source column * channels
  const int32_t* source_row = nullptr;     // per grid row
  const float* lut = nullptr;

  void row(int32_t c, int32_t y, int32_t width, float* out) const {
    const uint8_t* src = bytes + source_row[y] * row_stride + c;
    for (int32_t x = 0; x < width; ++x) out[x] = lut[src[column_offset[x]]];
  }
};

// A level that the filters read: a stored plane, or level 0 through the index map.
struct level_source {
  const plane_level* plane = nullptr;
  const byte_grid* grid = nullptr;
  int32_t width = 0;
  int32_t height = 0;

  const float* row(int32_t c, int32_t y, float* scratch) const {
    if (plane != nullptr) return plane->row(c, y);
    grid->row(c, y, width, scratch);
    return scratch;
  }
};

level_source source_of(const plane_level& level) {
  return level_source{&level, nullptr, level.width, level.height};
}

// out[x + pad] = the boundary-extended sample (x, y) of channel c, for x = -pad .. width+pad-1:
// a copy inside, 2 * edge - mirror outside, with the edge and mirror indices of the extended
// fetch (the right and bottom sides mirror about width - 1/2, the left and top about 0).
void extended_row(const level_source& s, int32_t c, int32_t y, int32_t pad, float* out,
                  float* scratch_edge, float* scratch_mirror) {
  const int32_t w = s.width;
  const int32_t h = s.height;
  const bool inside = y >= 0 && y < h;
  const int32_t ey = y < 0 ? 0 : (y >= h ? h - 1 : y);
  const int32_t my = y < 0 ? -y : (y >= h ? 2 * h - 1 - y : y);
  const float* e = s.row(c, ey, scratch_edge);
  const float* m = inside ? e : s.row(c, my, scratch_mirror);
  if (inside) {
    std::memcpy(out + pad, e, static_cast<size_t>(w) * sizeof(float));
  } else {
    reflect_row(e, m, w, out + pad);
  }
  for (int32_t x = -pad; x < 0; ++x) out[x + pad] = 2.0f * e[0] - m[-x];
  for (int32_t x = w; x < w + pad; ++x) out[x + pad] = 2.0f * e[w - 1] - m[2 * w - 1 - x];
}

// Per-thread rows, sized once for the widest level so that no task allocates.
struct thread_rows {
  std::vector<float> storage;
  float* pad = nullptr;  // an extended row for the reduction
  float* even[5] = {};   // the reduction's five source rows, split by parity
  float* odd[5] = {};
  float* scratch_edge = nullptr;
  float* scratch_mirror = nullptr;
  float* coarse[3][3] = {};  // three images' extended coarse rows for the expansion
  float* expanded[3] = {};   // expansions of the three coarse images
  float* fine[3] = {};       // level-0 rows of image 1, image 2, mask
  float* result = nullptr;   // a level-0 row of the collapse

  explicit thread_rows(int32_t width) {
    const size_t w = static_cast<size_t>(width);
    const size_t half = w / 2 + 4;
    const size_t total = (w + 4) + 10 * half + 2 * w + 9 * half + 7 * w;
    storage.resize(total);
    float* p = storage.data();
    auto take = [&p](size_t n) {
      float* q = p;
      p += n;
      return q;
    };
    pad = take(w + 4);
    for (int n = 0; n < 5; ++n) {
      even[n] = take(half);
      odd[n] = take(half);
    }
    scratch_edge = take(w);
    scratch_mirror = take(w);
    for (auto& image : coarse) {
      for (float*& slot : image) slot = take(half);
    }
    for (float*& row : expanded) row = take(w);
    for (float*& row : fine) row = take(w);
    result = take(w);
  }
};

// The reduction's five source rows of one channel, each extended and split once and kept while
// the next output rows still read it.
struct reduce_window {
  int32_t tag[5] = {INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN};

  void rows(const level_source& s, int32_t c, int32_t y, thread_rows& t, const float* even[5],
            const float* odd[5]) {
    for (int32_t n = 0; n < 5; ++n) {
      const int32_t r = 2 * y + n - 2;
      const int32_t slot = (r + 10) % 5;
      if (tag[slot] != r) {
        extended_row(s, c, r, 2, t.pad, t.scratch_edge, t.scratch_mirror);
        split_even_odd(t.pad, s.width + 4, t.even[slot], t.odd[slot]);
        tag[slot] = r;
      }
      even[n] = t.even[slot];
      odd[n] = t.odd[slot];
    }
  }
};

// The expansion's coarse rows of one channel of one image, kept like the reduction's.
struct expand_window {
  int32_t tag[3] = {INT_MIN, INT_MIN, INT_MIN};

  // Row y of the expansion of s (2 s.width - 1 samples) into out.
  void expand(const level_source& s, int32_t c, int32_t y, thread_rows& t, float* const slots[3],
              const kernel_table& k, float* out) {
    const bool odd_row = (y & 1) != 0;
    const int32_t first = odd_row ? (y - 1) / 2 : y / 2 - 1;
    const int32_t count = odd_row ? 2 : 3;
    const float* rows[3] = {};
    for (int32_t i = 0; i < count; ++i) {
      const int32_t r = first + i;
      const int32_t slot = (r + 3) % 3;
      if (tag[slot] != r) {
        extended_row(s, c, r, 1, slots[slot], t.scratch_edge, t.scratch_mirror);
        tag[slot] = r;
      }
      rows[i] = slots[slot];
    }
    expand_row(rows, odd_row, k, s.width, out);
  }
};

// Splits `rows` into bands for the pool; each band restarts its row windows, so bands are not
// made smaller than needed to keep every thread busy.
struct bands {
  int64_t count;
  int32_t rows;
  int32_t begin(int64_t band) const { return static_cast<int32_t>(band * rows / count); }
  int32_t end(int64_t band) const { return static_cast<int32_t>((band + 1) * rows / count); }
};

bands make_bands(int32_t rows, const worker_pool& pool) {
  const int64_t wanted = pool.size() == 1 ? 1 : static_cast<int64_t>(pool.size()) * 4;
  return bands{std::min<int64_t>(wanted, rows), rows};
}

// dst[i] = REDUCE(src[i]) for each of `count` images of the same size, all channels, in one
// stage of the pool.
void reduce_levels(const level_source* src, plane_level* const* dst, int32_t count,
                   int32_t channels, const kernel_table& k, worker_pool& pool,
                   std::vector<thread_rows>& rows) {
  const bands b = make_bands(dst[0]->height, pool);
  pool.run(b.count * count, [&](int64_t task, int32_t thread) {
    thread_rows& t = rows[static_cast<size_t>(thread)];
    const int64_t band = task % b.count;
    const level_source& s = src[task / b.count];
    plane_level& d = *dst[task / b.count];
    for (int32_t c = 0; c < channels; ++c) {
      reduce_window window;
      for (int32_t y = b.begin(band); y < b.end(band); ++y) {
        const float* even[5];
        const float* odd[5];
        window.rows(s, c, y, t, even, odd);
        reduce_row(even, odd, k, d.width, d.row(c, y));
      }
    }
  });
}

// Level i of a pyramid whose level i - 1 is `finer`, not yet computed.
plane_level next_level(const level_source& finer, int32_t channels) {
  return make_level((finer.width + 1) / 2, (finer.height + 1) / 2, channels);
}

// Byte of a sample: above 255 gives 255, NaN and below 0 give 0, otherwise truncation.
inline uint8_t to_byte(float x) {
  if (x > 255.0f) return 255;
  if (x >= 0.0f) return static_cast<uint8_t>(static_cast<int32_t>(x));
  return 0;
}

std::vector<int32_t> index_map(int32_t from, int32_t to, int32_t scale) {
  std::vector<int32_t> map(static_cast<size_t>(from));
  for (int32_t i = 0; i < from; ++i)
    map[static_cast<size_t>(i)] = grid_index_map(i, from, to) * scale;
  return map;
}

// The mask's scale: the single-precision value nearest to 1/255.
constexpr float kMaskScale = 0.003921569f;  // bits 0x3B808081

}  // namespace

bool literal_requested(const blend_options& options) {
  if (options.literal) return true;
  const char* scalar = std::getenv("SORVANE_SCALAR");
  return scalar != nullptr && std::strcmp(scalar, "1") == 0;
}

int32_t thread_count(int32_t requested, int32_t width, int32_t height, int32_t channels) {
  if (requested > 0) return std::min(requested, 256);
  const int32_t hardware = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
  // Below a few hundred thousand samples, starting threads costs more than it saves.
  const std::ptrdiff_t samples =
      static_cast<std::ptrdiff_t>(grid_size(width)) * grid_size(height) * channels;
  const std::ptrdiff_t useful = std::max<std::ptrdiff_t>(1, samples / (1 << 16));
  return static_cast<int32_t>(std::min<std::ptrdiff_t>(hardware, useful));
}

uint8_t* pyramid_blend_fast(int32_t width, int32_t height, int32_t channels, const uint8_t* image1,
                            const uint8_t* image2, const uint8_t* mask, uint8_t* output,
                            progress_fn progress, int32_t threads) {
  auto report = [progress](float fraction) {
    if (progress != nullptr) progress(fraction);
  };
  report(0.0f);

  const int32_t grid_w = grid_size(width);
  const int32_t grid_h = grid_size(height);
  const int32_t levels = pyramid_level_count(std::min(grid_w, grid_h));
  const kernel_table k = make_kernel_table();

  const std::vector<int32_t> column_offset = index_map(grid_w, width, channels);
  const std::vector<int32_t> source_row = index_map(grid_h, height, 1);
  const std::vector<int32_t> grid_column = index_map(width, grid_w, 1);
  const std::vector<int32_t> grid_row = index_map(height, grid_h, 1);
  float image_lut[256];
  float mask_lut[256];
  for (int32_t v = 0; v < 256; ++v) {
    image_lut[v] = static_cast<float>(v) * 1.0f;
    mask_lut[v] = static_cast<float>(v) * kMaskScale;
  }
  const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(width) * channels;
  const byte_grid grid_a{image1, stride, column_offset.data(), source_row.data(), image_lut};
  const byte_grid grid_b{image2, stride, column_offset.data(), source_row.data(), image_lut};
  const byte_grid grid_m{mask, stride, column_offset.data(), source_row.data(), mask_lut};
  const level_source a0{nullptr, &grid_a, grid_w, grid_h};
  const level_source b0{nullptr, &grid_b, grid_w, grid_h};
  const level_source m0{nullptr, &grid_m, grid_w, grid_h};

  worker_pool pool(threads);
  std::vector<thread_rows> rows;
  rows.reserve(static_cast<size_t>(pool.size()));
  for (int32_t t = 0; t < pool.size(); ++t) rows.emplace_back(grid_w);
  report(0.05f);

  // Level 1 of each pyramid, read from the bytes, is most of the reductions' work: one stage
  // each. The coarser levels of all three pyramids share stages.
  std::vector<plane_level> ga(static_cast<size_t>(levels));
  std::vector<plane_level> gb(static_cast<size_t>(levels));
  std::vector<plane_level> gm(static_cast<size_t>(levels));
  const float fractions[3] = {0.1f, 0.15f, 0.35f};
  const level_source* level0[3] = {&a0, &b0, &m0};
  std::vector<plane_level>* pyramids[3] = {&ga, &gb, &gm};
  for (int i = 0; i < 3; ++i) {
    plane_level& level1 = (*pyramids[i])[1];
    level1 = next_level(*level0[i], channels);
    plane_level* dst[1] = {&level1};
    reduce_levels(level0[i], dst, 1, channels, k, pool, rows);
    report(fractions[i]);
  }
  for (int32_t level = 2; level < levels; ++level) {
    const size_t kk = static_cast<size_t>(level);
    const level_source src[3] = {source_of(ga[kk - 1]), source_of(gb[kk - 1]),
                                 source_of(gm[kk - 1])};
    ga[kk] = next_level(src[0], channels);
    gb[kk] = next_level(src[1], channels);
    gm[kk] = next_level(src[2], channels);
    plane_level* dst[3] = {&ga[kk], &gb[kk], &gm[kk]};
    reduce_levels(src, dst, 3, channels, k, pool, rows);
  }

  // Top level: the Laplacian levels are copies of the Gaussian ones; the running image starts
  // as their mix, written over the mask's level.
  {
    const int32_t top = levels - 1;
    plane_level& m = gm[static_cast<size_t>(top)];
    const plane_level& a = ga[static_cast<size_t>(top)];
    const plane_level& b = gb[static_cast<size_t>(top)];
    pool.run(channels, [&](int64_t c, int32_t) {
      const int32_t ch = static_cast<int32_t>(c);
      for (int32_t y = 0; y < m.height; ++y) {
        mix_top_row(a.row(ch, y), b.row(ch, y), m.row(ch, y), m.width, m.row(ch, y));
      }
    });
  }
  report(0.55f);

  // Levels top-1 .. 1: R_k = mix(GA_k - E(GA_k+1), GB_k - E(GB_k+1), GM_k) + E(R_k+1), written
  // over GM_k row by row; each output row reads only row y of level k and the rows of level
  // k+1 around y / 2.
  for (int32_t level = levels - 2; level >= 1; --level) {
    const size_t kk = static_cast<size_t>(level);
    const plane_level& a = ga[kk];
    const plane_level& b = gb[kk];
    plane_level& m = gm[kk];
    const level_source ca = source_of(ga[kk + 1]);
    const level_source cb = source_of(gb[kk + 1]);
    const level_source cr = source_of(gm[kk + 1]);
    const bands band_set = make_bands(m.height, pool);
    pool.run(band_set.count, [&](int64_t band, int32_t thread) {
      thread_rows& t = rows[static_cast<size_t>(thread)];
      for (int32_t c = 0; c < channels; ++c) {
        expand_window wa, wb, wr;
        for (int32_t y = band_set.begin(band); y < band_set.end(band); ++y) {
          wa.expand(ca, c, y, t, t.coarse[0], k, t.expanded[0]);
          wb.expand(cb, c, y, t, t.coarse[1], k, t.expanded[1]);
          wr.expand(cr, c, y, t, t.coarse[2], k, t.expanded[2]);
          float* mrow = m.row(c, y);
          mix_collapse_row(a.row(c, y), t.expanded[0], b.row(c, y), t.expanded[1], mrow,
                           t.expanded[2], m.width, mrow);
        }
      }
    });
    ga[kk + 1] = plane_level{};
    gb[kk + 1] = plane_level{};
    gm[kk + 1] = plane_level{};
  }
  report(0.65f);

  // Level 0, on the grid rows that the way back reads, straight into the output bytes.
  {
    const level_source ca = source_of(ga[1]);
    const level_source cb = source_of(gb[1]);
    const level_source cr = source_of(gm[1]);
    auto output_rows = [&](int32_t first, int32_t last) {
      const bands band_set = make_bands(last - first, pool);
      pool.run(band_set.count, [&](int64_t band, int32_t thread) {
        thread_rows& t = rows[static_cast<size_t>(thread)];
        for (int32_t c = 0; c < channels; ++c) {
          expand_window wa, wb, wr;
          for (int32_t i = first + band_set.begin(band); i < first + band_set.end(band); ++i) {
            const int32_t y = grid_row[static_cast<size_t>(i)];
            wa.expand(ca, c, y, t, t.coarse[0], k, t.expanded[0]);
            wb.expand(cb, c, y, t, t.coarse[1], k, t.expanded[1]);
            wr.expand(cr, c, y, t, t.coarse[2], k, t.expanded[2]);
            const float* fa = a0.row(c, y, t.fine[0]);
            const float* fb = b0.row(c, y, t.fine[1]);
            const float* fm = m0.row(c, y, t.fine[2]);
            mix_collapse_row(fa, t.expanded[0], fb, t.expanded[1], fm, t.expanded[2], grid_w,
                             t.result);
            uint8_t* out = output + static_cast<std::ptrdiff_t>(i) * stride + c;
            for (int32_t j = 0; j < width; ++j) {
              out[static_cast<std::ptrdiff_t>(j) * channels] =
                  to_byte(t.result[grid_column[static_cast<size_t>(j)]]);
            }
          }
        }
      });
    };
    const int32_t half = height / 2;
    output_rows(0, half);
    report(0.85f);
    output_rows(half, height);
    report(0.95f);
  }
  ga.clear();
  gb.clear();
  gm.clear();
  report(1.0f);
  return output;
}

namespace {

plane_level planar_copy(const float_image& image) {
  plane_level level = make_level(image.width, image.height, image.channels);
  for (int32_t c = 0; c < image.channels; ++c) {
    for (int32_t y = 0; y < image.height; ++y) {
      float* row = level.row(c, y);
      for (int32_t x = 0; x < image.width; ++x) row[x] = image_pixel(image, x, y)[c];
    }
  }
  return level;
}

void interleaved_copy(const plane_level& level, float_image& image) {
  for (int32_t c = 0; c < level.channels; ++c) {
    for (int32_t y = 0; y < level.height; ++y) {
      const float* row = level.row(c, y);
      for (int32_t x = 0; x < level.width; ++x) image_pixel(image, x, y)[c] = row[x];
    }
  }
}

}  // namespace

float_image& fast_reduce_image(const float_image& source, float_image& result, int32_t threads) {
  const plane_level src = planar_copy(source);
  plane_level dst = make_level((src.width + 1) / 2, (src.height + 1) / 2, src.channels);
  worker_pool pool(threads);
  std::vector<thread_rows> rows;
  for (int32_t t = 0; t < pool.size(); ++t) rows.emplace_back(src.width);
  const level_source s = source_of(src);
  plane_level* d[1] = {&dst};
  reduce_levels(&s, d, 1, src.channels, make_kernel_table(), pool, rows);
  image_create(result, dst.width, dst.height, dst.channels);
  interleaved_copy(dst, result);
  return result;
}

float_image& fast_expand_image(const float_image& source, float_image& result, int32_t threads) {
  const plane_level src = planar_copy(source);
  plane_level dst = make_level(2 * src.width - 1, 2 * src.height - 1, src.channels);
  worker_pool pool(threads);
  std::vector<thread_rows> rows;
  for (int32_t t = 0; t < pool.size(); ++t) rows.emplace_back(dst.width);
  const kernel_table k = make_kernel_table();
  const level_source s = source_of(src);
  const bands b = make_bands(dst.height, pool);
  pool.run(b.count, [&](int64_t band, int32_t thread) {
    thread_rows& t = rows[static_cast<size_t>(thread)];
    for (int32_t c = 0; c < src.channels; ++c) {
      expand_window window;
      for (int32_t y = b.begin(band); y < b.end(band); ++y) {
        window.expand(s, c, y, t, t.coarse[0], k, dst.row(c, y));
      }
    }
  });
  image_create(result, dst.width, dst.height, dst.channels);
  interleaved_copy(dst, result);
  return result;
}

}  // namespace sorvane::fast
