// The audio tower's GPU work at the small tower's shape (d_model 896, 14 heads of 64, ffn 3584,
// 480 conv channels, 128 mel bins), deterministic and fast builds, through the audio encoders:
//   ConvStem: three 3x3 stride-2 convolutions with GELU over chunks of 100 frames, the feature
//     repack and the TQ4 conv_out projection (7680 -> 896);
//   EncoderLayer: one pre-norm layer over 8 windows of 13 tokens: LayerNorm, shared rotation,
//     q/k/v projections, windowed attention, output projection, residual, LayerNorm, fc1 with
//     bias and GELU, fc2, residual;
//   Tower/30s/<build>/<workers>: the whole tower of the small model (conv stem, 18 layers, output
//     head to 1024) over 30 s of mel frames (30 chunks of 100 frames, 390 rows in windows of 104),
//     seeded TQ4 weights built in memory, at 8 workers and at every worker; "RTF" is the median
//     forward's seconds per second of audio (goal: under 0.05).
//   PulseStream/30s/<pulse>/<build>: the streaming pulse encode of a 30 s stream in 240 ms or 480 ms
//     pulses over windows of up to 8 s, against the full encode of the same window (see PulseStream).
//   Encoder/30s/<path>/<build>/<workers>: the same tower through the encoder runtime's full encode
//     of a 30 s window of f32 mel values (bf16 conversion, chunks through the conv-stem cache,
//     positions, windowed stack, head); "miss" changes every chunk before each encode, "hit"
//     encodes the same window again, so the conv stem does not run; "RTF" as above.
//   LayerProjections/<rows>/<form>/<build>: the six projections of all 18 layers over 37 to 390
//     rows, through the staged products and the kernels before them;
//   PulseProfile, EncoderProfile: the pulse and the full encode timed per kernel and stage by the
//     device's execution observer, against the projections at the matrix kernels' rate.
// "GFLOP/s" counts 2 per multiply-add of the convolutions, projections and attention scores and
// values; "weight GB/s" the TQ4 weight bytes read per second and "of memory bw" that rate against
// the copy bandwidth measured in this program (memory_bandwidth.h); "best GFLOP/s" the fastest
// iteration, "load" the one-minute load average.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/execution_profile.h"
#include "bench/memory_bandwidth.h"
#include "bench/projection_bench.h"
#include "vorel-metal/src/audio_metal/buffers.h"
#include "vorel-metal/src/audio_metal/conv_stem.h"
#include "vorel-metal/src/audio_metal/encoder/encoder.h"
#include "vorel-metal/src/audio_metal/encoder/pulse_plan.h"
#include "vorel-metal/src/audio_metal/head.h"
#include "vorel-metal/src/audio_metal/kernels.h"
#include "vorel-metal/src/audio_metal/stack.h"
#include "vorel-metal/src/audio_metal/tq4.h"
#include "vorel-metal/src/checked.h"
#include "vorel-metal/src/model/metal/tq_params.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "zov-numeric/src/half.h"

namespace {

namespace ab = vorel_metal::audio_metal::buffers;
namespace ak = vorel_metal::audio_metal::kernels;
namespace tq4 = vorel_metal::audio_metal::tq4;
using ab::AudioMetalBuffer;

constexpr std::uint64_t kD = 896, kHeads = 14, kHeadDim = 64, kFfn = 3584, kChannels = 480, kMel = 128;
constexpr std::uint64_t kFrames = 100, kWindowTokens = 13, kWindows = 8, kTokens = kWindowTokens * kWindows;

template <class T>
T must(vorel_core::Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "bench_audio: %s\n", r.error().what().c_str());
    std::abort();
  }
  return std::move(*r);
}
void must(vorel_core::Result<void> r) {
  if (!r) {
    std::fprintf(stderr, "bench_audio: %s\n", r.error().what().c_str());
    std::abort();
  }
}

ab::AudioMetalRuntime& runtime() { return *must(ab::runtime()); }

AudioMetalBuffer bf16_random(std::uint64_t n, std::mt19937& rng, float sigma) {
  std::normal_distribution<float> normal(0.0f, sigma);
  std::vector<std::uint16_t> v(n);
  for (auto& e : v) e = zov_numeric::f32_to_bf16_bits(normal(rng));
  return must(runtime().new_buffer_with_data(std::as_bytes(std::span(v)), "bench.bf16"));
}
AudioMetalBuffer scratch(std::uint64_t bytes) { return must(runtime().new_buffer(bytes, "bench.scratch")); }

// Random codes with scales of a typical magnitude.
tq4::AudioMetalTq4Weight weight(std::uint64_t out, std::uint64_t in, std::mt19937& rng) {
  const std::uint64_t blocks = out * in / 32;
  std::vector<std::uint16_t> scales(2 * blocks, zov_numeric::f32_to_f16_bits(0.02f));
  std::vector<std::uint8_t> qs(16 * blocks);
  for (auto& q : qs) q = static_cast<std::uint8_t>(rng());
  return must(tq4::AudioMetalTq4Weight::from_split_scales_qs(std::as_bytes(std::span(scales)),
                                                             std::as_bytes(std::span(qs)), out, in / 32, "bench.w"));
}
double weight_bytes(const tq4::AudioMetalTq4Weight& w) { return double(w.scales.len() + w.qs.len()); }

using Step = std::function<vorel_core::Result<void>(ab::AudioMetalRuntime&, platform::metal::ComputeCommandEncoder&)>;

// Times one command buffer per iteration and sets the counters.
void run(benchmark::State& state, const Step& step, double flops, double bytes) {
  vorel_metal::model::tq1s_metal::features::FAST_AUDIO_METAL_ENABLED.store(state.range(0) != 0 ? 1 : 0);
  double seconds = 0, best = 1e30;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto cb = must(runtime().new_command_buffer("bench.audio"));
    auto encoder = cb->compute_command_encoder();
    must(step(runtime(), *encoder));
    encoder->end_encoding();
    must(ab::submit_audio_command_buffer(std::move(cb), false));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    seconds += s;
    best = std::min(best, s);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["GFLOP/s"] = flops * iterations / seconds / 1e9;
  state.counters["best GFLOP/s"] = flops / best / 1e9;
  state.counters["weight GB/s"] = bytes * iterations / seconds / 1e9;
  state.counters["of memory bw"] = bytes * iterations / seconds / zov_bench::pool_memory_bandwidth();
  state.counters["load"] = zov_bench::load_average();
}

