// Checked arithmetic of the streaming KV cache's byte geometry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vorel-core/src/result.h"

namespace vorel_metal::text::detail {

// Turns unsigned wraparound into a failed result carrying the caller's message, so a wrapped byte
// size or offset is never returned: 2^63 times 2 fails here, where plain 64-bit multiplication
// would yield 0.
inline vorel_core::Result<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b, std::string_view overflow) {
  std::uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return vorel_core::fail(std::string(overflow));
  return out;
}

inline vorel_core::Result<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b, std::string_view overflow) {
  std::uint64_t out;
  if (__builtin_add_overflow(a, b, &out)) return vorel_core::fail(std::string(overflow));
  return out;
}

}  // namespace vorel_metal::text::detail
