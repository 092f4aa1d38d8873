// Kernels of the arithmetic benchmarks: the kernel helpers of tq_kernel_arith.h applied over a
// buffer, `reps` times, by one threadgroup.
#include "platform/metal/src/kernel.h"
#include "vorel-metal/src/model/metal/tq_kernel_arith.h"

#include <cstdint>

namespace ZOV_KERNEL_NS {

using platform::metal::KernelArgs;
using platform::metal::ThreadgroupContext;

struct ArithBenchParams {
  uint32_t op;    // 0 simd_sum_det, 1 det_exp per element, 2 det_exp over 32 lanes
  uint32_t n;     // elements, a multiple of 32
  uint32_t reps;
};

// out[i] (or out[i / 32] for the sum) from x[i], for i < n, reps times over the same data.
void bench_arith(const KernelArgs& args, const ThreadgroupContext&) {
  const auto p = args.record<ArithBenchParams>(2);
  const float* x = args.const_view<float>(0).range(0, p.n);
  float* out = args.view<float>(1).range(0, p.n);
  for (uint32_t rep = 0; rep < p.reps; ++rep) {
    for (uint32_t g = 0; g < p.n; g += 32) {
      Lanes<float> v;
      for (uint32_t l = 0; l < 32; ++l) v.v[l] = x[g + l];
      if (p.op == 0) {
        out[g / 32] = simd_sum_det(v)[0];
      } else if (p.op == 2) {
        const Lanes<float> e = det_exp(v);
        for (uint32_t l = 0; l < 32; ++l) out[g + l] = e.v[l];
      } else {
        for (uint32_t l = 0; l < 32; ++l) out[g + l] = det_exp(v.v[l]);
      }
    }
  }
}
ZOV_KERNEL(bench_arith, fixed_threads(32));

}  // namespace ZOV_KERNEL_NS
