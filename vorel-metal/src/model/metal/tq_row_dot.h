// Kernel-side helpers of the row projection kernels: decoding one block of a weight row into its
// 32 rotated-domain values (lane j holds value j) and accumulating one weight row against one
// activation row, one f32 partial per lane, blocks in increasing order. Every row, tile and paired
// kernel goes through these, so their results agree bit for bit in the deterministic build. Also
// the reduction tree of the argmax kernels.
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

#include "vorel-metal/src/model/metal/tq_block_decode.h"
#if !ZOV_DETERMINISTIC
#include "vorel-metal/src/model/metal/tq6_int_dot.h"
#endif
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
  [[maybe_unused]] uint8_t idx[32];  // TQ3 and TQ6 codes
  if constexpr (F == 3) tq3_unpack_block(qs, idx);
  if constexpr (F == 6) tq6_unpack_block(qs, idx);
  for (uint32_t j = 0; j < 32; ++j) {
    const float d = j < 16 ? d0 : d1;
    if constexpr (F == 3) {
      w[j] = tq3_centroids[idx[j]] * d;
    } else if constexpr (F == 4) {
      w[j] = tq4_centroids[tq4_unpack_idx(qs, j)] * d;
    } else if constexpr (F == 6) {
      w[j] = tq6_centroids[idx[j]] * d;
    } else {
      w[j] = tq8_dequant_value(qs[j], d);
    }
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
// The 32 values of block `block` of a row on four vectors (tq_decode_row_block's values).
template <uint32_t F>
inline void tq_decode_row_block_x8(const TqWeightRow& w, uint32_t block, __m256 (&v)[4]) {
  const uint8_t* b = w.qs + static_cast<size_t>(block) * w.stride;
  __m256 d0, d1;
  if (w.scales) {
    tq_block_decode::scales_x8(w.scales + 2 * size_t{block}, d0, d1);
  } else {
    tq_block_decode::scales_x8(b, d0, d1);
    b += 4;
  }
  tq_block_decode::decode_block_x8<F>(b, d0, d1, v);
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
  // The same per-lane sequence, eight lanes per instruction.
  if constexpr (!Rotate) {
    for (uint32_t r = 0; r < Rows; ++r) {
      __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
      for (uint32_t block = 0; block < blocks_per_row; ++block) {
        const float* xb = x + 32 * size_t{block};
        __m256 v[4];
        tq_detail::tq_decode_row_block_x8<F>(w[r], block, v);
        for (int k = 0; k < 4; ++k) acc[k] = tq_detail::tq_accumulate_x8(acc[k], v[k], _mm256_loadu_ps(xb + 8 * k));
      }
      total[r] = tq6_decode::butterfly_lane0(acc);  // simd_sum_det's order, in registers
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

// Runs threadgroups [begin, end) of a range entry one at a time through fn(args, tg).
template <class Fn>
inline void tq_each_threadgroup(const KernelArgs& args, const ThreadgroupContext& tg, uint64_t begin, uint64_t end, Fn fn) {
  ThreadgroupContext one = tg;
  for (uint64_t i = begin; i < end; ++i) {
    one.position = platform::metal::threadgroup_position(i, args.threadgroups_per_grid);
    fn(args, one);
  }
}

// Registers kernel `name` with its launch shape as a call of the template instance given after it.
#define ZOV_TQ_KERNEL(name, shape, ...)                                                           \
  void name(const KernelArgs& args, const ThreadgroupContext& tg) { __VA_ARGS__(args, tg); } \
  ZOV_KERNEL(name, shape)
// The same with a range entry `range(args, tg, begin, end)`; the single entry runs its own index.
#define ZOV_TQ_RANGE_KERNEL(name, shape, range)                                                            \
  void name(const KernelArgs& args, const ThreadgroupContext& tg) {                                       \
    const uint64_t linear = tg.position.x + uint64_t{args.threadgroups_per_grid.x} *                      \
                                                (tg.position.y + uint64_t{args.threadgroups_per_grid.y} * tg.position.z); \
    range(args, tg, linear, linear + 1);                                                                  \
  }                                                                                                       \
  ZOV_KERNEL_WITH_RANGE(name, range, shape)

// Argmax kernels: one threadgroup of 256 threads, each holding one (value, id) slot.
inline constexpr uint32_t kArgmaxThreads = 256;

// Tree over the slots, strides 128 .. 1: the lower slot keeps its pair on ties; returns slot 0's id.
template <class Id>
inline Id argmax_tree(float (&value)[kArgmaxThreads], Id (&id)[kArgmaxThreads]) {
  for (uint32_t stride = kArgmaxThreads / 2; stride >= 1; stride /= 2) {
    for (uint32_t lane = 0; lane < stride; ++lane) {
      if (value[lane + stride] > value[lane]) {
        value[lane] = value[lane + stride];
        id[lane] = id[lane + stride];
      }
    }
    threadgroup_barrier();
  }
  return id[0];
}

// Activation row t of width blocks_per_row * 32 at buffer 0.
inline const float* tq_hidden_row(const KernelArgs& args, uint32_t blocks_per_row, size_t t) {
  const size_t width = static_cast<size_t>(blocks_per_row) * 32;
  return args.const_view<float>(0).range(t * width, width);
}

#if defined(__AVX2__) && defined(__F16C__) && !ZOV_DETERMINISTIC
// The fast build's one-row TQ6 kernels (matvec, tile_wide, their paired forms, the LM head): the
// activation row turned into integers once per range of threadgroups, integer dot products per
// weight row (tq6_int_dot.h), within 1e-4 of the sum of |w x|.
namespace tq6_fast {
// Activation row t of buffer 0, prepared once per worker and dispatch.
inline const tq6_int::Activation& prepare(const KernelArgs& args, uint32_t blocks_per_row, size_t t) {
  thread_local DispatchLocal<tq6_int::Activation> row;
  return row.get(args, t, [&](tq6_int::Activation& a) {
    tq6_int::prepare_values(a, tq_hidden_row(args, blocks_per_row, t), blocks_per_row);
  });
}
// Weight row `row` of the split weight (scales at buffer s, codes at q) against a prepared row.
inline float row_total(const KernelArgs& args, uint32_t s, uint32_t q, uint32_t blocks_per_row, size_t row,
                       const tq6_int::Activation& a) {
  const size_t n = blocks_per_row;
  const auto scales = args.const_view<uint16_t>(s);
  const auto codes = args.const_view<uint8_t>(q);
  return tq6_int::dot(scales.range(row * n * 2, n * 2), codes.range(row * n * 24, n * 24), n, a, codes.data(),
                      codes.data() + codes.size());
}
}  // namespace tq6_fast
#endif

}  // namespace ZOV_KERNEL_NS
