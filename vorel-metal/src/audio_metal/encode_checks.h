// Checked arithmetic of the audio encoders: 32-bit narrowing of record fields, overflow-checked
// byte counts and group counts.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "vorel-core/src/result.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"

namespace vorel_metal::audio_metal::encode_checks {

inline vorel_core::Result<std::uint32_t> u32(std::uint64_t value, std::string_view stage, std::string_view field) {
  return model::tq1s_metal::runtime::checked_u32(value, stage, field);
}

// The product of `factors`, or "{stage} size overflow".
inline vorel_core::Result<std::uint64_t> product(std::string_view stage, std::initializer_list<std::uint64_t> factors) {
  std::uint64_t v = 1;
  for (std::uint64_t f : factors)
    if (__builtin_mul_overflow(v, f, &v)) return vorel_core::fail(fmt::format("{} size overflow", stage));
  return v;
}

inline std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

}  // namespace vorel_metal::audio_metal::encode_checks
