// Attention kernels: one threadgroup per (query row x, query head y) of 128 threads (four
// simdgroups, thread t owns dimension t < head_dim), or per (query row, KV head) for the fused
// grouped-query kernels and the chunked form. Keys are visited in order with an online softmax:
//
//   score = (r0 + r1 + r2 + r3) * scale (+ mask, bias or invisibility offset), r_g the simdgroup
//   sum of q[t] * k[t]; new_max = max(m, score); alpha = 0 while the running sum is 0, else
//   exp(m - new_max); beta = exp(score - new_max); sum = sum * alpha + beta;
//   acc[t] = acc[t] * alpha + beta * v[t]; out[t] = acc[t] / sum (0 when the sum is 0).
//
// The deterministic build performs exactly these steps, key by key, on eight lanes per
// instruction. The fast build scores eight keys, then updates the state once for them (one new
// maximum, one rescale), accumulates the quantised cache's values in the rotated block domain and
// rotates the accumulator back once per head; its one-row dense pass may also split each head's
// keys into fixed chunks whose states the merge kernel combines in chunk order.
//
// Cached keys are K8 and values V4 blocks (tq_kv_cache.metal.cpp), dequantised and rotated back
// per slot; keys get the rotary phase of their row from the tables unless skip_k_rope is set.
// Query head h reads KV head min(h / groups, num_kv_heads - 1), groups = max(ceil(heads / kv_heads), 1).
#include "platform/metal/src/kernel.h"
#include "vorel-metal/src/model/metal/tq_block_decode.h"
#include "vorel-metal/src/model/metal/tq_common.h"
#include "vorel-metal/src/model/metal/tq_kernel_arith.h"
#include "vorel-metal/src/model/metal/tq_kv_block.h"
#include "vorel-metal/src/model/metal/tq_mm_tile.h"
#include "vorel-metal/src/model/metal/tq_params.h"
#include "zov-numeric/src/half.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include <immintrin.h>

