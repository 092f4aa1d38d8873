// The session driver on the layer-sized model (real encoder, decoder, tokenizer and voice detector,
// the engine service's settings): espeak-ng speech with pauses pushed in uneven chunks, ticked
// until the end, with the invariants of its events; the same events for other chunkings and worker
// counts; the driver's edge cases (partial last pulse, no progress, lag spans, no samples, feeder
// messages, abort, the timeline's last event); a failed pulse failing the session; the session's own
// finalize drain after the trim; the silence-cuff probe leaving the events as they were; a gated
// pulse committing by the evicted floor.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "platform/metal/src/worker_pool.h"
#include "vorel-core/src/log.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/session/silence_cuff.h"
#include "vorel-metal/tests/session_driver_support.h"
#include "vorel-metal/tests/session_support.h"

namespace vorel_metal::session {
namespace {

using model::tq1s_metal::test::ok;
using test::check_events;
using test::drain_events;
using test::EventDigest;
using test::new_session;
using test::service_config;
using test::speech_with_pauses;
namespace features = model::tq1s_metal::features;

constexpr std::uint64_t kPulse = 7680;  // 480 ms

// Pushes `samples` in chunks cycling through `sizes`, ticking after each push.
void push_chunks(MetalSession& s, std::span<const float> samples, std::span<const std::size_t> sizes) {
  std::size_t at = 0, k = 0;
  while (at < samples.size()) {
    const std::size_t n = std::min(sizes[k++ % sizes.size()], samples.size() - at);
    ok(s.push_pcm(samples.subspan(at, n)));
    at += n;
    ok(s.tick());
  }
}

EventDigest run_uneven(vorel_config::SessionConfig config = service_config()) {
  auto s = new_session(std::move(config));
  const std::size_t sizes[] = {5000, 16000, 333, 12345, 7680, 1};
  push_chunks(*s, speech_with_pauses(), sizes);
  ok(s->close_input());
  const std::vector<Event> events = drain_events(*s);
  return check_events(events, s->current_transcript());
}

TEST(SessionDriver, SpeechEndToEnd) {
  const EventDigest d = run_uneven();
  ASSERT_FALSE(d.window_states.empty());
  EXPECT_EQ(d.window_states.front(), 0);
  EXPECT_EQ(d.window_states.back(), 2);
  EXPECT_NE(std::find(d.window_states.begin(), d.window_states.end(), 1), d.window_states.end());
  EXPECT_FALSE(d.revisions.empty());
  EXPECT_FALSE(d.appends.empty());
  // 20 s at 480 ms, the last pulse padded.
  EXPECT_EQ(d.pulse_transcripts.size(), (speech_with_pauses().size() + kPulse - 1) / kPulse);
}

// Samples nothing reads any more are released: streamed pulse by pulse, the session holds about a
// pulse of them, and its events and parity digests (samples, features, logits, cache) are those of
// a run that keeps the whole stream.
TEST(SessionDriver, ReleasedSamplesChangeNothing) {
  std::vector<float> stream = speech_with_pauses();
  stream.insert(stream.end(), speech_with_pauses().begin(), speech_with_pauses().end());
  struct Run {
    EventDigest events;
    std::vector<std::string> digests;
    std::uint64_t most_held = 0;
  };
  const auto run = [&](bool release) {
    vorel_config::SessionConfig c = service_config();
    c.fast_metal = vorel_config::TriState::of(false);
    c.scheduler_ar_step_cap = 1;  // the step budget off the clock
    c.parity_digest_log = true;
    auto s = new_session(c);
    s->input.release_samples = release;
    auto sink = std::make_shared<model::tq1s_metal::test::LineSink>();
    vorel_core::log::add_sink(sink);
    Run r;
    std::vector<Event> events;
    for (std::size_t at = 0; at < stream.size(); at += kPulse) {
      ok(s->push_pcm(std::span<const float>(stream).subspan(at, std::min<std::size_t>(kPulse, stream.size() - at))));
      while (std::optional<Event> e = ok(s->next_event())) events.push_back(std::move(*e));
      r.most_held = std::max(r.most_held, s->input.sample_count() - s->input.first_held_sample());
    }
    ok(s->close_input());
    for (Event& e : drain_events(*s)) events.push_back(std::move(e));
    vorel_core::log::remove_sink(sink);
    for (const std::string& line : sink->lines()) {
      if (line.find("[parity-digest]") != std::string::npos) r.digests.push_back(line);
    }
    r.events = check_events(events, s->current_transcript());
    s.reset();
    features::set_fast_metal_flavours(true, true);
    return r;
  };
  const Run kept = run(false), released = run(true);
  EXPECT_EQ(kept.most_held, stream.size());
  EXPECT_LE(released.most_held, 2 * kPulse);
  ASSERT_FALSE(kept.digests.empty());
  EXPECT_EQ(released.digests, kept.digests);
  EXPECT_TRUE(released.events == kept.events);
  EXPECT_EQ(released.events.window_states.back(), 2);
}

TEST(SessionDriver, FinishTakesQueuedFeederSamples) {
  // Samples still in the feeder channel when finish closes the input belong to the session.
  auto s = new_session();
  std::unique_ptr<PcmFeeder> feeder = ok(s->realtime_feeder());
  const std::vector<float> samples(speech_with_pauses().begin(), speech_with_pauses().begin() + 3 * kPulse);
  ok(feeder->push_pcm(samples));
  const SessionSummary summary = ok(s->finish());
  EXPECT_EQ(summary.pulses, 3u);
  EXPECT_EQ(summary.realtime.feeder_total_messages, 1u);
}

std::vector<float> first_samples(std::uint64_t n) {
  return {speech_with_pauses().begin(), speech_with_pauses().begin() + static_cast<std::ptrdiff_t>(n)};
}

std::uint64_t pulse_stats_count(const std::vector<Event>& events) {
  return std::count_if(events.begin(), events.end(),
                       [](const Event& e) { return std::holds_alternative<Event::PulseStats>(e.value); });
}

// Events queued so far, without ticking.
std::vector<Event> take_queued(MetalSession& s) {
  std::vector<Event> out(s.input.events().begin(), s.input.events().end());
  while (!s.input.events().empty()) static_cast<void>(ok(s.next_event()));
  return out;
}

TEST(SessionDriver, PartialLastPulseThenFinalize) {
  auto s = new_session();
  ok(s->push_pcm(first_samples(5 * kPulse / 2)));
  EXPECT_TRUE(ok(s->tick()));
  EXPECT_TRUE(ok(s->tick()));
  EXPECT_FALSE(ok(s->tick()));  // half a pulse waits while the input is open
  ok(s->close_input());
  EXPECT_TRUE(ok(s->tick()));  // the third pulse, padded with silence
  EXPECT_EQ(s->input.sample_count(), 3 * kPulse);
  EXPECT_EQ(pulse_stats_count(take_queued(*s)), 3u);
  EXPECT_TRUE(ok(s->tick()));
  EXPECT_EQ(s->input.scheduler_state(), SchedulerState::Finalizing);
  EXPECT_TRUE(s->input.events().empty());
  EXPECT_TRUE(ok(s->tick()));
  EXPECT_EQ(s->input.scheduler_state(), SchedulerState::Done);
  const std::vector<Event> events = take_queued(*s);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(std::holds_alternative<Event::Finished>(events.back().value));
  EXPECT_FALSE(ok(s->tick()));
}

TEST(SessionDriver, NoProgressUnderOnePulse) {
  auto s = new_session();
  ok(s->push_pcm(first_samples(kPulse - 1)));
  EXPECT_FALSE(ok(s->tick()));
  EXPECT_FALSE(ok(s->next_event()).has_value());
  EXPECT_EQ(s->input.pulses_done, 0u);
}

TEST(SessionDriver, LagAdaptiveSpans) {
  vorel_config::SessionConfig c = service_config();
  c.scheduler_span_mode = 1;
  c.scheduler_lag_adaptive_max_pulses = 4;
  c.vad_threshold.reset();
  auto s = new_session(c);
  ok(s->push_pcm(first_samples(5 * kPulse)));
  ok(s->tick());
  EXPECT_EQ(s->input.pulses_done, 1u);  // empty window: one pulse
  ok(s->push_pcm(first_samples(30 * kPulse)));
  while (s->audio_pulses_present < s->audio_capacity_pulses) ok(s->tick());
  const std::uint64_t done = s->input.pulses_done;
  ASSERT_GE(35 - done, 5u);
  ok(s->tick());
  EXPECT_EQ(s->input.pulses_done, done + 4);  // full window, five or more waiting: four pulses
  EXPECT_EQ(s->input.feeder.pulse.ready_pulses_max, 0u);  // taken by the pulse's record
}

TEST(SessionDriver, NoSamplesNoDrain) {
  auto s = new_session();
  int drains = 0;
  s->finalize_drain = [&](MetalSession&) -> Result<std::vector<std::uint32_t>> {
    ++drains;
    return std::vector<std::uint32_t>{};
  };
  const SessionSummary summary = ok(s->finish());
  EXPECT_EQ(drains, 0);
  EXPECT_EQ(summary.pulses, 0u);
  EXPECT_EQ(summary.text, "");
  EXPECT_EQ(summary.freeze_age_ms.count, 0u);
}

TEST(SessionDriver, FeederPcmCloseClose) {
  auto s = new_session();
  std::unique_ptr<PcmFeeder> feeder = ok(s->realtime_feeder());
  ok(feeder->push_pcm(first_samples(kPulse)));
  ok(feeder->close_input());
  ok(feeder->close_input());
  const auto r = s->tick();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what(), "close_input called twice");
  EXPECT_EQ(s->input.sample_count(), kPulse);
  EXPECT_TRUE(s->input.closed);
}

TEST(SessionDriver, AbortDropsWaitingPulses) {
  auto s = new_session();
  ok(s->push_pcm(first_samples(7 * kPulse / 2)));
  ok(s->tick());
  s->abort_input();
  const std::vector<Event> events = drain_events(*s);
  EXPECT_EQ(pulse_stats_count(events), 1u);
  ASSERT_TRUE(std::holds_alternative<Event::Finished>(events.back().value));
  EXPECT_EQ(std::get<Event::Finished>(events.back().value).summary.pulses, 1u);
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SessionDriver, TimelineEndsWithSessionFinished) {
  const zov_test::ScratchDir dir("session-driver-chrome");
  vorel_config::SessionConfig c = service_config();
  c.chrome_trace_path = (dir / "timeline.json").string();
  auto s = new_session(c);
  ok(s->push_pcm(first_samples(4 * kPulse)));
  ok(s->finish());
  const std::string text = read_text(dir / "timeline.json");
  const std::size_t last = text.rfind("{\"name\":");
  ASSERT_NE(last, std::string::npos);
  const std::string finished = "{\"name\":\"session.finished\",\"cat\":\"session\"";
  EXPECT_EQ(text.compare(last, finished.size(), finished), 0) << text.substr(last);
  EXPECT_NE(text.find("}\n],\"displayTimeUnit\""), std::string::npos);
  EXPECT_NE(text.find("\"resume.skipped_empty_live\""), std::string::npos);
  EXPECT_NE(text.find("\"prefill.audio_and_header\""), std::string::npos);

  // A timeline that cannot be written is logged; the session still finishes.
  c.chrome_trace_path = (dir / "missing" / "timeline.json").string();
  auto t = new_session(c);
  ok(t->push_pcm(first_samples(kPulse)));
  EXPECT_TRUE(t->finish().has_value());
}

// Runs `pulses` pulses of the speech, then breaks the session with `breaker` and ticks the next one.
struct FailedRun {
  std::vector<Event> before;
  std::string error;
  std::string later_error;
  std::size_t queued_after_failure = 0;
  SessionSummary summary;
};

FailedRun fail_after(std::uint64_t pulses, const std::function<void(MetalSession&)>& breaker,
                     vorel_config::SessionConfig c = service_config()) {
  FailedRun run;
  auto s = new_session(std::move(c));
  ok(s->push_pcm(first_samples((pulses + 3) * kPulse)));
  for (std::uint64_t k = 0; k < pulses; ++k) ok(s->tick());
  run.before = take_queued(*s);
  breaker(*s);
  const auto r = s->tick();
  EXPECT_FALSE(r.has_value());
  if (!r) run.error = r.error().what();
  const auto again = s->tick();
  EXPECT_FALSE(again.has_value());
  if (!again) run.later_error = again.error().what();
  run.queued_after_failure = s->input.events().size();
  run.summary = ok(s->finish());
  return run;
}

TEST(SessionDriver, FailedPulseFailsTheSession) {
  struct Case {
    const char* stage;
    std::function<void(MetalSession&)> breaker;
    std::string error;
  };
  const Case cases[] = {
      {"kv_shift", [](MetalSession& s) { s.text_slot = s.fixcap_capacity; }, ""},
      {"fused_prefill", [](MetalSession& s) { s.header_tokens.clear(); }, "fixed-cap prompt header must not be empty"},
      {"resume", [](MetalSession& s) { s.config.resume_replay_tokens = 0; s.config.force_skip_speculative_verify = true; },
       "resume_logits_fixcap requires at least one live token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    // Late enough that the window is full and the live text not empty.
    const FailedRun run = fail_after(20, c.breaker);
    if (!c.error.empty()) {
      EXPECT_EQ(run.error, c.error);
    }
    EXPECT_EQ(run.later_error, fmt::format("session failed at pulse 20: {}", run.error));
    EXPECT_EQ(run.queued_after_failure, 0u);  // no event of the failed pulse
    std::string appended;
    for (const Event& e : run.before) {
      if (const auto* a = std::get_if<Event::CommitAppend>(&e.value)) appended += a->text;
    }
    // The summary reports what the failed pulse's eviction committed beyond the events.
    EXPECT_TRUE(run.summary.text.starts_with(appended));
    EXPECT_EQ(run.summary.pulses, 20u);
  }
}

TEST(SessionDriver, FinalizeRetryDrainsOnce) {
  const zov_test::ScratchDir dir("session-driver-trace");
  vorel_config::SessionConfig c = service_config();
  c.trace_out = (dir / "trace").string();
  c.trace_pulse = 0;
  auto s = new_session(c);
  int drains = 0;
  s->finalize_drain = [&](MetalSession&) -> Result<std::vector<std::uint32_t>> {
    ++drains;
    return std::vector<std::uint32_t>{};
  };
  ok(s->push_pcm(first_samples(6 * kPulse)));
  ok(s->close_input());
  while (s->input.scheduler_state() == SchedulerState::Streaming) ok(s->tick());
  const std::filesystem::path trace_dir = s->trace->dir();
  // A directory where the manifest goes makes its write fail.
  const std::filesystem::path manifest = trace_dir / "manifest.json";
  std::filesystem::remove(manifest);
  std::filesystem::create_directory(manifest);
  const auto failed = s->tick();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().what().rfind("finalize trace sink: ", 0), 0u) << failed.error().what();
  std::filesystem::remove(manifest);
  const std::vector<Event> events = drain_events(*s);
  EXPECT_EQ(drains, 1);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const Event& e) { return std::holds_alternative<Event::Finished>(e.value); }),
            1);
}

