// Shared set-up of the projection benchmarks: both builds of the text kernel library, random
// device buffers, and one weight matrix per layer of enough layers that weights come from memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include "bench/memory_bandwidth.h"
#include "platform/metal/src/device.h"
#include "platform/metal/src/worker_pool.h"
#include "zov_kernels/tq1s_library.h"

namespace zov_bench {

// `bytes` random bytes, or fp16 values of about 0.008 .. 0.09 (weight and activation scales).
inline std::shared_ptr<platform::metal::Buffer> random_buffer(platform::metal::Device& device, size_t bytes,
                                                              std::mt19937_64& rng, bool fp16_scales) {
  auto b = device.new_buffer(bytes);
  auto* p = static_cast<uint8_t*>(b->contents());
  if (fp16_scales) {
    auto* h = reinterpret_cast<uint16_t*>(p);
    for (size_t i = 0; i < bytes / 2; ++i) h[i] = static_cast<uint16_t>(0x2000 + rng() % 0x0c00);
  } else {
    for (size_t i = 0; i < bytes; i += 8) {
      const uint64_t v = rng();
      std::memcpy(p + i, &v, std::min<size_t>(8, bytes - i));
    }
  }
  return b;
}

struct ProjectionBench {
  static constexpr size_t kLayers = 28;
  static constexpr size_t kMinWorkingSet = size_t{96} << 20;  // three times the last-level cache
  // The one-row (decode) passes: a working set the size of the model's decode weights.
  static constexpr size_t kDecodeWorkingSet = size_t{512} << 20;

  std::shared_ptr<platform::metal::Device> device = platform::metal::create_system_default_device();
  std::shared_ptr<platform::metal::Library> det = device->new_library(zov_kernels_tq1s_det::library_bytes());
  std::shared_ptr<platform::metal::Library> fast = device->new_library(zov_kernels_tq1s_fast::library_bytes());
  std::shared_ptr<platform::metal::CommandQueue> queue = device->new_command_queue();
  // Scale and code buffers of every layer, for the weights named by `key`.
  int key = -1;
  std::vector<std::shared_ptr<platform::metal::Buffer>> scales, codes;

  // Layers of a matrix of `matrix_bytes`: at least kLayers, and a working set above kMinWorkingSet.
  static size_t layers_for(size_t matrix_bytes, size_t working_set = kMinWorkingSet) {
    return std::max(kLayers, (working_set + matrix_bytes - 1) / matrix_bytes);
  }
  // Makes the layer weights of `key` unless they are the current ones.
  void weights(int weights_key, size_t layers, size_t scale_bytes, size_t code_bytes, std::mt19937_64& rng) {
    if (key == weights_key) return;
    scales.clear();
    codes.clear();
    for (size_t l = 0; l < layers; ++l) {
      scales.push_back(random_buffer(*device, scale_bytes, rng, true));
      codes.push_back(random_buffer(*device, code_bytes, rng, false));
    }
    key = weights_key;
  }
};

// The worker count of a benchmark argument: 0 for every worker the pool starts with.
inline unsigned workers_of(int64_t arg) {
  static const unsigned all = platform::metal::WorkerPool::instance().worker_count();
  return arg ? static_cast<unsigned>(arg) : all;
}

// Runs the pool with `workers` workers while in scope.
struct WorkerScope {
  unsigned saved = platform::metal::WorkerPool::instance().worker_count();
  explicit WorkerScope(unsigned workers) { platform::metal::set_worker_count(workers); }
  ~WorkerScope() { platform::metal::set_worker_count(saved); }
};

// Time-stamp counter ticks per second, measured once over 50 ms.
inline double tsc_hz() {
  static const double hz = [] {
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t c0 = __rdtsc();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(50)) {
    }
    const uint64_t c1 = __rdtsc();
    return static_cast<double>(c1 - c0) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }();
  return hz;
}

// "cycles/block/worker": time-stamp cycles of the fastest iteration, times the workers, per weight
// block of the `blocks` an iteration reads (every worker counted busy for the whole iteration).
inline void report_cycles_per_block(benchmark::State& state, const Timing& t, double blocks, unsigned workers) {
  state.counters["cycles/block/worker"] = t.best * tsc_hz() * workers / blocks;
}

}  // namespace zov_bench
