// Normalisation, rotary, residual and SiLU kernels of the decoder layer.
//
// The norm kernels run one 256-thread group per (row, head), the group's y position: the squares of
// the head's values meet in the 256-thread sum of tq_norm_arith.h, and each value is written as
// in * inv_rms * weight[i] (left to right); head_dim = row width normalises whole rows. The rotary
// and SiLU kernels run one thread per element over 256-thread groups.
#include "platform/metal/src/kernel.h"
#include "vorel-metal/src/model/metal/tq_norm_arith.h"
#include "vorel-metal/src/model/metal/tq_params.h"
#include "zov-numeric/src/half.h"

#include <algorithm>
#include <cstdint>

namespace ZOV_KERNEL_NS {

// ---- Residual additions and bf16 rounding (elementwise; TQ1S_ELEMENTWISE_KERNEL of tq_common) ----

// Buffers dst (f32), src (f32), params: dst[i] = dst[i] + src[i].
inline void add_inplace_body(const platform::metal::KernelArgs& args, const ::vorel_metal::model::metal::Tq1sUnaryParams&,
                             uint64_t first, uint64_t count) {
  float* dst = args.view<float>(0).range(first, count);
  const float* src = args.const_view<float>(1).range(first, count);
  for (uint64_t i = 0; i < count; ++i) dst[i] = dst[i] + src[i];
}
TQ1S_ELEMENTWISE_KERNEL(tq1s_add_inplace, ::vorel_metal::model::metal::Tq1sUnaryParams, 2, add_inplace_body);

// Buffers lhs (f32), rhs (f32), params, out (bf16 bits): out[i] = bf16(lhs[i] + rhs[i]), nearest even.
inline void add_to_bf16_body(const platform::metal::KernelArgs& args, const ::vorel_metal::model::metal::Tq1sUnaryParams&,
                             uint64_t first, uint64_t count) {
  const float* lhs = args.const_view<float>(0).range(first, count);
  const float* rhs = args.const_view<float>(1).range(first, count);
  uint16_t* out = args.view<uint16_t>(3).range(first, count);
  for (uint64_t i = 0; i < count; ++i) out[i] = zov_numeric::f32_to_bf16_bits(lhs[i] + rhs[i]);
}
TQ1S_ELEMENTWISE_KERNEL(tq1s_add_to_bf16, ::vorel_metal::model::metal::Tq1sUnaryParams, 2, add_to_bf16_body);

// Buffers buf (f32), params: buf[i] = f32(bf16(buf[i])), nearest even.
inline void truncate_bf16_inplace_body(const platform::metal::KernelArgs& args,
                                       const ::vorel_metal::model::metal::Tq1sUnaryParams&, uint64_t first,
                                       uint64_t count) {
  float* buf = args.view<float>(0).range(first, count);
  for (uint64_t i = 0; i < count; ++i) buf[i] = zov_numeric::round_to_bf16(buf[i]);
}
TQ1S_ELEMENTWISE_KERNEL(tq1s_truncate_bf16_inplace, ::vorel_metal::model::metal::Tq1sUnaryParams, 1,
                        truncate_bf16_inplace_body);

// ---- RMSNorm of heads, q/k pairs, query rotary phase, residual add with norm ----

namespace tq_norm_detail {

using platform::metal::KernelArgs;
using platform::metal::ThreadgroupContext;
using platform::metal::View;
using ::vorel_metal::model::metal::Tq1sBf16PrefixRmsNormParams;
using ::vorel_metal::model::metal::Tq1sRmsNormParams;

// 1 / RMS of contiguous f32 values: row_inv_rms, eight partials at a time where the width allows.
inline float contiguous_inv_rms(const float* x, size_t head_dim, float eps) {
  if (head_dim % 8 == 0) return row_inv_rms_f32(x, head_dim, eps);
  return row_inv_rms(head_dim, eps, [&](size_t i) { return x[i]; });
}

// out[i] = x[i] * inv_rms * weight[i] for i < n, in that order.
inline void scale_by_weight(float* out, const float* x, const float* weight, size_t n, float inv_rms) {
  size_t i = 0;
  const __m256 inv = _mm256_set1_ps(inv_rms);
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(x + i), inv), _mm256_loadu_ps(weight + i)));
  for (; i < n; ++i) out[i] = x[i] * inv_rms * weight[i];
}

