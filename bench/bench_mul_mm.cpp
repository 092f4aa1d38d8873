// Multi-row matrix projection kernels at the small model's shapes, 16 and 64 activation rows,
// deterministic and fast builds: TQ4 and TQ8 weights with f32 activations
// (tq4/tq8_1s_mul_mm_prerot_nr1_16 and _nr1_64) and TQ6 weights with TQ6-quantised activations
// (tq6_1s_mul_mm_prerot_qa_nr1_16 and _nr1_64, the TQ6 multi-row kernels, on the same tile
// engine). Each iteration projects through one weight matrix per layer of at least 28 layers
// (working set above 96 MiB). "best GFLOP/s" and "mean GFLOP/s" are 2 * rows * in * out per second
// of the fastest and the mean iteration; the weight bytes (codes and scales) read per second are
// reported with the counters of memory_bandwidth.h, against the bandwidth measured in this program.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/memory_bandwidth.h"
#include "bench/projection_bench.h"
#include "platform/metal/src/device.h"
#include "vorel-metal/src/model/metal/tq_params.h"

namespace {

using namespace platform::metal;
using zov_bench::random_buffer;
using vorel_metal::model::metal::Tq1sMulMmParams;
using vorel_metal::model::metal::Tq1sQuantMmParams;

struct Shape {
  const char* name;
  uint32_t out_rows, in_dim;
};
// Text decoder (hidden 1024, intermediate 3072, 16 query and 8 KV heads of 128) and audio tower
// (d 896, ffn 3584).
const Shape kShapes[] = {
    {"q", 2048, 1024},          {"kv", 1024, 1024},        {"o", 1024, 2048},         {"gate_up", 3072, 1024},
    {"down", 1024, 3072},       {"audio_attn", 896, 896},  {"audio_fc1", 3584, 896},  {"audio_fc2", 896, 3584},
};

struct Kernel {
  int format;
  uint32_t rows, threads;
  size_t tg_memory;
  std::string name() const {
    const char* tile = rows == 16 ? "nr1_16" : "nr1_64";
    return format == 6 ? std::string("tq6_1s_mul_mm_prerot_qa_") + tile
                       : "tq" + std::to_string(format) + "_1s_mul_mm_prerot_" + tile;
  }
  size_t qbytes() const { return size_t(format) * 4; }
};
const Kernel kKernels[] = {
    {4, 16, 128, 8192}, {4, 64, 256, 8192}, {6, 16, 128, 8192}, {6, 64, 256, 16384}, {8, 16, 128, 8192}, {8, 64, 256, 8192},
};

using Context = zov_bench::ProjectionBench;

Context& context() {
  static Context c;
  return c;
}

void MulMm(benchmark::State& state) {
  Context& c = context();
  const int shape_index = static_cast<int>(state.range(0));
  const Shape& shape = kShapes[shape_index];
  const Kernel& k = kKernels[state.range(1)];
  const bool fast = state.range(2) != 0;
  const size_t n = shape.in_dim / 32;
  const size_t matrix_bytes = size_t{shape.out_rows} * n * (k.qbytes() + 4);
  const size_t layers = Context::layers_for(matrix_bytes);
  std::mt19937_64 rng(shape_index);
  c.weights(shape_index * 16 + k.format, layers, size_t{shape.out_rows} * n * 4,
            size_t{shape.out_rows} * n * k.qbytes(), rng);

  // Activations: f32 rows in [-1, 1), or TQ6 scales and codes.
  std::vector<float> x(size_t{k.rows} * shape.in_dim);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (float& e : x) e = uniform(rng);
  auto a_f32 = c.device->new_buffer(x.data(), x.size() * 4);
  auto a_scales = random_buffer(*c.device, k.rows * n * 4, rng, true);
  auto a_codes = random_buffer(*c.device, k.rows * n * 24, rng, false);
  auto out = c.device->new_buffer(size_t{k.rows} * shape.out_rows * 4);
  const Tq1sMulMmParams mm{shape.in_dim, shape.out_rows, k.rows, 0, static_cast<uint32_t>(n),
                           static_cast<uint32_t>(k.qbytes())};
  const Tq1sQuantMmParams qa{shape.in_dim, shape.out_rows, k.rows, 0, static_cast<uint32_t>(n), 24, 24};
  auto pipeline = c.device->new_compute_pipeline_state((fast ? c.fast : c.det)->new_function(k.name()));
  const Size grid{1, (shape.out_rows + 63u) / 64u, 1};
  zov_bench::Timing timing;
  for (auto _ : state)
    timing.add(zov_bench::time_command_buffer(*c.queue, [&](ComputeCommandEncoder& enc) {
      enc.set_compute_pipeline_state(pipeline);
      if (k.format == 6) {
        enc.set_buffer(a_scales, 0, 2);
        enc.set_buffer(a_codes, 0, 3);
        enc.set_bytes(&qa, sizeof qa, 4);
        enc.set_buffer(out, 0, 5);
      } else {
        enc.set_buffer(a_f32, 0, 0);
        enc.set_bytes(&mm, sizeof mm, 3);
        enc.set_buffer(out, 0, 4);
      }
      enc.set_threadgroup_memory_length(k.tg_memory, 0);
      const uint32_t s_slot = k.format == 6 ? 0 : 1;
      for (size_t l = 0; l < layers; ++l) {
        enc.set_buffer(c.scales[l], 0, s_slot);
        enc.set_buffer(c.codes[l], 0, s_slot + 1);
        enc.dispatch_threadgroups(grid, {k.threads, 1, 1});
      }
    }));
  const double bytes = static_cast<double>(layers * matrix_bytes);
  const double flops = 2.0 * k.rows * shape.in_dim * shape.out_rows * static_cast<double>(layers);
  zov_bench::report_bandwidth(state, bytes, timing, bytes);
  state.counters["best GFLOP/s"] = flops / timing.best / 1e9;
  state.counters["mean GFLOP/s"] = flops * static_cast<double>(timing.count) / timing.total / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  for (int s = 0; s < static_cast<int>(std::size(kShapes)); ++s)
    for (int k = 0; k < static_cast<int>(std::size(kKernels)); ++k)
      for (int fast : {1, 0}) {
        const std::string name = std::string("MulMm/") + kShapes[s].name + "/" + kKernels[k].name() + "/" +
                                 (fast ? "fast" : "det");
        benchmark::RegisterBenchmark(name.c_str(), MulMm)->Args({s, k, fast})->UseRealTime()->Unit(benchmark::kMillisecond);
      }
  benchmark::RegisterBenchmark("MemoryBandwidth", zov_bench::MemoryBandwidth)->Iterations(1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
