// Kernels of the audio tower: elementwise adds, GELU, bias, row and span copies, the conv stem's
// convolution and feature repack, LayerNorm, three attention forms, and the bf16 forms of the
// TurboQuant rotation and the fused-rotation TQ4 matrix product. Every kernel reads bf16 (or f32
// where noted), computes in f32 and rounds results to bf16, nearest even. Only the kernels the
// host dispatches are built (the f32 forms and the tiled GEMMs are not).
//
// Buffer slots (records are set_bytes bindings, audio_params.h):
//   audio_add_to_bf16                       0 a, 1 b, 2 out, 3 AudioUnaryParams
//   audio_gelu_bf16                         0 x, 1 y, 2 AudioUnaryParams
//   audio_add_bias_broadcast_f32_to_bf16    0 x (f32), 1 bias, 2 y, 3 AudioGemmParams
//   audio_copy_rows_bf16                    0 src, 1 dst, 2 AudioCopyRowsParams
//   audio_pulse_copy_spans_bf16             0 cache, 1 fresh, 2 dst, 3 spans, 4 AudioPulseCopyParams
//   audio_conv_feature_repack_bf16          0 x, 1 y, 2 AudioNhwcRepackParams
//   audio_conv2d_bias_bf16                  0 x, 1 weight, 2 bias, 3 y, 4 AudioConv2dParams
//   audio_layer_norm_bf16(_debug)           0 x, 1 weight, 2 bias, 3 AudioLayerNormParams, 4 y
//                                           (debug: 5 y_f32, 6 stats)
//   audio_sdpa_bf16                         0 q, 1 k, 2 v, 3 out, 4 AudioSdpaParams (5 mask: not read)
//   audio_sdpa_chunked_lookahead_bf16       0 q, 1 k, 2 v, 3 out, 4 AudioSdpaSlicedParams, 5 cu_seqlens
//   audio_sdpa_kv_cache_lookahead_bf16      0 q, 1 k ring, 2 v ring, 3 out, 4 AudioSdpaKvCacheParams
//   audio_tq1s_rotate_hidden_bf16_to_f32    0 hidden (bf16), 1 Tq1sRotateHiddenParams, 2 out (f32)
//   audio_tq4_1s_mul_mm_fusedrot_bf16       as tq4_1s_mul_mm_prerot, activations bf16 (tq_mul_mm.h)
//   audio_stage_rotated_bf16                0 rows (bf16), 1 AudioStageParams, 2 staged (f32)
//   audio_tq4_1s_mul_mm_staged_nr1_N        0 staged, 1 scales, 2 qs, 3 AudioStagedMmParams, 4 bias,
//                                           5 residual (kAudioMmBiasResidual), 6 out (bf16)
#include "platform/metal/src/kernel.h"
#include "vorel-metal/src/audio_metal/metal/audio_params.h"
#include "vorel-metal/src/model/metal/tq_common.h"
#include "vorel-metal/src/model/metal/tq_kernel_arith.h"
#include "vorel-metal/src/model/metal/tq_mul_mm.h"
#include "vorel-metal/src/model/metal/tq_params.h"
#include "zov-numeric/src/half.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include <immintrin.h>

