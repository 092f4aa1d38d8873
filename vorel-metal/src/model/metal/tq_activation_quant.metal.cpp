// TQ6 quantisation of f32 activation rows: every 32-value block of a row is rotated, given two fp16
// scales (values 0-15, 16-31) by six refinement steps from the RMS seed, and 32 six-bit codes.
// Narrow kernels run one 32-thread group per (row, block); wide and fused-norm kernels one 256-thread
// group per row, which small grids run as slices of a row's blocks. The GPU stages codes in threadgroup memory; here the packed bytes are formed from
// the lanes directly, so the kernels do not read the threadgroup memory the host sets.
#include "platform/metal/src/kernel.h"
#include "vorel-metal/src/model/metal/tq_block_decode.h"
#include "vorel-metal/src/model/metal/tq_common.h"
#include "vorel-metal/src/model/metal/tq_kernel_arith.h"
#include "vorel-metal/src/model/metal/tq_norm_arith.h"
#include "vorel-metal/src/model/metal/tq_params.h"
#include "zov-numeric/src/half.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace ZOV_KERNEL_NS {

namespace tq6_quant_detail {

using platform::metal::KernelArgs;
using platform::metal::ThreadgroupContext;
using platform::metal::View;

// The quantiser on eight-lane vectors, with every lane computing the operations of the 32-lane
// form: masked half sums by simd_sum_det's tree, the code of a value as tq6_choose_index finds it,
// the centroid lookups, the six refinement steps. Each half block (values 0-15 or 16-31, two
// vectors) refines on its own in one of kSlots slots: every round quantises each busy slot's half
// with its scale, and a half whose codes repeat the previous round's (its fixed point: the same
// sums give the same quotient) or that has run every step leaves its slot for the next half. So
// the independent chains of several halves overlap while none waits for the slowest of a batch.

// Lane 0 of simd_sum_det over lanes 0-15 (the others zero) of a and of b, for halves as two
// vectors: the first step adds a zero to every lane (which turns -0 into +0), the rest is the
// tree over the half's two vectors, both sums side by side.
inline void half_sums(__m256 a0, __m256 a1, __m256 b0, __m256 b1, float& a, float& b) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 za = _mm256_add_ps(_mm256_add_ps(a0, zero), _mm256_add_ps(a1, zero));
  const __m256 zb = _mm256_add_ps(_mm256_add_ps(zero, b0), _mm256_add_ps(zero, b1));
  const __m256 h4 = _mm256_add_ps(_mm256_permute2f128_ps(za, zb, 0x20), _mm256_permute2f128_ps(za, zb, 0x31));
  const __m256 h2 = _mm256_add_ps(h4, _mm256_permute_ps(h4, 0x4e));
  const __m256 h1 = _mm256_add_ps(h2, _mm256_permute_ps(h2, 0xb1));
  a = _mm256_cvtss_f32(h1);
  b = _mm256_cvtss_f32(_mm256_permute2f128_ps(h1, h1, 1));
}

