/*
 * Decides whether a pulse can be spared its decode, by silence or by likeness to the pulse before.
 * voice_gate keeps its streak in the caller's VoiceGateState, so pulses must reach it once each
 * and in order. pearson_f32 and mel_skip hold no state: the caller passes in the correlation and
 * whether a skip is already active.
 */
#include "vorel-metal/src/session/pulse_gates.h"

#include <algorithm>
#include <cmath>

#include "vorel-metal/src/session/voice_detector.h"

namespace vorel_metal::session {

VoiceGateDecision voice_gate(std::span<const float> samples, float threshold,
                             const std::function<float(std::span<const float>)>& frame_probability,
                             VoiceGateState& state) {
  constexpr std::size_t kFrame = VoiceDetector::kFrameSamples;
  VoiceGateDecision d;
  for (std::size_t at = 0; at + kFrame <= samples.size(); at += kFrame) {
    d.max_probability = std::fmax(d.max_probability, frame_probability(samples.subspan(at, kFrame)));
  }
  // Without a whole frame the maximum stays 0, so under a positive threshold a very short pulse
  // counts as silent and lengthens the streak.
  d.silent = d.max_probability < threshold;
  if (d.silent) {
    ++state.silent_pulse_count;
    d.gated = state.silent_pulse_count > 2 || !state.speech_seen;
  } else {
    state.silent_pulse_count = 0;
    state.speech_seen = true;
  }
  return d;
}

float pearson_f32(std::span<const float> a, std::span<const float> b) {
  float mean_a = 0.0f, mean_b = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    mean_a += a[i];
    mean_b += b[i];
  }
  mean_a /= static_cast<float>(a.size());
  mean_b /= static_cast<float>(b.size());
  float ab = 0.0f, aa = 0.0f, bb = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const float x = a[i] - mean_a;
    const float y = b[i] - mean_b;
    ab += x * y;
    aa += x * x;
    bb += y * y;
  }
  const float denominator = aa * bb;
  // The test also catches a NaN product, and empty lists leave it 0; both return 0.
  return denominator > 0.0f ? ab / std::sqrt(denominator) : 0.0f;
}

MelSkipDecision mel_skip(std::optional<float> correlation, std::optional<float> threshold,
                         std::optional<float> exit_threshold, bool active, bool frontier_progress) {
  MelSkipDecision d;
  if (exit_threshold) {
    d.exit_threshold = exit_threshold;
  } else if (threshold) {
    d.exit_threshold = std::max(*threshold - 0.05f, 0.0f);
  }
  if (threshold && correlation) {
    // With threshold 0.90 and exit 0.85, a correlation of 0.87 holds an active skip but starts
    // none. Frontier progress blocks only the start.
    d.skip = active ? *correlation > *d.exit_threshold : *correlation > *threshold && !frontier_progress;
  }
  return d;
}

}  // namespace vorel_metal::session
