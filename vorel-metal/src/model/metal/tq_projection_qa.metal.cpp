// Quantised-activation projections: TQ6 weights ([rows][N][2] fp16 scales, [rows][N][24] codes)
// times TQ6-quantised activation rows (the same layout), f32 output [B][out_rows].
//
// Lookup-table kernels: one simdgroup per output; lane j accumulates, block by block,
// tq6x6_lut[w * 64 + a] * (dw * da) for value j, and the lanes are summed with simd_sum_det. Every
// form (matvec, tile_wide, batched, the paired and grouped forms) computes each output exactly this way in the
// deterministic build; the fast build forms the same sums from integer centroids (tq6_int_dot.h),
// within 1e-3 of the sum of |terms|.
//
// Matrix kernels: a 64-row weight tile and an NR1-row activation tile per threadgroup, both
// dequantised to half per block and multiplied by the tile engine (tq_mm_tile.h): every output is
// the in-order sum of half(w) * half(a) in f32 (or half) accumulators. Partial tiles clamp their
// loads to the last valid row and store only valid rows.
#include "platform/metal/src/kernel.h"
#include "vorel-metal/src/model/metal/tq6_block_decode.h"
#include "vorel-metal/src/model/metal/tq6_int_dot.h"
#include "vorel-metal/src/model/metal/tq_common.h"
#include "vorel-metal/src/model/metal/tq_kernel_arith.h"
#include "vorel-metal/src/model/metal/tq_mm_tile.h"
#include "vorel-metal/src/model/metal/tq_mul_mm.h"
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
using vorel_metal::model::metal::Tq1sQuantMatvecGroupParams;
using vorel_metal::model::metal::Tq1sQuantMmParams;

using tq_mm::half_to_f32;
using tq_mm::round_half;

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

#if ZOV_DETERMINISTIC
// One activation row decoded once per call: per block the four centroid vectors and the f32
// scale pair.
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
      for (int v = 0; v < 4; ++v) _mm256_storeu_ps(c.data() + 32 * b + 8 * v, cv.v[v]);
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

// Activation row t, decoded once per worker and dispatch.
inline const DecodedRow& decoded_row(const KernelArgs& args, const Operand& a, size_t t, size_t n) {
  thread_local DispatchLocal<DecodedRow> row;
  return row.get(args, t, [&](DecodedRow& r) { r.decode(a, t, n); });
}

