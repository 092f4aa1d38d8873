// Normalisation, rotary and residual kernels of the decoder layer.
#include "platform/metal/src/kernel.h"
#include "vorel-metal/src/model/metal/tq_params.h"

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

}  // namespace ZOV_KERNEL_NS
