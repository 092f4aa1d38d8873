// AVX2 block decoding of the TQ3, TQ4 and TQ8 formats beside the TQ6 decoder (tq6_block_decode.h),
// and the block rotations on eight lanes per instruction. A block's 32 values are four vectors of
// eight in value order (vector k holds values 8k .. 8k + 7), each lane computing exactly the
// operations of the scalar helpers of tq_common.h, so results are identical bit for bit. Header
// only, compiled into each kernel build's namespace.
#pragma once

#include "platform/metal/src/kernel.h"
#include "vorel-metal/src/model/metal/tq6_block_decode.h"
#include "vorel-metal/src/model/metal/tq_common.h"

#include <cstdint>
#include <cstring>

#include <immintrin.h>

namespace ZOV_KERNEL_NS {
namespace tq_block_decode {

using tq6_decode::Centroids;

// The centroids of a TQ3 block's codes: group k (bytes 3k .. 3k + 2, 24 bits) holds values
// 8k .. 8k + 7 at bits 0, 3, ..., 21; the eight entries of the table are one permutation.
inline Centroids tq3_block_centroids(const uint8_t* qs) {
  const __m256 table = _mm256_loadu_ps(tq3_centroids.data());
  const __m256i shifts = _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21);
  Centroids c;
  for (int k = 0; k < 4; ++k) {
    const uint32_t word = uint32_t{qs[3 * k]} | uint32_t{qs[3 * k + 1]} << 8 | uint32_t{qs[3 * k + 2]} << 16;
    const __m256i idx = _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(word)), shifts);
    c.v[k] = _mm256_permutevar8x32_ps(table, idx);  // the low three bits select
  }
  return c;
}

// The centroids of a TQ4 block's codes: value j is nibble j & 1 of byte j / 2; the sixteen entries
// are two permutations and a blend on bit 3 of the code.
inline Centroids tq4_block_centroids(const uint8_t* qs) {
  const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qs));
  const __m128i lo = _mm_and_si128(raw, _mm_set1_epi8(0x0f));
  const __m128i hi = _mm_and_si128(_mm_srli_epi16(raw, 4), _mm_set1_epi8(0x0f));
  const __m128i codes[2] = {_mm_unpacklo_epi8(lo, hi), _mm_unpackhi_epi8(lo, hi)};  // values 0-15, 16-31
  const __m256 t0 = _mm256_loadu_ps(tq4_centroids.data()), t1 = _mm256_loadu_ps(tq4_centroids.data() + 8);
  Centroids c;
  for (int k = 0; k < 4; ++k) {
    const __m128i bytes = (k & 1) ? _mm_srli_si128(codes[k / 2], 8) : codes[k / 2];
    const __m256i idx = _mm256_cvtepu8_epi32(bytes);
    c.v[k] = _mm256_blendv_ps(_mm256_permutevar8x32_ps(t0, idx), _mm256_permutevar8x32_ps(t1, idx),
                              _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28)));
  }
  return c;
}

// float(code - 128) of a TQ8 block's 32 code bytes.
inline Centroids tq8_block_values(const uint8_t* qs) {
  Centroids c;
  for (int k = 0; k < 4; ++k) {
    const __m256i code = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(qs + 8 * k)));
    c.v[k] = _mm256_cvtepi32_ps(_mm256_sub_epi32(code, _mm256_set1_epi32(128)));
  }
  return c;
}

// float(code) of a K8 cache block's 32 signed code bytes.
inline Centroids k8_block_values(const uint8_t* qs) {
  Centroids c;
  for (int k = 0; k < 4; ++k)
    c.v[k] = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(qs + 8 * k))));
  return c;
}

// The unscaled values of a block of format F: value j * d is tq_decode_block's value j.
template <uint32_t F>
inline Centroids block_values(const uint8_t* qs) {
  if constexpr (F == 3) return tq3_block_centroids(qs);
  if constexpr (F == 4) return tq4_block_centroids(qs);
  if constexpr (F == 6) return tq6_decode::block_centroids(qs);
  if constexpr (F == 8) return tq8_block_values(qs);
}

// Keeps the compiler from reassociating across this point (the fast build allows it): the
// rotations are exact sequences in both builds.
inline void fence(__m256 (&v)[4]) {
  for (int k = 0; k < 4; ++k) __asm__("" : "+x"(v[k]));
}

