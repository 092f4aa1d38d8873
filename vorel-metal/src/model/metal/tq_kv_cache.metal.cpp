// Quantised KV cache kernels: stores that turn f32 key and value rows into the cache formats, the
// K|V -> cache projection whose value tile goes straight into the value cache, and the expansions
// of cached keys (with their rotary phase) and values into plain f32 / f16 tensors.
//
// Both formats hold blocks of 32 elements in the rotated domain with two fp16 scales (elements
// 0-15, 16-31). K8 (keys): one signed byte per element, scale max|r| / 127. V4 (values): one TQ4
// centroid index per element, two to a byte (low nibble first), scale max|r| / 2.73259 (the
// largest centroid). A half whose rotated values are all zero stores key scale 1.0 with codes 0,
// and value scale 0 (so that it decodes to exactly zero whatever its codes).
//
// Block b of head h of cache row r is b' = (r * num_kv_heads + h) * (head_dim / 32) + b; row r is
// slot s of lane l: r = l * lane_capacity + s.
#include "platform/metal/src/kernel.h"
#include "vorel-metal/src/model/metal/tq_block_decode.h"
#include "vorel-metal/src/model/metal/tq_common.h"
#include "vorel-metal/src/model/metal/tq_kernel_arith.h"
#include "vorel-metal/src/model/metal/tq_kv_block.h"
#include "vorel-metal/src/model/metal/tq_mm_tile.h"
#include "vorel-metal/src/model/metal/tq_norm_arith.h"
#include "vorel-metal/src/model/metal/tq_params.h"
#include "zov-numeric/src/half.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace ZOV_KERNEL_NS {

namespace tq_kv_detail {

using platform::metal::KernelArgs;
using platform::metal::View;
using vorel_metal::model::metal::Tq1sKvCacheStoreParams;

inline constexpr float kTq4LargestCentroid = 2.7325900f;

// The eight-lane forms below perform per element the operations of the block rule: the rotation
// of tq1s_rotate_activation, each half's scale s = max |r| / `largest` (1.0 for an all-zero half)
// with a NaN value ignored as lanes_max ignores it, the K8 code round(r / s) (halves away from
// zero) clamped by max then min (a NaN takes -128), the V4 code of the nearest TQ4 centroid (a tie
// keeps the lower index, a NaN takes 0).

// A rotated block (values 8k .. 8k + 7 in vector k) and the divisors of its halves.
struct RotatedBlock {
  __m256 v[4];
  __m256 s[2];     // each half's scale, broadcast
  float scale[2];  // the same
  bool zero[2];    // the half's rotated values are all zero
};

// max over both vectors of |x| (a NaN taken as 0), at least 0.
inline float half_max_abs(__m256 a, __m256 b) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 ma = _mm256_and_ps(_mm256_andnot_ps(sign, a), _mm256_cmp_ps(a, a, _CMP_ORD_Q));
  const __m256 mb = _mm256_and_ps(_mm256_andnot_ps(sign, b), _mm256_cmp_ps(b, b, _CMP_ORD_Q));
  __m256 m = _mm256_max_ps(ma, mb);
  m = _mm256_max_ps(m, _mm256_permute2f128_ps(m, m, 1));
  m = _mm256_max_ps(m, _mm256_permute_ps(m, 0x4e));
  m = _mm256_max_ps(m, _mm256_permute_ps(m, 0xb1));
  return _mm256_cvtss_f32(m);
}

// Rotates the 32 values from x and gives each half's scale.
inline RotatedBlock rotate_and_scale(const float* x, float largest) {
  RotatedBlock r;
  for (int k = 0; k < 4; ++k) r.v[k] = _mm256_loadu_ps(x + 8 * k);
  tq_block_decode::rotate_x8(r.v);
  const float m[2] = {half_max_abs(r.v[0], r.v[1]), half_max_abs(r.v[2], r.v[3])};
  for (int h = 0; h < 2; ++h) {
    r.zero[h] = !(m[h] > 0.0f);
    r.scale[h] = r.zero[h] ? 1.0f : m[h] / largest;
    r.s[h] = _mm256_set1_ps(r.scale[h]);
  }
  return r;
}

