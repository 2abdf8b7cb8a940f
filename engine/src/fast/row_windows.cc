/*
 * Supplies the source rows that the pyramid's reduction and expansion filters read, one output row
 * at a time, and carves every buffer they need from one block per thread. A row comes either from
 * a stored plane or from the caller's samples through an index map, and rows beyond the top and
 * bottom are built by reflection. Each window remembers in its tags which source row each slot
 * holds, so advancing to the next output row loads only what is new. Tags and cached conversions
 * record row numbers alone, so a window must stay with one source, channel and set of buffers.
 */
#include "fast/row_windows.h"

#include <cstring>

#include "blend_rules.h"

namespace sorvane::fast {

namespace {

// Floats of one thread's rows: see the constructor for what each is.
size_t row_floats(size_t w, size_t c) {
  // Half a row extended by two columns on each side needs at most w / 2 + 3 floats: for w = 5,
  // nine samples split into five even and four odd.
  const size_t half = w / 2 + 4 + 64;  // with slack for vector loads past the end
  // The terms must add up to exactly what the constructor takes: the shared rows, ten split rows
  // and nine coarse rows per channel, the expanded and result rows, the fine rows, then the
  // converted rows. A row added there without a term here would run past the block.
  return 3 * w + 4 + c * (10 + 9) * half + (3 + c) * (w + 64) + 3 * w + 3 * c * (w + 64);
}

}  // namespace

std::ptrdiff_t thread_rows::bytes_for(int32_t width, int32_t channels) {
  const size_t w = static_cast<size_t>(width);
  const size_t c = static_cast<size_t>(channels);
  return static_cast<std::ptrdiff_t>(row_floats(w, c) * sizeof(float));
}

thread_rows::thread_rows(int32_t width, int32_t channels) {
  const size_t w = static_cast<size_t>(width);
  const size_t half = w / 2 + 4 + 64;
  const size_t c = static_cast<size_t>(channels);
  storage.reset(new float[row_floats(w, c)]);
  float* p = storage.get();
  auto take = [&p](size_t n) {
    float* q = p;
    p += n;
    return q;
  };
  // The reductions' rows and the way back's picks share their storage: the picks are made only
  // while the output rows are written, when nothing reads a level through the index map and so
  // nothing extends a row into these.
  float* shared = take(3 * w + 4);
  pad = shared;
  scratch_edge = shared + w + 4;
  scratch_mirror = shared + 2 * w + 4;
  // The three picks cover 3 * w floats, so they overlay pad and both scratch rows, and writing any
  // pick destroys what those held.
  for (size_t j = 0; j < 3; ++j) picked[j] = shared + j * w;
  for (size_t k = 0; k < c; ++k) {
    for (int n = 0; n < 5; ++n) {
      even[k][n] = take(half);
      odd[k][n] = take(half);
    }
    for (auto& image : coarse[k]) {
      for (float*& slot : image) slot = take(half);
    }
  }
  for (float*& row : expanded) row = take(w + 64);
  for (float*& row : fine) row = take(w);
  for (size_t k = 0; k < c; ++k) result[k] = take(w + 64);
  for (auto& image : converted) {
    for (size_t k = 0; k < c; ++k) image[k] = take(w + 64);
  }
}

// The cache key is the image slot and the source row, so consecutive grid rows that map to one
// source row, and all channels of it, share a conversion. The returned rows last only until
// another row of the same image is converted.
float* const* input_grid::converted(int32_t r, thread_rows& t) const {
  if (t.converted_row[image] != r) {
    if (samples != nullptr) {
      convert_sample_channels(samples + r * row_stride, channels, source_width, scale,
                              t.converted[image]);
    } else {
      convert_channels(bytes + r * row_stride, channels, source_width, scale, t.converted[image]);
    }
    t.converted_row[image] = r;
  }
  return t.converted[image];
}

void input_grid::row(int32_t c, int32_t y, int32_t width, float* out, thread_rows& t) const {
  // A one-channel source gives every channel its one row: the channel c of a repeated mask.
  expand_by_map(converted(source_row[y], t)[channels == 1 ? 0 : c], source_column, width, out);
}

void input_grid::split_row(int32_t c, int32_t y, int32_t width, float* even, float* odd,
                           thread_rows& t) const {
  const float* row = converted(source_row[y], t)[channels == 1 ? 0 : c];
  pick_columns(row, even_column, (width + 1) / 2, even);
  pick_columns(row, odd_column, width / 2, odd);
}

// Bypasses the converted rows and their tag, writing straight into the caller's split rows.
void input_grid::split_rows(int32_t y, int32_t width, int32_t level_channels, float* const even[4],
                            float* const odd[4]) const {
  split_byte_runs(bytes + source_row[y] * row_stride, channels, source_width, scale, runs,
                  run_count, width, even, odd);
  // A one-channel mask gives every channel its one row.
  for (int32_t k = channels; k < level_channels; ++k) {
    std::memcpy(even[k], even[0], static_cast<size_t>((width + 1) / 2) * sizeof(float));
    std::memcpy(odd[k], odd[0], static_cast<size_t>(width / 2) * sizeof(float));
  }
}

// With a null back_map the result points into the converted rows and out is left untouched, so
// callers must use the returned pointer, and before the next conversion for this image.
const float* input_grid::read_row(int32_t c, int32_t y, int32_t count, const int32_t* back_map,
                                  float* out, thread_rows& t) const {
  const float* row = converted(source_row[y], t)[channels == 1 ? 0 : c];
  if (back_map == nullptr) return row;
  for (int32_t j = 0; j < count; ++j) out[j] = row[back_map[j]];
  return out;
}

void extended_row(const level_source& s, int32_t c, int32_t y, int32_t pad, float* out,
                  thread_rows& t) {
  const int32_t w = s.width;
  const int32_t h = s.height;
  const bool inside = y >= 0 && y < h;
  const float* e = s.row(c, edge_index(y, h), t.scratch_edge, t);
  // From a grid, each row is copied into its own scratch buffer, so converting the mirror row
  // cannot overwrite the edge row.
  const float* m = inside ? e : s.row(c, mirror_index(y, h), t.scratch_mirror, t);
  if (inside) {
    std::memcpy(out + pad, e, static_cast<size_t>(w) * sizeof(float));
  } else {
    reflect_row(e, m, w, out + pad);
  }
  // Corners reflect once through the corner sample, using edge and mirror indices in both
  // directions, instead of extending the already reflected row. For an inside row m equals e,
  // which leaves the plain horizontal reflection.
  for (int32_t x = -pad; x < 0; ++x) {
    out[x + pad] = 2.0f * e[edge_index(x, w)] - m[mirror_index(x, w)];
  }
  for (int32_t x = w; x < w + pad; ++x) {
    out[x + pad] = 2.0f * e[edge_index(x, w)] - m[mirror_index(x, w)];
  }
}

void reduce_window::rows(const level_source& s, int32_t c, int32_t y, thread_rows& t,
                         const float* even[5], const float* odd[5]) {
  for (int32_t n = 0; n < 5; ++n) {
    // Five consecutive rows fall in five different slots. Output row 3 reads rows 4 to 8 in slots
    // 4, 0, 1, 2, 3; row 4 then reads 6 to 10 and loads only 9 and 10, over rows 4 and 5.
    const int32_t r = 2 * y + n - 2;
    load(s, c, r, t);
    even[n] = t.even[c][(r + 10) % 5];
    odd[n] = t.odd[c][(r + 10) % 5];
  }
}

void reduce_window::load(const level_source& s, int32_t c, int32_t r, thread_rows& t) {
  // Adding 10 keeps the remainder non-negative for the rows -2 and -1 above the image.
  const int32_t slot = (r + 10) % 5;
  if (tag[slot] != r) {
    fill(s, c, r, t, t.even[c][slot], t.odd[c][slot]);
    tag[slot] = r;
  }
}

void reduce_window::load_channels(reduce_window* windows, const level_source& s, int32_t channels,
                                  int32_t r, thread_rows& t) {
  // Rows outside the image need two source rows and a reflection, so they take the per-channel
  // path, as do planes and grids without runs.
  if (s.grid == nullptr || !s.grid->splits_bytes() || r < 0 || r >= s.height) {
    for (int32_t c = 0; c < channels; ++c) windows[c].load(s, c, r, t);
    return;
  }
  const int32_t slot = (r + 10) % 5;
  bool loaded = true;
  // One channel with a stale tag is enough to reload the row for all of them.
  for (int32_t c = 0; c < channels; ++c) loaded = loaded && windows[c].tag[slot] == r;
  if (loaded) return;
  float* even[4] = {};
  float* odd[4] = {};
  for (int32_t c = 0; c < channels; ++c) {
    // Index 0 of each half is kept for columns -2 and -1, which extend_split fills afterwards.
    even[c] = t.even[c][slot] + 1;
    odd[c] = t.odd[c][slot] + 1;
  }
  s.grid->split_rows(r, s.width, channels, even, odd);
  for (int32_t c = 0; c < channels; ++c) {
    extend_split(t.even[c][slot], t.odd[c][slot], s.width);
    windows[c].tag[slot] = r;
  }
}

void reduce_window::fill(const level_source& s, int32_t c, int32_t r, thread_rows& t, float* even,
                         float* odd) {
  const int32_t w = s.width;
  if (r < 0 || r >= s.height) {
    extended_row(s, c, r, 2, t.pad, t);
    split_even_odd(t.pad, w + 4, even, odd);
    return;
  }
  // Inside rows are split straight from the level (or the bytes); then the four columns beyond
  // the sides, from the split samples: column x sits at even[x / 2 + 1] or odd[(x + 1) / 2].
  if (s.grid != nullptr) {
    s.grid->split_row(c, r, w, even + 1, odd + 1, t);
  } else {
    split_even_odd(s.plane->row(c, r), w, even + 1, odd + 1);
  }
  extend_split(even, odd, w);
}

void reduce_window::extend_split(float* even, float* odd, int32_t w) {
  auto at = [&](int32_t x) { return (x & 1) == 0 ? even[x / 2 + 1] : odd[(x + 1) / 2]; };
  auto extended = [&](int32_t x) { return 2.0f * at(edge_index(x, w)) - at(mirror_index(x, w)); };
  auto put = [&](int32_t x, float v) {
    // Shifting by 2 makes the leftmost column index 0. For w = 5, columns -2, -1, 5 and 6 go to
    // even[0], odd[0], odd[3] and even[4].
    const int32_t p = x + 2;
    ((p & 1) == 0 ? even : odd)[p / 2] = v;
  };
  // All four from the inside samples before any is stored: a store may land on a slot that
  // another one reads.
  const float beyond[4] = {extended(-2), extended(-1), extended(w), extended(w + 1)};
  put(-2, beyond[0]);
  put(-1, beyond[1]);
  put(w, beyond[2]);
  put(w + 1, beyond[3]);
}

void expand_window::expand(const level_source& s, int32_t c, int32_t y, thread_rows& t,
                           float* const slots[3], const kernel_table& k, float* out) {
  // An odd output row leaves the third pointer null, as it reads two coarse rows.
  const float* rows[3] = {};
  const bool odd_row = coarse_rows(s, c, y, t, slots, rows);
  expand_row(rows, odd_row, k, s.width, out);
}

void expand_window::expand_at(const level_source& s, int32_t c, int32_t y, thread_rows& t,
                              float* const slots[3], const kernel_table& k, const int32_t* columns,
                              int32_t count, float* out) {
  const float* rows[3] = {};
  const bool odd_row = coarse_rows(s, c, y, t, slots, rows);
  expand_columns(rows, odd_row, k, columns, count, out);
}

bool expand_window::coarse_rows(const level_source& s, int32_t c, int32_t y, thread_rows& t,
                                float* const slots[3], const float* rows[3]) {
  const bool odd_row = (y & 1) != 0;
  // Output row 6 reads coarse rows 2, 3 and 4, and row 7 reads 3 and 4. Row 0 starts at -1, which
  // the + 3 below maps to slot 2.
  const int32_t first = odd_row ? (y - 1) / 2 : y / 2 - 1;
  const int32_t count = odd_row ? 2 : 3;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t r = first + i;
    if (s.plane != nullptr && r >= 0 && r < s.height) {
      // Stepping back one float puts column -1 at index 0, the layout the slots get from a pad of
      // 1. The plane's side samples must therefore be filled before it is expanded.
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

}  // namespace sorvane::fast
