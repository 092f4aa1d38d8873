// Elementwise kernels of the decoder layer (TQ1S_ELEMENTWISE_KERNEL of tq_common).
#include "platform/metal/src/kernel.h"
#include "vorel-metal/src/model/metal/tq_layer_params.h"

#include <cstdint>

namespace ZOV_KERNEL_NS {

// Buffers x (f32, rows x cols), inv_scales (cols f32), params: x[i] = x[i] * inv_scales[i mod cols].
inline void awq_scale_body(const platform::metal::KernelArgs& args,
                           const ::vorel_metal::model::metal::Tq1sAwqScaleParams& p, uint64_t first, uint64_t count) {
  if (p.cols == 0) return;
  float* x = args.view<float>(0).range(first, count);
  const auto scales = args.const_view<float>(1);
  for (uint64_t i = 0; i < count; ++i) x[i] = x[i] * scales[(first + i) % p.cols];
}
TQ1S_ELEMENTWISE_KERNEL(tq1s_awq_scale_f32, ::vorel_metal::model::metal::Tq1sAwqScaleParams, 2, awq_scale_body);

}  // namespace ZOV_KERNEL_NS
