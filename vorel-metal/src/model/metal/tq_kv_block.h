// One block of the K8 / V4 cache decoded back to the canonical domain, shared by the attention
// kernels and the cache expansions: codes times the block's fp16 half scales (elements 0-15 and
// 16-31), then the inverse block rotation, on eight lanes per instruction (tq_block_decode.h).
#pragma once

#include "platform/metal/src/kernel.h"
#include "vorel-metal/src/model/metal/tq_block_decode.h"
#include "vorel-metal/src/model/metal/tq_common.h"
#include "zov-numeric/src/half.h"

#include <bit>
#include <cstdint>
#include <cstring>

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

// Cache block `block`, dequantised and rotated back: 32 values into out. The deterministic build
// gives tq1s_inverse_block_value's bits (its butterfly stages as exact multiply-adds); the fast
// build lets the compiler reorder the butterflies and multiplies by 1 / sqrt(32) and the sign at
// once.
inline void dequantise_kv_block(const platform::metal::View<const Half>& scales,
                                const platform::metal::View<const uint8_t>& codes, bool key, uint64_t block,
                                float* out) {
  __m256 w[4];
  kv_block_rotated(scales, codes, key, block, w);
#if ZOV_DETERMINISTIC
  tq_block_decode::inverse_rotate_x8<true>(w);
#else
  tq_block_decode::butterflies_x8<false, true>(w);
  for (int k = 0; k < 4; ++k)
    w[k] = _mm256_mul_ps(w[k], _mm256_mul_ps(_mm256_set1_ps(tq1s_inv_sqrt32),
                                             _mm256_loadu_ps(tq1s_signs.data() + 8 * k)));
#endif
  for (int k = 0; k < 4; ++k) _mm256_storeu_ps(out + 8 * k, w[k]);
}

// The fast build's key blocks: a K8 block rotated back without its final factors, that is the
// canonical values times sqrt(32) and the signs (the caller folds both into the query). The
// butterflies run on the unscaled codes (exact in f32: |sums| <= 127 * 16), each within-vector stage
// as partner + own * (+-1) in one fused multiply-add; the half scales join at the last stage,
// which adds half 16-31 to half 0-15: lo = d0 u_lo + d1 u_hi, hi = d0 u_lo - d1 u_hi.
inline void k8_block_unsigned(__m256 d0, __m256 d1, const uint8_t* codes, __m256 (&w)[4]) {
  const tq6_decode::Centroids c = tq_block_decode::k8_block_values(codes);
  for (int k = 0; k < 4; ++k) w[k] = c.v[k];
  tq_block_decode::butterflies_x8<false, true, 4>(w);
  for (int k : {0, 1}) {
    const __m256 hi = _mm256_mul_ps(d1, w[k + 2]);
    w[k + 2] = _mm256_fmsub_ps(d0, w[k], hi);
    w[k] = _mm256_fmadd_ps(d0, w[k], hi);
  }
}

// Byte b of TQ4 centroid i at byte i of plane b, repeated in both 16-byte lanes.
struct Tq4Planes {
  alignas(32) uint8_t b[4][32];
};
inline constexpr Tq4Planes kTq4Planes = [] {
  Tq4Planes t{};
  for (int i = 0; i < 16; ++i)
    for (int b = 0; b < 4; ++b)
      t.b[b][i] = t.b[b][i + 16] = static_cast<uint8_t>(std::bit_cast<uint32_t>(tq4_centroids[i]) >> (8 * b));
  return t;
}();

// Lane p of each vector of v4_block_interleaved holds value kInterleavedLane[p] of its eight.
inline constexpr int kInterleavedLane[8] = {0, 2, 4, 6, 1, 3, 5, 7};

// A V4 block in the rotated domain times its half scales, as kv_block_rotated, but with the lanes of
// vector k holding values 8k + kInterleavedLane[p]: the even values' codes (low nibbles) in the low
// 16-byte lane and the odd values' in the high one, looked up bytewise (one byte shuffle per byte of
// the float) and put back together by unpacking, which keeps each vector inside one half scale.
inline void v4_block_interleaved(__m256 d0, __m256 d1, const uint8_t* codes, __m256 (&w)[4]) {
  const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes));
  const __m128i lo = _mm_and_si128(raw, _mm_set1_epi8(0x0f));
  const __m128i hi = _mm_and_si128(_mm_srli_epi16(raw, 4), _mm_set1_epi8(0x0f));
  const __m256i idx = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
  __m256i plane[4];
  for (int b = 0; b < 4; ++b)
    plane[b] = _mm256_shuffle_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(kTq4Planes.b[b])), idx);
  const __m256i p01l = _mm256_unpacklo_epi8(plane[0], plane[1]), p01h = _mm256_unpackhi_epi8(plane[0], plane[1]);
  const __m256i p23l = _mm256_unpacklo_epi8(plane[2], plane[3]), p23h = _mm256_unpackhi_epi8(plane[2], plane[3]);
  w[0] = _mm256_mul_ps(_mm256_castsi256_ps(_mm256_unpacklo_epi16(p01l, p23l)), d0);
  w[1] = _mm256_mul_ps(_mm256_castsi256_ps(_mm256_unpackhi_epi16(p01l, p23l)), d0);
  w[2] = _mm256_mul_ps(_mm256_castsi256_ps(_mm256_unpacklo_epi16(p01h, p23h)), d1);
  w[3] = _mm256_mul_ps(_mm256_castsi256_ps(_mm256_unpackhi_epi16(p01h, p23h)), d1);
}


// The half scales of `count` (at most 4) consecutive blocks as floats, block i's at 2i and 2i + 1.
inline void scales_of_blocks(const Half* scales, uint32_t count, float (&out)[8]) {
  __m128i bits = _mm_setzero_si128();
  std::memcpy(&bits, scales, 4 * count);
  _mm256_storeu_ps(out, _mm256_cvtph_ps(bits));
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
