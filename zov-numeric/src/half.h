// IEEE binary16 and bfloat16 conversions by bit operations, shared by host code and both
// kernel builds. Integer arithmetic only, so the result never depends on FP compile flags.
#pragma once

#include <bit>
#include <cstdint>

namespace zov_numeric {

constexpr uint32_t f32_bits(float f) { return std::bit_cast<uint32_t>(f); }
constexpr float f32_from_bits(uint32_t u) { return std::bit_cast<float>(u); }

// f32 -> binary16, round to nearest, ties to even. Overflow gives infinity; NaN stays NaN with
// the quiet bit set and the top payload bits kept.
constexpr uint16_t f32_to_f16_bits(float value) {
  const uint32_t x = f32_bits(value);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t abs = x & 0x7fffffffu;
  if (abs >= 0x7f800000u) {
    if (abs == 0x7f800000u) return static_cast<uint16_t>(sign | 0x7c00u);
    return static_cast<uint16_t>(sign | 0x7e00u | ((abs >> 13) & 0x3ffu));
  }
  // Values at or above 65520 round to infinity.
  if (abs >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);
  const int32_t exp = static_cast<int32_t>(abs >> 23) - 127;
  if (exp >= -14) {
    // Normal half: rebias, then round the 13 dropped mantissa bits.
    const uint32_t mant = abs & 0x7fffffu;
    uint32_t h = (static_cast<uint32_t>(exp + 15) << 10) | (mant >> 13);
    const uint32_t rest = mant & 0x1fffu;
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) h += 1;  // carry may reach the exponent
    return static_cast<uint16_t>(sign | h);
  }
  if (exp < -25) return static_cast<uint16_t>(sign);  // below half the smallest subnormal
  // Subnormal half: value = m * 2^-24 with the implicit bit made explicit.
  const uint32_t mant = (abs & 0x7fffffu) | 0x800000u;
  const uint32_t shift = static_cast<uint32_t>(-exp - 14 + 13);  // 14..24
  uint32_t h = mant >> shift;
  const uint32_t rest = mant & ((1u << shift) - 1u);
  const uint32_t halfway = 1u << (shift - 1);
  if (rest > halfway || (rest == halfway && (h & 1u))) h += 1;
  return static_cast<uint16_t>(sign | h);
}

// binary16 -> f32, exact. NaN payloads are kept (shifted), so a quiet NaN stays quiet.
constexpr float f16_bits_to_f32(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1fu;
  uint32_t mant = h & 0x3ffu;
  if (exp == 0x1f) return f32_from_bits(sign | 0x7f800000u | (mant << 13));
  if (exp != 0) return f32_from_bits(sign | ((exp + 112u) << 23) | (mant << 13));
  if (mant == 0) return f32_from_bits(sign);
  // Subnormal: normalise.
  uint32_t e = 113;
  while ((mant & 0x400u) == 0) {
    mant <<= 1;
    --e;
  }
  return f32_from_bits(sign | (e << 23) | ((mant & 0x3ffu) << 13));
}

// f32 -> bfloat16, round to nearest, ties to even; NaN is quieted (bit 0x0040 set).
constexpr uint16_t f32_to_bf16_bits(float value) {
  const uint32_t x = f32_bits(value);
  if ((x & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((x >> 16) | 0x0040u);
  const uint32_t rounding = 0x7fffu + ((x >> 16) & 1u);
  return static_cast<uint16_t>((x + rounding) >> 16);
}

// bfloat16 -> f32, exact (the upper half of the f32 bits).
constexpr float bf16_bits_to_f32(uint16_t b) { return f32_from_bits(static_cast<uint32_t>(b) << 16); }

// Rounds an f32 to the nearest bfloat16 value and back.
constexpr float round_to_bf16(float value) { return bf16_bits_to_f32(f32_to_bf16_bits(value)); }

// Storage types with explicit conversions, for buffers of 16-bit values.
struct Half {
  uint16_t bits = 0;
  constexpr Half() = default;
  constexpr explicit Half(float f) : bits(f32_to_f16_bits(f)) {}
  static constexpr Half from_bits(uint16_t b) {
    Half h;
    h.bits = b;
    return h;
  }
  constexpr explicit operator float() const { return f16_bits_to_f32(bits); }
  constexpr float to_f32() const { return f16_bits_to_f32(bits); }
};

struct BFloat16 {
  uint16_t bits = 0;
  constexpr BFloat16() = default;
  constexpr explicit BFloat16(float f) : bits(f32_to_bf16_bits(f)) {}
  static constexpr BFloat16 from_bits(uint16_t b) {
    BFloat16 h;
    h.bits = b;
    return h;
  }
  constexpr explicit operator float() const { return bf16_bits_to_f32(bits); }
  constexpr float to_f32() const { return bf16_bits_to_f32(bits); }
};

static_assert(sizeof(Half) == 2 && sizeof(BFloat16) == 2);

}  // namespace zov_numeric
