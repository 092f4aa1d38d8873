// The streaming pulse encode on the layer-sized tiny tower (32 mel bins, d_model 64, chunks of 100
// frames, 13 rows per chunk) against the full encode of the same window over one fixed mel stream:
// the output-cache path bit for bit (growing, sliding by whole chunks and inside chunks), the
// per-layer K/V path bit for bit on its first pulse and, with lookahead 0, on every pulse of a
// growing window, within a stated tolerance with lookahead; whole-chunk slides moving rows and
// the ring head; fallbacks, require-flag errors and the validation errors; the flux skip; identical
// bytes for 1, 3 and 15 workers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vorel-metal/src/audio_metal/encoder/encoder.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/tests/audio_pulse_support.h"

namespace vorel_metal::audio_metal::test {
namespace {

namespace enc = audio_metal::encoder;
using enc::AudioEncoderPulseStats;
using enc::AudioEncoderRuntimeConfig;
using enc::EncodedAudioFeatures;
using enc::MetalBackedAudioEncoder;
using vorel_core::Result;

constexpr std::uint64_t kMel = 32, kChunk = 100, kP = 13, kOut = 128, kStream = 1000;
// One attention window of eight chunks (per-layer path) or of one chunk (output-cache path).
constexpr std::uint64_t kWideWindow = 800, kChunkWindow = 100;

MetalBackedAudioEncoder& model_encoder() { return tiny_tower_encoder(); }

// A fixed stream of kStream frames, mel-major.
const std::vector<float>& stream() {
  static const std::vector<float> values = [] {
    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> v(kMel * kStream);
    for (float& x : v) x = normal(rng);
    return v;
  }();
  return values;
}

// Frames [start, start + frames) of `values` (kStream frames per bin), mel-major.
std::vector<float> window_of(const std::vector<float>& values, std::uint64_t start, std::uint64_t frames) {
  std::vector<float> w(kMel * frames);
  for (std::uint64_t m = 0; m < kMel; ++m)
    std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(m * kStream + start), frames,
                w.begin() + static_cast<std::ptrdiff_t>(m * frames));
  return w;
}

std::unique_ptr<MetalBackedAudioEncoder> runtime(std::uint64_t n_window_infer, std::uint64_t capacity,
                                                 const AudioEncoderRuntimeConfig& config) {
  std::unique_ptr<MetalBackedAudioEncoder> r(static_cast<MetalBackedAudioEncoder*>(model_encoder().fork_runtime().release()));
  r->set_n_window_infer(n_window_infer);
  ok(r->reserve_runtime_buffers_for_window(capacity));
  r->set_runtime_config(config);
  return r;
}

AudioEncoderRuntimeConfig lookahead(std::uint64_t frames, std::uint64_t tail = 0, bool require = true) {
  AudioEncoderRuntimeConfig c;
  c.lookahead_mel_frames = frames;
  c.recompute_tail_tokens = tail;
  c.kv_cache_require = require;
  return c;
}

std::vector<float> host(const EncodedAudioFeatures& f) { return ok(f.as_host_f32_vec()); }

// Full encodes on a runtime of their own, so that no pulse cache is involved.
struct Reference {
  std::unique_ptr<MetalBackedAudioEncoder> r;
  Reference(std::uint64_t n_window_infer, const AudioEncoderRuntimeConfig& config)
      : r(runtime(n_window_infer, kStream, config)) {}
  std::vector<float> encode(std::uint64_t start, std::uint64_t frames, const std::vector<float>& values = stream()) {
    const std::vector<float> w = window_of(values, start, frames);
    return host(ok(r->encode_log_mel_features(w, kMel, frames)));
  }
};

struct Pulse {
  std::uint64_t start, frames;
};
// A window of at most `capacity` frames ending `step` frames further each pulse.
std::vector<Pulse> pulses(std::uint64_t step, std::uint64_t capacity, std::uint64_t end_limit = kStream) {
  std::vector<Pulse> out;
  for (std::uint64_t end = step; end <= end_limit; end += step) {
    const std::uint64_t start = end > capacity ? end - capacity : 0;
    out.push_back({start, end - start});
  }
  return out;
}

std::vector<float> encode_pulse(MetalBackedAudioEncoder& r, Pulse p, const std::vector<float>& values = stream()) {
  const std::vector<float> w = window_of(values, p.start, p.frames);
  return host(ok(r.encode_pulse(w, kMel, p.frames, p.start)));
}

double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  double m = 0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(double(a[i]) - b[i]));
  return m;
}
double rms(const std::vector<float>& a) {
  double s = 0;
  for (float x : a) s += double(x) * x;
  return std::sqrt(s / std::max<std::size_t>(a.size(), 1));
}

