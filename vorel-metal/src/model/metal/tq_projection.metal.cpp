// Rotation of activation rows, row decoders and the one-simdgroup-per-output projection kernels
// (matvec, matmul, their paired forms, the two-row tile), and the argmax kernels of logits rows.
//
// Grids are (1, y, z) threadgroups. Buffer slots:
//   tq1s_rotate_hidden       0 hidden, 1 Tq1sRotateHiddenParams, 2 out
//   tqF_1s_rows              0 row_ids (i32), 1 scales, 2 qs, 3 Tq1sRowsParams, 4 out
//   tq4_1s_rows_packed       0 row_ids, 1 packed blocks, 2 Tq1sRowsParams, 3 out
//   single projections       0 hidden, 1 scales, 2 qs, 3 Tq1sProjectParams, 4 out
//   tq4_1s_matvec_prerot_packed  0 hidden, 1 packed blocks, 2 Tq1sProjectParams, 3 out
//   paired projections       0 hidden, 1 scales0, 2 qs0, 3 scales1, 4 qs1, 5 Tq1sProjectParams, 6 out0, 7 out1
//   tq1s_masked_argmax_row   0 logits, 1 Tq1sMaskedArgmaxParams, 2 banned ids, 3 allowed ids, 4 out (i32)
//   tq1s_argmax_rows         0 logits, 1 Tq1sArgmaxRowsParams, 2 out ids (i32)
#include "platform/metal/src/kernel.h"
#include "vorel-metal/src/model/metal/tq_row_dot.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>

