// TQ6 activation quantisers at the text decoder's shapes (hidden 1024, o input 2048, intermediate
// 3072), deterministic and fast builds.
// QuantCall/<kernel>/rows:R/<build>/w<workers>: the grid a pass dispatches for R rows, 56 dispatches
// per command buffer on the same input; "us/call" is the fastest command buffer's time per
// dispatch (executor and pool costs included), "mean us/call" the mean's.
// QuantCycles/<kernel>/<build>: one worker, 16 rows, eight dispatches per command buffer;
// "cycles/block" and "mean cycles/block" are time-stamp-counter cycles per 32-value block of the
// fastest and mean command buffer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include <x86intrin.h>

#include "bench/memory_bandwidth.h"
#include "bench/projection_bench.h"
#include "platform/metal/src/device.h"
#include "platform/metal/src/worker_pool.h"
#include "vorel-metal/src/model/metal/tq_params.h"

namespace {

using namespace platform::metal;
using vorel_metal::model::metal::Tq1sActivationQuantParams;
using vorel_metal::model::metal::Tq1sFusedRmsNormQuantParams;

// Selects the input buffers, parameter struct and threadgroup memory size that encode() sets for a
// kernel.
enum class Form { kPlain, kSilu, kNorm, kAddNorm };

// `name` is both the function looked up in the shader library and part of the benchmark's name, so
// it must match the kernel's spelling exactly.
struct Kernel {
  const char* name;
  Form form;
  bool wide;       // one threadgroup per row (256 threads), else one per (row, block) of 32 threads
  uint32_t width;  // values per row
};
// Benchmarks receive a kernel as its index into this table, so the order fixes which arguments
// mean which kernel. Each width must be a multiple of 32 and at most 3072, the row size the shared
// buffers are built for.
const Kernel kKernels[] = {
    {"tq6_activation_quantize", Form::kPlain, false, 2048},
    {"tq6_silu_mul_activation_quantize", Form::kSilu, false, 3072},
    {"tq6_fused_rmsnorm_activation_quantize", Form::kNorm, true, 1024},
    {"tq6_activation_quantize_wide", Form::kPlain, true, 2048},
    {"tq6_silu_mul_activation_quantize_wide", Form::kSilu, true, 3072},
    {"tq6_fused_add_rmsnorm_activation_quantize", Form::kAddNorm, true, 1024},
};

// `base` is declared first because the constructor allocates the buffers from its device; it is
// also destroyed last, after them.
struct Context {
  zov_bench::ProjectionBench base;
  std::shared_ptr<Buffer> in0, in1, weight, sum, scales, codes;
  Context() {
    // Sixteen rows of the widest kernel, 49,152 values. encode() doesn't check sizes, so a larger
    // row count or width needs a larger figure here.
    constexpr size_t kMaxValues = 16 * 3072;
    // The fixed seed repeats the same inputs on each run; reordering the values() calls below
    // would change them.
    std::mt19937_64 rng(3);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const auto values = [&](size_t n) {
      auto b = base.device->new_buffer(n * 4);
      auto* f = static_cast<float*>(b->contents());
      for (size_t i = 0; i < n; ++i) f[i] = normal(rng);
      return b;
    };
    in0 = values(kMaxValues);
    in1 = values(kMaxValues);
    weight = values(3072);
    sum = base.device->new_buffer(kMaxValues * 4);
    // Two bytes for every 16 values: 6,144 bytes at full size.
    scales = base.device->new_buffer(kMaxValues / 16 * 2);
    // Twenty-four bytes for each 32-value block: 36,864 bytes at full size.
    codes = base.device->new_buffer(kMaxValues / 32 * 24);
  }
};

// Built on the first call, so registering benchmarks in main() allocates nothing, and shared by
// all of them afterwards.
Context& context() {
  static Context c;
  return c;
}

// Encodes `count` dispatches of `k` over `rows` rows.
void encode(Context& c, ComputeCommandEncoder& enc, const Kernel& k, bool fast, uint32_t rows, uint32_t count) {
  const uint32_t blocks = k.width / 32;
  enc.set_compute_pipeline_state(
      c.base.device->new_compute_pipeline_state((fast ? c.base.fast : c.base.det)->new_function(k.name)));
  // Slot of the first output, just after the inputs. Scales, codes and parameters take `out`, `out
  // + 1` and `out + 2`: 1, 2, 3 for the plain form, but 4, 5, 6 for the add-and-norm form, whose
  // sum buffer holds slot 3.
  uint32_t out = 1;
  enc.set_buffer(c.in0, 0, 0);
  if (k.form == Form::kSilu) {
    enc.set_buffer(c.in1, 0, 1);
    out = 2;
  } else if (k.form == Form::kNorm) {
    enc.set_buffer(c.weight, 0, 1);
    out = 2;
  } else if (k.form == Form::kAddNorm) {
    enc.set_buffer(c.in1, 0, 1);
    enc.set_buffer(c.weight, 0, 2);
    enc.set_buffer(c.sum, 0, 3);
    out = 4;
  }
  enc.set_buffer(c.scales, 0, out);
  enc.set_buffer(c.codes, 0, out + 1);
  if (k.form == Form::kPlain || k.form == Form::kSilu) {
    const Tq1sActivationQuantParams p{blocks};
    enc.set_bytes(&p, sizeof p, out + 2);
  } else {
    const Tq1sFusedRmsNormQuantParams p{blocks, 1e-6f};
    enc.set_bytes(&p, sizeof p, out + 2);
  }
  // One row of 3072 values in the narrow form gives 96 groups of 32 threads; 16 rows in the wide
  // form give 16 groups of 256.
  const Size grid = k.wide ? Size{rows, 1, 1} : Size{rows, blocks, 1};
  const Size threads = k.wide ? Size{256, 1, 1} : Size{32, 1, 1};
  enc.set_threadgroup_memory_length(!k.wide ? 64 : (k.form == Form::kPlain || k.form == Form::kSilu) ? 512 : 1024, 0);
  // Repeats share one set of bindings, so each dispatch reads the same inputs and overwrites the
  // same outputs.
  for (uint32_t i = 0; i < count; ++i) enc.dispatch_threadgroups(grid, threads);
}

void QuantCall(benchmark::State& state) {
  Context& c = context();
  const Kernel& k = kKernels[state.range(0)];
  const auto rows = static_cast<uint32_t>(state.range(1));
  const bool fast = state.range(2) != 0;
  const unsigned workers = zov_bench::workers_of(state.range(3));
  constexpr uint32_t kCalls = 56;
  zov_bench::Timing timing;
  // Must outlive the loop below, so it is a named local rather than a temporary.
  const zov_bench::WorkerScope scope(workers);
  for (auto _ : state)
    timing.add(zov_bench::time_command_buffer(*c.base.queue, [&](ComputeCommandEncoder& enc) {
      encode(c, enc, k, fast, rows, kCalls);
    }));
  // Seconds per command buffer become microseconds per dispatch: 2.8 ms over 56 calls is 50 us.
  state.counters["us/call"] = timing.best / kCalls * 1e6;
  state.counters["mean us/call"] = timing.total / static_cast<double>(timing.count) / kCalls * 1e6;
  state.counters["load"] = zov_bench::load_average();
}

// Encoding, including pipeline creation, ends before the counter is read, so the cycle counters
// cover only commit to completion. The framework's own reported time still includes encoding.
void QuantCycles(benchmark::State& state) {
  Context& c = context();
  const Kernel& k = kKernels[state.range(0)];
  const bool fast = state.range(1) != 0;
  constexpr uint32_t kRows = 16, kDispatches = 8;
  const zov_bench::WorkerScope scope(1);
  uint64_t best = UINT64_MAX, total = 0;
  for (auto _ : state) {
    auto cb = c.base.queue->command_buffer();
    auto enc = cb->compute_command_encoder();
    encode(c, *enc, k, fast, kRows, kDispatches);
    enc->end_encoding();
    const uint64_t t0 = __rdtsc();
    cb->commit();
    cb->wait_until_completed();
    if (cb->status() != CommandBufferStatus::kCompleted) {
      state.SkipWithError("command buffer failed");
      // SkipWithError doesn't leave the loop by itself.
      break;
    }
    const uint64_t cycles = (__rdtsc() - t0) / kDispatches;
    best = std::min(best, cycles);
    total += cycles;
  }
  // Cycles are already per dispatch, so only the blocks of one dispatch divide them: 16 rows of
  // 2048 values make 1,024.
  const double blocks = static_cast<double>(kRows) * (k.width / 32);
  state.counters["cycles/block"] = static_cast<double>(best) / blocks;
  state.counters["mean cycles/block"] = static_cast<double>(total) / static_cast<double>(state.iterations()) / blocks;
  state.counters["load"] = zov_bench::load_average();
}

}  // namespace

