// Projection-side encoders of the text decoder's ends: rotation of activation rows into the
// weights' domain, the embedding-row gather and the fused one-row TQ6 LM head with argmax. Each
// checks its shape and every buffer it binds first and encodes nothing when a check fails; none
// commits or waits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vorel-core/src/result.h"
#include "vorel-core/src/text/turboquant.h"
#include "vorel-metal/src/model/metal/tq_params.h"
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
using metal::Tq1sMulMmParams;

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

// ---- Projection dispatch ----
//
// One request (a window of a TurboQuant weight applied to f32 activation rows) becomes kernel
// dispatches on the recording's live encoder: checks of the shape and of every bound buffer, the
// rotation of an un-rotated input, the kernel choice by format, row count, width, the weight's
// optional buffers and the switches, the parameter record, the projection-dispatch trace and the
// dispatch. A failed check encodes nothing of its route; a rotation or a first single dispatch
// encoded earlier in the same request stays in the recording.

// The switches a projection request reads, taken once at its start, so that every test and name
// choice of one request sees the same values (a pulse pair is resolved against
// CURRENT_CAPTURE_PULSE once).
struct ProjectionSwitches {
  bool force_no_mul_mm = false;        // STRICT_METAL_FORCE_NO_MUL_MM
  bool force_no_tile2 = false;         // STRICT_METAL_FORCE_NO_TILE2
  bool fusedrot_nr1_16 = true;         // STRICT_METAL_ENABLE_TQ8_FUSEDROT_NR1_16
  bool mul_mm2_nr1_16 = true;          // STRICT_METAL_ENABLE_MUL_MM2_NR1_16
  bool mul_mm2_nr1_32 = false;         // STRICT_METAL_ENABLE_MUL_MM2_NR1_32
  bool fp16_scale_tq1s = true;         // STRICT_METAL_ENABLE_FP16_SCALE_TQ1S_MUL_MM
  bool fp16_scale_tq8 = true;          // STRICT_METAL_ENABLE_FP16_SCALE_TQ8_MUL_MM
  bool fp16_scale_mm2 = false;         // STRICT_METAL_ENABLE_FP16_SCALE_TQ8_MUL_MM2
  bool packed = false;                 // STRICT_METAL_ENABLE_PACKED_TQ1S_MUL_MM
  bool fp16_acc = true;                // GENERIC_TQ1S_MUL_MM_FP16_ACC_ENABLED
  bool nr1_64 = true;                  // GENERIC_TQ1S_MUL_MM_NR1_64_ENABLED
  bool tq4_nr1_64_fp16acc = false;     // STRICT_METAL_ENABLE_TQ4_NR1_64_FP16ACC (+ pulse)
  bool force_tq4_nr1_16 = false;       // STRICT_METAL_FORCE_TQ4_MUL_MM_NR1_16 (+ pulse)
  bool nr1_16_fp16_acc = false;        // STRICT_METAL_ENABLE_NR1_16_FP16_ACC
  bool nr1_64_diag = false;            // NR1_64_DIAG
  bool ablate_skip_mma = false;        // STRICT_METAL_TQ4_MATMUL_ABLATE_SKIP_MMA (+ pulse)
  bool ablate_fake_a_stage = false;    // STRICT_METAL_TQ4_MATMUL_ABLATE_FAKE_A_STAGE (+ pulse)
  bool ablate_fake_b_stage = false;    // STRICT_METAL_TQ4_MATMUL_ABLATE_FAKE_B_STAGE (+ pulse)
  bool half_dequant = false;           // STRICT_METAL_ENABLE_TQ4_HALF_DEQUANT (+ pulse)
  bool fake_dequant = false;           // STRICT_METAL_FAKE_TQ4_MATMUL_DEQUANT (+ pulse)
  bool fp4_sim = false;                // STRICT_METAL_SIMULATE_FP4_WEIGHT_DECODE (+ pulse)
  bool pipelined = false;              // STRICT_METAL_ENABLE_MM_PREROT_PIPELINED

  // The values now.
  static ProjectionSwitches current();
};

