// Device-layer overheads and bandwidth:
//   EmptyDispatch/N: cost per dispatch of an empty kernel with N threadgroups, 64 dispatches per
//     command buffer (encode + run, commit and wait amortised);
//   CommitWait: one command buffer with one empty dispatch, committed and waited for;
//   MemoryBandwidth: the machine's copy bandwidth, measured with plain threads and memcpy;
//   CopyF32: a 256 MiB f32 copy kernel, with its bandwidth as a fraction of MemoryBandwidth.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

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

// Bytes per second of a multi-threaded memcpy between two 256 MiB buffers: a persistent team of
// as many threads as the worker pool, started together, copying either one slice each or 64 KiB
// chunks taken from a shared counter (best of 8 runs of each).
double memory_bandwidth() {
  static const double bw = [] {
    auto& b = bench();
    auto src = b.device->new_buffer(kCopyBytes), dst = b.device->new_buffer(kCopyBytes);
    std::memset(src->contents(), 1, kCopyBytes);
    std::memset(dst->contents(), 2, kCopyBytes);
    const unsigned threads = WorkerPool::instance().worker_count();
    const size_t slice = kCopyBytes / threads / 64 * 64;
    constexpr int kReps = 16;
    constexpr size_t kChunk = size_t{64} << 10;
    std::atomic<size_t> next{0};
    std::barrier start(threads + 1), done(threads + 1);
    std::vector<std::thread> team;
    for (unsigned t = 0; t < threads; ++t)
      team.emplace_back([&, t] {
        const size_t begin = t * slice, len = t + 1 == threads ? kCopyBytes - begin : slice;
        for (int rep = 0; rep < kReps; ++rep) {
          start.arrive_and_wait();
          auto* d = static_cast<char*>(dst->contents());
          const auto* s = static_cast<const char*>(src->contents());
          if (rep % 2 == 0) {
            std::memcpy(d + begin, s + begin, len);
          } else {
            for (size_t at; (at = next.fetch_add(kChunk)) < kCopyBytes;) std::memcpy(d + at, s + at, kChunk);
          }
          done.arrive_and_wait();
        }
      });
    double best = 0;
    for (int rep = 0; rep < kReps; ++rep) {
      next.store(0);
      const auto t0 = std::chrono::steady_clock::now();
      start.arrive_and_wait();
      done.arrive_and_wait();
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      best = std::max(best, 2.0 * kCopyBytes / s);
    }
    for (auto& th : team) th.join();
    return best;
  }();
  return bw;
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
