// The tail of a decoded pulse, after the pulse decoder returned: timings, cost model and scheduler
// inputs, speculation and stale repair for the next pulse, the live-text update with its per-token
// history, confidence credit, the commit gate, the pulse's events and its statistics record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorel-config/src/session_config.h"
#include "vorel-core/src/result.h"
#include "vorel-core/src/tokenizer/tokenizer.h"
#include "vorel-metal/src/audio_metal/encoder/encoder.h"
#include "vorel-metal/src/session/commit.h"
#include "vorel-metal/src/session/chrome_trace.h"
#include "vorel-metal/src/session/pulse_decode_output.h"
#include "vorel-metal/src/session/pulse_records.h"
#include "vorel-metal/src/session/pulse_stats.h"
#include "vorel-metal/src/session/scheduler.h"
#include "vorel-metal/src/session/session.h"
#include "vorel-metal/src/session/text_state.h"
#include "vorel-metal/src/session/timing_stats.h"

namespace vorel_metal::session {

// The events of one pulse in queue order; the driver moves them into the session's queue when the
// pulse succeeds.
using PulseEvents = std::vector<Event>;

// The session state the tail of a pulse reads and writes.
struct PulseTailSession {
  const vorel_config::SessionConfig& config;
  const vorel_core::tokenizer::Tokenizer& tokenizer;
  TextState& text;
  SessionTimings& timings;
  SessionDecodeTotals& totals;
  RealtimeFeederMetrics& feeder;
  std::vector<std::string>& trace_lines;
  bool& speculation_pending;
  audio_metal::encoder::AudioTowerEncoder* audio_encoder = nullptr;  // its pulse figures, when present
  std::uint64_t audio_capacity_pulses = 0;
  bool pulse_debug_briefs = false;
  // The per-pulse silence-cuff probe; while it is not provided, `silence_cuff_probe` fails the pulse.
  std::function<Result<void>()> silence_cuff_probe;
  ChromeTraceSink* chrome_trace = nullptr;  // the Chrome timeline, for the "decode.summary" instant
};

// What the pulse did before and around its decode.
struct DecodedPulse {
  using Clock = std::chrono::steady_clock;

  std::uint64_t pulse_idx = 0;
  std::uint64_t pulse_span = 1;
  std::uint64_t audio_ms = 0;  // audio time at the pulse end
  SchedulerTextPlan plan;
  RewoundHistory rewound;  // of the live tokens the pulse's rewind removed
  std::optional<StaleRepairRange> carried_stale_repair;
  PulseCommits commits;  // begun at the pulse start; holds the eviction's commits
  bool blind_ar_active = false;
  Clock::time_point started_at;         // the pulse's start
  Clock::time_point decode_started_at;  // just before the decode
  Clock::duration audio_frontend{};
  Clock::duration audio_kv_prefill{};
  Clock::duration resume_kv_replay{};
  // The statistics record with the figures of the steps before the decode: the voice gate, the
  // mel similarity and the audio window state.
  PulseStats stats;
  PulseRecordInputs records;  // read only by the diagnostic records
};

// The tail of a decoded pulse; the driver closed the decode's span and interval. Appends the pulse's
// events to `events` (a commit event, a transcript revision, the statistics). Errors end the pulse
// with the work done so far kept; the driver advances the pulse counters only on success.
Result<void> finish_decoded_pulse(PulseTailSession& session, DecodedPulse& pulse, const PulseDecodeOutput& output,
                                  PulseEvents& events);

// Keeps the pulse's new stale repair range or resolves the carried one.
enum class StaleRepairOutcome : std::uint8_t { none, pending, resolved };
StaleRepairOutcome update_stale_repair(TextState& text, const vorel_config::SessionConfig& config,
                                       const PulseDecodeOutput& output,
                                       const std::optional<StaleRepairRange>& carried, std::uint64_t audio_ms);

// Arms the pending speculation after a decoded pulse; never clears it.
void arm_speculation_pending(const vorel_config::SessionConfig& config, const SpeculationCarry& carry,
                             std::uint64_t live_tokens, bool deferred_tail_stop, bool& speculation_pending);

// A diagnostic record that cannot be written (its writer or its input is not there): nothing is
// written, and a configured record (`where` names its path or switch) logs one warning per session
// naming it.
void note_unwritten_record(TextState& text, PulseRecord record, const std::optional<std::string>& where);
std::string_view pulse_record_name(PulseRecord record);

}  // namespace vorel_metal::session