namespace ZOV_KERNEL_NS {

using vorel_metal::model::metal::Tq1sArgmaxRowsParams;
using vorel_metal::model::metal::Tq1sMaskedArgmaxParams;
using vorel_metal::model::metal::Tq1sRotateHiddenParams;

// Threadgroup (y = block, z = row): one block rotated into the weights' domain; in place allowed.
void tq1s_rotate_hidden(const KernelArgs& args, const ThreadgroupContext& tg) {
  const auto p = args.record<Tq1sRotateHiddenParams>(1);
  const size_t base = (static_cast<size_t>(tg.position.z) * p.blocks_per_row + tg.position.y) * 32;
  const float* in = args.const_view<float>(0).range(base, 32);
  float* out = args.view<float>(2).range(base, 32);
#if defined(__AVX2__) && defined(__F16C__)
  __m256 v[4];
  for (int k = 0; k < 4; ++k) v[k] = _mm256_loadu_ps(in + 8 * k);
  tq_block_decode::rotate_x8(v);
  for (int k = 0; k < 4; ++k) _mm256_storeu_ps(out + 8 * k, v[k]);
#else
  float v[32];
  for (uint32_t j = 0; j < 32; ++j) v[j] = in[j];
  tq1s_rotate_activation(v);
  for (uint32_t j = 0; j < 32; ++j) out[j] = v[j];
#endif
}
ZOV_KERNEL(tq1s_rotate_hidden, fixed_threads(32));

namespace {

// Threadgroup y = slot * blocks_per_row + block: one block of weight row row_ids[slot], decoded and
// returned to the un-rotated domain. The ids are not range-checked here (the encoder does).
template <uint32_t F, bool Packed>
void tq_rows(const KernelArgs& args, const ThreadgroupContext& tg) {
  constexpr uint32_t kParams = Packed ? 2 : 3, kOut = Packed ? 3 : 4;
  const auto p = args.record<Tq1sRowsParams>(kParams);
  const uint32_t block = tg.position.y % p.blocks_per_row;
  const uint32_t slot = tg.position.y / p.blocks_per_row;
  const size_t row = static_cast<uint32_t>(args.const_view<int32_t>(0)[slot]);
  const TqWeightRow w = Packed ? tq_packed_row(args, 1, p.blocks_per_row, p.qbytes, row)
                               : tq_split_row(args, 1, 2, p.blocks_per_row, p.qbytes, row);
  float* out = args.view<float>(kOut).range((static_cast<size_t>(slot) * p.blocks_per_row + block) * 32, 32);
#if defined(__AVX2__) && defined(__F16C__)
  __m256 v[4];
  tq_detail::tq_decode_row_block_x8<F>(w, block, v);
  tq_block_decode::inverse_rotate_x8(v);
  for (int k = 0; k < 4; ++k) _mm256_storeu_ps(out + 8 * k, v[k]);
#else
  float v[32];
  tq_decode_row_block<F>(w, block, v);
  tq1s_inverse_block_value(v);
  for (uint32_t j = 0; j < 32; ++j) out[j] = v[j];
#endif
}

// Batch-walking index of the matmul kernels: threadgroup p is activation row p mod batch_rows
// and output row p / batch_rows (batch_rows = grid y / out_rows).
struct MatmulIndex {
  uint32_t t, r;
};
inline MatmulIndex matmul_index(const KernelArgs& args, const ThreadgroupContext& tg, uint32_t out_rows) {
  const uint32_t batch_rows = args.threadgroups_per_grid.y / out_rows;
  return {tg.position.y % batch_rows, tg.position.y / batch_rows};
}

// Single projections: matvec (Batch false: threadgroup y = output row, activation row 0) and
// matmul (Batch true). Packed reads 20-byte TQ4 blocks from buffer 1.
template <uint32_t F, bool Batch, bool Rotate, bool Packed = false>
void tq_project(const KernelArgs& args, const ThreadgroupContext& tg) {
  constexpr uint32_t kParams = Packed ? 2 : 3, kOut = Packed ? 3 : 4;
  const auto p = args.record<Tq1sProjectParams>(kParams);
  MatmulIndex at{0, tg.position.y};
  if constexpr (Batch) at = matmul_index(args, tg, p.out_rows);
  const size_t row = static_cast<size_t>(p.start_row) + at.r;
  const TqWeightRow w[1] = {Packed ? tq_packed_row(args, 1, p.blocks_per_row, p.qbytes, row)
                                   : tq_split_row(args, 1, 2, p.blocks_per_row, p.qbytes, row)};
  float total[1];
  tq_rows_dot<F, 1, Rotate>(w, tq_hidden_row(args, p.blocks_per_row, at.t), p.blocks_per_row, total);
  args.view<float>(kOut)[static_cast<size_t>(at.t) * p.out_rows + at.r] = total[0];
}

// Paired projections: two weights of one shape against the same activation row.
template <uint32_t F, bool Batch, bool Rotate>
void tq_project2(const KernelArgs& args, const ThreadgroupContext& tg) {
  const auto p = args.record<Tq1sProjectParams>(5);
  MatmulIndex at{0, tg.position.y};
  if constexpr (Batch) at = matmul_index(args, tg, p.out_rows);
  const size_t row = static_cast<size_t>(p.start_row) + at.r;
  const TqWeightRow w[2] = {tq_split_row(args, 1, 2, p.blocks_per_row, p.qbytes, row),
                            tq_split_row(args, 3, 4, p.blocks_per_row, p.qbytes, row)};
  float total[2];
  tq_rows_dot<F, 2, Rotate>(w, tq_hidden_row(args, p.blocks_per_row, at.t), p.blocks_per_row, total);
  const size_t o = static_cast<size_t>(at.t) * p.out_rows + at.r;
  args.view<float>(6)[o] = total[0];
  args.view<float>(7)[o] = total[1];
}

// Two-row tile: threadgroup (y = pair, z = activation row t) computes weight rows
// start_row + 2 pair and the next one; Pair computes them for two weights.
template <uint32_t F, bool Pair>
void tq_project_tile2(const KernelArgs& args, const ThreadgroupContext& tg) {
  constexpr uint32_t kParams = Pair ? 5 : 3;
  const auto p = args.record<Tq1sProjectParams>(kParams);
  const uint32_t local = 2 * tg.position.y;
  const size_t row = static_cast<size_t>(p.start_row) + local;
  const float* x = tq_hidden_row(args, p.blocks_per_row, tg.position.z);
  const size_t o = static_cast<size_t>(tg.position.z) * p.out_rows + local;
  if constexpr (Pair) {
    const TqWeightRow w[4] = {tq_split_row(args, 1, 2, p.blocks_per_row, p.qbytes, row),
                              tq_split_row(args, 1, 2, p.blocks_per_row, p.qbytes, row + 1),
                              tq_split_row(args, 3, 4, p.blocks_per_row, p.qbytes, row),
                              tq_split_row(args, 3, 4, p.blocks_per_row, p.qbytes, row + 1)};
    float total[4];
    tq_rows_dot<F, 4>(w, x, p.blocks_per_row, total);
    const auto out0 = args.view<float>(6), out1 = args.view<float>(7);
    out0[o] = total[0];
    out0[o + 1] = total[1];
    out1[o] = total[2];
    out1[o + 1] = total[3];
  } else {
    const TqWeightRow w[2] = {tq_split_row(args, 1, 2, p.blocks_per_row, p.qbytes, row),
                              tq_split_row(args, 1, 2, p.blocks_per_row, p.qbytes, row + 1)};
    float total[2];
    tq_rows_dot<F, 2>(w, x, p.blocks_per_row, total);
    const auto out = args.view<float>(4);
    out[o] = total[0];
    out[o + 1] = total[1];
  }
}

// TQ6 one-row matvec (Pair: two weights) over output rows [begin, end): the deterministic build
// runs each threadgroup as above, the fast build prepares the activation row once (tq6_fast).
template <bool Pair>
void tq6_matvec_range(const KernelArgs& args, [[maybe_unused]] const ThreadgroupContext& tg, uint64_t begin, uint64_t end) {
#if ZOV_DETERMINISTIC
  tq_each_threadgroup(args, tg, begin, end, Pair ? tq_project2<6, false, false> : tq_project<6, false, false>);
#else
  const auto p = args.record<Tq1sProjectParams>(Pair ? 5 : 3);
  const tq6_int::Activation& a = tq6_fast::prepare(args, p.blocks_per_row, 0);
  const auto out0 = args.view<float>(Pair ? 6 : 4);
  for (uint64_t r = begin; r < end; ++r) {
    const size_t row = static_cast<size_t>(p.start_row) + r;
    out0[r] = tq6_fast::row_total(args, 1, 2, p.blocks_per_row, row, a);
    if constexpr (Pair) args.view<float>(7)[r] = tq6_fast::row_total(args, 3, 4, p.blocks_per_row, row, a);
  }
#endif
}
void tq6_matvec_prerot_range(const KernelArgs& args, const ThreadgroupContext& tg, uint64_t begin, uint64_t end) {
  tq6_matvec_range<false>(args, tg, begin, end);
}
void tq6_matvec2_prerot_range(const KernelArgs& args, const ThreadgroupContext& tg, uint64_t begin, uint64_t end) {
  tq6_matvec_range<true>(args, tg, begin, end);
}

}  // namespace

// Row decoders.
ZOV_TQ_KERNEL(tq3_1s_rows, fixed_threads(32), tq_rows<3, false>);
ZOV_TQ_KERNEL(tq4_1s_rows, fixed_threads(32), tq_rows<4, false>);
ZOV_TQ_KERNEL(tq6_1s_rows, fixed_threads(32), tq_rows<6, false>);
ZOV_TQ_KERNEL(tq8_1s_rows, fixed_threads(32), tq_rows<8, false>);
ZOV_TQ_KERNEL(tq4_1s_rows_packed, fixed_threads(32), tq_rows<4, true>);

// Pre-rotated single projections.
ZOV_TQ_KERNEL(tq3_1s_matvec_prerot, fixed_threads(32), tq_project<3, false, false>);
ZOV_TQ_KERNEL(tq4_1s_matvec_prerot, fixed_threads(32), tq_project<4, false, false>);
ZOV_TQ_RANGE_KERNEL(tq6_1s_matvec_prerot, fixed_threads(32), tq6_matvec_prerot_range);
ZOV_TQ_KERNEL(tq8_1s_matvec_prerot, fixed_threads(32), tq_project<8, false, false>);
ZOV_TQ_KERNEL(tq4_1s_matvec_prerot_packed, fixed_threads(32), tq_project<4, false, false, true>);
ZOV_TQ_KERNEL(tq3_1s_matmul_prerot, fixed_threads(32), tq_project<3, true, false>);
ZOV_TQ_KERNEL(tq4_1s_matmul_prerot, fixed_threads(32), tq_project<4, true, false>);
ZOV_TQ_KERNEL(tq6_1s_matmul_prerot, fixed_threads(32), tq_project<6, true, false>);
ZOV_TQ_KERNEL(tq8_1s_matmul_prerot, fixed_threads(32), tq_project<8, true, false>);

// Pre-rotated paired projections.
ZOV_TQ_KERNEL(tq3_1s_matvec2_prerot, fixed_threads(32), tq_project2<3, false, false>);
ZOV_TQ_KERNEL(tq4_1s_matvec2_prerot, fixed_threads(32), tq_project2<4, false, false>);
ZOV_TQ_RANGE_KERNEL(tq6_1s_matvec2_prerot, fixed_threads(32), tq6_matvec2_prerot_range);
ZOV_TQ_KERNEL(tq8_1s_matvec2_prerot, fixed_threads(32), tq_project2<8, false, false>);
ZOV_TQ_KERNEL(tq3_1s_matmul2_prerot, fixed_threads(32), tq_project2<3, true, false>);
ZOV_TQ_KERNEL(tq4_1s_matmul2_prerot, fixed_threads(32), tq_project2<4, true, false>);
ZOV_TQ_KERNEL(tq6_1s_matmul2_prerot, fixed_threads(32), tq_project2<6, true, false>);
ZOV_TQ_KERNEL(tq8_1s_matmul2_prerot, fixed_threads(32), tq_project2<8, true, false>);

// Two-row tiles (no TQ6 form).
ZOV_TQ_KERNEL(tq3_1s_matmul_prerot_tile2, fixed_threads(32), tq_project_tile2<3, false>);
ZOV_TQ_KERNEL(tq4_1s_matmul_prerot_tile2, fixed_threads(32), tq_project_tile2<4, false>);
ZOV_TQ_KERNEL(tq8_1s_matmul_prerot_tile2, fixed_threads(32), tq_project_tile2<8, false>);
ZOV_TQ_KERNEL(tq3_1s_matmul2_prerot_tile2, fixed_threads(32), tq_project_tile2<3, true>);
ZOV_TQ_KERNEL(tq4_1s_matmul2_prerot_tile2, fixed_threads(32), tq_project_tile2<4, true>);
ZOV_TQ_KERNEL(tq8_1s_matmul2_prerot_tile2, fixed_threads(32), tq_project_tile2<8, true>);

// Projections of un-rotated input, rotating each activation block themselves (no dispatch route
// requests them).
ZOV_TQ_KERNEL(tq3_1s_matvec, fixed_threads(32), tq_project<3, false, true>);
ZOV_TQ_KERNEL(tq4_1s_matvec, fixed_threads(32), tq_project<4, false, true>);
ZOV_TQ_KERNEL(tq6_1s_matvec, fixed_threads(32), tq_project<6, false, true>);
ZOV_TQ_KERNEL(tq8_1s_matvec, fixed_threads(32), tq_project<8, false, true>);
ZOV_TQ_KERNEL(tq3_1s_matmul, fixed_threads(32), tq_project<3, true, true>);
ZOV_TQ_KERNEL(tq4_1s_matmul, fixed_threads(32), tq_project<4, true, true>);
ZOV_TQ_KERNEL(tq6_1s_matmul, fixed_threads(32), tq_project<6, true, true>);
ZOV_TQ_KERNEL(tq8_1s_matmul, fixed_threads(32), tq_project<8, true, true>);
ZOV_TQ_KERNEL(tq3_1s_matvec2, fixed_threads(32), tq_project2<3, false, true>);
ZOV_TQ_KERNEL(tq4_1s_matvec2, fixed_threads(32), tq_project2<4, false, true>);
ZOV_TQ_KERNEL(tq8_1s_matvec2, fixed_threads(32), tq_project2<8, false, true>);
ZOV_TQ_KERNEL(tq3_1s_matmul2, fixed_threads(32), tq_project2<3, true, true>);
ZOV_TQ_KERNEL(tq4_1s_matmul2, fixed_threads(32), tq_project2<4, true, true>);
ZOV_TQ_KERNEL(tq8_1s_matmul2, fixed_threads(32), tq_project2<8, true, true>);

// --- argmax of logits rows (one threadgroup of 256 threads per row) ---

namespace {

inline bool is_finite_f32(float v) { return (std::bit_cast<uint32_t>(v) & 0x7f800000u) != 0x7f800000u; }

inline bool contains_id(View<const int32_t> ids, uint32_t count, uint32_t idx) {
  for (uint32_t i = 0; i < count; ++i)
    if (static_cast<int64_t>(ids[i]) == static_cast<int64_t>(idx)) return true;
  return false;
}

}  // namespace

// The largest finite logit of one row among the ids that are not banned and, when allow_count is
// not 0, allowed; -1 when no id qualifies.
void tq1s_masked_argmax_row(const KernelArgs& args, const ThreadgroupContext&) {
  const auto p = args.record<Tq1sMaskedArgmaxParams>(1);
  const float* row =
      args.const_view<float>(0).range(static_cast<size_t>(p.row_offset) * p.row_len, p.row_len);
  const auto banned = args.const_view<int32_t>(2);
  const auto allowed = args.const_view<int32_t>(3);
  float value[kArgmaxThreads];
  int32_t id[kArgmaxThreads];
  for (uint32_t lane = 0; lane < kArgmaxThreads; ++lane) {
    float best = -std::numeric_limits<float>::infinity();
    int32_t best_id = -1;
    // The id lists are searched only for a value that would become the lane's best, which is rare.
    for (uint32_t idx = lane; idx < p.row_len; idx += kArgmaxThreads) {
      const float v = row[idx];
      if (!is_finite_f32(v) || !(v > best)) continue;
      if (p.banned_count != 0 && contains_id(banned, p.banned_count, idx)) continue;
      if (p.allow_count != 0 && !contains_id(allowed, p.allow_count, idx)) continue;
      best = v;
      best_id = static_cast<int32_t>(idx);
    }
    value[lane] = best;
    id[lane] = best_id;
  }
  threadgroup_barrier();
  args.view<int32_t>(4)[0] = argmax_tree(value, id);
}
ZOV_KERNEL(tq1s_masked_argmax_row, fixed_threads(kArgmaxThreads));

// Threadgroup x = row r: out[r] = index of the largest value of the row (0 when none is greater
// than -infinity; NaN never wins). Thread l scans columns l, l + 256, ..., keeping a column only
// when it is strictly greater, and argmax_tree meets the 256 candidates. The scan runs eight
// threads per vector; a row whose grid leaves workers idle is split into kArgmaxSlices runs of
// 256-column blocks, whose candidates are merged in column order (a later run's candidate wins only
// when strictly greater, as in the scan) before the tree, which gives the same index.
namespace argmax_detail {

constexpr uint32_t kArgmaxSlices = 16;

// One slice's 256 candidates.
struct Candidates {
  float value[kArgmaxThreads];
  int32_t id[kArgmaxThreads];
};
static_assert(sizeof(Candidates) == 2048);

// The candidates of threads 0-255 over the columns of 256-column blocks [first, last) of a row.
inline void scan(const float* row, uint32_t row_len, uint32_t first, uint32_t last, Candidates& c) {
  const uint32_t full = row_len / kArgmaxThreads;  // blocks of 256 columns
#if defined(__AVX2__)
  // Sixteen threads (a cache line) at a time, over every full block of the range.
  for (uint32_t t0 = 0; t0 < kArgmaxThreads; t0 += 16) {
    __m256 best[2] = {_mm256_set1_ps(-std::numeric_limits<float>::infinity()),
                      _mm256_set1_ps(-std::numeric_limits<float>::infinity())};
    __m256i id[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (uint32_t b = first; b < std::min(last, full); ++b) {
      const uint32_t col = b * kArgmaxThreads + t0;
      for (int h = 0; h < 2; ++h) {
        const __m256 v = _mm256_loadu_ps(row + col + 8 * h);
        const __m256 take = _mm256_cmp_ps(v, best[h], _CMP_GT_OQ);
        best[h] = _mm256_blendv_ps(best[h], v, take);
        id[h] = _mm256_blendv_epi8(id[h], _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(col + 8 * h)), lane),
                                   _mm256_castps_si256(take));
      }
    }
    for (int h = 0; h < 2; ++h) {
      _mm256_storeu_ps(c.value + t0 + 8 * h, best[h]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(c.id + t0 + 8 * h), id[h]);
    }
  }
#else
  for (uint32_t t = 0; t < kArgmaxThreads; ++t) {
    c.value[t] = -std::numeric_limits<float>::infinity();
    c.id[t] = 0;
    for (uint32_t b = first; b < std::min(last, full); ++b) {
      const uint32_t col = b * kArgmaxThreads + t;
      if (row[col] > c.value[t]) c.value[t] = row[col], c.id[t] = static_cast<int32_t>(col);
    }
  }
#endif
  // The partial last block.
  if (last > full) {
    for (uint32_t col = full * kArgmaxThreads; col < row_len; ++col) {
      const uint32_t t = col % kArgmaxThreads;
      if (row[col] > c.value[t]) c.value[t] = row[col], c.id[t] = static_cast<int32_t>(col);
    }
  }
}

inline uint32_t blocks_of(uint32_t row_len) { return (row_len + kArgmaxThreads - 1) / kArgmaxThreads; }

// Row r of the logits, or null for a threadgroup past the rows.
inline const float* logits_row(const KernelArgs& args, const Tq1sArgmaxRowsParams& p, uint32_t r) {
  if (r >= p.rows) return nullptr;
  return args.const_view<float>(0).range(static_cast<size_t>(r) * p.row_len, p.row_len);
}

inline int32_t reduce(Candidates& c) { return argmax_tree(c.value, c.id); }

// c takes each of next's candidates that is strictly greater (next scanned later columns).
inline void merge(Candidates& c, const Candidates& next) {
#if defined(__AVX2__)
  for (uint32_t t = 0; t < kArgmaxThreads; t += 8) {
    const __m256 a = _mm256_loadu_ps(c.value + t), b = _mm256_loadu_ps(next.value + t);
    const __m256 take = _mm256_cmp_ps(b, a, _CMP_GT_OQ);
    _mm256_storeu_ps(c.value + t, _mm256_blendv_ps(a, b, take));
    const __m256i ia = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.id + t));
    const __m256i ib = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(next.id + t));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(c.id + t), _mm256_blendv_epi8(ia, ib, _mm256_castps_si256(take)));
  }
