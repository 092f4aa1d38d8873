// Integer dot products of TQ6 weight rows, for the fast build's one-row kernels. A weight block's
// 32 centroids become 16-bit integers (units of 1 / kWeightUnit) by byte-plane lookups, the
// activation row is turned into 16-bit integers once per call, and vpmaddwd forms the products:
// per block two multiply-adds, one conversion and one fused multiply-add with the block's scales.
//
// Accuracy (centroid units, |c| <= 3.74): a weight centroid is within 0.5 / 8192 (6.1e-5) of its
// f32 value (the table holds round(c * 8192 - 0.5) and the half unit is added back through the
// activation's half sums); a TQ6 activation centroid within 0.5 / 4544 (1.1e-4); an f32 activation
// value within 1 / 34000 of the largest magnitude of its half block. Four products of a lane stay
// inside int32 (4 * 30636 * 17000 < 2^31). Header only, compiled into each kernel build's
// namespace; only the fast build calls it.
#pragma once

#include "platform/metal/src/kernel.h"
#include "vorel-metal/src/model/metal/tq_common.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include <immintrin.h>

#if !defined(__AVX2__) || !defined(__F16C__)
#error "the TQ6 integer dot uses AVX2 and F16C (x86-64-v3)"
#endif

namespace ZOV_KERNEL_NS {
namespace tq6_int {

inline constexpr float kWeightUnit = 8192.0f;
inline constexpr float kCodeUnit = 4544.0f;          // TQ6 activation centroids
inline constexpr float kValueLimit = 17000.0f;       // largest |f32 activation| after scaling

// Code bytes of a block in group order: dword g of lane l is group 4 l + g, byte k code
// 16 l + 4 g + k. Lane 0 thus holds values 0-15 (scale d0), lane 1 values 16-31.
// Byte position p holds value kByteValue[p].
struct Layout {
  int8_t shuffle_narrow[32];  // lane 0 from bytes 0-15, lane 1 from bytes 8-23
  int8_t shuffle_wide[32];    // one load from qs - 4: lane 0 bytes -4..11, lane 1 bytes 12..27
  uint8_t byte_value[32];
};
constexpr Layout make_layout() {
  Layout t{};
  for (int lane = 0; lane < 2; ++lane)
    for (int g = 0; g < 4; ++g) {
      for (int i = 0; i < 4; ++i) {
        const int from = 3 * g + (i == 0 ? 0 : i == 3 ? 2 : 1);  // bytes b0, b1, b1, b2 of the group
        t.shuffle_narrow[16 * lane + 4 * g + i] = static_cast<int8_t>(from + (lane ? 4 : 0));
        t.shuffle_wide[16 * lane + 4 * g + i] = static_cast<int8_t>(from + (lane ? 0 : 4));
        t.byte_value[16 * lane + 4 * g + i] = static_cast<uint8_t>(16 * lane + 4 * g + i);
      }
    }
  return t;
}
alignas(32) inline constexpr Layout kLayout = make_layout();

// The 16-bit words of a block: words[0..15] = unpacklo of the byte planes (bytes 0-7 of each lane),
// words[16..31] = unpackhi (bytes 8-15). Word position w holds value kWordValue[w].
struct WordOrder {
  uint8_t word_value[32];
};
constexpr WordOrder make_word_order() {
  WordOrder o{};
  for (int w = 0; w < 32; ++w) {
    const int half = w / 16, lane = (w % 16) / 8, q = w % 8 + 8 * half;
    o.word_value[w] = kLayout.byte_value[16 * lane + q];
  }
  return o;
}
inline constexpr WordOrder kWordOrder = make_word_order();

// Low and high bytes of round(c * unit - bias) for the 32 magnitudes c = tq6_centroids[32 + i],
// each 16-entry half duplicated into both lanes.
struct PlaneTables {
  alignas(32) uint8_t lo[2][32];
  alignas(32) uint8_t hi[2][32];
};
constexpr int32_t round_to_int(double v) { return static_cast<int32_t>(v < 0 ? v - 0.5 : v + 0.5); }
constexpr PlaneTables make_planes(double unit, double bias) {
  PlaneTables t{};
  for (int h = 0; h < 2; ++h)
    for (int i = 0; i < 16; ++i) {
      const int32_t m = round_to_int(static_cast<double>(tq6_centroids[32 + 16 * h + i]) * unit - bias);
      t.lo[h][i] = t.lo[h][16 + i] = static_cast<uint8_t>(m & 0xff);
      t.hi[h][i] = t.hi[h][16 + i] = static_cast<uint8_t>(m >> 8);
    }
  return t;
}
// Weights: m = round(c 8192 - 1/2); code c < 32 gives ~m = -m - 1, so every value is its centroid
// minus half a unit, to within half a unit.
inline constexpr PlaneTables kWeightPlanes = make_planes(kWeightUnit, 0.5);
inline constexpr PlaneTables kCodePlanes = make_planes(kCodeUnit, 0.0);

constexpr bool centroids_symmetric() {
  for (size_t i = 0; i < 32; ++i)
    if (tq6_centroids[63 - i] != -tq6_centroids[i]) return false;
  return true;
}
static_assert(centroids_symmetric(), "the lookup reads codes below 32 as negated upper entries");
static_assert(round_to_int(3.7397132 * 8192.0) * 4.0 * 17000.0 < 2147483648.0, "four products fit in int32");

// The 32 codes of a block (24 bytes at qs) in group order. Wide reads the 32 bytes from qs - 4.
template <bool Wide>
[[gnu::always_inline]] inline __m256i group_codes(const uint8_t* qs) {
  __m256i raw;
  if constexpr (Wide) {
    raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qs - 4));
  } else {
    raw = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(qs + 8), reinterpret_cast<const __m128i*>(qs));
  }
  const __m256i d = _mm256_shuffle_epi8(
      raw, _mm256_load_si256(reinterpret_cast<const __m256i*>(Wide ? kLayout.shuffle_wide : kLayout.shuffle_narrow)));
  // Per dword b0 b1 b1 b2: the low word holds codes 0 (bits 0-5) and 1 (6-11), the high word codes
  // 2 (4-9) and 3 (10-15). The high word shifted down by 4 holds its two codes as the low one does;
  // each word's low byte is then taken as it is and its high byte from the word shifted up by 2.
  // Shifts and blends only: the multiply ports stay free for the products.
  const __m256i pair = _mm256_blend_epi16(d, _mm256_srli_epi16(d, 4), 0xAA);
  const __m256i bytes = _mm256_blendv_epi8(pair, _mm256_slli_epi16(pair, 2), _mm256_set1_epi16(static_cast<int16_t>(0xFF00)));
  return _mm256_and_si256(bytes, _mm256_set1_epi8(63));
}

