// TQ6 quantisation of f32 activation rows: every 32-value block of a row is rotated, given two fp16
// scales (values 0-15, 16-31) by six refinement steps from the RMS seed, and 32 six-bit codes.
// Narrow kernels run one 32-thread group per (row, block); wide and fused-norm kernels one 256-thread
// group per row. The GPU stages codes in threadgroup memory; here the packed bytes are formed from
// the lanes directly, so the kernels do not read the threadgroup memory the host sets.
#include "platform/metal/src/kernel.h"
#include "vorel-metal/src/model/metal/tq_block_decode.h"
#include "vorel-metal/src/model/metal/tq_common.h"
#include "vorel-metal/src/model/metal/tq_kernel_arith.h"
#include "vorel-metal/src/model/metal/tq_norm_arith.h"
#include "vorel-metal/src/model/metal/tq_params.h"
#include "zov-numeric/src/half.h"

namespace ZOV_KERNEL_NS {

namespace tq6_quant_detail {

using platform::metal::KernelArgs;
using platform::metal::ThreadgroupContext;
using platform::metal::View;

// The quantiser of one block on four vectors (values 8k .. 8k + 7 in vector k), with every lane
// computing the operations of the 32-lane form: masked half sums by simd_sum_det's tree, the code
// of a value as tq6_choose_index finds it, the centroid lookups, the six refinement steps.

// Lane 0 of simd_sum_det over lanes 0-15 (the others zero) and over lanes 16-31 (the others zero):
// the first step adds a zero to every lane (which turns -0 into +0), the rest is the tree over the
// half's two vectors, both halves side by side.
inline void half_sums(const __m256 (&x)[4], float& lo, float& hi) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 zl = _mm256_add_ps(_mm256_add_ps(x[0], zero), _mm256_add_ps(x[1], zero));
  const __m256 zh = _mm256_add_ps(_mm256_add_ps(zero, x[2]), _mm256_add_ps(zero, x[3]));
  const __m256 h4 = _mm256_add_ps(_mm256_permute2f128_ps(zl, zh, 0x20), _mm256_permute2f128_ps(zl, zh, 0x31));
  const __m256 h2 = _mm256_add_ps(h4, _mm256_permute_ps(h4, 0x4e));
  const __m256 h1 = _mm256_add_ps(h2, _mm256_permute_ps(h2, 0xb1));
  lo = _mm256_cvtss_f32(h1);
  hi = _mm256_cvtss_f32(_mm256_permute2f128_ps(h1, h1, 1));
}

inline float inverse_scale(float d) { return d > 1e-10f ? 1.0f / d : 0.0f; }

// The codes of the block for the scale pair (inverses of d_lo for vectors 0-1, d_hi for 2-3).
inline void choose_codes(const __m256 (&v)[4], float d_lo, float d_hi, __m256i (&q)[4]) {
  const __m256 inv_lo = _mm256_set1_ps(inverse_scale(d_lo)), inv_hi = _mm256_set1_ps(inverse_scale(d_hi));
  for (int k = 0; k < 4; ++k) q[k] = tq6_choose_index_x8(_mm256_mul_ps(v[k], k < 2 ? inv_lo : inv_hi));
}

// Quantises one block (values x[0..31], not yet rotated) into two fp16 scales and 24 code bytes.
// Once an iteration chooses the codes of the one before, the scales stay as they are (the same
// sums give the same quotients), so the remaining iterations are skipped.
inline void quantize_block(const float* x, Half* scales, uint8_t* codes) {
  __m256 v[4];
  for (int k = 0; k < 4; ++k) v[k] = _mm256_loadu_ps(x + 8 * k);
  tq_block_decode::rotate_x8(v);
  __m256 t[4];
  for (int k = 0; k < 4; ++k) t[k] = _mm256_mul_ps(v[k], v[k]);
  float s_lo, s_hi;
  half_sums(t, s_lo, s_hi);
  float d_lo = tq1s_quant_sqrt(s_lo / 16.0f);
  float d_hi = tq1s_quant_sqrt(s_hi / 16.0f);
  __m256i q[4], previous[4];
  bool settled = false;
  for (int iter = 0; iter < 6 && !settled; ++iter) {
    choose_codes(v, d_lo, d_hi, q);
    if (iter > 0) {
      __m256i same = _mm256_cmpeq_epi32(q[0], previous[0]);
      for (int k = 1; k < 4; ++k) same = _mm256_and_si256(same, _mm256_cmpeq_epi32(q[k], previous[k]));
      settled = _mm256_movemask_epi8(same) == -1;
      if (settled) break;
    }
    __m256 c[4], cc[4];
    for (int k = 0; k < 4; ++k) {
      c[k] = _mm256_i32gather_ps(tq6_centroids.data(), q[k], 4);
      t[k] = _mm256_mul_ps(v[k], c[k]);
      cc[k] = _mm256_mul_ps(c[k], c[k]);
      previous[k] = q[k];
    }
    float num_lo, num_hi, den_lo, den_hi;
    half_sums(t, num_lo, num_hi);
    half_sums(cc, den_lo, den_hi);
    if (den_lo > 1e-10f) d_lo = num_lo / den_lo;
    if (den_hi > 1e-10f) d_hi = num_hi / den_hi;
  }
  scales[0] = Half(d_lo);
  scales[1] = Half(d_hi);
  if (!settled) choose_codes(v, d_lo, d_hi, q);
  alignas(32) uint32_t qv[32];
  for (int k = 0; k < 4; ++k) _mm256_store_si256(reinterpret_cast<__m256i*>(qv + 8 * k), q[k]);
  for (uint32_t g = 0; g < 8; ++g) {
    const uint32_t q0 = qv[4 * g], q1 = qv[4 * g + 1], q2 = qv[4 * g + 2], q3 = qv[4 * g + 3];
    codes[3 * g] = static_cast<uint8_t>(q0 | (q1 & 3u) << 6);
    codes[3 * g + 1] = static_cast<uint8_t>(q1 >> 2 | (q2 & 15u) << 4);
    codes[3 * g + 2] = static_cast<uint8_t>(q2 >> 4 | q3 << 2);
  }
}

// Output of block `block` of row `row`: its scale pair and its 24 code bytes.
struct QuantOut {
  View<Half> scales;
  View<uint8_t> codes;
  void quantize(const Lanes<float>& x, size_t row, size_t blocks_per_row, size_t block) const {
    const size_t at = row * blocks_per_row + block;
    quantize_block(x.v, scales.range(2 * at, 2), codes.range(24 * at, 24));
  }
};

template <class Load>
inline Lanes<float> load_block(size_t base, Load&& load) {
  return Lanes<float>::generate([&](uint32_t j) { return load(base + j); });
}

// SiLU(gate) * up of the block from element base on.
inline Lanes<float> silu_mul_block(View<const float> gate, View<const float> up, size_t base) {
  return silu_mul(load_block(base, [&](size_t i) { return gate[i]; }), load_block(base, [&](size_t i) { return up[i]; }));
}

// Row tg.x of an element-wise input quantised: every block (wide) or block tg.y (narrow);
// block(base) gives the 32 values from element base on. The scale and code buffers are bound at
// `out_index` and the next index, the parameter record after them.
template <class Block>
void quantize_elementwise(const KernelArgs& args, const ThreadgroupContext& tg, uint32_t out_index, bool wide,
                          Block&& block_at) {
  const auto p = args.record<vorel_metal::model::metal::Tq1sActivationQuantParams>(out_index + 2);
  const QuantOut out{args.view<Half>(out_index), args.view<uint8_t>(out_index + 1)};
  const size_t row = tg.position.x, n = p.blocks_per_row;
  const size_t first = wide ? 0 : tg.position.y, last = wide ? n : first + 1;
  for (size_t block = first; block < last; ++block) out.quantize(block_at((row * n + block) * 32), row, n, block);
}

// A row of the fused-norm kernels runs whole or as kNormSlices slices of its blocks; every slice
// computes the row's RMS itself, so that a block's bytes do not depend on the slicing.
constexpr uint32_t kNormSlices = 16;

// Blocks [first, last) of a row normalised by its RMS and the norm weight, then quantised; load(e)
// reads element e of the row.
template <class Load>
void quantize_normalised_row(const QuantOut& out, View<const float> weight, size_t row, size_t n, float eps, Load&& load,
                             size_t first, size_t last) {
  const float inv_rms = row_inv_rms(n * 32, eps, load);
  for (size_t block = first; block < last; ++block)
    out.quantize(load_block(block * 32, [&](size_t c) { return (load(c) * inv_rms) * weight[c]; }), row, n, block);
}

}  // namespace tq6_quant_detail

