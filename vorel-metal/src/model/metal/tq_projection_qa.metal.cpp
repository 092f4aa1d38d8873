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
#include "vorel-metal/src/model/metal/tq6_block_decode.h"
#include "vorel-metal/src/model/metal/tq_common.h"
#include "vorel-metal/src/model/metal/tq_kernel_arith.h"
#include "vorel-metal/src/model/metal/tq_params.h"
#include "zov-numeric/src/half.h"

#include <algorithm>
#include <cstring>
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

using tq6_decode::block_centroids;
using tq6_decode::butterfly_lane0;
using tq6_decode::Centroids;

// Scales of `count` blocks (at most 8) as f32 pairs.
inline void scales_f32(const Half* s, size_t count, float* out) {
  if (count == 8) {
    _mm256_store_ps(out, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s))));
    _mm256_store_ps(out + 8, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 8))));
  } else {
    for (size_t i = 0; i < 2 * count; ++i) out[i] = half_to_f32(s[i]);
  }
}

// The buffers of one QA operand: fp16 scales and code bytes, [rows][N][2] and [rows][N][24].
struct Operand {
  View<const Half> scales;
  View<const uint8_t> codes;
  const Half* block_scales(size_t row, size_t n) const { return scales.range(row * n * 2, n * 2); }
  const uint8_t* block_codes(size_t row, size_t n) const { return codes.range(row * n * 24, n * 24); }
};

// --- lookup-table kernels ---

// One activation row decoded once per call: per block the four centroid vectors and the f32
// scale pair. The fast build folds the scales into the centroids.
struct DecodedRow {
  std::vector<float> c;  // [N][32]
  std::vector<float> d;  // [N][2], then 16 zeros
  void decode(const Operand& a, size_t row, size_t n) {
    c.resize(n * 32);
    d.assign(n * 2 + 16, 0.0f);
    const Half* s = a.block_scales(row, n);
    const uint8_t* q = a.block_codes(row, n);
    for (size_t b = 0; b < n; ++b) {
      const Centroids cv = block_centroids(q + 24 * b);
      d[2 * b] = half_to_f32(s[2 * b]);
      d[2 * b + 1] = half_to_f32(s[2 * b + 1]);
      for (int v = 0; v < 4; ++v) {
        const __m256 scale = _mm256_set1_ps(d[2 * b + v / 2]);
        _mm256_storeu_ps(c.data() + 32 * b + 8 * v, ZOV_DETERMINISTIC ? cv.v[v] : _mm256_mul_ps(cv.v[v], scale));
      }
    }
  }
};

// A decoded row as the dot product reads it.
struct RowView {
  const float* c;
  const float* d;
  explicit RowView(const DecodedRow& row) : c(row.c.data()), d(row.d.data()) {}
  __m256 centroids(size_t b, int v) const { return _mm256_loadu_ps(c + 32 * b + 8 * v); }
};

inline DecodedRow& scratch_row() {
  thread_local DecodedRow row;
  return row;
}

