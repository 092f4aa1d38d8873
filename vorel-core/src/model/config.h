// The configuration documents of a model bundle: config.json (`Config`) and the TurboQuant
// export index (`TurboQuantIndex`, from turboquant.index.json or safetensors metadata).
// Keys are matched exactly; undeclared keys are ignored; absent keys take the field's default,
// none for optionals, empty for lists and maps, and are otherwise a parse failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorel-core/src/model/audio_config.h"
#include "vorel-core/src/model/text_config.h"
#include "vorel-core/src/result.h"

namespace vorel_core::model::config {

using audio_config::AudioEncoderConfig;
using text_config::RopeScaling;
using text_config::TextDecoderConfig;

struct QuantizationConfig {
  uint64_t group_size = 0;
  uint64_t bits = 0;
  std::string mode;
  bool operator==(const QuantizationConfig&) const = default;
};

struct ThinkerConfig {
  AudioEncoderConfig audio_config;
  TextDecoderConfig text_config;
  int64_t audio_start_token_id = 0;
  int64_t audio_end_token_id = 0;
  int64_t audio_token_id = 0;
  std::string dtype;
  double initializer_range = 0.0;
  bool operator==(const ThinkerConfig&) const = default;
};

struct Config {
  std::vector<std::string> architectures;
  std::string model_type;
  std::optional<QuantizationConfig> quantization;
  std::optional<QuantizationConfig> quantization_config;
  std::vector<std::string> support_languages;
  ThinkerConfig thinker_config;
  std::string transformers_version;
  std::optional<uint64_t> classify_num;
  std::optional<int64_t> timestamp_token_id;
  std::optional<double> timestamp_segment_time;

  // Reads config.json: "read config {path}" / "parse config {path}" around the cause.
  static Result<Config> from_file(const std::filesystem::path& path);
  static Result<Config> from_json_str(std::string_view text);
  bool operator==(const Config&) const = default;
};

// One fixed-block weight: its blocks either packed in `blocks` or split into `scales` and `qs`.
struct TurboQuantWeightBlockIndex {
  std::vector<uint64_t> shape;
  std::string dtype;
  std::string weight_format;
  uint64_t block_size = 0;
  uint64_t block_bytes = 0;
  std::string blocks;  // required even when the split tensors are present
  std::optional<std::string> scales;
  std::optional<std::string> qs;
  std::optional<std::string> awq_inv_scales;

  bool is_split() const { return scales.has_value() && qs.has_value(); }
  bool operator==(const TurboQuantWeightBlockIndex&) const = default;
};

// Older-format entries: parsed, never used (a non-empty `quantized_tensors` is refused on load).
struct TurboQuantTensorIndex {
  std::vector<uint64_t> shape;
  std::string dtype;
  uint64_t bits = 0;
  std::string rotation;
  std::string centroids;
  std::string packed_bytes;
  std::string norms;
  bool operator==(const TurboQuantTensorIndex&) const = default;
};

struct TurboQuantRotationIndex {
  uint64_t dim = 0;
  std::string kind;
  uint64_t seed = 0;
  bool operator==(const TurboQuantRotationIndex&) const = default;
};

struct TurboQuantCentroidIndex {
  uint64_t dim = 0;
  uint64_t bits = 0;
  bool operator==(const TurboQuantCentroidIndex&) const = default;
};

struct TurboQuantIndex {
  std::string format;
  std::string source_dir;
  uint64_t bits = 0;
  std::optional<uint64_t> seed;
  std::optional<std::string> rotation_kind;
  std::optional<std::string> weight_format;
  std::vector<std::string> prefixes;
  std::unordered_map<std::string, TurboQuantTensorIndex> quantized_tensors;
  std::optional<std::unordered_map<std::string, TurboQuantWeightBlockIndex>> quantized_weight_tensors;
  std::vector<std::string> passthrough_tensors;
  std::unordered_map<std::string, TurboQuantRotationIndex> shared_rotation_tensors;
  std::unordered_map<std::string, TurboQuantCentroidIndex> shared_centroid_tensors;

  // None when the file does not exist; "check {}" / "read {}" / "parse {}" around the cause.
  static Result<std::optional<TurboQuantIndex>> from_optional_file(const std::filesystem::path& path);
  // The same schema from text (the metadata value); the caller adds its own context.
  static Result<TurboQuantIndex> from_json_str(std::string_view text);
  bool operator==(const TurboQuantIndex&) const = default;
};

std::string debug(const QuantizationConfig& v);
std::string debug(const ThinkerConfig& v);
std::string debug(const Config& v);
std::string debug(const TurboQuantWeightBlockIndex& v);
std::string debug(const TurboQuantTensorIndex& v);
std::string debug(const TurboQuantRotationIndex& v);
std::string debug(const TurboQuantCentroidIndex& v);
std::string debug(const TurboQuantIndex& v);

}  // namespace vorel_core::model::config