TEST(AudioPulseEncode, OutputCachePathEqualsTheFullEncode) {
  FlavourScope det(kFlavours[0]);
  AudioEncoderRuntimeConfig config;
  config.kv_cache_require = true;
  auto r = runtime(kChunkWindow, 400, config);
  Reference ref(kChunkWindow, config);
  std::optional<std::uint64_t> previous_buffer;
  // Growing by 24 frames, then sliding inside chunks; each chunk's rows depend on that chunk alone,
  // so a window starting inside chunk c shows the rows of the aligned window from its token offset.
  for (const Pulse& p : pulses(24, 400)) {
    SCOPED_TRACE(fmt::format("start {} frames {}", p.start, p.frames));
    const std::vector<float> w = window_of(stream(), p.start, p.frames);
    const EncodedAudioFeatures f = ok(r->encode_pulse(w, kMel, p.frames, p.start));
    const AudioEncoderPulseStats stats = *r->take_last_pulse_stats();
    EXPECT_FALSE(stats.layer_kv_path);
    EXPECT_EQ(stats.tokens_per_window, kP);
    EXPECT_EQ(stats.n_queries, f.rows());
    const std::uint64_t aligned = p.start / kChunk * kChunk;
    const std::vector<float> full = ref.encode(aligned, p.start + p.frames - aligned);
    const std::uint64_t skipped = full.size() / kOut - f.rows();
    ASSERT_EQ(host(f), std::vector<float>(full.begin() + static_cast<std::ptrdiff_t>(skipped * kOut), full.end()));
    // Consecutive pulses alternate between the two window buffers.
    const auto* buffer = f.metal_bf16()->buffer.buffer();
    if (previous_buffer) {
      EXPECT_NE(reinterpret_cast<std::uint64_t>(buffer), *previous_buffer);
    }
    previous_buffer = reinterpret_cast<std::uint64_t>(buffer);
  }
  // A window of cached chunks only runs no stack: the gather copies the cached rows.
  EXPECT_EQ(encode_pulse(*r, {600, 400}), ref.encode(600, 400));
  const std::uint64_t forwards = r->stack().workspace_for_testing()->forward_calls.load();
  EXPECT_EQ(encode_pulse(*r, {600, 400}), ref.encode(600, 400));
  EXPECT_EQ(r->stack().workspace_for_testing()->forward_calls.load(), forwards);
  // A chunk whose values changed is recomputed: the same window over a changed stream.
  std::vector<float> changed = stream();
  for (std::uint64_t m = 0; m < kMel; ++m) changed[m * kStream + 850] += 1.0f;
  EXPECT_EQ(encode_pulse(*r, {600, 400}, changed), ref.encode(600, 400, changed));
  EXPECT_NE(encode_pulse(*r, {600, 400}), encode_pulse(*r, {600, 400}, changed));
}

TEST(AudioPulseEncode, PerLayerPathFirstPulseAndEveryGrowingPulseWithoutLookahead) {
  FlavourScope det(kFlavours[0]);
  // The first pulse with lookahead equals the full encode.
  {
    auto r = runtime(kWideWindow, kWideWindow, lookahead(256));
    Reference ref(kWideWindow, lookahead(256));
    EXPECT_EQ(encode_pulse(*r, {0, 240}), ref.encode(0, 240));
    EXPECT_TRUE(r->take_last_pulse_stats()->layer_kv_path);
  }
  // Without lookahead a frozen row never sees a later one: every pulse equals the full encode. One
  // recompute-tail row covers the last conv row, whose receptive field may reach past the window.
  for (std::uint64_t step : {24u, 48u, 35u}) {
    SCOPED_TRACE(step);
    auto r = runtime(kWideWindow, kWideWindow, lookahead(0, 1));
    Reference ref(kWideWindow, lookahead(0, 1));
    std::uint64_t frozen = 0;
    for (const Pulse& p : pulses(step, kWideWindow, kWideWindow)) {
      SCOPED_TRACE(p.frames);
      ASSERT_EQ(encode_pulse(*r, p), ref.encode(p.start, p.frames));
      const AudioEncoderPulseStats s = *r->take_last_pulse_stats();
      EXPECT_TRUE(s.layer_kv_path);
      EXPECT_EQ(s.recompute_start, frozen);
      EXPECT_EQ(s.n_queries, s.total_tokens - frozen);
      frozen = s.stable_end;
    }
  }
}

