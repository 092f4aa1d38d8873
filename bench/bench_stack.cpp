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
// count, and "of bound", that bound over the fastest iteration; "peer tok/s", a widely used CPU
// engine's figure for the same shape in its own 6-bit format on a quiet machine (8 threads, or
// 15 for every worker), and "of peer", the fastest iteration against it. The
// one-layer cases split a pass into its layers and the rest (head, staging, commit and wait).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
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
#include "vorel-metal/src/session/streaming_logits.h"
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
    const MetalBufferHandle norm = buffer_of(ramp(kHidden, 1.0f)), head_norm = buffer_of(ramp(kHeadDim, 1.0f));
    for (std::uint64_t i = 0; i < kLayers; ++i) {
      text::TextDecoderLayer l;
      l.input_layernorm_eps = l.q_norm_eps = l.k_norm_eps = l.post_attention_layernorm_eps = 1e-6f;
      l.num_heads = kHeads, l.num_kv_heads = kKvHeads, l.head_dim = kHeadDim;
      zov_bench::seed_small_text_layer(l, rng, norm, head_norm);
      out.layers.push_back(std::move(l));
    }
    out.head = std::make_shared<const TurboQuantWeightTensor>(zov_bench::tq6_weight(kVocab, kHidden, rng));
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

using zov_bench::WorkerCount;

// Goals of the issue at 8 and 15 threads: one row, 16 rows.
double peer(std::uint64_t rows, std::uint64_t cached, unsigned workers) {
  if (rows == 1 && cached >= 1024) return workers <= 8 ? 75.0 : 94.0;
  if (rows == 1) return workers <= 8 ? 104.2 : 145.1;
  return workers <= 8 ? 312.5 : 496.0;
}

MetalBufferHandle table(const std::vector<float>& v) { return buffer_of(v); }

// The inputs of one pass: R rows over T cached tokens through the first N layers.
struct Pass {
  std::uint64_t rows, cached, layer_count;
  Model& m = model();
  text::StreamingKvCache cache{kLayers};
  std::pair<std::vector<float>, std::vector<float>> q = m.rotary.forward_range_f32(cached, cached + rows);
  std::pair<std::vector<float>, std::vector<float>> c = m.rotary.forward_range_f32(0, cached + rows);
  text::StrictMetalRopeBuffers rope{table(q.first), table(q.second), table(c.first), table(c.second)};
  std::vector<std::int32_t> ids;
  MetalBufferHandle norm_out = buffer_of(std::vector<float>(rows * kHidden, 0.0f));
  MetalBufferHandle mask_buffer = buffer_of(std::vector<float>(rows * (cached + rows), 0.0f));
  vorel_config::SessionConfig config = vorel_config::SessionConfig::defaults();

  Pass(std::uint64_t rows_, std::uint64_t cached_, std::uint64_t layers_) : rows(rows_), cached(cached_), layer_count(layers_) {
    ok(cache.reserve_metal_decode(kKvHeads, kHeadDim, kCapacity));
    for (std::uint64_t l = 0; l < kLayers; ++l) cache.valid_lens[l] = cached;
    for (std::uint64_t i = 0; i < rows; ++i) ids.push_back(static_cast<std::int32_t>((i * 7919 + 13) % kVocab));
  }

  text::MetalStrictLogitsOutput run() {
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> visible = {{0, cached + rows}};
    const tq::Tq1sPrefillStackInput input{tq::Tq1sPrefillStackInput::Rows{{m.head.get(), ids}}};
    const text::StrictMetalFinalProjectionRequest projection{norm_out, m.final_norm, m.head.get(), rows - 1, 1e-6f};
    cache.write_offset_override = cached;
    std::optional<text::StrictMetalMaskPlan> mask;
    if (rows > 1) {
      auto plan = ok(tq::prepare_range_attention_mask_buffer(mask_buffer, cached, cached + rows, visible, cached + rows));
      mask = text::StrictMetalMaskPlan{{tq::Tq1sStrictMetalMask::RangeMask{std::move(plan)}}, rows, cached + rows};
    }
    auto out = ok(text::strict_metal_virtual_rope_prefill_stack_from_buffers_metal_only_impl(
        config, kFfn, std::span<const text::TextDecoderLayer>(m.layers).first(layer_count), input, rows, kHidden, cached,
        cached + rows, mask, rope, cache, m.rotary, {}, projection, false));
    benchmark::DoNotOptimize(std::get<text::MetalStrictLogitsOutput>(out).argmax);
    return std::get<text::MetalStrictLogitsOutput>(std::move(out));
  }
};

