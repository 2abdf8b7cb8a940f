// Row kernels, compiled for every SIMD target that the CPU might have (Highway's foreach_target
// re-includes this file once per target) plus the portable baseline, and dispatched at run time.
//
// Every vector lane carries one output sample through the same single-precision operations, in
// the same order, as the literal operation; the build forbids contraction into fused
// multiply-adds, so each product and each sum rounds on its own. Tails use one-lane vectors of
// the same code, so a sample's bits never depend on where it falls in a row.

// The portable baseline is compiled too, so that any x86-64 runs this code.
#ifndef HWY_COMPILE_ALL_ATTAINABLE
#define HWY_COMPILE_ALL_ATTAINABLE
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "fast/row_kernels.cc"
#include "fast/row_kernels.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "blend_rules.h"

// Loops over the vectors of one block, unrolled so that every vector stays in a register.
#ifndef SORVANE_UNROLL
#define SORVANE_UNROLL _Pragma("GCC unroll 8")
#endif

HWY_BEFORE_NAMESPACE();
namespace sorvane::fast {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Calls body(std::integral_constant<int, n>) for the channel count n (1 to 4), so that each
// kernel over interleaved pixels is compiled once per count with its loops unrolled.
template <class F>
HWY_INLINE void with_channels(int32_t channels, F body) {
  switch (channels) {
    case 1:
      return body(std::integral_constant<int, 1>());
    case 2:
      return body(std::integral_constant<int, 2>());
    case 3:
      return body(std::integral_constant<int, 3>());
    default:
      return body(std::integral_constant<int, 4>());
  }
}

// out[x] = sum_{n=-2..2} sum_{m=-2..2} (w(n) w(m)) * s(2x + m, 2y + n), accumulated from +0.0.
template <class D>
HWY_INLINE void reduce_block(D d, const float* const even[5], const float* const odd[5],
                             const float* w, int32_t x, float* out) {
  auto acc = hn::Zero(d);
  for (int n = 0; n < 5; ++n) {
    const float* e = even[n] + x;
    const float* o = odd[n] + x;
    const float* wn = w + n * 5;
    acc = hn::Add(acc, hn::Mul(hn::LoadU(d, e), hn::Set(d, wn[0])));
    acc = hn::Add(acc, hn::Mul(hn::LoadU(d, o), hn::Set(d, wn[1])));
    acc = hn::Add(acc, hn::Mul(hn::LoadU(d, e + 1), hn::Set(d, wn[2])));
    acc = hn::Add(acc, hn::Mul(hn::LoadU(d, o + 1), hn::Set(d, wn[3])));
    acc = hn::Add(acc, hn::Mul(hn::LoadU(d, e + 2), hn::Set(d, wn[4])));
  }
  hn::StoreU(acc, d, out + x);
}

// Lane k of the vector that starts k lanes after `lo`, from `lo` and the vector after it: one
// lane shift on AVX-512 in place of a load that splits cache lines; elsewhere a load.
template <int kShift, class D>
HWY_INLINE hn::Vec<D> shifted(D d, hn::Vec<D> lo, hn::Vec<D> hi, const float* lo_address) {
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
  if constexpr (hn::MaxLanes(D()) == 16) {
    (void)d;
    (void)lo_address;
    return hn::Vec<D>{_mm512_castsi512_ps(
        _mm512_alignr_epi32(_mm512_castps_si512(hi.raw), _mm512_castps_si512(lo.raw), kShift))};
  }
#endif
  (void)lo;
  (void)hi;
  return hn::LoadU(d, lo_address + kShift);
}

// The five taps of source row n for one vector of outputs, added to acc in reduce_block's
// order: e0/o0 are the even and odd samples at the vector's first t, e1/o1 the vectors after.
template <class D>
HWY_INLINE hn::Vec<D> reduce_taps(D d, hn::Vec<D> acc, hn::Vec<D> e0, hn::Vec<D> e1, hn::Vec<D> o0,
                                  hn::Vec<D> o1, const float* e, const float* o, const float* wn) {
  acc = hn::Add(acc, hn::Mul(e0, hn::Set(d, wn[0])));
  acc = hn::Add(acc, hn::Mul(o0, hn::Set(d, wn[1])));
  acc = hn::Add(acc, hn::Mul(shifted<1>(d, e0, e1, e), hn::Set(d, wn[2])));
  acc = hn::Add(acc, hn::Mul(shifted<1>(d, o0, o1, o), hn::Set(d, wn[3])));
  return hn::Add(acc, hn::Mul(shifted<2>(d, e0, e1, e), hn::Set(d, wn[4])));
}

// Four vectors of outputs at x, x + L, x + 2L, x + 3L, each with the sum of reduce_block in the
// same order: four independent chains of additions instead of one, every vector a named value
// so that all stay in registers. Reads each source row up to x + 5L, inside the rows' slack.
template <class D>
HWY_INLINE void reduce_block4(D d, const float* const even[5], const float* const odd[5],
                              const float* w, int32_t x, float* out) {
  const int32_t l = static_cast<int32_t>(hn::Lanes(d));
  auto a0 = hn::Zero(d), a1 = hn::Zero(d), a2 = hn::Zero(d), a3 = hn::Zero(d);
  for (int n = 0; n < 5; ++n) {
    const float* e = even[n] + x;
    const float* o = odd[n] + x;
    const float* wn = w + n * 5;
    const auto e0 = hn::LoadU(d, e), e1 = hn::LoadU(d, e + l), e2 = hn::LoadU(d, e + 2 * l);
    const auto e3 = hn::LoadU(d, e + 3 * l), e4 = hn::LoadU(d, e + 4 * l);
    const auto o0 = hn::LoadU(d, o), o1 = hn::LoadU(d, o + l), o2 = hn::LoadU(d, o + 2 * l);
    const auto o3 = hn::LoadU(d, o + 3 * l), o4 = hn::LoadU(d, o + 4 * l);
    a0 = reduce_taps(d, a0, e0, e1, o0, o1, e, o, wn);
    a1 = reduce_taps(d, a1, e1, e2, o1, o2, e + l, o + l, wn);
    a2 = reduce_taps(d, a2, e2, e3, o2, o3, e + 2 * l, o + 2 * l, wn);
    a3 = reduce_taps(d, a3, e3, e4, o3, o4, e + 3 * l, o + 3 * l, wn);
  }
  hn::StoreU(a0, d, out + x);
  hn::StoreU(a1, d, out + x + l);
  hn::StoreU(a2, d, out + x + 2 * l);
  hn::StoreU(a3, d, out + x + 3 * l);
}

void reduce_row(const float* const even[5], const float* const odd[5], const kernel_table& k,
                int32_t count, float* out) {
  const hn::ScalableTag<float> d;
  const hn::CappedTag<float, 1> d1;
  const int32_t lanes = static_cast<int32_t>(hn::Lanes(d));
  int32_t x = 0;
  for (; x + 4 * lanes <= count; x += 4 * lanes) reduce_block4(d, even, odd, k.w, x, out);
  for (; x + lanes <= count; x += lanes) reduce_block(d, even, odd, k.w, x, out);
  for (; x < count; ++x) reduce_block(d1, even, odd, k.w, x, out);
}

// Even output column 2t: coarse columns t-1, t, t+1 (padded indices t, t+1, t+2), column
// offsets -2, 0, 2; odd output column 2t+1: coarse columns t, t+1, offsets -1, 1. Rows in
// increasing order, columns in increasing order within a row, then the product with 4.
template <class D>
HWY_INLINE hn::Vec<D> expand_even(D d, const float* const rows[3], const int32_t* row_offsets,
                                  int32_t row_count, const float* w, int32_t t) {
  auto acc = hn::Zero(d);
  for (int32_t r = 0; r < row_count; ++r) {
    const float* p = rows[r] + t;
    const float* wr = w + (row_offsets[r] + 2) * 5;
    acc = hn::Add(acc, hn::Mul(hn::LoadU(d, p), hn::Set(d, wr[0])));
    acc = hn::Add(acc, hn::Mul(hn::LoadU(d, p + 1), hn::Set(d, wr[2])));
    acc = hn::Add(acc, hn::Mul(hn::LoadU(d, p + 2), hn::Set(d, wr[4])));
  }
  return hn::Mul(acc, hn::Set(d, 4.0f));
}

template <class D>
HWY_INLINE hn::Vec<D> expand_odd(D d, const float* const rows[3], const int32_t* row_offsets,
                                 int32_t row_count, const float* w, int32_t t) {
  auto acc = hn::Zero(d);
  for (int32_t r = 0; r < row_count; ++r) {
    const float* p = rows[r] + t;
    const float* wr = w + (row_offsets[r] + 2) * 5;
    acc = hn::Add(acc, hn::Mul(hn::LoadU(d, p + 1), hn::Set(d, wr[1])));
    acc = hn::Add(acc, hn::Mul(hn::LoadU(d, p + 2), hn::Set(d, wr[3])));
  }
  return hn::Mul(acc, hn::Set(d, 4.0f));
}

// Output columns 2t .. 2t + 4L - 1 for two vectors of t: the sums of expand_even and
// expand_odd in their order, as four independent chains, the weights in registers.
template <class D>
HWY_INLINE void expand_block2(D d, const float* const rows[3], int32_t row_count,
                              const hn::Vec<D> (*we)[3], const hn::Vec<D> (*wo)[2], int32_t t,
                              float* out) {
  const int32_t lanes = static_cast<int32_t>(hn::Lanes(d));
  hn::Vec<D> even[2] = {hn::Zero(d), hn::Zero(d)};
  hn::Vec<D> odd[2] = {hn::Zero(d), hn::Zero(d)};
  SORVANE_UNROLL
  for (int32_t r = 0; r < row_count; ++r) {
    SORVANE_UNROLL
    for (int i = 0; i < 2; ++i) {
      const float* p = rows[r] + t + i * lanes;
      const auto p0 = hn::LoadU(d, p);
      const auto p1 = hn::LoadU(d, p + 1);
      const auto p2 = hn::LoadU(d, p + 2);
      even[i] = hn::Add(even[i], hn::Mul(p0, we[r][0]));
      odd[i] = hn::Add(odd[i], hn::Mul(p1, wo[r][0]));
      even[i] = hn::Add(even[i], hn::Mul(p1, we[r][1]));
      odd[i] = hn::Add(odd[i], hn::Mul(p2, wo[r][1]));
      even[i] = hn::Add(even[i], hn::Mul(p2, we[r][2]));
    }
  }
  const auto four = hn::Set(d, 4.0f);
  SORVANE_UNROLL
  for (int i = 0; i < 2; ++i) {
    hn::StoreInterleaved2(hn::Mul(even[i], four), hn::Mul(odd[i], four), d,
                          out + 2 * (t + i * lanes));
  }
}

void expand_row(const float* const rows[3], bool odd_row, const kernel_table& k,
                int32_t coarse_width, float* out) {
  static constexpr int32_t kEvenOffsets[3] = {-2, 0, 2};
  static constexpr int32_t kOddOffsets[3] = {-1, 1, 0};
  const int32_t* offsets = odd_row ? kOddOffsets : kEvenOffsets;
  const int32_t row_count = odd_row ? 2 : 3;
  const hn::ScalableTag<float> d;
  const hn::CappedTag<float, 1> d1;
  const int32_t lanes = static_cast<int32_t>(hn::Lanes(d));
  const int32_t pairs = coarse_width - 1;  // output columns 2t and 2t+1 for t < pairs
  hn::Vec<decltype(d)> we[3][3];
  hn::Vec<decltype(d)> wo[3][2];
  for (int32_t r = 0; r < row_count; ++r) {
    const float* wr = k.w + (offsets[r] + 2) * 5;
    for (int i = 0; i < 3; ++i) we[r][i] = hn::Set(d, wr[2 * i]);
    for (int i = 0; i < 2; ++i) wo[r][i] = hn::Set(d, wr[2 * i + 1]);
  }
  int32_t t = 0;
  for (; t + 2 * lanes <= pairs; t += 2 * lanes) {
    expand_block2(d, rows, row_count, we, wo, t, out);
  }
  for (; t + lanes <= pairs; t += lanes) {
    hn::StoreInterleaved2(expand_even(d, rows, offsets, row_count, k.w, t),
                          expand_odd(d, rows, offsets, row_count, k.w, t), d, out + 2 * t);
  }
  for (; t < pairs; ++t) {
    hn::StoreU(expand_even(d1, rows, offsets, row_count, k.w, t), d1, out + 2 * t);
    hn::StoreU(expand_odd(d1, rows, offsets, row_count, k.w, t), d1, out + 2 * t + 1);
  }
  hn::StoreU(expand_even(d1, rows, offsets, row_count, k.w, pairs), d1, out + 2 * pairs);
}

// Output column x = 2t takes padded samples t, t+1, t+2 with column weights w(-2), w(0), w(2);
// x = 2t+1 takes t+1, t+2 with w(-1), w(1), and here also t with weight 0: adding the product
// 0 * p (a zero) changes no sum but a zero's sign. One vector of outputs needs padded samples
// within one vector from its first t, since t grows by at most 1 per output.
template <class D>
HWY_INLINE void expand_columns_block(D d, const float* const rows[3], const int32_t* row_offsets,
                                     int32_t row_count, const float* w, const int32_t* columns,
                                     int32_t j, float* out) {
  const hn::RebindToSigned<D> di;
  const auto x = hn::LoadU(di, columns + j);
  const int32_t base = columns[j] >> 1;
  const auto lane = hn::Sub(hn::ShiftRight<1>(x), hn::Set(di, base));
  const auto idx = hn::IndicesFromVec(d, lane);
  const auto odd = hn::RebindMask(d, hn::Eq(hn::And(x, hn::Set(di, 1)), hn::Set(di, 1)));
  auto acc = hn::Zero(d);
  for (int32_t r = 0; r < row_count; ++r) {
    const float* p = rows[r] + base;
    const float* wr = w + (row_offsets[r] + 2) * 5;
    const auto w0 = hn::IfThenElseZero(hn::Not(odd), hn::Set(d, wr[0]));
    const auto w1 = hn::IfThenElse(odd, hn::Set(d, wr[1]), hn::Set(d, wr[2]));
    const auto w2 = hn::IfThenElse(odd, hn::Set(d, wr[3]), hn::Set(d, wr[4]));
    acc = hn::Add(acc, hn::Mul(hn::TableLookupLanes(hn::LoadU(d, p), idx), w0));
    acc = hn::Add(acc, hn::Mul(hn::TableLookupLanes(hn::LoadU(d, p + 1), idx), w1));
    acc = hn::Add(acc, hn::Mul(hn::TableLookupLanes(hn::LoadU(d, p + 2), idx), w2));
  }
  hn::StoreU(hn::Mul(acc, hn::Set(d, 4.0f)), d, out + j);
}

void expand_columns(const float* const rows[3], bool odd_row, const kernel_table& k,
                    const int32_t* columns, int32_t count, float* out) {
  static constexpr int32_t kEvenOffsets[3] = {-2, 0, 2};
  static constexpr int32_t kOddOffsets[3] = {-1, 1, 0};
  const int32_t* offsets = odd_row ? kOddOffsets : kEvenOffsets;
  const int32_t row_count = odd_row ? 2 : 3;
  const hn::ScalableTag<float> d;
  const hn::CappedTag<float, 1> d1;
  const int32_t lanes = static_cast<int32_t>(hn::Lanes(d));
  int32_t j = 0;
  for (; j + lanes <= count; j += lanes) {
    expand_columns_block(d, rows, offsets, row_count, k.w, columns, j, out);
  }
  for (; j < count; ++j) expand_columns_block(d1, rows, offsets, row_count, k.w, columns, j, out);
}

// la = ga - ea; lb = gb - eb; s1 = la * m; s2 = lb * (1 - m); r = (s1 + s2) + er.
template <class D>
HWY_INLINE void mix_collapse_block(D d, const float* ga, const float* ea, const float* gb,
                                   const float* eb, const float* m, const float* er, int32_t x,
                                   float* out) {
  const auto mv = hn::LoadU(d, m + x);
  const auto la = hn::Sub(hn::LoadU(d, ga + x), hn::LoadU(d, ea + x));
  const auto lb = hn::Sub(hn::LoadU(d, gb + x), hn::LoadU(d, eb + x));
  const auto s1 = hn::Mul(la, mv);
  const auto s2 = hn::Mul(lb, hn::Sub(hn::Set(d, 1.0f), mv));
  hn::StoreU(hn::Add(hn::Add(s1, s2), hn::LoadU(d, er + x)), d, out + x);
}

void mix_collapse_row(const float* ga, const float* ea, const float* gb, const float* eb,
                      const float* m, const float* er, int32_t count, float* out) {
  const hn::ScalableTag<float> d;
  const hn::CappedTag<float, 1> d1;
  const int32_t lanes = static_cast<int32_t>(hn::Lanes(d));
  int32_t x = 0;
  for (; x + lanes <= count; x += lanes) mix_collapse_block(d, ga, ea, gb, eb, m, er, x, out);
  for (; x < count; ++x) mix_collapse_block(d1, ga, ea, gb, eb, m, er, x, out);
}

// Each run goes in whole vectors from its first column; the last vector of a run may pass its
// end, and the columns beyond are written again, right, by the runs after it. Only the last
// columns of the row, where a vector would pass `count`, go one by one.
void mix_collapse_runs(const float* ga, const float* ea, const float* gb, const float* eb,
                       const float* m, const float* er, const column_run* runs, int32_t run_count,
                       int32_t count, float* out) {
  const hn::ScalableTag<float> d;
  const hn::CappedTag<float, 1> d1;
  const int32_t lanes = static_cast<int32_t>(hn::Lanes(d));
  for (int32_t i = 0; i < run_count; ++i) {
    const int32_t end = i + 1 < run_count ? runs[i + 1].first : count;
    const int32_t s = runs[i].shift;
    int32_t j = runs[i].first;
    for (; j < end && j + lanes <= count; j += lanes) {
      mix_collapse_block(d, ga + j, ea + j + s, gb + j, eb + j + s, m + j, er + j + s, 0, out + j);
    }
    for (; j < end; ++j) {
      mix_collapse_block(d1, ga + j, ea + j + s, gb + j, eb + j + s, m + j, er + j + s, 0, out + j);
    }
  }
}

// s1 = ga * m; s2 = gb * (1 - m); r = s1 + s2.
template <class D>
HWY_INLINE void mix_top_block(D d, const float* ga, const float* gb, const float* m, int32_t x,
                              float* out) {
  const auto mv = hn::LoadU(d, m + x);
  const auto s1 = hn::Mul(hn::LoadU(d, ga + x), mv);
  const auto s2 = hn::Mul(hn::LoadU(d, gb + x), hn::Sub(hn::Set(d, 1.0f), mv));
  hn::StoreU(hn::Add(s1, s2), d, out + x);
}

void mix_top_row(const float* ga, const float* gb, const float* m, int32_t count, float* out) {
  const hn::ScalableTag<float> d;
  const hn::CappedTag<float, 1> d1;
  const int32_t lanes = static_cast<int32_t>(hn::Lanes(d));
  int32_t x = 0;
  for (; x + lanes <= count; x += lanes) mix_top_block(d, ga, gb, m, x, out);
  for (; x < count; ++x) mix_top_block(d1, ga, gb, m, x, out);
}

// out = 2 * e - m (the doubling is exact).
template <class D>
HWY_INLINE void reflect_block(D d, const float* e, const float* m, int32_t x, float* out) {
  const auto twice = hn::Mul(hn::LoadU(d, e + x), hn::Set(d, 2.0f));
  hn::StoreU(hn::Sub(twice, hn::LoadU(d, m + x)), d, out + x);
}

void reflect_row(const float* e, const float* m, int32_t count, float* out) {
  const hn::ScalableTag<float> d;
  const hn::CappedTag<float, 1> d1;
  const int32_t lanes = static_cast<int32_t>(hn::Lanes(d));
  int32_t x = 0;
  for (; x + lanes <= count; x += lanes) reflect_block(d, e, m, x, out);
  for (; x < count; ++x) reflect_block(d1, e, m, x, out);
}

void split_even_odd(const float* src, int32_t count, float* even, float* odd) {
  const hn::ScalableTag<float> d;
  const int32_t lanes = static_cast<int32_t>(hn::Lanes(d));
  const int32_t pairs = count / 2;
  int32_t t = 0;
  for (; t + lanes <= pairs; t += lanes) {
    hn::Vec<decltype(d)> e, o;
    hn::LoadInterleaved2(d, src + 2 * t, e, o);
    hn::StoreU(e, d, even + t);
    hn::StoreU(o, d, odd + t);
  }
  for (; t < pairs; ++t) {
    even[t] = src[2 * t];
    odd[t] = src[2 * t + 1];
  }
  if (count % 2 != 0) even[pairs] = src[2 * pairs];
}

// out[k][x] = float(src[x * channels + k]) * scale. The output rows are taken into locals once:
// read through the array, every store could alias the array and forced a reload per vector.
template <int kChannels>
HWY_INLINE void convert_channels_n(const uint8_t* HWY_RESTRICT src, int32_t count, float scale,
                                   float* const out_rows[4]) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::Rebind<uint8_t, decltype(df)> d8;
  const int32_t lanes = static_cast<int32_t>(hn::Lanes(df));
  const auto factor = hn::Set(df, scale);
  float* HWY_RESTRICT out0 = out_rows[0];
  float* HWY_RESTRICT out1 = kChannels > 1 ? out_rows[1] : nullptr;
  float* HWY_RESTRICT out2 = kChannels > 2 ? out_rows[2] : nullptr;
  float* HWY_RESTRICT out3 = kChannels > 3 ? out_rows[3] : nullptr;
  auto put = [&](hn::Vec<decltype(d8)> v, float* HWY_RESTRICT row, int32_t x) {
    hn::StoreU(hn::Mul(hn::ConvertTo(df, hn::PromoteTo(di, v)), factor), df, row + x);
  };
  int32_t x = 0;
  for (; x + lanes <= count; x += lanes) {
    const uint8_t* p = src + static_cast<std::ptrdiff_t>(x) * kChannels;
    if constexpr (kChannels == 1) {
      put(hn::LoadU(d8, p), out0, x);
    } else if constexpr (kChannels == 2) {
      hn::Vec<decltype(d8)> v0, v1;
      hn::LoadInterleaved2(d8, p, v0, v1);
      put(v0, out0, x);
      put(v1, out1, x);
    } else if constexpr (kChannels == 3) {
      hn::Vec<decltype(d8)> v0, v1, v2;
      hn::LoadInterleaved3(d8, p, v0, v1, v2);
      put(v0, out0, x);
      put(v1, out1, x);
      put(v2, out2, x);
    } else {
      hn::Vec<decltype(d8)> v0, v1, v2, v3;
      hn::LoadInterleaved4(d8, p, v0, v1, v2, v3);
      put(v0, out0, x);
      put(v1, out1, x);
      put(v2, out2, x);
      put(v3, out3, x);
    }
  }
  float* const rows[4] = {out0, out1, out2, out3};
  for (; x < count; ++x) {
    for (int k = 0; k < kChannels; ++k) {
      rows[k][x] = byte_to_sample(src[static_cast<std::ptrdiff_t>(x) * kChannels + k], scale);
    }
  }
}

