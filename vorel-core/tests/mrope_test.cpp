/*
 * Checks rotary position tables against the same math done in double precision. A rope is built
 * from a head size, three section sizes and a base theta; construction either reports an error or
 * fixes the inverse frequencies. From those, append_pos_into adds one row of cosines and sines for
 * a position, and forward_range_f32 lays such rows end to end for a half-open range. The table
 * tests take the frequencies as computed, so a wrong frequency shows up in the frequency test, not
 * there.
 */
#include "vorel-core/src/text/mrope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace vorel_core::text::mrope {
namespace {

TEST(InterleavedMRoPE, SectionsMustAddUpToHalfTheHeadDim) {
  struct Case {
    size_t head_dim;
    std::array<size_t, 3> sections;
    const char* error;  // nullptr: accepted
  };
  // Head size 129 comes with sections adding up to 64, which is also 129/2 in integer division, so
  // only a separate parity check can refuse it. In the wrapping rows, SIZE_MAX + 33 and 16 +
  // (SIZE_MAX - 7) + 24 both come to 32 in size_t, exactly 64/2, so a plain sum would accept them.
  const Case cases[] = {
      {128, {24, 20, 20}, nullptr},
      {128, {24, 20, 21}, "mrope_section sum must equal head_dim/2"},
      {128, {0, 0, 0}, "mrope_section sum must equal head_dim/2"},
      {64, {16, 8, 8}, nullptr},
      {129, {24, 20, 20}, "mrope head_dim must be even, got 129"},
      {0, {0, 0, 0}, nullptr},
      // Sums that wrap round to 32.
      {64, {SIZE_MAX, 33, 0}, "mrope_section sum must equal head_dim/2"},
      {64, {16, SIZE_MAX - 7, 24}, "mrope_section sum must equal head_dim/2"},
  };
  for (const auto& c : cases) {
    const auto rope = InterleavedMRoPE::new_strict_metal_skeleton(c.head_dim, c.sections, 1e6);
    if (c.error) {
      ASSERT_FALSE(rope.has_value()) << c.head_dim;
      EXPECT_EQ(rope.error().what(), c.error);
    } else {
      ASSERT_TRUE(rope.has_value()) << c.head_dim;
      EXPECT_EQ(rope->inv_freq().size(), c.head_dim / 2);
    }
  }
}

TEST(InterleavedMRoPE, InverseFrequenciesAgainstF64) {
  struct Case {
    size_t head_dim;
    std::array<size_t, 3> sections;
    double theta;
  };
  for (const Case& c : {Case{128, {24, 20, 20}, 1e6}, Case{64, {16, 8, 8}, 10000.0}}) {
    const auto rope = InterleavedMRoPE::new_strict_metal_skeleton(c.head_dim, c.sections, c.theta);
    ASSERT_TRUE(rope.has_value());
    const auto& f = rope->inv_freq();
    ASSERT_EQ(f.size(), c.head_dim / 2);
    EXPECT_EQ(f.front(), 1.0f);
    // The last index is head_dim/2 - 1, which makes the exponent -126/128 for a head of 128.
    EXPECT_EQ(f.back(), static_cast<float>(std::pow(c.theta, -static_cast<double>(c.head_dim - 2) / c.head_dim)));
    for (size_t i = 0; i < f.size(); ++i) {
      // Rounded to float once, at the end; the comparison is exact, so rounding errors collected
      // in float steps could fail it.
      const double ref = std::exp(-static_cast<double>(2 * i) / static_cast<double>(c.head_dim) * std::log(c.theta));
      EXPECT_EQ(f[i], static_cast<float>(ref)) << i;
    }
  }
}

TEST(InterleavedMRoPE, TablesAgainstF64) {
  const auto rope = InterleavedMRoPE::new_strict_metal_skeleton(128, {24, 20, 20}, 1e6);
  ASSERT_TRUE(rope.has_value());
  const auto& f = rope->inv_freq();
  // These positions are below 2^24, so their conversion to float is exact and the reference can
  // use p itself.
  for (size_t p : {size_t{0}, size_t{1}, size_t{2}, size_t{17}, size_t{1000}, size_t{65535}, size_t{1000000}}) {
    std::vector<float> cos, sin;
    InterleavedMRoPE::append_pos_into(f, p, cos, sin);
    ASSERT_EQ(cos.size(), 128u);
    ASSERT_EQ(sin.size(), 128u);
    for (size_t d = 0; d < 128; ++d) {
      // The angle is the f32 product; the f64 product of two f32 values is exact, rounded once.
      const float angle = static_cast<float>(double{f[d % 64]} * static_cast<double>(p));
      EXPECT_NEAR(cos[d], std::cos(double{angle}), 1.2e-7) << p << " " << d;
      EXPECT_NEAR(sin[d], std::sin(double{angle}), 1.2e-7) << p << " " << d;
      // The 64 frequencies fill the row twice, so the second half repeats the first bit for bit.
      if (d >= 64) {
        EXPECT_EQ(cos[d], cos[d - 64]);
        EXPECT_EQ(sin[d], sin[d - 64]);
      }
      if (p == 0) {
        EXPECT_EQ(cos[d], 1.0f);
        // Compares bits because -0.0f == 0.0f would let a negative zero pass.
        EXPECT_EQ(std::bit_cast<uint32_t>(sin[d]), 0u);
      }
    }
  }
  // Positions are rounded to f32 before the product: 2^24 + 1 gives the row of 2^24.
  std::vector<float> c1, s1, c2, s2;
  InterleavedMRoPE::append_pos_into(f, (size_t{1} << 24) + 1, c1, s1);
  InterleavedMRoPE::append_pos_into(f, size_t{1} << 24, c2, s2);
  EXPECT_EQ(c1, c2);
  EXPECT_EQ(s1, s2);
}

TEST(InterleavedMRoPE, ForwardRange) {
  const auto rope = InterleavedMRoPE::new_strict_metal_skeleton(128, {24, 20, 20}, 1e6);
  ASSERT_TRUE(rope.has_value());
  const auto [cos_empty, sin_empty] = rope->forward_range_f32(5, 5);
  EXPECT_TRUE(cos_empty.empty());
  EXPECT_TRUE(sin_empty.empty());
  // A reversed range is empty too; 3 - 7 in size_t would otherwise be a huge row count.
  EXPECT_TRUE(rope->forward_range_f32(7, 3).first.empty());

  const auto [cos, sin] = rope->forward_range_f32(0, 3);
  ASSERT_EQ(cos.size(), 3u * 128);
  ASSERT_EQ(sin.size(), 3u * 128);
  for (size_t p = 0; p < 3; ++p) {
    std::vector<float> c, s;
    InterleavedMRoPE::append_pos_into(rope->inv_freq(), p, c, s);
    EXPECT_EQ(std::vector<float>(cos.begin() + 128 * p, cos.begin() + 128 * (p + 1)), c) << p;
    EXPECT_EQ(std::vector<float>(sin.begin() + 128 * p, sin.begin() + 128 * (p + 1)), s) << p;
  }
  const auto [cos_later, sin_later] = rope->forward_range_f32(2, 4);
  // Row 2 starts at element 256 and is the first row of 2..4, so values follow the absolute
  // position, not the place in the range.
  EXPECT_EQ(std::vector<float>(cos_later.begin(), cos_later.begin() + 128), std::vector<float>(cos.begin() + 256, cos.end()));
  EXPECT_EQ(std::vector<float>(sin_later.begin(), sin_later.begin() + 128), std::vector<float>(sin.begin() + 256, sin.end()));
}

}  // namespace
}  // namespace vorel_core::text::mrope
