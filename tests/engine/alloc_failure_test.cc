// A blend whose n-th allocation fails throws std::bad_alloc and releases everything it took,
// for every n: the global allocator of this binary counts live blocks and fails on request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "test_support.h"

namespace {

long live_blocks = 0;
long allocations = 0;
long fail_at = -1;  // index of the allocation to fail, -1 for none

void* counted_alloc(std::size_t size) {
  if (fail_at >= 0 && allocations++ == fail_at) throw std::bad_alloc();
  void* p = std::malloc(size ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  ++live_blocks;
  return p;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  --live_blocks;
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace sorvane {
namespace {

TEST(AllocationFailure, EveryFailedAllocationThrowsAndLeaksNothing) {
  const int32_t w = 19, h = 10, c = 3;
  const std::size_t n = w * h * c;
  const auto a = testing::noise_bytes(n, 1), b = testing::noise_bytes(n, 2);
  const auto m = testing::edge_mask(w, h, c);
  std::vector<uint8_t> out(n), reference(n);

  // Count the allocations of one complete blend.
  fail_at = 1L << 40;
  allocations = 0;
  pyramid_blend(w, h, c, 0, a.data(), b.data(), m.data(), reference.data(), nullptr);
  const long total = allocations;
  ASSERT_GT(total, 10);

  for (long i = 0; i < total; ++i) {
    const long before = live_blocks;
    fail_at = i;
    allocations = 0;
    EXPECT_THROW(pyramid_blend(w, h, c, 0, a.data(), b.data(), m.data(), out.data(), nullptr),
                 std::bad_alloc)
        << "allocation " << i;
    fail_at = -1;
    EXPECT_EQ(live_blocks, before) << "leak after failing allocation " << i << " of " << total;
  }
  fail_at = -1;
  pyramid_blend(w, h, c, 0, a.data(), b.data(), m.data(), out.data(), nullptr);
  EXPECT_EQ(out, reference);
}

}  // namespace
}  // namespace sorvane
