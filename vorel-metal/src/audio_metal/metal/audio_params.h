// Parameter records of the audio kernels (audio_layer.metal.cpp), shared with their host encoders:
// u32 fields (f32 where marked) in the order the kernels read them, bound with set_bytes.
#pragma once

#include <cstdint>
#include <type_traits>

namespace vorel_metal::audio_metal::metal {

struct AudioUnaryParams {
  uint32_t len;
};

struct AudioPulseCopyParams {
  uint32_t num_spans;
  uint32_t max_rows_per_span;
  uint32_t cols;
};

// One span of a pulse copy plan, 32 bytes, an array in a buffer.
struct AudioPulseCopySpan {
  uint32_t src_kind;  // 0: cache source, anything else: fresh source
  uint32_t src_row;
  uint32_t dst_row;
  uint32_t row_count;
  uint32_t src_stride;
  uint32_t dst_stride;
  uint32_t reserved0;
  uint32_t reserved1;
};

struct AudioCopyRowsParams {
  uint32_t src_row;
  uint32_t dst_row;
  uint32_t row_count;
  uint32_t cols;
  uint32_t src_stride;
  uint32_t dst_stride;
};

struct AudioLayerNormParams {
  uint32_t num_tokens;
  uint32_t feature_dim;
  float eps;
};

struct AudioGemmParams {
  uint32_t m;
  uint32_t n;
  uint32_t k;  // 0 where unused
};

struct AudioNhwcRepackParams {
  uint32_t batch;
  uint32_t height;
  uint32_t width;
  uint32_t channels;
};

struct AudioConv2dParams {
  uint32_t batch;
  uint32_t in_h;
  uint32_t in_w;
  uint32_t in_c;
  uint32_t out_h;
  uint32_t out_w;
  uint32_t out_c;
  uint32_t kernel_h;
  uint32_t kernel_w;
  uint32_t stride_h;
  uint32_t stride_w;
  uint32_t pad_h;
  uint32_t pad_w;
};

struct AudioSdpaParams {
  uint32_t n_frames;
  uint32_t n_heads;
  uint32_t head_dim;
  uint32_t mask_stride;
  uint32_t has_mask;
  float scale;
};

struct AudioSdpaSlicedParams {
  uint32_t n_frames;
  uint32_t n_heads;
  uint32_t head_dim;
  uint32_t num_chunks;
  uint32_t lookahead;
  float scale;
};

struct AudioSdpaKvCacheParams {
  uint32_t total_keys;
  uint32_t n_queries;
  uint32_t query_start;
  uint32_t n_heads;
  uint32_t head_dim;
  uint32_t lookahead;
  uint32_t tokens_per_window;
  float scale;
  uint32_t kv_head;
  uint32_t kv_capacity;
};

// Staging of bf16 activation rows for the staged TQ4 products: `rows` rows of `n_k` values, in
// columns of `nr1` rows (a multiple of 8).
struct AudioStageParams {
  uint32_t rows;
  uint32_t n_k;
  uint32_t nr1;
};

// What a staged TQ4 product writes: bf16(product + bias); then GELU of that; or a residual row plus it.
enum AudioMmEpilogue : uint32_t { kAudioMmBias = 0, kAudioMmBiasGelu = 1, kAudioMmBiasResidual = 2 };

// A staged TQ4 product: n_r1 activation rows of n_k values times n_r0 weight rows of blocks_per_row
// blocks, with an AudioMmEpilogue.
struct AudioStagedMmParams {
  uint32_t n_k;
  uint32_t n_r0;
  uint32_t n_r1;
  uint32_t blocks_per_row;
  uint32_t epilogue;
};

static_assert(sizeof(AudioPulseCopySpan) == 32);
static_assert(sizeof(AudioConv2dParams) == 52 && sizeof(AudioSdpaKvCacheParams) == 40);
static_assert(std::is_trivially_copyable_v<AudioConv2dParams> && std::is_trivially_copyable_v<AudioSdpaKvCacheParams>);

// Largest head_dim of the attention kernels: one thread per dimension in a group of 128.
inline constexpr uint32_t kAudioAttentionThreads = 128;

// Weight rows of one threadgroup of the staged TQ4 products.
inline constexpr uint32_t kAudioStagedMmRows = 16;

}  // namespace vorel_metal::audio_metal::metal