// The session's own drain (with the trailing trim): the summary commits what the pulses committed,
// then the live text left by the trim, then the drained tokens; the commit texts add up to it. A
// finalize that fails past the drain (the trace manifest unwritable) and is retried drains and
// appends nothing again.
TEST(SessionDriver, DefaultDrainCommitsLiveThenDrained) {
  for (const bool fail_past_drain : {false, true}) {
    SCOPED_TRACE(fail_past_drain ? "retried after a failure past the drain" : "one finalize");
    const zov_test::ScratchDir dir("session-driver-drain");
    vorel_config::SessionConfig c = service_config();
    c.silence_cuff_trim_punct = true;
    if (fail_past_drain) {
      c.trace_out = (dir / "trace").string();
      c.trace_pulse = 0;
    }
    auto s = ok(MetalSession::create(test::session_model(), c));
    ok(s->push_pcm(first_samples(9 * kPulse)));
    ok(s->close_input());
    while (s->input.scheduler_state() == SchedulerState::Streaming) ok(s->tick());
    const std::vector<std::uint32_t> committed = s->text.committed_tokens;
    const std::vector<std::uint32_t> live = s->text.live_tokens;
    const std::uint64_t committed_live = s->text.committed_live_len;
    ASSERT_GT(live.size(), committed_live);
    std::vector<std::uint32_t> expected = committed, drained;
    int drains = 0;
    s->finalize_drain = [&, inner = s->finalize_drain](MetalSession& m) -> Result<std::vector<std::uint32_t>> {
      ++drains;
      const std::vector<std::uint32_t>& trimmed = m.text.live_tokens;
      EXPECT_TRUE(std::equal(trimmed.begin(), trimmed.end(), live.begin()));  // a prefix of the live text
      EXPECT_GE(trimmed.size(), committed_live);
      expected.insert(expected.end(), trimmed.begin() + static_cast<std::ptrdiff_t>(committed_live), trimmed.end());
      drained = ZOV_TRY(inner(m));
      return drained;
    };
    std::vector<Event> events;
    if (fail_past_drain) {
      // A directory where the manifest goes makes its write fail.
      const std::filesystem::path manifest = s->trace->dir() / "manifest.json";
      std::filesystem::remove(manifest);
      std::filesystem::create_directory(manifest);
      const auto failed = s->tick();
      ASSERT_FALSE(failed.has_value());
      EXPECT_TRUE(failed.error().what().starts_with("finalize trace sink: ")) << failed.error().what();
      events = take_queued(*s);
      std::filesystem::remove(manifest);
      EXPECT_EQ(s->input.scheduler_state(), SchedulerState::Finalizing);
    }
    const std::vector<Event> rest = drain_events(*s);
    events.insert(events.end(), rest.begin(), rest.end());
    EXPECT_EQ(drains, 1);
    EXPECT_FALSE(drained.empty());
    expected.insert(expected.end(), drained.begin(), drained.end());
    check_events(events, s->current_transcript());
    ASSERT_TRUE(std::holds_alternative<Event::Finished>(events.back().value));
    EXPECT_EQ(std::get<Event::Finished>(events.back().value).summary.committed_tokens, expected);
  }
}

