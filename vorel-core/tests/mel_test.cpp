/*
 * Compares a log-mel extractor with a numpy reference and checks the properties that streaming use
 * relies on. Generators make signals; the shared extractor turns them into a bin-major matrix,
 * values[m * n_frames + t]; a separate step normalises that matrix in place, against either one
 * global maximum or a moving level. The reference tests allow small tolerances, while the split,
 * append, incremental and concurrent tests demand equal floats from repeated extraction. The last
 * tests cover mode names, shape errors, and NaN or infinite input.
 */
#include "vorel-core/src/mel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vorel-core/tests/reference_runner.h"

namespace vorel_core::mel {
namespace {

constexpr std::size_t kMels = 128;

// One instance is shared by the tests; a function-local static is built once even when threads
// call this together. The arguments are a 400-sample transform, a hop of 160, the bin count and
// the sample rate, so a frame comes every 10 ms.
const MelExtractor& extractor() {
  static const MelExtractor e(400, 160, kMels, 16000);
  return e;
}

std::vector<float> tone(std::size_t n, std::initializer_list<std::pair<float, float>> parts) {
  std::vector<float> out(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    for (auto [hz, amp] : parts) out[i] += amp * static_cast<float>(std::sin(2.0 * M_PI * hz * t));
  }
  return out;
}

std::vector<float> chirp(std::size_t n, double f0, double f1) {
  std::vector<float> out(n);
  const double dur = static_cast<double>(n) / 16000.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    // The phase is the integral of a frequency that changes linearly, hence the 2 * dur. For 48000
    // samples from 60 to 7900 Hz, dur is 3 s and the frequency at 1.5 s is 60 + 7840 / 2 = 3980
    // Hz.
    out[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * (f0 * t + (f1 - f0) * t * t / (2.0 * dur))));
  }
  return out;
}

std::vector<float> noise(std::size_t n, unsigned seed, float amp) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-amp, amp);
  std::vector<float> out(n);
  for (float& v : out) v = d(rng);
  return out;
}

// Takes the values by copy because normalisation works in place and the reference comparison
// reuses the raw matrix for further modes. EXPECT is used since ASSERT cannot return from a
// non-void function.
std::vector<float> normalised(std::vector<float> values, std::size_t frames, const LogMelNormalization& mode) {
  EXPECT_TRUE(normalize_log_mel_with_mode_in_place(values, kMels, frames, mode).has_value());
  return values;
}

double max_abs_diff(const std::vector<float>& got, const std::vector<double>& want) {
  EXPECT_EQ(got.size(), want.size());
  double worst = 0.0;
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    worst = std::max(worst, std::abs(static_cast<double>(got[i]) - want[i]));
  }
  return worst;
}

// Extracts each signal and compares with the numpy reference: the normalised values within 2e-4
// (global maximum) and 1e-3 (moving average with alpha 0.02 and 1).
void expect_matches_reference(const std::vector<std::pair<std::string, std::vector<float>>>& signals) {
  zov_test::ScratchDir dir("mel");
  // The alphas appear here as text and again below as the file suffixes .float-0.02 and .float-1,
  // so both spellings must change together. One run of the script handles the signals together.
  std::string args = fmt::format("{} 0.02,1", kMels);
  for (const auto& [name, samples] : signals) {
    zov_test::write_file(dir / name, samples);
    args += fmt::format(" '{}'", (dir / name).string());
  }
  ASSERT_TRUE(zov_test::run_reference("vorel-core/tests/mel_reference.py", args));

  // The window and filters depend on the extractor settings and not on the signal, so the first
  // signal's copies are enough. The list must not be empty.
  const std::string first = signals.front().first;
  const auto window = zov_test::read_file<double>(dir / (first + ".window"));
  const auto filters = zov_test::read_file<double>(dir / (first + ".filters"));
  EXPECT_LT(max_abs_diff(extractor().window(), window), 1e-6);
  EXPECT_LT(max_abs_diff(extractor().mel_filters(), filters), 1e-8);

  for (const auto& [name, samples] : signals) {
    SCOPED_TRACE(name);
    auto mel = extractor().extract_log_mel(samples);
    ASSERT_TRUE(mel.has_value());
    ASSERT_EQ(mel->n_mels, kMels);
    // Rounds up: 24321 samples give (24321 + 159) / 160 = 153 frames.
    ASSERT_EQ(mel->n_frames, (samples.size() + 159) / 160);
    const auto global = zov_test::read_file<double>(dir / (name + ".global"));
    EXPECT_LT(max_abs_diff(normalised(mel->values, mel->n_frames, LogMelNormalization::global_max()), global), 2e-4);
    for (const char* alpha : {"0.02", "1"}) {
      const auto want = zov_test::read_file<double>(dir / (name + ".float-" + alpha));
      const auto mode = LogMelNormalization::floating_average(std::strtof(alpha, nullptr));
      EXPECT_LT(max_abs_diff(normalised(mel->values, mel->n_frames, mode), want), 1e-3) << "alpha " << alpha;
    }
  }
}