struct Words {
  __m256i a, b;  // word positions 0-15 and 16-31
};

// Centroid integers of a block's codes: the low and high byte planes of the magnitude, looked up
// by two shuffles each on index |code - 31.5| - 0.5, inverted for codes below 32.
[[gnu::always_inline]] inline Words centroid_words(__m256i codes, const PlaneTables& t, __m256i& negative) {
  const __m256i c = _mm256_sub_epi8(codes, _mm256_set1_epi8(32));
  negative = _mm256_cmpgt_epi8(_mm256_setzero_si256(), c);
  const __m256i idx = _mm256_xor_si256(c, negative);
  const __m256i upper = _mm256_cmpgt_epi8(idx, _mm256_set1_epi8(15));
  auto plane = [&](const uint8_t (&tab)[2][32]) {
    const __m256i v = _mm256_blendv_epi8(_mm256_shuffle_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(tab[0])), idx),
                                         _mm256_shuffle_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(tab[1])), idx), upper);
    return _mm256_xor_si256(v, negative);
  };
  const __m256i lo = plane(t.lo), hi = plane(t.hi);
  return {_mm256_unpacklo_epi8(lo, hi), _mm256_unpackhi_epi8(lo, hi)};
}

// One activation row as the dot products read it.
struct Activation {
  std::vector<int16_t> words;  // [N][32] in word order
  std::vector<float> scale;    // [N][2] per half: the factor from integer products to values
  std::vector<float> half;     // [N][2] per half: half the sum of its integers
  void resize(size_t n) {
    words.resize(n * 32);
    scale.assign(n * 2 + 16, 0.0f);
    half.assign(n * 2 + 16, 0.0f);
  }
};

// Per-half sums of a block's integers into act.half[2 b], act.half[2 b + 1].
inline void store_half_sums(Activation& act, size_t b, Words w) {
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i s = _mm256_add_epi32(_mm256_madd_epi16(w.a, ones), _mm256_madd_epi16(w.b, ones));
  alignas(32) int32_t v[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(v), s);
  act.half[2 * b] = 0.5f * static_cast<float>(v[0] + v[1] + v[2] + v[3]);
  act.half[2 * b + 1] = 0.5f * static_cast<float>(v[4] + v[5] + v[6] + v[7]);
}