// The fast build takes the same path; its kernels may round differently between the row counts of
// a pulse and of a full encode, so rows are compared within 2% of the output RMS.
TEST(AudioPulseEncode, FastBuildStaysNearTheFullEncode) {
  FlavourScope fast(kFlavours[1]);
  for (const bool per_layer : {true, false}) {
    SCOPED_TRACE(per_layer ? "per-layer" : "output cache");
    const AudioEncoderRuntimeConfig config = per_layer ? lookahead(0, 1) : AudioEncoderRuntimeConfig{};
    const std::uint64_t infer = per_layer ? kWideWindow : kChunkWindow;
    auto r = runtime(infer, kWideWindow, config);
    Reference ref(infer, config);
    for (const Pulse& p : pulses(48, kWideWindow, kWideWindow)) {
      const std::vector<float> got = encode_pulse(*r, p), want = ref.encode(p.start, p.frames);
      ASSERT_EQ(got.size(), want.size());
      EXPECT_LT(max_abs_diff(got, want), 0.02 * rms(want)) << p.frames;
      EXPECT_EQ(r->take_last_pulse_stats()->layer_kv_path, per_layer);
    }
  }
}

TEST(AudioPulseEncode, PerLayerPathWithLookaheadStaysNearTheFullEncode) {
  FlavourScope det(kFlavours[0]);
  // The service's pulse of 480 ms with 256 frames (34 rows) of lookahead and no recompute tail.
  // A frozen row saw, one layer up, the keys of its lookahead rows before later audio changed them;
  // on this two-layer tower with random weights that drift stays below 0.75 of the output RMS in
  // any value (0.56 measured) and 0.05 of it on average (0.023), and the rows recomputed this pulse
  // within 0.06 of it (0.032).
  auto r = runtime(kWideWindow, kWideWindow, lookahead(256));
  Reference ref(kWideWindow, lookahead(256));
  double worst = 0, worst_mean = 0, worst_recent = 0;
  for (const Pulse& p : pulses(48, kWideWindow, kWideWindow)) {
    const std::vector<float> got = encode_pulse(*r, p), want = ref.encode(p.start, p.frames);
    ASSERT_EQ(got.size(), want.size());
    const double scale = rms(want);
    const std::size_t recent = r->take_last_pulse_stats()->recompute_start * kOut;
    double sum = 0;
    for (std::size_t i = 0; i < got.size(); ++i) sum += std::fabs(double(got[i]) - want[i]);
    worst = std::max(worst, max_abs_diff(got, want) / scale);
    worst_mean = std::max(worst_mean, sum / double(got.size()) / scale);
    worst_recent = std::max(worst_recent, max_abs_diff({got.begin() + recent, got.end()},
                                                       {want.begin() + recent, want.end()}) / scale);
  }
  EXPECT_LT(worst, 0.75);
  EXPECT_LT(worst_mean, 0.05);
  EXPECT_LT(worst_recent, 0.06);
  EXPECT_GT(worst, 0.0);  // frozen rows really were reused
}

TEST(AudioPulseEncode, WholeChunkSlidesMoveRowsAndTheRingHead) {
  FlavourScope det(kFlavours[0]);
  for (std::uint64_t k : {1u, 2u}) {
    SCOPED_TRACE(k);
    auto r = runtime(kWideWindow, 400, lookahead(0, 1));
    std::vector<float> previous;
    std::uint64_t head = 0;
    for (const Pulse& p : pulses(k * kChunk, 400)) {
      const std::vector<float> rows = encode_pulse(*r, p);
      const AudioEncoderPulseStats s = *r->take_last_pulse_stats();
      const std::uint64_t ring_head = r->stack().workspace_for_testing()->kv_head;
      if (p.start > 0) {
        EXPECT_EQ(s.shifted_tokens, k * kP);
        EXPECT_EQ(s.valid_after_shift, s.valid_before - k * kP);
        EXPECT_EQ(ring_head, (head + k * kP) % r->stack().workspace_for_testing()->capacity_frames);
        // Rows kept from the previous window are that window's rows k chunks on.
        const std::size_t kept = s.recompute_start * kOut;
        ASSERT_GE(previous.size(), kept + k * kP * kOut);
        EXPECT_TRUE(std::equal(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(kept),
                               previous.begin() + static_cast<std::ptrdiff_t>(k * kP * kOut)));
      } else {
        EXPECT_EQ(s.shifted_tokens, 0u);
      }
      head = ring_head;
      previous = rows;
    }
  }
}