// The 12 code bytes of a half from its 16 codes (four 6-bit codes to three bytes, little-endian).
inline void pack_half_codes(__m256i q0, __m256i q1, uint8_t* out) {
  const __m256i shift = _mm256_setr_epi32(0, 6, 12, 18, 0, 6, 12, 18);
  // Codes 4g .. 4g + 3 meet in one word; the bits do not overlap, so adding is or-ing.
  const __m256i h = _mm256_hadd_epi32(_mm256_sllv_epi32(q0, shift), _mm256_sllv_epi32(q1, shift));
  const __m256i w = _mm256_hadd_epi32(h, h);  // words of groups 0, 2 (low lane) and 1, 3 (high lane)
  const __m128i words = _mm_unpacklo_epi32(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
  const __m128i bytes = _mm_shuffle_epi8(words, _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
  alignas(16) uint8_t tmp[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(tmp), bytes);
  std::memcpy(out, tmp, 12);
}

// Where a block's outputs go: its scale pair and its 24 code bytes.
struct BlockOut {
  Half* scales;
  uint8_t* codes;
};

constexpr int kSlots = 8;  // halves refined side by side
constexpr int kBatch = kSlots / 2;  // blocks that fill the slots
constexpr int kSteps = 6;  // refinement steps

// The blocks of one call: add() rotates a block and seeds its halves' scales, finish() quantises
// what is left. Blocks may be added in any order; each half's bytes are its own.
class BlockBatch {
 public:
  BlockBatch() {
    for (int i = 0; i < kSlots; ++i) scale_[i] = 1.0f;
  }
  void add(const Lanes<float>& x, BlockOut out) {
    __m256 v[4];
    for (int k = 0; k < 4; ++k) v[k] = _mm256_loadu_ps(x.v + 8 * k);
    tq_block_decode::rotate_x8(v);
    float sums[2];
    half_sums(_mm256_mul_ps(v[0], v[0]), _mm256_mul_ps(v[1], v[1]), _mm256_mul_ps(v[2], v[2]),
              _mm256_mul_ps(v[3], v[3]), sums[0], sums[1]);
    for (int h = 0; h < 2; ++h) {
      while (busy_ == (1u << kSlots) - 1) round();
      const int i = __builtin_ctz(~busy_);
      busy_ |= 1u << i;
      values_[i][0] = v[2 * h];
      values_[i][1] = v[2 * h + 1];
      // sqrt(sum / 16) by the instructions of the vector form (the same NaN bits too).
      scale_[i] = _mm_cvtss_f32(_mm_sqrt_ss(_mm_div_ss(_mm_set_ss(sums[h]), _mm_set_ss(16.0f))));
      steps_[i] = 0;
      out_scale_[i] = out.scales + h;
      out_codes_[i] = out.codes + 12 * h;
    }
  }
  void finish() {
    while (busy_) round();
  }

 private:
  // One step of every busy slot: its codes for its scale (1 / scale where the scale exceeds 1e-10,
  // else 0); a slot done leaves, the others take num / den of their codes as the scale where
  // den > 1e-10.
  void round() {
    const __m256 d = _mm256_load_ps(scale_);
    const __m256 inv = _mm256_blendv_ps(_mm256_setzero_ps(), _mm256_div_ps(_mm256_set1_ps(1.0f), d),
                                        _mm256_cmp_ps(d, _mm256_set1_ps(1e-10f), _CMP_GT_OQ));
    alignas(32) float inverse[kSlots];
    _mm256_store_ps(inverse, inv);
    alignas(32) float num[kSlots] = {}, den[kSlots] = {};
    alignas(32) int32_t stepped[kSlots] = {};
    for (uint32_t mask = busy_; mask; mask &= mask - 1) {
      const int i = __builtin_ctz(mask);
      const __m256 x = _mm256_set1_ps(inverse[i]);
      __m256 c0, c1;
      const __m256i q0 = tq6_choose_index_x8(_mm256_mul_ps(values_[i][0], x), c0);
      const __m256i q1 = tq6_choose_index_x8(_mm256_mul_ps(values_[i][1], x), c1);
      const bool repeated = steps_[i] > 0 && _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi32(q0, codes_[i][0]),
                                                                                  _mm256_cmpeq_epi32(q1, codes_[i][1]))) == -1;
      if (repeated || steps_[i] == kSteps) {
        *out_scale_[i] = Half(scale_[i]);
        pack_half_codes(q0, q1, out_codes_[i]);
        busy_ &= ~(1u << i);
        continue;
      }
      half_sums(_mm256_mul_ps(values_[i][0], c0), _mm256_mul_ps(values_[i][1], c1), _mm256_mul_ps(c0, c0),
                _mm256_mul_ps(c1, c1), num[i], den[i]);
      codes_[i][0] = q0;
      codes_[i][1] = q1;
      ++steps_[i];
      stepped[i] = -1;
    }
    const __m256 dv = _mm256_load_ps(den);
    const __m256 take = _mm256_and_ps(_mm256_load_ps(reinterpret_cast<const float*>(stepped)),
                                      _mm256_cmp_ps(dv, _mm256_set1_ps(1e-10f), _CMP_GT_OQ));
    _mm256_store_ps(scale_, _mm256_blendv_ps(d, _mm256_div_ps(_mm256_load_ps(num), dv), take));
  }

  __m256 values_[kSlots][2];
  __m256i codes_[kSlots][2];
  alignas(32) float scale_[kSlots];
  int steps_[kSlots] = {};
  Half* out_scale_[kSlots] = {};
  uint8_t* out_codes_[kSlots] = {};
  uint32_t busy_ = 0;
};