namespace ZOV_KERNEL_NS {

namespace audio_layer {

using platform::metal::KernelArgs;
using platform::metal::ThreadgroupContext;
using platform::metal::View;
using namespace ::vorel_metal::audio_metal::metal;

inline float f32(uint16_t bf16) { return zov_numeric::bf16_bits_to_f32(bf16); }
inline uint16_t bf16(float v) { return zov_numeric::f32_to_bf16_bits(v); }

// Threadgroups [begin, end) of a dispatch as linear positions (x fastest), one call each.
template <class Group>
inline void for_each_group(const KernelArgs& args, uint64_t begin, uint64_t end, Group&& group) {
  const uint64_t gx = args.threadgroups_per_grid.x, gy = args.threadgroups_per_grid.y;
  for (uint64_t lin = begin; lin < end; ++lin)
    group(static_cast<uint32_t>(lin % gx), static_cast<uint32_t>(lin / gx % gy), static_cast<uint32_t>(lin / gx / gy));
}

// In-place tree sum of N partials: for stride N/2, ..., 1, s[t] += s[t + stride] for t < stride.
template <uint32_t N>
inline float tree_sum(float (&s)[N]) {
  for (uint32_t stride = N / 2; stride > 0; stride /= 2)
    for (uint32_t t = 0; t < stride; ++t) s[t] += s[t + stride];
  return s[0];
}

// ---- Elementwise ----

inline void add_to_body(const KernelArgs& args, const AudioUnaryParams&, uint64_t first, uint64_t count) {
  const uint16_t* a = args.const_view<uint16_t>(0).range(first, count);
  const uint16_t* b = args.const_view<uint16_t>(1).range(first, count);
  uint16_t* out = args.view<uint16_t>(2).range(first, count);
  for (uint64_t i = 0; i < count; ++i) out[i] = bf16(f32(a[i]) + f32(b[i]));
}

// Abramowitz and Stegun 7.1.26, in the order written.
inline float erf_as(float x) {
  const float sign = x < 0.0f ? -1.0f : 1.0f;
  const float a = std::fabs(x);
  const float t = 1.0f / (1.0f + 0.3275911f * a);
  float r = 1.061405429f;
  r = r * t - 1.453152027f;
  r = r * t + 1.421413741f;
  r = r * t - 0.284496736f;
  r = r * t + 0.254829592f;
  r = r * t;
  return sign * (1.0f - r * det_exp(-a * a));
}

inline float gelu(float v) { return 0.5f * v * (1.0f + erf_as(v * 0.70710678118654752440f)); }

// gelu of eight lanes, the same operations per lane.
inline __m256 gelu8(__m256 v) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 x = _mm256_mul_ps(v, _mm256_set1_ps(0.70710678118654752440f));
  const __m256 sign = _mm256_blendv_ps(one, _mm256_set1_ps(-1.0f), _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ));
  const __m256 a = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x);
  const __m256 t = _mm256_div_ps(one, _mm256_add_ps(one, _mm256_mul_ps(_mm256_set1_ps(0.3275911f), a)));
  __m256 r = _mm256_set1_ps(1.061405429f);
  r = _mm256_sub_ps(_mm256_mul_ps(r, t), _mm256_set1_ps(1.453152027f));
  r = _mm256_add_ps(_mm256_mul_ps(r, t), _mm256_set1_ps(1.421413741f));
  r = _mm256_sub_ps(_mm256_mul_ps(r, t), _mm256_set1_ps(0.284496736f));
  r = _mm256_add_ps(_mm256_mul_ps(r, t), _mm256_set1_ps(0.254829592f));
  r = _mm256_mul_ps(r, t);
  const __m256 e = det_exp8(_mm256_mul_ps(_mm256_xor_ps(a, _mm256_set1_ps(-0.0f)), a));
  const __m256 erf = _mm256_mul_ps(sign, _mm256_sub_ps(one, _mm256_mul_ps(r, e)));
  return _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), v), _mm256_add_ps(one, erf));
}

inline void gelu_body(const KernelArgs& args, const AudioUnaryParams&, uint64_t first, uint64_t count) {
  const uint16_t* x = args.const_view<uint16_t>(0).range(first, count);
  uint16_t* y = args.view<uint16_t>(1).range(first, count);
  for (uint64_t i = 0; i < count; ++i) y[i] = bf16(gelu(f32(x[i])));
}

// Threadgroup (x, y) of 16 x 16 threads: columns 16x .. 16x + 15 of rows 16y .. 16y + 15.
inline void add_bias_groups(const KernelArgs& args, uint64_t begin, uint64_t end) {
  const auto p = args.record<AudioGemmParams>(3);
  const View<const float> x = args.const_view<float>(0);
  const View<const uint16_t> bias = args.const_view<uint16_t>(1);
  const View<uint16_t> y = args.view<uint16_t>(2);
  const uint32_t tx = args.threads_per_threadgroup.x, ty = args.threads_per_threadgroup.y;
  for_each_group(args, begin, end, [&](uint32_t gx, uint32_t gy, uint32_t) {
    const uint64_t n0 = uint64_t{gx} * tx, m0 = uint64_t{gy} * ty;
    if (n0 >= p.n || m0 >= p.m) return;
    const uint64_t cols = std::min<uint64_t>(tx, p.n - n0), rows = std::min<uint64_t>(ty, p.m - m0);
    const uint16_t* b = bias.range(n0, cols);
    for (uint64_t r = 0; r < rows; ++r) {
      const size_t at = (m0 + r) * p.n + n0;
      const float* in = x.range(at, cols);
      uint16_t* out = y.range(at, cols);
      for (uint64_t c = 0; c < cols; ++c) out[c] = bf16(in[c] + f32(b[c]));
    }
  });
}

// Elements [first, first + count) of threadgroups [begin, end) of a 1-D grid, clipped to `total`.
inline void element_range(const KernelArgs& args, uint64_t begin, uint64_t end, uint64_t total, uint64_t& first,
                          uint64_t& last) {
  const uint64_t n = args.threads_per_threadgroup_total();
  first = begin * n;
  last = std::min(end * n, total);
}

inline void copy_rows_groups(const KernelArgs& args, uint64_t begin, uint64_t end) {
  const auto p = args.record<AudioCopyRowsParams>(2);
  if (p.cols == 0) return;
  uint64_t first, last;
  element_range(args, begin, end, uint64_t{p.row_count} * p.cols, first, last);
  const View<const uint16_t> src = args.const_view<uint16_t>(0);
  const View<uint16_t> dst = args.view<uint16_t>(1);
  for (uint64_t g = first; g < last;) {
    const uint64_t row = g / p.cols, col = g % p.cols, n = std::min<uint64_t>(p.cols - col, last - g);
    const uint16_t* s = src.range((p.src_row + row) * p.src_stride + col, n);
    uint16_t* d = dst.range((p.dst_row + row) * p.dst_stride + col, n);
    for (uint64_t i = 0; i < n; ++i) d[i] = s[i];
    g += n;
  }
}