// One K8 block from the 32 values at x (before the rotation): 2 scales and 32 code bytes.
inline void quantize_k8_block(const float* x, Half* scales, uint8_t* codes) {
  const RotatedBlock r = rotate_and_scale(x, 127.0f);
  scales[0] = Half(r.scale[0]);
  scales[1] = Half(r.scale[1]);
  const __m256 sign = _mm256_set1_ps(-0.0f), one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f);
  const __m256 lo = _mm256_set1_ps(-128.0f), hi = _mm256_set1_ps(127.0f);
  __m256i q[4];
  for (int k = 0; k < 4; ++k) {
    const __m256 u = _mm256_div_ps(r.v[k], r.s[k / 2]);
    // Away from zero: the truncation plus one unit of u's sign where the (exact) remainder is half or more.
    __m256 t = _mm256_round_ps(u, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256 step = _mm256_cmp_ps(_mm256_andnot_ps(sign, _mm256_sub_ps(u, t)), half, _CMP_GE_OQ);
    t = _mm256_add_ps(t, _mm256_and_ps(step, _mm256_or_ps(one, _mm256_and_ps(u, sign))));
    t = _mm256_blendv_ps(lo, t, _mm256_cmp_ps(t, lo, _CMP_GT_OQ));
    t = _mm256_blendv_ps(hi, t, _mm256_cmp_ps(t, hi, _CMP_LT_OQ));
    q[k] = _mm256_cvttps_epi32(t);
  }
  // int32 -> int8 in element order (packs interleave the 128-bit halves; the permutation undoes it).
  const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
  const __m256i ordered = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(codes), ordered);
}

// One V4 block from the 32 values at x (before the rotation): 2 scales and 16 code bytes.
inline void quantize_v4_block(const float* x, Half* scales, uint8_t* codes) {
  const RotatedBlock r = rotate_and_scale(x, kTq4LargestCentroid);
  for (int h = 0; h < 2; ++h) scales[h] = r.zero[h] ? Half(0.0f) : Half(r.scale[h]);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  alignas(32) uint32_t idx[32];
  for (int k = 0; k < 4; ++k) {
    const __m256 u = _mm256_div_ps(r.v[k], r.s[k / 2]);
    __m256 best_distance = _mm256_andnot_ps(sign, _mm256_sub_ps(u, _mm256_set1_ps(tq4_centroids[0])));
    __m256i best = _mm256_setzero_si256();
    for (int i = 1; i < 16; ++i) {
      const __m256 d = _mm256_andnot_ps(sign, _mm256_sub_ps(u, _mm256_set1_ps(tq4_centroids[i])));
      const __m256 closer = _mm256_cmp_ps(d, best_distance, _CMP_LT_OQ);
      best_distance = _mm256_blendv_ps(best_distance, d, closer);
      best = _mm256_blendv_epi8(best, _mm256_set1_epi32(i), _mm256_castps_si256(closer));
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(idx + 8 * k), best);
  }
  for (uint32_t j = 0; j < kLanes; j += 2) codes[j / 2] = static_cast<uint8_t>(idx[j] | idx[j + 1] << 4);
}

// The cache views of one tensor (scales and codes, bound at the tensor's offsets).
struct CacheOut {
  View<Half> scales;
  View<uint8_t> codes;
  uint32_t code_bytes;  // 32 (K8) or 16 (V4)
  Half* block_scales(uint64_t b) const { return scales.range(2 * b, 2); }
  uint8_t* block_codes(uint64_t b) const { return codes.range(code_bytes * b, code_bytes); }
};

// Cache block of block `i` of head `h` of batch token `t`.
inline uint64_t cache_block(const Tq1sKvCacheStoreParams& p, uint64_t t, uint64_t h, uint64_t i) {
  const uint64_t row = uint64_t{p.lane_idx} * p.lane_capacity + p.cache_token_offset + t;
  return (row * p.num_kv_heads + h) * (p.head_dim / 32) + i;
}

// First element of head `h` of batch token `t` in the input rows.
inline uint64_t input_base(const Tq1sKvCacheStoreParams& p, uint64_t t, uint64_t h) {
  return (uint64_t{p.input_token_offset} + t) * p.kv_hidden_size + h * p.head_dim;
}

// Block `i` (32 elements) of one head of a row, from `base`.
inline const float* block_at(View<const float> in, uint64_t base, uint64_t i) { return in.range(base + 32 * i, 32); }