TEST(MelExtractor, MatchesReferenceOnSyntheticSignals) {
  expect_matches_reference({
      {"tone440", tone(40000, {{440.0f, 0.5f}})},
      {"tones", tone(24321, {{3000.0f, 0.3f}, {5000.0f, 0.05f}, {150.0f, 0.2f}})},
      {"chirp", chirp(48000, 60.0, 7900.0)},
      {"silence", std::vector<float>(16000, 0.0f)},
      {"noise", noise(32017, 7, 0.1f)},
      {"loud_noise", noise(4000, 8, 1.0f)},
      // Lengths around the edges of the reflection: shorter than the pad, one hop, one frame length.
      {"one", {0.75f}},
      {"short", noise(161, 9, 0.5f)},
      {"frame", noise(400, 10, 0.5f)},
  });
}

// Speech made at test time by espeak-ng, resampled to 16 kHz mono f32 by sox.
TEST(MelExtractor, MatchesReferenceOnSpeech) {
  if (std::system("command -v espeak-ng >/dev/null && command -v sox >/dev/null") != 0) {
    GTEST_SKIP() << "espeak-ng or sox not installed (scripts/setup.sh)";
  }
  zov_test::ScratchDir dir("mel-speech");
  std::vector<std::pair<std::string, std::vector<float>>> signals;
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"en", "The quick brown fox jumps over the lazy dog, twice."},
      {"de", "Zwei Boxkaempfer jagen Eva quer durch Sylt."},
  };
  for (const auto& [voice, text] : texts) {
    auto samples = zov_test::speech_samples(dir, voice, text);
    // Requires more than one second of audio, so speech that came out empty or nearly so fails
    // here instead of passing trivially.
    ASSERT_GT(samples.size(), 16000u);
    signals.emplace_back("speech_" + voice, std::move(samples));
  }
  expect_matches_reference(signals);
}

TEST(MelExtractor, FrameCounts) {
  // The factor turns the natural logarithm into base 10, giving about -10 for 1e-10, the value of
  // a bin without energy. The comparison below is exact, so this float arithmetic has to give the
  // same bits as the extractor's.
  const float silent = std::log(1e-10f) * 0.43429446f;
  struct Case {
    std::size_t samples, frames;
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{160, 1}, Case{161, 2}, Case{400, 3}}) {
    SCOPED_TRACE(c.samples);
    const std::vector<float> zeros(c.samples, 0.0f);
    auto mel = extractor().extract_log_mel(zeros);
    ASSERT_TRUE(mel.has_value());
    EXPECT_EQ(mel->n_mels, kMels);
    EXPECT_EQ(mel->n_frames, c.frames);
    ASSERT_EQ(mel->values.size(), kMels * c.frames);
    for (float v : mel->values) ASSERT_EQ(v, silent);
    // A start frame at or past the end gives no values and first_frame = total_frames.
    for (std::size_t start : {c.frames, c.frames + 5}) {
      auto tail = extractor().extract_log_mel_from_frame(zeros, start);
      ASSERT_TRUE(tail.has_value());
      EXPECT_EQ(tail->first_frame, c.frames);
      EXPECT_EQ(tail->total_frames, c.frames);
      EXPECT_EQ(tail->n_mels, kMels);
      EXPECT_TRUE(tail->values.empty());
    }
  }
}