void DecoderPass(benchmark::State& state) {
  const std::uint64_t rows = static_cast<std::uint64_t>(state.range(0)), cached = static_cast<std::uint64_t>(state.range(1));
  const bool fast = state.range(2) != 0;
  const unsigned workers = state.range(3) != 0 ? static_cast<unsigned>(state.range(3)) : std::thread::hardware_concurrency();
  const std::uint64_t layer_count = static_cast<std::uint64_t>(state.range(4));
  WorkerCount wc(workers);
  tq::features::set_fast_metal_flavours(fast, fast);
  Pass pass(rows, cached, layer_count);
  zov_bench::Timing timing;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    pass.run();
    timing.add(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  const double bound = weight_bytes(layer_count) / read_bandwidth(workers);
  state.counters["tok/s"] = double(rows) / timing.best;
  state.counters["mean tok/s"] = double(rows) * double(timing.count) / timing.total;
  state.counters["ms"] = timing.best * 1e3;
  state.counters["bound ms"] = bound * 1e3;
  state.counters["of bound"] = bound / timing.best;
  state.counters["read bw GB/s"] = read_bandwidth(workers) / 1e9;
  state.counters["peer tok/s"] = peer(rows, cached, workers);
  state.counters["of peer"] = double(rows) / timing.best / peer(rows, cached, workers);
  state.counters["workers"] = workers;
  state.counters["load"] = zov_bench::load_average();
  tq::features::set_fast_metal_flavours(true, true);
}

// Where a pass's time goes, from the device's execution intervals: per kernel, the calls per pass,
// milliseconds per pass, share of the pass and the median microseconds of one call; per pass, the
// host's encoding until the commit, the executor's run (dispatches and what lies between them) and
// the return after it; then the same by stage, the weight-reading stages also in GB/s and against
// the read bandwidth of the same worker count. Printed as tables; the counters carry the totals.
std::uint64_t steady_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// The observer runs on the executor between dispatches, so its own time is counted ("profiler's
// own time"): the pass it sees is that much longer than an unobserved one.
struct Intervals {
  std::mutex mutex;
  std::vector<platform::metal::ExecutionInterval> seen;
  std::vector<std::string> names;  // blit and command buffer labels (kernel names are static)
  std::uint64_t self_ns = 0;
  static void observe(void* context, const platform::metal::ExecutionInterval& interval) {
    const std::uint64_t t0 = steady_ns();
    auto& self = *static_cast<Intervals*>(context);
    std::lock_guard lock(self.mutex);
    self.seen.push_back(interval);
    if (interval.kind == platform::metal::ExecutionInterval::Kind::kDispatch) {
      self.names.emplace_back();
    } else {
      self.names.emplace_back(interval.name);
    }
    self.self_ns += steady_ns() - t0;
  }
  const char* name(std::size_t i) const {
    return seen[i].kind == platform::metal::ExecutionInterval::Kind::kDispatch ? seen[i].name : names[i].c_str();
  }
};

// The stage of a dispatch: the layers' projections, the LM head, the activation quantisers, cached
// attention, the argmax, or the rest.
enum class Stage { kProjections, kLmHead, kQuantisers, kAttention, kArgmax, kOther, kCount };
const char* const kStageNames[] = {"projections of the 28 layers", "LM head", "activation quantisers",
                                   "cached attention", "argmax", "other kernels (norms, KV store, adds, gather)"};
Stage stage_of(const std::string& kernel, std::uint64_t threadgroups) {
  const bool head_grid = threadgroups == kVocab / 8 || threadgroups == kVocab;
  if (kernel.find("tile_wide_argmax") != std::string::npos || (kernel.rfind("tq6_1s_", 0) == 0 && head_grid))
    return Stage::kLmHead;
  if (kernel.find("argmax") != std::string::npos) return Stage::kArgmax;
  if (kernel.rfind("tq6_", 0) == 0 && kernel.find("quantize") != std::string::npos) return Stage::kQuantisers;
  if (kernel.find("attention") != std::string::npos) return Stage::kAttention;
  if (kernel.rfind("tq6_1s_", 0) == 0 && kernel.find("rows") == std::string::npos) return Stage::kProjections;
  return Stage::kOther;
}

void PassProfile(benchmark::State& state) {
  const std::uint64_t rows = static_cast<std::uint64_t>(state.range(0)), cached = static_cast<std::uint64_t>(state.range(1));
  const bool fast = state.range(2) != 0;
  const unsigned workers = static_cast<unsigned>(state.range(3));
  WorkerCount wc(workers);
  tq::features::set_fast_metal_flavours(fast, fast);
  Pass pass(rows, cached, kLayers);
  for (int i = 0; i < 2; ++i) pass.run();  // warm: scratch, pipelines, pages
  Intervals intervals;
  intervals.seen.reserve(4096), intervals.names.reserve(4096);
  struct Kernel {
    std::uint64_t calls = 0, ns = 0, max_chunks = 0, min_chunks = ~0ull;
    std::vector<double> each_us;
  };
  std::map<std::string, Kernel> kernels;
  double stage_ns[static_cast<int>(Stage::kCount)] = {};
  double observer = 0, wall = 0, encode = 0, executor = 0, dispatched = 0, after = 0, starved = 0, handover = 0, best_wall = 1e30,
         best_encode = 1e30;
  std::uint64_t passes = 0, dispatches = 0, buffers = 0;
  for (auto _ : state) {
    intervals.seen.clear(), intervals.names.clear(), intervals.self_ns = 0;
    platform::metal::set_execution_observer(&Intervals::observe, &intervals);
    const std::uint64_t t0 = steady_ns();
    pass.run();
    const std::uint64_t t1 = steady_ns();
    platform::metal::set_execution_observer(nullptr, nullptr);
    std::lock_guard lock(intervals.mutex);
    std::uint64_t first_commit = 0, last_end = 0, buffer_end = 0;
    for (std::size_t i = 0; i < intervals.seen.size(); ++i) {
      const auto& v = intervals.seen[i];
      if (v.kind == platform::metal::ExecutionInterval::Kind::kCommandBuffer) {
        if (first_commit == 0) first_commit = v.committed_ns;
        // The executor between the pass's command buffers: handing over, or waiting for the next commit.
        if (buffer_end != 0 && v.begin_ns > buffer_end) {
          const std::uint64_t ready = std::clamp(v.committed_ns, buffer_end, v.begin_ns);
          starved += double(ready - buffer_end), handover += double(v.begin_ns - ready);
        }
        buffer_end = v.end_ns;
        last_end = std::max(last_end, v.end_ns);
        executor += double(v.end_ns - v.begin_ns);
        ++buffers;
        continue;
      }
      // A kernel dispatched over grids of several sizes (the projections) gets a row per size.
      const bool blit = v.kind == platform::metal::ExecutionInterval::Kind::kBlit;
      const std::string name = blit ? std::string("(blit) ") + intervals.name(i)
                                    : std::string(intervals.name(i)) + "` " + std::to_string(v.threadgroups);
      Kernel& k = kernels[name];
      ++k.calls, k.ns += v.end_ns - v.begin_ns;
      k.max_chunks = std::max(k.max_chunks, v.chunks), k.min_chunks = std::min(k.min_chunks, v.chunks);
      k.each_us.push_back(double(v.end_ns - v.begin_ns) / 1e3);
      stage_ns[static_cast<int>(blit ? Stage::kOther : stage_of(intervals.name(i), v.threadgroups))] +=
          double(v.end_ns - v.begin_ns);
      dispatched += double(v.end_ns - v.begin_ns);
      ++dispatches;
    }
    observer += double(intervals.self_ns);
    wall += double(t1 - t0), encode += double(first_commit - t0), after += double(t1 - last_end);
    best_wall = std::min(best_wall, double(t1 - t0)), best_encode = std::min(best_encode, double(first_commit - t0));
    ++passes;
  }
  const double n = double(passes);
  std::printf("\nPassProfile rows=%llu cached=%llu fast=%d workers=%u: %.2f ms per pass (best %.2f), load %.1f, "
              "read bw %.1f GB/s\n",
              static_cast<unsigned long long>(rows), static_cast<unsigned long long>(cached), int(fast), workers,
              wall / n / 1e6, best_wall / 1e6, zov_bench::load_average(), read_bandwidth(workers) / 1e9);
  std::printf("| kernel and its threadgroups | calls per pass | ms per pass | share | median us per call | best us per call | chunks (min-max) |\n"
              "|---|---|---|---|---|---|---|\n");
  std::vector<std::pair<std::string, Kernel*>> order;
  for (auto& [name, k] : kernels) order.emplace_back(name, &k);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second->ns > b.second->ns; });
  for (auto& [name, k] : order) {
    std::nth_element(k->each_us.begin(), k->each_us.begin() + k->each_us.size() / 2, k->each_us.end());
    const double median = k->each_us[k->each_us.size() / 2];
    std::printf("| `%s | %.0f | %.3f | %.3f | %.1f | %.1f | %llu-%llu |\n", name.c_str(), double(k->calls) / n,
                double(k->ns) / n / 1e6, double(k->ns) / wall, median,
                *std::min_element(k->each_us.begin(), k->each_us.end()),
                static_cast<unsigned long long>(k->min_chunks),
                static_cast<unsigned long long>(k->max_chunks));
  }
  std::printf("| host encoding until the first commit | | %.3f | %.3f | | | |\n", encode / n / 1e6, encode / wall);
  std::printf("| executor between dispatches | | %.3f | %.3f | | | |\n", (executor - dispatched) / n / 1e6,
              (executor - dispatched) / wall);
  std::printf("| executor waiting for the next command buffer's commit | | %.3f | %.3f | | | |\n", starved / n / 1e6,
              starved / wall);
  std::printf("| executor between committed command buffers | | %.3f | %.3f | | | |\n", handover / n / 1e6,
              handover / wall);
  std::printf("| after the executor (wake, commit, return) | | %.3f | %.3f | | | |\n", after / n / 1e6, after / wall);
  std::printf("| profiler's own time (in the executor's gaps) | | %.3f | %.3f | | | |\n", observer / n / 1e6,
              observer / wall);
  std::printf("dispatches per pass %.0f, command buffers per pass %.0f\n", double(dispatches) / n, double(buffers) / n);
  // By stage; the weight-reading stages also as GB/s and against the read bandwidth.
  const double layer_bytes = weight_bytes(kLayers) - weight_bytes(0), head_bytes = weight_bytes(0);
  std::printf("| stage | ms per pass | share | GB/s | of read bw |\n|---|---|---|---|---|\n");
  for (int i = 0; i < static_cast<int>(Stage::kCount); ++i) {
    const double ms = stage_ns[i] / n / 1e6;
    const double bytes = i == int(Stage::kProjections) ? layer_bytes : i == int(Stage::kLmHead) ? head_bytes : 0;
    if (bytes > 0)
      std::printf("| %s | %.3f | %.3f | %.1f | %.2f |\n", kStageNames[i], ms, stage_ns[i] / wall, bytes / ms / 1e6,
                  bytes / ms / 1e-3 / read_bandwidth(workers));
    else
      std::printf("| %s | %.3f | %.3f | | |\n", kStageNames[i], ms, stage_ns[i] / wall);
  }
  std::printf("| host encoding until the first commit (best pass %.3f) | %.3f | %.3f | | |\n", best_encode / 1e6,
              encode / n / 1e6, encode / wall);
  std::printf("| outside the dispatches (executor gaps, wake, return) | %.3f | %.3f | | |\n",
              (executor - dispatched + starved + handover + after) / n / 1e6, (executor - dispatched + starved + handover + after) / wall);
  state.counters["ms"] = wall / n / 1e6;
  state.counters["best ms"] = best_wall / 1e6;
  state.counters["encode ms"] = encode / n / 1e6;
  state.counters["best encode ms"] = best_encode / 1e6;
  state.counters["executor ms"] = executor / n / 1e6;
  state.counters["dispatch ms"] = dispatched / n / 1e6;
  state.counters["dispatches"] = double(dispatches) / n;
  state.counters["command buffers"] = double(buffers) / n;
  state.counters["starved ms"] = starved / n / 1e6;
  state.counters["profiler ms"] = observer / n / 1e6;
  state.counters["handover ms"] = handover / n / 1e6;
  state.counters["read bw GB/s"] = read_bandwidth(workers) / 1e9;
  state.counters["workers"] = workers;
  state.counters["load"] = zov_bench::load_average();
  tq::features::set_fast_metal_flavours(true, true);
}
BENCHMARK(PassProfile)
    ->ArgsProduct({{1}, {64, 1024}, {1, 0}, {8, 15}})
    ->ArgNames({"rows", "cached", "fast", "workers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);
// The 16-row pass (a draft verification), both builds, 8 and 15 workers.
BENCHMARK(PassProfile)
    ->ArgsProduct({{16}, {64}, {1, 0}, {8, 15}})
    ->ArgNames({"rows", "cached", "fast", "workers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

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

// The session's token choice on the row of a one-row pass, against that pass measured here: the
// masked argmax on the GPU (the pass's own argmax among `banned` banned ids, so its first path
// declines) and the host scan (DEBUG_FORCE_HOST_LOGITS_ARGMAX on: the row read and scanned).
// Counters: "choice ms" and "pass ms" (fastest iterations), "of pass" (their ratio) and "goal" 0.03.
void TokenChoice(benchmark::State& state) {
  const bool host_scan = state.range(0) != 0;
  const std::uint64_t banned_count = static_cast<std::uint64_t>(state.range(1));
  const bool fast = state.range(2) != 0;
  const unsigned workers = static_cast<unsigned>(state.range(3));
  WorkerCount wc(workers);
  tq::features::set_fast_metal_flavours(fast, fast);
  Pass pass(1, 64, kLayers);
  zov_bench::Timing pass_timing;
  for (int i = 0; i < 6; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    pass.run();
    if (i > 0) pass_timing.add(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  text::MetalStrictLogitsOutput out = pass.run();
  const vorel_metal::session::StreamingLogits logits{
      text::HostLogits{{}, std::move(out.argmax), 1, out.row_len, std::move(out.logits), 0}};
  std::vector<std::uint32_t> banned = {static_cast<std::uint32_t>(logits.logits.argmax->front())};
  for (std::uint64_t i = 1; i < banned_count; ++i) banned.push_back(static_cast<std::uint32_t>((i * 7919 + 5) % kVocab));
  const std::uint8_t saved = tq::features::DEBUG_FORCE_HOST_LOGITS_ARGMAX.load();
  tq::features::DEBUG_FORCE_HOST_LOGITS_ARGMAX.store(host_scan ? 1 : 0);
  zov_bench::Timing timing;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ok(logits.argmax_with_no_repeat_and_extra_banned({}, {}, 0, nullptr, banned)));
    timing.add(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  tq::features::DEBUG_FORCE_HOST_LOGITS_ARGMAX.store(saved);
  state.counters["choice ms"] = timing.best * 1e3;
  state.counters["mean choice ms"] = timing.total / double(timing.count) * 1e3;
  state.counters["pass ms"] = pass_timing.best * 1e3;
  state.counters["of pass"] = timing.best / pass_timing.best;
  state.counters["goal"] = 0.03;
  state.counters["workers"] = workers;
  state.counters["load"] = zov_bench::load_average();
  tq::features::set_fast_metal_flavours(true, true);
}
BENCHMARK(TokenChoice)
    ->ArgsProduct({{0, 1}, {1, 8, 40}, {1}, {8}})
    ->ArgNames({"host_scan", "banned", "fast", "workers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
