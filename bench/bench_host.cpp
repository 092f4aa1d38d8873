// The host's real-time factor through the shared library against a direct engine session on the
// same audio: 30 s of speech (espeak-ng and sox) in 100 ms chunks, 8 workers, the fast build (the
// service's sessions always use it).
//   HostRtf/layer, HostRtf/demo: the layer-sized bundle and the run command's demo bundle (the
//     small model's shape, seeded). One iteration runs zov-host as a child process (dlopen, the
//     link, the RPC session and the worker; its own summary gives the wall time from the first
//     feed to the end of finish_session) and then the same session settings directly in this
//     process (streaming_session::make_session, push_pcm and drain_events per chunk, finish), timed
//     over the same span. Counters: both real-time factors (wall / audio), the service's share
//     ((host wall - direct wall) / audio), each against its goal (factor at most 1.0 on the demo
//     bundle; share under 2 %).
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bench/memory_bandwidth.h"
#include "platform/metal/src/worker_pool.h"
#include "tools/zov_host/src/wav.h"
#include "zov-ffi/src/engine.h"
#include "zov-ffi/src/streaming_session.h"

namespace {

namespace fs = std::filesystem;

constexpr unsigned kWorkers = 8;
constexpr double kAudioSeconds = 30.0;
constexpr std::size_t kChunk = zov_host::kSampleRate / 10;
constexpr double kShareGoal = 0.02;
constexpr double kDemoFactorGoal = 1.0;

const fs::path kOut = fs::path(ZOV_BINARY_DIR);

int shell(const std::string& command) {
  const int raw = std::system(command.c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// 30 s of speech, written once.
fs::path speech() {
  const fs::path wav = kOut / "bench" / "host-speech-30s.wav";
  if (fs::exists(wav)) return wav;
  const fs::path raw = kOut / "bench" / "host-speech.raw.wav";
  const std::string text =
      "Streaming speech recognition turns audio into text as it arrives. The quick brown fox jumps over the lazy "
      "dog. A session takes sixteen kilohertz samples, cuts them into pulses, and in each pulse drives the audio "
      "encoder and the text decoder. Seven green apples fell from the old tree behind the station, and the train "
      "was late again on a quiet Monday morning.";
  // Spoken twice, then cut to 30 s.
  if (shell("espeak-ng -w '" + raw.string() + "' '" + text + " " + text + "'") != 0 ||
      shell("sox '" + raw.string() + "' -r 16000 -c 1 -b 16 -e signed-integer '" + wav.string() + ".part.wav' trim 0 " +
            std::to_string(kAudioSeconds)) != 0) {
    return {};
  }
  fs::remove(raw);
  fs::rename(wav.string() + ".part.wav", wav);
  return wav;
}

// The bundle of `preset` ("layer" or "demo"), written once by the bundle writer; the demo bundle is
// the run command's own (build/release/demo-bundle).
fs::path bundle(const std::string& preset) {
  const fs::path dir = preset == "demo" ? kOut / "demo-bundle" : kOut / "bench" / "layer-bundle";
  if (fs::exists(dir / "model.safetensors")) return dir;
  const fs::path part = dir.string() + ".part";
  fs::remove_all(part);
  if (shell(kOut.string() + "/tools/bundle_writer/zov-bundle-writer --" + preset + "-model '" + part.string() + "' " +
            ZOV_SOURCE_DIR "/fixtures/tokenizer-qwen3/tokenizer.json >/dev/null") != 0) {
    return {};
  }
  fs::remove_all(dir);
  fs::rename(part, dir);
  return dir;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The host's wall seconds from its summary line, or a negative value.
double host_wall(const fs::path& model_dir, const fs::path& wav, std::string& failure) {
  const fs::path out = kOut / "bench" / "host-run.out", err = kOut / "bench" / "host-run.err";
  const int status = shell("ZOV_DEVICE_WORKERS=" + std::to_string(kWorkers) + " " + kOut.string() +
                           "/tools/zov_host/zov-host --model-dir '" + model_dir.string() + "' '" + wav.string() + "' >'" +
                           out.string() + "' 2>'" + err.string() + "'");
  const std::string text = slurp(out);
  const std::size_t at = text.find(", wall: ");
  if (status != 0 || at == std::string::npos) {
    failure = "zov-host exited " + std::to_string(status) + ": " + slurp(err).substr(0, 400);
    return -1;
  }
  return std::stod(text.substr(at + 8));
}

// The direct session's wall seconds over the same span as the host's.
double direct_wall(const vorel_runtime::LoadedModel& model, const std::vector<float>& samples, std::string& failure) {
  namespace ss = zov_ffi::streaming_session;
  auto session = ss::make_session(model, zov_services::SessionConfig{});
  if (!session) {
    failure = session.error().debug();
    return -1;
  }
  std::string text;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < samples.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, samples.size() - at);
    if (auto pushed = (*session)->push_pcm(std::span<const float>(samples).subspan(at, n)); !pushed) {
      failure = pushed.error().what();
      return -1;
    }
    if (auto drained = ss::drain_events(**session, text); !drained) {
      failure = drained.error().debug();
      return -1;
    }
  }
  auto summary = (*session)->finish();
  if (!summary) {
    failure = summary.error().what();
    return -1;
  }
  benchmark::DoNotOptimize(summary->text);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void HostRtf(benchmark::State& state, const std::string& preset) {
  const fs::path wav = speech();
  const fs::path dir = bundle(preset);
  if (wav.empty() || dir.empty()) {
    state.SkipWithError("espeak-ng, sox or the bundle writer failed");
    return;
  }
  const std::string bytes = slurp(wav);
  auto samples = zov_host::read_wav(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                    wav.string());
  if (!samples) {
    state.SkipWithError(samples.error().what().c_str());
    return;
  }
  // As the host's --model-dir does for the library (and the host inherits it).
  setenv("ZOV_ASR_MODEL_DIR", dir.c_str(), 1);
  auto engine = zov_ffi::engine::load_engine("0.6b", "");
  if (!engine) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  platform::metal::set_worker_count(kWorkers);
  const double audio = static_cast<double>(samples->size()) / zov_host::kSampleRate;
  double host = 0, direct = 0;
  for (auto _ : state) {
    std::string failure;
    host = host_wall(dir, wav, failure);
    if (host >= 0) direct = direct_wall(*engine->model, *samples, failure);
    if (host < 0 || direct < 0) {
      state.SkipWithError(failure.c_str());
      return;
    }
    state.SetIterationTime(host);
  }
  const double share = (host - direct) / audio;
  state.counters["audio s"] = audio;
  state.counters["host RTF"] = host / audio;
  state.counters["direct RTF"] = direct / audio;
  if (preset == "demo") state.counters["host RTF of goal"] = host / audio / kDemoFactorGoal;
  state.counters["service share"] = share;
  state.counters["share of goal"] = share / kShareGoal;
  state.counters["workers"] = kWorkers;
  state.counters["load"] = zov_bench::load_average();
}

BENCHMARK_CAPTURE(HostRtf, layer, std::string("layer"))->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(HostRtf, demo, std::string("demo"))->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
