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
#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "fast/fast_engine.h"
#include "fast/row_kernels.h"
#include "fast/worker_pool.h"

namespace sorvane::fast {
namespace {

// One level, planar: the rows of channel c follow each other, then those of channel c + 1. Each
// row has one more sample on either side, holding the boundary extension at columns -1 and
// width (`pad_row`), so that the expansion reads inside rows in place.
struct plane_level {
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 0;
  float* data = nullptr;  // in the blend's level block, or in `owned`
  std::unique_ptr<float[]> owned;

  std::ptrdiff_t stride() const { return std::ptrdiff_t{width} + 2; }
  float* row(int32_t c, int32_t y) const {
    return data + (static_cast<std::ptrdiff_t>(c) * height + y) * stride() + 1;
  }
  std::ptrdiff_t samples() const { return stride() * height * channels; }
};

// Columns -1 and w of an inside row: 2 * P(0) - P(1) and 2 * P(w-1) - P(w-1), the extended
// fetch's values there. Needs w >= 2.
inline void pad_row(float* row, int32_t w) {
  row[-1] = 2.0f * row[0] - row[1];
  row[w] = 2.0f * row[w - 1] - row[w - 1];
}

plane_level level_shape(int32_t width, int32_t height, int32_t channels) {
  plane_level level;
  level.width = width;
  level.height = height;
  level.channels = channels;
  return level;
}

// A level with a buffer of its own. Every sample is written before it is read.
plane_level make_level(int32_t width, int32_t height, int32_t channels) {
  plane_level level = level_shape(width, height, channels);
  level.owned.reset(new float[static_cast<size_t>(level.samples())]);
  level.data = level.owned.get();
  return level;
}

// One block for every stored level of the three pyramids, advised for huge pages where it
// covers whole ones: first-touch faults of 4 KiB pages took a quarter of a 1000 x 1000 RGB
// blend on a 15-CPU virtual machine (3200 faults per blend). No over-aligned allocation, whose
// slack would count against the peak.
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

struct level_block {
  std::unique_ptr<float[]> data;

