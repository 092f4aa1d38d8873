// One-row TQ6 projections of the small model's text decoder (hidden 1024, intermediate 3072,
// vocabulary 151936), in both kernel builds, reported as weight bytes (codes + fp16 scales) read
// per iteration with the counters of memory_bandwidth.h (best and mean iteration, against the
// read-only bandwidth measured in the same program):
//   Matvec/<shape>/<build>/<kernel>/<workers>: one weight matrix per layer, 28 layers or as many as
//     fill 512 MiB (the decode weights of the model), projected one after another in one command
//     buffer per iteration, with the kernel the dispatcher picks for one row (tile_wide) and with
//     the scalar matvec, at 8 workers and at every worker;
//   LmHeadArgmax/<build>/<workers>: the fused tile_wide argmax LM head and its pair reduce;
// with "cycles/block/worker" (projection_bench.h) beside the bandwidth counters.
//   RowDecode: the row decoders and the one-row matvec of TQ3, TQ4 and TQ8 per block (below).
// Weights are random codes and scales, seeded per layer (their values do not change the work).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/memory_bandwidth.h"
#include "bench/projection_bench.h"
#include "platform/metal/src/device.h"
#include "platform/metal/src/worker_pool.h"
#include "vorel-metal/src/model/metal/tq_params.h"
#include "zov-numeric/src/half.h"
#include "zov_kernels/tq1s_library.h"

