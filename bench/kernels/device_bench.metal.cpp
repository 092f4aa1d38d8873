// Kernels of the device benchmarks.
#include "platform/metal/src/kernel.h"

#include <cstring>

namespace ZOV_KERNEL_NS {

using platform::metal::KernelArgs;
using platform::metal::ThreadgroupContext;

void bench_empty(const KernelArgs&, const ThreadgroupContext&) {}
ZOV_KERNEL(bench_empty, any_threads());

// y = x over f32 buffers, one contiguous chunk of record(2) elements per threadgroup.
void bench_copy_f32(const KernelArgs& args, const ThreadgroupContext& tg) {
  const auto x = args.const_view<float>(0);
  const auto y = args.view<float>(1);
  const uint32_t chunk = args.record<uint32_t>(2);
  const size_t begin = static_cast<size_t>(tg.position.x) * chunk;
  if (begin >= y.size()) return;
  const size_t n = std::min<size_t>(chunk, y.size() - begin);
  std::memcpy(y.range(begin, n), x.range(begin, n), n * sizeof(float));
}
ZOV_KERNEL(bench_copy_f32, fixed_threads(256));

}  // namespace ZOV_KERNEL_NS
