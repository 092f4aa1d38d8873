// The per-layer K/V pulse path over a 30 s stream of the tiny tower in 240 ms and 480 ms pulses:
// windows of up to 8 s sliding inside chunks, so the K/V ring head and the conv ring's slots wrap
// many times. Two runtimes reserved for different capacities wrap at different points and must
// return the same bytes every pulse; every pulse recomputes no more than its new rows, the
// lookahead and the rows of the last conv row's growing receptive field.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "vorel-metal/src/audio_metal/encoder/encoder.h"
#include "vorel-metal/tests/audio_pulse_support.h"

namespace vorel_metal::audio_metal::test {
namespace {

namespace enc = audio_metal::encoder;
using enc::MetalBackedAudioEncoder;

constexpr std::uint64_t kMel = 32, kStream = 3000, kWindow = 800, kLookahead = 256;

TEST(AudioPulseStream, ThirtySecondsOfPulsesIndependentOfTheReservedCapacity) {
  FlavourScope det(kFlavours[0]);
  MetalBackedAudioEncoder* model = &tiny_tower_encoder();
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> stream(kMel * kStream);
  for (float& v : stream) v = normal(rng);
  enc::AudioEncoderRuntimeConfig config;
  config.lookahead_mel_frames = kLookahead;
  config.kv_cache_require = true;
  const std::uint64_t lookahead_tokens = (kLookahead * 13 + 99) / 100;
  for (std::uint64_t step : {24u, 48u}) {
    SCOPED_TRACE(step);
    std::unique_ptr<enc::AudioTowerEncoder> a = model->fork_runtime(), b = model->fork_runtime();
    ok(a->reserve_runtime_buffers_for_window(kWindow));
    ok(b->reserve_runtime_buffers_for_window(kWindow + 333));
    a->set_runtime_config(config);
    b->set_runtime_config(config);
    std::uint64_t previous_total = 0, pulses = 0;
    for (std::uint64_t end = step; end <= kStream; end += step, ++pulses) {
      const std::uint64_t start = end > kWindow ? end - kWindow : 0, frames = end - start;
      std::vector<float> w(kMel * frames);
      for (std::uint64_t m = 0; m < kMel; ++m)
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(m * kStream + start), frames,
                    w.begin() + static_cast<std::ptrdiff_t>(m * frames));
      const std::vector<float> rows_a = ok(ok(a->encode_pulse(w, kMel, frames, start)).as_host_f32_vec());
      const auto stats = *a->take_last_pulse_stats();
      const std::vector<float> rows_b = ok(ok(b->encode_pulse(w, kMel, frames, start)).as_host_f32_vec());
      ASSERT_EQ(rows_a, rows_b) << "pulse ending at " << end;
      ASSERT_TRUE(stats.layer_kv_path);
      // New rows, the lookahead before them, and at most one row whose conv input was incomplete.
      const std::uint64_t kept = previous_total - std::min(previous_total, stats.shifted_tokens);
      const std::uint64_t fresh = stats.total_tokens - std::min(stats.total_tokens, kept);
      EXPECT_LE(stats.n_queries, fresh + lookahead_tokens + 1) << "pulse ending at " << end;
      previous_total = stats.total_tokens;
    }
    EXPECT_EQ(pulses, kStream / step);
  }
}

}  // namespace
}  // namespace vorel_metal::audio_metal::test
