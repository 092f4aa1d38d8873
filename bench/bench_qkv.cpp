// The QKV stage at the small model's shape (hidden 1024, 16 query and 8 KV heads of 128), TQ6
// weights on the quantised-activation route (fused RMSNorm and quantisation, Q, paired K|V, q/k
// norm with the query rotary phase), deterministic and fast builds, 1 and 16 rows. One iteration
// encodes the stage for each of 28 layers (distinct weights) into one recording and waits; "GB/s"
// is weight bytes (codes and fp16 scales) read per second, "of memory bw" its fraction of the copy
// bandwidth measured in this program, "best of bw" that fraction for the fastest iteration.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench/memory_bandwidth.h"
#include "bench/seeded_weights.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/model/tq1s_metal/qkv.h"

namespace {

namespace tq = vorel_metal::model::tq1s_metal;
using tq::buffers::MetalBufferHandle;
using tq::buffers::Tq1sMetalTensorBuffers;
using Format = vorel_core::text::turboquant::TurboQuantWeightFormat;

constexpr std::uint64_t kHidden = 1024, kQHidden = 2048, kKvHidden = 1024, kHeadDim = 128, kLayers = 28;

using zov_bench::buffer_of;
using zov_bench::ok;
using zov_bench::rt;

struct Layer {
  std::vector<Tq1sMetalTensorBuffers> w;  // q, k, v
};

std::vector<Layer>& layers() {
  static std::vector<Layer> all = [] {
    std::mt19937_64 rng(7);
    std::vector<Layer> out(kLayers);
    for (Layer& l : out)
      for (std::uint64_t rows : {kQHidden, kKvHidden, kKvHidden})
        l.w.push_back(zov_bench::tq6_weight(rows, kHidden, rng).buffers);
    return out;
  }();
  return all;
}

std::vector<float> values(std::size_t n, float base) { return zov_bench::ramp(n, base); }

void QkvStage(benchmark::State& state) {
  const std::uint64_t rows = static_cast<std::uint64_t>(state.range(0));
  const bool fast = state.range(1) != 0;
  tq::features::set_fast_metal_flavours(fast, fast);
  auto& all = layers();
  const MetalBufferHandle x = buffer_of(values(rows * kHidden, 0.5f)), norm = buffer_of(values(kHidden, 1.0f));
  const MetalBufferHandle q_norm = buffer_of(values(kHeadDim, 1.0f)), k_norm = buffer_of(values(kHeadDim, 1.0f));
  const MetalBufferHandle cos = buffer_of(values(rows * kHeadDim, 0.7f)), sin = buffer_of(values(rows * kHeadDim, 0.3f));
  const MetalBufferHandle rotated = buffer_of(values(rows * kHidden, 0)), q_proj = buffer_of(values(rows * kQHidden, 0));
  const MetalBufferHandle k_proj = buffer_of(values(rows * kKvHidden, 0)), q_out = buffer_of(values(rows * kQHidden, 0));
  const MetalBufferHandle k_out = buffer_of(values(rows * kKvHidden, 0)), v_out = buffer_of(values(rows * kKvHidden, 0));
  const MetalBufferHandle q_rot = buffer_of(values(rows * kQHidden, 0));
  auto layout = [&](std::uint64_t out_rows) {
    return tq::runtime::Tq1sProjectionLayout{rows, kHidden, 0, out_rows, kHidden / 32, 24};
  };
  const tq::Tq1sQkvNorms norms{&norm, nullptr, q_norm, k_norm, 1e-6f, 1e-6f, 1e-6f};
  const tq::Tq1sQkvShape shape{rows, kHidden, kQHidden, kKvHidden, kHeadDim};
  const tq::Tq1sQkvBuffers bufs{nullptr, &rotated, q_proj, k_proj, q_out, k_out, v_out, q_rot, cos, sin};
  double seconds = 0, best = 1e30;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    ok(rt().with_command_recording("bench.qkv", "bench.qkv", [&](tq::Tq1sCommandBufferRecording& r) -> vorel_core::Result<void> {
      for (const Layer& l : all) {
        const tq::Tq1sQkvWeights w{{Format::Tq6_1s, l.w[0], layout(kQHidden)},
                                   {Format::Tq6_1s, l.w[1], layout(kKvHidden)},
                                   {Format::Tq6_1s, l.w[2], layout(kKvHidden)}};
        ZOV_TRY(tq::encode_qkv_forward_prerot_from_buffer_to_buffers(r, w, x, norms, shape, bufs, nullptr));
      }
      return {};
    }));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    seconds += s;
    best = std::min(best, s);
  }
  const double bytes = double(kLayers) * double((kQHidden + 2 * kKvHidden) * (kHidden / 32) * 28);
  const double rate = bytes * double(state.iterations()) / seconds;
  state.counters["GB/s"] = rate / 1e9;
  state.counters["of memory bw"] = rate / zov_bench::pool_memory_bandwidth();
  state.counters["best of bw"] = bytes / best / zov_bench::pool_memory_bandwidth();
  tq::features::set_fast_metal_flavours(true, true);
}

BENCHMARK(QkvStage)->ArgsProduct({{1, 16}, {0, 1}})->ArgNames({"rows", "fast"})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
