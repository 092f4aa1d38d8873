// The audio tower's hyper-parameters (thinker_config.audio_config of config.json).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "vorel-core/src/result.h"

namespace vorel_core::model::audio_config {

// The zeros are only the state before parsing: from_json overwrites all ten fields or fails.
struct AudioEncoderConfig {
  uint64_t d_model = 0;
  uint64_t encoder_layers = 0;
  uint64_t encoder_attention_heads = 0;
  uint64_t encoder_ffn_dim = 0;
  uint64_t num_mel_bins = 0;
  uint64_t max_source_positions = 0;
  uint64_t n_window = 0;
  uint64_t n_window_infer = 0;
  uint64_t conv_chunksize = 0;
  uint64_t output_dim = 0;

  // Every key is required.
  static Result<AudioEncoderConfig> from_json(const nlohmann::json& v, std::string_view path);
  // Memberwise, so a field added to the struct joins the comparison by itself, while from_json and
  // debug need a line each.
  bool operator==(const AudioEncoderConfig&) const = default;
};

std::string debug(const AudioEncoderConfig& c);

}  // namespace vorel_core::model::audio_config
