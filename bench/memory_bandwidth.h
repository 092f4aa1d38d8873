// The machine's memory bandwidth as the benchmarks measure it: bytes per second of a
// multi-threaded memcpy between two 256 MiB buffers (read plus write bytes), by a persistent team
// of `threads` threads started together, copying either one slice each or 64 KiB chunks taken from
// a shared counter; best of 16 runs.
#pragma once

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/metal/src/worker_pool.h"

namespace zov_bench {

inline double measure_memory_bandwidth(unsigned threads) {
  constexpr size_t kCopyBytes = size_t{256} << 20;
  constexpr size_t kAlign = 16384;
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> src(static_cast<char*>(std::aligned_alloc(kAlign, kCopyBytes)));
  std::unique_ptr<char, Free> dst(static_cast<char*>(std::aligned_alloc(kAlign, kCopyBytes)));
  if (!src || !dst) return 0;
  std::memset(src.get(), 1, kCopyBytes);
  std::memset(dst.get(), 2, kCopyBytes);
  threads = std::max(1u, threads);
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
        if (rep % 2 == 0) {
          std::memcpy(dst.get() + begin, src.get() + begin, len);
        } else {
          for (size_t at; (at = next.fetch_add(kChunk)) < kCopyBytes;) std::memcpy(dst.get() + at, src.get() + at, kChunk);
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
}

// The bandwidth with as many threads as the device's worker pool, measured once per process.
inline double pool_memory_bandwidth() {
  static const double bw = measure_memory_bandwidth(platform::metal::WorkerPool::instance().worker_count());
  return bw;
}

// Registers "MemoryBandwidth" (the pool's copy bandwidth in GB/s) after the program's benchmarks
// and runs them all; main's return value.
inline int run_with_memory_bandwidth(int argc, char** argv) {
  benchmark::RegisterBenchmark("MemoryBandwidth", [](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(pool_memory_bandwidth());
    state.counters["GB/s"] = pool_memory_bandwidth() / 1e9;
  })->Iterations(1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace zov_bench
