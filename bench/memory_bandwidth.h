// The machine's memory bandwidth as the benchmarks measure it, and the counters every benchmark
// program reports against it. Two figures, each the best of 16 runs of a persistent team of
// `threads` threads started together over buffers of 256 MiB (far larger than the last-level cache),
// each thread taking one slice or 64 KiB chunks from a shared counter:
//   copy: memcpy from one buffer to another, read plus write bytes per second;
//   read: an AVX2 sum over one buffer, bytes read per second. The projection kernels only read
//     their weights, so this is their denominator; the copy figure stays beside it.
#pragma once

#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/metal/src/device.h"
#include "platform/metal/src/worker_pool.h"

namespace zov_bench {

namespace detail {
constexpr size_t kBandwidthBytes = size_t{256} << 20;

struct Free {
  void operator()(void* p) const { std::free(p); }
};
using Block = std::unique_ptr<char, Free>;

inline Block filled_block(int value) {
  Block b(static_cast<char*>(std::aligned_alloc(16384, kBandwidthBytes)));
  if (b) std::memset(b.get(), value, kBandwidthBytes);
  return b;
}

// Best bytes per second of work(begin, len) over [0, kBandwidthBytes) by a team of `threads`,
// counting `bytes_per_byte` bytes moved per byte of the range.
template <class Work>
double team_rate(unsigned threads, double bytes_per_byte, Work work) {
  threads = std::max(1u, threads);
  const size_t slice = kBandwidthBytes / threads / 64 * 64;
  constexpr int kReps = 16;
  constexpr size_t kChunk = size_t{64} << 10;
  std::atomic<size_t> next{0};
  std::barrier start(threads + 1), done(threads + 1);
  std::vector<std::thread> team;
  for (unsigned t = 0; t < threads; ++t)
    team.emplace_back([&, t] {
      const size_t begin = t * slice, len = t + 1 == threads ? kBandwidthBytes - begin : slice;
      for (int rep = 0; rep < kReps; ++rep) {
        start.arrive_and_wait();
        if (rep % 2 == 0) {
          work(begin, len);
        } else {
          for (size_t at; (at = next.fetch_add(kChunk)) < kBandwidthBytes;) work(at, kChunk);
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
    best = std::max(best, bytes_per_byte * kBandwidthBytes / s);
  }
  for (auto& th : team) th.join();
  return best;
}
}  // namespace detail

// Copy bandwidth: read plus write bytes per second of memcpy.
inline double measure_memory_bandwidth(unsigned threads) {
  const detail::Block src = detail::filled_block(1), dst = detail::filled_block(2);
  if (!src || !dst) return 0;
  return detail::team_rate(threads, 2.0, [&](size_t at, size_t len) { std::memcpy(dst.get() + at, src.get() + at, len); });
}

// Read-only bandwidth: bytes per second of a vectorised f32 sum (four accumulators).
inline double measure_read_bandwidth(unsigned threads) {
  const detail::Block src = detail::filled_block(0);
  if (!src) return 0;
  return detail::team_rate(threads, 1.0, [&](size_t at, size_t len) {
    const auto* p = reinterpret_cast<const float*>(src.get() + at);
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    for (size_t i = 0; i + 32 <= len / 4; i += 32)
      for (int k = 0; k < 4; ++k) acc[k] = _mm256_add_ps(acc[k], _mm256_load_ps(p + i + 8 * k));
    benchmark::DoNotOptimize(acc);
  });
}

// Both figures with as many threads as the device's worker pool, measured once per process.
inline double pool_memory_bandwidth() {
  static const double bw = measure_memory_bandwidth(platform::metal::WorkerPool::instance().worker_count());
  return bw;
}
inline double pool_read_bandwidth() {
  static const double bw = measure_read_bandwidth(platform::metal::WorkerPool::instance().worker_count());
  return bw;
}

// The one-minute load average (other programs share the machine).
inline double load_average() {
  std::ifstream f("/proc/loadavg");
  double v = 0;
  f >> v;
  return v;
}

// Seconds to encode, commit and complete one command buffer on `queue` with one compute encoder,
// into which encode(encoder) records the work.
template <class Encode>
double time_command_buffer(platform::metal::CommandQueue& queue, Encode&& encode) {
  const auto t0 = std::chrono::steady_clock::now();
  auto cb = queue.command_buffer();
  auto enc = cb->compute_command_encoder();
  encode(*enc);
  enc->end_encoding();
  cb->commit();
  cb->wait_until_completed();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Iteration times of one benchmark.
struct Timing {
  double best = 1e30, total = 0;
  int64_t count = 0;
  void add(double seconds) {
    best = std::min(best, seconds);
    total += seconds;
    ++count;
  }
};

// The counters of every memory-bound benchmark, for `bytes` read per iteration from a working set
// of `working_set` bytes: "best GB/s" and "mean GB/s" (fastest and mean iteration), the same as
// fractions "best of read bw" and "mean of read bw" of the read-only bandwidth and "best of copy bw"
// of the copy bandwidth, the two machine figures "read bw GB/s" and "copy bw GB/s" of this run,
// "working set MiB", "workers" and "load".
inline void report_bandwidth(benchmark::State& state, double bytes, const Timing& t, double working_set) {
  state.SetBytesProcessed(static_cast<int64_t>(bytes * static_cast<double>(state.iterations())));
  const double best = bytes / t.best, mean = t.count ? bytes * static_cast<double>(t.count) / t.total : 0;
  const double read_bw = pool_read_bandwidth(), copy_bw = pool_memory_bandwidth();
  state.counters["best GB/s"] = best / 1e9;
  state.counters["mean GB/s"] = mean / 1e9;
  state.counters["best of read bw"] = best / read_bw;
  state.counters["mean of read bw"] = mean / read_bw;
  state.counters["best of copy bw"] = best / copy_bw;
  state.counters["read bw GB/s"] = read_bw / 1e9;
  state.counters["copy bw GB/s"] = copy_bw / 1e9;
  state.counters["working set MiB"] = working_set / double(1 << 20);
  state.counters["workers"] = platform::metal::WorkerPool::instance().worker_count();
  state.counters["load"] = load_average();
}

// The counters of a compute-bound benchmark: `name` and "mean " + name, nanoseconds per item of the
// fastest and the mean iteration over `items` items per iteration, and "load".
inline void report_per_item(benchmark::State& state, const std::string& name, const Timing& t, double items) {
  state.counters[name] = t.best * 1e9 / items;
  state.counters["mean " + name] = t.count ? t.total * 1e9 / static_cast<double>(t.count) / items : 0;
  state.counters["load"] = load_average();
}

// The benchmark that reports the two machine figures alone.
inline void MemoryBandwidth(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(pool_read_bandwidth() + pool_memory_bandwidth());
  state.counters["read bw GB/s"] = pool_read_bandwidth() / 1e9;
  state.counters["copy bw GB/s"] = pool_memory_bandwidth() / 1e9;
  state.counters["load"] = load_average();
}

}  // namespace zov_bench
