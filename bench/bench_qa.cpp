// Quantised-activation projections at the text decoder's shapes (hidden 1024, intermediate 3072,
// 16 query and 8 KV heads of 128): the one-row lookup-table matvec and the 16- and 64-row matrix
// kernels, deterministic and fast builds, at 8 workers and at every worker ("w0"). Each iteration
// projects through one TQ6 weight matrix per layer of 28 layers or more, each with its own seeded
// random content, so weights come from memory: at least 512 MiB of distinct weights for the
// one-row matvec (memory-bound), 96 MiB for the matrix kernels (compute-bound). The counters are
// those of memory_bandwidth.h for the weight bytes (codes and scales) read per iteration: best and
// mean iteration, against the read-only bandwidth measured in this program with every worker (the
// machine is shared: the mean carries other programs' load), "cycles/block/worker"
// (projection_bench.h) and, for the matrix kernels, "GFLOP/s" (2 * rows * in * out per second of
// the fastest iteration).
// QaMatvec/<shape>/<build>/w<workers> (8, every worker, 1): the one-row kernels of a decoder pass as the pass runs them,
// one dispatch per weight of a 512 MiB working set in one command buffer: the grouped matvec
// (o and down with their addend, gate and up as two weights of one grid, q/k/v as three) and the
// f32-input LM head (151936 x 1024, four heads in turn). Besides the counters above, "of read bw
// at workers" (against the read bandwidth of the same number of threads, measured once per count in
// this program) and "us/call", "mean us/call" (per dispatch, fastest and mean iteration).
// QaCycles/<kernel>/<build>: one worker, a 256 x 1024 weight that stays in the L2 cache, eight
// dispatches per command buffer; "cycles/block" and "mean cycles/block" are time-stamp-counter
// cycles of one dispatch per 32-value weight block, fastest and mean iteration (the compute cost of
// a block per core).
#include <benchmark/benchmark.h>

#include <chrono>
#include <x86intrin.h>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/memory_bandwidth.h"
#include "bench/projection_bench.h"
#include "platform/metal/src/device.h"
#include "platform/metal/src/worker_pool.h"
#include "vorel-metal/src/model/metal/tq_params.h"

#include <map>