// One output of the deterministic lookup-table kernels: weight row `row` against a decoded
// activation row. Lane j adds tq6x6_lut[w * 64 + a] * scale, scale = dw * da of its half; the table
// entry is the f32 product of the two centroids, formed here as that product. Scales are
// converted eight blocks at a time.
inline float lut_dot(const Operand& w, size_t row, RowView a, size_t n) {
  const Half* ws = w.block_scales(row, n);
  const uint8_t* wq = w.block_codes(row, n);
  __m256 partial[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  for (size_t b0 = 0; b0 < n; b0 += 8) {
    const size_t count = std::min<size_t>(8, n - b0);
    alignas(32) float sc[16];
    scales_f32(ws + 2 * b0, count, sc);
    _mm256_store_ps(sc, _mm256_mul_ps(_mm256_load_ps(sc), _mm256_loadu_ps(a.d + 2 * b0)));
    _mm256_store_ps(sc + 8, _mm256_mul_ps(_mm256_load_ps(sc + 8), _mm256_loadu_ps(a.d + 2 * b0 + 8)));
    for (size_t i = 0; i < count; ++i) {
      const size_t b = b0 + i;
      const Centroids cw = block_centroids(wq + 24 * b);
      const __m256 scale_lo = _mm256_broadcast_ss(sc + 2 * i), scale_hi = _mm256_broadcast_ss(sc + 2 * i + 1);
      for (int v = 0; v < 4; ++v)
        partial[v] = _mm256_add_ps(partial[v], _mm256_mul_ps(_mm256_mul_ps(cw.v[v], a.centroids(b, v)), v < 2 ? scale_lo : scale_hi));
    }
  }
  return butterfly_lane0(partial);
}
#endif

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

#if !ZOV_DETERMINISTIC
// The fast build's lookup-table kernels: integer dot products (tq6_int_dot.h), the activation row
// turned into integers once per call.
// Activation row t turned into integers once per worker and dispatch.
inline const tq6_int::Activation& int_row(const KernelArgs& args, const Operand& a, size_t t, size_t n) {
  thread_local DispatchLocal<tq6_int::Activation> row;
  return row.get(args, t, [&](tq6_int::Activation& act) {
    tq6_int::prepare_codes(act, reinterpret_cast<const uint16_t*>(a.block_scales(t, n)), a.block_codes(t, n), n);
  });
}
inline float int_dot(const Operand& w, size_t row, const tq6_int::Activation& a, size_t n) {
  return tq6_int::dot(reinterpret_cast<const uint16_t*>(w.block_scales(row, n)), w.block_codes(row, n), n, a,
                      w.codes.data(), w.codes.data() + w.codes.size());
}
#endif

// body(dot) with dot(w, row) the output of weight row `row` against activation row t of `act`,
// prepared once per worker and dispatch.
template <class Body>
inline void with_row_dot(const KernelArgs& args, const Operand& act, size_t t, size_t n, Body&& body) {
#if ZOV_DETERMINISTIC
  const RowView a(decoded_row(args, act, t, n));
  body([&](const Operand& w, size_t row) { return lut_dot(w, row, a, n); });
#else
  const tq6_int::Activation& a = int_row(args, act, t, n);
  body([&](const Operand& w, size_t row) { return int_dot(w, row, a, n); });
#endif
}

// One-row outputs r in [first, last): out[r] for weight row start_row + r.
inline void lut_rows(const KernelArgs& args, const LutArgs& l, bool paired, uint64_t first, uint64_t last) {
  with_row_dot(args, l.a, 0, l.p.blocks_per_row, [&](const auto& dot) {
    for (uint64_t r = first; r < last; ++r) {
      l.out0[r] = dot(l.w0, l.p.start_row + r);
      if (paired) l.out1[r] = dot(l.w1, l.p.start_row + r);
    }
  });
}

// Grid rows [first, last) of the grouped one-row form (Tq1sQuantMatvecGroupParams): bindings 0-5
// the weights' scales and codes, 6-7 the activation row, 8 params, 9-11 the outputs, 12 the addend
// of output 0. Each output is the single form's dot product (plus its addend).
inline void lut_group(const KernelArgs& args, uint64_t first, uint64_t last) {
  const auto p = args.record<Tq1sQuantMatvecGroupParams>(8);
  const Operand act{args.const_view<Half>(6), args.const_view<uint8_t>(7)};
  with_row_dot(args, act, 0, p.blocks_per_row, [&](const auto& dot) {
    const uint32_t weights = std::min<uint32_t>(p.weights, 3);
    uint64_t begin = 0;
    for (uint32_t k = 0; k < weights && begin < last; ++k) {
      const uint64_t end = begin + p.rows[k];
      const uint64_t lo = std::max(first, begin), hi = std::min(last, end);
      if (lo < hi) {
        const Operand w{args.const_view<Half>(2 * k), args.const_view<uint8_t>(2 * k + 1)};
        View<float> out = args.view<float>(9 + k);
        if (k == 0 && p.add_to_first) {
          const View<const float> addend = args.const_view<float>(12);
          for (uint64_t r = lo - begin; r < hi - begin; ++r) out[r] = dot(w, p.start_row[k] + r) + addend[r];
        } else {
          for (uint64_t r = lo - begin; r < hi - begin; ++r) out[r] = dot(w, p.start_row[k] + r);
        }
      }
      begin = end;
    }
  });
}

// Outputs p in [first, last) of the batched form: activation row p mod B, output row p div B. Each
// activation row of the range is decoded once.
inline void lut_batch(const KernelArgs& args, const LutArgs& l, bool paired, uint64_t first, uint64_t last) {
  if (l.p.n_r0 == 0) return;
  const size_t n = l.p.blocks_per_row, out_rows = l.p.n_r0;
  const size_t batch = args.threadgroups_per_grid.y / out_rows;
  if (batch == 0) return;
  for (uint64_t p0 = first; p0 < std::min<uint64_t>(last, first + batch); ++p0) {
    const size_t t = p0 % batch;
    with_row_dot(args, l.a, t, n, [&](const auto& dot) {
      for (uint64_t p = p0; p < last; p += batch) {
        const size_t r = p / batch;
        l.out0[t * out_rows + r] = dot(l.w0, l.p.start_row + r);
        if (paired) l.out1[t * out_rows + r] = dot(l.w1, l.p.start_row + r);
      }
    });
  }
}

// --- matrix kernels (on the tile engine of tq_mm_tile.h) ---

using tq_mm::kTileRows;
using tq_mm::TileAcc;

// The 32 values of a block dequantised to half, half(centroid * d), in value order.
inline void dequant_block_half(const Half* s, const uint8_t* codes, float* out) {
  tq_mul_mm::weight_block_half<6>(codes, s[0].bits, s[1].bits, out);
}

struct MmSide {
  Operand w;
  View<float> out;
};

// The last activation tile a worker thread decoded, with the bytes it was decoded from: the tile is
// a function of those bytes alone, so a worker decodes it again only when they differ. The chunks
// of one dispatch that a worker runs, and the projections of one input (q, then k and v), share
// one decode per worker.
struct ActivationTileCache {
  std::vector<float> tile;
  std::vector<uint8_t> scales, codes;  // the tile rows' bytes
  uint32_t tile_rows = 0, nr1 = 0;
  size_t n = 0;
  const float* staged = nullptr;
};

inline ActivationTileCache& activation_tile_cache() {
  thread_local ActivationTileCache cache;
  return cache;
}

// The activation tile of threadgroup column r1 / NR1, dequantised to half.
template <uint32_t NR1>
const float* decode_activation_tile(const Tq1sQuantMmParams& p, const Operand& a, size_t r1) {
  const size_t n = p.blocks_per_row;
  const uint32_t nr1 = static_cast<uint32_t>(std::min<size_t>(NR1, p.n_r1 - r1));
  // The tile's rows are contiguous in both buffers.
  const auto* scales = reinterpret_cast<const uint8_t*>(a.scales.range(r1 * n * 2, nr1 * n * 2));
  const uint8_t* codes = a.codes.range(r1 * n * 24, nr1 * n * 24);
  const size_t scale_bytes = size_t{nr1} * n * 4, code_bytes = size_t{nr1} * n * 24;
  ActivationTileCache& cache = activation_tile_cache();
  if (cache.staged && cache.tile_rows == NR1 && cache.nr1 == nr1 && cache.n == n &&
      std::memcmp(cache.scales.data(), scales, scale_bytes) == 0 && std::memcmp(cache.codes.data(), codes, code_bytes) == 0)
    return cache.staged;
  cache.staged = nullptr;
  cache.scales.assign(scales, scales + scale_bytes);
  cache.codes.assign(codes, codes + code_bytes);
  const Half* s = reinterpret_cast<const Half*>(cache.scales.data());
  const uint8_t* q = cache.codes.data();
  cache.staged = tq_mm::stage_activation_tile<NR1>(
      n, nr1, [&](uint32_t t, size_t b, float* out) { dequant_block_half(s + (t * n + b) * 2, q + (t * n + b) * 24, out); },
      cache.tile);
  cache.tile_rows = NR1;
  cache.nr1 = nr1;
  cache.n = n;
  return cache.staged;
}

// The accumulators of weight `w` over tile rows [row_begin, row_end) of the tile at weight row r0
// (nr0 valid rows; the others repeat the last valid one).
template <uint32_t NR1, bool HalfAcc>
void qa_weight_tile(const Tq1sQuantMmParams& p, const Operand& w, const float* bt, size_t r0, uint32_t nr0,
                    TileAcc<NR1>& acc, uint32_t row_begin = 0, uint32_t row_end = kTileRows) {
  const size_t n = p.blocks_per_row;
  if (n == 0) return;
  const Half* ws[kTileRows];
  const uint8_t* wq[kTileRows];
  for (uint32_t r = row_begin; r < row_end; ++r) {
    const size_t row = p.start_row + r0 + std::min(r, nr0 - 1);
    ws[r] = w.block_scales(row, n);
    wq[r] = w.block_codes(row, n);
  }
  // The tile's valid rows from row_begin on, one contiguous range per buffer.
  const uint8_t* codes = wq[row_begin];
  const Half* scales = ws[row_begin];
  if constexpr (!tq_mm::rows_ahead<NR1>()) {
    const uint32_t valid = std::min(row_end, nr0);
    if (valid > row_begin) {
      tq_mm::prefetch_range(codes, size_t{valid - row_begin} * n * 24);
      tq_mm::prefetch_range(scales, size_t{valid - row_begin} * n * 4);
    }
  }
  tq_mm::accumulate_tile<NR1, HalfAcc>(
      n, bt,
      [&](uint32_t r, size_t b, float* out) {
        if constexpr (tq_mm::rows_ahead<NR1>()) {
          const size_t at = tq_mm::block_ahead(r, b, row_begin, row_end, nr0, n);
          if (at != SIZE_MAX) {
            tq_mm::prefetch_line(codes + 24 * at);
            if ((b & 7) == 0) tq_mm::prefetch_line(scales + 2 * at);
          }
        }
        dequant_block_half(ws[r] + 2 * b, wq[r] + 24 * b, out);
      },
      acc, row_begin, row_end);
}

// Tile rows [row_begin, row_end) of one tile (threadgroup (x, y)) of up to two weights sharing the
// decoded activation tile `bt`.
template <uint32_t NR1, bool HalfAcc>
void mm_tile(const Tq1sQuantMmParams& p, const float* bt, const MmSide* sides, uint32_t side_count, uint32_t x,
             uint32_t y, uint32_t row_begin = 0, uint32_t row_end = kTileRows) {
  const size_t out_rows = p.n_r0;
  const size_t r0 = size_t{kTileRows} * y, r1 = size_t{NR1} * x;
  const uint32_t nr0 = static_cast<uint32_t>(std::min<size_t>(kTileRows, out_rows - r0));
  const uint32_t nr1 = static_cast<uint32_t>(std::min<size_t>(NR1, p.n_r1 - r1));
  TileAcc<NR1> acc[2];
  for (uint32_t s = 0; s < side_count; ++s) {
    for (uint32_t r = row_begin; r < row_end; ++r) std::fill_n(acc[s].v[r], NR1, 0.0f);
    qa_weight_tile<NR1, HalfAcc>(p, sides[s].w, bt, r0, nr0, acc[s], row_begin, row_end);
  }
  for (uint32_t s = 0; s < side_count; ++s)
    tq_mm::store_tile(acc[s], sides[s].out, out_rows, r0, r1, std::min(nr0, row_end), nr1, row_begin);
}

// Row slices of a threadgroup in the split entries: 16 weight rows each.
constexpr uint32_t kSplitParts = 4;

// Threadgroups [begin, end) of a matrix dispatch, or with `split` units of kSplitParts row slices.
template <uint32_t NR1, bool HalfAcc>
void mm_range(const KernelArgs& args, const Tq1sQuantMmParams& p, const Operand& a, const MmSide* sides,
              uint32_t side_count, bool split, uint64_t begin, uint64_t end) {
  const auto stage = [&](uint32_t x) { return decode_activation_tile<NR1>(p, a, size_t{NR1} * x); };
  if (split) {
    tq_mm::split_tile_range<NR1>(args, p.n_r0, p.n_r1, kSplitParts, begin, end, stage,
                                 [&](const float* bt, uint32_t x, uint32_t y, uint32_t row_begin, uint32_t row_end) {
                                   mm_tile<NR1, HalfAcc>(p, bt, sides, side_count, x, y, row_begin, row_end);
                                 });
  } else {
    tq_mm::tile_range<NR1>(args, p.n_r0, p.n_r1, kTileRows, begin, end, stage, [&](const float* bt, uint32_t x, uint32_t y) {
      mm_tile<NR1, HalfAcc>(p, bt, sides, side_count, x, y);
    });
  }
}

template <uint32_t NR1, bool HalfAcc, bool Split = false>
void mm_single(const KernelArgs& args, uint64_t begin, uint64_t end) {
  const auto p = args.record<Tq1sQuantMmParams>(4);
  const Operand a{args.const_view<Half>(2), args.const_view<uint8_t>(3)};
  const MmSide side{{args.const_view<Half>(0), args.const_view<uint8_t>(1)}, args.view<float>(5)};
  mm_range<NR1, HalfAcc>(args, p, a, &side, 1, Split, begin, end);
}

template <uint32_t NR1, bool Split = false>
void mm_paired(const KernelArgs& args, uint64_t begin, uint64_t end) {
  const auto p = args.record<Tq1sQuantMmParams>(6);
  const Operand a{args.const_view<Half>(4), args.const_view<uint8_t>(5)};
  const MmSide sides[2] = {{{args.const_view<Half>(0), args.const_view<uint8_t>(1)}, args.view<float>(7)},
                           {{args.const_view<Half>(2), args.const_view<uint8_t>(3)}, args.view<float>(8)}};
  mm_range<NR1, false>(args, p, a, sides, 2, Split, begin, end);
}

}  // namespace tq6_qa_detail