// 0 hidden f32, 1 scales, 2 codes, 3 Tq1sActivationQuantParams; grid (B, N, 1), 32 threads.
void tq6_activation_quantize(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext& tg) {
  const auto hidden = args.const_view<float>(0);
  tq6_quant_detail::quantize_elementwise(args, tg, 1, false, [&](size_t base) {
    return tq6_quant_detail::load_block(base, [&](size_t i) { return hidden[i]; });
  });
}
ZOV_KERNEL(tq6_activation_quantize, fixed_threads(32).with_threadgroup_memory(0, 64));

// As above with one 256-thread group per row; grid (B, 1, 1).
void tq6_activation_quantize_wide(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext& tg) {
  const auto hidden = args.const_view<float>(0);
  tq6_quant_detail::quantize_elementwise(args, tg, 1, true, [&](size_t base) {
    return tq6_quant_detail::load_block(base, [&](size_t i) { return hidden[i]; });
  });
}
ZOV_KERNEL(tq6_activation_quantize_wide, fixed_threads(256).with_threadgroup_memory(0, 512));

// SiLU(gate) * up, quantised: 0 gate f32, 1 up f32, 2 scales, 3 codes, 4 params; grid (B, N, 1), 32 threads.
void tq6_silu_mul_activation_quantize(const platform::metal::KernelArgs& args,
                                      const platform::metal::ThreadgroupContext& tg) {
  const auto gate = args.const_view<float>(0);
  const auto up = args.const_view<float>(1);
  tq6_quant_detail::quantize_elementwise(args, tg, 2, false,
                                         [&](size_t base) { return tq6_quant_detail::silu_mul_block(gate, up, base); });
}
ZOV_KERNEL(tq6_silu_mul_activation_quantize, fixed_threads(32).with_threadgroup_memory(0, 64));