inline void pulse_copy_groups(const KernelArgs& args, uint64_t begin, uint64_t end) {
  const auto p = args.record<AudioPulseCopyParams>(4);
  const uint64_t e = uint64_t{p.max_rows_per_span} * p.cols;
  if (e == 0) return;
  uint64_t first, last;
  element_range(args, begin, end, uint64_t{p.num_spans} * e, first, last);
  const View<const uint16_t> cache = args.const_view<uint16_t>(0), fresh = args.const_view<uint16_t>(1);
  const View<uint16_t> dst = args.view<uint16_t>(2);
  const View<const AudioPulseCopySpan> spans = args.const_view<AudioPulseCopySpan>(3);
  for (uint64_t g = first; g < last;) {
    const uint64_t s = g / e, row = (g % e) / p.cols, col = (g % e) % p.cols;
    const uint64_t n = std::min<uint64_t>(p.cols - col, last - g);
    const AudioPulseCopySpan span = spans[s];
    if (row < span.row_count) {
      const View<const uint16_t>& from = span.src_kind == 0 ? cache : fresh;
      const uint16_t* src = from.range((uint64_t{span.src_row} + row) * span.src_stride + col, n);
      uint16_t* d = dst.range((uint64_t{span.dst_row} + row) * span.dst_stride + col, n);
      for (uint64_t i = 0; i < n; ++i) d[i] = src[i];
    }
    g += n;
  }
}

// ---- Conv stem ----

// Threadgroup (x, w, n) of t threads: features x * t .. of the row (n, w).
inline void repack_group(const KernelArgs& args, uint32_t gx, uint32_t w, uint32_t n) {
  const auto p = args.record<AudioNhwcRepackParams>(2);
  const uint64_t features = uint64_t{p.channels} * p.height;
  if (w >= p.width || n >= p.batch || p.height == 0) return;
  const View<const uint16_t> x = args.const_view<uint16_t>(0);
  const View<uint16_t> y = args.view<uint16_t>(1);
  const uint64_t t = args.threads_per_threadgroup.x;
  for (uint64_t feat = uint64_t{gx} * t; feat < std::min(features, uint64_t{gx} * t + t); ++feat) {
    const uint64_t c = feat / p.height, h = feat % p.height;
    y[(uint64_t{n} * p.width + w) * features + feat] = x[((uint64_t{n} * p.height + h) * p.width + w) * p.channels + c];
  }
}

// Threadgroups (x, ow, oh + out_h * n) of t threads: output channels x * t .. x * t + t - 1 of one
// output position; groups past out_c, out_w or the batch do nothing. Each output adds, from its bias, x * w over kh, kw, c_in in that order; the CPU
// computes 32 channels at once in vector lanes (each lane that sequence of separately rounded
// products and sums in the deterministic build), from the channels' weights transposed once per
// channel group of a range.
constexpr uint32_t kConvLanes = 32;

struct ConvGroupWeights {
  std::vector<float> w;  // [kh][kw][c_in][32], channels past out_c zero
  float bias[kConvLanes];
};

inline void conv_weights_of(const AudioConv2dParams& p, View<const uint16_t> weight, View<const uint16_t> bias,
                            uint64_t c0, uint64_t nc, ConvGroupWeights& g) {
  const uint64_t taps = uint64_t{p.kernel_h} * p.kernel_w * p.in_c;
  g.w.assign(taps * kConvLanes, 0.0f);
  for (uint64_t c = 0; c < kConvLanes; ++c) g.bias[c] = c < nc ? f32(bias[c0 + c]) : 0.0f;
  for (uint64_t c = 0; c < nc; ++c) {
    const uint16_t* src = weight.range((c0 + c) * taps, taps);
    for (uint64_t i = 0; i < taps; ++i) g.w[i * kConvLanes + c] = f32(src[i]);
  }
}

inline void conv_position(const AudioConv2dParams& p, View<const uint16_t> x, View<uint16_t> y, const ConvGroupWeights& g,
                          uint64_t c0, uint64_t nc, uint32_t ow, uint32_t oh, uint32_t n) {
  __m256 acc[4];
  for (int v = 0; v < 4; ++v) acc[v] = _mm256_loadu_ps(g.bias + 8 * v);
  for (uint32_t kh = 0; kh < p.kernel_h; ++kh) {
    const int64_t ih = int64_t{oh} * p.stride_h + kh - int64_t{p.pad_h};
    if (ih < 0 || ih >= int64_t{p.in_h}) continue;
    for (uint32_t kw = 0; kw < p.kernel_w; ++kw) {
      const int64_t iw = int64_t{ow} * p.stride_w + kw - int64_t{p.pad_w};
      if (iw < 0 || iw >= int64_t{p.in_w}) continue;
      const uint16_t* xs = x.range(((uint64_t{n} * p.in_h + ih) * p.in_w + iw) * p.in_c, p.in_c);
      const float* ws = g.w.data() + ((uint64_t{kh} * p.kernel_w + kw) * p.in_c) * kConvLanes;
      for (uint32_t c_in = 0; c_in < p.in_c; ++c_in) {
        const __m256 xv = _mm256_set1_ps(f32(xs[c_in]));
        for (int v = 0; v < 4; ++v) {
          const __m256 wv = _mm256_loadu_ps(ws + c_in * kConvLanes + 8 * v);
#if ZOV_DETERMINISTIC
          acc[v] = _mm256_add_ps(acc[v], _mm256_mul_ps(xv, wv));
#else
          acc[v] = _mm256_fmadd_ps(xv, wv, acc[v]);
#endif
        }
      }
    }
  }
  alignas(32) float out[kConvLanes];
  for (int v = 0; v < 4; ++v) _mm256_store_ps(out + 8 * v, acc[v]);
  uint16_t* dst = y.range(((uint64_t{n} * p.out_h + oh) * p.out_w + ow) * p.out_c + c0, nc);
  for (uint64_t c = 0; c < nc; ++c) dst[c] = bf16(out[c]);
}

