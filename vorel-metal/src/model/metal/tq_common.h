// Block helpers of the TurboQuant kernels: rotation of one 32-value block, code unpacking and
// dequantisation of half a block as a 4x4 tile. Header only; every kernel build compiles it into
// its own namespace (ZOV_KERNEL_NS), so helpers built with different FP flags never merge.
#pragma once

#include <array>
#include <bit>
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
// tq6_choose_index on eight lanes, with the centroid of each code, from register tables alone (a
// gather costs about ten cycles here). Both tables are symmetric: the boundaries b_i = -b_{62-i}
// (b_31 = 0) and the centroids. With the positive boundaries p_k = b_{32+k} (k = 0..30), a value
// u >= 0 has code 32 + P(u) and a value u < 0 (or NaN) code 31 - P'(|u|), where P(a) counts the
// p_k <= a and P'(a) those below a. The count comes from a direct estimate and one exact
// comparison: e(a) = (c2 a + c1) a + c0 lies within 0.25 of k + 0.5 at every a = p_k and increases
// up to p_30, so k = trunc(e(min(a, p_30))) is P or P - 1 (P' or P' - 1), and the comparison with
// p_k settles which (the estimate's rounding does not matter). The comparison is on the bits of |u| (non-negative floats order as integers):
// |u| >= p_k for u >= 0 and |u| > p_k below zero, both as bits(|u|) - [u < 0] > bits(p_k) - 1; a
// NaN's bits exceed every p_k's, so its count is 31 and its code 0, as tq6_choose_index gives. The
// centroid is +-m_P with m the upper 32 centroids.
namespace tq_detail {
struct ChooseTables {
  alignas(32) float threshold[4][8];  // the float below p_k, whose bits are bits(p_k) - 1; entry 31 unused
  alignas(32) float magnitude[4][8];  // tq6_centroids[32 + k]
};
constexpr ChooseTables make_choose_tables() {
  ChooseTables t{};
  for (int k = 0; k < 32; ++k) {
    t.threshold[k / 8][k % 8] = k < 31 ? std::bit_cast<float>(std::bit_cast<uint32_t>(tq6_boundaries[32 + k]) - 1) : 0.0f;
    t.magnitude[k / 8][k % 8] = tq6_centroids[32 + k];
  }
  return t;
}
constexpr bool tables_symmetric() {
  for (int i = 0; i < 63; ++i)
    if (tq6_boundaries[i] != -tq6_boundaries[62 - i]) return false;
  for (int i = 0; i < 64; ++i)
    if (tq6_centroids[i] != -tq6_centroids[63 - i]) return false;
  for (int i = 1; i < 63; ++i)
    if (!(tq6_boundaries[i - 1] < tq6_boundaries[i])) return false;
  return tq6_boundaries[31] == 0.0f;
}
static_assert(tables_symmetric(), "the eight-lane code choice relies on symmetric, increasing tables");
inline constexpr ChooseTables kChoose = make_choose_tables();
inline constexpr float kEstimate[3] = {-2.2833039f, 16.937167f, -0.86402055f};  // c2, c1, c0

// Entry k of a 32-entry table held as four vectors, for k in 0..31 in every lane.
inline __m256 lookup32(const float (&t)[4][8], __m256i k) {
  const __m256 bit3 = _mm256_castsi256_ps(_mm256_slli_epi32(k, 28)), bit4 = _mm256_castsi256_ps(_mm256_slli_epi32(k, 27));
  return _mm256_blendv_ps(_mm256_blendv_ps(_mm256_permutevar8x32_ps(_mm256_load_ps(t[0]), k),
                                           _mm256_permutevar8x32_ps(_mm256_load_ps(t[1]), k), bit3),
                          _mm256_blendv_ps(_mm256_permutevar8x32_ps(_mm256_load_ps(t[2]), k),
                                           _mm256_permutevar8x32_ps(_mm256_load_ps(t[3]), k), bit3),
                          bit4);
}

// P (u >= 0) or P' (u < 0 or NaN) of |u| as above, with the mask of the lanes below zero or NaN.
inline __m256i positive_count(__m256 u, __m256& below) {
  below = _mm256_cmp_ps(u, _mm256_setzero_ps(), _CMP_NGE_UQ);
  const __m256i magnitude = _mm256_and_si256(_mm256_castps_si256(u), _mm256_set1_epi32(0x7fffffff));
  // min(|u|, p_30) on the bits, so that a NaN takes p_30 under any floating-point flags.
  const __m256 x = _mm256_castsi256_ps(
      _mm256_min_epi32(magnitude, _mm256_set1_epi32(static_cast<int32_t>(std::bit_cast<uint32_t>(tq6_boundaries[62])))));
  const __m256 e = _mm256_fmadd_ps(_mm256_fmadd_ps(_mm256_set1_ps(kEstimate[0]), x, _mm256_set1_ps(kEstimate[1])), x,
                                   _mm256_set1_ps(kEstimate[2]));
  const __m256i k = _mm256_cvttps_epi32(e);
  const __m256i reached = _mm256_cmpgt_epi32(_mm256_add_epi32(magnitude, _mm256_castps_si256(below)),
                                             _mm256_castps_si256(lookup32(kChoose.threshold, k)));
  return _mm256_sub_epi32(k, reached);
}

// tq6_centroids of the codes of eight values, from their counts and signs.
inline __m256 centroid_of(__m256i p, __m256 below) {
  return _mm256_xor_ps(lookup32(kChoose.magnitude, p), _mm256_and_ps(below, _mm256_castsi256_ps(_mm256_set1_epi32(INT32_MIN))));
}

// The codes from the counts and signs: 32 + P, or 31 - P' = 32 + ~P'.
inline __m256i code_of(__m256i p, __m256 below) {
  return _mm256_add_epi32(_mm256_xor_si256(p, _mm256_castps_si256(below)), _mm256_set1_epi32(32));
}
}  // namespace tq_detail

// The codes of eight values (as tq6_choose_index) and, in `centroid`, tq6_centroids of them.
inline __m256i tq6_choose_index_x8(__m256 u, __m256& centroid) {
  __m256 below;
  const __m256i p = tq_detail::positive_count(u, below);
  centroid = tq_detail::centroid_of(p, below);
  return tq_detail::code_of(p, below);
}

inline __m256i tq6_choose_index_x8(__m256 u) {
  __m256 centroid;
  return tq6_choose_index_x8(u, centroid);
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
