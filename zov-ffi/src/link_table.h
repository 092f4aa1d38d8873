// The C table through which the library and its host hand frames to each other, and the
// library's one exported function that returns the library's table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zov_ffi {

extern "C" {

// 40 bytes, C layout, native byte order.
struct LinkTable {
  std::uint64_t magic;
  std::uint32_t abi_version;
  std::uint32_t size;
  // Delivers one frame to the table's owner.
  void (*send)(const std::uint8_t* frame, std::uint64_t length);
  // Gives a frame back to its allocator.
  void (*free)(const std::uint8_t* frame);
  // Introduces the caller's table.
  std::int32_t (*attach)(const LinkTable* peer);
};

}  // extern "C"

static_assert(sizeof(LinkTable) == 40);
static_assert(offsetof(LinkTable, abi_version) == 8 && offsetof(LinkTable, size) == 12);
static_assert(offsetof(LinkTable, send) == 16 && offsetof(LinkTable, free) == 24 && offsetof(LinkTable, attach) == 32);

// The eight ASCII bytes "QEMLINK1" read as a big-endian number.
inline constexpr std::uint64_t kLinkMagic = 0x51454D4C494E4B31ULL;
inline constexpr std::uint32_t kLinkAbiVersion = 1;
inline constexpr std::uint32_t kLinkTableSize = sizeof(LinkTable);

// Results of `attach`.
inline constexpr std::int32_t kAttachOk = 0;
inline constexpr std::int32_t kAttachOtherPeer = -1;
inline constexpr std::int32_t kAttachInvalidTable = -2;
inline constexpr std::int32_t kAttachNull = -3;

}  // namespace zov_ffi

// The library's static table; the same address on every call, valid for the life of the process.
extern "C" __attribute__((visibility("default"))) const zov_ffi::LinkTable* zov_ffi_v1_vtable(void);
