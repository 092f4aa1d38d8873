// Arithmetic shared by the normalisation kernels (tq_norm_rope) and the activation quantisers
// (tq_activation_quant): the 256-thread sum, 1 / RMS of a row or head, and SiLU(gate) * up. Both
// sources use these definitions, so a norm stage followed by the plain quantiser computes every
// value in the order of the fused norm-and-quantise kernels.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorel-metal/src/model/metal/tq_kernel_arith.h"

namespace ZOV_KERNEL_NS {

inline constexpr uint32_t kReduceThreads = 256;

// The sum of one partial per thread of a 256-thread group: each simdgroup of 32 threads sums its
// partials with simd_sum_det and stores the result in slot g; threads 0-7 take the eight slots
// (the others 0) and one more simd_sum_det gives the total, which every thread reads.
inline float tq1s_reduce_sum_256(const float (&partial)[kReduceThreads]) {
  Lanes<float> slots = Lanes<float>::filled(0.0f);
  for (uint32_t g = 0; g < kReduceThreads / kLanes; ++g)
    slots.v[g] = simd_sum_det(Lanes<float>::generate([&](uint32_t l) { return partial[g * kLanes + l]; }))[0];
  return simd_sum_det(slots)[0];
}

// 1 / RMS of `width` values: thread t adds the squares of elements t, t + 256, ... in increasing
// order, the partials meet in tq1s_reduce_sum_256, then det_rsqrt(total / width + eps) with the
// division in f32. load(e) yields element e; it is called once per element, in that order.
template <class Load>
inline float row_inv_rms(size_t width, float eps, Load&& load) {
  float partial[kReduceThreads];
  for (uint32_t t = 0; t < kReduceThreads; ++t) {
    float p = 0.0f;
    for (size_t e = t; e < width; e += kReduceThreads) {
      const float h = load(e);
      p = p + h * h;
    }
    partial[t] = p;
  }
  return det_rsqrt(tq1s_reduce_sum_256(partial) / static_cast<float>(width) + eps);
}

// row_inv_rms of a contiguous f32 row: the same partials, eight threads per vector.
inline float row_inv_rms_f32(const float* row, size_t width, float eps) {
  float partial[kReduceThreads];
  for (uint32_t t0 = 0; t0 < kReduceThreads; t0 += 8) {
    __m256 p = _mm256_setzero_ps();
    for (size_t e = t0; e < width; e += kReduceThreads) {  // width is a multiple of 8
      const __m256 h = _mm256_loadu_ps(row + e);
      p = _mm256_add_ps(p, _mm256_mul_ps(h, h));
    }
    _mm256_storeu_ps(partial + t0, p);
  }
  return det_rsqrt(tq1s_reduce_sum_256(partial) / static_cast<float>(width) + eps);
}

// (g / (1 + e^-g)) * u, in this order.
inline float silu_mul(float g, float u) { return (g / (1.0f + det_exp(-g))) * u; }

// silu_mul of eight lanes, the same operations per lane (-g by its sign bit, as the scalar form).
inline __m256 silu_mul8(__m256 g, __m256 u) {
  const __m256 e = det_exp8(_mm256_xor_ps(g, _mm256_castsi256_ps(_mm256_set1_epi32(INT32_MIN))));
  return _mm256_mul_ps(_mm256_div_ps(g, _mm256_add_ps(_mm256_set1_ps(1.0f), e)), u);
}

// silu_mul in every lane (the same bits as the scalar form in either build).
inline Lanes<float> silu_mul(const float* g, const float* u) {
  Lanes<float> r;
  for (int k = 0; k < 4; ++k) _mm256_storeu_ps(r.v + 8 * k, silu_mul8(_mm256_loadu_ps(g + 8 * k), _mm256_loadu_ps(u + 8 * k)));
  return r;
}

}  // namespace ZOV_KERNEL_NS
