// What a kernel source (*.metal.cpp) includes: the kernel ABI, the registration macro and the
// toolkit. Kernel sources are compiled once per kernel build with ZOV_KERNEL_NS naming the build's
// namespace and ZOV_DETERMINISTIC set to 1 or 0; they put everything they define inside
// `namespace ZOV_KERNEL_NS { ... }`, so that no inline function of one build merges with the other.
//
//   namespace ZOV_KERNEL_NS {
//   void my_copy(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext& tg) {
//     ...
//   }
//   ZOV_KERNEL(my_copy, fixed_threads(256));
//   }  // namespace ZOV_KERNEL_NS
//
// The second argument is the kernel's launch shape (kernel_abi.h), built from
// platform::metal::launch: fixed_threads(x, y, z), threads_multiple_of(m[, max]) or any_threads(),
// each optionally followed by .with_threadgroup_memory(index, bytes).
#pragma once

#ifndef ZOV_KERNEL_NS
#error "kernel sources are compiled by zov_kernel_library (cmake/ZovKernels.cmake), which defines ZOV_KERNEL_NS"
#endif
#ifndef ZOV_DETERMINISTIC
#error "ZOV_DETERMINISTIC must be defined to 1 or 0 for kernel sources"
#endif

#include "platform/metal/src/kernel_abi.h"
#include "platform/metal/src/library.h"

namespace ZOV_KERNEL_NS {
// Defined by the generated translation unit of the build.
::platform::metal::detail::KernelList& zov_kernel_list();
}  // namespace ZOV_KERNEL_NS

// The launch shape given to a registration macro; none leaves the kernel undeclared, which fails
// its dispatches and the declaration test of its kernel set.
#define ZOV_LAUNCH_SHAPE(...)                  \
  ([] {                                        \
    using namespace ::platform::metal::launch; \
    return ::platform::metal::LaunchShape(__VA_ARGS__); \
  }())
// Registers kernel `fn` of the enclosing build under its own name, with its launch shape.
#define ZOV_KERNEL(fn, ...)                                                                       \
  static const ::platform::metal::detail::KernelRegistrar zov_kernel_registrar_##fn{              \
      zov_kernel_list(), {#fn, &fn, nullptr, ZOV_LAUNCH_SHAPE(__VA_ARGS__)}}
// Registers kernel `fn` with a range entry `range_fn` (kernel_abi.h) and its launch shape.
#define ZOV_KERNEL_WITH_RANGE(fn, range_fn, ...)                                                  \
  static const ::platform::metal::detail::KernelRegistrar zov_kernel_registrar_##fn{              \
      zov_kernel_list(), {#fn, &fn, &range_fn, ZOV_LAUNCH_SHAPE(__VA_ARGS__)}}

// Registers kernel `fn` with a range entry and a split entry `split_fn` of `parts` slices per
// threadgroup (kernel_abi.h), which the device uses for grids too small to keep every worker busy.
#define ZOV_KERNEL_WITH_SPLIT(fn, range_fn, split_fn, parts, ...)                                  \
  static const ::platform::metal::detail::KernelRegistrar zov_kernel_registrar_##fn{              \
      zov_kernel_list(), {#fn, &fn, &range_fn, ZOV_LAUNCH_SHAPE(__VA_ARGS__), &split_fn, parts}}

// Registers a reduction kernel `fn` whose split entry leaves `scratch` bytes per slice in the
// dispatch's shared scratch and whose `combine_fn` merges a threadgroup's slices (kernel_abi.h).
#define ZOV_KERNEL_WITH_SPLIT_COMBINE(fn, range_fn, split_fn, parts, combine_fn, scratch, ...)   \
  static const ::platform::metal::detail::KernelRegistrar zov_kernel_registrar_##fn{              \
      zov_kernel_list(),                                                                          \
      {#fn, &fn, &range_fn, ZOV_LAUNCH_SHAPE(__VA_ARGS__), &split_fn, parts, &combine_fn, scratch}}

#include "platform/metal/src/lanes.h"
#include "platform/metal/src/simdgroup_matrix.h"
#include "platform/metal/src/threadgroup.h"
