// Matrix projection kernels: n_r1 f32 activation rows (pre-rotated, or rotated while staging)
// times a window of a TQ3 / TQ4 / TQ8 weight, f32 output [n_r1][n_r0], on the tile engine of
// tq_mm_tile.h. Every output is the in-order sum over the reduction of half(w) * half(x), w the
// f32 dequantised weight value centroid * d ((code - 128) * d for TQ8), in f32 or half
// accumulators; the tile shape, pairing and staging form do not change it.
//
// A form (MulMmForm) fixes the weight format, the activation tile (16, 32 or 64 rows), the
// accumulator, one or two weights, one or two 64-row sub-tiles, split or packed weight buffers,
// the rotation of the input (and, for fused rotation, f32 or bf16 input) and the TQ4 experiment stages. Every form clamps the rows of a partial
// tile to the last valid one and stores only the valid part: nothing outside [n_r1][n_r0] is read
// or written.
//
// Buffer slots: single 0 activations, 1 scales, 2 qs, 3 Tq1sMulMmParams, 4 dst; packed 0
// activations, 1 packed blocks, 2 params, 3 dst; paired 0 activations, 1 scales0, 2 qs0,
// 3 scales1, 4 qs1, 5 params, 6 dst0, 7 dst1. Grid (ceil(n_r1 / NR1), ceil(n_r0 / (64 * sub_tiles)), 1).
#pragma once

#include "platform/metal/src/kernel.h"
#include "vorel-metal/src/model/metal/tq_block_decode.h"
#include "vorel-metal/src/model/metal/tq_common.h"
#include "vorel-metal/src/model/metal/tq_mm_tile.h"
#include "vorel-metal/src/model/metal/tq_params.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#if ZOV_DETERMINISTIC && defined(__clang__)
#pragma clang fp contract(off)
#endif

