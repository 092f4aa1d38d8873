// Attention over the K8/V4 cache (tq1s_attention_sequence_gqa_roped_cache_k8_v4, no mask): 16 query
// heads and 8 KV heads of 128, one or 16 query rows over 512, 2048 and 8192 cached tokens, both
// kernel builds. Reported as cache bytes (K8 codes and scales, V4 codes and scales of every cached
// token) per second against the machine's read bandwidth measured in the same program. Each
// iteration attends over one layer's cache after another, with enough layers that the caches come
// from memory rather than the last-level cache.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "bench/memory_bandwidth.h"
#include "bench/projection_bench.h"
#include "platform/metal/src/worker_pool.h"
#include "vorel-metal/src/model/metal/tq_params.h"

namespace {

using namespace platform::metal;
using vorel_metal::model::metal::Tq1sRopedCacheSequenceAttentionParams;

constexpr uint32_t kHeads = 16, kKvHeads = 8, kHeadDim = 128, kBlocks = kHeadDim / 32;

struct LayerCache {
  std::shared_ptr<Buffer> key_scales, key_codes, value_scales, value_codes;
};

struct AttentionBench {
  zov_bench::ProjectionBench base;
  uint32_t tokens = 0;
  std::vector<LayerCache> layers;

  static size_t cache_bytes(uint32_t tokens) { return size_t{tokens} * kKvHeads * kBlocks * (4 + 32 + 4 + 16); }

  void make(uint32_t key_len) {
    if (tokens == key_len) return;
    layers.clear();
    std::mt19937_64 rng(key_len);
    const size_t blocks = size_t{key_len} * kKvHeads * kBlocks;
    const size_t count = zov_bench::ProjectionBench::layers_for(cache_bytes(key_len));
    for (size_t l = 0; l < count; ++l)
      layers.push_back({zov_bench::random_buffer(*base.device, 4 * blocks, rng, true),
                        zov_bench::random_buffer(*base.device, 32 * blocks, rng, false),
                        zov_bench::random_buffer(*base.device, 4 * blocks, rng, true),
                        zov_bench::random_buffer(*base.device, 16 * blocks, rng, false)});
    tokens = key_len;
  }
};

AttentionBench& bench() {
  static AttentionBench b;
  return b;
}

std::shared_ptr<Buffer> floats(const std::vector<float>& v) { return bench().base.device->new_buffer(v.data(), 4 * v.size()); }

// range(0): cached tokens; range(1): query rows; range(2): 0 det, 1 fast.
void CachedAttention(benchmark::State& state) {
  const auto key_len = static_cast<uint32_t>(state.range(0)), rows = static_cast<uint32_t>(state.range(1));
  const bool fast = state.range(2) == 1;
  bench().make(key_len);
  std::mt19937_64 rng(3);
  std::normal_distribution<float> normal;
  std::vector<float> q(size_t{rows} * kHeads * kHeadDim), cos(size_t{key_len} * kHeadDim), sin(cos.size());
  for (float& x : q) x = normal(rng);
  for (size_t i = 0; i < cos.size(); ++i) {
    const double a = double(i / kHeadDim) * std::pow(10000.0, -double(i % (kHeadDim / 2)) / (kHeadDim / 2));
    cos[i] = static_cast<float>(std::cos(a));
    sin[i] = static_cast<float>(std::sin(a));
  }
  auto qb = floats(q), cb_ = floats(cos), sb = floats(sin);
  auto out = bench().base.device->new_buffer(4 * q.size());
  const Tq1sRopedCacheSequenceAttentionParams p{kHeads, kKvHeads, kHeadDim, rows, key_len, key_len, 0, 0, 1, key_len,
                                                0,      0,        0,        1.0f / std::sqrt(float(kHeadDim))};
  auto pipe = (fast ? bench().base.fast : bench().base.det)->new_function("tq1s_attention_sequence_gqa_roped_cache_k8_v4");
  auto pipeline = bench().base.device->new_compute_pipeline_state(pipe);
  const auto& layers = bench().layers;
  const double bytes = double(AttentionBench::cache_bytes(key_len)) * double(layers.size());
  zov_bench::Timing timing;
  for (auto _ : state) {
    timing.add(zov_bench::time_command_buffer(*bench().base.queue, [&](ComputeCommandEncoder& enc) {
      enc.set_compute_pipeline_state(pipeline);
      enc.set_buffer(qb, 0, 0);
      enc.set_bytes(&p, sizeof p, 5);
      enc.set_buffer(cb_, 0, 6);
      enc.set_buffer(sb, 0, 7);
      enc.set_buffer(out, 0, 9);
      for (const LayerCache& l : layers) {
        enc.set_buffer(l.key_scales, 0, 1);
        enc.set_buffer(l.key_codes, 0, 2);
        enc.set_buffer(l.value_scales, 0, 3);
        enc.set_buffer(l.value_codes, 0, 4);
        enc.dispatch_threadgroups({rows, kHeads, 1}, {128, 1, 1});
      }
    }));
  }
  zov_bench::report_bandwidth(state, bytes, timing, bytes);
}
BENCHMARK(CachedAttention)
    ->ArgNames({"tokens", "rows", "fast"})
    ->ArgsProduct({{512, 2048, 8192}, {1, 16}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);
BENCHMARK(zov_bench::MemoryBandwidth)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
