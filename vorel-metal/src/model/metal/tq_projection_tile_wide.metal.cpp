// Eight-row tiles of the row projections (one activation row, 128 threads = 4 simdgroups, each
// computing two consecutive output rows exactly as the two-row tile does), the fused TQ6 LM head
// that reduces its logits to one argmax per eight-row group, and the reduction of those groups.
//
// Grids are (1, out_rows / 8, z) threadgroups. Buffer slots:
//   tqF_1s_matmul_prerot_tile_wide    0 hidden, 1 scales, 2 qs, 3 Tq1sProjectParams, 4 out
//   tqF_1s_matmul2_prerot_tile_wide   0 hidden, 1 scales0, 2 qs0, 3 scales1, 4 qs1, 5 params, 6 out0, 7 out1
//   tq6_1s_matmul_prerot_tile_wide_argmax  0 hidden, 1 scales, 2 qs, 3 params, 4 pair values (f32),
//                                          5 pair rows (u32)
//   tq1s_argmax_pairs_reduce          0 pair values, 1 pair rows, 2 group count (u32), 3 result (i32)
//
// The shared-input forms of the GPU stage each activation block in a 32-float threadgroup array;
// here every simdgroup of the threadgroup reads the same block values, which gives the same sums.
#include "platform/metal/src/kernel.h"
#include "vorel-metal/src/model/metal/tq_row_dot.h"

#include <cstdint>
#include <limits>

