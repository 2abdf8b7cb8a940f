// The fast schedule. What each sample is stays exactly as the literal operations define it; only
// the order in which samples are produced, and what is kept, change:
// - levels are planar (one plane per channel), so every kernel works on plain float rows;
// - level 0 of the three Gaussian pyramids is never stored: its rows are read from the caller's
//   bytes through the index map when they are needed;
// - the Laplacian levels and their mix are never stored either: the collapse forms them row by
//   row from Gaussian levels k and k+1, and writes the running image over the mask's level k,
//   whose samples it has just read;
// - level 0 of the collapse is computed only on the grid rows that the way back reads, and goes
//   straight into the output: bytes, or on the float path samples, one row per channel and
//   then interleaved into pixels.
// Peak heap: levels 1 and up of three Gaussian pyramids (about 4 bytes per grid sample) plus a
// few rows per thread.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include "blend_rules.h"
#include "fast/fast_engine.h"
#include "fast/levels.h"
#include "fast/row_kernels.h"
#include "fast/row_windows.h"
#include "fast/schedule.h"
#include "fast/worker_pool.h"

namespace sorvane::fast {
namespace {

std::vector<int32_t> index_map(int32_t from, int32_t to) {
  std::vector<int32_t> map(static_cast<size_t>(from));
  for (int32_t i = 0; i < from; ++i) map[static_cast<size_t>(i)] = grid_index_map(i, from, to);
  return map;
}

// What one blend computes on: the sizes, the index maps between the image and the grid, and
// level 0 of the three pyramids as readers of the caller's bytes.
struct blend_plan {
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 0;
  int32_t grid_width = 0;
  int32_t grid_height = 0;
  int32_t levels = 0;
  kernel_table k{};
  std::vector<int32_t> source_column;  // per grid column, the image column it samples
  std::vector<int32_t> even_column;    // source_column at the even grid columns
  std::vector<int32_t> odd_column;     // at the odd ones
  std::vector<int32_t> source_row;     // per grid row
  std::vector<int32_t> grid_column;    // per image column, the grid column the way back reads
  std::vector<int32_t> grid_row;       // per image row
  // source_column and grid_column as runs of one shift, where the maps are near the identity
  // (a side just below 2^k + 1); empty otherwise. With them level 0 is converted and split in
  // one pass, and the way back reads the expansions at their columns without picking them.
  std::vector<column_run> source_runs;
  std::vector<column_run> back_runs;
  // Per image column, the source column that it reads through the grid, or null where that is
  // the column itself (every side below 4096).
  std::vector<int32_t> back_map;
  const int32_t* back = nullptr;
  bool sparse_columns = false;
  std::ptrdiff_t stride = 0;  // samples per image row
  void* output = nullptr;     // bytes, or on the float path floats
  input_grid grids[3];

  level_source level0(int32_t image) const {
    return level_source{nullptr, &grids[image], grid_width, grid_height};
  }
};

// Where level 0 of an image is read from: the caller's bytes, or on the float path its samples.
void set_source(input_grid& grid, const uint8_t* bytes) { grid.bytes = bytes; }
void set_source(input_grid& grid, const float* samples) { grid.samples = samples; }

// Plans the levels: sizes, index maps and the readers of level 0. `levels` is the count asked
// for (0 for all); `mask_channels` 1 for a one-channel mask, otherwise the images' count.
template <typename Sample>
blend_plan plan_levels(int32_t width, int32_t height, int32_t channels, const Sample* image1,
                       const Sample* image2, const Sample* mask, Sample* output, int32_t levels,
                       int32_t mask_channels) {
  blend_plan p;
  p.width = width;
  p.height = height;
  p.channels = channels;
  p.grid_width = grid_size(width);
  p.grid_height = grid_size(height);
  p.levels = blend_level_count(width, height);
  if (levels > 0 && levels < p.levels) p.levels = levels;
  p.k = make_kernel_table();
  p.source_column = index_map(p.grid_width, width);
  for (size_t x = 0; x < p.source_column.size(); ++x) {
    (x % 2 == 0 ? p.even_column : p.odd_column).push_back(p.source_column[x]);
  }
  p.source_row = index_map(p.grid_height, height);
  p.grid_column = index_map(width, p.grid_width);
  p.grid_row = index_map(height, p.grid_height);
  p.source_runs = column_runs(p.source_column.data(), p.grid_width, SCHEDULE.min_run_columns);
  p.back_runs = column_runs(p.grid_column.data(), width, SCHEDULE.min_run_columns);
  p.back_map.resize(static_cast<size_t>(width));
  bool identity = true;
  for (size_t j = 0; j < p.back_map.size(); ++j) {
    p.back_map[j] = p.source_column[static_cast<size_t>(p.grid_column[j])];
    identity = identity && p.back_map[j] == static_cast<int32_t>(j);
  }
  p.back = identity ? nullptr : p.back_map.data();
  p.sparse_columns = SCHEDULE.sparse_columns(width, p.grid_width);
  p.stride = static_cast<std::ptrdiff_t>(width) * channels;
  p.output = output;
  const Sample* sources[3] = {image1, image2, mask};
  const float scales[3] = {1.0f, 1.0f, MASK_SCALE};
  for (int32_t i = 0; i < 3; ++i) {
    input_grid& g = p.grids[i];
    g.channels = i == MASK && mask_channels == 1 ? 1 : channels;
    g.row_stride = std::ptrdiff_t{width} * g.channels;
    g.source_width = width;
    g.source_column = p.source_column.data();
    g.even_column = p.even_column.data();
    g.odd_column = p.odd_column.data();
    g.source_row = p.source_row.data();
    g.scale = scales[i];
    g.image = i;
    g.runs = p.source_runs.empty() ? nullptr : p.source_runs.data();
    g.run_count = static_cast<int32_t>(p.source_runs.size());
    set_source(g, sources[i]);
  }
  return p;
}

// What one blend holds: its pool, each thread's rows, and the stored levels.
struct blend_memory {
  worker_pool pool;
  std::vector<thread_rows> rows;
  pyramid_levels levels;