// As above with one 256-thread group per row; grid (B, 1, 1).
void tq6_silu_mul_activation_quantize_wide(const platform::metal::KernelArgs& args,
                                           const platform::metal::ThreadgroupContext& tg) {
  const auto gate = args.const_view<float>(0);
  const auto up = args.const_view<float>(1);
  tq6_quant_detail::quantize_elementwise(args, tg, 2, true,
                                         [&](size_t base) { return tq6_quant_detail::silu_mul_block(gate, up, base); });
}
ZOV_KERNEL(tq6_silu_mul_activation_quantize_wide, fixed_threads(256).with_threadgroup_memory(0, 512));

// RMS norm fused with the quantiser: 0 hidden f32, 1 norm weight f32, 2 scales, 3 codes,
// 4 Tq1sFusedRmsNormQuantParams; grid (B, 1, 1), 256 threads.
namespace tq6_quant_detail {
// Blocks [first, last) of row `row` of tq6_fused_rmsnorm_activation_quantize.
inline void fused_rmsnorm_slice(const KernelArgs& args, size_t row, size_t first, size_t last) {
  const auto p = args.record<vorel_metal::model::metal::Tq1sFusedRmsNormQuantParams>(4);
  const auto hidden = args.const_view<float>(0);
  const size_t n = p.blocks_per_row, base = row * n * 32;
  quantize_normalised_row({args.view<Half>(2), args.view<uint8_t>(3)}, args.const_view<float>(1), row, n, p.eps,
                          [&](size_t e) { return hidden[base + e]; }, first, last);
}
inline size_t fused_rmsnorm_blocks(const KernelArgs& args) {
  return args.record<vorel_metal::model::metal::Tq1sFusedRmsNormQuantParams>(4).blocks_per_row;
}

// The whole, range and split entries of a fused-norm kernel whose slice(args, row, first, last)
// quantises blocks [first, last) of a row of blocks(args) blocks; a threadgroup's row is its x.
template <void (*Slice)(const KernelArgs&, size_t, size_t, size_t), size_t (*Blocks)(const KernelArgs&)>
struct NormRowEntries {
  static void whole(const KernelArgs& args, const ThreadgroupContext& tg) { Slice(args, tg.position.x, 0, Blocks(args)); }
  static void range(const KernelArgs& args, const ThreadgroupContext&, uint64_t begin, uint64_t end) {
    for (uint64_t g = begin; g < end; ++g) Slice(args, g % args.threadgroups_per_grid.x, 0, Blocks(args));
  }
  static void split(const KernelArgs& args, const ThreadgroupContext&, uint64_t begin, uint64_t end) {
    const size_t n = Blocks(args);
    for (uint64_t u = begin; u < end; ++u) {
      const uint64_t part = u % kNormSlices;
      Slice(args, u / kNormSlices % args.threadgroups_per_grid.x, n * part / kNormSlices, n * (part + 1) / kNormSlices);
    }
  }
};
using FusedRmsNormEntries = NormRowEntries<&fused_rmsnorm_slice, &fused_rmsnorm_blocks>;
}  // namespace tq6_quant_detail

