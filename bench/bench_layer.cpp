// One decoder layer at the small model's shape (hidden 1024, 16 query and 8 KV heads of 128, ffn
// 3072), TQ6 weights on the quantised-activation routes, 1 and 16 new rows over 512 cached tokens,
// deterministic and fast builds. One iteration encodes the layer for each of 8 layers (distinct
// weights, 110 MB, and caches) into one recording and waits, so weights come from memory. The bytes
// are each layer's weight codes and fp16 scales plus the cache slots attention reads (codes and
// scales of 512 + rows slots); "ms/layer" is the iteration time over 8, "best of read bw" the bytes
// over the fastest iteration against the read bandwidth measured in this run (the ratio to the
// bandwidth bound).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench/memory_bandwidth.h"
#include "bench/seeded_weights.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/model/tq1s_metal/layer.h"

namespace {

namespace tq = vorel_metal::model::tq1s_metal;
using tq::buffers::MetalBufferHandle;
using vorel_metal::model::TurboQuantWeightTensor;

constexpr std::uint64_t kHidden = 1024, kQHidden = 2048, kKvHidden = 1024, kFfn = 3072, kHeadDim = 128;
constexpr std::uint64_t kHeads = 16, kKvHeads = 8, kLayers = 8, kCached = 512, kCapacity = kCached + 16;

using zov_bench::buffer_of;
using zov_bench::fill_random;
using zov_bench::ok;
using zov_bench::rt;

TurboQuantWeightTensor weight(std::uint64_t rows, std::uint64_t cols, std::mt19937_64& rng) {
  return zov_bench::tq6_weight(rows, cols, rng);
}
std::vector<float> values(std::size_t n, float base) { return zov_bench::ramp(n, base); }

struct Layer {
  TurboQuantWeightTensor q, k, v, o, gate, up, down;
  tq::Tq1sMetalKvCacheBuffers keys, values;
};

std::uint64_t weight_bytes() {
  const std::uint64_t elems = kQHidden * kHidden + 2 * kKvHidden * kHidden + kHidden * kQHidden +
                              2 * kFfn * kHidden + kHidden * kFfn;
  return elems / 32 * 28;
}
// Codes and scales of one slot of K8 keys and V4 values.
std::uint64_t slot_bytes() { return kKvHeads * (kHeadDim / 32) * (32 + 4 + 16 + 4); }

std::vector<Layer>& layers() {
  static std::vector<Layer> all = [] {
    std::mt19937_64 rng(11);
    std::vector<Layer> out;
    for (std::uint64_t i = 0; i < kLayers; ++i) {
      Layer l{weight(kQHidden, kHidden, rng), weight(kKvHidden, kHidden, rng), weight(kKvHidden, kHidden, rng),
              weight(kHidden, kQHidden, rng), weight(kFfn, kHidden, rng),      weight(kFfn, kHidden, rng),
              weight(kHidden, kFfn, rng),
              ok(tq::Tq1sMetalKvCacheBuffers::allocate_k8(kKvHeads, kHeadDim, 1, kCapacity, "bench.k")),
              ok(tq::Tq1sMetalKvCacheBuffers::allocate(kKvHeads, kHeadDim, 1, kCapacity, "bench.v"))};
      for (const tq::Tq1sMetalKvCacheBuffers* c : {&l.keys, &l.values}) {
        fill_random(c->scales, c->scales_offset, c->scales_bytes, rng, true);
        fill_random(c->qs, c->qs_offset, c->qs_bytes, rng, false);
      }
      out.push_back(std::move(l));
    }
    return out;
  }();
  return all;
}

// The buffers every layer of an iteration shares.
struct LayerBuffers {
  MetalBufferHandle norm, head_norm, query_cos, query_sin, cache_cos, cache_sin, out;
};

// Encodes each of `all` into `r` over kCached cached tokens, without a mask.
vorel_core::Result<void> encode_layers(tq::Tq1sCommandBufferRecording& r, const std::vector<Layer>& all,
                                       const tq::Tq1sPrefillLayerDims& dims, const LayerBuffers& b,
                                       const tq::Tq1sPrefillLayerInput& input) {
  const tq::Tq1sStrictMetalMask mask{tq::Tq1sStrictMetalMask::None{}};
  const tq::Tq1sPrefillLayerScratch scratch = ZOV_TRY(tq::Tq1sPrefillLayerScratch::allocate(r.runtime(), dims));
  for (std::uint64_t i = 0; i < all.size(); ++i) {
    const Layer& l = all[i];
    const tq::Tq1sPrefillLayerRefs refs{l.q, l.k, l.v, l.o, l.gate, l.up, l.down, b.norm, b.head_norm, b.head_norm, b.norm,
                                        l.keys, l.values, kCached, {0, 1, kCached + dims.rows, kCapacity},
                                        1e-6f, 1e-6f, 1e-6f, 1e-6f};
    ZOV_TRY(tq::encode_virtual_rope_prefill_layer_into_recording(i, r, refs, dims, scratch, mask, b.query_cos, b.query_sin,
                                                                 b.cache_cos, b.cache_sin, input, b.out, false, {}, false));
  }
  return {};
}

void DecoderLayer(benchmark::State& state) {
  const std::uint64_t rows = static_cast<std::uint64_t>(state.range(0));
  const bool fast = state.range(1) != 0;
  tq::features::set_fast_metal_flavours(fast, fast);
  auto& all = layers();
  const MetalBufferHandle x = buffer_of(values(rows * kHidden, 0.5f)), out = buffer_of(values(rows * kHidden, 0));
  const MetalBufferHandle norm = buffer_of(values(kHidden, 1.0f)), head_norm = buffer_of(values(kHeadDim, 1.0f));
  std::vector<float> cos(kCapacity * kHeadDim), sin(cos.size());
  for (std::size_t i = 0; i < cos.size(); ++i) {
    const double a = double(i / kHeadDim) * std::pow(10000.0, -double(i % (kHeadDim / 2)) / (kHeadDim / 2));
    cos[i] = static_cast<float>(std::cos(a));
    sin[i] = static_cast<float>(std::sin(a));
  }
  const MetalBufferHandle cache_cos = buffer_of(cos), cache_sin = buffer_of(sin);
  const MetalBufferHandle query_cos = buffer_of(std::vector<float>(cos.begin() + kCached * kHeadDim, cos.begin() + (kCached + rows) * kHeadDim));
  const MetalBufferHandle query_sin = buffer_of(std::vector<float>(sin.begin() + kCached * kHeadDim, sin.begin() + (kCached + rows) * kHeadDim));
  const tq::Tq1sPrefillLayerDims dims{rows, 0, kHidden, kQHidden, kKvHidden, kFfn, kHeadDim, kHeads, kKvHeads};
  const tq::Tq1sPrefillLayerInput input{nullptr, x, 0, 0};
  zov_bench::Timing timing;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    ok(rt().with_command_recording("bench.layer", "bench.layer", [&](tq::Tq1sCommandBufferRecording& r) {
      return encode_layers(r, all, dims, {norm, head_norm, query_cos, query_sin, cache_cos, cache_sin, out}, input);
    }));
    timing.add(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  const double bytes = double(kLayers) * double(weight_bytes() + (kCached + rows) * slot_bytes());
  zov_bench::report_bandwidth(state, bytes, timing, bytes);
  state.counters["ms/layer"] = timing.best * 1e3 / double(kLayers);
  state.counters["mean ms/layer"] = timing.total * 1e3 / double(timing.count) / double(kLayers);
  tq::features::set_fast_metal_flavours(true, true);
}

BENCHMARK(DecoderLayer)->ArgsProduct({{1, 16}, {0, 1}})->ArgNames({"rows", "fast"})->Unit(benchmark::kMillisecond)->UseRealTime();

// The host's share of a layer: the same 8 layers encoded into a recording that is then dropped
// (nothing runs), with warm caches or after 64 MiB of other memory was touched ("cold", as after a
// pass has streamed its weights). "us/layer" is of the fastest iteration, "mean us/layer" of all.
void LayerEncode(benchmark::State& state) {
  const std::uint64_t rows = static_cast<std::uint64_t>(state.range(0));
  auto& all = layers();
  const MetalBufferHandle x = buffer_of(values(rows * kHidden, 0.5f)), out = buffer_of(values(rows * kHidden, 0));
  const MetalBufferHandle norm = buffer_of(values(kHidden, 1.0f)), head_norm = buffer_of(values(kHeadDim, 1.0f));
  const MetalBufferHandle cache_cos = buffer_of(values(kCapacity * kHeadDim, 0.7f)), cache_sin = buffer_of(values(kCapacity * kHeadDim, 0.3f));
  const MetalBufferHandle query_cos = buffer_of(values(rows * kHeadDim, 0.7f)), query_sin = buffer_of(values(rows * kHeadDim, 0.3f));
  const tq::Tq1sPrefillLayerDims dims{rows, 0, kHidden, kQHidden, kKvHidden, kFfn, kHeadDim, kHeads, kKvHeads};
  const tq::Tq1sPrefillLayerInput input{nullptr, x, 0, 0};
  zov_bench::Timing timing;
  const bool cold = state.range(1) != 0;
  static std::vector<char> flush(std::size_t{64} << 20, 1);
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      long sum = 0;
      for (std::size_t i = 0; i < flush.size(); i += 64) sum += flush[i]++;
      benchmark::DoNotOptimize(sum);
      state.ResumeTiming();
    }
    const auto t0 = std::chrono::steady_clock::now();
    const auto dropped = rt().with_command_recording("bench.layer", "bench.layer", [&](tq::Tq1sCommandBufferRecording& r) -> vorel_core::Result<void> {
      ZOV_TRY(encode_layers(r, all, dims, {norm, head_norm, query_cos, query_sin, cache_cos, cache_sin, out}, input));
      return vorel_core::fail("dropped");  // nothing is committed
    });
    benchmark::DoNotOptimize(dropped);
    timing.add(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["us/layer"] = timing.best * 1e6 / double(kLayers);
  state.counters["mean us/layer"] = timing.total * 1e6 / double(timing.count) / double(kLayers);
  state.counters["load"] = zov_bench::load_average();
}
BENCHMARK(LayerEncode)->ArgsProduct({{1}, {0, 1}})->ArgNames({"rows", "cold"})->UseRealTime();
BENCHMARK(zov_bench::MemoryBandwidth)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