// The per-layer path's figures over a sequence that exercises its conv counters: a window ending on
// a chunk boundary (no tail record), an unchanged window without lookahead or tail (nothing to
// recompute), a tail computed from its first row, then one whose selection ends inside cached rows.
TEST(AudioPulseEncode, PerLayerFiguresOfTheConvCacheAndTheRecomputeRange) {
  FlavourScope det(kFlavours[0]);
  struct Step {
    std::uint64_t lookahead_frames;
    Pulse pulse;
    // recompute_start, n_queries, full_chunks, full_cache_hits, tail_cached, tail_stable, tail_fresh
    std::uint64_t want[7];
  };
  const Step steps[] = {
      {0, {0, 100}, {0, 13, 1, 0, 0, 0, 0}},
      {0, {0, 100}, {13, 0, 0, 0, 0, 0, 0}},
      {0, {0, 124}, {13, 3, 0, 0, 0, 3, 3}},
      {8, {0, 124}, {14, 2, 0, 0, 3, 3, 0}},
      {8, {0, 136}, {14, 4, 0, 0, 3, 4, 3}},
      {8, {0, 200}, {16, 10, 1, 0, 0, 0, 0}},
  };
  auto r = runtime(kWideWindow, 400, lookahead(0));
  buffers::take_audio_encoder_trace_lines();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.pulse.frames);
    AudioEncoderRuntimeConfig config = lookahead(step.lookahead_frames);
    config.timing_enabled = true;
    r->set_runtime_config(config);
    encode_pulse(*r, step.pulse);
    // The recompute line, and the conv line when the stack ran.
    const std::vector<std::string> lines = buffers::take_audio_encoder_trace_lines();
    ASSERT_EQ(lines.size(), step.want[1] > 0 ? 2u : 1u);
    EXPECT_EQ(lines[0].rfind(fmt::format("[audio-metal pulse-layer-kv] frames={} total_tokens=", step.pulse.frames), 0),
              0u)
        << lines[0];
    if (lines.size() == 2) {
      EXPECT_NE(lines[1].find(fmt::format("tail_fresh_rows={} query_rows={}", step.want[6], step.want[1])),
                std::string::npos)
          << lines[1];
    }
    const AudioEncoderPulseStats s = *r->take_last_pulse_stats();
    const std::uint64_t got[7] = {s.recompute_start,  s.n_queries,        s.full_chunks,    s.full_cache_hits,
                                  s.tail_cached_rows, s.tail_stable_rows, s.tail_fresh_rows};
    EXPECT_EQ(std::vector<std::uint64_t>(got, got + 7), std::vector<std::uint64_t>(step.want, step.want + 7));
    EXPECT_TRUE(s.layer_kv_path);
  }
  model::tq1s_metal::features::AUDIO_TIMING_ENABLED.store(0);
}

