// Arithmetic helpers of every kernel, switched by the build: the deterministic build
// (ZOV_DETERMINISTIC=1) fixes every rounding step and uses no libm transcendental function; the
// fast build lets the compiler reorder and uses a vectorised exponential. Everything here is
// inlined and works on the lanes in AVX2 registers; the eight-lane forms perform, per lane, exactly
// the operations of the scalar forms, so results do not depend on which form a kernel uses.
#pragma once

#include "platform/metal/src/kernel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#if !defined(__AVX2__) || !defined(__FMA__)
#error "the kernel arithmetic helpers use AVX2 and FMA (x86-64-v3)"
#endif

namespace ZOV_KERNEL_NS {

// Sum over the 32 lanes, in every lane.
[[gnu::always_inline]] inline Lanes<float> simd_sum_det(const Lanes<float>& value) {
#if ZOV_DETERMINISTIC
  // Exclusive-or butterfly, in this order: value += shuffle_xor(value, m) for m = 16, 8, 4, 2, 1;
  // lanes 8k .. 8k + 7 in vector k, so partners 16 and 8 are vectors k ^ 2 and k ^ 1.
  const __m256 v0 = _mm256_loadu_ps(value.v), v1 = _mm256_loadu_ps(value.v + 8);
  const __m256 v2 = _mm256_loadu_ps(value.v + 16), v3 = _mm256_loadu_ps(value.v + 24);
  const __m256 a0 = _mm256_add_ps(v0, v2), a1 = _mm256_add_ps(v1, v3);
  const __m256 a2 = _mm256_add_ps(v2, v0), a3 = _mm256_add_ps(v3, v1);
  __m256 b[4] = {_mm256_add_ps(a0, a1), _mm256_add_ps(a1, a0), _mm256_add_ps(a2, a3), _mm256_add_ps(a3, a2)};
  Lanes<float> r;
  for (int k = 0; k < 4; ++k) {
    b[k] = _mm256_add_ps(b[k], _mm256_permute2f128_ps(b[k], b[k], 1));
    b[k] = _mm256_add_ps(b[k], _mm256_permute_ps(b[k], 0x4e));
    b[k] = _mm256_add_ps(b[k], _mm256_permute_ps(b[k], 0xb1));
    _mm256_storeu_ps(r.v + 8 * k, b[k]);
  }
  return r;
#else
  return simd_sum(value);
#endif
}

namespace arith_detail {
// floor and round-to-nearest-even of one f32, exact, without a library call.
[[gnu::always_inline]] inline float floor_f32(float x) {
  return _mm_cvtss_f32(_mm_round_ss(_mm_setzero_ps(), _mm_set_ss(x), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
}
[[gnu::always_inline]] inline float round_f32(float x) {
  return _mm_cvtss_f32(_mm_round_ss(_mm_setzero_ps(), _mm_set_ss(x), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}
[[gnu::always_inline]] inline float f32_from_bits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// The exponential of both builds: x = k ln2 + r with |r| <= ln2 / 2, e^r by the degree-6
// polynomial below in Horner form, then scaled by 2^k.
inline constexpr float kLog2e = 1.4426950408889634f;
inline constexpr float kLn2Hi = 0.6931471824645996f;
inline constexpr float kLn2Lo = -1.9046542445529894e-9f;
inline constexpr float kPoly[7] = {1.3886382e-3f, 8.3338577e-3f, 4.1666666e-2f, 1.6666667e-1f, 0.5f, 1.0f, 1.0f};
// The fast build's polynomial: e^r = 1 + r + r^2 q(r), q of degree 5.
inline constexpr float kFastPoly[6] = {1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f,
                                       4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f};
// Inputs of the deterministic clamp; also the range the fast build computes (below: 0, above: inf).
inline constexpr float kExpLo = -87.336544f;
inline constexpr float kExpHi = 88.722839f;
}  // namespace arith_detail

#if ZOV_DETERMINISTIC
// e^x with every step one rounded binary32 operation (the GPU algorithm): x clamped to
// [-87.336544, 88.722839] (a NaN takes the lower bound, like the GPU's clamp), k = floor(x log2e + 0.5),
// r = (x - k ln2_hi) - k ln2_lo, Horner, times 2^clamp(k, -127, 127).
[[gnu::always_inline]] inline float det_exp(float x) {
  using namespace arith_detail;
  x = x > kExpLo ? x : kExpLo;
  x = x < kExpHi ? x : kExpHi;
  const float fk = floor_f32(x * kLog2e + 0.5f);
  const int32_t k = static_cast<int32_t>(fk);
  const float r = (x - fk * kLn2Hi) - fk * kLn2Lo;
  float p = kPoly[0];
  for (int i = 1; i < 7; ++i) p = p * r + kPoly[i];
  int32_t e = k + 127;
  e = e < 0 ? 0 : (e > 254 ? 254 : e);
  return p * f32_from_bits(static_cast<uint32_t>(e) << 23);
}

// det_exp of eight lanes, the same operations per lane.
[[gnu::always_inline]] inline __m256 det_exp8(__m256 x) {
  using namespace arith_detail;
  x = _mm256_max_ps(x, _mm256_set1_ps(kExpLo));  // x > lo ? x : lo
  x = _mm256_min_ps(x, _mm256_set1_ps(kExpHi));  // x < hi ? x : hi
  const __m256 fk = _mm256_round_ps(_mm256_add_ps(_mm256_mul_ps(x, _mm256_set1_ps(kLog2e)), _mm256_set1_ps(0.5f)),
                                    _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  const __m256i k = _mm256_cvttps_epi32(fk);
  const __m256 r = _mm256_sub_ps(_mm256_sub_ps(x, _mm256_mul_ps(fk, _mm256_set1_ps(kLn2Hi))),
                                 _mm256_mul_ps(fk, _mm256_set1_ps(kLn2Lo)));
  __m256 p = _mm256_set1_ps(kPoly[0]);
  for (int i = 1; i < 7; ++i) p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(kPoly[i]));
  __m256i e = _mm256_add_epi32(k, _mm256_set1_epi32(127));
  e = _mm256_min_epi32(_mm256_max_epi32(e, _mm256_setzero_si256()), _mm256_set1_epi32(254));
  return _mm256_mul_ps(p, _mm256_castsi256_ps(_mm256_slli_epi32(e, 23)));
}
#else
// e^x of the fast build, vectorisable and without a library call: k = round(x log2e),
// r = x - k ln2 (fused), e^r = 1 + r + r^2 q(r) with fused steps, times 2^k in two factors so that
// k = 128 comes out right. Accuracy against the exact e^x: within 1 ulp for x in
// [-87.336544, 88.722839] (tested); 0 below that range (libm's results there are subnormal, under
// 1.2e-38), +inf above it, NaN for NaN.
[[gnu::always_inline]] inline float det_exp(float x) {
  using namespace arith_detail;
  // Branch-free, so that loops over values vectorise.
  const float xc = std::min(std::max(x, kExpLo), kExpHi);
  const float k = round_f32(xc * kLog2e);
  const float r = std::fma(-k, kLn2Lo, std::fma(-k, kLn2Hi, xc));
  float q = kFastPoly[0];
  for (int i = 1; i < 6; ++i) q = std::fma(q, r, kFastPoly[i]);
  const float p = std::fma(q, r * r, r) + 1.0f;
  const int32_t ki = static_cast<int32_t>(k), k1 = ki >> 1, k2 = ki - k1;
  float y = p * f32_from_bits(static_cast<uint32_t>(k1 + 127) << 23);
  __asm__("" : "+x"(y));  // keeps reassociation from forming 2^k1 * 2^k2 first, which overflows at k = 128
  y = y * f32_from_bits(static_cast<uint32_t>(k2 + 127) << 23);
  y = x < kExpLo ? 0.0f : y;
  y = x > kExpHi ? INFINITY : y;
  return x != x ? x : y;
}

// det_exp of eight lanes, the same operations per lane.
[[gnu::always_inline]] inline __m256 det_exp8(__m256 x) {
  using namespace arith_detail;
  const __m256 lo = _mm256_set1_ps(kExpLo), hi = _mm256_set1_ps(kExpHi);
  const __m256 xc = _mm256_min_ps(_mm256_max_ps(x, lo), hi);
  const __m256 k = _mm256_round_ps(_mm256_mul_ps(xc, _mm256_set1_ps(kLog2e)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256 r = _mm256_fnmadd_ps(k, _mm256_set1_ps(kLn2Lo), _mm256_fnmadd_ps(k, _mm256_set1_ps(kLn2Hi), xc));
  __m256 q = _mm256_set1_ps(kFastPoly[0]);
  for (int i = 1; i < 6; ++i) q = _mm256_fmadd_ps(q, r, _mm256_set1_ps(kFastPoly[i]));
  const __m256 p = _mm256_add_ps(_mm256_fmadd_ps(q, _mm256_mul_ps(r, r), r), _mm256_set1_ps(1.0f));
  const __m256i ki = _mm256_cvtps_epi32(k), k1 = _mm256_srai_epi32(ki, 1), k2 = _mm256_sub_epi32(ki, k1);
  const __m256i bias = _mm256_set1_epi32(127);
  __m256 y = _mm256_mul_ps(p, _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(k1, bias), 23)));
  __asm__("" : "+x"(y));  // as in the scalar form
  y = _mm256_mul_ps(y, _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(k2, bias), 23)));
  y = _mm256_blendv_ps(y, _mm256_setzero_ps(), _mm256_cmp_ps(x, lo, _CMP_LT_OQ));
  y = _mm256_blendv_ps(y, _mm256_set1_ps(INFINITY), _mm256_cmp_ps(x, hi, _CMP_GT_OQ));
  return _mm256_blendv_ps(y, x, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
}
#endif

// det_exp in every lane.
[[gnu::always_inline]] inline Lanes<float> det_exp(const Lanes<float>& x) {
  Lanes<float> r;
  for (int k = 0; k < 4; ++k) _mm256_storeu_ps(r.v + 8 * k, det_exp8(_mm256_loadu_ps(x.v + 8 * k)));
  return r;
}

// 1 / sqrt(x): the correctly rounded square root, then one division, in both builds (the CPU has no
// reciprocal square root that is both faster and as well defined; the fast build's flags still let
// the compiler reorder the surrounding arithmetic).
inline float det_rsqrt(float x) { return 1.0f / std::sqrt(x); }

// sqrt(x) of the activation quantisers.
inline float tq1s_quant_sqrt(float x) { return std::sqrt(x); }

}  // namespace ZOV_KERNEL_NS
