// Reading the quantised KV cache (format in tq_kv_cache.metal.cpp): one block decoded into the
// plain domain, and a cached key element with its rotary phase.
#pragma once

#include "vorel-metal/src/model/metal/tq_common.h"
#include "zov-numeric/src/half.h"

#include <cstdint>

namespace ZOV_KERNEL_NS {
namespace tq_kv_detail {

// Block i of head h of cache row `row` (K8 when `key`, else V4), decoded and rotated back: 32 values.
inline void decode_cache_block(const platform::metal::View<const Half>& scales,
                               const platform::metal::View<const uint8_t>& codes, bool key, uint64_t num_kv_heads,
                               uint64_t head_dim, uint64_t row, uint64_t h, uint64_t i, float* out) {
  const uint64_t b = (row * num_kv_heads + h) * (head_dim / 32) + i;
  const Half* s = scales.range(2 * b, 2);
  const uint8_t* q = codes.range((key ? 32 : 16) * b, key ? 32 : 16);
  const float d[2] = {s[0].to_f32(), s[1].to_f32()};
  for (uint32_t j = 0; j < kLanes; ++j) {
    const float c = key ? static_cast<float>(static_cast<int8_t>(q[j])) : tq4_centroids[tq4_unpack_idx(q, j)];
    out[j] = c * d[j / 16];
  }
  tq1s_inverse_block_value(out);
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
