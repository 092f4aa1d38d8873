// The pulse decoder at the small model's text shape (28 layers, hidden 1024, 16 query and 8 KV heads
// of 128, ffn 3072, vocabulary 151936, tied TQ6 head; seeded weights built in memory) on a cache of
// the service's layout: a prompt prefix of 9, 104 audio rows, a header of 6 and 16 live tokens.
//
// PulseDecode: `decode_pulse` with a draft of 16 rewound tokens and a blind bonus (the model's own
// continuation, which the standalone verify accepts whole) and 8 steps, against the sum of the same passes
// run alone through the same seam right after it. Counters: "decode ms" and "passes ms" (fastest
// iterations), "of passes" (decode over passes, goal at most 1.05) and its mean, the passes of a
// pulse, the accepted draft tokens, "host ms" (the mean time of the call outside its passes).
// `summary` 1 turns the text decoder's tail-stop summary on (a session with `tail_stop_trace_path`),
// so each step's pass also captures its attention on the audio rows; the passes run alone get the
// same tail-stop context. `margins` 1 sets `confidence_threshold` (the service's sessions
// do), so every accepted token's softmax margin is read on the host.
//
// VerifyVsSteps: the 17-token verify pass against 17 one-token steps writing the same tokens at the
// same slots. Counters "verify ms", "steps ms" and "speedup" (steps over verify, goal at least 3).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "bench/memory_bandwidth.h"
#include "bench/seeded_weights.h"
#include "platform/metal/src/worker_pool.h"
#include "vorel-config/src/session_config.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/session/fixcap.h"
#include "vorel-metal/src/session/pulse_decode.h"
#include "vorel-metal/src/session/token_passes.h"

namespace {

namespace tq = vorel_metal::model::tq1s_metal;
namespace text = vorel_metal::text;
namespace session = vorel_metal::session;
using zov_bench::buffer_of;
using zov_bench::ok;
using zov_bench::ramp;
using Clock = std::chrono::steady_clock;
using Ids = std::vector<std::uint32_t>;

constexpr std::uint64_t kHidden = 1024, kFfn = 3072, kHeadDim = 128;
constexpr std::uint64_t kHeads = 16, kKvHeads = 8, kLayers = 28, kVocab = 151936;
constexpr std::uint64_t kPrefix = 9, kAudio = 104, kHeader = 6, kLive = 16, kRewound = 16, kSteps = 8;
constexpr std::uint64_t kAudioEnd = kPrefix + kAudio, kTextStart = kAudioEnd + kHeader;
constexpr std::uint64_t kCapacity = kTextStart + kLive + kRewound + 1 + kSteps + 8;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The tokenizer file and the seeded text model.
const session::Model& model() {
  static const session::Model* m = [] {
    std::mt19937_64 rng(17);
    vorel_core::model::text_config::TextDecoderConfig config;
    config.vocab_size = kVocab, config.hidden_size = kHidden, config.intermediate_size = kFfn;
    config.num_hidden_layers = kLayers, config.num_attention_heads = kHeads, config.num_key_value_heads = kKvHeads;
    config.head_dim = kHeadDim, config.rms_norm_eps = 1e-6, config.rope_theta = 1000000.0;
    config.tie_word_embeddings = true;
    text::TextModel tm = ok(text::TextModel::new_strict_metal_skeleton(config));
    const tq::buffers::MetalBufferHandle norm = buffer_of(ramp(kHidden, 1.0f)), head_norm = buffer_of(ramp(kHeadDim, 1.0f));
    for (text::TextDecoderLayer& l : tm.decoder.layers) zov_bench::seed_small_text_layer(l, rng, norm, head_norm);
    tm.decoder.final_norm_weight = norm;
    tm.turboquant_weight_embed_tokens = tm.turboquant_weight_lm_head =
        std::make_shared<const vorel_metal::model::TurboQuantWeightTensor>(zov_bench::tq6_weight(kVocab, kHidden, rng));
    const char* path = ZOV_SOURCE_DIR "/fixtures/tokenizer-qwen3/tokenizer.json";
    return new session::Model{ok(vorel_core::tokenizer::Tokenizer::from_file(path)),
                              vorel_core::PromptBuilder(ok(vorel_core::tokenizer::Tokenizer::from_file(path)), 151669,
                                                        151670, 151676),
                              vorel_core::mel::MelExtractor(400, 160, 128, 16000),
                              std::move(tm),
                              nullptr,
                              0};
  }();
  return *m;
}

using zov_bench::WorkerCount;

// The real passes, each one recorded so that it can be run again alone.
class RecordingPasses final : public session::MaskedTokenPasses {
 public:
  RecordingPasses(const vorel_config::SessionConfig& config, text::StreamingKvCache& cache)
      : inner(config, model().text_model, cache) {}
  vorel_core::Result<session::StreamingLogits> run(const session::MaskedTokenPass& pass) override {
    passes.push_back({{pass.ids.begin(), pass.ids.end()}, pass.start, {pass.ranges.begin(), pass.ranges.end()},
                      pass.first_row, text::audio_frontier_tail_stop_context()});
    const Clock::time_point t0 = Clock::now();
    auto logits = inner.run(pass);
    in_passes += Clock::now() - t0;
    return logits;
  }
  std::optional<session::AudioFrontierTailStopSummary> take_tail_stop_summary() override {
    return inner.take_tail_stop_summary();
  }
  struct Pass {
    Ids ids;
    std::uint64_t start;
    std::vector<session::VisibleRange> ranges;
    std::uint64_t first_row;
    text::AudioFrontierTailStopContext context;  // installed before the pass
  };
  std::vector<Pass> passes;
  Clock::duration in_passes{};  // time inside the passes while the decoder ran
  session::CacheTokenPasses inner;
};

// A session-shaped cache with its prefix, audio, header and live rows written, the live text's
// resume row, and the model's continuation of 17 tokens.
struct Pulse {
  vorel_config::SessionConfig config;
  text::StreamingKvCache cache{kLayers};
  session::FixcapLayout layout{{{kPrefix, kAudioEnd}}, kPrefix, {kAudioEnd, kTextStart}, kTextStart, kLive, kCapacity};
  Ids live;
  session::StreamingLogits resume;
  Ids continuation;