// Linear threadgroups [begin, end) taken with the output position fastest and the channel group x
// slowest (every threadgroup once, whatever the order), so that a range of any length transposes
// the weights of at most a few channel groups, once each.
inline void conv2d_groups(const KernelArgs& args, uint64_t begin, uint64_t end) {
  const auto p = args.record<AudioConv2dParams>(4);
  if (p.out_h == 0 || p.out_w == 0) return;
  const View<const uint16_t> x = args.const_view<uint16_t>(0), weight = args.const_view<uint16_t>(1);
  const View<const uint16_t> bias = args.const_view<uint16_t>(2);
  const View<uint16_t> y = args.view<uint16_t>(3);
  const uint64_t gy = args.threadgroups_per_grid.y, positions = gy * args.threadgroups_per_grid.z;
  const uint64_t t = args.threads_per_threadgroup.x;
  if (positions == 0) return;
  thread_local ConvGroupWeights g;
  for (uint64_t lin = begin; lin < end;) {
    const uint64_t x_pos = lin / positions, stop = std::min(end, (x_pos + 1) * positions);
    const uint64_t c_end = std::min<uint64_t>(p.out_c, x_pos * t + t);
    for (uint64_t c0 = x_pos * t; c0 < c_end; c0 += kConvLanes) {
      // The group's own channels only, at most one vector set.
      const uint64_t nc = std::min<uint64_t>(kConvLanes, c_end - c0);
      bool loaded = false;
      for (uint64_t at = lin; at < stop; ++at) {
        const uint64_t rest = at % positions, ow = rest % gy, gz = rest / gy;
        const uint64_t oh = gz % p.out_h, n = gz / p.out_h;
        if (ow >= p.out_w || n >= p.batch) continue;
        if (!loaded) {
          conv_weights_of(p, weight, bias, c0, nc, g);
          loaded = true;
        }
        conv_position(p, x, y, g, c0, nc, static_cast<uint32_t>(ow), static_cast<uint32_t>(oh), static_cast<uint32_t>(n));
      }
    }
    lin = stop;
  }
}

// ---- LayerNorm ----

// One row (threadgroup x) of 256 threads; thread t owns elements t, t + 256, ...
template <bool Debug>
inline void layer_norm_group(const KernelArgs& args, uint32_t row) {
  const auto p = args.record<AudioLayerNormParams>(3);
  if (row >= p.num_tokens || p.feature_dim == 0) return;
  constexpr uint32_t kThreads = 256;
  const uint64_t fd = p.feature_dim, base = uint64_t{row} * fd;
  const uint16_t* x = args.const_view<uint16_t>(0).range(base, fd);
  const uint16_t* weight = args.const_view<uint16_t>(1).range(0, fd);
  const uint16_t* bias = args.const_view<uint16_t>(2).range(0, fd);
  float sums[kThreads];
  for (uint32_t t = 0; t < kThreads; ++t) {
    float s = 0.0f;
    for (uint64_t i = t; i < fd; i += kThreads) s = s + f32(x[i]);
    sums[t] = s;
  }
  const float mean = tree_sum(sums) / static_cast<float>(fd);
  for (uint32_t t = 0; t < kThreads; ++t) {
    float s = 0.0f;
    for (uint64_t i = t; i < fd; i += kThreads) {
      const float d = f32(x[i]) - mean;
      s = s + d * d;
    }
    sums[t] = s;
  }
  const float var = tree_sum(sums) / static_cast<float>(fd);
  const float rstd = det_rsqrt(var + p.eps);
  uint16_t* y = args.view<uint16_t>(4).range(base, fd);
  float* y_f32 = nullptr;
  if constexpr (Debug) {
    y_f32 = args.view<float>(5).range(base, fd);
    float* stats = args.view<float>(6).range(3 * uint64_t{row}, 3);
    stats[0] = mean;
    stats[1] = var;
    stats[2] = rstd;
  }
  for (uint64_t i = 0; i < fd; ++i) {
    const float v = (f32(x[i]) - mean) * rstd;
    const float out = v * f32(weight[i]) + f32(bias[i]);
    y[i] = bf16(out);
    if constexpr (Debug) y_f32[i] = out;
  }
}

// ---- Attention ----

