// One pulse's bookkeeping after the decode (`finish_decoded_pulse`: timings, cost model, scheduler
// inputs, live-text update, confidence credit, commit gate and commit, the commit event, the
// displayed transcript and its revision, the statistics record) with the real tokenizer, 40 live
// tokens and 100 or 10,000 committed tokens (about an hour of speech). Each pulse rewinds 8
// uncommitted tokens, re-verifies them and appends 4 new ones; the service's settings commit 4.
// Only the call is timed: the state is restored between iterations.
// "ms/pulse" and "mean ms/pulse": the fastest and the mean pulse; "of 4.8 ms": the mean against the
// goal (1 % of a 480 ms pulse). `PulseBookkeepingGrowth` alternates both sizes pulse by pulse in
// one run and reports "10000/100" and "10000/100 best", the ratios of their mean and fastest times
// (goal: at most 2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/memory_bandwidth.h"
#include "vorel-core/src/tokenizer/tokenizer.h"
#include "vorel-metal/src/session/decoded_pulse.h"
#include "vorel-metal/tests/service_settings.h"
#include "vorel-metal/src/session/fixcap.h"

namespace {

using namespace vorel_metal::session;
using vorel_metal::session::test::service_config;
using vorel_core::tokenizer::Tokenizer;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kLive = 40, kRewound = 8, kNew = 4, kPulseMs = 480;
constexpr double kGoalMs = 4.8;

const Tokenizer* tokenizer() {
  static const Tokenizer* t = [] {
    auto loaded = Tokenizer::from_file(ZOV_SOURCE_DIR "/fixtures/tokenizer-qwen3/tokenizer.json");
    return loaded ? new Tokenizer(std::move(*loaded)) : nullptr;
  }();
  return t;
}

// Token ids of running text, repeated to `n` tokens.
std::vector<std::uint32_t> running_text(std::size_t n) {
  const auto ids = tokenizer()
                       ->encode("So the plan for next week is that we meet on Tuesday at ten, go through the "
                                "budget line by line, and then decide which of the three proposals we fund. ")
                       .value();
  std::vector<std::uint32_t> out;
  while (out.size() < n) out.insert(out.end(), ids.begin(), ids.end());
  out.resize(n);
  return out;
}

// A session after `committed` committed tokens, with 40 live tokens of which 24 are committed.
struct Fixture {
  vorel_config::SessionConfig config = service_config();
  TextState text_template;
  TextState text;
  SessionTimings timings;
  SessionDecodeTotals totals;
  RealtimeFeederMetrics feeder;
  std::vector<std::string> trace_lines;
  bool speculation_pending = false;
  PulseDecodeOutput output;
  std::uint64_t pulse_idx = 0;

  explicit Fixture(std::uint64_t committed) {
    const std::uint64_t live_committed = kLive - 16;
    const auto ids = running_text(committed + kLive - live_committed + kNew);
    TextState& t = text_template;
    pulse_idx = committed / kNew + 100;
    const std::uint64_t now = kPulseMs * pulse_idx;
    t.committed_tokens.assign(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(committed));
    t.reported_text = tokenizer()->decode(t.committed_tokens, true).value();
    t.reported_tokens = committed;
    t.committed_appended_ms.assign(committed, 0);
    t.committed_first_seen_ms.assign(committed, 0);
    t.committed_at_ms.assign(committed, 0);
    // The live text: its committed head repeats the last committed tokens.
    t.live_tokens.assign(ids.begin() + static_cast<std::ptrdiff_t>(committed - live_committed),
                         ids.begin() + static_cast<std::ptrdiff_t>(committed - live_committed + kLive));
    t.committed_live_len = live_committed;
    for (std::uint64_t i = 0; i < kLive; ++i) t.token_first_seen_ms.push_back(now - kPulseMs * (kLive - i) / kNew);
    t.token_appended_ms = t.token_changed_ms = t.token_first_seen_ms;
    t.token_last_id = t.live_tokens;
    t.token_confidence.assign(kLive, 1.0f);
    t.pulse_append_counts.assign(kLive / kNew, kNew);
    t.last_display_text = "stale";
    // The pulse re-verifies the 8 rewound tokens and appends 4.
    const auto* first = ids.data() + committed - live_committed + kLive - kRewound;
    output.tokens.assign(first, first + kRewound + kNew);
    output.text = tokenizer()->decode(output.tokens, true).value();
    output.margins.assign(output.tokens.size(), 2.5f);
    output.speculative_attempted = output.speculative_accepted = kRewound;
    output.ar_steps = output.ar_steps_play = kNew;
    output.verify_elapsed = std::chrono::milliseconds(31);
    output.ar_play_elapsed = output.ar_step_elapsed = std::chrono::milliseconds(4 * 27);
  }

