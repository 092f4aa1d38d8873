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
#include <benchmark/benchmark.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/memory_bandwidth.h"
#include "bench/small_model.h"
#include "vorel-core/src/log.h"
#include "vorel-metal/src/session/audio_cache.h"
#include "platform/metal/src/worker_pool.h"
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

void SessionPulses(benchmark::State& state) {
  const bool fast = state.range(0) != 0;
  const std::shared_ptr<const session::Model> model = zov_bench::load_small_model(state);
  if (!model) return;
  const unsigned saved = platform::metal::WorkerPool::instance().worker_count();
  platform::metal::set_worker_count(8);
  constexpr std::uint64_t kPulse = 7680, kPulses = 125;  // 60 s
  const std::vector<float> samples = zov_bench::syllable_signal(kPulses * kPulse);
  for (auto _ : state) {
    vorel_config::SessionConfig c = session::test::service_config();
    c.vad_threshold.reset();
    c.fast_metal = vorel_config::TriState::of(fast);
    c.tq6_qa_mm_fp16_acc = vorel_config::TriState::of(true);
    c.tq6_qa_mm_nr1_16_fp16_acc = vorel_config::TriState::of(true);
    auto created = session::MetalSession::create(model, c);
    if (!created) {
      state.SkipWithError(created.error().what().c_str());
      break;
    }
    session::MetalSession& s = **created;
    std::vector<double> pulse, frontend, prefill, resume, decode;
    for (std::uint64_t n = 0; n < kPulses; ++n) {
      if (auto pushed = s.push_pcm(std::span<const float>(samples).subspan(n * kPulse, kPulse)); !pushed) {
        state.SkipWithError(pushed.error().what().c_str());
        break;
      }
      if (auto ticked = s.tick(); !ticked) {
        state.SkipWithError(ticked.error().what().c_str());
        break;
      }
      while (!s.input.events().empty()) {
        const auto e = s.next_event();
        if (!e || !*e) break;
        if (const auto* p = std::get_if<session::Event::PulseStats>(&(**e).value)) {
          pulse.push_back(p->stats.pulse_elapsed_ms);
          frontend.push_back(p->stats.audio_frontend_ms);
          prefill.push_back(p->stats.audio_kv_prefill_ms);
          resume.push_back(p->stats.resume_kv_replay_ms);
          decode.push_back(p->stats.text_decode_ms);
        }
      }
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
  }
  platform::metal::set_worker_count(saved);
  vorel_metal::model::tq1s_metal::features::set_fast_metal_flavours(true, true);
  state.counters["load"] = zov_bench::load_average();
}
BENCHMARK(SessionPulses)->ArgName("fast")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