namespace ZOV_KERNEL_NS {

namespace tq_attn_detail {

using platform::metal::KernelArgs;
using platform::metal::View;
using vorel_metal::model::metal::Tq1sRopedCacheSequenceAttentionParams;
using vorel_metal::model::metal::Tq1sRopedCacheSequenceAttentionRangesParams;
using vorel_metal::model::metal::Tq1sSequenceAttentionParams;

inline constexpr uint32_t kMaxHeadDim = 128;
inline constexpr uint32_t kMaxGqaGroup = 8;
inline constexpr float kInvisible = -1.0e9f;

inline uint32_t gqa_groups(uint32_t heads, uint32_t kv_heads) {
  const uint32_t g = kv_heads ? (heads + kv_heads - 1) / kv_heads : 1;
  return g > 1 ? g : 1;
}
inline uint32_t kv_head_of(uint32_t head, uint32_t heads, uint32_t kv_heads) {
  return std::min(head / gqa_groups(heads, kv_heads), kv_heads - 1);
}

// ---- Per-key arithmetic on eight lanes per instruction ----
//
// Head vectors live in arrays of kMaxHeadDim floats whose lanes past head_dim are zero, so every
// loop runs over whole vectors; each lane performs the operations of the scalar skeleton.

inline __m256 ld(const float* p) { return _mm256_loadu_ps(p); }
inline uint32_t vectors_of(uint32_t head_dim) { return (head_dim + 7) / 8; }

inline constexpr uint32_t kKeyBlock = 8;  // keys scored together before their values are accumulated

// Eight vectors reduced to one: lane j of the result is the sum of x[p(j)]'s eight lanes, p the
// permutation (0, 2, 4, 6, 1, 3, 5, 7), by the steps that give lane i of each vector x[i] + x[i + 4],
// then x[i] + x[i + 2], then x[i] + x[i + 1] (the last three steps of the halving tree).
inline __m256 reduce_eight(const __m256 (&x)[kKeyBlock]) {
  __m256 w4[4], w2[2];
  for (int k = 0; k < 4; ++k)
    w4[k] = _mm256_add_ps(_mm256_permute2f128_ps(x[2 * k], x[2 * k + 1], 0x20),
                          _mm256_permute2f128_ps(x[2 * k], x[2 * k + 1], 0x31));
  for (int k = 0; k < 2; ++k)
    w2[k] = _mm256_add_ps(_mm256_shuffle_ps(w4[2 * k], w4[2 * k + 1], 0x44),
                          _mm256_shuffle_ps(w4[2 * k], w4[2 * k + 1], 0xee));
  return _mm256_add_ps(_mm256_shuffle_ps(w2[0], w2[1], 0x88), _mm256_shuffle_ps(w2[0], w2[1], 0xdd));
}
// Lane j of reduce_eight holds key kReduceKey[j].
inline constexpr uint32_t kReduceKey[kKeyBlock] = {0, 2, 4, 6, 1, 3, 5, 7};

// The scores q . k[j] of the keys j < n of a block into s[j], times `scale` (each key's lanes are
// summed apart from the others', so rows past n may hold anything).
#if ZOV_DETERMINISTIC
// As the skeleton sums them: per simdgroup of 32 dimensions the halving tree (16, 8, 4, 2, 1) that
// every lane of simd_sum_det's exclusive-or butterfly computes (each pairwise step is commutative),
// then the four simdgroup sums left to right, then times scale.
[[gnu::always_inline]] inline void dots(const float* q, const float (*k)[kMaxHeadDim], uint32_t n,
                                        uint32_t head_dim, float scale, float* s) {
  __m256 sums = _mm256_setzero_ps();
  for (uint32_t g = 0; g < 4; ++g) {
    __m256 r = _mm256_setzero_ps();
    if (g < (head_dim + 31) / 32) {
      const float* a = q + 32 * g;
      __m256 x[kKeyBlock];
      for (uint32_t j = 0; j < kKeyBlock; ++j) {
        const float* b = k[j] + 32 * g;
        const __m256 p0 = _mm256_mul_ps(ld(a), ld(b)), p1 = _mm256_mul_ps(ld(a + 8), ld(b + 8));
        const __m256 p2 = _mm256_mul_ps(ld(a + 16), ld(b + 16)), p3 = _mm256_mul_ps(ld(a + 24), ld(b + 24));
        x[j] = _mm256_add_ps(_mm256_add_ps(p0, p2), _mm256_add_ps(p1, p3));
      }
      r = reduce_eight(x);
    }
    sums = g == 0 ? r : _mm256_add_ps(sums, r);
  }
  alignas(32) float lanes[kKeyBlock];
  _mm256_store_ps(lanes, _mm256_mul_ps(sums, _mm256_set1_ps(scale)));
  for (uint32_t j = 0; j < kKeyBlock; ++j)
    if (kReduceKey[j] < n) s[kReduceKey[j]] = lanes[j];
}
#else
// The scores of the block's eight keys times `scale`, lane j holding key kReduceKey[j].
[[gnu::always_inline]] inline __m256 dots_x8(const float* q, const float (*k)[kMaxHeadDim], uint32_t head_dim,
                                             float scale) {
  __m256 acc[kKeyBlock];
  for (uint32_t j = 0; j < kKeyBlock; ++j) acc[j] = _mm256_setzero_ps();
  for (uint32_t t = 0; t < vectors_of(head_dim); ++t) {
    const __m256 a = ld(q + 8 * t);
    for (uint32_t j = 0; j < kKeyBlock; ++j) acc[j] = _mm256_fmadd_ps(a, ld(k[j] + 8 * t), acc[j]);
  }
  return _mm256_mul_ps(reduce_eight(acc), _mm256_set1_ps(scale));
}
[[gnu::always_inline]] inline void dots(const float* q, const float (*k)[kMaxHeadDim], uint32_t n,
                                        uint32_t head_dim, float scale, float* s) {
  alignas(32) float lanes[kKeyBlock];
  _mm256_store_ps(lanes, dots_x8(q, k, head_dim, scale));
  for (uint32_t j = 0; j < kKeyBlock; ++j)
    if (kReduceKey[j] < n) s[kReduceKey[j]] = lanes[j];
}
#endif

// The online-softmax state of one query head. `acc` holds the values' weighted sum in the domain
// its source delivers them in (the rotated block domain for quantised-cache values in the fast
// build, rotated back once in `finish`).
struct HeadState {
  float max = -std::numeric_limits<float>::infinity();
  float sum = 0.0f;
  alignas(32) float acc[kMaxHeadDim] = {};
};

// body(acc, i, run) over the accumulator's vectors in runs of up to kAccRun from vector i, loaded
// before and stored after: independent chains for the key-by-key updates.
inline constexpr uint32_t kAccRun = 8;
template <class Body>
[[gnu::always_inline]] inline void for_each_acc_run(float* acc, uint32_t vectors, Body&& body) {
  for (uint32_t i = 0; i < vectors; i += kAccRun) {
    const uint32_t run = std::min(kAccRun, vectors - i);
    __m256 a[kAccRun];
    for (uint32_t k = 0; k < run; ++k) a[k] = _mm256_load_ps(acc + 8 * (i + k));
    body(a, i, run);
    for (uint32_t k = 0; k < run; ++k) _mm256_store_ps(acc + 8 * (i + k), a[k]);
  }
}

#if !ZOV_DETERMINISTIC
[[gnu::always_inline]] inline void add_block(HeadState& st, __m256 sv, const uint32_t* lane, const uint32_t* key,
                                             uint32_t count, const float (*v)[kMaxHeadDim], uint32_t vectors);
#endif

// Adds keys j < n with use[j] (scores s[j], values v[j]) to the state. The accumulator is updated
// one vector at a time over all the block's keys, so it stays in a register.
[[gnu::always_inline]] inline void add_keys(HeadState& st, const float* s, const bool* use,
                                            const float (*v)[kMaxHeadDim], uint32_t n, uint32_t vectors) {
  uint32_t which[kKeyBlock], count = 0;
  for (uint32_t j = 0; j < n; ++j)
    if (use[j]) which[count++] = j;
  if (count == 0) return;
#if ZOV_DETERMINISTIC
  // Key by key as the skeleton: new_max = max(m, score); alpha = 0 while the sum is 0, else
  // exp(m - new_max); beta = exp(score - new_max); sum = sum * alpha + beta; acc = acc * alpha +
  // beta * v. The running maxima come first, so both exponentials of the block take one det_exp8
  // each (the same bits per lane as the scalar form).
  alignas(32) float prev[kKeyBlock] = {}, next[kKeyBlock] = {}, score[kKeyBlock] = {};
  float m = st.max;
  for (uint32_t c = 0; c < count; ++c) {
    const float nm = std::max(m, s[which[c]]);
    prev[c] = m, next[c] = nm, score[c] = s[which[c]];
    m = nm;
  }
  alignas(32) float alpha[kKeyBlock], beta[kKeyBlock];
  _mm256_store_ps(alpha, det_exp8(_mm256_sub_ps(_mm256_load_ps(prev), _mm256_load_ps(next))));
  _mm256_store_ps(beta, det_exp8(_mm256_sub_ps(_mm256_load_ps(score), _mm256_load_ps(next))));
  float sum = st.sum;
  for (uint32_t c = 0; c < count; ++c) {
    if (sum == 0.0f) alpha[c] = 0.0f;
    sum = sum * alpha[c] + beta[c];
  }
  st.sum = sum;
  st.max = m;
  for_each_acc_run(st.acc, vectors, [&](__m256 (&acc)[kAccRun], uint32_t i, uint32_t run) {
    for (uint32_t c = 0; c < count; ++c) {
      const __m256 a = _mm256_broadcast_ss(alpha + c), b = _mm256_broadcast_ss(beta + c);
      const float* x = v[which[c]] + 8 * i;
      for (uint32_t k = 0; k < run; ++k)
        acc[k] = _mm256_add_ps(_mm256_mul_ps(acc[k], a), _mm256_mul_ps(b, _mm256_load_ps(x + 8 * k)));
    }
  });
#else
  // The block at once: one new maximum, one rescale of the sum and the accumulator; unused keys
  // take -inf scores, so their weights are 0.
  alignas(32) float score[kKeyBlock];
  for (uint32_t j = 0; j < kKeyBlock; ++j)
    score[j] = j < n && use[j] ? s[j] : -std::numeric_limits<float>::infinity();
  add_block(st, _mm256_load_ps(score), which, which, count, v, vectors);
#endif
}

#if !ZOV_DETERMINISTIC
// Adds a block to the state in one step: sv holds the scores (-inf in a lane left out); lanes
// lane[c], c < count, may weigh, with the values v[key[c]].
[[gnu::always_inline]] inline void add_block(HeadState& st, __m256 sv, const uint32_t* lane, const uint32_t* key,
                                             uint32_t count, const float (*v)[kMaxHeadDim], uint32_t vectors) {
  __m256 mx = _mm256_max_ps(sv, _mm256_permute2f128_ps(sv, sv, 1));
  mx = _mm256_max_ps(mx, _mm256_permute_ps(mx, 0x4e));
  mx = _mm256_max_ps(mx, _mm256_permute_ps(mx, 0xb1));
  const float m = std::max(st.max, _mm256_cvtss_f32(mx));
  if (!(m > -std::numeric_limits<float>::infinity())) return;  // only -inf scores
  alignas(32) float beta[kKeyBlock];
  const __m256 bv = det_exp8(_mm256_sub_ps(sv, _mm256_set1_ps(m)));  // 0 for -inf
  _mm256_store_ps(beta, bv);
  __m256 added = _mm256_add_ps(bv, _mm256_permute2f128_ps(bv, bv, 1));
  added = _mm256_add_ps(added, _mm256_permute_ps(added, 0x4e));
  added = _mm256_add_ps(added, _mm256_permute_ps(added, 0xb1));
  const float alpha = st.sum == 0.0f ? 0.0f : det_exp(st.max - m);
  st.sum = st.sum * alpha + _mm256_cvtss_f32(added);
  st.max = m;
  const __m256 va = _mm256_set1_ps(alpha);
  for_each_acc_run(st.acc, vectors, [&](__m256 (&acc)[kAccRun], uint32_t i, uint32_t run) {
    for (uint32_t k = 0; k < run; ++k) acc[k] = _mm256_mul_ps(acc[k], va);
    for (uint32_t c = 0; c < count; ++c) {
      const __m256 b = _mm256_broadcast_ss(beta + lane[c]);
      const float* x = v[key[c]] + 8 * i;
      for (uint32_t k = 0; k < run; ++k) acc[k] = _mm256_fmadd_ps(b, _mm256_load_ps(x + 8 * k), acc[k]);
    }
  });
}

// The lanes of a full block, whose scores stay in dots_x8's lane order (lane c: key kReduceKey[c]).
inline constexpr uint32_t kLanes[kKeyBlock] = {0, 1, 2, 3, 4, 5, 6, 7};
#endif

// acc / sum (0 when the sum is 0) into head_dim floats; `rotated` takes each block of 32 back from
// the rotated domain first (whose lanes are in v4_block_interleaved's order).
[[gnu::always_inline]] inline void finish(HeadState& st, bool rotated, uint32_t head_dim, float* out) {
  const float inv = st.sum > 0.0f ? 1.0f / st.sum : 0.0f;
  if (rotated) {
    const __m256i natural = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);  // inverse of kInterleavedLane
    for (uint32_t b = 0; b < head_dim / 32; ++b) {
      __m256 w[4];
      for (int k = 0; k < 4; ++k) w[k] = _mm256_permutevar8x32_ps(_mm256_load_ps(st.acc + 32 * b + 8 * k), natural);
      tq_block_decode::inverse_rotate_x8(w);
      for (int k = 0; k < 4; ++k) _mm256_store_ps(st.acc + 32 * b + 8 * k, w[k]);
    }
  }
  const __m256 vi = _mm256_set1_ps(inv);
  uint32_t t = 0;
  for (; t + 8 <= head_dim; t += 8) _mm256_storeu_ps(out + t, _mm256_mul_ps(_mm256_load_ps(st.acc + t), vi));
  for (; t < head_dim; ++t) out[t] = st.acc[t] * inv;
}

// The K8 keys and V4 values of one cache tensor pair, bound at indexes 1-4.
struct QuantCache {
  View<const Half> key_scales;
  View<const uint8_t> key_codes;
  View<const Half> value_scales;
  View<const uint8_t> value_codes;

