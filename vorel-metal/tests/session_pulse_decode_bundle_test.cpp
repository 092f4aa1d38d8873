// The pulse decoder on the layer-sized bundle through the real passes: the model's own greedy
// continuation accepted whole by the standalone and the fused verify (margin 0.05), the batched
// verify's rows against one-token steps in argmax, the tail-stop summary of a step and none after a
// verify pass, and identical tokens, margins and cache bytes for 1, 3 and 15 workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <optional>
#include <vector>

#include "platform/metal/src/worker_pool.h"
#include "tools/bundle_writer/src/bundle_writer.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/session/pulse_decode.h"
#include "vorel-metal/tests/record_lines.h"
#include "vorel-metal/tests/scripted_passes.h"
#include "vorel-metal/tests/session_support.h"

namespace vorel_metal::session {
namespace {

using model::tq1s_metal::test::ok;
using model::tq1s_metal::test::SwitchGuard;
using test::audio_rows;
using test::kv_bytes;
using test::new_cache;
using test::random_ids;
using vorel_config::SessionConfig;
namespace features = model::tq1s_metal::features;
using Ids = std::vector<std::uint32_t>;

// Prefix [0, 4), audio [4, 10), header [10, 13), text from 13 with four live tokens.
constexpr std::uint64_t kPrefix = 4, kAudioEnd = 10, kHeaderEnd = 13, kTextStart = 13;

struct Pulse {
  const text::TextModel& m = test::layer_sized_model();
  Ids prefix_ids = random_ids(kPrefix, 5);
  Ids header_ids = random_ids(kHeaderEnd - kAudioEnd, 6);
  Ids live = random_ids(4, 17);
  audio_metal::encoder::EncodedAudioFeatures audio = audio_rows(kAudioEnd - kPrefix, 7);
  std::vector<VisibleRange> segments{{kPrefix, kAudioEnd}};
  text::StreamingKvCache cache = new_cache(m);
  StreamingLogits header;

  FixcapLayout layout() const {
    return {segments, kPrefix, {kAudioEnd, kHeaderEnd}, kTextStart, live.size(), test::kCapacity};
  }
  // The cache as a pulse leaves it before the decoder: prefix, audio and header, the live text.
  explicit Pulse(const SessionConfig& config = {}) {
    const std::vector<std::int32_t> ids(prefix_ids.begin(), prefix_ids.end());
    ok(m.prefill_token_ids_virtual_rope_cache_metal_only(config, ids, 0, kPrefix, cache));
    header = ok(prefill_audio_and_header_fixcap(config, m, cache, audio, header_ids, kPrefix, segments,
                                                {kPrefix, kAudioEnd}, {kAudioEnd, kHeaderEnd}, true, false))
                 .logits;
    const std::vector<VisibleRange> ranges = layout().visible_ranges(live.size());
    ok(masked_token_pass(config, m, cache, live, kTextStart, ranges, live.size() - 1));
  }
  StreamingLogits resume(const SessionConfig& config) {
    return ok(resume_logits_fixcap(config, m, cache, live, 1, kPrefix, segments, {kAudioEnd, kHeaderEnd}, kTextStart));
  }

