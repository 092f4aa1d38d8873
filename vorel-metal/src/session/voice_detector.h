// The session's voice-activity detector: the speech probability of 256-sample frames of 16 kHz
// audio from the speex preprocessor's detector (detection on, denoising off), one state per session.
#pragma once

#include <memory>
#include <span>

#include "vorel-core/src/result.h"

struct SpeexPreprocessState_;

namespace vorel_metal::session {

class VoiceDetector {
 public:
  static constexpr std::size_t kFrameSamples = 256;

  // "voice detector: speex preprocessor state could not be created" when the library refuses.
  static vorel_core::Result<VoiceDetector> create();

  // The speech probability in [0, 1] of one frame of kFrameSamples samples (clamped to 16 bits on a
  // copy); the state moves on with every frame. A frame of another length is a programming error.
  float speech_probability(std::span<const float> frame);

 private:
  struct Free {
    void operator()(SpeexPreprocessState_* state) const;
  };
  explicit VoiceDetector(SpeexPreprocessState_* state) : state_(state) {}
  std::unique_ptr<SpeexPreprocessState_, Free> state_;
};

}  // namespace vorel_metal::session
