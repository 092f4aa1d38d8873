// The streaming audio cache: the recompute-tail table; the refusals; on the layer-sized tower with
// espeak-ng speech through a call-counting wrapper of the real encoder, the records of the edge
// cases, every encoder input against a plain whole-stream computation (both normalisations), each
// window encoded once, frozen windows unchanged by a loud burst and by later pulses, a shorter
// stream starting over and identical bytes for 1, 3 and 15 workers; with a stand-in encoder, the
// releases that keep memory and the join to the window over a long stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/metal/src/worker_pool.h"
#include "vorel-core/src/log.h"
#include "vorel-core/tests/reference_runner.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/session/audio_cache.h"
#include "vorel-metal/tests/audio_pulse_support.h"
#include "vorel-metal/tests/gpu_support.h"
#include "vorel-metal/tests/stand_in_encoder.h"

namespace vorel_metal::session {
namespace {

using model::tq1s_metal::test::LineSink;
using model::tq1s_metal::test::ok;
using model::tq1s_metal::test::SwitchGuard;
using vorel_core::mel::LogMelNormalization;
namespace features = model::tq1s_metal::features;
namespace enc = audio_metal::encoder;

constexpr std::uint64_t kMels = 32, kHop = 160, kPulse = 7680;  // 480 ms
constexpr std::uint64_t kWindow = 200;                          // mel frames: two chunks, 26 rows
constexpr std::uint64_t kWindowSamples = kWindow * kHop;
constexpr std::uint64_t kVisible = 1000;                        // every row stays visible

const MelExtractor& extractor() {
  static const MelExtractor mel(400, 160, kMels, 16000);
  return mel;
}

// About nine seconds: speech, a short pause, speech again.
const std::vector<float>& speech() {
  static const std::vector<float> samples = [] {
    const zov_test::ScratchDir dir("audio-cache-speech");
    std::vector<float> s =
        zov_test::speech_samples(dir, "en", "The quick brown fox jumps over the lazy dog, twice. Then it rests.");
    std::vector<float> more = zov_test::speech_samples(dir, "de", "Zwei Boxkaempfer jagen Eva quer durch Sylt.");
    s.resize(s.size() + 4000, 0.0f);
    s.insert(s.end(), more.begin(), more.end());
    return s;
  }();
  return samples;
}

struct Call {
  bool pulse = false;
  std::uint64_t frames = 0, start = 0;
  std::vector<float> values;
};

// Forwards to the real encoder and records every encode.
class CountingEncoder final : public enc::AudioTowerEncoder {
 public:
  explicit CountingEncoder(std::unique_ptr<enc::AudioTowerEncoder> inner) : inner_(std::move(inner)) {}
  std::vector<Call> calls;

  std::unique_ptr<AudioTowerEncoder> fork_runtime() const override { return inner_->fork_runtime(); }
  Result<EncodedAudioFeatures> encode_log_mel_features(std::span<const float> v, std::uint64_t n_mels,
                                                       std::uint64_t n_frames) override {
    calls.push_back({false, n_frames, 0, {v.begin(), v.end()}});
    return inner_->encode_log_mel_features(v, n_mels, n_frames);
  }
  Result<EncodedAudioFeatures> encode_pulse(std::span<const float> v, std::uint64_t n_mels, std::uint64_t n_frames,
                                            std::uint64_t start) override {
    calls.push_back({true, n_frames, start, {v.begin(), v.end()}});
    return inner_->encode_pulse(v, n_mels, n_frames, start);
  }
  std::uint64_t n_window() const override { return inner_->n_window(); }
  std::uint64_t n_window_infer() const override { return inner_->n_window_infer(); }
  std::uint64_t encoded_tokens_for_mel_frames(std::uint64_t f) const override {
    return inner_->encoded_tokens_for_mel_frames(f);
  }
  void set_n_window_infer(std::uint64_t f) override { inner_->set_n_window_infer(f); }
  Result<void> reserve_runtime_buffers_for_window(std::uint64_t f) override {
    return inner_->reserve_runtime_buffers_for_window(f);
  }
  void set_runtime_config(enc::AudioEncoderRuntimeConfig c) override { inner_->set_runtime_config(std::move(c)); }
  std::optional<enc::AudioEncoderPulseStats> take_last_pulse_stats() override { return inner_->take_last_pulse_stats(); }
  void load_shed_audio_kv() override { inner_->load_shed_audio_kv(); }

