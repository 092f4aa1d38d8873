// The blind-AR worker with scripted jobs (thread lifetime, order, drop during a job, an ended thread,
// exceptions, the pending handle), and the job on the layer-sized bundle: against the same pass run
// on this thread, on the worker and its queue, beside a fused prefill, for 1, 3 and 15 workers, and
// inside session pulses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/metal/src/worker_pool.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"
#include "vorel-metal/src/session/blind_ar.h"
#include "vorel-metal/src/session/metal_session.h"
#include "vorel-metal/tests/scripted_passes.h"
#include "vorel-metal/tests/session_driver_support.h"
#include "vorel-metal/tests/session_support.h"

namespace vorel_metal::session {
namespace {

using model::tq1s_metal::test::ok;
using model::tq1s_metal::test::SwitchGuard;
using Ids = std::vector<std::uint32_t>;
using EncodedAudioFeatures = audio_metal::encoder::EncodedAudioFeatures;
namespace features = model::tq1s_metal::features;

// Threads of this process named "zov-blind-ar".
int blind_ar_threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "zov-blind-ar";
  }
  return n;
}

// A job of no GPU state whose first live token tells it apart.
BlindArScratchJob tagged_job(std::uint32_t tag) {
  return BlindArScratchJob{.cache = text::StreamingKvCache(2),
                           .live_tokens = {tag},
                           .layout = {},
                           .audio = ok(EncodedAudioFeatures::from_host_f32(1, 2, {0.5f, 0.5f})),
                           .topk = 1};
}

// Candidates {tag}; the cache's seq_len counts the jobs it went through.
BlindArScratchResult echo(BlindArScratchJob job) {
  ++job.cache.seq_len;
  return {std::move(job.cache), {job.live_tokens.front()}};
}

std::unique_ptr<BlindArWorker> start(BlindArWorker::Runner runner) {
  return ok(BlindArWorker::start(std::move(runner), nullptr, false));
}

// The queue's busy time once it stays the same for 20 ms (its last command buffer accounted).
std::uint64_t settled_busy_ns(const platform::metal::CommandQueue& queue) {
  for (std::uint64_t last = queue.busy_sample().busy_ns;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::uint64_t now = queue.busy_sample().busy_ns;
    if (now == last) return now;
    last = now;
  }
}

std::string error_of(const Result<BlindArOutcome>& r) { return r ? std::string("ok") : r.error().what(); }

TEST(BlindArWorker, ThreadLivesFromStartToDrop) {
  const int before = blind_ar_threads();
  {
    auto worker = start(echo);
    EXPECT_EQ(blind_ar_threads(), before + 1);
  }
  EXPECT_EQ(blind_ar_threads(), before);
}

TEST(BlindArWorker, HundredJobsInOrder) {
  auto worker = start(echo);
  text::StreamingKvCache cache(2);
  for (std::uint32_t i = 0; i < 100; ++i) {
    BlindArScratchJob job = tagged_job(i);
    job.cache = std::move(cache);
    BlindArOutcome out = ok(ok(worker->submit(i, std::move(job))).receive());
    EXPECT_EQ(out.result.candidates, Ids{i});
    cache = std::move(out.result.cache);
  }
  EXPECT_EQ(cache.seq_len, 100u);
}

TEST(BlindArWorker, DropDuringAJobWaitsForItAndJoins) {
  std::atomic<int> started{0}, finished{0};
  const int before = blind_ar_threads();
  auto worker = start([&](BlindArScratchJob job) {
    ++started;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ++finished;
    return echo(std::move(job));
  });
  // Neither outcome received: the first fills the result slot, so the thread is blocked handing
  // over the second when the drop comes, unless the drop closes the result end first.
  std::optional<BlindArWorker::Pending> first(ok(worker->submit(0, tagged_job(1))));
  std::optional<BlindArWorker::Pending> second(ok(worker->submit(1, tagged_job(2))));
  while (started < 2) std::this_thread::yield();
  worker.reset();
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(blind_ar_threads(), before);
  EXPECT_EQ(error_of(first->receive()), "blind-AR worker disconnected");
  EXPECT_EQ(error_of(second->receive()), "blind-AR worker disconnected");
}