  static QuantCache bind(const KernelArgs& args) {
    return {args.const_view<Half>(1), args.const_view<uint8_t>(2), args.const_view<Half>(3),
            args.const_view<uint8_t>(4)};
  }
};

// Values of the quantised cache are accumulated in the rotated block domain in the fast build (the
// rotation is linear), their lanes in v4_block_interleaved's order, and rotated back once per head;
// the deterministic build rotates each back.
inline constexpr bool kRotatedCacheValues = !ZOV_DETERMINISTIC;

// The canonical (unphased) key and the value (rotated back unless kRotatedValue) of slot `slot` of
// the lane for KV head `kv_head`.
template <bool kRotatedValue, class P>
[[gnu::always_inline]] inline void dequantise_slot(const QuantCache& c, const P& p, uint32_t head_dim, uint32_t kv_head,
                                                   uint64_t slot, float* key, float* value) {
  const uint64_t row = uint64_t{p.lane_idx} * p.lane_capacity + slot;
  const uint32_t blocks = head_dim / 32;
  for (uint32_t i = 0; i < blocks; ++i) {
    const uint64_t b = (row * p.num_kv_heads + kv_head) * blocks + i;
    if (key) dequantise_kv_block(c.key_scales, c.key_codes, true, b, key + 32 * i);
    if (!value) continue;
    if constexpr (kRotatedValue) {
      __m256 w[4];
      __m256 d0, d1;
      tq_block_decode::scales_x8(c.value_scales.range(2 * b, 2), d0, d1);
      tq_kv_block::v4_block_interleaved(d0, d1, c.value_codes.range(16 * b, 16), w);
      for (int k = 0; k < 4; ++k) _mm256_storeu_ps(value + 32 * i + 8 * k, w[k]);
    } else {
      dequantise_kv_block(c.value_scales, c.value_codes, false, b, value + 32 * i);
    }
  }
}

// Asks for the blocks of slot `slot` ahead of their use (the cache streams by slot, a stride of
// num_kv_heads heads apart); an address past the bound memory is not touched. Always inlined: g++
// finds a function of prefetches alone pure and drops the calls to it.
template <class P>
[[gnu::always_inline]] inline void prefetch_slot(const QuantCache& c, const P& p, uint32_t head_dim, uint32_t kv_head,
                                                 uint64_t slot) {
  const uint64_t row = uint64_t{p.lane_idx} * p.lane_capacity + slot;
  const uint32_t blocks = head_dim / 32;
  const uint64_t b = (row * p.num_kv_heads + kv_head) * blocks;
  if (32 * (b + blocks) > c.key_codes.size() || 16 * (b + blocks) > c.value_codes.size() ||
      2 * (b + blocks) > c.key_scales.size() || 2 * (b + blocks) > c.value_scales.size())
    return;
  const auto* kc = reinterpret_cast<const char*>(c.key_codes.data()) + 32 * b;
  for (uint32_t off = 0; off < 32 * blocks; off += 64) __builtin_prefetch(kc + off);
  const auto* vc = reinterpret_cast<const char*>(c.value_codes.data()) + 16 * b;
  for (uint32_t off = 0; off < 16 * blocks; off += 64) __builtin_prefetch(vc + off);
  __builtin_prefetch(c.key_scales.data() + 2 * b);
  __builtin_prefetch(c.value_scales.data() + 2 * b);
}

// k[t] = canon[t] * cos + rotated * sin of table row `row` (rotated = -canon[t + half] below half,
// canon[t - half] from half on: two multiplications, then one addition), or the canonical key when
// `skip`.
[[gnu::always_inline]] inline void phase(const float* canon, View<const float> cos, View<const float> sin, uint64_t row,
                  uint32_t head_dim, bool skip, float* k) {
  if (skip) {
    for (uint32_t t = 0; t < head_dim; ++t) k[t] = canon[t];
    return;
  }
  const uint32_t half = head_dim / 2;
  const float* c = cos.range(row * head_dim, head_dim);
  const float* s = sin.range(row * head_dim, head_dim);
  if (half % 8 != 0) {
    for (uint32_t t = 0; t < head_dim; ++t) {
      const float rotated = t < half ? -canon[t + half] : canon[t - half];
      const float a = canon[t] * c[t];
      const float b = rotated * s[t];
      k[t] = a + b;
    }
    return;
  }
  const __m256 sign = _mm256_set1_ps(-0.0f);
  for (uint32_t t = 0; t < head_dim; t += 8) {
    const __m256 rotated = t < half ? _mm256_xor_ps(ld(canon + t + half), sign) : ld(canon + t - half);
#if ZOV_DETERMINISTIC
    _mm256_storeu_ps(k + t, _mm256_add_ps(_mm256_mul_ps(ld(canon + t), ld(c + t)), _mm256_mul_ps(rotated, ld(s + t))));
#else
    _mm256_storeu_ps(k + t, _mm256_fmadd_ps(ld(canon + t), ld(c + t), _mm256_mul_ps(rotated, ld(s + t))));
#endif
  }
}

#if !ZOV_DETERMINISTIC
// The fast build's key of a head of 128, phased, with the canonical values' factors 1 / sqrt(32)
// and signs left out (the signs repeat every 32 dimensions and the phase pairs t with t + 64, so
// both commute with the phase and go into the query, see query_factor), and its value in the
// interleaved rotated domain. Key blocks i and i + 2 are decoded together and phased in registers:
// k[t] = y[t] c[t] - y[t + 64] s[t], k[t + 64] = y[t + 64] c[t + 64] + y[t] s[t + 64].
inline constexpr uint32_t kFoldedHeadDim = 128;
[[gnu::always_inline]] inline void folded_slot(const QuantCache& c, uint64_t first_block, const float* cs,
                                               const float* sn, bool skip, float* k, float* v) {
  constexpr uint32_t kBlocks = kFoldedHeadDim / 32;
  alignas(32) float ks[8], vs[8];
  tq_kv_block::scales_of_blocks(c.key_scales.range(2 * first_block, 2 * kBlocks), kBlocks, ks);
  tq_kv_block::scales_of_blocks(c.value_scales.range(2 * first_block, 2 * kBlocks), kBlocks, vs);
  const uint8_t* kc = c.key_codes.range(32 * first_block, 32 * kBlocks);
  for (uint32_t i = 0; i < 2; ++i) {
    __m256 lo[4], hi[4];
    tq_kv_block::k8_block_unsigned(_mm256_broadcast_ss(ks + 2 * i), _mm256_broadcast_ss(ks + 2 * i + 1), kc + 32 * i, lo);
    tq_kv_block::k8_block_unsigned(_mm256_broadcast_ss(ks + 2 * i + 4), _mm256_broadcast_ss(ks + 2 * i + 5),
                                   kc + 32 * (i + 2), hi);
    float* kl = k + 32 * i;
    float* kh = kl + 64;
    if (skip) {
      for (int j = 0; j < 4; ++j) _mm256_store_ps(kl + 8 * j, lo[j]), _mm256_store_ps(kh + 8 * j, hi[j]);
      continue;
    }
    const float* cl = cs + 32 * i;
    const float* sl = sn + 32 * i;
    for (int j = 0; j < 4; ++j) {
      const uint32_t t = 8 * j;
      _mm256_store_ps(kl + t, _mm256_fnmadd_ps(hi[j], ld(sl + t), _mm256_mul_ps(lo[j], ld(cl + t))));
      _mm256_store_ps(kh + t, _mm256_fmadd_ps(lo[j], ld(sl + 64 + t), _mm256_mul_ps(hi[j], ld(cl + 64 + t))));
    }
  }
  const uint8_t* vc = c.value_codes.range(16 * first_block, 16 * kBlocks);
  for (uint32_t i = 0; i < kBlocks; ++i) {
    __m256 w[4];
    tq_kv_block::v4_block_interleaved(_mm256_broadcast_ss(vs + 2 * i), _mm256_broadcast_ss(vs + 2 * i + 1), vc + 16 * i, w);
    for (int j = 0; j < 4; ++j) _mm256_store_ps(v + 32 * i + 8 * j, w[j]);
  }
}
#endif

// Slot s is visible to a query at `position` when some pair i < count has start <= s < min(end, position + 1).
inline bool range_visible(View<const uint32_t> pairs, uint32_t count, uint64_t slot, uint64_t position) {
  const uint32_t* pr = pairs.range(0, 2 * uint64_t{count});
  for (uint32_t i = 0; i < count; ++i)
    if (pr[2 * i] <= slot && slot < std::min<uint64_t>(pr[2 * i + 1], position + 1)) return true;
  return false;
}

inline bool cache_geometry_ok(uint32_t head_dim, uint32_t lane_idx, uint32_t lane_count, uint32_t kv_heads) {
  return head_dim != 0 && head_dim % 32 == 0 && head_dim <= kMaxHeadDim && lane_idx < lane_count && kv_heads != 0;
}


// ---- The visiting engine ----
//
// A range entry runs the threadgroups [begin, end) together: their query heads are grouped by KV
// head (and key chunk), and each key and value is obtained once per group of up to kGroupHeads heads
// and used by each in turn. Every head still sees its keys in the same order with the same
// operations, so each threadgroup's result is what it would be alone.

inline constexpr uint32_t kGroupHeads = 32;
inline constexpr uint64_t kPrefetchAhead = 8;  // slots

// What a threadgroup position names: (row, query head); (row, KV head) with every query head of it
// (the fused kernels); or (block of kRowBlock rows, KV head, key chunk z of the grid's z chunks)
// with every query head of it for each row.
enum class Grid { Heads, KvHeads, KvHeadChunks };
inline constexpr uint32_t kRowBlock = 16;

struct Geometry {
  uint32_t rows, heads, kv_heads, head_dim;
  float scale;
  Grid grid;
};

struct HeadOfRow {
  uint32_t row, head, kv_head, chunk;
};

// The query heads of threadgroups [begin, end), grouped by key chunk and KV head (stable).
inline std::vector<HeadOfRow> heads_of_range(const KernelArgs& args, uint64_t begin, uint64_t end, const Geometry& g) {
  std::vector<HeadOfRow> out;
  const uint32_t groups = gqa_groups(g.heads, g.kv_heads);
  for (uint64_t linear = begin; linear < end; ++linear) {
    const uint3 at = platform::metal::threadgroup_position(linear, args.threadgroups_per_grid);
    if (g.grid == Grid::Heads) {
      if (at.x < g.rows && at.y < g.heads) out.push_back({at.x, at.y, kv_head_of(at.y, g.heads, g.kv_heads), 0});
      continue;
    }
    if (at.y >= g.kv_heads) continue;
    const bool chunked = g.grid == Grid::KvHeadChunks;
    const uint64_t row_begin = chunked ? uint64_t{at.x} * kRowBlock : at.x;
    const uint64_t row_end = std::min<uint64_t>(row_begin + (chunked ? kRowBlock : 1), g.rows);
    const uint32_t first = at.y * groups;
    for (uint64_t row = row_begin; row < row_end; ++row)
      for (uint32_t h = first; h < g.heads && h < first + groups; ++h)
        out.push_back({static_cast<uint32_t>(row), h, at.y, chunked ? at.z : 0});
  }
  std::stable_sort(out.begin(), out.end(), [](const HeadOfRow& a, const HeadOfRow& b) {
    return a.chunk != b.chunk ? a.chunk < b.chunk : a.kv_head < b.kv_head;
  });
  return out;
}

// Keys [begin, end) of chunk `chunk` of `chunks` over `count` keys: chunks of ceil(count / chunks).
struct KeySpan {
  uint64_t begin, end;
};
inline KeySpan chunk_span(uint64_t count, uint32_t chunks, uint32_t chunk) {
  if (chunks <= 1) return {0, count};
  const uint64_t len = (count + chunks - 1) / chunks;
  const uint64_t b = std::min<uint64_t>(uint64_t{chunk} * len, count);
  return {b, std::min<uint64_t>(b + len, count)};
}

// Source: count() keys; visit(i, last_row) whether key i is read for rows up to last_row;
// load(kv_head, i, k, v) fills the phased key and the value (kRotated: in the rotated block
// domain); score(row, i, s) adds the key's offset to s, or returns false for a key the row passes
// over. emit(head, state) takes each head's final state.
// head_dim as a constant (kHd) or, with kHd 0, from the record.
template <uint32_t kHd>
constexpr uint32_t dim(uint32_t head_dim) {
  return kHd ? kHd : head_dim;
}

// Whether the source's keys of kHd dimensions leave out 1 / sqrt(32) and the signs (folded_key).
template <class Source, uint32_t kHd>
constexpr bool folds_key_factors() {
  if constexpr (requires { Source::kFoldsKeyFactors; }) {
#if !ZOV_DETERMINISTIC
    return Source::kFoldsKeyFactors && kHd == kFoldedHeadDim;
#endif
  }
  return false;
}
// Whether the source visits every key and adds its offsets to a block of consecutive keys at once
// (block_offsets).
template <class Source>
constexpr bool has_block_offsets() {
  if constexpr (requires { Source::kBlockOffsets; }) {
    return Source::kBlockOffsets;
  } else {
    return false;
  }
}
// The query times the factors its folded keys leave out.
inline void query_factor(float* q) {
  for (uint32_t t = 0; t < kMaxHeadDim; t += 8)
    _mm256_store_ps(q + t, _mm256_mul_ps(_mm256_load_ps(q + t),
                                         _mm256_mul_ps(_mm256_loadu_ps(tq1s_signs.data() + t % 32),
                                                       _mm256_set1_ps(tq1s_inv_sqrt32))));
}

template <uint32_t kHd, class Source, class Emit>
void attend_dim(const KernelArgs& args, uint64_t begin, uint64_t end, const Geometry& g, View<const float> q,
                Source& src, Emit&& emit) {
  const std::vector<HeadOfRow> heads = heads_of_range(args, begin, end, g);
  if (heads.empty()) return;
  const uint32_t hd = dim<kHd>(g.head_dim), vectors = vectors_of(hd);
  const uint32_t chunks = g.grid == Grid::KvHeadChunks ? args.threadgroups_per_grid.z : 1;
  alignas(32) float k[kKeyBlock][kMaxHeadDim] = {};
  alignas(32) float v[kKeyBlock][kMaxHeadDim] = {};
  alignas(32) float qh[kGroupHeads][kMaxHeadDim];
  HeadState st[kGroupHeads];
  float s[kGroupHeads][kKeyBlock];
  bool use[kGroupHeads][kKeyBlock];
  for (size_t first = 0; first < heads.size();) {
    size_t last = first;
    while (last < heads.size() && last - first < kGroupHeads && heads[last].kv_head == heads[first].kv_head &&
           heads[last].chunk == heads[first].chunk)
      ++last;
    const uint32_t n = static_cast<uint32_t>(last - first), kvh = heads[first].kv_head;
    uint32_t last_row = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const HeadOfRow& h = heads[first + i];
      const float* row = q.range((uint64_t{h.row} * g.heads + h.head) * hd, hd);
      std::fill(qh[i], qh[i] + kMaxHeadDim, 0.0f);
      std::copy(row, row + hd, qh[i]);
      if constexpr (folds_key_factors<Source, kHd>()) query_factor(qh[i]);
      st[i] = HeadState{};
      last_row = std::max(last_row, h.row);
    }
    const KeySpan span = chunk_span(src.count(), chunks, heads[first].chunk);
    for (uint64_t key = span.begin; key < span.end;) {
      uint32_t nb = 0;
      uint64_t at[kKeyBlock];
      for (; key < span.end && nb < kKeyBlock; ++key) {
        if (!src.visit(key, last_row)) continue;
        src.template load<kHd>(kvh, key, k[nb], v[nb]);
        at[nb++] = key;
      }
#if !ZOV_DETERMINISTIC
      if constexpr (has_block_offsets<Source>()) {
        if (nb == kKeyBlock) {  // keys at[0] .. at[0] + 7
          for (uint32_t i = 0; i < n; ++i)
            add_block(st[i], src.block_offsets(heads[first + i].row, at[0], dots_x8(qh[i], k, hd, g.scale)), kLanes,
                      kReduceKey, kKeyBlock, v, vectors);
          continue;
        }
      }
#endif
      for (uint32_t i = 0; i < n; ++i) {
        dots(qh[i], k, nb, hd, g.scale, s[i]);
        for (uint32_t j = 0; j < nb; ++j) use[i][j] = src.score(heads[first + i].row, at[j], s[i][j]);
        add_keys(st[i], s[i], use[i], v, nb, vectors);
      }
    }
    for (uint32_t i = 0; i < n; ++i) emit(heads[first + i], st[i]);
    first = last;
  }
}