void ConvStem(benchmark::State& state) {
  const std::uint64_t batch = static_cast<std::uint64_t>(state.range(1));
  std::mt19937 rng(1);
  std::uint64_t h[4] = {kMel}, w[4] = {kFrames}, c[4] = {1, kChannels, kChannels, kChannels};
  for (int i = 1; i < 4; ++i) {
    h[i] = (h[i - 1] + 2 - 3) / 2 + 1;
    w[i] = (w[i - 1] + 2 - 3) / 2 + 1;
  }
  const AudioMetalBuffer x = bf16_random(batch * kMel * kFrames, rng, 1.0f);
  std::vector<AudioMetalBuffer> cw, cb, conv, act;
  double flops = 0;
  for (int i = 1; i < 4; ++i) {
    cw.push_back(bf16_random(c[i] * 9 * c[i - 1], rng, 0.05f));
    cb.push_back(bf16_random(c[i], rng, 0.1f));
    conv.push_back(scratch(batch * h[i] * w[i] * c[i] * 2));
    act.push_back(scratch(batch * h[i] * w[i] * c[i] * 2));
    flops += 2.0 * batch * h[i] * w[i] * c[i] * 9 * c[i - 1];
  }
  const std::uint64_t tokens = batch * w[3], features = kChannels * h[3];
  const auto conv_out = weight(kD, features, rng);
  const AudioMetalBuffer zero_bias = scratch(kD * 2), repacked = scratch(tokens * features * 2);
  const AudioMetalBuffer proj = scratch(tokens * kD * 4), out = scratch(tokens * kD * 2);
  flops += 2.0 * tokens * features * kD;
  run(state, [&](ab::AudioMetalRuntime& r, platform::metal::ComputeCommandEncoder& e) -> vorel_core::Result<void> {
    const AudioMetalBuffer* in = &x;
    for (int i = 1; i < 4; ++i) {
      ZOV_TRY(ak::encode_conv2d_bias(r, e, *in, cw[i - 1], cb[i - 1], conv[i - 1],
                                     {batch, h[i - 1], w[i - 1], c[i - 1], h[i], w[i], c[i], 3, 3, 2, 2, 1, 1}));
      ZOV_TRY(ak::encode_gelu(r, e, conv[i - 1], act[i - 1], batch * h[i] * w[i] * c[i]));
      in = &act[i - 1];
    }
    ZOV_TRY(ak::encode_conv_feature_repack(r, e, act[2], repacked, batch, h[3], w[3], kChannels));
    return tq4::encode_tq4_project_fusedrot_bf16(r, e, repacked, conv_out, zero_bias, proj, out, tokens, kD);
  }, flops, weight_bytes(conv_out));
}

void EncoderLayer(benchmark::State& state) {
  std::mt19937 rng(2);
  const std::uint64_t n = kTokens;
  const AudioMetalBuffer x = bf16_random(n * kD, rng, 1.0f), ln1_w = bf16_random(kD, rng, 1.0f);
  const AudioMetalBuffer ln1_b = bf16_random(kD, rng, 0.1f), ln2_w = bf16_random(kD, rng, 1.0f);
  const AudioMetalBuffer ln2_b = bf16_random(kD, rng, 0.1f);
  const auto wq = weight(kD, kD, rng), wk = weight(kD, kD, rng), wv = weight(kD, kD, rng), wo = weight(kD, kD, rng);
  const auto fc1 = weight(kFfn, kD, rng), fc2 = weight(kD, kFfn, rng);
  const AudioMetalBuffer bq = bf16_random(kD, rng, 0.1f), bk = bf16_random(kD, rng, 0.1f), bv = bf16_random(kD, rng, 0.1f);
  const AudioMetalBuffer bo = bf16_random(kD, rng, 0.1f), b1 = bf16_random(kFfn, rng, 0.1f), b2 = bf16_random(kD, rng, 0.1f);
  std::vector<std::uint32_t> cu;
  for (std::uint64_t i = 0; i <= kWindows; ++i) cu.push_back(static_cast<std::uint32_t>(i * kWindowTokens));
  const AudioMetalBuffer cu_buf = must(runtime().new_buffer_with_data(std::as_bytes(std::span(cu)), "bench.cu"));
  const AudioMetalBuffer h = scratch(n * kD * 2), rot = scratch(n * kD * 4), f32 = scratch(n * kFfn * 4);
  const AudioMetalBuffer q = scratch(n * kD * 2), k = scratch(n * kD * 2), v = scratch(n * kD * 2);
  const AudioMetalBuffer att = scratch(n * kD * 2), o = scratch(n * kD * 2), res = scratch(n * kD * 2);
  const AudioMetalBuffer ff = scratch(n * kFfn * 2), act = scratch(n * kFfn * 2), out = scratch(n * kD * 2);
  const double flops = 2.0 * n * (4 * kD * kD + 2 * kD * kFfn) + 4.0 * n * kWindowTokens * kD;
  const double bytes = weight_bytes(wq) * 4 + weight_bytes(fc1) + weight_bytes(fc2);
  run(state, [&](ab::AudioMetalRuntime& r, platform::metal::ComputeCommandEncoder& e) -> vorel_core::Result<void> {
    ZOV_TRY(ak::encode_layer_norm(r, e, x, ln1_w, ln1_b, h, n, kD, 1e-5f));
    ZOV_TRY(tq4::encode_prepare_rotated(r, e, h, rot, n, kD));
    ZOV_TRY(tq4::encode_tq4_project(r, e, rot, wq, bq, f32, q, n, kD));
    ZOV_TRY(tq4::encode_tq4_project(r, e, rot, wk, bk, f32, k, n, kD));
    ZOV_TRY(tq4::encode_tq4_project(r, e, rot, wv, bv, f32, v, n, kD));
    ZOV_TRY(ak::encode_sdpa_chunked_lookahead(r, e, q, k, v, att, cu_buf, n, kHeads, kHeadDim, kWindows, kWindowTokens));
    ZOV_TRY(tq4::encode_tq4_project_fusedrot_bf16(r, e, att, wo, bo, f32, o, n, kD));
    ZOV_TRY(ak::encode_add_to(r, e, x, o, res, n * kD));
    ZOV_TRY(ak::encode_layer_norm(r, e, res, ln2_w, ln2_b, h, n, kD, 1e-5f));
    ZOV_TRY(tq4::encode_tq4_mul_mm_fusedrot_bf16(r, e, h, fc1, f32, n));
    ZOV_TRY(ak::encode_add_bias_broadcast_f32_to_bf16(r, e, f32, b1, ff, n, kFfn));
    ZOV_TRY(ak::encode_gelu(r, e, ff, act, n * kFfn));
    ZOV_TRY(tq4::encode_tq4_project_fusedrot_bf16(r, e, act, fc2, b2, f32, o, n, kD));
    return ak::encode_add_to(r, e, res, o, out, n * kD);
  }, flops, bytes);
}