// Output of block `block` of row `row`: its scale pair and its 24 code bytes.
struct QuantOut {
  View<Half> scales;
  View<uint8_t> codes;
  BlockOut at(size_t row, size_t blocks_per_row, size_t block) const {
    const size_t i = row * blocks_per_row + block;
    return {scales.range(2 * i, 2), codes.range(24 * i, 24)};
  }
};

template <class Load>
inline Lanes<float> load_block(size_t base, Load&& load) {
  return Lanes<float>::generate([&](uint32_t j) { return load(base + j); });
}

// Threadgroups [begin, end) of a narrow element-wise quantiser: row x, block y of the grid;
// block(base) gives the 32 values from element base on. The scale and code buffers are bound at
// `out_index` and the next index, the parameter record after them.
template <class Block>
void quantize_elementwise(const KernelArgs& args, uint32_t out_index, uint64_t begin, uint64_t end, Block&& block_at) {
  const auto p = args.record<vorel_metal::model::metal::Tq1sActivationQuantParams>(out_index + 2);
  const QuantOut out{args.view<Half>(out_index), args.view<uint8_t>(out_index + 1)};
  const size_t n = p.blocks_per_row, rows = args.threadgroups_per_grid.x;
  BlockBatch batch;
  for (uint64_t g = begin; g < end; ++g) {
    const size_t row = g % rows, block = g / rows % args.threadgroups_per_grid.y;
    batch.add(block_at((row * n + block) * 32), out.at(row, n, block));
  }
  batch.finish();
}

// Blocks [first, last) of row `row` of a wide element-wise quantiser (bindings as above).
template <class Block>
void quantize_row_blocks(const KernelArgs& args, uint32_t out_index, size_t row, size_t first, size_t last,
                         Block&& block_at) {
  const auto p = args.record<vorel_metal::model::metal::Tq1sActivationQuantParams>(out_index + 2);
  const QuantOut out{args.view<Half>(out_index), args.view<uint8_t>(out_index + 1)};
  const size_t n = p.blocks_per_row;
  BlockBatch batch;
  for (size_t block = first; block < last; ++block) batch.add(block_at((row * n + block) * 32), out.at(row, n, block));
  batch.finish();
}

// A row of the wide and fused-norm kernels runs whole or as kRowSlices slices of its blocks, cut at
// multiples of kBatch blocks so that a slice fills the slots (slices of short rows may be empty). A call's consecutive slices of one row run as one; every call of a fused-norm row
// computes the row's RMS itself, so that a block's bytes do not depend on the slicing.
constexpr uint32_t kRowSlices = 16;

// The whole, range and split entries of a row kernel whose slice(args, row, first, last) quantises
// blocks [first, last) of a row of blocks(args) blocks; a threadgroup's row is its x.
template <void (*Slice)(const KernelArgs&, size_t, size_t, size_t), size_t (*Blocks)(const KernelArgs&)>
struct RowSliceEntries {
  static void whole(const KernelArgs& args, const ThreadgroupContext& tg) { Slice(args, tg.position.x, 0, Blocks(args)); }
  static void range(const KernelArgs& args, const ThreadgroupContext&, uint64_t begin, uint64_t end) {
    for (uint64_t g = begin; g < end; ++g) Slice(args, g % args.threadgroups_per_grid.x, 0, Blocks(args));
  }
  static void split(const KernelArgs& args, const ThreadgroupContext&, uint64_t begin, uint64_t end) {
    const size_t n = Blocks(args), batches = (n + kBatch - 1) / kBatch;
    // First block of slice `part` (kRowSlices: the row's end).
    const auto edge = [&](uint64_t part) { return std::min<size_t>(n, kBatch * (batches * part / kRowSlices)); };
    for (uint64_t u = begin; u < end;) {
      const uint64_t group = u / kRowSlices, stop = std::min<uint64_t>(end, (group + 1) * kRowSlices);
      const size_t first = edge(u % kRowSlices), last = edge(stop - group * kRowSlices);
      if (first < last) Slice(args, group % args.threadgroups_per_grid.x, first, last);
      u = stop;
    }
  }
};

