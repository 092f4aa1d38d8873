// 8x8 simdgroup matrices of half or float elements. Part of the kernel toolkit (kernel sources only).
//
// A matrix is held whole (row-major 8x8, as f32 values; a half matrix holds values rounded to half).
// Arithmetic has a fixed order: multiply-accumulate computes, for every element,
//   acc = C[i][j]; for k = 0..7: acc = round_T(acc + A[i][k] * B[k][j])
// with separate multiply and add (no contraction; products of halves are exact in f32), where
// round_T rounds to the result's element type (half: f32 -> half, nearest even, after every step).
//
// Per-lane mapping of the device (thread_elements): lane l holds the two elements
//   row = 4 * bit4(l) + 2 * bit2(l) + bit1(l),  columns col and col + 1 with col = 4 * bit3(l) + 2 * bit0(l)
// i.e. q = l / 4, row = (q & 4) + (l / 2) % 4, col = (q & 2) * 2 + (l % 2) * 2.
#pragma once

#ifndef ZOV_KERNEL_NS
#error "toolkit headers are for kernel sources (kernel.h)"
#endif

#include "platform/metal/src/kernel_abi.h"
#include "platform/metal/src/lanes.h"
#include "zov-numeric/src/half.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace ZOV_KERNEL_NS {

using zov_numeric::Half;

namespace simdgroup_detail {
template <class T>
inline float to_f32(T x) {
  if constexpr (std::is_same_v<T, Half>) {
    return x.to_f32();
  } else {
    return static_cast<float>(x);
  }
}
template <class T>
inline T from_f32(float x) {
  if constexpr (std::is_same_v<T, Half>) {
    return Half(x);
  } else {
    return static_cast<T>(x);
  }
}
// Rounds an f32 value to the precision of element type T.
template <class T>
inline float round_to(float x) {
  if constexpr (std::is_same_v<T, Half>) {
    return zov_numeric::f16_bits_to_f32(zov_numeric::f32_to_f16_bits(x));
  } else {
    return x;
  }
}
}  // namespace simdgroup_detail

// T is Half or float.
template <class T>
struct SimdgroupMatrix8x8 {
  static_assert(std::is_same_v<T, Half> || std::is_same_v<T, float>);
  float e[8][8] = {};

  // The element (row, col); its value, rounded to T.
  float at(uint32_t row, uint32_t col) const { return e[row][col]; }
  void set(uint32_t row, uint32_t col, float value) { e[row][col] = simdgroup_detail::round_to<T>(value); }

  // The two elements lane `lane` holds, in the device's mapping (header comment).
  struct LaneElements {
    float v[2];
  };
  static void lane_position(uint32_t lane, uint32_t& row, uint32_t& col) {
    const uint32_t q = lane / 4;
    row = (q & 4) + (lane / 2) % 4;
    col = (q & 2) * 2 + (lane % 2) * 2;
  }
  LaneElements thread_elements(uint32_t lane) const {
    uint32_t r, c;
    lane_position(lane, r, c);
    return {{e[r][c], e[r][c + 1]}};
  }
  void set_thread_elements(uint32_t lane, float first, float second) {
    uint32_t r, c;
    lane_position(lane, r, c);
    set(r, c, first);
    set(r, c + 1, second);
  }
};

using simdgroup_half8x8 = SimdgroupMatrix8x8<Half>;
using simdgroup_float8x8 = SimdgroupMatrix8x8<float>;

template <class T>
SimdgroupMatrix8x8<T> make_filled_simdgroup_matrix(float value) {
  SimdgroupMatrix8x8<T> m;
  const float v = simdgroup_detail::round_to<T>(value);
  for (auto& row : m.e)
    for (float& x : row) x = v;
  return m;
}

// Loads element (r, c) from src[r * elements_per_row + c] (transposed: src[c * elements_per_row + r]).
// S is the element type in memory (Half or float); values are rounded to T.
template <class T, class S>
void simdgroup_load(SimdgroupMatrix8x8<T>& m, const S* src, size_t elements_per_row = 8, bool transpose = false) {
  for (uint32_t r = 0; r < 8; ++r)
    for (uint32_t c = 0; c < 8; ++c) {
      const S x = transpose ? src[c * elements_per_row + r] : src[r * elements_per_row + c];
      m.e[r][c] = simdgroup_detail::round_to<T>(simdgroup_detail::to_f32(x));
    }
}
// Checked form: the 8x8 window starting at element `offset` of the view must lie inside it.
template <class T, class S>
void simdgroup_load(SimdgroupMatrix8x8<T>& m, platform::metal::View<const S> src, size_t offset,
                    size_t elements_per_row = 8, bool transpose = false) {
  simdgroup_load(m, src.range(offset, 7 * elements_per_row + 8), elements_per_row, transpose);
}
template <class T, class S>
void simdgroup_load(SimdgroupMatrix8x8<T>& m, platform::metal::View<S> src, size_t offset,
                    size_t elements_per_row = 8, bool transpose = false) {
  simdgroup_load(m, platform::metal::View<const S>(src), offset, elements_per_row, transpose);
}

// Stores element (r, c) to dst[r * elements_per_row + c] (transposed: dst[c * elements_per_row + r]),
// converted to S.
template <class T, class S>
void simdgroup_store(const SimdgroupMatrix8x8<T>& m, S* dst, size_t elements_per_row = 8, bool transpose = false) {
  for (uint32_t r = 0; r < 8; ++r)
    for (uint32_t c = 0; c < 8; ++c) {
      S& out = transpose ? dst[c * elements_per_row + r] : dst[r * elements_per_row + c];
      out = simdgroup_detail::from_f32<S>(m.e[r][c]);
    }
}
template <class T, class S>
void simdgroup_store(const SimdgroupMatrix8x8<T>& m, platform::metal::View<S> dst, size_t offset,
                     size_t elements_per_row = 8, bool transpose = false) {
  simdgroup_store(m, dst.range(offset, 7 * elements_per_row + 8), elements_per_row, transpose);
}

// d = a * b + c, in the fixed order of the header comment. d may alias a, b or c.
template <class TD, class TA, class TB, class TC>
void simdgroup_multiply_accumulate(SimdgroupMatrix8x8<TD>& d, const SimdgroupMatrix8x8<TA>& a,
                                   const SimdgroupMatrix8x8<TB>& b, const SimdgroupMatrix8x8<TC>& c) {
  float out[8][8];
  for (uint32_t i = 0; i < 8; ++i)
    for (uint32_t j = 0; j < 8; ++j) {
      float acc = c.e[i][j];
      for (uint32_t k = 0; k < 8; ++k) {
        const float p = a.e[i][k] * b.e[k][j];
        acc = simdgroup_detail::round_to<TD>(acc + p);
      }
      out[i][j] = acc;
    }
  for (uint32_t i = 0; i < 8; ++i)
    for (uint32_t j = 0; j < 8; ++j) d.e[i][j] = out[i][j];
}

// d = a * b.
template <class TD, class TA, class TB>
void simdgroup_multiply(SimdgroupMatrix8x8<TD>& d, const SimdgroupMatrix8x8<TA>& a, const SimdgroupMatrix8x8<TB>& b) {
  simdgroup_multiply_accumulate(d, a, b, SimdgroupMatrix8x8<TD>{});
}

}  // namespace ZOV_KERNEL_NS
