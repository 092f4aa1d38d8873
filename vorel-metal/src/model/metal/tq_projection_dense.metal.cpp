// Dense hot-weight copies of TQ4 weights and their matrix projections (text only).
//
// A copy holds a weight window in cells of 64 rows x 32 values (one tile by one block), stored in
// the order tile * blocks_per_row + block; inside a cell, element (row r, value k) is at
// 64 * (8 * (k / 8) + r / 8) + 8 * (k % 8) + r % 8, the threadgroup A-tile order of the matrix
// kernels. The last tile repeats its last valid row. fp16 cells hold half(centroid * d); int8
// cells hold codes round(v / s) in [-127, 127] with a per-row fp16 scale s = max |v| / 127 (1 when
// that maximum is at most 1e-9), v = centroid * d in f32.
//
// The projections compute, like the fp16acc matrix kernels, the in-order half-accumulated sum of
// half(w) * half(x) with w the cell value (fp16) or half(code * scale) (int8). The dload, staged,
// hybrid and 64-row forms differ on the GPU only in staging and tile shape, so they compute the same.
//
// Slots: prepack 0 scales, 1 qs, 2 Tq1sMulMmParams, 3 dst (int8: 3 codes, 4 row scales); fp16
// projections 0 activations, 1 copy, 2 params, 3 dst; int8 projections 0 activations, 1 codes,
// 2 row scales, 3 params, 4 dst. Prepack grid (blocks_per_row, tiles, 1); projection grid
// (ceil(n_r1 / NR1), tiles, 1).
#include "platform/metal/src/kernel.h"
#include "vorel-metal/src/model/metal/tq_mul_mm.h"

#include <cmath>