// Cuts frames [from, to) out of the bin-major matrix and keeps that layout, so pieces of matrices
// with different widths compare directly. Frames [1, 3) of the 2 x 3 matrix a b c d e f give b c e
// f.
std::vector<float> frames_of(const LogMel& mel, std::size_t from, std::size_t to) {
  std::vector<float> out;
  for (std::size_t m = 0; m < mel.n_mels; ++m) {
    for (std::size_t t = from; t < to; ++t) out.push_back(mel.values[m * mel.n_frames + t]);
  }
  return out;
}

TEST(MelExtractor, FromFrameEqualsWholeExtractionAtEverySplit) {
  const auto samples = chirp(4321, 200.0, 6000.0);
  const auto whole = *extractor().extract_log_mel(samples);
  // k runs up to n_frames itself: 4321 samples give 28 frames, and the split at 28 expects an
  // empty tail.
  for (std::size_t k = 0; k <= whole.n_frames; ++k) {
    auto tail = extractor().extract_log_mel_from_frame(samples, k);
    ASSERT_TRUE(tail.has_value());
    ASSERT_EQ(tail->first_frame, k);
    ASSERT_EQ(tail->total_frames, whole.n_frames);
    ASSERT_EQ(tail->values, frames_of(whole, k, whole.n_frames)) << "split " << k;
  }
}

// A frame whose window lies inside the buffer (t * 160 + 200 <= len) keeps its bits when samples
// are appended; frames near the end do not.
TEST(MelExtractor, FramesInsideTheBufferSurviveAppends) {
  const auto all = noise(6000, 11, 0.3f);
  const auto longest = *extractor().extract_log_mel(all);
  for (std::size_t len : {201u, 359u, 360u, 3840u, 5999u}) {
    SCOPED_TRACE(len);
    const auto part = *extractor().extract_log_mel(std::span(all).first(len));
    // len must be at least 200, as the subtraction is unsigned. 359 gives 1 stable frame and 360
    // gives 2, since frame 1 needs 160 + 200 samples.
    const std::size_t stable = (len - 200) / 160 + 1;  // frames t with t * 160 + 200 <= len
    ASSERT_LE(stable, part.n_frames);
    EXPECT_GE(stable + 2, part.n_frames);
    EXPECT_EQ(frames_of(part, 0, stable), frames_of(longest, 0, stable));
  }
  // The last frame of a 3840-sample buffer changes when sample 3840 arrives.
  const auto a = *extractor().extract_log_mel(std::span(all).first(3840));
  const auto b = *extractor().extract_log_mel(std::span(all).first(3841));
  // Frame 23 is centred on 3680 and reaches to 3880, past the end of both buffers, so one more
  // sample changes what its window holds.
  EXPECT_NE(frames_of(a, 23, 24), frames_of(b, 23, 24));
}

