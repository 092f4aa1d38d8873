// The streaming pulse encode of an encoder runtime.
#include "vorel-core/src/result.h"
#include "vorel-metal/src/audio_metal/encoder.h"

namespace vorel_metal::audio_metal::encoder {

Result<EncodedAudioFeatures> MetalBackedAudioEncoder::encode_pulse(std::span<const float>, std::uint64_t,
                                                                   std::uint64_t, std::uint64_t) {
  return vorel_core::fail("audio metal pulse encode is not available in this build");
}

}  // namespace vorel_metal::audio_metal::encoder