// Threadgroups [begin, end) of a grid (token_count, num_kv_heads, blocks): `body(t, h, i)` for each
// inside the record's counts.
template <class Body>
void for_each_store_group(const KernelArgs& args, const Tq1sKvCacheStoreParams& p, uint64_t begin, uint64_t end,
                          Body&& body) {
  if (p.lane_idx >= p.lane_count) return;
  for (uint64_t linear = begin; linear < end; ++linear) {
    const uint3 g = platform::metal::threadgroup_position(linear, args.threadgroups_per_grid);
    if (g.x >= p.token_count || g.y >= p.num_kv_heads || g.z >= p.head_dim / 32) continue;
    body(g.x, g.y, g.z);
  }
}

// Threadgroups [begin, end) of the plain store: key and value blocks of already normalised rows.
inline void plain_store(const KernelArgs& args, uint64_t begin, uint64_t end) {
  const auto p = args.record<Tq1sKvCacheStoreParams>(2);
  const auto key = args.const_view<float>(0);
  const auto value = args.const_view<float>(1);
  const CacheOut keys{args.view<Half>(3), args.view<uint8_t>(4), 32};
  const CacheOut values{args.view<Half>(5), args.view<uint8_t>(6), 16};
  for_each_store_group(args, p, begin, end, [&](uint64_t t, uint64_t h, uint64_t i) {
    const uint64_t base = input_base(p, t, h), b = cache_block(p, t, h, i);
    quantize_k8_block(block_at(key, base, i), keys.block_scales(b), keys.block_codes(b));
    quantize_v4_block(block_at(value, base, i), values.block_scales(b), values.block_codes(b));
  });
}

// Keys of head `h` of token `t` normalised by their RMS and the norm weight: (x * inv_rms) * w.
// inv_rms comes from the 256-thread sum of squares of the head_dim elements (thread `lane` holds
// element `lane`, threads past head_dim add 0), as the RMS-norm kernels compute it.
inline void normalised_key_head(View<const float> key, View<const float> weight, uint64_t base, uint32_t head_dim,
                                float eps, float* out) {
  const float* x = key.range(base, head_dim);
  const float inv = row_inv_rms(head_dim, eps, [&](size_t e) { return x[e]; });
  for (uint32_t d = 0; d < head_dim; ++d) out[d] = (x[d] * inv) * weight[d];
}

// The fused key-norm stores: grid (token_count, num_kv_heads, 1), 256 threads; the key-only store
// has no value bindings (WithValues false).
template <bool WithValues>
void k_norm_store(const KernelArgs& args, uint64_t begin, uint64_t end) {
  const uint32_t at = WithValues ? 3 : 2;
  const auto p = args.record<Tq1sKvCacheStoreParams>(at);
  const float eps = args.record<float>(at + 1);
  const auto key = args.const_view<float>(0);
  const auto weight = args.const_view<float>(1);
  const CacheOut keys{args.view<Half>(at + 2), args.view<uint8_t>(at + 3), 32};
  if (p.lane_idx >= p.lane_count || p.head_dim > 256) return;
  for (uint64_t linear = begin; linear < end; ++linear) {
    const uint3 g = platform::metal::threadgroup_position(linear, args.threadgroups_per_grid);
    if (g.x >= p.token_count || g.y >= p.num_kv_heads) continue;
    const uint64_t base = input_base(p, g.x, g.y);
    float normed[256];
    normalised_key_head(key, weight, base, p.head_dim, eps, normed);
    for (uint32_t i = 0; i < p.head_dim / 32; ++i) {
      const uint64_t b = cache_block(p, g.x, g.y, i);
      quantize_k8_block(normed + 32 * i, keys.block_scales(b), keys.block_codes(b));
    }
    if constexpr (!WithValues) continue;
    const auto value = args.const_view<float>(2);
    const CacheOut values{args.view<Half>(7), args.view<uint8_t>(8), 16};
    for (uint32_t i = 0; i < p.head_dim / 32; ++i) {
      const uint64_t b = cache_block(p, g.x, g.y, i);
      quantize_v4_block(block_at(value, base, i), values.block_scales(b), values.block_codes(b));
    }
  }
}

