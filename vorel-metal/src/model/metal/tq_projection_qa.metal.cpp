// Quantised-activation projections: TQ6 weights ([rows][N][2] fp16 scales, [rows][N][24] codes)
// times TQ6-quantised activation rows (the same layout), f32 output [B][out_rows].
//
// Lookup-table kernels: one simdgroup per output; lane j accumulates, block by block,
// tq6x6_lut[w * 64 + a] * (dw * da) for value j, and the lanes are summed with simd_sum_det. Every
// one-row form (matvec, tile_wide, the paired forms) computes each output exactly this way.
//
// Matrix kernels: a 64-row weight tile and an NR1-row activation tile per threadgroup, both
// dequantised to half per block, multiplied with 8x8 multiply-accumulates into f32 (or half)
// accumulators. The accumulation order of the simdgroup matrices (acc = C, then k = 0..7:
// round(acc + a * b)) over the four 8-value chunks of each block makes every output element the
// in-order sum over the reduction index of half(w) * half(a) (exact products), rounded to the
// accumulator type after every addition; that sum is what the tile code below computes, for every
// tile shape alike. Partial tiles clamp their loads to the last valid row and store only valid rows.
#include "platform/metal/src/kernel.h"
#include "vorel-metal/src/model/metal/tq_common.h"
#include "vorel-metal/src/model/metal/tq_kernel_arith.h"
#include "vorel-metal/src/model/metal/tq_params.h"
#include "zov-numeric/src/half.h"

#include <algorithm>
#include <vector>

#if defined(__F16C__)
#include <immintrin.h>
#endif