// Grid column x of every channel, on its own.
template <int kChannels>
HWY_INLINE void split_byte_column(const uint8_t* src, float scale, int32_t x, int32_t shift,
                                  float* const even[4], float* const odd[4]) {
  float* const* out = (x & 1) == 0 ? even : odd;
  for (int k = 0; k < kChannels; ++k) {
    out[k][x / 2] =
        byte_to_sample(src[static_cast<std::ptrdiff_t>(x + shift) * kChannels + k], scale);
  }
}

// For 16 pixels of kChannels interleaved bytes, held in kChannels vectors of 16 bytes: per
// channel k and source vector v, the byte lookup that gathers channel k's bytes into lanes
// 0 .. 15 in pixel order, or with kSplit those of the even pixels into lanes 0 .. 7 and of the
// odd ones into lanes 8 .. 15 (0x80: none from v).
template <int kChannels>
struct split_lookup {
  alignas(16) uint8_t index[kChannels][kChannels][16];
};

template <int kChannels, bool kSplit>
constexpr split_lookup<kChannels> make_split_lookup() {
  split_lookup<kChannels> t{};
  for (int k = 0; k < kChannels; ++k) {
    for (int v = 0; v < kChannels; ++v) {
      for (int lane = 0; lane < 16; ++lane) {
        const int pixel = !kSplit ? lane : lane < 8 ? 2 * lane : 2 * (lane - 8) + 1;
        const int offset = pixel * kChannels + k;
        t.index[k][v][lane] = static_cast<uint8_t>(offset / 16 == v ? offset % 16 : 0x80);
      }
    }
  }
  return t;
}

