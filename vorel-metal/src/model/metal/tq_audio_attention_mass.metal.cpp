// Audio attention capture kernels: attention of query row 0 on the audio slots of a lane,
// recomputed from the K8 key cache with the keys' rotary phase. One threadgroup of 128 threads
// (four simdgroups) per query head walks every key slot 0 .. key_len - 1 with an online softmax;
// each simdgroup sums its 32 products q[t] * key[t] with simd_sum_det, and score = (p0 + p1 + p2 +
// p3) * scale. head_dim is at most 128 (the encoders refuse more) and a multiple of 32.
//
// Bindings of all three: 0 q (row 0: q[h * head_dim + t]), 1 key scales, 2 key codes, 3 params,
// 4 cos, 5 sin (row k for slot k), 6 out; grid (num_heads, 1, 1), 128 threads (the declared
// launch shape; no threadgroup memory).
#include "platform/metal/src/kernel.h"
#include "vorel-metal/src/model/metal/tq_common.h"
#include "vorel-metal/src/model/metal/tq_kernel_arith.h"
#include "vorel-metal/src/model/metal/tq_kv_block.h"
#include "vorel-metal/src/model/metal/tq_mm_tile.h"
#include "vorel-metal/src/model/metal/tq_params.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace ZOV_KERNEL_NS {

namespace tq_audio_mass_detail {

using platform::metal::KernelArgs;
using platform::metal::View;
using vorel_metal::model::metal::Tq1sAttentionAudioRowMassRangesParams;
using vorel_metal::model::metal::Tq1sAttentionFrontierSummaryParams;

// The geometry both records share.
struct Geometry {
  uint32_t num_heads, num_kv_heads, head_dim, key_len, lane_idx, lane_count, lane_capacity, skip_k_rope;
  float scale;
};
template <class P>
Geometry geometry_of(const P& p) {
  return {p.num_heads, p.num_kv_heads, p.head_dim, p.key_len, p.lane_idx,
          p.lane_count, p.lane_capacity, p.skip_k_rope, p.scale};
}

// Scores of query head h against the key slots of the lane.
class HeadScores {
 public:
  HeadScores(const KernelArgs& args, const Geometry& g, uint32_t h)
      : g_(g),
        q_(args.const_view<float>(0).range(uint64_t{h} * g.head_dim, g.head_dim)),
        scales_(args.const_view<Half>(1)),
        codes_(args.const_view<uint8_t>(2)),
        cos_(args.const_view<float>(4)),
        sin_(args.const_view<float>(5)) {
    const uint32_t groups = std::max<uint32_t>((g.num_heads + g.num_kv_heads - 1) / g.num_kv_heads, 1);
    kv_head_ = std::min<uint32_t>(h / groups, g.num_kv_heads - 1);
  }

  float score(uint32_t k) const {
    const uint64_t row = uint64_t{g_.lane_idx} * g_.lane_capacity + k;
    const uint32_t blocks = std::min<uint32_t>(g_.head_dim / 32, 4);
    float key[128] = {};
    for (uint32_t s = 0; s < blocks; ++s)
      tq_kv_detail::decode_cache_block(scales_, codes_, true, g_.num_kv_heads, g_.head_dim, row, kv_head_, s,
                                       key + 32 * s);
    const float* c = cos_.range(uint64_t{k} * g_.head_dim, g_.head_dim);
    const float* sn = sin_.range(uint64_t{k} * g_.head_dim, g_.head_dim);
    const uint32_t half = g_.head_dim / 2;
    float partial[4];
    for (uint32_t s = 0; s < 4; ++s)
      partial[s] = simd_sum_det(Lanes<float>::generate([&](uint32_t l) {
                     const uint32_t t = 32 * s + l;
                     if (t >= g_.head_dim) return 0.0f;
                     return q_[t] * tq_kv_detail::roped_key_element(key, t, half, c[t], sn[t], g_.skip_k_rope != 0);
                   }))[0];
    return (partial[0] + partial[1] + partial[2] + partial[3]) * g_.scale;
  }

