// Tile engine of the matrix projection kernels: a 64-row weight tile times an NR1-row activation
// tile, both as half values (held in f32), per 32-value block of the reduction.
//
// The accumulation order of the 8x8 simdgroup matrices (acc = C, then k = 0..7: round(acc + a * b))
// over the four 8-value chunks of each block makes every output element the in-order sum over the
// reduction index of half(w) * half(a) (exact products), rounded to the accumulator type after
// every addition; that sum is what this engine computes, for every tile shape alike. The fast build
// fuses each multiply-add.
//
// The engine computes into accumulators acc[64][NR1] (weight row, activation row) that the caller
// owns and stores, so that fused kernels can pair tiles or store elsewhere. Header only, compiled
// into each kernel build's namespace.
#pragma once

#include "platform/metal/src/kernel.h"
#include "zov-numeric/src/half.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <immintrin.h>

#if !defined(__AVX2__) || !defined(__F16C__)
#error "the matrix tile engine uses AVX2 and F16C (x86-64-v3)"
#endif

namespace ZOV_KERNEL_NS {
namespace tq_mm {

using platform::metal::KernelArgs;
using platform::metal::ThreadgroupContext;
using platform::metal::View;
using zov_numeric::Half;

constexpr uint32_t kTileRows = 64;

inline float half_to_f32(Half h) { return _cvtsh_ss(h.bits); }

// f32 values rounded to half and back, round to nearest even.
inline __m256 round_half(__m256 x) { return _mm256_cvtph_ps(_mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT)); }

inline void prefetch_range(const void* p, size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (size_t at = 0; at < bytes; at += 64) _mm_prefetch(c + at, _MM_HINT_T1);
}

// Fetches the line of `p` into L1.
inline void prefetch_line(const void* p) { _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0); }

// Weight rows per step of the multiply: four rows by sixteen activation rows, in registers.
constexpr uint32_t kGroupRows = 4;

// Blocks of the reduction that a 16-row tile's row groups take in turn: their activation values
// (16 KB) stay in L1.
constexpr size_t kChunkBlocks = 8;

// c[i][h] += w[i][k] * bk[k * stride + 8 h + 0..7] for k = K0 .. K1 - 1 in order, each addition
// rounded to the accumulator type.
template <bool HalfAcc, uint32_t K0 = 0, uint32_t K1 = 32>
[[gnu::always_inline]] inline void multiply_group(const float (&w)[kGroupRows][32], const float* bk, size_t stride,
                                                  __m256 (&c)[kGroupRows][2]) {
  for (uint32_t k = K0; k < K1; ++k) {
    const __m256 b0 = _mm256_load_ps(bk + k * stride), b1 = _mm256_load_ps(bk + k * stride + 8);
    for (uint32_t i = 0; i < kGroupRows; ++i) {
      const __m256 x = _mm256_broadcast_ss(&w[i][k]);
#if ZOV_DETERMINISTIC
      c[i][0] = _mm256_add_ps(c[i][0], _mm256_mul_ps(x, b0));
      c[i][1] = _mm256_add_ps(c[i][1], _mm256_mul_ps(x, b1));
#else
      c[i][0] = _mm256_fmadd_ps(x, b0, c[i][0]);
      c[i][1] = _mm256_fmadd_ps(x, b1, c[i][1]);
#endif
      if constexpr (HalfAcc) {
        c[i][0] = round_half(c[i][0]);
        c[i][1] = round_half(c[i][1]);
      }
    }
  }
}

