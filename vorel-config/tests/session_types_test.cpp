/*
 * Checks which normalisation each configured name selects, and that an averaging factor out of
 * range is an error only in the mode that uses it.
 */
#include "vorel-config/src/session_types.h"

#include <gtest/gtest.h>

namespace vorel_config::session_types {
namespace {

using vorel_core::mel::LogMelNormalization;

TEST(SessionTypes, LogMelNormalizationFromTheConfiguration) {
  SessionConfig c = SessionConfig::defaults();
  EXPECT_EQ(*session_config_log_mel_normalization(c), LogMelNormalization::global_max());
  c.mel_normalization = "ema";
  EXPECT_EQ(*session_config_log_mel_normalization(c), LogMelNormalization::floating_average(0.02f));
  c.mel_floating_avg_alpha = 1.5f;
  auto bad = session_config_log_mel_normalization(c);
  // ASSERT, not EXPECT: the next line reads error(), which needs a failed result, so the test must
  // stop here otherwise.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().what(), "mel_floating_avg_alpha must be in (0, 1], got 1.5");
  c.mel_normalization = "global";  // alpha is not read in the global mode
  EXPECT_EQ(*session_config_log_mel_normalization(c), LogMelNormalization::global_max());
}

}  // namespace
}  // namespace vorel_config::session_types
