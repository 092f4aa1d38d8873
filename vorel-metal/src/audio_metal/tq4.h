// TQ4 weights of the audio tower on the GPU and the encoders of its projections. A weight is held
// in the rotated domain as fp16 scale pairs [out][blocks][2] and code bytes [out][blocks][16];
// activations meet it either rotated once into f32 (`encode_prepare_rotated`, then the shared
// pre-rotated matrix kernel) or rotated while the fused kernel stages them. Both paths compute the
// same values in the same order. Encoders put dispatches into the caller's compute encoder; shapes
// and buffer lengths are checked first, and a failed check encodes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/metal/src/device.h"
#include "vorel-core/src/result.h"
#include "vorel-metal/src/audio_metal/buffers.h"
#include "zov-safetensors/src/safetensors.h"

namespace vorel_metal::audio_metal::tq4 {

using buffers::AudioMetalBuffer;
using buffers::AudioMetalRuntime;
using vorel_core::Result;
using Encoder = platform::metal::ComputeCommandEncoder;

inline constexpr std::uint64_t kTq4CodeBytes = 16;
inline constexpr std::uint64_t kTq4PackedBlockBytes = 20;

struct AudioMetalTq4Weight {
  AudioMetalBuffer scales;  // "{name}.tq4.scales"
  AudioMetalBuffer qs;      // "{name}.tq4.qs"
  std::uint64_t in_features = 0;  // 32 * blocks_per_row
  std::uint64_t out_features = 0;
  std::uint64_t blocks_per_row = 0;

  // Split tensors: out_features * blocks_per_row * 4 scale bytes and * 16 code bytes.
  static Result<AudioMetalTq4Weight> from_split_scales_qs(std::span<const std::byte> scales,
                                                          std::span<const std::byte> qs, std::uint64_t out_features,
                                                          std::uint64_t blocks_per_row, std::string_view name);
  // A U8 tensor [out][blocks_per_row * 20] of packed blocks (d0, d1, 16 code bytes), split on the
  // host in parallel over rows.
  static Result<AudioMetalTq4Weight> from_raw_packed_blocks(zov_safetensors::Dtype dtype,
                                                            std::span<const std::uint64_t> shape,
                                                            std::span<const std::byte> bytes, std::string_view name);
};

// Rows of bf16 activations [rows][hidden] rotated block by block into f32 [rows][hidden].
Result<void> encode_prepare_rotated(AudioMetalRuntime& runtime, Encoder& encoder, const AudioMetalBuffer& input,
                                    const AudioMetalBuffer& output, std::uint64_t rows, std::uint64_t hidden);
// Rotated f32 rows times the weight into `scratch` (f32 [rows][out]), then bf16(scratch + bias) into
// `output`; `out_width` must be the weight's out_features.
Result<void> encode_tq4_project(AudioMetalRuntime& runtime, Encoder& encoder, const AudioMetalBuffer& rotated,
                                const AudioMetalTq4Weight& weight, const AudioMetalBuffer& bias,
                                const AudioMetalBuffer& scratch, const AudioMetalBuffer& output, std::uint64_t rows,
                                std::uint64_t out_width);
// bf16 rows (not rotated) times the weight into f32 `output` [rows][out], no bias.
Result<void> encode_tq4_mul_mm_fusedrot_bf16(AudioMetalRuntime& runtime, Encoder& encoder,
                                             const AudioMetalBuffer& input, const AudioMetalTq4Weight& weight,
                                             const AudioMetalBuffer& output, std::uint64_t rows);
// The fused product into `scratch`, then the bias step into the bf16 `output`.
Result<void> encode_tq4_project_fusedrot_bf16(AudioMetalRuntime& runtime, Encoder& encoder,
                                              const AudioMetalBuffer& input, const AudioMetalTq4Weight& weight,
                                              const AudioMetalBuffer& bias, const AudioMetalBuffer& scratch,
                                              const AudioMetalBuffer& output, std::uint64_t rows,
                                              std::uint64_t out_width);


// ---- Staged products ----
//
// The activation rows are staged once per dispatch (rotated, rounded to half and laid out for the
// tile engine) and shared by every threadgroup of the products that read them; each threadgroup
// multiplies 16 weight rows by one column of 16, 32, 48 or 64 staged rows and writes bf16 results
// through an epilogue. The values equal those of the fused and pre-rotated kernels followed by the
// bias, GELU and add steps.

enum class Tq4Epilogue : std::uint32_t {
  Bias = 0,          // bf16(product + bias)
  BiasGelu = 1,      // GELU of bf16(product + bias), rounded to bf16
  BiasResidual = 2,  // bf16(residual + bf16(product + bias))
};

// Rows per staged column for a product of `rows` rows: of the four tiles, the one that computes
// the fewest rows and weight decodes.
std::uint64_t staged_tile_rows(std::uint64_t rows);
// f32 values of a staged copy of `rows` rows of `k` values (at most (rows + 63) * k).
std::uint64_t staged_elements(std::uint64_t rows, std::uint64_t k);
// bf16 rows [rows][k] (not rotated) staged into `staged`.
Result<void> encode_stage_rotated_bf16(AudioMetalRuntime& runtime, Encoder& encoder, const AudioMetalBuffer& input,
                                       const AudioMetalBuffer& staged, std::uint64_t rows, std::uint64_t k);
// Staged rows times the weight through `epilogue` into the bf16 `output` [rows][out_width];
// `residual` ([rows][out_width] bf16) is read by BiasResidual only and may be `output` itself.
Result<void> encode_tq4_staged_project(AudioMetalRuntime& runtime, Encoder& encoder, const AudioMetalBuffer& staged,
                                       const AudioMetalTq4Weight& weight, const AudioMetalBuffer& bias,
                                       const AudioMetalBuffer& output, std::uint64_t rows, std::uint64_t out_width,
                                       Tq4Epilogue epilogue, const AudioMetalBuffer* residual = nullptr);

}  // namespace vorel_metal::audio_metal::tq4