// The per-pulse probe previews the finalize on copies: the events are those of a session without
// it, and each decoded pulse leaves drain lines under its own label.
TEST(SessionDriver, SilenceCuffProbeChangesNothing) {
  const zov_test::ScratchDir dir("session-driver-probe");
  vorel_config::SessionConfig c = service_config();
  c.silence_cuff_trim_punct = true;
  c.silence_cuff_sustain_frames = 3;
  c.silence_cuff_sustain_noise = 0.05f;
  c.fast_metal = vorel_config::TriState::of(false);
  c.scheduler_ar_step_cap = 1;  // keeps the step budget off the clock the probe slows down
  const auto run = [&](const vorel_config::SessionConfig& config) {
    auto s = ok(MetalSession::create(test::session_model(), config));
    ok(s->push_pcm(first_samples(9 * kPulse)));
    ok(s->close_input());
    const std::vector<Event> events = drain_events(*s);
    return check_events(events, s->current_transcript());
  };
  const EventDigest plain = run(c);
  c.silence_cuff_probe = true;
  c.silence_cuff_probe_dump_path = (dir / "probe.tsv").string();
  EXPECT_EQ(run(c), plain);
  std::ifstream in(dir / "probe.tsv");
  std::set<std::string> labels;
  for (std::string line; std::getline(in, line);) {
    const std::string label = line.substr(0, line.find('\t'));
    EXPECT_TRUE(label.starts_with("probe_p") && label.size() == 18 && label[11] == '_') << label;
    labels.insert(label);
  }
  EXPECT_GE(labels.size(), 3u);
}

