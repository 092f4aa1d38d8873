// Host encoders of the audio kernels (metal/audio_layer.metal.cpp): each puts one dispatch into the
// caller's open compute encoder. Every count is narrowed to the kernel's 32 bits, every shape and
// every bound buffer's length is checked before anything is encoded; a failed check or pipeline
// lookup leaves the encoder untouched. Two operations run a command buffer of their own: the
// positional-embedding addition and the span copy of a pulse plan.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/metal/src/device.h"
#include "vorel-core/src/result.h"
#include "vorel-metal/src/audio_metal/buffers.h"

namespace vorel_metal::audio_metal::kernels {

using buffers::AudioMetalBuffer;
using buffers::AudioMetalRuntime;
using vorel_core::Result;
using Encoder = platform::metal::ComputeCommandEncoder;

// 1 / sqrt(head_dim) in f32, the scale of every attention kernel.
float attention_scale(std::uint32_t head_dim);

// out = a + b over `len` bf16 values. len 0 encodes nothing.
Result<void> encode_add_to(AudioMetalRuntime& runtime, Encoder& encoder, const AudioMetalBuffer& a,
                           const AudioMetalBuffer& b, const AudioMetalBuffer& out, std::uint64_t len);
// y = GELU(x) over `len` bf16 values. len 0 encodes nothing.
Result<void> encode_gelu(AudioMetalRuntime& runtime, Encoder& encoder, const AudioMetalBuffer& x,
                         const AudioMetalBuffer& y, std::uint64_t len);

// LayerNorm of `num_tokens` rows of `feature_dim` bf16 values with bf16 weight and bias.
Result<void> encode_layer_norm(AudioMetalRuntime& runtime, Encoder& encoder, const AudioMetalBuffer& x,
                               const AudioMetalBuffer& weight, const AudioMetalBuffer& bias, const AudioMetalBuffer& y,
                               std::uint64_t num_tokens, std::uint64_t feature_dim, float eps);
// The same, with the unrounded output in `y_f32` (f32) and (mean, variance, rstd) per row in `stats`.
Result<void> encode_layer_norm_debug(AudioMetalRuntime& runtime, Encoder& encoder, const AudioMetalBuffer& x,
                                     const AudioMetalBuffer& weight, const AudioMetalBuffer& bias,
                                     const AudioMetalBuffer& y, const AudioMetalBuffer& y_f32,
                                     const AudioMetalBuffer& stats, std::uint64_t num_tokens,
                                     std::uint64_t feature_dim, float eps);

// Channels-last convolution with bias and zero padding: x [batch][in_h][in_w][in_c], weight
// [out_c][kernel_h][kernel_w][in_c], bias [out_c], y [batch][out_h][out_w][out_c], all bf16.
struct AudioConv2dShape {
  std::uint64_t batch = 0, in_h = 0, in_w = 0, in_c = 0;
  std::uint64_t out_h = 0, out_w = 0, out_c = 0;
  std::uint64_t kernel_h = 0, kernel_w = 0, stride_h = 1, stride_w = 1, pad_h = 0, pad_w = 0;
};
Result<void> encode_conv2d_bias(AudioMetalRuntime& runtime, Encoder& encoder, const AudioMetalBuffer& x,
                                const AudioMetalBuffer& weight, const AudioMetalBuffer& bias,
                                const AudioMetalBuffer& y, const AudioConv2dShape& shape);
// [batch][height][width][channels] to one row per (n, w) of channels * height features.
Result<void> encode_conv_feature_repack(AudioMetalRuntime& runtime, Encoder& encoder, const AudioMetalBuffer& x,
                                        const AudioMetalBuffer& y, std::uint64_t batch, std::uint64_t height,
                                        std::uint64_t width, std::uint64_t channels);

// dst[(dst_row + r) * dst_stride + c] = src[(src_row + r) * src_stride + c] for r < row_count,
// c < cols. row_count 0 encodes nothing at all.
Result<void> encode_copy_rows_bf16(AudioMetalRuntime& runtime, Encoder& encoder, const AudioMetalBuffer& src,
                                   const AudioMetalBuffer& dst, std::uint64_t src_row, std::uint64_t dst_row,
                                   std::uint64_t row_count, std::uint64_t cols, std::uint64_t src_stride,
                                   std::uint64_t dst_stride);

// Attention over rows of n_heads * head_dim bf16 values (head_dim 1 .. 128): every key.
// `placeholder` is bound at index 5 and never read.
Result<void> encode_sdpa(AudioMetalRuntime& runtime, Encoder& encoder, const AudioMetalBuffer& q,
                         const AudioMetalBuffer& k, const AudioMetalBuffer& v, const AudioMetalBuffer& out,
                         const AudioMetalBuffer& placeholder, std::uint64_t n_frames, std::uint64_t n_heads,
                         std::uint64_t head_dim);
// Windowed attention: the windows of `cu_seqlens` (num_chunks + 1 u32 boundaries), each row seeing
// its window's keys up to row + lookahead.
Result<void> encode_sdpa_chunked_lookahead(AudioMetalRuntime& runtime, Encoder& encoder, const AudioMetalBuffer& q,
                                           const AudioMetalBuffer& k, const AudioMetalBuffer& v,
                                           const AudioMetalBuffer& out, const AudioMetalBuffer& cu_seqlens,
                                           std::uint64_t n_frames, std::uint64_t n_heads, std::uint64_t head_dim,
                                           std::uint64_t num_chunks, std::uint64_t lookahead);
// Queries at positions query_start .. against rings of kv_capacity cached key and value rows (logical
// key j in ring row (j + kv_head) % kv_capacity), windows of tokens_per_window positions.
struct AudioSdpaKvCacheShape {
  std::uint64_t total_keys = 0, n_queries = 0, query_start = 0, n_heads = 0, head_dim = 0;
  std::uint64_t lookahead = 0, tokens_per_window = 0, kv_head = 0, kv_capacity = 0;
};
Result<void> encode_sdpa_kv_cache_lookahead(AudioMetalRuntime& runtime, Encoder& encoder, const AudioMetalBuffer& q,
                                            const AudioMetalBuffer& k_ring, const AudioMetalBuffer& v_ring,
                                            const AudioMetalBuffer& out, const AudioSdpaKvCacheShape& shape);

// y[r][c] = bf16(x[r][c] + bias[c]) for m rows of n columns; x f32, bias and y bf16.
Result<void> encode_add_bias_broadcast_f32_to_bf16(AudioMetalRuntime& runtime, Encoder& encoder,
                                                   const AudioMetalBuffer& x, const AudioMetalBuffer& bias,
                                                   const AudioMetalBuffer& y, std::uint64_t m, std::uint64_t n);

// out = x + pe over rows * cols bf16 values, in a command buffer of its own on the process-wide
// audio runtime, submitted without the audio-to-text signal.
Result<void> add_positional_embedding_into(const AudioMetalBuffer& x, const AudioMetalBuffer& pe,
                                           const AudioMetalBuffer& out, std::uint64_t rows, std::uint64_t cols);

// The span copy of a pulse plan (`num_spans` AudioPulseCopySpan records in `plan`), in a command
// buffer labelled `label`, submitted with `signal`. Every span is checked against the buffers it
// reads and writes first. No span: nothing at all.
Result<void> pulse_copy_spans_bf16(std::string_view label, const AudioMetalBuffer& cache_src,
                                   const AudioMetalBuffer& fresh_src, const AudioMetalBuffer& dst,
                                   const AudioMetalBuffer& plan, std::uint64_t num_spans,
                                   std::uint64_t max_rows_per_span, std::uint64_t cols, bool signal);

}  // namespace vorel_metal::audio_metal::kernels
