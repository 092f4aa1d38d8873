// Encoders of the per-row stages between a decoder layer's projections: RMSNorm of whole rows or of
// heads (the slice form reads and writes at byte offsets, for the model's final norm), the q/k
// head-norm pair with or without the query rotary phase, the query-only norm with rotary phase, the
// rotary phase alone, and the residual add fused with the post-attention RMSNorm (f32 skip, or a
// bf16 skip prefix followed by f32 rows).
//
// All buffers are f32 rows unless bf16 is named. Each encoder checks shapes, 32-bit record fields,
// grid sizes and every buffer it binds first and encodes nothing when a check fails; no rows (or
// no width) encodes nothing. The plain RMSNorm and the residual norm offer their output to the f32
// output trace. The rotary tables hold `head_dim` values per batch token (row t for token t).
// Norm-and-rotary outputs must not alias their inputs.
#pragma once

#include <cstdint>

#include "vorel-core/src/result.h"
#include "vorel-metal/src/model/tq1s_metal/buffers.h"
#include "vorel-metal/src/model/tq1s_metal/recording.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"

namespace vorel_metal::model::tq1s_metal {

using buffers::MetalBufferHandle;
using recording::Tq1sCommandBufferRecording;
using runtime::Tq1sRotaryStageLayout;
using vorel_core::Result;

// Each head of `head_dim` values of `rows` rows of `row_width` normalised with the `head_dim`
// weights (tq1s_rms_norm_heads_to); head_dim = row_width normalises whole rows.
Result<void> encode_rms_norm_stage_to_buffer_with_buffer_weight(Tq1sCommandBufferRecording& recording,
                                                                const MetalBufferHandle& input,
                                                                const MetalBufferHandle& output,
                                                                const MetalBufferHandle& weight, std::uint64_t rows,
                                                                float eps, std::uint64_t row_width,
                                                                std::uint64_t head_dim);

// As above with the rows read from byte `input_offset` of the input and written from byte
// `output_offset` of the output; no output trace.
Result<void> encode_rms_norm_stage_to_buffer_with_buffer_weight_slice(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& input, std::uint64_t input_offset,
    const MetalBufferHandle& output, std::uint64_t output_offset, const MetalBufferHandle& weight, std::uint64_t rows,
    float eps, std::uint64_t row_width, std::uint64_t head_dim);

// Query heads and key heads of the same rows normalised in one dispatch (tq1s_rms_norm_qk_pair_to).
Result<void> encode_qk_norm_pair_stage_to_buffers_with_buffer_weights(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& q_input, const MetalBufferHandle& q_output,
    const MetalBufferHandle& q_weight, std::uint64_t q_rows, std::uint64_t q_row_width, float q_eps, float k_eps,
    const MetalBufferHandle& k_input, const MetalBufferHandle& k_output, const MetalBufferHandle& k_weight,
    std::uint64_t k_rows, std::uint64_t k_row_width, std::uint64_t head_dim);

// As the pair, the query heads also given the rotary phase of `cos` / `sin`
// (tq1s_rms_norm_qk_pair_q_rope_to).
Result<void> encode_qk_norm_pair_q_rope_stage_to_buffers_with_buffer_weights(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& q_input, const MetalBufferHandle& q_output,
    const MetalBufferHandle& q_weight, std::uint64_t q_rows, std::uint64_t q_row_width, float q_eps, float k_eps,
    const MetalBufferHandle& k_input, const MetalBufferHandle& k_output, const MetalBufferHandle& k_weight,
    std::uint64_t k_rows, std::uint64_t k_row_width, std::uint64_t head_dim, const MetalBufferHandle& cos,
    const MetalBufferHandle& sin);

// The query side of the previous stage alone (tq1s_rms_norm_q_only_q_rope_to).
Result<void> encode_q_only_norm_q_rope_stage_to_buffer_with_buffer_weight(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& q_input, const MetalBufferHandle& q_output,
    const MetalBufferHandle& q_weight, std::uint64_t q_rows, float q_eps, std::uint64_t q_row_width,
    std::uint64_t head_dim, const MetalBufferHandle& cos, const MetalBufferHandle& sin);

// Rows input_token_offset .. of the input, rotary-phased into rows output_token_offset .. of the
// output (tq1s_apply_rotary_pos_emb).
Result<void> encode_apply_rotary_pos_emb_stage_to_buffer_with_buffer_tables(Tq1sCommandBufferRecording& recording,
                                                                           const MetalBufferHandle& input,
                                                                           const MetalBufferHandle& output,
                                                                           const Tq1sRotaryStageLayout& layout,
                                                                           const MetalBufferHandle& cos,
                                                                           const MetalBufferHandle& sin);

// residual += skip, then output = RMSNorm(residual) per row (tq1s_add_residual_rms_norm_heads_to).
Result<void> encode_add_residual_post_attention_norm_stage_to_buffer_with_buffer_weight(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& residual, const MetalBufferHandle& skip,
    const MetalBufferHandle& output, const MetalBufferHandle& weight, std::uint64_t rows, std::uint64_t row_width,
    float eps);

// As above; the skip of rows below `bf16_rows` is bf16, read from element `bf16_offset` of
// `bf16_skip` on, the others f32 from `f32_skip` at their absolute row
// (tq1s_add_residual_rms_norm_bf16_prefix_f32_suffix_to).
Result<void> encode_add_residual_post_attention_norm_bf16_prefix_f32_suffix_to_buffer_with_buffer_weight(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& residual, const MetalBufferHandle& bf16_skip,
    std::uint64_t bf16_offset, std::uint64_t bf16_rows, const MetalBufferHandle& f32_skip,
    const MetalBufferHandle& output, const MetalBufferHandle& weight, float eps, std::uint64_t rows,
    std::uint64_t row_width);

}  // namespace vorel_metal::model::tq1s_metal