// The conv rows the per-layer path keeps per chunk slot, against the stem over whole chunks of the
// values each pulse saw (the stem itself is checked against the f64 reference in the conv stem
// tests): the growing tail computes only the rows its new frames change and a completed chunk keeps
// the rows its tail cached, so every kept row must still be the whole chunk's. Pulse lengths that
// do not divide the chunk, sliding windows, and frames that change after their rows were cached.
TEST(AudioPulseEncode, KeptConvRowsAreTheRowsOfTheWholeChunk) {
  constexpr std::uint64_t kChunks = kStream / kChunk, kD = 64;
  const auto& stem = model_encoder().shared().conv_stem;
  const auto stem_ws = ok(conv_stem::AudioMetalConvStemWorkspace::create(stem, kChunks, kChunk));
  // Each chunk's rows from the stem over all chunks at once, chunk-major bin-major input.
  const auto whole_chunk_rows = [&](const std::vector<float>& values) {
    std::vector<float> input(kChunks * kMel * kChunk);
    for (std::uint64_t c = 0; c < kChunks; ++c)
      for (std::uint64_t m = 0; m < kMel; ++m)
        std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(m * kStream + c * kChunk), kChunk,
                    input.begin() + static_cast<std::ptrdiff_t>((c * kMel + m) * kChunk));
    return read_bf16(ok(stem.forward_with_workspace(bf16_buffer(input), kChunks, kChunk, stem_ws)), kChunks * kP * kD);
  };
  // The stream as pulses see it: frames 120..129 change from the pulse ending at 180 on, frames
  // 310..319 as well from the one ending at 360 on, each after the tail rows reading them were cached.
  std::vector<float> streams[3] = {stream(), stream(), stream()};
  for (std::uint64_t m = 0; m < kMel; ++m) {
    for (std::uint64_t t : {120u, 125u, 129u}) streams[1][m * kStream + t] = streams[2][m * kStream + t] += 0.5f;
    for (std::uint64_t t : {310u, 319u}) streams[2][m * kStream + t] += 0.5f;
  }
  const auto stage_at = [](std::uint64_t end) { return end < 180 ? 0 : end < 360 ? 1 : 2; };

  for (const Flavour fl : kFlavours) {
    FlavourScope scope(fl);
    std::vector<float> wants[3];
    for (int i = 0; i < 3; ++i) wants[i] = whole_chunk_rows(streams[i]);
    const auto run = [&](std::uint64_t step) {
      std::vector<std::byte> all;
      auto r = runtime(kWideWindow, 400, lookahead(256));
      std::uint64_t checked = 0;
      for (const Pulse& p : pulses(step, 400)) {
        SCOPED_TRACE(fmt::format("{} step {} start {} frames {}", fl.name(), step, p.start, p.frames));
        const int stage = stage_at(p.start + p.frames);
        encode_pulse(*r, p, streams[stage]);
        const std::vector<float>& want = wants[stage];
        const auto& ws = *r->encode_workspace().value;
        const auto& st = *r->pulse_state().value;
        const std::vector<float> cache = read_bf16(ws.pulse_conv_cache, st.slots * kP * kD);
        for (std::uint64_t slot = 0; slot < st.slots; ++slot) {
          const enc::PulseCacheEntry& e = st.conv_entries[slot];
          // Slots the window still reads: the chunk ends after the window start.
          if (e.valid == 0 || (e.chunk + 1) * kChunk <= p.start) continue;
          const auto got = cache.begin() + static_cast<std::ptrdiff_t>(slot * kP * kD);
          const std::vector<float> rows(got, got + static_cast<std::ptrdiff_t>(e.tokens * kD));
          const auto from = want.begin() + static_cast<std::ptrdiff_t>(e.chunk * kP * kD);
          const std::vector<float> expected(from, from + static_cast<std::ptrdiff_t>(e.tokens * kD));
          if (fl.fast)
            EXPECT_LT(max_abs_diff(rows, expected), 0.02 * rms(expected)) << "chunk " << e.chunk;
          else
            EXPECT_EQ(rows, expected) << "chunk " << e.chunk;
          checked += e.tokens;
        }
        const auto* b = reinterpret_cast<const std::byte*>(cache.data());
        all.insert(all.end(), b, b + cache.size() * sizeof(float));
      }
      EXPECT_GT(checked, 0u);
      return all;
    };
    for (const std::uint64_t step : {24u, 35u, 48u}) {
      if (fl.fast)
        run(step);
      else
        expect_same_bytes_for_worker_counts([&] { return run(step); });
    }
  }
}

TEST(AudioPulseEncode, FallbacksAndRequireErrors) {
  FlavourScope det(kFlavours[0]);
  struct Case {
    const char* name;
    std::uint64_t n_window_infer, capacity;
    std::optional<std::uint64_t> lookahead_frames;
    std::vector<Pulse> before;  // pulses that set the state up
    Pulse pulse;
    std::string require_error;
  };
  const Case cases[] = {
      {"per-layer without lookahead", kWideWindow, 400, {}, {}, {0, 240},
       "debug_audio_encoder_kv_cache_require: per-layer K/V cache needs a finite frozen prefix (lookahead mode), but "
       "no lookahead_mel_frames is configured"},
      {"per-layer window above the attention window", 200, 400, 256, {}, {0, 400},
       "debug_audio_encoder_kv_cache_require: per-layer K/V cache fell back because total_tokens=52 exceeds "
       "tokens_per_window=26"},
      {"per-layer restart inside a chunk", kWideWindow, 400, 256, {{200, 200}}, {150, 200},
       "debug_audio_encoder_kv_cache_require: per-layer K/V recompute reached uncached leading partial chunk 1 "
       "(frame_offset=50, frame_count=50, recompute_start=0, total_tokens=26)"},
      {"per-layer window without rows", kWideWindow, 400, 256, {}, {0, 2},
       "debug_audio_encoder_kv_cache_require: pulse cache fell back before per-layer K/V path (frames=2, "
       "tokens_per_window=104, tokens_per_chunk=13, n_window_infer=800, chunk_size=100)"},
      {"output cache over an empty plan", kChunkWindow, 400, {}, {}, {0, 2},
       "debug_audio_encoder_kv_cache_require: pulse output cache fell back because plan is empty or leading cache is "
       "missing (frames=2)"},
      {"output cache starting inside an uncached chunk", kChunkWindow, 400, {}, {}, {150, 200},
       "debug_audio_encoder_kv_cache_require: pulse output cache fell back because plan is empty or leading cache is "
       "missing (frames=200)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioEncoderRuntimeConfig config;
    config.lookahead_mel_frames = c.lookahead_frames;
    for (bool require : {false, true}) {
      config.kv_cache_require = require;
      auto r = runtime(c.n_window_infer, c.capacity, config);
      for (const Pulse& p : c.before) encode_pulse(*r, p);
      const std::vector<float> w = window_of(stream(), c.pulse.start, c.pulse.frames);
      auto got = r->encode_pulse(w, kMel, c.pulse.frames, c.pulse.start);
      if (require) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().what(), c.require_error);
        continue;
      }
      auto full = r->encode_log_mel_features(w, kMel, c.pulse.frames);
      ASSERT_EQ(got.has_value(), full.has_value());
      if (got) {
        EXPECT_EQ(host(*got), host(*full));
      } else {
        EXPECT_EQ(got.error().what(), full.error().what());
      }
    }
  }
  model::tq1s_metal::features::AUDIO_ENCODER_KV_CACHE_REQUIRE.store(0);
  // The per-layer fallback's figures.
  auto r = runtime(200, 400, lookahead(256, 0, false));
  encode_pulse(*r, {0, 400});
  AudioEncoderPulseStats want;
  want.window_chunks = 4;
  want.total_tokens = want.n_queries = 52;
  want.tokens_per_window = 26;
  EXPECT_EQ(*r->take_last_pulse_stats(), want);
}

