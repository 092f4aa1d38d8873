// What a host sees of a streaming session: the `Session` interface, the `PcmFeeder` through which
// another thread feeds it, the `Event`s it queues and the `SessionSummary` that ends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vorel-core/src/result.h"
#include "vorel-metal/src/session/pulse_stats.h"
#include "vorel-metal/src/session/timing_stats.h"

namespace vorel_metal::session {

using vorel_core::Result;

inline constexpr std::uint32_t kSampleRate = 16000;

// What a session sums or maximises over its pulses (and the final drain).
struct SessionDecodeTotals {
  std::uint64_t max_rewind_tokens = 0;     // most live tokens one pulse's rewind removed
  double max_uncommitted_age_ms = 0.0;     // oldest uncommitted live token, in audio ms
  std::uint64_t decoded_tokens = 0;        // tokens added to the hypothesis by decoding
  std::uint64_t spec_attempted = 0;
  std::uint64_t spec_accepted = 0;
  std::uint64_t bonus_attempted = 0;       // pulses
  std::uint64_t bonus_accepted = 0;        // pulses
  bool operator==(const SessionDecodeTotals&) const = default;
};

struct SessionSummary {
  TimingStat commit_latency_ms;
  TimingStat freeze_age_ms;
  TimingStat token_latency_ms;
  std::string text;                // the decoded committed tokens, special tokens skipped
  std::vector<TimingStat> timings; // the ten stage series in the order of kStageSeriesNames
  std::vector<std::uint32_t> committed_tokens;
  std::vector<std::string> trace_lines;
  std::chrono::nanoseconds wall{0};  // first non-empty push_pcm to the finalize step
  std::uint64_t pulses = 0;
  std::uint64_t pulse_ms = 0;
  std::uint64_t committed_token_count = 0;
  SessionDecodeTotals decode;
  RealtimeFeederTotals realtime;  // the feeder and host figures over all pulses
  bool operator==(const SessionSummary&) const = default;
};

// One element of a session's output queue (first in, first out).
struct Event {
  // The committed list grew by `token_count` tokens whose decoded text is `text`.
  struct CommitAppend {
    std::string text;
    std::uint64_t token_count = 0;
    bool operator==(const CommitAppend&) const = default;
  };
  // The committed list lost `removed_count` tokens; `text` is the whole committed text now.
  struct CommitReplace {
    std::string text;
    std::uint64_t removed_count = 0;
    bool operator==(const CommitReplace&) const = default;
  };
  // The displayed transcript (committed then live tokens) changed; counts capped at the largest u32.
  struct TranscriptRevision {
    std::string text;
    std::uint64_t revision = 0;
    std::uint64_t audio_ms = 0;
    std::uint32_t committed_count = 0;
    std::uint32_t live_count = 0;
    bool operator==(const TranscriptRevision&) const = default;
  };
  struct PulseStats {
    session::PulseStats stats;
    bool operator==(const PulseStats&) const = default;
  };
  // Always the last event.
  struct Finished {
    SessionSummary summary;
    bool operator==(const Finished&) const = default;
  };

  std::variant<CommitAppend, CommitReplace, TranscriptRevision, PulseStats, Finished> value;
  bool operator==(const Event&) const = default;
};

// Producer handle of a session for another thread. Every operation sends one message, waiting
// while the session's channel is full, and fails with "realtime session is closed" once the
// session no longer receives.
class PcmFeeder {
 public:
  virtual ~PcmFeeder() = default;
  virtual Result<void> push_pcm(std::span<const float> samples) = 0;
  virtual Result<void> push_stats(std::uint64_t counter, double value) = 0;
  virtual Result<void> close_input() = 0;
  virtual Result<void> abort_input() = 0;
};

// One streaming transcription, used by one thread at a time.
class Session {
 public:
  virtual ~Session() = default;
  virtual std::uint32_t sample_rate() const = 0;
  virtual Result<void> push_pcm(std::span<const float> samples) = 0;
  virtual Result<void> close_input() = 0;
  virtual void abort_input() = 0;
  // One unit of work; whether it made progress.
  virtual Result<bool> tick() = 0;
  // The oldest queued event, ticking while none is queued and work remains; never waits for input.
  virtual Result<std::optional<Event>> next_event() = 0;
  virtual Result<SessionSummary> finish() = 0;
  virtual std::string current_transcript() const = 0;
  virtual Result<std::unique_ptr<PcmFeeder>> realtime_feeder() = 0;
  virtual Result<void> load_shed_audio_kv() = 0;
};

}  // namespace vorel_metal::session