  explicit Pulse(bool margins) {
    config.verify_margin = 0.05f;
    if (margins) config.confidence_threshold = 80000000.0f;
    const text::TextModel& tm = model().text_model;
    ok(cache.reserve_metal_decode(kKvHeads, kHeadDim, kCapacity));
    ok(tm.reserve_strict_metal_runtime_buffers(kTextStart + kLive, kCapacity));
    std::vector<std::int32_t> ids;
    for (std::uint64_t i = 0; i < kTextStart + kLive; ++i) ids.push_back(static_cast<std::int32_t>((i * 7919 + 13) % 150000));
    ok(tm.prefill_token_ids_virtual_rope_cache_metal_only(config, ids, 0, ids.size(), cache));
    live.assign(ids.end() - kLive, ids.end());
    const std::vector<session::VisibleRange> ranges = layout.visible_ranges(kLive);
    resume = ok(session::masked_token_pass(config, tm, cache, std::span(live).last(1), kTextStart + kLive - 1, ranges, 0));
    // The continuation the batched verify accepts whole: one-token steps, then, while the verify
    // refuses a token, its accepted prefix and steps from the refused row on (each round fixes at
    // least one more token: a verify row depends only on the tokens before it).
    vorel_config::SessionConfig plain = config;
    plain.tail_stop_defer_enabled = false;
    constexpr std::uint64_t n = kRewound + 1;
    continuation = ok(session::decode_pulse(input(plain, {}, std::nullopt, n, n))).tokens;
    for (std::uint64_t round = 0; continuation.size() == n && round <= n; ++round) {
      const session::PulseDecodeOutput out =
          ok(session::decode_pulse(input(plain, std::span(continuation).first(kRewound), continuation[kRewound], n, n)));
      if (out.speculative_accepted == n) break;
      continuation = out.tokens;
    }
    if (continuation.size() != n) {
      std::fprintf(stderr, "the seeded model ended its continuation after %zu tokens\n", continuation.size());
      std::abort();
    }
  }

