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

// Sum of W[row] . x over `rows` weight rows against one activation row: lane j of weight r keeps
// partial[r][j] += value_j * x_j over the blocks in increasing order; the lane partials are then
// combined by simd_sum_det. With Rotate, each activation block is first rotated by
// tq1s_rotate_activation (the kernels without "_prerot"). The rows share each activation block.
template <uint32_t F, uint32_t Rows, bool Rotate = false>
inline void tq_rows_dot(const TqWeightRow (&w)[Rows], const float* x, uint32_t blocks_per_row, float (&total)[Rows]) {
  Lanes<float> partial[Rows];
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

// Activation row t of width blocks_per_row * 32 at buffer 0.
inline const float* tq_hidden_row(const KernelArgs& args, uint32_t blocks_per_row, size_t t) {
  const size_t width = static_cast<size_t>(blocks_per_row) * 32;
  return args.const_view<float>(0).range(t * width, width);
}

}  // namespace ZOV_KERNEL_NS