// The simdgroup-matrix tile: weight rows x activation rows.
enum class MulMmPrerotVariant { Nr64, Nr128x2, Nr64Nr1_16, Nr64Nr1_64 };

// What one route dispatches: kernel, trace kind, grid, threads, threadgroup memory at index 0 (0: none).
struct ProjectionLaunch {
  std::string kernel;
  std::string_view kind;
  platform::metal::Size grid;
  std::uint64_t threads = 32;
  std::uint64_t threadgroup_memory = 0;
};

// Trace, pipeline, threadgroup memory (index 0, when not 0), bindings from index 0, dispatch. The
// pipeline is fetched first, so a missing kernel encodes nothing.
Result<void> encode_projection_launch(Tq1sCommandBufferRecording& recording, TurboQuantWeightFormat format,
                                      const Tq1sProjectionLayout& layout, const ProjectionLaunch& launch,
                                      std::span<const runtime::MetalBufferBinding> bindings);

// Kernel-name functions (no name for TQ6 or for a form the format lacks).
std::optional<std::string> mul_mm_prerot_function_name(TurboQuantWeightFormat format, bool fp16_acc);
std::optional<std::string> mul_mm_prerot_x2_function_name(TurboQuantWeightFormat format);
std::optional<std::string> mul_mm_prerot_nr1_16_function_name(TurboQuantWeightFormat format);
std::optional<std::string> mul_mm_prerot_nr1_64_function_name(TurboQuantWeightFormat format, bool tq4_fp16_acc);
std::optional<std::string> packed_matvec_prerot_function_name(TurboQuantWeightFormat format);
std::optional<std::string> packed_mul_mm_prerot_function_name(TurboQuantWeightFormat format,
                                                              MulMmPrerotVariant variant);
std::optional<std::string> mul_mm2_prerot_function_name(TurboQuantWeightFormat format);
std::optional<std::string> mul_mm2_prerot_nr1_16_function_name(TurboQuantWeightFormat format);
std::optional<std::string> fp16_scale_mul_mm2_prerot_nr1_16_function_name(TurboQuantWeightFormat format);
std::optional<std::string> mul_mm_fusedrot_nr1_16_function_name(TurboQuantWeightFormat format);
std::optional<std::string> mul_mm2_fusedrot_nr1_16_function_name(TurboQuantWeightFormat format);
std::optional<std::string> fp16_scale_mul_mm2_fusedrot_nr1_16_function_name(TurboQuantWeightFormat format);
std::optional<std::string> matmul_prerot_tile2_function_name(TurboQuantWeightFormat format);
std::optional<std::string> matmul2_prerot_tile2_function_name(TurboQuantWeightFormat format);

// TQ4 or TQ8, STRICT_METAL_FORCE_NO_MUL_MM off, 2 <= batch_rows <= 16, in_dim a multiple of 32 and
// STRICT_METAL_ENABLE_TQ8_FUSEDROT_NR1_16 on.
bool tq8_fusedrot_nr1_16_is_applicable(TurboQuantWeightFormat format, std::uint64_t batch_rows, std::uint64_t in_dim,
                                       const ProjectionSwitches& switches);
// Whether the 64-row activation tile applies. While GENERIC_TQ1S_MUL_MM_NR1_64_ENABLED is on, every
// call records its shape; a shape first seen with NR1_64_DIAG on is logged once per process.
bool mul_mm_nr1_large_is_applicable(TurboQuantWeightFormat format, const Tq1sProjectionLayout& layout,
                                    const ProjectionSwitches& switches);

// The simdgroup-matrix route's choice for a weight with (or without) scale_halves and packed
// blocks: variant, kernel, kind, grid, threads and threadgroup memory. Errors: the route's checks.
struct MulMmChoice {
  MulMmPrerotVariant variant;
  ProjectionLaunch launch;
  enum class Scales { Split, Halves, Packed } scales = Scales::Split;
};
Result<MulMmChoice> mul_mm_prerot_choice(TurboQuantWeightFormat format, const Tq1sProjectionLayout& layout,
                                         bool has_scale_halves, bool has_packed, const ProjectionSwitches& switches);