// m[i][j] becomes m[j][i].
inline void transpose8(__m256 (&m)[8]) {
  __m256 t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(m[i], m[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(m[i], m[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
    u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xee);
    u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
    u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xee);
  }
  for (int i = 0; i < 4; ++i) {
    m[i] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
    m[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
  }
}

// The activation tile of one threadgroup column, as half values, transposed: [N][32][NR1]. Column t
// holds activation row min(t, nr1 - 1) of the tile (a partial tile repeats its last valid row).
inline std::vector<float>& scratch_tile() {
  thread_local std::vector<float> tile;
  return tile;
}

// Stages the activation tile of `n` blocks into `tile`: row_block(t, b, out) writes the 32 half
// values of block b of tile row t (t < nr1) to out. Returns the 64-byte aligned tile.
template <uint32_t NR1, class RowBlock>
const float* stage_activation_tile(size_t n, uint32_t nr1, RowBlock&& row_block,
                                   std::vector<float>& tile = scratch_tile()) {
  tile.resize(n * 32 * NR1 + 16);
  float* bt = tile.data() + (16 - (reinterpret_cast<uintptr_t>(tile.data()) / 4) % 16) % 16;
  // Block by block, eight activation rows at a time, transposed 8 x 8 in registers.
  for (size_t b = 0; b < n; ++b) {
    float* block = bt + b * 32 * NR1;
    for (uint32_t t0 = 0; t0 < NR1; t0 += 8) {
      alignas(32) float values[8][32];
      for (uint32_t i = 0; i < 8; ++i) row_block(std::min(t0 + i, nr1 - 1), b, values[i]);
      for (uint32_t k0 = 0; k0 < 32; k0 += 8) {
        __m256 m[8];
        for (uint32_t i = 0; i < 8; ++i) m[i] = _mm256_load_ps(&values[i][k0]);
        transpose8(m);
        for (uint32_t j = 0; j < 8; ++j) _mm256_store_ps(block + (k0 + j) * NR1 + t0, m[j]);
      }
    }
  }
  return bt;
}

// Accumulators of one weight tile.
template <uint32_t NR1>
struct TileAcc {
  alignas(64) float v[kTileRows][NR1];
};

// acc += weight tile times activation tile `bt` over `n` blocks, for tile rows [row_begin, row_end)
// (multiples of 4): weight_block(r, b, out) writes the 32 half values of block b of tile row r
// (r < 64; the caller clamps rows of a partial tile; n > 0). Each accumulator's sum is the same
// whatever rows are computed with it.
//
// Sixteen activation rows (rows_ahead<16>): the reduction in chunks of kChunkBlocks blocks, and in
// each chunk four weight rows at a time, their accumulators in registers across the chunk, so
// each row is read in order, a chunk at a time, while the activation chunk stays in L1; the
// weight source fetches block_ahead into L1 at the block it decodes, a group ahead. The fast build decodes the group's next block between the four 8-value chunks of the
// current one, for the decode to overlap the multiply-adds (the deterministic build's separate
// multiplies and adds would hold more registers there, so it decodes a block before its
// multiply). Wider activation tiles have enough multiply-adds per decoded block to go
// block by block over all the rows, their accumulators in memory, the activation block in L1; the
// weight source fetches the whole tile into L2 first.
template <uint32_t NR1>
constexpr bool rows_ahead() {
  return NR1 == 16;
}

// The block that the 16-row walk takes a group after block b of tile row r, as (row - row_begin) *
// n + block, for tile rows [row_begin, row_end) of a tile with nr0 valid rows and n blocks: the
// chunk's next group; after the chunk's last group the next chunk's first group; after the last
// chunk the next slice's first group, up to the tile's last valid row. SIZE_MAX when there is none.
inline size_t block_ahead(uint32_t r, size_t b, uint32_t row_begin, uint32_t row_end, uint32_t nr0, size_t n) {
  if (r + kGroupRows < std::min(row_end, nr0)) return size_t{r + kGroupRows - row_begin} * n + b;
  if (b + kChunkBlocks < n)
    return size_t{std::min(row_begin + (r - row_begin) % kGroupRows, nr0 - 1) - row_begin} * n + b + kChunkBlocks;
  if (r + kGroupRows < nr0) return size_t{r + kGroupRows - row_begin} * n + b;
  return SIZE_MAX;
}

template <uint32_t NR1, bool HalfAcc, class WeightBlock>
void accumulate_tile(size_t n, const float* bt, WeightBlock&& weight_block, TileAcc<NR1>& acc,
                     uint32_t row_begin = 0, uint32_t row_end = kTileRows) {
  static_assert(NR1 % 16 == 0);
  __m256 c[kGroupRows][2];
  const auto load = [&](uint32_t r0, uint32_t t0) {
    for (uint32_t i = 0; i < kGroupRows; ++i)
      for (uint32_t h = 0; h < 2; ++h) c[i][h] = _mm256_load_ps(&acc.v[r0 + i][t0 + 8 * h]);
  };
  const auto store = [&](uint32_t r0, uint32_t t0) {
    for (uint32_t i = 0; i < kGroupRows; ++i)
      for (uint32_t h = 0; h < 2; ++h) _mm256_store_ps(&acc.v[r0 + i][t0 + 8 * h], c[i][h]);
  };
  if constexpr (rows_ahead<NR1>()) {
    alignas(64) float w[kGroupRows][32];
#if !ZOV_DETERMINISTIC
    alignas(64) float w2[kGroupRows][32];
#endif
    for (size_t b0 = 0; b0 < n; b0 += kChunkBlocks) {
      const size_t b1 = std::min(n, b0 + kChunkBlocks);
      const float* chunk = bt + b0 * 32 * NR1;
      for (uint32_t r0 = row_begin; r0 < row_end; r0 += kGroupRows) {
        load(r0, 0);
#if ZOV_DETERMINISTIC
        for (size_t b = b0; b < b1; ++b) {
          for (uint32_t i = 0; i < kGroupRows; ++i) weight_block(r0 + i, b, w[i]);
          multiply_group<HalfAcc>(w, chunk + (b - b0) * 32 * NR1, NR1, c);
        }
#else
        for (uint32_t i = 0; i < kGroupRows; ++i) weight_block(r0 + i, b0, w[i]);
        for (size_t b = b0; b < b1; ++b) {
          const float* bk = chunk + (b - b0) * 32 * NR1;
          const bool more = b + 1 < b1;
          float(&cur)[kGroupRows][32] = ((b - b0) & 1) ? w2 : w;
          float(&next)[kGroupRows][32] = ((b - b0) & 1) ? w : w2;
          multiply_group<HalfAcc, 0, 8>(cur, bk, NR1, c);
          if (more) weight_block(r0, b + 1, next[0]);
          multiply_group<HalfAcc, 8, 16>(cur, bk, NR1, c);
          if (more) weight_block(r0 + 1, b + 1, next[1]);
          multiply_group<HalfAcc, 16, 24>(cur, bk, NR1, c);
          if (more) weight_block(r0 + 2, b + 1, next[2]);
          multiply_group<HalfAcc, 24, 32>(cur, bk, NR1, c);
          if (more) weight_block(r0 + 3, b + 1, next[3]);
        }
#endif
        store(r0, 0);
      }
    }
  } else {
    alignas(64) float wa[kTileRows / kGroupRows][kGroupRows][32];  // [r / 4][r % 4]
    for (size_t b = 0; b < n; ++b) {
      for (uint32_t r = row_begin; r < row_end; ++r) weight_block(r, b, wa[r / kGroupRows][r % kGroupRows]);
      for (uint32_t t0 = 0; t0 < NR1; t0 += 16)
        for (uint32_t r0 = row_begin; r0 < row_end; r0 += kGroupRows) {
          load(r0, t0);
          multiply_group<HalfAcc>(wa[r0 / kGroupRows], bt + b * 32 * NR1 + t0, NR1, c);
          store(r0, t0);
        }
    }
  }
}

// Stores the valid part (tile rows [row_begin, nr0) by nr1 activation rows) of a tile at weight row
// r0 and activation row r1 of an output [n_r1][out_rows]; nothing else is written.
template <uint32_t NR1>
void store_tile(const TileAcc<NR1>& acc, View<float> out, size_t out_rows, size_t r0, size_t r1, uint32_t nr0,
                uint32_t nr1, uint32_t row_begin = 0) {
  if (row_begin >= nr0) return;
  for (uint32_t t = 0; t < nr1; ++t) {
    float* dst = out.range((r1 + t) * out_rows + r0 + row_begin, nr0 - row_begin);
    for (uint32_t r = row_begin; r < nr0; ++r) dst[r - row_begin] = acc.v[r][t];
  }
}

// Threadgroups [begin, end) of a matrix dispatch of grid (x: activation tiles of NR1 rows,
// y: weight tiles of `tile_rows` rows), grouped by column x so that each activation tile is staged
// once: stage(x) returns the staged tile, tile(bt, x, y) computes one threadgroup. Threadgroups past
// n_r1 or out_rows do nothing.
template <uint32_t NR1, class Stage, class Tile>
void tile_range(const KernelArgs& args, size_t out_rows, size_t n_r1, size_t tile_rows, uint64_t begin,
                uint64_t end, Stage&& stage, Tile&& tile) {
  const uint64_t gx = args.threadgroups_per_grid.x;
  if (gx == 0) return;
  for (uint64_t first = begin; first < std::min(end, begin + gx); ++first) {
    const uint32_t x = static_cast<uint32_t>(first % gx);
    if (size_t{NR1} * x >= n_r1) continue;
    const float* bt = nullptr;
    for (uint64_t lin = first; lin < end; lin += gx) {
      const uint64_t y = lin / gx % args.threadgroups_per_grid.y;
      if (tile_rows * y >= out_rows) continue;
      if (!bt) bt = stage(x);
      tile(bt, x, static_cast<uint32_t>(y));
    }
  }
}

// Units [begin, end) of a split dispatch (kernel_abi.h): unit u is slice u % parts, tile rows
// [slice * 64 / parts, (slice + 1) * 64 / parts), of threadgroup u / parts. stage(x) is called once
// per run of units of one column x; tile(bt, x, y, row_begin, row_end) computes one slice. Slices
// past n_r1 or out_rows do nothing.
template <uint32_t NR1, class Stage, class Tile>
void split_tile_range(const KernelArgs& args, size_t out_rows, size_t n_r1, uint32_t parts, uint64_t begin,
                      uint64_t end, Stage&& stage, Tile&& tile) {
  const uint64_t gx = args.threadgroups_per_grid.x, gy = args.threadgroups_per_grid.y;
  if (gx == 0 || gy == 0) return;
  const uint32_t slice_rows = kTileRows / parts;
  const float* bt = nullptr;
  uint64_t staged_x = 0;
  for (uint64_t u = begin; u < end; ++u) {
    const uint64_t lin = u / parts;
    const uint32_t x = static_cast<uint32_t>(lin % gx), y = static_cast<uint32_t>(lin / gx % gy);
    const uint32_t row_begin = static_cast<uint32_t>(u % parts) * slice_rows;
    if (size_t{NR1} * x >= n_r1 || size_t{kTileRows} * y + row_begin >= out_rows) continue;
    if (!bt || staged_x != x) {
      bt = stage(x);
      staged_x = x;
    }
    tile(bt, x, y, row_begin, row_begin + slice_rows);
  }
}

// Linear index of a threadgroup position (x fastest).
inline uint64_t linear_position(const KernelArgs& args, const ThreadgroupContext& tg) {
  const uint3 g = args.threadgroups_per_grid;
  return tg.position.x + uint64_t{g.x} * (tg.position.y + uint64_t{g.y} * tg.position.z);
}

// The threadgroup function `name` and its range entry name##_range: impl(args, begin, end) over
// linear threadgroups.
#define ZOV_MM_TILE_ENTRIES(name, impl)                                                                   \
  void name##_range(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext&,   \
                    uint64_t begin, uint64_t end) {                                                        \
    impl(args, begin, end);                                                                                \
  }                                                                                                        \
  void name(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext& tg) {      \
    const uint64_t at = ::ZOV_KERNEL_NS::tq_mm::linear_position(args, tg);                                 \
    name##_range(args, tg, at, at + 1);                                                                    \
  }

// Defines kernel `name` with its launch shape (kernel_abi.h) and its range entry.
#define ZOV_MM_TILE_KERNEL(name, shape, impl) \
  ZOV_MM_TILE_ENTRIES(name, impl)             \
  ZOV_KERNEL_WITH_RANGE(name, name##_range, shape)

// As ZOV_MM_TILE_KERNEL, with a split entry split_impl(args, begin, end) over units of `parts`
// row slices per threadgroup (split_tile_range).
#define ZOV_MM_SPLIT_TILE_KERNEL(name, shape, impl, split_impl, parts)                                     \
  ZOV_MM_TILE_ENTRIES(name, impl)                                                                          \
  void name##_split(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext&,   \
                    uint64_t begin, uint64_t end) {                                                        \
    split_impl(args, begin, end);                                                                          \
  }                                                                                                        \
  ZOV_KERNEL_WITH_SPLIT(name, name##_range, name##_split, parts, shape)

}  // namespace tq_mm
}  // namespace ZOV_KERNEL_NS