// The visiting engine with head_dim 128 (the models' size) as a constant, so that the per-key loops
// unroll; any other size from the record.
template <class Source, class Emit>
void attend(const KernelArgs& args, uint64_t begin, uint64_t end, const Geometry& g, View<const float> q, Source& src,
            Emit&& emit) {
  if (g.head_dim == kMaxHeadDim) {
    attend_dim<kMaxHeadDim>(args, begin, end, g, q, src, emit);
  } else {
    attend_dim<0>(args, begin, end, g, q, src, emit);
  }
}

// The emit of a kernel that writes its output rows.
template <class Source>
struct WriteOut {
  View<float> out;
  const Geometry& g;
  void operator()(const HeadOfRow& h, HeadState& st) const {
    finish(st, Source::kRotated, g.head_dim, out.range((uint64_t{h.row} * g.heads + h.head) * g.head_dim, g.head_dim));
  }
};

template <class Source>
void attend_to_out(const KernelArgs& args, uint64_t begin, uint64_t end, const Geometry& g, View<const float> q,
                   View<float> out, Source& src) {
  attend(args, begin, end, g, q, src, WriteOut<Source>{out, g});
}

template <class P>
inline Geometry cache_geometry(const P& p) {
  return {p.query_len, p.num_heads, p.num_kv_heads, p.head_dim, p.scale, Grid::Heads};
}

