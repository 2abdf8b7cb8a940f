// Row kernels of the fast schedule, compiled once per SIMD target and picked at run time.
//
// Each kernel computes every output sample with exactly the operations, in exactly the order,
// of the literal operation it stands for; only neighbouring samples are computed side by side.
// The kernels write exactly `count` outputs and read nothing beyond the inputs they describe.
#ifndef SORVANE_ENGINE_FAST_ROW_KERNELS_H_
#define SORVANE_ENGINE_FAST_ROW_KERNELS_H_

#include <cstdint>
#include <vector>

namespace sorvane::fast {

// The 25 two-dimensional weights w(n) * w(m), row offset n outer, column offset m inner.
struct kernel_table {
  float w[25];
};
kernel_table make_kernel_table();

// REDUCE of one output row. even[n] and odd[n] hold source row 2y + n - 2 (n = 0..4), extended
// by the boundary rule, split by column parity: even[n][t] is column 2t - 2, odd[n][t] column
// 2t - 1. out[x] = sum over n, m of w(n) w(m) * source(2x + m, 2y + n), taps in order.
void reduce_row(const float* const even[5], const float* const odd[5], const kernel_table& k,
                int32_t count, float* out);

// EXPAND of one output row of 2 * coarse_width - 1 samples. rows[] hold the coarse rows that
// the output row reads, each extended by the boundary rule to columns -1..coarse_width
// (rows[r][0] is column -1): three rows (offsets -2, 0, 2) for an even output row, two
// (offsets -1, 1) for an odd one. Each output is its taps' weighted sum in order, times 4.
void expand_row(const float* const rows[3], bool odd_row, const kernel_table& k,
                int32_t coarse_width, float* out);

// EXPAND of one output row at the output columns columns[0 .. count) only, which grow by 1 or 2
// from one to the next; rows[] as for expand_row. Each sample has the bits that expand_row
// gives it, but for the sign of a zero result. The rows must stay readable for 64 floats past
// their end.
void expand_columns(const float* const rows[3], bool odd_row, const kernel_table& k,
                    const int32_t* columns, int32_t count, float* out);

// One collapse step of a level: r = ((ga - ea) * m + (gb - eb) * (1 - m)) + er, with the mix
// rounded exactly as the per-pixel channel-vector operations round it. out may be m.
void mix_collapse_row(const float* ga, const float* ea, const float* gb, const float* eb,
                      const float* m, const float* er, int32_t count, float* out);

// The mix of the top level, whose Laplacian levels are the Gaussian ones: ga * m + gb * (1 - m).
// out may be m.
void mix_top_row(const float* ga, const float* gb, const float* m, int32_t count, float* out);

// The boundary reflection across a whole row: out = 2 * e - m.
void reflect_row(const float* e, const float* m, int32_t count, float* out);

// Splits src[0 .. count) by index parity: even[t] = src[2t], odd[t] = src[2t + 1].
void split_even_odd(const float* src, int32_t count, float* even, float* odd);

// out[k][x] = float(src[x * channels + k]) * scale for x < count and every channel k: a row of
// bytes split into channels, each byte's exact value times scale in one rounding.
void convert_channels(const uint8_t* src, int32_t channels, int32_t count, float scale,
                      float* const out[4]);

// out[x] = src[map[x]] for x < count, where map starts anywhere and grows by 0 or 1 from one
// index to the next (the index map onto the grid). src must stay readable for 64 floats past
// the last index that map reaches.
void expand_by_map(const float* src, const int32_t* map, int32_t count, float* out);

// out[x] = the byte of row[x]: 255 above 255, 0 below 0 and for NaN, otherwise truncation.
void row_to_bytes(const float* row, int32_t count, uint8_t* out);

// The SIMD targets the kernels are compiled for (Highway target bits, best first), and the one
// that the kernels dispatch to now: the best of them that the CPU has and that
// hwy::SetSupportedTargetsForTest allows. For the tests, which must sweep exactly these.
std::vector<int64_t> compiled_targets();
int64_t dispatched_target();
// The float path's two edges. out[k][x] = src[x * channels + k] * scale for x < count and every
// channel k: a row of samples split into channels, each times scale in one rounding...
void convert_sample_channels(const float* src, int32_t channels, int32_t count, float scale,
                             float* const out[4]);
// ...and out[x] = sample_clamp(row[x]); out may be row.
void row_to_samples(const float* row, int32_t count, float* out);

// A column map that grows by one from each column to the next except at a few steps, as a list
// of runs: in the run that starts at column `first` (and ends where the next one starts),
// column x maps to x + shift.
struct column_run {
  int32_t first;
  int32_t shift;
};

// The runs of map[0 .. count); empty when there would be more than one per `min_length`
// columns, since short runs cost more than a pick of the columns one by one.
std::vector<column_run> column_runs(const int32_t* map, int32_t count, int32_t min_length);

// Level 0 of a pyramid read straight from a row of bytes, split by grid column parity: for the
// grid columns x < grid_width, whose source column x + shift the runs give, even[k][x / 2] (x
// even) or odd[k][x / 2] (x odd) = float(src[(x + shift) * channels + k]) * scale, every channel
// k. The convert_channels and pick_columns of split_row in one pass. The output rows must have
// room for 64 floats past their ends; src is read only inside its `source_width` pixels.
void split_byte_runs(const uint8_t* src, int32_t channels, int32_t source_width, float scale,
                     const column_run* runs, int32_t run_count, int32_t grid_width,
                     float* const even[4], float* const odd[4]);

// mix_collapse_row with the expansions read through runs: out[j] is mix_collapse_row's sample
// from ga[j], gb[j], m[j] and ea, eb, er at j + shift, for j < count. ea, eb and er must be
// readable up to count + the last run's shift, and out must not be any input.
void mix_collapse_runs(const float* ga, const float* ea, const float* gb, const float* eb,
                       const float* m, const float* er, const column_run* runs, int32_t run_count,
                       int32_t count, float* out);

// out[j] = src[columns[j]] for j < count, where the columns grow by 0, 1 or 2 from one to the
// next. src must stay readable for 64 floats past the last column.
void pick_columns(const float* src, const int32_t* columns, int32_t count, float* out);

// out[x * channels + k] = rows[k][x] for x < count and k < channels: channel rows of bytes
// interleaved into one row of pixels.
void interleave_bytes(const uint8_t* const rows[4], int32_t channels, int32_t count, uint8_t* out);
// out[x * channels + k] = the byte of rows[k][x] by row_to_bytes's rule: the byte conversion
// and the interleaving in one pass.
void rows_to_pixels(const float* const rows[4], int32_t channels, int32_t count, uint8_t* out);
// The same for rows of samples, the float path's output.
void interleave_samples(const float* const rows[4], int32_t channels, int32_t count, float* out);

}  // namespace sorvane::fast

#endif  // SORVANE_ENGINE_FAST_ROW_KERNELS_H_