// A row of TQ6 activation codes and fp16 scales: integers round(c * 4544), scales d / (8192 * 4544).
inline void prepare_codes(Activation& act, const uint16_t* scales, const uint8_t* codes, size_t n) {
  act.resize(n);
  for (size_t b = 0; b < n; ++b) {
    __m256i negative;
    Words w = centroid_words(group_codes<false>(codes + 24 * b), kCodePlanes, negative);
    // ~m + 1 = -m: the exact negation for codes below 32.
    w.a = _mm256_sub_epi16(w.a, _mm256_unpacklo_epi8(negative, negative));
    w.b = _mm256_sub_epi16(w.b, _mm256_unpackhi_epi8(negative, negative));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(act.words.data() + 32 * b), w.a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(act.words.data() + 32 * b + 16), w.b);
    store_half_sums(act, b, w);
    for (int h = 0; h < 2; ++h)
      act.scale[2 * b + h] = _cvtsh_ss(scales[2 * b + h]) * (1.0f / (kWeightUnit * kCodeUnit));
  }
}

// A row of f32 activation values: each half block scaled so that its largest magnitude is 17000.
// A half holding a NaN or an infinity gets a NaN factor, so its outputs are NaN.
inline void prepare_values(Activation& act, const float* x, size_t n) {
  act.resize(n);
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  for (size_t b = 0; b < n; ++b) {
    const float* xb = x + 32 * b;
    __m256 v[4];
    for (int k = 0; k < 4; ++k) v[k] = _mm256_loadu_ps(xb + 8 * k);
    float factor[2];
    __m256i q[4];
    for (int h = 0; h < 2; ++h) {
      const __m256 m8 = _mm256_max_ps(_mm256_and_ps(v[2 * h], abs_mask), _mm256_and_ps(v[2 * h + 1], abs_mask));
      __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(m8), _mm256_extractf128_ps(m8, 1));
      m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
      const float top = _mm_cvtss_f32(_mm_max_ss(m4, _mm_movehdup_ps(m4)));
      const bool finite = std::isfinite(top) &&
                          _mm256_movemask_ps(_mm256_cmp_ps(_mm256_add_ps(v[2 * h], v[2 * h + 1]),
                                                           _mm256_add_ps(v[2 * h], v[2 * h + 1]), _CMP_UNORD_Q)) == 0;
      // A half of tiny values is first multiplied by 2^64, so that 17000 / top stays finite.
      const float pre = top < 0x1p-60f ? 0x1p64f : 1.0f;
      const float up = finite && top > 0.0f ? kValueLimit / (top * pre) : 0.0f;
      factor[h] = !finite ? std::numeric_limits<float>::quiet_NaN() : top > 0.0f ? top / (kValueLimit * kWeightUnit) : 0.0f;
      for (int k = 0; k < 2; ++k) {
        __m256 scaled = _mm256_mul_ps(v[2 * h + k], _mm256_set1_ps(pre));
        __asm__("" : "+x"(scaled));  // not folded into one factor: pre * up may overflow
        q[2 * h + k] = _mm256_cvtps_epi32(_mm256_mul_ps(scaled, _mm256_set1_ps(up)));
      }
    }
    // Word positions 0-15: values 0-7 and 16-23, 16-31: values 8-15 and 24-31.
    const Words w{
        _mm256_packs_epi32(_mm256_permute2x128_si256(q[0], q[2], 0x20), _mm256_permute2x128_si256(q[0], q[2], 0x31)),
        _mm256_packs_epi32(_mm256_permute2x128_si256(q[1], q[3], 0x20), _mm256_permute2x128_si256(q[1], q[3], 0x31))};
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(act.words.data() + 32 * b), w.a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(act.words.data() + 32 * b + 16), w.b);
    store_half_sums(act, b, w);
    act.scale[2 * b] = factor[0];
    act.scale[2 * b + 1] = factor[1];
  }
}

// The integer products of one weight block's codes with the activation words `aw` of the block:
// dwords 0-3 belong to values 0-15, 4-7 to values 16-31.
// The same from the block's codes in group order.
[[gnu::always_inline]] inline __m256i code_products(__m256i codes, const int16_t* aw) {
  __m256i negative;
  const Words w = centroid_words(codes, kWeightPlanes, negative);
  return _mm256_add_epi32(_mm256_madd_epi16(w.a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(aw))),
                          _mm256_madd_epi16(w.b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(aw + 16))));
}
template <bool Wide>
[[gnu::always_inline]] inline __m256i block_products(const uint8_t* qs, const int16_t* aw) {
  return code_products(group_codes<Wide>(qs), aw);
}

// Sum over the blocks of row `w` (n blocks: fp16 scale pairs `scales`, codes at `codes`, which lie
// inside [lo, hi)) of its products with `act`: sum of d_h * factor_h * (integer products + the
// weights' half units).
// Code bytes ahead of the block being decoded that the loop prefetches (2.7 rows of 1024 inputs):
// enough lines in flight per worker to cover the memory latency while eight workers stream
// together, and the next rows of a worker's run in flight when a row ends.
inline constexpr size_t kPrefetchAhead = 2048;

