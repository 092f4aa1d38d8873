/*
 * Resolves each Metal switch from its own setting, then the shared `fast_metal`, then true if
 * neither is set.
 */
#include "vorel-config/src/session_config.h"

namespace vorel_config {

bool fast_text_metal(const SessionConfig& config) {
  return config.fast_text_metal_enabled.or_else(config.fast_metal.or_else(true));
}

bool fast_audio_metal(const SessionConfig& config) {
  return config.fast_audio_metal_enabled.or_else(config.fast_metal.or_else(true));
}

}  // namespace vorel_config