// ---- Over the quantised cache ----

enum class CacheMask { Dense, RangeMask };

// Slots 0 .. key_len - 1, dequantised and phased by slot or (kPrecomputedK) read as phased f32 rows.
template <CacheMask kMask, bool kPrecomputedK>
struct SlotSource {
  static constexpr bool kRotated = kRotatedCacheValues;
  const Tq1sRopedCacheSequenceAttentionParams& p;
  QuantCache cache;
  View<const float> keys, cos, sin, mask;
  View<const uint32_t> pairs;
  alignas(32) float canon[kMaxHeadDim];

  uint64_t count() const { return p.key_len; }
  bool visit(uint64_t, uint32_t) const { return true; }
  // The fast build's keys of 128 dimensions leave out factors the query takes instead.
  static constexpr bool kFoldsKeyFactors = !ZOV_DETERMINISTIC && !kPrecomputedK;
  template <uint32_t kHd>
  void load(uint32_t kvh, uint64_t slot, float* k, float* v) {
    const uint32_t hd = dim<kHd>(p.head_dim);
#if !ZOV_DETERMINISTIC
    if constexpr (!kPrecomputedK && kHd == kFoldedHeadDim) {
      if (slot + kPrefetchAhead < p.key_len) prefetch_slot(cache, p, hd, kvh, slot + kPrefetchAhead);
      const uint64_t row = uint64_t{p.lane_idx} * p.lane_capacity + slot;
      const bool skip = p.skip_k_rope != 0;
      folded_slot(cache, (row * p.num_kv_heads + kvh) * (kHd / 32), skip ? nullptr : cos.range(slot * kHd, kHd),
                  skip ? nullptr : sin.range(slot * kHd, kHd), skip, k, v);
      return;
    }
#endif
    if constexpr (kPrecomputedK) {
      const float* row = keys.range((slot * p.num_kv_heads + kvh) * hd, hd);
      std::copy(row, row + hd, k);
      dequantise_slot<kRotated>(cache, p, hd, kvh, slot, nullptr, v);
    } else {
      if (slot + kPrefetchAhead < p.key_len) prefetch_slot(cache, p, hd, kvh, slot + kPrefetchAhead);
      dequantise_slot<kRotated>(cache, p, hd, kvh, slot, canon, v);
      phase(canon, cos, sin, slot, hd, p.skip_k_rope != 0, k);
    }
  }
  // Dense: every slot visited; block_offsets adds the mask of slots first .. first + 7 to scores
  // in dots_x8's lane order, as score does one by one.
  static constexpr bool kBlockOffsets = kMask == CacheMask::Dense;
  __m256 block_offsets(uint32_t row, uint64_t first, __m256 sv) const {
    if (!p.has_mask) return sv;
    const __m256 m = _mm256_loadu_ps(mask.range(uint64_t{row} * p.mask_stride + first, kKeyBlock));
    return _mm256_add_ps(sv, _mm256_permutevar8x32_ps(m, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7)));
  }
  bool score(uint32_t row, uint64_t slot, float& s) const {
    if constexpr (kMask == CacheMask::Dense) {
      if (p.has_mask) s = s + mask[uint64_t{row} * p.mask_stride + slot];
    } else if (!range_visible(pairs, p.range_visible_count, slot, uint64_t{p.range_query_start} + row)) {
      s = s + kInvisible;
    }
    return true;
  }
};

// The source of a cached-attention dispatch. Bindings: 0 q, 1-4 cache (the precomputed form binds
// 1 keys, 2 value scales, 3 value codes), params, then cos, sin (dequantised keys only), then the
// mask (dense) or the visible-range pairs (range mask), then out.
template <CacheMask kMask, bool kPrecomputedK>
struct CachedBindings {
  static constexpr uint32_t kParams = kPrecomputedK ? 4 : 5;
  static constexpr uint32_t kMaskAt = kPrecomputedK ? kParams + 1 : kParams + 3;
  static constexpr uint32_t kOut = kMaskAt + 1;