inline float dot(const uint16_t* scales, const uint8_t* codes, size_t n, const Activation& act, const uint8_t* lo,
                 const uint8_t* hi) {
  // The wide load reads 4 bytes on either side of a block: the first and last blocks of the row
  // take the narrow one when the buffer ends there.
  const bool first_wide = codes - lo >= 4, last_wide = hi - (codes + 24 * n) >= 4;
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  __m256 offset = _mm256_setzero_ps();
  const int16_t* aw = act.words.data();
  constexpr size_t kGroup = 64;  // blocks whose scales are formed first
  alignas(32) float s[2 * kGroup];
  for (size_t g0 = 0; g0 < n; g0 += kGroup) {
    const size_t count = n - g0 < kGroup ? n - g0 : kGroup;
    for (size_t k0 = 0; k0 < count; k0 += 8) {
      const size_t b0 = g0 + k0;
      float* sk = s + 2 * k0;
      if (count - k0 >= 8) {
        _mm256_store_ps(sk, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(scales + 2 * b0))));
        _mm256_store_ps(sk + 8, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(scales + 2 * b0 + 8))));
      } else {
        for (size_t i = 0; i < 16; ++i) sk[i] = i < 2 * (count - k0) ? _cvtsh_ss(scales[2 * b0 + i]) : 0.0f;
      }
      for (int k = 0; k < 2; ++k) {
        const __m256 v = _mm256_mul_ps(_mm256_load_ps(sk + 8 * k), _mm256_loadu_ps(act.scale.data() + 2 * b0 + 8 * k));
        _mm256_store_ps(sk + 8 * k, v);
        offset = _mm256_fmadd_ps(v, _mm256_loadu_ps(act.half.data() + 2 * b0 + 8 * k), offset);
      }
    }
    const uint8_t* q = codes + 24 * g0;
    const int16_t* a = aw + 32 * g0;
    const auto scale = [&](size_t i) { return _mm256_blend_ps(_mm256_broadcast_ss(s + 2 * i), _mm256_broadcast_ss(s + 2 * i + 1), 0xf0); };
    size_t i = 0;
    if (g0 == 0 && !first_wide) {
      acc0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(block_products<false>(q, a)), scale(0), acc0);
      i = 1;
    }
    const size_t wide_end = g0 + count == n && !last_wide ? count - 1 : count;
    // Two accumulators held in registers, blocks alternating between them; the codes
    // kPrefetchAhead bytes on are fetched meanwhile (a prefetch does not fault, so past the row's
    // or the buffer's end is harmless). Eight blocks at a time, their codes unpacked before any
    // lookup, so the core has independent work while each block's lookup chain completes; the
    // order of the sums is that of the two-block loop.
    for (; i + 7 < wide_end; i += 8) {
      for (size_t k = 0; k < 8; k += 2)
        _mm_prefetch(reinterpret_cast<const char*>(q + 24 * (i + k) + kPrefetchAhead), _MM_HINT_T0);
      __m256i codes8[8], p[8];
      for (size_t k = 0; k < 8; ++k) codes8[k] = group_codes<true>(q + 24 * (i + k));
      for (size_t k = 0; k < 8; ++k) p[k] = code_products(codes8[k], a + 32 * (i + k));
      for (size_t k = 0; k < 8; k += 2) {
        acc0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(p[k]), scale(i + k), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(p[k + 1]), scale(i + k + 1), acc1);
      }
    }
    for (; i + 1 < wide_end; i += 2) {
      _mm_prefetch(reinterpret_cast<const char*>(q + 24 * i + kPrefetchAhead), _MM_HINT_T0);
      acc0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(block_products<true>(q + 24 * i, a + 32 * i)), scale(i), acc0);
      acc1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(block_products<true>(q + 24 * i + 24, a + 32 * i + 32)), scale(i + 1), acc1);
    }
    if (i < wide_end) {
      acc0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(block_products<true>(q + 24 * i, a + 32 * i)), scale(i), acc0);
      ++i;
    }
    if (i < count) acc1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(block_products<false>(q + 24 * i, a + 32 * i)), scale(i), acc1);
  }
  const __m256 t = _mm256_add_ps(_mm256_add_ps(acc0, acc1), offset);
  const __m128 q = _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
  const __m128 h = _mm_add_ps(q, _mm_movehl_ps(q, q));
  return _mm_cvtss_f32(_mm_add_ss(h, _mm_movehdup_ps(h)));
}

}  // namespace tq6_int
}  // namespace ZOV_KERNEL_NS
