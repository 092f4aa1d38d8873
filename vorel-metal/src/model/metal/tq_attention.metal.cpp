// Attention kernels: one threadgroup per (query row x, query head y) of 128 threads (four
// simdgroups, thread t owns dimension t < head_dim), or per (query row, KV head) for the fused
// grouped-query kernels. Keys are visited one at a time with an online softmax:
//
//   score = (r0 + r1 + r2 + r3) * scale (+ mask, bias or invisibility offset), r_g the simdgroup
//   sum of q[t] * k[t]; new_max = max(m, score); alpha = 0 while the running sum is 0, else
//   exp(m - new_max); beta = exp(score - new_max); sum = sum * alpha + beta;
//   acc[t] = acc[t] * alpha + beta * v[t]; out[t] = acc[t] / sum (0 when the sum is 0).
//
// Cached keys are K8 and values V4 blocks (tq_kv_cache.metal.cpp), dequantised and rotated back
// per slot; keys get the rotary phase of their row from the tables unless skip_k_rope is set.
// Query head h reads KV head min(h / groups, num_kv_heads - 1), groups = max(ceil(heads / kv_heads), 1).
#include "platform/metal/src/kernel.h"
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

// Sum of the four simdgroup sums of q[t] * k[t], left to right. Each simdgroup sum is the halving
// tree (16, 8, 4, 2, 1) that every lane of the exclusive-or butterfly of simd_sum_det computes (each
// pairwise step is commutative), taken once instead of in all 32 lanes.
inline float dot_det(const float* q, const float* k, uint32_t head_dim) {
  float reductions[4];
  for (uint32_t g = 0; g < 4; ++g) {
    float a[kLanes];
    for (uint32_t j = 0; j < kLanes; ++j) {
      const uint32_t t = 32 * g + j;
      a[j] = t < head_dim ? q[t] * k[t] : 0.0f;
    }
    for (uint32_t w = kLanes / 2; w >= 1; w /= 2)
      for (uint32_t i = 0; i < w; ++i) a[i] = a[i] + a[i + w];
    reductions[g] = a[0];
  }
  return reductions[0] + reductions[1] + reductions[2] + reductions[3];
}

// Online softmax state of one query head. `kSplit` writes the running-sum and accumulator updates
// as two multiplications and one addition; otherwise as one expression.
template <bool kSplit>
struct Softmax {
  float running_max = -std::numeric_limits<float>::infinity();
  float running_sum = 0.0f;
  float acc[kMaxHeadDim] = {};

  void add(float score, const float* v, uint32_t head_dim) {
    const float new_max = std::max(running_max, score);
    const float alpha = running_sum == 0.0f ? 0.0f : det_exp(running_max - new_max);
    const float beta = det_exp(score - new_max);
    if constexpr (kSplit) {
      const float kept = running_sum * alpha;
      running_sum = kept + beta;
    } else {
      running_sum = running_sum * alpha + beta;
    }
    running_max = new_max;
    for (uint32_t t = 0; t < head_dim; ++t) {
      if constexpr (kSplit) {
        const float kept = acc[t] * alpha;
        const float added = beta * v[t];
        acc[t] = kept + added;
      } else {
        acc[t] = acc[t] * alpha + beta * v[t];
      }
    }
  }
  void write(float* out, uint32_t head_dim) const {
    const float inv = running_sum > 0.0f ? 1.0f / running_sum : 0.0f;
    for (uint32_t t = 0; t < head_dim; ++t) out[t] = acc[t] * inv;
  }
};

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

// The canonical (unphased) key and the value of slot `slot` of the lane for KV head `kv_head`.
template <class P>
inline void dequantise_slot(const QuantCache& c, const P& p, uint32_t kv_head, uint64_t slot, float* key,
                            float* value) {
  const uint64_t row = uint64_t{p.lane_idx} * p.lane_capacity + slot;
  const uint32_t blocks = p.head_dim / 32;
  for (uint32_t i = 0; i < blocks; ++i) {
    const uint64_t b = (row * p.num_kv_heads + kv_head) * blocks + i;
    if (key) dequantise_kv_block(c.key_scales, c.key_codes, true, b, key + 32 * i);
    if (value) dequantise_kv_block(c.value_scales, c.value_codes, false, b, value + 32 * i);
  }
}