#if HWY_TARGET != HWY_SCALAR
// Grid columns 16 at a time where the float vectors have 8 lanes: the bytes of 16 pixels are
// sorted by channel and parity in one lookup per channel and source vector, then widened.
// A run starts on an even column (an odd first column goes on its own) and, as in
// mix_collapse_runs, its last block may pass its end.
template <int kChannels, class DF>
HWY_INLINE void split_byte_runs_8(DF df, const uint8_t* HWY_RESTRICT src, int32_t source_width,
                                  float scale, const column_run* runs, int32_t run_count,
                                  int32_t grid_width, float* const even[4], float* const odd[4]) {
  static constexpr split_lookup<kChannels> kLookup = make_split_lookup<kChannels, true>();
  const hn::Full128<uint8_t> d16;
  const hn::Half<decltype(d16)> d8;
  const hn::RebindToSigned<DF> di;
  const auto factor = hn::Set(df, scale);
  // In locals, so that no store through them makes the compiler read them again.
  float* HWY_RESTRICT even_rows[4] = {};
  float* HWY_RESTRICT odd_rows[4] = {};
  for (int k = 0; k < kChannels; ++k) {
    even_rows[k] = even[k];
    odd_rows[k] = odd[k];
  }
  for (int32_t i = 0; i < run_count; ++i) {
    const int32_t end = i + 1 < run_count ? runs[i + 1].first : grid_width;
    const int32_t shift = runs[i].shift;
    int32_t x = runs[i].first;
    if ((x & 1) != 0 && x < end) split_byte_column<kChannels>(src, scale, x++, shift, even, odd);
    for (; x < end && x + shift + 16 <= source_width; x += 16) {
      const uint8_t* p = src + static_cast<std::ptrdiff_t>(x + shift) * kChannels;
      hn::Vec<decltype(d16)> bytes[kChannels];
      SORVANE_UNROLL
      for (int v = 0; v < kChannels; ++v) bytes[v] = hn::LoadU(d16, p + 16 * v);
      SORVANE_UNROLL
      for (int k = 0; k < kChannels; ++k) {
        auto sorted = hn::TableLookupBytesOr0(bytes[0], hn::Load(d16, kLookup.index[k][0]));
        SORVANE_UNROLL
        for (int v = 1; v < kChannels; ++v) {
          sorted =
              hn::Or(sorted, hn::TableLookupBytesOr0(bytes[v], hn::Load(d16, kLookup.index[k][v])));
        }
        const auto e = hn::ConvertTo(df, hn::PromoteTo(di, hn::LowerHalf(d8, sorted)));
        const auto o = hn::ConvertTo(df, hn::PromoteTo(di, hn::UpperHalf(d8, sorted)));
        hn::StoreU(hn::Mul(e, factor), df, even_rows[k] + x / 2);
        hn::StoreU(hn::Mul(o, factor), df, odd_rows[k] + x / 2);
      }
    }
    for (; x < end; ++x) split_byte_column<kChannels>(src, scale, x, shift, even, odd);
  }
}