TEST(BlindArWorker, AnExceptionEndsTheThread) {
  const std::vector<std::function<void()>> throwers = {
      [] { vorel_core::panic("job invariant broken"); },
      [] { throw std::runtime_error("plain exception"); },
      [] { throw 7; },
  };
  for (const auto& thrower : throwers) {
    auto worker = start([&](BlindArScratchJob) -> Result<BlindArScratchResult> {
      thrower();
      return vorel_core::fail("unreachable");
    });
    EXPECT_EQ(error_of(ok(worker->submit(0, tagged_job(1))).receive()), "blind-AR worker disconnected");
    const auto refused = worker->submit(1, tagged_job(2));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().what(), "blind-AR worker is not accepting jobs");
  }
}

TEST(BlindArWorker, AFailedJobIsItsOutcome) {
  auto worker = start([](BlindArScratchJob job) -> Result<BlindArScratchResult> {
    if (job.live_tokens.front() == 1) return vorel_core::fail("job failed");
    return echo(std::move(job));
  });
  EXPECT_EQ(error_of(ok(worker->submit(0, tagged_job(1))).receive()), "job failed");
  EXPECT_EQ(ok(ok(worker->submit(1, tagged_job(2))).receive()).result.candidates, Ids{2});  // the thread goes on
}

// A handle dropped unreceived takes its own outcome, also when the job still runs, so the next
// job's receive gets the next job's outcome.
TEST(BlindArWorker, UnreceivedOutcomeIsDiscardedByItsHandle) {
  auto worker = start([](BlindArScratchJob job) {
    std::this_thread::sleep_for(std::chrono::milliseconds(job.live_tokens.front() == 1 ? 50 : 0));
    return echo(std::move(job));
  });
  { const BlindArWorker::Pending dropped = ok(worker->submit(0, tagged_job(1))); }
  EXPECT_EQ(ok(ok(worker->submit(1, tagged_job(2))).receive()).result.candidates, Ids{2});
  BlindArWorker::Pending pending = ok(worker->submit(2, tagged_job(3)));
  ok(pending.receive());
  EXPECT_EQ(error_of(pending.receive()), "blind-AR job outcome already received");
}

// Host-held rows with sustain rows asked for fail before any pass (the tokenizer model has no
// weights); the cache is dropped with the job.
TEST(BlindArWorker, SustainOverHostRowsFails) {
  const Model& model = test::tokenizer_model();
  auto worker = start([&model](BlindArScratchJob job) {
    return compute_blind_ar_topk_candidates_scratch({}, model.text_model, model, std::move(job));
  });
  BlindArScratchJob job = tagged_job(1000);
  job.layout = {{{4, 8}}, 4, {10, 13}, 13, 1, 48};
  job.audio = ok(EncodedAudioFeatures::from_host_f32(2, 2, {1.0f, 2.0f, 3.0f, 4.0f}));
  job.audio_end = 10;
  job.sustain_frames = 8;
  EXPECT_EQ(error_of(ok(worker->submit(0, std::move(job))).receive()), "blind-AR sustain: last_row must be Metal-bf16");
}

// ---- On the layer-sized bundle ----

// Prefix [0, 4), audio segments from 4, header [10, 13), live text from 13.
constexpr std::uint64_t kPrefix = 4, kTextStart = 13, kCapacity = 48;
constexpr VisibleRange kHeader{10, 13};

struct Scene {
  const Model& model = *test::session_model();
  const text::TextModel& m = model.text_model;
  Ids header_ids = test::random_ids(3, 6);
  Ids live;
  std::vector<VisibleRange> segments;
  std::uint64_t audio_end;
  EncodedAudioFeatures audio;
  text::StreamingKvCache cache = test::new_cache(m, kCapacity);