// Up to kAttendRows query rows of one head whose keys start at `key_begin` (row i's end at
// key_end[i]), keys visited in order with the running softmax; `key_base(j)` is the element offset
// of logical key j's head in the key and value arrays. Each key and value row is widened to f32
// once for all the rows; each row's operations and their order do not depend on the others.
constexpr uint32_t kAttendRows = 8;

template <class KeyBase>
inline void attend_rows(const KernelArgs& args, const uint64_t* q_base, const uint64_t* key_end, uint32_t rows,
                        uint32_t head_dim, float scale, uint64_t key_begin, KeyBase&& key_base) {
  constexpr uint32_t kThreads = kAudioAttentionThreads, kBlock = 32;
  const View<const uint16_t> k = args.const_view<uint16_t>(1), v = args.const_view<uint16_t>(2);
  const View<const uint16_t> qv = args.const_view<uint16_t>(0);
  alignas(32) float q[kAttendRows][kThreads], acc[kAttendRows][kThreads] = {};
  float running_max[kAttendRows], running_sum[kAttendRows] = {};
  uint64_t last = key_begin;
  for (uint32_t r = 0; r < rows; ++r) {
    const uint16_t* qs = qv.range(q_base[r], head_dim);
    for (uint32_t t = 0; t < head_dim; ++t) q[r][t] = f32(qs[t]);
    running_max[r] = -std::numeric_limits<float>::infinity();
    last = std::max(last, key_end[r]);
  }
  thread_local float kf[kBlock][kThreads], vf[kBlock][kThreads];
  // Keys in blocks: each row's scores and running maxima first, then both exponentials of every key
  // eight at a time, then the running sum and the values in key order.
  for (uint64_t block = key_begin; block < last; block += kBlock) {
    const uint32_t keys = static_cast<uint32_t>(std::min<uint64_t>(kBlock, last - block));
    uint64_t at[kBlock];
    for (uint32_t i = 0; i < keys; ++i) {
      at[i] = key_base(block + i);
      const uint16_t* ks = k.range(at[i], head_dim);
      const uint16_t* vs = v.range(at[i], head_dim);
      for (uint32_t t = 0; t < head_dim; ++t) kf[i][t] = f32(ks[t]), vf[i][t] = f32(vs[t]);
    }
    for (uint32_t r = 0; r < rows; ++r) {
      if (block >= key_end[r]) continue;
      const uint32_t row_keys = static_cast<uint32_t>(std::min<uint64_t>(kBlock, key_end[r] - block));
      alignas(32) float to_previous[kBlock] = {}, to_score[kBlock] = {};
      for (uint32_t i = 0; i < row_keys; ++i) {
        alignas(32) float prod[kThreads];
        for (uint32_t t = 0; t < head_dim; ++t) prod[t] = q[r][t] * kf[i][t];
        for (uint32_t t = head_dim; t < kThreads; ++t) prod[t] = 0.0f;
        const float score =
            (head_dim <= kThreads / 2 ? tree_sum(*reinterpret_cast<float(*)[kThreads / 2]>(prod)) : tree_sum(prod)) *
            scale;
        const float new_max = std::fmax(running_max[r], score);
        to_previous[i] = running_max[r] - new_max, to_score[i] = score - new_max;
        running_max[r] = new_max;
      }
      for (uint32_t i = 0; i < kBlock; i += 8) {
        _mm256_store_ps(to_previous + i, det_exp8(_mm256_load_ps(to_previous + i)));
        _mm256_store_ps(to_score + i, det_exp8(_mm256_load_ps(to_score + i)));
      }
      float* a = acc[r];
      for (uint32_t i = 0; i < row_keys; ++i) {
        const float alpha = running_sum[r] == 0.0f ? 0.0f : to_previous[i], beta = to_score[i];
        running_sum[r] = running_sum[r] * alpha + beta;
        for (uint32_t t = 0; t < head_dim; ++t) a[t] = a[t] * alpha + beta * vf[i][t];
      }
    }
  }
  for (uint32_t r = 0; r < rows; ++r) {
    const float inv = running_sum[r] > 0.0f ? 1.0f / running_sum[r] : 0.0f;
    uint16_t* out = args.view<uint16_t>(3).range(q_base[r], head_dim);
    for (uint32_t t = 0; t < head_dim; ++t) out[t] = bf16(acc[r][t] * inv);
  }
}

// Threadgroups (r, h) [begin, end) of a (query row, head) grid: runs of up to kAttendRows
// consecutive rows of one head whose keys start at the same key attend together.
// `keys(r, start, end)` gives row r's keys, false for a row past the queries; `key_offset(j, head)`
// the element offset of logical key j of the head at element `head`.
template <class Keys, class KeyOffset>
inline void attend_grid(const KernelArgs& args, uint64_t begin, uint64_t end, uint32_t n_heads, uint32_t head_dim,
                        float scale, Keys&& keys, KeyOffset&& key_offset) {
  if (head_dim > kAudioAttentionThreads) return;
  const uint64_t gx = args.threadgroups_per_grid.x, gy = args.threadgroups_per_grid.y;
  const uint64_t stride = uint64_t{n_heads} * head_dim;
  uint64_t q_base[kAttendRows], key_end[kAttendRows];
  for (uint64_t lin = begin; lin < end;) {
    const uint64_t h = lin / gx % gy, head = h * head_dim;
    uint64_t start = 0;
    uint32_t rows = 0;
    for (; lin < end && rows < kAttendRows && lin / gx % gy == h; ++lin) {
      const uint64_t r = lin % gx;
      uint64_t row_start = 0, row_end = 0;
      if (h >= n_heads || !keys(r, row_start, row_end)) continue;
      if (rows > 0 && row_start != start) break;
      start = row_start;
      q_base[rows] = r * stride + head;
      key_end[rows++] = std::max(row_start, row_end);
    }
    if (rows > 0)
      attend_rows(args, q_base, key_end, rows, head_dim, scale, start,
                  [&](uint64_t j) { return key_offset(j, head); });
  }
}