// Asks for the blocks of slot `slot` ahead of their use (the cache streams by slot, a stride of
// num_kv_heads heads apart); an address past the bound memory is not touched.
template <class P>
inline void prefetch_slot(const QuantCache& c, const P& p, uint32_t kv_head, uint64_t slot) {
  const uint64_t row = uint64_t{p.lane_idx} * p.lane_capacity + slot;
  const uint32_t blocks = p.head_dim / 32;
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
// canon[t - half] from half on), or the canonical key when `skip`.
template <bool kSplit>
inline void phase(const float* canon, View<const float> cos, View<const float> sin, uint64_t row,
                  uint32_t head_dim, bool skip, float* k) {
  if (skip) {
    for (uint32_t t = 0; t < head_dim; ++t) k[t] = canon[t];
    return;
  }
  const uint32_t half = head_dim / 2;
  const float* c = cos.range(row * head_dim, head_dim);
  const float* s = sin.range(row * head_dim, head_dim);
  for (uint32_t t = 0; t < head_dim; ++t) {
    const float rotated = t < half ? -canon[t + half] : canon[t - half];
    if constexpr (kSplit) {
      const float a = canon[t] * c[t];
      const float b = rotated * s[t];
      k[t] = a + b;
    } else {
      k[t] = canon[t] * c[t] + rotated * s[t];
    }
  }
}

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
// head, and each key and value is obtained once per group of up to kChunk heads and used by each
// in turn. Every head still sees its keys in the same order with the same operations, so each
// threadgroup's result is what it would be alone.

inline constexpr uint32_t kChunk = 16;
inline constexpr uint64_t kPrefetchAhead = 8;  // slots

struct Geometry {
  uint32_t rows, heads, kv_heads, head_dim;
  float scale;
  bool per_kv_head;  // threadgroup y is a KV head whose query heads it runs (the fused kernels)
};

struct HeadOfRow {
  uint32_t row, head, kv_head;
};

// The query heads of threadgroups [begin, end), grouped by KV head (stable).
inline std::vector<HeadOfRow> heads_of_range(const KernelArgs& args, uint64_t begin, uint64_t end, const Geometry& g) {
  std::vector<HeadOfRow> out;
  const uint32_t groups = gqa_groups(g.heads, g.kv_heads);
  for (uint64_t linear = begin; linear < end; ++linear) {
    const uint3 at = platform::metal::threadgroup_position(linear, args.threadgroups_per_grid);
    if (at.x >= g.rows) continue;
    if (!g.per_kv_head) {
      if (at.y < g.heads) out.push_back({at.x, at.y, kv_head_of(at.y, g.heads, g.kv_heads)});
      continue;
    }
    if (at.y >= g.kv_heads) continue;
    const uint32_t first = at.y * groups;
    for (uint32_t h = first; h < g.heads && h < first + groups; ++h) out.push_back({at.x, h, at.y});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const HeadOfRow& a, const HeadOfRow& b) { return a.kv_head < b.kv_head; });
  return out;
}

