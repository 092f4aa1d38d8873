// `MetalSession`, the one implementation of `Session`: the session record that later parts of the
// session fill in (creation gives the model, encoder, audio and cache fields and `create`; the
// driver adds `tick`). Its input half is `SessionInput`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorel-config/src/session_config.h"
#include "vorel-core/src/trace.h"
#include "vorel-metal/src/audio_metal/encoder/encoder.h"
#include "vorel-metal/src/session/audio_cache.h"
#include "vorel-metal/src/session/blind_ar.h"
#include "vorel-metal/src/session/chrome_trace.h"
#include "vorel-metal/src/session/fixcap.h"
#include "vorel-metal/src/session/model.h"
#include "vorel-metal/src/session/session.h"
#include "vorel-metal/src/session/session_input.h"
#include "vorel-metal/src/session/text_state.h"
#include "vorel-metal/src/session/timing_stats.h"
#include "vorel-metal/src/session/voice_detector.h"
#include "vorel-metal/src/text/kv_cache.h"

namespace vorel_metal::session {

class MetalSession final : public Session {
 public:
  // Session creation (the session's `new`): applies the configuration's process-wide switches,
  // validates it, forks and measures the audio encoder, derives the audio and cache dimensions,
  // reserves the decoder's buffers, writes the prompt prefix into the session's cache and opens the
  // diagnostic sinks. Switches already applied stay applied when a later step fails.
  static Result<std::unique_ptr<MetalSession>> create(std::shared_ptr<const Model> model,
                                                      vorel_config::SessionConfig config);

  std::uint32_t sample_rate() const override { return kSampleRate; }
  Result<void> push_pcm(std::span<const float> samples) override { return input.push_pcm(samples); }
  Result<void> close_input() override { return input.close_input(); }
  void abort_input() override { input.abort_input(); }
  Result<bool> tick() override;
  Result<std::optional<Event>> next_event() override;
  Result<SessionSummary> finish() override;
  std::string current_transcript() const override;
  Result<std::unique_ptr<PcmFeeder>> realtime_feeder() override { return input.realtime_feeder(); }
  Result<void> load_shed_audio_kv() override;

  // One pulse span: gate, encode, plan, rewind, window, prefill, resume, decode and the commit tail
  // (pulse.cpp). A failure fails the session: later ticks report it.
  Result<void> do_pulse(std::uint64_t pulse_span);
  // The finalize step; a retry after a failure resumes after the last completed step.
  Result<void> do_finalize();
  // Pays the speculation the last decoded pulse left owed (pending_speculation.cpp): a language-only
  // beam or a blind-AR step on copies and the scratch cache; nothing when none is owed.
  Result<void> run_pending_blind_ar();
  // run_pending_blind_ar as speculation-only work: a failure is logged once and clears the draft.
  void speculate();
  // Speculation-only work that failed: logged once per kind (`logged`), the carried draft cleared.
  void speculation_failed(bool& logged, const vorel_core::Exception& error);

  // Blind-AR speculation (blind_ar.cpp). Starts the worker unless it runs.
  Result<void> ensure_blind_ar_worker();
  // `blind_ar_scratch` taken out (a new cache of the model's layer count the first time) holding the
  // session cache's valid prefix; a failed refresh drops it.
  Result<text::StreamingKvCache> take_blind_ar_scratch();
  // A job over `scratch` with the given text, layout and audio rows and the session's settings.
  BlindArScratchJob blind_ar_job(text::StreamingKvCache scratch, std::vector<std::uint32_t> live_tokens,
                                 FixcapLayout layout, audio_metal::encoder::EncodedAudioFeatures audio) const;
  // The worker job that pays the pending speculation beside this pulse's prefill, when both overlap
  // switches are on: none, with the flag and the carried speculation cleared, for a live text
  // shorter than blind_ar_min_live_tokens; none, flag kept, with the language beam, without a
  // layout or kept audio rows, or for topk 0; else the job of the live text over the scratch cache,
  // the flag cleared.
  Result<std::optional<BlindArScratchJob>> take_blind_ar_overlap_job();
  // Records the step's time ("decode.ar_blind"); a non-empty list becomes the blind draft (its
  // first id) and candidates, with its blind_ar_trace_path line, and clears the beam heads.
  void apply_blind_ar_candidates(std::vector<std::uint32_t> candidates, std::chrono::steady_clock::duration elapsed);

  // The finalize drain: the tokens it appends to the live text; `session_finalize_drain` unless
  // replaced (tests script it).
  using FinalizeDrain = std::function<Result<std::vector<std::uint32_t>>(MetalSession&)>;
  FinalizeDrain finalize_drain;

  // The pulse's feeder figures for its statistics record; raises the session's aggregates.
  RealtimePulseFigures record_realtime_metrics_for_pulse() {
    return session::record_realtime_metrics_for_pulse(input.feeder);
  }

