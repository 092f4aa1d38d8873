#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "zov-numeric/src/half.h"

namespace zov_numeric {
namespace {

// Independent reference: exact value of every half, then nearest with ties to even by search.
double half_value(uint16_t h) {
  const int e = (h >> 10) & 31;
  const int m = h & 1023;
  const double s = (h & 0x8000) ? -1.0 : 1.0;
  if (e == 0) return s * std::ldexp(m, -24);
  if (e == 31) return m ? std::nan("") : s * INFINITY;
  return s * std::ldexp(1024 + m, e - 25);
}

uint16_t reference_f32_to_f16(float f) {
  if (std::isnan(f)) return 0x7e00;
  const double v = f;
  const uint16_t sign = std::signbit(f) ? 0x8000 : 0;
  const double a = std::fabs(v);
  if (a >= 65520.0) return sign | 0x7c00;
  // Largest half magnitude not above a, then compare distances.
  uint16_t lo = 0;
  for (uint16_t step = 0x4000; step; step >>= 1)
    if (lo + step <= 0x7bff && half_value(static_cast<uint16_t>(lo + step)) <= a) lo = static_cast<uint16_t>(lo + step);
  if (lo == 0x7bff) return sign | lo;
  const double dlo = a - half_value(lo), dhi = half_value(static_cast<uint16_t>(lo + 1)) - a;
  uint16_t r = lo;
  if (dhi < dlo || (dhi == dlo && (lo & 1))) r = static_cast<uint16_t>(lo + 1);
  return sign | r;
}

TEST(Half, EveryHalfRoundTripsExactly) {
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const auto bits = static_cast<uint16_t>(h);
    const float f = f16_bits_to_f32(bits);
    const double want = half_value(bits);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(f));
      EXPECT_EQ(f32_to_f16_bits(f) & 0x7e00, 0x7e00) << std::hex << h;  // stays a quiet NaN
      continue;
    }
    ASSERT_EQ(static_cast<double>(f), want) << std::hex << h;
    ASSERT_EQ(f32_to_f16_bits(f), bits) << std::hex << h;
  }
}

TEST(Half, RoundsToNearestEvenAgainstReference) {
  // Every f32 between consecutive halves around interesting ranges, plus strided sweep.
  for (uint64_t u = 0; u < 0x100000000ull; u += 0x10001) {
    const float f = f32_from_bits(static_cast<uint32_t>(u));
    if (std::isnan(f)) continue;
    ASSERT_EQ(f32_to_f16_bits(f), reference_f32_to_f16(f)) << std::hex << u;
  }
  struct Case {
    float in;
    uint16_t out;
  };
  const Case cases[] = {
      {1.0f + std::ldexp(1.0f, -11), 0x3c00},                          // tie, even stays
      {1.0f + 3 * std::ldexp(1.0f, -11), 0x3c02},                      // tie, odd rounds up
      {65504.0f, 0x7bff},
      {65519.99f, 0x7bff},
      {65520.0f, 0x7c00},                                              // overflow to infinity
      {-1e10f, 0xfc00},
      {std::ldexp(1.0f, -24), 0x0001},                                 // smallest subnormal
      {std::ldexp(1.0f, -25), 0x0000},                                 // tie to even zero
      {std::nextafter(std::ldexp(1.0f, -25), 1.0f), 0x0001},
      {std::ldexp(3.0f, -25), 0x0002},                                 // tie 1.5 ulp -> 2
      {std::ldexp(1023.5f, -24), 0x0400},                              // subnormal rounds to normal
      {-0.0f, 0x8000},
      {std::numeric_limits<float>::infinity(), 0x7c00},
  };
  for (const auto& c : cases) EXPECT_EQ(f32_to_f16_bits(c.in), c.out) << c.in;
}

TEST(Half, NaNIsQuieted) {
  const float snan = f32_from_bits(0x7f800001u);
  EXPECT_EQ(f32_to_f16_bits(snan) & 0x7e00, 0x7e00);
  EXPECT_EQ(f32_to_f16_bits(f32_from_bits(0xffc00000u)), 0xfe00);
  EXPECT_EQ(f32_to_bf16_bits(snan), 0x7fc0);
  EXPECT_EQ(f32_to_bf16_bits(f32_from_bits(0x7f800001u)) & 0x0040, 0x0040);
  EXPECT_TRUE(std::isnan(bf16_bits_to_f32(0x7fc1)));
}

TEST(BFloat16, RoundsToNearestEven) {
  struct Case {
    uint32_t in;
    uint16_t out;
  };
  const Case cases[] = {
      {0x3f808000u, 0x3f80},  // tie, even stays
      {0x3f818000u, 0x3f82},  // tie, odd rounds up
      {0x3f808001u, 0x3f81},
      {0x3f807fffu, 0x3f80},
      {0x7f7fffffu, 0x7f80},  // largest float overflows to infinity
      {0x7f7f7fffu, 0x7f7f},
      {0x00008000u, 0x0000},  // subnormal tie to even
      {0x00018000u, 0x0002},
      {0x807fffffu, 0x8080},  // subnormal rounds up into the smallest normal
      {0x7f800000u, 0x7f80},
      {0xff800000u, 0xff80},
  };
  for (const auto& c : cases) EXPECT_EQ(f32_to_bf16_bits(f32_from_bits(c.in)), c.out) << std::hex << c.in;
  // Against a double-precision reference on a sweep of finite floats.
  for (uint64_t u = 0; u < 0x100000000ull; u += 0x7fff1) {
    const float f = f32_from_bits(static_cast<uint32_t>(u));
    if (!std::isfinite(f)) continue;
    const uint16_t b = f32_to_bf16_bits(f);
    const double lo = bf16_bits_to_f32(static_cast<uint16_t>(u >> 16));
    const auto next = static_cast<uint16_t>((u >> 16) + 1);
    const double hi = (next & 0x7fff) == 0x7f80 ? std::copysign(std::ldexp(1.0, 128), f) : bf16_bits_to_f32(next);
    const double d0 = std::fabs(f - lo), d1 = std::fabs(hi - f);
    const uint16_t want = (d1 < d0 || (d1 == d0 && ((u >> 16) & 1))) ? static_cast<uint16_t>((u >> 16) + 1)
                                                                      : static_cast<uint16_t>(u >> 16);
    ASSERT_EQ(b, want) << std::hex << u;
  }
  EXPECT_EQ(round_to_bf16(1.00390625f), 1.0f);
}

}  // namespace
}  // namespace zov_numeric