// --- lookup-table kernels ---

// One row: grid (1, out_rows, 1), 32 threads; threadgroup y = output row.
void tq6_1s_matvec_prerot_qa_range(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext&,
                                   uint64_t begin, uint64_t end) {
  tq6_qa_detail::lut_rows(args, tq6_qa_detail::lut_args(args, false), false, begin, end);
}
void tq6_1s_matvec_prerot_qa(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext& tg) {
  tq6_1s_matvec_prerot_qa_range(args, tg, tg.position.y, tg.position.y + 1);
}
ZOV_KERNEL_WITH_RANGE(tq6_1s_matvec_prerot_qa, tq6_1s_matvec_prerot_qa_range, fixed_threads(32));

// One row, 8 outputs per threadgroup: grid (1, out_rows / 8, 1), 128 threads.
void tq6_1s_matmul_prerot_qa_tile_wide_range(const platform::metal::KernelArgs& args,
                                             const platform::metal::ThreadgroupContext&, uint64_t begin, uint64_t end) {
  tq6_qa_detail::lut_rows(args, tq6_qa_detail::lut_args(args, false), false, 8 * begin, 8 * end);
}
void tq6_1s_matmul_prerot_qa_tile_wide(const platform::metal::KernelArgs& args,
                                       const platform::metal::ThreadgroupContext& tg) {
  tq6_1s_matmul_prerot_qa_tile_wide_range(args, tg, tg.position.y, tg.position.y + 1);
}
ZOV_KERNEL_WITH_RANGE(tq6_1s_matmul_prerot_qa_tile_wide, tq6_1s_matmul_prerot_qa_tile_wide_range, fixed_threads(128));