// Source: count() keys; visit(i, last_row) whether key i is read for rows up to last_row;
// load(kv_head, i, k, v); score(row, i, s) adds the key's offset to s, or returns false for a key the
// row passes over.
template <bool kSplit, class Source>
void attend(const KernelArgs& args, uint64_t begin, uint64_t end, const Geometry& g, View<const float> q,
            View<float> out, Source& src) {
  const std::vector<HeadOfRow> heads = heads_of_range(args, begin, end, g);
  const uint32_t hd = g.head_dim;
  float k[kMaxHeadDim], v[kMaxHeadDim];
  for (size_t first = 0; first < heads.size();) {
    size_t last = first;
    while (last < heads.size() && last - first < kChunk && heads[last].kv_head == heads[first].kv_head) ++last;
    const uint32_t n = static_cast<uint32_t>(last - first), kvh = heads[first].kv_head;
    Softmax<kSplit> sm[kChunk];
    const float* qh[kChunk];
    uint32_t last_row = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const HeadOfRow& h = heads[first + i];
      qh[i] = q.range((uint64_t{h.row} * g.heads + h.head) * hd, hd);
      last_row = std::max(last_row, h.row);
    }
    const uint64_t count = src.count();
    for (uint64_t key = 0; key < count; ++key) {
      if (!src.visit(key, last_row)) continue;
      src.load(kvh, key, k, v);
      for (uint32_t i = 0; i < n; ++i) {
        float score = dot_det(qh[i], k, hd) * g.scale;
        if (src.score(heads[first + i].row, key, score)) sm[i].add(score, v, hd);
      }
    }
    for (uint32_t i = 0; i < n; ++i) {
      const HeadOfRow& h = heads[first + i];
      sm[i].write(out.range((uint64_t{h.row} * g.heads + h.head) * hd, hd), hd);
    }
    first = last;
  }
}

template <class P>
inline Geometry cache_geometry(const P& p) {
  return {p.query_len, p.num_heads, p.num_kv_heads, p.head_dim, p.scale, false};
}

// ---- Over the quantised cache ----

enum class CacheMask { Dense, RangeMask };

// Slots 0 .. key_len - 1, dequantised and phased by slot or (kPrecomputedK) read as phased f32 rows.
template <CacheMask kMask, bool kPrecomputedK>
struct SlotSource {
  static constexpr bool kSplit = kMask == CacheMask::Dense;
  const Tq1sRopedCacheSequenceAttentionParams& p;
  QuantCache cache;
  View<const float> keys, cos, sin, mask;
  View<const uint32_t> pairs;
  float canon[kMaxHeadDim];

