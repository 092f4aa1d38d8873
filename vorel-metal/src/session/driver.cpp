// The session driver: `tick` (feeder drain, spans, finalize), `finish`, the finalize step and the
// transcript of the committed tokens.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "vorel-core/src/log.h"
#include "vorel-metal/src/checked.h"
#include "vorel-metal/src/session/commit.h"
#include "vorel-metal/src/session/metal_session.h"
#include "vorel-metal/src/session/silence_cuff.h"
#include "vorel-metal4/src/signpost.h"

namespace vorel_metal::session {
namespace {

using u64 = std::uint64_t;
using vorel_core::fail;

// Drives a session one step at a time. A step decodes one span of pulses, runs pending
// speculation, switches the drained input to finalizing, or runs the finalize step. Both
// next_event and finish hand such a step to the input as a callback, and the input holds the
// scheduler state and the event queue. Finalizing edits the shared text and cache, commits what is
// left, then queues the last append event and the summary. A recorded failure stops decoding but
// still lets finish produce a summary.
constexpr const char* kTarget = "vorel_metal::session";


// Pulses one `do_pulse` call covers with `waiting` whole pulses waiting.
u64 pulse_span(const MetalSession& s, u64 waiting) {
  // Spans of more than one pulse exist only in mode 1, and even there the first pulse of an empty
  // audio window goes alone.
  if (s.config.scheduler_span_mode != 1) return 1;
  const u64 max_pulses = std::max<u64>(1, s.config.scheduler_lag_adaptive_max_pulses);
  if (s.audio_pulses_present == 0) return 1;
  // While the window fills, a span stops at its free room. With capacity 8, 6 present, a maximum
  // of 4 and 5 waiting, the span is min(2, 4, 5) = 2; once 8 are present it is min(4, 5) = 4. A
  // full window with nothing waiting would give 0, so callers pass a nonzero count.
  if (s.audio_pulses_present < s.audio_capacity_pulses) {
    return std::max<u64>(1, std::min({s.audio_capacity_pulses - s.audio_pulses_present, max_pulses, waiting}));
  }
  return std::min(max_pulses, waiting);
}

}  // namespace

// True means the step made progress and another may follow. False means the session is done or
// needs more audio before it can go on.
Result<bool> MetalSession::tick() {
  const u64 ready_before = ZOV_TRY(input.begin_tick());
  if (failure) return fail(*failure);
  switch (input.scheduler_state()) {
    case SchedulerState::Done:
      return false;
    case SchedulerState::Finalizing:
      ZOV_TRY(do_finalize());
      return true;
    case SchedulerState::Streaming:
      break;
  }
  const u64 ready = input.ready_pulses();
  input.feeder.observe_ready(ready_before, ready);
  // Speculation runs only when no whole pulse is ready, so real audio takes precedence over it.
  if (speculation_pending && ready == 0) {
    speculate();
    return true;
  }
  if (ready > 0) {
    ZOV_TRY(do_pulse(pulse_span(*this, ready)));
    return true;
  }
  // An open input may still deliver the rest of a pulse, so padding and finalizing wait until it
  // is closed.
  if (!input.closed) return false;
  const u64 remaining = sat_sub(input.pulses_available, input.pulses_done);
  if (remaining == 0) {
    input.enter_finalizing();
    return true;
  }
  const u64 span = pulse_span(*this, remaining);
  // Sample count at which the span ends: with 10 pulses done, a span of 2 and 1280 samples per
  // pulse, 12 * 1280 = 15360.
  const u64 needed = (input.pulses_done + span) * input.pulse_samples;
  input.pad_with_silence(needed);  // the last pulse ends in silence
  ZOV_TRY(do_pulse(span));
  return true;
}

Result<std::optional<Event>> MetalSession::next_event() {
  return input.next_event([this] { return tick(); });
}

Result<SessionSummary> MetalSession::finish() {
  // A failed session skips the decoding: its finalize step reports what was committed.
  return input.finish([this]() -> Result<bool> {
    // Once a failure is recorded tick returns it as an error, so this callback walks the remaining
    // states itself, leaving undecoded audio behind.
    if (!failure) return tick();
    if (input.scheduler_state() == SchedulerState::Done) return false;
    if (input.scheduler_state() == SchedulerState::Streaming) input.enter_finalizing();
    ZOV_TRY(do_finalize());
    return true;
  });
}

// Each stage raises finalize_steps_done only after it succeeds, so a call after an error resumes
// at the stage that failed and does not repeat earlier ones.
Result<void> MetalSession::do_finalize() {
  std::optional<vorel_metal4::signpost::IntervalGuard> interval;
  if (config.signposts_enabled) interval.emplace("finalize", input.pulse_counter);
  const Model& m = *model;
  const u64 pulse_ms = config.scheduler_pulse_ms;
  const u64 final_ms = input.pulse_counter * pulse_ms;
  std::uint8_t& done = finalize_steps_done;

  // Trim, sustain and drain decode more text: a failed session skips them.
  if (done < 1) {
    if (!failure && config.silence_cuff_trim_punct && fixcap_layout) {
      silence_cuff_trim_trailing_punct(m.tokenizer, text, kv_cache, fixcap_layout->text_start);
    }
    done = 1;
  }
  if (done < 2) {
    if (!failure && config.silence_cuff_sustain_frames != 0 && fixcap_layout) {
      ZOV_TRY(silence_cuff_inject_sustain_rows(config, m.text_model, kv_cache, *fixcap_layout,
                                               previous_audio_features ? &*previous_audio_features : nullptr,
                                               audio_region_end,
                                               {config.silence_cuff_sustain_frames, config.sustain_use_prev_row,
                                                config.silence_cuff_sustain_noise, config.sustain_decay}));
    }
    done = 2;
  }
  if (done < 3) {
    TextState& t = text;
    if (!failure && fixcap_layout && !t.live_tokens.empty()) {
      if (!finalize_drain) return fail("session has no finalize drain");
      const std::vector<std::uint32_t> drained = ZOV_TRY(finalize_drain(*this));
      decode_totals.decoded_tokens += drained.size();
      t.live_tokens.insert(t.live_tokens.end(), drained.begin(), drained.end());
      // Only the drained tokens get final_ms; with 3 live tokens and 2 drained, entries 3 and 4
      // are filled. The fallible drain comes before the insert, so a retry cannot append its
      // tokens twice.
      t.token_appended_ms.resize(t.live_tokens.size(), final_ms);
      t.record_live_changes(final_ms);
    }
    // Commit everything (a failed session's live text is left as its last pulse left it).
    if (!failure) {
      PulseCommits commits = PulseCommits::begin(t);
      commit_live_tokens(t, t.live_tokens.size(), final_ms, pulse_ms, timings, commits);
    }
    done = 3;
  }
  if (done < 4) {
    if (auto append = ZOV_TRY(commit_append_event(m.tokenizer, text, committed_in_events, CommitTextFlush::all,
                                                  "decode added (finalize)"))) {
      input.queue_event(Event{std::move(*append)});
    }
    // Moves the mark past everything just emitted, so those tokens are not sent in a second append
    // event.
    committed_in_events = text.committed_tokens.size();
    done = 4;
  }
  if (done < 5) {
    SessionSummary summary;
    // Decoding can fail, so it comes before the timings are moved out; a retry then still finds
    // them intact.
    summary.text = ZOV_TRY_CTX("decode combined", m.tokenizer.decode(text.committed_tokens, true));
    if (input.first_pcm_at) summary.wall = std::chrono::steady_clock::now() - *input.first_pcm_at;
    // A nonzero row count keeps the division below defined. 200 rows in and 150 out log 50 merged
    // and a 25.0% reduction.
    if (temporal_merge_threshold_active && temporal_merge_rows_in > 0) {
      const u64 in = temporal_merge_rows_in;
      const u64 out = temporal_merge_rows_out;
      vorel_core::log::get(kTarget)->error(
          "  temporal_merge: threshold={:.3} kept {}/{} rows ({} merged, {:.1}% reduction)",
          *temporal_merge_threshold_active, out, in, sat_sub(in, out),
          (1.0f - static_cast<float>(out) / static_cast<float>(in)) * 100.0f);
    }
    summary.timings = timings.take_stage_stats();
    summary.commit_latency_ms = std::move(timings.commit_latency_ms).into_stat("commit_latency_ms");
    summary.token_latency_ms = std::move(timings.token_latency_ms).into_stat("token_latency_ms");
    timings.commit_latency_ms = TimingStats{};
    timings.token_latency_ms = TimingStats{};
    TimingStats freeze;
    // The two lists may differ in length, so only indexes present in both are read. A token first
    // seen at 640 ms and committed at 900 ms records 260 ms; a reversed pair records 0.
    const std::size_t n = std::min(text.committed_appended_ms.size(), text.committed_first_seen_ms.size());
    for (std::size_t k = 0; k < n; ++k) {
      freeze.record(std::chrono::milliseconds(sat_sub(text.committed_appended_ms[k], text.committed_first_seen_ms[k])));
    }
    summary.freeze_age_ms = std::move(freeze).into_stat("freeze_age_ms");
    summary.committed_tokens = text.committed_tokens;
    summary.trace_lines = trace_lines;
    summary.pulses = input.pulse_counter;
    summary.pulse_ms = pulse_ms;
    summary.committed_token_count = text.committed_tokens.size();
    summary.decode = decode_totals;
    summary.realtime = input.feeder.totals;
    // Kept in a member so that the summary survives a failing trace sink and the retry need not
    // rebuild it from emptied timings.
    final_summary = std::move(summary);
    done = 5;
  }
  if (done < 6) {
    if (trace) ZOV_TRY_CTX("finalize trace sink", trace->finalize());
    done = 6;
  }
  if (chrome) {
    const SessionSummary& summary = *final_summary;
    chrome->instant("session.finished", "session",
                    fmt::format("{{\"pulses\":{},\"tokens\":{},\"wall_ms\":{:.3}}}", summary.pulses,
                                summary.committed_token_count, duration_ms(summary.wall)));
    // The timeline is diagnostics only: a failed write is logged, never fatal.
    if (auto flushed = chrome->flush(); !flushed) {
      vorel_core::log::get(kTarget)->warn("flush Chrome timeline trace: {}", flushed.error().what());
    }
  }
  // Moves the summary out, so this must follow the timeline block that reads it.
  input.queue_finished(*std::move(final_summary));
  final_summary.reset();
  return {};
}

// Covers committed tokens only, without the live tail, and gives an empty string when decoding
// fails.
std::string MetalSession::current_transcript() const {
  auto decoded = model->tokenizer.decode(text.committed_tokens, true);
  return decoded ? *std::move(decoded) : std::string();
}

Result<void> MetalSession::load_shed_audio_kv() {
  audio_encoder->load_shed_audio_kv();
  return {};
}

}  // namespace vorel_metal::session