namespace {

using namespace platform::metal;
using vorel_metal::model::metal::Tq1sProjectParams;

constexpr uint32_t kQbytes = 24;  // TQ6

struct Bench : zov_bench::ProjectionBench {
  std::shared_ptr<ComputePipelineState> pipeline(const std::string& name, bool use_fast) {
    return device->new_compute_pipeline_state((use_fast ? fast : det)->new_function(name));
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

struct TqWeight {
  std::shared_ptr<Buffer> scales, qs;
  size_t bytes() const { return scales->length() + qs->length(); }
};

// `count` TQ6 weights of rows x blocks, each with its own random content (seed = its index).
std::vector<TqWeight> make_weights(uint32_t rows, uint32_t blocks, size_t count) {
  const size_t n = size_t{rows} * blocks;
  std::vector<TqWeight> out;
  for (size_t i = 0; i < count; ++i) {
    std::mt19937_64 rng(i + 1);
    out.push_back({zov_bench::random_buffer(*bench().device, 2 * n * 2, rng, true),
                   zov_bench::random_buffer(*bench().device, n * kQbytes, rng, false)});
  }
  return out;
}


std::shared_ptr<Buffer> hidden(uint32_t width) {
  std::mt19937_64 rng(2);
  std::normal_distribution<float> normal;
  std::vector<float> x(width);
  for (auto& v : x) v = normal(rng);
  return bench().device->new_buffer(x.data(), x.size() * 4);
}

struct Shape {
  const char* name;
  uint32_t out_rows, in_dim;
};
// The text decoder's one-row projections; gate_up is the gate and up pair as one matrix.
const Shape kShapes[] = {
    {"q", 2048, 1024}, {"kv", 1024, 1024}, {"o", 1024, 2048}, {"gate_up", 6144, 1024}, {"down", 1024, 3072},
};

// range(0): shape (kShapes); range(1): 0 det, 1 fast; range(2): 0 tile_wide, 1 matvec; range(3):
// workers (0: all).
void Matvec(benchmark::State& state) {
  const size_t s = static_cast<size_t>(state.range(0));
  const bool fast = state.range(1) == 1, scalar = state.range(2) == 1;
  const unsigned workers = zov_bench::workers_of(state.range(3));
  const uint32_t in = kShapes[s].in_dim, out_rows = kShapes[s].out_rows, blocks = in / 32;
  static std::vector<TqWeight> weights[std::size(kShapes)];
  static size_t current = SIZE_MAX;
  if (current != s) {  // one shape's weights at a time
    for (auto& w : weights) w.clear();
    weights[s] = make_weights(out_rows, blocks,
                              Bench::layers_for(size_t{out_rows} * blocks * (kQbytes + 4), Bench::kDecodeWorkingSet));
    current = s;
  }
  auto x = hidden(in);
  auto y = bench().device->new_buffer(size_t{out_rows} * 4);
  const Tq1sProjectParams p{blocks, kQbytes, 0, out_rows};
  auto pipe = bench().pipeline(scalar ? "tq6_1s_matvec_prerot" : "tq6_1s_matmul_prerot_tile_wide", fast);
  const double bytes = static_cast<double>(weights[s][0].bytes() * weights[s].size());
  zov_bench::Timing timing;
  const zov_bench::WorkerScope scope(workers);
  for (auto _ : state)
    timing.add(zov_bench::time_command_buffer(*bench().queue, [&](ComputeCommandEncoder& enc) {
      enc.set_compute_pipeline_state(pipe);
      enc.set_buffer(x, 0, 0);
      enc.set_bytes(&p, sizeof p, 3);
      enc.set_buffer(y, 0, 4);
      for (const TqWeight& w : weights[s]) {
        enc.set_buffer(w.scales, 0, 1);
        enc.set_buffer(w.qs, 0, 2);
        if (scalar) {
          enc.dispatch_threadgroups({1, out_rows, 1}, {32, 1, 1});
        } else {
          enc.dispatch_threadgroups({1, out_rows / 8, 1}, {128, 1, 1});
        }
      }
    }));
  zov_bench::report_bandwidth(state, bytes, timing, bytes);
  zov_bench::report_cycles_per_block(state, timing, static_cast<double>(weights[s].size()) * out_rows * blocks, workers);
  state.counters["layers"] = static_cast<double>(weights[s].size());
}
BENCHMARK(Matvec)
    ->ArgNames({"shape", "fast", "scalar", "workers"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}, {0, 1}, {8, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

// range(0): 0 det, 1 fast; range(1): workers (0: all). Four heads of 136 MB (544 MB of weights), one
// per iteration in turn.
void LmHeadArgmax(benchmark::State& state) {
  const bool fast = state.range(0) == 1;
  const unsigned workers = zov_bench::workers_of(state.range(1));
  constexpr uint32_t kVocab = 151936, kBlocks = 1024 / 32, kGroups = kVocab / 8;
  static const std::vector<TqWeight> heads = make_weights(kVocab, kBlocks, 4);
  auto x = hidden(1024);
  auto vals = bench().device->new_buffer(size_t{kGroups} * 4), idxs = bench().device->new_buffer(size_t{kGroups} * 4);
  auto result = bench().device->new_buffer(4);
  const Tq1sProjectParams p{kBlocks, kQbytes, 0, kVocab};
  auto argmax = bench().pipeline("tq6_1s_matmul_prerot_tile_wide_argmax", fast);
  auto reduce = bench().pipeline("tq1s_argmax_pairs_reduce", fast);
  zov_bench::Timing timing;
  const zov_bench::WorkerScope scope(workers);
  size_t turn = 0;
  for (auto _ : state) {
    const TqWeight& head = heads[turn++ % heads.size()];
    timing.add(zov_bench::time_command_buffer(*bench().queue, [&](ComputeCommandEncoder& enc) {
      enc.set_compute_pipeline_state(argmax);
      enc.set_buffer(x, 0, 0);
      enc.set_buffer(head.scales, 0, 1);
      enc.set_buffer(head.qs, 0, 2);
      enc.set_bytes(&p, sizeof p, 3);
      enc.set_buffer(vals, 0, 4);
      enc.set_buffer(idxs, 0, 5);
      enc.dispatch_threadgroups({1, kGroups, 1}, {128, 1, 1});
      enc.set_compute_pipeline_state(reduce);
      enc.set_buffer(vals, 0, 0);
      enc.set_buffer(idxs, 0, 1);
      enc.set_bytes(&kGroups, sizeof kGroups, 2);
      enc.set_buffer(result, 0, 3);
      enc.dispatch_threadgroups({1, 1, 1}, {256, 1, 1});
    }));
  }
  const double bytes = static_cast<double>(heads[0].bytes());
  zov_bench::report_bandwidth(state, bytes, timing, bytes * static_cast<double>(heads.size()));
  zov_bench::report_cycles_per_block(state, timing, double{kVocab} * kBlocks, workers);
}
BENCHMARK(LmHeadArgmax)
    ->ArgNames({"fast", "workers"})
    ->ArgsProduct({{0, 1}, {8, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

// ArgmaxRow/<build>/<workers>: tq1s_argmax_rows over one row of vocabulary logits (as the one-row
// pass leaves them, in the cache), 16 dispatches per command buffer; "us/row" and "mean us/row" are
// microseconds per dispatch of the fastest and the mean iteration.
void ArgmaxRow(benchmark::State& state) {
  const bool fast = state.range(0) != 0;
  const unsigned workers = zov_bench::workers_of(state.range(1));
  constexpr uint32_t kDispatches = 16, kVocab = 151936;
  auto& b = bench();
  auto logits = hidden(kVocab);
  const uint32_t params[2] = {kVocab, 1};
  auto out = b.device->new_buffer(4);
  auto pipe = b.pipeline("tq1s_argmax_rows", fast);
  const zov_bench::WorkerScope scope(workers);
  zov_bench::Timing timing;
  for (auto _ : state)
    timing.add(zov_bench::time_command_buffer(*b.queue, [&](ComputeCommandEncoder& enc) {
      enc.set_compute_pipeline_state(pipe);
      enc.set_buffer(logits, 0, 0);
      enc.set_bytes(params, sizeof params, 1);
      enc.set_buffer(out, 0, 2);
      for (uint32_t i = 0; i < kDispatches; ++i) enc.dispatch_threadgroups({1, 1, 1}, {256, 1, 1});
    }));
  state.counters["us/row"] = timing.best / kDispatches * 1e6;
  state.counters["mean us/row"] = timing.total / static_cast<double>(timing.count) / kDispatches * 1e6;
  state.counters["workers"] = workers;
  state.counters["load"] = zov_bench::load_average();
}
BENCHMARK(ArgmaxRow)->ArgNames({"fast", "workers"})->ArgsProduct({{0, 1}, {1, 8, 0}})->UseRealTime()->MinTime(0.5);

// range(0): format digit 3, 4 or 8; range(1): 0 det, 1 fast; range(2): 0 the row decoder of the
// embedding gather (256 rows of 1024 values of a cache-resident 512 x 1024 weight, back to the
// un-rotated domain), 1 the one-row matvec over the whole weight. One worker; "ns/block" and
// "mean ns/block" are nanoseconds per 32-value weight block of the fastest and the mean iteration.
void RowDecode(benchmark::State& state) {
  const uint32_t format = static_cast<uint32_t>(state.range(0));
  const bool fast = state.range(1) == 1, matvec = state.range(2) == 1;
  const uint32_t qbytes = format * 4;
  constexpr uint32_t kRows = 512, kBlocks = 32, kIds = 256;
  std::mt19937_64 rng(format);
  std::vector<uint16_t> scales(size_t{2} * kRows * kBlocks);
  for (auto& s : scales) s = zov_numeric::f32_to_f16_bits(0.001f + 0.05f * static_cast<float>(rng() % 1000) / 1000);
  std::vector<uint8_t> qs(size_t{kRows} * kBlocks * qbytes);
  for (auto& q : qs) q = static_cast<uint8_t>(rng());
  std::vector<int32_t> ids(kIds);
  for (auto& id : ids) id = static_cast<int32_t>(rng() % kRows);
  auto& b = bench();
  auto s_buf = b.device->new_buffer(scales.data(), scales.size() * 2), q_buf = b.device->new_buffer(qs.data(), qs.size());
  auto id_buf = b.device->new_buffer(ids.data(), ids.size() * 4);
  auto out = b.device->new_buffer(size_t{kIds} * kBlocks * 32 * 4);
  const uint32_t params[2] = {kBlocks, qbytes};
  auto pipe = b.pipeline("tq" + std::to_string(format) + (matvec ? "_1s_matvec_prerot" : "_1s_rows"), fast);
  auto x = hidden(kBlocks * 32);
  const Tq1sProjectParams mp{kBlocks, qbytes, 0, kRows};
  const unsigned workers = WorkerPool::instance().worker_count();
  set_worker_count(1);
  zov_bench::Timing timing;
  for (auto _ : state)
    timing.add(zov_bench::time_command_buffer(*b.queue, [&](ComputeCommandEncoder& enc) {
      enc.set_compute_pipeline_state(pipe);
      enc.set_buffer(matvec ? x : id_buf, 0, 0);
      enc.set_buffer(s_buf, 0, 1);
      enc.set_buffer(q_buf, 0, 2);
      if (matvec) {
        enc.set_bytes(&mp, sizeof mp, 3);
      } else {
        enc.set_bytes(params, sizeof params, 3);
      }
      enc.set_buffer(out, 0, 4);
      enc.dispatch_threadgroups({1, matvec ? kRows : kIds * kBlocks, 1}, {32, 1, 1});
    }));
  set_worker_count(workers);
  zov_bench::report_per_item(state, "ns/block", timing, static_cast<double>(matvec ? kRows : kIds) * kBlocks);
}
BENCHMARK(RowDecode)->ArgNames({"format", "fast", "matvec"})->ArgsProduct({{3, 4, 6, 8}, {0, 1}, {0, 1}})->UseRealTime()->MinTime(0.5);

BENCHMARK(zov_bench::MemoryBandwidth)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