// What a probe must leave as it found it.
struct ProbedState {
  std::vector<std::uint32_t> live;
  std::uint64_t committed_live_len;
  std::vector<std::vector<std::uint64_t>> times;
  std::vector<float> confidence;
  std::vector<std::uint32_t> last_ids;
  std::vector<VisibleRange> segments;
  std::uint64_t text_len;
  std::vector<std::uint64_t> valid_lens;
  std::uint64_t seq_len;
  std::vector<std::vector<std::uint8_t>> kv;
  bool operator==(const ProbedState&) const = default;
};

ProbedState probed_state(const MetalSession& s) {
  const TextState& t = s.text;
  return {t.live_tokens, t.committed_live_len,
          {t.token_appended_ms, t.token_first_seen_ms, t.token_changed_ms}, t.token_confidence, t.token_last_id,
          s.fixcap_layout->audio_segments, s.fixcap_layout->text_len, s.kv_cache.valid_lens, s.kv_cache.seq_len,
          test::kv_bytes(s.kv_cache, 0, s.kv_cache.seq_len)};
}

// The probe by hand: without its own path its lines go where the finalize writes them, under the
// finalize's label; a probe whose drain fails (a live token outside the vocabulary, after a trim
// its copy made) fails and leaves the session as it was.
TEST(SessionDriver, SilenceCuffProbeOnCopies) {
  const zov_test::ScratchDir dir("session-driver-probe-label");
  vorel_config::SessionConfig c = service_config();
  c.silence_cuff_trim_punct = true;
  c.silence_cuff_sustain_frames = 3;
  c.silence_cuff_dump_path = (dir / "cuff.tsv").string();
  c.silence_cuff_dump_label = "cuff";
  auto s = new_session(c);
  ok(s->push_pcm(first_samples(9 * kPulse)));
  while (ok(s->tick())) {
  }
  ASSERT_TRUE(s->fixcap_layout.has_value());
  ASSERT_FALSE(s->text.live_tokens.empty());
  const ProbedState before = probed_state(*s);
  ok(silence_cuff_per_pulse_probe(*s));
  EXPECT_TRUE(probed_state(*s) == before);
  std::ifstream in(dir / "cuff.tsv");
  std::uint64_t lines = 0;
  for (std::string line; std::getline(in, line); ++lines) EXPECT_TRUE(line.starts_with("cuff\t")) << line;
  EXPECT_GE(lines, 1u);

  TextState& t = s->text;
  t.live_tokens.push_back(1u << 30);
  t.live_tokens.push_back(ok(s->model->tokenizer.encode(".", false)).at(0));
  t.token_appended_ms.resize(t.live_tokens.size(), 0);
  t.token_confidence.resize(t.live_tokens.size(), 0.0f);
  t.record_live_changes(0);
  const ProbedState broken = probed_state(*s);
  const auto failed = silence_cuff_per_pulse_probe(*s);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().what().find("outside the vocabulary"), std::string::npos) << failed.error().what();
  EXPECT_TRUE(probed_state(*s) == broken);
}

