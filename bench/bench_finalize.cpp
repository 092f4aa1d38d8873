// End-of-stream latency at the small model's shape (see README.md). FinalizeDrain/fast:1 and
// /fast:0: a session of the seeded small-model bundle (engine service settings, voice gate off,
// 480 ms pulses, 8 workers) decodes 8 pulses of a syllable-like signal; then, on copies of its
// cache after its live text, in three rounds (medians, with the least and the most):
//   one-row passes: 64 one-token masked passes at the drain's slots and visibility, logits asked
//     for (the rate a drain step can at best reach);
//   drain: `finalize_drain` held to 64 tokens (minimum 64 steps with the end tokens banned):
//     drained tokens per second and their ratio to the one-row pass rate (goal >= 0.9);
//   finalize: `MetalSession::finish` with the same drain settings, the whole finalize step.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench/memory_bandwidth.h"
#include "bench/small_model.h"
#include "platform/metal/src/worker_pool.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/session/finalize_drain.h"
#include "vorel-metal/src/session/metal_session.h"
#include "vorel-metal/src/session/model.h"
#include "vorel-metal/tests/service_settings.h"

namespace {

namespace session = vorel_metal::session;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kPulse = 7680, kPulses = 8, kDrainTokens = 64, kRounds = 3;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Decodes `kPulses` pulses, taking the events as they come.
vorel_core::Result<void> stream(session::MetalSession& s, const std::vector<float>& samples) {
  for (std::uint64_t n = 0; n < kPulses; ++n) {
    ZOV_TRY(s.push_pcm(std::span<const float>(samples).subspan(n * kPulse, kPulse)));
    ZOV_TRY(s.tick());
    while (!s.input.events().empty()) ZOV_TRY(s.next_event());
  }
  return {};
}

// A copy of the session's cache, as the silence-cuff probe takes one.
vorel_core::Result<vorel_metal::text::StreamingKvCache> cache_copy(const session::MetalSession& s) {
  vorel_metal::text::StreamingKvCache copy(s.kv_cache.num_layers());
  ZOV_TRY(copy.refresh_valid_prefix_from(s.kv_cache));
  return copy;
}

// `n` one-token passes after the live text, each at the slot and with the visibility of a drain
// step; seconds.
vorel_core::Result<double> one_row_passes(const session::MetalSession& s, std::uint64_t n) {
  vorel_metal::text::StreamingKvCache cache = ZOV_TRY(cache_copy(s));
  const session::FixcapLayout& layout = *s.fixcap_layout;
  const std::uint64_t live = s.text.live_tokens.size();
  const std::uint32_t token = s.text.live_tokens.back();
  const auto start = Clock::now();
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::vector<vorel_metal::text::VisibleRange> ranges = layout.visible_ranges(live + k + 1);
    ZOV_TRY(session::masked_token_pass(s.config, s.model->text_model, cache, {&token, 1}, layout.text_start + live + k,
                                       ranges, 0));
  }
  return seconds_since(start);
}

void FinalizeDrain(benchmark::State& state) {
  const bool fast = state.range(0) != 0;
  const std::shared_ptr<const session::Model> model = zov_bench::load_small_model(state);
  if (!model) return;
  const unsigned saved = platform::metal::WorkerPool::instance().worker_count();
  platform::metal::set_worker_count(8);
  const std::vector<float> samples = zov_bench::syllable_signal(kPulses * kPulse);
  const auto run = [&]() -> vorel_core::Result<void> {
    vorel_config::SessionConfig c = session::test::service_config();
    c.vad_threshold.reset();
    c.fast_metal = vorel_config::TriState::of(fast);
    c.finalize_drain_min_steps = kDrainTokens;
    c.finalize_drain_ban_end_tokens = true;
    auto s = ZOV_TRY(session::MetalSession::create(model, c));
    ZOV_TRY(stream(*s, samples));
    if (!s->fixcap_layout || s->text.live_tokens.empty()) return vorel_core::fail("no live text after the pulses");
    const std::uint64_t live = s->text.live_tokens.size();
    const std::uint64_t room = s->fixcap_layout->capacity - s->fixcap_layout->text_start - live;
    if (room <= kDrainTokens) return vorel_core::fail("the text reservation has no room for the drain");

    // Rounds of one-row passes then a drain, each on a fresh copy; the medians over the rounds.
    std::vector<double> row_rates, step_rates;
    std::uint64_t drained_tokens = 0;
    for (std::uint64_t round = 0; round < kRounds; ++round) {
      row_rates.push_back(static_cast<double>(kDrainTokens) / ZOV_TRY(one_row_passes(*s, kDrainTokens)));
      vorel_metal::text::StreamingKvCache cache = ZOV_TRY(cache_copy(*s));
      const session::FinalizeDrainInput input{s->config, model->tokenizer, s->text.live_tokens, *s->fixcap_layout,
                                              {}, {}};
      const auto drain_start = Clock::now();
      drained_tokens = ZOV_TRY(session::finalize_drain(input, model->text_model, cache)).size();
      step_rates.push_back(static_cast<double>(drained_tokens) / seconds_since(drain_start));
    }
    const std::uint64_t committed = s->text.committed_tokens.size() + live - s->text.committed_live_len;
    const auto finish_start = Clock::now();
    const session::SessionSummary summary = ZOV_TRY(s->finish());
    const double finish_s = seconds_since(finish_start);

    const double row_rate = median(row_rates), step_rate = median(step_rates);
    state.counters["live tokens"] = static_cast<double>(live);
    state.counters["one-row passes/s"] = row_rate;
    state.counters["one-row passes/s min"] = *std::min_element(row_rates.begin(), row_rates.end());
    state.counters["one-row passes/s max"] = *std::max_element(row_rates.begin(), row_rates.end());
    state.counters["drained tokens"] = static_cast<double>(drained_tokens);
    state.counters["drain steps/s"] = step_rate;
    state.counters["drain steps/s min"] = *std::min_element(step_rates.begin(), step_rates.end());
    state.counters["drain steps/s max"] = *std::max_element(step_rates.begin(), step_rates.end());
    state.counters["steps / one-row (goal >= 0.9)"] = step_rate / row_rate;
    state.counters["finalize drained tokens"] = static_cast<double>(summary.committed_tokens.size() - committed);
    state.counters["finalize s"] = finish_s;
    return {};
  };
  for (auto _ : state) {
    if (auto done = run(); !done) {
      state.SkipWithError(done.error().what().c_str());
      break;
    }
  }
  platform::metal::set_worker_count(saved);
  vorel_metal::model::tq1s_metal::features::set_fast_metal_flavours(true, true);
  state.counters["load"] = zov_bench::load_average();
}
BENCHMARK(FinalizeDrain)->ArgName("fast")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
