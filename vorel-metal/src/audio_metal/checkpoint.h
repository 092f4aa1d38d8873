// The audio tower's access to the checkpoint: tensor-name forms, its own tq4_1s weights read from
// the raw safetensors and the TurboQuant index (split or packed), dense tensors as bf16 GPU buffers
// (converted from F16 or F32), the sinusoidal position table, and the load-time check of the audio
// configuration. Everything runs once, on the loading thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorel-core/src/model/audio_config.h"
#include "vorel-core/src/raw_safetensors.h"
#include "vorel-core/src/result.h"
#include "vorel-metal/src/audio_metal/buffers.h"
#include "vorel-metal/src/audio_metal/tq4.h"
#include "vorel-metal/src/model/checkpoint.h"
#include "zov-safetensors/src/safetensors.h"

namespace vorel_metal::audio_metal::checkpoint {

using buffers::AudioMetalBuffer;
using tq4::AudioMetalTq4Weight;
using vorel_core::Result;
using vorel_core::raw_safetensors::RawSafetensors;

// The name as asked, with "thinker." in front (unchanged if it has it), without it (unchanged if not).
std::array<std::string, 3> name_variants(std::string_view name);

// A "tq4_1s" entry of the checkpoint's TurboQuant index, looked up through the name forms, built
// from its split scale and code tensors or from its packed blocks; labelled with `name`.
Result<AudioMetalTq4Weight> tq4_weight_from_checkpoint(const model::Checkpoint& checkpoint, const RawSafetensors& raw,
                                                       std::string_view name);

// The first name form that the safetensors hold.
Result<zov_safetensors::TensorView> raw_passthrough_tensor_from_checkpoint(const RawSafetensors& raw,
                                                                           std::string_view name);
// A BF16, F16 or F32 tensor as bf16 values; messages start with `label`.
Result<std::vector<std::uint16_t>> raw_tensor_as_bf16_vec(const zov_safetensors::TensorView& tensor,
                                                          std::string_view label);
// The tensor as a bf16 buffer labelled `name`; BF16 payloads are uploaded as stored.
Result<AudioMetalBuffer> raw_bf16_buffer_from_checkpoint(const RawSafetensors& raw, std::string_view name);
// As above, but an absent tensor gives no buffer; `label` names both the messages and the buffer.
Result<std::optional<AudioMetalBuffer>> raw_bf16_buffer_opt_from_checkpoint(const RawSafetensors& raw,
                                                                            std::string_view name,
                                                                            std::string_view label);
Result<AudioMetalBuffer> upload_bf16_values(const std::vector<std::uint16_t>& values, std::string_view label);

// Load-time comparison of a loaded tower tensor with what the configuration (or its neighbour in
// the conv chain, named by `source`) implies: "audio tower weight {name}: {what} {got}, expected
// {want} ({source})".
Result<void> expect_tower_extent(std::string_view name, std::string_view what, std::uint64_t got, std::uint64_t want,
                                 std::string_view source);
// A projection of `rows` output rows over `inputs` input values.
Result<void> expect_tq4_shape(const AudioMetalTq4Weight& weight, std::string_view name, std::uint64_t rows,
                              std::string_view rows_source, std::uint64_t inputs, std::string_view inputs_source);
// A bf16 vector (norm weight or bias) of `count` values.
Result<void> expect_bf16_values(const AudioMetalBuffer& buffer, std::string_view name, std::uint64_t count,
                                std::string_view source);

// positions x (2 * floor(channels / 2)) bf16 values: per position the sines, then the cosines.
std::vector<std::uint16_t> build_sinusoidal_pe_bf16_values(std::uint64_t positions, std::uint64_t channels);

// Refuses, at load, an audio configuration whose sizes would divide by zero or overflow later:
// a zero chunk (n_window), a width the heads do not divide, an overflowing chunk, window or
// position-table product.
Result<void> validate_audio_tower_config(const vorel_core::model::audio_config::AudioEncoderConfig& config);

}  // namespace vorel_metal::audio_metal::checkpoint
