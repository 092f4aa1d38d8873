// Kernels that exercise the toolkit: threadgroup reductions, lanes and simdgroup matrices.
#include "platform/metal/src/kernel.h"
#include "vorel-metal/src/model/metal/tq_kernel_arith.h"

namespace ZOV_KERNEL_NS {

using platform::metal::KernelArgs;
using platform::metal::ThreadgroupContext;

// out[g] = sum of x[256 g .. 256 g + 255] (zero past the end), 256 threads per threadgroup:
// values go through threadgroup memory 0, each simdgroup sums its 32 with simd_sum_det into
// threadgroup memory 1, and thread 0 adds the 8 partial sums in order.
void test_reduce_256(const KernelArgs& args, const ThreadgroupContext& tg) {
  const auto x = args.const_view<float>(0);
  const auto out = args.view<float>(1);
  const auto values = tg.threadgroup_view<float>(0);
  const auto partial = tg.threadgroup_view<float>(1);
  const uint32_t n = args.threads_per_threadgroup.x;
  for_each_thread(args, [&](const ThreadIndex& t) {
    const size_t gid = static_cast<size_t>(tg.position.x) * n + t.linear;
    values[t.linear] = gid < x.size() ? x[gid] : 0.0f;
  });
  threadgroup_barrier();
  for_each_simdgroup(args, [&](uint32_t sg, const Lanes<uint32_t>& linear) {
    const Lanes<float> v = linear.map([&](uint32_t i) { return values[i]; });
    partial[sg] = simd_sum_det(v)[0];
  });
  threadgroup_barrier();
  float total = 0.0f;
  for (uint32_t s = 0; s < simdgroup_count(args); ++s) total += partial[s];
  out[tg.position.x] = total;
}
ZOV_KERNEL(test_reduce_256, fixed_threads(256).with_threadgroup_memory(0, 256 * 4).with_threadgroup_memory(1, 8 * 4));

// Lane operations on 32 inputs; out holds 8 rows of 32: shuffle_xor(3), shuffle(31 - i),
// broadcast(5), sum, max, min, inclusive prefix sum, exclusive prefix sum.
void test_lane_ops(const KernelArgs& args, const ThreadgroupContext&) {
  const auto in = args.const_view<float>(0);
  const auto out = args.view<float>(1);
  const Lanes<float> x = Lanes<float>::generate([&](uint32_t i) { return in[i]; });
  const Lanes<float> rows[8] = {
      simd_shuffle_xor(x, 3),
      simd_shuffle(x, Lanes<uint32_t>::generate([](uint32_t i) { return 31 - i; })),
      simd_broadcast(x, 5),
      simd_sum(x),
      simd_max(x),
      simd_min(x),
      simd_prefix_inclusive_sum(x),
      simd_prefix_exclusive_sum(x),
  };
  for (uint32_t r = 0; r < 8; ++r)
    for (uint32_t i = 0; i < kLanes; ++i) out[r * kLanes + i] = rows[r][i];
}
ZOV_KERNEL(test_lane_ops, fixed_threads(32));

// Per 8x8 tile g: out = a * b + c with half a, b (buffers 0, 1), float c (buffer 2), float result
// (buffer 3) when params (buffer 4) is 0, half accumulator and result rounded to half when 1.
// Threadgroup g reads tiles at element 64 g.
void test_mma_8x8(const KernelArgs& args, const ThreadgroupContext& tg) {
  const auto a = args.const_view<Half>(0);
  const auto b = args.const_view<Half>(1);
  const auto c = args.const_view<float>(2);
  const auto out = args.view<float>(3);
  const uint32_t half_acc = args.record<uint32_t>(4);
  const size_t base = static_cast<size_t>(tg.position.x) * 64;
  simdgroup_half8x8 ma, mb;
  simdgroup_load(ma, a, base);
  simdgroup_load(mb, b, base);
  if (half_acc) {
    simdgroup_half8x8 mc, md;
    simdgroup_load(mc, c, base);
    simdgroup_multiply_accumulate(md, ma, mb, mc);
    simdgroup_store(md, out, base);
  } else {
    simdgroup_float8x8 mc, md;
    simdgroup_load(mc, c, base);
    simdgroup_multiply_accumulate(md, ma, mb, mc);
    simdgroup_store(md, out, base);
  }
}
ZOV_KERNEL(test_mma_8x8, fixed_threads(32));

// The lane-to-element mapping of an 8x8 half matrix whose element (r, c) holds 8 r + c:
// out[2 lane + i] = thread_elements(lane)[i].
void test_simdgroup_layout(const KernelArgs& args, const ThreadgroupContext&) {
  const auto out = args.view<float>(0);
  simdgroup_half8x8 m;
  for (uint32_t r = 0; r < 8; ++r)
    for (uint32_t c = 0; c < 8; ++c) m.set(r, c, static_cast<float>(8 * r + c));
  for (uint32_t lane = 0; lane < kLanes; ++lane) {
    const auto e = m.thread_elements(lane);
    out[2 * lane] = e.v[0];
    out[2 * lane + 1] = e.v[1];
  }
}
ZOV_KERNEL(test_simdgroup_layout, fixed_threads(32));

// Reads threadgroup memory 0 before writing it: out[i] = the bit pattern found there.
void test_threadgroup_poison(const KernelArgs& args, const ThreadgroupContext& tg) {
  const auto mem = tg.threadgroup_view<uint32_t>(0);
  const auto out = args.view<uint32_t>(0);
  out[0] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mem.data()) % platform::metal::kThreadgroupMemoryAlignment);
  out[1] = mem[0];
  out[2] = mem[mem.size() - 1];
  for (size_t i = 0; i < mem.size(); ++i) mem[i] = 7;
}
ZOV_KERNEL(test_threadgroup_poison, fixed_threads(1).with_threadgroup_memory(0, 4));

}  // namespace ZOV_KERNEL_NS