  // decode_pulse over this cache with the given draft; fused: the replay folded into the verify.
  Result<PulseDecodeOutput> decode(const SessionConfig& config, const Ids& rewound, std::uint64_t steps, bool fused,
                                   MaskedTokenPasses* passes = nullptr,
                                   vorel_core::trace::TraceSink* trace = nullptr) {
    std::optional<FusedResume> fused_resume;
    if (fused) fused_resume = FusedResume{live, 1};
    PulseDecodeInput in{m,
                        test::tokenizer_model(),
                        config,
                        cache,
                        layout(),
                        live,
                        rewound,
                        rewound.size() + steps,
                        fused ? header : resume(config),
                        std::nullopt,
                        {},
                        {},
                        std::nullopt,
                        false,
                        fused_resume,
                        false,
                        steps,
                        steps,
                        3,
                        720,
                        nullptr,
                        trace};
    return passes ? decode_pulse(std::move(in), *passes) : decode_pulse(std::move(in));
  }
};

// The real passes, each pass's logits kept; the summary a pass without an active context leaves is
// taken here (it must be none), a step's is left for the decoder and recorded when it takes it.
class RecordingPasses final : public MaskedTokenPasses {
 public:
  RecordingPasses(const SessionConfig& config, const text::TextModel& m, text::StreamingKvCache& cache)
      : inner_(config, m, cache) {}
  Result<StreamingLogits> run(const MaskedTokenPass& pass) override {
    const text::AudioFrontierTailStopContext context = text::audio_frontier_tail_stop_context();
    StreamingLogits logits = ZOV_TRY(inner_.run(pass));
    passes.push_back({{pass.ids.begin(), pass.ids.end()}, pass.start, context, logits, std::nullopt});
    if (!context.active) passes.back().summary = inner_.take_tail_stop_summary();
    return logits;
  }
  std::optional<AudioFrontierTailStopSummary> take_tail_stop_summary() override {
    std::optional<AudioFrontierTailStopSummary> s = inner_.take_tail_stop_summary();
    passes.back().summary = s;
    return s;
  }
  struct Pass {
    Ids ids;
    std::uint64_t start;
    text::AudioFrontierTailStopContext context;
    StreamingLogits logits;
    std::optional<AudioFrontierTailStopSummary> summary;
  };
  std::vector<Pass> passes;

