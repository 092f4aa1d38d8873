// Quantised-activation projections: TQ6 weights (their fp16 `scale_halves` and code buffers) times
// TQ6-quantised activation rows, f32 output [B][out_rows]. One encoder for a single row, one for
// several rows and one for two weights of one shape against the same activations. Each checks the
// layout and every buffer it binds first and encodes nothing when a check fails; the matrix
// kernels of the multi-row encoders are followed by the QA dispatch trace while it is on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "vorel-core/src/result.h"
#include "vorel-metal/src/model/tq1s_metal/activation_quant.h"
#include "vorel-metal/src/model/tq1s_metal/dispatch_trace.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"

namespace vorel_metal::model::tq1s_metal {

using runtime::Tq1sProjectionLayout;

// The scale and code buffers of one TQ6 weight as the QA kernels bind them.
struct Tq1sQaWeight {
  MetalBufferHandle scales;  // scale_halves, [rows][N][2] fp16
  MetalBufferHandle codes;   // [rows][N][24]
};

// The weight's fp16 scale halves and codes; "{what}: scale_halves missing — checkpoint loader
// did not populate fp16 scales for TQ6_1s weight{suffix}" when it has no halves.
Result<Tq1sQaWeight> qa_weight_of(const buffers::Tq1sMetalTensorBuffers& weight, std::string_view what,
                                  std::string_view suffix = "");

// A QA kernel and its launch shape.
struct Tq1sQaKernel {
  std::string_view name;
  std::uint64_t rows_per_tile = 1;  // activation rows per threadgroup column (NR1); 1 for lookup-table kernels
  std::uint64_t threads = 32;
  std::uint64_t threadgroup_memory = 0;  // set at index 0 when not 0
  bool matrix = false;                   // simdgroup-matrix kernel (64 weight rows per tile)
  std::optional<dispatch_trace::QaMulMmVariant> variant;
};

// tq6_1s_matmul_prerot_qa_tile_wide with TQ6_QA_MATVEC_TILE_WIDE_ENABLED and out_rows % 8 == 0,
// else tq6_1s_matvec_prerot_qa.
Tq1sQaKernel qa_matvec_kernel(std::uint64_t out_rows);
// The multi-row kernel for B rows of an input width of in_dim, by the QA switches.
Tq1sQaKernel qa_matmul_kernel(std::uint64_t batch_rows, std::uint64_t in_dim);
// tq6_1s_mul_mm2_prerot_qa_nr1_16 with TQ6_QA_MM_NR1_16_ENABLED and B <= 16, else tq6_1s_mul_mm2_prerot_qa.
Tq1sQaKernel qa_mul_mm2_kernel(std::uint64_t batch_rows);

// Checks shared by the QA encoders: weight rows start_row .. start_row + out_rows - 1 of both
// buffers ("{prefix} scales", "{prefix} codes"); the layout's batch rows of both activation buffers
// ("{stage} act scales", "{stage} act codes"); the parameter record with every field narrowed to 32 bits.
Result<void> check_qa_weight(const Tq1sQaWeight& weight, const Tq1sProjectionLayout& layout, std::string_view prefix);
Result<void> check_qa_activations(const Tq1sQuantizedActivationBuffers& act, const Tq1sProjectionLayout& layout,
                                  std::string_view stage);
Result<metal::Tq1sQuantMmParams> qa_quant_mm_params(const Tq1sProjectionLayout& layout, std::uint64_t n_r1,
                                                    std::string_view stage);

// One activation row (layout.batch_rows must be 1).
Result<void> encode_project_hidden_prerot_qa_matvec_dispatch(Tq1sCommandBufferRecording& recording,
                                                             const Tq1sQaWeight& weight,
                                                             const Tq1sQuantizedActivationBuffers& activations,
                                                             const Tq1sProjectionLayout& layout,
                                                             const MetalBufferHandle& output);

// One part of a grouped one-row projection: a weight, its one-row layout and its output.
struct Tq1sQaMatvecPart {
  const Tq1sQaWeight& weight;
  Tq1sProjectionLayout layout;
  const MetalBufferHandle& output;
};

// One activation row against one to three weights of one input width in one dispatch
// (tq6_1s_matvec_group_prerot_qa); each output is the one-row kernel's. With `addend`, the first
// part's outputs are added to its first out_rows values.
Result<void> encode_project_hidden_prerot_qa_matvec_group_dispatch(Tq1sCommandBufferRecording& recording,
                                                                   std::span<const Tq1sQaMatvecPart> parts,
                                                                   const Tq1sQuantizedActivationBuffers& activations,
                                                                   const MetalBufferHandle* addend = nullptr);

// B >= 1 activation rows.
Result<void> encode_project_hidden_prerot_qa_matmul_dispatch(Tq1sCommandBufferRecording& recording,
                                                             const Tq1sQaWeight& weight,
                                                             const Tq1sQuantizedActivationBuffers& activations,
                                                             const Tq1sProjectionLayout& layout,
                                                             const MetalBufferHandle& output);

// Two weights of the layout's shape and window against the same activations.
Result<void> encode_project_hidden_prerot_qa_mul_mm2_dispatch(Tq1sCommandBufferRecording& recording,
                                                              const Tq1sQaWeight& weight0, const Tq1sQaWeight& weight1,
                                                              const Tq1sQuantizedActivationBuffers& activations,
                                                              const Tq1sProjectionLayout& layout,
                                                              const MetalBufferHandle& output0,
                                                              const MetalBufferHandle& output1);

}  // namespace vorel_metal::model::tq1s_metal
