// Kernels over the arithmetic helpers, one element per thread (256 threads per threadgroup).
#include "platform/metal/src/kernel.h"
#include "vorel-metal/src/model/metal/tq_kernel_arith.h"

namespace ZOV_KERNEL_NS {

using platform::metal::KernelArgs;
using platform::metal::ThreadgroupContext;

// out[i] = f(x[i]) for f chosen by params (buffer 2): 0 det_exp, 1 det_rsqrt, 2 tq1s_quant_sqrt,
// 3 det_exp of 32 lanes at once (inputs past the end read as 0).
void test_arith(const KernelArgs& args, const ThreadgroupContext& tg) {
  const auto x = args.const_view<float>(0);
  const auto out = args.view<float>(1);
  const uint32_t op = args.record<uint32_t>(2);
  const size_t base = static_cast<size_t>(tg.position.x) * args.threads_per_threadgroup.x;
  if (op == 3) {
    for_each_simdgroup(args, [&](uint32_t, const Lanes<uint32_t>& linear) {
      const Lanes<float> e = det_exp(linear.map([&](uint32_t i) { return base + i < x.size() ? x[base + i] : 0.0f; }));
      for (uint32_t lane = 0; lane < kLanes; ++lane)
        if (base + linear[lane] < x.size()) out[base + linear[lane]] = e[lane];
    });
    return;
  }
  for_each_thread(args, [&](const ThreadIndex& t) {
    const size_t gid = static_cast<size_t>(tg.position.x) * args.threads_per_threadgroup.x + t.linear;
    if (gid >= x.size()) return;
    const float v = x[gid];
    out[gid] = op == 0 ? det_exp(v) : op == 1 ? det_rsqrt(v) : tq1s_quant_sqrt(v);
  });
}
ZOV_KERNEL(test_arith, threads_multiple_of(32));

// Per simdgroup of 32 inputs: out[32 s + lane] = simd_sum_det(x[32 s .. 32 s + 31]) in that lane.
void test_simd_sum_det(const KernelArgs& args, const ThreadgroupContext& tg) {
  const auto x = args.const_view<float>(0);
  const auto out = args.view<float>(1);
  const size_t base = static_cast<size_t>(tg.position.x) * args.threads_per_threadgroup.x;
  for_each_simdgroup(args, [&](uint32_t, const Lanes<uint32_t>& linear) {
    const Lanes<float> v = linear.map([&](uint32_t i) { return x[base + i]; });
    const Lanes<float> s = simd_sum_det(v);
    for (uint32_t lane = 0; lane < kLanes; ++lane) out[base + linear[lane]] = s[lane];
  });
}
ZOV_KERNEL(test_simd_sum_det, threads_multiple_of(32));

}  // namespace ZOV_KERNEL_NS