std::vector<PulseStats> pulse_stats_of(const std::vector<Event>& events) {
  std::vector<PulseStats> out;
  for (const Event& e : events) {
    if (const auto* p = std::get_if<Event::PulseStats>(&e.value)) out.push_back(p->stats);
  }
  return out;
}

TEST(SessionDriver, VoiceGate) {
  // Two silent pulses, speech, then silence: leading silence is never decoded, the first two silent
  // pulses after speech are, the third is gated.
  std::vector<float> samples(2 * kPulse, 0.0f);
  const std::vector<float> speech = first_samples(4 * kPulse);
  samples.insert(samples.end(), speech.begin() + kPulse / 2, speech.end());
  samples.resize(samples.size() + 8 * kPulse, 0.0f);
  samples.resize(samples.size() / kPulse * kPulse);
  auto s = new_session();
  ok(s->push_pcm(samples));
  ok(s->close_input());
  const std::vector<Event> events = drain_events(*s);
  check_events(events, s->current_transcript());
  const std::vector<PulseStats> stats = pulse_stats_of(events);
  ASSERT_EQ(stats.size(), samples.size() / kPulse);
  EXPECT_TRUE(stats[0].voice_gated && stats[1].voice_gated);
  std::size_t first_speech = 2;
  while (first_speech < stats.size() && stats[first_speech].voice_silent) ++first_speech;
  ASSERT_LT(first_speech, stats.size());
  std::size_t last_speech = first_speech;
  for (std::size_t k = first_speech; k < stats.size(); ++k) {
    if (!stats[k].voice_silent) last_speech = k;
  }
  ASSERT_LT(last_speech + 3, stats.size());
  EXPECT_FALSE(stats[last_speech + 1].voice_gated);
  EXPECT_FALSE(stats[last_speech + 2].voice_gated);
  EXPECT_TRUE(stats[last_speech + 3].voice_gated);
  EXPECT_EQ(stats[last_speech + 3].silent_pulse_count, 3u);
  for (const PulseStats& p : stats) {
    ASSERT_TRUE(p.max_speech_probability.has_value());
    if (p.voice_gated) {
      EXPECT_EQ(p.new_tokens, 0u);
      EXPECT_EQ(p.audio_kv_prefill_ms, 0.0);
    }
  }
  // A revision is always followed by its own pulse's statistics, never a gated one's.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    if (!std::holds_alternative<Event::TranscriptRevision>(events[i].value)) continue;
    const auto* own = std::get_if<Event::PulseStats>(&events[i + 1].value);
    ASSERT_NE(own, nullptr);
    EXPECT_FALSE(own->stats.voice_gated);
  }
}