// The norm of the head of contiguous input from element `base` into `out`.
inline void norm_head(View<float> out, View<const float> weight, View<const float> in, size_t base, size_t head_dim,
                      float eps) {
  const float* x = in.range(base, head_dim);
  scale_by_weight(out.range(base, head_dim), x, weight.range(0, head_dim), head_dim,
                  contiguous_inv_rms(x, head_dim, eps));
}

// The normalised head with the rotary phase of table row `row`: with half = head_dim / 2 and x the
// normalised value, out = x * cos + rotated * sin, rotated = -x[i + half] below half, x[i - half]
// from half on. `out` must not alias the input.
inline void norm_rope_head(View<float> out, View<const float> weight, View<const float> cos, View<const float> sin,
                           View<const float> in, size_t base, size_t row, size_t head_dim, float eps) {
  constexpr size_t kMaxVectorHead = 512;
  const float* x = in.range(base, head_dim);
  const float inv_rms = contiguous_inv_rms(x, head_dim, eps);
  const size_t half = head_dim / 2, table = row * head_dim;
  const float* c = cos.range(table, head_dim);
  const float* s = sin.range(table, head_dim);
  float* dst = out.range(base, head_dim);
  if (head_dim % 16 != 0 || head_dim > kMaxVectorHead) {
    for (size_t i = 0; i < head_dim; ++i) {
      const size_t mate = i < half ? i + half : i - half;
      const float v = x[i] * inv_rms * weight[i];
      const float mv = x[mate] * inv_rms * weight[mate];
      const float rotated = i < half ? -mv : mv;
      dst[i] = v * c[i] + rotated * s[i];
    }
    return;
  }
  alignas(32) float normed[kMaxVectorHead];
  scale_by_weight(normed, x, weight.range(0, head_dim), head_dim, inv_rms);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  for (size_t i = 0; i < head_dim; i += 8) {
    const __m256 v = _mm256_load_ps(normed + i);
    const __m256 mate = i < half ? _mm256_xor_ps(_mm256_load_ps(normed + i + half), sign)
                                 : _mm256_load_ps(normed + i - half);
    _mm256_storeu_ps(dst + i, _mm256_add_ps(_mm256_mul_ps(v, _mm256_loadu_ps(c + i)),
                                            _mm256_mul_ps(mate, _mm256_loadu_ps(s + i))));
  }
}

// residual[e] += skip(e) over the head, the norm of the new values into `out`.
template <class Skip>
inline void add_residual_norm_head(View<float> residual, View<float> out, View<const float> weight, size_t base,
                                   size_t head_dim, float eps, Skip&& skip) {
  float* r = residual.range(base, head_dim);
  for (size_t i = 0; i < head_dim; ++i) r[i] = r[i] + skip(base + i);
  scale_by_weight(out.range(base, head_dim), r, weight.range(0, head_dim), head_dim,
                  contiguous_inv_rms(r, head_dim, eps));
}

// Row and head of group position p over rows of `heads` heads.
struct HeadOf {
  size_t row, head;
};
inline HeadOf head_of(size_t p, size_t heads) { return {p / heads, p % heads}; }

inline size_t heads_of(const Tq1sRmsNormParams& p) { return p.head_dim ? p.out_rows / p.head_dim : 0; }

// The q/k pair kernels: group position p covers slot (p mod (q heads + k heads)) of row p / that;
// slots below q heads are query heads, the others key heads.
struct PairSlot {
  size_t row;
  bool query;
  size_t head;  // within its side
};
inline PairSlot pair_slot(size_t p, size_t q_heads, size_t k_heads) {
  const size_t per_row = q_heads + k_heads, row = p / per_row, slot = p - row * per_row;
  return slot < q_heads ? PairSlot{row, true, slot} : PairSlot{row, false, slot - q_heads};
}

// Head norm of one side bound at indexes input, weight, params, out (from `first`).
inline void norm_side_head(const KernelArgs& args, uint32_t first, const Tq1sRmsNormParams& p, size_t row,
                           size_t head) {
  norm_head(args.view<float>(first + 3), args.const_view<float>(first + 1), args.const_view<float>(first),
            row * p.out_rows + head * p.head_dim, p.head_dim, p.eps);
}