 private:
  std::unique_ptr<enc::AudioTowerEncoder> inner_;
};

// A fresh runtime of the layer-sized tower with the service's lookahead, behind the counter.
std::unique_ptr<CountingEncoder> tower() {
  auto e = std::make_unique<CountingEncoder>(audio_metal::test::tiny_tower_encoder().fork_runtime());
  e->set_n_window_infer(kWindow);
  ok(e->reserve_runtime_buffers_for_window(2 * kWindow));  // room for the full-prefix encode too
  enc::AudioEncoderRuntimeConfig config;
  config.lookahead_mel_frames = 256;
  config.kv_cache_enabled = true;
  e->set_runtime_config(config);
  return e;
}

std::vector<std::uint16_t> bytes_of(const EncodedAudioFeatures& f) {
  const enc::MetalBf16* m = f.metal_bf16();
  EXPECT_NE(m, nullptr);
  return m ? ok(m->buffer.read_bf16_vec(m->offset, f.rows() * f.cols())) : std::vector<std::uint16_t>{};
}

// What the encoder must receive at the call for the prefix of `end` samples, by a plain computation
// over the whole prefix's spectrogram: each newly complete window (normalised with the maximum of
// this prefix under global max), then the tail.
std::vector<Call> expected_calls(const std::vector<float>& samples, std::uint64_t end, std::uint64_t windows_before,
                                 bool cache, const LogMelNormalization& mode) {
  vorel_core::mel::LogMel mel = ok(extractor().extract_log_mel(std::span(samples).first(end)));
  const std::uint64_t F = mel.n_frames, C = F / kWindow, T = F - C * kWindow;
  ok(vorel_core::mel::normalize_log_mel_with_mode_in_place(mel.values, kMels, F, mode));
  std::vector<Call> out;
  for (std::uint64_t k = windows_before; k < C; ++k) {
    out.push_back({cache, kWindow, cache ? k * kWindow : 0, slice_log_mel_window(mel.values, kMels, F, k * kWindow, kWindow)});
  }
  const bool fixed = cache && F >= kWindow;
  if (T > 0 && (fixed || audio_metal::test::tiny_tower_encoder().encoded_tokens_for_mel_frames(T) > 0)) {
    const std::uint64_t start = fixed ? F - kWindow : C * kWindow, n = fixed ? kWindow : T;
    out.push_back({cache, n, cache ? start : 0, slice_log_mel_window(mel.values, kMels, F, start, n)});
  }
  return out;
}

void expect_calls(const std::vector<Call>& got, const std::vector<Call>& want, std::uint64_t end) {
  ASSERT_EQ(got.size(), want.size()) << "samples " << end;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].pulse, want[i].pulse) << end << " call " << i;
    EXPECT_EQ(got[i].frames, want[i].frames) << end << " call " << i;
    EXPECT_EQ(got[i].start, want[i].start) << end << " call " << i;
    EXPECT_TRUE(got[i].values == want[i].values) << end << " call " << i;
  }
}

