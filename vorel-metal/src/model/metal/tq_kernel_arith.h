// Arithmetic helpers of every kernel, switched by the build: the deterministic build
// (ZOV_DETERMINISTIC=1) fixes every rounding step and uses no libm transcendental function; the
// fast build uses the library and lets the compiler reorder.
#pragma once

#include "platform/metal/src/kernel.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace ZOV_KERNEL_NS {

// Sum over the 32 lanes, in every lane.
inline Lanes<float> simd_sum_det(Lanes<float> value) {
#if ZOV_DETERMINISTIC
  // Exclusive-or butterfly, in this order.
  value += simd_shuffle_xor(value, 16);
  value += simd_shuffle_xor(value, 8);
  value += simd_shuffle_xor(value, 4);
  value += simd_shuffle_xor(value, 2);
  value += simd_shuffle_xor(value, 1);
  return value;
#else
  return simd_sum(value);
#endif
}

// e^x.
inline float det_exp(float x) {
#if ZOV_DETERMINISTIC
  // Clamp as min(max(x, lo), hi): a NaN input takes the lower bound, like the GPU's clamp.
  x = x > -87.336544f ? x : -87.336544f;
  x = x < 88.722839f ? x : 88.722839f;
  const float fk = std::floor(x * 1.4426950408889634f + 0.5f);
  const int32_t k = static_cast<int32_t>(fk);
  const float r = (x - fk * 0.6931471824645996f) - fk * (-1.9046542445529894e-9f);
  float p = 1.3886382e-3f;
  p = p * r + 8.3338577e-3f;
  p = p * r + 4.1666666e-2f;
  p = p * r + 1.6666667e-1f;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  int32_t e = k + 127;
  e = e < 0 ? 0 : (e > 254 ? 254 : e);
  const uint32_t bits = static_cast<uint32_t>(e) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
#else
  return std::exp(x);
#endif
}

// 1 / sqrt(x): the correctly rounded square root, then one division, in both builds (the CPU has no
// reciprocal square root that is both faster and as well defined; the fast build's flags still let
// the compiler reorder the surrounding arithmetic).
inline float det_rsqrt(float x) { return 1.0f / std::sqrt(x); }

// sqrt(x) of the activation quantisers.
inline float tq1s_quant_sqrt(float x) { return std::sqrt(x); }

}  // namespace ZOV_KERNEL_NS