#else
  for (uint32_t t = 0; t < kArgmaxThreads; ++t)
    if (next.value[t] > c.value[t]) c.value[t] = next.value[t], c.id[t] = next.id[t];
#endif
}

inline void whole(const KernelArgs& args, uint32_t r) {
  const auto p = args.record<Tq1sArgmaxRowsParams>(1);
  const float* row = logits_row(args, p, r);
  if (!row) return;
  Candidates c;
  scan(row, p.row_len, 0, blocks_of(p.row_len), c);
  args.view<int32_t>(2)[r] = reduce(c);
}

void range(const KernelArgs& args, const ThreadgroupContext&, uint64_t begin, uint64_t end) {
  for (uint64_t g = begin; g < end; ++g) whole(args, static_cast<uint32_t>(g % args.threadgroups_per_grid.x));
}

// Unit u: slice u % kArgmaxSlices of row u / kArgmaxSlices, into the scratch.
void split(const KernelArgs& args, const ThreadgroupContext& tg, uint64_t begin, uint64_t end) {
  const auto p = args.record<Tq1sArgmaxRowsParams>(1);
  const auto scratch = tg.split_scratch.as<Candidates>();
  const uint32_t blocks = blocks_of(p.row_len);
  for (uint64_t u = begin; u < end; ++u) {
    const uint32_t r = static_cast<uint32_t>(u / kArgmaxSlices % args.threadgroups_per_grid.x);
    const uint32_t s = static_cast<uint32_t>(u % kArgmaxSlices);
    const float* row = logits_row(args, p, r);
    if (row) scan(row, p.row_len, blocks * s / kArgmaxSlices, blocks * (s + 1) / kArgmaxSlices, scratch[u]);
  }
}

