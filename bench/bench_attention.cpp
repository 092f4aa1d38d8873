// Cached attention over the K8/V4 cache as the decoder's layers encode it
// (encode_attention_sequence_gqa_roped_cache_k8_v4, no mask, the default switches): 16 query heads
// and 8 KV heads of 128, one or 16 query rows over 512, 1024, 2048 and 8192 cached tokens, both
// kernel builds. Reported as cache bytes (K8 codes and scales, V4 codes and scales of every cached
// token) per second against the machine's read bandwidth measured in the same program, and as the
// process's CPU time per cached token x KV head ("cpu ns/token x kv head"). Each
// iteration is one recording that attends over one layer's cache after another, with enough layers
// that the caches come from memory rather than the last-level cache.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <random>
#include <vector>

#include "bench/memory_bandwidth.h"
#include "bench/seeded_weights.h"
#include "vorel-metal/src/model/tq1s_metal/attention.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"

namespace {

namespace tq = vorel_metal::model::tq1s_metal;
using tq::buffers::MetalBufferHandle;
using zov_bench::buffer_of;
using zov_bench::ok;

constexpr std::uint64_t kHeads = 16, kKvHeads = 8, kHeadDim = 128, kBlocks = kHeadDim / 32;
constexpr std::uint64_t kMinLayers = 28, kMinWorkingSet = std::uint64_t{96} << 20;  // three times the last-level cache

struct LayerCache {
  tq::Tq1sMetalKvCacheBuffers keys, values;
};

struct AttentionBench {
  std::uint64_t tokens = 0;
  std::vector<LayerCache> layers;

  static std::uint64_t cache_bytes(std::uint64_t tokens) { return tokens * kKvHeads * kBlocks * (4 + 32 + 4 + 16); }

  void make(std::uint64_t key_len) {
    if (tokens == key_len) return;
    layers.clear();
    std::mt19937_64 rng(key_len);
    const std::uint64_t bytes = cache_bytes(key_len);
    const std::uint64_t count = std::max(kMinLayers, (kMinWorkingSet + bytes - 1) / bytes);
    for (std::uint64_t l = 0; l < count; ++l) {
      LayerCache c{ok(tq::Tq1sMetalKvCacheBuffers::allocate_k8(kKvHeads, kHeadDim, 1, key_len, "bench.k")),
                   ok(tq::Tq1sMetalKvCacheBuffers::allocate(kKvHeads, kHeadDim, 1, key_len, "bench.v"))};
      for (const tq::Tq1sMetalKvCacheBuffers* t : {&c.keys, &c.values}) {
        zov_bench::fill_random(t->scales, t->scales_offset, t->scales_bytes, rng, true);
        zov_bench::fill_random(t->qs, t->qs_offset, t->qs_bytes, rng, false);
      }
      layers.push_back(std::move(c));
    }
    tokens = key_len;
  }
};

AttentionBench& bench() {
  static AttentionBench b;
  return b;
}

// range(0): cached tokens; range(1): query rows; range(2): 0 det, 1 fast.
void CachedAttention(benchmark::State& state) {
  const auto key_len = static_cast<std::uint64_t>(state.range(0)), rows = static_cast<std::uint64_t>(state.range(1));
  tq::features::set_fast_metal_flavours(state.range(2) == 1, state.range(2) == 1);
  bench().make(key_len);
  std::mt19937_64 rng(3);
  std::normal_distribution<float> normal;
  std::vector<float> q(rows * kHeads * kHeadDim), cos(key_len * kHeadDim), sin(cos.size());
  for (float& x : q) x = normal(rng);
  for (std::size_t i = 0; i < cos.size(); ++i) {
    const double a = double(i / kHeadDim) * std::pow(10000.0, -double(i % (kHeadDim / 2)) / (kHeadDim / 2));
    cos[i] = static_cast<float>(std::cos(a));
    sin[i] = static_cast<float>(std::sin(a));
  }
  const MetalBufferHandle qb = buffer_of(q), cb = buffer_of(cos), sb = buffer_of(sin);
  const tq::Tq1sSequenceAttentionLayout layout{rows, key_len, kHeads, kKvHeads, kHeadDim};
  const tq::Tq1sDecodeLaneLayout lane{0, 1, key_len, key_len};
  const auto& layers = bench().layers;
  const double bytes = double(AttentionBench::cache_bytes(key_len)) * double(layers.size());
  zov_bench::Timing timing;
  timespec cpu0{}, cpu1{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    ok(zov_bench::rt().with_command_recording(
        "bench.attention", "bench.attention", [&](tq::Tq1sCommandBufferRecording& r) -> vorel_core::Result<void> {
          for (const LayerCache& l : layers)
            ZOV_TRY(tq::encode_attention_sequence_gqa_roped_cache_k8_v4(r, qb, l.keys, l.values, cb, sb, std::nullopt,
                                                                        layout, lane, {}));
          return {};
        }));
    timing.add(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
  zov_bench::report_bandwidth(state, bytes, timing, bytes);
  state.counters["us/layer"] = timing.best * 1e6 / double(layers.size());
  // CPU time of every thread of the process per cached token x KV head: steadier than the wall
  // clock on a loaded machine, and with one worker close to the kernel's own time.
  const double cpu = double(cpu1.tv_sec - cpu0.tv_sec) + 1e-9 * double(cpu1.tv_nsec - cpu0.tv_nsec);
  state.counters["cpu ns/token x kv head"] =
      cpu * 1e9 / (double(state.iterations()) * double(layers.size()) * double(key_len * kKvHeads));
  tq::features::set_fast_metal_flavours(true, true);
}
BENCHMARK(CachedAttention)
    ->ArgNames({"tokens", "rows", "fast"})
    ->ArgsProduct({{512, 1024, 2048, 8192}, {1, 16}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);
BENCHMARK(zov_bench::MemoryBandwidth)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
