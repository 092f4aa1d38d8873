/*
 * Hands the configured normalisation name and averaging factor to the log-mel front end, whose
 * error reaches the caller unchanged.
 */
#include "vorel-config/src/session_types.h"

namespace vorel_config::session_types {

vorel_core::Result<vorel_core::mel::LogMelNormalization> session_config_log_mel_normalization(
    const SessionConfig& config) {
  return vorel_core::mel::LogMelNormalization::from_config(config.mel_normalization, config.mel_floating_avg_alpha);
}

}  // namespace vorel_config::session_types