// Blocks [first, last) of a row normalised by its RMS and the norm weight, then quantised; load(e)
// reads element e of the row, f32_row (where given) is the same row in memory.
template <class Load>
void quantize_normalised_row(const QuantOut& out, View<const float> weight, size_t row, size_t n, float eps, Load&& load,
                             size_t first, size_t last, const float* f32_row = nullptr) {
  const float inv_rms = f32_row ? row_inv_rms_f32(f32_row, n * 32, eps) : row_inv_rms(n * 32, eps, load);
  BlockBatch batch;
  if (f32_row) {
    const float* w = weight.range(0, n * 32);
    const __m256 inv = _mm256_set1_ps(inv_rms);
    for (size_t block = first; block < last; ++block) {
      Lanes<float> x;
      for (size_t k = 0; k < 32; k += 8) {
        const size_t c = 32 * block + k;
        _mm256_storeu_ps(x.v + k, _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(f32_row + c), inv), _mm256_loadu_ps(w + c)));
      }
      batch.add(x, out.at(row, n, block));
    }
  } else {
    for (size_t block = first; block < last; ++block)
      batch.add(load_block(block * 32, [&](size_t c) { return (load(c) * inv_rms) * weight[c]; }), out.at(row, n, block));
  }
  batch.finish();
}

}  // namespace tq6_quant_detail

namespace tq6_quant_detail {
// Threadgroups [begin, end) of the narrow plain quantiser and blocks [first, last) of a row of the
// wide one: 0 hidden f32, 1 scales, 2 codes, 3 params.
inline Lanes<float> plain_block(const KernelArgs& args, size_t base) {
  const float* x = args.const_view<float>(0).range(base, 32);
  return Lanes<float>::generate([&](uint32_t j) { return x[j]; });
}
inline void plain_range(const KernelArgs& args, const ThreadgroupContext&, uint64_t begin, uint64_t end) {
  quantize_elementwise(args, 1, begin, end, [&](size_t base) { return plain_block(args, base); });
}
inline void plain_slice(const KernelArgs& args, size_t row, size_t first, size_t last) {
  quantize_row_blocks(args, 1, row, first, last, [&](size_t base) { return plain_block(args, base); });
}
inline size_t plain_blocks(const KernelArgs& args) {
  return args.record<vorel_metal::model::metal::Tq1sActivationQuantParams>(3).blocks_per_row;
}
using PlainWideEntries = RowSliceEntries<&plain_slice, &plain_blocks>;

// The same for SiLU(gate) * up: 0 gate f32, 1 up f32, 2 scales, 3 codes, 4 params.
inline Lanes<float> silu_block(const KernelArgs& args, size_t base) {
  const float* g = args.const_view<float>(0).range(base, 32);
  const float* u = args.const_view<float>(1).range(base, 32);
  return silu_mul(g, u);
}
inline void silu_range(const KernelArgs& args, const ThreadgroupContext&, uint64_t begin, uint64_t end) {
  quantize_elementwise(args, 2, begin, end, [&](size_t base) { return silu_block(args, base); });
}
inline void silu_slice(const KernelArgs& args, size_t row, size_t first, size_t last) {
  quantize_row_blocks(args, 2, row, first, last, [&](size_t base) { return silu_block(args, base); });
}
inline size_t silu_blocks(const KernelArgs& args) {
  return args.record<vorel_metal::model::metal::Tq1sActivationQuantParams>(4).blocks_per_row;
}
using SiluWideEntries = RowSliceEntries<&silu_slice, &silu_blocks>;
inline uint64_t linear_position(const KernelArgs& args, const ThreadgroupContext& tg) {
  return tg.position.x + uint64_t{args.threadgroups_per_grid.x} * tg.position.y;
}
}  // namespace tq6_quant_detail

// 0 hidden f32, 1 scales, 2 codes, 3 Tq1sActivationQuantParams; grid (B, N, 1), 32 threads.
void tq6_activation_quantize_range(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext& tg,
                                   uint64_t begin, uint64_t end) {
  tq6_quant_detail::plain_range(args, tg, begin, end);
}
void tq6_activation_quantize(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext& tg) {
  const uint64_t g = tq6_quant_detail::linear_position(args, tg);
  tq6_quant_detail::plain_range(args, tg, g, g + 1);
}
ZOV_KERNEL_WITH_RANGE(tq6_activation_quantize, tq6_activation_quantize_range,
                      fixed_threads(32).with_threadgroup_memory(0, 64));

