// The switch setters compiled against the engine's real session configuration record.
#include <gtest/gtest.h>

#include "vorel-config/src/session_config.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"

namespace vorel_metal::model::tq1s_metal::features {
namespace {

// Pushes a real configuration record through the switch setter twice and reads the process-wide
// atomics back. The first pass sets values that differ from what defaults give; the callback flag
// proves the setter hands the record on.
TEST(SessionConfigSwitches, RealRecordFeedsTheSwitches) {
  vorel_config::SessionConfig c = vorel_config::SessionConfig::defaults();
  c.fast_metal = vorel_config::TriState::of(false);
  c.fast_audio_metal_enabled = vorel_config::TriState::of(true);
  c.tq6_qa_disable = vorel_config::TriState::of(true);
  c.audio_frontier_tail_stop_out = "/tmp/tail.jsonl";
  c.strict_metal_skip_attention_k_rope_pulse = 7;
  bool captured = false;
  set_session_runtime_switches(c, [&](const vorel_config::SessionConfig&) { captured = true; });
  EXPECT_TRUE(captured);
  EXPECT_EQ(FAST_TEXT_METAL_ENABLED.load(), 0);
  EXPECT_EQ(FAST_AUDIO_METAL_ENABLED.load(), 1);
  EXPECT_EQ(TQ6_QA_DISABLE.load(), 1);
  EXPECT_EQ(AUDIO_FRONTIER_TAIL_STOP_OUT_ENABLED.load(), 1);
  EXPECT_EQ(STRICT_METAL_SKIP_ATTENTION_K_ROPE_PULSE.load(), 7u);

  // A second call has to overwrite what the first left behind, since the switches outlive a
  // session. Unset fields fall back: fast text to 1, an absent path to 0, an absent number to
  // ABSENT rather than 0.
  set_session_runtime_switches(vorel_config::SessionConfig::defaults(), [](const auto&) {});
  EXPECT_EQ(FAST_TEXT_METAL_ENABLED.load(), 1);
  EXPECT_EQ(TQ6_QA_DISABLE.load(), 0);
  EXPECT_EQ(AUDIO_FRONTIER_TAIL_STOP_OUT_ENABLED.load(), 0);
  EXPECT_EQ(STRICT_METAL_SKIP_ATTENTION_K_ROPE_PULSE.load(), ABSENT);
}

}  // namespace
}  // namespace vorel_metal::model::tq1s_metal::features
