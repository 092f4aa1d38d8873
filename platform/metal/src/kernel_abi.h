// The kernel ABI: what a kernel function receives when the device runs one of its threadgroups.
//
// A kernel is a plain C++ function that runs one whole threadgroup. It receives
//   - `KernelArgs`: the dispatch, shared by all its threadgroups: the views of the buffers bound at each
//     buffer index (a `set_bytes` record is a view of a copy of those bytes), the grid size in
//     threadgroups and the threadgroup size in threads;
//   - `ThreadgroupContext`: this threadgroup's position in the grid and its threadgroup memory, one
//     view per threadgroup-memory index with the length set on the encoder (64-byte aligned; poisoned
//     with 0xFF bytes before every threadgroup in checked builds).
// and loops over its threads itself (see threadgroup.h); a threadgroup barrier is the boundary between
// two such loops. Threadgroups of one dispatch run in parallel on the worker pool, in any order.
//
// Views carry the bytes available after the bound offset. Element access goes through `View<T>`,
// which checks every index when ZOV_CHECKED_ACCESS is defined (Debug and sanitizer builds) and panics
// with a message naming the index and the extent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "platform/metal/src/error.h"

namespace platform::metal {

// Metal's uint3: sizes and positions as seen by a kernel.
struct uint3 {
  uint32_t x = 0, y = 0, z = 0;
  friend bool operator==(const uint3&, const uint3&) = default;
};

// Buffer indexes a dispatch can bind, threadgroup-memory indexes, and the limits of the device.
inline constexpr uint32_t kMaxBufferBindings = 64;
inline constexpr uint32_t kMaxThreadgroupMemoryBindings = 8;
inline constexpr uint32_t kMaxThreadsPerThreadgroup = 1024;
inline constexpr uint32_t kMaxThreadgroupMemoryLength = 32768;
inline constexpr uint32_t kSimdWidth = 32;
inline constexpr size_t kThreadgroupMemoryAlignment = 64;

namespace detail {
[[noreturn]] void view_out_of_range(size_t index, size_t count, size_t elem_size);
[[noreturn]] void view_range_out_of_range(size_t offset, size_t count, size_t extent, size_t elem_size);
[[noreturn]] void view_misaligned(const void* ptr, size_t align);
[[noreturn]] void record_too_small(uint32_t index, size_t need, size_t have);
}  // namespace detail

// A typed view of bound memory: `size()` elements of T starting at `data()`.
template <class T>
class View {
 public:
  View() = default;
  View(T* data, size_t count) : data_(data), count_(count) {}

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  T* data() const { return data_; }

  T& operator[](size_t i) const {
#ifdef ZOV_CHECKED_ACCESS
    if (i >= count_) detail::view_out_of_range(i, count_, sizeof(T));
#endif
    return data_[i];
  }
  // A view of elements [offset, offset + count); checked in checked builds.
  View subview(size_t offset, size_t count) const {
#ifdef ZOV_CHECKED_ACCESS
    if (offset > count_ || count > count_ - offset) detail::view_range_out_of_range(offset, count, count_, sizeof(T));
#endif
    return View(data_ + offset, count);
  }
  // Checks that [offset, offset + count) lies inside the view (checked builds only); for kernels
  // that hand a raw pointer to a helper such as simdgroup_load.
  T* range(size_t offset, size_t count) const { return subview(offset, count).data(); }

  operator View<const T>() const { return View<const T>(data_, count_); }

 private:
  T* data_ = nullptr;
  size_t count_ = 0;
};

// Memory bound at one index: the pointer at the bound offset and the bytes available after it.
// An unbound index is an empty view.
struct BufferView {
  std::byte* data = nullptr;
  size_t length = 0;

  // Elements of T that fit; the pointer must be aligned for T (checked in checked builds).
  template <class T>
  View<T> as() const {
#ifdef ZOV_CHECKED_ACCESS
    if (reinterpret_cast<uintptr_t>(data) % alignof(T) != 0) detail::view_misaligned(data, alignof(T));
#endif
    return View<T>(reinterpret_cast<T*>(data), length / sizeof(T));
  }
  template <class T>
  View<const T> as_const() const {
    return as<const T>();
  }
};

struct KernelArgs {
  BufferView buffers[kMaxBufferBindings];
  uint3 threadgroups_per_grid;
  uint3 threads_per_threadgroup;
  // A number of this run of the dispatch, unique in the process and never 0: a range entry may keep
  // what it derives from the dispatch's inputs across its calls on one worker (DispatchLocal).
  uint64_t dispatch = 0;

  const BufferView& buffer(uint32_t index) const { return buffers[index]; }
  template <class T>
  View<T> view(uint32_t index) const {
    return buffers[index].as<T>();
  }
  template <class T>
  View<const T> const_view(uint32_t index) const {
    return buffers[index].as<const T>();
  }
  // Copies a parameter record (set with set_bytes or a small buffer) out of index `index`. Always
  // checked: a record shorter than T panics.
  template <class T>
  T record(uint32_t index) const {
    static_assert(std::is_trivially_copyable_v<T>);
    if (buffers[index].length < sizeof(T)) detail::record_too_small(index, sizeof(T), buffers[index].length);
    T value;
    std::memcpy(&value, buffers[index].data, sizeof(T));
    return value;
  }
  uint32_t threads_per_threadgroup_total() const {
    return threads_per_threadgroup.x * threads_per_threadgroup.y * threads_per_threadgroup.z;
  }
};

struct ThreadgroupContext {
  uint3 position;  // threadgroup_position_in_grid
  BufferView threadgroup_memory[kMaxThreadgroupMemoryBindings];
  // The split entry's and the combine step's shared scratch (KernelEntry::split_scratch); empty
  // otherwise.
  BufferView split_scratch;

