// The shared checked size arithmetic at its limits.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "vorel-metal/src/checked.h"

namespace vorel_metal {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Yields a fixed marker when r holds a value, so an unexpected success shows up as a mismatched
// string instead of reading an error that is absent.
template <class T>
std::string error_of(const vorel_core::Result<T>& r) {
  return r ? std::string("(no error)") : r.error().what();
}

TEST(Checked, ProductsSumsAndLimits) {
  EXPECT_EQ(*checked_product({3, 5, 7}, "x"), 105u);
  EXPECT_EQ(*checked_product({}, "x"), 1u);
  EXPECT_EQ(error_of(checked_product({std::uint64_t{1} << 32, std::uint64_t{1} << 32}, "p overflow")), "p overflow");
  // The running product never passes kMax here, so the closing zero gives 0 and not an overflow.
  EXPECT_EQ(*checked_product({kMax, 1, 0}, "x"), 0u);
  EXPECT_EQ(*checked_mul(kMax, 1, "x"), kMax);
  // kMax / 2 + 1 is 2^63; doubled it is 2^64, one past the largest value.
  EXPECT_EQ(error_of(checked_mul(kMax / 2 + 1, 2, "m overflow")), "m overflow");
  EXPECT_EQ(*checked_add(kMax - 1, 1, "x"), kMax);
  EXPECT_EQ(error_of(checked_add(kMax, 1, "a overflow")), "a overflow");

  // f32 element counts stop below 2^62, so that 4 x the count fits.
  EXPECT_EQ(*checked_f32_elems(kF32ElementLimit - 1, 1, "x"), kF32ElementLimit - 1);
  // 2^31 x 2^31 = 2^62 fits in 64 bits but is the first count refused.
  EXPECT_EQ(error_of(checked_f32_elems(std::uint64_t{1} << 31, std::uint64_t{1} << 31, "e overflow")), "e overflow");
  EXPECT_EQ(error_of(checked_f32_elems(kMax, 2, "e overflow")), "e overflow");

  EXPECT_EQ(*checked_u32(0xFFFFFFFFu, "stage", "field"), 0xFFFFFFFFu);
  EXPECT_EQ(error_of(checked_u32(std::uint64_t{1} << 32, "audio conv2d", "in_w")),
            "audio conv2d in_w 4294967296 does not fit in 32 bits");

  EXPECT_EQ(saturating_mul(kMax / 2, 3), kMax);
  EXPECT_EQ(saturating_mul(6, 7), 42u);
  EXPECT_EQ(ceil_div(0, 4), 0u);
  EXPECT_EQ(ceil_div(8, 4), 2u);
  EXPECT_EQ(ceil_div(9, 4), 3u);
  // Adding the divisor before dividing would wrap at kMax; the right quotient is 2^63.
  EXPECT_EQ(ceil_div(kMax, 2), kMax / 2 + 1);
}

}  // namespace
}  // namespace vorel_metal
