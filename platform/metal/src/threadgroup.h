// Barrier-phased threadgroup execution. Part of the kernel toolkit (kernel sources only).
//
// A kernel runs one threadgroup and loops over its threads itself. Code between two threadgroup
// barriers of the GPU kernel becomes one loop over all threads (a phase); values that live across a
// barrier are kept per thread in a `PerThread` array. Writes to threadgroup memory in one phase are
// visible to every thread in the next phase, which is what the barrier guaranteed.
//
//   PerThread<float> partial;
//   for_each_thread(args, [&](const ThreadIndex& t) { partial[t.linear] = ...; tgmem[t.linear] = ...; });
//   threadgroup_barrier();
//   for_each_simdgroup(args, [&](uint32_t sg, const Lanes<uint32_t>& linear) { ... });
#pragma once

#ifndef ZOV_KERNEL_NS
#error "toolkit headers are for kernel sources (kernel.h)"
#endif

#include "platform/metal/src/kernel_abi.h"
#include "platform/metal/src/lanes.h"

#include <cstdint>

namespace ZOV_KERNEL_NS {

using platform::metal::uint3;

// thread_position_in_threadgroup and its linear form (x fastest).
struct ThreadIndex {
  uint3 local;
  uint32_t linear;
  uint32_t simdgroup;  // simdgroup_index_in_threadgroup = linear / 32
  uint32_t lane;       // thread_index_in_simdgroup = linear % 32
};

// The boundary between two phases; nothing to do when phases run one after another.
inline void threadgroup_barrier() {}
inline void simdgroup_barrier() {}

// One phase: f(ThreadIndex) for every thread of the threadgroup, in linear order.
template <class F>
void for_each_thread(const platform::metal::KernelArgs& args, F&& f) {
  const uint3 n = args.threads_per_threadgroup;
  uint32_t linear = 0;
  for (uint32_t z = 0; z < n.z; ++z)
    for (uint32_t y = 0; y < n.y; ++y)
      for (uint32_t x = 0; x < n.x; ++x, ++linear) f(ThreadIndex{{x, y, z}, linear, linear / kLanes, linear % kLanes});
}

// Simdgroups in the threadgroup (the last one may be partial).
inline uint32_t simdgroup_count(const platform::metal::KernelArgs& args) {
  return (args.threads_per_threadgroup_total() + kLanes - 1) / kLanes;
}

// One phase by simdgroups: f(simdgroup index, Lanes of linear thread indexes) for every simdgroup.
// Lanes past the last thread of a partial simdgroup hold indexes >= the thread count.
template <class F>
void for_each_simdgroup(const platform::metal::KernelArgs& args, F&& f) {
  const uint32_t groups = simdgroup_count(args);
  for (uint32_t s = 0; s < groups; ++s)
    f(s, Lanes<uint32_t>::generate([s](uint32_t lane) { return s * kLanes + lane; }));
}

// thread_position_in_grid of a thread (x, y, z each: threadgroup position * size + local).
inline uint3 thread_position_in_grid(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext& tg,
                                     const uint3& local) {
  const uint3 n = args.threads_per_threadgroup;
  return {tg.position.x * n.x + local.x, tg.position.y * n.y + local.y, tg.position.z * n.z + local.z};
}

// Per-thread values kept across phases; at most the device's 1024 threads per threadgroup.
template <class T>
struct PerThread {
  T v[platform::metal::kMaxThreadsPerThreadgroup];
  T& operator[](uint32_t thread) {
#ifdef ZOV_CHECKED_ACCESS
    if (thread >= platform::metal::kMaxThreadsPerThreadgroup)
      platform::metal::detail::view_out_of_range(thread, platform::metal::kMaxThreadsPerThreadgroup, sizeof(T));
#endif
    return v[thread];
  }
};

// A value a range entry derives from its dispatch's inputs (an activation row decoded once), kept
// per worker and reused by the worker's later calls of the same dispatch with the same key.
// get(args, key, fill) calls fill(value) unless the value already belongs to this dispatch and key.
template <class T>
class DispatchLocal {
 public:
  template <class Fill>
  T& get(const platform::metal::KernelArgs& args, uint64_t key, Fill&& fill) {
    if (args.dispatch == 0 || args.dispatch != dispatch_ || key != key_) {
      dispatch_ = 0;
      fill(value_);
      dispatch_ = args.dispatch;
      key_ = key;
    }
    return value_;
  }

 private:
  T value_{};
  uint64_t dispatch_ = 0, key_ = 0;
};

}  // namespace ZOV_KERNEL_NS
