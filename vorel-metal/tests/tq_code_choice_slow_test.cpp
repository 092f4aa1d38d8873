// The eight-lane TQ6 code choice against the bin definition (the count of boundaries at or below
// the value) for every one of the 2^32 float bit patterns.
#include "vorel-metal/src/model/metal/tq_common.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

namespace zov_kernels_host {
namespace {

// Checks the eight patterns from `first` on against `expected`: code and centroid bits.
void expect_lanes(uint32_t first, __m256i code, __m256 centroid, const uint32_t (&expected)[8], uint64_t& faults) {
  alignas(32) uint32_t got[8], c[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(got), code);
  _mm256_store_ps(reinterpret_cast<float*>(c), centroid);
  for (uint32_t i = 0; i < 8; ++i) {
    const bool ok = got[i] == expected[i] && c[i] == std::bit_cast<uint32_t>(tq6_centroids[expected[i]]);
    if (!ok && ++faults <= 20)
      ADD_FAILURE() << "bits 0x" << std::hex << first + i << " (" << std::bit_cast<float>(first + i) << "): code "
                    << std::dec << got[i] << " centroid " << std::bit_cast<float>(c[i]) << ", want " << expected[i];
  }
}

TEST(TqCodeChoice, EveryFloatGetsTheCodeOfTheBinSearch) {
  uint64_t faults = 0;
  for (uint32_t sign : {0u, 1u}) {
    // Walking the magnitudes upwards, `passed` counts the positive boundaries p_k = b_{32+k} at or
    // below (sign 0) or strictly below (sign 1) the magnitude.
    uint32_t passed = 0;
    for (uint64_t m = 0; m < (uint64_t{1} << 31); m += 8) {
      const uint32_t first = sign << 31 | static_cast<uint32_t>(m);
      uint32_t expected[8];
      for (uint32_t i = 0; i < 8; ++i) {
        const uint32_t bits = static_cast<uint32_t>(m) + i;
        const float a = std::bit_cast<float>(bits);
        if (bits > 0x7f800000u) {
          expected[i] = 0;  // NaN
          continue;
        }
        while (passed < 31 && (sign ? tq6_boundaries[32 + passed] < a : tq6_boundaries[32 + passed] <= a)) ++passed;
        // -0 is at or above b_31 = 0, as +0 is.
        expected[i] = sign == 0 || bits == 0 ? 32 + passed : 31 - passed;
      }
      __m256 centroid;
      const __m256i code = tq6_choose_index_x8(
          _mm256_castsi256_ps(_mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(first)),
                                               _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7))),
          centroid);
      expect_lanes(first, code, centroid, expected, faults);
    }
  }
  EXPECT_EQ(faults, 0u);
  // The walk's reference itself, at a few points of the binary search.
  for (float u : {0.0f, -0.0f, 0.06641016f, -0.06641016f, 3.487626f, 1e30f, -1e30f})
    EXPECT_EQ(_mm256_extract_epi32(tq6_choose_index_x8(_mm256_set1_ps(u)), 0), static_cast<int>(tq6_choose_index(u)))
        << u;
}

}  // namespace
}  // namespace zov_kernels_host
