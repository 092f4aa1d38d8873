// Dense hot-weight copies of TQ4 weights: the weight window dequantised once on the GPU into fp16
// cells, or int8 cells with per-row fp16 scales (layout in tq_projection_dense.metal.cpp), and the
// matrix projections of pre-rotated activations against them.
//
// A copy is built inside the recording that first needs it and published in the weight's slot by
// a completed handler of that recording's command buffer, so no other recording can read a copy
// whose prepack has not run. Until then the building thread reuses its copy within the same
// recording; another thread that asks meanwhile builds its own, and the first copy published is
// the one every later request gets. A slot holds the window it was built for: a request for
// another window is an error, never the other window's copy.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "vorel-core/src/result.h"
#include "vorel-metal/src/model/tq1s_metal/buffers.h"
#include "vorel-metal/src/model/tq1s_metal/recording.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"

namespace vorel_metal::model::tq1s_metal {

using buffers::MetalBufferHandle;
using buffers::Tq1sMetalTensorBuffers;
using recording::Tq1sCommandBufferRecording;
using runtime::Tq1sProjectionLayout;
using vorel_core::Result;

// The fp16 copy of the layout's window of a TQ4 weight.
Result<MetalBufferHandle> materialize_tq4_dense_half_prerot_buffer(Tq1sCommandBufferRecording& recording,
                                                                   const Tq1sMetalTensorBuffers& weight,
                                                                   const Tq1sProjectionLayout& layout);
// The int8 copy: (codes, row scales).
Result<std::pair<MetalBufferHandle, MetalBufferHandle>> materialize_tq4_dense_int8_prerot_buffers(
    Tq1sCommandBufferRecording& recording, const Tq1sMetalTensorBuffers& weight, const Tq1sProjectionLayout& layout);

// Rotated input [batch_rows][in_dim] times a copy of the window, output [batch_rows][out_rows].
Result<void> encode_project_hidden_dense_half_mul_mm_prerot_dispatch_from_buffer_to_buffer(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& copy, const MetalBufferHandle& input,
    const Tq1sProjectionLayout& layout, const MetalBufferHandle& output);
Result<void> encode_project_hidden_dense_int8_mul_mm_prerot_dispatch_from_buffer_to_buffer(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& codes, const MetalBufferHandle& row_scales,
    const MetalBufferHandle& input, const Tq1sProjectionLayout& layout, const MetalBufferHandle& output);

// Materialise, then project.
Result<void> encode_project_hidden_dense_half_prerot_dispatch_from_buffer_to_buffer(
    Tq1sCommandBufferRecording& recording, const Tq1sMetalTensorBuffers& weight, const MetalBufferHandle& input,
    const Tq1sProjectionLayout& layout, const MetalBufferHandle& output);
Result<void> encode_project_hidden_dense_int8_prerot_dispatch_from_buffer_to_buffer(
    Tq1sCommandBufferRecording& recording, const Tq1sMetalTensorBuffers& weight, const MetalBufferHandle& input,
    const Tq1sProjectionLayout& layout, const MetalBufferHandle& output);

// Materialise weight0, then weight1, then project each; every step only after the previous succeeded.
Result<void> encode_project_hidden_pair_dense_half_prerot_dispatch_from_buffer_to_buffers(
    Tq1sCommandBufferRecording& recording, const Tq1sMetalTensorBuffers& weight0,
    const Tq1sMetalTensorBuffers& weight1, const MetalBufferHandle& input, const Tq1sProjectionLayout& layout,
    const MetalBufferHandle& output0, const MetalBufferHandle& output1);
Result<void> encode_project_hidden_pair_dense_int8_prerot_dispatch_from_buffer_to_buffers(
    Tq1sCommandBufferRecording& recording, const Tq1sMetalTensorBuffers& weight0,
    const Tq1sMetalTensorBuffers& weight1, const MetalBufferHandle& input, const Tq1sProjectionLayout& layout,
    const MetalBufferHandle& output0, const MetalBufferHandle& output1);

}  // namespace vorel_metal::model::tq1s_metal