TEST(SessionDriver, GatedPulseCommitsByEvictedFloor) {
  // Speech, then silence past the window's capacity: the live tail the commit gate holds back is
  // committed by a gated pulse once its audio leaves the window, with one CommitAppend and no
  // revision; the displayed text stays as it was.
  auto s = new_session();
  std::vector<float> samples = first_samples(6 * kPulse);
  samples.resize(samples.size() + (s->audio_capacity_pulses + 8) * kPulse, 0.0f);
  ok(s->push_pcm(samples));
  ok(s->close_input());
  const std::vector<Event> events = drain_events(*s);
  check_events(events, s->current_transcript());
  std::size_t floor_commits = 0, previous_stats = events.size();
  std::string previous_transcript;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto* p = std::get_if<Event::PulseStats>(&events[i].value);
    if (p == nullptr) continue;
    if (p->stats.voice_gated && p->stats.committed_added > 0) {
      ++floor_commits;
      ASSERT_NE(previous_stats, events.size());
      ASSERT_EQ(i, previous_stats + 2) << "one event between two pulses' statistics";
      EXPECT_TRUE(std::holds_alternative<Event::CommitAppend>(events[i - 1].value));
      EXPECT_EQ(p->stats.transcript, previous_transcript);
    }
    previous_stats = i;
    previous_transcript = p->stats.transcript;
  }
  EXPECT_GT(floor_commits, 0u);
}

