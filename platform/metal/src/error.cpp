/*
 * Builds the messages for failed view and parameter-record checks and throws them all as Panic
 * through one function, so the header templates that call these helpers carry only the comparison.
 */
#include "platform/metal/src/error.h"

#include <string>

#include "platform/metal/src/kernel_abi.h"

namespace platform::metal {

// Must leave by throwing: callers go straight on to the access they guarded, with no fallback
// path.
void panic(const std::string& message) { throw Panic(message); }

namespace detail {

void view_out_of_range(size_t index, size_t count, size_t elem_size) {
  panic("checked access out of range: element " + std::to_string(index) + " of a view of " + std::to_string(count) +
        " elements of " + std::to_string(elem_size) + " bytes");
}

// The printed range is half-open: offset 6 with count 4 on a view of 8 reads "[6..10) of a view of
// 8".
void view_range_out_of_range(size_t offset, size_t count, size_t extent, size_t elem_size) {
  panic("checked access out of range: elements [" + std::to_string(offset) + ".." + std::to_string(offset + count) +
        ") of a view of " + std::to_string(extent) + " elements of " + std::to_string(elem_size) + " bytes");
}

// The address is printed in decimal.
void view_misaligned(const void* ptr, size_t align) {
  panic("checked access misaligned: view at " + std::to_string(reinterpret_cast<uintptr_t>(ptr)) +
        " is not aligned to " + std::to_string(align) + " bytes");
}

// Reached in every build, since KernelArgs::record compares lengths unconditionally before its
// memcpy.
void record_too_small(uint32_t index, size_t need, size_t have) {
  panic("parameter record at buffer index " + std::to_string(index) + " needs " + std::to_string(need) +
        " bytes, bound " + std::to_string(have));
}

}  // namespace detail
}  // namespace platform::metal