// The K|V -> cache projection: the paired 64 x 32 tile of tq6_1s_mul_mm2_prerot_qa (key weight,
// value weight, one staged activation tile). The key accumulators are stored as f32 rows; the value
// accumulators go straight to the V4 quantiser, 32 tile rows (one block of one head) per token.
inline void kv_to_cache_range(const KernelArgs& args, uint64_t begin, uint64_t end) {
  using vorel_metal::model::metal::Tq1sQuantMmParams;
  constexpr uint32_t NR1 = 32;
  const auto p = args.record<Tq1sQuantMmParams>(6);
  const auto store = args.record<Tq1sKvCacheStoreParams>(7);
  const tq6_qa_detail::Operand key_w{args.const_view<Half>(0), args.const_view<uint8_t>(1)};
  const tq6_qa_detail::Operand value_w{args.const_view<Half>(2), args.const_view<uint8_t>(3)};
  const tq6_qa_detail::Operand act{args.const_view<Half>(4), args.const_view<uint8_t>(5)};
  const auto key_out = args.view<float>(8);
  const CacheOut values{args.view<Half>(9), args.view<uint8_t>(10), 16};
  const bool store_values = store.lane_idx < store.lane_count && store.head_dim != 0;
  tq_mm::tile_range<NR1>(
      args, p.n_r0, p.n_r1, tq_mm::kTileRows, begin, end,
      [&](uint32_t x) { return tq6_qa_detail::decode_activation_tile<NR1>(p, act, size_t{NR1} * x); },
      [&](const float* bt, uint32_t x, uint32_t y) {
        const size_t r0 = size_t{tq_mm::kTileRows} * y, r1 = size_t{NR1} * x;
        const uint32_t nr0 = static_cast<uint32_t>(std::min<size_t>(tq_mm::kTileRows, p.n_r0 - r0));
        const uint32_t nr1 = static_cast<uint32_t>(std::min<size_t>(NR1, p.n_r1 - r1));
        tq_mm::TileAcc<NR1> acc[2] = {};
        tq6_qa_detail::qa_weight_tile<NR1, false>(p, key_w, bt, r0, nr0, acc[0]);
        tq6_qa_detail::qa_weight_tile<NR1, false>(p, value_w, bt, r0, nr0, acc[1]);
        tq_mm::store_tile(acc[0], key_out, p.n_r0, r0, r1, nr0, nr1);
        if (!store_values) return;
        for (uint32_t t = 0; t < nr1 && r1 + t < store.token_count; ++t) {
          for (uint32_t k = 0; 32 * k + 32 <= nr0; ++k) {
            const size_t row = r0 + 32 * k;
            const uint64_t b = cache_block(store, r1 + t, row / store.head_dim, (row % store.head_dim) / 32);
            float block[32];
            for (uint32_t j = 0; j < 32; ++j) block[j] = acc[1].v[32 * k + j][t];
            quantize_v4_block(block, values.block_scales(b), values.block_codes(b));
          }
        }
      });
}

// ---- expansions of cached keys and values (grid (key_len, num_kv_heads, 1), 128 threads) ----

using vorel_metal::model::metal::Tq1sRopedCacheSequenceAttentionParams;

// Threadgroups [begin, end): one (cached token k, KV head h) each; its head_dim values (at most
// 128: four simdgroups of 32) go to element (k * num_kv_heads + h) * head_dim + t of the output.
template <class Write>
void expand_cache(const KernelArgs& args, uint64_t begin, uint64_t end, bool key, Write&& write) {
  const auto p = args.record<Tq1sRopedCacheSequenceAttentionParams>(2);
  const auto scales = args.const_view<Half>(0);
  const auto codes = args.const_view<uint8_t>(1);
  const uint32_t blocks = std::min<uint32_t>(p.head_dim / 32, 4);
  for (uint64_t linear = begin; linear < end; ++linear) {
    const uint3 g = platform::metal::threadgroup_position(linear, args.threadgroups_per_grid);
    if (g.x >= p.key_len || g.y >= p.num_kv_heads) continue;
    const uint64_t row = uint64_t{p.lane_idx} * p.lane_capacity + g.x;
    float head[128];
    for (uint32_t i = 0; i < blocks; ++i)
      decode_cache_block(scales, codes, key, p.num_kv_heads, p.head_dim, row, g.y, i, head + 32 * i);
    write(p, g.x, (uint64_t{g.x} * p.num_kv_heads + g.y) * p.head_dim, 32 * blocks, head);
  }
}