inline void sdpa_groups(const KernelArgs& args, uint64_t begin, uint64_t end) {
  const auto p = args.record<AudioSdpaParams>(4);
  const uint64_t stride = uint64_t{p.n_heads} * p.head_dim;
  attend_grid(
      args, begin, end, p.n_heads, p.head_dim, p.scale,
      [&](uint64_t row, uint64_t& start, uint64_t& stop) {
        start = 0, stop = p.n_frames;
        return row < p.n_frames;
      },
      [&](uint64_t j, uint64_t head) { return j * stride + head; });
}

inline void sdpa_chunked_groups(const KernelArgs& args, uint64_t begin, uint64_t end) {
  const auto p = args.record<AudioSdpaSlicedParams>(4);
  const uint64_t stride = uint64_t{p.n_heads} * p.head_dim;
  const uint32_t* cu = p.num_chunks > 0 ? args.const_view<uint32_t>(5).range(0, uint64_t{p.num_chunks} + 1) : nullptr;
  attend_grid(
      args, begin, end, p.n_heads, p.head_dim, p.scale,
      [&](uint64_t row, uint64_t& start, uint64_t& stop) {
        if (row >= p.n_frames) return false;
        start = 0, stop = p.n_frames;
        for (uint32_t c = 0; c < p.num_chunks; ++c) {
          if (cu[c] <= row && row < cu[c + 1]) {
            start = cu[c];
            stop = cu[c + 1];
            break;
          }
        }
        // Windows never reach past the keys that exist.
        stop = std::min<uint64_t>({stop, p.n_frames, row + p.lookahead + 1});
        return true;
      },
      [&](uint64_t j, uint64_t head) { return j * stride + head; });
}

inline void sdpa_kv_cache_groups(const KernelArgs& args, uint64_t begin, uint64_t end) {
  const auto p = args.record<AudioSdpaKvCacheParams>(4);
  const uint64_t w = std::max<uint32_t>(p.tokens_per_window, 1), stride = uint64_t{p.n_heads} * p.head_dim;
  attend_grid(
      args, begin, end, p.n_heads, p.head_dim, p.scale,
      [&](uint64_t r, uint64_t& start, uint64_t& stop) {
        if (r >= p.n_queries) return false;
        const uint64_t pos = uint64_t{p.query_start} + r;
        start = pos / w * w;
        stop = std::min<uint64_t>({uint64_t{p.total_keys}, start + w, pos + p.lookahead + 1});
        if (p.kv_capacity == 0) stop = start;  // no ring: no keys
        return true;
      },
      [&](uint64_t j, uint64_t head) { return (j + p.kv_head) % p.kv_capacity * stride + head; });
}

// ---- TurboQuant rotation of bf16 activations ----

// Threadgroup (1, block, row) of 32 lanes.
inline void rotate_hidden_group(const KernelArgs& args, uint32_t block, uint32_t row) {
  const auto p = args.record<::vorel_metal::model::metal::Tq1sRotateHiddenParams>(1);
  if (block >= p.blocks_per_row) return;
  const uint64_t base = (uint64_t{row} * p.blocks_per_row + block) * 32;
  const uint16_t* in = args.const_view<uint16_t>(0).range(base, 32);
  float v[32];
  for (uint32_t j = 0; j < 32; ++j) v[j] = f32(in[j]);
  tq1s_rotate_activation(v);
  float* out = args.view<float>(2).range(base, 32);
  for (uint32_t j = 0; j < 32; ++j) out[j] = v[j];
}

// ---- Staged TQ4 products ----
//
// The activation rows of a product rotated into the weights' domain and rounded to half once per
// dispatch, in the layout the tile engine multiplies (tq_mm_tile.h): staged[(x * n + b) * 32 * nr1 +
// k * nr1 + t] is value k of block b of row x * nr1 + t (rows past the last are zero). Each value is
// the one the fused-rotation kernel stages for itself, and each product output is the engine's
// in-order sum, so the results are those of the other matrix kernels whatever the tile shape.