  static SlotSource<kMask, kPrecomputedK> source(const KernelArgs& args,
                                                 const Tq1sRopedCacheSequenceAttentionParams& p) {
    SlotSource<kMask, kPrecomputedK> src{p, {}, {}, {}, {}, {}, {}, {}};
    if constexpr (kPrecomputedK) {
      src.keys = args.const_view<float>(1);
      src.cache.value_scales = args.const_view<Half>(2);
      src.cache.value_codes = args.const_view<uint8_t>(3);
    } else {
      src.cache = QuantCache::bind(args);
      src.cos = args.const_view<float>(kParams + 1);
      src.sin = args.const_view<float>(kParams + 2);
    }
    if constexpr (kMask == CacheMask::Dense) {
      if (p.has_mask) src.mask = args.const_view<float>(kMaskAt);
    } else {
      src.pairs = args.const_view<uint32_t>(kMaskAt);
    }
    return src;
  }
};

template <CacheMask kMask, bool kPrecomputedK>
void cached_attention(const KernelArgs& args, uint64_t begin, uint64_t end) {
  using B = CachedBindings<kMask, kPrecomputedK>;
  const auto p = args.record<Tq1sRopedCacheSequenceAttentionParams>(B::kParams);
  if (!cache_geometry_ok(p.head_dim, p.lane_idx, p.lane_count, p.num_kv_heads)) return;
  auto src = B::source(args, p);
  attend_to_out(args, begin, end, cache_geometry(p), args.const_view<float>(0), args.view<float>(B::kOut), src);
}

// The softmax state of one (query row, head, key chunk): max, sum, 1 when the accumulator (from
// float 8 on) is in the rotated block domain, else 0. The merge follows the record, so a flavour
// switched between the two dispatches still merges right.
inline uint64_t partial_stride(uint32_t head_dim) { return 8 + uint64_t{head_dim}; }

// The dense kernel over a (rows 16x .. 16x + 15, KV head y, key chunk z) grid: each threadgroup
// runs every query head of its KV head for each of its rows over keys [z L, (z + 1) L), L =
// ceil(key_len / chunks), chunks = the grid's z size. Bindings as the dense kernel (9 out); with
// more than one chunk each state goes to 10 (record ((row * num_heads + head) * chunks + z),
// partial_stride floats) for the merge kernel, and out is not written.
inline void cached_attention_chunks(const KernelArgs& args, uint64_t begin, uint64_t end) {
  using B = CachedBindings<CacheMask::Dense, false>;
  const auto p = args.record<Tq1sRopedCacheSequenceAttentionParams>(B::kParams);
  if (!cache_geometry_ok(p.head_dim, p.lane_idx, p.lane_count, p.num_kv_heads)) return;
  auto src = B::source(args, p);
  Geometry g = cache_geometry(p);
  g.grid = Grid::KvHeadChunks;
  const uint32_t chunks = args.threadgroups_per_grid.z;
  if (chunks <= 1) {
    attend_to_out(args, begin, end, g, args.const_view<float>(0), args.view<float>(B::kOut), src);
    return;
  }
  const auto partials = args.view<float>(B::kOut + 1);
  const uint64_t stride = partial_stride(p.head_dim);
  attend(args, begin, end, g, args.const_view<float>(0), src, [&](const HeadOfRow& h, const HeadState& st) {
    float* rec = partials.range(((uint64_t{h.row} * p.num_heads + h.head) * chunks + h.chunk) * stride, stride);
    rec[0] = st.max;
    rec[1] = st.sum;
    rec[2] = kRotatedCacheValues ? 1.0f : 0.0f;
    std::copy(st.acc, st.acc + p.head_dim, rec + 8);
  });
}

// The chunk states of each (row x, head y) merged in chunk order: m = the largest maximum of the
// chunks that saw a key; sum and accumulator = the chunks' sums and accumulators times exp(max_c -
// m); then as finish, in the domain chunk 0's record names. 0 partials, 1 params, 2 out, 3 the
// chunk count (u32).
inline void merge_chunks(const KernelArgs& args, uint64_t begin, uint64_t end) {
  const auto p = args.record<Tq1sRopedCacheSequenceAttentionParams>(1);
  if (!cache_geometry_ok(p.head_dim, p.lane_idx, p.lane_count, p.num_kv_heads)) return;
  const uint32_t chunks = args.record<uint32_t>(3);
  const auto partials = args.const_view<float>(0);
  const auto out = args.view<float>(2);
  const uint64_t stride = partial_stride(p.head_dim);
  const uint32_t vectors = vectors_of(p.head_dim);
  for (uint64_t linear = begin; linear < end; ++linear) {
    const uint3 at = platform::metal::threadgroup_position(linear, args.threadgroups_per_grid);
    if (at.x >= p.query_len || at.y >= p.num_heads) continue;
    const float* recs = partials.range((uint64_t{at.x} * p.num_heads + at.y) * chunks * stride, chunks * stride);
    HeadState st;
    for (uint32_t c = 0; c < chunks; ++c)
      if (recs[c * stride + 1] > 0.0f) st.max = std::max(st.max, recs[c * stride]);
    for (uint32_t c = 0; c < chunks; ++c) {
      const float* rec = recs + c * stride;
      if (!(rec[1] > 0.0f)) continue;
      const float w = det_exp(rec[0] - st.max);
      st.sum = st.sum + rec[1] * w;
      const __m256 vw = _mm256_set1_ps(w);
      for (uint32_t i = 0; i < vectors; ++i)
        _mm256_store_ps(st.acc + 8 * i, _mm256_fmadd_ps(vw, ld(rec + 8 + 8 * i), _mm256_load_ps(st.acc + 8 * i)));
    }
    float* row = out.range((uint64_t{at.x} * p.num_heads + at.y) * p.head_dim, p.head_dim);
    finish(st, recs[2] != 0.0f, p.head_dim, row);
  }
}

// The slots of each range in order, phased by logical position; a row passes over keys after its
// own logical position.
struct RangesSource {
  static constexpr bool kRotated = kRotatedCacheValues;
  const Tq1sRopedCacheSequenceAttentionRangesParams& p;
  QuantCache cache;
  View<const float> cos, sin, mask;
  std::vector<std::pair<uint32_t, uint32_t>> slots;  // (physical, logical)
  alignas(32) float canon[kMaxHeadDim];

  uint64_t count() const { return slots.size(); }
  bool visit(uint64_t i, uint32_t last_row) const {
    return slots[i].second <= uint64_t{p.query_logical_start} + last_row;
  }
  template <uint32_t kHd>
  void load(uint32_t kvh, uint64_t i, float* k, float* v) {
    const uint32_t hd = dim<kHd>(p.head_dim);
    dequantise_slot<kRotated>(cache, p, hd, kvh, slots[i].first, canon, v);
    phase(canon, cos, sin, slots[i].second, hd, p.skip_k_rope != 0, k);
  }
  bool score(uint32_t row, uint64_t i, float& s) const {
    const uint64_t position = slots[i].second;
    if (position > uint64_t{p.query_logical_start} + row) return false;
    if (p.has_mask) s = s + mask[uint64_t{row} * p.mask_stride + position];
    return true;
  }
};

// 0 q, 1-4 cache, 5 Tq1sRopedCacheSequenceAttentionRangesParams, 6 cos, 7 sin, 8 mask (keyed by
// logical position), 9 ranges (Tq1sKvRange, 12 bytes each), 10 out.
inline void ranges_attention(const KernelArgs& args, uint64_t begin, uint64_t end) {
  const auto p = args.record<Tq1sRopedCacheSequenceAttentionRangesParams>(5);
  if (!cache_geometry_ok(p.head_dim, p.lane_idx, p.lane_count, p.num_kv_heads)) return;
  RangesSource src{p, QuantCache::bind(args), args.const_view<float>(6), args.const_view<float>(7), {}, {}, {}};
  if (p.has_mask) src.mask = args.const_view<float>(8);
  const uint32_t* ranges = args.const_view<uint32_t>(9).range(0, 3 * uint64_t{p.num_ranges});
  for (uint32_t r = 0; r < p.num_ranges; ++r)
    for (uint32_t o = 0; o < ranges[3 * r + 1]; ++o) src.slots.emplace_back(ranges[3 * r] + o, ranges[3 * r + 2] + o);
  const Geometry g{p.query_len, p.num_heads, p.num_kv_heads, p.head_dim, p.scale, Grid::Heads};
  attend_to_out(args, begin, end, g, args.const_view<float>(0), args.view<float>(10), src);
}