// Seeded weights of the small tower, built once.
constexpr std::uint64_t kLayers = 18, kOutput = 1024, kChunks = 30, kTowerWindow = 104;

struct Tower {
  vorel_metal::audio_metal::conv_stem::AudioMetalConvStem stem;
  vorel_metal::audio_metal::stack::AudioMetalEncoderStack stack;
  vorel_metal::audio_metal::head::AudioMetalOutputHead head;
};

Tower& tower() {
  namespace am = vorel_metal::audio_metal;
  static Tower t = [] {
    std::mt19937 rng(3);
    auto conv = [&](std::uint64_t in) {
      return am::conv2d::AudioMetalConv2dWeights{bf16_random(kChannels * 9 * in, rng, 0.05f),
                                                bf16_random(kChannels, rng, 0.1f), kChannels, in, 3, 2, 1};
    };
    const std::uint64_t freq = ((kMel - 1) >> 3) + 1;
    am::conv_stem::AudioMetalConvStem stem{conv(1), conv(kChannels), conv(kChannels),
                                           weight(kD, kChannels * freq, rng), scratch(kD * 2),
                                           kMel, kChannels, freq, kD};
    auto shared = std::make_shared<am::stack::AudioMetalEncoderStackShared>();
    shared->config = {kD, kHeads, kHeadDim, kFfn, 1e-5f};
    for (std::uint64_t i = 0; i < kLayers; ++i) {
      auto b = [&](std::uint64_t n, float sigma) { return bf16_random(n, rng, sigma); };
      shared->layers.push_back({b(kD, 1.0f), b(kD, 0.1f), weight(kD, kD, rng), b(kD, 0.1f), weight(kD, kD, rng),
                                b(kD, 0.1f), weight(kD, kD, rng), b(kD, 0.1f), weight(kD, kD, rng), b(kD, 0.1f),
                                b(kD, 1.0f), b(kD, 0.1f), weight(kFfn, kD, rng), b(kFfn, 0.1f),
                                weight(kD, kFfn, rng), b(kD, 0.1f)});
    }
    auto head = std::make_shared<am::head::AudioMetalOutputHeadWeights>(am::head::AudioMetalOutputHeadWeights{
        bf16_random(kD, rng, 1.0f), bf16_random(kD, rng, 0.1f), weight(kD, kD, rng), bf16_random(kD, rng, 0.1f),
        weight(kOutput, kD, rng), bf16_random(kOutput, rng, 0.1f), kD, kOutput, 1e-5f});
    return Tower{std::move(stem), am::stack::AudioMetalEncoderStack(shared), am::head::AudioMetalOutputHead(head)};
  }();
  return t;
}

// range(0): 0 det, 1 fast; range(1): workers (0: all). One iteration is the stem, the stack and the
// head, each one command buffer.
void TowerForward(benchmark::State& state) {
  namespace am = vorel_metal::audio_metal;
  vorel_metal::model::tq1s_metal::features::FAST_AUDIO_METAL_ENABLED.store(state.range(0) != 0 ? 1 : 0);
  const unsigned workers = zov_bench::workers_of(state.range(1));
  const zov_bench::WorkerScope scope(workers);
  Tower& t = tower();
  std::mt19937 rng(4);
  const AudioMetalBuffer mel = bf16_random(kChunks * kMel * kFrames, rng, 1.0f);
  const auto ws = must(am::conv_stem::AudioMetalConvStemWorkspace::create(t.stem, kChunks, kFrames));
  const std::uint64_t n = kChunks * t.stem.forward_output_shape(kFrames);
  must(t.stack.reserve_workspace(n));
  must(t.head.reserve_workspace(n));
  std::vector<std::uint32_t> cu{0};
  while (cu.back() < n) cu.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(cu.back() + kTowerWindow, n)));
  const am::layer::AudioLayerAttention attention{am::layer::AudioLayerAttention::Sliced{
      cu.size() - 1, kTowerWindow, must(runtime().new_buffer_with_data(std::as_bytes(std::span(cu)), "bench.cu"))}};
  std::vector<double> seconds;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const AudioMetalBuffer rows = must(t.stem.forward_with_workspace(mel, kChunks, kFrames, ws));
    const auto hidden = must(t.stack.forward(rows, n, attention));
    benchmark::DoNotOptimize(must(t.head.forward(*hidden, n, false)));
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(seconds.begin(), seconds.end());
  const double audio_seconds = double(kChunks * kFrames) / 100.0;
  state.counters["RTF"] = seconds[seconds.size() / 2] / audio_seconds;
  state.counters["best RTF"] = seconds.front() / audio_seconds;
  state.counters["rows"] = double(n);
  state.counters["workers"] = workers;
  state.counters["load"] = zov_bench::load_average();
}

