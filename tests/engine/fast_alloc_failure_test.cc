// A fast blend whose n-th allocation fails throws std::bad_alloc and releases everything it
// took (its level block, its rows, its threads), for every n and with several threads: the global
// allocator of this binary counts live blocks and fails on request.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "fast/fast_engine.h"
#include "test_support.h"

namespace {

std::atomic<long> live_blocks{0};
// Advances only while fail_at is not negative, so the test resets it before each armed run.
std::atomic<long> allocations{0};
std::atomic<long> fail_at{-1};  // index of the allocation to fail, -1 for none

// Shared by the replaced operators below; the counters are atomic because a blend with several
// threads may allocate from them at once.
void* counted_alloc(std::size_t size, std::size_t alignment = 0) {
  const long limit = fail_at.load();
  // The post-increment lets exactly one call match the limit: with fail_at = 0 the first
  // allocation throws and later ones go through.
  if (limit >= 0 && allocations++ == limit) throw std::bad_alloc();
  // A zero size asks for one byte, since malloc(0) may return null. Aligned sizes round up to a
  // multiple of the alignment: 100 at 64 becomes 128.
  void* p = alignment == 0
                ? std::malloc(size ? size : 1)
                : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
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

// These replace the operators for the whole binary, so blocks of the test framework count too;
// plain, array, sized and aligned forms must all go through the same pair to keep live_blocks
// balanced.
void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void* operator new(std::size_t size, std::align_val_t a) {
  return counted_alloc(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return counted_alloc(size, static_cast<std::size_t>(a));
}
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }

namespace sorvane {
namespace {

TEST(FastAllocationFailure, EveryFailedAllocationThrowsAndLeaksNothing) {
  const int32_t w = 37, h = 21, c = 4;
  const std::size_t n = static_cast<std::size_t>(w) * h * c;
  const auto a = testing::noise_bytes(n, 1), b = testing::noise_bytes(n, 2);
  const auto m = testing::edge_mask(w, h, c);
  std::vector<uint8_t> out(n), reference(n);
  // The literal schedule supplies the expected bytes once, for both thread counts.
  pyramid_blend_literal(w, h, c, a.data(), b.data(), m.data(), reference.data(), nullptr);

  for (int32_t threads : {1, 3}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    // Count the allocations of one complete blend.
    allocations = 0;
    // An index no blend reaches: counting is on, but nothing fails.
    fail_at = 1L << 40;
    fast::pyramid_blend_fast(w, h, c, a.data(), b.data(), m.data(), out.data(), nullptr, threads);
    fail_at = -1;
    const long total = allocations;
    // Guards against a count so low that the loop below would prove nothing.
    ASSERT_GT(total, 10);

    for (long i = 0; i < total; ++i) {
      // Compared as a difference, because the vectors and the test framework hold live blocks of
      // their own.
      const long before = live_blocks;
      allocations = 0;
      fail_at = i;
      EXPECT_THROW(fast::pyramid_blend_fast(w, h, c, a.data(), b.data(), m.data(), out.data(),
                                            nullptr, threads),
                   std::bad_alloc)
          << "allocation " << i;
      // Disarmed before the checks that follow, whose messages may allocate.
      fail_at = -1;
      EXPECT_EQ(live_blocks, before) << "leak after failing allocation " << i << " of " << total;
    }
    // A complete blend after all the failures shows that none left state behind that changes the
    // output.
    fast::pyramid_blend_fast(w, h, c, a.data(), b.data(), m.data(), out.data(), nullptr, threads);
    EXPECT_EQ(out, reference);
  }
}

}  // namespace
}  // namespace sorvane
