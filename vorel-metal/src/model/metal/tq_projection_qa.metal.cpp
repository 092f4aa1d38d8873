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
#include <cstdint>
#include <vector>

#include <immintrin.h>

#if !defined(__AVX2__) || !defined(__F16C__)
#error "the QA kernels use AVX2 and F16C (x86-64-v3)"
#endif

namespace ZOV_KERNEL_NS {

namespace tq6_qa_detail {

using platform::metal::KernelArgs;
using platform::metal::ThreadgroupContext;
using platform::metal::View;
using vorel_metal::model::metal::Tq1sQuantMmParams;

inline float half_to_f32(Half h) { return _cvtsh_ss(h.bits); }

// f32 values rounded to half and back, round to nearest even.
inline __m256 round_half(__m256 x) { return _mm256_cvtph_ps(_mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT)); }

// Codes 8v .. 8v + 7 of a TQ6 block (v = 0..3) from its 24 code bytes, in value order. Code i of
// the eight lies in the 24-bit group 2v + i / 4, shifted by 6 * (i mod 4): one 16-byte load inside
// the block (at byte 0, 6, 8, 8), broadcast to both halves, spreads the two groups into the dwords.
struct UnpackMasks {
  alignas(32) int8_t shuffle[4][32];
  UnpackMasks() {
    for (int v = 0; v < 4; ++v) {
      const int rel = 6 * v - offset(v);
      for (int i = 0; i < 8; ++i) {
        const int group_rel = rel + 3 * (i / 4);
        for (int byte = 0; byte < 4; ++byte) shuffle[v][4 * i + byte] = static_cast<int8_t>(byte < 3 ? group_rel + byte : -128);
      }
    }
  }
  static constexpr int offset(int v) { return v == 0 ? 0 : v == 1 ? 6 : 8; }
};
inline const UnpackMasks& unpack_masks() {
  static const UnpackMasks masks;
  return masks;
}

inline __m256i unpack8(const uint8_t* qs, int v, const UnpackMasks& m) {
  const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qs + UnpackMasks::offset(v)));
  const __m256i both = _mm256_broadcastsi128_si256(raw);
  const __m256i words = _mm256_shuffle_epi8(both, _mm256_load_si256(reinterpret_cast<const __m256i*>(m.shuffle[v])));
  const __m256i shifted = _mm256_srlv_epi32(words, _mm256_setr_epi32(0, 6, 12, 18, 0, 6, 12, 18));
  return _mm256_and_si256(shifted, _mm256_set1_epi32(63));
}

// The buffers of one QA operand: fp16 scales and code bytes, [rows][N][2] and [rows][N][24].
struct Operand {
  View<const Half> scales;
  View<const uint8_t> codes;
  const Half* block_scales(size_t row, size_t n) const { return scales.range(row * n * 2, n * 2); }
  const uint8_t* block_codes(size_t row, size_t n) const { return codes.range(row * n * 24, n * 24); }
};

// One activation row decoded for the lookup-table kernels: centroids [N][32], scales [N][2] as f32.
struct DecodedRow {
  std::vector<float> c;
  std::vector<float> d;
  void decode(const Operand& a, size_t row, size_t n) {
    c.resize(n * 32);
    d.resize(n * 2);
    const Half* s = a.block_scales(row, n);
    const uint8_t* q = a.block_codes(row, n);
    const UnpackMasks& m = unpack_masks();
    for (size_t b = 0; b < n; ++b) {
      for (int v = 0; v < 4; ++v)
        _mm256_storeu_ps(c.data() + 32 * b + 8 * v, _mm256_i32gather_ps(tq6_centroids.data(), unpack8(q + 24 * b, v, m), 4));
      d[2 * b] = half_to_f32(s[2 * b]);
      d[2 * b + 1] = half_to_f32(s[2 * b + 1]);
    }
  }
};

inline DecodedRow& scratch_row() {
  thread_local DecodedRow row;
  return row;
}

// tq6_centroids[w] for eight codes, from registers: the table is symmetric (entry 63 - i = -entry i),
// so the magnitude comes from the upper 32 entries at index w ^ 31 for w < 32 and w - 32 otherwise,
// chosen by permutes and blends, and codes below 32 take the sign.
struct CentroidRegisters {
  __m256 mag[4];
  CentroidRegisters() {
    for (int i = 0; i < 4; ++i) mag[i] = _mm256_loadu_ps(tq6_centroids.data() + 32 + 8 * i);
  }
  __m256 lookup(__m256i w) const {
    const __m256i below = _mm256_cmpgt_epi32(_mm256_set1_epi32(32), w);  // all ones where w < 32
    const __m256i x = _mm256_xor_si256(w, _mm256_and_si256(below, _mm256_set1_epi32(31)));
    const __m256i sign = _mm256_and_si256(below, _mm256_set1_epi32(INT32_MIN));
    const __m256 p0 = _mm256_permutevar8x32_ps(mag[0], x), p1 = _mm256_permutevar8x32_ps(mag[1], x);
    const __m256 p2 = _mm256_permutevar8x32_ps(mag[2], x), p3 = _mm256_permutevar8x32_ps(mag[3], x);
    const __m256 bit3 = _mm256_castsi256_ps(_mm256_slli_epi32(x, 28));
    const __m256 bit4 = _mm256_castsi256_ps(_mm256_slli_epi32(x, 27));
    const __m256 lo = _mm256_blendv_ps(p0, p1, bit3), hi = _mm256_blendv_ps(p2, p3, bit3);
    return _mm256_xor_ps(_mm256_blendv_ps(lo, hi, bit4), _mm256_castsi256_ps(sign));
  }
};