// As above with one 256-thread group per row; grid (B, 1, 1).
void tq6_activation_quantize_wide(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext& tg) {
  tq6_quant_detail::PlainWideEntries::whole(args, tg);
}
ZOV_KERNEL_WITH_SPLIT(tq6_activation_quantize_wide, tq6_quant_detail::PlainWideEntries::range,
                      tq6_quant_detail::PlainWideEntries::split, tq6_quant_detail::kRowSlices,
                      fixed_threads(256).with_threadgroup_memory(0, 512));

// SiLU(gate) * up, quantised: 0 gate f32, 1 up f32, 2 scales, 3 codes, 4 params; grid (B, N, 1), 32 threads.
void tq6_silu_mul_activation_quantize_range(const platform::metal::KernelArgs& args,
                                            const platform::metal::ThreadgroupContext& tg, uint64_t begin, uint64_t end) {
  tq6_quant_detail::silu_range(args, tg, begin, end);
}
void tq6_silu_mul_activation_quantize(const platform::metal::KernelArgs& args,
                                      const platform::metal::ThreadgroupContext& tg) {
  const uint64_t g = tq6_quant_detail::linear_position(args, tg);
  tq6_quant_detail::silu_range(args, tg, g, g + 1);
}
ZOV_KERNEL_WITH_RANGE(tq6_silu_mul_activation_quantize, tq6_silu_mul_activation_quantize_range,
                      fixed_threads(32).with_threadgroup_memory(0, 64));

// As above with one 256-thread group per row; grid (B, 1, 1).
void tq6_silu_mul_activation_quantize_wide(const platform::metal::KernelArgs& args,
                                           const platform::metal::ThreadgroupContext& tg) {
  tq6_quant_detail::SiluWideEntries::whole(args, tg);
}
ZOV_KERNEL_WITH_SPLIT(tq6_silu_mul_activation_quantize_wide, tq6_quant_detail::SiluWideEntries::range,
                      tq6_quant_detail::SiluWideEntries::split, tq6_quant_detail::kRowSlices,
                      fixed_threads(256).with_threadgroup_memory(0, 512));

// RMS norm fused with the quantiser: 0 hidden f32, 1 norm weight f32, 2 scales, 3 codes,
// 4 Tq1sFusedRmsNormQuantParams; grid (B, 1, 1), 256 threads.
namespace tq6_quant_detail {
// Blocks [first, last) of row `row` of tq6_fused_rmsnorm_activation_quantize.
inline void fused_rmsnorm_slice(const KernelArgs& args, size_t row, size_t first, size_t last) {
  const auto p = args.record<vorel_metal::model::metal::Tq1sFusedRmsNormQuantParams>(4);
  const auto hidden = args.const_view<float>(0);
  const size_t n = p.blocks_per_row, base = row * n * 32;
  quantize_normalised_row({args.view<Half>(2), args.view<uint8_t>(3)}, args.const_view<float>(1), row, n, p.eps,
                          [&](size_t e) { return hidden[base + e]; }, first, last, hidden.range(base, n * 32));
}
inline size_t fused_rmsnorm_blocks(const KernelArgs& args) {
  return args.record<vorel_metal::model::metal::Tq1sFusedRmsNormQuantParams>(4).blocks_per_row;
}

using FusedRmsNormEntries = RowSliceEntries<&fused_rmsnorm_slice, &fused_rmsnorm_blocks>;
}  // namespace tq6_quant_detail

void tq6_fused_rmsnorm_activation_quantize(const platform::metal::KernelArgs& args,
                                           const platform::metal::ThreadgroupContext& tg) {
  tq6_quant_detail::FusedRmsNormEntries::whole(args, tg);
}
ZOV_KERNEL_WITH_SPLIT(tq6_fused_rmsnorm_activation_quantize, tq6_quant_detail::FusedRmsNormEntries::range,
                      tq6_quant_detail::FusedRmsNormEntries::split, tq6_quant_detail::kRowSlices,
                      fixed_threads(256).with_threadgroup_memory(0, 1024));

