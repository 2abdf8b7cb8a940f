// How the fast schedule splits its work over rows, bands and threads. Nothing here changes a
// byte of the result; each choice carries the figure that chose it.
#ifndef SORVANE_ENGINE_FAST_SCHEDULE_H_
#define SORVANE_ENGINE_FAST_SCHEDULE_H_

#include <cstddef>
#include <cstdint>

namespace sorvane::fast {

// Figures measured on the development machine, a shared 15-CPU virtual machine (AMD EPYC,
// AVX-512), from interleaved runs; where a choice was within the run-to-run spread, it says so.
struct fast_schedule {
  // A stage's rows go to the pool in bands of about this many samples (rows x channels x
  // images), at most bands_per_thread per thread: each band restarts its row windows, so
  // bands are not made small, and a few per thread balance threads that the system
  // preempts. 2^12, 2^14 and 2^16 samples with 2, 4 and 8 bands per thread gave 8-thread
  // blends of 1000 x 1000 RGB within the spread of the runs (7.3 to 12 ms, a loaded machine).
  std::ptrdiff_t band_samples = std::ptrdiff_t{1} << 14;
  int32_t bands_per_thread = 4;
  // A stage of fewer samples (rows x channels x images) runs as one band on the calling
  // thread, without waking the pool: the reductions and collapses of the small levels take
  // less than a wake-up. Running the small reductions on the calling thread took an 8-thread
  // 1000 x 1000 RGB blend from 7.7 to 6.3 ms. 2^16 makes levels 4 and up of 1000 x 1000 RGB
  // such stages; the reduction of level 3 (150 k samples) took 0.64 to 0.75 ms on the calling
  // thread and 0.30 to 0.33 ms handed out to 8 threads, on a loaded machine.
  std::ptrdiff_t pool_stage_samples = std::ptrdiff_t{1} << 16;
  // Threads: one per CPU by default, never more than max_threads, and, whether the count is
  // the default or asked for, at most one per this many grid samples: a 64 x 64 blend took
  // 0.24 ms on one thread and 1.58 ms on eight.
  std::ptrdiff_t samples_per_thread = std::ptrdiff_t{1} << 16;
  int32_t max_threads = 256;
  // Each thread has rows of its own for the grid's whole width: the threads beyond the first
  // may take at most 1 / thread_rows_share of what one thread's blend takes (its levels and
  // rows), so that very wide, short images do not multiply their peak memory by the thread
  // count (a 1,000,000 x 4 RGB blend took 311 MB on one thread and 1.1 GB on 15). An eighth
  // still lets a 1000 x 1000 RGB blend have its eight threads.
  int32_t thread_rows_share = 8;
  // Level 0 is expanded and mixed at the grid columns that the way back reads only, when they
  // are fewer than sparse_numerator / sparse_denominator of the grid's columns. Since the dense
  // path mixes at the picked columns only, it is as fast at half of the columns (1026 x 1026
  // RGB on one thread: 49 and 57 ms dense, 47 and 58 ms column-wise), faster at 0.63 (1300 x
  // 1300: 55 to 69 ms against 64 to 73, ahead in five runs of five) and even at 0.73 (1500 x
  // 1500: ahead in three runs of five); so only sides just above 2^k + 1 keep the column-wise
  // expansion.
  int32_t sparse_numerator = 11;
  int32_t sparse_denominator = 20;
  // A column map between the image and the grid is read as runs of one shift (level 0 split
  // straight from the bytes, the way back without a pick) when its runs are at least this
  // long on average: 1000 x 1000 RGB has 26 runs of 39 to 41 grid columns.
  int32_t min_run_columns = 32;

  // Whether level 0 is computed at the way back's columns only.
  bool sparse_columns(int32_t width, int32_t grid_width) const {
    return std::ptrdiff_t{width} * sparse_denominator <
           std::ptrdiff_t{grid_width} * sparse_numerator;
  }
  // The output rows run as two stages, split at this row, with a progress report between them.
  static int32_t output_split(int32_t height) { return height / 2; }
};

inline constexpr fast_schedule SCHEDULE{};

// `rows` rows split into `count` bands of consecutive rows.
struct bands {
  int64_t count;
  int32_t rows;
  int32_t begin(int64_t band) const { return static_cast<int32_t>(band * rows / count); }
  int32_t end(int64_t band) const { return static_cast<int32_t>((band + 1) * rows / count); }
};

// Threads worth using, at most `wanted`, for a blend of `grid_samples` grid samples whose
// stored levels take `level_bytes` and each thread's rows `row_bytes` (row_bytes > 0).
int32_t useful_threads(int32_t wanted, std::ptrdiff_t grid_samples, std::ptrdiff_t level_bytes,
                       std::ptrdiff_t row_bytes);

// Bands for `rows` rows of `row_samples` samples each on a pool of `threads` threads.
bands make_bands(int32_t rows, std::ptrdiff_t row_samples, int32_t threads);

}  // namespace sorvane::fast

#endif  // SORVANE_ENGINE_FAST_SCHEDULE_H_
