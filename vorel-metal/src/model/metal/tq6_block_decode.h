// TQ6 block decoding with AVX2, shared by the projection kernels: the 32 codes of a block unpacked
// to bytes by two shuffles, and their centroids looked up by byte shuffles, four vectors of eight
// values in value order (vector k holds values 8k .. 8k + 7). Exact: every value is the table
// entry itself. Header only, compiled into each kernel build's namespace.
#pragma once

#include "platform/metal/src/kernel.h"
#include "vorel-metal/src/model/metal/tq_common.h"

#include <bit>
#include <cstdint>

#include <immintrin.h>

#if !defined(__AVX2__) || !defined(__F16C__)
#error "the TQ6 block decoder uses AVX2 and F16C (x86-64-v3)"
#endif

namespace ZOV_KERNEL_NS {
namespace tq6_decode {

constexpr bool centroids_symmetric() {
  for (size_t i = 0; i < 32; ++i)
    if (tq6_centroids[63 - i] != -tq6_centroids[i]) return false;
  return true;
}
static_assert(centroids_symmetric(), "the lookup reads codes below 32 as negated upper entries");

// Byte p of the f32 bits of tq6_centroids[32 + 16h + i] at b[p][h][i] and b[p][h][16 + i].
struct PlaneTables {
  alignas(32) uint8_t b[4][2][32];
};
constexpr PlaneTables make_plane_tables() {
  PlaneTables t{};
  for (uint32_t p = 0; p < 4; ++p)
    for (uint32_t h = 0; h < 2; ++h)
      for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t bits = std::bit_cast<uint32_t>(tq6_centroids[32 + 16 * h + i]);
        t.b[p][h][i] = t.b[p][h][16 + i] = static_cast<uint8_t>(bits >> (8 * p));
      }
  return t;
}
inline constexpr PlaneTables kPlanes = make_plane_tables();

// Shuffles of the 6-bit unpack. Both 128-bit lanes of the first load hold code bytes 0-15, of the
// second bytes 8-23. The first gives the words of groups 0 and 2 (lane 0) and 1 and 3 (lane 1),
// the second those of groups 4 and 6, 5 and 7. Each 3-byte group at offset o gives the words
// (o, o+1) twice and (o+1, o+2) twice, holding its four codes at bits 0, 6, 4 and 10; a multiply
// moves each code to the top six bits and a shift brings it down.
struct UnpackTables {
  alignas(32) int8_t words[2][32];
  alignas(32) int16_t mult[16];
};
constexpr UnpackTables make_unpack_tables() {
  UnpackTables t{};
  for (int half = 0; half < 2; ++half)
    for (int lane = 0; lane < 2; ++lane)
      for (int g = 0; g < 2; ++g) {
        const int o = 3 * (4 * half + 2 * g + lane) - 8 * half;
        const int bytes[8] = {o, o + 1, o, o + 1, o + 1, o + 2, o + 1, o + 2};
        for (int i = 0; i < 8; ++i) t.words[half][16 * lane + 8 * g + i] = static_cast<int8_t>(bytes[i]);
      }
  constexpr int kShift[4] = {10, 4, 6, 0};
  for (int i = 0; i < 16; ++i) t.mult[i] = static_cast<int16_t>(1 << kShift[i % 4]);
  return t;
}
inline constexpr UnpackTables kUnpack = make_unpack_tables();

// The 32 codes of a block from its 24 code bytes, one per byte, in the order the lookup turns into
// value order: lane 0 holds codes 0-3, 8-11, 16-19, 24-27 and lane 1 codes 4-7, 12-15, 20-23, 28-31.
inline __m256i unpack_codes(const uint8_t* qs) {
  const __m256i raw_lo = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(qs)));
  const __m256i raw_hi = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(qs + 8)));
  const __m256i mult = _mm256_load_si256(reinterpret_cast<const __m256i*>(kUnpack.mult));
  __m256i lo = _mm256_shuffle_epi8(raw_lo, _mm256_load_si256(reinterpret_cast<const __m256i*>(kUnpack.words[0])));
  __m256i hi = _mm256_shuffle_epi8(raw_hi, _mm256_load_si256(reinterpret_cast<const __m256i*>(kUnpack.words[1])));
  lo = _mm256_srli_epi16(_mm256_mullo_epi16(lo, mult), 10);
  hi = _mm256_srli_epi16(_mm256_mullo_epi16(hi, mult), 10);
  return _mm256_packus_epi16(lo, hi);
}

struct Centroids {
  __m256 v[4];  // values 8k .. 8k + 7 in v[k]
};

// tq6_centroids[code] for the codes of unpack_codes. With t = code - 32 (a signed byte), codes
// below 32 have the sign bit of t set and read the upper entry 63 - code = 32 + ~t, negated; each
// byte plane of the upper 32 entries is two 16-entry shuffles and a blend on index bit 4, and
// byte interleaves put the planes together.
inline Centroids lookup_centroids(__m256i codes) {
  const __m256i t = _mm256_sub_epi8(codes, _mm256_set1_epi8(32));
  const __m256i idx = _mm256_xor_si256(t, _mm256_cmpgt_epi8(_mm256_setzero_si256(), t));
  const __m256i bit4 = _mm256_slli_epi16(idx, 3);
  __m256i plane[4];
  for (int p = 0; p < 4; ++p) {
    const __m256i t0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(kPlanes.b[p][0]));
    const __m256i t1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(kPlanes.b[p][1]));
    plane[p] = _mm256_blendv_epi8(_mm256_shuffle_epi8(t0, idx), _mm256_shuffle_epi8(t1, idx), bit4);
  }
  plane[3] = _mm256_xor_si256(plane[3], _mm256_and_si256(t, _mm256_set1_epi8(static_cast<char>(0x80))));
  const __m256i l01 = _mm256_unpacklo_epi8(plane[0], plane[1]), h01 = _mm256_unpackhi_epi8(plane[0], plane[1]);
  const __m256i l23 = _mm256_unpacklo_epi8(plane[2], plane[3]), h23 = _mm256_unpackhi_epi8(plane[2], plane[3]);
  return {{_mm256_castsi256_ps(_mm256_unpacklo_epi16(l01, l23)), _mm256_castsi256_ps(_mm256_unpackhi_epi16(l01, l23)),
           _mm256_castsi256_ps(_mm256_unpacklo_epi16(h01, h23)), _mm256_castsi256_ps(_mm256_unpackhi_epi16(h01, h23))}};
}

inline Centroids block_centroids(const uint8_t* qs) { return lookup_centroids(unpack_codes(qs)); }

// Lane 0 of simd_sum_det over 32 lanes held as four vectors in value order (lanes.h).
inline float butterfly_lane0(const __m256 (&x)[4]) { return lanes_detail::butterfly_m256(x, lanes_detail::AddF32{}); }

}  // namespace tq6_decode
}  // namespace ZOV_KERNEL_NS