TEST(SessionAudioCacheTables, RecomputeTail) {
  struct Case {
    std::optional<std::uint64_t> tokens, legacy;
    std::optional<float> fraction;
    std::uint64_t window_tokens;
    bool cache;
    std::uint64_t want;
    bool warns;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {7, std::nullopt, 0.5f, 104, true, 7, false},
      {7, 7, std::nullopt, 104, true, 7, false},       // equal knobs: no warning
      {7, 3, std::nullopt, 104, true, 7, true},        // the new name wins
      {std::nullopt, 3, 0.5f, 104, true, 3, false},    // the legacy knob wins over the fraction
      {std::nullopt, std::nullopt, 0.25f, 104, true, 26, false},
      {std::nullopt, std::nullopt, 0.3f, 10, true, 3, false},  // ceil in f32
      {std::nullopt, std::nullopt, 0.0f, 104, true, 0, false},
      {std::nullopt, std::nullopt, -0.5f, 104, true, 0, false},
      {std::nullopt, std::nullopt, std::nanf(""), 104, true, 0, false},
      {std::nullopt, std::nullopt, 0.5f, 0, true, 0, false},  // a window without tokens
      {std::nullopt, std::nullopt, std::nullopt, 104, true, 0, false},
      {5, std::nullopt, std::nullopt, 104, false, 0, true},  // the cache is off
      {0, std::nullopt, std::nullopt, 104, false, 0, false},
  };
  auto sink = std::make_shared<LineSink>();
  vorel_core::log::add_sink(sink);
  std::size_t lines = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(ok(resolved_audio_encoder_cache_recompute_tail_tokens(c.tokens, c.legacy, c.fraction, c.window_tokens,
                                                                      c.cache)),
              c.want);
    const std::size_t now = sink->lines().size();
    EXPECT_EQ(now > lines, c.warns) << c.want;
    lines = now;
  }
  vorel_core::log::remove_sink(sink);
  EXPECT_TRUE(sink->contains("vorel_metal::session|warning|both new and legacy audio encoder cache recompute knobs are "
                             "set; using the new name audio_encoder_cache_recompute_tail_tokens=7 "
                             "audio_encoder_kv_extra_recompute_audio_tokens=3"));
  EXPECT_TRUE(sink->contains("audio encoder cache recompute tail configured while cache is disabled; ignoring "
                             "audio_encoder_cache_recompute_tail_tokens=5"));
  // A fraction whose count is no u64 is a configuration error, not an undefined conversion.
  const auto bad = resolved_audio_encoder_cache_recompute_tail_tokens(std::nullopt, std::nullopt, inf, 104, true);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().what(), "audio_encoder_cache_recompute_tail_fraction gives an out-of-range count: inf");
}

TEST(SessionAudioCache, Refusals) {
  test::StandInEncoder encoder(8);
  const std::vector<float> samples(4000, 0.0f);
  const auto mode = LogMelNormalization::global_max();
  struct Case {
    std::uint64_t end, window_samples;
    bool full;
    std::uint64_t first_sample;
    std::string message;
  };
  const Case cases[] = {
      {0, kWindowSamples, false, 0, "cannot encode an empty audio prefix"},
      {0, kWindowSamples, true, 0, "cannot encode an empty audio prefix"},
      {4001, kWindowSamples, false, 0, "audio prefix end 4001 is outside the samples [0, 4000) passed"},
      {4001, kWindowSamples, true, 0, "audio prefix end 4001 is outside the samples [0, 4000) passed"},
      {4000, 159, false, 0, "encoder window must contain at least one mel frame"},
      {4800, kWindowSamples, false, 1600, "log-mel refresh needs samples from 0, but those before 1600 are released"},
      {4800, kWindowSamples, true, 1600, "full-prefix encode needs the samples before 1600"},
      {1000, kWindowSamples, false, 1600, "audio prefix end 1000 is outside the samples [1600, 5600) passed"},
  };
  for (const Case& c : cases) {
    StreamingAudioCache cache;
    const auto r = cache.encode_prefix(encoder, extractor(), samples, c.end, c.window_samples, true, c.full, mode,
                                       kVisible, c.first_sample);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().what(), c.message);
    EXPECT_EQ(cache.cached_frames(), 0u);
  }
  EXPECT_EQ(encoder.encodes, 0u);
  // Audio shorter than the first convolution has no rows to hand out yet.
  StreamingAudioCache short_cache;
  const auto none =
      short_cache.encode_prefix(encoder, extractor(), samples, kHop, kWindowSamples, true, false, mode, kVisible);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().what(), "audio prefix of 1 mel frames has no encoder rows yet");

  // The required cache refuses a tail encode that bypasses encode_pulse; the windows before it stay.
  SwitchGuard require(features::AUDIO_ENCODER_KV_CACHE_REQUIRE, 1);
  StreamingAudioCache cache;
  const std::vector<float> long_samples(kWindowSamples + 8000, 0.0f);
  const auto r = cache.encode_prefix(encoder, extractor(), long_samples, long_samples.size(), kWindowSamples, false,
                                     false, mode, kVisible);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what(), "debug_audio_encoder_kv_cache_require: streaming tail encode bypassed encode_pulse");
  EXPECT_EQ(cache.frozen_windows(), 1u);
}