// ---- Over the compact lists of the sparse plans ----

// Compact key c is slot source_indices[c], phased by that slot, with key_bias[c] and the
// invisibility offset of the range-mask rule; a slot outside the tables' full key_len or the lane
// is passed over.
struct ExactSparseSource {
  static constexpr bool kRotated = kRotatedCacheValues;
  const Tq1sRopedCacheSequenceAttentionParams& p;
  QuantCache cache;
  View<const float> cos, sin;
  const uint32_t* sources;
  const float* bias;
  View<const uint32_t> pairs;
  uint32_t full_key_len;
  alignas(32) float canon[kMaxHeadDim];

  uint64_t count() const { return p.key_len; }
  bool visit(uint64_t c, uint32_t) const { return sources[c] < full_key_len && sources[c] < p.lane_capacity; }
  template <uint32_t kHd>
  void load(uint32_t kvh, uint64_t c, float* k, float* v) {
    const uint32_t hd = dim<kHd>(p.head_dim);
    dequantise_slot<kRotated>(cache, p, hd, kvh, sources[c], canon, v);
    phase(canon, cos, sin, sources[c], hd, p.skip_k_rope != 0, k);
  }
  bool score(uint32_t row, uint64_t c, float& s) const {
    s = s + bias[c];
    if (!range_visible(pairs, p.range_visible_count, sources[c], uint64_t{p.range_query_start} + row))
      s = s + kInvisible;
    return true;
  }
};

// 0 q, 1-4 cache, 5 params, 6 cos, 7 sin, 8 source indices, 9 key biases, 10 visible-range pairs,
// 11 out, 12 the full key_len (u32).
inline void exact_sparse_attention(const KernelArgs& args, uint64_t begin, uint64_t end) {
  const auto p = args.record<Tq1sRopedCacheSequenceAttentionParams>(5);
  if (!cache_geometry_ok(p.head_dim, p.lane_idx, p.lane_count, p.num_kv_heads)) return;
  ExactSparseSource src{p,
                        QuantCache::bind(args),
                        args.const_view<float>(6),
                        args.const_view<float>(7),
                        args.const_view<uint32_t>(8).range(0, p.key_len),
                        args.const_view<float>(9).range(0, p.key_len),
                        args.const_view<uint32_t>(10),
                        args.record<uint32_t>(12),
                        {}};
  attend_to_out(args, begin, end, cache_geometry(p), args.const_view<float>(0), args.view<float>(11), src);
}

// Threadgroups [begin, end) of an (x, y) grid: body(x, y) for each inside the counts.
template <class Body>
void for_each_group(const KernelArgs& args, uint64_t begin, uint64_t end, uint32_t xs, uint32_t ys, Body&& body) {
  for (uint64_t linear = begin; linear < end; ++linear) {
    const uint3 g = platform::metal::threadgroup_position(linear, args.threadgroups_per_grid);
    if (g.x < xs && g.y < ys) body(g.x, g.y);
  }
}

// Merged keys and values of the sparse plan: grid (compact length, num_kv_heads), 128 threads.
// 0 key scales, 1 key codes, 2 value scales, 3 value codes, 4 params (compact key_len), 5 cos,
// 6 sin, 7 source indices, 8 source lengths, 9 merged keys (f16), 10 merged values (f16), 11 the
// full key_len (u32). Entry c averages slots start .. start + len - 1 (len >= 1), each key moved
// from its own phase to the phase of slot `start` (unless skip_k_rope); a bucket reaching past the
// full key_len or the lane is cut there.
inline void build_sparse_merged(const KernelArgs& args, uint64_t begin, uint64_t end) {
  const auto p = args.record<Tq1sRopedCacheSequenceAttentionParams>(4);
  if (!cache_geometry_ok(p.head_dim, p.lane_idx, p.lane_count, p.num_kv_heads)) return;
  QuantCache cache{args.const_view<Half>(0), args.const_view<uint8_t>(1), args.const_view<Half>(2),
                   args.const_view<uint8_t>(3)};
  const auto cos = args.const_view<float>(5);
  const auto sin = args.const_view<float>(6);
  const uint32_t* sources = args.const_view<uint32_t>(7).range(0, p.key_len);
  const uint32_t* lengths = args.const_view<uint32_t>(8).range(0, p.key_len);
  const auto keys = args.view<Half>(9);
  const auto values = args.view<Half>(10);
  const uint64_t limit = std::min<uint64_t>(args.record<uint32_t>(11), p.lane_capacity);
  const uint32_t hd = p.head_dim, half = hd / 2;
  for_each_group(args, begin, end, p.key_len, p.num_kv_heads, [&](uint32_t c, uint32_t kvh) {
    const uint64_t start = sources[c];
    const uint64_t len = std::max<uint32_t>(lengths[c], 1);
    float sum_k[kMaxHeadDim] = {}, sum_v[kMaxHeadDim] = {};
    float canon[kMaxHeadDim], v[kMaxHeadDim];
    uint64_t members = 0;
    for (uint64_t b = 0; b < len && start + b < limit; ++b, ++members) {
      const uint64_t s = start + b;
      dequantise_slot<false>(cache, p, hd, kvh, s, canon, v);
      const float* cs = cos.range(s * hd, hd);
      const float* ss = sin.range(s * hd, hd);
      const float* cr = cos.range(start * hd, hd);
      const float* sr = sin.range(start * hd, hd);
      for (uint32_t t = 0; t < hd; ++t) {
        float merged = canon[t];
        if (!p.skip_k_rope) {
          const float dc = cs[t] * cr[t] + ss[t] * sr[t];
          const float ds = ss[t] * cr[t] - cs[t] * sr[t];
          const float pair = t < half ? -canon[t + half] : canon[t - half];
          const float a = canon[t] * dc;
          const float e = pair * ds;
          merged = a + e;
        }
        sum_k[t] += merged;
        sum_v[t] += v[t];
      }
    }
    const float inv = 1.0f / static_cast<float>(len);
    Half* kout = keys.range((uint64_t{c} * p.num_kv_heads + kvh) * hd, hd);
    Half* vout = values.range((uint64_t{c} * p.num_kv_heads + kvh) * hd, hd);
    for (uint32_t t = 0; t < hd; ++t) {
      kout[t] = Half(members ? sum_k[t] * inv : 0.0f);
      vout[t] = Half(members ? sum_v[t] * inv : 0.0f);
    }
  });
}

template <class T>
inline float widen(T x) {
  if constexpr (std::is_same_v<T, Half>) {
    return x.to_f32();
  } else {
    return x;
  }
}

// Compact key c: the f16 row c phased with table row source_positions[c] (an entry past the bound
// tables is passed over), key_bias[c] added. With source lengths bound, a row at position
// range_query_start + row passes over entries whose last slot (position + length - 1) lies after it.
struct RopedF16Source {
  static constexpr bool kRotated = false;
  const Tq1sRopedCacheSequenceAttentionParams& p;
  View<const Half> keys, values;
  View<const float> cos, sin;
  const uint32_t* positions;
  const float* bias;
  const uint32_t* lengths;
  uint64_t table_rows;
  alignas(32) float canon[kMaxHeadDim];