  template <class T>
  View<T> threadgroup_view(uint32_t index) const {
    return threadgroup_memory[index].as<T>();
  }
};

// One threadgroup of a dispatch.
using KernelFn = void (*)(const KernelArgs& args, const ThreadgroupContext& tg);
// Optional range entry: runs the threadgroups with linear indexes [begin, end) (x fastest, then y,
// then z) in one call, with the same results as running each alone. `tg` carries the threadgroup
// memory of the calling worker; its position is that of `begin`.
using KernelRangeFn = void (*)(const KernelArgs& args, const ThreadgroupContext& tg, uint64_t begin, uint64_t end);

// The launch shape a kernel was written for, declared where it is registered (kernel.h): its
// threads per threadgroup, either a fixed size or a rule on the total that lets the host choose,
// and the threadgroup memory it needs at each index. A dispatch of another shape fails its command
// buffer, in every build (a CPU kernel would often still compute right, a GPU would not). A kernel
// registered without a shape fails every dispatch.
struct LaunchShape {
  enum class Threads : uint8_t { kUndeclared, kFixed, kMultipleOf };
  Threads threads = Threads::kUndeclared;
  uint3 fixed;                // kFixed: exactly this size
  uint32_t multiple = 1;      // kMultipleOf: a total of multiple, 2 multiple, ... up to max_total
  uint32_t max_total = kMaxThreadsPerThreadgroup;
  uint32_t threadgroup_memory[kMaxThreadgroupMemoryBindings] = {};  // at least this many bytes

  constexpr bool declared() const { return threads != Threads::kUndeclared; }
  // The same shape, needing at least `bytes` of threadgroup memory at `index`.
  constexpr LaunchShape with_threadgroup_memory(uint32_t index, uint32_t bytes) const {
    LaunchShape s = *this;
    s.threadgroup_memory[index] = bytes;
    return s;
  }
};

// The shape builders of kernel registrations (ZOV_KERNEL(fn, fixed_threads(32)), ...).
namespace launch {
constexpr LaunchShape fixed_threads(uint32_t x, uint32_t y = 1, uint32_t z = 1) {
  LaunchShape s;
  s.threads = LaunchShape::Threads::kFixed;
  s.fixed = {x, y, z};
  return s;
}
// Any size whose total is a multiple of `multiple` (for example whole simdgroups), at most max_total.
constexpr LaunchShape threads_multiple_of(uint32_t multiple, uint32_t max_total = kMaxThreadsPerThreadgroup) {
  LaunchShape s;
  s.threads = LaunchShape::Threads::kMultipleOf;
  s.multiple = multiple;
  s.max_total = max_total;
  return s;
}
// Any size the device allows: the kernel loops over whatever threads it is given.
constexpr LaunchShape any_threads() { return threads_multiple_of(1); }
}  // namespace launch

// Empty when a dispatch of `threads` per threadgroup with `threadgroup_memory` bytes at each index
// fits the shape; otherwise why not, for instance "dispatched with 64x1x1 threads per threadgroup,
// written for 32x1x1".
std::string launch_shape_mismatch(const LaunchShape& shape, uint3 threads, const size_t* threadgroup_memory);

// Optional split entry: a kernel whose threadgroups divide into `split_parts` independent slices
// (for instance row slices of a tile) runs units [begin, end) of grid size * split_parts, unit u
// being slice u % split_parts of threadgroup u / split_parts, with the same results as running the
// threadgroups whole. Such a kernel uses no threadgroup barrier or memory across its slices.
// A reduction may instead leave `split_scratch` bytes per unit in a scratch the dispatch shares
// (tg.split_scratch, unit u at u * split_scratch); after every unit has run, `combine` runs
// threadgroups [begin, end) over the same scratch, merging each threadgroup's slices in slice
// order into the result the whole threadgroup gives.
struct KernelEntry {
  const char* name = nullptr;
  KernelFn fn = nullptr;
  KernelRangeFn range = nullptr;
  LaunchShape shape;
  KernelRangeFn split = nullptr;
  uint32_t split_parts = 1;
  KernelRangeFn combine = nullptr;
  uint32_t split_scratch = 0;
};

// Position of linear threadgroup index `linear` in a grid.
inline uint3 threadgroup_position(uint64_t linear, uint3 grid) {
  const uint64_t xy = static_cast<uint64_t>(grid.x) * grid.y;
  return {static_cast<uint32_t>(linear % grid.x), static_cast<uint32_t>((linear / grid.x) % grid.y),
          static_cast<uint32_t>(linear / xy)};
}

}  // namespace platform::metal
