// Readings of the session configuration that produce front-end values.
#pragma once

#include "vorel-config/src/session_config.h"
#include "vorel-core/src/mel.h"
#include "vorel-core/src/result.h"

namespace vorel_config::session_types {

// The session's log-mel normalisation from `mel_normalization` and `mel_floating_avg_alpha`.
vorel_core::Result<vorel_core::mel::LogMelNormalization> session_config_log_mel_normalization(
    const SessionConfig& config);

}  // namespace vorel_config::session_types
