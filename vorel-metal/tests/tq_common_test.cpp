/*
 * Checks the host-compiled TurboQuant kernel helpers against references that reach the same values
 * by another route: the CPU codec, a bit-by-bit code reader, f64 arithmetic and half products
 * written by a Python script. A block holds two little-endian fp16 scales followed by 32 packed
 * codes, and the dequantisers decode one half of 16 values per call, chosen by `il`, with that
 * half's scale. The tests share no state, and those that need random input seed their own
 * generator. Most comparisons are exact; tolerances appear only where a rotation or a quantisation
 * is undone.
 */
#include "vorel-metal/src/model/metal/tq_common.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <array>
#include <cstring>
#include <cmath>
#include <random>
#include <vector>

#include "vorel-core/src/text/turboquant.h"
#include "vorel-core/tests/reference_runner.h"
#include "vorel-metal/tests/tq_reference.h"

namespace zov_kernels_host {
namespace {

namespace tq = vorel_core::text::turboquant;
using Format = tq::TurboQuantWeightFormat;

// Code j of a block read straight from the bit layout (byte j for TQ8).
using vorel_metal::model::tq_reference::code_at;

// Keeps the low eight bits of each draw and advances the caller's generator by n, so adding or
// reordering calls changes the data of all later ones.
std::vector<uint8_t> random_bytes(std::mt19937_64& rng, size_t n) {
  std::vector<uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

// The inverse is run on the output of the forward rotation, so both directions are compared on
// matching input. memcmp compares the bits, so even a zero of the other sign counts as a
// difference.
TEST(TqCommon, RotationMatchesCpuCodecBitForBit) {
  std::mt19937_64 rng(11);
  std::normal_distribution<float> normal;
  // At 1.2 degrees of freedom the variance is infinite, so some blocks have one value that dwarfs
  // the rest, where the order of the additions shows in the rounding.
  std::student_t_distribution<float> heavy(1.2f);
  for (int trial = 0; trial < 200; ++trial) {
    std::array<float, 32> x;
    for (float& e : x) e = trial % 2 ? heavy(rng) : normal(rng);
    auto gpu = x, cpu = x;
    tq1s_rotate_activation(gpu.data());
    tq::tq_rht_forward(cpu.data());
    EXPECT_EQ(std::memcmp(gpu.data(), cpu.data(), sizeof gpu), 0) << trial;
    tq1s_inverse_block_value(gpu.data());
    tq::tq_rht_inverse(cpu.data());
    EXPECT_EQ(std::memcmp(gpu.data(), cpu.data(), sizeof gpu), 0) << trial;
    // Round trip: a few rounding errors of the block's largest magnitude per value.
    float largest = 0;
    // Each output mixes all 32 inputs, so a small value beside a large one inherits the large
    // one's rounding error. A block whose largest magnitude is 100 therefore gets a tolerance of
    // 4e-4 for every value.
    for (float e : x) largest = std::max(largest, std::fabs(e));
    for (size_t i = 0; i < 32; ++i) EXPECT_NEAR(gpu[i], x[i], 4e-6f * largest);
  }
  // A unit at position 0 reaches all 32 outputs with the same weight and a plus sign, which fixes
  // both the normalisation and the sign applied to that position.
  std::array<float, 32> impulse{};
  impulse[0] = 1.0f;
  tq1s_rotate_activation(impulse.data());
  for (float v : impulse) EXPECT_EQ(v, tq1s_inv_sqrt32);
}

// Both the single-code and the whole-block unpackers must agree with the bit reader. Codes may
// straddle bytes: TQ3 code 2 takes bits 6 to 8, and TQ6 code 1 takes bits 6 to 11, so each spans
// bytes 0 and 1.
TEST(TqCommon, UnpackMatchesBitLayout) {
  std::mt19937_64 rng(12);
  for (int trial = 0; trial < 100; ++trial) {
    const auto q3 = random_bytes(rng, 12);
    const auto q6 = random_bytes(rng, 24);
    uint8_t block3[32], block6[32];
    tq3_unpack_block(q3.data(), block3);
    tq6_unpack_block(q6.data(), block6);
    for (uint32_t j = 0; j < 32; ++j) {
      EXPECT_EQ(tq3_unpack_idx(q3.data(), j), code_at(q3.data(), 3, j)) << j;
      EXPECT_EQ(block3[j], code_at(q3.data(), 3, j)) << j;
      EXPECT_EQ(tq6_unpack_idx(q6.data(), j), code_at(q6.data(), 6, j)) << j;
      EXPECT_EQ(block6[j], code_at(q6.data(), 6, j)) << j;
    }
  }
}

TEST(TqCommon, Dequant4x4Family) {
  std::mt19937_64 rng(13);
  std::uniform_real_distribution<float> scale(-3.0f, 3.0f);
  using Fn = void (*)(const uint8_t*, Half, Half, uint32_t, TqFloat4x4&);
  // Reference value of code q, before the scale.
  const float fp4[16] = {0.25f, 0.375f, 0.5f,  0.75f,  1.0f,  1.5f,  2.0f,  3.0f,
                         -0.25f, -0.375f, -0.5f, -0.75f, -1.0f, -1.5f, -2.0f, -3.0f};
  // `level` receives the fp4 table as an argument because a lambda that captured it could not
  // convert to a plain function pointer.
  struct Case {
    const char* name;
    Fn fn;
    uint32_t bits;
    float (*level)(uint32_t q, const float* fp4);
  };
  const Case cases[] = {
      {"tq3", tq3_1s_rotated_dequant_4x4, 3, [](uint32_t q, const float*) { return tq3_centroids[q]; }},
      {"tq4", tq4_1s_rotated_dequant_4x4, 4, [](uint32_t q, const float*) { return tq4_centroids[q]; }},
      {"tq6", tq6_1s_rotated_dequant_4x4, 6, [](uint32_t q, const float*) { return tq6_centroids[q]; }},
      {"tq8", tq8_1s_rotated_dequant_4x4, 8, [](uint32_t q, const float*) { return float(int(q) - 128); }},
      {"fp4", tq4_1s_rotated_dequant_4x4_fp4_sim, 4, [](uint32_t q, const float* t) { return t[q]; }},
      {"fake_i4", tq4_1s_rotated_dequant_4x4_fake_i4, 4, [](uint32_t q, const float*) { return float(int(q) - 8) / 8; }},
  };
  for (const auto& c : cases) {
    for (int trial = 0; trial < 50; ++trial) {
      // 32 codes of `bits` bits fill 4 * bits bytes, for example 24 for TQ6.
      const auto qs = random_bytes(rng, 4 * c.bits);
      const Half d[2] = {Half(scale(rng)), Half(scale(rng))};
      for (uint32_t il = 0; il < 2; ++il) {
        TqFloat4x4 reg;
        c.fn(qs.data(), d[0], d[1], il, reg);
        for (uint32_t i = 0; i < 4; ++i) {
          for (uint32_t k = 0; k < 4; ++k) {
            // The registers are filled row by row: half 1, row 2, column 3 is value 16 + 8 + 3 =
            // 27 of the block.
            const uint32_t j = il * 16 + 4 * i + k;
            // A binary32 level times an fp16 scale is exact in f64, so the cast rounds once, as a
            // single f32 multiplication does, and equality can be demanded.
            const double want = double{c.level(code_at(qs.data(), c.bits, j), fp4)} * double{d[il].to_f32()};
            EXPECT_EQ(reg[i][k], static_cast<float>(want)) << c.name << " value " << j;
          }
        }
      }
    }
  }
  for (uint32_t q = 0; q < 16; ++q) EXPECT_EQ(tq4_fp4_e2m1_sim_value(q), fp4[q]) << q;
  // Code 128 is the zero of TQ8, so code 1 at scale 0.5 gives (1 - 128) * 0.5 = -63.5. The range
  // is one step longer on the negative side: code 0 decodes to -128, while 255 reaches only 127.
  EXPECT_EQ(tq8_dequant_value(128, 3.0f), 0.0f);
  EXPECT_EQ(tq8_dequant_value(1, 0.5f), -63.5f);
  EXPECT_EQ(tq8_dequant_value(255, 0.5f), 63.5f);
  EXPECT_EQ(tq8_dequant_value(0, 1.0f), -128.0f);
}

TEST(TqCommon, PackedTq4BlockMatchesSplitForm) {
  std::mt19937_64 rng(14);
  for (int trial = 0; trial < 50; ++trial) {
    const auto block = random_bytes(rng, 20);
    // The mask clears the sign and the lowest exponent bit, so the exponent can never be all ones,
    // which would mean infinity or NaN: 0xfe00 becomes 0x7a00.
    const Half d0 = Half::from_bits(static_cast<uint16_t>(block[0] | block[1] << 8) & 0x7bffu);
    const Half d1 = Half::from_bits(static_cast<uint16_t>(block[2] | block[3] << 8) & 0x7bffu);
    auto fixed = block;  // finite scales, so that equality is meaningful
    // The mask leaves the low byte of each scale as it was, so only bytes 1 and 3 need rewriting
    // for the packed block to carry the same scales as d0 and d1.
    fixed[1] = static_cast<uint8_t>(d0.bits >> 8);
    fixed[3] = static_cast<uint8_t>(d1.bits >> 8);
    for (uint32_t il = 0; il < 2; ++il) {
      TqFloat4x4 packed, split;
      tq4_1s_rotated_dequant_4x4_packed(fixed.data(), il, packed);
      tq4_1s_rotated_dequant_4x4(fixed.data() + 4, d0, d1, il, split);
      EXPECT_EQ(packed, split);
    }
  }
}

TEST(TqCommon, HalfDequantMatchesNumpyFloat16) {
  // Scales from subnormal to large, both signs; every code appears in each half.
  std::vector<uint16_t> scales = {0x0001, 0x03ff, 0x0400, 0x1234, 0x2e66, 0x3c00, 0x3c01, 0x4d00, 0x7000, 0x7bff};
  // The size is taken before the loop because the loop appends to the same vector and would
  // otherwise never end.
  const size_t n = scales.size();
  for (size_t i = 0; i < n; ++i) scales.push_back(static_cast<uint16_t>(scales[i] | 0x8000u));
  zov_test::ScratchDir dir("tq-half");
  zov_test::write_file(dir / "scales.u16", scales);
  ASSERT_TRUE(zov_test::run_reference("vorel-core/tests/tq_reference.py",
                                      fmt::format("halfprod '{}' '{}'", (dir / "scales.u16").string(),
                                                  (dir / "products.u16").string())));
  const auto products = zov_test::read_file<uint16_t>(dir / "products.u16");
  // The products are indexed as 16 per scale, in the order of `scales`; a short file must stop the
  // test before it is read past its end.
  ASSERT_EQ(products.size(), 16 * scales.size());
  uint8_t qs[16];
  // Even values count up and odd values count down: byte 3 is 0xc3, giving value 6 code 3 and
  // value 7 code 12. Values 0-15 thus use codes 0-7 and 15-8, and values 16-31 use 8-15 and 7-0.
  for (uint32_t j = 0; j < 32; j += 2) qs[j / 2] = static_cast<uint8_t>((j / 2) | (15 - j / 2) << 4);
  for (size_t s = 0; s < scales.size(); ++s) {
    const Half d = Half::from_bits(scales[s]);
    for (uint32_t il = 0; il < 2; ++il) {
      TqHalf4x4 reg;
      tq4_1s_rotated_dequant_4x4_half(qs, il ? Half() : d, il ? d : Half(), il, reg);
      for (uint32_t i = 0; i < 4; ++i) {
        for (uint32_t k = 0; k < 4; ++k) {
          const uint32_t j = il * 16 + 4 * i + k;
          const uint32_t q = j % 2 ? 15 - j / 2 : j / 2;
          EXPECT_EQ(reg[i][k].bits, products[16 * s + q]) << "scale " << scales[s] << " code " << q;
        }
      }
    }
  }
}

TEST(TqCommon, ChooseIndexAgreesWithCpuBinSearch) {
  std::vector<float> probes = {-INFINITY, -1e30f, -0.0f, 0.0f, 1e30f, INFINITY};
  // Each boundary is probed together with its two neighbouring floats, because a value equal to a
  // boundary belongs to the bin above it.
  for (float b : tq6_boundaries) {
    probes.push_back(b);
    probes.push_back(std::nextafter(b, -INFINITY));
    probes.push_back(std::nextafter(b, INFINITY));
  }
  std::mt19937_64 rng(15);
  std::normal_distribution<float> normal(0.0f, 2.0f);
  for (int i = 0; i < 5000; ++i) probes.push_back(normal(rng));
  // Multiples of 1/16 and their neighbours, tiny and huge magnitudes of both signs.
  for (float u : {1e-30f, -1e-30f, 1e-45f, -1e-45f, 3.4e38f, -3.4e38f}) probes.push_back(u);
  for (int c = -70; c <= 70; ++c) {
    const float edge = static_cast<float>(c) / 16.0f;
    for (float u : {edge, std::nextafter(edge, -INFINITY), std::nextafter(edge, INFINITY)}) probes.push_back(u);
  }
  for (float u : probes) {
    uint32_t count = 0;
    for (float b : tq6_boundaries) count += b <= u;
    EXPECT_EQ(tq6_choose_index(u), count) << u;
    EXPECT_EQ(tq6_choose_index(u), tq::detail::tq6_bin(u)) << u;
  }
  // NaN joins after the scalar loop, so it is never put to `tq6_bin`; its code is fixed at 0 here
  // and the eight-lane form must then agree.
  probes.push_back(std::nanf(""));
  EXPECT_EQ(tq6_choose_index(std::nanf("")), 0u);
  for (size_t i = 0; i < probes.size(); i += 8) {
    alignas(32) float u[8], centroid[8];
    alignas(32) int32_t got[8];
    // The last batch is filled up by repeating the final probe, so no lane reads past the vector.
    for (size_t k = 0; k < 8; ++k) u[k] = probes[std::min(i + k, probes.size() - 1)];
    __m256 c;
    // The call also writes the chosen centroids to `c`, so `c` may be stored only after it.
    _mm256_store_si256(reinterpret_cast<__m256i*>(got), tq6_choose_index_x8(_mm256_load_ps(u), c));
    _mm256_store_ps(centroid, c);
    for (size_t k = 0; k < 8; ++k) {
      EXPECT_EQ(static_cast<uint32_t>(got[k]), tq6_choose_index(u[k])) << u[k];
      EXPECT_EQ(std::bit_cast<uint32_t>(centroid[k]), std::bit_cast<uint32_t>(tq6_centroids[tq6_choose_index(u[k])])) << u[k];
    }
  }
  // Zero is itself a boundary and counts, which gives 32; 0.06641016 has one more boundary at or
  // below it.
  EXPECT_EQ(tq6_choose_index(0.0f), 32u);
  EXPECT_EQ(tq6_choose_index(0.06641016f), 33u);
}

TEST(TqCommon, Tq6ProductTable) {
  for (uint32_t w = 0; w < 64; ++w) {
    for (uint32_t a = 0; a < 64; ++a) {
      // The f64 product of two binary32 values is exact; rounding it once gives the binary32 product.
      const float want = static_cast<float>(double{tq6_centroids[w]} * double{tq6_centroids[a]});
      // The weight code selects the row of 64 and the activation code the column: w = 2, a = 5
      // reads entry 133. ASSERT ends the test at the first mismatch instead of reporting up to
      // 4096.
      ASSERT_EQ(tq6x6_lut[w * 64 + a], want) << w << " " << a;
    }
  }
}

// Relative RMS error of encode, 4x4 dequantisation and inverse rotation on Gaussian rows.
// Bounds: the rotation keeps the rows Gaussian, and quantising with the half's own RMS as scale
// gives about the Lloyd-Max distortion of the codebook for N(0,1): relative RMS 0.188, 0.0975 and
// 0.0254 for TQ3, TQ4 and TQ6 (numeric integration over the listed tables). The encoder keeps the
// best of nine multipliers (1.0 among them) and refines the scale for the 16 samples, so it stays
// below those figures (measured 0.150, 0.073, 0.019); fp16 scale rounding adds at most 2^-11
// relative. TQ8 is uniform with step max|v|/127 over 16 values (max about 1.8 sigma): RMS
// step/sqrt(12) is about 0.004 relative (measured 0.0047); bound 0.006.
TEST(TqCommon, RoundTripErrorOnGaussianRows) {
  using Dequant = void (*)(const uint8_t*, Half, Half, uint32_t, TqFloat4x4&);
  struct Case {
    Format format;
    Dequant dequant;
    double bound;
  };
  const Case cases[] = {{Format::Tq3_1s, tq3_1s_rotated_dequant_4x4, 0.188},
                        {Format::Tq4_1s, tq4_1s_rotated_dequant_4x4, 0.0975},
                        {Format::Tq6_1s, tq6_1s_rotated_dequant_4x4, 0.0254},
                        {Format::Tq8_1s, tq8_1s_rotated_dequant_4x4, 0.006}};
  // One generator runs through all formats, so reordering the cases changes the rows each of them
  // sees.
  std::mt19937_64 rng(16);
  std::normal_distribution<float> normal;
  std::vector<float> row(4096);
  for (const auto& c : cases) {
    const tq::TurboQuantWeightBlockCodec codec(c.format);
    double err2 = 0, ref2 = 0;
    for (int r = 0; r < 16; ++r) {
      // Rows alternate between a large and a small spread to exercise the scales; dividing the
      // squares by sigma^2 below lets both kinds weigh equally in the result.
      const float sigma = r % 2 ? 0.03f : 2.0f;
      for (float& x : row) x = sigma * normal(rng);
      const auto bytes = codec.quantize_row(row);
      ASSERT_TRUE(bytes.has_value());
      for (size_t b = 0; b < row.size() / 32; ++b) {
        const uint8_t* block = bytes->data() + b * c.format.block_bytes();
        const Half d0 = Half::from_bits(static_cast<uint16_t>(block[0] | block[1] << 8));
        const Half d1 = Half::from_bits(static_cast<uint16_t>(block[2] | block[3] << 8));
        float v[32];
        for (uint32_t il = 0; il < 2; ++il) {
          TqFloat4x4 reg;
          c.dequant(block + 4, d0, d1, il, reg);
          for (uint32_t i = 0; i < 16; ++i) v[il * 16 + i] = reg[i / 4][i % 4];
        }
        // The inverse rotation mixes all 32 values, so both halves must be decoded, each with its
        // own scale, before it runs.
        tq1s_inverse_block_value(v);
        for (size_t j = 0; j < 32; ++j) {
          const double x = row[32 * b + j];
          err2 += (v[j] - x) * (v[j] - x) / (sigma * sigma);
          ref2 += x * x / (sigma * sigma);
        }
      }
    }
    const double rel = std::sqrt(err2 / ref2);
    EXPECT_LT(rel, c.bound) << c.format.debug();
    // EXPECT_LT does not end the test, so the measured error reaches the report even when the
    // bound is missed.
    RecordProperty(std::string(c.format.debug()), std::to_string(rel));
  }
}

}  // namespace
}  // namespace zov_kernels_host