// range(0): 0 det, 1 fast; range(1): pulse length in mel frames (24 = 240 ms, 48 = 480 ms). The
// service's streaming encode of a 30 s stream with the small tower at 8 workers: windows of up to
// 8 s (800 frames, one attention window of 104 rows) ending one pulse further each time, 256
// frames of lookahead, no recompute tail, through the per-layer K/V path. One iteration is the
// whole stream. Every fourth pulse of the sliding part (the window full) is followed by the full
// encode of the same window on a second runtime (every chunk a conv-cache miss, as when sliding),
// so both see the same machine load: "pulse ms" and "full ms" are medians over those pairs,
// "pulse/full" the median of the pairs' ratios and "pulse RTF" the pulse time over its audio.
void PulseStream(benchmark::State& state) {
  namespace am = vorel_metal::audio_metal;
  vorel_metal::model::tq1s_metal::features::FAST_AUDIO_METAL_ENABLED.store(state.range(0) != 0 ? 1 : 0);
  const std::uint64_t step = static_cast<std::uint64_t>(state.range(1));
  const unsigned workers = zov_bench::workers_of(state.range(2));
  constexpr std::uint64_t kStream = 3000, kWindow = 800;
  const zov_bench::WorkerScope scope(workers);
  Tower& t = tower();
  auto encoder = must(am::encoder::MetalBackedAudioEncoder::from_parts(
      t.stem, am::stack::AudioMetalEncoderStack(t.stack.shared()), t.head.fork(), 1500, kOutput, kFrames / 2, 800));
  const auto full = encoder->fork_runtime();
  must(encoder->reserve_runtime_buffers_for_window(kWindow));
  must(full->reserve_runtime_buffers_for_window(kWindow));
  am::encoder::AudioEncoderRuntimeConfig config;
  config.lookahead_mel_frames = 256;
  full->set_runtime_config(config);
  config.kv_cache_require = true;
  encoder->set_runtime_config(config);
  std::mt19937 rng(6);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> stream(kMel * kStream);
  for (float& v : stream) v = normal(rng);
  const auto seconds_of = [](auto&& run) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  std::vector<double> pulse_seconds, full_seconds, ratios;
  double queries = 0, pulses = 0;
  for (auto _ : state) {
    std::uint64_t sliding = 0;
    for (std::uint64_t end = step; end <= kStream; end += step) {
      const std::uint64_t start = end > kWindow ? end - kWindow : 0, frames = end - start;
      std::vector<float> w(kMel * frames);
      for (std::uint64_t m = 0; m < kMel; ++m)
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(m * kStream + start), frames,
                    w.begin() + static_cast<std::ptrdiff_t>(m * frames));
      const double p = seconds_of([&] { benchmark::DoNotOptimize(must(encoder->encode_pulse(w, kMel, frames, start))); });
      const auto stats = encoder->take_last_pulse_stats();
      if (frames < kWindow || sliding++ % 4 != 0) continue;
      queries += stats ? double(stats->n_queries) : 0.0;
      pulses += 1;
      const double f = seconds_of([&] { benchmark::DoNotOptimize(must(full->encode_log_mel_features(w, kMel, frames))); });
      pulse_seconds.push_back(p);
      full_seconds.push_back(f);
      ratios.push_back(p / f);
    }
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double pulse = median(pulse_seconds);
  state.counters["pulse ms"] = pulse * 1e3;
  state.counters["full ms"] = median(full_seconds) * 1e3;
  state.counters["pulse/full"] = median(ratios);
  state.counters["pulse RTF"] = pulse / (double(step) / 100.0);
  state.counters["query rows"] = queries / pulses;
  state.counters["workers"] = workers;
  state.counters["load"] = zov_bench::load_average();
}

// ---- Profiles from the device's execution observer ----

// Time, calls and counted work (FLOPs or bytes read plus written) of one stage or kernel.
struct StageSum {
  double ns = 0, flops = 0, bytes = 0;
  std::uint64_t calls = 0;
};

struct StageProfile {
  std::vector<std::string> order;  // stages in first-seen order
  std::map<std::string, StageSum> stages, kernels;
  double wall_ns = 0, units = 0;   // pulses or encodes profiled
  void add(const std::string& stage, double ns, double flops, double bytes) {
    auto [it, fresh] = stages.try_emplace(stage);
    if (fresh) order.push_back(stage);
    it->second.ns += ns, it->second.flops += flops, it->second.bytes += bytes, ++it->second.calls;
  }
};

// What the stack and head calls of a profiled unit work on: `rows` rows per layer and head call,
// `attention_flops` of one layer's attention (4 d per visible key of every query row).
struct TowerWork {
  std::uint64_t rows = 0;
  double attention_flops = 0;
};