// convert_channels_n 16 pixels at a time where the float vectors have 8 lanes: each channel's
// bytes gathered by one lookup per source vector, then widened; the rest as before.
template <int kChannels, class DF>
HWY_INLINE void convert_channels_8(DF df, const uint8_t* HWY_RESTRICT src, int32_t count,
                                   float scale, float* const out_rows[4]) {
  static constexpr split_lookup<kChannels> kLookup = make_split_lookup<kChannels, false>();
  const hn::Full128<uint8_t> d16;
  const hn::Half<decltype(d16)> d8;
  const hn::RebindToSigned<DF> di;
  const auto factor = hn::Set(df, scale);
  float* HWY_RESTRICT out[4] = {};
  for (int k = 0; k < kChannels; ++k) out[k] = out_rows[k];
  int32_t x = 0;
  for (; x + 16 <= count; x += 16) {
    const uint8_t* p = src + static_cast<std::ptrdiff_t>(x) * kChannels;
    hn::Vec<decltype(d16)> bytes[kChannels];
    SORVANE_UNROLL
    for (int v = 0; v < kChannels; ++v) bytes[v] = hn::LoadU(d16, p + 16 * v);
    SORVANE_UNROLL
    for (int k = 0; k < kChannels; ++k) {
      auto sorted = hn::TableLookupBytesOr0(bytes[0], hn::Load(d16, kLookup.index[k][0]));
      SORVANE_UNROLL
      for (int v = 1; v < kChannels; ++v) {
        sorted =
            hn::Or(sorted, hn::TableLookupBytesOr0(bytes[v], hn::Load(d16, kLookup.index[k][v])));
      }
      const auto lo = hn::ConvertTo(df, hn::PromoteTo(di, hn::LowerHalf(d8, sorted)));
      const auto hi = hn::ConvertTo(df, hn::PromoteTo(di, hn::UpperHalf(d8, sorted)));
      hn::StoreU(hn::Mul(lo, factor), df, out[k] + x);
      hn::StoreU(hn::Mul(hi, factor), df, out[k] + x + 8);
    }
  }
  float* const rest[4] = {out_rows[0] + x, kChannels > 1 ? out_rows[1] + x : nullptr,
                          kChannels > 2 ? out_rows[2] + x : nullptr,
                          kChannels > 3 ? out_rows[3] + x : nullptr};
  convert_channels_n<kChannels>(src + static_cast<std::ptrdiff_t>(x) * kChannels, count - x, scale,
                                rest);
}
#endif

