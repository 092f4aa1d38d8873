// The pulse gates with a scripted detector: gate sequences (leading silence, the third silent pulse
// after speech, reopening, NaN probabilities and thresholds, pulses under one frame), the Pearson
// correlation against a plain f64 computation, and the mel-similarity skip's entry, hold and exit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "vorel-metal/src/session/pulse_gates.h"
#include "vorel-metal/src/session/voice_detector.h"

namespace vorel_metal::session {
namespace {

constexpr std::size_t kFrame = VoiceDetector::kFrameSamples;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// One pulse: the probabilities its whole frames are scripted to give, and extra samples past them.
struct ScriptedPulse {
  std::vector<float> frames;
  std::size_t remainder = 0;
};

struct Want {
  float max_probability;
  bool silent, gated;
  std::uint64_t silent_pulse_count;
};

// Runs the pulses through the gate; each frame's probability is read from its first sample, so a
// frame the gate did not hand over cannot count.
std::vector<Want> run_gate(const std::vector<ScriptedPulse>& pulses, float threshold) {
  VoiceGateState state;
  std::vector<Want> out;
  for (const ScriptedPulse& p : pulses) {
    std::vector<float> samples(p.frames.size() * kFrame + p.remainder, -1.0f);
    for (std::size_t f = 0; f < p.frames.size(); ++f) samples[f * kFrame] = p.frames[f];
    std::size_t calls = 0;
    const VoiceGateDecision d = voice_gate(samples, threshold,
                                           [&](std::span<const float> frame) {
                                             EXPECT_EQ(frame.size(), kFrame);
                                             ++calls;
                                             return frame[0];
                                           },
                                           state);
    EXPECT_EQ(calls, p.frames.size());
    out.push_back({d.max_probability, d.silent, d.gated, state.silent_pulse_count});
  }
  return out;
}

void expect_gate(const std::vector<Want>& got, const std::vector<Want>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].max_probability, want[i].max_probability) << what << " pulse " << i;
    EXPECT_EQ(got[i].silent, want[i].silent) << what << " pulse " << i;
    EXPECT_EQ(got[i].gated, want[i].gated) << what << " pulse " << i;
    EXPECT_EQ(got[i].silent_pulse_count, want[i].silent_pulse_count) << what << " pulse " << i;
  }
}

TEST(SessionPulseGates, VoiceGateSequences) {
  const ScriptedPulse quiet{{0.1f, 0.2f}}, loud{{0.1f, 0.9f}};
  struct Case {
    const char* what;
    float threshold;
    std::vector<ScriptedPulse> pulses;
    std::vector<Want> want;
  };
  const Case cases[] = {
      {"leading silence gated, speech opens, the third silent pulse after it is gated",
       0.5f,
       {quiet, quiet, loud, quiet, quiet, quiet, quiet, loud, quiet},
       {{0.2f, true, true, 1},
        {0.2f, true, true, 2},
        {0.9f, false, false, 0},
        {0.2f, true, false, 1},
        {0.2f, true, false, 2},
        {0.2f, true, true, 3},
        {0.2f, true, true, 4},
        {0.9f, false, false, 0},
        {0.2f, true, false, 1}}},
      {"a NaN probability never raises the maximum",
       0.5f,
       {{{kNaN, 0.3f}}, {{0.7f, kNaN}}, {{kNaN}}},
       {{0.3f, true, true, 1}, {0.7f, false, false, 0}, {0.0f, true, false, 1}}},
      {"a pulse under one frame scans nothing: silent at 0.5, open at 0",
       0.5f,
       {{{}, kFrame - 1}, loud, {{}, 100}},
       {{0.0f, true, true, 1}, {0.9f, false, false, 0}, {0.0f, true, false, 1}}},
      {"threshold 0: nothing is silent, not even a pulse without a frame", 0.0f, {{{}, 160}, quiet},
       {{0.0f, false, false, 0}, {0.2f, false, false, 0}}},
      {"a NaN threshold never makes a pulse silent", kNaN, {quiet, {{}, 10}},
       {{0.2f, false, false, 0}, {0.0f, false, false, 0}}},
      {"the remainder after whole frames is not scanned", 0.5f, {{{0.2f}, kFrame - 1}},
       {{0.2f, true, true, 1}}},
  };
  for (const Case& c : cases) expect_gate(run_gate(c.pulses, c.threshold), c.want, c.what);
}

TEST(SessionPulseGates, PearsonAgainstF64) {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (const std::size_t n : {2u, 17u, 3200u}) {
    std::vector<float> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) {
      a[i] = normal(rng) - 4.0f;
      b[i] = 0.6f * a[i] + 0.4f * normal(rng);
    }
    double ma = 0, mb = 0;
    for (std::size_t i = 0; i < n; ++i) ma += a[i], mb += b[i];
    ma /= static_cast<double>(n), mb /= static_cast<double>(n);
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < n; ++i) {
      ab += (a[i] - ma) * (b[i] - mb);
      aa += (a[i] - ma) * (a[i] - ma);
      bb += (b[i] - mb) * (b[i] - mb);
    }
    EXPECT_NEAR(pearson_f32(a, b), ab / std::sqrt(aa * bb), 1e-4) << n;
  }
  const std::vector<float> flat(10, 3.0f), ramp = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(pearson_f32(flat, ramp), 0.0f);
  std::vector<float> with_nan = ramp;
  with_nan[3] = kNaN;
  EXPECT_EQ(pearson_f32(with_nan, ramp), 0.0f);
}

TEST(SessionPulseGates, MelSkipEntryHoldExit) {
  const float exit = 0.9f - 0.05f;  // the default exit threshold, in f32
  struct Step {
    std::optional<float> correlation;
    bool frontier_progress;
    bool skip;
  };
  struct Case {
    const char* what;
    std::optional<float> threshold, exit_threshold;
    std::vector<Step> steps;
    std::optional<float> reported_exit;
  };
  const Case cases[] = {
      {"no correlation on the first pulse; progress blocks entry; entered, held above the exit "
       "threshold, left at it",
       0.9f,
       std::nullopt,
       {{std::nullopt, false, false},
        {0.95f, true, false},
        {0.95f, false, true},
        {0.87f, true, true},
        {0.86f, false, true},
        {exit, false, false},
        {0.88f, false, false}},
       exit},
      {"an explicit exit threshold", 0.9f, 0.5f,
       {{0.91f, false, true}, {0.6f, false, true}, {0.5f, false, false}}, 0.5f},
      {"no correlation while active ends the skip", 0.9f, std::nullopt,
       {{0.95f, false, true}, {std::nullopt, false, false}}, exit},
      {"only an exit threshold: reported, never skipping", std::nullopt, 0.2f,
       {{0.99f, false, false}, {0.99f, false, false}}, 0.2f},
      {"the default exit threshold is not below 0", 0.03f, std::nullopt, {{0.5f, false, true}, {0.0f, false, false}},
       0.0f},
      {"no thresholds", std::nullopt, std::nullopt, {{0.99f, false, false}}, std::nullopt},
  };
  for (const Case& c : cases) {
    bool active = false;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      const MelSkipDecision d = mel_skip(st.correlation, c.threshold, c.exit_threshold, active, st.frontier_progress);
      EXPECT_EQ(d.skip, st.skip) << c.what << " step " << i;
      EXPECT_EQ(d.exit_threshold, c.reported_exit) << c.what << " step " << i;
      active = d.skip;
    }
  }
}

}  // namespace
}  // namespace vorel_metal::session