namespace ZOV_KERNEL_NS {

namespace {

constexpr uint32_t kTileRows = 8;

// The eight totals of group g (rows start_row + 8 g .. + 7) of weight (s, q) for activation row t.
template <uint32_t F>
void tile_wide_totals(const KernelArgs& args, uint32_t s, uint32_t q, const Tq1sProjectParams& p, uint32_t g,
                      const float* x, float (&total)[kTileRows]) {
  const size_t row = static_cast<size_t>(p.start_row) + size_t{kTileRows} * g;
  for (uint32_t sg = 0; sg < 4; ++sg) {
    const TqWeightRow w[2] = {tq_split_row(args, s, q, p.blocks_per_row, p.qbytes, row + 2 * sg),
                              tq_split_row(args, s, q, p.blocks_per_row, p.qbytes, row + 2 * sg + 1)};
    float pair[2];
    tq_rows_dot<F, 2>(w, x, p.blocks_per_row, pair);
    total[2 * sg] = pair[0];
    total[2 * sg + 1] = pair[1];
  }
}

// Threadgroup (y = group g, z = activation row t): output rows 8 g .. 8 g + 7.
template <uint32_t F, bool Pair>
void tq_project_tile_wide(const KernelArgs& args, const ThreadgroupContext& tg) {
  const auto p = args.record<Tq1sProjectParams>(Pair ? 5 : 3);
  const uint32_t g = tg.position.y;
  const float* x = tq_hidden_row(args, p.blocks_per_row, tg.position.z);
  const size_t o = static_cast<size_t>(tg.position.z) * p.out_rows + size_t{kTileRows} * g;
  float total[kTileRows];
  tile_wide_totals<F>(args, 1, 2, p, g, x, total);
  float* out = args.view<float>(Pair ? 6 : 4).range(o, kTileRows);
  for (uint32_t i = 0; i < kTileRows; ++i) out[i] = total[i];
  if constexpr (Pair) {
    tile_wide_totals<F>(args, 3, 4, p, g, x, total);
    float* out1 = args.view<float>(7).range(o, kTileRows);
    for (uint32_t i = 0; i < kTileRows; ++i) out1[i] = total[i];
  }
}

#if !ZOV_DETERMINISTIC
// The fast build's TQ6 forms: the eight totals of group g of weight (s, q) against a prepared row.
void tile_wide_totals_int(const KernelArgs& args, uint32_t s, uint32_t q, const Tq1sProjectParams& p, uint32_t g,
                          const tq6_int::Activation& a, float (&total)[kTileRows]) {
  const size_t row = static_cast<size_t>(p.start_row) + size_t{kTileRows} * g;
  for (uint32_t i = 0; i < kTileRows; ++i) total[i] = tq6_fast::row_total(args, s, q, p.blocks_per_row, row + i, a);
}
#endif

// TQ6 tile_wide over threadgroups [begin, end) (y fastest, then z): the fast build prepares each
// activation row once.
template <bool Pair>
void tq6_tile_wide_range(const KernelArgs& args, [[maybe_unused]] const ThreadgroupContext& tg, uint64_t begin, uint64_t end) {
#if ZOV_DETERMINISTIC
  tq_each_threadgroup(args, tg, begin, end, tq_project_tile_wide<6, Pair>);
#else
  const auto p = args.record<Tq1sProjectParams>(Pair ? 5 : 3);
  const uint64_t groups = args.threadgroups_per_grid.y;
  if (groups == 0) return;
  const tq6_int::Activation* a = nullptr;
  uint64_t prepared = UINT64_MAX;
  for (uint64_t i = begin; i < end; ++i) {
    const uint64_t t = i / groups;
    const uint32_t g = static_cast<uint32_t>(i % groups);
    if (t != prepared) {
      a = &tq6_fast::prepare(args, p.blocks_per_row, t);
      prepared = t;
    }
    const size_t o = static_cast<size_t>(t) * p.out_rows + size_t{kTileRows} * g;
    float total[kTileRows];
    tile_wide_totals_int(args, 1, 2, p, g, *a, total);
    float* out = args.view<float>(Pair ? 6 : 4).range(o, kTileRows);
    for (uint32_t k = 0; k < kTileRows; ++k) out[k] = total[k];
    if constexpr (Pair) {
      tile_wide_totals_int(args, 3, 4, p, g, *a, total);
      float* out1 = args.view<float>(7).range(o, kTileRows);
      for (uint32_t k = 0; k < kTileRows; ++k) out1[k] = total[k];
    }
  }
#endif
}
void tq6_tile_wide_single_range(const KernelArgs& args, const ThreadgroupContext& tg, uint64_t begin, uint64_t end) {
  tq6_tile_wide_range<false>(args, tg, begin, end);
}
void tq6_tile_wide_pair_range(const KernelArgs& args, const ThreadgroupContext& tg, uint64_t begin, uint64_t end) {
  tq6_tile_wide_range<true>(args, tg, begin, end);
}

// Groups [begin, end) of the one-row LM head: the eight logits of group g as
// tq6_1s_matmul_prerot_tile_wide computes them, reduced to (value, absolute weight row) by a scan
// from row 8 g that takes a value only when strictly greater (ties keep the lower row; a NaN first
// row stays and is never beaten).
void tq6_tile_wide_argmax_range(const KernelArgs& args, const ThreadgroupContext&, uint64_t begin, uint64_t end) {
  const auto p = args.record<Tq1sProjectParams>(3);
#if !ZOV_DETERMINISTIC
  const tq6_int::Activation& a = tq6_fast::prepare(args, p.blocks_per_row, 0);
#endif
  for (uint64_t i = begin; i < end; ++i) {
    const uint32_t g = static_cast<uint32_t>(i);
    float total[kTileRows];
#if ZOV_DETERMINISTIC
    tile_wide_totals<6>(args, 1, 2, p, g, tq_hidden_row(args, p.blocks_per_row, 0), total);
#else
    tile_wide_totals_int(args, 1, 2, p, g, a, total);
#endif
    threadgroup_barrier();
    const uint32_t first = p.start_row + kTileRows * g;
    float best = total[0];
    uint32_t best_row = first;
    for (uint32_t k = 1; k < kTileRows; ++k) {
      if (total[k] > best) {
        best = total[k];
        best_row = first + k;
      }
    }
    args.view<float>(4)[g] = best;
    args.view<uint32_t>(5)[g] = best_row;
  }
}

}  // namespace

ZOV_TQ_KERNEL(tq3_1s_matmul_prerot_tile_wide, fixed_threads(128), tq_project_tile_wide<3, false>);
ZOV_TQ_KERNEL(tq4_1s_matmul_prerot_tile_wide, fixed_threads(128), tq_project_tile_wide<4, false>);
ZOV_TQ_RANGE_KERNEL(tq6_1s_matmul_prerot_tile_wide, fixed_threads(128), tq6_tile_wide_single_range);
ZOV_TQ_KERNEL(tq8_1s_matmul_prerot_tile_wide, fixed_threads(128), tq_project_tile_wide<8, false>);
ZOV_TQ_KERNEL(tq3_1s_matmul2_prerot_tile_wide, fixed_threads(128), tq_project_tile_wide<3, true>);
ZOV_TQ_KERNEL(tq4_1s_matmul2_prerot_tile_wide, fixed_threads(128), tq_project_tile_wide<4, true>);
ZOV_TQ_RANGE_KERNEL(tq6_1s_matmul2_prerot_tile_wide, fixed_threads(128), tq6_tile_wide_pair_range);
ZOV_TQ_KERNEL(tq8_1s_matmul2_prerot_tile_wide, fixed_threads(128), tq_project_tile_wide<8, true>);

ZOV_TQ_RANGE_KERNEL(tq6_1s_matmul_prerot_tile_wide_argmax, fixed_threads(128), tq6_tile_wide_argmax_range);

// One threadgroup of 256 threads: thread l scans groups l, l + 256, ... from (-infinity, 0),
// taking strictly greater values; a tree over strides 128 .. 1 keeps the lower thread's pair on
// ties; result[0] = the winning row.
void tq1s_argmax_pairs_reduce(const KernelArgs& args, const ThreadgroupContext&) {
  const auto values = args.const_view<float>(0);
  const auto rows = args.const_view<uint32_t>(1);
  const uint32_t count = args.record<uint32_t>(2);
  float value[kArgmaxThreads];
  uint32_t row[kArgmaxThreads];
  for (uint32_t l = 0; l < kArgmaxThreads; ++l) {
    float best = -std::numeric_limits<float>::infinity();
    uint32_t best_row = 0;
    for (uint32_t i = l; i < count; i += kArgmaxThreads) {
      if (values[i] > best) {
        best = values[i];
        best_row = rows[i];
      }
    }
    value[l] = best;
    row[l] = best_row;
  }
  threadgroup_barrier();
  args.view<int32_t>(3)[0] = static_cast<int32_t>(argmax_tree(value, row));
}
ZOV_KERNEL(tq1s_argmax_pairs_reduce, fixed_threads(kArgmaxThreads));

}  // namespace ZOV_KERNEL_NS