// Grid columns 2L at a time, L the float lanes: two vectors of converted samples per channel,
// split by parity. A run starts on an even column (an odd first column goes on its own) and,
// as in mix_collapse_runs, its last vector may pass its end.
template <int kChannels>
HWY_INLINE void split_byte_runs_n(const uint8_t* HWY_RESTRICT src, int32_t source_width,
                                  float scale, const column_run* runs, int32_t run_count,
                                  int32_t grid_width, float* const even[4], float* const odd[4]) {
#if HWY_TARGET == HWY_SCALAR
  (void)source_width;
  for (int32_t i = 0; i < run_count; ++i) {
    const int32_t end = i + 1 < run_count ? runs[i + 1].first : grid_width;
    for (int32_t x = runs[i].first; x < end; ++x) {
      split_byte_column<kChannels>(src, scale, x, runs[i].shift, even, odd);
    }
  }
#else
  const hn::CappedTag<float, 8> d8f;
  if constexpr (hn::MaxLanes(d8f) == 8) {
    return split_byte_runs_8<kChannels>(d8f, src, source_width, scale, runs, run_count, grid_width,
                                        even, odd);
  }
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::Rebind<uint8_t, decltype(df)> d8;
  const int32_t lanes = static_cast<int32_t>(hn::Lanes(df));
  const auto factor = hn::Set(df, scale);
  auto to_float = [&](hn::Vec<decltype(d8)> v) {
    return hn::Mul(hn::ConvertTo(df, hn::PromoteTo(di, v)), factor);
  };
  auto load = [&](const uint8_t* p, hn::Vec<decltype(d8)> v[4]) {
    if constexpr (kChannels == 1) {
      v[0] = hn::LoadU(d8, p);
    } else if constexpr (kChannels == 2) {
      hn::LoadInterleaved2(d8, p, v[0], v[1]);
    } else if constexpr (kChannels == 3) {
      hn::LoadInterleaved3(d8, p, v[0], v[1], v[2]);
    } else {
      hn::LoadInterleaved4(d8, p, v[0], v[1], v[2], v[3]);
    }
  };
  for (int32_t i = 0; i < run_count; ++i) {
    const int32_t end = i + 1 < run_count ? runs[i + 1].first : grid_width;
    const int32_t shift = runs[i].shift;
    int32_t x = runs[i].first;
    if ((x & 1) != 0 && x < end) split_byte_column<kChannels>(src, scale, x++, shift, even, odd);
    for (; x < end && x + shift + 2 * lanes <= source_width; x += 2 * lanes) {
      const uint8_t* p = src + static_cast<std::ptrdiff_t>(x + shift) * kChannels;
      hn::Vec<decltype(d8)> lo[4], hi[4];
      load(p, lo);
      load(p + static_cast<std::ptrdiff_t>(lanes) * kChannels, hi);
      for (int k = 0; k < kChannels; ++k) {
        const auto a = to_float(lo[k]);
        const auto b = to_float(hi[k]);
        hn::StoreU(hn::ConcatEven(df, b, a), df, even[k] + x / 2);
        hn::StoreU(hn::ConcatOdd(df, b, a), df, odd[k] + x / 2);
      }
    }
    for (; x < end; ++x) split_byte_column<kChannels>(src, scale, x, shift, even, odd);
  }
#endif
}

