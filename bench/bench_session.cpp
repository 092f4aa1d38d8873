// The session's load and audio cache at the small model's shape (see README.md):
//   AudioCacheHour: an hour of 480 ms pulses through StreamingAudioCache::encode_prefix with the
//     real log-mel front end at 128 bins and a stand-in encoder giving rows of width 1024: bytes the
//     cache holds after the hour against once the window first filled, and the median pulse time of
//     the last minute over the first.
//   ModelLoad: Model::load of a seeded bundle of the small model's shape, written once (by a child
//     process, into the build tree) and reused: resident size at the five stages over the bundle's
//     bytes.
//   SessionPulses/fast, /deterministic: 60 s through a session of that bundle (engine service settings,
//     voice gate off so that every pulse decodes, 480 ms pulses, 8 workers): median and p90 pulse
//     time, RTF = median / 480 ms, the stage split and the resident size.
//   SessionPulsesPaced/fast: the same session with a feeder thread pushing 480 ms every 480 ms while
//     the session thread ticks: median and p90 latency from a pulse's last sample to its PulseStats.
//   SessionSpeculation/fast, /mode: 12 pulses of the same signal through the same session with
//     speculation off, blind AR on the session thread, blind AR on its worker beside the prefill,
//     and the language-only beam: median and p95 pulse time, draft tokens attempted and accepted and
//     AR steps per pulse, each against "off" of the same build in the same run.
//   LanguageBanSet: the language-only beam's ban set over the real tokenizer's vocabulary.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/memory_bandwidth.h"
#include "bench/small_model.h"
#include "vorel-core/src/log.h"
#include "vorel-metal/src/session/audio_cache.h"
#include "platform/metal/src/worker_pool.h"
#include "vorel-metal/src/language_probe.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/session/metal_session.h"
#include "vorel-metal/src/session/model.h"
#include "vorel-metal/tests/service_settings.h"
#include "vorel-metal/tests/stand_in_encoder.h"

namespace {

namespace session = vorel_metal::session;
namespace fs = std::filesystem;

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void AudioCacheHour(benchmark::State& state) {
  constexpr std::uint64_t kPulse = 7680, kPulses = 7500, kPerMinute = 125;  // 480 ms; an hour
  constexpr std::uint64_t kWindowSamples = 800 * 160, kVisibleTokens = 104;
  const vorel_core::mel::MelExtractor mel(400, 160, 128, 16000);
  // Pages are touched only as the stream reaches them.
  std::unique_ptr<float[]> samples(new float[kPulses * kPulse]);
  std::uint32_t noise = 1;
  for (auto _ : state) {
    session::test::StandInEncoder encoder(1024);
    session::StreamingAudioCache cache;
    std::vector<double> ms;
    std::uint64_t held_filled = 0;
    for (std::uint64_t n = 0; n < kPulses; ++n) {
      for (std::uint64_t i = n * kPulse; i < (n + 1) * kPulse; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const float t = static_cast<float>(i % 16000) / 16000.0f;
        samples[i] = 0.3f * std::sin(6.2831853f * (200.0f + 50.0f * static_cast<float>(n % 7)) * t) +
                     0.05f * (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f);
      }
      const auto start = std::chrono::steady_clock::now();
      const auto r = cache.encode_prefix(encoder, mel, std::span<const float>(samples.get(), (n + 1) * kPulse),
                                         (n + 1) * kPulse, kWindowSamples, true, false,
                                         vorel_core::mel::LogMelNormalization::global_max(), kVisibleTokens);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (!r) {
        state.SkipWithError(r.error().what().c_str());
        return;
      }
      if (held_filled == 0 && r->closed_window_count > 0) held_filled = cache.held_bytes();
    }
    const double first = median_ms({ms.begin(), ms.begin() + kPerMinute});
    const double last = median_ms({ms.end() - kPerMinute, ms.end()});
    const double mb = 1024.0 * 1024.0;
    state.counters["held filled MiB"] = static_cast<double>(held_filled) / mb;
    state.counters["held hour MiB"] = static_cast<double>(cache.held_bytes()) / mb;
    state.counters["growth MiB (goal <= 16)"] =
        (static_cast<double>(cache.held_bytes()) - static_cast<double>(held_filled)) / mb;
    state.counters["first minute median ms"] = first;
    state.counters["last minute median ms"] = last;
    state.counters["last/first (goal <= 1.2)"] = last / first;
  }
  state.counters["load"] = zov_bench::load_average();
}
BENCHMARK(AudioCacheHour)->Iterations(1)->Unit(benchmark::kSecond);

class MemLines : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<double> rss_mib;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string text(msg.payload.data(), msg.payload.size());
    const std::size_t at = text.find(" rss_mib=");
    if (text.starts_with("mem-stage stage=") && at != std::string::npos) rss_mib.push_back(std::stod(text.substr(at + 9)));
  }
  void flush_() override {}
};

