/*
 * Checks the TurboQuant weight encoder bit for bit against a numpy script and against slow
 * formulas written out in the tests. The script runs as a separate process: "tables" mode is run
 * once and its result shared through a static, while "encode" mode reads float files the test has
 * just written and leaves one byte file per format. Layers are tested apart, from format sizes
 * through constant tables, rotation and binning to whole blocks, so a byte mismatch in the codec
 * test can be narrowed down by looking at which lower test also fails. Some codec tests enter
 * after the rotation, because exact ties and an all-zero half are easy to set up there.
 */
#include "vorel-core/src/text/turboquant.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "vorel-core/tests/reference_runner.h"
#include "zov-numeric/src/half.h"

namespace vorel_core::text::turboquant {
namespace {

using Format = TurboQuantWeightFormat;
// Index order matters: kNames, the zero_code array and the loops over fi all pair their entries
// with this array by position.
constexpr Format kFormats[] = {Format::Tq3_1s, Format::Tq4_1s, Format::Tq6_1s, Format::Tq8_1s};
// Used as the file suffixes of the script's output, for example "rows.tq3_1s" for index 0.
constexpr const char* kNames[] = {"tq3_1s", "tq4_1s", "tq6_1s", "tq8_1s"};

// The tables as transcribed by the numpy reference, in its output order.
struct ReferenceTables {
  std::vector<float> signs, inv_sqrt32, search, tq3_c, tq4_c, tq6_c, tq6_b, tq3_b, tq4_b;
};

const ReferenceTables& reference_tables() {
  // Built on first use and kept for the rest of the process, so the script's "tables" mode runs
  // once. An EXPECT failure inside the lambda is charged to whichever test asks first.
  static const ReferenceTables tables = [] {
    zov_test::ScratchDir dir("tq-tables");
    EXPECT_TRUE(zov_test::run_reference("vorel-core/tests/tq_reference.py",
                                        fmt::format("tables '{}'", (dir / "tables.f32").string())));
    const auto all = zov_test::read_file<float>(dir / "tables.f32");
    ReferenceTables t;
    std::vector<float>* parts[] = {&t.signs, &t.inv_sqrt32, &t.search, &t.tq3_c, &t.tq4_c,
                                   &t.tq6_c, &t.tq6_b,      &t.tq3_b,  &t.tq4_b};
    // Float counts in the order of parts, 215 in total. A boundary table has one entry fewer than
    // its centroid table: 63 for 64, 7 for 8, 15 for 16.
    const size_t sizes[] = {32, 1, 9, 8, 16, 64, 63, 7, 15};
    size_t at = 0;
    // A short file stops the split before it reads past the end. The remaining vectors stay empty
    // and are caught by the size assertion in expect_same_bits.
    for (size_t p = 0; p < std::size(parts) && at + sizes[p] <= all.size(); ++p) {
      parts[p]->assign(all.begin() + static_cast<std::ptrdiff_t>(at),
                       all.begin() + static_cast<std::ptrdiff_t>(at + sizes[p]));
      at += sizes[p];
    }
    // Catches both a file that ended early and one with floats left over.
    EXPECT_EQ(at, all.size());
    return t;
  }();
  return tables;
}

// Compares bit patterns rather than values, so 0.0 and -0.0 count as different and there is no
// tolerance. The size assertion leaves just this helper; the calling test goes on to its next
// table.
template <size_t N>
void expect_same_bits(const std::array<float, N>& ours, const std::vector<float>& reference, const char* name) {
  ASSERT_EQ(reference.size(), N) << name;
  for (size_t i = 0; i < N; ++i) {
    EXPECT_EQ(std::bit_cast<uint32_t>(ours[i]), std::bit_cast<uint32_t>(reference[i])) << name << "[" << i << "]";
  }
}

TEST(TurboQuantWeightFormat, ParseTable) {
  struct Case {
    std::string_view text;
    int code;  // -1: error
  };
  // Matching is exact: upper case, surrounding spaces and an empty string are refused. The last
  // case needs the explicit length 7, since a plain literal would end at the NUL and parse as a
  // valid name.
  const Case cases[] = {
      {"tq3_1s", 0}, {"tq4_1s", 1}, {"tq6_1s", 2},   {"tq8_1s", 3},           {"TQ6_1S", -1}, {"Tq6_1s", -1},
      {"tq6_1s ", -1}, {" tq6_1s", -1}, {"", -1}, {"tq5_1s", -1}, {std::string_view("tq6_1s\0", 7), -1},
  };
  for (const auto& c : cases) {
    const auto parsed = TurboQuantWeightFormat::parse(c.text);
    if (c.code < 0) {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      // The error text repeats the input unchanged, including spaces and the embedded NUL.
      EXPECT_EQ(parsed.error().what(), fmt::format("unsupported TurboQuant weight format {}", c.text));
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed->code(), c.code);
    }
  }
}

TEST(TurboQuantWeightFormat, ByteCountsAndDebugText) {
  struct Row {
    Format format;
    const char* debug;
    uint32_t bits;
    size_t code_bytes, block_bytes;
  };
  // A block is 4 bytes of scales, two half floats, followed by 32 packed codes. For Tq3_1s that is
  // 32 * 3 / 8 = 12 code bytes and 16 in all.
  const Row rows[] = {{Format::Tq3_1s, "Tq3_1s", 3, 12, 16},
                      {Format::Tq4_1s, "Tq4_1s", 4, 16, 20},
                      {Format::Tq6_1s, "Tq6_1s", 6, 24, 28},
                      {Format::Tq8_1s, "Tq8_1s", 8, 32, 36}};
  for (const auto& r : rows) {
    EXPECT_EQ(r.format.debug(), r.debug);
    EXPECT_EQ(fmt::format("{}", r.format), r.debug);
    EXPECT_EQ(r.format.bits_per_value(), r.bits);
    EXPECT_EQ(r.format.code_bytes(), r.code_bytes);
    EXPECT_EQ(r.format.code_bytes(), 32 * r.bits / 8);
    EXPECT_EQ(r.format.block_bytes(), r.block_bytes);
  }
}

TEST(TurboQuantTables, MatchIndependentTranscription) {
  const auto& t = reference_tables();
  expect_same_bits(tq1s_signs, t.signs, "signs");
  // A single float is wrapped in an array so that it goes through the same bit comparison as the
  // tables.
  expect_same_bits(std::array<float, 1>{tq1s_inv_sqrt32}, t.inv_sqrt32, "inv_sqrt32");
  expect_same_bits(TQ_SCALE_SEARCH, t.search, "search");
  expect_same_bits(tq3_centroids, t.tq3_c, "tq3_centroids");
  expect_same_bits(tq4_centroids, t.tq4_c, "tq4_centroids");
  expect_same_bits(TQ6_1S_CENTROIDS, t.tq6_c, "tq6_centroids");
  expect_same_bits(TQ6_1S_BOUNDARIES, t.tq6_b, "tq6_boundaries");

  // TQ6 boundaries are the binary32 midpoints of neighbouring centroids except for eight entries,
  // which are one unit in the last place away.
  std::vector<size_t> off_by_one;
  for (size_t i = 0; i < 63; ++i) {
    // The sum is taken in double so that a float addition does not add a rounding of its own
    // before the cast.
    const float mid = static_cast<float>((double{tq6_centroids[i]} + double{tq6_centroids[i + 1]}) / 2);
    // For two floats of the same sign, the difference of their bit patterns read as integers is
    // their distance in units in the last place. Widening to 64 bits keeps the subtraction from
    // overflowing.
    const int64_t ulps = int64_t{std::bit_cast<int32_t>(tq6_boundaries[i])} - std::bit_cast<int32_t>(mid);
    if (ulps != 0) {
      EXPECT_EQ(std::abs(ulps), 1) << i;
      off_by_one.push_back(i);
    }
  }
  // The indices mirror each other around the middle boundary 31: 6 with 56, 24 with 38, 28 with
  // 34, 29 with 33. A change to one entry would normally need its mirror changed too.
  EXPECT_EQ(off_by_one, (std::vector<size_t>{6, 24, 28, 29, 33, 34, 38, 56}));
}

TEST(TurboQuantRotation, ImpulseHadamardAndInverse) {
  std::array<float, 32> impulse{};
  impulse[0] = 1.0f;
  tq_rht_forward(impulse.data());
  // Column 0 of the Hadamard matrix is all +1, so the impulse spreads evenly. Exact equality is
  // fair here because the other inputs are zero and add no rounding.
  for (float x : impulse) EXPECT_EQ(x, tq1s_inv_sqrt32);

  // Against the f64 product with the normalised Hadamard matrix H[i][j] = (-1)^popcount(i & j).
  std::mt19937_64 rng(7);
  std::normal_distribution<float> normal;
  for (int trial = 0; trial < 20; ++trial) {
    std::array<float, 32> x;
    for (float& e : x) e = normal(rng);
    std::array<float, 32> v = x;
    tq_rht_forward(v.data());
    for (size_t i = 0; i < 32; ++i) {
      double acc = 0;
      for (size_t j = 0; j < 32; ++j) {
        // The sign flips act on the input, before the Hadamard product. For i = 3, j = 1 the
        // popcount is 1 and the term is negated; for i = 3, j = 3 it is 2 and the term keeps its
        // sign.
        acc += (std::popcount(i & j) % 2 ? -1.0 : 1.0) * double{tq1s_signs[j]} * double{x[j]};
      }
      EXPECT_NEAR(v[i], acc / std::sqrt(32.0), 4e-6) << i;
    }
    // Works in place on the forward result, so this must follow the comparison above, which still
    // needs the rotated values.
    tq_rht_inverse(v.data());
    for (size_t i = 0; i < 32; ++i) EXPECT_NEAR(v[i], x[i], 4e-6) << i;
  }
}

TEST(TurboQuantBins, BoundariesTakeTheUpperCode) {
  const auto& t = reference_tables();
  struct Bins {
    uint8_t (*bin)(float);
    const std::vector<float>* bounds;
  };
  const Bins all[] = {{detail::tq3_bin, &t.tq3_b}, {detail::tq4_bin, &t.tq4_b}, {detail::tq6_bin, &t.tq6_b}};
  std::mt19937_64 rng(3);
  std::normal_distribution<float> normal(0.0f, 2.0f);
  for (const auto& b : all) {
    const auto& bounds = *b.bounds;
    // The rule the bin functions must match: a code is the number of boundaries at or below the
    // value, found here by a plain count.
    auto count_at_or_below = [&](float u) {
      size_t n = 0;
      for (float x : bounds) n += x <= u;
      return n;
    };
    for (size_t k = 0; k < bounds.size(); ++k) {
      // A value equal to boundary k belongs to code k + 1, while the next float below it is still
      // k. Testing both neighbours pins the comparison as "at or below" and not "below".
      EXPECT_EQ(b.bin(bounds[k]), k + 1) << bounds[k];
      EXPECT_EQ(b.bin(std::nextafter(bounds[k], -INFINITY)), k) << bounds[k];
      EXPECT_EQ(b.bin(std::nextafter(bounds[k], INFINITY)), k + 1) << bounds[k];
    }
    // The infinities must land in the first and last code, and -0.0 must compare equal to a
    // boundary at 0.0.
    for (float u : {-INFINITY, -100.0f, -0.0f, 0.0f, 100.0f, INFINITY}) EXPECT_EQ(b.bin(u), count_at_or_below(u)) << u;
    for (int i = 0; i < 2000; ++i) {
      const float u = normal(rng);
      EXPECT_EQ(b.bin(u), count_at_or_below(u)) << u;
    }
  }
  // Zero is itself the middle boundary, index 7 of 15 for TQ4 and 31 of 63 for TQ6, so it takes
  // the upper code: 8 and 32.
  EXPECT_EQ(detail::tq4_bin(0.0f), 8);
  EXPECT_EQ(detail::tq6_bin(0.0f), 32);
  EXPECT_EQ(detail::tq6_bin(-0.0f), 32);
  EXPECT_EQ(detail::tq6_bin(0.06641016f), 33);
}

// Blocks covering the encoder's paths: Gaussian rows at several scales, heavy tails, and special
// blocks (zeros, tiny values below the scale threshold, fp16-subnormal and overflowing scales).
std::vector<float> input_rows() {
  std::mt19937_64 rng(20240601);
  std::normal_distribution<float> normal;
  std::student_t_distribution<float> heavy(1.5f);
  std::vector<float> rows;
  for (float scale : {1.0f, 0.02f, 30.0f}) {
    for (int i = 0; i < 256 * 32; ++i) rows.push_back(scale * normal(rng));
  }
  // With 1.5 degrees of freedom the distribution has infinite variance, so some blocks hold one
  // value far larger than the rest.
  for (int i = 0; i < 512 * 32; ++i) rows.push_back(0.05f * heavy(rng));
  auto block = [&](auto value_of) {
    for (int j = 0; j < 32; ++j) rows.push_back(value_of(j));
  };
  block([](int) { return 0.0f; });
  block([](int) { return 1.0f; });
  block([](int j) { return j == 5 ? -3.0f : 0.0f; });
  block([&](int j) { return j == 9 ? 1000.0f : normal(rng); });
  block([&](int) { return 1e-12f * normal(rng); });
  block([&](int) { return 1e-9f * normal(rng); });
  // Half precision has normal numbers from about 6.1e-5 to 65504. Values around 3e-6 fall below
  // that span and those around 2e5, in the next block, above it.
  block([&](int) { return 3e-6f * normal(rng); });
  block([&](int) { return 2e5f * normal(rng); });
  block([&](int j) { return j < 16 ? 0.0f : normal(rng); });
  // Squares that stay finite per half while the joint error overflows, so every multiplier ties.
  block([&](int) { return 4e18f * normal(rng); });
  return rows;
}

// Rotated-domain blocks: one half zero, halves of very different size, TQ8 rounding ties.
std::vector<float> rotated_blocks() {
  std::mt19937_64 rng(99);
  std::normal_distribution<float> normal;
  std::vector<float> v;
  for (int b = 0; b < 64; ++b) {
    for (int j = 0; j < 32; ++j) {
      const bool lower = j < 16;
      // Drawn before any zeroing, so the random sequence is the same whichever case the block
      // falls in. Blocks with b % 4 == 3 keep both halves as drawn.
      float x = normal(rng);
      if (b % 4 == 0 && lower) x = 0.0f;
      if (b % 4 == 1 && !lower) x = 0.0f;
      if (b % 4 == 2) x *= lower ? 0.001f : 50.0f;
      v.push_back(x);
    }
  }
  // The maximum of 127 makes the TQ8 scale 1, so odd j in the lower half are exact ties: j = 9
  // gives 0.5 and j = 1 gives -3.5.
  for (int j = 0; j < 32; ++j) v.push_back(j == 0 ? 127.0f : j < 16 ? 0.5f * static_cast<float>(j - 8) : 0.0f);
  // TQ8: the largest value divided by 127 is exactly the binary32 threshold 1e-10, which is not above it.
  for (int j = 0; j < 32; ++j) v.push_back(j == 0 ? 1.27000002e-08f : j < 16 ? 1e-9f : 0.0f);
  return v;
}

void expect_bytes_equal(const std::vector<uint8_t>& ours, const std::vector<uint8_t>& reference, Format f) {
  ASSERT_EQ(ours.size(), reference.size()) << f.debug();
  for (size_t i = 0; i < ours.size(); ++i) {
    if (ours[i] != reference[i]) {
      // Stops at the first difference to keep the output short. A byte below 4 points at the
      // scales, a later one at the packed codes.
      FAIL() << f.debug() << ": first difference in block " << i / f.block_bytes() << " byte " << i % f.block_bytes()
             << ": " << int{ours[i]} << " vs reference " << int{reference[i]};
    }
  }
}

TEST(TurboQuantCodec, MatchesNumpyReferenceBytes) {
  zov_test::ScratchDir dir("tq-codec");
  const auto rows = input_rows();
  const auto rotated = rotated_blocks();
  // The script encodes these very floats, so the test does not depend on how the standard
  // library's distributions turn a seed into numbers.
  zov_test::write_file(dir / "rows.f32", rows);
  zov_test::write_file(dir / "rotated.f32", rotated);
  ASSERT_TRUE(zov_test::run_reference(
      "vorel-core/tests/tq_reference.py",
      fmt::format("encode '{}' '{}'", (dir / "rows.f32").string(), (dir / "rows").string())));
  ASSERT_TRUE(zov_test::run_reference(
      "vorel-core/tests/tq_reference.py",
      fmt::format("encode '{}' '{}' --rotated", (dir / "rotated.f32").string(), (dir / "rotated").string())));

  for (size_t fi = 0; fi < 4; ++fi) {
    const Format f = kFormats[fi];
    const TurboQuantWeightBlockCodec codec(f);
    // Rows of 1024 values (32 blocks), encoded row by row.
    std::vector<uint8_t> ours;
    for (size_t at = 0; at < rows.size(); at += 1024) {
      // The last row is shorter than 1024 but still a multiple of 32, which quantize_row requires.
      const size_t n = std::min<size_t>(1024, rows.size() - at);
      const auto row = codec.quantize_row(std::span(rows).subspan(at, n));
      ASSERT_TRUE(row.has_value());
      ASSERT_EQ(row->size(), n / 32 * f.block_bytes());
      ours.insert(ours.end(), row->begin(), row->end());
    }
    expect_bytes_equal(ours, zov_test::read_file<uint8_t>(dir / (std::string("rows.") + kNames[fi])), f);

    std::vector<uint8_t> ours_rotated(rotated.size() / 32 * f.block_bytes());
    for (size_t b = 0; b < rotated.size() / 32; ++b) {
      // Skips the rotation, matching the script's --rotated run. Block b starts at float 32 * b
      // and at byte b * block_bytes.
      detail::encode_rotated_block(f, rotated.data() + 32 * b, ours_rotated.data() + b * f.block_bytes());
    }
    expect_bytes_equal(ours_rotated, zov_test::read_file<uint8_t>(dir / (std::string("rotated.") + kNames[fi])), f);
  }
}

TEST(TurboQuantCodec, AllZeroBlock) {
  const std::vector<float> zeros(32, 0.0f);
  struct Case {
    Format format;
    std::vector<uint8_t> code_pattern;  // repeated over the code bytes
  };
  // Codes are packed from the lowest bit up. Code 4 in three bits sets bits 2, 5, 8, 11, 14, 17,
  // 20 and 23, which gives 0x24, 0x49, 0x92; the pattern then repeats every 24 bits.
  const Case cases[] = {
      {Format::Tq3_1s, {0x24, 0x49, 0x92}},  // code 4
      {Format::Tq4_1s, {0x88}},              // code 8: zero is the middle boundary
      {Format::Tq6_1s, {0x20, 0x08, 0x82}},  // code 32
      {Format::Tq8_1s, {0x80}},              // code 128
  };
  for (const auto& c : cases) {
    const auto bytes = TurboQuantWeightBlockCodec(c.format).quantize_row(zeros);
    ASSERT_TRUE(bytes.has_value());
    // Both half-float scales are zero; the subtraction of 4 below makes the pattern start at the
    // first code byte.
    std::vector<uint8_t> expected = {0, 0, 0, 0};
    while (expected.size() < c.format.block_bytes()) {
      expected.push_back(c.code_pattern[(expected.size() - 4) % c.code_pattern.size()]);
    }
    EXPECT_EQ(*bytes, expected) << c.format.debug();
  }
}

TEST(TurboQuantCodec, ZeroHalfGetsZeroScale) {
  std::mt19937_64 rng(5);
  std::normal_distribution<float> normal;
  std::array<float, 32> v{};
  // Values 0 to 15 stay zero, and each half of a block has its own scale, so just the first scale
  // should vanish.
  for (size_t j = 16; j < 32; ++j) v[j] = normal(rng);
  // The middle code of each format, 1 << (bits - 1), in kFormats order.
  const uint8_t zero_code[] = {4, 8, 32, 128};
  for (size_t fi = 0; fi < 4; ++fi) {
    std::vector<uint8_t> out(kFormats[fi].block_bytes());
    detail::encode_rotated_block(kFormats[fi], v.data(), out.data());
    EXPECT_EQ(out[0] | out[1] << 8, 0) << kFormats[fi].debug();
    const float d1 = zov_numeric::f16_bits_to_f32(static_cast<uint16_t>(out[2] | out[3] << 8));
    EXPECT_GT(d1, 0.0f) << kFormats[fi].debug();
    // Codes of the zero half, read as bits 0..16*bits of the code bytes.
    const uint32_t bits = kFormats[fi].bits_per_value();
    for (uint32_t j = 0; j < 16; ++j) {
      uint32_t q = 0;
      // Rebuilds code j bit by bit because codes can straddle bytes. With 6 bits, code 1 covers
      // bits 6 to 11: two from the first code byte and four from the second.
      for (uint32_t k = 0; k < bits; ++k) q |= ((out[4 + (j * bits + k) / 8] >> ((j * bits + k) % 8)) & 1u) << k;
      EXPECT_EQ(q, zero_code[fi]) << kFormats[fi].debug() << " value " << j;
    }
  }
}

TEST(TurboQuantCodec, Tq8RoundsHalvesAwayFromZero) {
  // Rotated values with a maximum of 127 give scale 1 exactly.
  std::array<float, 32> v{};
  const float values[] = {127.0f, 2.5f, -2.5f, -127.0f, 0.5f, -0.5f, 1.4999999f, -126.5f};
  // The code is 128 plus the rounded value: 2.5 becomes 3 and 131, where rounding to even would
  // give 130, and -126.5 becomes -127 and 1.
  const uint8_t codes[] = {255, 131, 125, 1, 129, 127, 129, 1};
  std::copy(std::begin(values), std::end(values), v.begin());
  std::vector<uint8_t> out(36);
  detail::encode_rotated_block(Format::Tq8_1s, v.data(), out.data());
  EXPECT_EQ(out[0] | out[1] << 8, 0x3C00);  // 1.0
  EXPECT_EQ(out[2] | out[3] << 8, 0);
  for (size_t j = 0; j < std::size(codes); ++j) EXPECT_EQ(out[4 + j], codes[j]) << values[j];
  // Rounded values lie between -127 and 127, so code 0 does not occur.
  for (size_t j = 0; j < 32; ++j) EXPECT_NE(out[4 + j], 0) << j;
}

TEST(TurboQuantCodec, RowWidths) {
  const std::vector<float> row(96, 0.25f);
  for (const Format f : kFormats) {
    const TurboQuantWeightBlockCodec codec(f);
    // Width 0 is accepted and gives an empty result, not an error.
    for (size_t width : {0, 32, 64, 96}) {
      const auto bytes = codec.quantize_row(std::span(row).first(width));
      ASSERT_TRUE(bytes.has_value()) << width;
      EXPECT_EQ(bytes->size(), width / 32 * f.block_bytes());
    }
    for (size_t width : {1, 31, 33, 65}) {
      const auto bytes = codec.quantize_row(std::span(row).first(width));
      ASSERT_FALSE(bytes.has_value());
      EXPECT_EQ(bytes.error().what(), fmt::format("expected row width multiple of 32, got {}", width));
    }
  }
  EXPECT_EQ(TurboQuantWeightBlockCodec(Format::Tq3_1s).quantize_row(std::span(row).first(64))->size(), 32u);
  EXPECT_EQ(TurboQuantWeightBlockCodec(Format::Tq8_1s).quantize_row(std::span(row).first(64))->size(), 72u);
}

}  // namespace
}  // namespace vorel_core::text::turboquant