// Up to three weights, one row: grid (1, rows[0] + rows[1] + rows[2], 1), 32 threads.
void tq6_1s_matvec_group_prerot_qa_range(const platform::metal::KernelArgs& args,
                                         const platform::metal::ThreadgroupContext&, uint64_t begin, uint64_t end) {
  tq6_qa_detail::lut_group(args, begin, end);
}
void tq6_1s_matvec_group_prerot_qa(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext& tg) {
  tq6_1s_matvec_group_prerot_qa_range(args, tg, tg.position.y, tg.position.y + 1);
}
ZOV_KERNEL_WITH_RANGE(tq6_1s_matvec_group_prerot_qa, tq6_1s_matvec_group_prerot_qa_range, fixed_threads(32));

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
  tq6_qa_detail::lut_rows(args, tq6_qa_detail::lut_args(args, true), true, begin, end);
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

ZOV_MM_SPLIT_TILE_KERNEL(tq6_1s_mul_mm_prerot_qa, fixed_threads(128).with_threadgroup_memory(0, 8192),
                         (tq6_qa_detail::mm_single<32, false>), (tq6_qa_detail::mm_single<32, false, true>), tq6_qa_detail::kSplitParts);
ZOV_MM_SPLIT_TILE_KERNEL(tq6_1s_mul_mm_prerot_qa_fp16acc, fixed_threads(128).with_threadgroup_memory(0, 8192),
                         (tq6_qa_detail::mm_single<32, true>), (tq6_qa_detail::mm_single<32, true, true>), tq6_qa_detail::kSplitParts);
