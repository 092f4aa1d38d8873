// The traced form of the whole-window stack forward: one command buffer and wait per layer, a hash
// line per layer output, optionally one layer split into its substeps with a hash line each, and
// tensor dumps while a dump label is set. Computes the same rows into the same slots.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vorel-core/src/result.h"
#include "vorel-metal/src/audio_metal/buffers.h"
#include "vorel-metal/src/audio_metal/layer.h"

namespace vorel_metal::audio_metal::layer_trace {

using buffers::AudioMetalBuffer;
using vorel_core::Result;

// FNV-1a 64 over the bytes.
std::uint64_t fnv1a64(std::span<const std::byte> bytes);

// Dumps that do nothing while no dump label is set (dump_bf16_raw checks its shape first even then).
Result<void> dump_bf16_as_f32(std::string_view name, std::span<const std::uint64_t> shape, const AudioMetalBuffer& b);
Result<void> dump_f32_buffer(std::string_view name, std::span<const std::uint64_t> shape, const AudioMetalBuffer& b);
Result<void> dump_bf16_raw(std::string_view name, std::span<const std::uint64_t> shape, const AudioMetalBuffer& b);
Result<void> dump_raw_buffer(std::string_view name, std::string_view dtype, std::span<const std::uint64_t> shape,
                             const AudioMetalBuffer& b, std::uint64_t elems, std::uint64_t bytes);

struct TracedSlots {
  const AudioMetalBuffer& slot_a;
  const AudioMetalBuffer& slot_b;
};
// Layer j reads layer j-1's output (the stack input for j = 0) and writes slot_a for even j,
// slot_b for odd j; the last layer's slot is returned.
Result<const AudioMetalBuffer*> run_traced_layers(buffers::AudioMetalRuntime& runtime, const AudioMetalBuffer& input,
                                                  TracedSlots slots,
                                                  const std::vector<layer::AudioMetalLayerWeights>& layers,
                                                  const layer::AudioMetalEncoderConfig& config,
                                                  const layer::AudioMetalLayerScratch& scratch, std::uint64_t n,
                                                  const layer::AudioLayerAttention& attention);

}  // namespace vorel_metal::audio_metal::layer_trace