namespace ZOV_KERNEL_NS {

namespace tq6_qa_detail {

using platform::metal::KernelArgs;
using platform::metal::ThreadgroupContext;
using platform::metal::View;
using vorel_metal::model::metal::Tq1sQuantMmParams;

inline float half_to_f32(Half h) {
#if defined(__F16C__)
  return _cvtsh_ss(h.bits);
#else
  return h.to_f32();
#endif
}

// f32 rounded to half and back, round to nearest even.
inline float round_half(float x) {
#if defined(__F16C__)
  return _cvtsh_ss(_cvtss_sh(x, _MM_FROUND_TO_NEAREST_INT));
#else
  return zov_numeric::f16_bits_to_f32(zov_numeric::f32_to_f16_bits(x));
#endif
}

// The 32 codes of a TQ6 block from its 24 bytes.
inline void unpack_codes(const uint8_t* qs, uint32_t* out) {
  for (uint32_t g = 0; g < 8; ++g) {
    const uint32_t word = uint32_t{qs[3 * g]} | uint32_t{qs[3 * g + 1]} << 8 | uint32_t{qs[3 * g + 2]} << 16;
    for (uint32_t k = 0; k < 4; ++k) out[4 * g + k] = (word >> (6 * k)) & 63u;
  }
}

// The buffers of one QA operand: fp16 scales and code bytes, [rows][N][2] and [rows][N][24].
struct Operand {
  View<const Half> scales;
  View<const uint8_t> codes;
  const Half* block_scales(size_t row, size_t n) const { return scales.range(row * n * 2, n * 2); }
  const uint8_t* block_codes(size_t row, size_t n) const { return codes.range(row * n * 24, n * 24); }
};

// One activation row decoded for the lookup-table kernels: codes [N][32], scales [N][2] as f32.
struct DecodedRow {
  std::vector<uint32_t> codes;
  std::vector<float> d;
  void decode(const Operand& a, size_t row, size_t n) {
    codes.resize(n * 32);
    d.resize(n * 2);
    const Half* s = a.block_scales(row, n);
    const uint8_t* q = a.block_codes(row, n);
    for (size_t b = 0; b < n; ++b) {
      unpack_codes(q + 24 * b, codes.data() + 32 * b);
      d[2 * b] = half_to_f32(s[2 * b]);
      d[2 * b + 1] = half_to_f32(s[2 * b + 1]);
    }
  }
};

inline DecodedRow& scratch_row() {
  thread_local DecodedRow row;
  return row;
}

// One output of the lookup-table kernels: weight row `row` against a decoded activation row.
inline float lut_dot(const Operand& w, size_t row, const DecodedRow& a, size_t n) {
  const Half* ws = w.block_scales(row, n);
  const uint8_t* wq = w.block_codes(row, n);
  Lanes<float> partial = Lanes<float>::filled(0.0f);
  for (size_t b = 0; b < n; ++b) {
    const float s_lo = half_to_f32(ws[2 * b]) * a.d[2 * b];
    const float s_hi = half_to_f32(ws[2 * b + 1]) * a.d[2 * b + 1];
    uint32_t code[32];
    unpack_codes(wq + 24 * b, code);
    const uint32_t* ac = a.codes.data() + 32 * b;
    for (uint32_t j = 0; j < 16; ++j) partial.v[j] = partial.v[j] + tq6x6_lut[code[j] * 64 + ac[j]] * s_lo;
    for (uint32_t j = 16; j < 32; ++j) partial.v[j] = partial.v[j] + tq6x6_lut[code[j] * 64 + ac[j]] * s_hi;
  }
  return simd_sum_det(partial)[0];
}

struct LutArgs {
  Tq1sQuantMmParams p;
  Operand w0, w1, a;
  View<float> out0, out1;
};

// Bindings of the single forms: 0 w scales, 1 w codes, 2 a scales, 3 a codes, 4 params, 5 out;
// of the paired forms: 0-1 w0, 2-3 w1, 4-5 activations, 6 params, 7 out0, 8 out1.
inline LutArgs lut_args(const KernelArgs& args, bool paired) {
  LutArgs l;
  const uint32_t a = paired ? 4 : 2;
  l.p = args.record<Tq1sQuantMmParams>(a + 2);
  l.w0 = {args.const_view<Half>(0), args.const_view<uint8_t>(1)};
  if (paired) l.w1 = {args.const_view<Half>(2), args.const_view<uint8_t>(3)};
  l.a = {args.const_view<Half>(a), args.const_view<uint8_t>(a + 1)};
  l.out0 = args.view<float>(a + 3);
  if (paired) l.out1 = args.view<float>(a + 4);
  return l;
}

// One-row outputs r in [first, last): out[r] for weight row start_row + r.
inline void lut_rows(const LutArgs& l, bool paired, uint64_t first, uint64_t last) {
  const size_t n = l.p.blocks_per_row;
  DecodedRow& a = scratch_row();
  a.decode(l.a, 0, n);
  for (uint64_t r = first; r < last; ++r) {
    l.out0[r] = lut_dot(l.w0, l.p.start_row + r, a, n);
    if (paired) l.out1[r] = lut_dot(l.w1, l.p.start_row + r, a, n);
  }
}

// Outputs p in [first, last) of the batched form: activation row p mod B, output row p div B.
inline void lut_batch(const KernelArgs& args, const LutArgs& l, bool paired, uint64_t first, uint64_t last) {
  if (l.p.n_r0 == 0) return;
  const size_t n = l.p.blocks_per_row, out_rows = l.p.n_r0;
  const size_t batch = args.threadgroups_per_grid.y / out_rows;
  if (batch == 0) return;
  DecodedRow& a = scratch_row();
  for (uint64_t p = first; p < last; ++p) {
    const size_t t = p % batch, r = p / batch;
    a.decode(l.a, t, n);
    l.out0[t * out_rows + r] = lut_dot(l.w0, l.p.start_row + r, a, n);
    if (paired) l.out1[t * out_rows + r] = lut_dot(l.w1, l.p.start_row + r, a, n);
  }
}

// --- matrix kernels ---

constexpr uint32_t kTileRows = 64;

// Block b of weight rows r0 .. r0 + 63 (clamped to the valid rows), dequantised to half:
// wa[k][r] = half(centroid * d).
inline void stage_weights(const Operand& w, size_t first_row, uint32_t valid, size_t n, size_t b,
                          float (&wa)[32][kTileRows]) {
  for (uint32_t r = 0; r < kTileRows; ++r) {
    const size_t row = first_row + std::min(r, valid - 1);
    const Half* s = w.scales.range((row * n + b) * 2, 2);
    const float d_lo = half_to_f32(s[0]), d_hi = half_to_f32(s[1]);
    uint32_t code[32];
    unpack_codes(w.codes.range((row * n + b) * 24, 24), code);
    for (uint32_t k = 0; k < 32; ++k) wa[k][r] = round_half(tq6_centroids[code[k]] * (k < 16 ? d_lo : d_hi));
  }
}

// Block b of activation rows (clamped), dequantised to half: ba[t][k].
template <uint32_t NR1>
inline void stage_activations(const Operand& a, size_t first_row, uint32_t valid, size_t n, size_t b,
                              float (&ba)[NR1][32]) {
  for (uint32_t t = 0; t < NR1; ++t) {
    const size_t row = first_row + std::min(t, valid - 1);
    const Half* s = a.scales.range((row * n + b) * 2, 2);
    const float d_lo = half_to_f32(s[0]), d_hi = half_to_f32(s[1]);
    uint32_t code[32];
    unpack_codes(a.codes.range((row * n + b) * 24, 24), code);
    for (uint32_t k = 0; k < 32; ++k) ba[t][k] = round_half(tq6_centroids[code[k]] * (k < 16 ? d_lo : d_hi));
  }
}

// acc[t][r] += ba[t][k] * wa[k][r] for k = 0..31 in order, each addition rounded to the
// accumulator type.
template <uint32_t NR1, bool HalfAcc>
inline void multiply_block(const float (&ba)[NR1][32], const float (&wa)[32][kTileRows], float (&acc)[NR1][kTileRows]) {
  constexpr uint32_t kT = 4, kR = 16;
  static_assert(NR1 % kT == 0);
  for (uint32_t t0 = 0; t0 < NR1; t0 += kT) {
    for (uint32_t r0 = 0; r0 < kTileRows; r0 += kR) {
      float c[kT][kR];
      for (uint32_t i = 0; i < kT; ++i)
        for (uint32_t r = 0; r < kR; ++r) c[i][r] = acc[t0 + i][r0 + r];
      for (uint32_t k = 0; k < 32; ++k) {
        for (uint32_t i = 0; i < kT; ++i) {
          const float bk = ba[t0 + i][k];
          for (uint32_t r = 0; r < kR; ++r) {
            const float sum = c[i][r] + bk * wa[k][r0 + r];
            c[i][r] = HalfAcc ? round_half(sum) : sum;
          }
        }
      }
      for (uint32_t i = 0; i < kT; ++i)
        for (uint32_t r = 0; r < kR; ++r) acc[t0 + i][r0 + r] = c[i][r];
    }
  }
}

struct MmSide {
  Operand w;
  View<float> out;
};

// One tile (threadgroup (x, y)) of up to two weights sharing the activation tile.
template <uint32_t NR1, bool HalfAcc>
void mm_tile(const Tq1sQuantMmParams& p, const Operand& a, const MmSide* sides, uint32_t side_count, uint3 pos) {
  const size_t n = p.blocks_per_row, out_rows = p.n_r0;
  const size_t r0 = size_t{kTileRows} * pos.y, r1 = size_t{NR1} * pos.x;
  if (r0 >= out_rows || r1 >= p.n_r1) return;
  const uint32_t nr0 = static_cast<uint32_t>(std::min<size_t>(kTileRows, out_rows - r0));
  const uint32_t nr1 = static_cast<uint32_t>(std::min<size_t>(NR1, p.n_r1 - r1));
  alignas(64) float ba[NR1][32];
  alignas(64) float wa[32][kTileRows];
  alignas(64) float acc[2][NR1][kTileRows] = {};
  for (size_t b = 0; b < n; ++b) {
    stage_activations<NR1>(a, r1, nr1, n, b, ba);
    for (uint32_t s = 0; s < side_count; ++s) {
      stage_weights(sides[s].w, p.start_row + r0, nr0, n, b, wa);
      multiply_block<NR1, HalfAcc>(ba, wa, acc[s]);
    }
  }
  for (uint32_t s = 0; s < side_count; ++s) {
    for (uint32_t t = 0; t < nr1; ++t) {
      float* dst = sides[s].out.range((r1 + t) * out_rows + r0, nr0);
      for (uint32_t r = 0; r < nr0; ++r) dst[r] = acc[s][t][r];
    }
  }
}

template <uint32_t NR1, bool HalfAcc>
void mm_single(const KernelArgs& args, const ThreadgroupContext& tg) {
  const auto p = args.record<Tq1sQuantMmParams>(4);
  const Operand a{args.const_view<Half>(2), args.const_view<uint8_t>(3)};
  const MmSide side{{args.const_view<Half>(0), args.const_view<uint8_t>(1)}, args.view<float>(5)};
  mm_tile<NR1, HalfAcc>(p, a, &side, 1, tg.position);
}

template <uint32_t NR1>
void mm_paired(const KernelArgs& args, const ThreadgroupContext& tg) {
  const auto p = args.record<Tq1sQuantMmParams>(6);
  const Operand a{args.const_view<Half>(4), args.const_view<uint8_t>(5)};
  const MmSide sides[2] = {{{args.const_view<Half>(0), args.const_view<uint8_t>(1)}, args.view<float>(7)},
                           {{args.const_view<Half>(2), args.const_view<uint8_t>(3)}, args.view<float>(8)}};
  mm_tile<NR1, false>(p, a, sides, 2, tg.position);
}

}  // namespace tq6_qa_detail

// --- lookup-table kernels ---

// One row: grid (1, out_rows, 1), 32 threads; threadgroup y = output row.
void tq6_1s_matvec_prerot_qa_range(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext&,
                                   uint64_t begin, uint64_t end) {
  tq6_qa_detail::lut_rows(tq6_qa_detail::lut_args(args, false), false, begin, end);
}
void tq6_1s_matvec_prerot_qa(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext& tg) {
  tq6_1s_matvec_prerot_qa_range(args, tg, tg.position.y, tg.position.y + 1);
}
ZOV_KERNEL_WITH_RANGE(tq6_1s_matvec_prerot_qa, tq6_1s_matvec_prerot_qa_range);

// One row, 8 outputs per threadgroup: grid (1, out_rows / 8, 1), 128 threads.
void tq6_1s_matmul_prerot_qa_tile_wide_range(const platform::metal::KernelArgs& args,
                                             const platform::metal::ThreadgroupContext&, uint64_t begin, uint64_t end) {
  tq6_qa_detail::lut_rows(tq6_qa_detail::lut_args(args, false), false, 8 * begin, 8 * end);
}
void tq6_1s_matmul_prerot_qa_tile_wide(const platform::metal::KernelArgs& args,
                                       const platform::metal::ThreadgroupContext& tg) {
  tq6_1s_matmul_prerot_qa_tile_wide_range(args, tg, tg.position.y, tg.position.y + 1);
}
ZOV_KERNEL_WITH_RANGE(tq6_1s_matmul_prerot_qa_tile_wide, tq6_1s_matmul_prerot_qa_tile_wide_range);

// B rows: grid (1, B * out_rows, 1), 32 threads.
void tq6_1s_matmul_prerot_qa_range(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext&,
                                   uint64_t begin, uint64_t end) {
  tq6_qa_detail::lut_batch(args, tq6_qa_detail::lut_args(args, false), false, begin, end);
}
void tq6_1s_matmul_prerot_qa(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext& tg) {
  tq6_1s_matmul_prerot_qa_range(args, tg, tg.position.y, tg.position.y + 1);
}
ZOV_KERNEL_WITH_RANGE(tq6_1s_matmul_prerot_qa, tq6_1s_matmul_prerot_qa_range);

// Paired one-row and batched forms (two weights, one activation batch, two outputs).
void tq6_1s_matvec2_prerot_qa_range(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext&,
                                    uint64_t begin, uint64_t end) {
  tq6_qa_detail::lut_rows(tq6_qa_detail::lut_args(args, true), true, begin, end);
}
void tq6_1s_matvec2_prerot_qa(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext& tg) {
  tq6_1s_matvec2_prerot_qa_range(args, tg, tg.position.y, tg.position.y + 1);
}
ZOV_KERNEL_WITH_RANGE(tq6_1s_matvec2_prerot_qa, tq6_1s_matvec2_prerot_qa_range);

void tq6_1s_matmul2_prerot_qa_range(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext&,
                                    uint64_t begin, uint64_t end) {
  tq6_qa_detail::lut_batch(args, tq6_qa_detail::lut_args(args, true), true, begin, end);
}
void tq6_1s_matmul2_prerot_qa(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext& tg) {
  tq6_1s_matmul2_prerot_qa_range(args, tg, tg.position.y, tg.position.y + 1);
}
ZOV_KERNEL_WITH_RANGE(tq6_1s_matmul2_prerot_qa, tq6_1s_matmul2_prerot_qa_range);

// --- matrix kernels: grid (ceil(B / NR1), ceil(out_rows / 64), 1) ---

void tq6_1s_mul_mm_prerot_qa(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext& tg) {
  tq6_qa_detail::mm_single<32, false>(args, tg);
}
ZOV_KERNEL(tq6_1s_mul_mm_prerot_qa);

void tq6_1s_mul_mm_prerot_qa_fp16acc(const platform::metal::KernelArgs& args,
                                     const platform::metal::ThreadgroupContext& tg) {
  tq6_qa_detail::mm_single<32, true>(args, tg);
}
ZOV_KERNEL(tq6_1s_mul_mm_prerot_qa_fp16acc);

void tq6_1s_mul_mm_prerot_qa_nr1_64(const platform::metal::KernelArgs& args,
                                    const platform::metal::ThreadgroupContext& tg) {
  tq6_qa_detail::mm_single<64, false>(args, tg);
}
ZOV_KERNEL(tq6_1s_mul_mm_prerot_qa_nr1_64);

void tq6_1s_mul_mm_prerot_qa_nr1_16(const platform::metal::KernelArgs& args,
                                    const platform::metal::ThreadgroupContext& tg) {
  tq6_qa_detail::mm_single<16, false>(args, tg);
}
ZOV_KERNEL(tq6_1s_mul_mm_prerot_qa_nr1_16);

void tq6_1s_mul_mm_prerot_qa_nr1_16_fp16acc(const platform::metal::KernelArgs& args,
                                            const platform::metal::ThreadgroupContext& tg) {
  tq6_qa_detail::mm_single<16, true>(args, tg);
}
ZOV_KERNEL(tq6_1s_mul_mm_prerot_qa_nr1_16_fp16acc);

void tq6_1s_mul_mm2_prerot_qa(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext& tg) {
  tq6_qa_detail::mm_paired<32>(args, tg);
}
ZOV_KERNEL(tq6_1s_mul_mm2_prerot_qa);

void tq6_1s_mul_mm2_prerot_qa_nr1_16(const platform::metal::KernelArgs& args,
                                     const platform::metal::ThreadgroupContext& tg) {
  tq6_qa_detail::mm_paired<16>(args, tg);
}
ZOV_KERNEL(tq6_1s_mul_mm2_prerot_qa_nr1_16);

}  // namespace ZOV_KERNEL_NS