namespace {

using namespace platform::metal;
using zov_bench::random_buffer;
using vorel_metal::model::metal::Tq1sProjectParams;
using vorel_metal::model::metal::Tq1sQuantMatvecGroupParams;
using vorel_metal::model::metal::Tq1sQuantMmParams;

struct Shape {
  const char* name;
  uint32_t out_rows, in_dim;
};
const Shape kShapes[] = {
    {"q", 2048, 1024}, {"kv", 1024, 1024}, {"o", 1024, 2048}, {"gate_up", 6144, 1024}, {"down", 1024, 3072},
};

struct Kernel {
  const char* name;
  uint32_t batch, nr1, threads;
  size_t tg_memory;
};
const Kernel kKernels[] = {
    {"tq6_1s_matvec_prerot_qa", 1, 0, 32, 0},
    {"tq6_1s_mul_mm_prerot_qa_nr1_16", 16, 16, 128, 8192},
    {"tq6_1s_mul_mm_prerot_qa_nr1_64", 64, 64, 256, 16384},
};

using Context = zov_bench::ProjectionBench;

Context& context() {
  static Context c;
  return c;
}

void QaProjection(benchmark::State& state) {
  Context& c = context();
  const int shape_index = static_cast<int>(state.range(0));
  const Shape& shape = kShapes[shape_index];
  const Kernel& k = kKernels[state.range(1)];
  const bool fast = state.range(2) != 0;
  const unsigned workers = zov_bench::workers_of(state.range(3));
  const size_t n = shape.in_dim / 32;
  const size_t matrix_bytes = size_t{shape.out_rows} * n * 28;
  const size_t layers =
      Context::layers_for(matrix_bytes, k.nr1 ? Context::kMinWorkingSet : Context::kDecodeWorkingSet);
  std::mt19937_64 rng(shape_index);
  c.weights(shape_index * 2 + (k.nr1 ? 1 : 0), layers, size_t{shape.out_rows} * n * 4, size_t{shape.out_rows} * n * 24, rng);

  auto a_scales = random_buffer(*c.device, k.batch * n * 4, rng, true);
  auto a_codes = random_buffer(*c.device, k.batch * n * 24, rng, false);
  auto out = c.device->new_buffer(size_t{k.batch} * shape.out_rows * 4);
  const Tq1sQuantMmParams params{shape.in_dim, shape.out_rows, k.batch, 0, static_cast<uint32_t>(n), 24, 24};
  auto pipeline = c.device->new_compute_pipeline_state((fast ? c.fast : c.det)->new_function(k.name));
  const Size grid = k.nr1 ? Size{(k.batch + k.nr1 - 1) / k.nr1, (shape.out_rows + 63u) / 64u, 1}
                          : Size{1, shape.out_rows, 1};
  zov_bench::Timing timing;
  const zov_bench::WorkerScope scope(workers);
  for (auto _ : state)
    timing.add(zov_bench::time_command_buffer(*c.queue, [&](ComputeCommandEncoder& enc) {
      enc.set_compute_pipeline_state(pipeline);
      enc.set_buffer(a_scales, 0, 2);
      enc.set_buffer(a_codes, 0, 3);
      enc.set_bytes(&params, sizeof params, 4);
      enc.set_buffer(out, 0, 5);
      if (k.tg_memory) enc.set_threadgroup_memory_length(k.tg_memory, 0);
      for (size_t l = 0; l < layers; ++l) {
        enc.set_buffer(c.scales[l], 0, 0);
        enc.set_buffer(c.codes[l], 0, 1);
        enc.dispatch_threadgroups(grid, {k.threads, 1, 1});
      }
    }));
  const double bytes = static_cast<double>(layers * matrix_bytes);
  zov_bench::report_bandwidth(state, bytes, timing, bytes);
  zov_bench::report_cycles_per_block(state, timing, static_cast<double>(layers * shape.out_rows * n), workers);
  if (k.nr1)
    state.counters["GFLOP/s"] = 2.0 * k.batch * shape.in_dim * shape.out_rows * static_cast<double>(layers) / timing.best / 1e9;
  state.counters["layers"] = static_cast<double>(layers);
}

// The read bandwidth of `workers` threads, measured once per count.
double read_bandwidth_at(unsigned workers) {
  static std::map<unsigned, double> measured;
  auto [it, fresh] = measured.try_emplace(workers, 0.0);
  if (fresh) it->second = zov_bench::measure_read_bandwidth(workers);
  return it->second;
}

struct MatvecShape {
  const char* name;
  uint32_t in_dim, weights, rows[3];
  bool addend;  // o and down add the residual to their outputs
};
const MatvecShape kMatvecShapes[] = {
    {"o", 2048, 1, {1024, 0, 0}, true},
    {"down", 3072, 1, {1024, 0, 0}, true},
    {"gate_up", 1024, 2, {3072, 3072, 0}, false},
    {"qkv", 1024, 3, {2048, 1024, 1024}, false},
    {"lm_head", 1024, 1, {151936, 0, 0}, false},
};
constexpr size_t kLmHead = 4;

void QaMatvec(benchmark::State& state) {
  Context& c = context();
  const size_t shape_index = static_cast<size_t>(state.range(0));
  const MatvecShape& shape = kMatvecShapes[shape_index];
  const bool fast = state.range(1) != 0, head = shape_index == kLmHead;
  const unsigned workers = zov_bench::workers_of(state.range(2));
  const size_t n = shape.in_dim / 32;
  uint32_t out_rows = 0;
  for (uint32_t k = 0; k < shape.weights; ++k) out_rows += shape.rows[k];
  const size_t weight_rows = shape.rows[0];  // every weight of a shape but qkv's has rows[0] rows
  const size_t per_call = size_t{out_rows} * n * 28;
  const size_t calls = head ? 4 : Context::layers_for(per_call, Context::kDecodeWorkingSet);
  std::mt19937_64 rng(100 + shape_index);
  // One buffer pair per weight: a call reads weights [w * call, w * call + weights).
  c.weights(100 + static_cast<int>(shape_index), calls * shape.weights, weight_rows * n * 4, weight_rows * n * 24, rng);
  auto a_scales = random_buffer(*c.device, n * 4, rng, true);
  auto a_codes = random_buffer(*c.device, n * 24, rng, false);
  std::vector<float> x(shape.in_dim);
  std::normal_distribution<float> normal;
  for (auto& v : x) v = normal(rng);
  auto hidden = c.device->new_buffer(x.data(), x.size() * 4);
  auto addend = c.device->new_buffer(x.data(), std::min(weight_rows, x.size()) * 4);  // read by o and down only
  std::shared_ptr<Buffer> outs[3];
  for (uint32_t k = 0; k < 3; ++k) outs[k] = c.device->new_buffer(std::max<size_t>(shape.rows[k], 1) * 4);
  auto pipeline = c.device->new_compute_pipeline_state(
      (fast ? c.fast : c.det)->new_function(head ? "tq6_1s_matmul_prerot_tile_wide" : "tq6_1s_matvec_group_prerot_qa"));
  Tq1sQuantMatvecGroupParams group{static_cast<uint32_t>(n), shape.weights, {}, {}, shape.addend ? 1u : 0u};
  for (uint32_t k = 0; k < 3; ++k) group.rows[k] = shape.rows[k];
  const Tq1sProjectParams project{static_cast<uint32_t>(n), 24, 0, out_rows};
  zov_bench::Timing timing;
  const zov_bench::WorkerScope scope(workers);
  size_t turn = 0;
  for (auto _ : state) {
    const size_t first = head ? turn++ % calls : 0, count = head ? 1 : calls;
    timing.add(zov_bench::time_command_buffer(*c.queue, [&](ComputeCommandEncoder& enc) {
      enc.set_compute_pipeline_state(pipeline);
      if (head) {
        enc.set_buffer(hidden, 0, 0);
        enc.set_bytes(&project, sizeof project, 3);
        enc.set_buffer(outs[0], 0, 4);
      } else {
        enc.set_buffer(a_scales, 0, 6);
        enc.set_buffer(a_codes, 0, 7);
        enc.set_bytes(&group, sizeof group, 8);
        for (uint32_t k = 0; k < 3; ++k) enc.set_buffer(outs[k], 0, 9 + k);
        enc.set_buffer(addend, 0, 12);
      }
      for (size_t call = first; call < first + count; ++call) {
        for (uint32_t k = 0; k < shape.weights; ++k) {
          const size_t w = call * shape.weights + k;
          if (head) {
            enc.set_buffer(c.scales[w], 0, 1);
            enc.set_buffer(c.codes[w], 0, 2);
          } else {
            enc.set_buffer(c.scales[w], 0, 2 * k);
            enc.set_buffer(c.codes[w], 0, 2 * k + 1);
          }
        }
        if (head) {
          enc.dispatch_threadgroups({1, out_rows / 8, 1}, {128, 1, 1});
        } else {
          enc.dispatch_threadgroups({1, out_rows, 1}, {32, 1, 1});
        }
      }
    }));
  }
  const size_t count = head ? 1 : calls;
  const double bytes = static_cast<double>(count * per_call);
  zov_bench::report_bandwidth(state, bytes, timing, static_cast<double>(calls * per_call));
  zov_bench::report_cycles_per_block(state, timing, static_cast<double>(count * out_rows * n), workers);
  const double read_bw = read_bandwidth_at(workers);
  state.counters["read bw at workers GB/s"] = read_bw / 1e9;
  state.counters["best of read bw at workers"] = bytes / timing.best / read_bw;
  state.counters["mean of read bw at workers"] = bytes * static_cast<double>(timing.count) / timing.total / read_bw;
  state.counters["us/call"] = timing.best / static_cast<double>(count) * 1e6;
  state.counters["mean us/call"] = timing.total / static_cast<double>(timing.count) / static_cast<double>(count) * 1e6;
}

void QaCycles(benchmark::State& state) {
  Context& c = context();
  const Kernel& k = kKernels[state.range(0)];
  const bool fast = state.range(1) != 0;
  constexpr uint32_t kRows = 256, kInDim = 1024, kDispatches = 8;
  const size_t n = kInDim / 32;
  std::mt19937_64 rng(7);
  auto w_scales = random_buffer(*c.device, size_t{kRows} * n * 4, rng, true);
  auto w_codes = random_buffer(*c.device, size_t{kRows} * n * 24, rng, false);
  auto a_scales = random_buffer(*c.device, k.batch * n * 4, rng, true);
  auto a_codes = random_buffer(*c.device, k.batch * n * 24, rng, false);
  auto out = c.device->new_buffer(size_t{k.batch} * kRows * 4);
  const Tq1sQuantMmParams params{kInDim, kRows, k.batch, 0, static_cast<uint32_t>(n), 24, 24};
  auto pipeline = c.device->new_compute_pipeline_state((fast ? c.fast : c.det)->new_function(k.name));
  const Size grid = k.nr1 ? Size{(k.batch + k.nr1 - 1) / k.nr1, (kRows + 63u) / 64u, 1} : Size{1, kRows, 1};
  const unsigned saved = WorkerPool::instance().worker_count();
  set_worker_count(1);
  uint64_t best = UINT64_MAX, total = 0;
  for (auto _ : state) {
    auto cb = c.queue->command_buffer();
    auto enc = cb->compute_command_encoder();
    enc->set_compute_pipeline_state(pipeline);
    enc->set_buffer(w_scales, 0, 0);
    enc->set_buffer(w_codes, 0, 1);
    enc->set_buffer(a_scales, 0, 2);
    enc->set_buffer(a_codes, 0, 3);
    enc->set_bytes(&params, sizeof params, 4);
    enc->set_buffer(out, 0, 5);
    if (k.tg_memory) enc->set_threadgroup_memory_length(k.tg_memory, 0);
    for (uint32_t i = 0; i < kDispatches; ++i) enc->dispatch_threadgroups(grid, {k.threads, 1, 1});
    enc->end_encoding();
    const uint64_t t0 = __rdtsc();
    cb->commit();
    cb->wait_until_completed();
    const uint64_t cycles = (__rdtsc() - t0) / kDispatches;
    best = std::min(best, cycles);
    total += cycles;
  }
  set_worker_count(saved);
  const double blocks = static_cast<double>(size_t{kRows} * n);
  state.counters["cycles/block"] = static_cast<double>(best) / blocks;
  state.counters["mean cycles/block"] = static_cast<double>(total) / static_cast<double>(state.iterations()) / blocks;
  state.counters["load"] = zov_bench::load_average();
}

}  // namespace