TEST(AudioPulseEncode, ValidationErrors) {
  auto r = runtime(kWideWindow, 400, lookahead(256, 0, false));
  const std::vector<float> w = window_of(stream(), 0, 200);
  const auto error = [](const Result<EncodedAudioFeatures>& got) { return got ? std::string() : got.error().what(); };
  EXPECT_EQ(error(r->encode_pulse(w, kMel + 1, 150, 0)), "audio metal encoder: mel has 33 mel bins, encoder expects 32");
  EXPECT_EQ(r->pulse_state().value->total_tokens, 20u);  // the plan was rebuilt first
  EXPECT_EQ(error(r->encode_pulse(w, kMel, 199, 0)),
            "audio metal encoder: mel values length 6400 does not match shape 32x199");
  EXPECT_EQ(error(r->encode_pulse(w, kMel, 401, 0)),
            "audio metal encode workspace capacity 400 mel frames is smaller than requested 401");
  EXPECT_EQ(error(r->encode_pulse({}, kMel, 0, 0)), "audio metal pulse plan needs a non-empty window");
  auto unreserved = model_encoder().fork_runtime();
  EXPECT_EQ(error(unreserved->encode_pulse(w, kMel, 200, 0)),
            "audio metal encode workspace was not reserved before pulse encode");
}

TEST(AudioPulseEncode, FluxSkipOnlyHandsOnRowsOfThisWindow) {
  FlavourScope det(kFlavours[0]);
  AudioEncoderRuntimeConfig config = lookahead(24, 0, false);
  auto plain = runtime(kWideWindow, kWideWindow, config);
  config.flux_skip_threshold = 0.5f;
  auto r = runtime(kWideWindow, kWideWindow, config);
  // A flat stream: every lookahead region of 24 frames is the same.
  const std::vector<float> flat(kMel * kStream, 0.25f);
  const struct {
    Pulse pulse;
    bool skip;
  } steps[] = {
      {{0, 48}, false},   // no snapshot yet
      {{0, 72}, false},   // the window grew: its new rows must be computed
      {{0, 72}, true},    // the same window: its rows as they stand
      {{24, 72}, false},  // the start moved
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.pulse.start + step.pulse.frames);
    EXPECT_EQ(encode_pulse(*r, step.pulse, flat), encode_pulse(*plain, step.pulse, flat));
    EXPECT_EQ(r->take_last_pulse_stats()->flux_skip, step.skip);
  }
}

// With audio/text overlap on, pulses are committed without waiting and each signals the
// audio-to-text event once (its last copy). Back to back, without a wait between them, they give
// the bytes of waited pulses: each pulse first waits for the previous one's work, whose buffers it
// rewrites.
TEST(AudioPulseEncode, OverlapQueuePulsesBackToBackGiveTheWaitedRows) {
  FlavourScope det(kFlavours[0]);
  for (const bool per_layer : {true, false}) {
    SCOPED_TRACE(per_layer ? "per-layer" : "output cache");
    const AudioEncoderRuntimeConfig config = per_layer ? lookahead(256, 2) : AudioEncoderRuntimeConfig{};
    const std::uint64_t infer = per_layer ? kWideWindow : kChunkWindow;
    const std::vector<Pulse> sequence = pulses(48, 400, 700);
    std::vector<float> waited;
    {
      auto r = runtime(infer, 400, config);
      for (const Pulse& p : sequence) waited = encode_pulse(*r, p);
    }
    model::tq1s_metal::test::SwitchGuard overlap(model::tq1s_metal::features::AUDIO_TEXT_QUEUE_OVERLAP_ENABLED, 1);
    auto& text = model::tq1s_metal::test::the_runtime();
    auto r = runtime(infer, 400, config);
    std::optional<EncodedAudioFeatures> last;
    for (const Pulse& p : sequence) {
      const std::uint64_t signalled = text.audio_text_last_signalled().load();
      const std::vector<float> w = window_of(stream(), p.start, p.frames);
      last = ok(r->encode_pulse(w, kMel, p.frames, p.start));
      EXPECT_EQ(text.audio_text_last_signalled().load(), signalled + 1) << p.start + p.frames;
    }
    for (auto& cb : model::tq1s_metal::buffers::take_pending_async_audio_command_buffers()) cb->wait_until_completed();
    EXPECT_EQ(host(*last), waited);
  }
}

