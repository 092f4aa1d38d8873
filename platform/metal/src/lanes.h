// A 32-lane simdgroup held as an array. Every operation is an array operation in which each lane
// performs exactly its own sequence of floating-point operations, so results equal a scalar run
// and vectorise across lanes. Part of the kernel toolkit: included by kernel sources only, inside
// the build's namespace (kernel.h).
#pragma once

#ifndef ZOV_KERNEL_NS
#error "toolkit headers are for kernel sources (kernel.h)"
#endif

#include "platform/metal/src/kernel_abi.h"

#include <cstdint>
#include <functional>
#include <type_traits>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace ZOV_KERNEL_NS {

inline constexpr uint32_t kLanes = 32;

template <class T>
struct Lanes {
  T v[kLanes];

  static Lanes filled(T value) {
    Lanes r;
    for (uint32_t i = 0; i < kLanes; ++i) r.v[i] = value;
    return r;
  }
  // Lane i holds f(i).
  template <class F>
  static Lanes generate(F&& f) {
    Lanes r;
    for (uint32_t i = 0; i < kLanes; ++i) r.v[i] = f(i);
    return r;
  }
  T& operator[](uint32_t lane) { return v[lane]; }
  const T& operator[](uint32_t lane) const { return v[lane]; }

  template <class F>
  auto map(F&& f) const {
    Lanes<decltype(f(v[0]))> r;
    for (uint32_t i = 0; i < kLanes; ++i) r.v[i] = f(v[i]);
    return r;
  }

#define ZOV_LANES_OP(op)                                          \
  friend Lanes operator op(const Lanes& a, const Lanes& b) {      \
    Lanes r;                                                      \
    for (uint32_t i = 0; i < kLanes; ++i) r.v[i] = a.v[i] op b.v[i]; \
    return r;                                                     \
  }                                                               \
  friend Lanes operator op(const Lanes& a, T b) {                 \
    Lanes r;                                                      \
    for (uint32_t i = 0; i < kLanes; ++i) r.v[i] = a.v[i] op b;   \
    return r;                                                     \
  }                                                               \
  friend Lanes operator op(T a, const Lanes& b) {                 \
    Lanes r;                                                      \
    for (uint32_t i = 0; i < kLanes; ++i) r.v[i] = a op b.v[i];   \
    return r;                                                     \
  }                                                               \
  Lanes& operator op##=(const Lanes& b) { return *this = *this op b; } \
  Lanes& operator op##=(T b) { return *this = *this op b; }
  ZOV_LANES_OP(+)
  ZOV_LANES_OP(-)
  ZOV_LANES_OP(*)
  ZOV_LANES_OP(/)
#undef ZOV_LANES_OP
};

// Lane ids 0..31 (thread_index_in_simdgroup).
inline Lanes<uint32_t> lane_ids() {
  return Lanes<uint32_t>::generate([](uint32_t i) { return i; });
}

// Lane i receives lane (i ^ mask).
template <class T>
Lanes<T> simd_shuffle_xor(const Lanes<T>& x, uint32_t mask) {
  Lanes<T> r;
  for (uint32_t i = 0; i < kLanes; ++i) r.v[i] = x.v[(i ^ mask) & (kLanes - 1)];
  return r;
}
// Lane i receives lane src[i] (taken modulo 32).
template <class T>
Lanes<T> simd_shuffle(const Lanes<T>& x, const Lanes<uint32_t>& src) {
  Lanes<T> r;
  for (uint32_t i = 0; i < kLanes; ++i) r.v[i] = x.v[src.v[i] & (kLanes - 1)];
  return r;
}
// Lane i receives lane i + delta, or keeps its own value past the last lane.
template <class T>
Lanes<T> simd_shuffle_down(const Lanes<T>& x, uint32_t delta) {
  Lanes<T> r;
  for (uint32_t i = 0; i < kLanes; ++i) r.v[i] = i + delta < kLanes ? x.v[i + delta] : x.v[i];
  return r;
}
// Lane i receives lane i - delta, or keeps its own value before the first lane.
template <class T>
Lanes<T> simd_shuffle_up(const Lanes<T>& x, uint32_t delta) {
  Lanes<T> r;
  for (uint32_t i = 0; i < kLanes; ++i) r.v[i] = i >= delta ? x.v[i - delta] : x.v[i];
  return r;
}
// Every lane receives lane `lane`.
template <class T>
Lanes<T> simd_broadcast(const Lanes<T>& x, uint32_t lane) {
  return Lanes<T>::filled(x.v[lane & (kLanes - 1)]);
}