void split_byte_runs(const uint8_t* src, int32_t channels, int32_t source_width, float scale,
                     const column_run* runs, int32_t run_count, int32_t grid_width,
                     float* const even[4], float* const odd[4]) {
  with_channels(channels, [&](auto n) {
    split_byte_runs_n<n()>(src, source_width, scale, runs, run_count, grid_width, even, odd);
  });
}

void convert_channels(const uint8_t* src, int32_t channels, int32_t count, float scale,
                      float* const out[4]) {
  with_channels(channels, [&](auto n) {
#if HWY_TARGET != HWY_SCALAR
    const hn::CappedTag<float, 8> d8f;
    if constexpr (n() > 1 && hn::MaxLanes(d8f) == 8) {
      return convert_channels_8<n()>(d8f, src, count, scale, out);
    }
#endif
    convert_channels_n<n()>(src, count, scale, out);
  });
}

// out[k][x] = src[x * channels + k] * scale: the float path's level 0, as resample_to_grid
// reads a sample.
template <int kChannels>
HWY_INLINE void convert_sample_channels_n(const float* src, int32_t count, float scale,
                                          float* const out[4]) {
  const hn::ScalableTag<float> df;
  const int32_t lanes = static_cast<int32_t>(hn::Lanes(df));
  const auto factor = hn::Set(df, scale);
  int32_t x = 0;
  for (; x + lanes <= count; x += lanes) {
    const float* p = src + static_cast<std::ptrdiff_t>(x) * kChannels;
    hn::Vec<decltype(df)> v[4];
    if constexpr (kChannels == 1) {
      v[0] = hn::LoadU(df, p);
    } else if constexpr (kChannels == 2) {
      hn::LoadInterleaved2(df, p, v[0], v[1]);
    } else if constexpr (kChannels == 3) {
      hn::LoadInterleaved3(df, p, v[0], v[1], v[2]);
    } else {
      hn::LoadInterleaved4(df, p, v[0], v[1], v[2], v[3]);
    }
    for (int k = 0; k < kChannels; ++k) hn::StoreU(hn::Mul(v[k], factor), df, out[k] + x);
  }
  for (; x < count; ++x) {
    for (int k = 0; k < kChannels; ++k) {
      out[k][x] = src[static_cast<std::ptrdiff_t>(x) * kChannels + k] * scale;
    }
  }
}

void convert_sample_channels(const float* src, int32_t channels, int32_t count, float scale,
                             float* const out[4]) {
  with_channels(channels, [&](auto n) { convert_sample_channels_n<n()>(src, count, scale, out); });
}

// The indices of one vector of outputs lie within one vector of the source, since the map
// grows by at most 1 per lane: a load at the first index and a lane permutation.
void expand_by_map(const float* src, const int32_t* map, int32_t count, float* out) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const int32_t lanes = static_cast<int32_t>(hn::Lanes(df));
  int32_t x = 0;
  for (; x + lanes <= count; x += lanes) {
    const int32_t base = map[x];
    const auto lane = hn::Sub(hn::LoadU(di, map + x), hn::Set(di, base));
    const auto v = hn::TableLookupLanes(hn::LoadU(df, src + base), hn::IndicesFromVec(df, lane));
    hn::StoreU(v, df, out + x);
  }
  for (; x < count; ++x) out[x] = src[map[x]];
}

void row_to_bytes(const float* row, int32_t count, uint8_t* out) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::Rebind<uint8_t, decltype(df)> d8;
  const int32_t lanes = static_cast<int32_t>(hn::Lanes(df));
  const auto zero = hn::Zero(df);
  const auto top = hn::Set(df, 255.0f);
  int32_t x = 0;
  for (; x + lanes <= count; x += lanes) {
    const auto v = hn::LoadU(df, row + x);
    // NaN and negatives fail v >= 0 and give 0; values above 255 are clamped to 255 first.
    const auto clamped = hn::IfThenElseZero(hn::Ge(v, zero), hn::Min(v, top));
    hn::StoreU(hn::DemoteTo(d8, hn::ConvertTo(di, clamped)), d8, out + x);
  }
  for (; x < count; ++x) out[x] = sample_byte(row[x]);
}

