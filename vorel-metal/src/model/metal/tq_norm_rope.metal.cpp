// Normalisation, rotary and residual kernels of the decoder layer.
#include "platform/metal/src/kernel.h"
#include "vorel-metal/src/model/metal/tq_params.h"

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
ZOV_KERNEL_WITH_RANGE(tq1s_fill_range_attention_mask, tq1s_fill_range_attention_mask_range);

}  // namespace ZOV_KERNEL_NS