ZOV_MM_SPLIT_TILE_KERNEL(tq6_1s_mul_mm_prerot_qa_nr1_64, fixed_threads(256).with_threadgroup_memory(0, 16384),
                         (tq6_qa_detail::mm_single<64, false>), (tq6_qa_detail::mm_single<64, false, true>), tq6_qa_detail::kSplitParts);
ZOV_MM_SPLIT_TILE_KERNEL(tq6_1s_mul_mm_prerot_qa_nr1_16, fixed_threads(128).with_threadgroup_memory(0, 8192),
                         (tq6_qa_detail::mm_single<16, false>), (tq6_qa_detail::mm_single<16, false, true>), tq6_qa_detail::kSplitParts);
ZOV_MM_SPLIT_TILE_KERNEL(tq6_1s_mul_mm_prerot_qa_nr1_16_fp16acc, fixed_threads(128).with_threadgroup_memory(0, 8192),
                         (tq6_qa_detail::mm_single<16, true>), (tq6_qa_detail::mm_single<16, true, true>), tq6_qa_detail::kSplitParts);
ZOV_MM_SPLIT_TILE_KERNEL(tq6_1s_mul_mm2_prerot_qa, fixed_threads(256).with_threadgroup_memory(0, 16384),
                         (tq6_qa_detail::mm_paired<32>), (tq6_qa_detail::mm_paired<32, true>), tq6_qa_detail::kSplitParts);
ZOV_MM_SPLIT_TILE_KERNEL(tq6_1s_mul_mm2_prerot_qa_nr1_16, fixed_threads(256).with_threadgroup_memory(0, 16384),
                         (tq6_qa_detail::mm_paired<16>), (tq6_qa_detail::mm_paired<16, true>), tq6_qa_detail::kSplitParts);
}  // namespace ZOV_KERNEL_NS