TEST(SessionDriver, PulsesUnderOneFrameAreSilent) {
  // 10 ms pulses hold no whole 256-sample frame: maximum 0, silent, gated before any speech. Through
  // an open gate (threshold 0) the first two hold fewer mel frames than the encoder's first
  // convolution: they only report their statistics, and the third is encoded.
  for (const float threshold : {0.5f, 0.0f}) {
    SCOPED_TRACE(threshold);
    vorel_config::SessionConfig c = service_config();
    c.scheduler_pulse_ms = 10;
    c.vad_threshold = threshold;
    auto s = new_session(c);
    ok(s->push_pcm(first_samples(3 * 160)));
    for (int k = 0; k < 3; ++k) ok(s->tick());
    const std::vector<PulseStats> stats = pulse_stats_of(take_queued(*s));
    ASSERT_EQ(stats.size(), 3u);
    for (const PulseStats& p : stats) {
      EXPECT_EQ(p.max_speech_probability, 0.0f);
      EXPECT_EQ(p.voice_gated, threshold > 0.0f);
      EXPECT_FALSE(p.mel_skipped);
    }
    EXPECT_EQ(s->audio_pulses_present, threshold > 0.0f ? 0u : 1u);
  }
}

TEST(SessionDriver, ResumeModes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs live text, whose step budget follows the clock a sanitizer build slows";
#endif
  // The first pulse (empty live text) skips the replay; a draft folds it into the verify pass (no
  // replay time); with speculation skipped the live tail is replayed.
  const zov_test::ScratchDir dir("session-driver-resume");
  for (const bool skip : {false, true}) {
    vorel_config::SessionConfig c = service_config();
    c.vad_threshold.reset();
    c.force_skip_speculative_verify = skip;
    c.fast_metal = vorel_config::TriState::of(false);  // the same text in every build
    c.chrome_trace_path = (dir / (skip ? "skip.json" : "fused.json")).string();
    auto s = new_session(c);
    ok(s->push_pcm(first_samples(12 * kPulse)));
    ok(s->close_input());
    const std::vector<Event> events = drain_events(*s);
    const std::string timeline = read_text(dir / (skip ? "skip.json" : "fused.json"));
    EXPECT_NE(timeline.find("\"resume.skipped_empty_live\""), std::string::npos);
    EXPECT_EQ(timeline.find("\"resume.fused_with_verify\"") != std::string::npos, !skip);
    EXPECT_EQ(timeline.find("\"resume.replay\"") != std::string::npos, skip);
    bool fused_pulse = false;
    for (const PulseStats& p : pulse_stats_of(events)) fused_pulse |= p.rewound_tokens > 0 && p.resume_kv_replay_ms == 0.0;
    EXPECT_EQ(fused_pulse, !skip);
  }
  features::set_fast_metal_flavours(true, true);
}

}  // namespace
}  // namespace vorel_metal::session
