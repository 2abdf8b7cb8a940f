// The fast REDUCE and EXPAND against the literal reduce_image and expand_image, bit for bit, on
// every SIMD target: a fault in a kernel or in the boundary rows shows up here on its own,
// before it is mixed into a whole blend.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "fast/fast_engine.h"
#include "fast/row_kernels.h"
#include "fast_image_ops.h"
#include "simd_targets.h"
#include "test_support.h"

namespace sorvane {
namespace {

using testing::owned_image;

template <class F>
void for_each_target(F body) {
  for (int64_t target : testing::sweep_targets()) {
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    ASSERT_EQ(fast::dispatched_target(), target);
    body();
  }
  hwy::SetSupportedTargetsForTest(0);
}

// Signed values with full mantissas, so that any change of rounding or order changes bits.
void fill_signed_noise(float_image& image, uint32_t seed) {
  const std::vector<uint8_t> noise =
      testing::noise_bytes(static_cast<size_t>(image_sample_count(image)) * 3, seed);
  for (std::ptrdiff_t i = 0; i < image_sample_count(image); ++i) {
    const int32_t v = noise[3 * i] | noise[3 * i + 1] << 8 | noise[3 * i + 2] << 16;
    image.data[i] = static_cast<float>(v - (1 << 23)) / 32768.0f + 0.1f;
  }
}

// Widths 3 to 40, then a few that fill and overrun the kernels' blocks of one, two and four
// vectors on every target.
std::vector<int32_t> sweep_widths(int32_t first) {
  std::vector<int32_t> widths;
  for (int32_t w = first; w <= 40; ++w) widths.push_back(w);
  for (int32_t w : {63, 64, 65, 127, 128, 129, 130, 131, 133, 255, 257, 259, 300}) {
    widths.push_back(w);
  }
  return widths;
}

bool same_bits(const float_image& a, const float_image& b) {
  return a.width == b.width && a.height == b.height && a.channels == b.channels &&
         std::memcmp(a.data, b.data, sizeof(float) * image_sample_count(a)) == 0;
}

TEST(FastKernels, ReduceMatchesReduceImage) {
  for (int32_t w : sweep_widths(3)) {
    for (int32_t h : {3, 4, 5, 8, 9, 17}) {
      const int32_t c = 1 + (w + h) % 4;
      SCOPED_TRACE(::testing::Message() << w << " x " << h << " x " << c);
      owned_image source(w, h, c);
      fill_signed_noise(source.image, static_cast<uint32_t>(w * 100 + h));
      float_image literal;
      reduce_image(source.image, literal);
      owned_image literal_owner(literal);
      for_each_target([&] {
        for (int32_t threads : {1, 3}) {
          float_image fast;
          fast::fast_reduce_image(source.image, fast, threads);
          owned_image fast_owner(fast);
          EXPECT_TRUE(same_bits(fast, literal)) << threads << " threads";
        }
      });
    }
  }
}

TEST(FastKernels, ExpandMatchesExpandImage) {
  for (int32_t w : sweep_widths(2)) {
    for (int32_t h : {2, 3, 5, 6, 9}) {
      const int32_t c = 1 + (w * 3 + h) % 4;
      SCOPED_TRACE(::testing::Message() << w << " x " << h << " x " << c);
      owned_image source(w, h, c);
      fill_signed_noise(source.image, static_cast<uint32_t>(w * 77 + h));
      float_image literal;
      expand_image(source.image, literal);
      owned_image literal_owner(literal);
      for_each_target([&] {
        for (int32_t threads : {1, 2}) {
          float_image fast;
          fast::fast_expand_image(source.image, fast, threads);
          owned_image fast_owner(fast);
          EXPECT_TRUE(same_bits(fast, literal)) << threads << " threads";
        }
      });
    }
  }
}

// Level 0 expanded at the columns that the way back reads only: the same bits as the full row
// at those columns, for column maps of every side from 1 to 300 onto its grid.
TEST(FastKernels, ExpandAtColumnsMatchesTheFullRow) {
  const fast::kernel_table k = fast::make_kernel_table();
  for_each_target([&] {
    for (int32_t side = 1; side <= 300; ++side) {
      const int32_t grid = grid_size(side);
      const int32_t coarse = (grid + 1) / 2;
      std::vector<int32_t> columns(static_cast<size_t>(side));
      for (int32_t j = 0; j < side; ++j) columns[j] = grid_index_map(j, side, grid);
      // Three extended coarse rows of signed noise, with room for vector loads past the end.
      std::vector<float> storage(3 * static_cast<size_t>(coarse + 2 + 64));
      const std::vector<uint8_t> noise = testing::noise_bytes(storage.size(), side);
      for (size_t i = 0; i < storage.size(); ++i) storage[i] = (noise[i] - 127.5f) * 0.37f;
      const float* rows[3];
      for (int r = 0; r < 3; ++r) rows[r] = storage.data() + r * (coarse + 2 + 64);
      for (bool odd_row : {false, true}) {
        std::vector<float> full(static_cast<size_t>(grid)), at(static_cast<size_t>(side));
        fast::expand_row(rows, odd_row, k, coarse, full.data());
        fast::expand_columns(rows, odd_row, k, columns.data(), side, at.data());
        for (int32_t j = 0; j < side; ++j) {
          ASSERT_EQ(testing::bits(at[j]), testing::bits(full[columns[j]]))
              << "side " << side << ", column " << columns[j] << (odd_row ? ", odd row" : "");
        }
      }
    }
  });
}

// The level-0 column picks (steps of 0 to 2 from one column to the next, as the parity split
// of an index map has them, and of 1 to 2, as the way back's columns) and the interleave of
// channel rows into pixels, of bytes and of samples, against their scalar definitions on every
// target and every length that fills and overruns a vector.
TEST(FastKernels, ColumnPicksAndInterleavesMatchTheirDefinitions) {
  for_each_target([&] {
    for (int32_t count = 0; count <= 140; ++count) {
      const std::vector<uint8_t> noise =
          testing::noise_bytes(static_cast<size_t>(count) + 1, static_cast<uint32_t>(count));
      for (int32_t least_step : {0, 1}) {
        std::vector<int32_t> columns(static_cast<size_t>(count));
        int32_t column = noise[0] % 3;
        for (int32_t j = 0; j < count; ++j) {
          columns[j] = column;
          column += least_step + noise[j + 1] % (3 - least_step);
        }
        std::vector<float> src(static_cast<size_t>(column) + 64);
        for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i) * 0.5f - 7.0f;
        std::vector<float> picked(static_cast<size_t>(count) + 1, -1.0f);
        fast::pick_columns(src.data(), columns.data(), count, picked.data());
        for (int32_t j = 0; j < count; ++j) {
          ASSERT_EQ(testing::bits(picked[j]), testing::bits(src[columns[j]]))
              << "count " << count << ", output " << j;
        }
        EXPECT_EQ(picked[count], -1.0f) << "count " << count << ": wrote past the end";
      }
      // The byte kernel and the float path's, each against the same definition.
      auto check_interleave = [&](auto sample, auto kernel, auto value) {
        using T = decltype(sample);
        for (int32_t channels = 1; channels <= 4; ++channels) {
          std::vector<std::vector<T>> rows;
          rows.reserve(4);
          const T* row_pointers[4] = {};
          for (int32_t k = 0; k < channels; ++k) {
            const std::vector<uint8_t> bytes =
                testing::noise_bytes(static_cast<size_t>(count), 10u * count + k);
            rows.emplace_back(bytes.size());
            for (size_t x = 0; x < bytes.size(); ++x) rows.back()[x] = value(bytes[x], x);
            row_pointers[k] = rows.back().data();
          }
          const size_t n = static_cast<size_t>(count) * channels;
          std::vector<T> out(n + 1, T(0xA5));
          kernel(row_pointers, channels, count, out.data());
          for (int32_t x = 0; x < count; ++x) {
            for (int32_t k = 0; k < channels; ++k) {
              ASSERT_EQ(
                  std::memcmp(&out[static_cast<size_t>(x) * channels + k], &rows[k][x], sizeof(T)),
                  0)
                  << "count " << count << ", channels " << channels << ", pixel " << x;
            }
          }
          EXPECT_EQ(out[n], T(0xA5)) << "count " << count << ": wrote past the end";
        }
      };
      check_interleave(uint8_t{}, fast::interleave_bytes,
                       [](uint8_t b, size_t /*x*/) { return b; });
      check_interleave(0.0f, fast::interleave_samples, [](uint8_t b, size_t x) {
        return static_cast<float>(b) * 0.37f - 11.0f + static_cast<float>(x) / 1024.0f;
      });
    }
  });
}

// The kernels that read a column map as runs of one shift, against the same samples picked
// column by column: maps near the identity whose steps fall on even and odd columns, runs
// shorter and longer than the vectors, a one-column run, and the row's last columns.
TEST(FastKernels, RunKernelsMatchTheColumnsTheyStandFor) {
  struct map_case {
    int32_t count;
    std::vector<int32_t> steps;  // columns at which the map's shift grows by one
  };
  const map_case cases[] = {
      {1, {}},
      {5, {}},
      {40, {}},
      {65, {3}},
      {70, {1, 2, 3}},
      {100, {17, 18}},
      {131, {32, 64, 96}},
      {257, {40, 81, 123, 164, 205, 247}},
      {300, {9, 150, 299}},
  };
  for_each_target([&] {
    for (const map_case& mc : cases) {
      SCOPED_TRACE(::testing::Message()
                   << "count " << mc.count << ", " << mc.steps.size() << " steps");
      // The grid's map repeats a source column at each step; the way back's skips one.
      std::vector<int32_t> source(static_cast<size_t>(mc.count)), back = source;
      for (int32_t x = 0, repeats = 0; x < mc.count; ++x) {
        for (int32_t step : mc.steps) repeats += step == x ? 1 : 0;
        source[x] = x - repeats;
        back[x] = x + repeats;
      }
      const std::vector<fast::column_run> source_runs =
          fast::column_runs(source.data(), mc.count, 1);
      const std::vector<fast::column_run> back_runs = fast::column_runs(back.data(), mc.count, 1);
      ASSERT_EQ(source_runs.size(), mc.steps.size() + 1);
      const int32_t source_width = source.back() + 1;
      for (int32_t channels = 1; channels <= 4; ++channels) {
        const std::vector<uint8_t> bytes = testing::noise_bytes(
            static_cast<size_t>(source_width) * channels, 7u * mc.count + channels);
        const float scale = channels == 2 ? 1.0f / 255.0f : 1.0f;
        std::vector<std::vector<float>> even(4, std::vector<float>(mc.count / 2 + 65, -1.0f));
        std::vector<std::vector<float>> odd = even;
        float* even_rows[4] = {even[0].data(), even[1].data(), even[2].data(), even[3].data()};
        float* odd_rows[4] = {odd[0].data(), odd[1].data(), odd[2].data(), odd[3].data()};
        fast::split_byte_runs(bytes.data(), channels, source_width, scale, source_runs.data(),
                              static_cast<int32_t>(source_runs.size()), mc.count, even_rows,
                              odd_rows);
        for (int32_t k = 0; k < channels; ++k) {
          for (int32_t x = 0; x < mc.count; ++x) {
            const float want = static_cast<float>(bytes[source[x] * channels + k]) * scale;
            const float got = (x % 2 == 0 ? even : odd)[k][x / 2];
            ASSERT_EQ(testing::bits(got), testing::bits(want))
                << "channels " << channels << ", channel " << k << ", column " << x;
          }
        }
      }
      // The mix through the runs, against the mix of the picked expansions.
      const int32_t wide = back.back() + 1;
      std::vector<std::vector<float>> rows(6);
      for (size_t r = 0; r < rows.size(); ++r) {
        const std::vector<uint8_t> noise = testing::noise_bytes(static_cast<size_t>(wide), 40u + r);
        rows[r].resize(static_cast<size_t>(wide) + 64);
        for (int32_t x = 0; x < wide; ++x) rows[r][x] = noise[x] * 0.731f - 90.0f;
      }
      std::vector<std::vector<float>> picked(3, std::vector<float>(static_cast<size_t>(mc.count)));
      for (int32_t i = 0; i < 3; ++i) {
        fast::pick_columns(rows[2 * i + 1].data(), back.data(), mc.count, picked[i].data());
      }
      std::vector<float> want(static_cast<size_t>(mc.count)),
          got(static_cast<size_t>(mc.count) + 1, -1.0f);
      fast::mix_collapse_row(rows[0].data(), picked[0].data(), rows[2].data(), picked[1].data(),
                             rows[4].data(), picked[2].data(), mc.count, want.data());
      fast::mix_collapse_runs(rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data(),
                              rows[4].data(), rows[5].data(), back_runs.data(),
                              static_cast<int32_t>(back_runs.size()), mc.count, got.data());
      for (int32_t j = 0; j < mc.count; ++j) {
        ASSERT_EQ(testing::bits(got[j]), testing::bits(want[j])) << "column " << j;
      }
      EXPECT_EQ(got[mc.count], -1.0f) << "wrote past the end";
    }
  });
}

// Runs are given only where they are long enough on average; a single run always is.
TEST(FastKernels, ColumnRunsRefuseMapsWithShortRuns) {
  const std::vector<int32_t> identity = {0, 1, 2, 3, 4, 5, 6, 7};
  const std::vector<int32_t> stepped = {0, 1, 1, 2, 3, 3, 4, 5};
  EXPECT_EQ(fast::column_runs(identity.data(), 8, 100).size(), 1u);
  EXPECT_EQ(fast::column_runs(stepped.data(), 8, 2).size(), 3u);
  EXPECT_TRUE(fast::column_runs(stepped.data(), 8, 3).empty());
}

// The impulse reductions whose reversed-order sums differ in the last bit: a kernel that
// reassociates or fuses gets these wrong on every target.
TEST(FastKernels, ImpulseReductionsKeepTheTapOrder) {
  struct impulse {
    int32_t x, y;
    float corner;  // output (0, 0) or (2, 2)
    int32_t ox, oy;
  };
  const impulse cases[] = {{2, 2, -0.005f, 0, 0}, {0, 0, 0.82000005f, 0, 0}, {4, 4, 0.5575f, 2, 2}};
  for (const impulse& k : cases) {
    owned_image source(5, 5, 1);
    source.at(k.x, k.y) = 1.0f;
    for_each_target([&] {
      float_image fast;
      fast::fast_reduce_image(source.image, fast, 1);
      owned_image fast_owner(fast);
      EXPECT_EQ(testing::bits(fast_owner.at(k.ox, k.oy)), testing::bits(k.corner))
          << "impulse at " << k.x << ", " << k.y;
    });
  }
}

// The float path's edges: the vector clamp must give +0.0 for every zero, negative and NaN, as
// sample_clamp does, on every lane of every row length; the split of interleaved samples must
// keep each sample's bits times the scale.
TEST(FastKernels, FloatEdgesMatchTheirScalarRules) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  const float specials[] = {0.0f,       -0.0f, nan,  -1e-30f, 1e-45f, 255.0f,
                            255.00002f, 1e30f, -inf, inf,     127.5f, -3.0f};
  for_each_target([&] {
    for (int32_t count = 1; count <= 70; ++count) {
      std::vector<float> row(static_cast<size_t>(count)), out(row.size(), 1234.0f);
      for (int32_t x = 0; x < count; ++x) row[x] = specials[(x * 5 + count) % 12];
      fast::row_to_samples(row.data(), count, out.data());
      for (int32_t x = 0; x < count; ++x) {
        ASSERT_EQ(testing::bits(out[x]), testing::bits(sample_clamp(row[x])))
            << count << " samples, at " << x << ": " << row[x];
      }
      for (int32_t channels = 1; channels <= 4; ++channels) {
        std::vector<float> interleaved(static_cast<size_t>(count) * channels + 64);
        for (size_t i = 0; i < interleaved.size(); ++i) interleaved[i] = specials[i % 12] + i;
        std::vector<float> planes[4];
        float* split[4] = {};
        for (int32_t k = 0; k < channels; ++k) {
          planes[k].assign(static_cast<size_t>(count), -1.0f);
          split[k] = planes[k].data();
        }
        fast::convert_sample_channels(interleaved.data(), channels, count, 0.003921569f, split);
        for (int32_t x = 0; x < count; ++x) {
          for (int32_t k = 0; k < channels; ++k) {
            const float expected =
                interleaved[static_cast<size_t>(x) * channels + k] * 0.003921569f;
            if (std::isnan(expected)) {
              ASSERT_TRUE(std::isnan(planes[k][x]));
            } else {
              ASSERT_EQ(testing::bits(planes[k][x]), testing::bits(expected))
                  << count << " samples, " << channels << " channels, at " << x << "," << k;
            }
          }
        }
      }
    }
  });
}

}  // namespace
}  // namespace sorvane
