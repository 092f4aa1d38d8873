// One pulse of the session: the voice gate and the mel-similarity skip with their short paths, the
// audio encode, the plan and the rewind, the audio window (audio_window.h), the audio and header
// prefill, the resume replay, the decode and the commit tail.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include "vorel-core/src/log.h"
#include "vorel-metal/src/checked.h"
#include "vorel-metal/src/audio_metal/buffers.h"
#include "vorel-metal/src/model/tq1s_metal/capture.h"
#include "vorel-metal/src/model/tq1s_metal/dispatch_trace.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/session/audio_window.h"
#include "vorel-metal/src/session/commit.h"
#include "vorel-metal/src/session/decoded_pulse.h"
#include "vorel-metal/src/session/diagnostics.h"
#include "vorel-metal/src/session/metal_session.h"
#include "vorel-metal/src/session/pipeline_records.h"
#include "vorel-metal/src/session/planner_oracle.h"
#include "vorel-metal/src/session/pulse_decode.h"
#include "vorel-metal/src/session/pulse_decode_records.h"
#include "vorel-metal/src/session/pulse_gates.h"
#include "vorel-metal/src/session/scheduler.h"
#include "vorel-metal/src/session/silence_cuff.h"
#include "vorel-metal4/src/signpost.h"

namespace vorel_metal::session {
namespace {

using u64 = std::uint64_t;
using Clock = std::chrono::steady_clock;
using vorel_core::fail;
using vorel_metal4::signpost::IntervalGuard;
namespace runtime = model::tq1s_metal::runtime;
namespace features = model::tq1s_metal::features;
namespace dispatch_trace = model::tq1s_metal::dispatch_trace;

constexpr const char* kTarget = "vorel_metal::session";


// The hash covers the raw bytes of the floats, so it compares bit patterns and not numeric values:
// 0.0 and -0.0 count as different input.
std::string h64(std::span<const float> values) {
  return fmt::format("h{:016x}", dispatch_trace::xxh64(std::as_bytes(values)));
}

// 0 means no audio pulses are held, 1 a partly filled window and 2 a full one. With a capacity of
// 30 pulses, 29 present gives 1 and 30 gives 2.
std::uint8_t window_state(const MetalSession& s) {
  if (s.audio_pulses_present == 0) return 0;
  return s.audio_pulses_present < s.audio_capacity_pulses ? 1 : 2;
}

// The result of the voice gate for one pulse. `max_probability` stays empty when no detector ran,
// and `gated` is the flag that sends run_pulse down the silent path; `silent` is only reported.
struct VoiceGate {
  std::optional<float> max_probability;
  bool silent = false;
  bool gated = false;
};

// Without a threshold or a detector the gate is open: the silence count is cleared and speech
// counts as seen, so the pulse goes on to the next check.
VoiceGate run_voice_gate(MetalSession& s, u64 start, u64 end) {
  VoiceGate g;
  if (!s.config.vad_threshold || !s.voice_detector) {
    s.silent_pulse_count = 0;
    s.speech_seen = true;
    return g;
  }
  // The gate works on a copy of the session's two counters, and both are written back after the
  // call so that the next pulse continues from them.
  VoiceGateState state{s.silent_pulse_count, s.speech_seen};
  const VoiceGateDecision d =
      voice_gate(s.input.samples(start, std::min<u64>(end, s.input.sample_count())), *s.config.vad_threshold,
                 [&s](std::span<const float> frame) { return s.voice_detector->speech_probability(frame); }, state);
  s.silent_pulse_count = state.silent_pulse_count;
  s.speech_seen = state.speech_seen;
  g.max_probability = d.max_probability;
  g.silent = d.silent;
  g.gated = d.gated;
  return g;
}

// The mel-similarity check of a pulse that was not gated; whether it is skipped.
bool mel_similarity_check(MetalSession& s, u64 start, u64 end, PulseStats& stats) {
  const vorel_config::SessionConfig& c = s.config;
  auto mel = s.model->mel.extract_log_mel(s.input.samples(start, end));
  // Stays empty on the first pulse, after a failed extraction and when the two spectra differ in
  // size. The skip decision has to work without a correlation then.
  std::optional<float> correlation;
  if (mel && s.previous_pulse_mel && s.previous_pulse_mel->size() == mel->values.size() && !mel->values.empty()) {
    correlation = pearson_f32(*s.previous_pulse_mel, mel->values);
  }
  // The previous decision goes in together with the enter and exit thresholds, so the outcome can
  // depend on whether skipping was already under way. The new decision is stored for the next
  // call.
  const MelSkipDecision d = mel_skip(correlation, c.mel_similarity_skip_threshold, c.mel_similarity_skip_exit_threshold,
                                     s.mel_skip_active, s.text.scheduler.frontier_progress);
  s.mel_skip_active = d.skip;
  if (mel) {
    // The stored spectrum is replaced even when this pulse is skipped, so the comparison is with
    // the last pulse that reached this check, not with the last one encoded.
    s.previous_pulse_mel = std::move(mel->values);
  } else {
    // A failed extraction is not an error of the pulse. Dropping the old spectrum keeps the next
    // pulse from being compared with one that is no longer its neighbour.
    s.previous_pulse_mel.reset();
  }
  stats.mel_similarity = correlation;
  stats.mel_skip_threshold = c.mel_similarity_skip_threshold;
  stats.mel_skip_exit_threshold = d.exit_threshold;
  return d.skip;
}

// Used by the two short paths. If ending the capture fails, the phase is left set here and
// do_pulse clears it on its error path.
Result<void> end_capture(u64 pulse_idx) {
  ZOV_TRY(runtime::direct_metal_capture_end_selected_pulse(pulse_idx));
  runtime::clear_capture_phase();
  return {};
}

// A gated pulse: the commit gate by its floors, its commit event and its statistics.
Result<void> silent_path(MetalSession& s, u64 pulse_idx, u64 audio_ms, Clock::time_point started, PulseStats stats,
                         PulseEvents& events) {
  const vorel_config::SessionConfig& c = s.config;
  TextState& text = s.text;
  // Records the committed length before anything is committed. The added count and the append
  // event below are both measured from it, so this must come before commit_live_tokens.
  PulseCommits commits = PulseCommits::begin(text);
  const u64 evicted = audio_evicted_floor(text, audio_ms, s.audio_capacity_pulses, c.scheduler_pulse_ms);
  const CommitGateCounts gate = commit_gate_counts(c, text, audio_ms, evicted, /*log=*/false);
  // No audio was encoded, but audio_ms has moved on, so live tokens may still have reached the
  // commit target and are committed here.
  commit_live_tokens(text, gate.target, audio_ms, c.scheduler_pulse_ms, s.timings, commits);
  // Measured after the commit, so tokens that were just committed no longer count towards the
  // oldest age.
  const auto age = static_cast<double>(oldest_uncommitted_age_ms(text, audio_ms));
  s.decode_totals.max_uncommitted_age_ms = std::max(s.decode_totals.max_uncommitted_age_ms, age);
  const u64 added = sat_sub(text.committed_tokens.size(), commits.committed_len_at_start);
  // The append event goes ahead of the statistics event of the same pulse, so a reader sees the
  // text before the numbers about it. There may be no append event at all.
  if (auto append = ZOV_TRY(commit_append_event(s.model->tokenizer, text, commits.committed_len_at_start,
                                                CommitTextFlush::hold_incomplete, "decode added"))) {
    events.push_back(Event{std::move(*append)});
  }
  stats.transcript = displayed_transcript(s.model->tokenizer, text);
  // An error here returns before the statistics are pushed, and do_pulse then drops the append
  // event too.
  ZOV_TRY(end_capture(pulse_idx));
  stats.realtime = s.record_realtime_metrics_for_pulse();
  stats.pulse_elapsed_ms = duration_ms(Clock::now() - started);
  stats.audio_ms = audio_ms;
  stats.voice_silent = true;
  stats.voice_gated = true;
  stats.silent_pulse_count = s.silent_pulse_count;
  stats.committed_added = added;
  stats.commit_latencies_ms = std::move(commits.commit_latencies_ms);
  stats.token_latencies_ms = std::move(commits.token_latencies_ms);
  stats.oldest_uncommitted_age_ms = age;
  events.push_back(Event{Event::PulseStats{std::move(stats)}});
  return {};
}

// A pulse skipped by similarity, or one whose audio gives no encoder row yet: nothing committed,
// only its statistics.
Result<void> skip_path(MetalSession& s, u64 pulse_idx, u64 audio_ms, Clock::time_point started, PulseStats stats,
                       PulseEvents& events, bool mel_skipped = true) {
  stats.transcript = displayed_transcript(s.model->tokenizer, s.text);
  // Taken once, so the timing record and the event report the same duration.
  const Clock::duration elapsed = Clock::now() - started;
  s.timings.pulse.record(elapsed);
  ZOV_TRY(end_capture(pulse_idx));
  stats.realtime = s.record_realtime_metrics_for_pulse();
  stats.pulse_elapsed_ms = duration_ms(elapsed);
  stats.audio_ms = audio_ms;
  stats.silent_pulse_count = s.silent_pulse_count;
  stats.mel_skipped = mel_skipped;
  events.push_back(Event{Event::PulseStats{std::move(stats)}});
  // mel_skip reads this flag at the next similarity check. A pulse that merely had too little
  // audio leaves it as it was.
  if (mel_skipped) s.text.scheduler.frontier_progress = false;
  return {};
}

// Returns nothing without a trace sink. Callers keep the result in a local whose scope is the work
// being traced, and they format the arguments even when tracing is off.
std::optional<ChromeTraceSpan> chrome_span(const MetalSession& s, std::string name, std::string cat,
                                           std::string args) {
  if (!s.chrome) return std::nullopt;
  return std::optional<ChromeTraceSpan>(std::in_place, ChromeTraceSink::span(s.chrome, std::move(name), std::move(cat), 1,
                                                                           std::move(args)));
}

// Readers of the previous pulse's features after the next encode rewrote the encoder's buffers.
bool previous_features_read_later(const vorel_config::SessionConfig& c) {
  // When this holds, run_pulse stores an owned copy of the features; otherwise it stores the
  // encoder's own result and saves the copy.
  return c.blind_ar_pending_enabled || c.language_beam_enabled || c.silence_cuff_sustain_frames != 0;
}

// "{label}=..." of the last row; "{label}=empty" without rows, "{label}=err:{}" when it cannot be read.
std::string last_row_brief(std::string_view label, const StreamingLogits& logits) {
  // Must come before the row selection, because rows() - 1 would wrap round at zero rows.
  if (logits.rows() == 0) return fmt::format("{}=empty", label);
  auto row = logits.select_position(logits.rows() - 1);
  if (!row) return fmt::format("{}=err:{}", label, row.error().what());
  return logits_brief(label, row->logits);
}

// What the overlap log and the submit instant tell of a job.
struct BlindArJobBrief {
  // Plain numbers copied out of a job before the job is moved to the worker, since the overlap log
  // needs them afterwards. The visible count sums half-open ranges: {0,4} and {10,13} give 7.
  u64 topk = 0, sustain_frames = 0, live_tokens = 0, visible_audio_tokens = 0;
  static BlindArJobBrief of(const BlindArScratchJob& job) {
    u64 visible = 0;
    for (const VisibleRange& r : job.layout.audio_segments) visible += r.second - r.first;
    return {job.topk, job.sustain_frames, job.live_tokens.size(), visible};
  }
};

// The job handed to the worker (started on first use); none without a job or when that fails.
std::optional<BlindArWorker::Pending> submit_overlap_job(MetalSession& s, u64 pulse_idx,
                                                         std::optional<BlindArScratchJob> job,
                                                         const BlindArJobBrief& brief) {
  // Trouble with the worker never fails the pulse. Each failure is handed to speculation_failed
  // and the pulse goes on as if there had been no job.
  if (!job) return std::nullopt;
  if (auto started = s.ensure_blind_ar_worker(); !started) {
    s.speculation_failed(s.blind_ar_job_failure_logged, started.error());
    return std::nullopt;
  }
  if (s.chrome) {
    s.chrome->instant("blind_ar.submit", "decode",
                      fmt::format(R"({{"pulse_idx":{},"topk":{},"sustain_frames":{},"live_tokens":{},)"
                                  R"("visible_audio_tokens":{}}})",
                                  pulse_idx, brief.topk, brief.sustain_frames, brief.live_tokens,
                                  brief.visible_audio_tokens));
  }
  auto pending = s.blind_ar_worker->submit(pulse_idx, std::move(*job));
  if (!pending) {
    s.speculation_failed(s.blind_ar_job_failure_logged, pending.error());
    return std::nullopt;
  }
  return std::move(*pending);
}

// Runs the gates first, and each of them can end the pulse early with little more than statistics.
// A full pulse then encodes, rewinds the live text into a draft, moves the audio window, prefills
// audio and header, replays or fuses the resume, and decodes. Each stage relies on the cache
// positions left by the one before, so the order is fixed. Events are only collected in `events`;
// the caller queues them.
Result<void> run_pulse(MetalSession& s, u64 pulse_span, PulseEvents& events) {
  const vorel_config::SessionConfig& c = s.config;
  const Model& m = *s.model;
  TextState& text = s.text;
  // Set once per session, by the first pulse to run.
  if (!s.input.first_pcm_at) s.input.first_pcm_at = Clock::now();
  const Clock::time_point started = Clock::now();
  const u64 pulse_idx = s.input.pulses_done;
  std::optional<IntervalGuard> pulse_interval;
  if (c.signposts_enabled) pulse_interval.emplace("pulse", pulse_idx);
  features::CURRENT_CAPTURE_PULSE.store(pulse_idx, std::memory_order_release);
  ZOV_TRY(runtime::direct_metal_capture_begin_selected_pulse(pulse_idx));
  runtime::clear_capture_phase();

  // Positions count from the start of the stream. With 1280 samples and 80 ms per pulse, index 3
  // and span 2 cover samples 3840 to 6400, and audio_ms is 400, the end of the span.
  const u64 start_sample = pulse_idx * s.input.pulse_samples;
  const u64 pulse_end = (pulse_idx + pulse_span) * s.input.pulse_samples;
  const u64 audio_ms = c.scheduler_pulse_ms * (pulse_idx + pulse_span);
  PulseStats stats;
  // Read before the window moves, so it tells how full the previous pulse left it.
  stats.audio_window_state = window_state(s);
  const VoiceGate gate = run_voice_gate(s, start_sample, pulse_end);
  stats.max_speech_probability = gate.max_probability;
  stats.voice_silent = gate.silent;
  stats.silent_pulse_count = s.silent_pulse_count;

  std::optional<ChromeTraceSpan> pulse_span_trace = chrome_span(
      s, "pulse", "pulse",
      fmt::format("{{\"pulse_idx\":{},\"pulse_span\":{},\"audio_ms\":{}}}", pulse_idx, pulse_span, audio_ms));
  if (s.chrome) {
    s.chrome->instant("audio.pulse_ready", "audio",
                      fmt::format("{{\"pulse_idx\":{},\"pulse_span\":{},\"audio_ms\":{},\"samples\":{}}}", pulse_idx,
                                  pulse_span, audio_ms, pulse_end));
  }
  // The clock starts after the voice gate, so the front-end time covers the similarity check and
  // the encode but not the voice detector.
  const Clock::time_point frontend_started = Clock::now();
  // A gated pulse returns before the similarity check, so the stored spectrum and the skip state
  // stay as the last ungated pulse left them.
  if (gate.gated) return silent_path(s, pulse_idx, audio_ms, started, std::move(stats), events);
  if (mel_similarity_check(s, start_sample, pulse_end, stats)) {
    return skip_path(s, pulse_idx, audio_ms, started, std::move(stats), events);
  }

  // Shorter audio than the encoder's first convolution encodes to nothing yet (pulses of a few ms).
  if (s.audio_encoder->encoded_tokens_for_mel_frames((pulse_end + m.mel.hop_length() - 1) / m.mel.hop_length()) == 0) {
    // The frame count above is rounded up: with a hop of 160, 161 samples count as 2 frames.
    // Passing false keeps the scheduler's progress flag, since nothing was judged similar.
    return skip_path(s, pulse_idx, audio_ms, started, std::move(stats), events, /*mel_skipped=*/false);
  }

  // Audio encode.
  runtime::set_capture_phase("audio_encoder");
  if (c.parity_digest_log) {
    vorel_core::log::get(kTarget)->error("[parity-digest] pulse_idx={} audio_ms={} pcm_input={} samples={}",
                                         pulse_idx, audio_ms,
                                         dispatch_trace::digest_text(s.input.samples_digest(pulse_end)), pulse_end);
  }
  // Declared outside the block so that the result outlives the interval and the trace span, which
  // should cover the encode alone.
  std::optional<EncodedAudioPrefix> encoded_slot;
  {
    std::optional<IntervalGuard> interval;
    if (c.signposts_enabled) interval.emplace("audio_encode", pulse_idx);
    std::optional<ChromeTraceSpan> span =
        chrome_span(s, "audio.encode_prefix", "audio",
                    fmt::format("{{\"pulse_idx\":{},\"audio_ms\":{},\"samples\":{},\"kv_cache\":{}}}", pulse_idx,
                                audio_ms, pulse_end, s.audio_encoder_cache_active));
    // The cache gets the held samples together with the stream index of the first one, because
    // do_pulse releases old samples. pulse_end is a stream position and not an index into the held
    // span.
    encoded_slot = ZOV_TRY(s.audio_cache.encode_prefix(
        *s.audio_encoder, m.mel, s.input.held_samples(), pulse_end, s.encoder_window_samples,
        s.audio_encoder_cache_active, c.audio_full_prefix_encode, s.mel_normalization, s.audio_token_capacity,
        s.input.first_held_sample()));
  }
  const EncodedAudioPrefix& encoded = *encoded_slot;
  // The encoded prefix grows with the stream while the window holds a fixed number of tokens, so
  // the live count is capped at that capacity.
  const u64 next_live_audio_tokens = std::min(s.audio_token_capacity, encoded.encoded_prefix_tokens);
  DecodedPulse p;
  p.pulse_idx = pulse_idx;
  p.pulse_span = pulse_span;
  p.audio_ms = audio_ms;
  p.started_at = started;
  p.audio_frontend = Clock::now() - frontend_started;
  if (c.parity_digest_log) {
    if (auto values = encoded.features.as_host_f32_vec()) {
      vorel_core::log::get(kTarget)->error(
          "[parity-digest] pulse_idx={} audio_ms={} audio_features={} rows={} cols={}", pulse_idx, audio_ms,
          h64(*values), encoded.features.rows(), encoded.features.cols());
    }
  }

  // Speculation left by the previous pulse: a worker job beside the prefill, else the step now.
  std::optional<BlindArScratchJob> overlap_job;
  // Success may still mean that there is no job; then speculation_pending decides whether the step
  // runs inline below.
  if (auto job = s.take_blind_ar_overlap_job()) {
    overlap_job = std::move(*job);
  } else {
    // Clearing the flag keeps the inline step below from running after the job could not be built.
    s.speculation_pending = false;
    s.speculation_failed(s.blind_ar_job_failure_logged, job.error());
  }
  // The inline step has to finish before the rewind, the window move and the prefill change the
  // text and the cache. The encode above has already rewritten the encoder's buffers, which is why
  // previous_audio_features may be an owned copy.
  if (s.speculation_pending) {
    runtime::set_capture_phase("ar_blind");
    s.speculate();  // clears the flag first
    s.speculation_pending = false;
    runtime::set_capture_phase("audio_encoder");
  }

  // Pulse diagnostics.
  PulseRecordInputs& records = p.records;
  records.samples_received = s.input.sample_count();
  records.encoded_prefix_tokens = encoded.encoded_prefix_tokens;
  // The brief slots have fixed meanings: 0 is the input samples, 1 the encoder output, 2 the
  // refresh slice, 3 the header logits and 4 the resume logits. They are filled as each stage
  // completes.
  if (s.pulse_debug_briefs) {
    records.briefs[0] = f32_slice_brief(s.input.samples_digest(pulse_end), pulse_end);
    records.briefs[1] = encoded_audio_brief("enc", encoded.features);
    for (std::string& line : audio_metal::buffers::take_audio_encoder_trace_lines()) {
      s.trace_lines.push_back(std::move(line));
    }
  }
  ZOV_TRY(record_encoded_features_trace(s.trace.get(), pulse_idx, encoded, pulse_end, next_live_audio_tokens));

  // Plan, stale repair and rewind.
  const u64 revisable = std::min(c.revisable_tail, c.rewind);
  // The last argument is the number of live tokens not yet committed: 20 live with 14 committed
  // gives 6. The plan is made on the text before the rewind.
  p.plan = build_scheduler_text_plan(c, text, s.timings, s.input.feeder.pulse, pulse_idx, audio_ms, pulse_span,
                                     revisable, sat_sub(text.live_tokens.size(), text.committed_live_len));
  const u64 evicted_floor = audio_evicted_floor(text, audio_ms, s.audio_capacity_pulses, c.scheduler_pulse_ms);
  p.commits = PulseCommits::begin(text);
  // Takes the pending repair out of the text state, so one range is integrated by one pulse only.
  // If recycling is off, it ends with this function after the optional trace line.
  std::optional<StaleRepairRange> carried = std::exchange(text.pending_stale_repair, std::nullopt);
  if (carried) {
    // The lag must be computed before the range's last integrated time is overwritten two lines
    // down; afterwards it would be 0.
    const u64 audio_lag_ms = sat_sub(audio_ms, carried->last_audio_integrated_ms);
    ++carried->attempts;
    carried->last_audio_integrated_ms = audio_ms;
    records.pending_repair_suffix_in_len = carried->tokens.size();
    if (c.stale_repair_trace_path) {
      write_optional_trace_line(c.stale_repair_trace_path,
                                stale_repair_integrated_line(m.tokenizer, pulse_idx, audio_ms, *carried, audio_lag_ms));
    }
  }
  // Tokens below the evicted floor are never rewound, whatever the plan allows. With 20 live
  // tokens, a floor of 15 and an allowance of 8, 5 are requested.
  const u64 rewind_requested = std::min(sat_sub(text.live_tokens.size(), evicted_floor), p.plan.rewind_allowance);
  const u64 pre_rewind_live = text.live_tokens.size();
  // The rewound tokens leave the live text and become the draft that the decode stage can verify
  // against the new audio.
  std::vector<std::uint32_t> draft = rewind_tail_fixcap(text.live_tokens, text.pulse_append_counts, rewind_requested);
  // One record per popped token: the carried range's tokens are not in the live text.
  dump_audio_frontier_tail_stop_rewind(m.tokenizer, pulse_idx, audio_ms, sat_sub(s.input.pulses_done, 1),
                                       pre_rewind_live, draft, c.audio_frontier_tail_stop_out);
  // The carried tokens go behind the rewound ones, after the dump above has seen only real
  // rewinds. They are copied into the draft before the range itself is moved into the pulse
  // record.
  if (c.correction_recycle_prefix && carried) {
    draft.insert(draft.end(), carried->tokens.begin(), carried->tokens.end());
    p.carried_stale_repair = std::move(carried);
  }
  const u64 draft_len = draft.size();
  records.pre_rewind_live_len = pre_rewind_live;
  records.rewind_tokens_requested = rewind_requested;
  records.speculative_draft_len = draft_len;
  p.rewound = text.take_rewound_history();
  // Histories belonging to rewound positions are cut, so that they stay aligned with the shortened
  // live text.
  cut_spec_planner_oracle_histories(text.planner_debt_states, text.live_tokens.size());
  s.decode_totals.max_rewind_tokens =
      std::max(s.decode_totals.max_rewind_tokens, sat_sub(pre_rewind_live, text.live_tokens.size()));
  // A rewind can reach into tokens that were already committed. With 18 committed of 20 live and 5
  // rewound, the count drops to 15 and never exceeds the live length.
  text.committed_live_len = std::min<u64>(text.committed_live_len, text.live_tokens.size());

  // Audio window.
  const u64 live_before_window = text.live_tokens.size();
  // The previous refresh's rows (by prefix token) for the audio KV delta record, while they lie
  // where that pulse wrote them.
  std::optional<PreviousRefreshRows> previous_refresh;
  // Must be worked out before move_audio_window, which changes the positions used here.
  if (c.audio_kv_delta_path && s.fixcap_layout && !s.audio_rows_thinned && s.last_refresh.second > s.last_refresh.first) {
    // The cache slot is turned into a token index of the stream. With the first audio token 40,
    // the write start 100 and a last refresh of 110..118, the rows start at token 50 and there are
    // 8 of them.
    previous_refresh = PreviousRefreshRows{s.audio_first_token + (s.last_refresh.first - s.audio_write_start),
                                           s.last_refresh.second - s.last_refresh.first, s.last_refresh.first};
  }
  // The pulse's commit record goes in as well, because moving the window can drop the oldest live
  // tokens. Every slot range used from here on comes from the result.
  const AudioWindowPulse w = ZOV_TRY(move_audio_window(s, encoded, next_live_audio_tokens, pulse_span, pulse_idx,
                                                       audio_ms, p.commits));
  // The window drops only the oldest live tokens.
  drop_front_spec_planner_oracle_histories(text.planner_debt_states,
                                           sat_sub(live_before_window, text.live_tokens.size()));
  records.refresh_range = w.refresh;
  records.header_range = w.header;
  records.text_start = w.text_start;
  if (s.pulse_debug_briefs) records.briefs[2] = encoded_audio_brief("refresh", *w.refresh_slice);
  // The refresh takes the newest tokens of the encoded prefix: 120 encoded with 16 chosen starts
  // at token 104.
  const u64 refresh_src_start = sat_sub(encoded.encoded_prefix_tokens, w.choice.chosen);
  std::optional<AudioKvDeltaProbe> kv_delta;
  if (c.audio_kv_delta_path) {
    if (previous_refresh) {
      // The audio shift moved the kept rows left; rows it pushed out of the region are gone.
      const u64 gone = sat_sub(s.audio_region_start + w.audio_kv_shift, previous_refresh->first_slot);
      // With the region at 100, a shift of 12 and 8 rows from slot 110, 2 rows are gone: 6 rows
      // remain, their source start rises by 2 and they now begin at slot 100. Adding `gone` before
      // subtracting the shift keeps the unsigned slot from wrapping.
      previous_refresh->src_start += gone;
      previous_refresh->rows = sat_sub(previous_refresh->rows, gone);
      previous_refresh->first_slot = previous_refresh->first_slot + gone - w.audio_kv_shift;
    }
    // Has to come before the prefill overwrites the refresh rows; finish_audio_kv_delta completes
    // the record afterwards.
    kv_delta = begin_audio_kv_delta(
        s.kv_cache, audio_kv_delta_regions(w.refresh, refresh_src_start, encoded.closed_token_end, previous_refresh));
  }

  // Audio and header prefill.
  runtime::set_capture_phase("fused_prefill");
  std::optional<IntervalGuard> prefill_interval;
  if (c.signposts_enabled) prefill_interval.emplace("fused_prefill", pulse_idx);
  const Clock::time_point prefill_started = Clock::now();
  // Empty unless this pulse and stage are traced. It must be taken before the prefill writes to
  // the cache, as it is the "before" half of the record made below.
  const std::optional<u64> pre_prefill_digest = trace_digest_if(s.trace.get(), pulse_idx, "fused_prefill", s.kv_cache);
  // Read here because the next line moves the job away.
  const BlindArJobBrief brief = overlap_job ? BlindArJobBrief::of(*overlap_job) : BlindArJobBrief{};
  // Submitted before the prefill starts, so that the worker and the prefill run side by side.
  std::optional<BlindArWorker::Pending> pending = submit_overlap_job(s, pulse_idx, std::move(overlap_job), brief);
  Result<AudioHeaderPrefill> prefill_done;
  Clock::duration prefill_call{};
  {
    std::optional<IntervalGuard> call;
    if (c.signposts_enabled) call.emplace("prefill_call", pulse_idx);
    std::optional<ChromeTraceSpan> span = chrome_span(
        s, "prefill.audio_and_header", "prefill",
        fmt::format("{{\"pulse_idx\":{},\"audio_refresh_start\":{},\"audio_refresh_end\":{},\"header_start\":{},"
                    "\"header_end\":{},\"overlap_blind_ar\":{}}}",
                    pulse_idx, w.refresh.first, w.refresh.second, w.header.first, w.header.second, pending.has_value()));
    const Clock::time_point call_started = Clock::now();
    // The result is kept unchecked for now. Returning on an error here would leave the function
    // while the worker's job is still outstanding.
    prefill_done = prefill_audio_and_header_fixcap(c, m.text_model, s.kv_cache, *w.refresh_slice, s.header_tokens,
                                                   s.audio_region_start, w.audio_segments, w.refresh, w.header,
                                                   s.fused_audio_header_prefill, s.audio_prefill_via_f32);
    prefill_call = Clock::now() - call_started;
  }
  std::optional<Result<BlindArOutcome>> outcome;
  Clock::duration join_wait{};
  if (pending) {
    std::optional<IntervalGuard> interval;
    if (c.signposts_enabled) interval.emplace("join_wait", pulse_idx);
    std::optional<ChromeTraceSpan> span =
        chrome_span(s, "blind_ar.join_wait", "wait", fmt::format("{{\"pulse_idx\":{}}}", pulse_idx));
    const Clock::time_point wait_started = Clock::now();
    // Blocks until the worker is done. The wait is timed separately, so the log can show how much
    // of the job the prefill did not hide.
    outcome = pending->receive();
    join_wait = Clock::now() - wait_started;
  }
  // Only now, with the worker joined, may a prefill error end the pulse.
  AudioHeaderPrefill prefill = ZOV_TRY(std::move(prefill_done));
  if (outcome) {
    if (!*outcome) {
      // A failed job costs only the speculation: no candidates are applied and the pulse continues
      // with its own prefill.
      s.speculation_failed(s.blind_ar_job_failure_logged, outcome->error());
    } else {
      if (c.blind_prefill_overlap_log) {
        vorel_core::log::get(kTarget)->error(
            "[blind-prefill-overlap] pulse={} prefill_call_ms={:.3} join_wait_ms={:.3} blind_worker_ms={:.3} "
            "candidates={} topk={} sustain={} live_tokens={} blind_audio_visible_tokens={} audio_refresh_rows={} "
            "audio_refresh={}..{}",
            pulse_idx, duration_ms(prefill_call), duration_ms(join_wait), duration_ms((*outcome)->elapsed),
            (*outcome)->result.candidates.size(), brief.topk, brief.sustain_frames, brief.live_tokens,
            brief.visible_audio_tokens, w.refresh.second - w.refresh.first, w.refresh.first, w.refresh.second);
      }
      // The scratch cache travelled with the job and is handed back to the session, before the
      // candidates are moved out of the same result.
      s.blind_ar_scratch = std::move((*outcome)->result.cache);
      s.apply_blind_ar_candidates(std::move((*outcome)->result.candidates), (*outcome)->elapsed);
    }
  }
  if (kv_delta) {
    // Runs before the resume stage and the decode, so the difference it records comes from the
    // prefill alone.
    finish_audio_kv_delta(*c.audio_kv_delta_path, s.kv_cache, *kv_delta,
                          {pulse_idx, audio_ms, s.audio_write_start + s.audio_rows, refresh_src_start,
                           sat_sub(encoded.features.rows(), w.choice.chosen), encoded, kv_delta->regions});
  }
  // Counted from before the job was submitted, so it includes the join wait and the delta record
  // as well as the prefill call.
  p.audio_kv_prefill = Clock::now() - prefill_started;
  if (c.parity_digest_log) {
    vorel_core::log::get(kTarget)->error("{}", prefill_parity_digest_line(pulse_idx, audio_ms, prefill.logits, s.kv_cache));
  }
  if (pre_prefill_digest) {
    // Pairs the digest from before the prefill with one taken now, and reads the logits before the
    // resume stage moves them away.
    ZOV_TRY(record_prefill_trace(*s.trace, {pulse_idx, s.header_tokens, *pre_prefill_digest, kv_state_digest(s.kv_cache),
                                            prefill.logits, w.refresh, w.header, s.audio_region_start,
                                            s.audio_rows}));
  }
  if (s.pulse_debug_briefs) records.briefs[3] = last_row_brief("header", prefill.logits);
  if (previous_features_read_later(c)) {
    // The next pulse may read these features after its own encode has reused the encoder's
    // buffers, so a plain reference to them would show the wrong pulse.
    s.previous_audio_features = ZOV_TRY(owned_copy(encoded.features, "previous_audio_features"));
  } else {
    s.previous_audio_features = encoded.features;
  }
  // Ended by hand, because the optional would otherwise live until the function returns and also
  // cover the resume and the decode.
  prefill_interval.reset();

  // Resume replay.
  runtime::set_capture_phase("resume");
  // Either the configuration or this pulse's plan can turn the verify off; neither can turn it
  // back on against the other.
  const bool skip_verify = c.force_skip_speculative_verify || p.plan.skip_speculative_verify;
  // The replay of live text can share the verify batch only if there is such a batch and something
  // to replay. A draft of 4 with 12 live tokens is fused; with an empty draft the replay runs by
  // itself.
  const bool fuse_resume = !skip_verify && draft_len > 0 && !text.live_tokens.empty();
  std::optional<StreamingLogits> resume_logits;
  const std::optional<u64> pre_replay_digest = trace_digest_if(s.trace.get(), pulse_idx, "resume", s.kv_cache);
  {
    std::optional<IntervalGuard> interval;
    if (c.signposts_enabled) interval.emplace("resume", pulse_idx);
    const Clock::time_point resume_started = Clock::now();
    // With no live text the decode continues straight from the header, so the prefill's logits are
    // the right start. When fused, the same logits are passed on, and decode_pulse gets the live
    // tokens through fused_resume to do the replay itself.
    if (text.live_tokens.empty() || fuse_resume) {
      if (s.chrome) {
        s.chrome->instant(fuse_resume ? "resume.fused_with_verify" : "resume.skipped_empty_live", "prefill",
                          fmt::format("{{\"pulse_idx\":{}}}", pulse_idx));
      }
      resume_logits = std::move(prefill.logits);
    } else {
      std::optional<ChromeTraceSpan> span = chrome_span(
          s, "resume.replay", "prefill",
          fmt::format("{{\"pulse_idx\":{},\"replay_tokens\":{},\"live_tokens\":{}}}", pulse_idx,
                      c.resume_replay_tokens, text.live_tokens.size()));
      // The separate replay puts the live tokens through the model again, because the audio and
      // header before them have changed. Its logits replace those of the prefill as the starting
      // point for decoding.
      resume_logits = ZOV_TRY(resume_logits_fixcap(c, m.text_model, s.kv_cache, text.live_tokens,
                                                   c.resume_replay_tokens, s.audio_region_start, w.audio_segments,
                                                   w.header, w.text_start));
      if (pre_replay_digest) {
        ZOV_TRY(record_replay_trace(*s.trace, {pulse_idx, text.live_tokens, *pre_replay_digest,
                                               kv_state_digest(s.kv_cache), *resume_logits, c.resume_replay_tokens,
                                               w.text_start, w.header}));
      }
    }
    // A fused replay is reported as zero here, since its cost falls into the decode time.
    p.resume_kv_replay = fuse_resume ? Clock::duration{} : Clock::now() - resume_started;
  }
  if (s.pulse_debug_briefs) records.briefs[4] = last_row_brief("last", *resume_logits);
  records.fuse_resume_verify = fuse_resume;

  // Layout and decode.
  FixcapLayout layout;
  // Describes the cache as it stands after the window move: the region start, the visible audio,
  // the header and then the live text, whose length is taken after all rewinds and drops.
  layout.audio_segments = w.audio_segments;
  layout.prefix_len = s.audio_region_start;
  layout.header = w.header;
  layout.text_start = w.text_start;
  layout.text_len = text.live_tokens.size();
  layout.capacity = s.fixcap_capacity;
  // Stored before the decode. The next pulse takes its presence as one condition for trusting the
  // slots of the last refresh.
  s.fixcap_layout = layout;
  runtime::set_capture_phase("decode");
  p.decode_started_at = Clock::now();
  p.blind_ar_active = c.blind_ar_pending_enabled || c.blind_ar_inline_on_tail_stop || c.language_beam_enabled;
  SpeculationCarry& carry = text.speculation;
  // With every blind mode off, drafts, candidates and beam heads carried from an earlier pulse are
  // dropped, so they cannot reach the decode input below.
  if (!p.blind_ar_active) {
    carry.blind_draft.reset();
    carry.blind_candidates.clear();
    carry.language_beam_heads.clear();
  }
  // True when the draft holds more than the rewind asked for, that is, when carried repair tokens
  // were added: 5 requested plus 3 carried gives 8, and 8 is greater than 5.
  const bool has_repair_inventory = c.correction_recycle_prefix && draft_len > rewind_requested;
  // Repair tokens always win over the blind bonus. Without them, it is held back only if
  // candidates exist while both the language beam and the keep option are off.
  const bool suppress_blind_bonus =
      has_repair_inventory || (!c.language_beam_enabled && !c.keep_blind_bonus && !carry.blind_candidates.empty());
  records.suppress_blind_bonus = suppress_blind_bonus;
  // One copy serves both live_tokens and the fused resume below, so the two inputs describe the
  // same text.
  const std::vector<std::uint32_t> live_now = text.live_tokens;
  PulseDecodeOutput output;
  {
    std::optional<IntervalGuard> interval;
    if (c.signposts_enabled) interval.emplace("decode", pulse_idx);
    std::optional<ChromeTraceSpan> span = chrome_span(
        s, "decode", "decode",
        fmt::format("{{\"pulse_idx\":{},\"max_new_tokens\":{},\"draft_tokens\":{},\"fused_resume_verify\":{},"
                    "\"scheduler_action\":\"{}\",\"scheduler_reason\":\"{}\"}}",
                    pulse_idx, std::max<u64>(1, draft_len + c.stream_max_append_text_tokens_per_pulse), draft_len,
                    fuse_resume, scheduler_action_name(p.plan.action), p.plan.reason));
    // The token limit leaves room for the whole draft plus the append allowance: 6 draft tokens
    // and an allowance of 4 give 10. It is at least 1 even if both are 0. The carried speculation
    // is passed empty when the bonus is suppressed, but stays in the text state.
    PulseDecodeInput in{
        .text_model = m.text_model,
        .model = m,
        .config = c,
        .cache = s.kv_cache,
        .layout = layout,
        .live_tokens = live_now,
        .rewound_tokens = draft,
        .max_new_tokens = std::max<u64>(1, draft_len + c.stream_max_append_text_tokens_per_pulse),
        .resume_logits = std::move(*resume_logits),
        .blind_draft = suppress_blind_bonus ? std::nullopt : carry.blind_draft,
        .blind_candidates = suppress_blind_bonus ? std::span<const std::uint32_t>() : carry.blind_candidates,
        .language_beam_heads =
            suppress_blind_bonus ? std::span<const std::vector<std::uint32_t>>() : carry.language_beam_heads,
        .last_blind_ar_elapsed =
            c.language_beam_enabled ? std::optional<Clock::duration>(carry.last_blind_ar_elapsed) : std::nullopt,
        .skip_speculative_verify = skip_verify,
        .fused_resume = fuse_resume ? std::optional<FusedResume>(FusedResume{live_now, c.resume_replay_tokens})
                                    : std::nullopt,
        .blind_ar_active = p.blind_ar_active,
        .ar_step_budget = p.plan.planned_decode_max_ar_steps,
        .repair_step_budget = p.plan.planned_repair_max_ar_steps,
        .pulse_idx = pulse_idx,
        .audio_ms = audio_ms,
        .chrome_trace = s.chrome,
        .tensor_trace = s.trace.get(),
    };
    // resume_logits has been moved into the input by now, which is why its debug brief was made
    // earlier.
    output = ZOV_TRY(decode_pulse(std::move(in)));
  }
  // Brings along the voice and similarity values gathered before the encode, so that the tail can
  // complete the same statistics record.
  p.stats = std::move(stats);
  // The tail gets the session's parts one by one instead of the whole session. The silence probe
  // is passed as a callable, so it runs only if the tail asks for it; it refers to the session and
  // must not outlive this call.
  PulseTailSession tail{
      .config = c,
      .tokenizer = m.tokenizer,
      .text = text,
      .timings = s.timings,
      .totals = s.decode_totals,
      .feeder = s.input.feeder,
      .trace_lines = s.trace_lines,
      .speculation_pending = s.speculation_pending,
      .audio_encoder = s.audio_encoder.get(),
      .audio_capacity_pulses = s.audio_capacity_pulses,
      .pulse_debug_briefs = s.pulse_debug_briefs,
      .silence_cuff_probe = [&s] { return silence_cuff_per_pulse_probe(s); },
      .chrome_trace = s.chrome.get(),
  };
  return finish_decoded_pulse(tail, p, output, events);
}

}  // namespace

// Runs one pulse and makes its outcome visible. Events and the position advance only on success;
// on failure the reason is stored in `failure` and the error is returned.
Result<void> MetalSession::do_pulse(std::uint64_t pulse_span) {
  // A span of 0 would give an empty sample range and leave the position where it is.
  if (pulse_span == 0) return fail("do_pulse requires pulse_span > 0");
  const u64 pulse_idx = input.pulses_done;
  // The commit events' text so far: a failed pulse queues none of its events.
  std::string reported_text = text.reported_text;
  // Building an append event changes the reported text and count, so both are saved before the
  // pulse runs.
  const u64 reported_tokens = text.reported_tokens;
  PulseEvents events;
  if (auto done = run_pulse(*this, pulse_span, events); !done) {
    // run_pulse can return from any stage, and the phase of that stage would otherwise stay set.
    runtime::clear_capture_phase();
    // The dropped events never reached the queue, so the record of what has been reported goes
    // back to match what was really queued.
    text.reported_text = std::move(reported_text);
    text.reported_tokens = reported_tokens;
    failure = fmt::format("session failed at pulse {}: {}", pulse_idx, done.error().what());
    return done;
  }
  for (Event& event : events) input.queue_event(std::move(event));
  // Updated after the events are queued, so it counts committed tokens whose events are already
  // out.
  committed_in_events = text.committed_tokens.size();
  // Advances by the whole span: a span of 2 at index 3 makes 5 the next pulse.
  input.pulses_done += pulse_span;
  input.pulse_counter = input.pulses_done;
  // Later pulses read their own samples and what the audio cache reads back; full-prefix encodes
  // read the whole stream.
  if (!config.audio_full_prefix_encode) {
    // The lower of the two limits wins. With 5 pulses of 1280 samples done, the next pulse starts
    // at 6400; if the audio cache still needs sample 4800, everything from 4800 on is kept.
    input.release_samples_before(
        std::min(input.pulses_done * input.pulse_samples, audio_cache.first_needed_sample()));
  }
  return {};
}

}  // namespace vorel_metal::session