namespace ZOV_KERNEL_NS {
namespace tq_dense {

using tq_mm::kTileRows;
using vorel_metal::model::metal::Tq1sMulMmParams;

constexpr size_t kCell = 64 * 32;

inline size_t sa_index(uint32_t r, uint32_t k) { return 64 * (8 * (k / 8) + r / 8) + 8 * (k % 8) + r % 8; }

// The f32 values centroid * d of block b of weight row `row`.
inline void dequant_block(const KernelArgs& args, const Tq1sMulMmParams& p, size_t row, size_t b, float* v) {
  const size_t at = row * p.blocks_per_row + b;
  const uint16_t* d = args.const_view<uint16_t>(0).range(2 * at, 2);
  const uint8_t* qs = args.const_view<uint8_t>(1).range(at * p.qbytes, 16);
  __m256 d0, d1, w[4];
  tq_block_decode::scales_x8(d, d0, d1);
  tq_block_decode::decode_block_x8<4>(qs, d0, d1, w);
  for (int i = 0; i < 4; ++i) _mm256_storeu_ps(v + 8 * i, w[i]);
}

// Threadgroup (x = block, y = tile): the cell's 64 rows, clamped to the window's last row.
template <bool Int8>
void prepack(const KernelArgs& args, const ThreadgroupContext& tg) {
  const auto p = args.record<Tq1sMulMmParams>(2);
  const size_t b = tg.position.x, tile = tg.position.y;
  const size_t cell = tile * p.blocks_per_row + b;
  const uint32_t valid = static_cast<uint32_t>(std::min<size_t>(kTileRows, p.n_r0 - tile * kTileRows));
  for (uint32_t r = 0; r < kTileRows; ++r) {
    float v[32];
    dequant_block(args, p, p.start_row + tile * kTileRows + std::min(r, valid - 1), b, v);
    if constexpr (Int8) {
      float m = 0.0f;
      for (float e : v) m = std::max(m, std::fabs(e));
      const float s = m <= 1e-9f ? 1.0f : m / 127.0f, inv = 1.0f / s;
      int8_t* codes = args.view<int8_t>(3).range(cell * kCell, kCell);
      for (uint32_t k = 0; k < 32; ++k)
        codes[sa_index(r, k)] = static_cast<int8_t>(std::clamp(std::round(v[k] * inv), -127.0f, 127.0f));
      if (r < valid) args.view<uint16_t>(4)[cell * kTileRows + r] = Half(s).bits;
    } else {
      uint16_t* dst = args.view<uint16_t>(3).range(cell * kCell, kCell);
      for (uint32_t k = 0; k < 32; ++k) dst[sa_index(r, k)] = Half(v[k]).bits;
    }
  }
}

template <uint32_t NR1, bool Int8>
void project(const KernelArgs& args, uint64_t begin, uint64_t end) {
  constexpr uint32_t kParams = Int8 ? 3 : 2, kDst = kParams + 1;
  constexpr tq_mul_mm::MulMmForm kStage{.format = 4, .nr1 = NR1, .half_acc = true};
  tq_mul_mm::Call c{};
  c.p = args.record<Tq1sMulMmParams>(kParams);
  c.n = std::min<size_t>(c.p.n_k / 32, c.p.blocks_per_row);
  c.x = args.const_view<float>(0);
  if (c.n == 0 || c.p.n_r1 == 0) return;
  const auto cells = args.const_view<uint16_t>(1);
  const auto codes = args.const_view<int8_t>(1);
  const auto scales = Int8 ? args.const_view<uint16_t>(2) : View<const uint16_t>{};
  const auto out = args.view<float>(kDst);
  const size_t bpr = c.p.blocks_per_row;
  tq_mm::tile_range<NR1>(
      args, c.p.n_r0, c.p.n_r1, kTileRows, begin, end,
      [&](uint32_t x) { return tq_mul_mm::stage_activations<kStage>(c, size_t{NR1} * x); },
      [&](const float* bt, uint32_t x, uint32_t y) {
        const size_t r0 = size_t{y} * kTileRows, r1 = size_t{NR1} * x;
        const uint32_t nr0 = static_cast<uint32_t>(std::min<size_t>(kTileRows, c.p.n_r0 - r0));
        const uint32_t nr1 = static_cast<uint32_t>(std::min<size_t>(NR1, c.p.n_r1 - r1));
        tq_mm::TileAcc<NR1> acc = {};
        auto weight_block = [&](uint32_t r, size_t b, float* w) {
          const size_t cell = y * bpr + b;
          if constexpr (Int8) {
            const int8_t* q = codes.range(cell * kCell, kCell);
            const float s = tq_mm::half_to_f32(Half::from_bits(scales[cell * kTileRows + std::min(r, nr0 - 1)]));
            for (uint32_t k = 0; k < 32; ++k) w[k] = Half(static_cast<float>(q[sa_index(r, k)]) * s).to_f32();
          } else {
            const uint16_t* h = cells.range(cell * kCell, kCell);
            for (uint32_t k = 0; k < 32; ++k) w[k] = _cvtsh_ss(h[sa_index(r, k)]);
          }
        };
        tq_mm::accumulate_tile<NR1, true>(c.n, bt, weight_block, acc);
        tq_mm::store_tile(acc, out, c.p.n_r0, r0, r1, nr0, nr1);
      });
}

}  // namespace tq_dense

inline void tq4_1s_prepack_mul_mm_sa_tiles(const KernelArgs& args, const ThreadgroupContext& tg) {
  tq_dense::prepack<false>(args, tg);
}
inline void tq4_1s_prepack_mul_mm_int8_sa_tiles(const KernelArgs& args, const ThreadgroupContext& tg) {
  tq_dense::prepack<true>(args, tg);
}
ZOV_KERNEL(tq4_1s_prepack_mul_mm_sa_tiles, fixed_threads(128));
ZOV_KERNEL(tq4_1s_prepack_mul_mm_int8_sa_tiles, fixed_threads(128).with_threadgroup_memory(0, 512));

// Shapes of the GPU forms: 64 or 32 activation rows, A staged in threadgroup memory or read from
// the copy.
#define ZOV_DENSE_SHAPE(threads, memory) \
  ::platform::metal::launch::fixed_threads(threads).with_threadgroup_memory(0, memory)
ZOV_MM_TILE_KERNEL(tq_dense_half_mul_mm_prerot_fp16acc, ZOV_DENSE_SHAPE(128, 8192), (tq_dense::project<32, false>));
ZOV_MM_TILE_KERNEL(tq_dense_half_mul_mm_prerot_fp16acc_dload, ZOV_DENSE_SHAPE(128, 4096),
                   (tq_dense::project<32, false>));
ZOV_MM_TILE_KERNEL(tq_dense_half_mul_mm_prerot_nr1_64_fp16acc_dload, ZOV_DENSE_SHAPE(256, 8192),
                   (tq_dense::project<64, false>));
ZOV_MM_TILE_KERNEL(tq_dense_half_mul_mm_prerot_nr1_64_fp16acc_hybrid, ZOV_DENSE_SHAPE(256, 8192),
                   (tq_dense::project<64, false>));
ZOV_MM_TILE_KERNEL(tq_dense_int8_mul_mm_prerot_fp16acc_dload, ZOV_DENSE_SHAPE(128, 4096),
                   (tq_dense::project<32, true>));
ZOV_MM_TILE_KERNEL(tq_dense_int8_mul_mm_prerot_fp16acc_staged, ZOV_DENSE_SHAPE(128, 8192),
                   (tq_dense::project<32, true>));
#undef ZOV_DENSE_SHAPE

}  // namespace ZOV_KERNEL_NS
