/*
 * Turns 256-sample float frames into speech probabilities through one speex preprocessor state.
 * create() builds and configures that state; each later call runs one frame through it and then
 * asks for the probability, so frames must arrive in stream order.
 */
#include "vorel-metal/src/session/voice_detector.h"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "vorel-core/src/panic.h"
#include "vorel-metal/src/session/session.h"

namespace vorel_metal::session {

void VoiceDetector::Free::operator()(SpeexPreprocessState_* state) const { speex_preprocess_state_destroy(state); }

vorel_core::Result<VoiceDetector> VoiceDetector::create() {
  SpeexPreprocessState* state = speex_preprocess_state_init(static_cast<int>(kFrameSamples), kSampleRate);
  if (state == nullptr) return vorel_core::fail("voice detector: speex preprocessor state could not be created");
  // The detector owns the state from here on, so every later return path destroys it.
  VoiceDetector detector(state);
  int on = 1, off = 0;
  speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_VAD, &on);
  speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_DENOISE, &off);
  return detector;
}

float VoiceDetector::speech_probability(std::span<const float> frame) {
  if (frame.size() != kFrameSamples) vorel_core::panic("voice detector frames are 256 samples");
  std::array<spx_int16_t, kFrameSamples> pcm{};
  for (std::size_t i = 0; i < kFrameSamples; ++i) {
    // 0.5 becomes 16384; 1.0 becomes 32768 and is clamped to 32767.
    const float scaled = frame[i] * 32768.0f;
    // NaN becomes silence; everything else is clamped to the 16-bit range.
    pcm[i] = std::isnan(scaled) ? 0 : static_cast<spx_int16_t>(std::lrint(std::clamp(scaled, -32768.0f, 32767.0f)));
  }
  // Must run before the query below, which reports on the last frame run. It rewrites pcm in
  // place.
  speex_preprocess_run(state_.get(), pcm.data());
  int percent = 0;
  speex_preprocess_ctl(state_.get(), SPEEX_PREPROCESS_GET_PROB, &percent);
  return static_cast<float>(std::clamp(percent, 0, 100)) / 100.0f;
}

}  // namespace vorel_metal::session
