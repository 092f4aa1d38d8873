// Device-layer overheads and bandwidth:
//   EmptyDispatch/N: cost per dispatch of an empty kernel with N threadgroups, 64 dispatches per
//     command buffer (encode + run, commit and wait amortised);
//   CommitWait: one command buffer with one empty dispatch, committed and waited for;
//   MemoryBandwidth: the machine's copy bandwidth, measured with plain threads and memcpy;
//   CopyF32: a 256 MiB f32 copy kernel, with its bandwidth as a fraction of MemoryBandwidth.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>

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
  std::shared_ptr<CommandQueue> queue = device->new_command_queue();
  std::shared_ptr<ComputePipelineState> pipeline(const char* name) {
    return device->new_compute_pipeline_state(library->new_function(name));
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

double memory_bandwidth() { return zov_bench::pool_memory_bandwidth(); }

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

void MemoryBandwidth(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(memory_bandwidth());
  state.counters["GB/s"] = memory_bandwidth() / 1e9;
}
BENCHMARK(MemoryBandwidth)->Iterations(1);

void CopyF32(benchmark::State& state) {
  auto& b = bench();
  auto pipeline = b.pipeline("bench_copy_f32");
  auto src = b.device->new_buffer(kCopyBytes), dst = b.device->new_buffer(kCopyBytes);
  std::memset(src->contents(), 1, kCopyBytes);
  std::memset(dst->contents(), 2, kCopyBytes);
  const uint32_t chunk = static_cast<uint32_t>(state.range(0));
  const uint64_t groups = kCopyBytes / 4 / chunk;
  double best = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto cb = b.queue->command_buffer();
    auto enc = cb->compute_command_encoder();
    enc->set_compute_pipeline_state(pipeline);
    enc->set_buffer(src, 0, 0);
    enc->set_buffer(dst, 0, 1);
    enc->set_bytes(&chunk, sizeof chunk, 2);
    enc->dispatch_threadgroups({groups, 1, 1}, {256, 1, 1});
    enc->end_encoding();
    cb->commit();
    cb->wait_until_completed();
    best = std::max(best, 2.0 * kCopyBytes / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * static_cast<int64_t>(kCopyBytes));
  state.counters["best GB/s"] = best / 1e9;
  state.counters["of memory bw"] = best / memory_bandwidth();
}
BENCHMARK(CopyF32)->Arg(4096)->Arg(65536)->Arg(262144)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