  // The cache as a pulse leaves it: prefix, audio rows, header, the live text.
  Scene(Ids live_ids, VisibleRange audio_rows, std::uint64_t region_end)
      : live(std::move(live_ids)),
        segments{audio_rows},
        audio_end(region_end),
        audio(test::audio_rows(audio_rows.second - audio_rows.first, 7)) {
    const vorel_config::SessionConfig config;
    const Ids prefix = test::random_ids(kPrefix, 5);
    ok(m.prefill_token_ids_virtual_rope_cache_metal_only(config, std::vector<std::int32_t>(prefix.begin(), prefix.end()),
                                                         0, kPrefix, cache));
    const bool fused = audio_rows.second == kHeader.first;  // the fused pass needs the header right after
    ok(prefill_audio_and_header_fixcap(config, m, cache, audio, header_ids, kPrefix, segments, audio_rows, kHeader,
                                       fused, false));
    ok(masked_token_pass(config, m, cache, live, kTextStart, layout().visible_ranges(live.size()), 0));
  }
  FixcapLayout layout() const { return {segments, kPrefix, kHeader, kTextStart, live.size(), kCapacity}; }
  // A scratch copy of the cache, made as the pulse makes it.
  text::StreamingKvCache scratch() const {
    text::StreamingKvCache copy(cache.num_layers());
    ok(copy.refresh_valid_prefix_from(cache));
    return copy;
  }
  BlindArScratchJob job(std::uint64_t topk, std::uint64_t sustain, float noise = 0.0f, bool prev = false,
                        float decay = 1.0f) const {
    return {scratch(), live, layout(), audio, kPrefix, audio_end, topk, sustain, noise, decay, prev};
  }
  Result<BlindArScratchResult> run(BlindArScratchJob job) const {
    return compute_blind_ar_topk_candidates_scratch({}, m, model, std::move(job));
  }
};

std::vector<std::vector<std::uint8_t>> all_bytes(const text::StreamingKvCache& cache) {
  return test::kv_bytes(cache, 0, kCapacity);
}

class SessionBlindArBundle : public model::tq1s_metal::test::DeterministicFlavourTest {};