  // 64 floats of slack at the end: a vector load from the last row may reach past it.
  explicit level_block(std::ptrdiff_t samples)
      : data(new float[static_cast<size_t>(samples) + 64]) {
    const auto begin = reinterpret_cast<std::uintptr_t>(data.get());
    const std::uintptr_t end = begin + static_cast<std::uintptr_t>(samples) * sizeof(float);
    const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = end & ~(kHugePage - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
};

// Per-thread rows, sized once for the widest level so that no task allocates. Rows that are
// kept between output rows (the filters' windows) exist once per channel: a band visits the
// channels of one row before it moves on, so that a row of bytes is converted once for all of
// its channels.
struct thread_rows {
  // Not zeroed: every row is written before it is read, and the pages are first touched by the
  // thread that uses them instead of all by the calling thread.
  std::unique_ptr<float[]> storage;
  float* pad = nullptr;    // an extended row for the reduction
  float* even[4][5] = {};  // per channel, the reduction's five source rows split by parity
  float* odd[4][5] = {};
  float* coarse[4][3][3] = {};  // per channel and image, the expansion's extended coarse rows
  float* scratch_edge = nullptr;
  float* scratch_mirror = nullptr;
  float* expanded[3] = {};                  // expansions of the three coarse images
  float* fine[3] = {};                      // level-0 rows of image 1, image 2, mask
  float* result = nullptr;                  // a level-0 row of the collapse
  float* converted[3][4] = {};              // per image, the channels of one source row of bytes
  int32_t converted_row[3] = {-1, -1, -1};  // the source row they hold
  std::unique_ptr<uint8_t[]> byte_storage;
  uint8_t* bytes = nullptr;  // a level-0 row of the collapse, as bytes

  thread_rows(int32_t width, int32_t channels) {
    const size_t w = static_cast<size_t>(width);
    const size_t half = w / 2 + 4 + 64;  // with slack for vector loads past the end
    const size_t c = static_cast<size_t>(channels);
    const size_t total = (w + 4) + c * (10 + 9) * half + 9 * w + 3 * c * (w + 64);
    storage.reset(new float[total]);
    float* p = storage.get();
    auto take = [&p](size_t n) {
      float* q = p;
      p += n;
      return q;
    };
    pad = take(w + 4);
    for (size_t k = 0; k < c; ++k) {
      for (int n = 0; n < 5; ++n) {
        even[k][n] = take(half);
        odd[k][n] = take(half);
      }
      for (auto& image : coarse[k]) {
        for (float*& slot : image) slot = take(half);
      }
    }
    scratch_edge = take(w);
    scratch_mirror = take(w);
    for (float*& row : expanded) row = take(w);
    for (float*& row : fine) row = take(w);
    result = take(w);
    for (auto& image : converted) {
      for (size_t k = 0; k < c; ++k) image[k] = take(w + 64);
    }
    byte_storage.reset(new uint8_t[w]);
    bytes = byte_storage.get();
  }
};

// Level 0 of a Gaussian pyramid, read from the caller's bytes: grid sample (x, y, c) is
// float(byte at (source column of x, source row of y, c)) * scale, one rounding, as the
// resampling onto the grid makes it.
struct byte_grid {
  const uint8_t* bytes = nullptr;
  std::ptrdiff_t row_stride = 0;  // bytes per source row
  int32_t channels = 0;
  int32_t source_width = 0;
  const int32_t* source_column = nullptr;  // per grid column
  const int32_t* source_row = nullptr;     // per grid row
  float scale = 1.0f;
  int32_t image = 0;  // which of the thread's conversion slots it uses

  void row(int32_t c, int32_t y, int32_t width, float* out, thread_rows& t) const {
    const int32_t r = source_row[y];
    if (t.converted_row[image] != r) {
      convert_channels(bytes + r * row_stride, channels, source_width, scale, t.converted[image]);
      t.converted_row[image] = r;
    }
    expand_by_map(t.converted[image][c], source_column, width, out);
  }

  // Row y at the grid columns that the way back reads, out[j] = sample (grid column of j, y):
  // source column back_map[j], or j itself when back_map is null.
  const float* read_row(int32_t c, int32_t y, int32_t count, const int32_t* back_map, float* out,
                        thread_rows& t) const {
    const int32_t r = source_row[y];
    if (t.converted_row[image] != r) {
      convert_channels(bytes + r * row_stride, channels, source_width, scale, t.converted[image]);
      t.converted_row[image] = r;
    }
    const float* converted = t.converted[image][c];
    if (back_map == nullptr) return converted;
    for (int32_t j = 0; j < count; ++j) out[j] = converted[back_map[j]];
    return out;
  }
};

// A level that the filters read: a stored plane, or level 0 through the index map.
struct level_source {
  const plane_level* plane = nullptr;
  const byte_grid* grid = nullptr;
  int32_t width = 0;
  int32_t height = 0;

  // Row y of channel c: a pointer into the plane, or computed into scratch.
  const float* row(int32_t c, int32_t y, float* scratch, thread_rows& t) const {
    if (plane != nullptr) return plane->row(c, y);
    grid->row(c, y, width, scratch, t);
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
                  thread_rows& t) {
  const int32_t w = s.width;
  const int32_t h = s.height;
  const bool inside = y >= 0 && y < h;
  const int32_t ey = y < 0 ? 0 : (y >= h ? h - 1 : y);
  const int32_t my = y < 0 ? -y : (y >= h ? 2 * h - 1 - y : y);
  const float* e = s.row(c, ey, t.scratch_edge, t);
  const float* m = inside ? e : s.row(c, my, t.scratch_mirror, t);
  if (inside) {
    std::memcpy(out + pad, e, static_cast<size_t>(w) * sizeof(float));
  } else {
    reflect_row(e, m, w, out + pad);
  }
  for (int32_t x = -pad; x < 0; ++x) out[x + pad] = 2.0f * e[0] - m[-x];
  for (int32_t x = w; x < w + pad; ++x) out[x + pad] = 2.0f * e[w - 1] - m[2 * w - 1 - x];
}

// The reduction's five source rows of one channel, each extended and split once and kept while
// the next output rows still read it.
struct reduce_window {
  int32_t tag[5] = {INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN};

  void rows(const level_source& s, int32_t c, int32_t y, thread_rows& t, const float* even[5],
            const float* odd[5]) {
    for (int32_t n = 0; n < 5; ++n) {
      const int32_t r = 2 * y + n - 2;
      load(s, c, r, t);
      even[n] = t.even[c][(r + 10) % 5];
      odd[n] = t.odd[c][(r + 10) % 5];
    }
  }

  // Source row r of channel c into its slot, unless it is there already.
  void load(const level_source& s, int32_t c, int32_t r, thread_rows& t) {
    const int32_t slot = (r + 10) % 5;
    if (tag[slot] != r) {
      fill(s, c, r, t, t.even[c][slot], t.odd[c][slot]);
      tag[slot] = r;
    }
  }

  // even[t] = extended sample 2t - 2 of row r, odd[t] = sample 2t - 1.
  static void fill(const level_source& s, int32_t c, int32_t r, thread_rows& t, float* even,
                   float* odd) {
    const int32_t w = s.width;
    if (r < 0 || r >= s.height) {
      extended_row(s, c, r, 2, t.pad, t);
      split_even_odd(t.pad, w + 4, even, odd);
      return;
    }
    // Inside rows are split straight from the level (or the bytes); then the four columns
    // beyond the sides, from the split samples: column x sits at even[x / 2 + 1] or
    // odd[(x + 1) / 2].
    split_even_odd(s.row(c, r, t.pad, t), w, even + 1, odd + 1);
    auto at = [&](int32_t x) { return (x & 1) == 0 ? even[x / 2 + 1] : odd[(x + 1) / 2]; };
    auto put = [&](int32_t x, float v) {
      const int32_t p = x + 2;
      ((p & 1) == 0 ? even : odd)[p / 2] = v;
    };
    const float left = at(0), right = at(w - 1);
    const float beyond_left[2] = {2.0f * left - at(2), 2.0f * left - at(1)};  // x = -2, -1
    const float beyond_right[2] = {2.0f * right - at(w - 1), 2.0f * right - at(w - 2)};
    put(-2, beyond_left[0]);
    put(-1, beyond_left[1]);
    put(w, beyond_right[0]);
    put(w + 1, beyond_right[1]);
  }
};

// The expansion's coarse rows of one channel of one image, kept like the reduction's.
struct expand_window {
  int32_t tag[3] = {INT_MIN, INT_MIN, INT_MIN};

  // Row y of the expansion of s (2 s.width - 1 samples) into out.
  void expand(const level_source& s, int32_t c, int32_t y, thread_rows& t, float* const slots[3],
              const kernel_table& k, float* out) {
    const float* rows[3] = {};
    const bool odd_row = coarse_rows(s, c, y, t, slots, rows);
    expand_row(rows, odd_row, k, s.width, out);
  }

  // The coarse rows that output row y reads, extended; returns whether y is odd.
  bool coarse_rows(const level_source& s, int32_t c, int32_t y, thread_rows& t,
                   float* const slots[3], const float* rows[3]) {
    const bool odd_row = (y & 1) != 0;
    const int32_t first = odd_row ? (y - 1) / 2 : y / 2 - 1;
    const int32_t count = odd_row ? 2 : 3;
    for (int32_t i = 0; i < count; ++i) {
      const int32_t r = first + i;
      if (s.plane != nullptr && r >= 0 && r < s.height) {
        rows[i] = s.plane->row(c, r) - 1;  // padded in place
        continue;
      }
      const int32_t slot = (r + 3) % 3;
      if (tag[slot] != r) {
        extended_row(s, c, r, 1, slots[slot], t);
        tag[slot] = r;
      }
      rows[i] = slots[slot];
    }
    return odd_row;
  }

  // The same row of the expansion at the output columns columns[0 .. count) only.
  void expand_at(const level_source& s, int32_t c, int32_t y, thread_rows& t, float* const slots[3],
                 const kernel_table& k, const int32_t* columns, int32_t count, float* out) {
    const float* rows[3] = {};
    const bool odd_row = coarse_rows(s, c, y, t, slots, rows);
    expand_columns(rows, odd_row, k, columns, count, out);
  }
};

// Splits `rows` rows of `row_samples` samples each into bands for the pool. Each band restarts
// its row windows and each stage costs a wake-up of the pool, so small levels run as one band
// on the calling thread, and larger ones in a few bands per thread, for balance.
struct bands {
  int64_t count;
  int32_t rows;
  int32_t begin(int64_t band) const { return static_cast<int32_t>(band * rows / count); }
  int32_t end(int64_t band) const { return static_cast<int32_t>((band + 1) * rows / count); }
};

constexpr std::ptrdiff_t kSamplesPerBand = 1 << 14;

bands make_bands(int32_t rows, std::ptrdiff_t row_samples, const worker_pool& pool) {
  const std::ptrdiff_t by_work = std::max<std::ptrdiff_t>(1, rows * row_samples / kSamplesPerBand);
  const int64_t by_threads = pool.size() == 1 ? 1 : static_cast<int64_t>(pool.size()) * 4;
  return bands{std::min<int64_t>({by_work, by_threads, rows}), rows};
}

// dst[i] = REDUCE(src[i]) for each of `count` images of the same size, all channels, in one
// stage of the pool.
void reduce_levels(const level_source* src, plane_level* const* dst, int32_t count,
                   int32_t channels, const kernel_table& k, worker_pool& pool,
                   std::vector<thread_rows>& rows) {
  const bands b =
      make_bands(dst[0]->height, std::ptrdiff_t{dst[0]->width} * channels * count, pool);
  pool.run(b.count * count, [&](int64_t task, int32_t thread) {
    thread_rows& t = rows[static_cast<size_t>(thread)];
    const int64_t band = task % b.count;
    const level_source& s = src[task / b.count];
    plane_level& d = *dst[task / b.count];
    reduce_window windows[4];
    for (int32_t y = b.begin(band); y < b.end(band); ++y) {
      // The rows first, each for all of its channels: level 0 converts a row of bytes once for
      // all channels, and would convert it once per channel if the channels came first.
      for (int32_t n = 0; n < 5; ++n) {
        for (int32_t c = 0; c < channels; ++c) windows[c].load(s, c, 2 * y + n - 2, t);
      }
      for (int32_t c = 0; c < channels; ++c) {
        const float* even[5];
        const float* odd[5];
        windows[c].rows(s, c, y, t, even, odd);
        reduce_row(even, odd, k, d.width, d.row(c, y));
        pad_row(d.row(c, y), d.width);
      }
    }
  });
}

// out[j * step] = row[columns[j]]. A function of its own, with its sizes as values: in the
// caller's loop every byte store could alias the captured sizes and forced their reload.
void pick_bytes(const uint8_t* row, const int32_t* columns, int32_t count, int32_t step,
                uint8_t* out) {
  for (int32_t j = 0; j < count; ++j) out[static_cast<std::ptrdiff_t>(j) * step] = row[columns[j]];
}

// out[j * step] = row[j].
void spread_bytes(const uint8_t* row, int32_t count, int32_t step, uint8_t* out) {
  for (int32_t j = 0; j < count; ++j) out[static_cast<std::ptrdiff_t>(j) * step] = row[j];
}

std::vector<int32_t> index_map(int32_t from, int32_t to) {
  std::vector<int32_t> map(static_cast<size_t>(from));
  for (int32_t i = 0; i < from; ++i) map[static_cast<size_t>(i)] = grid_index_map(i, from, to);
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

// The most worker threads one blend starts, whatever its caller asks for or the machine has.
constexpr int32_t kMaxThreads = 256;

int32_t thread_count(int32_t requested, int32_t width, int32_t height, int32_t channels) {
  if (requested > 0) return std::min(requested, kMaxThreads);
  // Below a few hundred thousand samples, starting threads costs more than it saves.
  const std::ptrdiff_t samples =
      static_cast<std::ptrdiff_t>(grid_size(width)) * grid_size(height) * channels;
  const std::ptrdiff_t useful = std::max<std::ptrdiff_t>(1, samples / (1 << 16));
  return static_cast<int32_t>(std::min<std::ptrdiff_t>({available_cpus(), useful, kMaxThreads}));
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

  const std::vector<int32_t> source_column = index_map(grid_w, width);
  const std::vector<int32_t> source_row = index_map(grid_h, height);
  const std::vector<int32_t> grid_column = index_map(width, grid_w);
  const std::vector<int32_t> grid_row = index_map(height, grid_h);
  const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(width) * channels;
  const byte_grid grid_a{image1, stride, channels, width, source_column.data(), source_row.data(),
                         1.0f,   0};
  const byte_grid grid_b{image2, stride, channels, width, source_column.data(), source_row.data(),
                         1.0f,   1};
  const byte_grid grid_m{
      mask, stride, channels, width, source_column.data(), source_row.data(), kMaskScale, 2};
  const level_source a0{nullptr, &grid_a, grid_w, grid_h};
  const level_source b0{nullptr, &grid_b, grid_w, grid_h};
  const level_source m0{nullptr, &grid_m, grid_w, grid_h};

  worker_pool pool(threads);
  std::vector<thread_rows> rows;
  rows.reserve(static_cast<size_t>(pool.size()));
  for (int32_t t = 0; t < pool.size(); ++t) rows.emplace_back(grid_w, channels);

  // Levels 1 .. levels-1 of the three pyramids, in one block.
  std::vector<plane_level> ga(static_cast<size_t>(levels));
  std::vector<plane_level> gb(static_cast<size_t>(levels));
  std::vector<plane_level> gm(static_cast<size_t>(levels));
  std::ptrdiff_t block_samples = 0;
  for (int32_t i = 1, w = grid_w, h = grid_h; i < levels; ++i) {
    w = (w + 1) / 2;
    h = (h + 1) / 2;
    const size_t kk = static_cast<size_t>(i);
    ga[kk] = level_shape(w, h, channels);
    gb[kk] = level_shape(w, h, channels);
    gm[kk] = level_shape(w, h, channels);
    block_samples += 3 * ga[kk].samples();
  }
  const level_block block(block_samples);
  float* next = block.data.get();
  for (std::vector<plane_level>* pyramid : {&ga, &gb, &gm}) {
    for (int32_t i = 1; i < levels; ++i) {
      plane_level& level = (*pyramid)[static_cast<size_t>(i)];
      level.data = next;
      next += level.samples();
    }
  }
  report(0.05f);

  // Level 1 of each pyramid, read from the bytes, is most of the reductions' work: one stage
  // each. The coarser levels of all three pyramids share stages.
  const float fractions[3] = {0.1f, 0.15f, 0.35f};
  const level_source* level0[3] = {&a0, &b0, &m0};
  std::vector<plane_level>* pyramids[3] = {&ga, &gb, &gm};
  for (int i = 0; i < 3; ++i) {
    plane_level* dst[1] = {&(*pyramids[i])[1]};
    reduce_levels(level0[i], dst, 1, channels, k, pool, rows);
    report(fractions[i]);
  }
  for (int32_t level = 2; level < levels; ++level) {
    const size_t kk = static_cast<size_t>(level);
    const level_source src[3] = {source_of(ga[kk - 1]), source_of(gb[kk - 1]),
                                 source_of(gm[kk - 1])};
    plane_level* dst[3] = {&ga[kk], &gb[kk], &gm[kk]};
    reduce_levels(src, dst, 3, channels, k, pool, rows);
  }

  // Top level: the Laplacian levels are copies of the Gaussian ones; the running image starts
  // as their mix, written over the mask's level.
  {
    const size_t top = static_cast<size_t>(levels - 1);
    const plane_level& m = gm[top];
    for (int32_t c = 0; c < channels; ++c) {
      for (int32_t y = 0; y < m.height; ++y) {
        mix_top_row(ga[top].row(c, y), gb[top].row(c, y), m.row(c, y), m.width, m.row(c, y));
        pad_row(m.row(c, y), m.width);
      }
    }
  }
  report(0.55f);

  // Levels top-1 .. 1: R_k = mix(GA_k - E(GA_k+1), GB_k - E(GB_k+1), GM_k) + E(R_k+1), written
  // over GM_k row by row; each output row reads only row y of level k and the rows of level
  // k+1 around y / 2.
  for (int32_t level = levels - 2; level >= 1; --level) {
    const size_t kk = static_cast<size_t>(level);
    const plane_level& a = ga[kk];
    const plane_level& b = gb[kk];
    const plane_level& m = gm[kk];
    const level_source coarse[3] = {source_of(ga[kk + 1]), source_of(gb[kk + 1]),
                                    source_of(gm[kk + 1])};
    const bands band_set = make_bands(m.height, std::ptrdiff_t{m.width} * channels, pool);
    pool.run(band_set.count, [&](int64_t band, int32_t thread) {
      thread_rows& t = rows[static_cast<size_t>(thread)];
      expand_window windows[4][3];
      for (int32_t y = band_set.begin(band); y < band_set.end(band); ++y) {
        for (int32_t c = 0; c < channels; ++c) {
          for (int i = 0; i < 3; ++i) {
            windows[c][i].expand(coarse[i], c, y, t, t.coarse[c][i], k, t.expanded[i]);
          }
          float* mrow = m.row(c, y);
          mix_collapse_row(a.row(c, y), t.expanded[0], b.row(c, y), t.expanded[1], mrow,
                           t.expanded[2], m.width, mrow);
          pad_row(mrow, m.width);
        }
      }
    });
  }
  report(0.65f);

  // Level 0, on the grid rows that the way back reads, straight into the output bytes. Where
  // the way back reads few enough of the grid's columns (a side just above 2^k + 1 reads about
  // half of them), only those are computed.
  const level_source coarse[3] = {source_of(ga[1]), source_of(gb[1]), source_of(gm[1])};
  const level_source* fine[3] = {&a0, &b0, &m0};
  const bool sparse_columns = std::ptrdiff_t{width} * 4 < std::ptrdiff_t{grid_w} * 3;
  // Source column of each output column through the grid: the identity for sides below 4096.
  std::vector<int32_t> back_map(static_cast<size_t>(width));
  bool identity = true;
  for (int32_t j = 0; j < width; ++j) {
    back_map[static_cast<size_t>(j)] = source_column[static_cast<size_t>(grid_column[j])];
    identity = identity && back_map[static_cast<size_t>(j)] == j;
  }
  const int32_t* back = identity ? nullptr : back_map.data();
  auto output_rows = [&](int32_t first, int32_t last) {
    const bands band_set = make_bands(last - first, std::ptrdiff_t{grid_w} * channels, pool);
    pool.run(band_set.count, [&](int64_t band, int32_t thread) {
      thread_rows& t = rows[static_cast<size_t>(thread)];
      expand_window windows[4][3];
      for (int32_t i = first + band_set.begin(band); i < first + band_set.end(band); ++i) {
        const int32_t y = grid_row[static_cast<size_t>(i)];
        uint8_t* out_row = output + static_cast<std::ptrdiff_t>(i) * stride;
        for (int32_t c = 0; c < channels; ++c) {
          const float* g[3];
          if (sparse_columns) {
            for (int j = 0; j < 3; ++j) {
              windows[c][j].expand_at(coarse[j], c, y, t, t.coarse[c][j], k, grid_column.data(),
                                      width, t.expanded[j]);
              g[j] = fine[j]->grid->read_row(c, y, width, back, t.fine[j], t);
            }
            mix_collapse_row(g[0], t.expanded[0], g[1], t.expanded[1], g[2], t.expanded[2], width,
                             t.result);
            row_to_bytes(t.result, width, t.bytes);
            spread_bytes(t.bytes, width, channels, out_row + c);
          } else {
            for (int j = 0; j < 3; ++j) {
              windows[c][j].expand(coarse[j], c, y, t, t.coarse[c][j], k, t.expanded[j]);
              g[j] = fine[j]->row(c, y, t.fine[j], t);
            }
            mix_collapse_row(g[0], t.expanded[0], g[1], t.expanded[1], g[2], t.expanded[2], grid_w,
                             t.result);
            row_to_bytes(t.result, grid_w, t.bytes);
            pick_bytes(t.bytes, grid_column.data(), width, channels, out_row + c);
          }
        }
      }
    });
  };
  const int32_t half = height / 2;
  output_rows(0, half);
  report(0.85f);
  output_rows(half, height);
  pool.check_started();
  report(0.95f);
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
      if (image.width >= 2) pad_row(row, image.width);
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
  for (int32_t t = 0; t < pool.size(); ++t) rows.emplace_back(src.width, src.channels);
  const level_source s = source_of(src);
  plane_level* d[1] = {&dst};
  reduce_levels(&s, d, 1, src.channels, make_kernel_table(), pool, rows);
  pool.check_started();
  image_create(result, dst.width, dst.height, dst.channels);
  interleaved_copy(dst, result);
  return result;
}

float_image& fast_expand_image(const float_image& source, float_image& result, int32_t threads) {
  const plane_level src = planar_copy(source);
  plane_level dst = make_level(2 * src.width - 1, 2 * src.height - 1, src.channels);
  worker_pool pool(threads);
  std::vector<thread_rows> rows;
  for (int32_t t = 0; t < pool.size(); ++t) rows.emplace_back(dst.width, src.channels);
  const kernel_table k = make_kernel_table();
  const level_source s = source_of(src);
  const bands b = make_bands(dst.height, std::ptrdiff_t{dst.width} * src.channels, pool);
  pool.run(b.count, [&](int64_t band, int32_t thread) {
    thread_rows& t = rows[static_cast<size_t>(thread)];
    expand_window windows[4];
    for (int32_t y = b.begin(band); y < b.end(band); ++y) {
      for (int32_t c = 0; c < src.channels; ++c) {
        windows[c].expand(s, c, y, t, t.coarse[c][0], k, dst.row(c, y));
      }
    }
  });
  pool.check_started();
  image_create(result, dst.width, dst.height, dst.channels);
  interleaved_copy(dst, result);
  return result;
}

}  // namespace sorvane::fast
