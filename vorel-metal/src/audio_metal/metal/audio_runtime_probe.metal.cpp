// Runtime probe of the audio library: the smallest kernel of the set, used to check pipeline
// lookup, bounds-checked bindings and submission end to end, and which build served a dispatch.
#include "platform/metal/src/kernel.h"

namespace ZOV_KERNEL_NS {

struct AudioRuntimeProbeParams {
  uint32_t count;
  float scale;
  float bias;
};

// out[i] = in[i] * scale + bias for i < count; build[0] = ZOV_DETERMINISTIC (1 in the deterministic
// build, 0 in the fast one). Buffers: 0 in (f32), 1 out (f32), 2 params, 3 build (u32).
void audio_runtime_probe(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext& tg) {
  const auto p = args.record<AudioRuntimeProbeParams>(2);
  const auto in = args.const_view<float>(0);
  const auto out = args.view<float>(1);
  const uint32_t n = args.threads_per_threadgroup.x;
  for (uint32_t t = 0; t < n; ++t) {
    const uint64_t i = static_cast<uint64_t>(tg.position.x) * n + t;
    if (i < p.count) out[i] = in[i] * p.scale + p.bias;
  }
  if (tg.position.x == 0) args.view<uint32_t>(3)[0] = ZOV_DETERMINISTIC;
}
ZOV_KERNEL(audio_runtime_probe);

}  // namespace ZOV_KERNEL_NS