// A window that is not a whole number of chunks counts its rows from its own frame 0 (480 frames:
// 4 chunks and 80 frames, 62 rows), while a pulse plan counts on the absolute chunk grid, where a
// window starting inside a chunk has one row more (63). Sliding by 24 frames, every pulse of both
// paths fits the workspace; the output-cache path still equals the chunk-aligned full encode.
TEST(AudioPulseEncode, SlidingWindowsOfPartChunksFitTheWorkspace) {
  FlavourScope det(kFlavours[0]);
  constexpr std::uint64_t kWindow = 480;
  for (const bool per_layer : {true, false}) {
    SCOPED_TRACE(per_layer ? "per-layer" : "output cache");
    AudioEncoderRuntimeConfig config = per_layer ? lookahead(0, 1) : AudioEncoderRuntimeConfig{};
    config.kv_cache_require = true;
    const std::uint64_t infer = per_layer ? kWideWindow : kChunkWindow;
    auto r = runtime(infer, kWindow, config);
    Reference ref(infer, config);
    std::uint64_t most_rows = 0;
    for (const Pulse& p : pulses(24, kWindow)) {
      SCOPED_TRACE(fmt::format("start {} frames {}", p.start, p.frames));
      const std::vector<float> w = window_of(stream(), p.start, p.frames);
      const Result<EncodedAudioFeatures> f = r->encode_pulse(w, kMel, p.frames, p.start);
      ASSERT_TRUE(f.has_value()) << f.error().what();
      EXPECT_EQ(r->take_last_pulse_stats()->layer_kv_path, per_layer);
      most_rows = std::max(most_rows, f->rows());
      if (per_layer) continue;
      const std::uint64_t aligned = p.start / kChunk * kChunk;
      const std::vector<float> full = ref.encode(aligned, p.start + p.frames - aligned);
      const std::uint64_t skipped = full.size() / kOut - f->rows();
      ASSERT_EQ(host(*f), std::vector<float>(full.begin() + static_cast<std::ptrdiff_t>(skipped * kOut), full.end()));
    }
    EXPECT_EQ(most_rows, 63u);
  }
}

// Both cached paths keep rows in the one pulse output cache (window rows or chunk slots), computed
// under the attention window of their pulse: a changed n_window_infer recomputes them in either
// direction, so every pulse equals the full encode under its own window.
TEST(AudioPulseEncode, AChangedWindowRecomputesTheCachedRows) {
  FlavourScope det(kFlavours[0]);
  AudioEncoderRuntimeConfig chunk_config;
  chunk_config.kv_cache_require = true;
  const AudioEncoderRuntimeConfig wide_config = lookahead(0, 1);
  auto r = runtime(kWideWindow, 400, wide_config);
  Reference chunk_ref(kChunkWindow, chunk_config), wide_ref(kWideWindow, wide_config);
  for (const bool layer_kv : {true, false, true, false}) {
    // Per-layer: freezes window rows; output cache: fills the chunk slots over them, then finds the
    // frozen prefix overwritten, then slots that claim rows they no longer hold.
    SCOPED_TRACE(layer_kv);
    r->set_n_window_infer(layer_kv ? kWideWindow : kChunkWindow);
    r->set_runtime_config(layer_kv ? wide_config : chunk_config);
    EXPECT_EQ(encode_pulse(*r, {0, 400}), (layer_kv ? wide_ref : chunk_ref).encode(0, 400));
    EXPECT_EQ(r->take_last_pulse_stats()->layer_kv_path, layer_kv);
  }
}

TEST(AudioPulseEncode, SameBytesForAnyWorkerCount) {
  FlavourScope det(kFlavours[0]);
  expect_same_bytes_for_worker_counts([] {
    std::vector<std::byte> all;
    auto r = runtime(kWideWindow, 400, lookahead(256, 2));
    for (const Pulse& p : pulses(48, 400, 700)) {
      const std::vector<float> rows = encode_pulse(*r, p);
      const auto* b = reinterpret_cast<const std::byte*>(rows.data());
      all.insert(all.end(), b, b + rows.size() * sizeof(float));
    }
    return all;
  });
}