 private:
  CacheTokenPasses inner_;
};

// The argmax of a row by a plain scan (lowest id among equal maxima) and its top-2 gap.
std::pair<std::uint32_t, float> argmax_and_gap(const StreamingLogits& row) {
  const std::vector<float> v = ok(row.single_row_values());
  const auto best = std::max_element(v.begin(), v.end());
  float second = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < v.size(); ++i)
    if (static_cast<std::ptrdiff_t>(i) != best - v.begin()) second = std::max(second, v[i]);
  return {static_cast<std::uint32_t>(best - v.begin()), *best - second};
}

// The model's continuation of the live text by `n` one-token steps.
Ids greedy(const SessionConfig& config, std::uint64_t n) {
  SessionConfig plain = config;
  plain.tail_stop_defer_enabled = false;
  Pulse p(plain);
  return ok(p.decode(plain, {}, n, false)).tokens;
}

class SessionPulseDecodeBundle : public model::tq1s_metal::test::DeterministicFlavourTest {};

TEST_F(SessionPulseDecodeBundle, GreedyContinuationIsAcceptedWhole) {
  SessionConfig config;
  config.verify_margin = 0.05f;
  config.tail_stop_defer_enabled = false;
  // The model's own continuation by eight one-token steps, with each step's row.
  Pulse greedy(config);
  RecordingPasses steps(config, greedy.m, greedy.cache);
  const PulseDecodeOutput continuation = ok(greedy.decode(config, {}, 8, false, &steps));
  ASSERT_EQ(continuation.tokens.size(), 8u);
  ASSERT_EQ(steps.passes.size(), 8u);

  for (const bool fused : {false, true}) {
    SCOPED_TRACE(fused ? "fused" : "standalone");
    Pulse p(config);
    RecordingPasses passes(config, p.m, p.cache);
    const PulseDecodeOutput out = ok(p.decode(config, continuation.tokens, 0, fused, &passes));
    EXPECT_EQ(out.tokens, continuation.tokens);
    EXPECT_EQ(out.speculative_attempted, 8u);
    EXPECT_EQ(out.speculative_accepted, 8u);
    EXPECT_EQ(out.debug, fmt::format("[first={}@17]", continuation.tokens[0]));
    ASSERT_EQ(passes.passes.size(), 1u);  // the one batched pass
    const RecordingPasses::Pass& verify = passes.passes[0];
    EXPECT_EQ(verify.start, fused ? kTextStart + 3 : kTextStart + 4);
    // Row i of the verify predicts draft[i + 1] (fused: row 0 predicts draft[0]); one-token step j
    // predicts draft[j + 1]. The argmax agrees wherever the step's row has a clear winner.
    const std::uint64_t shift = fused ? 1 : 0;
    std::uint64_t compared = 0;
    for (std::uint64_t j = 0; j + 1 < 8; ++j) {
      const auto [step_best, gap] = argmax_and_gap(steps.passes[j].logits);
      const auto [verify_best, verify_gap] = argmax_and_gap(ok(verify.logits.select_position(j + shift)));
      EXPECT_EQ(step_best, continuation.tokens[j + 1]);
      if (gap > 1e-3f) {
        EXPECT_EQ(verify_best, step_best) << "row " << j << " gap " << gap;
        ++compared;
      }
    }
    EXPECT_GE(compared, 5u);
  }
}

TEST_F(SessionPulseDecodeBundle, StepSummaryAndNoneAfterVerify) {
  SwitchGuard summaries(features::AUDIO_FRONTIER_TAIL_STOP_OUT_ENABLED, 1);
  SessionConfig config;
  config.tail_stop_defer_punct = false;  // a random model's punctuation stays
  // A draft whose last token the model refuses: the verify pass, then steps.
  Ids draft = greedy(config, 2);
  draft.push_back(151000);
  Pulse p(config);
  RecordingPasses passes(config, p.m, p.cache);
  const PulseDecodeOutput out = ok(p.decode(config, draft, 3, false, &passes));
  EXPECT_EQ(out.speculative_accepted, 2u);
  ASSERT_GE(passes.passes.size(), 2u);
  EXPECT_EQ(passes.passes[0].ids, draft);
  std::uint64_t steps = 0;
  for (const RecordingPasses::Pass& pass : passes.passes) {
    if (!pass.context.active) {
      EXPECT_FALSE(pass.summary.has_value()) << "pass at " << pass.start;
      continue;
    }
    ++steps;
    ASSERT_TRUE(pass.summary.has_value()) << "step at " << pass.start;
    const auto& r = pass.summary->request;
    EXPECT_EQ(r.tag0, 3u);
    EXPECT_EQ(r.tag1, 720u);
    EXPECT_EQ(r.tag2, pass.start - kTextStart);  // the step's position
    EXPECT_EQ(r.audio_start, kPrefix);
    EXPECT_EQ(r.audio_end, kAudioEnd);
    EXPECT_EQ(r.capture, kAudioEnd - kPrefix);
    EXPECT_GT(pass.summary->heads, 0u);
    EXPECT_GT(pass.summary->mass, 0.0f);
  }
  EXPECT_GT(steps, 0u);
  EXPECT_FALSE(model::tq1s_metal::take_audio_frontier_tail_stop_summary().has_value());
}

// Tokens, margins and the text slots' bytes of a pulse with a refused draft token and steps.
TEST_F(SessionPulseDecodeBundle, DeterministicForAnyWorkerCount) {
  SessionConfig config;
  config.confidence_threshold = 0.5f;
  config.correction_recycle_prefix = true;
  std::optional<std::tuple<Ids, std::vector<float>, std::vector<std::vector<std::uint8_t>>>> first;
  for (const unsigned workers : {1u, 3u, 15u}) {
    const unsigned saved = platform::metal::WorkerPool::instance().worker_count();
    platform::metal::set_worker_count(workers);
    // Two tokens accepted, the third refused, the repair head and the old suffix recycled.
    Ids draft = greedy(config, 6);
    draft[2] = 151000;
    Pulse p(config);
    const PulseDecodeOutput out = ok(p.decode(config, draft, 6, false));
    EXPECT_EQ(out.debug->find("recycle_immediate@20:+3 offset=0") != std::string::npos, true) << *out.debug;
    auto got = std::tuple(out.tokens, out.margins, kv_bytes(p.cache, 0, test::kCapacity));
    platform::metal::set_worker_count(saved);
    EXPECT_GT(std::get<1>(got)[0], 0.0f);
    if (!first) first = std::move(got);
    else EXPECT_TRUE(got == *first) << workers << " workers";
  }
}

// Every decoder record on (files and the tensor trace), on unwritable paths, and off: the same
// tokens, margins, debug text and cache bytes; the record files (times masked) and the trace records
// are the same for 1, 3 and 15 workers, and the trace's cache digests change across each pass.
TEST_F(SessionPulseDecodeBundle, RecordsChangeNoDecisionAndAreDeterministic) {
  const auto with_paths = [](SessionConfig c, const std::filesystem::path& base) {
    c.audio_frontier_tail_stop_out = (base / "tail.jsonl").string();
    c.correction_recycle_trace_path = (base / "recycle.jsonl").string();
    c.verify_repair_cost_trace_path = (base / "cost.jsonl").string();
    c.bonus_trace_path = (base / "bonus.jsonl").string();
    c.blind_ar_verify_debug_path = (base / "verify.jsonl").string();
    c.step_logit_trace_path = (base / "steps.jsonl").string();
    c.step_topk_dump_enabled = true;
    c.step_topk_dump_path = (base / "top12.tsv").string();
    return c;
  };
  const auto read_dir = [](const std::filesystem::path& dir) {
    std::map<std::string, std::vector<std::string>> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.path().filename() == "manifest.json") continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        files[std::filesystem::relative(entry.path(), dir).string()].push_back(test::mask_record_times(line));
      }
    }
    return files;
  };
  SessionConfig base;
  base.confidence_threshold = 0.5f;
  base.correction_recycle_prefix = true;
  using Outcome = std::tuple<Ids, std::vector<float>, std::optional<std::string>, std::vector<std::vector<std::uint8_t>>>;
  const auto decode = [&](const SessionConfig& config, vorel_core::trace::TraceSink* trace) {
    Ids draft = greedy(base, 6);
    draft[2] = 151000;
    Pulse p(config);
    const PulseDecodeOutput out = ok(p.decode(config, draft, 6, false, nullptr, trace));
    return Outcome{out.tokens, out.margins, out.debug, kv_bytes(p.cache, 0, test::kCapacity)};
  };
  const Outcome unset = decode(base, nullptr);
  const zov_bundle_writer::TempDir dir;
  EXPECT_EQ(decode(with_paths(base, dir.path() / "missing"), nullptr), unset);
  std::optional<std::map<std::string, std::vector<std::string>>> first;
  for (const unsigned workers : {1u, 3u, 15u}) {
    const unsigned saved = platform::metal::WorkerPool::instance().worker_count();
    platform::metal::set_worker_count(workers);
    const std::filesystem::path run = dir.path() / std::to_string(workers);
    std::filesystem::create_directories(run);
    vorel_core::trace::TraceSettings settings;
    settings.trace_out = run / "trace";
    settings.trace_pulse = 3;
    settings.trace_run_id = "run";
    auto trace = ok(vorel_core::trace::TraceSink::from_settings(settings, "w", "cfg", std::nullopt, std::nullopt));
    const Outcome got = decode(with_paths(base, run), trace.get());
    ok(trace->finalize());
    platform::metal::set_worker_count(saved);
    EXPECT_EQ(got, unset) << workers << " workers";
    const auto files = read_dir(run);
    std::vector<std::string> names;
    for (const auto& [name, lines] : files) names.push_back(name);
    // No bonus was put to verify: no blind-AR verify dump.
    EXPECT_EQ(names, (std::vector<std::string>{"bonus.jsonl", "cost.jsonl", "recycle.jsonl", "steps.jsonl",
                                               "tail.jsonl", "top12.tsv", "trace/records.jsonl"}));
    if (!first) {
      first = files;
      const std::vector<std::string>& records = files.at("trace/records.jsonl");
      ASSERT_GE(records.size(), 2u);
      for (const std::string& line : records) {
        const nlohmann::json r = nlohmann::json::parse(line);
        EXPECT_NE(r["tensors"][1]["xxhash64"], r["tensors"][3]["xxhash64"]) << "pre and post digests";
      }
    } else {
      EXPECT_TRUE(files == *first) << workers << " workers";
    }
  }
}

}  // namespace
}  // namespace vorel_metal::session
