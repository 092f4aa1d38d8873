// The two decisions that can spare a pulse its decode: the voice gate over the speech
// probabilities of its whole 256-sample frames, and the mel-similarity skip with its hysteresis.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace vorel_metal::session {

// The gate's state between pulses.
struct VoiceGateState {
  std::uint64_t silent_pulse_count = 0;  // consecutive silent pulses
  bool speech_seen = false;
};

struct VoiceGateDecision {
  float max_probability = 0.0f;
  bool silent = false;
  bool gated = false;
};

// One pulse's gate over `samples` (the pulse's, a remainder under one frame not scanned):
// the largest probability of a whole frame, NaN ignored and 0 without a frame; silent below
// `threshold` (a NaN threshold never is); a silent pulse is gated from the third in a row on and
// before any speech.
VoiceGateDecision voice_gate(std::span<const float> samples, float threshold,
                             const std::function<float(std::span<const float>)>& frame_probability,
                             VoiceGateState& state);

// Pearson correlation of two equally long lists in f32; 0 unless both vary.
float pearson_f32(std::span<const float> a, std::span<const float> b);

struct MelSkipDecision {
  std::optional<float> exit_threshold;  // present when either threshold is set
  bool skip = false;
};

// Whether a pulse with this correlation to the previous one (none when it could not be computed)
// is skipped: entered above `threshold` while the decoder makes no frontier progress, held while
// above the exit threshold (`exit_threshold`, else threshold - 0.05 but not below 0).
MelSkipDecision mel_skip(std::optional<float> correlation, std::optional<float> threshold,
                         std::optional<float> exit_threshold, bool active, bool frontier_progress);

}  // namespace vorel_metal::session