// One butterfly stage inside each vector: `partner` holds lane l ^ h for every lane l; lanes with
// bit h set (the bits of Upper) keep partner - own, the others partner + own. kFused takes it as
// one multiply-add, partner + own * (-1 or +1): the product is exact and the sum rounds once, so
// the bits are those of the addition or subtraction.
template <int Upper, bool kFused = false>
inline __m256 butterfly_stage(__m256 own, __m256 partner) {
  if constexpr (kFused) {
    return _mm256_fmadd_ps(own, _mm256_blend_ps(_mm256_set1_ps(1.0f), _mm256_set1_ps(-1.0f), Upper), partner);
  } else {
    return _mm256_blend_ps(_mm256_add_ps(partner, own), _mm256_sub_ps(partner, own), Upper);
  }
}

// The butterflies of tq1s_butterflies on four vectors: stage h (1, 2, ..., 16) sets lane l to
// partner - own when bit h of l is set, else partner + own, partner being lane l ^ h. Unfenced,
// the fast build may reorder the sums (for callers that do not need tq1s_butterflies' bits).
// kStages 4 stops before the last stage (h = 16, which adds vectors 2 and 3 to 0 and 1).
template <bool kFenced = true, bool kFused = false, int kStages = 5>
inline void butterflies_x8(__m256 (&v)[4]) {
  auto stage_fence = [&] {
    if constexpr (kFenced) fence(v);
  };
  for (int k = 0; k < 4; ++k) v[k] = butterfly_stage<0xaa, kFused>(v[k], _mm256_permute_ps(v[k], 0xb1));
  stage_fence();
  for (int k = 0; k < 4; ++k) v[k] = butterfly_stage<0xcc, kFused>(v[k], _mm256_permute_ps(v[k], 0x4e));
  stage_fence();
  for (int k = 0; k < 4; ++k) v[k] = butterfly_stage<0xf0, kFused>(v[k], _mm256_permute2f128_ps(v[k], v[k], 1));
  stage_fence();
  for (int span = 1; span < (kStages == 5 ? 4 : 2); span *= 2) {
    for (int k = 0; k < 4; ++k) {
      if (k & span) continue;
      const __m256 a = v[k], b = v[k + span];
      v[k] = _mm256_add_ps(b, a);
      v[k + span] = _mm256_sub_ps(a, b);
    }
    stage_fence();
  }
}

// tq1s_rotate_activation of one block: signs, butterflies, then times 1 / sqrt(32).
inline void rotate_x8(__m256 (&v)[4]) {
  for (int k = 0; k < 4; ++k) v[k] = _mm256_mul_ps(v[k], _mm256_loadu_ps(tq1s_signs.data() + 8 * k));
  fence(v);
  butterflies_x8(v);
  for (int k = 0; k < 4; ++k) v[k] = _mm256_mul_ps(v[k], _mm256_set1_ps(tq1s_inv_sqrt32));
}

// tq1s_inverse_block_value of one block: butterflies, then times 1 / sqrt(32), then the signs.
template <bool kFused = false>
inline void inverse_rotate_x8(__m256 (&v)[4]) {
  butterflies_x8<true, kFused>(v);
  for (int k = 0; k < 4; ++k) v[k] = _mm256_mul_ps(v[k], _mm256_set1_ps(tq1s_inv_sqrt32));
  fence(v);
  for (int k = 0; k < 4; ++k) v[k] = _mm256_mul_ps(v[k], _mm256_loadu_ps(tq1s_signs.data() + 8 * k));
}

// The scale pair of a block, each broadcast to eight lanes. The conversion is exact, as
// f16_bits_to_f32 (a NaN scale may differ in its payload bits only).
inline void scales_x8(const void* pair, __m256& d0, __m256& d1) {
  uint32_t bits;
  std::memcpy(&bits, pair, sizeof bits);
  const __m128 d = _mm_cvtph_ps(_mm_cvtsi32_si128(static_cast<int>(bits)));
  d0 = _mm256_broadcastss_ps(d);
  d1 = _mm256_broadcastss_ps(_mm_movehdup_ps(d));
}

// tq_decode_block<F> on four vectors: value * d0 for values 0-15, value * d1 for 16-31.
template <uint32_t F>
inline void decode_block_x8(const uint8_t* qs, __m256 d0, __m256 d1, __m256 (&w)[4]) {
  const Centroids c = block_values<F>(qs);
  for (int k = 0; k < 4; ++k) w[k] = _mm256_mul_ps(c.v[k], k < 2 ? d0 : d1);
}

}  // namespace tq_block_decode
}  // namespace ZOV_KERNEL_NS
