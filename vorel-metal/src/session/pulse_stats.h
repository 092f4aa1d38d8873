// The statistics record of one pulse, and the realtime feeder figures a session collects between
// pulses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorel-core/src/tokenizer/tokenizer.h"
#include "vorel-metal/src/audio_metal/encoder/encoder.h"

namespace vorel_metal::session {

// The pulse decoder's speculation outcome.
struct SpeculationStats {
  std::optional<std::uint64_t> language_beam_head;
  std::optional<std::uint32_t> bonus_guess;
  std::optional<std::string> bonus_guess_text;
  std::optional<std::uint32_t> model_argmax_at_bonus;
  std::optional<std::string> model_argmax_at_bonus_text;
  std::optional<std::uint32_t> banned_argmax_at_bonus;
  std::optional<std::string> banned_argmax_at_bonus_text;
  std::uint64_t speculative_attempted = 0;
  std::uint64_t speculative_accepted = 0;
  std::uint64_t ar_steps = 0;
  bool bonus_attempted = false;
  bool bonus_accepted = false;
  bool deferred_tail_stop = false;

  // Sets each `*_text` to the diagnostic text of its id, or clears it when the id is absent.
  void set_token_texts(const vorel_core::tokenizer::Tokenizer& tokenizer);

  bool operator==(const SpeculationStats&) const = default;
};

// Feeder and host figures of one pulse.
struct RealtimePulseFigures {
  std::uint64_t feeder_messages = 0;          // `Pcm` messages drained since the previous pulse
  std::uint64_t feeder_messages_drained = 0;  // the same count, summed for the session total
  std::uint64_t ready_pulses_max = 0;         // most whole pulses found waiting at a tick
  std::uint64_t lag_pulses_max = 0;           // most whole pulses waiting beyond the next one
  double host_value_max = 0.0;                // largest `push_stats` value (0 when none)
  std::uint64_t host_counter = 0;             // latest `push_stats` counter, kept across pulses
  bool operator==(const RealtimePulseFigures&) const = default;
};

// The session's aggregates of the pulse figures, reported by its summary.
struct RealtimeFeederTotals {
  std::uint64_t feeder_max_messages_per_pulse = 0;
  std::uint64_t feeder_total_messages = 0;
  std::uint64_t feeder_max_ready_pulses = 0;
  std::uint64_t feeder_max_lag_pulses = 0;
  double host_max_value = 0.0;
  std::uint64_t host_last_counter = 0;
  bool operator==(const RealtimeFeederTotals&) const = default;
};

// The figures since the previous pulse and the session's aggregates of them.
struct RealtimeFeederMetrics {
  RealtimePulseFigures pulse;
  RealtimeFeederTotals totals;

  // One `push_stats` message (a NaN value is ignored).
  void observe_host_stats(std::uint64_t counter, double value);
  // A completed feeder drain that received `pcm_messages` sample messages.
  void observe_drained(std::uint64_t pcm_messages);
  // A streaming tick that found `ready_before` whole pulses waiting before its drain and `ready`
  // after it.
  void observe_ready(std::uint64_t ready_before, std::uint64_t ready);
};

// Returns the pulse's figures for its record, raises the session aggregates with them (a NaN host
// value is ignored) and resets every per-pulse figure but the host counter.
RealtimePulseFigures record_realtime_metrics_for_pulse(RealtimeFeederMetrics& metrics);

struct PulseStats {
  SpeculationStats speculation;
  std::string pulse_text;  // text of the tokens appended in this pulse
  std::string transcript;  // committed then uncommitted live tokens, special tokens skipped
  std::uint64_t new_tokens = 0;
  std::uint64_t rewound_tokens = 0;
  std::uint64_t committed_added = 0;
  std::vector<double> commit_latencies_ms;
  std::vector<double> token_latencies_ms;
  double oldest_uncommitted_age_ms = 0.0;
  std::uint64_t audio_ms = 0;
  double pulse_elapsed_ms = 0.0;
  double audio_frontend_ms = 0.0;
  double audio_kv_prefill_ms = 0.0;
  double resume_kv_replay_ms = 0.0;
  double text_decode_ms = 0.0;
  double verify_ms = 0.0;
  double ar_step_ms = 0.0;
  double ar_ff_ms = 0.0;
  double ar_play_ms = 0.0;
  double blind_ar_ms = 0.0;
  audio_metal::encoder::AudioEncoderPulseStats audio_encoder;  // all zero when none was reported
  std::uint8_t audio_window_state = 0;                          // 0 empty, 1 filling, 2 full
  std::optional<float> max_speech_probability;
  std::uint64_t silent_pulse_count = 0;
  bool voice_silent = false;
  bool voice_gated = false;
  std::optional<float> mel_similarity;
  std::optional<float> mel_skip_threshold;
  std::optional<float> mel_skip_exit_threshold;
  bool mel_skipped = false;
  RealtimePulseFigures realtime;

  bool operator==(const PulseStats&) const = default;
};

}  // namespace vorel_metal::session