void ModelLoad(benchmark::State& state) {
  const fs::path dir = zov_bench::small_bundle();
  if (!fs::exists(dir / ".complete")) {
    state.SkipWithError("the small-model bundle could not be written");
    return;
  }
  std::uint64_t bundle_bytes = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) bundle_bytes += entry.file_size();
  }
  for (auto _ : state) {
    auto sink = std::make_shared<MemLines>();
    vorel_core::log::add_sink(sink);
    vorel_config::ModelLoadOptions options;
    options.weights_dir = dir;
    const auto start = std::chrono::steady_clock::now();
    auto model = session::Model::load(dir, options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    vorel_core::log::remove_sink(sink);
    if (!model || sink->rss_mib.size() != 5) {
      state.SkipWithError(model ? "expected five mem-stage lines" : model.error().what().c_str());
      return;
    }
    const double bundle_mib = static_cast<double>(bundle_bytes) / (1024.0 * 1024.0);
    const double peak = *std::max_element(sink->rss_mib.begin(), sink->rss_mib.end());
    state.counters["bundle MiB"] = bundle_mib;
    state.counters["startup rss MiB"] = sink->rss_mib.front();
    state.counters["after drop rss MiB"] = sink->rss_mib.back();
    state.counters["peak rss MiB"] = peak;
    state.counters["after drop / bundle (goal <= 1.15)"] = sink->rss_mib.back() / bundle_mib;
    state.counters["peak / bundle (goal <= 1.5)"] = peak / bundle_mib;
    state.counters["load s"] = seconds;
  }
  state.counters["load"] = zov_bench::load_average();
}
BENCHMARK(ModelLoad)->Iterations(1)->Unit(benchmark::kSecond);

