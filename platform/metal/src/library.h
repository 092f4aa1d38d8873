// Kernel tables and library descriptors.
//
// Each kernel build (deterministic, fast) of a kernel set registers a table {kernel name -> entry}.
// Its "library bytes" are a 64-byte descriptor that names the table; `Device::new_library` validates
// the descriptor and binds the library to the registered table. Layout (little-endian):
//   [0, 8)   magic "ZOVKLIB" and a NUL
//   [8, 12)  u32 format version (1)
//   [12, 16) u32 flavour: 0 deterministic, 1 fast
//   [16, 48) kernel set name, NUL-padded (at most 31 bytes)
//   [48, 52) u32 kernel count
//   [52, 56) u32 reserved, 0
//   [56, 64) u64 checksum: FNV-1a 64 of bytes [0, 56), then of every kernel name and a NUL, in table order
// A descriptor with any other byte changed, or one whose table is not built into the program, fails.
//
// Kernel sources register their kernels with ZOV_KERNEL(fn) (kernel.h); the kernel-build rule of
// cmake/ZovKernels.cmake generates the code that turns them into a table and its descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/metal/src/error.h"
#include "platform/metal/src/kernel_abi.h"

namespace platform::metal {

enum class LibraryFlavour : uint32_t { kDeterministic = 0, kFast = 1 };

// "Deterministic" or "Fast".
const char* flavour_name(LibraryFlavour flavour);

inline constexpr size_t kLibraryDescriptorSize = 64;
inline constexpr size_t kMaxKernelSetName = 31;

struct KernelTable {
  std::string kernel_set;
  LibraryFlavour flavour = LibraryFlavour::kDeterministic;
  std::vector<KernelEntry> entries;
  std::vector<std::byte> descriptor;  // the library bytes

  const KernelEntry* find(std::string_view name) const;
};

// Registers the table of one build of a kernel set (once per set and flavour; a second
// registration panics) and returns it. The table lives until the process ends.
const KernelTable& register_kernel_table(std::string kernel_set, LibraryFlavour flavour,
                                         std::vector<KernelEntry> entries);

// The registered table of (kernel set, flavour), or null.
const KernelTable* find_kernel_table(std::string_view kernel_set, LibraryFlavour flavour);

// Names of the kernels of `table` registered without a launch shape (kernel_abi.h).
std::vector<std::string> undeclared_kernels(const KernelTable& table);

// Checks descriptor bytes and returns the table they name; on failure the error says why.
const KernelTable* resolve_library_descriptor(std::span<const std::byte> bytes, Error* error);

namespace detail {
std::vector<std::byte> make_library_descriptor(std::string_view kernel_set, LibraryFlavour flavour,
                                               const std::vector<KernelEntry>& entries);

// Kernels of one build, collected while the build's translation unit initialises.
struct KernelList {
  std::vector<KernelEntry> entries;
};
struct KernelRegistrar {
  KernelRegistrar(KernelList& list, KernelEntry entry) { list.entries.push_back(entry); }
};
}  // namespace detail

}  // namespace platform::metal
