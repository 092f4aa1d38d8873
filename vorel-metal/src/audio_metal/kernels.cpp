/*
 * Turns host-side sizes into Metal compute dispatches for the audio kernels. The usual path is to
 * narrow the counts into a parameter record, leave early when there is nothing to do, work out the
 * byte lengths, list the bindings in kernel argument order and pass a threadgroup grid to
 * encode_audio_dispatch. The encode functions add to the encoder the caller has open and neither
 * end nor submit it, so several can share one command buffer. The last two functions fetch the
 * runtime themselves and create, end and submit their own command buffer. Nothing is stored
 * between calls; the span copy also reads a global queue-overlap flag.
 */
#include "vorel-metal/src/audio_metal/kernels.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <vector>

#include "vorel-metal/src/audio_metal/encode_checks.h"
#include "vorel-metal/src/audio_metal/metal/audio_params.h"
#include "vorel-metal/src/checked.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"

namespace vorel_metal::audio_metal::kernels {

namespace am = audio_metal::metal;
using buffers::AudioDispatchBinding;
using platform::metal::Size;
using encode_checks::product;
using vorel_core::fail;

namespace {

// Bytes per element. Shapes and strides are counted in elements, while binding lengths and buffer
// lengths are in bytes, so one of these factors has to be applied in between.
constexpr std::uint64_t kBf16 = 2, kF32 = 4;

// Elements a strided row range touches: (first + rows - 1) * stride + cols (0 for no rows).
Result<std::uint64_t> strided_extent(std::string_view stage, std::uint64_t first, std::uint64_t rows,
                                     std::uint64_t stride, std::uint64_t cols) {
  // Leaving here for an empty range also keeps rows - 1 below from wrapping around at zero.
  if (rows == 0 || cols == 0) return std::uint64_t{0};
  // With first 2, rows 3, stride 10 and cols 4, the last row is 4, it starts at element 40 and the
  // extent is 44. The last row counts only its cols, not a whole stride, so a buffer that ends
  // right after the final value is still accepted.
  std::uint64_t last, at, end;
  if (__builtin_add_overflow(first, rows - 1, &last) || __builtin_mul_overflow(last, stride, &at) ||
      __builtin_add_overflow(at, cols, &end))
    return fail(fmt::format("{} size overflow", stage));
  return end;
}

// The shape checks of the three attention encoders: head_dim 1 .. 128, heads > 0; returns the row width.
Result<std::uint64_t> attention_row_width(std::string_view stage, std::uint64_t n_heads, std::uint64_t head_dim) {
  // The upper limit is also the threadgroup width of the attention dispatches. Because it is
  // enforced here, the callers can cast head_dim to 32 bits without another check, but only after
  // this call has succeeded.
  if (head_dim == 0 || head_dim > am::kAudioAttentionThreads)
    return fail(fmt::format("{} requires head_dim in 1..={}; got {}", stage, am::kAudioAttentionThreads, head_dim));
  if (n_heads == 0) return fail(fmt::format("{} requires n_heads > 0", stage));
  // The width is in elements: 20 heads of 64 give 1280. Callers multiply it by the row count and
  // kBf16 for the byte length of q, k, v or out.
  return product(stage, {n_heads, head_dim});
}

}  // namespace

// A head_dim of 64 gives 0.125. Zero would give infinity; the encoders below avoid that by running
// attention_row_width first.
float attention_scale(std::uint32_t head_dim) { return 1.0f / std::sqrt(static_cast<float>(head_dim)); }

Result<void> encode_add_to(AudioMetalRuntime& runtime, Encoder& encoder, const AudioMetalBuffer& a,
                           const AudioMetalBuffer& b, const AudioMetalBuffer& out, std::uint64_t len) {
  constexpr std::string_view kStage = "audio add_to";
  // Narrowing comes before the empty check and the byte count, so len * kBf16 below cannot wrap in
  // 64 bits.
  const am::AudioUnaryParams p{ZOV_TRY(checked_u32(len, kStage, "len"))};
  if (len == 0) return {};
  const std::uint64_t bytes = len * kBf16;
  // A binding's position in this list is its argument index in the kernel, so the order must match
  // the kernel's signature.
  const AudioDispatchBinding bindings[] = {AudioDispatchBinding::buffer(a, bytes), AudioDispatchBinding::buffer(b, bytes),
                                           AudioDispatchBinding::buffer(out, bytes), AudioDispatchBinding::record(p)};
  // The grid counts whole threadgroups of 256. For len 1000 that is 4 groups, or 1024 threads, 24
  // more than there are values; the exact len reaches the kernel through the record.
  return buffers::encode_audio_dispatch(runtime, encoder, "audio_add_to_bf16", bindings, Size{ceil_div(len, 256), 1, 1},
                                        Size{256, 1, 1});
}

Result<void> encode_gelu(AudioMetalRuntime& runtime, Encoder& encoder, const AudioMetalBuffer& x,
                         const AudioMetalBuffer& y, std::uint64_t len) {
  constexpr std::string_view kStage = "audio gelu";
  const am::AudioUnaryParams p{ZOV_TRY(checked_u32(len, kStage, "len"))};
  if (len == 0) return {};
  const std::uint64_t bytes = len * kBf16;
  // With a single input the record sits at index 2 here, not at 3 as in encode_add_to.
  const AudioDispatchBinding bindings[] = {AudioDispatchBinding::buffer(x, bytes), AudioDispatchBinding::buffer(y, bytes),
                                           AudioDispatchBinding::record(p)};
  return buffers::encode_audio_dispatch(runtime, encoder, "audio_gelu_bf16", bindings, Size{ceil_div(len, 256), 1, 1},
                                        Size{256, 1, 1});
}

namespace {

// Shared body of the plain and debug encoders. y_f32 and stats must be both null or both set: only
// y_f32 is tested, and stats is dereferenced on the strength of that test.
Result<void> encode_layer_norm_impl(AudioMetalRuntime& runtime, Encoder& encoder, const AudioMetalBuffer& x,
                                    const AudioMetalBuffer& weight, const AudioMetalBuffer& bias,
                                    const AudioMetalBuffer& y, const AudioMetalBuffer* y_f32,
                                    const AudioMetalBuffer* stats, std::uint64_t num_tokens,
                                    std::uint64_t feature_dim, float eps) {
  constexpr std::string_view kStage = "audio layer_norm";
  const am::AudioLayerNormParams p{ZOV_TRY(checked_u32(num_tokens, kStage, "num_tokens")),
                                  ZOV_TRY(checked_u32(feature_dim, kStage, "feature_dim")), eps};
  // This precedes the empty check, so a feature_dim of 0 is an error even when there are no
  // tokens.
  if (feature_dim == 0) return fail(fmt::format("{} requires feature_dim > 0", kStage));
  if (num_tokens == 0) return {};
  const std::uint64_t n = num_tokens * feature_dim;  // both below 2^32
  // A vector rather than a fixed array, because the debug kernel takes two more buffers. These
  // five keep the same indices in both variants, and the extra ones follow at 5 and 6.
  std::vector<AudioDispatchBinding> bindings = {
      AudioDispatchBinding::buffer(x, n * kBf16), AudioDispatchBinding::buffer(weight, feature_dim * kBf16),
      AudioDispatchBinding::buffer(bias, feature_dim * kBf16), AudioDispatchBinding::record(p),
      AudioDispatchBinding::buffer(y, n * kBf16)};
  if (y_f32) {
    bindings.push_back(AudioDispatchBinding::buffer(*y_f32, n * kF32));
    // Three f32 values per row, so 10 tokens need 120 bytes.
    bindings.push_back(AudioDispatchBinding::buffer(*stats, 3 * num_tokens * kF32));
  }
  // One threadgroup of 256 threads per token. feature_dim does not change the grid; the kernel
  // gets it from the record.
  return buffers::encode_audio_dispatch(runtime, encoder, y_f32 ? "audio_layer_norm_bf16_debug" : "audio_layer_norm_bf16",
                                        bindings, Size{num_tokens, 1, 1}, Size{256, 1, 1});
}

}  // namespace

Result<void> encode_layer_norm(AudioMetalRuntime& runtime, Encoder& encoder, const AudioMetalBuffer& x,
                               const AudioMetalBuffer& weight, const AudioMetalBuffer& bias, const AudioMetalBuffer& y,
                               std::uint64_t num_tokens, std::uint64_t feature_dim, float eps) {
  // The null pair selects the plain kernel and leaves out the two debug bindings.
  return encode_layer_norm_impl(runtime, encoder, x, weight, bias, y, nullptr, nullptr, num_tokens, feature_dim, eps);
}

Result<void> encode_layer_norm_debug(AudioMetalRuntime& runtime, Encoder& encoder, const AudioMetalBuffer& x,
                                     const AudioMetalBuffer& weight, const AudioMetalBuffer& bias,
                                     const AudioMetalBuffer& y, const AudioMetalBuffer& y_f32,
                                     const AudioMetalBuffer& stats, std::uint64_t num_tokens,
                                     std::uint64_t feature_dim, float eps) {
  return encode_layer_norm_impl(runtime, encoder, x, weight, bias, y, &y_f32, &stats, num_tokens, feature_dim, eps);
}

Result<void> encode_conv2d_bias(AudioMetalRuntime& runtime, Encoder& encoder, const AudioMetalBuffer& x,
                                const AudioMetalBuffer& weight, const AudioMetalBuffer& bias,
                                const AudioMetalBuffer& y, const AudioConv2dShape& s) {
  constexpr std::string_view kStage = "audio conv2d";
  // out_h and out_w are taken as given and not derived from the input, kernel, stride and padding,
  // so the caller has to pass sizes that agree with each other.
  const am::AudioConv2dParams p{
      ZOV_TRY(checked_u32(s.batch, kStage, "batch")),       ZOV_TRY(checked_u32(s.in_h, kStage, "in_h")),
      ZOV_TRY(checked_u32(s.in_w, kStage, "in_w")),         ZOV_TRY(checked_u32(s.in_c, kStage, "in_c")),
      ZOV_TRY(checked_u32(s.out_h, kStage, "out_h")),       ZOV_TRY(checked_u32(s.out_w, kStage, "out_w")),
      ZOV_TRY(checked_u32(s.out_c, kStage, "out_c")),       ZOV_TRY(checked_u32(s.kernel_h, kStage, "kernel_h")),
      ZOV_TRY(checked_u32(s.kernel_w, kStage, "kernel_w")), ZOV_TRY(checked_u32(s.stride_h, kStage, "stride_h")),
      ZOV_TRY(checked_u32(s.stride_w, kStage, "stride_w")), ZOV_TRY(checked_u32(s.pad_h, kStage, "pad_h")),
      ZOV_TRY(checked_u32(s.pad_w, kStage, "pad_w"))};
  // Batch and output row share the third grid dimension: 2 batches of 64 rows become a depth of
  // 128.
  const std::uint64_t depth = ZOV_TRY(product(kStage, {s.out_h, s.batch}));
  // Each factor fits in 32 bits, but their product need not, so it is checked separately before it
  // is used as a grid size.
  ZOV_TRY(checked_u32(depth, kStage, "out_h * batch"));
  // The element size is one of the factors, so the overflow check covers the byte count and not
  // just the element count.
  const std::uint64_t x_len = ZOV_TRY(product(kStage, {s.batch, s.in_h, s.in_w, s.in_c, kBf16}));
  const std::uint64_t w_len = ZOV_TRY(product(kStage, {s.out_c, s.kernel_h, s.kernel_w, s.in_c, kBf16}));
  const std::uint64_t y_len = ZOV_TRY(product(kStage, {depth, s.out_w, s.out_c, kBf16}));
  // Past this point out_c is at least 1, which keeps t nonzero for the ceil_div below.
  if (y_len == 0) return {};
  // Small channel counts get a threadgroup of exactly their size: 20 channels run as one group of
  // 20, while 100 channels run as 4 groups of 32, the last one partly beyond out_c.
  const std::uint64_t t = std::min<std::uint64_t>(s.out_c, 32);
  const AudioDispatchBinding bindings[] = {
      AudioDispatchBinding::buffer(x, x_len), AudioDispatchBinding::buffer(weight, w_len),
      AudioDispatchBinding::buffer(bias, s.out_c * kBf16), AudioDispatchBinding::buffer(y, y_len),
      AudioDispatchBinding::record(p)};
  // The grid runs over channel groups, then output columns, then the combined row and batch index.
  return buffers::encode_audio_dispatch(runtime, encoder, "audio_conv2d_bias_bf16", bindings,
                                        Size{ceil_div(s.out_c, t), s.out_w, depth}, Size{t, 1, 1});
}

Result<void> encode_conv_feature_repack(AudioMetalRuntime& runtime, Encoder& encoder, const AudioMetalBuffer& x,
                                        const AudioMetalBuffer& y, std::uint64_t batch, std::uint64_t height,
                                        std::uint64_t width, std::uint64_t channels) {
  constexpr std::string_view kStage = "audio conv repack";
  const am::AudioNhwcRepackParams p{
      ZOV_TRY(checked_u32(batch, kStage, "batch")), ZOV_TRY(checked_u32(height, kStage, "height")),
      ZOV_TRY(checked_u32(width, kStage, "width")), ZOV_TRY(checked_u32(channels, kStage, "channels"))};
  // Height is folded into the feature dimension: 128 channels at height 16 make rows of 2048
  // features.
  const std::uint64_t features = ZOV_TRY(product(kStage, {channels, height}));
  // Repacking only rearranges values, so this one length serves both the source and the
  // destination.
  const std::uint64_t len = ZOV_TRY(product(kStage, {batch, width, features, kBf16}));
  if (len == 0) return {};
  // A nonzero len implies nonzero features, so t is at least 1. With 2048 features it is 64,
  // giving 32 groups per output row.
  const std::uint64_t t = std::min<std::uint64_t>(features, 64);
  const AudioDispatchBinding bindings[] = {AudioDispatchBinding::buffer(x, len), AudioDispatchBinding::buffer(y, len),
                                           AudioDispatchBinding::record(p)};
  return buffers::encode_audio_dispatch(runtime, encoder, "audio_conv_feature_repack_bf16", bindings,
                                        Size{ceil_div(features, t), width, batch}, Size{t, 1, 1});
}

Result<void> encode_copy_rows_bf16(AudioMetalRuntime& runtime, Encoder& encoder, const AudioMetalBuffer& src,
                                   const AudioMetalBuffer& dst, std::uint64_t src_row, std::uint64_t dst_row,
                                   std::uint64_t row_count, std::uint64_t cols, std::uint64_t src_stride,
                                   std::uint64_t dst_stride) {
  constexpr std::string_view kStage = "audio copy rows";
  // This comes before any narrowing, so with no rows the offsets and strides may hold any value
  // without causing an error.
  if (row_count == 0) return {};
  std::uint64_t total;
  if (__builtin_mul_overflow(row_count, cols, &total)) return fail("audio copy rows grid overflow");
  const am::AudioCopyRowsParams p{
      ZOV_TRY(checked_u32(src_row, kStage, "src_row")),       ZOV_TRY(checked_u32(dst_row, kStage, "dst_row")),
      ZOV_TRY(checked_u32(row_count, kStage, "row_count")),   ZOV_TRY(checked_u32(cols, kStage, "cols")),
      ZOV_TRY(checked_u32(src_stride, kStage, "src_stride")), ZOV_TRY(checked_u32(dst_stride, kStage, "dst_stride"))};
  // It is the number of threadgroups that must fit in 32 bits, not the number of elements: 2^33
  // elements pass as 2^25 groups.
  ZOV_TRY(checked_u32(ceil_div(total, 256), kStage, "threadgroups"));
  // Only cols can be zero here. Unlike the row_count exit above, this one comes after the
  // arguments have been validated.
  if (total == 0) return {};
  // The required length reaches from the start of the buffer to the last value touched, so it
  // includes the rows skipped by src_row and the gaps left by the stride.
  const std::uint64_t src_len = ZOV_TRY(strided_extent(kStage, src_row, row_count, src_stride, cols));
  const std::uint64_t dst_len = ZOV_TRY(strided_extent(kStage, dst_row, row_count, dst_stride, cols));
  const AudioDispatchBinding bindings[] = {AudioDispatchBinding::buffer(src, src_len * kBf16),
                                           AudioDispatchBinding::buffer(dst, dst_len * kBf16),
                                           AudioDispatchBinding::record(p)};
  // The grid is linear over row_count * cols values. Strides affect only addresses, so gaps
  // between rows cost no threads.
  return buffers::encode_audio_dispatch(runtime, encoder, "audio_copy_rows_bf16", bindings,
                                        Size{ceil_div(total, 256), 1, 1}, Size{256, 1, 1});
}

Result<void> encode_sdpa(AudioMetalRuntime& runtime, Encoder& encoder, const AudioMetalBuffer& q,
                         const AudioMetalBuffer& k, const AudioMetalBuffer& v, const AudioMetalBuffer& out,
                         const AudioMetalBuffer& placeholder, std::uint64_t n_frames, std::uint64_t n_heads,
                         std::uint64_t head_dim) {
  constexpr std::string_view kStage = "audio sdpa";
  // This must stay ahead of the record: it proves head_dim is between 1 and the limit, which both
  // the cast and the scale rely on.
  const std::uint64_t width = ZOV_TRY(attention_row_width(kStage, n_heads, head_dim));
  // The two zeros stand where the chunked variant's record carries num_chunks and lookahead.
  const am::AudioSdpaParams p{ZOV_TRY(checked_u32(n_frames, kStage, "n_frames")),
                             ZOV_TRY(checked_u32(n_heads, kStage, "n_heads")), static_cast<std::uint32_t>(head_dim), 0, 0,
                             attention_scale(static_cast<std::uint32_t>(head_dim))};
  if (n_frames == 0) return {};
  const std::uint64_t bytes = ZOV_TRY(product(kStage, {n_frames, width, kBf16}));
  // The placeholder is bound with a required length of 0, so a buffer of any size will do.
  const AudioDispatchBinding bindings[] = {
      AudioDispatchBinding::buffer(q, bytes),   AudioDispatchBinding::buffer(k, bytes),
      AudioDispatchBinding::buffer(v, bytes),   AudioDispatchBinding::buffer(out, bytes),
      AudioDispatchBinding::record(p),          AudioDispatchBinding::buffer(placeholder, 0)};
  // One threadgroup per pair of frame and head: 1500 frames with 20 heads give 30000 groups.
  return buffers::encode_audio_dispatch(runtime, encoder, "audio_sdpa_bf16", bindings, Size{n_frames, n_heads, 1},
                                        Size{am::kAudioAttentionThreads, 1, 1});
}

Result<void> encode_sdpa_chunked_lookahead(AudioMetalRuntime& runtime, Encoder& encoder, const AudioMetalBuffer& q,
                                           const AudioMetalBuffer& k, const AudioMetalBuffer& v,
                                           const AudioMetalBuffer& out, const AudioMetalBuffer& cu_seqlens,
                                           std::uint64_t n_frames, std::uint64_t n_heads, std::uint64_t head_dim,
                                           std::uint64_t num_chunks, std::uint64_t lookahead) {
  constexpr std::string_view kStage = "audio sdpa chunked";
  const std::uint64_t width = ZOV_TRY(attention_row_width(kStage, n_heads, head_dim));
  const am::AudioSdpaSlicedParams p{ZOV_TRY(checked_u32(n_frames, kStage, "n_frames")),
                                   ZOV_TRY(checked_u32(n_heads, kStage, "n_heads")),
                                   static_cast<std::uint32_t>(head_dim),
                                   ZOV_TRY(checked_u32(num_chunks, kStage, "num_chunks")),
                                   ZOV_TRY(checked_u32(lookahead, kStage, "lookahead")),
                                   attention_scale(static_cast<std::uint32_t>(head_dim))};
  if (n_frames == 0) return {};
  const std::uint64_t bytes = ZOV_TRY(product(kStage, {n_frames, width, kBf16}));
  // Three chunks have four boundaries, hence 16 bytes. With no chunks nothing is required of
  // cu_seqlens, not even the single leading boundary. num_chunks was narrowed above, so adding one
  // cannot wrap.
  const std::uint64_t cu_bytes = num_chunks == 0 ? 0 : (num_chunks + 1) * 4;
  const AudioDispatchBinding bindings[] = {
      AudioDispatchBinding::buffer(q, bytes),   AudioDispatchBinding::buffer(k, bytes),
      AudioDispatchBinding::buffer(v, bytes),   AudioDispatchBinding::buffer(out, bytes),
      AudioDispatchBinding::record(p),          AudioDispatchBinding::buffer(cu_seqlens, cu_bytes)};
  return buffers::encode_audio_dispatch(runtime, encoder, "audio_sdpa_chunked_lookahead_bf16", bindings,
                                        Size{n_frames, n_heads, 1}, Size{am::kAudioAttentionThreads, 1, 1});
}

Result<void> encode_sdpa_kv_cache_lookahead(AudioMetalRuntime& runtime, Encoder& encoder, const AudioMetalBuffer& q,
                                            const AudioMetalBuffer& k_ring, const AudioMetalBuffer& v_ring,
                                            const AudioMetalBuffer& out, const AudioSdpaKvCacheShape& s) {
  constexpr std::string_view kStage = "audio sdpa kv cache";
  const std::uint64_t width = ZOV_TRY(attention_row_width(kStage, s.n_heads, s.head_dim));
  const am::AudioSdpaKvCacheParams p{ZOV_TRY(checked_u32(s.total_keys, kStage, "total_keys")),
                                    ZOV_TRY(checked_u32(s.n_queries, kStage, "n_queries")),
                                    ZOV_TRY(checked_u32(s.query_start, kStage, "query_start")),
                                    ZOV_TRY(checked_u32(s.n_heads, kStage, "n_heads")),
                                    static_cast<std::uint32_t>(s.head_dim),
                                    ZOV_TRY(checked_u32(s.lookahead, kStage, "lookahead")),
                                    ZOV_TRY(checked_u32(s.tokens_per_window, kStage, "tokens_per_window")),
                                    attention_scale(static_cast<std::uint32_t>(s.head_dim)),
                                    ZOV_TRY(checked_u32(s.kv_head, kStage, "kv_head")),
                                    ZOV_TRY(checked_u32(s.kv_capacity, kStage, "kv_capacity"))};
  // Without queries the call succeeds before the capacity check, even when keys are claimed
  // against a ring of capacity 0.
  if (s.n_queries == 0) return {};
  // Ring rows are found modulo kv_capacity, so a zero capacity is accepted only when there are no
  // keys to look up.
  if (s.kv_capacity == 0 && s.total_keys > 0) return fail(fmt::format("{} requires kv_capacity > 0", kStage));
  // The output has one row per query and the same width, so this length serves both q and out.
  const std::uint64_t q_bytes = ZOV_TRY(product(kStage, {s.n_queries, width, kBf16}));
  // The whole ring is required, not just total_keys rows, because logical keys wrap. With capacity
  // 8 and kv_head 6, key 3 lies in row 1, and key 1 in row 7.
  const std::uint64_t ring_bytes = ZOV_TRY(product(kStage, {s.kv_capacity, width, kBf16}));
  // No boundary buffer is bound, unlike in the chunked encoder; the window size travels in the
  // record as tokens_per_window.
  const AudioDispatchBinding bindings[] = {
      AudioDispatchBinding::buffer(q, q_bytes),         AudioDispatchBinding::buffer(k_ring, ring_bytes),
      AudioDispatchBinding::buffer(v_ring, ring_bytes), AudioDispatchBinding::buffer(out, q_bytes),
      AudioDispatchBinding::record(p)};
  return buffers::encode_audio_dispatch(runtime, encoder, "audio_sdpa_kv_cache_lookahead_bf16", bindings,
                                        Size{s.n_queries, s.n_heads, 1}, Size{am::kAudioAttentionThreads, 1, 1});
}

Result<void> encode_add_bias_broadcast_f32_to_bf16(AudioMetalRuntime& runtime, Encoder& encoder,
                                                   const AudioMetalBuffer& x, const AudioMetalBuffer& bias,
                                                   const AudioMetalBuffer& y, std::uint64_t m, std::uint64_t n) {
  constexpr std::string_view kStage = "audio add bias";
  const am::AudioGemmParams p{ZOV_TRY(checked_u32(m, kStage, "m")), ZOV_TRY(checked_u32(n, kStage, "n")), 0};
  const std::uint64_t count = ZOV_TRY(product(kStage, {m, n}));
  if (count == 0) return {};
  // Checking the f32 size is enough: the bf16 output has the same count at half the bytes, so
  // count * kBf16 cannot overflow either.
  const std::uint64_t f32_bytes = ZOV_TRY(product(kStage, {count, kF32}));
  const AudioDispatchBinding bindings[] = {AudioDispatchBinding::buffer(x, f32_bytes),
                                           AudioDispatchBinding::buffer(bias, n * kBf16),
                                           AudioDispatchBinding::buffer(y, count * kBf16), AudioDispatchBinding::record(p)};
  // The grid is tiled 16 by 16, with columns along the first axis and rows along the second. For m
  // = 20 and n = 1280 that is 80 by 2 groups, the second row of tiles only partly filled.
  return buffers::encode_audio_dispatch(runtime, encoder, "audio_add_bias_broadcast_f32_to_bf16", bindings,
                                        Size{ceil_div(n, 16), ceil_div(m, 16), 1}, Size{16, 16, 1});
}

Result<void> add_positional_embedding_into(const AudioMetalBuffer& x, const AudioMetalBuffer& pe,
                                           const AudioMetalBuffer& out, std::uint64_t rows, std::uint64_t cols) {
  // The runtime is fetched before the sizes are looked at, so a failure to get it is reported even
  // for an empty addition.
  AudioMetalRuntime* runtime = ZOV_TRY(buffers::runtime());
  std::uint64_t n, bytes;
  // The limit of INT64_MAX is stricter than plain 64-bit overflow: a length that fits in unsigned
  // but not in signed 64 bits is refused as well.
  if (__builtin_mul_overflow(rows, cols, &n) || __builtin_mul_overflow(n, kBf16, &bytes) ||
      bytes > static_cast<std::uint64_t>(INT64_MAX))
    return fail("audio positional embedding byte length overflow");
  // Testing the output here reports a short buffer before a command buffer is created. x and pe
  // get their required length later, through the bindings in encode_add_to.
  if (out.len() < bytes)
    return fail(fmt::format("audio positional embedding output has {} bytes, expected >= {}", out.len(), bytes));
  auto command_buffer = ZOV_TRY(runtime->new_command_buffer("zov.audio_metal.add_positional_embedding"));
  auto encoder = command_buffer->compute_command_encoder();
  if (!encoder) return fail("failed to create audio metal compute encoder");
  encoder->set_label("zov.audio_metal.add_positional_embedding");
  // A failure leaves the command buffer uncommitted: it is released with nothing run.
  ZOV_TRY(encode_add_to(*runtime, *encoder, x, pe, out, n));
  // Metal requires an encoder to be ended before its command buffer is committed, so this has to
  // precede the submit. When n is 0 the buffer is still submitted, with an empty encoder.
  encoder->end_encoding();
  return buffers::submit_audio_command_buffer(std::move(command_buffer), false);
}

Result<void> pulse_copy_spans_bf16(std::string_view label, const AudioMetalBuffer& cache_src,
                                   const AudioMetalBuffer& fresh_src, const AudioMetalBuffer& dst,
                                   const AudioMetalBuffer& plan, std::uint64_t num_spans,
                                   std::uint64_t max_rows_per_span, std::uint64_t cols, bool signal) {
  constexpr std::string_view kStage = "audio pulse copy";
  // With no spans nothing is submitted, so a true signal has no effect in this case.
  if (num_spans == 0) return {};
  AudioMetalRuntime* runtime = ZOV_TRY(buffers::runtime());
  std::uint64_t rows, total;
  // The grid is a full rectangle of spans by max rows by columns. Four spans of up to 10 rows and
  // 1024 columns make 40960 elements, or 160 threadgroups.
  if (__builtin_mul_overflow(num_spans, max_rows_per_span, &rows) || __builtin_mul_overflow(rows, cols, &total))
    return fail("audio pulse copy grid overflow");
  const am::AudioPulseCopyParams p{ZOV_TRY(checked_u32(num_spans, kStage, "num_spans")),
                                  ZOV_TRY(checked_u32(max_rows_per_span, kStage, "max_rows_per_span")),
                                  ZOV_TRY(checked_u32(cols, kStage, "cols"))};
  ZOV_TRY(checked_u32(ceil_div(total, 256), kStage, "threadgroups"));
  const std::uint64_t plan_bytes = num_spans * sizeof(am::AudioPulseCopySpan);
  // The host reads the plan during this call, so its records must already be written. The copy is
  // used both for the checks below and for the snapshot, so a snapshot holds exactly the bytes
  // that were checked.
  const std::vector<std::byte> plan_copy = ZOV_TRY(plan.read_bytes(0, plan_bytes));
  // Every span's rows (those the grid reaches) inside the buffers it reads and writes.
  for (std::uint64_t i = 0; i < num_spans; ++i) {
    am::AudioPulseCopySpan span;
    // The plan is held as raw bytes; copying each record out avoids relying on their alignment.
    std::memcpy(&span, plan_copy.data() + i * sizeof span, sizeof span);
    // A span of 12 rows under a maximum of 10 is checked as 10, because the grid has no threads
    // for the other two.
    const std::uint64_t copied = std::min<std::uint64_t>(span.row_count, max_rows_per_span);
    // Zero selects the cache and any other value the fresh source.
    const AudioMetalBuffer& src = span.src_kind == 0 ? cache_src : fresh_src;
    const std::uint64_t src_end = ZOV_TRY(strided_extent(kStage, span.src_row, copied, span.src_stride, cols));
    const std::uint64_t dst_end = ZOV_TRY(strided_extent(kStage, span.dst_row, copied, span.dst_stride, cols));
    // Extents are in elements and len() is in bytes, hence the factor. A span that copies no rows
    // has extent 0 and passes whatever its row offsets are.
    if (src_end * kBf16 > src.len() || dst_end * kBf16 > dst.len())
      return fail(fmt::format("{} span {} out of bounds: src_end={} src_len={} dst_end={} dst_len={}", kStage, i,
                              src_end * kBf16, src.len(), dst_end * kBf16, dst.len()));
  }
  // With overlap on the copy may still be pending when the host rewrites the plan for the next
  // pulse: bind a private snapshot.
  std::optional<AudioMetalBuffer> snapshot;
  if (model::tq1s_metal::features::AUDIO_TEXT_QUEUE_OVERLAP_ENABLED.load() != 0)
    snapshot = ZOV_TRY(runtime->new_buffer_with_data(plan_copy, "audio_metal.pulse_copy.plan"));
  // Without a snapshot the caller's own plan buffer is bound, so the kernel reads it directly. The
  // snapshot is declared at function scope so that this reference stays valid through the
  // encoding.
  const AudioMetalBuffer& bound_plan = snapshot ? *snapshot : plan;
  auto command_buffer = ZOV_TRY(runtime->new_command_buffer(label));
  auto encoder = command_buffer->compute_command_encoder();
  if (!encoder) return fail("failed to create audio pulse copy encoder");
  encoder->set_label(std::string(label));
  // A zero max_rows_per_span or cols skips only the dispatch. The command buffer is still
  // submitted with its signal, unlike the exit for zero spans.
  if (total > 0) {
    // The three data buffers are bound with a required length of 0 because the loop above has
    // already compared each span with the buffers it uses. A source that no span selects may
    // therefore be smaller than a full copy would need.
    const AudioDispatchBinding bindings[] = {
        AudioDispatchBinding::buffer(cache_src, 0), AudioDispatchBinding::buffer(fresh_src, 0),
        AudioDispatchBinding::buffer(dst, 0), AudioDispatchBinding::buffer(bound_plan, plan_bytes),
        AudioDispatchBinding::record(p)};
    // Each span takes max_rows_per_span rows of the grid, however few it copies, so one long span
    // enlarges the dispatch for all of them.
    ZOV_TRY(buffers::encode_audio_dispatch(*runtime, *encoder, "audio_pulse_copy_spans_bf16", bindings,
                                           Size{ceil_div(total, 256), 1, 1}, Size{256, 1, 1}));
  }
  encoder->end_encoding();
  return buffers::submit_audio_command_buffer(std::move(command_buffer), signal);
}

}  // namespace vorel_metal::audio_metal::kernels