// The edge cases' records and encoder calls, each on a fresh cache and runtime.
TEST(SessionAudioCache, EdgeCaseRecords) {
  struct Case {
    const char* name;
    std::uint64_t end;
    bool cache;
    EncodedAudioPrefix want;  // features unused
    std::vector<std::pair<bool, std::pair<std::uint64_t, std::uint64_t>>> calls;  // (pulse, (start, frames))
  };
  const std::uint64_t t50 = audio_metal::test::tiny_tower_encoder().encoded_tokens_for_mel_frames(50);
  const std::uint64_t t48 = audio_metal::test::tiny_tower_encoder().encoded_tokens_for_mel_frames(48);
  const auto record = [](std::uint64_t start, std::uint64_t closed, std::uint64_t tail, std::uint64_t src_start,
                         std::uint64_t src_frames, std::uint64_t frames, std::uint64_t windows, std::uint64_t tail_frames,
                         bool fixed, std::uint64_t tokens) {
    return EncodedAudioPrefix{ok(EncodedAudioFeatures::from_host_f32(0, 1, {})), start, closed, tail, src_start,
                              src_frames, frames, kWindow, windows, tail_frames, fixed, tokens};
  };
  const Case cases[] = {
      // An exact multiple of the window: complete windows only, not fixed-window mode.
      {"multiple", 2 * kWindowSamples, true, record(0, 52, 0, 0, 400, 400, 2, 0, false, 52),
       {{true, {0, 200}}, {true, {200, 200}}}},
      // Less than one window with the cache: the tail from frame 0 through encode_pulse.
      {"short", 48 * kHop, true, record(0, 0, t48, 0, 48, 48, 0, 48, false, t48), {{true, {0, 48}}}},
      // Fixed-window mode: the last whole window is encoded; the record places it in the prefix.
      {"fixed", 250 * kHop, true, record(26 + t50 - 26, 26 + t50 - 26, 26, 50, 200, 250, 1, 50, true, 26 + t50),
       {{true, {0, 200}}, {true, {50, 200}}}},
      // Without the cache: full encodes of the window and of the tail after it.
      {"uncached", 250 * kHop, false, record(0, 26, t50, 0, 250, 250, 1, 50, false, 26 + t50),
       {{false, {0, 200}}, {false, {0, 50}}}},
      // A tail shorter than the first convolution encodes to no row: it is not encoded.
      {"one-frame tail", 201 * kHop, false, record(0, 26, 0, 0, 201, 201, 1, 1, false, 26), {{false, {0, 200}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoder = tower();
    StreamingAudioCache cache;
    const EncodedAudioPrefix p = ok(cache.encode_prefix(*encoder, extractor(), speech(), c.end, kWindowSamples,
                                                        c.cache, false, LogMelNormalization::global_max(), kVisible));
    const EncodedAudioPrefix& w = c.want;
    EXPECT_EQ(p.feature_token_start, w.feature_token_start);
    EXPECT_EQ(p.closed_token_end, w.closed_token_end);
    EXPECT_EQ(p.tail_token_count, w.tail_token_count);
    EXPECT_EQ(p.feature_source_start_mel_hop, w.feature_source_start_mel_hop);
    EXPECT_EQ(p.feature_source_frames, w.feature_source_frames);
    EXPECT_EQ(p.num_mel_frames, w.num_mel_frames);
    EXPECT_EQ(p.frames_per_encoder_window, w.frames_per_encoder_window);
    EXPECT_EQ(p.closed_window_count, w.closed_window_count);
    EXPECT_EQ(p.tail_frames, w.tail_frames);
    EXPECT_EQ(p.fixed_window_mode, w.fixed_window_mode);
    EXPECT_EQ(p.encoded_prefix_tokens, w.encoded_prefix_tokens);
    EXPECT_EQ(p.features.rows(), p.encoded_prefix_tokens - p.feature_token_start);
    ASSERT_EQ(encoder->calls.size(), c.calls.size());
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      EXPECT_EQ(encoder->calls[i].pulse, c.calls[i].first) << i;
      if (c.calls[i].first) {
        EXPECT_EQ(encoder->calls[i].start, c.calls[i].second.first) << i;
      }
      EXPECT_EQ(encoder->calls[i].frames, c.calls[i].second.second) << i;
    }
  }

  // Full-prefix mode: one full encode of the whole prefix, nothing cached.
  auto encoder = tower();
  StreamingAudioCache cache;
  const EncodedAudioPrefix p = ok(cache.encode_prefix(*encoder, extractor(), speech(), 250 * kHop, kWindowSamples,
                                                      true, true, LogMelNormalization::global_max(), kVisible));
  EXPECT_EQ(p.tail_token_count, p.features.rows());
  EXPECT_EQ(p.encoded_prefix_tokens, p.features.rows());
  EXPECT_EQ(p.num_mel_frames + p.closed_token_end + p.closed_window_count + p.frames_per_encoder_window, 0u);
  EXPECT_FALSE(p.fixed_window_mode);
  EXPECT_EQ(cache.cached_frames(), 0u);
  ASSERT_EQ(encoder->calls.size(), 1u);
  EXPECT_EQ(encoder->calls[0].frames, 250u);
}

// Pulse by pulse over the speech, every encoder input equals the plain computation over the whole
// prefix, each complete window is encoded exactly once, and a frozen window's rows stay as they
// were when it froze although the encoder reuses its slots. Passing only the samples from
// first_needed_sample() on (what a session keeps) changes nothing.
TEST(SessionAudioCache, PulsesMatchTheWholeStreamComputation) {
  struct Case {
    LogMelNormalization mode;
    bool cache;
    bool released;
  };
  const Case cases[] = {{LogMelNormalization::global_max(), true, false},
                        {LogMelNormalization::global_max(), false, false},
                        {LogMelNormalization::floating_average(0.02f), true, false},
                        {LogMelNormalization::global_max(), true, true},
                        {LogMelNormalization::floating_average(0.02f), false, true}};
  const std::vector<float>& samples = speech();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode.kind() == LogMelNormalization::Kind::GlobalMax ? "global" : "floating");
    SCOPED_TRACE(c.cache ? "cached" : "uncached");
    SCOPED_TRACE(c.released ? "released" : "whole stream");
    auto encoder = tower();
    StreamingAudioCache cache;
    std::vector<std::vector<std::uint16_t>> frozen;
    std::vector<std::uint64_t> encodes_per_window;
    for (std::uint64_t end = kPulse; end <= samples.size(); end += kPulse) {
      const std::uint64_t before = cache.frozen_windows();
      encoder->calls.clear();
      const std::uint64_t first = c.released ? cache.first_needed_sample() : 0;
      if (c.released && end > kPulse) {
        EXPECT_GT(first, end - 2 * kPulse);
      }
      const EncodedAudioPrefix p = ok(cache.encode_prefix(*encoder, extractor(), std::span(samples).subspan(first), end,
                                                          kWindowSamples, c.cache, false, c.mode, kVisible, first));
      expect_calls(encoder->calls, expected_calls(samples, end, before, c.cache, c.mode), end);
      for (std::uint64_t k = before; k < cache.frozen_windows(); ++k) frozen.push_back(bytes_of(*cache.frozen_window(k)));
      for (std::uint64_t k = 0; k < frozen.size(); ++k) {
        EXPECT_TRUE(bytes_of(*cache.frozen_window(k)) == frozen[k]) << "window " << k << " at " << end;
      }
      EXPECT_EQ(p.closed_window_count, cache.frozen_windows());
    }
    EXPECT_GE(frozen.size(), 3u);
  }
}

