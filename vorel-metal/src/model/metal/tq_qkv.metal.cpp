// Fused input RMSNorm and block rotation of the QKV stage: one 256-thread group per row (grid y).
// The row's squares meet in row_inv_rms of tq_norm_arith.h (the order of the plain norm kernels);
// each 32-value block is then formed as in * inv_rms * weight[i] (* awq[i]), left to right, and
// rotated into the weights' domain by tq1s_rotate_activation.
//
//   tq1s_rms_norm_rotate_hidden_to          0 input, 1 weight, 2 Tq1sRmsNormParams, 3 out
//   tq1s_rms_norm_awq_rotate_hidden_to      as above, 4 AWQ inverse scales
//   tq1s_rms_norm_rotate_hidden_bf16_prefix_f32_suffix_to
//                                           0 bf16 input (at its byte offset), 1 f32 input, 2 weight,
//                                           3 Tq1sBf16PrefixRmsNormParams, 4 out
//   tq1s_rms_norm_awq_rotate_hidden_bf16_prefix_f32_suffix_to   as above, 5 AWQ inverse scales
//
// Rows below bf16_rows read the bf16 buffer, the others the f32 buffer, both at element
// row * out_rows + index.
#include "platform/metal/src/kernel.h"
#include "vorel-metal/src/model/metal/tq_common.h"
#include "vorel-metal/src/model/metal/tq_norm_arith.h"
#include "vorel-metal/src/model/metal/tq_params.h"
#include "zov-numeric/src/half.h"

#include <cstdint>

namespace ZOV_KERNEL_NS {

namespace tq_qkv_detail {

using platform::metal::KernelArgs;
using platform::metal::View;

// One row of `width` values from element `base`: normalised, scaled, rotated block by block into out.
template <bool kAwq, class In>
inline void norm_rotate_row(View<float> out, View<const float> weight, View<const float> awq, size_t base,
                            size_t width, float eps, In&& in) {
  const float inv_rms = row_inv_rms(width, eps, [&](size_t e) { return in(base + e); });
  for (size_t b = 0; b < width / 32; ++b) {
    float v[32];
    for (uint32_t l = 0; l < 32; ++l) {
      const size_t i = 32 * b + l;
      float x = in(base + i) * inv_rms * weight[i];
      if constexpr (kAwq) x = x * awq[i];
      v[l] = x;
    }
    tq1s_rotate_activation(v);
    for (uint32_t l = 0; l < 32; ++l) out[base + 32 * b + l] = v[l];
  }
}

template <bool kAwq>
inline void norm_rotate(const KernelArgs& args, const platform::metal::ThreadgroupContext& tg) {
  const auto p = args.record<::vorel_metal::model::metal::Tq1sRmsNormParams>(2);
  const size_t width = p.out_rows, base = size_t{tg.position.y} * width;
  const auto in = args.const_view<float>(0);
  const View<const float> awq = kAwq ? args.const_view<float>(4) : View<const float>{};
  norm_rotate_row<kAwq>(args.view<float>(3), args.const_view<float>(1), awq, base, width, p.eps,
                        [&](size_t e) { return in[e]; });
}

template <bool kAwq>
inline void norm_rotate_bf16_prefix(const KernelArgs& args, const platform::metal::ThreadgroupContext& tg) {
  const auto p = args.record<::vorel_metal::model::metal::Tq1sBf16PrefixRmsNormParams>(3);
  const size_t width = p.out_rows, row = tg.position.y, base = row * width;
  const View<const float> awq = kAwq ? args.const_view<float>(5) : View<const float>{};
  const auto out = args.view<float>(4);
  const auto weight = args.const_view<float>(2);
  if (row < p.bf16_rows) {
    const auto in = args.const_view<uint16_t>(0);
    norm_rotate_row<kAwq>(out, weight, awq, base, width, p.eps,
                          [&](size_t e) { return zov_numeric::bf16_bits_to_f32(in[e]); });
  } else {
    const auto in = args.const_view<float>(1);
    norm_rotate_row<kAwq>(out, weight, awq, base, width, p.eps, [&](size_t e) { return in[e]; });
  }
}

}  // namespace tq_qkv_detail

void tq1s_rms_norm_rotate_hidden_to(const platform::metal::KernelArgs& args,
                                    const platform::metal::ThreadgroupContext& tg) {
  tq_qkv_detail::norm_rotate<false>(args, tg);
}
ZOV_KERNEL(tq1s_rms_norm_rotate_hidden_to, fixed_threads(kReduceThreads));

void tq1s_rms_norm_awq_rotate_hidden_to(const platform::metal::KernelArgs& args,
                                        const platform::metal::ThreadgroupContext& tg) {
  tq_qkv_detail::norm_rotate<true>(args, tg);
}
ZOV_KERNEL(tq1s_rms_norm_awq_rotate_hidden_to, fixed_threads(kReduceThreads));

void tq1s_rms_norm_rotate_hidden_bf16_prefix_f32_suffix_to(const platform::metal::KernelArgs& args,
                                                           const platform::metal::ThreadgroupContext& tg) {
  tq_qkv_detail::norm_rotate_bf16_prefix<false>(args, tg);
}
ZOV_KERNEL(tq1s_rms_norm_rotate_hidden_bf16_prefix_f32_suffix_to, fixed_threads(kReduceThreads));

void tq1s_rms_norm_awq_rotate_hidden_bf16_prefix_f32_suffix_to(const platform::metal::KernelArgs& args,
                                                               const platform::metal::ThreadgroupContext& tg) {
  tq_qkv_detail::norm_rotate_bf16_prefix<true>(args, tg);
}
ZOV_KERNEL(tq1s_rms_norm_awq_rotate_hidden_bf16_prefix_f32_suffix_to, fixed_threads(kReduceThreads));

}  // namespace ZOV_KERNEL_NS