// Threadgroups [begin, end): each row's slices merged in order, then the tree.
void combine(const KernelArgs& args, const ThreadgroupContext& tg, uint64_t begin, uint64_t end) {
  const auto p = args.record<Tq1sArgmaxRowsParams>(1);
  const auto scratch = tg.split_scratch.as<Candidates>();
  for (uint64_t g = begin; g < end; ++g) {
    const uint32_t r = static_cast<uint32_t>(g % args.threadgroups_per_grid.x);
    if (r >= p.rows) continue;
    Candidates c = scratch[g * kArgmaxSlices];
    for (uint32_t s = 1; s < kArgmaxSlices; ++s) merge(c, scratch[g * kArgmaxSlices + s]);
    args.view<int32_t>(2)[r] = reduce(c);
  }
}

}  // namespace argmax_detail

void tq1s_argmax_rows(const KernelArgs& args, const ThreadgroupContext& tg) { argmax_detail::whole(args, tg.position.x); }
ZOV_KERNEL_WITH_SPLIT_COMBINE(tq1s_argmax_rows, argmax_detail::range, argmax_detail::split, argmax_detail::kArgmaxSlices,
                              argmax_detail::combine, sizeof(argmax_detail::Candidates), fixed_threads(kArgmaxThreads));

}  // namespace ZOV_KERNEL_NS