// A loud burst after a window froze: that window's input and rows stay, the tail follows the new
// maximum; 20 pulses later the frozen rows are still the same bytes.
TEST(SessionAudioCache, LoudBurstAfterAWindowFroze) {
  std::vector<float> samples(speech().begin(), speech().begin() + 3 * kWindowSamples / 2);
  const std::size_t burst = samples.size();
  for (std::uint64_t i = 0; i < 21 * kPulse; ++i) samples.push_back(0.95f * std::sin(0.2f * static_cast<float>(i)));
  auto encoder = tower();
  StreamingAudioCache cache;
  const auto mode = LogMelNormalization::global_max();
  std::vector<std::uint16_t> window0;
  std::vector<float> window0_input;
  for (std::uint64_t end = kPulse; end <= samples.size(); end += kPulse) {
    const std::uint64_t before = cache.frozen_windows();
    encoder->calls.clear();
    ok(cache.encode_prefix(*encoder, extractor(), samples, end, kWindowSamples, true, false, mode, kVisible));
    expect_calls(encoder->calls, expected_calls(samples, end, before, true, mode), end);
    if (before == 0 && cache.frozen_windows() > 0) {
      ASSERT_LT(end, burst);
      window0 = bytes_of(*cache.frozen_window(0));
      window0_input = encoder->calls.front().values;
    }
  }
  ASSERT_FALSE(window0.empty());
  EXPECT_TRUE(bytes_of(*cache.frozen_window(0)) == window0);
  // The whole stream's maximum now normalises window 0 differently: the frozen input is not that.
  vorel_core::mel::LogMel whole = ok(extractor().extract_log_mel(samples));
  ok(vorel_core::mel::normalize_log_mel_with_mode_in_place(whole.values, kMels, whole.n_frames, mode));
  EXPECT_FALSE(slice_log_mel_window(whole.values, kMels, whole.n_frames, 0, kWindow) == window0_input);
}