  uint64_t last_slot(uint64_t c) const { return uint64_t{positions[c]} + std::max<uint32_t>(lengths[c], 1) - 1; }
  uint64_t count() const { return p.key_len; }
  bool visit(uint64_t c, uint32_t last_row) const {
    if (positions[c] >= table_rows) return false;
    return !lengths || last_slot(c) <= uint64_t{p.range_query_start} + last_row;
  }
  template <uint32_t kHd>
  void load(uint32_t kvh, uint64_t c, float* k, float* v) {
    const uint32_t hd = dim<kHd>(p.head_dim);
    const uint64_t base = (c * p.num_kv_heads + kvh) * hd;
    const Half* kr = keys.range(base, hd);
    const Half* vr = values.range(base, hd);
    for (uint32_t t = 0; t < hd; ++t) {
      canon[t] = kr[t].to_f32();
      v[t] = vr[t].to_f32();
    }
    phase(canon, cos, sin, positions[c], hd, p.skip_k_rope != 0, k);
  }
  bool score(uint32_t row, uint64_t c, float& s) const {
    if (lengths && last_slot(c) > uint64_t{p.range_query_start} + row) return false;
    s = s + bias[c];
    return true;
  }
};

// 0 q, 1 keys f16, 2 values f16, 3 params (compact key_len), 4 cos, 5 sin, 6 source positions,
// 7 key biases, 8 out, 9 source lengths (optional).
inline void roped_f16_key_bias_attention(const KernelArgs& args, uint64_t begin, uint64_t end) {
  const auto p = args.record<Tq1sRopedCacheSequenceAttentionParams>(3);
  if (p.head_dim == 0 || p.head_dim > kMaxHeadDim || p.head_dim % 2 != 0 || p.num_kv_heads == 0) return;
  const auto cos = args.const_view<float>(4);
  const auto sin = args.const_view<float>(5);
  const auto length_view = args.const_view<uint32_t>(9);
  RopedF16Source src{p,
                     args.const_view<Half>(1),
                     args.const_view<Half>(2),
                     cos,
                     sin,
                     args.const_view<uint32_t>(6).range(0, p.key_len),
                     args.const_view<float>(7).range(0, p.key_len),
                     length_view.size() ? length_view.range(0, p.key_len) : nullptr,
                     std::min(cos.size(), sin.size()) / p.head_dim,
                     {}};
  attend_to_out(args, begin, end, cache_geometry(p), args.const_view<float>(0), args.view<float>(8), src);
}

// ---- Over plain keys and values that already carry their phase ----

// Rows [key_len][num_kv_heads][head_dim] of f32 or f16, mask[row * mask_stride + key] when bound.
template <class T>
struct PlainSource {
  static constexpr bool kRotated = false;
  const Tq1sSequenceAttentionParams& p;
  View<const T> keys, values;
  View<const float> mask;

  uint64_t count() const { return p.key_len; }
  bool visit(uint64_t, uint32_t) const { return true; }
  template <uint32_t kHd>
  void load(uint32_t kvh, uint64_t key, float* k, float* v) const {
    const uint32_t hd = dim<kHd>(p.head_dim);
    const uint64_t base = (key * p.num_kv_heads + kvh) * hd;
    const T* kr = keys.range(base, hd);
    const T* vr = values.range(base, hd);
    for (uint32_t t = 0; t < hd; ++t) {
      k[t] = widen(kr[t]);
      v[t] = widen(vr[t]);
    }
  }
  bool score(uint32_t row, uint64_t key, float& s) const {
    if (p.has_mask) s = s + mask[uint64_t{row} * p.mask_stride + key];
    return true;
  }
};

// 0 q, 1 k, 2 v, 3 Tq1sSequenceAttentionParams, 4 mask, 5 out; grid (query_len, num_heads), or
// (query_len, num_kv_heads) for the fused forms (kFused: 1 any groups <= 8, 2 only groups == 2).
template <class T, int kFused>
void plain_attention(const KernelArgs& args, uint64_t begin, uint64_t end) {
  const auto p = args.record<Tq1sSequenceAttentionParams>(3);
  if (p.head_dim == 0 || p.head_dim > kMaxHeadDim || p.num_kv_heads == 0) return;
  const uint32_t groups = gqa_groups(p.num_heads, p.num_kv_heads);
  if ((kFused == 1 && groups > kMaxGqaGroup) || (kFused == 2 && groups != 2)) return;
  PlainSource<T> src{p, args.const_view<T>(1), args.const_view<T>(2), {}};
  if (p.has_mask) src.mask = args.const_view<float>(4);
  const Geometry g{p.query_len, p.num_heads, p.num_kv_heads, p.head_dim, p.scale,
                   kFused != 0 ? Grid::KvHeads : Grid::Heads};
  attend_to_out(args, begin, end, g, args.const_view<float>(0), args.view<float>(5), src);
}

}  // namespace tq_attn_detail

// ---- Over the quantised cache (bindings in tq_attn_detail) ----

ZOV_MM_TILE_KERNEL(tq1s_attention_sequence_gqa_roped_cache_k8_v4, fixed_threads(128),
                   (tq_attn_detail::cached_attention<tq_attn_detail::CacheMask::Dense, false>));
ZOV_MM_TILE_KERNEL(tq1s_attention_sequence_gqa_roped_cache_k8_v4_precomputed_k, fixed_threads(128),
                   (tq_attn_detail::cached_attention<tq_attn_detail::CacheMask::Dense, true>));
ZOV_MM_TILE_KERNEL(tq1s_attention_sequence_gqa_roped_cache_k8_v4_range_mask, fixed_threads(128),
                   (tq_attn_detail::cached_attention<tq_attn_detail::CacheMask::RangeMask, false>));
ZOV_MM_TILE_KERNEL(tq1s_attention_sequence_gqa_roped_cache_k8_v4_precomputed_k_range_mask, fixed_threads(128),
                   (tq_attn_detail::cached_attention<tq_attn_detail::CacheMask::RangeMask, true>));
ZOV_MM_TILE_KERNEL(tq1s_attention_sequence_gqa_roped_cache_k8_v4_ranges, fixed_threads(128), tq_attn_detail::ranges_attention);
ZOV_MM_TILE_KERNEL(tq1s_attention_sequence_gqa_roped_cache_k8_v4_chunks, fixed_threads(128),
                   tq_attn_detail::cached_attention_chunks);
ZOV_MM_TILE_KERNEL(tq1s_attention_sequence_merge_chunks, fixed_threads(128), tq_attn_detail::merge_chunks);

// ---- Sparse plans ----

ZOV_MM_TILE_KERNEL(tq1s_attention_sequence_gqa_roped_cache_k8_v4_exact_sparse, fixed_threads(128),
                   tq_attn_detail::exact_sparse_attention);
ZOV_MM_TILE_KERNEL(tq1s_build_sparse_merged_kv_f16, fixed_threads(128), tq_attn_detail::build_sparse_merged);
ZOV_MM_TILE_KERNEL(tq1s_attention_sequence_gqa_roped_f16_kv_key_bias, fixed_threads(128), tq_attn_detail::roped_f16_key_bias_attention);

// ---- Plain keys and values ----

ZOV_MM_TILE_KERNEL(tq1s_attention_sequence_gqa, fixed_threads(128), (tq_attn_detail::plain_attention<float, 0>));
ZOV_MM_TILE_KERNEL(tq1s_attention_sequence_gqa_f16_kv, fixed_threads(128), (tq_attn_detail::plain_attention<Half, 0>));
ZOV_MM_TILE_KERNEL(tq1s_attention_sequence_gqa_group_fused, fixed_threads(128), (tq_attn_detail::plain_attention<float, 1>));
ZOV_MM_TILE_KERNEL(tq1s_attention_sequence_gqa_group2_fused, fixed_threads(128), (tq_attn_detail::plain_attention<float, 2>));

}  // namespace ZOV_KERNEL_NS
