// Overflow-checked size arithmetic: products and sums of unsigned 64-bit counts, element counts of
// 4-byte values whose byte counts must fit 64 bits, narrowing to the u32 fields of kernel records,
// and the two unchecked helpers of grid sizes. Each failure carries the caller's message.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "vorel-core/src/result.h"

namespace vorel_metal {

// Counts and audio times saturate at 0 and at the largest u64.
constexpr std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a + b < a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Element counts of 4-byte values stay below this, so that their byte counts fit 64 bits.
inline constexpr std::uint64_t kF32ElementLimit = std::uint64_t{1} << 62;

// The product of `factors`, or nothing when it overflows.
constexpr std::optional<std::uint64_t> product_of(std::initializer_list<std::uint64_t> factors) {
  std::uint64_t v = 1;
  for (const std::uint64_t f : factors)
    if (__builtin_mul_overflow(v, f, &v)) return std::nullopt;
  return v;
}

// The product of `factors`, or `overflow` as the error.
inline vorel_core::Result<std::uint64_t> checked_product(std::initializer_list<std::uint64_t> factors,
                                                         std::string_view overflow) {
  if (const auto v = product_of(factors)) return *v;
  return vorel_core::fail(std::string(overflow));
}

inline vorel_core::Result<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b, std::string_view overflow) {
  return checked_product({a, b}, overflow);
}

inline vorel_core::Result<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b, std::string_view overflow) {
  std::uint64_t v;
  if (__builtin_add_overflow(a, b, &v)) return vorel_core::fail(std::string(overflow));
  return v;
}

// a x b elements of 4 bytes: `overflow` when the product overflows or reaches kF32ElementLimit.
inline vorel_core::Result<std::uint64_t> checked_f32_elems(std::uint64_t a, std::uint64_t b,
                                                           std::string_view overflow) {
  const auto v = product_of({a, b});
  if (!v || *v >= kF32ElementLimit) return vorel_core::fail(std::string(overflow));
  return *v;
}

// `value` as a u32 field of a kernel record: "{stage} {field} {value} does not fit in 32 bits".
inline vorel_core::Result<std::uint32_t> checked_u32(std::uint64_t value, std::string_view stage,
                                                     std::string_view field) {
  if (value > std::numeric_limits<std::uint32_t>::max())
    return vorel_core::fail(fmt::format("{} {} {} does not fit in 32 bits", stage, field, value));
  return static_cast<std::uint32_t>(value);
}

// a x b, or the largest u64 when it overflows (counts that are only compared or clamped).
constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t v = 0;
  return __builtin_mul_overflow(a, b, &v) ? std::numeric_limits<std::uint64_t>::max() : v;
}

// The smallest n with n x b >= a; b > 0.
constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

}  // namespace vorel_metal
