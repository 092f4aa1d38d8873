// The session's diagnostics over whole streams on the layer-sized model: with every path unset no
// diagnostic work is done; with every path set (writable or not) the events are those of the unset
// run, and the record files and the tensor trace are the same for 1, 3 and 15 workers (deterministic
// kernels); the "rewind" records name the popped tokens and a carried stale range is noted; the
// planner oracle's histories follow the live text; the swiss-cheese drop hides the slots its
// function picks; a tensor trace that cannot be written fails the session at each pipeline phase.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/metal/src/worker_pool.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/session/diagnostics.h"
#include "vorel-metal/src/session/planner_oracle.h"
#include "vorel-metal/tests/record_lines.h"
#include "vorel-metal/tests/session_driver_support.h"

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
namespace fs = std::filesystem;

// 10 s: the window fills (17 pulses) and then evicts and shifts.
std::span<const float> stream() { return std::span<const float>(speech_with_pauses()).first(16000 * 10); }

// Deterministic kernels and one decoder step per pulse, so that nothing depends on the clock.
vorel_config::SessionConfig deterministic_config() {
  vorel_config::SessionConfig c = service_config();
  c.fast_metal = vorel_config::TriState::of(false);
  c.scheduler_ar_step_cap = 1;
  return c;
}

void reset_process_switches() {
  features::set_fast_metal_flavours(true, true);
  features::TQ6_QA_DISPATCH_TRACE.store(0);
  features::AUDIO_ENCODER_LAYER_TRACE.store(0);
}

struct StreamRun {
  EventDigest events;
  SessionSummary summary;
};

StreamRun run_stream(const vorel_config::SessionConfig& c, unsigned workers = 8) {
  const unsigned saved = platform::metal::WorkerPool::instance().worker_count();
  platform::metal::set_worker_count(workers);
  auto s = new_session(c);
  ok(s->push_pcm(stream()));
  ok(s->close_input());
  const std::vector<Event> events = drain_events(*s);
  StreamRun r{check_events(events, s->current_transcript()), {}};
  for (const Event& e : events) {
    if (const auto* f = std::get_if<Event::Finished>(&e.value)) r.summary = f->summary;
  }
  s.reset();
  platform::metal::set_worker_count(saved);
  reset_process_switches();
  return r;
}

// Every JSON-lines and TSV path of the session under `dir` (the tail-stop file aside: it switches on
// the decoder's tail-stop summary by design), the Chrome timeline, the briefs and the logged digests;
// the tensor trace of every pulse and phase when `trace`.
vorel_config::SessionConfig with_every_path(vorel_config::SessionConfig c, const fs::path& dir, bool trace) {
  const auto at = [&](const char* name) { return std::optional<std::string>((dir / name).string()); };
  c.chrome_trace_path = at("timeline.json");
  c.scheduler_debt_trace_path = at("scheduler_debt.jsonl");
  c.stale_repair_trace_path = at("stale_repair.jsonl");
  c.commit_token_trace_path = at("commit_token.jsonl");
  c.verify_frontier_trace_path = at("verify_frontier.jsonl");
  c.scheduler_step_trace_path = at("scheduler_step.jsonl");
  c.tail_stop_deferral_trace_path = at("tail_stop_deferral.jsonl");
  c.verify_repair_cost_trace_path = at("verify_repair_cost.jsonl");
  c.bonus_trace_path = at("bonus.jsonl");
  c.spec_planner_trace_path = at("spec_planner.jsonl");
  c.correction_recycle_trace_path = at("correction_recycle.jsonl");
  c.correction_recycle_probe_path = at("correction_recycle_probe.jsonl");
  c.blind_ar_topk_dump_path = at("blind_ar_topk.jsonl");
  c.blind_ar_verify_debug_path = at("blind_ar_verify.jsonl");
  c.step_logit_trace_path = at("step_logit.jsonl");
  c.step_topk_dump_enabled = true;
  c.step_topk_dump_path = at("step_topk.tsv");
  c.step_topk_dump_label = "run";
  c.spec_planner_oracle_trace_path = at("spec_planner_oracle.jsonl");
  c.refresh_similarity_dump_path = at("refresh_similarity.tsv");
  c.audio_kv_delta_path = at("audio_kv_delta.jsonl");
  c.parity_digest_log = true;
  c.audio_prefill_refresh_log = true;
  c.commit_gate_log = true;
  c.tq6_qa_dispatch_trace = vorel_config::TriState::of(true);
  if (trace) {
    c.trace_out = (dir / "trace").string();
    c.trace_pulse = 18;  // the window is full: eviction, audio shift and refresh
    c.trace_run_id = "run";
  }
  return c;
}

