// The audio window on the layer-sized model: every audio row the pulse does not refresh still holds
// its token's bytes at the token's new slot (through the pulse that fills the window and after), the
// live text keeps its bytes when it moves (also with decimation moving it left); the refresh choice
// and the thinning (merge keeping the recent rows, decimation) as tables; the previous pulse's
// features kept intact for a reader across the next encode.
#include <gtest/gtest.h>

#include <map>

#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/session/audio_window.h"
#include "vorel-metal/tests/session_driver_support.h"
#include "vorel-metal/tests/session_support.h"

namespace vorel_metal::session {
namespace {

using model::tq1s_metal::test::ok;
using test::kv_bytes;
using test::new_session;
using test::service_config;
using test::speech_with_pauses;

using SlotBytes = std::vector<std::vector<std::uint8_t>>;

TEST(SessionWindow, RefreshChoice) {
  struct Case {
    const char* what;
    std::uint64_t encoded_rows, live_rows;
    std::optional<std::uint64_t> cap;
    bool steady, cache_active, in_place;
    std::uint64_t advance;
    RefreshChoice want;
  };
  const Case cases[] = {
      {"first pulse", 13, 13, std::nullopt, false, true, true, 13, {13, 13, false}},
      {"filling", 60, 60, std::nullopt, false, true, true, 6, {60, 60, false}},
      {"steady", 130, 104, std::nullopt, true, true, true, 6, {104, 6 + 34 + 2, true}},
      {"steady, no growth", 130, 104, std::nullopt, true, true, true, 0, {104, 36, true}},
      {"refresh cap", 130, 104, 20, true, true, true, 6, {20, 20, true}},
      {"cache off", 130, 104, std::nullopt, true, false, true, 6, {104, 104, true}},
      {"rows out of place", 130, 104, std::nullopt, true, true, false, 6, {104, 104, true}},
      {"sums saturate", 130, 104, std::nullopt, true, true, true, ~std::uint64_t{0}, {104, 104, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_refresh(c.encoded_rows, c.live_rows, c.cap, c.steady, c.cache_active, c.in_place, c.advance, 34, 2),
              c.want)
        << c.what;
  }
}

// Thinning rows A, 2A, B, B, A (A and B orthogonal): a merge averages the runs of parallel rows,
// keeps the last k rows apart and merges a slice of at most k rows whole; decimation keeps every
// s-th row and wins over a merge.
TEST(SessionWindow, ThinningTable) {
  using audio_metal::encoder::EncodedAudioFeatures;
  using Row = std::vector<float>;
  const Row a = {1, 0, 0, 0}, a2 = {2, 0, 0, 0}, a15 = {1.5f, 0, 0, 0}, b = {0, 1, 0, 0};
  const std::vector<Row> input = {a, a2, b, b, a};
  std::vector<float> values;
  for (const Row& r : input) values.insert(values.end(), r.begin(), r.end());
  const EncodedAudioFeatures slice = ok(EncodedAudioFeatures::from_host_f32(input.size(), 4, values));
  struct Case {
    const char* what;
    std::optional<std::uint64_t> stride;
    std::optional<float> threshold;
    std::uint64_t keep;
    std::vector<Row> want;
  };
  const Case cases[] = {
      {"no thinning", std::nullopt, std::nullopt, 0, input},
      {"merge", std::nullopt, 0.9f, 0, {a15, b, a}},
      {"merge keeping 2", std::nullopt, 0.9f, 2, {a15, b, b, a}},
      {"merge keeping 4: 2A stays apart from A", std::nullopt, 0.9f, 4, input},
      {"merge keeping all 5: merged whole", std::nullopt, 0.9f, 5, {a15, b, a}},
      {"decimation by 2", 2, std::nullopt, 0, {a, b, a}},
      {"decimation by 3 wins over a merge", 3, 0.9f, 2, {a, b}},
  };
  audio_metal::encoder::EncodedAudioConcatScratch scratch;
  for (const Case& c : cases) {
    const EncodedAudioFeatures got = ok(thin_refresh_slice(slice, c.stride, c.threshold, c.keep, scratch));
    std::vector<float> want;
    for (const Row& r : c.want) want.insert(want.end(), r.begin(), r.end());
    EXPECT_EQ(got.rows(), c.want.size()) << c.what;
    EXPECT_EQ(ok(got.as_host_f32_vec()), want) << c.what;
  }
}

// The bytes of each audio row by the prefix token it holds.
std::map<std::uint64_t, SlotBytes> audio_rows_by_token(const MetalSession& s) {
  std::map<std::uint64_t, SlotBytes> out;
  for (std::uint64_t r = 0; r < s.audio_rows; ++r) {
    const std::uint64_t slot = s.audio_write_start + r;
    out[s.audio_first_token + r] = kv_bytes(s.kv_cache, slot, slot + 1);
  }
  return out;
}

TEST(SessionWindow, KeptRowsHoldTheirTokens) {
  vorel_config::SessionConfig c = service_config();
  c.vad_threshold.reset();
  auto s = new_session(c);
  ok(s->push_pcm(speech_with_pauses()));
  std::uint64_t checked = 0, checked_at_fill = 0;
  while (s->audio_pulses_present < s->audio_capacity_pulses || s->input.pulses_done < 26) {
    const std::map<std::uint64_t, SlotBytes> before = audio_rows_by_token(*s);
    const bool filling = s->audio_pulses_present < s->audio_capacity_pulses;
    ok(s->tick());
    const bool filled = filling && s->audio_pulses_present == s->audio_capacity_pulses;
    for (std::uint64_t r = 0; r < s->audio_rows; ++r) {
      const std::uint64_t slot = s->audio_write_start + r;
      if (slot >= s->last_refresh.first && slot < s->last_refresh.second) continue;
      const auto old = before.find(s->audio_first_token + r);
      ASSERT_NE(old, before.end()) << "row " << slot << " is neither refreshed nor kept";
      EXPECT_EQ(kv_bytes(s->kv_cache, slot, slot + 1), old->second)
          << "pulse " << s->input.pulses_done << " slot " << slot << " token " << old->first;
      ++checked;
      if (filled) ++checked_at_fill;
    }
  }
  EXPECT_GT(checked, 0u);
  EXPECT_GT(checked_at_fill, 0u);
}

TEST(SessionWindow, LiveTextKeepsItsBytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs live text, whose step budget follows the clock a sanitizer build slows";
#endif
  for (const bool decimate : {false, true}) {
    SCOPED_TRACE(decimate ? "decimation" : "plain");
    vorel_config::SessionConfig c = service_config();
    c.vad_threshold.reset();
    if (decimate) c.debug_audio_token_decimate_stride = 2;
    c.fast_metal = vorel_config::TriState::of(false);  // the same text in every build
    auto s = new_session(c);
    ok(s->push_pcm(speech_with_pauses()));
    std::uint64_t checked = 0;
    while (s->audio_pulses_present + 1 < s->audio_capacity_pulses) {
      const std::uint64_t live = s->text.live_tokens.size();
      const SlotBytes before = live ? kv_bytes(s->kv_cache, s->text_slot, s->text_slot + live) : SlotBytes{};
      std::vector<SlotBytes> tokens_before;
      for (std::uint64_t i = 0; i < live; ++i) {
        tokens_before.push_back(kv_bytes(s->kv_cache, s->text_slot + i, s->text_slot + i + 1));
      }
      ok(s->tick());
      const Event& stats = s->input.events().back();
      const std::uint64_t rewound = std::get<Event::PulseStats>(stats.value).stats.rewound_tokens;
      // The tokens before the rewound ones and the replayed last one are not rewritten.
      const std::uint64_t kept = live > rewound + 1 ? live - rewound - 1 : 0;
      for (std::uint64_t i = 0; i < kept; ++i) {
        EXPECT_EQ(kv_bytes(s->kv_cache, s->text_slot + i, s->text_slot + i + 1), tokens_before[i])
            << "pulse " << s->input.pulses_done << " token " << i;
        ++checked;
      }
      while (!s->input.events().empty()) static_cast<void>(ok(s->next_event()));
    }
    EXPECT_GT(checked, 0u);
  }
  model::tq1s_metal::features::set_fast_metal_flavours(true, true);
}

TEST(SessionWindow, PreviousFeaturesSurviveTheNextEncode) {
  vorel_config::SessionConfig c = service_config();
  c.vad_threshold.reset();
  c.blind_ar_pending_enabled = true;  // a reader of the previous features
  auto s = new_session(c);
  ok(s->push_pcm(speech_with_pauses()));
  for (int k = 0; k < 20; ++k) ok(s->tick());
  ASSERT_TRUE(s->previous_audio_features.has_value());
  const audio_metal::encoder::EncodedAudioFeatures held = *s->previous_audio_features;
  const std::vector<float> values = ok(held.as_host_f32_vec());
  ok(s->tick());
  EXPECT_EQ(ok(held.as_host_f32_vec()), values);
}

}  // namespace
}  // namespace vorel_metal::session