  session::PulseDecodeInput input(const vorel_config::SessionConfig& c, std::span<const std::uint32_t> rewound,
                                  std::optional<std::uint32_t> bonus, std::uint64_t max_new, std::uint64_t steps) {
    return {model().text_model,
            model(),
            c,
            cache,
            layout,
            live,
            rewound,
            max_new,
            resume,
            bonus,
            {},
            {},
            std::nullopt,
            false,
            std::nullopt,
            false,
            steps,
            steps,
            1,
            8000,
            nullptr,
            nullptr};
  }
  // The pulse of the benchmark: 16 rewound tokens, the 17th as the blind bonus, then 8 steps.
  session::PulseDecodeInput pulse_input() {
    return input(config, std::span(continuation).first(kRewound), continuation[kRewound], kRewound + 1 + kSteps, kSteps);
  }
};

void PulseDecode(benchmark::State& state) {
  const bool fast = state.range(0) != 0;
  const unsigned workers = state.range(1) != 0 ? static_cast<unsigned>(state.range(1)) : std::thread::hardware_concurrency();
  const bool margins = state.range(2) != 0;
  const std::uint8_t saved_summaries = tq::features::AUDIO_FRONTIER_TAIL_STOP_OUT_ENABLED.load();
  tq::features::AUDIO_FRONTIER_TAIL_STOP_OUT_ENABLED.store(state.range(3) != 0 ? 1 : 0);
  WorkerCount wc(workers);
  tq::features::set_fast_metal_flavours(fast, fast);
  Pulse pulse(margins);
  ok(session::decode_pulse(pulse.pulse_input()));  // warm
  zov_bench::Timing decode, alone, host;
  double ratio_sum = 0;
  std::uint64_t pass_count = 0, accepted = 0;
  for (auto _ : state) {
    RecordingPasses recording(pulse.config, pulse.cache);
    const Clock::time_point t0 = Clock::now();
    const session::PulseDecodeOutput out = ok(session::decode_pulse(pulse.pulse_input(), recording));
    const double d = seconds(Clock::now() - t0);
    benchmark::DoNotOptimize(out.tokens.data());
    double sum = 0;
    for (const RecordingPasses::Pass& p : recording.passes) {
      const Clock::time_point p0 = Clock::now();
      text::audio_frontier_tail_stop_context() = p.context;
      benchmark::DoNotOptimize(ok(recording.inner.run({p.ids, p.start, p.ranges, p.first_row})));
      benchmark::DoNotOptimize(recording.inner.take_tail_stop_summary());
      sum += seconds(Clock::now() - p0);
    }
    decode.add(d);
    alone.add(sum);
    host.add(d - seconds(recording.in_passes));
    ratio_sum += d / sum;
    pass_count = recording.passes.size();
    accepted = out.speculative_accepted;
  }
  state.counters["decode ms"] = decode.best * 1e3;
  state.counters["passes ms"] = alone.best * 1e3;
  state.counters["of passes"] = decode.best / alone.best;
  state.counters["mean of passes"] = ratio_sum / static_cast<double>(decode.count);
  state.counters["goal"] = 1.05;
  state.counters["host ms"] = host.total / static_cast<double>(host.count) * 1e3;
  state.counters["mean decode ms"] = decode.total / static_cast<double>(decode.count) * 1e3;
  state.counters["mean passes ms"] = alone.total / static_cast<double>(alone.count) * 1e3;
  state.counters["passes"] = static_cast<double>(pass_count);
  state.counters["accepted"] = static_cast<double>(accepted);
  state.counters["workers"] = workers;
  state.counters["load"] = zov_bench::load_average();
  tq::features::set_fast_metal_flavours(true, true);
  tq::features::AUDIO_FRONTIER_TAIL_STOP_OUT_ENABLED.store(saved_summaries);
}
BENCHMARK(PulseDecode)
    ->ArgsProduct({{0, 1}, {8}, {0, 1}, {0, 1}})
    ->ArgNames({"fast", "workers", "margins", "summary"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(6);

void VerifyVsSteps(benchmark::State& state) {
  const bool fast = state.range(0) != 0;
  const unsigned workers = state.range(1) != 0 ? static_cast<unsigned>(state.range(1)) : std::thread::hardware_concurrency();
  WorkerCount wc(workers);
  tq::features::set_fast_metal_flavours(fast, fast);
  Pulse pulse(false);
  session::CacheTokenPasses passes(pulse.config, model().text_model, pulse.cache);
  const Ids draft(pulse.continuation.begin(), pulse.continuation.begin() + kRewound + 1);
  const std::uint64_t first = kTextStart + kLive;
  const auto verify = [&] {
    const std::vector<session::VisibleRange> ranges = pulse.layout.visible_ranges(kLive + draft.size());
    benchmark::DoNotOptimize(ok(passes.run({draft, first, ranges, 0})));
  };
  const auto steps = [&] {
    for (std::uint64_t i = 0; i < draft.size(); ++i) {
      const std::vector<session::VisibleRange> ranges = pulse.layout.visible_ranges(kLive + i + 1);
      benchmark::DoNotOptimize(ok(passes.run({std::span(draft).subspan(i, 1), first + i, ranges, 0})));
    }
  };
  verify(), steps();  // warm
  zov_bench::Timing verify_t, steps_t;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    verify();
    const Clock::time_point t1 = Clock::now();
    steps();
    verify_t.add(seconds(t1 - t0));
    steps_t.add(seconds(Clock::now() - t1));
  }
  state.counters["verify ms"] = verify_t.best * 1e3;
  state.counters["steps ms"] = steps_t.best * 1e3;
  state.counters["speedup"] = steps_t.best / verify_t.best;
  state.counters["mean speedup"] = steps_t.total / verify_t.total;
  state.counters["goal"] = 3.0;
  state.counters["workers"] = workers;
  state.counters["load"] = zov_bench::load_average();
  tq::features::set_fast_metal_flavours(true, true);
}
BENCHMARK(VerifyVsSteps)
    ->ArgsProduct({{0, 1}, {8}})
    ->ArgNames({"fast", "workers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(6);

}  // namespace

BENCHMARK_MAIN();
