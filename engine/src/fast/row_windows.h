// How the fast schedule reads its levels row by row: planar levels, level 0 read from the
// caller's bytes, the boundary extension of whole rows, and the windows of source rows that
// the reduction and the expansion keep while the next output rows still read them.
#ifndef SORVANE_ENGINE_FAST_ROW_WINDOWS_H_
#define SORVANE_ENGINE_FAST_ROW_WINDOWS_H_

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fast/row_kernels.h"

namespace sorvane::fast {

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
  float* result[4] = {};                    // per channel, a level-0 row of the collapse
  float* picked[3] = {};                    // expansions at the way back's columns (over pad and
                                            // the scratch rows)
  float* converted[3][4] = {};              // per image, the channels of one source row of bytes
  int32_t converted_row[3] = {-1, -1, -1};  // the source row they hold

  thread_rows(int32_t width, int32_t channels);

  // Bytes that the rows of one thread take for levels up to `width` wide.
  static std::ptrdiff_t bytes_for(int32_t width, int32_t channels);
};

// Level 0 of a Gaussian pyramid, read from the caller's bytes: grid sample (x, y, c) is
// float(byte at (source column of x, source row of y, c)) * scale, one rounding, as the
// resampling onto the grid makes it. On the float path the caller's samples are read instead,
// each times scale, the only step in which the two paths' level 0 differs.
struct input_grid {
  const uint8_t* bytes = nullptr;
  std::ptrdiff_t row_stride = 0;  // samples per source row
  // Channels of the source: the image's, or 1 for a mask whose one channel weights them all.
  int32_t channels = 0;
  int32_t source_width = 0;
  const int32_t* source_column = nullptr;  // per grid column
  const int32_t* even_column = nullptr;    // per even grid column 2t, its source column
  const int32_t* odd_column = nullptr;     // per odd grid column 2t + 1
  const int32_t* source_row = nullptr;     // per grid row
  float scale = 1.0f;
  int32_t image = 0;               // which of the thread's conversion slots it uses
  const float* samples = nullptr;  // the float path's input, read in place of `bytes`
  // source_column as runs of one shift, where it has few enough; otherwise none.
  const column_run* runs = nullptr;
  int32_t run_count = 0;

  // Whether split_rows may read this grid: bytes with the column map as runs.
  bool splits_bytes() const { return bytes != nullptr && runs != nullptr; }

  // Grid row y split by column parity as split_row splits it, for the `level_channels`
  // channels of the level at once, straight from the bytes (splits_bytes() only).
  void split_rows(int32_t y, int32_t width, int32_t level_channels, float* const even[4],
                  float* const odd[4]) const;

  // Grid row y of channel c (`width` samples) into out.
  void row(int32_t c, int32_t y, int32_t width, float* out, thread_rows& t) const;

  // Row y at the grid columns that the way back reads, out[j] = sample (grid column of j, y):
  // source column back_map[j], or j itself when back_map is null.
  const float* read_row(int32_t c, int32_t y, int32_t count, const int32_t* back_map, float* out,
                        thread_rows& t) const;

  // Grid row y of channel c split by column parity, as split_even_odd splits row(): even[t] =
  // sample 2t, odd[t] = sample 2t + 1, straight from the converted bytes.
  void split_row(int32_t c, int32_t y, int32_t width, float* even, float* odd,
                 thread_rows& t) const;

  // The channels of source row r, converted once for all of them.
  float* const* converted(int32_t r, thread_rows& t) const;
};

// A level that the filters read: a stored plane, or level 0 through the index map.
struct level_source {
  const plane_level* plane = nullptr;
  const input_grid* grid = nullptr;
  int32_t width = 0;
  int32_t height = 0;

  // Row y of channel c: a pointer into the plane, or computed into scratch.
  const float* row(int32_t c, int32_t y, float* scratch, thread_rows& t) const {
    if (plane != nullptr) return plane->row(c, y);
    grid->row(c, y, width, scratch, t);
    return scratch;
  }
};

inline level_source source_of(const plane_level& level) {
  return level_source{&level, nullptr, level.width, level.height};
}

// out[x + pad] = the boundary-extended sample (x, y) of channel c, for x = -pad .. width+pad-1:
// a copy inside, 2 * edge - mirror outside, with the edge and mirror indices of the extended
// fetch.
void extended_row(const level_source& s, int32_t c, int32_t y, int32_t pad, float* out,
                  thread_rows& t);

// The reduction's five source rows of one channel, each extended and split once and kept while
// the next output rows still read it.
struct reduce_window {
  int32_t tag[5] = {INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN};

  // The split rows 2y - 2 .. 2y + 2 that output row y reads, loaded where they are not yet.
  void rows(const level_source& s, int32_t c, int32_t y, thread_rows& t, const float* even[5],
            const float* odd[5]);

  // Source row r of channel c into its slot, unless it is there already.
  void load(const level_source& s, int32_t c, int32_t r, thread_rows& t);

  // Source row r of every channel into its slot of windows[c], unless it is there already;
  // a row of bytes is converted and split once for all channels.
  static void load_channels(reduce_window* windows, const level_source& s, int32_t channels,
                            int32_t r, thread_rows& t);

  // even[t] = extended sample 2t - 2 of row r, odd[t] = sample 2t - 1.
  static void fill(const level_source& s, int32_t c, int32_t r, thread_rows& t, float* even,
                   float* odd);

  // The four columns beyond the sides of an inside row of width w whose samples 0 .. w-1 are
  // split in place (even[t + 1] = sample 2t, odd[t + 1] = sample 2t + 1).
  static void extend_split(float* even, float* odd, int32_t w);
};

// The expansion's coarse rows of one channel of one image, kept like the reduction's.
struct expand_window {
  int32_t tag[3] = {INT_MIN, INT_MIN, INT_MIN};

  // Row y of the expansion of s (2 s.width - 1 samples) into out.
  void expand(const level_source& s, int32_t c, int32_t y, thread_rows& t, float* const slots[3],
              const kernel_table& k, float* out);

  // The same row of the expansion at the output columns columns[0 .. count) only.
  void expand_at(const level_source& s, int32_t c, int32_t y, thread_rows& t, float* const slots[3],
                 const kernel_table& k, const int32_t* columns, int32_t count, float* out);

  // The coarse rows that output row y reads, extended; returns whether y is odd.
  bool coarse_rows(const level_source& s, int32_t c, int32_t y, thread_rows& t,
                   float* const slots[3], const float* rows[3]);
};

}  // namespace sorvane::fast

#endif  // SORVANE_ENGINE_FAST_ROW_WINDOWS_H_
