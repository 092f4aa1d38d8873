// The session's voice detector: probabilities in [0, 1] and the same for the same frames on a new
// detector; espeak-ng speech passes 0.5 in some frame, two seconds of zeros in none.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "vorel-core/tests/reference_runner.h"
#include "vorel-metal/src/session/voice_detector.h"
#include "vorel-metal/tests/gpu_support.h"

namespace vorel_metal::session {
namespace {

using model::tq1s_metal::test::ok;

std::vector<float> probabilities(const std::vector<float>& samples) {
  VoiceDetector detector = ok(VoiceDetector::create());
  std::vector<float> out;
  for (std::size_t at = 0; at + VoiceDetector::kFrameSamples <= samples.size(); at += VoiceDetector::kFrameSamples) {
    out.push_back(detector.speech_probability(std::span(samples).subspan(at, VoiceDetector::kFrameSamples)));
  }
  return out;
}

TEST(SessionVoiceDetector, SpeechAndSilence) {
  const zov_test::ScratchDir dir("voice-detector");
  std::vector<float> speech = zov_test::speech_samples(dir, "en", "Hello there, this is a test of the voice detector.");
  ASSERT_GT(speech.size(), 16000u);
  speech[100] = 4.0f;  // clamped, not wrapped
  speech[101] = std::nanf("");
  const std::vector<float> p = probabilities(speech);
  for (const float v : p) {
    EXPECT_GE(v, 0.0f);
    EXPECT_LE(v, 1.0f);
  }
  EXPECT_GT(*std::max_element(p.begin(), p.end()), 0.5f);
  EXPECT_EQ(probabilities(speech), p);

  const std::vector<float> zeros = probabilities(std::vector<float>(32000, 0.0f));
  ASSERT_EQ(zeros.size(), 125u);
  for (const float v : zeros) EXPECT_LT(v, 0.5f);
}

}  // namespace
}  // namespace vorel_metal::session