  uint64_t count() const { return p.key_len; }
  bool visit(uint64_t, uint32_t) const { return true; }
  void load(uint32_t kvh, uint64_t slot, float* k, float* v) {
    if constexpr (kPrecomputedK) {
      const float* row = keys.range((slot * p.num_kv_heads + kvh) * p.head_dim, p.head_dim);
      for (uint32_t t = 0; t < p.head_dim; ++t) k[t] = row[t];
      dequantise_slot(cache, p, kvh, slot, nullptr, v);
    } else {
      if (slot + kPrefetchAhead < p.key_len) prefetch_slot(cache, p, kvh, slot + kPrefetchAhead);
      dequantise_slot(cache, p, kvh, slot, canon, v);
      phase<kSplit>(canon, cos, sin, slot, p.head_dim, p.skip_k_rope != 0, k);
    }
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

// Bindings: 0 q, 1-4 cache (the precomputed form binds 1 keys, 2 value scales, 3 value codes),
// params, then cos, sin (dequantised keys only), then the mask (dense) or the visible-range pairs
// (range mask), then out.
template <CacheMask kMask, bool kPrecomputedK>
void cached_attention(const KernelArgs& args, uint64_t begin, uint64_t end) {
  constexpr uint32_t kParams = kPrecomputedK ? 4 : 5;
  constexpr uint32_t kMaskAt = kPrecomputedK ? kParams + 1 : kParams + 3;
  const auto p = args.record<Tq1sRopedCacheSequenceAttentionParams>(kParams);
  if (!cache_geometry_ok(p.head_dim, p.lane_idx, p.lane_count, p.num_kv_heads)) return;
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
  attend<SlotSource<kMask, kPrecomputedK>::kSplit>(args, begin, end, cache_geometry(p), args.const_view<float>(0),
                                                    args.view<float>(kMaskAt + 1), src);
}

// The slots of each range in order, phased by logical position; a row passes over keys after its
// own logical position.
struct RangesSource {
  const Tq1sRopedCacheSequenceAttentionRangesParams& p;
  QuantCache cache;
  View<const float> cos, sin, mask;
  std::vector<std::pair<uint32_t, uint32_t>> slots;  // (physical, logical)
  float canon[kMaxHeadDim];

  uint64_t count() const { return slots.size(); }
  bool visit(uint64_t i, uint32_t last_row) const {
    return slots[i].second <= uint64_t{p.query_logical_start} + last_row;
  }
  void load(uint32_t kvh, uint64_t i, float* k, float* v) {
    dequantise_slot(cache, p, kvh, slots[i].first, canon, v);
    phase<true>(canon, cos, sin, slots[i].second, p.head_dim, p.skip_k_rope != 0, k);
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
  const Geometry g{p.query_len, p.num_heads, p.num_kv_heads, p.head_dim, p.scale, false};
  attend<true>(args, begin, end, g, args.const_view<float>(0), args.view<float>(10), src);
}

// ---- Over the compact lists of the sparse plans ----

// Compact key c is slot source_indices[c], phased by that slot, with key_bias[c] and the
// invisibility offset of the range-mask rule; a slot outside the tables' full key_len or the lane
// is passed over.
struct ExactSparseSource {
  const Tq1sRopedCacheSequenceAttentionParams& p;
  QuantCache cache;
  View<const float> cos, sin;
  const uint32_t* sources;
  const float* bias;
  View<const uint32_t> pairs;
  uint32_t full_key_len;
  float canon[kMaxHeadDim];

  uint64_t count() const { return p.key_len; }
  bool visit(uint64_t c, uint32_t) const { return sources[c] < full_key_len && sources[c] < p.lane_capacity; }
  void load(uint32_t kvh, uint64_t c, float* k, float* v) {
    dequantise_slot(cache, p, kvh, sources[c], canon, v);
    phase<true>(canon, cos, sin, sources[c], p.head_dim, p.skip_k_rope != 0, k);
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
  attend<true>(args, begin, end, cache_geometry(p), args.const_view<float>(0), args.view<float>(11), src);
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
      dequantise_slot(cache, p, kvh, s, canon, v);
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
  const Tq1sRopedCacheSequenceAttentionParams& p;
  View<const Half> keys, values;
  View<const float> cos, sin;
  const uint32_t* positions;
  const float* bias;
  const uint32_t* lengths;
  uint64_t table_rows;
  float canon[kMaxHeadDim];

  uint64_t last_slot(uint64_t c) const { return uint64_t{positions[c]} + std::max<uint32_t>(lengths[c], 1) - 1; }
  uint64_t count() const { return p.key_len; }
  bool visit(uint64_t c, uint32_t last_row) const {
    if (positions[c] >= table_rows) return false;
    return !lengths || last_slot(c) <= uint64_t{p.range_query_start} + last_row;
  }
  void load(uint32_t kvh, uint64_t c, float* k, float* v) {
    const uint64_t base = (c * p.num_kv_heads + kvh) * p.head_dim;
    const Half* kr = keys.range(base, p.head_dim);
    const Half* vr = values.range(base, p.head_dim);
    for (uint32_t t = 0; t < p.head_dim; ++t) {
      canon[t] = kr[t].to_f32();
      v[t] = vr[t].to_f32();
    }
    phase<true>(canon, cos, sin, positions[c], p.head_dim, p.skip_k_rope != 0, k);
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
  attend<true>(args, begin, end, cache_geometry(p), args.const_view<float>(0), args.view<float>(8), src);
}

// ---- Over plain keys and values that already carry their phase ----

// Rows [key_len][num_kv_heads][head_dim] of f32 or f16, mask[row * mask_stride + key] when bound.
template <class T>
struct PlainSource {
  const Tq1sSequenceAttentionParams& p;
  View<const T> keys, values;
  View<const float> mask;

  uint64_t count() const { return p.key_len; }
  bool visit(uint64_t, uint32_t) const { return true; }
  void load(uint32_t kvh, uint64_t key, float* k, float* v) const {
    const uint64_t base = (key * p.num_kv_heads + kvh) * p.head_dim;
    const T* kr = keys.range(base, p.head_dim);
    const T* vr = values.range(base, p.head_dim);
    for (uint32_t t = 0; t < p.head_dim; ++t) {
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
  const Geometry g{p.query_len, p.num_heads, p.num_kv_heads, p.head_dim, p.scale, kFused != 0};
  attend<false>(args, begin, end, g, args.const_view<float>(0), args.view<float>(5), src);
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
