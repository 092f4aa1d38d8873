// Kernel-side helpers of the row projection kernels: decoding one block of a weight row into its
// 32 rotated-domain values (lane j holds value j) and accumulating one weight row against one
// activation row, one f32 partial per lane, blocks in increasing order. Every row, tile and paired
// kernel goes through these, so their results agree bit for bit in the deterministic build.
#pragma once

#include "platform/metal/src/kernel.h"
#include "vorel-metal/src/model/metal/tq_common.h"
#include "vorel-metal/src/model/metal/tq_kernel_arith.h"
#include "vorel-metal/src/model/metal/tq_params.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__AVX2__) && defined(__F16C__)
#include <immintrin.h>
#endif

#if ZOV_DETERMINISTIC && defined(__clang__)
#pragma clang fp contract(off)
#endif

namespace ZOV_KERNEL_NS {

using platform::metal::KernelArgs;
using platform::metal::ThreadgroupContext;
using platform::metal::View;
using vorel_metal::model::metal::Tq1sProjectParams;
using vorel_metal::model::metal::Tq1sRowsParams;

// Format digit of a kernel family: 3, 4, 6 or 8.
template <uint32_t F>
inline constexpr bool kTqFormat = F == 3 || F == 4 || F == 6 || F == 8;

// Value j of a block, w[j] = centroid(code j) * d (d0 for j < 16, d1 otherwise), or
// float(code - 128) * d for TQ8: the rotated-domain weights of one block.
template <uint32_t F>
inline void tq_decode_block(const uint8_t* qs, float d0, float d1, float* w) {
  static_assert(kTqFormat<F>);
  uint8_t idx[32];
  if constexpr (F == 3) {
    tq3_unpack_block(qs, idx);
  } else if constexpr (F == 4) {
    for (uint32_t j = 0; j < 32; ++j) idx[j] = static_cast<uint8_t>((qs[j / 2] >> (4 * (j & 1))) & 15u);
  } else if constexpr (F == 6) {
    tq6_unpack_block(qs, idx);
  } else {
    for (uint32_t j = 0; j < 32; ++j) idx[j] = qs[j];
  }
  for (uint32_t j = 0; j < 32; ++j) {
    const float d = j < 16 ? d0 : d1;
    float c;
    if constexpr (F == 3) {
      c = tq3_centroids[idx[j]];
    } else if constexpr (F == 4) {
      c = tq4_centroids[idx[j]];
    } else if constexpr (F == 6) {
      c = tq6_centroids[idx[j]];
    } else {
      c = static_cast<float>(static_cast<int32_t>(idx[j]) - 128);
    }
    w[j] = c * d;
  }
}

inline float tq_scale(const uint16_t* scales, size_t at) { return zov_numeric::f16_bits_to_f32(scales[at]); }

// One weight row as the kernels read it: fp16 scale pairs and code bytes, `stride` bytes per block
// (qbytes for split weights; qbytes + 4 for packed TQ4 blocks, whose scales sit in the first four
// bytes and `scales` is null).
struct TqWeightRow {
  const uint16_t* scales;
  const uint8_t* qs;
  uint32_t stride;
};

// Row `row` of a split weight (scales at buffer s, codes at buffer q).
inline TqWeightRow tq_split_row(const KernelArgs& args, uint32_t s, uint32_t q, uint32_t blocks_per_row,
                                uint32_t qbytes, size_t row) {
  const size_t blocks = static_cast<size_t>(blocks_per_row);
  return {args.const_view<uint16_t>(s).range(row * blocks * 2, blocks * 2),
          args.const_view<uint8_t>(q).range(row * blocks * qbytes, blocks * qbytes), qbytes};
}

// Row `row` of a packed TQ4 weight (20-byte blocks at buffer p).
inline TqWeightRow tq_packed_row(const KernelArgs& args, uint32_t p, uint32_t blocks_per_row, uint32_t qbytes,
                                 size_t row) {
  const size_t stride = static_cast<size_t>(qbytes) + 4;
  const size_t blocks = static_cast<size_t>(blocks_per_row);
  return {nullptr, args.const_view<uint8_t>(p).range(row * blocks * stride, blocks * stride),
          static_cast<uint32_t>(stride)};
}

// The 32 decoded values of block `block` of a row.
template <uint32_t F>
inline void tq_decode_row_block(const TqWeightRow& w, uint32_t block, float* out) {
  const uint8_t* b = w.qs + static_cast<size_t>(block) * w.stride;
  if (w.scales) {
    tq_decode_block<F>(b, tq_scale(w.scales, 2 * size_t{block}), tq_scale(w.scales, 2 * size_t{block} + 1), out);
  } else {
    const uint16_t d0 = static_cast<uint16_t>(b[0] | b[1] << 8), d1 = static_cast<uint16_t>(b[2] | b[3] << 8);
    tq_decode_block<F>(b + 4, zov_numeric::f16_bits_to_f32(d0), zov_numeric::f16_bits_to_f32(d1), out);
  }
}

#if defined(__AVX2__) && defined(__F16C__)
namespace tq_detail {
// Byte shuffle that puts the 3 code bytes of TQ6 group 2k (values 8k..8k+3) into each dword of
// the low half and those of group 2k + 1 into the high half; o = offset of group 2k in the
// 16-byte source (bytes 0-15 for k = 0, 1; bytes 8-23 for k = 2, 3).
inline __m256i tq6_group_shuffle(char o) {
  const char z = -1;
  return _mm256_setr_epi8(o, char(o + 1), char(o + 2), z, o, char(o + 1), char(o + 2), z, o, char(o + 1),
                          char(o + 2), z, o, char(o + 1), char(o + 2), z, char(o + 3), char(o + 4), char(o + 5), z,
                          char(o + 3), char(o + 4), char(o + 5), z, char(o + 3), char(o + 4), char(o + 5), z,
                          char(o + 3), char(o + 4), char(o + 5), z);
}

// The TQ6 table is symmetric (entry 63 - i = -entry i), so a code reads as the magnitude
// entry 32 + m, m = code & 31 for codes >= 32 and 31 - code below, negated below 32.
constexpr bool tq6_table_symmetric() {
  for (int i = 0; i < 32; ++i)
    if (tq6_centroids[63 - i] != -tq6_centroids[i]) return false;
  return true;
}
static_assert(tq6_table_symmetric());

// Centroids of eight TQ6 codes without a gather: four 8-entry permutes of the magnitudes, two
// selects on bits 3 and 4 of m, and the sign.
inline __m256 tq6_centroids_x8(__m256i code) {
  const __m256 t0 = _mm256_loadu_ps(tq6_centroids.data() + 32), t1 = _mm256_loadu_ps(tq6_centroids.data() + 40);
  const __m256 t2 = _mm256_loadu_ps(tq6_centroids.data() + 48), t3 = _mm256_loadu_ps(tq6_centroids.data() + 56);
  const __m256i flip = _mm256_sub_epi32(_mm256_srli_epi32(code, 5), _mm256_set1_epi32(1));  // 0 or all ones
  const __m256i m = _mm256_and_si256(_mm256_xor_si256(code, flip), _mm256_set1_epi32(31));
  const __m256 lo = _mm256_blendv_ps(_mm256_permutevar8x32_ps(t0, m), _mm256_permutevar8x32_ps(t1, m),
                                     _mm256_castsi256_ps(_mm256_slli_epi32(m, 28)));
  const __m256 hi = _mm256_blendv_ps(_mm256_permutevar8x32_ps(t2, m), _mm256_permutevar8x32_ps(t3, m),
                                     _mm256_castsi256_ps(_mm256_slli_epi32(m, 28)));
  const __m256 mag = _mm256_blendv_ps(lo, hi, _mm256_castsi256_ps(_mm256_slli_epi32(m, 27)));
  const __m256i sign = _mm256_slli_epi32(_mm256_and_si256(flip, _mm256_set1_epi32(1)), 31);
  return _mm256_xor_ps(mag, _mm256_castsi256_ps(sign));
}

// tq_decode_block<6> as four vectors of eight lanes (lanes 8k .. 8k + 7 in w[k]); the same
// operations per lane: centroid * d.
inline void tq6_decode_block_x8(const uint8_t* qs, __m256 d0, __m256 d1, __m256 (&w)[4]) {
  const __m256i lo = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(qs)));
  const __m256i hi = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(qs + 8)));
  const __m256i shifts = _mm256_setr_epi32(0, 6, 12, 18, 0, 6, 12, 18);
  const __m256i mask = _mm256_set1_epi32(63);
  const __m256i src[4] = {_mm256_shuffle_epi8(lo, tq6_group_shuffle(0)), _mm256_shuffle_epi8(lo, tq6_group_shuffle(6)),
                          _mm256_shuffle_epi8(hi, tq6_group_shuffle(4)), _mm256_shuffle_epi8(hi, tq6_group_shuffle(10))};
  for (int k = 0; k < 4; ++k) {
    const __m256i idx = _mm256_and_si256(_mm256_srlv_epi32(src[k], shifts), mask);
    w[k] = _mm256_mul_ps(tq6_centroids_x8(idx), k < 2 ? d0 : d1);
  }
}