double resident_mib() {
  std::ifstream in("/proc/self/statm");
  double pages_total = 0, pages_resident = 0;
  in >> pages_total >> pages_resident;
  return pages_resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// The engine service's settings with the voice gate off and the chosen kernel build.
vorel_config::SessionConfig bench_config(bool fast) {
  vorel_config::SessionConfig c = session::test::service_config();
  c.vad_threshold.reset();
  c.fast_metal = vorel_config::TriState::of(fast);
  c.tq6_qa_mm_fp16_acc = vorel_config::TriState::of(true);
  c.tq6_qa_mm_nr1_16_fp16_acc = vorel_config::TriState::of(true);
  return c;
}

constexpr std::uint64_t kPulseSamples = 7680;  // 480 ms

// Pushes the samples 480 ms at a time with one tick after each push and hands every pulse's
// statistics to `on_pulse`; false (the state skipped) on a failure.
template <typename OnPulse>
bool run_pulses(benchmark::State& state, session::MetalSession& s, std::span<const float> samples,
                std::uint64_t pulse_samples, OnPulse on_pulse) {
  for (std::uint64_t at = 0; at + pulse_samples <= samples.size(); at += pulse_samples) {
    if (auto pushed = s.push_pcm(samples.subspan(at, pulse_samples)); !pushed) {
      state.SkipWithError(pushed.error().what().c_str());
      return false;
    }
    if (auto ticked = s.tick(); !ticked) {
      state.SkipWithError(ticked.error().what().c_str());
      return false;
    }
    while (!s.input.events().empty()) {
      const auto e = s.next_event();
      if (!e || !*e) break;
      if (const auto* p = std::get_if<session::Event::PulseStats>(&(**e).value)) on_pulse(p->stats);
    }
  }
  return true;
}

// The set-up both SessionPulses runs share: the small model on 8 workers, 60 s of the syllable
// signal, one session of the chosen build per iteration handed to `body` (false: stop, the state
// skipped); the worker count and kernel flavours restored at the end.
template <typename Body>
void with_pulse_session(benchmark::State& state, Body body) {
  const bool fast = state.range(0) != 0;
  const std::shared_ptr<const session::Model> model = zov_bench::load_small_model(state);
  if (!model) return;
  const unsigned saved = platform::metal::WorkerPool::instance().worker_count();
  platform::metal::set_worker_count(8);
  constexpr std::uint64_t kPulses = 125;  // 60 s
  const std::vector<float> samples = zov_bench::syllable_signal(kPulses * kPulseSamples);
  for (auto _ : state) {
    auto created = session::MetalSession::create(model, bench_config(fast));
    if (!created) {
      state.SkipWithError(created.error().what().c_str());
      break;
    }
    if (!body(**created, std::span<const float>(samples))) break;
  }
  platform::metal::set_worker_count(saved);
  vorel_metal::model::tq1s_metal::features::set_fast_metal_flavours(true, true);
  state.counters["load"] = zov_bench::load_average();
}

void SessionPulses(benchmark::State& state) {
  with_pulse_session(state, [&](session::MetalSession& s, std::span<const float> samples) {
    std::vector<double> pulse, frontend, prefill, resume, decode;
    if (!run_pulses(state, s, samples, kPulseSamples, [&](const session::PulseStats& st) {
          pulse.push_back(st.pulse_elapsed_ms);
          frontend.push_back(st.audio_frontend_ms);
          prefill.push_back(st.audio_kv_prefill_ms);
          resume.push_back(st.resume_kv_replay_ms);
          decode.push_back(st.text_decode_ms);
        })) {
      return false;
    }
    const double median = quantile(pulse, 0.5);
    state.counters["pulses"] = static_cast<double>(pulse.size());
    state.counters["median pulse ms"] = median;
    state.counters["p90 pulse ms (goal < 480)"] = quantile(pulse, 0.9);
    state.counters["RTF (goal 1, aim 0.5)"] = median / 480.0;
    state.counters["audio frontend median ms"] = quantile(frontend, 0.5);
    state.counters["audio KV prefill median ms"] = quantile(prefill, 0.5);
    state.counters["resume replay median ms"] = quantile(resume, 0.5);
    state.counters["text decode median ms"] = quantile(decode, 0.5);
    state.counters["rss MiB"] = resident_mib();
    return true;
  });
}
BENCHMARK(SessionPulses)->ArgName("fast")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

// A feeder thread pushes 480 ms every 480 ms while this thread ticks: the latency of each pulse
// from the push holding its last sample to the arrival of its PulseStats.
void SessionPulsesPaced(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  with_pulse_session(state, [&](session::MetalSession& s, std::span<const float> samples) {
    auto feeder = s.realtime_feeder();
    if (!feeder) {
      state.SkipWithError(feeder.error().what().c_str());
      return false;
    }
    const std::size_t pulses = samples.size() / kPulseSamples;
    std::vector<std::atomic<std::int64_t>> pushed_at(pulses);  // ns since `origin`, 0 not yet
    const Clock::time_point origin = Clock::now();
    std::atomic<bool> feed_failed = false, stop = false, feed_done = false;
    std::thread feed([&] {
      for (std::size_t k = 0; k < pulses && !stop; ++k) {
        std::this_thread::sleep_until(origin + std::chrono::milliseconds(480 * (k + 1)));
        pushed_at[k].store(std::max<std::int64_t>(1, (Clock::now() - origin).count()));
        if (!(*feeder)->push_pcm(samples.subspan(k * kPulseSamples, kPulseSamples))) {
          feed_failed = true;
          break;
        }
      }
      feed_done = true;
    });
    std::vector<double> latency;
    std::string error;
    while (latency.size() < pulses && error.empty() && !feed_failed) {
      auto ticked = s.tick();
      if (!ticked) {
        error = ticked.error().what();
        break;
      }
      while (!s.input.events().empty()) {
        const auto e = s.next_event();
        if (!e || !*e) break;
        if (std::get_if<session::Event::PulseStats>(&(**e).value) == nullptr) continue;
        const std::int64_t at = pushed_at[latency.size()].load();
        latency.push_back(std::chrono::duration<double, std::milli>(Clock::now() - origin).count() - at / 1e6);
      }
      if (!*ticked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    while (!feed_done) {  // a feeder waiting on a full channel goes on
      (void)s.input.drain_feeder();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    feed.join();
    if (!error.empty() || feed_failed) {
      state.SkipWithError(error.empty() ? "the feeder's push failed" : error.c_str());
      return false;
    }
    const double p90 = quantile(latency, 0.9);
    state.counters["pulses"] = static_cast<double>(latency.size());
    state.counters["median latency ms"] = quantile(latency, 0.5);
    state.counters["p90 latency ms"] = p90;
    state.counters["p90 / 480 ms (goal <= 1)"] = p90 / 480.0;
    return true;
  });
}
BENCHMARK(SessionPulsesPaced)->ArgName("fast")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

enum class Speculation : int { off = 0, blind_sync = 1, blind_overlapped = 2, language_beam = 3 };

struct SpeculationFigures {
  double median_ms = 0, p95_ms = 0, attempted = 0, accepted = 0, ar_steps_per_pulse = 0;
};

// "off" and the synchronous step of each build, for the ratios of the later modes of the same run.
std::map<std::pair<bool, int>, SpeculationFigures>& speculation_figures() {
  static std::map<std::pair<bool, int>, SpeculationFigures> figures;
  return figures;
}

void SessionSpeculation(benchmark::State& state) {
  namespace features = vorel_metal::model::tq1s_metal::features;
  const bool fast = state.range(0) != 0;
  const auto mode = static_cast<Speculation>(state.range(1));
  const std::shared_ptr<const session::Model> model = zov_bench::load_small_model(state);
  if (!model) return;
  const unsigned saved = platform::metal::WorkerPool::instance().worker_count();
  platform::metal::set_worker_count(8);
  constexpr std::uint64_t kPulse = 7680, kPulses = 12;  // 5.76 s
  const std::vector<float> samples = zov_bench::syllable_signal(kPulses * kPulse);
  SpeculationFigures f;
  for (auto _ : state) {
    vorel_config::SessionConfig c = bench_config(fast);
    c.blind_ar_pending_enabled = mode == Speculation::blind_sync || mode == Speculation::blind_overlapped;
    c.language_beam_enabled = mode == Speculation::language_beam;
    c.audio_text_queue_overlap_enabled = c.blind_ar_prefill_overlap_enabled = mode == Speculation::blind_overlapped;
    auto created = session::MetalSession::create(model, c);
    if (!created) {
      state.SkipWithError(created.error().what().c_str());
      break;
    }
    // One tick per push: the owed speculation is paid at the next pulse's start (or beside its
    // prefill), inside the measured pulse.
    std::vector<double> pulse;
    double attempted = 0, accepted = 0, ar_steps = 0;
    if (!run_pulses(state, **created, samples, kPulse, [&](const session::PulseStats& st) {
          pulse.push_back(st.pulse_elapsed_ms);
          attempted += static_cast<double>(st.speculation.speculative_attempted);
          accepted += static_cast<double>(st.speculation.speculative_accepted);
          ar_steps += static_cast<double>(st.speculation.ar_steps);
        })) {
      break;
    }
    f = {quantile(pulse, 0.5), quantile(pulse, 0.95), attempted, accepted,
         pulse.empty() ? 0.0 : ar_steps / static_cast<double>(pulse.size())};
  }
  platform::metal::set_worker_count(saved);
  features::set_fast_metal_flavours(true, true);
  features::AUDIO_TEXT_QUEUE_OVERLAP_ENABLED.store(0);
  features::BLIND_AR_PREFILL_OVERLAP_ENABLED.store(0);
  auto& figures = speculation_figures();
  figures[{fast, static_cast<int>(mode)}] = f;
  state.counters["median pulse ms"] = f.median_ms;
  state.counters["p95 pulse ms"] = f.p95_ms;
  state.counters["draft attempted"] = f.attempted;
  state.counters["draft accepted"] = f.accepted;
  state.counters["AR steps per pulse"] = f.ar_steps_per_pulse;
  if (const auto off = figures.find({fast, 0}); off != figures.end() && mode != Speculation::off) {
    const SpeculationFigures& o = off->second;
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    state.counters["median / off"] = ratio(f.median_ms, o.median_ms);
    state.counters["p95 / off"] = ratio(f.p95_ms, o.p95_ms);
    state.counters["draft attempted / off"] = ratio(f.attempted, o.attempted);
    state.counters["draft accepted / off"] = ratio(f.accepted, o.accepted);
    state.counters["AR steps / off"] = ratio(f.ar_steps_per_pulse, o.ar_steps_per_pulse);
    const auto sync = figures.find({fast, 1});
    if (mode == Speculation::blind_overlapped && sync != figures.end()) {
      // Goal: the overlap hides at least half of what the synchronous step adds.
      const double added = sync->second.median_ms - o.median_ms;
      state.counters["overlap added / sync added (goal <= 0.5)"] = ratio(f.median_ms - o.median_ms, added);
    }
  }
  state.counters["load"] = zov_bench::load_average();
}
BENCHMARK(SessionSpeculation)
    ->ArgNames({"fast", "mode"})
    ->ArgsProduct({{1, 0}, {0, 1, 2, 3}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void LanguageBanSet(benchmark::State& state) {
  auto tokenizer =
      vorel_core::tokenizer::Tokenizer::from_file(ZOV_SOURCE_DIR "/fixtures/tokenizer-qwen3/tokenizer.json");
  if (!tokenizer) {
    state.SkipWithError(tokenizer.error().what().c_str());
    return;
  }
  std::size_t banned = 0;
  for (auto _ : state) banned = vorel_metal::language_probe::language_forest_ban_set(*tokenizer).size();
  state.counters["base vocabulary"] = static_cast<double>(tokenizer->vocab_size(false));
  state.counters["banned ids"] = static_cast<double>(banned);
  state.counters["load"] = zov_bench::load_average();
}
BENCHMARK(LanguageBanSet)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
