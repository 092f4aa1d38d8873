// The text decoder's hyper-parameters (thinker_config.text_config of config.json).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorel-core/src/result.h"

namespace vorel_core::model::text_config {

struct RopeScaling {
  std::string rope_type;
  // Neither the number of sections nor their sum is checked when read.
  std::vector<uint64_t> mrope_section;
  bool interleaved = false;
  bool mrope_interleaved = false;

  // Every key is required once the object is present.
  static Result<RopeScaling> from_json(const nlohmann::json& v, std::string_view path);
  bool operator==(const RopeScaling&) const = default;
};

struct TextDecoderConfig {
  // The zeros here are only initial values: `from_json` requires a key for every field down to
  // `rope_theta`.
  uint64_t vocab_size = 0;
  uint64_t hidden_size = 0;
  uint64_t intermediate_size = 0;
  uint64_t num_hidden_layers = 0;
  uint64_t num_attention_heads = 0;
  uint64_t num_key_value_heads = 0;
  // Read from its own key, not derived from `hidden_size` and `num_attention_heads`.
  uint64_t head_dim = 0;
  double rms_norm_eps = 0.0;
  double rope_theta = 0.0;
  std::optional<RopeScaling> rope_scaling;
  bool tie_word_embeddings = false;  // absent: false

  // `path` is the object's position in the document and serves only to build error messages.
  static Result<TextDecoderConfig> from_json(const nlohmann::json& v, std::string_view path);
  bool operator==(const TextDecoderConfig&) const = default;
};

// These overloads must stay in the types' namespace, where `debug_value` finds them by
// argument-dependent lookup.
std::string debug(const RopeScaling& r);
std::string debug(const TextDecoderConfig& c);

}  // namespace vorel_core::model::text_config