  // One pulse from the template state; the seconds of the bookkeeping call.
  double pulse() {
    text = text_template;
    DecodedPulse p;
    p.pulse_idx = pulse_idx;
    p.audio_ms = kPulseMs * (pulse_idx + 1);
    p.plan = build_scheduler_text_plan(config, text, timings, feeder.pulse, pulse_idx, p.audio_ms, 1, 16, 16);
    p.commits = PulseCommits::begin(text);
    rewind_tail_fixcap(text.live_tokens, text.pulse_append_counts, kRewound);
    p.rewound = text.take_rewound_history();
    PulseTailSession s{config, *tokenizer(), text, timings, totals, feeder, trace_lines, speculation_pending,
                       nullptr, 1000,        false, false, {}};
    PulseEvents events;
    events.reserve(3);
    p.started_at = p.decode_started_at = Clock::now();
    const auto t0 = Clock::now();
    const auto done = finish_decoded_pulse(s, p, output, events);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!done || events.size() != 3 || text.committed_tokens.size() != text_template.committed_tokens.size() + 4) {
      std::abort();
    }
    benchmark::DoNotOptimize(events);
    return seconds;
  }
};

void PulseBookkeeping(benchmark::State& state) {
  if (!tokenizer()) {
    state.SkipWithError("fixtures/tokenizer-qwen3/tokenizer.json missing: run scripts/fetch-fixtures.sh");
    return;
  }
  Fixture f(static_cast<std::uint64_t>(state.range(0)));
  zov_bench::Timing t;
  for (auto _ : state) {
    const double s = f.pulse();
    state.SetIterationTime(s);
    t.add(s);
  }
  state.counters["ms/pulse"] = t.best * 1e3;
  state.counters["mean ms/pulse"] = t.total * 1e3 / static_cast<double>(t.count);
  state.counters["of 4.8 ms"] = t.total * 1e3 / static_cast<double>(t.count) / kGoalMs;
  state.counters["load"] = zov_bench::load_average();
}

void PulseBookkeepingGrowth(benchmark::State& state) {
  if (!tokenizer()) {
    state.SkipWithError("fixtures/tokenizer-qwen3/tokenizer.json missing: run scripts/fetch-fixtures.sh");
    return;
  }
  Fixture small(100), large(10000);
  zov_bench::Timing ts, tl;
  for (auto _ : state) {
    const double a = small.pulse(), b = large.pulse();
    ts.add(a);
    tl.add(b);
    state.SetIterationTime(a + b);
  }
  state.counters["100 mean ms"] = ts.total * 1e3 / static_cast<double>(ts.count);
  state.counters["10000 mean ms"] = tl.total * 1e3 / static_cast<double>(tl.count);
  state.counters["10000/100"] = tl.total / ts.total;
  state.counters["10000/100 best"] = tl.best / ts.best;
  state.counters["load"] = zov_bench::load_average();
}

BENCHMARK(PulseBookkeeping)->Arg(100)->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(PulseBookkeepingGrowth)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
