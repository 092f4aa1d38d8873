// TurboQuant weights on the GPU: one index entry becomes a `TurboQuantWeightTensor` whose buffers
// wrap the mapped safetensors bytes without a copy where the layout and alignment allow; helpers
// for sharing one weight under two names, dense tensors as f32, norm-weight buffers and the
// optional load-time quantiser of dense checkpoints.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorel-core/src/log.h"
#include "vorel-core/src/model/config.h"
#include "vorel-core/src/raw_safetensors.h"
#include "vorel-core/src/result.h"
#include "vorel-core/src/text/turboquant.h"
#include "vorel-metal/src/model/tq1s_metal/buffers.h"

namespace vorel_metal::model {

using vorel_core::Result;
using vorel_core::model::config::TurboQuantWeightBlockIndex;
using vorel_core::raw_safetensors::RawSafetensors;
using vorel_core::text::turboquant::TurboQuantWeightFormat;
using tq1s_metal::buffers::MetalBufferHandle;
using tq1s_metal::buffers::Tq1sMetalTensorBuffers;

// "tq3_1s", "tq4_1s", "tq6_1s" or "tq8_1s".
std::string_view format_name(TurboQuantWeightFormat format);

struct ValidatedBlockIndex {
  TurboQuantWeightFormat format;
  std::array<std::uint64_t, 2> shape;
  std::uint64_t blocks_per_row;
};

// One quantised weight matrix on the GPU. Copies share every GPU buffer.
struct TurboQuantWeightTensor {
  std::string name;
  std::array<std::uint64_t, 2> shape;
  std::string dtype;  // dtype of the dense source
  Tq1sMetalTensorBuffers buffers;
  std::optional<MetalBufferHandle> awq_inv_scales;  // cols f32 values
  TurboQuantWeightFormat format;

  // Shape 2-D, known format, block size 32, the format's block bytes, width a multiple of 32.
  static Result<ValidatedBlockIndex> validate_block_index(std::string_view name, const TurboQuantWeightBlockIndex& entry);
  // Attaches the AWQ inverse scales the entry names; nothing when it names none.
  Result<void> load_awq_inv_scales(const RawSafetensors& raw, const TurboQuantWeightBlockIndex& entry);
  // The same GPU buffers under `new_name`; the entry must agree in shape and format.
  Result<TurboQuantWeightTensor> alias_with_name(std::string_view new_name, const TurboQuantWeightBlockIndex& entry) const;
};

// Split layout when the entry names both `scales` and `qs`, else packed `blocks`.
Result<TurboQuantWeightTensor> load_turboquant_weight_tensor(const RawSafetensors& raw, std::string_view name,
                                                             const TurboQuantWeightBlockIndex& entry);

// Equal shape, dtype, format, block size, block bytes and AWQ tensor name.
bool turboquant_weight_indices_compatible(const TurboQuantWeightBlockIndex& a, const TurboQuantWeightBlockIndex& b);
// Whether both entries store the same bytes (scales and qs of two split entries, else blocks).
// Entries of different layouts are never identical.
Result<bool> raw_turboquant_weight_blocks_identical(const RawSafetensors& raw, const TurboQuantWeightBlockIndex& a,
                                                    const TurboQuantWeightBlockIndex& b);

// F16, BF16 or F32 tensor values as f32.
Result<std::vector<float>> raw_tensor_to_f32_vec(std::string_view name, const zov_safetensors::TensorView& view);
// Little-endian 16-bit values; the byte length must be exactly 2 x count.
Result<std::vector<std::uint16_t>> read_le_u16(std::string_view name, std::span<const std::uint8_t> bytes,
                                               std::uint64_t count);

// A norm weight as an f32 GPU buffer labelled `label`; `name` is also tried with "thinker." in front.
Result<MetalBufferHandle> materialize_persistent_f32_buffer_from_raw(const RawSafetensors& raw, std::string_view name,
                                                                     std::string_view label);

struct TurboQuantLoadTimeOverride {
  enum class Match { Exact, Prefix, Contains, Layer };
  Match match = Match::Exact;
  std::string pattern;      // Exact, Prefix, Contains
  std::uint64_t layer = 0;  // Layer: the name contains ".layers.{layer}."
  TurboQuantWeightFormat format = TurboQuantWeightFormat::Tq6_1s;

  bool matches(std::string_view name) const;
};

struct TurboQuantLoadTimePolicy {
  std::optional<TurboQuantWeightFormat> default_format;
  std::optional<TurboQuantWeightFormat> text_format;
  std::optional<TurboQuantWeightFormat> audio_format;
  std::vector<TurboQuantLoadTimeOverride> overrides;  // in order; the last match wins
};

// Quantised weights by tensor name.
struct TurboQuantWeights : std::unordered_map<std::string, TurboQuantWeightTensor> {
  // Quantises the dense text and audio projection matrices the policy gives a format; each weight
  // is stored under its name and, unless taken, the name with "thinker." removed or added.
  static Result<TurboQuantWeights> from_raw_loadtime_quantized(const RawSafetensors& raw,
                                                               const TurboQuantLoadTimePolicy& policy, bool log_timing);
};

// Duration in the debug form of the logs ("1.5s", "12.25ms", "800µs", "30ns").
using vorel_core::log::debug_duration;

}  // namespace vorel_metal::model