// The bytes of rows[k][x], as row_to_bytes makes them, stored as pixels.
template <int kChannels>
HWY_INLINE void rows_to_pixels_n(const float* const rows[4], int32_t count, uint8_t* out) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::Rebind<uint8_t, decltype(df)> d8;
  const int32_t lanes = static_cast<int32_t>(hn::Lanes(df));
  const auto zero = hn::Zero(df);
  const auto top = hn::Set(df, 255.0f);
  auto to_bytes = [&](const float* row, int32_t x) {
    const auto v = hn::LoadU(df, row + x);
    return hn::DemoteTo(d8,
                        hn::ConvertTo(di, hn::IfThenElseZero(hn::Ge(v, zero), hn::Min(v, top))));
  };
  int32_t x = 0;
  for (; x + lanes <= count; x += lanes) {
    uint8_t* p = out + static_cast<std::ptrdiff_t>(x) * kChannels;
    if constexpr (kChannels == 1) {
      hn::StoreU(to_bytes(rows[0], x), d8, p);
    } else if constexpr (kChannels == 2) {
      hn::StoreInterleaved2(to_bytes(rows[0], x), to_bytes(rows[1], x), d8, p);
    } else if constexpr (kChannels == 3) {
      hn::StoreInterleaved3(to_bytes(rows[0], x), to_bytes(rows[1], x), to_bytes(rows[2], x), d8,
                            p);
    } else {
      hn::StoreInterleaved4(to_bytes(rows[0], x), to_bytes(rows[1], x), to_bytes(rows[2], x),
                            to_bytes(rows[3], x), d8, p);
    }
  }
  for (; x < count; ++x) {
    for (int k = 0; k < kChannels; ++k) {
      out[static_cast<std::ptrdiff_t>(x) * kChannels + k] = sample_byte(rows[k][x]);
    }
  }
}

void rows_to_pixels(const float* const rows[4], int32_t channels, int32_t count, uint8_t* out) {
  with_channels(channels, [&](auto n) { rows_to_pixels_n<n()>(rows, count, out); });
}

// out[x] = sample_clamp(row[x]): x for 0 < x <= 255, 255 above, +0.0 for zeros, negatives and
// NaN (which fails x > 0).
void row_to_samples(const float* row, int32_t count, float* out) {
  const hn::ScalableTag<float> df;
  const int32_t lanes = static_cast<int32_t>(hn::Lanes(df));
  const auto zero = hn::Zero(df);
  const auto top = hn::Set(df, 255.0f);
  int32_t x = 0;
  for (; x + lanes <= count; x += lanes) {
    const auto v = hn::LoadU(df, row + x);
    hn::StoreU(hn::IfThenElseZero(hn::Gt(v, zero), hn::Min(v, top)), df, out + x);
  }
  for (; x < count; ++x) out[x] = sample_clamp(row[x]);
}

int64_t kernel_target() { return HWY_TARGET; }

// out[j] = src[columns[j]]. The columns of one vector of outputs lie within two vectors of the
// source, since they grow by at most 2 per lane: on AVX-512 two loads and one two-table
// permutation, elsewhere a gather.
void pick_columns(const float* src, const int32_t* columns, int32_t count, float* out) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const int32_t lanes = static_cast<int32_t>(hn::Lanes(df));
  int32_t j = 0;
  for (; j + lanes <= count; j += lanes) {
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
    const int32_t base = columns[j];
    const auto lane = hn::Sub(hn::LoadU(di, columns + j), hn::Set(di, base));
    const __m512 lo = hn::LoadU(df, src + base).raw;
    const __m512 hi = hn::LoadU(df, src + base + lanes).raw;
    hn::StoreU(hn::Vec<decltype(df)>{_mm512_permutex2var_ps(lo, lane.raw, hi)}, df, out + j);
#else
    hn::StoreU(hn::GatherIndex(df, src, hn::LoadU(di, columns + j)), df, out + j);
#endif
  }
  for (; j < count; ++j) out[j] = src[columns[j]];
}

// out[x * channels + k] = rows[k][x], for bytes and for the float path's samples alike.
template <int kChannels, typename T>
HWY_INLINE void interleave_n(const T* const rows[4], int32_t count, T* out) {
  const hn::ScalableTag<T> d;
  const int32_t lanes = static_cast<int32_t>(hn::Lanes(d));
  int32_t x = 0;
  for (; x + lanes <= count; x += lanes) {
    T* p = out + static_cast<std::ptrdiff_t>(x) * kChannels;
    if constexpr (kChannels == 2) {
      hn::StoreInterleaved2(hn::LoadU(d, rows[0] + x), hn::LoadU(d, rows[1] + x), d, p);
    } else if constexpr (kChannels == 3) {
      hn::StoreInterleaved3(hn::LoadU(d, rows[0] + x), hn::LoadU(d, rows[1] + x),
                            hn::LoadU(d, rows[2] + x), d, p);
    } else {
      hn::StoreInterleaved4(hn::LoadU(d, rows[0] + x), hn::LoadU(d, rows[1] + x),
                            hn::LoadU(d, rows[2] + x), hn::LoadU(d, rows[3] + x), d, p);
    }
  }
  for (; x < count; ++x) {
    for (int k = 0; k < kChannels; ++k)
      out[static_cast<std::ptrdiff_t>(x) * kChannels + k] = rows[k][x];
  }
}

template <typename T>
HWY_INLINE void interleave(const T* const rows[4], int32_t channels, int32_t count, T* out) {
  if (channels == 1) {
    if (count > 0) std::memcpy(out, rows[0], static_cast<size_t>(count) * sizeof(T));
    return;
  }
  with_channels(channels, [&](auto n) {
    if constexpr (n() > 1) interleave_n<n()>(rows, count, out);
  });
}

void interleave_bytes(const uint8_t* const rows[4], int32_t channels, int32_t count, uint8_t* out) {
  interleave(rows, channels, count, out);
}