// Every file under `dir` but the timeline and the trace manifest (wall times), line by line with the
// measured times masked.
std::map<std::string, std::vector<std::string>> record_files(const fs::path& dir) {
  std::map<std::string, std::vector<std::string>> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    if (!entry.is_regular_file() || name == "timeline.json" || name == "trace/manifest.json") continue;
    std::ifstream in(entry.path());
    std::vector<std::string>& lines = files[name];
    for (std::string line; std::getline(in, line);) lines.push_back(test::mask_record_times(line));
  }
  return files;
}

TEST(SessionDiagnosticsRun, UnsetPathsDoNoDiagnosticWork) {
  const std::uint64_t before = diagnostic_work_count();
  const StreamRun r = run_stream(service_config());
  EXPECT_EQ(diagnostic_work_count(), before);
  EXPECT_TRUE(r.summary.trace_lines.empty());
  EXPECT_FALSE(r.events.pulse_transcripts.empty());
}

TEST(SessionDiagnosticsRun, EveryPathSetChangesNothing) {
  const StreamRun unset = run_stream(deterministic_config());
  ASSERT_GT(unset.events.window_states.size(), 18u);
  ASSERT_EQ(unset.events.window_states.back(), 2);

  const zov_bundle_writer::TempDir dir;
  const StreamRun unwritable = run_stream(with_every_path(deterministic_config(), dir.path() / "missing", false));
  EXPECT_TRUE(unwritable.events == unset.events) << "unwritable paths";
  EXPECT_EQ(unwritable.summary.text, unset.summary.text);
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));

  std::optional<std::map<std::string, std::vector<std::string>>> first;
  for (const unsigned workers : {1u, 3u, 15u}) {
    SCOPED_TRACE(workers);
    const fs::path base = dir.path() / std::to_string(workers);
    fs::create_directories(base);
    const StreamRun set = run_stream(with_every_path(deterministic_config(), base, true), workers);
    EXPECT_TRUE(set.events == unset.events);
    EXPECT_EQ(set.summary.text, unset.summary.text);
    EXPECT_EQ(set.summary.committed_tokens, unset.summary.committed_tokens);
    const auto files = record_files(base);
    for (const char* name : {"scheduler_debt.jsonl", "commit_token.jsonl", "verify_frontier.jsonl",
                             "scheduler_step.jsonl", "tail_stop_deferral.jsonl", "verify_repair_cost.jsonl",
                             "bonus.jsonl", "step_logit.jsonl", "step_topk.tsv", "spec_planner_oracle.jsonl",
                             "audio_kv_delta.jsonl", "trace/records.jsonl"}) {
      EXPECT_TRUE(files.contains(name) && !files.at(name).empty()) << name;
    }
    if (!files.contains("trace/records.jsonl")) continue;
    // One record line per decoded pulse in the decoder's files; the pipeline's phases in the trace.
    EXPECT_EQ(files.at("scheduler_debt.jsonl").size(), files.at("scheduler_step.jsonl").size());
    std::set<std::string> phases;
    for (const std::string& line : files.at("trace/records.jsonl")) {
      const nlohmann::json r = nlohmann::json::parse(line);
      phases.insert(r["phase"].get<std::string>() + "/" + r["op"].get<std::string>());
    }
    for (const char* phase : {"audio_encoder/encoded_features", "kv_shift/audio_kv_shift",
                              "fused_prefill/audio_and_header_prefill", "decode.verify/verify_fused_resume"}) {
      EXPECT_TRUE(phases.contains(phase)) << phase;
    }
    EXPECT_NE(set.summary.trace_lines.size(), 0u);  // the pulse summary lines
    std::ifstream timeline(base / "timeline.json");
    const std::string text{std::istreambuf_iterator<char>(timeline), {}};
    EXPECT_NE(text.find("\"decode.summary\""), std::string::npos);
    if (!first) {
      first = files;
    } else {
      EXPECT_TRUE(files == *first) << "record files differ from 1 worker";
    }
  }
}