// The scale pair of a block, each broadcast to eight lanes. The conversion is exact, as
// f16_bits_to_f32 (a NaN scale may differ in its payload bits only).
inline void tq_scales_x8(const uint16_t* pair, __m256& d0, __m256& d1) {
  uint32_t bits;
  std::memcpy(&bits, pair, sizeof bits);
  const __m128 d = _mm_cvtph_ps(_mm_cvtsi32_si128(static_cast<int>(bits)));
  d0 = _mm256_broadcastss_ps(d);
  d1 = _mm256_broadcastss_ps(_mm_movehdup_ps(d));
}

// partial += w * x, rounded twice in the deterministic build, fused in the fast build.
inline __m256 tq_accumulate_x8(__m256 partial, __m256 w, __m256 x) {
#if ZOV_DETERMINISTIC
  return _mm256_add_ps(partial, _mm256_mul_ps(w, x));
#else
  return _mm256_fmadd_ps(w, x, partial);
#endif
}
}  // namespace tq_detail
#endif

// Sum of W[row] . x over `rows` weight rows against one activation row: lane j of weight r keeps
// partial[r][j] += value_j * x_j over the blocks in increasing order; the lane partials are then
// combined by simd_sum_det. With Rotate, each activation block is first rotated by
// tq1s_rotate_activation (the kernels without "_prerot"). The rows share each activation block.
template <uint32_t F, uint32_t Rows, bool Rotate = false>
inline void tq_rows_dot(const TqWeightRow (&w)[Rows], const float* x, uint32_t blocks_per_row, float (&total)[Rows]) {
  Lanes<float> partial[Rows];
#if defined(__AVX2__) && defined(__F16C__)
  // TQ6, the shipped text format: the same per-lane sequence, eight lanes per instruction.
  if constexpr (F == 6 && !Rotate) {
    for (uint32_t r = 0; r < Rows; ++r) {
      __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
      for (uint32_t block = 0; block < blocks_per_row; ++block) {
        const float* xb = x + 32 * size_t{block};
        __m256 v[4], d0, d1;
        tq_detail::tq_scales_x8(w[r].scales + 2 * size_t{block}, d0, d1);
        tq_detail::tq6_decode_block_x8(w[r].qs + static_cast<size_t>(block) * w[r].stride, d0, d1, v);
        for (int k = 0; k < 4; ++k) acc[k] = tq_detail::tq_accumulate_x8(acc[k], v[k], _mm256_loadu_ps(xb + 8 * k));
      }
      for (int k = 0; k < 4; ++k) _mm256_storeu_ps(partial[r].v + 8 * k, acc[k]);
      total[r] = simd_sum_det(partial[r])[0];
    }
    return;
  }
#endif
  for (uint32_t r = 0; r < Rows; ++r) partial[r] = Lanes<float>::filled(0.0f);
  for (uint32_t block = 0; block < blocks_per_row; ++block) {
    float xb[32];
    for (uint32_t j = 0; j < 32; ++j) xb[j] = x[32 * size_t{block} + j];
    if constexpr (Rotate) tq1s_rotate_activation(xb);
    for (uint32_t r = 0; r < Rows; ++r) {
      float v[32];
      tq_decode_row_block<F>(w[r], block, v);
      for (uint32_t j = 0; j < 32; ++j) partial[r].v[j] += v[j] * xb[j];
    }
  }
  for (uint32_t r = 0; r < Rows; ++r) total[r] = simd_sum_det(partial[r])[0];
}

// Registers kernel `name` as a call of the template instance given after it.
#define ZOV_TQ_KERNEL(name, ...)                                                                  \
  void name(const KernelArgs& args, const ThreadgroupContext& tg) { __VA_ARGS__(args, tg); } \
  ZOV_KERNEL(name)

// Activation row t of width blocks_per_row * 32 at buffer 0.
inline const float* tq_hidden_row(const KernelArgs& args, uint32_t blocks_per_row, size_t t) {
  const size_t width = static_cast<size_t>(blocks_per_row) * 32;
  return args.const_view<float>(0).range(t * width, width);
}

}  // namespace ZOV_KERNEL_NS