// The streaming session's use: re-extract from four frames before the cached end and replace the rest.
TEST(MelExtractor, IncrementalExtractionEqualsWholeExtraction) {
  const auto all = tone(16000, {{700.0f, 0.4f}, {2500.0f, 0.1f}});
  const auto whole = *extractor().extract_log_mel(all);
  for (std::size_t step : {1u, 37u, 160u, 161u, 400u, 3840u}) {
    SCOPED_TRACE(step);
    std::vector<std::vector<float>> cached;  // frame-major cache of columns
    // The last round is clamped to the full length and leaves through the break, so steps that do
    // not divide 16000, such as 37, still finish on the whole signal.
    for (std::size_t len = std::min(step, all.size());; len = std::min(len + step, all.size())) {
      // This is 559 / 160 + 1 = 4 frames. After 3840 samples the cache holds 24, so the next round
      // restarts at frame 20, early enough to replace frame 23, whose window ran past the end.
      const std::size_t back = (400 + 159) / 160 + 1;  // ceil(n_fft / hop) + 1
      const std::size_t start = cached.size() >= back ? cached.size() - back : 0;
      auto got = extractor().extract_log_mel_from_frame(std::span(all).first(len), start);
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(got->first_frame, std::min(start, got->total_frames));
      // The returned matrix holds just the re-extracted frames, so its row width is n and not
      // total_frames.
      const std::size_t n = got->total_frames - got->first_frame;
      // Dropping the old tail before appending makes the cache exactly total_frames long again;
      // without it the stale frames would stay and their replacements would land after them.
      cached.resize(got->first_frame);
      for (std::size_t t = 0; t < n; ++t) {
        std::vector<float> column(kMels);
        for (std::size_t m = 0; m < kMels; ++m) column[m] = got->values[m * n + t];
        cached.push_back(std::move(column));
      }
      if (len == all.size()) break;
    }
    ASSERT_EQ(cached.size(), whole.n_frames);
    for (std::size_t t = 0; t < whole.n_frames; ++t) {
      for (std::size_t m = 0; m < kMels; ++m) {
        ASSERT_EQ(cached[t][m], whole.values[m * whole.n_frames + t]) << "frame " << t << " bin " << m;
      }
    }
  }
}

TEST(MelExtractor, WindowAndFilterbankShape) {
  const auto& w = extractor().window();
  EXPECT_EQ(w[0], 0.0f);
  const auto peak = std::max_element(w.begin(), w.end()) - w.begin();
  EXPECT_TRUE(peak == 199 || peak == 200);
  // Equal middle samples mean a symmetric 400-point window; a periodic one would peak at 200
  // alone.
  EXPECT_EQ(w[199], w[200]);
  EXPECT_DOUBLE_EQ(hz_to_mel(8000.0), 45.245640471924965);
  EXPECT_NEAR(mel_to_hz(hz_to_mel(8000.0)), 8000.0, 1e-9);
  EXPECT_DOUBLE_EQ(hz_to_mel(999.0), 999.0 * 3.0 / 200.0);
}

