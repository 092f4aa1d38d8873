#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "real_tokenizer.h"
#include "vorel-core/src/tokenizer/tokenizer.h"
#include "vorel-metal/src/session/pulse_stats.h"
#include "vorel-metal/src/session/token_text.h"

namespace vorel_metal::session {
namespace {

using vorel_core::tokenizer::Tokenizer;

using test::real_tokenizer;

std::int64_t single_id(const Tokenizer& t, std::string_view text) {
  auto ids = t.encode(text);
  EXPECT_TRUE(ids.has_value() && ids->size() == 1) << text;
  return ids && !ids->empty() ? (*ids)[0] : -1;
}

TEST(DiagnosticTokenText, Table) {
  ASSERT_TRUE(std::filesystem::exists(ZOV_SOURCE_DIR "/fixtures/tokenizer-qwen3/tokenizer.json"));
  const Tokenizer& t = real_tokenizer();
  struct Case {
    std::int64_t id;
    std::string text;
  };
  const Case cases[] = {
      {-1, "<id=-1>"},
      {151643, "<|endoftext|>"},  // special tokens are kept
      {single_id(t, "\n"), "\\n"},
      {single_id(t, "\t"), "\\t"},
      {single_id(t, "Hello"), "Hello"},
      {single_id(t, " world"), " world"},
      {10'000'000, "<id=10000000>"},  // not in the vocabulary: decodes to nothing
  };
  for (const Case& c : cases) EXPECT_EQ(decode_token_for_diagnostic(t, c.id), c.text) << c.id;
}

TEST(SpeculationStats, TokenTextsFollowTheirIds) {
  const Tokenizer& t = real_tokenizer();
  SpeculationStats s;
  s.bonus_guess = 151645;
  s.model_argmax_at_bonus_text = "stale";
  s.banned_argmax_at_bonus = static_cast<std::uint32_t>(single_id(t, "Hello"));
  s.set_token_texts(t);
  EXPECT_EQ(s.bonus_guess_text, "<|im_end|>");
  EXPECT_EQ(s.model_argmax_at_bonus_text, std::nullopt);
  EXPECT_EQ(s.banned_argmax_at_bonus_text, "Hello");
}

// Two pulses of figures through the value function: the record gets each pulse's figures, the
// session keeps maxima, the total and the last counter, and only the counter survives a pulse.
TEST(RealtimeMetrics, RecordPerPulse) {
  RealtimeFeederMetrics m;
  EXPECT_EQ(record_realtime_metrics_for_pulse(m), RealtimePulseFigures{});  // no feeder: all zero

  m.observe_drained(3);
  m.observe_ready(2, 5);
  m.observe_ready(6, 1);
  m.observe_host_stats(10, 4.5);
  m.observe_host_stats(11, std::nan(""));
  // messages, drained, ready, lag, host value, host counter
  EXPECT_EQ(record_realtime_metrics_for_pulse(m), (RealtimePulseFigures{3, 3, 5, 5, 4.5, 11}));
  EXPECT_EQ(m.pulse, (RealtimePulseFigures{0, 0, 0, 0, 0.0, 11}));

  m.observe_drained(1);
  m.observe_ready(0, 0);  // no lag below zero
  EXPECT_EQ(record_realtime_metrics_for_pulse(m), (RealtimePulseFigures{1, 1, 0, 0, 0.0, 11}));
  m.pulse.host_value_max = std::numeric_limits<double>::quiet_NaN();  // ignored by the aggregate
  m.pulse.host_counter = 12;
  (void)record_realtime_metrics_for_pulse(m);
  // max messages, total messages, max ready, max lag, max host value, last counter
  EXPECT_EQ(m.totals, (RealtimeFeederTotals{3, 4, 5, 5, 4.5, 12}));
  EXPECT_EQ(m.pulse, (RealtimePulseFigures{0, 0, 0, 0, 0.0, 12}));
}

}  // namespace
}  // namespace vorel_metal::session
