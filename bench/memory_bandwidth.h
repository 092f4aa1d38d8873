// The machine's memory bandwidth as the benchmarks report it: bytes per second (read + written) of
// a multi-threaded memcpy between two 256 MiB buffers, by a persistent team of as many threads as
// the worker pool, started together, copying either one slice each or 64 KiB chunks taken from a
// shared counter (best of 16 runs). Measured once per process.
#pragma once

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/metal/src/device.h"
#include "platform/metal/src/worker_pool.h"

namespace zov_bench {

inline double memory_bandwidth() {
  static const double bw = [] {
    constexpr size_t kCopyBytes = size_t{256} << 20;
    auto device = platform::metal::create_system_default_device();
    auto src = device->new_buffer(kCopyBytes), dst = device->new_buffer(kCopyBytes);
    std::memset(src->contents(), 1, kCopyBytes);
    std::memset(dst->contents(), 2, kCopyBytes);
    const unsigned threads = platform::metal::WorkerPool::instance().worker_count();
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

}  // namespace zov_bench
