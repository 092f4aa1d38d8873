// Log-mel front end (400-sample FFT, hop 160, 128 mel bins) on 30 s of 16 kHz audio, one thread:
//   LogMelWhole30s        one extraction of the whole buffer, then the global-maximum normalisation
//                         of a copy (the one-shot path);
//   LogMelIncremental10ms the streaming path: after each 160 new samples, extraction from four
//                         frames before the cached end over the whole buffer so far, the cached
//                         frames from there on replaced.
// "rtf" is processing time / audio time (lower is faster); "GB/s" counts samples read, the power
// array written and read and the log-mel values written; "of 1-thread bw" is that rate over the copy
// bandwidth of one thread measured in this program (memory_bandwidth.h).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "bench/memory_bandwidth.h"
#include "vorel-core/src/mel.h"

namespace {

using vorel_core::mel::LogMelNormalization;
using vorel_core::mel::MelExtractor;

constexpr std::size_t kSeconds = 30;
constexpr std::size_t kSamples = kSeconds * 16000;
constexpr std::size_t kMels = 128;

const MelExtractor& extractor() {
  static const MelExtractor e(400, 160, kMels, 16000);
  return e;
}

// A chirp under noise, so every bin carries energy.
const std::vector<float>& audio() {
  static const std::vector<float> samples = [] {
    std::vector<float> s(kSamples);
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    for (std::size_t i = 0; i < kSamples; ++i) {
      const double t = static_cast<double>(i) / 16000.0;
      s[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * (100.0 * t + 60.0 * t * t))) + noise(rng);
    }
    return s;
  }();
  return samples;
}

double one_thread_bandwidth() {
  static const double bw = zov_bench::measure_memory_bandwidth(1);
  return bw;
}

// Bytes one extraction of `frames` frames moves.
double frame_bytes(std::size_t frames) {
  const double per_frame = 400 * 4.0 + 201 * 4.0 * 2 + kMels * 4.0;
  return per_frame * static_cast<double>(frames);
}

void report(benchmark::State& state, std::size_t frames_per_iteration) {
  const double bw = one_thread_bandwidth();
  // time / (30 s x iterations)
  state.counters["rtf"] = benchmark::Counter(
      kSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  const double bytes = frame_bytes(frames_per_iteration);
  state.counters["GB/s"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["of 1-thread bw"] = benchmark::Counter(bytes / bw, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["1-thread bw GB/s"] = bw / 1e9;
}

void LogMelWhole30s(benchmark::State& state) {
  const auto& samples = audio();
  one_thread_bandwidth();
  std::size_t frames = 0;
  for (auto _ : state) {
    auto mel = extractor().extract_log_mel(samples);
    std::vector<float> copy = mel->values;
    auto ok = extractor().normalize_log_mel_with_mode_in_place(copy, mel->n_frames, LogMelNormalization::global_max());
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(copy.data());
    frames = mel->n_frames;
  }
  report(state, frames);
}

void LogMelIncremental10ms(benchmark::State& state) {
  const auto& samples = audio();
  one_thread_bandwidth();
  std::size_t frames = 0;
  for (auto _ : state) {
    std::vector<float> cache;  // frame-major columns
    std::size_t cached = 0;
    frames = 0;
    for (std::size_t len = 160; len <= kSamples; len += 160) {
      const std::size_t start = cached >= 4 ? cached - 4 : 0;
      auto got = extractor().extract_log_mel_from_frame(std::span(samples).first(len), start);
      const std::size_t n = got->total_frames - got->first_frame;
      cache.resize((got->first_frame + n) * kMels);
      for (std::size_t t = 0; t < n; ++t) {
        float* column = cache.data() + (got->first_frame + t) * kMels;
        for (std::size_t m = 0; m < kMels; ++m) column[m] = got->values[m * n + t];
      }
      cached = got->total_frames;
      frames += n;
    }
    benchmark::DoNotOptimize(cache.data());
  }
  report(state, frames);
}

BENCHMARK(LogMelWhole30s)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LogMelIncremental10ms)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