  blend_memory(const blend_plan& p, int32_t threads)
      : pool(threads),
        rows(make_rows(pool.size(), p.grid_width, p.channels)),
        levels(p.grid_width, p.grid_height, p.channels, p.levels) {}

  plane_level& level(int32_t image, int32_t k) {
    return levels.gaussian[image][static_cast<size_t>(k)];
  }

  static std::vector<thread_rows> make_rows(int32_t threads, int32_t width, int32_t channels) {
    std::vector<thread_rows> rows;
    rows.reserve(static_cast<size_t>(threads));
    for (int32_t t = 0; t < threads; ++t) rows.emplace_back(width, channels);
    return rows;
  }
};

// Level 1 of each pyramid, read from the bytes: most of the reductions' work. The three share
// one stage, whose tasks balance better than three stages' and which waits once for the
// slowest thread instead of three times; its three progress points follow it. A one-level
// blend has none, but reports the same progress.
void reduce_level0(const blend_plan& p, blend_memory& m, progress_steps& progress) {
  if (p.levels > 1) {
    const level_source src[3] = {p.level0(IMAGE1), p.level0(IMAGE2), p.level0(MASK)};
    plane_level* dst[3] = {&m.level(IMAGE1, 1), &m.level(IMAGE2, 1), &m.level(MASK, 1)};
    reduce_levels(src, dst, 3, p.channels, p.k, m.pool, m.rows);
  }
  for (int i = 0; i < 3; ++i) progress.step();
}

// Levels 2 and up: the three pyramids share each level's stage.
void reduce_upper_levels(const blend_plan& p, blend_memory& m) {
  for (int32_t k = 2; k < p.levels; ++k) {
    const level_source src[3] = {source_of(m.level(IMAGE1, k - 1)),
                                 source_of(m.level(IMAGE2, k - 1)),
                                 source_of(m.level(MASK, k - 1))};
    plane_level* dst[3] = {&m.level(IMAGE1, k), &m.level(IMAGE2, k), &m.level(MASK, k)};
    reduce_levels(src, dst, 3, p.channels, p.k, m.pool, m.rows);
  }
}

// The top level: the Laplacian levels are copies of the Gaussian ones; the running image starts
// as their mix, written over the mask's level. With one level the top is level 0, mixed as the
// output rows are written.
void mix_top(const blend_plan& p, blend_memory& m) {
  if (p.levels == 1) return;
  const int32_t top = p.levels - 1;
  const plane_level& a = m.level(IMAGE1, top);
  const plane_level& b = m.level(IMAGE2, top);
  const plane_level& r = m.level(MASK, top);
  for (int32_t c = 0; c < p.channels; ++c) {
    for (int32_t y = 0; y < r.height; ++y) {
      mix_top_row(a.row(c, y), b.row(c, y), r.row(c, y), r.width, r.row(c, y));
      pad_row(r.row(c, y), r.width);
    }
  }
}

// Level k (top-1 .. 1): R_k = mix(GA_k - E(GA_k+1), GB_k - E(GB_k+1), GM_k) + E(R_k+1), written
// over GM_k row by row; each output row reads only row y of level k and the rows of level k+1
// around y / 2.
void collapse_level(const blend_plan& p, blend_memory& m, int32_t k) {
  const plane_level& a = m.level(IMAGE1, k);
  const plane_level& b = m.level(IMAGE2, k);
  const plane_level& r = m.level(MASK, k);
  const level_source coarse[3] = {source_of(m.level(IMAGE1, k + 1)),
                                  source_of(m.level(IMAGE2, k + 1)),
                                  source_of(m.level(MASK, k + 1))};
  // Each row expands and mixes three images: they count in the stage's size, as a reduction's
  // three images do.
  const bands band_set =
      make_bands(r.height, std::ptrdiff_t{r.width} * p.channels * 3, m.pool.size());
  m.pool.run(band_set.count, [&](int64_t band, int32_t thread) {
    thread_rows& t = m.rows[static_cast<size_t>(thread)];
    expand_window windows[4][3];
    for (int32_t y = band_set.begin(band); y < band_set.end(band); ++y) {
      for (int32_t c = 0; c < p.channels; ++c) {
        for (int i = 0; i < 3; ++i) {
          windows[c][i].expand(coarse[i], c, y, t, t.coarse[c][i], p.k, t.expanded[i]);
        }
        float* row = r.row(c, y);
        mix_collapse_row(a.row(c, y), t.expanded[0], b.row(c, y), t.expanded[1], row, t.expanded[2],
                         r.width, row);
        pad_row(row, r.width);
      }
    }
  });
}

// The one step in which the two paths' output differs: the collapse's rows of one output row,
// one per channel, into the output's pixels, as bytes (sample_to_byte) or as samples
// (sample_clamp).
void finish_pixels(float* const rows[4], int32_t channels, int32_t count, uint8_t* out) {
  rows_to_pixels(rows, channels, count, out);
}
void finish_pixels(float* const rows[4], int32_t channels, int32_t count, float* out) {
  for (int32_t c = 0; c < channels; ++c) row_to_samples(rows[c], count, rows[c]);
  interleave_samples(rows, channels, count, out);
}

// The coarse levels that level 0's collapse expands: level 1 of each pyramid, the mask's
// holding the running image. A one-level blend has none.
struct level1_sources {
  level_source coarse[3];
  explicit level1_sources(blend_memory& m) {
    if (m.levels.gaussian[MASK].size() < 2) return;
    for (int32_t image : {IMAGE1, IMAGE2, MASK}) coarse[image] = source_of(m.level(image, 1));
  }
};

// How level 0 reads the expansions at the way back's columns: computed on the whole grid row
// and read in place through the runs, or picked; or computed at those columns only.
enum class back_columns { runs, picked, computed };

back_columns back_columns_of(const blend_plan& p) {
  if (p.sparse_columns) return back_columns::computed;
  return p.back_runs.empty() ? back_columns::picked : back_columns::runs;
}

// Channel c of output row i into the thread's collapse row of that channel: the expansions of
// level 1 and the level-0 rows at the way back's columns, and their mix at those columns only.
void write_row(const blend_plan& p, const level1_sources& s, back_columns mode, int32_t i,
               int32_t c, expand_window windows[3], thread_rows& t) {
  const int32_t y = p.grid_row[static_cast<size_t>(i)];
  const float* g[3];
  const float* e[3];
  for (int32_t j = 0; j < 3; ++j) {
    if (mode == back_columns::computed) {
      windows[j].expand_at(s.coarse[j], c, y, t, t.coarse[c][j], p.k, p.grid_column.data(), p.width,
                           t.expanded[j]);
      e[j] = t.expanded[j];
    } else {
      windows[j].expand(s.coarse[j], c, y, t, t.coarse[c][j], p.k, t.expanded[j]);
      if (mode == back_columns::picked) {
        pick_columns(t.expanded[j], p.grid_column.data(), p.width, t.picked[j]);
      }
      e[j] = mode == back_columns::picked ? t.picked[j] : t.expanded[j];
    }
    g[j] = p.grids[j].read_row(c, y, p.width, p.back, t.fine[j], t);
  }
  if (mode == back_columns::runs) {
    mix_collapse_runs(g[0], e[0], g[1], e[1], g[2], e[2], p.back_runs.data(),
                      static_cast<int32_t>(p.back_runs.size()), p.width, t.result[c]);
  } else {
    mix_collapse_row(g[0], e[0], g[1], e[1], g[2], e[2], p.width, t.result[c]);
  }
}

// Channel c of output row i of a one-level blend into the thread's collapse row of that channel:
// the mix of level 0 itself, at the way back's columns.
void write_row_top(const blend_plan& p, int32_t i, int32_t c, thread_rows& t) {
  const int32_t y = p.grid_row[static_cast<size_t>(i)];
  const float* g[3];
  for (int32_t j = 0; j < 3; ++j) g[j] = p.grids[j].read_row(c, y, p.width, p.back, t.fine[j], t);
  mix_top_row(g[0], g[1], g[2], p.width, t.result[c]);
}

// Output rows first .. last-1: level 0 of the collapse on the grid rows that the way back reads,
// straight into the output. `final_stage` for the blend's last stage, after which the workers
// end.
template <typename Sample>
void write_output_rows(const blend_plan& p, blend_memory& m, int32_t first, int32_t last,
                       bool final_stage) {
  const level1_sources sources(m);
  const bands band_set =
      make_bands(last - first, std::ptrdiff_t{p.grid_width} * p.channels * 3, m.pool.size());
  const back_columns mode = back_columns_of(p);
  const auto write_band = [&](int64_t band, int32_t thread) {
    thread_rows& t = m.rows[static_cast<size_t>(thread)];
    expand_window windows[4][3];
    for (int32_t i = first + band_set.begin(band); i < first + band_set.end(band); ++i) {
      for (int32_t c = 0; c < p.channels; ++c) {
        if (p.levels == 1) {
          write_row_top(p, i, c, t);
        } else {
          write_row(p, sources, mode, i, c, windows[c], t);
        }
      }
      finish_pixels(t.result, p.channels, p.width,
                    static_cast<Sample*>(p.output) + static_cast<std::ptrdiff_t>(i) * p.stride);
    }
  };
  if (final_stage) {
    m.pool.run_last(band_set.count, write_band);
  } else {
    m.pool.run(band_set.count, write_band);
  }
}

// The blend of bytes or of samples: one schedule, the two differing only at its edges.
template <typename Sample>
Sample* blend_fast(int32_t width, int32_t height, int32_t channels, const Sample* image1,
                   const Sample* image2, const Sample* mask, Sample* output, progress_fn progress,
                   int32_t threads, int32_t levels, int32_t mask_channels) {
  progress_steps steps(progress);
  steps.step();
  const blend_plan plan =
      plan_levels(width, height, channels, image1, image2, mask, output, levels, mask_channels);
  blend_memory memory(plan, threads);
  steps.step();
  reduce_level0(plan, memory, steps);
  reduce_upper_levels(plan, memory);
  mix_top(plan, memory);
  steps.step();
  for (int32_t k = plan.levels - 2; k >= 1; --k) collapse_level(plan, memory, k);
  steps.step();
  const int32_t split = fast_schedule::output_split(height);
  write_output_rows<Sample>(plan, memory, 0, split, false);
  steps.step();
  write_output_rows<Sample>(plan, memory, split, height, true);
  memory.pool.check_started();
  memory.pool.join();
  steps.step();
  steps.step();
  return output;
}

}  // namespace

int32_t thread_count(int32_t requested, int32_t width, int32_t height, int32_t channels) {
  const int32_t wanted =
      std::min(requested > 0 ? requested : available_cpus(), SCHEDULE.max_threads);
  const int32_t grid_w = grid_size(width);
  const int32_t grid_h = grid_size(height);
  const std::ptrdiff_t levels =
      pyramid_levels::block_samples(grid_w, grid_h, channels, blend_level_count(width, height));
  return useful_threads(wanted, std::ptrdiff_t{grid_w} * grid_h * channels,
                        levels * static_cast<std::ptrdiff_t>(sizeof(float)),
                        thread_rows::bytes_for(grid_w, channels));
}

bool literal_requested(const blend_options& options) {
  if (options.literal) return true;
  const char* scalar = std::getenv("SORVANE_SCALAR");
  return scalar != nullptr && std::strcmp(scalar, "1") == 0;
}

uint8_t* pyramid_blend_fast(int32_t width, int32_t height, int32_t channels, const uint8_t* image1,
                            const uint8_t* image2, const uint8_t* mask, uint8_t* output,
                            progress_fn progress, int32_t threads, int32_t levels,
                            int32_t mask_channels) {
  return blend_fast(width, height, channels, image1, image2, mask, output, progress, threads,
                    levels, mask_channels);
}

float* pyramid_blend_fast(int32_t width, int32_t height, int32_t channels, const float* image1,
                          const float* image2, const float* mask, float* output,
                          progress_fn progress, int32_t threads, int32_t levels,
                          int32_t mask_channels) {
  return blend_fast(width, height, channels, image1, image2, mask, output, progress, threads,
                    levels, mask_channels);
}

}  // namespace sorvane::fast
