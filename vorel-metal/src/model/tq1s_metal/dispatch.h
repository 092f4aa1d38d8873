// Projection-side encoders of the text decoder's ends: rotation of activation rows into the
// weights' domain, the embedding-row gather and the fused one-row TQ6 LM head with argmax. Each
// checks its shape and every buffer it binds first and encodes nothing when a check fails; none
// commits or waits.
#pragma once

#include <cstdint>
#include <span>

#include "vorel-core/src/result.h"
#include "vorel-core/src/text/turboquant.h"
#include "vorel-metal/src/model/tq1s_metal/buffers.h"
#include "vorel-metal/src/model/tq1s_metal/recording.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"

namespace vorel_metal::model::tq1s_metal::dispatch {

using buffers::MetalBufferHandle;
using buffers::Tq1sMetalTensorBuffers;
using recording::Tq1sCommandBufferRecording;
using runtime::Tq1sProjectionLayout;
using vorel_core::Result;
using vorel_core::text::turboquant::TurboQuantWeightFormat;

// Every 32-value block of `batch_rows` rows of `hidden_dim` f32 rotated into the weights' domain
// (tq1s_rotate_hidden); input and output may be the same buffer.
Result<void> encode_rotate_hidden_to_buffer(Tq1sCommandBufferRecording& recording, const MetalBufferHandle& input,
                                            const MetalBufferHandle& output, std::uint64_t batch_rows,
                                            std::uint64_t hidden_dim);

// The rows kernel a gather of `format` uses: "tq4_1s_rows_packed" for a TQ4 weight held as packed
// blocks, whatever the packed switch says now (the form was fixed when the weight was loaded).
std::string_view decode_rows_kernel(TurboQuantWeightFormat format, const Tq1sMetalTensorBuffers& weight);

// Decodes weight rows ids[0..n) (un-rotated, blocks_per_row * 32 f32 each) into `output` from
// element `output_offset` on. The ids are staged into a transient buffer of slot rows_ids after
// each was checked to lie in [0, weight_rows); the weight's buffers must hold weight_rows rows. An
// empty id list encodes nothing.
Result<void> encode_decode_rows_i32_to_buffer_offset(Tq1sCommandBufferRecording& recording,
                                                     TurboQuantWeightFormat format,
                                                     const Tq1sMetalTensorBuffers& weight, std::uint64_t weight_rows,
                                                     std::span<const std::int32_t> ids,
                                                     const MetalBufferHandle& output, std::uint64_t output_offset,
                                                     std::uint64_t blocks_per_row);

// The one-row TQ6 LM head: the index (i32, element 0 of `result`) of the largest logit of weight
// rows start_row .. start_row + out_rows - 1 against the rotated row `hidden`, lowest row on ties,
// without writing the logits. Two dispatches: tq6_1s_matmul_prerot_tile_wide_argmax, then
// tq1s_argmax_pairs_reduce.
Result<void> encode_tq6_fused_tile_wide_argmax_dispatch(Tq1sCommandBufferRecording& recording,
                                                        const MetalBufferHandle& hidden,
                                                        const Tq1sProjectionLayout& layout,
                                                        TurboQuantWeightFormat format,
                                                        const Tq1sMetalTensorBuffers& weight,
                                                        const MetalBufferHandle& result);

}  // namespace vorel_metal::model::tq1s_metal::dispatch