namespace lanes_detail {
// The exclusive-or butterfly (16, 8, 4, 2, 1): every lane ends with the same value, equal to this
// halving tree because each pairwise step is commutative.
template <class T, class Op>
T butterfly(const Lanes<T>& x, Op op) {
  T a[kLanes];
  for (uint32_t i = 0; i < kLanes; ++i) a[i] = x.v[i];
  for (uint32_t w = kLanes / 2; w >= 1; w /= 2)
    for (uint32_t i = 0; i < w; ++i) a[i] = op(a[i], a[i + w]);
  return a[0];
}
template <class T>
T max_of(T a, T b) {
  return (b > a || a != a) ? b : a;  // a NaN operand yields the other one
}
template <class T>
T min_of(T a, T b) {
  return (b < a || a != a) ? b : a;
}
template <class T>
struct MaxScalar {
  T operator()(T a, T b) const { return max_of(a, b); }
};
template <class T>
struct MinScalar {
  T operator()(T a, T b) const { return min_of(a, b); }
};

#if defined(__AVX2__)
// The halving tree above on 32 f32 lanes held as four vectors (lanes 8k .. 8k + 7 in vector k), in
// registers: at each step lane i (the lower one) combines op(own, partner), partners 16 and 8 being
// the vectors k ^ 2 and k ^ 1, 4 the other 128-bit half, 2 and 1 inside a half. The result is
// lane 0's, exactly as the loop computes it.
template <class Op>
[[gnu::always_inline]] inline float butterfly_m256(const __m256 (&x)[4], Op op) {
  const __m256 z = op(op(x[0], x[2]), op(x[1], x[3]));
  const __m256 h4 = op(z, _mm256_permute2f128_ps(z, z, 1));
  const __m256 h2 = op(h4, _mm256_permute_ps(h4, 0x4e));
  return _mm256_cvtss_f32(op(h2, _mm256_permute_ps(h2, 0xb1)));
}
template <class Op>
[[gnu::always_inline]] inline float butterfly_f32(const float* x, Op op) {
  const __m256 v[4] = {_mm256_loadu_ps(x), _mm256_loadu_ps(x + 8), _mm256_loadu_ps(x + 16), _mm256_loadu_ps(x + 24)};
  return butterfly_m256(v, op);
}
struct AddF32 {
  __m256 operator()(__m256 a, __m256 b) const { return _mm256_add_ps(a, b); }
};
// max_of / min_of per lane: b where b > a (b < a) or a is NaN, else a.
struct MaxF32 {
  __m256 operator()(__m256 a, __m256 b) const {
    const __m256 take = _mm256_or_ps(_mm256_cmp_ps(b, a, _CMP_GT_OQ), _mm256_cmp_ps(a, a, _CMP_UNORD_Q));
    return _mm256_blendv_ps(a, b, take);
  }
};
struct MinF32 {
  __m256 operator()(__m256 a, __m256 b) const {
    const __m256 take = _mm256_or_ps(_mm256_cmp_ps(b, a, _CMP_LT_OQ), _mm256_cmp_ps(a, a, _CMP_UNORD_Q));
    return _mm256_blendv_ps(a, b, take);
  }
};
[[gnu::always_inline]] inline float butterfly(const Lanes<float>& x, AddF32 op) { return butterfly_f32(x.v, op); }
[[gnu::always_inline]] inline float butterfly(const Lanes<float>& x, MaxF32 op) { return butterfly_f32(x.v, op); }
[[gnu::always_inline]] inline float butterfly(const Lanes<float>& x, MinF32 op) { return butterfly_f32(x.v, op); }
template <class T>
using AddOp = std::conditional_t<std::is_same_v<T, float>, AddF32, std::plus<T>>;
template <class T>
using MaxOp = std::conditional_t<std::is_same_v<T, float>, MaxF32, MaxScalar<T>>;
template <class T>
using MinOp = std::conditional_t<std::is_same_v<T, float>, MinF32, MinScalar<T>>;
#else
template <class T>
using AddOp = std::plus<T>;
template <class T>
using MaxOp = MaxScalar<T>;
template <class T>
using MinOp = MinScalar<T>;
#endif
}  // namespace lanes_detail

