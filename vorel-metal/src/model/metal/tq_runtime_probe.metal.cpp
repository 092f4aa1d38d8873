// Runtime probe: the smallest kernel of the text library, used to check the dispatch path
// (pipeline lookup, bindings with offsets, threadgroup grid) end to end.
#include "platform/metal/src/kernel.h"

namespace ZOV_KERNEL_NS {

struct Tq1sRuntimeProbeParams {
  uint32_t count;
  float bias;
};

// out[i] = in[i] + bias for i < count; buffers: in (f32), out (f32), params.
void tq1s_runtime_probe(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext& tg) {
  const auto p = args.record<Tq1sRuntimeProbeParams>(2);
  const auto in = args.const_view<float>(0);
  const auto out = args.view<float>(1);
  const uint32_t n = args.threads_per_threadgroup.x;
  for (uint32_t t = 0; t < n; ++t) {
    const uint64_t i = static_cast<uint64_t>(tg.position.x) * n + t;
    if (i < p.count) out[i] = in[i] + p.bias;
  }
}
ZOV_KERNEL(tq1s_runtime_probe, any_threads());

}  // namespace ZOV_KERNEL_NS