TEST(SessionAudioCache, ShorterStreamStartsOver) {
  const std::vector<float>& samples = speech();
  const auto mode = LogMelNormalization::global_max();
  auto encoder = tower();
  StreamingAudioCache cache;
  for (std::uint64_t end = kPulse; end <= 10 * kPulse; end += kPulse) {
    ok(cache.encode_prefix(*encoder, extractor(), samples, end, kWindowSamples, true, false, mode, kVisible));
  }
  ASSERT_EQ(cache.frozen_windows(), 2u);
  encoder->calls.clear();
  const EncodedAudioPrefix p =
      ok(cache.encode_prefix(*encoder, extractor(), samples, 5 * kPulse, kWindowSamples, true, false, mode, kVisible));
  expect_calls(encoder->calls, expected_calls(samples, 5 * kPulse, 0, true, mode), 5 * kPulse);
  EXPECT_EQ(cache.frozen_windows(), 1u);
  EXPECT_EQ(cache.cached_frames(), 240u);
  EXPECT_EQ(cache.cached_samples(), 5 * kPulse);
  EXPECT_EQ(p.closed_window_count, 1u);
}

TEST(SessionAudioCache, IdenticalBytesForAnyWorkerCount) {
  features::set_fast_metal_flavours(false, false);
  std::optional<std::vector<std::vector<std::uint16_t>>> first;
  for (const unsigned workers : {1u, 3u, 15u}) {
    const unsigned saved = platform::metal::WorkerPool::instance().worker_count();
    platform::metal::set_worker_count(workers);
    auto encoder = tower();
    StreamingAudioCache cache;
    std::vector<std::vector<std::uint16_t>> got;
    for (std::uint64_t end = kPulse; end <= 12 * kPulse; end += kPulse) {
      got.push_back(bytes_of(ok(cache.encode_prefix(*encoder, extractor(), speech(), end, kWindowSamples, true, false,
                                                     LogMelNormalization::global_max(), kVisible))
                                 .features));
    }
    platform::metal::set_worker_count(saved);
    if (!first) first = got;
    else EXPECT_TRUE(got == *first) << workers << " workers";
  }
  features::set_fast_metal_flavours(true, true);
}