// Query head norm with the rotary phase: q bound at input, weight, params, out (from 0) and the
// tables at `cos_index`, `cos_index` + 1.
inline void norm_rope_query_head(const KernelArgs& args, uint32_t cos_index, const Tq1sRmsNormParams& p, size_t row,
                                 size_t head) {
  norm_rope_head(args.view<float>(3), args.const_view<float>(1), args.const_view<float>(cos_index),
                 args.const_view<float>(cos_index + 1), args.const_view<float>(0), row * p.out_rows + head * p.head_dim,
                 row, p.head_dim, p.eps);
}

// The q/k pair kernels: query heads normalised (with the rotary phase of the tables at 8 and 9
// when kRope), key heads normalised.
template <bool kRope>
inline void qk_pair(const KernelArgs& args, const ThreadgroupContext& tg) {
  const auto qp = args.record<Tq1sRmsNormParams>(2);
  const auto kp = args.record<Tq1sRmsNormParams>(6);
  const size_t q_heads = heads_of(qp), k_heads = heads_of(kp);
  if (q_heads + k_heads == 0) return;
  const PairSlot s = pair_slot(tg.position.y, q_heads, k_heads);
  if (!s.query) {
    norm_side_head(args, 4, kp, s.row, s.head);
  } else if constexpr (kRope) {
    norm_rope_query_head(args, 8, qp, s.row, s.head);
  } else {
    norm_side_head(args, 0, qp, s.row, s.head);
  }
}

}  // namespace tq_norm_detail

// 0 input, 1 weight (head_dim), 2 Tq1sRmsNormParams, 3 out; grid (1, rows * heads, 1), 256 threads.
void tq1s_rms_norm_heads_to(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext& tg) {
  const auto p = args.record<::vorel_metal::model::metal::Tq1sRmsNormParams>(2);
  const size_t heads = tq_norm_detail::heads_of(p);
  if (heads == 0) return;
  const auto at = tq_norm_detail::head_of(tg.position.y, heads);
  tq_norm_detail::norm_side_head(args, 0, p, at.row, at.head);
}
ZOV_KERNEL(tq1s_rms_norm_heads_to, fixed_threads(kReduceThreads));

// 0 q input, 1 q weight, 2 q params, 3 q out, 4 k input, 5 k weight, 6 k params, 7 k out
// (Tq1sRmsNormParams each); grid (1, rows * (q heads + k heads), 1), 256 threads.
void tq1s_rms_norm_qk_pair_to(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext& tg) {
  tq_norm_detail::qk_pair<false>(args, tg);
}
ZOV_KERNEL(tq1s_rms_norm_qk_pair_to, fixed_threads(kReduceThreads));

// As the pair, with the query heads given the rotary phase of table row `row`: 8 cos, 9 sin
// (rows * head_dim values each).
void tq1s_rms_norm_qk_pair_q_rope_to(const platform::metal::KernelArgs& args,
                                     const platform::metal::ThreadgroupContext& tg) {
  tq_norm_detail::qk_pair<true>(args, tg);
}
ZOV_KERNEL(tq1s_rms_norm_qk_pair_q_rope_to, fixed_threads(kReduceThreads));

// The query side of the previous kernel alone: 0 q input, 1 q weight, 2 q params, 3 q out, 4 cos,
// 5 sin; grid (1, rows * q heads, 1), 256 threads.
void tq1s_rms_norm_q_only_q_rope_to(const platform::metal::KernelArgs& args,
                                    const platform::metal::ThreadgroupContext& tg) {
  const auto p = args.record<::vorel_metal::model::metal::Tq1sRmsNormParams>(2);
  const size_t heads = tq_norm_detail::heads_of(p);
  if (heads == 0) return;
  const auto at = tq_norm_detail::head_of(tg.position.y, heads);
  tq_norm_detail::norm_rope_query_head(args, 4, p, at.row, at.head);
}
ZOV_KERNEL(tq1s_rms_norm_q_only_q_rope_to, fixed_threads(kReduceThreads));

