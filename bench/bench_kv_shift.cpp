// Streaming KV cache shifts on the small model's cache shape (28 layers, 8 KV heads of 128, flat
// reservation of 1024 positions, 1792 stored bytes per position and layer): a left shift of
// [128, 1024) by 24 positions (the audio window moving by one pulse), on the host path (four
// memory moves per layer) and on the batched path (one command buffer of two blit passes through
// the scratch buffer).
// "GB/s" counts the bytes the path reads and writes (host: 2 x span bytes; batched: 4 x, as every
// byte is staged); "of 1-thread bw" is that rate over one thread's copy bandwidth measured in this
// program (memory_bandwidth.h), since both paths copy on one thread.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench/memory_bandwidth.h"
#include "vorel-metal/src/text/kv_cache.h"

namespace {

using vorel_metal::text::StreamingKvCache;

constexpr std::uint64_t kLayers = 28, kHeads = 8, kHeadDim = 128, kCapacity = 1024;
constexpr std::uint64_t kStart = 128, kShift = 24;
constexpr double kBytesPerPosition = 1792.0;  // key codes 1024, value codes 512, scales 2 x 128

double one_thread_bandwidth() {
  static const double bw = zov_bench::measure_memory_bandwidth(1);
  return bw;
}

void shift_left(benchmark::State& state, bool batched) {
  one_thread_bandwidth();
  StreamingKvCache cache(kLayers);
  if (!cache.reserve_metal_decode(kHeads, kHeadDim, kCapacity)) {
    state.SkipWithError("reservation failed");
    return;
  }
  cache.batched_shift_moves = batched;
  for (auto& v : cache.valid_lens) v = kCapacity;
  for (auto _ : state)
    if (!cache.shift_left_virtual_rope(kStart, kCapacity, kShift)) {
      state.SkipWithError("shift failed");
      return;
    }
  const double span = kBytesPerPosition * static_cast<double>(kCapacity - kStart - kShift) * kLayers;
  const double bytes = span * (batched ? 4 : 2);
  state.counters["GB/s"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["of 1-thread bw"] =
      benchmark::Counter(bytes / one_thread_bandwidth(), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["1-thread bw GB/s"] = one_thread_bandwidth() / 1e9;
}

void KvShiftLeftHost(benchmark::State& state) { shift_left(state, false); }
void KvShiftLeftBatched(benchmark::State& state) { shift_left(state, true); }

BENCHMARK(KvShiftLeftHost)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(KvShiftLeftBatched)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