// Threadgroup (b, x) of 32 threads: block b of the rows of column x.
inline void stage_group(const KernelArgs& args, uint32_t b, uint32_t x) {
  const auto p = args.record<AudioStageParams>(1);
  const uint64_t n = p.n_k / 32, nr1 = p.nr1;
  if (b >= n || nr1 == 0 || nr1 % 8 != 0) return;
  const View<const uint16_t> in = args.const_view<uint16_t>(0);
  float* dst = args.view<float>(2).range((uint64_t{x} * n + b) * 32 * nr1, 32 * nr1);
  for (uint64_t t0 = 0; t0 < nr1; t0 += 8) {
    alignas(32) float values[8][32];
    for (uint64_t i = 0; i < 8; ++i) {
      const uint64_t row = uint64_t{x} * nr1 + t0 + i;
      if (row >= p.rows) {
        std::fill_n(values[i], 32, 0.0f);
        continue;
      }
      const uint16_t* src = in.range(row * p.n_k + 32 * uint64_t{b}, 32);
      for (uint32_t j = 0; j < 32; ++j) values[i][j] = f32(src[j]);
      tq1s_rotate_activation(values[i]);
      for (uint32_t k = 0; k < 32; k += 8)
        _mm256_store_ps(values[i] + k, tq_mm::round_half(_mm256_load_ps(values[i] + k)));
    }
    for (uint32_t k0 = 0; k0 < 32; k0 += 8) {
      __m256 m[8];
      for (uint32_t i = 0; i < 8; ++i) m[i] = _mm256_load_ps(&values[i][k0]);
      tq_mm::transpose8(m);
      for (uint32_t j = 0; j < 8; ++j) _mm256_storeu_ps(dst + (k0 + j) * nr1 + t0, m[j]);
    }
  }
}

// Threadgroups (x, y): weight rows 16 y .. 16 y + 15 times the staged rows of column x, then the
// epilogue into the bf16 output [n_r1][n_r0] (bias at 4, residual rows at 5 for kAudioMmBiasResidual).
template <uint32_t NR1>
void staged_mm_groups(const KernelArgs& args, uint64_t begin, uint64_t end) {
  constexpr uint32_t kRows = kAudioStagedMmRows;
  const auto p = args.record<AudioStagedMmParams>(3);
  const size_t n = std::min<size_t>(p.n_k / 32, p.blocks_per_row), stride = p.blocks_per_row;
  if (n == 0 || p.n_r1 == 0 || p.n_r0 == 0) return;
  const View<const float> staged = args.const_view<float>(0);
  const View<const uint16_t> scales = args.const_view<uint16_t>(1), bias = args.const_view<uint16_t>(4);
  const View<const uint8_t> qs = args.const_view<uint8_t>(2);
  const View<uint16_t> out = args.view<uint16_t>(6);
  const uint64_t gx = args.threadgroups_per_grid.x, gy = args.threadgroups_per_grid.y;
  tq_mm::TileAcc<NR1> acc;
  for (uint64_t lin = begin; lin < end; ++lin) {
    const uint64_t x = lin % gx, y = lin / gx % gy;
    const size_t r1 = size_t{NR1} * x, r0 = size_t{kRows} * y;
    if (r1 >= p.n_r1 || r0 >= p.n_r0) continue;
    const uint32_t nr1 = static_cast<uint32_t>(std::min<size_t>(NR1, p.n_r1 - r1));
    const uint32_t nr0 = static_cast<uint32_t>(std::min<size_t>(kRows, p.n_r0 - r0));
    const float* bt = staged.range(x * n * 32 * NR1, n * 32 * NR1);
    const uint8_t* q0 = qs.range(r0 * stride * 16, nr0 * stride * 16);
    const uint16_t* s0 = scales.range(r0 * stride * 2, nr0 * stride * 2);
    for (uint32_t r = 0; r < kRows; ++r) std::fill_n(acc.v[r], NR1, 0.0f);
    tq_mm::accumulate_tile<NR1, false>(
        n, bt,
        [&](uint32_t r, size_t b, float* values) {
          const size_t at = std::min(r, nr0 - 1) * stride + b;
          tq_mul_mm::weight_block_half<4>(q0 + at * 16, s0[2 * at], s0[2 * at + 1], values);
        },
        acc, 0, kRows);
    const uint16_t* bias_rows = bias.range(r0, nr0);
    for (uint32_t t = 0; t < nr1; ++t) {
      const size_t at = (r1 + t) * p.n_r0 + r0;
      uint16_t* dst = out.range(at, nr0);
      if (p.epilogue == kAudioMmBiasResidual) {
        const uint16_t* res = args.const_view<uint16_t>(5).range(at, nr0);
        for (uint32_t r = 0; r < nr0; ++r) dst[r] = bf16(f32(res[r]) + f32(bf16(acc.v[r][t] + f32(bias_rows[r]))));
      } else if (p.epilogue == kAudioMmBiasGelu) {
        static_assert(kRows % 8 == 0);
        alignas(32) float v[kRows] = {};
        for (uint32_t r = 0; r < nr0; ++r) v[r] = f32(bf16(acc.v[r][t] + f32(bias_rows[r])));
        for (uint32_t r = 0; r < kRows; r += 8) _mm256_store_ps(v + r, gelu8(_mm256_load_ps(v + r)));
        for (uint32_t r = 0; r < nr0; ++r) dst[r] = bf16(v[r]);
      } else {
        for (uint32_t r = 0; r < nr0; ++r) dst[r] = bf16(acc.v[r][t] + f32(bias_rows[r]));
      }
    }
  }
}

}  // namespace audio_layer