// residual += skip, then out = RMSNorm(residual): 0 residual (read and written), 1 skip, 2 weight,
// 3 Tq1sRmsNormParams, 4 out; grid (1, rows * heads, 1), 256 threads (the host passes
// head_dim = out_rows: one group per row).
void tq1s_add_residual_rms_norm_heads_to(const platform::metal::KernelArgs& args,
                                         const platform::metal::ThreadgroupContext& tg) {
  const auto p = args.record<::vorel_metal::model::metal::Tq1sRmsNormParams>(3);
  const size_t heads = tq_norm_detail::heads_of(p);
  if (heads == 0) return;
  const auto at = tq_norm_detail::head_of(tg.position.y, heads);
  const auto skip = args.const_view<float>(1);
  tq_norm_detail::add_residual_norm_head(args.view<float>(0), args.view<float>(4), args.const_view<float>(2),
                                         at.row * p.out_rows + at.head * p.head_dim, p.head_dim, p.eps,
                                         [&](size_t e) { return skip[e]; });
}
ZOV_KERNEL(tq1s_add_residual_rms_norm_heads_to, fixed_threads(kReduceThreads));

// As above with the skip of rows below bf16_rows read from the bf16 buffer: 0 residual, 1 bf16
// skip (bound at its byte offset), 2 f32 skip, 3 weight, 4 Tq1sBf16PrefixRmsNormParams, 5 out.
// Both skips are indexed by the absolute element row * out_rows + index.
void tq1s_add_residual_rms_norm_bf16_prefix_f32_suffix_to(const platform::metal::KernelArgs& args,
                                                          const platform::metal::ThreadgroupContext& tg) {
  const auto p = args.record<::vorel_metal::model::metal::Tq1sBf16PrefixRmsNormParams>(4);
  const size_t heads = tq_norm_detail::heads_of({p.out_rows, p.head_dim, p.eps});
  if (heads == 0) return;
  const auto at = tq_norm_detail::head_of(tg.position.y, heads);
  const size_t base = at.row * p.out_rows + at.head * p.head_dim;
  const auto residual = args.view<float>(0);
  const auto out = args.view<float>(5);
  const auto weight = args.const_view<float>(3);
  if (at.row < p.bf16_rows) {
    const auto skip = args.const_view<uint16_t>(1);
    tq_norm_detail::add_residual_norm_head(residual, out, weight, base, p.head_dim, p.eps,
                                           [&](size_t e) { return zov_numeric::bf16_bits_to_f32(skip[e]); });
  } else {
    const auto skip = args.const_view<float>(2);
    tq_norm_detail::add_residual_norm_head(residual, out, weight, base, p.head_dim, p.eps,
                                           [&](size_t e) { return skip[e]; });
  }
}
ZOV_KERNEL(tq1s_add_residual_rms_norm_bf16_prefix_f32_suffix_to, fixed_threads(kReduceThreads));

// ---- Rotary phase and SiLU gate (one thread per element) ----

// Buffers input, output, params (Tq1sRotaryParams), cos, sin. Element g of the token_count x
// total_hidden_size batch: token t = g / total_hidden_size, h = g mod total_hidden_size, off = h mod
// head_dim; the input row is input_token_offset + t, the output row output_token_offset + t, the
// table row t. Input and output must not alias.
inline void apply_rotary_pos_emb_elements(const platform::metal::KernelArgs& args, uint64_t begin, uint64_t end) {
  const auto p = args.record<::vorel_metal::model::metal::Tq1sRotaryParams>(2);
  if (p.head_dim == 0 || p.total_hidden_size == 0) return;
  const uint64_t total = uint64_t{p.token_count} * p.total_hidden_size;
  const tq_elementwise::ElementRange r =
      tq_elementwise::elements(args, begin, end, total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(total));
  const auto in = args.const_view<float>(0);
  const auto out = args.view<float>(1);
  const auto cos = args.const_view<float>(3);
  const auto sin = args.const_view<float>(4);
  const size_t width = p.total_hidden_size, head_dim = p.head_dim, half = head_dim / 2;
  for (uint64_t g = r.first; g < r.first + r.count; ++g) {
    const size_t token = g / width, h = g % width, off = h % head_dim;
    const size_t base = (p.input_token_offset + token) * width, head_base = base + (h / head_dim) * head_dim;
    const float x = in[base + h];
    const float rotated = off < half ? -in[head_base + off + half] : in[head_base + off - half];
    const size_t t = token * head_dim + off;
    out[(p.output_token_offset + token) * width + h] = x * cos[t] + rotated * sin[t];
  }
}
void tq1s_apply_rotary_pos_emb(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext& tg) {
  apply_rotary_pos_emb_elements(args, tg.position.x, uint64_t{tg.position.x} + 1);
}
void tq1s_apply_rotary_pos_emb_range(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext&,
                                     uint64_t begin, uint64_t end) {
  apply_rotary_pos_emb_elements(args, begin, end);
}
ZOV_KERNEL_WITH_RANGE(tq1s_apply_rotary_pos_emb, tq1s_apply_rotary_pos_emb_range, fixed_threads(256));

