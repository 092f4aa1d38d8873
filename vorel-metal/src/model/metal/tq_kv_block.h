// One block of the K8 / V4 cache decoded back to the canonical domain, shared by the attention
// kernels and the cache expansions: codes times the block's fp16 half scales (elements 0-15 and
// 16-31), then the inverse block rotation.
#pragma once

#include "platform/metal/src/kernel.h"
#include "vorel-metal/src/model/metal/tq_common.h"
#include "zov-numeric/src/half.h"

#include <cstdint>

namespace ZOV_KERNEL_NS {
namespace tq_kv_block {

// The inverse block rotation in place: the butterflies of tq1s_inverse_block_value stage by stage,
// pair by pair in blocks of 2h lanes (vectorisable; the pairwise sums are commutative, so the
// deterministic build gives that function's bits), then the scale and signs.
template <uint32_t H>
inline void butterfly_stage(float* v) {
  for (uint32_t base = 0; base < 32; base += 2 * H) {
    float lo[H], hi[H];
    for (uint32_t i = 0; i < H; ++i) {
      lo[i] = v[base + i];
      hi[i] = v[base + H + i];
    }
    for (uint32_t i = 0; i < H; ++i) {
      v[base + i] = hi[i] + lo[i];
      v[base + H + i] = lo[i] - hi[i];
    }
  }
}
inline void inverse_block(float* v) {
  butterfly_stage<1>(v);
  butterfly_stage<2>(v);
  butterfly_stage<4>(v);
  butterfly_stage<8>(v);
  butterfly_stage<16>(v);
  for (uint32_t lane = 0; lane < 32; ++lane) v[lane] = v[lane] * tq1s_inv_sqrt32 * tq1s_signs[lane];
}

// Cache block `block` (K8 keys or V4 values), dequantised and rotated back: 32 values into out.
inline void dequantise_kv_block(const platform::metal::View<const Half>& scales,
                                const platform::metal::View<const uint8_t>& codes, bool key, uint64_t block,
                                float* out) {
  const Half* s = scales.range(2 * block, 2);
  const uint8_t* q = codes.range((key ? 32 : 16) * block, key ? 32 : 16);
  const float d[2] = {s[0].to_f32(), s[1].to_f32()};
  for (uint32_t j = 0; j < kLanes; ++j) {
    const float c = key ? static_cast<float>(static_cast<int8_t>(q[j])) : tq4_centroids[tq4_unpack_idx(q, j)];
    out[j] = c * d[j / 16];
  }
  inverse_block(out);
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