// One output of the lookup-table kernels: weight row `row` against a decoded activation row. Lane j
// (vector j / 8, element j mod 8) adds tq6x6_lut[w * 64 + a] * scale, scale = dw * da of its half;
// the table entry is the f32 product of the two centroids, formed here as that product.
inline float lut_dot(const Operand& w, size_t row, const DecodedRow& a, size_t n) {
  const Half* ws = w.block_scales(row, n);
  const uint8_t* wq = w.block_codes(row, n);
  const UnpackMasks& m = unpack_masks();
  static const CentroidRegisters centroids;
  const CentroidRegisters cr = centroids;
  __m256 partial[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  for (size_t b = 0; b < n; ++b) {
    const __m256 s_lo = _mm256_set1_ps(half_to_f32(ws[2 * b]) * a.d[2 * b]);
    const __m256 s_hi = _mm256_set1_ps(half_to_f32(ws[2 * b + 1]) * a.d[2 * b + 1]);
    const float* ac = a.c.data() + 32 * b;
    for (int v = 0; v < 4; ++v) {
      const __m256 entry = _mm256_mul_ps(cr.lookup(unpack8(wq + 24 * b, v, m)), _mm256_loadu_ps(ac + 8 * v));
      partial[v] = _mm256_add_ps(partial[v], _mm256_mul_ps(entry, v < 2 ? s_lo : s_hi));
    }
  }
  Lanes<float> lanes;
  for (int v = 0; v < 4; ++v) _mm256_storeu_ps(lanes.v + 8 * v, partial[v]);
  return simd_sum_det(lanes)[0];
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

// The 32 values of block b of `row`, dequantised to half: half(centroid * d), in value order.
inline void dequant_block_half(const Operand& q, size_t row, size_t n, size_t b, float* out) {
  const Half* s = q.scales.range((row * n + b) * 2, 2);
  const uint8_t* codes = q.codes.range((row * n + b) * 24, 24);
  const __m256 d_lo = _mm256_set1_ps(half_to_f32(s[0])), d_hi = _mm256_set1_ps(half_to_f32(s[1]));
  const UnpackMasks& m = unpack_masks();
  for (int v = 0; v < 4; ++v) {
    const __m256 c = _mm256_i32gather_ps(tq6_centroids.data(), unpack8(codes, v, m), 4);
    _mm256_storeu_ps(out + 8 * v, round_half(_mm256_mul_ps(c, v < 2 ? d_lo : d_hi)));
  }
}

// acc[r][t] += wa[r][k] * bt[k][t] for k = 0..31 in order, each addition rounded to the accumulator
// type; four weight rows by sixteen activation rows at a time, in registers.
template <uint32_t NR1, bool HalfAcc>
inline void multiply_block(const float (&wa)[kTileRows][32], const float (&bt)[32][NR1], float (&acc)[kTileRows][NR1]) {
  static_assert(NR1 % 16 == 0);
  for (uint32_t t0 = 0; t0 < NR1; t0 += 16) {
    for (uint32_t r0 = 0; r0 < kTileRows; r0 += 4) {
      __m256 c[4][2];
      for (int i = 0; i < 4; ++i)
        for (int h = 0; h < 2; ++h) c[i][h] = _mm256_load_ps(&acc[r0 + i][t0 + 8 * h]);
      for (uint32_t k = 0; k < 32; ++k) {
        const __m256 b0 = _mm256_load_ps(&bt[k][t0]), b1 = _mm256_load_ps(&bt[k][t0 + 8]);
        for (int i = 0; i < 4; ++i) {
          const __m256 w = _mm256_broadcast_ss(&wa[r0 + i][k]);
          c[i][0] = _mm256_add_ps(c[i][0], _mm256_mul_ps(w, b0));
          c[i][1] = _mm256_add_ps(c[i][1], _mm256_mul_ps(w, b1));
          if constexpr (HalfAcc) {
            c[i][0] = round_half(c[i][0]);
            c[i][1] = round_half(c[i][1]);
          }
        }
      }
      for (int i = 0; i < 4; ++i)
        for (int h = 0; h < 2; ++h) _mm256_store_ps(&acc[r0 + i][t0 + 8 * h], c[i][h]);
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
  alignas(64) float bt[32][NR1];
  alignas(64) float wa[kTileRows][32];
  alignas(64) float acc[2][kTileRows][NR1] = {};
  for (size_t b = 0; b < n; ++b) {
    for (uint32_t t = 0; t < NR1; ++t) {
      alignas(32) float values[32];
      dequant_block_half(a, r1 + std::min(t, nr1 - 1), n, b, values);
      for (uint32_t k = 0; k < 32; ++k) bt[k][t] = values[k];
    }
    for (uint32_t s = 0; s < side_count; ++s) {
      for (uint32_t r = 0; r < kTileRows; ++r)
        dequant_block_half(sides[s].w, p.start_row + r0 + std::min(r, nr0 - 1), n, b, wa[r]);
      multiply_block<NR1, HalfAcc>(wa, bt, acc[s]);
    }
  }
  for (uint32_t s = 0; s < side_count; ++s) {
    for (uint32_t t = 0; t < nr1; ++t) {
      float* dst = sides[s].out.range((r1 + t) * out_rows + r0, nr0);
      for (uint32_t r = 0; r < nr0; ++r) dst[r] = acc[s][r][t];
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