// Buffers gate, up, params, out: out[i] = SiLU(gate[i]) * up[i] (silu_mul of tq_norm_arith.h, the
// same as the SiLU quantisers').
inline void silu_mul_body(const platform::metal::KernelArgs& args, const ::vorel_metal::model::metal::Tq1sUnaryParams&,
                          uint64_t first, uint64_t count) {
  const float* gate = args.const_view<float>(0).range(first, count);
  const float* up = args.const_view<float>(1).range(first, count);
  float* out = args.view<float>(3).range(first, count);
  for (uint64_t i = 0; i < count; ++i) out[i] = silu_mul(gate[i], up[i]);
}
TQ1S_ELEMENTWISE_KERNEL(tq1s_silu_mul, ::vorel_metal::model::metal::Tq1sUnaryParams, 2, silu_mul_body);

// ---- Range attention masks ----

// Buffers out (f32), Tq1sRangeMaskParams, visible pairs (u32 start, end); one thread per element.
// Element (r, k) is 0 when some pair i < visible_count has start_i <= k < min(end_i, query_start + r + 1),
// else -1.0e9.
inline void fill_range_attention_mask_body(const platform::metal::KernelArgs& args,
                                           const ::vorel_metal::model::metal::Tq1sRangeMaskParams& p,
                                           uint64_t first, uint64_t count) {
  float* out = args.view<float>(0).range(first, count);
  const uint32_t* pairs = args.const_view<uint32_t>(2).range(0, 2 * uint64_t{p.visible_count});
  for (uint64_t e = 0; e < count; ++e) {
    const uint64_t gid = first + e, r = gid / p.key_len, k = gid - r * p.key_len;
    const uint64_t end_limit = uint64_t{p.query_start} + r + 1;
    bool visible = false;
    for (uint32_t i = 0; i < p.visible_count && !visible; ++i)
      visible = pairs[2 * i] <= k && k < std::min<uint64_t>(pairs[2 * i + 1], end_limit);
    out[e] = visible ? 0.0f : -1.0e9f;
  }
}
inline void fill_range_attention_mask_elements(const platform::metal::KernelArgs& args, uint64_t begin, uint64_t end) {
  const auto p = args.record<::vorel_metal::model::metal::Tq1sRangeMaskParams>(1);
  const uint64_t total = uint64_t{p.query_len} * p.key_len, n = args.threads_per_threadgroup_total();
  const uint64_t first = begin * n, last = std::min(end * n, total);
  if (first < last) fill_range_attention_mask_body(args, p, first, last - first);
}
void tq1s_fill_range_attention_mask(const platform::metal::KernelArgs& args,
                                    const platform::metal::ThreadgroupContext& tg) {
  fill_range_attention_mask_elements(args, tg.position.x, tg.position.x + 1);
}
void tq1s_fill_range_attention_mask_range(const platform::metal::KernelArgs& args,
                                          const platform::metal::ThreadgroupContext&, uint64_t begin, uint64_t end) {
  fill_range_attention_mask_elements(args, begin, end);
}
ZOV_KERNEL_WITH_RANGE(tq1s_fill_range_attention_mask, tq1s_fill_range_attention_mask_range, fixed_threads(256));

}  // namespace ZOV_KERNEL_NS