TEST_F(SessionBlindArBundle, JobIsTheSameStepOnThisThread) {
  const std::uint32_t full_stop = ok(test::session_model()->tokenizer.encode(".", false)).front();
  const std::uint32_t line_feed = ok(test::session_model()->tokenizer.encode("\n", false)).front();
  const Ids words = test::random_ids(4, 17);
  struct Case {
    const char* name;
    Ids live;
    std::uint64_t kept;  // live tokens left by the trim
  };
  const Case cases[] = {{"words", words, 4}, {"words then '.' '\\n'", {words[0], words[1], full_stop, line_feed}, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Scene scene(c.live, {kPrefix, 8}, 10);
    const BlindArScratchResult got = ok(scene.run(scene.job(5, 0)));
    // The step by hand: the last kept token again at its slot, the rest of the text unseen.
    text::StreamingKvCache want = scene.scratch();
    for (std::uint64_t& v : want.valid_lens) v = std::min(v, kTextStart + c.kept);
    want.seq_len = std::min(want.seq_len, kTextStart + c.kept);
    const StreamingLogits logits =
        ok(masked_token_pass({}, scene.m, want, Ids{c.live[c.kept - 1]}, kTextStart + c.kept - 1,
                             scene.layout().visible_ranges(c.kept), 0));
    EXPECT_EQ(got.candidates, extract_topk_with_bans(logits.logits, 5, scene.model));
    EXPECT_EQ(got.candidates.size(), 5u);
    EXPECT_EQ(got.cache.valid_lens, want.valid_lens);
    EXPECT_EQ(all_bytes(got.cache), all_bytes(want));
  }
  // k 0: the cache back untouched; a text of trim tokens only: lengths down to the text start.
  const Scene scene(words, {kPrefix, 8}, 10);
  const BlindArScratchResult none = ok(scene.run(scene.job(0, 8)));
  EXPECT_TRUE(none.candidates.empty());
  EXPECT_EQ(all_bytes(none.cache), all_bytes(scene.cache));
  BlindArScratchJob trimmed = scene.job(5, 8);
  trimmed.live_tokens = {full_stop, line_feed};
  const BlindArScratchResult empty = ok(scene.run(std::move(trimmed)));
  EXPECT_TRUE(empty.candidates.empty());
  for (const std::uint64_t v : empty.cache.valid_lens) EXPECT_EQ(v, kTextStart);
}

// Sustain rows fill only the slots between the last segment and the header: with the header right
// after the audio (a filling window) nothing is written there whatever audio_end says.
TEST_F(SessionBlindArBundle, SustainRowsOnlyInFreeSlots) {
  const Ids live = test::random_ids(4, 17);
  {
    const Scene filling(live, {kPrefix, 10}, 30);
    const BlindArScratchResult plain = ok(filling.run(filling.job(5, 0)));
    const BlindArScratchResult sustained = ok(filling.run(filling.job(5, 8, 0.05f, true)));
    EXPECT_EQ(sustained.candidates, plain.candidates);
    EXPECT_EQ(all_bytes(sustained.cache), all_bytes(plain.cache));
  }
  const Scene scene(live, {kPrefix, 8}, 10);
  const BlindArScratchResult plain = ok(scene.run(scene.job(5, 0)));
  const BlindArScratchResult sustained = ok(scene.run(scene.job(5, 8, 0.05f, true)));
  EXPECT_NE(test::kv_bytes(sustained.cache, 8, 10), test::kv_bytes(plain.cache, 8, 10));
  EXPECT_EQ(test::kv_bytes(sustained.cache, kHeader.first, kTextStart), test::kv_bytes(plain.cache, kHeader.first, kTextStart));
}

TEST_F(SessionBlindArBundle, WorkerGivesTheDirectResultOnTheBlindArQueue) {
  const SwitchGuard audio_overlap(features::AUDIO_TEXT_QUEUE_OVERLAP_ENABLED, 1);
  const SwitchGuard blind_overlap(features::BLIND_AR_PREFILL_OVERLAP_ENABLED, 1);
  const Scene scene(test::random_ids(4, 17), {kPrefix, 8}, 10);
  const BlindArScratchResult direct = ok(scene.run(scene.job(5, 8, 0.05f, true)));
  auto& runtime = model::tq1s_metal::test::the_runtime();
  const std::uint64_t main_before = settled_busy_ns(*runtime.main_queue());
  const std::uint64_t blind_before = settled_busy_ns(*runtime.blind_ar_queue());
  auto worker = ok(BlindArWorker::start(BlindArWorker::model_runner(test::session_model()), nullptr, false));
  const BlindArOutcome out = ok(ok(worker->submit(0, scene.job(5, 8, 0.05f, true))).receive());
  EXPECT_EQ(out.result.candidates, direct.candidates);
  EXPECT_EQ(all_bytes(out.result.cache), all_bytes(direct.cache));
  EXPECT_GT(out.elapsed.count(), 0);
  EXPECT_GT(settled_busy_ns(*runtime.blind_ar_queue()), blind_before);
  EXPECT_EQ(settled_busy_ns(*runtime.main_queue()), main_before);
}

// The next pulse's fused prefill (audio grown up to the header) on the session cache while the
// worker runs the job on its scratch copy: the bytes and the rows of both run one after the other.
TEST_F(SessionBlindArBundle, WorkerBesideAFusedPrefill) {
  const SwitchGuard audio_overlap(features::AUDIO_TEXT_QUEUE_OVERLAP_ENABLED, 1);
  const SwitchGuard blind_overlap(features::BLIND_AR_PREFILL_OVERLAP_ENABLED, 1);
  const Scene scene(test::random_ids(4, 17), {kPrefix, 8}, 10);
  const EncodedAudioFeatures next_audio = test::audio_rows(6, 11);
  const auto prefill = [&](text::StreamingKvCache& cache) {
    model::tq1s_metal::runtime::set_capture_phase("fused_prefill");
    const AudioHeaderPrefill p = ok(prefill_audio_and_header_fixcap({}, scene.m, cache, next_audio, scene.header_ids,
                                                                    kPrefix, {{kPrefix, 10}}, {kPrefix, 10}, kHeader,
                                                                    true, false));
    model::tq1s_metal::runtime::clear_capture_phase();
    return ok(p.logits.single_row_values());
  };
  text::StreamingKvCache alone = scene.scratch();
  const BlindArScratchResult job_alone = ok(scene.run(scene.job(5, 8, 0.05f)));
  const std::vector<float> rows_alone = prefill(alone);

  auto worker = ok(BlindArWorker::start(BlindArWorker::model_runner(test::session_model()), nullptr, false));
  for (int round = 0; round < 3; ++round) {
    text::StreamingKvCache session = scene.scratch();
    BlindArWorker::Pending pending = ok(worker->submit(round, scene.job(5, 8, 0.05f)));
    EXPECT_EQ(prefill(session), rows_alone);
    const BlindArOutcome out = ok(pending.receive());
    EXPECT_EQ(out.result.candidates, job_alone.candidates);
    EXPECT_EQ(all_bytes(out.result.cache), all_bytes(job_alone.cache));
    EXPECT_EQ(all_bytes(session), all_bytes(alone));
  }
}

TEST_F(SessionBlindArBundle, DeterministicForAnyWorkerCount) {
  const Scene scene(test::random_ids(4, 17), {kPrefix, 8}, 10);
  auto worker = ok(BlindArWorker::start(BlindArWorker::model_runner(test::session_model()), nullptr, false));
  std::optional<BlindArOutcome> first;
  for (const unsigned workers : {1u, 3u, 15u}) {
    const unsigned saved = platform::metal::WorkerPool::instance().worker_count();
    platform::metal::set_worker_count(workers);
    BlindArOutcome out = ok(ok(worker->submit(0, scene.job(5, 8, 0.05f, true, 0.9f))).receive());
    platform::metal::set_worker_count(saved);
    if (!first) {
      first = std::move(out);
      continue;
    }
    EXPECT_EQ(out.result.candidates, first->result.candidates) << workers << " workers";
    EXPECT_TRUE(all_bytes(out.result.cache) == all_bytes(first->result.cache)) << workers << " workers";
  }
}

// Pulses with both overlap switches on: no worker until the first job, then a job per pulse whose
// scratch cache comes back; a failing job (the kept rows moved to the host, free slots made after
// the last segment) leaves no scratch cache and the pulse goes on without a draft.
TEST_F(SessionBlindArBundle, SessionPulsesRunTheJobBesideThePrefill) {
  vorel_config::SessionConfig c = test::service_config();
  c.vad_threshold.reset();
  c.blind_ar_pending_enabled = true;
  c.blind_ar_min_live_tokens = 1;
  c.audio_text_queue_overlap_enabled = true;
  c.blind_ar_prefill_overlap_enabled = true;
  c.blind_ar_sustain_frames = 2;
  const zov_test::ScratchDir dir("blind-ar-session");
  const std::string trace = (dir / "candidates.jsonl").string();
  c.blind_ar_trace_path = trace;
  c.chrome_trace_path = (dir / "timeline.json").string();
  std::unique_ptr<MetalSession> s = test::new_session(c);
  const std::vector<float>& speech = test::speech_with_pauses();
  const std::uint64_t pulse = s->input.pulse_samples;
  const int before = blind_ar_threads();
  ok(s->push_pcm(std::span(speech).first(pulse)));
  ok(s->tick());
  EXPECT_EQ(s->blind_ar_worker, nullptr);  // no layout before the first decoded pulse
  bool ran = false;
  for (int i = 1; i < 6 && !ran; ++i) {
    const bool pending = s->speculation_pending;
    ok(s->push_pcm(std::span(speech).subspan(i * pulse, pulse)));
    ok(s->tick());
    if (!pending) continue;
    ran = true;
    ASSERT_NE(s->blind_ar_worker, nullptr);
    EXPECT_GT(blind_ar_threads(), before);
    EXPECT_TRUE(s->blind_ar_scratch.has_value());
    EXPECT_EQ(s->timings.decode_ar_blind.samples_ms().size(), 1u);
    // The job's line: its draft is the first of its five candidates.
    std::ifstream lines(trace);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    const nlohmann::json j = nlohmann::json::parse(line);
    EXPECT_EQ(j["pulse_idx"], i);
    ASSERT_EQ(j["candidates"].size(), 5u);
    EXPECT_EQ(j["draft"], j["candidates"][0]);
  }
  ASSERT_TRUE(ran) << "no pulse armed the speculation";
  // The next job finds its audio rows on the host.
  while (!s->speculation_pending) {
    ok(s->push_pcm(std::span(speech).subspan(s->input.pulses_done * pulse, pulse)));
    ok(s->tick());
  }
  s->previous_audio_features = ok(EncodedAudioFeatures::from_host_f32(1, 128, std::vector<float>(128, 0.25f)));
  ASSERT_GT(s->fixcap_layout->audio_segments.back().second - s->fixcap_layout->audio_segments.back().first, 2u);
  s->fixcap_layout->audio_segments.back().second -= 2;
  ok(s->push_pcm(std::span(speech).subspan(s->input.pulses_done * pulse, pulse)));
  ok(s->tick());
  EXPECT_FALSE(s->failure.has_value());
  EXPECT_FALSE(s->blind_ar_scratch.has_value());
  EXPECT_TRUE(s->blind_ar_job_failure_logged);
  EXPECT_FALSE(s->text.speculation.blind_draft.has_value());

  // An empty list only records its time; a list replaces draft and candidates and clears the heads.
  SpeculationCarry& carry = s->text.speculation;
  carry.blind_draft = 3;
  carry.blind_candidates = {3, 4};
  carry.language_beam_heads = {{3, 9}};
  const SpeculationCarry kept = carry;
  const std::size_t timed = s->timings.decode_ar_blind.samples_ms().size();
  s->apply_blind_ar_candidates({}, std::chrono::milliseconds(2));
  EXPECT_EQ(carry.blind_candidates, kept.blind_candidates);
  EXPECT_EQ(carry.language_beam_heads, kept.language_beam_heads);
  EXPECT_EQ(carry.last_blind_ar_elapsed, std::chrono::milliseconds(2));
  s->apply_blind_ar_candidates({7, 8}, std::chrono::milliseconds(1));
  EXPECT_EQ(carry.blind_draft, 7u);
  EXPECT_EQ(carry.blind_candidates, (Ids{7, 8}));
  EXPECT_TRUE(carry.language_beam_heads.empty());
  EXPECT_EQ(s->timings.decode_ar_blind.samples_ms().size(), timed + 2);
  EXPECT_EQ(s->timings.decode_ar_blind.samples_ms().back(), 1.0);

  // The timeline: the submit, the worker's span on its own thread, the overlapped prefill, the wait.
  ok(s->chrome->flush());
  std::ifstream file(*c.chrome_trace_path);
  const nlohmann::json timeline = nlohmann::json::parse(file);
  std::map<std::string, int> seen;
  for (const nlohmann::json& e : timeline["traceEvents"]) {
    const std::string name = e["name"];
    if (name == "blind_ar.worker") {
      EXPECT_EQ(e["tid"], kBlindArTraceThread);
    }
    if (name == "prefill.audio_and_header" && e["args"]["overlap_blind_ar"] == true) ++seen["overlapped prefill"];
    ++seen[name];
  }
  for (const char* name : {"blind_ar.submit", "blind_ar.worker", "blind_ar.join_wait", "overlapped prefill"})
    EXPECT_GE(seen[name], 2) << name;
}

}  // namespace
}  // namespace vorel_metal::session
