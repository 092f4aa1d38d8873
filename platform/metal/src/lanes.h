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
}  // namespace lanes_detail

// Sum over the lanes in the butterfly order (16, 8, 4, 2, 1), in every lane.
template <class T>
Lanes<T> simd_sum(const Lanes<T>& x) {
  return Lanes<T>::filled(lanes_detail::butterfly(x, [](T a, T b) { return a + b; }));
}
template <class T>
Lanes<T> simd_max(const Lanes<T>& x) {
  return Lanes<T>::filled(lanes_detail::butterfly(x, lanes_detail::max_of<T>));
}
template <class T>
Lanes<T> simd_min(const Lanes<T>& x) {
  return Lanes<T>::filled(lanes_detail::butterfly(x, lanes_detail::min_of<T>));
}
// Scalar forms of the reductions.
template <class T>
T lanes_sum(const Lanes<T>& x) {
  return lanes_detail::butterfly(x, [](T a, T b) { return a + b; });
}
template <class T>
T lanes_max(const Lanes<T>& x) {
  return lanes_detail::butterfly(x, lanes_detail::max_of<T>);
}
template <class T>
T lanes_min(const Lanes<T>& x) {
  return lanes_detail::butterfly(x, lanes_detail::min_of<T>);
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
