// Readings of the session configuration that produce front-end values.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "vorel-config/src/session_config.h"
#include "vorel-core/src/mel.h"
#include "vorel-core/src/result.h"

namespace vorel_config {

// Which engine a model load targets; only Metal is served.
enum class ModelBackend { Metal, Cuda };

// What a model load reads: the weights directory, an optional separate audio weights directory,
// the checkpoint loader's label and unaligned flag, and the backend.
struct ModelLoadOptions {
  std::filesystem::path weights_dir;
  std::optional<std::filesystem::path> audio_weights_dir;
  std::optional<std::string> label;
  bool unaligned = false;
  ModelBackend backend = ModelBackend::Metal;
};

}  // namespace vorel_config

namespace vorel_config::session_types {

// The session's log-mel normalisation from `mel_normalization` and `mel_floating_avg_alpha`.
vorel_core::Result<vorel_core::mel::LogMelNormalization> session_config_log_mel_normalization(
    const SessionConfig& config);

}  // namespace vorel_config::session_types