// Benchmarks are registered at run time because their names come from the kernel table; this must
// happen before RunSpecifiedBenchmarks.
int main(int argc, char** argv) {
  for (int k = 0; k < static_cast<int>(std::size(kKernels)); ++k)
    for (int fast : {1, 0}) {
      const std::string build = fast ? "fast" : "det";
      // Wide plain, SiLU and add-and-norm kernels run 16 rows and narrow ones a single row; the
      // kNorm kernel is measured at both counts by the loop below.
      const uint32_t rows = kKernels[k].wide && kKernels[k].form != Form::kNorm ? 16 : 1;
      for (uint32_t r : kKernels[k].form == Form::kNorm ? std::vector<uint32_t>{1, 16} : std::vector<uint32_t>{rows}) {
        const std::string name = std::string("QuantCall/") + kKernels[k].name + "/rows:" + std::to_string(r) + "/" +
                                 build + "/w8";
        // The argument order is the one QuantCall reads: kernel, rows, build, workers. The final 8
        // must agree with the "/w8" in the name.
        benchmark::RegisterBenchmark(name.c_str(), QuantCall)->Args({k, r, fast, 8})->Iterations(200)->UseRealTime();
      }
      const std::string name = std::string("QuantCycles/") + kKernels[k].name + "/" + build;
      // QuantCycles reads the build from argument 1, not 2 as QuantCall does, since its row count
      // is fixed.
      benchmark::RegisterBenchmark(name.c_str(), QuantCycles)->Args({k, fast})->Iterations(100);
    }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