void tq6_fused_rmsnorm_activation_quantize(const platform::metal::KernelArgs& args,
                                           const platform::metal::ThreadgroupContext& tg) {
  tq6_quant_detail::FusedRmsNormEntries::whole(args, tg);
}
ZOV_KERNEL_WITH_SPLIT(tq6_fused_rmsnorm_activation_quantize, tq6_quant_detail::FusedRmsNormEntries::range,
                      tq6_quant_detail::FusedRmsNormEntries::split, tq6_quant_detail::kNormSlices,
                      fixed_threads(256).with_threadgroup_memory(0, 1024));

// As above, rows below bf16_rows read from the bf16 buffer: 0 bf16 rows, 1 f32 rows, 2 norm weight,
// 3 scales, 4 codes, 5 Tq1sFusedBf16PrefixRmsNormQuantParams. Both inputs are indexed by absolute row.
namespace tq6_quant_detail {
// Blocks [first, last) of row `row` of tq6_fused_bf16_prefix_rmsnorm_activation_quantize.
inline void fused_bf16_prefix_slice(const KernelArgs& args, size_t row, size_t first, size_t last) {
  const auto p = args.record<vorel_metal::model::metal::Tq1sFusedBf16PrefixRmsNormQuantParams>(5);
  const QuantOut out{args.view<Half>(3), args.view<uint8_t>(4)};
  const auto weight = args.const_view<float>(2);
  const size_t n = p.blocks_per_row, base = row * n * 32;
  if (row < p.bf16_rows) {
    const auto bf16 = args.const_view<uint16_t>(0);
    quantize_normalised_row(out, weight, row, n, p.eps,
                            [&](size_t e) { return zov_numeric::bf16_bits_to_f32(bf16[base + e]); }, first, last);
  } else {
    const auto f32 = args.const_view<float>(1);
    quantize_normalised_row(out, weight, row, n, p.eps, [&](size_t e) { return f32[base + e]; }, first, last);
  }
}
inline size_t fused_bf16_prefix_blocks(const KernelArgs& args) {
  return args.record<vorel_metal::model::metal::Tq1sFusedBf16PrefixRmsNormQuantParams>(5).blocks_per_row;
}
using FusedBf16PrefixEntries = NormRowEntries<&fused_bf16_prefix_slice, &fused_bf16_prefix_blocks>;
}  // namespace tq6_quant_detail

void tq6_fused_bf16_prefix_rmsnorm_activation_quantize(const platform::metal::KernelArgs& args,
                                                       const platform::metal::ThreadgroupContext& tg) {
  tq6_quant_detail::FusedBf16PrefixEntries::whole(args, tg);
}
ZOV_KERNEL_WITH_SPLIT(tq6_fused_bf16_prefix_rmsnorm_activation_quantize, tq6_quant_detail::FusedBf16PrefixEntries::range,
                      tq6_quant_detail::FusedBf16PrefixEntries::split, tq6_quant_detail::kNormSlices,
                      fixed_threads(256).with_threadgroup_memory(0, 1024));

}  // namespace ZOV_KERNEL_NS
