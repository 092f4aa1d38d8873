// One decoder pass of the small model's whole text decoder (hidden 1024, 28 layers, 16 query and 8
// KV heads of 128, ffn 3072, vocabulary 151936, tied TQ6 head; TQ6 weights on the quantised-
// activation routes as shipped) through the stack driver: embedding gather, the 28 layers, final
// norm, LM head and argmax in one recording. Seeded weights are built in memory (521 MB of codes
// and scales). Cases: a one-row pass over 64 and 1024 cached tokens and a 16-row pass over 64, at 8
// workers and at all workers, deterministic and fast builds. The rotary tables are staged once, as
// the decoder's reusable buffers are; every pass writes the same slots (write-offset override).
//
// Counters: "tok/s" (rows over the fastest iteration) and "mean tok/s"; "bound ms", the weight
// bytes per pass (layers and head) over the read bandwidth measured in this run at the same worker
// count, and "of bound", that bound over the fastest iteration; "goal tok/s" and "of goal". The
// one-layer cases split a pass into its layers and the rest (head, staging, commit and wait).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <thread>
#include <random>
#include <vector>

#include "bench/memory_bandwidth.h"
#include "bench/seeded_weights.h"
#include "platform/metal/src/worker_pool.h"
#include "vorel-config/src/session_config.h"
#include "vorel-core/src/text/mrope.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/model/tq1s_metal/mask.h"
#include "vorel-metal/src/text/layer.h"