// Defines kernel `name` with launch shape `shape` and its range entry from `groups(args, begin, end)`
// over linear threadgroups.
#define AUDIO_RANGE_KERNEL(name, shape, groups) ZOV_MM_TILE_KERNEL(name, shape, groups)

// Same, from `group(args, x, y, z)`, one threadgroup at a time.
#define AUDIO_GROUP_KERNEL(name, shape, group)                                                           \
  inline void name##_groups(const platform::metal::KernelArgs& args, uint64_t begin, uint64_t end) {     \
    audio_layer::for_each_group(args, begin, end, [&](uint32_t x, uint32_t y, uint32_t z) { group(args, x, y, z); }); \
  }                                                                                                      \
  AUDIO_RANGE_KERNEL(name, shape, name##_groups)

using platform::metal::launch::fixed_threads;
using platform::metal::launch::threads_multiple_of;

TQ1S_ELEMENTWISE_KERNEL(audio_add_to_bf16, ::vorel_metal::audio_metal::metal::AudioUnaryParams, 3,
                        audio_layer::add_to_body);
TQ1S_ELEMENTWISE_KERNEL(audio_gelu_bf16, ::vorel_metal::audio_metal::metal::AudioUnaryParams, 2,
                        audio_layer::gelu_body);
AUDIO_RANGE_KERNEL(audio_add_bias_broadcast_f32_to_bf16, fixed_threads(16, 16), audio_layer::add_bias_groups);
AUDIO_RANGE_KERNEL(audio_copy_rows_bf16, fixed_threads(256), audio_layer::copy_rows_groups);
AUDIO_RANGE_KERNEL(audio_pulse_copy_spans_bf16, fixed_threads(256), audio_layer::pulse_copy_groups);
AUDIO_RANGE_KERNEL(audio_conv2d_bias_bf16, threads_multiple_of(1, 32), audio_layer::conv2d_groups);
AUDIO_RANGE_KERNEL(audio_sdpa_bf16, fixed_threads(::vorel_metal::audio_metal::metal::kAudioAttentionThreads),
                   audio_layer::sdpa_groups);
AUDIO_RANGE_KERNEL(audio_sdpa_chunked_lookahead_bf16,
                   fixed_threads(::vorel_metal::audio_metal::metal::kAudioAttentionThreads),
                   audio_layer::sdpa_chunked_groups);
AUDIO_RANGE_KERNEL(audio_sdpa_kv_cache_lookahead_bf16,
                   fixed_threads(::vorel_metal::audio_metal::metal::kAudioAttentionThreads),
                   audio_layer::sdpa_kv_cache_groups);

#define AUDIO_XYZ(fn) [](const platform::metal::KernelArgs& a, uint32_t x, uint32_t y, uint32_t z) { fn; }
AUDIO_GROUP_KERNEL(audio_conv_feature_repack_bf16, threads_multiple_of(1, 64), AUDIO_XYZ(audio_layer::repack_group(a, x, y, z)));
AUDIO_GROUP_KERNEL(audio_layer_norm_bf16, fixed_threads(256), AUDIO_XYZ((void)y; (void)z; audio_layer::layer_norm_group<false>(a, x)));
AUDIO_GROUP_KERNEL(audio_layer_norm_bf16_debug, fixed_threads(256), AUDIO_XYZ((void)y; (void)z; audio_layer::layer_norm_group<true>(a, x)));
AUDIO_GROUP_KERNEL(audio_tq1s_rotate_hidden_bf16_to_f32, fixed_threads(32), AUDIO_XYZ((void)x; audio_layer::rotate_hidden_group(a, y, z)));
AUDIO_GROUP_KERNEL(audio_stage_rotated_bf16, fixed_threads(32), AUDIO_XYZ((void)z; audio_layer::stage_group(a, x, y)));
#undef AUDIO_XYZ

// Staged TQ4 products of 16 weight rows by 16, 32, 48 or 64 activation rows per threadgroup.
AUDIO_RANGE_KERNEL(audio_tq4_1s_mul_mm_staged_nr1_16, fixed_threads(128), audio_layer::staged_mm_groups<16>);
AUDIO_RANGE_KERNEL(audio_tq4_1s_mul_mm_staged_nr1_32, fixed_threads(128), audio_layer::staged_mm_groups<32>);
AUDIO_RANGE_KERNEL(audio_tq4_1s_mul_mm_staged_nr1_48, fixed_threads(128), audio_layer::staged_mm_groups<48>);
AUDIO_RANGE_KERNEL(audio_tq4_1s_mul_mm_staged_nr1_64, fixed_threads(128), audio_layer::staged_mm_groups<64>);

// 64 x 32 tiles, 128 threads, 8192 bytes of threadgroup memory (the form's launch shape); bf16
// activations rotated while staged.
ZOV_MUL_MM_KERNEL(audio_tq4_1s_mul_mm_fusedrot_bf16, .format = 4, .fused_rotation = true, .bf16_input = true);

}  // namespace ZOV_KERNEL_NS