// Sum over the lanes in the butterfly order (16, 8, 4, 2, 1), in every lane.
template <class T>
[[gnu::always_inline]] inline Lanes<T> simd_sum(const Lanes<T>& x) {
  return Lanes<T>::filled(lanes_detail::butterfly(x, lanes_detail::AddOp<T>{}));
}
template <class T>
[[gnu::always_inline]] inline Lanes<T> simd_max(const Lanes<T>& x) {
  return Lanes<T>::filled(lanes_detail::butterfly(x, lanes_detail::MaxOp<T>{}));
}
template <class T>
[[gnu::always_inline]] inline Lanes<T> simd_min(const Lanes<T>& x) {
  return Lanes<T>::filled(lanes_detail::butterfly(x, lanes_detail::MinOp<T>{}));
}
// Scalar forms of the reductions.
template <class T>
[[gnu::always_inline]] inline T lanes_sum(const Lanes<T>& x) {
  return lanes_detail::butterfly(x, lanes_detail::AddOp<T>{});
}
template <class T>
[[gnu::always_inline]] inline T lanes_max(const Lanes<T>& x) {
  return lanes_detail::butterfly(x, lanes_detail::MaxOp<T>{});
}
template <class T>
[[gnu::always_inline]] inline T lanes_min(const Lanes<T>& x) {
  return lanes_detail::butterfly(x, lanes_detail::MinOp<T>{});
}

// Lane i receives x[0] + ... + x[i], summed from lane 0 up.
template <class T>
Lanes<T> simd_prefix_inclusive_sum(const Lanes<T>& x) {
  Lanes<T> r;
  T acc = x.v[0];
  r.v[0] = acc;
  for (uint32_t i = 1; i < kLanes; ++i) r.v[i] = acc = acc + x.v[i];
  return r;
}
// Lane i receives x[0] + ... + x[i - 1]; lane 0 receives 0.
template <class T>
Lanes<T> simd_prefix_exclusive_sum(const Lanes<T>& x) {
  Lanes<T> r;
  T acc = T(0);
  for (uint32_t i = 0; i < kLanes; ++i) {
    r.v[i] = acc;
    acc = acc + x.v[i];
  }
  return r;
}

// Lane i receives a[i] when cond[i], else b[i].
template <class T>
Lanes<T> select(const Lanes<bool>& cond, const Lanes<T>& a, const Lanes<T>& b) {
  Lanes<T> r;
  for (uint32_t i = 0; i < kLanes; ++i) r.v[i] = cond.v[i] ? a.v[i] : b.v[i];
  return r;
}
inline bool simd_any(const Lanes<bool>& x) {
  bool r = false;
  for (uint32_t i = 0; i < kLanes; ++i) r |= x.v[i];
  return r;
}
inline bool simd_all(const Lanes<bool>& x) {
  bool r = true;
  for (uint32_t i = 0; i < kLanes; ++i) r &= x.v[i];
  return r;
}
// Bit i set when lane i is set.
inline uint32_t simd_ballot(const Lanes<bool>& x) {
  uint32_t r = 0;
  for (uint32_t i = 0; i < kLanes; ++i) r |= static_cast<uint32_t>(x.v[i]) << i;
  return r;
}

}  // namespace ZOV_KERNEL_NS