// The "rewind" records of a pulse are its popped tokens, the last at the live length before the
// rewind less one, also when a carried stale range follows them in the draft.
TEST(SessionDiagnosticsRun, RewindRecordsArePoppedTokens) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs live text, whose step budget follows the clock a sanitizer build slows";
#endif
  const zov_bundle_writer::TempDir dir;
  vorel_config::SessionConfig c = service_config();
  c.vad_threshold.reset();
  c.correction_recycle_prefix = true;
  c.audio_frontier_tail_stop_out = (dir.path() / "tail.jsonl").string();
  c.scheduler_debt_trace_path = (dir.path() / "debt.jsonl").string();
  c.stale_repair_trace_path = (dir.path() / "stale.jsonl").string();
  auto s = new_session(c);
  ok(s->push_pcm(stream()));
  for (int k = 0; k < 6; ++k) ok(s->tick());
  ASSERT_FALSE(s->text.live_tokens.empty());
  StaleRepairRange range;
  range.tokens = {s->text.live_tokens.back(), s->text.live_tokens.back(), s->text.live_tokens.back()};
  range.start_live_idx = s->text.live_tokens.size();
  range.created_audio_ms = range.last_audio_integrated_ms = 2400;
  s->text.pending_stale_repair = range;  // carried into pulse 6
  for (int k = 0; k < 3; ++k) ok(s->tick());

  std::map<std::uint64_t, std::vector<nlohmann::json>> rewinds;
  std::ifstream tail(dir.path() / "tail.jsonl");
  for (std::string line; std::getline(tail, line);) {
    nlohmann::json r = nlohmann::json::parse(line);
    if (r["kind"] == "rewind") rewinds[r["pulse_idx"].get<std::uint64_t>()].push_back(std::move(r));
  }
  std::ifstream debt(dir.path() / "debt.jsonl");
  std::uint64_t pulses = 0;
  for (std::string line; std::getline(debt, line);) {
    const nlohmann::json d = nlohmann::json::parse(line);
    const std::uint64_t pulse = d["pulse_idx"].get<std::uint64_t>();
    const std::uint64_t popped = d["rewound_draft_len"].get<std::uint64_t>();
    SCOPED_TRACE(pulse);
    if (pulse == 6) {
      EXPECT_EQ(d["speculative_draft_len"].get<std::uint64_t>(), popped + 3);
    }
    const std::vector<nlohmann::json>& got = rewinds[pulse];
    ASSERT_EQ(got.size(), popped);
    for (std::uint64_t i = 0; i < popped; ++i) {
      EXPECT_EQ(got[i]["text_pos"].get<std::uint64_t>(), d["pre_rewind_live_len"].get<std::uint64_t>() - popped + i);
      EXPECT_EQ(got[i]["rank_from_rewind_end"].get<std::uint64_t>(), popped - i);
    }
    ++pulses;
  }
  EXPECT_EQ(pulses, 9u);
  // The pipeline notes the range it took.
  std::ifstream stale(dir.path() / "stale.jsonl");
  std::string first;
  std::getline(stale, first);
  EXPECT_EQ(first.substr(0, first.find(",\"tokens\"")),
            fmt::format(R"({{"kind":"stale_repair_integrated","pulse_idx":6,"audio_ms":3360,"start_live_idx":{},)"
                        R"("len":3,"created_audio_ms":2400,"last_audio_integrated_ms":3360,"attempts":1,)"
                        R"("audio_lag_ms":960)",
                        range.start_live_idx));
  features::AUDIO_FRONTIER_TAIL_STOP_OUT_ENABLED.store(0);
}

// The debt oracle's per-position histories follow the live text: marked by position before a
// pulse of a full window, the entries of the tokens kept through its window drop and rewind move
// with them, and no entry of a dropped or popped position stays.
TEST(SessionDiagnosticsRun, PlannerHistoriesFollowTheLiveText) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs live text, whose step budget follows the clock a sanitizer build slows";
#endif
  const zov_bundle_writer::TempDir dir;
  vorel_config::SessionConfig c = service_config();
  c.vad_threshold.reset();
  c.spec_planner_oracle_trace_path = (dir.path() / "oracle.jsonl").string();
  c.scheduler_debt_trace_path = (dir.path() / "debt.jsonl").string();
  auto s = new_session(c);
  // A pulse's step budget follows the measured costs: fixed ones keep the live text off the clock.
  const auto tick = [&] {
    s->text.cost = {.verify_ms_ewma = 1.0, .ff_step_ms_ewma = 1.0, .play_step_ms_ewma = 1.0};
    s->timings.audio_frontend = {};
    s->timings.audio_kv_prefill = {};
    s->timings.resume_kv_replay = {};
    return s->tick();
  };
  ok(s->push_pcm(stream()));
  while (s->input.pulses_done < 19) ok(tick());
  ASSERT_EQ(s->audio_pulses_present, s->audio_capacity_pulses);
  for (SpecPlannerOracleDebtState& state : s->text.planner_debt_states) {
    state.last_verified_pulse.clear();
    for (std::uint64_t i = 0; i < s->text.live_tokens.size(); ++i) state.last_verified_pulse.push_back(1000 + i);
  }
  ASSERT_TRUE(ok(tick()));
  std::ifstream debt(dir.path() / "debt.jsonl");
  std::string line, last;
  while (std::getline(debt, line)) last = line;
  const nlohmann::json d = nlohmann::json::parse(last);
  ASSERT_EQ(d["pulse_idx"], 19);
  const std::uint64_t before = d["pre_rewind_live_len"].get<std::uint64_t>();
  const std::uint64_t kept = d["post_rewind_live_len"].get<std::uint64_t>();
  const std::uint64_t dropped = before - d["rewound_draft_len"].get<std::uint64_t>() - kept;
  EXPECT_GT(dropped, 0u);
  for (const SpecPlannerOracleDebtState& state : s->text.planner_debt_states) {
    SCOPED_TRACE(state.name);
    ASSERT_GE(state.last_verified_pulse.size(), kept);
    for (std::uint64_t i = 0; i < state.last_verified_pulse.size(); ++i) {
      if (i < kept) {
        EXPECT_EQ(state.last_verified_pulse[i], 1000 + dropped + i) << i;
      } else {
        EXPECT_LT(state.last_verified_pulse[i], 1000u) << i;  // never or this pulse
      }
    }
  }
}