  // Configuration and shared model.
  vorel_config::SessionConfig config;
  std::shared_ptr<const Model> model;  // shared for the session's life
  std::unique_ptr<audio_metal::encoder::AudioTowerEncoder> audio_encoder;  // this session's fork

  // Input (samples, pulse counts, lifecycle, feeder, events) and the voice gate.
  SessionInput input;
  bool speculation_pending = false;
  bool speculation_failure_logged = false;
  bool blind_ar_job_failure_logged = false;  // a worker job's failure was logged
  bool speech_seen = false;
  std::uint64_t silent_pulse_count = 0;
  std::optional<VoiceDetector> voice_detector;  // present exactly when vad_threshold is set

  // Audio side.
  LogMelNormalization mel_normalization;
  StreamingAudioCache audio_cache;
  std::uint64_t encoder_window_samples = 0;  // window mel frames x 160
  std::uint64_t encoder_window_tokens = 0;   // encoder rows of one window, measured
  std::uint64_t audio_token_capacity = 0;    // audio rows the decoder cache holds
  std::uint64_t audio_capacity_pulses = 0;   // pulses the audio window holds
  std::uint64_t audio_pulses_present = 0;
  std::optional<std::uint64_t> audio_refresh_cap;  // most audio rows one pulse refreshes or shifts
  std::optional<std::uint64_t> lookahead_mel_frames;
  std::uint64_t audio_lookahead_tokens = 0;
  std::uint64_t recompute_tail_tokens = 0;
  std::optional<std::uint64_t> decimate_stride;
  std::optional<float> temporal_merge_threshold_active;
  std::uint64_t temporal_merge_rows_in = 0;
  std::uint64_t temporal_merge_rows_out = 0;
  bool audio_encoder_cache_active = false;

  // Decoder cache and its fixed-capacity layout numbers.
  vorel_metal::text::StreamingKvCache kv_cache;  // holds the prompt prefix at [0, prefix_len) after creation
  // The silence-cuff probe's copy of `kv_cache`, refreshed before each probe.
  std::optional<vorel_metal::text::StreamingKvCache> silence_cuff_probe_cache;
  std::uint64_t prefix_len = 0;        // P: prompt tokens before the audio placeholders
  std::uint64_t audio_region_start = 0;
  std::uint64_t audio_region_end = 0;
  VisibleRange steady_header_range{0, 0};
  std::uint64_t steady_text_start = 0;
  std::uint64_t fixcap_capacity = 0;  // first slot past the text reservation
  std::vector<std::uint32_t> header_tokens;
  std::optional<FixcapLayout> fixcap_layout;  // the layout of the last decoded pulse

  // Audio window: where this pulse's rows, header and text lie (slots of `kv_cache`).
  std::uint64_t audio_rows = 0;                  // audio rows written in the cache
  std::uint64_t audio_write_start = 0;           // slot of the first audio row
  std::uint64_t audio_first_token = 0;           // prefix token of that row
  std::uint64_t prev_encoded_prefix_tokens = 0;  // encoder tokens of the previous decoded pulse
  std::uint64_t text_slot = 0;                   // slot of the first live token's K/V
  bool audio_rows_thinned = false;               // the last refresh was merged or decimated
  VisibleRange last_refresh{0, 0};               // slots the last decoded pulse rewrote
  audio_metal::encoder::EncodedAudioConcatScratch merge_concat_scratch;
  std::optional<audio_metal::encoder::EncodedAudioFeatures> previous_audio_features;
  // Mel-similarity skip.
  std::optional<std::vector<float>> previous_pulse_mel;
  bool mel_skip_active = false;

  // A failed pulse fails the session: its message, reported by every later tick.
  std::optional<std::string> failure;
  // The committed tokens whose text the queued commit events cover.
  std::uint64_t committed_in_events = 0;
  // Steps of the finalize step completed so far, and its summary once built.
  std::uint8_t finalize_steps_done = 0;
  std::optional<SessionSummary> final_summary;

  // Output and statistics.
  SessionTimings timings;
  std::vector<std::string> trace_lines;
  TextState text;  // the tokens, their times, the scheduler's inputs and cost model between pulses
  SessionDecodeTotals decode_totals;
  // Configuration bits read every pulse.
  bool fused_audio_header_prefill = false;
  bool audio_prefill_via_f32 = false;
  bool pulse_debug_briefs = false;

  // Diagnostic sinks.
  std::unique_ptr<vorel_core::trace::TraceSink> trace;
  std::shared_ptr<ChromeTraceSink> chrome;

  // Blind-AR speculation: the scratch cache circulating through the jobs (absent before the first
  // and after a failed one) and the worker, started by the first job and joined first on drop.
  std::optional<text::StreamingKvCache> blind_ar_scratch;
  std::unique_ptr<BlindArWorker> blind_ar_worker;

 private:
  MetalSession(vorel_config::SessionConfig config, std::shared_ptr<const Model> model, std::uint64_t pulse_samples,
               LogMelNormalization normalization);
};

}  // namespace vorel_metal::session
