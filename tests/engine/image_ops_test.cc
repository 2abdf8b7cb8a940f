/*
 * Checks the storage layer under the pyramids: sample layout, counts for very large images,
 * element-wise operations, cloning and release. Samples are interleaved by channel, so a pixel
 * starts at (x + y * width) * channels. The operations may write over one of their operands, and
 * the tests cover both sides because subtraction is not symmetric. Buffers belong to an
 * owned_image, or are released by hand where the release is itself under test.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>

#include "test_support.h"

namespace sorvane {
namespace {

using testing::bits;
using testing::owned_image;

// In a 5 x 3 image with 3 channels, pixel (2, 1) starts at (2 + 1 * 5) * 3 = 21. Comparing bits
// also rejects a negative zero, which a float comparison would accept.
TEST(ImageOps, CreateZeroesEverySampleAndPixelAddressesInterleave) {
  owned_image img(3, 3, 4);
  for (int i = 0; i < 36; ++i) EXPECT_EQ(bits(img.image.data[i]), 0u) << i;

  owned_image five_by_three(5, 3, 3);
  EXPECT_EQ(image_pixel(five_by_three.image, 0, 0) - five_by_three.image.data, 0);
  EXPECT_EQ(image_pixel(five_by_three.image, 2, 1) - five_by_three.image.data, 21);
  EXPECT_EQ(image_pixel(five_by_three.image, 4, 2) - five_by_three.image.data, 42);
}

TEST(ImageOps, SampleCountsDoNotWrapForLargeGrids) {
  float_image huge{32769, 32769, 4, nullptr};
  // The count is 4295229444, just above 2^32, so 32-bit arithmetic would wrap. Starting from a
  // ptrdiff_t keeps the product wide.
  const std::ptrdiff_t count = std::ptrdiff_t{32769} * 32769 * 4;
  EXPECT_EQ(image_sample_count(huge), count);
  // Address space only (17 GB, never touched), so that the pixel's address lies inside a real
  // mapping: pointer arithmetic outside one is undefined.
  const size_t bytes = static_cast<size_t>(count) * sizeof(float);
  // PROT_NONE and MAP_NORESERVE reserve addresses without committing memory; reading or writing a
  // sample here would fault.
  void* base = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(base, MAP_FAILED);
  huge.data = static_cast<float*>(base);
  EXPECT_EQ(image_pixel(huge, 32768, 32768) - huge.data,
            (std::ptrdiff_t{32768} + std::ptrdiff_t{32768} * 32769) * 4);
  munmap(base, bytes);
}

TEST(ImageOps, VectorOperationsWorkInPlaceOnEitherOperand) {
  const float a[3] = {1, 2, 3};
  float b[3] = {0.5f, 0.25f, 4};
  // The output is the second operand, so each element of b must be read before it is overwritten.
  // The inputs are binary fractions, which makes the results exact: 2 - 0.25 = 1.75.
  vec_sub(3, a, b, b);
  EXPECT_EQ(b[0], 0.5f);
  EXPECT_EQ(b[1], 1.75f);
  EXPECT_EQ(b[2], -1.0f);

  float a2[3] = {1, 2, 3};
  const float b2[3] = {0.5f, 0.25f, 4};
  // The return value is the output pointer, here also the first operand.
  EXPECT_EQ(vec_sub(3, a2, b2, a2), a2);
  EXPECT_EQ(a2[0], 0.5f);
  EXPECT_EQ(a2[1], 1.75f);
  EXPECT_EQ(a2[2], -1.0f);

  float v[3] = {1, -2, 0.25f};
  vec_scale(3, v, 4.0f, v);
  EXPECT_EQ(v[0], 4.0f);
  EXPECT_EQ(v[1], -8.0f);
  EXPECT_EQ(v[2], 1.0f);

  float four[4] = {0, 0, 0, 0};
  vec_fill(4, 1.0f, four);
  for (float f : four) EXPECT_EQ(f, 1.0f);

  float p[2] = {3, 5};
  const float q[2] = {2, 7};
  vec_mul(2, p, q, p);
  EXPECT_EQ(p[0], 6.0f);
  EXPECT_EQ(p[1], 35.0f);
  vec_add(2, q, p, p);
  EXPECT_EQ(p[0], 8.0f);
  EXPECT_EQ(p[1], 42.0f);
}

TEST(ImageOps, VectorOperationsWithNoElementsTouchNothing) {
  float out[2] = {7, 7};
  const float in[2] = {1, 2};
  // Zero and negative counts are both treated as empty, and the output pointer still comes back.
  for (int32_t n : {0, -1}) {
    EXPECT_EQ(vec_copy(n, in, out), out);
    EXPECT_EQ(vec_sub(n, in, in, out), out);
    EXPECT_EQ(vec_add(n, in, in, out), out);
    EXPECT_EQ(vec_mul(n, in, in, out), out);
    EXPECT_EQ(vec_scale(n, in, 2.0f, out), out);
    EXPECT_EQ(vec_fill(n, 1.0f, out), out);
  }
  EXPECT_EQ(out[0], 7.0f);
  EXPECT_EQ(out[1], 7.0f);
}

TEST(ImageOps, SubtractInPlaceKeepsTheMinuend) {
  owned_image a(2, 2, 1), b(2, 2, 1);
  for (int i = 0; i < 4; ++i) {
    a.image.data[i] = static_cast<float>(i + 1);
    b.image.data[i] = 0.5f;
  }
  image_subtract(a.image, b.image, b.image);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(b.image.data[i], static_cast<float>(i) + 0.5f);
    EXPECT_EQ(a.image.data[i], static_cast<float>(i + 1));
  }
  // All three arguments are one image, and the result must be positive zero, bit for bit.
  image_subtract(a.image, a.image, a.image);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bits(a.image.data[i]), 0u);
}

// The operands differ in width, so one shared offset would read the wrong sample: element 2 of b
// is the end of its first row, not the start of its second.
TEST(ImageOps, AddReadsALargerSecondOperandWithItsOwnRowStride) {
  owned_image a(2, 2, 1), b(3, 3, 1), out(2, 2, 1);
  for (int i = 0; i < 4; ++i) a.image.data[i] = 100.0f * static_cast<float>(i);
  for (int i = 0; i < 9; ++i) b.image.data[i] = static_cast<float>(i);
  image_add(a.image, b.image, out.image);
  EXPECT_EQ(out.at(0, 0), 0.0f);
  EXPECT_EQ(out.at(1, 0), 101.0f);
  EXPECT_EQ(out.at(0, 1), 203.0f);  // b's second row starts at element 3
  EXPECT_EQ(out.at(1, 1), 304.0f);
}

TEST(ImageOps, CloneIsBitExactAndIndependent) {
  float_image source;
  image_create(source, 2, 1, 2);
  source.data[0] = -0.0f;
  // A NaN never equals itself, so its payload and the sign of -0.0 can only be checked as bits.
  source.data[1] = std::nanf("0x123");
  source.data[2] = 1.5f;
  source.data[3] = -7.25f;
  float_image copy;
  image_clone(source, copy);
  // The bits are saved before the source is freed, so the checks below read nothing but the clone.
  const uint32_t expected[4] = {bits(source.data[0]), bits(source.data[1]), bits(source.data[2]),
                                bits(source.data[3])};
  image_free(source);
  EXPECT_EQ(copy.width, 2);
  EXPECT_EQ(copy.height, 1);
  EXPECT_EQ(copy.channels, 2);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bits(copy.data[i]), expected[i]);
  image_free(copy);
}

TEST(ImageOps, PyramidFreeReleasesASharedLevelZeroOnce) {
  // Level 0 sharing its buffer with a grid image, as the Gaussian pyramid does: freeing the
  // pyramid is the only release (LeakSanitizer and ASan catch a leak or a double free).
  float_image grid;
  image_create(grid, 3, 3, 1);
  image_pyramid pyramid;
  pyramid_create(pyramid, 2);
  // This copies the struct, not the samples. After pyramid_free, grid.data dangles, so grid must
  // not be freed or read.
  pyramid.levels[0] = grid;
  image_create(pyramid.levels[1], 2, 2, 1);
  pyramid_free(pyramid);
  // Freeing clears the levels pointer but leaves count as it was, so count alone does not show
  // that levels exist.
  EXPECT_EQ(pyramid.count, 2);
  EXPECT_EQ(pyramid.levels, nullptr);
}

}  // namespace
}  // namespace sorvane