namespace ZOV_KERNEL_NS {
namespace tq_mul_mm {

using tq_mm::kTileRows;
using tq_mm::round_half;
using tq_mm::TileAcc;
using vorel_metal::model::metal::Tq1sMulMmParams;

// TQ4 experiment stages (all with half accumulators).
enum class Experiment : uint8_t {
  kNone,
  kSkipMma,      // stages both tiles, multiplies nothing: the output is zero
  kFakeA,        // weight values from a fixed pattern; no weight reads
  kFakeB,        // activation values from a fixed pattern; no activation reads
  kHalfDequant,  // half(half(centroid) * half(d))
  kFakeDequant,  // ((code - 8) * 0.125) * d
  kFp4Sim,       // e2m1(code) * d
};

struct MulMmForm {
  uint32_t format;  // 3, 4 or 8
  uint32_t nr1 = 32;
  bool half_acc = false;
  uint32_t weights = 1;    // 2: paired
  uint32_t sub_tiles = 1;  // 2: 128-row tile
  bool packed = false;     // TQ4 20-byte blocks
  bool fused_rotation = false;
  bool bf16_input = false;  // activations as bf16 bits (fused rotation only)
  Experiment experiment = Experiment::kNone;
};

// --- weight block decode: the 32 values of a block as half, half(value * d), in value order ---

template <uint32_t F>
inline void weight_block_half(const uint8_t* qs, uint16_t d0, uint16_t d1, float* out) {
  // The value of each code before scaling: the centroid, or code - 128 for TQ8.
  const tq_block_decode::Centroids c = tq_block_decode::block_values<F>(qs);
  const __m256 d_lo = _mm256_set1_ps(_cvtsh_ss(d0)), d_hi = _mm256_set1_ps(_cvtsh_ss(d1));
  for (int i = 0; i < 4; ++i) _mm256_storeu_ps(out + 8 * i, round_half(_mm256_mul_ps(c.v[i], i < 2 ? d_lo : d_hi)));
}

// The experiment decoders, through the 4x4 block helpers: half il of the block at out + 16 il.
template <Experiment E>
inline void experiment_block_half(const uint8_t* qs, uint16_t d0, uint16_t d1, size_t b, float* out) {
  const Half h0 = Half::from_bits(d0), h1 = Half::from_bits(d1);
  for (uint32_t il = 0; il < 2; ++il) {
    TqFloat4x4 reg{};
    if constexpr (E == Experiment::kHalfDequant) {
      TqHalf4x4 h;
      tq4_1s_rotated_dequant_4x4_half(qs, h0, h1, il, h);
      for (uint32_t i = 0; i < 4; ++i)
        for (uint32_t k = 0; k < 4; ++k) reg[i][k] = h[i][k].to_f32();
    } else if constexpr (E == Experiment::kFakeDequant) {
      tq4_1s_rotated_dequant_4x4_fake_i4(qs, h0, h1, il, reg);
    } else if constexpr (E == Experiment::kFp4Sim) {
      tq4_1s_rotated_dequant_4x4_fp4_sim(qs, h0, h1, il, reg);
    } else {
      static_assert(E == Experiment::kFakeA);
      for (uint32_t i = 0; i < 4; ++i)
        for (uint32_t k = 0; k < 4; ++k)
          reg[i][k] = static_cast<float>(static_cast<int32_t>((b + il + 4 * i + k) & 7) - 3) * 0.125f;
    }
    for (uint32_t i = 0; i < 4; ++i)
      for (uint32_t k = 0; k < 4; ++k) out[16 * il + 4 * i + k] = Half(reg[i][k]).to_f32();
  }
}

// --- one dispatch ---

struct Weight {
  View<const uint16_t> scales;  // empty for packed weights
  View<const uint8_t> qs;       // codes, or the packed blocks
};

struct Call {
  Tq1sMulMmParams p;
  size_t n;  // blocks of the reduction
  View<const float> x;
  View<const uint16_t> x_bf16;  // bf16_input forms
  Weight w[2];
  View<float> out[2];
};

template <MulMmForm K>
Call read_call(const KernelArgs& args) {
  constexpr uint32_t kParams = K.weights == 2 ? 5 : K.packed ? 2 : 3;
  Call c{};
  c.p = args.record<Tq1sMulMmParams>(kParams);
  // The reduction never runs past a weight row or an activation row.
  c.n = std::min<size_t>(c.p.n_k / 32, c.p.blocks_per_row);
  if constexpr (K.bf16_input) {
    c.x_bf16 = args.const_view<uint16_t>(0);
  } else {
    c.x = args.const_view<float>(0);
  }
  if constexpr (K.packed) {
    c.w[0] = {{}, args.const_view<uint8_t>(1)};
    c.out[0] = args.view<float>(3);
  } else {
    for (uint32_t i = 0; i < K.weights; ++i) {
      c.w[i] = {args.const_view<uint16_t>(1 + 2 * i), args.const_view<uint8_t>(2 + 2 * i)};
      c.out[i] = args.view<float>(kParams + 1 + i);
    }
  }
  return c;
}

// The activation tile of rows r1 .. r1 + nr1 - 1.
template <MulMmForm K>
const float* stage_activations(const Call& c, size_t r1) {
  const uint32_t nr1 = static_cast<uint32_t>(std::min<size_t>(K.nr1, c.p.n_r1 - r1));
  const size_t n_k = c.p.n_k;
  const size_t span = (nr1 - 1) * n_k + 32 * c.n;
  const float* rows = nullptr;
  const uint16_t* rows_bf16 = nullptr;
  if constexpr (K.bf16_input) {
    rows_bf16 = c.x_bf16.range(r1 * n_k, span);
  } else {
    rows = c.x.range(r1 * n_k, span);
  }
  (void)rows;
  (void)rows_bf16;
  return tq_mm::stage_activation_tile<K.nr1>(c.n, nr1, [&](uint32_t t, size_t b, float* out) {
    if constexpr (K.experiment == Experiment::kFakeB) {
      // Thread 4t + j / 8 stages value j of row t; its i-th value is ((b + i + thread) & 7) - 3, / 8.
      for (uint32_t j = 0; j < 32; ++j)
        out[j] = static_cast<float>(static_cast<int32_t>((b + j % 8 + 4 * t + j / 8) & 7) - 3) * 0.125f;
    } else if constexpr (K.fused_rotation) {
      float v[32];
      if constexpr (K.bf16_input) {
        const uint16_t* src = rows_bf16 + t * n_k + 32 * b;
        for (uint32_t j = 0; j < 32; ++j) v[j] = zov_numeric::bf16_bits_to_f32(src[j]);
      } else {
        std::memcpy(v, rows + t * n_k + 32 * b, sizeof v);
      }
      tq1s_rotate_activation(v);
      for (int i = 0; i < 4; ++i) _mm256_storeu_ps(out + 8 * i, round_half(_mm256_loadu_ps(v + 8 * i)));
    } else {
      const float* src = rows + t * n_k + 32 * b;
      for (int i = 0; i < 4; ++i) _mm256_storeu_ps(out + 8 * i, round_half(_mm256_loadu_ps(src + 8 * i)));
    }
  });
}

// acc += weight w's tile at weight row r0 (nr0 valid rows) times the activation tile bt.
template <MulMmForm K>
void weight_tile(const Call& c, const Weight& w, const float* bt, size_t r0, uint32_t nr0, TileAcc<K.nr1>& acc) {
  constexpr uint32_t F = K.format;
  constexpr size_t kStride = K.packed ? 20 : F * 4;  // bytes of one block in the code buffer
  const size_t n = c.p.blocks_per_row, first = c.p.start_row + r0;
  const uint8_t* q0 = nullptr;
  const uint16_t* s0 = nullptr;
  if constexpr (K.experiment != Experiment::kFakeA) {
    q0 = w.qs.range(first * n * kStride, nr0 * n * kStride);
    if constexpr (!K.packed) s0 = w.scales.range(first * n * 2, nr0 * n * 2);
    if constexpr (!tq_mm::rows_ahead<K.nr1>()) {
      // The tile's 64 rows, one stream each: fetch their bytes in memory order first.
      tq_mm::prefetch_range(q0, size_t{nr0} * n * kStride);
      if constexpr (!K.packed) tq_mm::prefetch_range(s0, size_t{nr0} * n * 4);
    }
  }
  auto weight_block = [&](uint32_t r, size_t b, float* out) {
    const size_t at = std::min(r, nr0 - 1) * n + b;
    const uint8_t* q = q0 ? q0 + at * kStride : nullptr;
    if constexpr (tq_mm::rows_ahead<K.nr1>()) {
      const size_t ahead = q ? tq_mm::block_ahead(r, b, 0, kTileRows, nr0, n) : SIZE_MAX;
      if (ahead != SIZE_MAX) {
        tq_mm::prefetch_line(q0 + ahead * kStride);
        if (s0 && (b & 7) == 0) tq_mm::prefetch_line(s0 + 2 * ahead);
      }
    }
    uint16_t d[2] = {};
    if constexpr (K.packed) {
      std::memcpy(d, q, 4);
      q += 4;
    } else if (s0) {
      d[0] = s0[2 * at];
      d[1] = s0[2 * at + 1];
    }
    if constexpr (K.experiment == Experiment::kNone || K.experiment == Experiment::kSkipMma ||
                  K.experiment == Experiment::kFakeB) {
      weight_block_half<F>(q, d[0], d[1], out);
    } else {
      experiment_block_half<K.experiment>(q, d[0], d[1], b, out);
    }
  };
  if constexpr (K.experiment == Experiment::kSkipMma) {
    alignas(64) float wa[32];
    for (size_t b = 0; b < c.n; ++b)
      for (uint32_t r = 0; r < kTileRows; ++r) weight_block(r, b, wa);
  } else {
    tq_mm::accumulate_tile<K.nr1, K.half_acc>(c.n, bt, weight_block, acc);
  }
}

// Threadgroup (x, y): every weight's sub-tiles against the staged activation tile.
template <MulMmForm K>
void tile(const Call& c, const float* bt, uint32_t x, uint32_t y) {
  const size_t out_rows = c.p.n_r0, r1 = size_t{K.nr1} * x;
  const uint32_t nr1 = static_cast<uint32_t>(std::min<size_t>(K.nr1, c.p.n_r1 - r1));
  for (uint32_t sub = 0; sub < K.sub_tiles; ++sub) {
    const size_t r0 = (size_t{y} * K.sub_tiles + sub) * kTileRows;
    if (r0 >= out_rows) break;
    const uint32_t nr0 = static_cast<uint32_t>(std::min<size_t>(kTileRows, out_rows - r0));
    TileAcc<K.nr1> acc[K.weights] = {};
    for (uint32_t i = 0; i < K.weights; ++i) weight_tile<K>(c, c.w[i], bt, r0, nr0, acc[i]);
    for (uint32_t i = 0; i < K.weights; ++i) tq_mm::store_tile(acc[i], c.out[i], out_rows, r0, r1, nr0, nr1);
  }
}

template <MulMmForm K>
void run(const KernelArgs& args, uint64_t begin, uint64_t end) {
  static_assert(K.format == 3 || K.format == 4 || K.format == 8);
  static_assert(!K.packed || (K.format == 4 && K.weights == 1));
  static_assert(K.experiment == Experiment::kNone || (K.format == 4 && K.half_acc));
  static_assert(!K.bf16_input || K.fused_rotation);
  const Call c = read_call<K>(args);
  if (c.n == 0 || c.p.n_r1 == 0) return;
  tq_mm::tile_range<K.nr1>(
      args, c.p.n_r0, c.p.n_r1, size_t{kTileRows} * K.sub_tiles, begin, end,
      [&](uint32_t x) { return stage_activations<K>(c, size_t{K.nr1} * x); },
      [&](const float* bt, uint32_t x, uint32_t y) { tile<K>(c, bt, x, y); });
}

}  // namespace tq_mul_mm
}  // namespace ZOV_KERNEL_NS

