// Parameter records shared by the text kernels and their host encoders: sequences of u32 / f32
// fields in the order the kernels read them.
#pragma once

#include <cstdint>
#include <type_traits>

namespace vorel_metal::model::metal {

// --- Row decoders, row and tile projections, LM-head argmax, argmax of logits rows ---

// Row decoders (tqF_1s_rows, tq4_1s_rows_packed).
struct Tq1sRowsParams {
  uint32_t blocks_per_row;
  uint32_t qbytes;
};

// Row and tile projections (matvec, matmul, tile2, tile_wide and their paired forms, the fused
// tile_wide argmax): weight rows start_row .. start_row + out_rows - 1.
struct Tq1sProjectParams {
  uint32_t blocks_per_row;
  uint32_t qbytes;
  uint32_t start_row;
  uint32_t out_rows;
};

// tq1s_rotate_hidden.
struct Tq1sRotateHiddenParams {
  uint32_t blocks_per_row;
};

// tq1s_masked_argmax_row: the row starts at element row_offset * row_len.
struct Tq1sMaskedArgmaxParams {
  uint32_t row_len;
  uint32_t row_offset;
  uint32_t banned_count;
  uint32_t allow_count;
};

// tq1s_argmax_rows.
struct Tq1sArgmaxRowsParams {
  uint32_t row_len;
  uint32_t rows;
};

static_assert(sizeof(Tq1sRowsParams) == 8 && std::is_trivially_copyable_v<Tq1sRowsParams>);
static_assert(sizeof(Tq1sProjectParams) == 16 && std::is_trivially_copyable_v<Tq1sProjectParams>);
static_assert(sizeof(Tq1sRotateHiddenParams) == 4 && std::is_trivially_copyable_v<Tq1sRotateHiddenParams>);
static_assert(sizeof(Tq1sMaskedArgmaxParams) == 16 && std::is_trivially_copyable_v<Tq1sMaskedArgmaxParams>);
static_assert(sizeof(Tq1sArgmaxRowsParams) == 8 && std::is_trivially_copyable_v<Tq1sArgmaxRowsParams>);

// --- end of the row / tile projection group ---

// --- Matrix projections: f32 activations times TQ3 / TQ4 / TQ8 weights in 64-row tiles ---

// Every matrix kernel of tq_projection_mul_mm*.metal.cpp: weight rows start_row .. start_row +
// n_r0 - 1 against n_r1 activation rows of n_k values.
struct Tq1sMulMmParams {
  uint32_t n_k;             // reduction length, blocks_per_row * 32
  uint32_t n_r0;            // out_rows
  uint32_t n_r1;            // activation rows
  uint32_t start_row;       // first weight row
  uint32_t blocks_per_row;
  uint32_t qbytes;          // code bytes per block: 12, 16 or 32
};
static_assert(sizeof(Tq1sMulMmParams) == 24 && std::is_trivially_copyable_v<Tq1sMulMmParams>);

// --- end of the matrix projections ---

// --- Quantised activations: TQ6 activation quantisers and QA projections ---

// Plain and SiLU-multiply TQ6 activation quantisers.
struct Tq1sActivationQuantParams {
  uint32_t blocks_per_row;  // width / 32
};

// RMS normalisation fused with the TQ6 quantiser (f32 rows).
struct Tq1sFusedRmsNormQuantParams {
  uint32_t blocks_per_row;
  float eps;
};

// As above; rows below `bf16_rows` are read from the bf16 buffer, the others from the f32 one.
struct Tq1sFusedBf16PrefixRmsNormQuantParams {
  uint32_t blocks_per_row;
  float eps;
  uint32_t bf16_rows;
};

// QA projections: TQ6 weights times TQ6-quantised activations.
struct Tq1sQuantMmParams {
  uint32_t n_k;             // blocks_per_row * 32 (not read by the kernels)
  uint32_t n_r0;            // out_rows
  uint32_t n_r1;            // activation rows (1 for the one-row kernels)
  uint32_t start_row;       // first weight row
  uint32_t blocks_per_row;
  uint32_t w_qbytes;        // 24
  uint32_t a_qbytes;        // 24
};

// One-row QA projections of up to three weights of one input width in one grid: output rows
// [0, rows[0]) of weight 0, then those of weight 1 and 2; weight k's output r is its row
// start_row[k] + r. With add_to_first, weight 0's outputs are added to the addend.
struct Tq1sQuantMatvecGroupParams {
  uint32_t blocks_per_row;
  uint32_t weights;  // 1..3
  uint32_t rows[3];
  uint32_t start_row[3];
  uint32_t add_to_first;
};

static_assert(sizeof(Tq1sActivationQuantParams) == 4);
static_assert(sizeof(Tq1sFusedRmsNormQuantParams) == 8);
static_assert(sizeof(Tq1sFusedBf16PrefixRmsNormQuantParams) == 12);
static_assert(sizeof(Tq1sQuantMmParams) == 28);
static_assert(std::is_trivially_copyable_v<Tq1sQuantMmParams>);
static_assert(sizeof(Tq1sQuantMatvecGroupParams) == 36);

// --- end of quantised activations ---

// --- Normalisation and rotary stages of the decoder layer ---

// RMSNorm of heads (and of whole rows when head_dim = out_rows), the q/k pair forms, the residual
// add with norm. One threadgroup per (row, head).
struct Tq1sRmsNormParams {
  uint32_t out_rows;  // row width
  uint32_t head_dim;
  float eps;
};

// Residual add with norm whose skip rows below `bf16_rows` are bf16.
struct Tq1sBf16PrefixRmsNormParams {
  uint32_t out_rows;
  uint32_t head_dim;
  float eps;
  uint32_t bf16_rows;
};

// tq1s_apply_rotary_pos_emb: tokens input_token_offset .. (rows of the input) rotated into rows
// output_token_offset .. of the output, with table row t for batch token t.
struct Tq1sRotaryParams {
  uint32_t input_token_offset;
  uint32_t output_token_offset;
  uint32_t token_count;
  uint32_t total_hidden_size;
  uint32_t head_dim;
};

static_assert(sizeof(Tq1sRmsNormParams) == 12 && std::is_trivially_copyable_v<Tq1sRmsNormParams>);
static_assert(sizeof(Tq1sBf16PrefixRmsNormParams) == 16 && std::is_trivially_copyable_v<Tq1sBf16PrefixRmsNormParams>);
static_assert(sizeof(Tq1sRotaryParams) == 20 && std::is_trivially_copyable_v<Tq1sRotaryParams>);

// --- end of the normalisation and rotary stages ---

// --- Utility kernels (copy, fill, cast, add, bf16 rounding) ---

struct Tq1sUnaryParams {
  uint32_t len;  // number of elements
};
static_assert(sizeof(Tq1sUnaryParams) == 4 && std::is_trivially_copyable_v<Tq1sUnaryParams>);

struct Tq1sFillU32Params {
  uint32_t len;
  uint32_t bits;  // the 32-bit pattern to store
};
static_assert(sizeof(Tq1sFillU32Params) == 8 && std::is_trivially_copyable_v<Tq1sFillU32Params>);

// --- end of the utility kernels ---

// --- Quantised KV cache stores (K8 keys, V4 values) ---

// Token t of the input rows (row input_token_offset + t, kv_hidden_size f32 each) goes to slot
// cache_token_offset + t of lane lane_idx.
struct Tq1sKvCacheStoreParams {
  uint32_t lane_idx;
  uint32_t lane_count;
  uint32_t cache_token_offset;
  uint32_t input_token_offset;
  uint32_t token_count;
  uint32_t lane_capacity;
  uint32_t num_kv_heads;
  uint32_t kv_hidden_size;  // num_kv_heads * head_dim
  uint32_t head_dim;
};
static_assert(sizeof(Tq1sKvCacheStoreParams) == 36 && std::is_trivially_copyable_v<Tq1sKvCacheStoreParams>);

// --- end of the KV cache stores ---

// --- Attention over the quantised cache ---

// Roped-cache sequence attention (also read by the cache expansions of tq_kv_cache): query heads,
// cache geometry and the range-mask fields; scale = 1 / sqrt(head_dim).
struct Tq1sRopedCacheSequenceAttentionParams {
  uint32_t num_heads;
  uint32_t num_kv_heads;
  uint32_t head_dim;
  uint32_t query_len;
  uint32_t key_len;
  uint32_t mask_stride;
  uint32_t has_mask;
  uint32_t lane_idx;
  uint32_t lane_count;
  uint32_t lane_capacity;
  uint32_t range_query_start;
  uint32_t range_visible_count;
  uint32_t skip_k_rope;
  float scale;
};
static_assert(sizeof(Tq1sRopedCacheSequenceAttentionParams) == 56 &&
              std::is_trivially_copyable_v<Tq1sRopedCacheSequenceAttentionParams>);

// Plain sequence attention over keys and values already phased; mask_stride = key_len.
struct Tq1sSequenceAttentionParams {
  uint32_t num_heads;
  uint32_t num_kv_heads;
  uint32_t head_dim;
  uint32_t query_len;
  uint32_t key_len;
  uint32_t mask_stride;
  uint32_t has_mask;
  float scale;
};
static_assert(sizeof(Tq1sSequenceAttentionParams) == 32 && std::is_trivially_copyable_v<Tq1sSequenceAttentionParams>);

// Attention over KV ranges (Tq1sKvRange: physical_start, length, logical_start, in their own buffer);
// query row r has logical position query_logical_start + r, the mask is keyed by logical position.
struct Tq1sRopedCacheSequenceAttentionRangesParams {
  uint32_t num_heads;
  uint32_t num_kv_heads;
  uint32_t head_dim;
  uint32_t query_len;
  uint32_t num_ranges;
  uint32_t mask_stride;
  uint32_t has_mask;
  uint32_t lane_idx;
  uint32_t lane_count;
  uint32_t lane_capacity;
  uint32_t query_logical_start;
  uint32_t skip_k_rope;
  float scale;
};
static_assert(sizeof(Tq1sRopedCacheSequenceAttentionRangesParams) == 52 &&
              std::is_trivially_copyable_v<Tq1sRopedCacheSequenceAttentionRangesParams>);

// --- end of the attention records ---

// --- Range attention masks ---

// Query row r has position query_start + r; the staged (start, end) u32 pairs follow in their own buffer.
struct Tq1sRangeMaskParams {
  uint32_t query_start;
  uint32_t query_len;
  uint32_t key_len;
  uint32_t visible_count;
};
static_assert(sizeof(Tq1sRangeMaskParams) == 16 && std::is_trivially_copyable_v<Tq1sRangeMaskParams>);

// --- end of the range attention masks ---

// --- Audio attention capture ---

// Frontier digest and contiguous row mass of query row 0 over slots audio_start .. audio_end - 1;
// scale = 1 / sqrt(head_dim).
struct Tq1sAttentionFrontierSummaryParams {
  uint32_t num_heads;
  uint32_t num_kv_heads;
  uint32_t head_dim;
  uint32_t key_len;
  uint32_t lane_idx;
  uint32_t lane_count;
  uint32_t lane_capacity;
  uint32_t audio_start;
  uint32_t audio_end;
  uint32_t right_edge_tokens;
  uint32_t skip_k_rope;
  float scale;
};
static_assert(sizeof(Tq1sAttentionFrontierSummaryParams) == 48 &&
              std::is_trivially_copyable_v<Tq1sAttentionFrontierSummaryParams>);

// Row mass over the two audio ring halves, audio_a's slots then audio_b's.
struct Tq1sAttentionAudioRowMassRangesParams {
  uint32_t num_heads;
  uint32_t num_kv_heads;
  uint32_t head_dim;
  uint32_t key_len;
  uint32_t lane_idx;
  uint32_t lane_count;
  uint32_t lane_capacity;
  uint32_t audio_a_physical_start;
  uint32_t audio_a_length;
  uint32_t audio_b_physical_start;
  uint32_t audio_b_length;
  uint32_t total_audio_len;
  uint32_t skip_k_rope;
  float scale;
};
static_assert(sizeof(Tq1sAttentionAudioRowMassRangesParams) == 56 &&
              std::is_trivially_copyable_v<Tq1sAttentionAudioRowMassRangesParams>);

// --- end of the audio attention capture ---

}  // namespace vorel_metal::model::metal