// One output of the lookup-table kernels: weight row `row` against a decoded activation row. Lane j
// adds tq6x6_lut[w * 64 + a] * scale, scale = dw * da of its half; the table entry is the f32
// product of the two centroids, formed here as that product. The fast build sums per block first.
// Scales are converted eight blocks at a time.
inline float lut_dot(const Operand& w, size_t row, RowView a, size_t n) {
  const Half* ws = w.block_scales(row, n);
  const uint8_t* wq = w.block_codes(row, n);
#if ZOV_DETERMINISTIC
  __m256 partial[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
#else
  __m256 acc_lo = _mm256_setzero_ps(), acc_hi = _mm256_setzero_ps();
#endif
  for (size_t b0 = 0; b0 < n; b0 += 8) {
    const size_t count = std::min<size_t>(8, n - b0);
    alignas(32) float sc[16];
    scales_f32(ws + 2 * b0, count, sc);
#if ZOV_DETERMINISTIC
    _mm256_store_ps(sc, _mm256_mul_ps(_mm256_load_ps(sc), _mm256_loadu_ps(a.d + 2 * b0)));
    _mm256_store_ps(sc + 8, _mm256_mul_ps(_mm256_load_ps(sc + 8), _mm256_loadu_ps(a.d + 2 * b0 + 8)));
#endif
    for (size_t i = 0; i < count; ++i) {
      const size_t b = b0 + i;
      const Centroids cw = block_centroids(wq + 24 * b);
      const __m256 scale_lo = _mm256_broadcast_ss(sc + 2 * i), scale_hi = _mm256_broadcast_ss(sc + 2 * i + 1);
#if ZOV_DETERMINISTIC
      for (int v = 0; v < 4; ++v)
        partial[v] = _mm256_add_ps(partial[v], _mm256_mul_ps(_mm256_mul_ps(cw.v[v], a.centroids(b, v)), v < 2 ? scale_lo : scale_hi));
#else
      const __m256 lo = _mm256_fmadd_ps(cw.v[1], a.centroids(b, 1), _mm256_mul_ps(cw.v[0], a.centroids(b, 0)));
      const __m256 hi = _mm256_fmadd_ps(cw.v[3], a.centroids(b, 3), _mm256_mul_ps(cw.v[2], a.centroids(b, 2)));
      acc_lo = _mm256_fmadd_ps(lo, scale_lo, acc_lo);
      acc_hi = _mm256_fmadd_ps(hi, scale_hi, acc_hi);
#endif
    }
  }
#if ZOV_DETERMINISTIC
  return butterfly_lane0(partial);
#else
  const __m256 acc = _mm256_add_ps(acc_lo, acc_hi);
  const __m128 q = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  const __m128 h = _mm_add_ps(q, _mm_movehl_ps(q, q));
  return _mm_cvtss_f32(_mm_add_ss(h, _mm_movehdup_ps(h)));
#endif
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
  DecodedRow& decoded = scratch_row();
  decoded.decode(l.a, 0, n);
  const RowView a(decoded);
  for (uint64_t r = first; r < last; ++r) {
    l.out0[r] = lut_dot(l.w0, l.p.start_row + r, a, n);
    if (paired) l.out1[r] = lut_dot(l.w1, l.p.start_row + r, a, n);
  }
}

// Outputs p in [first, last) of the batched form: activation row p mod B, output row p div B. Each
// activation row of the range is decoded once.
inline void lut_batch(const KernelArgs& args, const LutArgs& l, bool paired, uint64_t first, uint64_t last) {
  if (l.p.n_r0 == 0) return;
  const size_t n = l.p.blocks_per_row, out_rows = l.p.n_r0;
  const size_t batch = args.threadgroups_per_grid.y / out_rows;
  if (batch == 0) return;
  DecodedRow& decoded = scratch_row();
  for (uint64_t p0 = first; p0 < std::min<uint64_t>(last, first + batch); ++p0) {
    const size_t t = p0 % batch;
    decoded.decode(l.a, t, n);
    const RowView a(decoded);
    for (uint64_t p = p0; p < last; p += batch) {
      const size_t r = p / batch;
      l.out0[t * out_rows + r] = lut_dot(l.w0, l.p.start_row + r, a, n);
      if (paired) l.out1[t * out_rows + r] = lut_dot(l.w1, l.p.start_row + r, a, n);
    }
  }
}

// --- matrix kernels ---

constexpr uint32_t kTileRows = 64;

inline void prefetch_range(const void* p, size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (size_t at = 0; at < bytes; at += 64) _mm_prefetch(c + at, _MM_HINT_T1);
}

// The 32 values of a block dequantised to half, half(centroid * d), in value order.
inline void dequant_block_half(const Half* s, const uint8_t* codes, float* out) {
  const Centroids c = block_centroids(codes);
  const __m256 d_lo = _mm256_set1_ps(half_to_f32(s[0])), d_hi = _mm256_set1_ps(half_to_f32(s[1]));
  for (int i = 0; i < 4; ++i) _mm256_storeu_ps(out + 8 * i, round_half(_mm256_mul_ps(c.v[i], i < 2 ? d_lo : d_hi)));
}

// acc[r][t] += wa[r][k] * bt[k][t] for k = 0..31 in order, each addition rounded to the accumulator
// type; four weight rows by sixteen activation rows at a time, in registers.
template <uint32_t NR1, bool HalfAcc>
inline void multiply_block(const float (&wa)[kTileRows][32], const float* bt, float (&acc)[kTileRows][NR1]) {
  static_assert(NR1 % 16 == 0);
  for (uint32_t t0 = 0; t0 < NR1; t0 += 16) {
    for (uint32_t r0 = 0; r0 < kTileRows; r0 += 4) {
      __m256 c[4][2];
      for (int i = 0; i < 4; ++i)
        for (int h = 0; h < 2; ++h) c[i][h] = _mm256_load_ps(&acc[r0 + i][t0 + 8 * h]);
      for (uint32_t k = 0; k < 32; ++k) {
        const __m256 b0 = _mm256_load_ps(bt + k * NR1 + t0), b1 = _mm256_load_ps(bt + k * NR1 + t0 + 8);
        for (int i = 0; i < 4; ++i) {
          const __m256 w = _mm256_broadcast_ss(&wa[r0 + i][k]);
#if ZOV_DETERMINISTIC
          c[i][0] = _mm256_add_ps(c[i][0], _mm256_mul_ps(w, b0));
          c[i][1] = _mm256_add_ps(c[i][1], _mm256_mul_ps(w, b1));
#else
          c[i][0] = _mm256_fmadd_ps(w, b0, c[i][0]);
          c[i][1] = _mm256_fmadd_ps(w, b1, c[i][1]);
#endif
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

// The activation tile of one threadgroup column, dequantised to half for every block and
// transposed: [N][32][NR1], activation row r1 + min(t, nr1 - 1) in column t.
inline std::vector<float>& scratch_tile() {
  thread_local std::vector<float> tile;
  return tile;
}

template <uint32_t NR1>
const float* decode_activation_tile(const Tq1sQuantMmParams& p, const Operand& a, size_t r1) {
  const size_t n = p.blocks_per_row;
  const uint32_t nr1 = static_cast<uint32_t>(std::min<size_t>(NR1, p.n_r1 - r1));
  std::vector<float>& tile = scratch_tile();
  tile.resize(n * 32 * NR1 + 16);
  // 64-byte aligned start inside the vector.
  float* bt = tile.data() + (16 - (reinterpret_cast<uintptr_t>(tile.data()) / 4) % 16) % 16;
  const Half* s[NR1];
  const uint8_t* q[NR1];
  for (uint32_t t = 0; t < NR1; ++t) {
    const size_t row = r1 + std::min(t, nr1 - 1);
    s[t] = a.block_scales(row, n);
    q[t] = a.block_codes(row, n);
  }
  // Block by block, eight activation rows at a time, transposed 8 x 8 in registers.
  for (size_t b = 0; b < n; ++b) {
    float* block = bt + b * 32 * NR1;
    for (uint32_t t0 = 0; t0 < NR1; t0 += 8) {
      alignas(32) float values[8][32];
      for (uint32_t i = 0; i < 8; ++i) dequant_block_half(s[t0 + i] + 2 * b, q[t0 + i] + 24 * b, values[i]);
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

// One tile (threadgroup (x, y)) of up to two weights sharing the decoded activation tile `bt`.
template <uint32_t NR1, bool HalfAcc>
void mm_tile(const Tq1sQuantMmParams& p, const float* bt, const MmSide* sides, uint32_t side_count, uint32_t x,
             uint32_t y) {
  const size_t n = p.blocks_per_row, out_rows = p.n_r0;
  const size_t r0 = size_t{kTileRows} * y, r1 = size_t{NR1} * x;
  const uint32_t nr0 = static_cast<uint32_t>(std::min<size_t>(kTileRows, out_rows - r0));
  const uint32_t nr1 = static_cast<uint32_t>(std::min<size_t>(NR1, p.n_r1 - r1));
  alignas(64) float wa[kTileRows][32];
  alignas(64) float acc[2][kTileRows][NR1] = {};
  for (uint32_t s = 0; s < side_count; ++s) {
    const Half* ws[kTileRows];
    const uint8_t* wq[kTileRows];
    for (uint32_t r = 0; r < kTileRows; ++r) {
      const size_t row = p.start_row + r0 + std::min(r, nr0 - 1);
      ws[r] = sides[s].w.block_scales(row, n);
      wq[r] = sides[s].w.block_codes(row, n);
    }
    // The tile reads its 64 rows a block at a time, 64 streams at once; fetch the rows' bytes (one
    // contiguous range per buffer) in memory order first.
    prefetch_range(wq[0], size_t{nr0} * n * 24);
    prefetch_range(ws[0], size_t{nr0} * n * 4);
    for (size_t b = 0; b < n; ++b) {
      for (uint32_t r = 0; r < kTileRows; ++r) dequant_block_half(ws[r] + 2 * b, wq[r] + 24 * b, wa[r]);
      multiply_block<NR1, HalfAcc>(wa, bt + b * 32 * NR1, acc[s]);
    }
  }
  for (uint32_t s = 0; s < side_count; ++s) {
    for (uint32_t t = 0; t < nr1; ++t) {
      float* dst = sides[s].out.range((r1 + t) * out_rows + r0, nr0);
      for (uint32_t r = 0; r < nr0; ++r) dst[r] = acc[s][r][t];
    }
  }
}

// Threadgroups [begin, end) of a matrix dispatch: grouped by column x, whose activation tile is
// decoded once.
template <uint32_t NR1, bool HalfAcc>
void mm_range(const KernelArgs& args, const Tq1sQuantMmParams& p, const Operand& a, const MmSide* sides,
              uint32_t side_count, uint64_t begin, uint64_t end) {
  const uint64_t gx = args.threadgroups_per_grid.x;
  if (gx == 0) return;
  for (uint64_t first = begin; first < std::min(end, begin + gx); ++first) {
    const uint32_t x = static_cast<uint32_t>(first % gx);
    if (size_t{NR1} * x >= p.n_r1) continue;
    const float* bt = nullptr;
    for (uint64_t lin = first; lin < end; lin += gx) {
      const uint64_t y = lin / gx % args.threadgroups_per_grid.y;
      if (size_t{kTileRows} * y >= p.n_r0) continue;
      if (!bt) bt = decode_activation_tile<NR1>(p, a, size_t{NR1} * x);
      mm_tile<NR1, HalfAcc>(p, bt, sides, side_count, x, static_cast<uint32_t>(y));
    }
  }
}

template <uint32_t NR1, bool HalfAcc>
void mm_single(const KernelArgs& args, uint64_t begin, uint64_t end) {
  const auto p = args.record<Tq1sQuantMmParams>(4);
  const Operand a{args.const_view<Half>(2), args.const_view<uint8_t>(3)};
  const MmSide side{{args.const_view<Half>(0), args.const_view<uint8_t>(1)}, args.view<float>(5)};
  mm_range<NR1, HalfAcc>(args, p, a, &side, 1, begin, end);
}

template <uint32_t NR1>
void mm_paired(const KernelArgs& args, uint64_t begin, uint64_t end) {
  const auto p = args.record<Tq1sQuantMmParams>(6);
  const Operand a{args.const_view<Half>(4), args.const_view<uint8_t>(5)};
  const MmSide sides[2] = {{{args.const_view<Half>(0), args.const_view<uint8_t>(1)}, args.view<float>(7)},
                           {{args.const_view<Half>(2), args.const_view<uint8_t>(3)}, args.view<float>(8)}};
  mm_range<NR1, false>(args, p, a, sides, 2, begin, end);
}

// Linear index of a threadgroup position (x fastest).
inline uint64_t linear_position(const KernelArgs& args, const ThreadgroupContext& tg) {
  const uint3 g = args.threadgroups_per_grid;
  return tg.position.x + uint64_t{g.x} * (tg.position.y + uint64_t{g.y} * tg.position.z);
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
ZOV_KERNEL_WITH_RANGE(tq6_1s_matvec_prerot_qa, tq6_1s_matvec_prerot_qa_range, fixed_threads(32));

// One row, 8 outputs per threadgroup: grid (1, out_rows / 8, 1), 128 threads.
void tq6_1s_matmul_prerot_qa_tile_wide_range(const platform::metal::KernelArgs& args,
                                             const platform::metal::ThreadgroupContext&, uint64_t begin, uint64_t end) {
  tq6_qa_detail::lut_rows(tq6_qa_detail::lut_args(args, false), false, 8 * begin, 8 * end);
}
void tq6_1s_matmul_prerot_qa_tile_wide(const platform::metal::KernelArgs& args,
                                       const platform::metal::ThreadgroupContext& tg) {
  tq6_1s_matmul_prerot_qa_tile_wide_range(args, tg, tg.position.y, tg.position.y + 1);
}
ZOV_KERNEL_WITH_RANGE(tq6_1s_matmul_prerot_qa_tile_wide, tq6_1s_matmul_prerot_qa_tile_wide_range, fixed_threads(128));

// B rows: grid (1, B * out_rows, 1), 32 threads.
void tq6_1s_matmul_prerot_qa_range(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext&,
                                   uint64_t begin, uint64_t end) {
  tq6_qa_detail::lut_batch(args, tq6_qa_detail::lut_args(args, false), false, begin, end);
}
void tq6_1s_matmul_prerot_qa(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext& tg) {
  tq6_1s_matmul_prerot_qa_range(args, tg, tg.position.y, tg.position.y + 1);
}
ZOV_KERNEL_WITH_RANGE(tq6_1s_matmul_prerot_qa, tq6_1s_matmul_prerot_qa_range, fixed_threads(32));

// Paired one-row and batched forms (two weights, one activation batch, two outputs).
void tq6_1s_matvec2_prerot_qa_range(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext&,
                                    uint64_t begin, uint64_t end) {
  tq6_qa_detail::lut_rows(tq6_qa_detail::lut_args(args, true), true, begin, end);
}
void tq6_1s_matvec2_prerot_qa(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext& tg) {
  tq6_1s_matvec2_prerot_qa_range(args, tg, tg.position.y, tg.position.y + 1);
}
ZOV_KERNEL_WITH_RANGE(tq6_1s_matvec2_prerot_qa, tq6_1s_matvec2_prerot_qa_range, fixed_threads(32));

void tq6_1s_matmul2_prerot_qa_range(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext&,
                                    uint64_t begin, uint64_t end) {
  tq6_qa_detail::lut_batch(args, tq6_qa_detail::lut_args(args, true), true, begin, end);
}
void tq6_1s_matmul2_prerot_qa(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext& tg) {
  tq6_1s_matmul2_prerot_qa_range(args, tg, tg.position.y, tg.position.y + 1);
}
ZOV_KERNEL_WITH_RANGE(tq6_1s_matmul2_prerot_qa, tq6_1s_matmul2_prerot_qa_range, fixed_threads(32));

// --- matrix kernels: grid (ceil(B / NR1), ceil(out_rows / 64), 1) ---

#define ZOV_QA_MM_KERNEL(name, shape, impl)                                                                        \
  void name##_range(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext&,   \
                    uint64_t begin, uint64_t end) {                                                        \
    impl(args, begin, end);                                                                                \
  }                                                                                                        \
  void name(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext& tg) {      \
    const uint64_t at = tq6_qa_detail::linear_position(args, tg);                                          \
    name##_range(args, tg, at, at + 1);                                                                    \
  }                                                                                                        \
  ZOV_KERNEL_WITH_RANGE(name, name##_range, shape)

ZOV_QA_MM_KERNEL(tq6_1s_mul_mm_prerot_qa, fixed_threads(128).with_threadgroup_memory(0, 8192), (tq6_qa_detail::mm_single<32, false>));
ZOV_QA_MM_KERNEL(tq6_1s_mul_mm_prerot_qa_fp16acc, fixed_threads(128).with_threadgroup_memory(0, 8192), (tq6_qa_detail::mm_single<32, true>));
ZOV_QA_MM_KERNEL(tq6_1s_mul_mm_prerot_qa_nr1_64, fixed_threads(256).with_threadgroup_memory(0, 16384), (tq6_qa_detail::mm_single<64, false>));
ZOV_QA_MM_KERNEL(tq6_1s_mul_mm_prerot_qa_nr1_16, fixed_threads(128).with_threadgroup_memory(0, 8192), (tq6_qa_detail::mm_single<16, false>));
ZOV_QA_MM_KERNEL(tq6_1s_mul_mm_prerot_qa_nr1_16_fp16acc, fixed_threads(128).with_threadgroup_memory(0, 8192), (tq6_qa_detail::mm_single<16, true>));
ZOV_QA_MM_KERNEL(tq6_1s_mul_mm2_prerot_qa, fixed_threads(256).with_threadgroup_memory(0, 16384), (tq6_qa_detail::mm_paired<32>));
ZOV_QA_MM_KERNEL(tq6_1s_mul_mm2_prerot_qa_nr1_16, fixed_threads(256).with_threadgroup_memory(0, 16384), (tq6_qa_detail::mm_paired<16>));

#undef ZOV_QA_MM_KERNEL

}  // namespace ZOV_KERNEL_NS
