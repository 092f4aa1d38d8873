// Block helpers of the TurboQuant kernels: rotation of one 32-value block, code unpacking and
// dequantisation of half a block as a 4x4 tile. Header only; every kernel build compiles it into
// its own namespace (ZOV_KERNEL_NS), so helpers built with different FP flags never merge.
#pragma once

#include <array>
#include <cstdint>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "vorel-core/src/text/turboquant_tables.h"
#include "zov-numeric/src/half.h"

#ifndef ZOV_KERNEL_NS
#define ZOV_KERNEL_NS zov_kernels_host
#endif

namespace ZOV_KERNEL_NS {

using vorel_core::text::turboquant::tq1s_inv_sqrt32;
using vorel_core::text::turboquant::tq1s_signs;
using vorel_core::text::turboquant::tq3_centroids;
using vorel_core::text::turboquant::tq4_centroids;
using vorel_core::text::turboquant::tq6_boundaries;
using vorel_core::text::turboquant::tq6_centroids;
using vorel_core::text::turboquant::tq6x6_lut;
using zov_numeric::Half;

// reg[i][k] holds value il*16 + 4i + k of the block (il = 0: values 0-15, 1: values 16-31).
using TqFloat4x4 = std::array<std::array<float, 4>, 4>;
using TqHalf4x4 = std::array<std::array<Half, 4>, 4>;

namespace tq_detail {
// One butterfly stage as the lanes of a simdgroup run it: each lane reads its partner lane ^ h;
// the lane with bit h set keeps partner - own, the other partner + own.
inline void tq1s_butterflies(float* v) {
  for (uint32_t h = 1; h < 32; h <<= 1) {
    float next[32];
    for (uint32_t lane = 0; lane < 32; ++lane) {
      const float partner = v[lane ^ h];
      next[lane] = (lane & h) ? partner - v[lane] : partner + v[lane];
    }
    for (uint32_t lane = 0; lane < 32; ++lane) v[lane] = next[lane];
  }
}
}  // namespace tq_detail

// Forward rotation of one block, v[lane] for lanes 0..31, in place.
inline void tq1s_rotate_activation(float* v) {
  for (uint32_t lane = 0; lane < 32; ++lane) v[lane] = v[lane] * tq1s_signs[lane];
  tq_detail::tq1s_butterflies(v);
  for (uint32_t lane = 0; lane < 32; ++lane) v[lane] = v[lane] * tq1s_inv_sqrt32;
}

// Inverse rotation of one block, in place.
inline void tq1s_inverse_block_value(float* v) {
  tq_detail::tq1s_butterflies(v);
  for (uint32_t lane = 0; lane < 32; ++lane) v[lane] = v[lane] * tq1s_inv_sqrt32 * tq1s_signs[lane];
}

// Code of value `lane` (0..31) of a TQ3 block from its 12 code bytes.
inline uint32_t tq3_unpack_idx(const uint8_t* qs, uint32_t lane) {
  const uint32_t bit = 3 * lane;
  const uint32_t byte = bit / 8;
  const uint32_t next = byte + 1 < 12 ? byte + 1 : 11;
  const uint32_t word = uint32_t{qs[byte]} | uint32_t{qs[next]} << 8;
  return (word >> (bit % 8)) & 7u;
}

// All 32 TQ3 codes, eight values from each 3-byte group.
inline void tq3_unpack_block(const uint8_t* qs, uint8_t* idx) {
  for (uint32_t g = 0; g < 4; ++g) {
    const uint8_t b0 = qs[3 * g], b1 = qs[3 * g + 1], b2 = qs[3 * g + 2];
    uint8_t* q = idx + 8 * g;
    q[0] = b0 & 7;
    q[1] = (b0 >> 3) & 7;
    q[2] = static_cast<uint8_t>(((b0 >> 6) | (b1 << 2)) & 7);
    q[3] = (b1 >> 1) & 7;
    q[4] = (b1 >> 4) & 7;
    q[5] = static_cast<uint8_t>(((b1 >> 7) | (b2 << 1)) & 7);
    q[6] = (b2 >> 2) & 7;
    q[7] = (b2 >> 5) & 7;
  }
}

// Code of value `lane` (0..31) of a TQ6 block from its 24 code bytes.
inline uint32_t tq6_unpack_idx(const uint8_t* qs, uint32_t lane) {
  const uint32_t g = 3 * (lane / 4);
  const uint32_t word = uint32_t{qs[g]} | uint32_t{qs[g + 1]} << 8 | uint32_t{qs[g + 2]} << 16;
  return (word >> (6 * (lane % 4))) & 63u;
}

// All 32 TQ6 codes, four values from each 3-byte group.
inline void tq6_unpack_block(const uint8_t* qs, uint8_t* idx) {
  for (uint32_t g = 0; g < 8; ++g) {
    const uint32_t word = uint32_t{qs[3 * g]} | uint32_t{qs[3 * g + 1]} << 8 | uint32_t{qs[3 * g + 2]} << 16;
    for (uint32_t k = 0; k < 4; ++k) idx[4 * g + k] = static_cast<uint8_t>((word >> (6 * k)) & 63u);
  }
}

inline uint32_t tq4_unpack_idx(const uint8_t* qs, uint32_t lane) { return (qs[lane / 2] >> (4 * (lane & 1))) & 15u; }

inline float tq8_dequant_value(uint32_t code, float scale) {
  return static_cast<float>(static_cast<int32_t>(code) - 128) * scale;
}

// TQ6 bin of a normalised value: six halving steps over the 63 boundaries.
inline uint32_t tq6_choose_index(float u) {
  uint32_t lo = 0;
  uint32_t hi = 63;
  for (int step = 0; step < 6; ++step) {
    if (lo < hi) {
      const uint32_t mid = (lo + hi) / 2;
      if (u >= tq6_boundaries[mid]) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
  }
  return lo;
}

#if defined(__AVX2__)
// tq6_choose_index(u) is the number of boundaries at or below u. Cell c = floor(16 u) (exact)
// holds at most one boundary (they lie more than 1/16 apart), the first one at or above c / 16;
// so the code is the count below the cell plus whether u reaches that boundary. Cells are clamped
// to [-57, 56], which lie below every boundary and above every one.
namespace tq_detail {
constexpr int kCellLo = -57, kCellHi = 56;
struct ChooseTables {
  int32_t below[kCellHi - kCellLo + 1];  // boundaries below the cell start, by cell - kCellLo
  float bound[64];                       // the boundaries, then a NaN (never reached)
};
constexpr int floor_cell(float b) {
  const double t = static_cast<double>(b) * 16.0;
  const int i = static_cast<int>(t);
  return static_cast<double>(i) > t ? i - 1 : i;
}
constexpr ChooseTables make_choose_tables() {
  ChooseTables t{};
  for (int c = kCellLo; c <= kCellHi; ++c) {
    int n = 0;
    for (float b : tq6_boundaries) n += floor_cell(b) < c;
    t.below[c - kCellLo] = n;
  }
  for (size_t i = 0; i < 63; ++i) t.bound[i] = tq6_boundaries[i];
  t.bound[63] = __builtin_nanf("");
  return t;
}
constexpr bool one_boundary_per_cell() {
  for (size_t i = 1; i < 63; ++i)
    if (floor_cell(tq6_boundaries[i]) <= floor_cell(tq6_boundaries[i - 1])) return false;
  return floor_cell(tq6_boundaries[0]) > kCellLo && floor_cell(tq6_boundaries[62]) < kCellHi;
}
static_assert(one_boundary_per_cell(), "the code lookup needs boundaries more than 1/16 apart inside the cells");
inline constexpr ChooseTables kChoose = make_choose_tables();
}  // namespace tq_detail

// tq6_choose_index of eight values (a NaN gives 0, as there).
inline __m256i tq6_choose_index_x8(__m256 u) {
  using tq_detail::kCellHi;
  using tq_detail::kCellLo;
  using tq_detail::kChoose;
  __m256 cell = _mm256_round_ps(_mm256_mul_ps(u, _mm256_set1_ps(16.0f)), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  cell = _mm256_min_ps(_mm256_max_ps(cell, _mm256_set1_ps(float(kCellLo))), _mm256_set1_ps(float(kCellHi)));
  const __m256i below = _mm256_i32gather_epi32(
      kChoose.below, _mm256_sub_epi32(_mm256_cvtps_epi32(cell), _mm256_set1_epi32(kCellLo)), 4);
  const __m256 reach = _mm256_cmp_ps(u, _mm256_i32gather_ps(kChoose.bound, below, 4), _CMP_GE_OQ);
  return _mm256_sub_epi32(below, _mm256_castps_si256(reach));
}

#endif

// A TQ4 code read as a 4-bit float: bit 3 sign, bits 1-2 the power (0.25 .. 2), bit 0 mantissa 1.5.
inline float tq4_fp4_e2m1_sim_value(uint32_t code) {
  constexpr float powers[4] = {0.25f, 0.5f, 1.0f, 2.0f};
  const float magnitude = powers[(code >> 1) & 3u] * ((code & 1u) ? 1.5f : 1.0f);
  return (code & 8u) ? -magnitude : magnitude;
}

namespace tq_detail {
template <class Value>
inline void dequant_4x4(float d0, float d1, uint32_t il, TqFloat4x4& reg, Value value_of) {
  const float d = il ? d1 : d0;
  for (uint32_t i = 0; i < 4; ++i) {
    for (uint32_t k = 0; k < 4; ++k) reg[i][k] = value_of(il * 16 + 4 * i + k) * d;
  }
}
}  // namespace tq_detail

// Half il (0 or 1) of a block, dequantised in the rotated domain.
inline void tq3_1s_rotated_dequant_4x4(const uint8_t* qs, Half d0, Half d1, uint32_t il, TqFloat4x4& reg) {
  tq_detail::dequant_4x4(d0.to_f32(), d1.to_f32(), il, reg,
                         [&](uint32_t j) { return tq3_centroids[tq3_unpack_idx(qs, j)]; });
}

inline void tq4_1s_rotated_dequant_4x4(const uint8_t* qs, Half d0, Half d1, uint32_t il, TqFloat4x4& reg) {
  tq_detail::dequant_4x4(d0.to_f32(), d1.to_f32(), il, reg,
                         [&](uint32_t j) { return tq4_centroids[tq4_unpack_idx(qs, j)]; });
}

inline void tq6_1s_rotated_dequant_4x4(const uint8_t* qs, Half d0, Half d1, uint32_t il, TqFloat4x4& reg) {
  tq_detail::dequant_4x4(d0.to_f32(), d1.to_f32(), il, reg,
                         [&](uint32_t j) { return tq6_centroids[tq6_unpack_idx(qs, j)]; });
}

inline void tq8_1s_rotated_dequant_4x4(const uint8_t* qs, Half d0, Half d1, uint32_t il, TqFloat4x4& reg) {
  tq_detail::dequant_4x4(d0.to_f32(), d1.to_f32(), il, reg,
                         [&](uint32_t j) { return static_cast<float>(static_cast<int32_t>(qs[j]) - 128); });
}

// Half precision: half(centroid) times the half scale, rounded to half. The f32 product of two
// halves is exact, so one rounding gives the correctly rounded half product.
inline void tq4_1s_rotated_dequant_4x4_half(const uint8_t* qs, Half d0, Half d1, uint32_t il, TqHalf4x4& reg) {
  const float d = (il ? d1 : d0).to_f32();
  for (uint32_t i = 0; i < 4; ++i) {
    for (uint32_t k = 0; k < 4; ++k) {
      const float c = Half(tq4_centroids[tq4_unpack_idx(qs, il * 16 + 4 * i + k)]).to_f32();
      reg[i][k] = Half(c * d);
    }
  }
}

// A 20-byte TQ4 block: d0 and d1 in bytes 0-3, codes in bytes 4-19.
inline void tq4_1s_rotated_dequant_4x4_packed(const uint8_t* block, uint32_t il, TqFloat4x4& reg) {
  const Half d0 = Half::from_bits(static_cast<uint16_t>(block[0] | block[1] << 8));
  const Half d1 = Half::from_bits(static_cast<uint16_t>(block[2] | block[3] << 8));
  tq4_1s_rotated_dequant_4x4(block + 4, d0, d1, il, reg);
}

inline void tq4_1s_rotated_dequant_4x4_fp4_sim(const uint8_t* qs, Half d0, Half d1, uint32_t il, TqFloat4x4& reg) {
  tq_detail::dequant_4x4(d0.to_f32(), d1.to_f32(), il, reg,
                         [&](uint32_t j) { return tq4_fp4_e2m1_sim_value(tq4_unpack_idx(qs, j)); });
}

// (code - 8) * 0.125 times the scale.
inline void tq4_1s_rotated_dequant_4x4_fake_i4(const uint8_t* qs, Half d0, Half d1, uint32_t il, TqFloat4x4& reg) {
  tq_detail::dequant_4x4(d0.to_f32(), d1.to_f32(), il, reg, [&](uint32_t j) {
    return static_cast<float>(static_cast<int32_t>(tq4_unpack_idx(qs, j)) - 8) * 0.125f;
  });
}

}  // namespace ZOV_KERNEL_NS
