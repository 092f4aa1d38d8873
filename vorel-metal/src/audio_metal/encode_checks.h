// The audio encoders' overflow messages: "{stage} size overflow" for byte counts, over the shared
// checked arithmetic (which also serves their u32 record fields and group counts).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "vorel-core/src/result.h"
#include "vorel-metal/src/checked.h"

namespace vorel_metal::audio_metal::encode_checks {

// The product of `factors`, or "{stage} size overflow".
inline vorel_core::Result<std::uint64_t> product(std::string_view stage, std::initializer_list<std::uint64_t> factors) {
  if (const auto v = product_of(factors)) return *v;
  return vorel_core::fail(fmt::format("{} size overflow", stage));
}

}  // namespace vorel_metal::audio_metal::encode_checks