TEST(SessionDiagnosticsRun, SwissCheeseDropHidesItsSlots) {
  vorel_config::SessionConfig plain = service_config();
  plain.vad_threshold.reset();
  vorel_config::SessionConfig drop = plain, none = plain;
  drop.swiss_cheese_drop_probability = 0.5f;
  none.swiss_cheese_drop_probability = 0.0f;
  auto a = new_session(plain), b = new_session(drop), z = new_session(none);
  for (MetalSession* s : {a.get(), b.get(), z.get()}) ok(s->push_pcm(stream()));
  std::uint64_t hidden = 0;
  for (std::uint64_t pulse = 0; pulse < 20; ++pulse) {
    SCOPED_TRACE(pulse);
    for (MetalSession* s : {a.get(), b.get(), z.get()}) ok(s->tick());
    ASSERT_TRUE(a->fixcap_layout && b->fixcap_layout && z->fixcap_layout);
    const std::vector<VisibleRange>& whole = a->fixcap_layout->audio_segments;
    EXPECT_EQ(b->fixcap_layout->audio_segments, swiss_cheese_random_drop_visible(whole, pulse, 0.5f));
    EXPECT_EQ(z->fixcap_layout->audio_segments, whole);
    for (const VisibleRange& r : whole) hidden += r.second - r.first;
    for (const VisibleRange& r : b->fixcap_layout->audio_segments) hidden -= r.second - r.first;
  }
  EXPECT_GT(hidden, 0u);
}

TEST(SessionDiagnosticsRun, UnwritableTraceFailsAtEachPhase) {
  // The phase and the first tensor of its record, whose blob fails.
  const std::pair<const char*, const char*> cases[] = {
      {"audio_encoder", "features"}, {"kv_shift", "pre_kv_digest"}, {"fused_prefill", "header_tokens"},
      {"resume", "live_tokens"}};
  for (const auto& [phase, first_tensor] : cases) {
    SCOPED_TRACE(phase);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (std::string_view(phase) == "resume") continue;  // a replay needs live text, which the clock may leave empty
#endif
    const zov_bundle_writer::TempDir dir;
    vorel_config::SessionConfig c = service_config();
    c.vad_threshold.reset();
    c.force_skip_speculative_verify = true;  // every pulse with live text replays it
    c.trace_out = (dir.path() / "trace").string();
    c.trace_pulse = 3;
    c.trace_phase = phase;
    c.trace_inline_max_elems = 0;  // every tensor to a blob file...
    c.trace_dump_large = true;
    auto s = new_session(c);
    fs::remove(dir.path() / "trace" / "blobs");  // ...which cannot be created
    ok(s->push_pcm(stream()));
    std::optional<std::string> error;
    std::uint64_t failed_at = 0;
    for (std::uint64_t k = 0; k < 5 && !error; ++k) {
      failed_at = s->input.pulses_done;
      if (auto r = s->tick(); !r) error = r.error().what();
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(failed_at, 3u);
    EXPECT_NE(error->find(fmt::format("000000000000.{}.bin", first_tensor)), std::string::npos) << *error;
    const auto again = s->tick();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(std::string(again.error().what()), fmt::format("session failed at pulse {}: {}", failed_at, *error));
    const SessionSummary summary = ok(s->finish());
    EXPECT_EQ(summary.pulses, failed_at);
  }
}

}  // namespace
}  // namespace vorel_metal::session
