/*
 * Checks how images are stretched onto a grid and brought back by nearest-index lookup. grid_size
 * picks the grid side, grid_index_map turns an index on one side into an index on the other, and
 * the two resample functions apply that map to rows and columns. Bytes become scaled floats on the
 * way in and are clamped and truncated on the way out. The index tables come first, since the
 * image tests rely on the same maps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "test_support.h"

namespace sorvane {
namespace {

using testing::bits;
using testing::owned_image;

// The grid side is the smallest power of two plus one that is at least n, with a floor of 3 that
// also covers zero and negative input. So 9 stays 9, while 10 becomes 17.
TEST(GridResample, GridSizes) {
  const std::pair<int32_t, int32_t> cases[] = {
      {-5, 3},      {0, 3},       {1, 3},       {2, 3},
      {3, 3},       {4, 5},       {5, 5},       {6, 9},
      {9, 9},       {10, 17},     {17, 17},     {18, 33},
      {1000, 1025}, {1025, 1025}, {1026, 2049}, {MAX_SIDE, MAX_SIDE + 1}};
  for (auto [n, g] : cases) EXPECT_EQ(grid_size(n), g) << n;
}

struct index_case {
  int32_t side;
  std::vector<int32_t> to_grid;    // source index taken by grid index 0..G-1
  std::vector<int32_t> from_grid;  // grid index taken by index 0..side-1
};

// The tables fit the rule floor((i + 0.5) * to / from). For side 6 and grid 9, grid index 7 gives
// 7.5 * 6 / 9 = 5. Side 22 also pins down float rounding: grid index 19 would be exactly 13, yet
// the table holds 12.
TEST(GridResample, IndexMapsForSmallSides) {
  std::vector<int32_t> identity9 = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  const index_case cases[] = {
      {1, {0, 0, 0}, {1}},
      {2, {0, 1, 1}, {0, 2}},
      {3, {0, 1, 2}, {0, 1, 2}},
      {4, {0, 1, 2, 2, 3}, {0, 1, 3, 4}},
      {5, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}},
      {6, {0, 1, 1, 2, 3, 3, 4, 5, 5}, {0, 2, 3, 5, 6, 8}},
      {9, identity9, identity9},
      {10, {0, 0, 1, 2, 2, 3, 3, 4, 5, 5, 6, 6, 7, 7, 8, 9, 9}, {0, 2, 4, 5, 7, 9, 11, 12, 14, 16}},
      {22,
       {0,  1,  1,  2,  3,  3,  4,  5,  5,  6,  7,  7,  8,  9,  9,  10, 11,
        11, 12, 12, 13, 14, 15, 15, 16, 17, 17, 18, 19, 19, 20, 21, 21},
       {0, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 23, 24, 26, 27, 29, 30, 32}},
  };
  for (const auto& c : cases) {
    const int32_t g = grid_size(c.side);
    ASSERT_EQ(static_cast<std::size_t>(g), c.to_grid.size()) << c.side;
    for (int32_t i = 0; i < g; ++i)
      EXPECT_EQ(grid_index_map(i, g, c.side), c.to_grid[i]) << "side " << c.side << " grid " << i;
    for (int32_t i = 0; i < c.side; ++i)
      EXPECT_EQ(grid_index_map(i, c.side, g), c.from_grid[i]) << "side " << c.side << " out " << i;
  }
}

TEST(GridResample, RoundTripIsExactUpTo4095AndRepeatsColumn2049At4096) {
  // Single-precision evaluation decides this; exact or double arithmetic would not fail at 4096.
  for (int32_t side = 1; side <= 4095; ++side) {
    const int32_t g = grid_size(side);
    for (int32_t i = 0; i < side; ++i) {
      const int32_t back = grid_index_map(grid_index_map(i, side, g), g, side);
      ASSERT_EQ(back, i) << "side " << side;
    }
  }
  // Going out, 2048.5 * 4097 / 4096 is just above 2049. Coming back, 2049.5 * 4096 / 4097 is about
  // 2048.9998, which single precision turns into 2049, so column 2048 is lost.
  EXPECT_EQ(grid_index_map(2048, 4096, 4097), 2049);
  EXPECT_EQ(grid_index_map(2049, 4097, 4096), 2049);
}

// The last index is the risky one: its exact result lies just under the target side, and rounding
// up would give an index one past the end.
TEST(GridResample, IndexMapStaysInsideItsSideUpToTheLargestSide) {
  for (int32_t side : {16385, 16386, 1 << 20, MAX_SIDE - 1, MAX_SIDE}) {
    const int32_t g = grid_size(side);
    EXPECT_EQ(grid_index_map(0, g, side), 0);
    EXPECT_EQ(grid_index_map(g - 1, g, side), side - 1) << side;
    EXPECT_EQ(grid_index_map(side - 1, side, g), g - 1) << side;
  }
}

TEST(GridResample, OnePixelBecomesAThreeByThreeGridAndComesBackFromTheCentre) {
  const uint8_t byte = 7;
  float_image grid;
  resample_to_grid(1, 1, 1, &byte, grid, 1.0f);
  // The wrapper shares its buffer with grid, so the write through g below is what
  // resample_from_grid reads.
  owned_image g(grid);
  ASSERT_EQ(grid.width, 3);
  ASSERT_EQ(grid.height, 3);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(grid.data[i], 7.0f);
  g.at(1, 1) = 9.0f;  // only the centre is read on the way back
  uint8_t out = 0;
  resample_from_grid(grid, 1, 1, 1, &out);
  EXPECT_EQ(out, 9);
}

TEST(GridResample, TwoByTwoRepeatsTheLastRowAndColumn) {
  const uint8_t bytes[4] = {10, 20, 30, 40};
  float_image grid;
  resample_to_grid(2, 2, 1, bytes, grid, 1.0f);
  owned_image g(grid);
  // Grid indices 0, 1, 2 take source indices 0, 1, 1. The way back reads grid indices 0 and 2, so
  // the repeated middle does no harm.
  const float expected[9] = {10, 20, 20, 30, 40, 40, 30, 40, 40};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(grid.data[i], expected[i]) << i;
  uint8_t back[4] = {};
  resample_from_grid(grid, 2, 2, 1, back);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(back[i], bytes[i]);
}

TEST(GridResample, NonSquareImageWithFourChannels) {
  // 6 x 2: grid 9 x 3; columns take 0,1,1,2,3,3,4,5,5 and rows 0,1,1.
  std::vector<uint8_t> bytes(6 * 2 * 4);
  // The 48 values stay distinct and fit a byte, the largest being 47 * 5 = 235, so a swapped pixel
  // or channel shows up.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 5);
  float_image grid;
  resample_to_grid(6, 2, 4, bytes.data(), grid, 1.0f);
  owned_image g(grid);
  ASSERT_EQ(grid.width, 9);
  ASSERT_EQ(grid.height, 3);
  const int cols[9] = {0, 1, 1, 2, 3, 3, 4, 5, 5};
  const int rows[3] = {0, 1, 1};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 9; ++x)
      for (int k = 0; k < 4; ++k)
        EXPECT_EQ(g.at(x, y, k), static_cast<float>(bytes[(cols[x] + rows[y] * 6) * 4 + k]));
  std::vector<uint8_t> back(bytes.size());
  resample_from_grid(grid, 6, 2, 4, back.data());
  EXPECT_EQ(back, bytes);
}

TEST(GridResample, MaskFactorMapsTheByteRangeOntoZeroToOne) {
  // The float nearest to 1 / 255. Multiplying it by 255 rounds to exactly 1, as the last check
  // requires.
  const float scale = 0.003921569f;
  EXPECT_EQ(bits(scale), 0x3B808081u);
  const uint8_t bytes[4] = {0, 1, 128, 255};
  float_image grid;
  resample_to_grid(4, 1, 1, bytes, grid, scale);
  owned_image g(grid);
  EXPECT_EQ(g.at(0, 0), 0.0f);
  EXPECT_EQ(g.at(1, 0), 0.003921569f);
  EXPECT_EQ(bits(g.at(2, 0)), 0x3F008081u);
  // Width 4 gives a grid 5 wide whose columns take bytes 0, 1, 2, 2, 3, so the byte 255 is in
  // column 4.
  EXPECT_EQ(g.at(4, 0), 1.0f);
}

TEST(GridResample, ByteConversionClampsAndTruncates) {
  const float inf = std::numeric_limits<float>::infinity();
  // Fractions are dropped, not rounded, so 254.99998 gives 254. NaN gives 0, and infinities clamp
  // like other values out of range.
  const std::pair<float, int> cases[] = {
      {255.0f, 255}, {255.00002f, 255}, {300.0f, 255}, {254.99998f, 254}, {127.9f, 127},
      {0.99f, 0},    {-0.0f, 0},        {-0.25f, 0},   {-300.0f, 0},      {std::nanf(""), 0},
      {inf, 255},    {-inf, 0},         {1e30f, 255},  {-1e30f, 0}};
  for (auto [x, b] : cases) EXPECT_EQ(sample_to_byte(x), b) << x;
}

}  // namespace
}  // namespace sorvane