// With audio/text overlap on, the full encode and both pulse paths return features over command
// buffers committed without a wait. Every host read of such features (read back, temporal merge,
// decimation, the host join, the similarity dump) and of a join on the audio queue waits for the
// work that writes them: read at once, or while that work runs, they give what a waited encode gives.
TEST(AudioOverlapReadback, HostReadsOfReturnedFeaturesWaitForTheirWork) {
  FlavourScope det(kFlavours[0]);
  constexpr std::uint64_t kFrames = 800;
  zov_bundle_writer::TempDir dir;
  using Bytes = std::vector<std::byte>;
  const auto bytes_of = [](const std::vector<float>& v) {
    const auto b = std::as_bytes(std::span(v));
    return Bytes(b.begin(), b.end());
  };
  const struct {
    const char* name;
    std::function<Bytes(const EncodedAudioFeatures&)> read;
  } readers[] = {
      {"read back", [&](const EncodedAudioFeatures& f) { return bytes_of(host(f)); }},
      {"temporal merge", [&](const EncodedAudioFeatures& f) { return bytes_of(host(ok(f.temporal_merge(0.0f)))); }},
      {"decimation", [&](const EncodedAudioFeatures& f) { return bytes_of(host(ok(f.decimate_stride(3)))); }},
      {"host join",
       [&](const EncodedAudioFeatures& f) {
         enc::EncodedAudioConcatScratch scratch;
         const std::vector<EncodedAudioFeatures> parts = {
             f, ok(EncodedAudioFeatures::from_host_f32(1, kOut, std::vector<float>(kOut, 0.5f)))};
         return bytes_of(host(ok(scratch.concat_rows(parts))));
       }},
      {"device join",
       [&](const EncodedAudioFeatures& f) {
         enc::EncodedAudioConcatScratch scratch;
         const std::vector<EncodedAudioFeatures> parts = {f, f};
         return bytes_of(host(ok(scratch.concat_rows(parts))));
       }},
      {"similarity dump",
       [&](const EncodedAudioFeatures& f) {
         const auto path = dir.path() / "sim.tsv";
         std::filesystem::remove(path);
         ok(enc::dump_pairwise_similarities_to_tsv(f, 0, path));
         std::ifstream in(path, std::ios::binary);
         const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
         const auto b = std::as_bytes(std::span(text));
         return Bytes(b.begin(), b.end());
       }},
  };
  const struct {
    const char* name;
    std::uint64_t n_window_infer;
    AudioEncoderRuntimeConfig config;
    bool pulse;
  } sources[] = {
      {"full encode", kWideWindow, {}, false},
      {"per-layer pulse", kWideWindow, lookahead(256), true},
      {"output-cache pulse", kChunkWindow, {}, true},
  };
  const std::vector<float> w = window_of(stream(), 0, kFrames);
  for (const auto& source : sources) {
    SCOPED_TRACE(source.name);
    const auto encode = [&](MetalBackedAudioEncoder& r) {
      return ok(source.pulse ? r.encode_pulse(w, kMel, kFrames, 0) : r.encode_log_mel_features(w, kMel, kFrames));
    };
    auto waited_runtime = runtime(source.n_window_infer, kFrames, source.config);
    const EncodedAudioFeatures waited = encode(*waited_runtime);
    for (const auto& reader : readers) {
      const Bytes want = reader.read(waited);
      // At once, an unwaited read sees rows not yet written; once the encode's last command buffer
      // runs, it races that command buffer's writes (the tsan build reports it).
      for (const bool at_once : {true, false}) {
        SCOPED_TRACE(fmt::format("{}, {}", reader.name, at_once ? "at once" : "while the last work runs"));
        model::tq1s_metal::test::SwitchGuard overlap(model::tq1s_metal::features::AUDIO_TEXT_QUEUE_OVERLAP_ENABLED, 1);
        auto r = runtime(source.n_window_infer, kFrames, source.config);
        const EncodedAudioFeatures f = encode(*r);
        const auto pending = model::tq1s_metal::buffers::take_pending_async_audio_command_buffers();
        ASSERT_FALSE(pending.empty());
        if (!at_once) pending.back()->wait_until_scheduled();
        EXPECT_TRUE(reader.read(f) == want);
        for (const auto& cb : pending) cb->wait_until_completed();
        ok(enc::wait_for_earlier_audio_work());  // a join's blit
      }
    }
  }
}

}  // namespace
}  // namespace vorel_metal::audio_metal::test