// Ten minutes of pulses with the stand-in encoder: the mel frames and windows held, and the join,
// follow the window; the rows handed out start where the visible audio starts; the last tail's
// input still equals the plain computation over the whole stream.
TEST(SessionAudioCache, MemoryFollowsTheWindow) {
  constexpr std::uint64_t kPulses = 1250, kLiveTokens = 104;
  std::vector<float> samples(kPulses * kPulse);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = speech()[i % speech().size()] * (1.0f + static_cast<float>(i / (60 * 16000)));  // louder each minute
  }
  for (const bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "cached" : "uncached");
    test::StandInEncoder encoder(128);
    StreamingAudioCache cache;
    const auto mode = LogMelNormalization::global_max();
    std::uint64_t held_at_100 = 0;
    for (std::uint64_t n = 1; n <= kPulses; ++n) {
      const EncodedAudioPrefix p = ok(cache.encode_prefix(encoder, extractor(), samples, n * kPulse, kWindowSamples,
                                                          cached, false, mode, kLiveTokens));
      EXPECT_EQ(p.features.rows(), p.encoded_prefix_tokens - p.feature_token_start);
      if (!p.fixed_window_mode) {
        EXPECT_GE(p.features.rows(), std::min<std::uint64_t>(kLiveTokens, p.encoded_prefix_tokens));
      }
      EXPECT_LE(p.features.rows(), kLiveTokens + 2 * 26);
      EXPECT_LE(cache.cached_frames() - cache.first_held_frame(), 2 * kWindow + 60);
      if (n == 100) held_at_100 = cache.held_bytes();
    }
    EXPECT_EQ(cache.frozen_windows(), kPulses * 48 / kWindow);
    EXPECT_EQ(cache.frozen_window(0), nullptr);
    EXPECT_LE(cache.held_bytes(), held_at_100 + held_at_100 / 2);
  }
  // The last call's encoder input against the plain computation (one whole extraction).
  CountingEncoder counting(std::make_unique<test::StandInEncoder>(128));
  StreamingAudioCache cache;
  const auto mode = LogMelNormalization::global_max();
  for (std::uint64_t n = 1; n < kPulses; ++n) {
    ok(cache.encode_prefix(counting, extractor(), samples, n * kPulse, kWindowSamples, true, false, mode, kLiveTokens));
  }
  const std::uint64_t before = cache.frozen_windows();
  counting.calls.clear();
  ok(cache.encode_prefix(counting, extractor(), samples, samples.size(), kWindowSamples, true, false, mode, kLiveTokens));
  expect_calls(counting.calls, expected_calls(samples, samples.size(), before, true, mode), samples.size());
}

}  // namespace
}  // namespace vorel_metal::session
