// TQ6 activation quantisation encoders: f32 activation rows (plain, SiLU(gate) * up, or RMS
// normalised) turned into TQ6 blocks (two fp16 scales and 24 code bytes per 32 values) for the
// quantised-activation projections. Each encoder checks its widths and every buffer it binds
// first and encodes nothing when a check fails; a batch of 0 rows or a width of 0 encodes nothing.
// The plain and SiLU encoders record an activation-quantisation trace while a QA trace switch is on.
#pragma once

#include <cstdint>
#include <string_view>

#include "vorel-core/src/result.h"
#include "vorel-metal/src/model/tq1s_metal/buffers.h"
#include "vorel-metal/src/model/tq1s_metal/recording.h"

namespace vorel_metal::model::tq1s_metal {

using buffers::MetalBufferHandle;
using recording::Tq1sCommandBufferRecording;
using vorel_core::Result;

// One batch of quantised activation rows: scales [B][N][2] fp16, codes [B][N][24] (N = width / 32).
struct Tq1sQuantizedActivationBuffers {
  MetalBufferHandle scales;
  MetalBufferHandle codes;

  // This thread's persistent buffers of the slots quantized_activation_scales and
  // quantized_activation_codes, sized for `batch_rows` rows of `width` values.
  static Result<Tq1sQuantizedActivationBuffers> from_scratch(Tq1sCommandBufferRecording& recording,
                                                             std::uint64_t batch_rows, std::uint64_t width);
};

// Kernel, threads per group and threadgroup memory of a quantiser dispatch; the grid is (B, N, 1)
// for the narrow kernels and (B, 1, 1) for the others.
struct Tq1sActivationQuantKernel {
  std::string_view name;
  std::uint64_t threads = 0;
  std::uint64_t threadgroup_memory = 0;
  bool narrow = false;
};
// B < 4: tq6_activation_quantize; otherwise the wide kernel.
Tq1sActivationQuantKernel activation_quant_kernel(std::uint64_t batch_rows);
// B <= 3 or TQ6_QA_SILU_QUANT_FORCE_NARROW: tq6_silu_mul_activation_quantize; otherwise the wide kernel.
Tq1sActivationQuantKernel silu_mul_quant_kernel(std::uint64_t batch_rows);

// Rows 0..B-1 of `input` (row r at element r * width) quantised into `out`.
Result<void> encode_quantize_activations_to_buffers(Tq1sCommandBufferRecording& recording,
                                                    const MetalBufferHandle& input,
                                                    const Tq1sQuantizedActivationBuffers& out,
                                                    std::uint64_t batch_rows, std::uint64_t width);

// SiLU(gate) * up, element-wise, quantised into `out`.
Result<void> encode_fused_silu_mul_quantize_activations_to_buffers(Tq1sCommandBufferRecording& recording,
                                                                   const MetalBufferHandle& gate,
                                                                   const MetalBufferHandle& up,
                                                                   const Tq1sQuantizedActivationBuffers& out,
                                                                   std::uint64_t batch_rows,
                                                                   std::uint64_t intermediate_dim);

// (h * inv_rms(row)) * norm_weight[column], quantised (tq6_fused_rmsnorm_activation_quantize).
Result<void> encode_fused_rmsnorm_quantize_activations_to_buffers(Tq1sCommandBufferRecording& recording,
                                                                  const MetalBufferHandle& hidden,
                                                                  const MetalBufferHandle& norm_weight,
                                                                  const Tq1sQuantizedActivationBuffers& out,
                                                                  std::uint64_t batch_rows, std::uint64_t hidden_dim,
                                                                  float eps);

// sum = residual + skip into `sum` (a buffer of its own), then (sum * inv_rms(row)) *
// norm_weight[column] quantised: the bytes of tq1s_add_residual_rms_norm_heads_to followed by the
// plain quantiser (tq6_fused_add_rmsnorm_activation_quantize).
Result<void> encode_fused_add_rmsnorm_quantize_activations_to_buffers(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& residual, const MetalBufferHandle& skip,
    const MetalBufferHandle& norm_weight, const MetalBufferHandle& sum, const Tq1sQuantizedActivationBuffers& out,
    std::uint64_t batch_rows, std::uint64_t hidden_dim, float eps);

// As above; rows below `bf16_rows` are read as bf16 from `bf16_input` starting at element
// `bf16_offset`, the others as f32 from `f32_rows` at their absolute row
// (tq6_fused_bf16_prefix_rmsnorm_activation_quantize).
Result<void> encode_fused_bf16_prefix_rmsnorm_quantize_activations_to_buffers(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& bf16_input, std::uint64_t bf16_offset,
    std::uint64_t bf16_rows, const MetalBufferHandle& f32_rows, const MetalBufferHandle& norm_weight,
    const Tq1sQuantizedActivationBuffers& out, std::uint64_t batch_rows, std::uint64_t hidden_dim, float eps);

}  // namespace vorel_metal::model::tq1s_metal
