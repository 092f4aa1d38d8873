// Elementwise and position kernels of the device tests.
#include "platform/metal/src/kernel.h"

#include <chrono>

namespace ZOV_KERNEL_NS {

using platform::metal::KernelArgs;
using platform::metal::ThreadgroupContext;

struct AxpbParams {
  uint32_t len;
  float a;
  float b;
};

// y[i] = a * x[i] + b for i < len; buffers x, y, params.
void test_axpb(const KernelArgs& args, const ThreadgroupContext& tg) {
  const auto p = args.record<AxpbParams>(2);
  const auto x = args.const_view<float>(0);
  const auto y = args.view<float>(1);
  const uint32_t n = args.threads_per_threadgroup.x;
  for (uint32_t t = 0; t < n; ++t) {
    const uint32_t gid = tg.position.x * n + t;
    if (gid < p.len) y[gid] = p.a * x[gid] + p.b;
  }
}
ZOV_KERNEL(test_axpb, any_threads());

// Writes each threadgroup's position and the grid size: out[linear] = {x, y, z, gx, gy, gz}.
void test_positions(const KernelArgs& args, const ThreadgroupContext& tg) {
  const auto out = args.view<uint32_t>(0);
  const auto g = args.threadgroups_per_grid;
  const size_t linear = (static_cast<size_t>(tg.position.z) * g.y + tg.position.y) * g.x + tg.position.x;
  const uint32_t values[6] = {tg.position.x, tg.position.y, tg.position.z, g.x, g.y, g.z};
  for (size_t i = 0; i < 6; ++i) out[linear * 6 + i] = values[i];
}
ZOV_KERNEL(test_positions, fixed_threads(1));

// Reads element `index` (params) of buffer 0 and writes it to buffer 1: the out-of-range probe.
void test_read_at(const KernelArgs& args, const ThreadgroupContext&) {
  const auto index = args.record<uint32_t>(2);
  args.view<float>(1)[0] = args.const_view<float>(0)[index];
}
ZOV_KERNEL(test_read_at, fixed_threads(1));

// Four slices per threadgroup, out[4 * linear + slice] (grid x only): the whole entries add 1 to each
// of a threadgroup's slices, the split entry adds 16 to its unit's slice.
void test_slices_range(const KernelArgs& args, const ThreadgroupContext&, uint64_t begin, uint64_t end) {
  const auto out = args.view<uint32_t>(0);
  for (uint64_t g = begin; g < end; ++g)
    for (uint64_t s = 0; s < 4; ++s) out[4 * g + s] += 1;
}
void test_slices_split(const KernelArgs& args, const ThreadgroupContext&, uint64_t begin, uint64_t end) {
  const auto out = args.view<uint32_t>(0);
  for (uint64_t u = begin; u < end; ++u) out[u] += 16;
}
void test_slices(const KernelArgs& args, const ThreadgroupContext& tg) {
  test_slices_range(args, tg, tg.position.x, tg.position.x + 1);
}
ZOV_KERNEL_WITH_SPLIT(test_slices, test_slices_range, test_slices_split, 4, fixed_threads(1));

// Spins for the nanoseconds in its record (u64 at buffer 0): a threadgroup of known cost.
void test_spin(const KernelArgs& args, const ThreadgroupContext&) {
  const uint64_t ns = args.record<uint64_t>(0);
  const auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < std::chrono::nanoseconds(ns)) {
  }
}
ZOV_KERNEL(test_spin, fixed_threads(1));

// Does nothing: the dispatch-overhead probe.
void test_empty(const KernelArgs&, const ThreadgroupContext&) {}
ZOV_KERNEL(test_empty, any_threads());

// out[i] = in[i] + bias, in threadgroup-sized chunks: the ordering probe (buffers in, out, bias).
void test_add_scalar(const KernelArgs& args, const ThreadgroupContext& tg) {
  const auto in = args.const_view<float>(0);
  const auto out = args.view<float>(1);
  const float bias = args.record<float>(2);
  const uint32_t n = args.threads_per_threadgroup.x;
  for (uint32_t t = 0; t < n; ++t) {
    const size_t gid = static_cast<size_t>(tg.position.x) * n + t;
    if (gid < out.size() && gid < in.size()) out[gid] = in[gid] + bias;
  }
}
ZOV_KERNEL(test_add_scalar, any_threads());

}  // namespace ZOV_KERNEL_NS