double visible_key_flops(std::uint64_t first_query, std::uint64_t queries, std::uint64_t total, std::uint64_t window,
                         std::uint64_t lookahead) {
  double keys = 0;
  for (std::uint64_t q = first_query; q < first_query + queries; ++q) {
    const std::uint64_t start = q / window * window, end = std::min({total, start + window, q + lookahead + 1});
    keys += double(end - start);
  }
  return 4.0 * double(kD) * keys;
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// Adds one unit (a pulse or an encode) from start_ns to end_ns, whose command buffers are `cbs`, to `p`.
void classify(const std::vector<zov_bench::CommandBufferRecord>& cbs, std::uint64_t start_ns, std::uint64_t end_ns,
              const TowerWork& work, StageProfile& p) {
  using Kind = platform::metal::ExecutionInterval::Kind;
  const double R = double(work.rows);
  std::uint64_t previous_end = start_ns;
  for (std::size_t i = 0; i < cbs.size(); ++i) {
    const auto& cb = cbs[i];
    const std::string label = cb.label.rfind("zov.audio_metal.", 0) == 0 ? cb.label.substr(16) : cb.label;
    p.add("host: work before each commit", double(cb.committed_ns - std::min(cb.committed_ns, previous_end)), 0, 0);
    p.add("host: commit to executor start", double(cb.begin_ns - cb.committed_ns), 0, 0);
    double inside = 0;
    for (const auto& c : cb.commands) inside += double(c.ns());
    p.add("executor between dispatches", double(cb.end_ns - cb.begin_ns) - inside, 0, 0);
    previous_end = cb.end_ns;
    const bool conv = label == "conv_stem_forward", head = label == "output_head_forward";
    const bool stack = contains(label, "stack_forward");
    std::string conv_part;
    if (conv) {
      const std::string next = i + 1 < cbs.size() ? cbs[i + 1].label : "";
      conv_part = contains(next, "tail") || contains(next, "compact") || contains(next, "encode.conv_cat") ? " (tail)"
                                                                                                             : " (full chunks)";
    }
    std::uint64_t convs = 0, layer_products = 0, head_products = 0, norms = 0, conv_rows = 0;
    for (const auto& c : cb.commands) {
      const std::string& k = c.name;
      const double ns = double(c.ns()), tg = double(c.threadgroups);
      std::string stage;
      double flops = 0, bytes = 0;
      if (c.kind == Kind::kBlit) {
        stage = "blit: " + label;
      } else if (conv) {
        if (contains(k, "conv2d")) {
          const double positions = tg / double(vorel_metal::ceil_div(kChannels, 32));
          flops = 2.0 * positions * kChannels * 9 * (convs++ == 0 ? 1 : kChannels);
          if (convs == 3) conv_rows = static_cast<std::uint64_t>(positions) / (((kMel - 1) >> 3) + 1);
          stage = "conv stem: convolutions" + conv_part;
        } else if (contains(k, "mul_mm")) {
          flops = 2.0 * double(conv_rows) * double(kChannels * (((kMel - 1) >> 3) + 1)) * kD;
          stage = "conv stem: conv_out product" + conv_part;
        } else {
          bytes = tg * 256 * 4;
          stage = "conv stem: GELU, repack, bias" + conv_part;
        }
      } else if (stack || head) {
        const std::string part = head ? "head: " : "layer: ";
        if (contains(k, "layer_norm")) {
          ++norms;
          stage = part + "norms", bytes = 4.0 * R * kD;
        } else if (contains(k, "stage_rotated")) {
          const double columns = double(vorel_metal::ceil_div(work.rows, tq4::staged_tile_rows(work.rows)));
          stage = part + "staging (rotation)", bytes = 6.0 * R * 32.0 * double(c.threadgroups) / columns;
        } else if (contains(k, "rotate")) {
          stage = part + "rotation", bytes = 6.0 * R * kD;
        } else if (contains(k, "mul_mm") && head) {
          flops = 2.0 * R * kD * (head_products++ == 0 ? kD : kOutput);
          stage = part + "products";
        } else if (contains(k, "mul_mm")) {
          // Six products a layer, in order: q, k, v, o, fc1, fc2.
          static const char* const names[6] = {"q/k/v products", "q/k/v products", "q/k/v products",
                                                "o product",      "fc1 product",    "fc2 product"};
          const std::uint64_t at = layer_products++ % 6;
          stage = part + names[at], flops = 2.0 * R * kD * (at < 4 ? kD : kFfn);
        } else if (contains(k, "add_bias")) {
          stage = part + "bias steps", bytes = tg * 256 * 6;
        } else if (contains(k, "gelu")) {
          stage = part + "GELU", bytes = tg * 256 * 4;
        } else if (contains(k, "sdpa")) {
          stage = part + "attention", flops = work.attention_flops;
        } else if (contains(k, "add_to")) {
          stage = part + "residual adds", bytes = 6.0 * R * kD;
        } else if (contains(k, "copy_rows")) {
          stage = norms == 0 ? "stack: query rows copy" : "layer: K/V ring copies";
          bytes = tg * 256 * 4;
        } else {
          stage = part + k;
        }
      } else if (contains(k, "add_to")) {
        stage = "positions (PE add)", bytes = tg * 256 * 6;
      } else {
        stage = "copy: " + label, bytes = tg * 256 * 4;
      }
      p.add(stage, ns, flops, bytes);
      auto& kernel = p.kernels[k + " " + std::to_string(c.threadgroups)];
      kernel.ns += ns, kernel.flops += flops, kernel.bytes += bytes, ++kernel.calls;
    }
  }
  p.add("host: after the last command buffer", double(end_ns - std::min(end_ns, previous_end)), 0, 0);
  p.wall_ns += double(end_ns - start_ns);
  p.units += 1;
}

// Prints the stage table (and the kernels') of `p` against `matrix_gflops` (the projections' rate of
// the matrix kernels measured in the same run) and the read bandwidth.
void print_profile(const char* title, const StageProfile& p, double matrix_gflops, double read_gbps) {
  const double n = std::max(p.units, 1.0);
  std::printf("\n%s: %.2f ms per unit over %.0f units, load %.1f; matrix kernels %.0f GFLOP/s, read bw %.1f GB/s\n",
              title, p.wall_ns / n / 1e6, p.units, zov_bench::load_average(), matrix_gflops, read_gbps);
  std::printf("| stage | calls | ms | share | rate | of matrix rate or read bw |\n|---|---|---|---|---|---|\n");
  for (const std::string& name : p.order) {
    const StageSum& s = p.stages.at(name);
    std::string rate = "", of = "";
    if (s.flops > 0 && s.ns > 0) {
      rate = fmt::format("{:.0f} GFLOP/s", s.flops / s.ns);
      of = fmt::format("{:.2f}", s.flops / s.ns / matrix_gflops);
    } else if (s.bytes > 0 && s.ns > 0) {
      rate = fmt::format("{:.1f} GB/s", s.bytes / s.ns);
      of = fmt::format("{:.3f}", s.bytes / s.ns / read_gbps);
    }
    std::printf("| %s | %.1f | %.3f | %.3f | %s | %s |\n", name.c_str(), double(s.calls) / n, s.ns / n / 1e6,
                s.ns / p.wall_ns, rate.c_str(), of.c_str());
  }
  std::vector<std::pair<std::string, const StageSum*>> kernels;
  for (const auto& [name, s] : p.kernels) kernels.emplace_back(name, &s);
  std::sort(kernels.begin(), kernels.end(), [](const auto& a, const auto& b) { return a.second->ns > b.second->ns; });
  std::printf("| kernel and its threadgroups | calls | ms | share |\n|---|---|---|---|\n");
  for (const auto& [name, s] : kernels)
    std::printf("| `%s` | %.1f | %.3f | %.3f |\n", name.c_str(), double(s->calls) / n, s->ns / n / 1e6,
                s->ns / p.wall_ns);
}

// The matrix kernels' rate on the tower's projections: every layer's six products and the head's
// two over `rows` pre-rotated f32 rows, in one command buffer, with the 16-, 32- or 64-row tile of
// the shared matrix kernels; the fastest of the three forms. Returns {seconds, FLOPs}.
std::pair<double, double> projections_at_matrix_rate(std::uint64_t rows) {
  Tower& t = tower();
  static const AudioMetalBuffer x = scratch(kTowerWindow * 4 * kFfn * 4), y = scratch(kTowerWindow * 4 * kFfn * 4);
  std::vector<const tq4::AudioMetalTq4Weight*> weights;
  for (const auto& l : t.stack.shared()->layers)
    for (const auto* w : {&l.q_proj, &l.k_proj, &l.v_proj, &l.out_proj, &l.fc1, &l.fc2}) weights.push_back(w);
  weights.push_back(&t.head.weights()->proj1);
  weights.push_back(&t.head.weights()->proj2);
  double flops = 0;
  for (const auto* w : weights) flops += 2.0 * double(rows) * double(w->in_features) * double(w->out_features);
  double best = 1e30;
  const struct {
    const char* kernel;
    std::uint64_t nr1, threads;
  } forms[] = {{"tq4_1s_mul_mm_prerot_nr1_16", 16, 128}, {"tq4_1s_mul_mm_prerot", 32, 128},
               {"tq4_1s_mul_mm_prerot_nr1_64", 64, 256}};
  for (const auto& form : forms) {
    const auto t0 = std::chrono::steady_clock::now();
    auto cb = must(runtime().new_command_buffer("bench.projections"));
    auto e = cb->compute_command_encoder();
    for (const auto* w : weights) {
      const vorel_metal::model::metal::Tq1sMulMmParams p{
          static_cast<std::uint32_t>(w->in_features), static_cast<std::uint32_t>(w->out_features),
          static_cast<std::uint32_t>(rows), 0, static_cast<std::uint32_t>(w->blocks_per_row), 16};
      const ab::AudioDispatchBinding bindings[] = {ab::AudioDispatchBinding::buffer(x, 0),
                                                   ab::AudioDispatchBinding::buffer(w->scales, 0),
                                                   ab::AudioDispatchBinding::buffer(w->qs, 0),
                                                   ab::AudioDispatchBinding::record(p),
                                                   ab::AudioDispatchBinding::buffer(y, 0)};
      const ab::AudioThreadgroupMemory memory[] = {{0, 8192}};
      must(ab::encode_audio_dispatch(runtime(), *e, form.kernel, bindings,
                                     platform::metal::Size{vorel_metal::ceil_div(rows, form.nr1), vorel_metal::ceil_div(w->out_features, 64), 1},
                                     platform::metal::Size{form.threads, 1, 1}, memory));
    }
    e->end_encoding();
    must(ab::submit_audio_command_buffer(std::move(cb), false));
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return {best, flops};
}

// FLOPs of the conv stem over `frames` frames of one chunk (three convolutions and conv_out).
double conv_flops(std::uint64_t frames) {
  std::uint64_t h = kMel, w = frames, c = 1;
  double flops = 0;
  for (int i = 0; i < 3; ++i) {
    h = (h + 2 - 3) / 2 + 1, w = (w + 2 - 3) / 2 + 1;
    flops += 2.0 * double(h * w * kChannels * 9 * c);
    c = kChannels;
  }
  return flops + 2.0 * double(w * kChannels * h * kD);
}

// range(0): 0 det, 1 fast; range(1): rows; range(2): 0 the layer's kernels before staging (the
// shared rotation and the pre-rotated product for q/k/v, the fused-rotation products for o, fc1
// and fc2, each with its bias step), 1 the staged products. One iteration: the six projections of
// all 18 layers of the tower (weights from memory) over `rows` rows, one command buffer.
void LayerProjections(benchmark::State& state) {
  vorel_metal::model::tq1s_metal::features::FAST_AUDIO_METAL_ENABLED.store(state.range(0) != 0 ? 1 : 0);
  const std::uint64_t rows = static_cast<std::uint64_t>(state.range(1));
  const bool staged = state.range(2) != 0;
  const zov_bench::WorkerScope scope(8);
  Tower& t = tower();
  std::mt19937 rng(9);
  const AudioMetalBuffer x = bf16_random(rows * kFfn, rng, 1.0f), out = scratch(rows * kFfn * 2);
  const AudioMetalBuffer f32 = scratch(rows * kFfn * 4);
  const AudioMetalBuffer stage = scratch(tq4::staged_elements(rows, kFfn) * 4);
  double flops = 0;
  for (const auto& l : t.stack.shared()->layers)
    for (const auto* w : {&l.q_proj, &l.k_proj, &l.v_proj, &l.out_proj, &l.fc1, &l.fc2})
      flops += 2.0 * double(rows) * double(w->in_features) * double(w->out_features);
  run(state, [&](ab::AudioMetalRuntime& r, platform::metal::ComputeCommandEncoder& e) -> vorel_core::Result<void> {
    for (const auto& l : t.stack.shared()->layers) {
      if (staged) {
        ZOV_TRY(tq4::encode_stage_rotated_bf16(r, e, x, stage, rows, kD));
        for (const auto* w : {&l.q_proj, &l.k_proj, &l.v_proj})
          ZOV_TRY(tq4::encode_tq4_staged_project(r, e, stage, *w, l.q_proj_bias, out, rows, kD, tq4::Tq4Epilogue::Bias));
        ZOV_TRY(tq4::encode_stage_rotated_bf16(r, e, x, stage, rows, kD));
        ZOV_TRY(tq4::encode_tq4_staged_project(r, e, stage, l.out_proj, l.out_proj_bias, out, rows, kD,
                                               tq4::Tq4Epilogue::BiasResidual, &x));
        ZOV_TRY(tq4::encode_stage_rotated_bf16(r, e, x, stage, rows, kD));
        ZOV_TRY(tq4::encode_tq4_staged_project(r, e, stage, l.fc1, l.fc1_bias, out, rows, kFfn,
                                               tq4::Tq4Epilogue::BiasGelu));
        ZOV_TRY(tq4::encode_stage_rotated_bf16(r, e, x, stage, rows, kFfn));
        ZOV_TRY(tq4::encode_tq4_staged_project(r, e, stage, l.fc2, l.fc2_bias, out, rows, kD,
                                               tq4::Tq4Epilogue::BiasResidual, &x));
      } else {
        ZOV_TRY(tq4::encode_prepare_rotated(r, e, x, f32, rows, kD));
        for (const auto* w : {&l.q_proj, &l.k_proj, &l.v_proj})
          ZOV_TRY(tq4::encode_tq4_project(r, e, f32, *w, l.q_proj_bias, stage, out, rows, kD));
        ZOV_TRY(tq4::encode_tq4_project_fusedrot_bf16(r, e, x, l.out_proj, l.out_proj_bias, f32, out, rows, kD));
        ZOV_TRY(tq4::encode_tq4_mul_mm_fusedrot_bf16(r, e, x, l.fc1, f32, rows));
        ZOV_TRY(ak::encode_add_bias_broadcast_f32_to_bf16(r, e, f32, l.fc1_bias, out, rows, kFfn));
        ZOV_TRY(tq4::encode_tq4_project_fusedrot_bf16(r, e, x, l.fc2, l.fc2_bias, f32, out, rows, kD));
      }
    }
    return {};
  }, flops, 0);
  state.counters["rows"] = double(rows);
}

// range(0): 0 det, 1 fast; range(1): pulse length in frames; range(2): workers. The stream of
// PulseStream; every fourth pulse of the sliding part is timed by the execution observer, split
// into stages, and followed by the projections of its query rows at the matrix kernels' rate
// (projections_at_matrix_rate) in the same minutes. "of budget" is the median pulse time over its
// budget: those projections' time plus the conv stem's FLOPs of the pulse's new frames at their rate.
void PulseProfile(benchmark::State& state) {
  namespace am = vorel_metal::audio_metal;
  vorel_metal::model::tq1s_metal::features::FAST_AUDIO_METAL_ENABLED.store(state.range(0) != 0 ? 1 : 0);
  const std::uint64_t step = static_cast<std::uint64_t>(state.range(1));
  const unsigned workers = zov_bench::workers_of(state.range(2));
  constexpr std::uint64_t kStream = 3000, kWindow = 800;
  const zov_bench::WorkerScope scope(workers);
  Tower& t = tower();
  auto encoder = must(am::encoder::MetalBackedAudioEncoder::from_parts(
      t.stem, am::stack::AudioMetalEncoderStack(t.stack.shared()), t.head.fork(), 1500, kOutput, kFrames / 2, 800));
  must(encoder->reserve_runtime_buffers_for_window(kWindow));
  am::encoder::AudioEncoderRuntimeConfig config;
  config.lookahead_mel_frames = 256;
  config.kv_cache_require = true;
  encoder->set_runtime_config(config);
  std::mt19937 rng(6);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> stream(kMel * kStream);
  for (float& v : stream) v = normal(rng);
  StageProfile profile;
  zov_bench::ExecutionRecorder recorder;
  std::vector<double> pulse_ms, budget_ms, ratios;
  double matrix_flops = 0, matrix_s = 0, queries = 0;
  for (auto _ : state) {
    std::uint64_t sliding = 0;
    for (std::uint64_t end = step; end <= kStream; end += step) {
      const std::uint64_t start = end > kWindow ? end - kWindow : 0, frames = end - start;
      std::vector<float> w(kMel * frames);
      for (std::uint64_t m = 0; m < kMel; ++m)
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(m * kStream + start), frames,
                    w.begin() + static_cast<std::ptrdiff_t>(m * frames));
      const bool profiled = frames == kWindow && sliding++ % 4 == 0;
      if (profiled) recorder.start();
      const std::uint64_t t0 = zov_bench::steady_ns();
      benchmark::DoNotOptimize(must(encoder->encode_pulse(w, kMel, frames, start)));
      const std::uint64_t t1 = zov_bench::steady_ns();
      const auto records = profiled ? recorder.stop() : std::vector<zov_bench::ExecutionRecord>{};
      const auto stats = *encoder->take_last_pulse_stats();
      if (!profiled) continue;
      TowerWork work{stats.n_queries, visible_key_flops(stats.recompute_start, stats.n_queries, stats.total_tokens,
                                                        stats.tokens_per_window, stats.lookahead_tokens)};
      classify(zov_bench::ExecutionRecorder::command_buffers(records), t0, t1, work, profile);
      const auto [seconds, flops] = projections_at_matrix_rate(stats.n_queries);
      matrix_flops += flops, matrix_s += seconds, queries += double(stats.n_queries);
      const double budget = seconds * (1.0 + conv_flops(kFrames) * double(step) / double(kFrames) / flops);
      pulse_ms.push_back(double(t1 - t0) / 1e6);
      budget_ms.push_back(budget * 1e3);
      ratios.push_back(double(t1 - t0) / 1e9 / budget);
    }
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double rate = matrix_flops / matrix_s / 1e9, read = zov_bench::measure_read_bandwidth(workers) / 1e9;
  print_profile(fmt::format("PulseProfile {} ms {} workers={}", step * 10, state.range(0) ? "fast" : "det", workers)
                    .c_str(),
                profile, rate, read);
  state.counters["pulse ms"] = median(pulse_ms);
  state.counters["mean pulse ms"] = profile.wall_ns / profile.units / 1e6;
  state.counters["budget ms"] = median(budget_ms);
  state.counters["of budget"] = median(ratios);
  state.counters["matrix GFLOP/s"] = rate;
  state.counters["query rows"] = queries / profile.units;
  state.counters["workers"] = workers;
  state.counters["load"] = zov_bench::load_average();
}

// An encoder of the seeded tower with buffers for 30 s, `lookahead` mel frames of lookahead (0: the
// default configuration), seeded mel frames of 30 s in `mel` and one full encode of them done (the
// conv-stem cache filled).
std::unique_ptr<vorel_metal::audio_metal::encoder::MetalBackedAudioEncoder> primed_full_encoder(
    Tower& t, std::vector<float>& mel, std::uint64_t lookahead) {
  namespace am = vorel_metal::audio_metal;
  auto encoder = must(am::encoder::MetalBackedAudioEncoder::from_parts(
      t.stem, am::stack::AudioMetalEncoderStack(t.stack.shared()), t.head.fork(), 1500, kOutput, kFrames / 2, 800));
  const std::uint64_t n = kChunks * kFrames;
  must(encoder->reserve_runtime_buffers_for_window(n));
  if (lookahead != 0) {
    am::encoder::AudioEncoderRuntimeConfig config;
    config.lookahead_mel_frames = lookahead;
    encoder->set_runtime_config(config);
  }
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  mel.assign(kMel * n, 0.0f);
  for (float& v : mel) v = normal(rng);
  must(encoder->encode_log_mel_features(mel, kMel, n));
  return encoder;
}

// range(0): 0 det, 1 fast; range(1): workers. Full encodes of 30 s of mel frames with every chunk
// changed (all conv-cache misses), each timed by the execution observer and split into stages,
// followed by the projections of its rows at the matrix kernels' rate.
void EncoderProfile(benchmark::State& state) {
  namespace am = vorel_metal::audio_metal;
  vorel_metal::model::tq1s_metal::features::FAST_AUDIO_METAL_ENABLED.store(state.range(0) != 0 ? 1 : 0);
  const unsigned workers = zov_bench::workers_of(state.range(1));
  const zov_bench::WorkerScope scope(workers);
  Tower& t = tower();
  const std::uint64_t n = kChunks * kFrames;
  std::vector<float> mel;
  const auto encoder = primed_full_encoder(t, mel, 256);
  StageProfile profile;
  zov_bench::ExecutionRecorder recorder;
  double matrix_flops = 0, matrix_s = 0, budget = 0;
  std::uint64_t rows = 0;
  for (auto _ : state) {
    for (std::uint64_t j = 0; j < kChunks; ++j) mel[j * kFrames] += 1.0f;
    recorder.start();
    const std::uint64_t t0 = zov_bench::steady_ns();
    rows = must(encoder->encode_log_mel_features(mel, kMel, n)).rows();
    const std::uint64_t t1 = zov_bench::steady_ns();
    const auto records = recorder.stop();
    const std::uint64_t lookahead = am::encoder::lookahead_tokens_for(256, t.stem.forward_output_shape(kFrames), kFrames);
    classify(zov_bench::ExecutionRecorder::command_buffers(records), t0, t1,
             {rows, visible_key_flops(0, rows, rows, kTowerWindow, lookahead)}, profile);
    const auto [seconds, flops] = projections_at_matrix_rate(rows);
    matrix_flops += flops, matrix_s += seconds;
    budget += seconds * (1.0 + conv_flops(kFrames) * double(kChunks) / flops);
  }
  const double rate = matrix_flops / matrix_s / 1e9, read = zov_bench::measure_read_bandwidth(workers) / 1e9;
  print_profile(fmt::format("EncoderProfile 30s miss {} workers={}", state.range(0) ? "fast" : "det", workers).c_str(),
                profile, rate, read);
  state.counters["encode ms"] = profile.wall_ns / profile.units / 1e6;
  state.counters["RTF"] = profile.wall_ns / profile.units / 1e9 / (double(n) / 100.0);
  state.counters["budget ms"] = budget / profile.units * 1e3;
  state.counters["of budget"] = profile.wall_ns / 1e9 / budget;
  state.counters["matrix GFLOP/s"] = rate;
  state.counters["workers"] = workers;
  state.counters["load"] = zov_bench::load_average();
}

// range(0): 0 det, 1 fast; range(1): workers (0: all); range(2): 1 every chunk changed before each
// encode, 0 the same window again. One iteration is one full encode of 30 s of mel frames.
void EncoderFullEncode(benchmark::State& state) {
  namespace am = vorel_metal::audio_metal;
  vorel_metal::model::tq1s_metal::features::FAST_AUDIO_METAL_ENABLED.store(state.range(0) != 0 ? 1 : 0);
  const unsigned workers = zov_bench::workers_of(state.range(1));
  const zov_bench::WorkerScope scope(workers);
  const bool miss = state.range(2) != 0;
  Tower& t = tower();
  const std::uint64_t n = kChunks * kFrames;
  std::vector<float> mel;
  const auto encoder = primed_full_encoder(t, mel, 0);
  std::vector<double> seconds;
  std::uint64_t rows = 0;
  for (auto _ : state) {
    if (miss)
      for (std::uint64_t j = 0; j < kChunks; ++j) mel[j * kFrames] += 1.0f;
    const auto t0 = std::chrono::steady_clock::now();
    rows = must(encoder->encode_log_mel_features(mel, kMel, n)).rows();
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(seconds.begin(), seconds.end());
  const double audio_seconds = double(n) / 100.0;
  state.counters["RTF"] = seconds[seconds.size() / 2] / audio_seconds;
  state.counters["best RTF"] = seconds.front() / audio_seconds;
  state.counters["rows"] = double(rows);
  state.counters["workers"] = workers;
  state.counters["load"] = zov_bench::load_average();
}

}  // namespace

int main(int argc, char** argv) {
  for (int fast : {1, 0}) {
    const std::string suffix = fast ? "fast" : "det";
    benchmark::RegisterBenchmark(("ConvStem/1chunk/" + suffix).c_str(), ConvStem)
        ->Args({fast, 1})->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("EncoderLayer/104rows/" + suffix).c_str(), EncoderLayer)
        ->Args({fast})->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  for (int fast : {1, 0})
    for (int step : {24, 48})
      for (int workers : {8, 15})
        benchmark::RegisterBenchmark(("PulseStream/30s/" + std::to_string(step * 10) + "ms/" + (fast ? "fast/" : "det/") +
                                      std::to_string(workers)).c_str(),
                                     PulseStream)
            ->Args({fast, step, workers})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
  for (int fast : {1, 0})
    for (int workers : {8, 0})
      benchmark::RegisterBenchmark(("Tower/30s/" + std::string(fast ? "fast/" : "det/") +
                                    (workers ? std::to_string(workers) : std::string("all"))).c_str(), TowerForward)
          ->Args({fast, workers})->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
  for (int miss : {1, 0})
    for (int fast : {1, 0})
      for (int workers : {8, 0})
        benchmark::RegisterBenchmark(("Encoder/30s/" + std::string(miss ? "miss/" : "hit/") + (fast ? "fast/" : "det/") +
                                      (workers ? std::to_string(workers) : std::string("all"))).c_str(),
                                     EncoderFullEncode)
            ->Args({fast, workers, miss})->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
  for (int fast : {1, 0})
    for (int rows : {37, 40, 104, 390})
      for (int staged : {0, 1})
        benchmark::RegisterBenchmark(("LayerProjections/" + std::to_string(rows) + "rows/" +
                                      (staged ? "staged/" : "before/") + (fast ? "fast" : "det")).c_str(),
                                     LayerProjections)
            ->Args({fast, rows, staged})->UseRealTime()->Unit(benchmark::kMillisecond);
  for (int fast : {1, 0})
    for (int step : {24, 48})
      benchmark::RegisterBenchmark(("PulseProfile/30s/" + std::to_string(step * 10) + "ms/" + (fast ? "fast" : "det"))
                                       .c_str(),
                                   PulseProfile)
          ->Args({fast, step, 8})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
  for (int fast : {1, 0})
    benchmark::RegisterBenchmark(("EncoderProfile/30s/miss/" + std::string(fast ? "fast" : "det")).c_str(),
                                 EncoderProfile)
        ->Args({fast, 8})->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("MemoryBandwidth", zov_bench::MemoryBandwidth)->Iterations(1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