namespace {

namespace tq = vorel_metal::model::tq1s_metal;
namespace text = vorel_metal::text;
using tq::buffers::MetalBufferHandle;
using vorel_metal::model::TurboQuantWeightTensor;
using zov_bench::buffer_of;
using zov_bench::ok;
using zov_bench::ramp;

constexpr std::uint64_t kHidden = 1024, kQHidden = 2048, kKvHidden = 1024, kFfn = 3072, kHeadDim = 128;
constexpr std::uint32_t kHeads = 16, kKvHeads = 8;
constexpr std::uint64_t kLayers = 28, kVocab = 151936, kCapacity = 1024 + 16;

struct Model {
  std::vector<text::TextDecoderLayer> layers;
  std::shared_ptr<const TurboQuantWeightTensor> head;  // tied: also the embedding
  MetalBufferHandle final_norm = buffer_of(ramp(kHidden, 1.0f));
  vorel_core::text::mrope::InterleavedMRoPE rotary =
      ok(vorel_core::text::mrope::InterleavedMRoPE::new_strict_metal_skeleton(kHeadDim, {24, 20, 20}, 1000000.0));
};

Model& model() {
  static Model m = [] {
    std::mt19937_64 rng(17);
    Model out;
    auto w = [&](std::uint64_t rows, std::uint64_t cols) {
      return std::make_shared<const TurboQuantWeightTensor>(zov_bench::tq6_weight(rows, cols, rng));
    };
    const MetalBufferHandle norm = buffer_of(ramp(kHidden, 1.0f)), head_norm = buffer_of(ramp(kHeadDim, 1.0f));
    for (std::uint64_t i = 0; i < kLayers; ++i) {
      text::TextDecoderLayer l;
      l.input_layernorm = norm, l.post_attention_layernorm = norm, l.q_norm = head_norm, l.k_norm = head_norm;
      l.input_layernorm_eps = l.q_norm_eps = l.k_norm_eps = l.post_attention_layernorm_eps = 1e-6f;
      l.num_heads = kHeads, l.num_kv_heads = kKvHeads, l.head_dim = kHeadDim;
      l.q_proj = w(kQHidden, kHidden), l.k_proj = w(kKvHidden, kHidden), l.v_proj = w(kKvHidden, kHidden);
      l.o_proj = w(kHidden, kQHidden), l.gate_proj = w(kFfn, kHidden), l.up_proj = w(kFfn, kHidden);
      l.down_proj = w(kHidden, kFfn);
      out.layers.push_back(std::move(l));
    }
    out.head = w(kVocab, kHidden);
    return out;
  }();
  return m;
}

// TQ6 codes and scales: 28 bytes per 32 values.
double weight_bytes(std::uint64_t layers) {
  const double layer = double(kQHidden * kHidden + 2 * kKvHidden * kHidden + kHidden * kQHidden +
                              2 * kFfn * kHidden + kHidden * kFfn);
  return (double(layers) * layer + double(kVocab * kHidden)) / 32.0 * 28.0;
}

double read_bandwidth(unsigned workers) {
  static std::map<unsigned, double> measured;
  auto [it, fresh] = measured.try_emplace(workers, 0.0);
  if (fresh) it->second = zov_bench::measure_read_bandwidth(workers);
  return it->second;
}

struct WorkerCount {
  unsigned saved = platform::metal::WorkerPool::instance().worker_count();
  explicit WorkerCount(unsigned n) { platform::metal::set_worker_count(n); }
  ~WorkerCount() { platform::metal::set_worker_count(saved); }
};

// Goals of the issue at 8 and 15 threads: one row, 16 rows.
double goal(std::uint64_t rows, unsigned workers) {
  if (rows == 1) return workers <= 8 ? 93.9 : 107.8;
  return workers <= 8 ? 278.0 : 402.0;
}

MetalBufferHandle table(const std::vector<float>& v) { return buffer_of(v); }

void DecoderPass(benchmark::State& state) {
  const std::uint64_t rows = static_cast<std::uint64_t>(state.range(0)), cached = static_cast<std::uint64_t>(state.range(1));
  const bool fast = state.range(2) != 0;
  const unsigned workers = state.range(3) != 0 ? static_cast<unsigned>(state.range(3)) : std::thread::hardware_concurrency();
  const std::uint64_t layer_count = static_cast<std::uint64_t>(state.range(4));
  WorkerCount wc(workers);
  tq::features::set_fast_metal_flavours(fast, fast);
  Model& m = model();
  text::StreamingKvCache cache(kLayers);
  ok(cache.reserve_metal_decode(kKvHeads, kHeadDim, kCapacity));
  for (std::uint64_t l = 0; l < kLayers; ++l) cache.valid_lens[l] = cached;
  const auto [qcos, qsin] = m.rotary.forward_range_f32(cached, cached + rows);
  const auto [ccos, csin] = m.rotary.forward_range_f32(0, cached + rows);
  const text::StrictMetalRopeBuffers rope{table(qcos), table(qsin), table(ccos), table(csin)};
  std::vector<std::int32_t> ids(rows);
  for (std::uint64_t i = 0; i < rows; ++i) ids[i] = static_cast<std::int32_t>((i * 7919 + 13) % kVocab);
  const MetalBufferHandle norm_out = buffer_of(std::vector<float>(rows * kHidden, 0.0f));
  const MetalBufferHandle mask_buffer = buffer_of(std::vector<float>(rows * (cached + rows), 0.0f));
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> visible = {{0, cached + rows}};
  const vorel_config::SessionConfig config = vorel_config::SessionConfig::defaults();
  const tq::Tq1sPrefillStackInput input{tq::Tq1sPrefillStackInput::Rows{{m.head.get(), ids}}};
  const text::StrictMetalFinalProjectionRequest projection{norm_out, m.final_norm, m.head.get(), rows - 1, 1e-6f};
  zov_bench::Timing timing;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    cache.write_offset_override = cached;
    std::optional<text::StrictMetalMaskPlan> mask;
    if (rows > 1) {
      auto plan = ok(tq::prepare_range_attention_mask_buffer(mask_buffer, cached, cached + rows, visible, cached + rows));
      mask = text::StrictMetalMaskPlan{{tq::Tq1sStrictMetalMask::RangeMask{std::move(plan)}}, rows, cached + rows};
    }
    const auto out = ok(text::strict_metal_virtual_rope_prefill_stack_from_buffers_metal_only_impl(
        config, kFfn, std::span<const text::TextDecoderLayer>(m.layers).first(layer_count), input, rows, kHidden, cached, cached + rows, mask, rope, cache, m.rotary, {}, projection,
        false));
    benchmark::DoNotOptimize(std::get<text::MetalStrictLogitsOutput>(out).argmax);
    timing.add(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  const double bound = weight_bytes(layer_count) / read_bandwidth(workers);
  state.counters["tok/s"] = double(rows) / timing.best;
  state.counters["mean tok/s"] = double(rows) * double(timing.count) / timing.total;
  state.counters["ms"] = timing.best * 1e3;
  state.counters["bound ms"] = bound * 1e3;
  state.counters["of bound"] = bound / timing.best;
  state.counters["read bw GB/s"] = read_bandwidth(workers) / 1e9;
  state.counters["goal tok/s"] = goal(rows, workers);
  state.counters["of goal"] = double(rows) / timing.best / goal(rows, workers);
  state.counters["workers"] = workers;
  state.counters["load"] = zov_bench::load_average();
  tq::features::set_fast_metal_flavours(true, true);
}

BENCHMARK(DecoderPass)
    ->ArgsProduct({{1}, {64, 1024}, {0, 1}, {8, 0}, {28}})
    ->ArgNames({"rows", "cached", "fast", "workers", "layers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);
BENCHMARK(DecoderPass)
    ->ArgsProduct({{16}, {64}, {0, 1}, {8, 0}, {28}})
    ->ArgNames({"rows", "cached", "fast", "workers", "layers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);
// Where the time goes: the same pass over one layer (the head, staging and one layer).
BENCHMARK(DecoderPass)
    ->ArgsProduct({{1, 16}, {64}, {1}, {8}, {1}})
    ->ArgNames({"rows", "cached", "fast", "workers", "layers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