TEST(MelExtractor, ConcurrentExtractionsShareOnePlan) {
  const auto samples = noise(8000, 12, 0.2f);
  const auto want = extractor().extract_log_mel(samples)->values;
  std::vector<std::thread> threads;
  // Holds int rather than bool: vector<bool> packs neighbours into one word, so threads writing
  // different elements would race.
  std::vector<int> same(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Half the threads also plan and drop extractors of their own meanwhile.
      if (i % 2) MelExtractor other(400, 160, 80, 16000);
      bool ok = true;
      for (int r = 0; r < 4; ++r) ok = ok && extractor().extract_log_mel(samples)->values == want;
      same[i] = ok;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(same[i]) << i;
}

TEST(LogMelNormalization, ModeNames) {
  struct Case {
    const char* name;
    std::optional<float> alpha;
    std::optional<LogMelNormalization> want;  // nullopt: the error below
    const char* error;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The global maximum ignores alpha, even NaN; the floating average defaults to 0.02 and accepts
  // (0, 1]. 1.0000001f is the next float above 1 and is refused. Names match exactly, with no
  // trimming or case folding, and an absent name selects the default while an empty one is an
  // error.
  const std::vector<Case> cases = {
      {nullptr, std::nullopt, LogMelNormalization::global_max(), ""},
      {"global-max", std::nullopt, LogMelNormalization::global_max(), ""},
      {"global_max", 7.0f, LogMelNormalization::global_max(), ""},
      {"global", nan, LogMelNormalization::global_max(), ""},
      {"floating-average", std::nullopt, LogMelNormalization::floating_average(0.02f), ""},
      {"floating_average", 1.0f, LogMelNormalization::floating_average(1.0f), ""},
      {"float-avg", 0.5f, LogMelNormalization::floating_average(0.5f), ""},
      {"float_avg", 0.25f, LogMelNormalization::floating_average(0.25f), ""},
      {"ema", 1e-6f, LogMelNormalization::floating_average(1e-6f), ""},
      {"ema", 0.0f, std::nullopt, "mel_floating_avg_alpha must be in (0, 1], got 0"},
      {"float_avg", -0.5f, std::nullopt, "mel_floating_avg_alpha must be in (0, 1], got -0.5"},
      {"floating-average", 1.5f, std::nullopt, "mel_floating_avg_alpha must be in (0, 1], got 1.5"},
      {"ema", nan, std::nullopt, "mel_floating_avg_alpha must be in (0, 1], got NaN"},
      {"ema", 1.0000001f, std::nullopt, "mel_floating_avg_alpha must be in (0, 1], got 1.0000001"},
      {"Global-Max", std::nullopt, std::nullopt,
       "mel_normalization=\"Global-Max\": expected global-max or floating-average"},
      {" global-max", std::nullopt, std::nullopt,
       "mel_normalization=\" global-max\": expected global-max or floating-average"},
      {"a\"b\\c\n", std::nullopt, std::nullopt,
       "mel_normalization=\"a\\\"b\\\\c\\n\": expected global-max or floating-average"},
      {"", std::nullopt, std::nullopt, "mel_normalization=\"\": expected global-max or floating-average"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(absent)");
    auto got = LogMelNormalization::from_config(
        c.name ? std::optional<std::string_view>(c.name) : std::nullopt, c.alpha);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().what();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().what(), c.error);
    }
  }
}

TEST(LogMelNormalization, ShapeMismatchLeavesValuesAlone) {
  std::vector<float> ten(10, 3.0f);
  for (const auto& mode : {LogMelNormalization::global_max(), LogMelNormalization::floating_average(0.5f)}) {
    // 3 x 4 needs 12 values and 10 were given; the vector must come back unchanged, so the check
    // has to precede the writes.
    auto r = normalize_log_mel_with_mode_in_place(ten, 3, 4, mode);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().what(), "mel shape mismatch: 10 values for 3 bins x 4 frames");
    EXPECT_EQ(ten, std::vector<float>(10, 3.0f));
    std::vector<float> none;
    EXPECT_TRUE(normalize_log_mel_with_mode_in_place(none, 0, 0, mode).has_value());
    EXPECT_TRUE(normalize_log_mel_with_mode_in_place(none, 5, 0, mode).has_value());
  }
}

TEST(LogMelNormalization, GlobalMaxIgnoresNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> v = {nan, 2.0f, -7.0f, 1.0f};  // 2 bins x 2 frames; c = 2, floor -6
  ASSERT_TRUE(normalize_log_mel_with_mode_in_place(v, 2, 2, LogMelNormalization::global_max()).has_value());
  // Values are clamped to the floor of -6, then mapped by (v + 4) / 4: 2 gives 1.5, 1 gives 1.25,
  // and -7 and NaN both land on the floor and give -0.5.
  EXPECT_EQ(v, (std::vector<float>{-0.5f, 1.5f, -0.5f, 1.25f}));
}