 private:
  Geometry g_;
  const float* q_;
  View<const Half> scales_;
  View<const uint8_t> codes_;
  View<const float> cos_, sin_;
  uint32_t kv_head_ = 0;
};

// Online softmax over every key slot; `visit(k, score, alpha, beta)` after each step.
struct Softmax {
  float max = -std::numeric_limits<float>::infinity();
  float sum = 0.0f;
};
template <class Visit>
Softmax online_softmax(const HeadScores& scores, uint32_t key_len, Visit&& visit) {
  Softmax m;
  for (uint32_t k = 0; k < key_len; ++k) {
    const float score = scores.score(k);
    const float new_max = std::max(m.max, score);
    const float alpha = m.sum == 0.0f ? 0.0f : det_exp(m.max - new_max);
    const float beta = det_exp(score - new_max);
    m.sum = m.sum * alpha + beta;
    m.max = new_max;
    visit(k, score, alpha, beta);
  }
  return m;
}

inline float mass_of(const Softmax& m, float score) { return m.sum > 0.0f ? det_exp(score - m.max) / m.sum : 0.0f; }

// Audio slots [start, end) cut to key_len, and the first slot of the right edge.
struct AudioSpan {
  uint32_t start, end, right_start;
};
inline AudioSpan audio_span(const Tq1sAttentionFrontierSummaryParams& p) {
  const uint32_t start = std::min(p.audio_start, p.key_len);
  const uint32_t end = std::min(std::max(p.audio_end, start), p.key_len);
  return {start, end, std::max(start, end - std::min(p.right_edge_tokens, end - start))};
}

// Calls head(args, params, h) for every live threadgroup of [begin, end).
template <class P, class Head>
void each_head(const KernelArgs& args, uint64_t begin, uint64_t end, Head&& head) {
  const auto p = args.record<P>(3);
  for (uint64_t linear = begin; linear < end; ++linear) {
    const uint3 g = platform::metal::threadgroup_position(linear, args.threadgroups_per_grid);
    if (g.x >= p.num_heads || p.lane_idx >= p.lane_count || p.num_kv_heads == 0) continue;
    head(p, HeadScores(args, geometry_of(p), g.x), g.x);
  }
}

inline void frontier_summary(const KernelArgs& args, uint64_t begin, uint64_t end) {
  const auto out = args.view<float>(6);
  each_head<Tq1sAttentionFrontierSummaryParams>(
      args, begin, end, [&](const Tq1sAttentionFrontierSummaryParams& p, const HeadScores& scores, uint32_t h) {
        const AudioSpan a = audio_span(p);
        float audio_sum = 0.0f, audio_weighted = 0.0f, right_sum = 0.0f;
        uint32_t peak_index = a.start;
        float peak_score = -std::numeric_limits<float>::infinity();
        bool peak = false;
        const Softmax m = online_softmax(scores, p.key_len, [&](uint32_t k, float score, float alpha, float beta) {
          audio_sum *= alpha;
          audio_weighted *= alpha;
          right_sum *= alpha;
          if (k < a.start || k >= a.end) return;
          audio_sum += beta;
          audio_weighted += beta * static_cast<float>(k);
          if (k >= a.right_start) right_sum += beta;
          if (score > peak_score) {
            peak_score = score;
            peak_index = k;
            peak = true;
          }
        });
        const float inv = m.sum > 0.0f ? 1.0f / m.sum : 0.0f;
        float* o = out.range(uint64_t{h} * 5, 5);
        o[0] = audio_sum * inv;
        o[1] = audio_sum > 0.0f ? audio_weighted / audio_sum : -1.0f;
        o[2] = static_cast<float>(peak_index);
        o[3] = right_sum * inv;
        o[4] = m.sum > 0.0f && peak ? det_exp(peak_score - m.max) * inv : 0.0f;
      });
}

inline void row_mass(const KernelArgs& args, uint64_t begin, uint64_t end) {
  const auto out = args.view<float>(6);
  each_head<Tq1sAttentionFrontierSummaryParams>(
      args, begin, end, [&](const Tq1sAttentionFrontierSummaryParams& p, const HeadScores& scores, uint32_t h) {
        const AudioSpan a = audio_span(p);
        const Softmax m = online_softmax(scores, p.key_len, [](uint32_t, float, float, float) {});
        const uint32_t len = a.end - a.start;
        float* o = out.range(uint64_t{h} * len, len);
        for (uint32_t k = a.start; k < a.end; ++k) o[k - a.start] = mass_of(m, scores.score(k));
      });
}

inline void row_mass_ranges(const KernelArgs& args, uint64_t begin, uint64_t end) {
  const auto out = args.view<float>(6);
  each_head<Tq1sAttentionAudioRowMassRangesParams>(
      args, begin, end, [&](const Tq1sAttentionAudioRowMassRangesParams& p, const HeadScores& scores, uint32_t h) {
        const Softmax m = online_softmax(scores, p.key_len, [](uint32_t, float, float, float) {});
        float* o = out.range(uint64_t{h} * p.total_audio_len, p.total_audio_len);
        uint32_t written = 0;
        const uint32_t halves[2][2] = {{p.audio_a_physical_start, p.audio_a_length},
                                       {p.audio_b_physical_start, p.audio_b_length}};
        for (const auto& half : halves)
          for (uint64_t slot = half[0]; slot < uint64_t{half[0]} + half[1] && written < p.total_audio_len; ++slot)
            if (slot < p.key_len) o[written++] = mass_of(m, scores.score(static_cast<uint32_t>(slot)));
      });
}

}  // namespace tq_audio_mass_detail

// out: num_heads x 5 f32 (mass, centre, peak index, right-edge mass, peak mass);
// params Tq1sAttentionFrontierSummaryParams.
ZOV_MM_TILE_KERNEL(tq1s_attention_frontier_summary_k8, fixed_threads(128), tq_audio_mass_detail::frontier_summary);
// out: num_heads x (end - start) f32; the same params.
ZOV_MM_TILE_KERNEL(tq1s_attention_audio_row_mass_k8, fixed_threads(128), tq_audio_mass_detail::row_mass);
// out: num_heads x total_audio_len f32, audio_a's slots then audio_b's; params
// Tq1sAttentionAudioRowMassRangesParams.
ZOV_MM_TILE_KERNEL(tq1s_attention_audio_row_mass_k8_v4_ranges, fixed_threads(128),
                   tq_audio_mass_detail::row_mass_ranges);

}  // namespace ZOV_KERNEL_NS
