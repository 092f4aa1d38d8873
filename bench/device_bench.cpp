// Device-layer overheads and bandwidth:
//   EmptyDispatch/N: cost per dispatch of an empty kernel with N threadgroups, 64 dispatches per
//     command buffer (encode + run, commit and wait amortised);
//   CommitWait: one command buffer with one empty dispatch, committed and waited for;
//   MemoryBandwidth: the machine's read-only and copy bandwidths (memory_bandwidth.h);
//   CopyF32: a 256 MiB f32 copy kernel, read plus write bytes against those figures ("best of copy
//     bw" is the one to read);
//   Arith: the arithmetic helpers of the kernels per value (below).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "bench/memory_bandwidth.h"
#include "platform/metal/src/device.h"
#include "platform/metal/src/worker_pool.h"
#include "zov_kernels/bench_library.h"

namespace {

using namespace platform::metal;

constexpr size_t kCopyBytes = size_t{256} << 20;

struct Bench {
  std::shared_ptr<Device> device = create_system_default_device();
  std::shared_ptr<Library> library = device->new_library(zov_kernels_bench_det::library_bytes());
  std::shared_ptr<Library> fast_library = device->new_library(zov_kernels_bench_fast::library_bytes());
  std::shared_ptr<CommandQueue> queue = device->new_command_queue();
  std::shared_ptr<ComputePipelineState> pipeline(const char* name, bool fast = false) {
    return device->new_compute_pipeline_state((fast ? fast_library : library)->new_function(name));
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

void EmptyDispatch(benchmark::State& state) {
  auto& b = bench();
  auto pipeline = b.pipeline("bench_empty");
  const uint64_t groups = static_cast<uint64_t>(state.range(0));
  constexpr int kPerCommandBuffer = 64;
  std::shared_ptr<CommandBuffer> cb;
  std::shared_ptr<ComputeCommandEncoder> enc;
  int n = 0;
  for (auto _ : state) {
    if (!cb) {
      cb = b.queue->command_buffer();
      enc = cb->compute_command_encoder();
      enc->set_compute_pipeline_state(pipeline);
    }
    enc->dispatch_threadgroups({groups, 1, 1}, {256, 1, 1});
    if (++n % kPerCommandBuffer == 0) {
      enc->end_encoding();
      cb->commit();
      cb->wait_until_completed();
      enc.reset();
      cb.reset();
    }
  }
  if (cb) {
    enc->end_encoding();
    cb->commit();
    cb->wait_until_completed();
  }
}
BENCHMARK(EmptyDispatch)->Arg(1)->Arg(256);

void CommitWait(benchmark::State& state) {
  auto& b = bench();
  auto pipeline = b.pipeline("bench_empty");
  for (auto _ : state) {
    auto cb = b.queue->command_buffer();
    auto enc = cb->compute_command_encoder();
    enc->set_compute_pipeline_state(pipeline);
    enc->dispatch_threadgroups({1, 1, 1}, {1, 1, 1});
    enc->end_encoding();
    cb->commit();
    cb->wait_until_completed();
  }
}
BENCHMARK(CommitWait);

BENCHMARK(zov_bench::MemoryBandwidth)->Iterations(1);

void CopyF32(benchmark::State& state) {
  auto& b = bench();
  auto pipeline = b.pipeline("bench_copy_f32");
  auto src = b.device->new_buffer(kCopyBytes), dst = b.device->new_buffer(kCopyBytes);
  std::memset(src->contents(), 1, kCopyBytes);
  std::memset(dst->contents(), 2, kCopyBytes);
  const uint32_t chunk = static_cast<uint32_t>(state.range(0));
  const uint64_t groups = kCopyBytes / 4 / chunk;
  zov_bench::Timing timing;
  for (auto _ : state)
    timing.add(zov_bench::time_command_buffer(*b.queue, [&](ComputeCommandEncoder& enc) {
      enc.set_compute_pipeline_state(pipeline);
      enc.set_buffer(src, 0, 0);
      enc.set_buffer(dst, 0, 1);
      enc.set_bytes(&chunk, sizeof chunk, 2);
      enc.dispatch_threadgroups({groups, 1, 1}, {256, 1, 1});
    }));
  zov_bench::report_bandwidth(state, 2.0 * kCopyBytes, timing, 2.0 * kCopyBytes);
}
BENCHMARK(CopyF32)->Arg(4096)->Arg(65536)->Arg(262144)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// range(0): 0 simd_sum_det, 1 det_exp per value, 2 det_exp over 32 lanes; range(1): 0 deterministic,
// 1 fast build. One threadgroup on the executor thread applies the helper to 4096 cache-resident values 256 times; "ns/elem" and
// "mean ns/elem" are nanoseconds per input value of the fastest and the mean iteration.
void Arith(benchmark::State& state) {
  auto& b = bench();
  const uint32_t op = static_cast<uint32_t>(state.range(0));
  auto pipeline = b.pipeline("bench_arith", state.range(1) == 1);
  constexpr uint32_t kN = 4096, kReps = 256;
  std::vector<float> x(kN);
  for (uint32_t i = 0; i < kN; ++i) x[i] = -20.0f + 40.0f * static_cast<float>((i * 2654435761u) % kN) / kN;
  auto in = b.device->new_buffer(x.data(), kN * 4), out = b.device->new_buffer(kN * 4);
  const uint32_t params[3] = {op, kN, kReps};
  zov_bench::Timing timing;
  for (auto _ : state)
    timing.add(zov_bench::time_command_buffer(*b.queue, [&](ComputeCommandEncoder& enc) {
      enc.set_compute_pipeline_state(pipeline);
      enc.set_buffer(in, 0, 0);
      enc.set_buffer(out, 0, 1);
      enc.set_bytes(params, sizeof params, 2);
      enc.dispatch_threadgroups({1, 1, 1}, {32, 1, 1});
    }));
  zov_bench::report_per_item(state, "ns/elem", timing, double{kN} * kReps);
}
BENCHMARK(Arith)->ArgNames({"op", "fast"})->ArgsProduct({{0, 1, 2}, {0, 1}})->UseRealTime()->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