// The residual sum with its RMS norm fused into the quantiser: sum = residual + skip into the sum
// buffer, then RMSNorm(sum) quantised, the same values as tq1s_add_residual_rms_norm_heads_to
// followed by the plain quantiser. 0 residual f32, 1 skip f32, 2 norm weight f32, 3 sum f32 (must
// not alias 0 or 1), 4 scales, 5 codes, 6 Tq1sFusedRmsNormQuantParams; grid (B, 1, 1), 256 threads.
namespace tq6_quant_detail {
// Blocks [first, last) of row `row`: the slice adds the whole row (its RMS needs every sum) and
// writes the sums of its own blocks.
inline void fused_add_rmsnorm_slice(const KernelArgs& args, size_t row, size_t first, size_t last) {
  const auto p = args.record<vorel_metal::model::metal::Tq1sFusedRmsNormQuantParams>(6);
  const size_t n = p.blocks_per_row, width = n * 32, base = row * width;
  const float* residual = args.const_view<float>(0).range(base, width);
  const float* skip = args.const_view<float>(1).range(base, width);
  thread_local std::vector<float> sums;
  if (sums.size() < width) sums.resize(width);
  for (size_t e = 0; e < width; e += 8)
    _mm256_storeu_ps(sums.data() + e, _mm256_add_ps(_mm256_loadu_ps(residual + e), _mm256_loadu_ps(skip + e)));
  if (first < last)
    std::copy(sums.data() + 32 * first, sums.data() + 32 * last, args.view<float>(3).range(base + 32 * first, 32 * (last - first)));
  const float* row_sums = sums.data();
  quantize_normalised_row({args.view<Half>(4), args.view<uint8_t>(5)}, args.const_view<float>(2), row, n, p.eps,
                          [&](size_t e) { return row_sums[e]; }, first, last, row_sums);
}
inline size_t fused_add_rmsnorm_blocks(const KernelArgs& args) {
  return args.record<vorel_metal::model::metal::Tq1sFusedRmsNormQuantParams>(6).blocks_per_row;
}
using FusedAddRmsNormEntries = RowSliceEntries<&fused_add_rmsnorm_slice, &fused_add_rmsnorm_blocks>;
}  // namespace tq6_quant_detail

void tq6_fused_add_rmsnorm_activation_quantize(const platform::metal::KernelArgs& args,
                                               const platform::metal::ThreadgroupContext& tg) {
  tq6_quant_detail::FusedAddRmsNormEntries::whole(args, tg);
}
ZOV_KERNEL_WITH_SPLIT(tq6_fused_add_rmsnorm_activation_quantize, tq6_quant_detail::FusedAddRmsNormEntries::range,
                      tq6_quant_detail::FusedAddRmsNormEntries::split, tq6_quant_detail::kRowSlices,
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
    quantize_normalised_row(out, weight, row, n, p.eps, [&](size_t e) { return f32[base + e]; }, first, last,
                            f32.range(base, n * 32));
  }
}
inline size_t fused_bf16_prefix_blocks(const KernelArgs& args) {
  return args.record<vorel_metal::model::metal::Tq1sFusedBf16PrefixRmsNormQuantParams>(5).blocks_per_row;
}
using FusedBf16PrefixEntries = RowSliceEntries<&fused_bf16_prefix_slice, &fused_bf16_prefix_blocks>;
}  // namespace tq6_quant_detail

void tq6_fused_bf16_prefix_rmsnorm_activation_quantize(const platform::metal::KernelArgs& args,
                                                       const platform::metal::ThreadgroupContext& tg) {
  tq6_quant_detail::FusedBf16PrefixEntries::whole(args, tg);
}
ZOV_KERNEL_WITH_SPLIT(tq6_fused_bf16_prefix_rmsnorm_activation_quantize, tq6_quant_detail::FusedBf16PrefixEntries::range,
                      tq6_quant_detail::FusedBf16PrefixEntries::split, tq6_quant_detail::kRowSlices,
                      fixed_threads(256).with_threadgroup_memory(0, 1024));

}  // namespace ZOV_KERNEL_NS