int main(int argc, char** argv) {
  for (int s = 0; s < static_cast<int>(std::size(kShapes)); ++s)
    for (int k = 0; k < static_cast<int>(std::size(kKernels)); ++k)
      for (int fast : {1, 0})
        for (int workers : {8, 0}) {
          const std::string name = std::string("QaProjection/") + kShapes[s].name + "/" + kKernels[k].name + "/" +
                                   (fast ? "fast" : "det") + "/w" + std::to_string(workers);
          benchmark::RegisterBenchmark(name.c_str(), QaProjection)->Args({s, k, fast, workers})->UseRealTime()->Unit(benchmark::kMillisecond);
        }
  for (int s = 0; s < static_cast<int>(std::size(kMatvecShapes)); ++s)
    for (int fast : {1, 0})
      for (int workers : {8, 0, 1}) {
        const std::string name = std::string("QaMatvec/") + kMatvecShapes[s].name + "/" + (fast ? "fast" : "det") + "/w" +
                                 std::to_string(workers);
        benchmark::RegisterBenchmark(name.c_str(), QaMatvec)->Args({s, fast, workers})->UseRealTime()->Unit(benchmark::kMillisecond);
      }
  for (int k = 0; k < static_cast<int>(std::size(kKernels)); ++k)
    for (int fast : {1, 0}) {
      const std::string name = std::string("QaCycles/") + kKernels[k].name + "/" + (fast ? "fast" : "det");
      benchmark::RegisterBenchmark(name.c_str(), QaCycles)->Args({k, fast})->Iterations(200)->Unit(benchmark::kMillisecond);
    }
  benchmark::RegisterBenchmark("MemoryBandwidth", zov_bench::MemoryBandwidth)->Iterations(1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
