// What a kernel source (*.metal.cpp) includes: the kernel ABI, the registration macro and the
// toolkit. Kernel sources are compiled once per kernel build with ZOV_KERNEL_NS naming the build's
// namespace and ZOV_DETERMINISTIC set to 1 or 0; they put everything they define inside
// `namespace ZOV_KERNEL_NS { ... }`, so that no inline function of one build merges with the other.
//
//   namespace ZOV_KERNEL_NS {
//   void my_copy(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext& tg) {
//     ...
//   }
//   ZOV_KERNEL(my_copy);
//   }  // namespace ZOV_KERNEL_NS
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

// Registers kernel `fn` of the enclosing build under its own name.
#define ZOV_KERNEL(fn) \
  static const ::platform::metal::detail::KernelRegistrar zov_kernel_registrar_##fn{zov_kernel_list(), {#fn, &fn, nullptr}}
// Registers kernel `fn` with a range entry `range_fn` (kernel_abi.h).
#define ZOV_KERNEL_WITH_RANGE(fn, range_fn)                                                      \
  static const ::platform::metal::detail::KernelRegistrar zov_kernel_registrar_##fn{zov_kernel_list(), \
                                                                                    {#fn, &fn, &range_fn}}

#include "platform/metal/src/lanes.h"
#include "platform/metal/src/simdgroup_matrix.h"
#include "platform/metal/src/threadgroup.h"
