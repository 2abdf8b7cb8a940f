// A blend whose n-th allocation fails throws std::bad_alloc and releases everything it took, for
// every n: the literal schedule (its images and pyramids) and the fast one (its level block, its
// rows, its threads, with one and several threads). The global allocator of this binary counts
// live blocks and bytes and fails on request; the peak of the bytes bounds the fast schedule's
// memory on wide rows.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <vector>

#include "fast/fast_engine.h"
#include "seam_internal.h"
#include "sorvane/seam.h"
#include "test_support.h"

namespace {

std::atomic<long> live_blocks{0};
std::atomic<long> allocations{0};
std::atomic<long> fail_at{-1};  // index of the allocation to fail, -1 for none
std::atomic<long> live_bytes{0};
std::atomic<long> peak_bytes{0};

void* counted_alloc(std::size_t size, std::size_t alignment = 0) {
  const long limit = fail_at.load();
  if (limit >= 0 && allocations++ == limit) throw std::bad_alloc();
  void* p = alignment == 0
                ? std::malloc(size ? size : 1)
                : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (p == nullptr) throw std::bad_alloc();
  ++live_blocks;
  const long now = live_bytes += static_cast<long>(malloc_usable_size(p));
  long peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  --live_blocks;
  live_bytes -= static_cast<long>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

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

using blend_call = std::function<void(uint8_t* output)>;

// Fails each allocation of `blend` in turn; every failure must throw and leave no block behind,
// and a complete blend afterwards must still give `reference`.
void expect_every_failure_is_clean(const blend_call& blend, const std::vector<uint8_t>& reference) {
  std::vector<uint8_t> out(reference.size());
  // Count the allocations of one complete blend.
  allocations = 0;
  fail_at = 1L << 40;
  blend(out.data());
  fail_at = -1;
  const long total = allocations;
  ASSERT_GT(total, 10);

  for (long i = 0; i < total; ++i) {
    const long before = live_blocks;
    allocations = 0;
    fail_at = i;
    EXPECT_THROW(blend(out.data()), std::bad_alloc) << "allocation " << i;
    fail_at = -1;
    EXPECT_EQ(live_blocks, before) << "leak after failing allocation " << i << " of " << total;
  }
  blend(out.data());
  EXPECT_EQ(out, reference);
}

struct inputs {
  int32_t w = 37, h = 21, c = 4;
  std::size_t n = static_cast<std::size_t>(w) * h * c;
  std::vector<uint8_t> a = testing::noise_bytes(n, 1), b = testing::noise_bytes(n, 2);
  std::vector<uint8_t> m = testing::edge_mask(w, h, c);
  std::vector<uint8_t> reference = literal();

  std::vector<uint8_t> literal() const {
    std::vector<uint8_t> out(n);
    pyramid_blend_literal(w, h, c, a.data(), b.data(), m.data(), out.data(), nullptr);
    return out;
  }
};

TEST(AllocationFailure, LiteralBlendThrowsAndLeaksNothing) {
  const inputs in;
  expect_every_failure_is_clean(
      [&](uint8_t* out) {
        pyramid_blend_literal(in.w, in.h, in.c, in.a.data(), in.b.data(), in.m.data(), out,
                              nullptr);
      },
      in.reference);
}

TEST(AllocationFailure, FastBlendThrowsAndLeaksNothing) {
  const inputs in;
  for (int32_t threads : {1, 3}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    expect_every_failure_is_clean(
        [&](uint8_t* out) {
          fast::pyramid_blend_fast(in.w, in.h, in.c, in.a.data(), in.b.data(), in.m.data(), out,
                                   nullptr, threads);
        },
        in.reference);
  }
}

// The level count, the one-channel mask and the float path allocate on paths of their own: the
// literal schedule's repeated mask and sample images, the fast schedule's one-level blend
// without stored levels and its rows of output samples.
TEST(AllocationFailure, BlendsWithOptionsThrowAndLeakNothing) {
  const inputs in;
  const std::vector<uint8_t> grey = testing::edge_mask(in.w, in.h, 1);
  const std::vector<float> a(in.a.begin(), in.a.end()), b(in.b.begin(), in.b.end());
  const std::vector<float> grey_samples(grey.begin(), grey.end());
  std::vector<float> samples(in.n);
  for (bool floats : {false, true}) {
    for (bool literal : {true, false}) {
      for (int32_t levels : {1, 2}) {
        SCOPED_TRACE(::testing::Message() << levels << " levels" << (literal ? ", literal" : "")
                                          << (floats ? ", floats" : ""));
        const blend_options options{
            .threads = 2, .literal = literal, .levels = levels, .mask_channels = 1};
        // Samples of whole byte values: their output is the byte path's, as bytes.
        const blend_call blend = [&](uint8_t* out) {
          if (!floats) {
            pyramid_blend(in.w, in.h, in.c, 0, in.a.data(), in.b.data(), grey.data(), out, nullptr,
                          options);
            return;
          }
          pyramid_blend_float(in.w, in.h, in.c, a.data(), b.data(), grey_samples.data(),
                              samples.data(), nullptr, options);
          for (size_t i = 0; i < in.n; ++i) out[i] = sample_to_byte(samples[i]);
        };
        std::vector<uint8_t> reference(in.n);
        pyramid_blend(in.w, in.h, in.c, 0, in.a.data(), in.b.data(), grey.data(), reference.data(),
                      nullptr, options);
        expect_every_failure_is_clean(blend, reference);
      }
    }
  }
}

// Each thread's rows span the grid's whole width: on a very wide, short image, eight threads
// asked for must not multiply the peak memory of one (before, 1,000,000 x 4 took 311 MB on one
// thread and 1.1 GB on 15).
TEST(PeakMemory, WideRowsDoNotGrowWithTheThreadCount) {
  const int32_t w = 200000, h = 4, c = 3;
  const std::size_t n = static_cast<std::size_t>(w) * h * c;
  const std::vector<uint8_t> a = testing::noise_bytes(n, 3), b = testing::noise_bytes(n, 4);
  const std::vector<uint8_t> m = testing::edge_mask(w, h, c);
  std::vector<uint8_t> out(n);
  auto peak = [&](int32_t threads) {
    const long base = live_bytes;
    peak_bytes = base;
    pyramid_blend(w, h, c, 0, a.data(), b.data(), m.data(), out.data(), nullptr,
                  blend_options{threads, false});
    return peak_bytes - base;
  };
  const long one = peak(1);
  const long eight = peak(8);
  EXPECT_LE(eight, one + one / 20) << "1 thread " << one << " B, 8 threads " << eight << " B";
}

// The seam (cut exactly, and coarse to fine) and the blend over the union (its fill, on one and
// several threads, bytes and floats, with pixels that neither image covers).
TEST(AllocationFailure, SeamAndUnionBlendThrowAndLeakNothing) {
  const int32_t w = 37, h = 21, c = 4;
  const std::size_t n = static_cast<std::size_t>(w) * h * c;
  std::vector<uint8_t> a = testing::noise_bytes(n, 3), b = testing::noise_bytes(n, 4);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * w + x) * c + 3;
      a[i] = x < 24 && y > 1 ? 255 : 0;
      b[i] = x >= 12 && y > 1 ? 255 : 0;
    }
  }
  for (const std::ptrdiff_t exact : {std::ptrdiff_t{1} << 16, std::ptrdiff_t{40}}) {
    SCOPED_TRACE(::testing::Message() << "exact cut up to " << exact << " pixels");
    std::vector<uint8_t> seam(static_cast<std::size_t>(w) * h);
    find_seam_with_exact_limit(w, h, c, a.data(), b.data(), seam.data(), exact);
    expect_every_failure_is_clean(
        [&](uint8_t* out) { find_seam_with_exact_limit(w, h, c, a.data(), b.data(), out, exact); },
        seam);
  }
  std::vector<uint8_t> seam(static_cast<std::size_t>(w) * h);
  find_seam(w, h, c, a.data(), b.data(), seam.data());
  const std::vector<float> fa(a.begin(), a.end()), fb(b.begin(), b.end());
  const std::vector<float> fseam(seam.begin(), seam.end());
  std::vector<float> samples(n);
  for (const bool floats : {false, true}) {
    for (const int32_t threads : {1, 3}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads" << (floats ? ", floats" : ""));
      const blend_options options{.threads = threads, .levels = 3};
      const blend_call blend = [&](uint8_t* out) {
        if (!floats) {
          union_blend(w, h, c, a.data(), b.data(), seam.data(), out, nullptr, options);
          return;
        }
        union_blend_float(w, h, c, fa.data(), fb.data(), fseam.data(), samples.data(), nullptr,
                          options);
        for (std::size_t i = 0; i < n; ++i) out[i] = sample_to_byte(samples[i]);
      };
      std::vector<uint8_t> reference(n);
      blend(reference.data());
      expect_every_failure_is_clean(blend, reference);
    }
  }
}

}  // namespace
}  // namespace sorvane