// One frame with an infinite maximum (a power that overflows) must not stop the moving level for
// the frames after it: those are normalised as if the bad frame's maximum had never been seen.
TEST(LogMelNormalization, InfiniteFrameDoesNotDerailTheMovingLevel) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (float bad : {inf, -inf, nan}) {
    SCOPED_TRACE(bad);
    const std::size_t frames = 40, bins = 3;
    std::vector<float> good_cols;  // frame-major, bad frames left out
    std::vector<float> v(bins * frames);
    // Covers a bad first frame, when no level exists yet, two in a row, and a single one later on.
    std::vector<std::size_t> bad_frames = {0, 9, 10, 25};
    for (std::size_t t = 0; t < frames; ++t) {
      const bool is_bad = std::find(bad_frames.begin(), bad_frames.end(), t) != bad_frames.end();
      for (std::size_t m = 0; m < bins; ++m) {
        const float x = static_cast<float>(std::sin(0.3 * static_cast<double>(t * bins + m))) * 5.0f;
        v[m * frames + t] = is_bad ? bad : x;
        if (!is_bad) good_cols.push_back(x);
      }
    }
    const std::size_t good = frames - bad_frames.size();
    std::vector<float> want(bins * good);
    for (std::size_t t = 0; t < good; ++t) {
      for (std::size_t m = 0; m < bins; ++m) want[m * good + t] = good_cols[t * bins + m];
    }
    const auto mode = LogMelNormalization::floating_average(0.3f);
    ASSERT_TRUE(normalize_log_mel_with_mode_in_place(want, bins, good, mode).has_value());
    ASSERT_TRUE(normalize_log_mel_with_mode_in_place(v, bins, frames, mode).has_value());
    std::size_t g = 0;
    for (std::size_t t = 0; t < frames; ++t) {
      if (std::find(bad_frames.begin(), bad_frames.end(), t) != bad_frames.end()) continue;
      for (std::size_t m = 0; m < bins; ++m) {
        // g counts good frames, so frame 1 compares with column 0 and frame 11 with column 8.
        ASSERT_EQ(v[m * frames + t], want[m * good + g]) << "frame " << t;
        ASSERT_TRUE(std::isfinite(v[m * frames + t]));
      }
      ++g;
    }
  }
}

// The moving level in f64 with the same rule: only finite frame maxima move it.
std::vector<double> floating_reference(const std::vector<float>& raw, std::size_t bins, std::size_t frames,
                                       double alpha) {
  std::vector<double> out(raw.begin(), raw.end());
  std::optional<double> level;
  for (std::size_t t = 0; t < frames; ++t) {
    double m = -std::numeric_limits<double>::infinity();
    for (std::size_t b = 0; b < bins; ++b) m = std::fmax(m, out[b * frames + t]);
    // The first finite maximum sets the level outright. After that, with level 2, maximum 1 and
    // alpha 0.02, it moves to 1.98.
    if (std::isfinite(m)) level = level ? *level + alpha * (m - *level) : m;
    // Until a finite maximum has been seen, the frame's own maximum stands in.
    const double c = level.value_or(m);
    for (std::size_t b = 0; b < bins; ++b) {
      double& v = out[b * frames + t];
      v = (std::fmax(v, c - 8.0) + 4.0) * 0.25;
    }
  }
  return out;
}

// The same through extraction: a sample of 1e20 overflows the power of the frames that see it.
TEST(LogMelNormalization, OverflowingSampleLeavesLaterFramesNormalised) {
  auto samples = chirp(16000, 300.0, 3000.0);
  samples[3200] = 1e20f;
  auto mel = *extractor().extract_log_mel(samples);
  bool saw_inf = false;
  // Windows are centred on 160 * t and reach 200 samples to either side, so sample 3200 falls in
  // frames 19 to 21. Its square, 1e40, exceeds the float maximum of about 3.4e38. Without an
  // infinity here the test would prove nothing.
  for (float v : frames_of(mel, 19, 22)) saw_inf = saw_inf || std::isinf(v);
  ASSERT_TRUE(saw_inf);
  // Computed first, as the normalisation below overwrites mel.values.
  const auto want = floating_reference(mel.values, kMels, mel.n_frames, 0.02);
  const auto mode = LogMelNormalization::floating_average(0.02f);
  ASSERT_TRUE(normalize_log_mel_with_mode_in_place(mel.values, kMels, mel.n_frames, mode).has_value());
  for (std::size_t m = 0; m < kMels; ++m) {
    for (std::size_t t = 23; t < mel.n_frames; ++t) {
      const std::size_t i = m * mel.n_frames + t;
      ASSERT_TRUE(std::isfinite(mel.values[i]));
      ASSERT_NEAR(mel.values[i], want[i], 1e-4) << "frame " << t << " bin " << m;
    }
  }
}

}  // namespace
}  // namespace vorel_core::mel