void interleave_samples(const float* const rows[4], int32_t channels, int32_t count, float* out) {
  interleave(rows, channels, count, out);
}

}  // namespace HWY_NAMESPACE
}  // namespace sorvane::fast
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "sorvane/engine.h"

namespace sorvane::fast {

HWY_EXPORT(reduce_row);
HWY_EXPORT(expand_row);
HWY_EXPORT(expand_columns);
HWY_EXPORT(mix_collapse_row);
HWY_EXPORT(mix_top_row);
HWY_EXPORT(reflect_row);
HWY_EXPORT(split_even_odd);
HWY_EXPORT(convert_channels);
HWY_EXPORT(expand_by_map);
HWY_EXPORT(row_to_bytes);
HWY_EXPORT(kernel_target);

std::vector<int64_t> compiled_targets() {
  std::vector<int64_t> targets;
  for (int64_t bits = HWY_TARGETS; bits != 0; bits &= bits - 1) targets.push_back(bits & -bits);
  return targets;
}

int64_t dispatched_target() { return HWY_DYNAMIC_DISPATCH(kernel_target)(); }
HWY_EXPORT(convert_sample_channels);
HWY_EXPORT(row_to_samples);
HWY_EXPORT(pick_columns);
HWY_EXPORT(interleave_bytes);
HWY_EXPORT(interleave_samples);
HWY_EXPORT(split_byte_runs);
HWY_EXPORT(rows_to_pixels);

void rows_to_pixels(const float* const rows[4], int32_t channels, int32_t count, uint8_t* out) {
  HWY_DYNAMIC_DISPATCH(rows_to_pixels)(rows, channels, count, out);
}
HWY_EXPORT(mix_collapse_runs);

std::vector<column_run> column_runs(const int32_t* map, int32_t count, int32_t min_length) {
  std::vector<column_run> runs;
  for (int32_t x = 0; x < count; ++x) {
    const int32_t shift = map[x] - x;
    if (runs.empty() || runs.back().shift != shift) {
      if (!runs.empty() && static_cast<std::ptrdiff_t>(runs.size() + 1) * min_length > count) {
        return {};
      }
      runs.push_back(column_run{x, shift});
    }
  }
  return runs;
}

void split_byte_runs(const uint8_t* src, int32_t channels, int32_t source_width, float scale,
                     const column_run* runs, int32_t run_count, int32_t grid_width,
                     float* const even[4], float* const odd[4]) {
  HWY_DYNAMIC_DISPATCH(split_byte_runs)
  (src, channels, source_width, scale, runs, run_count, grid_width, even, odd);
}

void mix_collapse_runs(const float* ga, const float* ea, const float* gb, const float* eb,
                       const float* m, const float* er, const column_run* runs, int32_t run_count,
                       int32_t count, float* out) {
  HWY_DYNAMIC_DISPATCH(mix_collapse_runs)(ga, ea, gb, eb, m, er, runs, run_count, count, out);
}

kernel_table make_kernel_table() {
  kernel_table k;
  for (int32_t n = -2; n <= 2; ++n) {
    for (int32_t m = -2; m <= 2; ++m)
      k.w[(n + 2) * 5 + (m + 2)] = kernel_weight(n) * kernel_weight(m);
  }
  return k;
}

void reduce_row(const float* const even[5], const float* const odd[5], const kernel_table& k,
                int32_t count, float* out) {
  HWY_DYNAMIC_DISPATCH(reduce_row)(even, odd, k, count, out);
}

void expand_row(const float* const rows[3], bool odd_row, const kernel_table& k,
                int32_t coarse_width, float* out) {
  HWY_DYNAMIC_DISPATCH(expand_row)(rows, odd_row, k, coarse_width, out);
}

void expand_columns(const float* const rows[3], bool odd_row, const kernel_table& k,
                    const int32_t* columns, int32_t count, float* out) {
  HWY_DYNAMIC_DISPATCH(expand_columns)(rows, odd_row, k, columns, count, out);
}

void mix_collapse_row(const float* ga, const float* ea, const float* gb, const float* eb,
                      const float* m, const float* er, int32_t count, float* out) {
  HWY_DYNAMIC_DISPATCH(mix_collapse_row)(ga, ea, gb, eb, m, er, count, out);
}

void mix_top_row(const float* ga, const float* gb, const float* m, int32_t count, float* out) {
  HWY_DYNAMIC_DISPATCH(mix_top_row)(ga, gb, m, count, out);
}

void reflect_row(const float* e, const float* m, int32_t count, float* out) {
  HWY_DYNAMIC_DISPATCH(reflect_row)(e, m, count, out);
}

void split_even_odd(const float* src, int32_t count, float* even, float* odd) {
  HWY_DYNAMIC_DISPATCH(split_even_odd)(src, count, even, odd);
}

void convert_channels(const uint8_t* src, int32_t channels, int32_t count, float scale,
                      float* const out[4]) {
  HWY_DYNAMIC_DISPATCH(convert_channels)(src, channels, count, scale, out);
}

void expand_by_map(const float* src, const int32_t* map, int32_t count, float* out) {
  HWY_DYNAMIC_DISPATCH(expand_by_map)(src, map, count, out);
}

void row_to_bytes(const float* row, int32_t count, uint8_t* out) {
  HWY_DYNAMIC_DISPATCH(row_to_bytes)(row, count, out);
}

void convert_sample_channels(const float* src, int32_t channels, int32_t count, float scale,
                             float* const out[4]) {
  HWY_DYNAMIC_DISPATCH(convert_sample_channels)(src, channels, count, scale, out);
}

void row_to_samples(const float* row, int32_t count, float* out) {
  HWY_DYNAMIC_DISPATCH(row_to_samples)(row, count, out);
}

void pick_columns(const float* src, const int32_t* columns, int32_t count, float* out) {
  HWY_DYNAMIC_DISPATCH(pick_columns)(src, columns, count, out);
}

void interleave_bytes(const uint8_t* const rows[4], int32_t channels, int32_t count, uint8_t* out) {
  HWY_DYNAMIC_DISPATCH(interleave_bytes)(rows, channels, count, out);
}

void interleave_samples(const float* const rows[4], int32_t channels, int32_t count, float* out) {
  HWY_DYNAMIC_DISPATCH(interleave_samples)(rows, channels, count, out);
}

}  // namespace sorvane::fast
#endif  // HWY_ONCE