// The 24-byte record in a parameter buffer of the recording's slot mul_mm_params.
Result<MetalBufferHandle> new_mul_mm_params_buffer(Tq1sCommandBufferRecording& recording,
                                                   const Tq1sMulMmParams& record);
// The record of a layout with every field narrowed to 32 bits; start_row replaced by `start_row`.
Result<Tq1sMulMmParams> mul_mm_params(const Tq1sProjectionLayout& layout, std::uint64_t start_row,
                                      std::string_view label);

// Un-rotated input [batch_rows][in_dim] times the weight window, output [batch_rows][out_rows].
Result<void> encode_project_hidden_dispatch_from_buffer_to_buffer(Tq1sCommandBufferRecording& recording,
                                                                  TurboQuantWeightFormat format,
                                                                  const Tq1sMetalTensorBuffers& weight,
                                                                  const MetalBufferHandle& input,
                                                                  const Tq1sProjectionLayout& layout,
                                                                  const MetalBufferHandle& output);
// Two weights of the given format and the layout's shape against one un-rotated input.
Result<void> encode_project_hidden_pair_dispatch_from_buffer_to_buffers(
    Tq1sCommandBufferRecording& recording, TurboQuantWeightFormat format, const Tq1sMetalTensorBuffers& weight0,
    const Tq1sMetalTensorBuffers& weight1, const MetalBufferHandle& input, const Tq1sProjectionLayout& layout,
    const MetalBufferHandle& output0, const MetalBufferHandle& output1);
// The same from a rotated input.
Result<void> encode_project_hidden_prerot_auto_dispatch_from_buffer_to_buffer(Tq1sCommandBufferRecording& recording,
                                                                              TurboQuantWeightFormat format,
                                                                              const Tq1sMetalTensorBuffers& weight,
                                                                              const MetalBufferHandle& input,
                                                                              const Tq1sProjectionLayout& layout,
                                                                              const MetalBufferHandle& output);
Result<void> encode_project_hidden_pair_prerot_auto_dispatch_from_buffer_to_buffers(
    Tq1sCommandBufferRecording& recording, TurboQuantWeightFormat format, const Tq1sMetalTensorBuffers& weight0,
    const Tq1sMetalTensorBuffers& weight1, const MetalBufferHandle& input, const Tq1sProjectionLayout& layout,
    const MetalBufferHandle& output0, const MetalBufferHandle& output1);

// The routes, with the request's switches.
Result<void> encode_project_hidden_mul_mm_prerot_dispatch_from_buffer_to_buffer(
    Tq1sCommandBufferRecording& recording, TurboQuantWeightFormat format, const Tq1sMetalTensorBuffers& weight,
    const MetalBufferHandle& input, const Tq1sProjectionLayout& layout, const MetalBufferHandle& output,
    const ProjectionSwitches& switches);
Result<void> encode_project_hidden_prerot_dispatch_from_buffer_to_buffer(
    Tq1sCommandBufferRecording& recording, TurboQuantWeightFormat format, const Tq1sMetalTensorBuffers& weight,
    const MetalBufferHandle& input, const Tq1sProjectionLayout& layout, const MetalBufferHandle& output,
    const ProjectionSwitches& switches);
Result<void> encode_project_hidden_mul_mm_fusedrot_nr1_16_dispatch_from_buffer_to_buffer(
    Tq1sCommandBufferRecording& recording, TurboQuantWeightFormat format, const Tq1sMetalTensorBuffers& weight,
    const MetalBufferHandle& input, const Tq1sProjectionLayout& layout, const MetalBufferHandle& output,
    const ProjectionSwitches& switches);
Result<void> encode_project_hidden_pair_mul_mm_fusedrot_nr1_16_dispatch_from_buffer_to_buffers(
    Tq1sCommandBufferRecording& recording, TurboQuantWeightFormat format, const Tq1sMetalTensorBuffers& weight0,
    const Tq1sMetalTensorBuffers& weight1, const MetalBufferHandle& input, const Tq1sProjectionLayout& layout,
    const MetalBufferHandle& output0, const MetalBufferHandle& output1, const ProjectionSwitches& switches);

}  // namespace vorel_metal::model::tq1s_metal::dispatch