// Keys with their rotary phase from the tables (row k of cos and sin), unless skip_k_rope.
template <class Out>
void expand_roped_keys(const KernelArgs& args, uint64_t begin, uint64_t end) {
  const auto cos = args.const_view<float>(3);
  const auto sin = args.const_view<float>(4);
  const auto out = args.view<Out>(5);
  expand_cache(args, begin, end, true,
                    [&](const Tq1sRopedCacheSequenceAttentionParams& p, uint64_t k, uint64_t at, uint32_t n,
                        const float* key) {
                      Out* dst = out.range(at, n);
                      const uint32_t half = p.head_dim / 2;
                      const float* c = cos.range(k * p.head_dim, n);
                      const float* s = sin.range(k * p.head_dim, n);
                      for (uint32_t t = 0; t < n; ++t)
                        dst[t] = Out(roped_key_element(key, t, half, c[t], s[t], p.skip_k_rope != 0));
                    });
}

template <class Out>
void expand_values(const KernelArgs& args, uint64_t begin, uint64_t end) {
  const auto out = args.view<Out>(3);
  expand_cache(args, begin, end, false,
                    [&](const Tq1sRopedCacheSequenceAttentionParams&, uint64_t, uint64_t at, uint32_t n,
                        const float* value) {
                      Out* dst = out.range(at, n);
                      for (uint32_t t = 0; t < n; ++t) dst[t] = Out(value[t]);
                    });
}

}  // namespace tq_kv_detail

// ---- stores ----

// 0 key rows f32, 1 value rows f32, 2 Tq1sKvCacheStoreParams, 3 key scales, 4 key codes, 5 value
// scales, 6 value codes; grid (token_count, num_kv_heads, head_dim / 32), 32 threads.
ZOV_MM_TILE_KERNEL(tq1s_quantize_and_store_k_tq8_v_tq4, fixed_threads(32), tq_kv_detail::plain_store);

// 0 key rows before the norm, 1 key-norm weight (head_dim f32), 2 value rows, 3 params, 4 eps (f32),
// 5 key scales, 6 key codes, 7 value scales, 8 value codes; grid (token_count, num_kv_heads, 1), 256 threads.
ZOV_MM_TILE_KERNEL(tq1s_k_norm_then_quantize_and_store_k_tq8_v_tq4, fixed_threads(256), tq_kv_detail::k_norm_store<true>);

// The keys alone: 0 key rows before the norm, 1 key-norm weight, 2 params, 3 eps, 4 key scales,
// 5 key codes; grid (token_count, num_kv_heads, 1), 256 threads.
ZOV_MM_TILE_KERNEL(tq1s_k_norm_then_quantize_and_store_k_only_tq8, fixed_threads(256), tq_kv_detail::k_norm_store<false>);

// ---- expansions for the precomputed-key attention ----

// 0 key scales, 1 key codes, 2 Tq1sRopedCacheSequenceAttentionParams, 3 cos, 4 sin, 5 out (f32 or
// f16) [key_len][num_kv_heads][head_dim].
ZOV_MM_TILE_KERNEL(tq1s_precompute_roped_k8_cache_keys, fixed_threads(128), tq_kv_detail::expand_roped_keys<float>);
ZOV_MM_TILE_KERNEL(tq1s_precompute_roped_k8_cache_keys_f16, fixed_threads(128), tq_kv_detail::expand_roped_keys<Half>);
// 0 value scales, 1 value codes, 2 params, 3 out (f32 or f16).
ZOV_MM_TILE_KERNEL(tq1s_precompute_tq4_cache_values, fixed_threads(128), tq_kv_detail::expand_values<float>);
ZOV_MM_TILE_KERNEL(tq1s_precompute_tq4_cache_values_f16, fixed_threads(128), tq_kv_detail::expand_values<Half>);

// ---- K|V -> cache projection ----

// 0 key weight scales, 1 key weight codes, 2 value weight scales, 3 value weight codes, 4 activation
// scales, 5 activation codes, 6 Tq1sQuantMmParams, 7 Tq1sKvCacheStoreParams, 8 key output f32
// [token][out_rows], 9 value cache scales, 10 value cache codes; grid (ceil(B / 32), out_rows / 64, 1),
// 256 threads. Batch row t is token t, written to slot cache_token_offset + t.
ZOV_MM_TILE_KERNEL(tq6_1s_mul_mm2_prerot_qa_kf32_v_to_quantized_cache,
                   fixed_threads(256).with_threadgroup_memory(0, 16384), tq_kv_detail::kv_to_cache_range);

}  // namespace ZOV_KERNEL_NS