namespace ZOV_KERNEL_NS {
namespace tq_mul_mm {
// The launch shape of a form: 128 threads (four simdgroups) and 8192 bytes of threadgroup memory;
// 256 threads for the paired and 64-row forms, the paired forms with 16384 bytes (64 x 32 per
// weight) or 12288 (64 x 16 per weight).
constexpr platform::metal::LaunchShape launch_shape(MulMmForm k) {
  const uint32_t threads = k.weights == 2 || k.nr1 == 64 ? 256 : 128;
  const uint32_t memory = k.weights == 2 ? (k.nr1 == 16 ? 12288 : 16384) : 8192;
  return platform::metal::launch::fixed_threads(threads).with_threadgroup_memory(0, memory);
}
}  // namespace tq_mul_mm
}  // namespace ZOV_KERNEL_NS

// Defines matrix kernel `name` of the form given by the designated initialisers after it, with the
// form's launch shape; ZOV_MUL_MM_KERNEL_SHAPED gives the shape itself first.
#define ZOV_MUL_MM_KERNEL(name, ...)                                                                   \
  ZOV_MM_TILE_KERNEL(name, ::ZOV_KERNEL_NS::tq_mul_mm::launch_shape({__VA_ARGS__}),                     \
                     (::ZOV_KERNEL_NS::tq_mul_mm::run<::ZOV_KERNEL_NS::tq_mul_mm::MulMmForm{__VA_ARGS__}>))
#define ZOV_MUL_MM_KERNEL_SHAPED(name, shape, ...) \
  ZOV_MM_TILE_KERNEL(name, shape, (::ZOV_KERNEL_NS::tq_mul_mm::run<::ZOV_KERNEL_NS::tq_mul_mm::MulMmForm{__VA_ARGS__}>))
