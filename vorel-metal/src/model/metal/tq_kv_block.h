// One block of the K8 / V4 cache decoded back to the canonical domain, shared by the attention
// kernels and the cache expansions: codes times the block's fp16 half scales (elements 0-15 and
// 16-31), then the inverse block rotation, on eight lanes per instruction (tq_block_decode.h).
#pragma once

#include "platform/metal/src/kernel.h"
#include "vorel-metal/src/model/metal/tq_block_decode.h"
#include "vorel-metal/src/model/metal/tq_common.h"
#include "zov-numeric/src/half.h"

#include <cstdint>

#include <immintrin.h>

namespace ZOV_KERNEL_NS {
namespace tq_kv_block {

// Cache block `block` (K8 keys or V4 values) in the rotated domain: codes (signed bytes, or the TQ4
// centroids of the nibbles) times the block's fp16 half scales, as four vectors of eight values.
inline void kv_block_rotated(const platform::metal::View<const Half>& scales,
                             const platform::metal::View<const uint8_t>& codes, bool key, uint64_t block,
                             __m256 (&w)[4]) {
  const Half* s = scales.range(2 * block, 2);
  const uint8_t* q = codes.range((key ? 32 : 16) * block, key ? 32 : 16);
  __m256 d0, d1;
  tq_block_decode::scales_x8(s, d0, d1);
  const tq6_decode::Centroids c = key ? tq_block_decode::k8_block_values(q) : tq_block_decode::tq4_block_centroids(q);
  for (int k = 0; k < 4; ++k) w[k] = _mm256_mul_ps(c.v[k], k < 2 ? d0 : d1);
}

// One butterfly stage on sixteen int16 lanes: lanes with bit h of their index set (the words of
// Upper in each 128-bit half, or the upper half for h = 8) keep partner - own, the others partner +
// own.
template <int H>
inline __m256i int_butterfly_stage(__m256i own) {
  __m256i partner;
  if constexpr (H == 1) {
    partner = _mm256_shuffle_epi8(own, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3,
                                                        0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  } else if constexpr (H == 2) {
    partner = _mm256_shuffle_epi32(own, 0xb1);
  } else if constexpr (H == 4) {
    partner = _mm256_shuffle_epi32(own, 0x4e);
  } else {
    partner = _mm256_permute2x128_si256(own, own, 1);
  }
  const __m256i sum = _mm256_add_epi16(partner, own), diff = _mm256_sub_epi16(partner, own);
  if constexpr (H == 1) return _mm256_blend_epi16(sum, diff, 0xaa);
  if constexpr (H == 2) return _mm256_blend_epi16(sum, diff, 0xcc);
  if constexpr (H == 4) return _mm256_blend_epi16(sum, diff, 0xf0);
  return _mm256_blend_epi32(sum, diff, 0xf0);
}

// A K8 block rotated back, in w. With both half scales positive and finite the butterflies of
// stages 1-8 run on the integer codes and the sums are scaled after: every float step of the
// plain form is then exact (at most 16 codes of 8 bits times an 11-bit scale), so both give the
// same bits; stage 16 and the final scaling are the plain form's.
inline void k8_block_canonical(const platform::metal::View<const Half>& scales,
                               const platform::metal::View<const uint8_t>& codes, uint64_t block, __m256 (&w)[4]) {
  const Half* s = scales.range(2 * block, 2);
  const uint16_t b0 = s[0].bits, b1 = s[1].bits;
  if (b0 == 0 || b0 >= 0x7c00 || b1 == 0 || b1 >= 0x7c00) {
    kv_block_rotated(scales, codes, true, block, w);
    tq_block_decode::inverse_rotate_x8(w);
    return;
  }
  const uint8_t* q = codes.range(32 * block, 32);
  __m256i half[2];
  for (int h = 0; h < 2; ++h) {
    __m256i x = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * h)));
    x = int_butterfly_stage<1>(x);
    x = int_butterfly_stage<2>(x);
    x = int_butterfly_stage<4>(x);
    half[h] = int_butterfly_stage<8>(x);
  }
  __m256 d0, d1;
  tq_block_decode::scales_x8(s, d0, d1);
  __m256 v[4];
  for (int h = 0; h < 2; ++h) {
    const __m256 d = h ? d1 : d0;
    v[2 * h] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(half[h]))), d);
    v[2 * h + 1] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_extracti128_si256(half[h], 1))), d);
  }
  tq_block_decode::fence(v);
  for (int k = 0; k < 2; ++k) {
    w[k] = _mm256_add_ps(v[k + 2], v[k]);
    w[k + 2] = _mm256_sub_ps(v[k], v[k + 2]);
  }
  tq_block_decode::fence(w);
  for (int k = 0; k < 4; ++k) w[k] = _mm256_mul_ps(w[k], _mm256_set1_ps(tq1s_inv_sqrt32));
  tq_block_decode::fence(w);
  for (int k = 0; k < 4; ++k) w[k] = _mm256_mul_ps(w[k], _mm256_loadu_ps(tq1s_signs.data() + 8 * k));
}

// Cache block `block`, dequantised and rotated back (tq1s_inverse_block_value, bit for bit): 32
// values into out.
inline void dequantise_kv_block(const platform::metal::View<const Half>& scales,
                                const platform::metal::View<const uint8_t>& codes, bool key, uint64_t block,
                                float* out) {
  __m256 w[4];
  if (key) {
    k8_block_canonical(scales, codes, block, w);
  } else {
    kv_block_rotated(scales, codes, false, block, w);
    tq_block_decode::inverse_rotate_x8(w);
  }
  for (int k = 0; k < 4; ++k) _mm256_storeu_ps(out + 8 * k, w[k]);
}

}  // namespace tq_kv_block
using tq_kv_block::dequantise_kv_block;

namespace tq_kv_detail {

// Block i of head h of cache row `row` (K8 when `key`, else V4), decoded and rotated back: 32 values.
inline void decode_cache_block(const platform::metal::View<const Half>& scales,
                               const platform::metal::View<const uint8_t>& codes, bool key, uint64_t num_kv_heads,
                               uint64_t head_dim, uint64_t row, uint64_t h, uint64_t i, float* out) {
  tq_kv_block::dequantise_kv_block(scales, codes, key, (row * num_kv_heads + h) * (head_dim / 32) + i, out);
}

// Element t of a decoded key head with the rotary phase (c, s) of its table entry, or the plain
// element when `skip_rope`: key * cos + rotated * sin, rotated = -key[t + half] below half, else
// key[t - half].
inline float roped_key_element(const float* key, uint32_t t, uint32_t half, float c, float s, bool skip_rope) {
  const float rotated = t < half ? -key[t + half] : key[t - half];
  return skip_rope ? key[t] : key[t] * c + rotated * s;
}

}  // namespace tq_kv_detail
}  // namespace ZOV_KERNEL_NS
