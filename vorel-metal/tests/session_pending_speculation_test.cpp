// Owed speculation on a session of the layer-sized model: the arming rule, where the debt is paid
// (tick with no pulse waiting, the start of the next pulse, left for the blind-AR worker), the
// synchronous blind-AR step (candidates of the word before a trailing ".", which stays; the
// session's text, layout and cache unchanged on success and on error) and the beam run with its
// "generate" record.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <string>
#include <vector>

#include "vorel-core/tests/reference_runner.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/session/blind_ar_topk.h"
#include "vorel-metal/src/session/decoded_pulse.h"
#include "vorel-metal/src/session/diagnostics.h"
#include "vorel-metal/src/session/token_passes.h"
#include "vorel-metal/tests/session_driver_support.h"

namespace vorel_metal::session {
namespace {

using model::tq1s_metal::test::ok;
using Ids = std::vector<std::uint32_t>;
namespace features = model::tq1s_metal::features;

// Each row runs twice: from a clear flag, where the outcome must equal `want`, and from a set
// flag, which has to stay set even in the rows that would not arm.
TEST(PendingSpeculation, ArmingRule) {
  struct Case {
    const char* name;
    bool blind, beam, inline_on_tail_stop, carry_draft, deferred;
    std::uint64_t live, min_live;
    bool want;
  };
  // The values follow the field order of Case. The minimum is inclusive: 4 live tokens against a
  // minimum of 4 arm, 3 do not. Arming is held back by the inline switch only when a draft is
  // carried and the tail stop was deferred; the last two rows each take away one of those two
  // conditions and arm again.
  const Case cases[] = {
      {"both switches off", false, false, false, false, false, 10, 4, false},
      {"blind AR", true, false, false, false, false, 10, 4, true},
      {"language beam", false, true, false, false, false, 10, 4, true},
      {"at the minimum", true, false, false, false, false, 4, 4, true},
      {"below the minimum", true, false, false, false, false, 3, 4, false},
      {"inline proposal at a deferred tail stop", true, false, true, true, true, 10, 4, false},
      {"inline switch, no deferral", true, false, true, true, false, 10, 4, true},
      {"inline switch, deferral, no draft", true, false, true, false, true, 10, 4, true},
  };
  for (const Case& c : cases) {
    vorel_config::SessionConfig config;
    config.blind_ar_pending_enabled = c.blind;
    config.language_beam_enabled = c.beam;
    config.blind_ar_inline_on_tail_stop = c.inline_on_tail_stop;
    config.blind_ar_min_live_tokens = c.min_live;
    SpeculationCarry carry;
    // The draft is also the first candidate, the same shape that a finished blind-AR step leaves
    // in the carry.
    if (c.carry_draft) carry.blind_draft = 5, carry.blind_candidates = {5, 6};
    bool pending = false;
    arm_speculation_pending(config, carry, c.live, c.deferred, pending);
    EXPECT_EQ(pending, c.want) << c.name;
    pending = true;
    arm_speculation_pending(config, carry, c.live, c.deferred, pending);
    EXPECT_TRUE(pending) << c.name << ": arming never clears";
  }
}

// What a speculation step must leave as it was.
struct SessionState {
  Ids live;
  std::vector<std::uint64_t> appended, first_seen, changed;
  std::vector<float> confidence;
  std::uint64_t committed_live_len = 0;
  std::vector<VisibleRange> segments;
  VisibleRange header{0, 0};
  std::uint64_t text_start = 0, text_len = 0;
  std::vector<std::uint64_t> valid_lens;
  std::uint64_t seq_len = 0;
  // Raw key and value bytes of the layers, so a row rewritten in place is noticed even when the
  // lengths stay equal.
  std::vector<std::uint8_t> cache_bytes;
  // Compares member by member. A field added here is compared without further work, but it must
  // also be filled in state_of, or both sides hold its default and the check proves nothing.
  bool operator==(const SessionState&) const = default;
};

// Needs a session that already has a layout, since the optional is dereferenced unchecked. The
// speculation carry and the pending flag are left out because a step is expected to change them;
// the tests check those on their own.
SessionState state_of(const MetalSession& s) {
  SessionState st;
  st.live = s.text.live_tokens;
  st.appended = s.text.token_appended_ms;
  st.first_seen = s.text.token_first_seen_ms;
  st.changed = s.text.token_changed_ms;
  st.confidence = s.text.token_confidence;
  st.committed_live_len = s.text.committed_live_len;
  st.segments = s.fixcap_layout->audio_segments;
  st.header = s.fixcap_layout->header;
  st.text_start = s.fixcap_layout->text_start;
  st.text_len = s.fixcap_layout->text_len;
  st.valid_lens = s.kv_cache.valid_lens;
  st.seq_len = s.kv_cache.seq_len;
  // Covers the slots from 0 to the longest valid length, so bytes beyond that are not compared.
  // Without a snapshot cache_bytes stays empty.
  const auto snap = ok(s.kv_cache.raw_region_snapshot(0, s.kv_cache.longest_valid_len()));
  if (snap) {
    for (const text::KvRawLayerSnapshot& l : snap->layers)
      for (const auto* part : {&l.key_scales, &l.key_qs, &l.value_scales, &l.value_qs})
        st.cache_bytes.insert(st.cache_bytes.end(), part->begin(), part->end());
  }
  return st;
}

// A session past two pulses of speech, without speculation, whose live text is then `live` (written
// into its cache at the text slots).
std::unique_ptr<MetalSession> session_with_live_text(const Ids& live) {
  vorel_config::SessionConfig c = test::service_config();
  c.scheduler_ar_step_cap = 1;
  auto s = test::new_session(c);
  ok(s->push_pcm(std::span<const float>(test::speech_with_pauses()).first(16000 * 2)));
  // Runs until a tick reports no progress, so no pulse is waiting when the text is replaced. Tests
  // that call tick afterwards depend on this.
  while (ok(s->tick())) {
  }
  EXPECT_TRUE(s->fixcap_layout.has_value());
  EXPECT_FALSE(s->speculation_pending);
  FixcapLayout& layout = *s->fixcap_layout;
  const vorel_config::SessionConfig config = s->config;
  // Run for its effect on the cache, so the logits are dropped. `live` must hold at least one
  // token, because live.size() - 1 would wrap around for an empty text.
  static_cast<void>(ok(masked_token_pass(config, s->model->text_model, s->kv_cache, live, layout.text_start,
                                         layout.visible_ranges(live.size()), live.size() - 1)));
  // The session's own text is replaced by hand, so the token list, its per-token vectors and the
  // layout's text length have to be brought to the same size together. With committed_live_len at
  // 0 none of the new text counts as committed.
  TextState& t = s->text;
  t.live_tokens = live;
  t.committed_live_len = 0;
  t.token_appended_ms.assign(live.size(), 480);
  t.token_confidence.assign(live.size(), 0.5f);
  t.record_live_changes(480);
  layout.text_len = live.size();
  return s;
}

// " the quick brown fox" then ".".
const Ids kWords = {279, 3974, 13876, 38835};
// Five tokens, the last being the ".". The tests rely on this length: a minimum of 4 lets the step
// run and a minimum of 6 stops it.
Ids with_stop() {
  Ids ids = kWords;
  ids.push_back(13);
  return ids;
}

// extract_topk_with_bans of the last word's pass on a copy of the session's cache.
Ids reference_candidates(const MetalSession& s, std::uint64_t k) {
  // The pass below writes into its cache, so it gets a copy with the same number of layers and the
  // session's cache stays as it was.
  text::StreamingKvCache copy(s.kv_cache.num_layers());
  ok(copy.refresh_valid_prefix_from(s.kv_cache));
  const FixcapLayout& layout = *s.fixcap_layout;
  const std::uint64_t n = kWords.size();
  CacheTokenPasses passes(s.config, s.model->text_model, copy);
  const std::vector<VisibleRange> ranges = layout.visible_ranges(n);
  // Runs the fourth word again in its own slot, text_start + 3, with only four text tokens
  // visible. The row therefore predicts what follows the word, not what follows the ".".
  const StreamingLogits row =
      ok(passes.run({std::span<const std::uint32_t>(kWords).last(1), layout.text_start + n - 1, ranges, 0}));
  return extract_topk_with_bans(row.logits, k, *s.model);
}

TEST(PendingSpeculation, BlindArStepProposesAfterTheWordAndLeavesTheSession) {
  const zov_test::ScratchDir dir("pending-blind-ar");
  auto s = session_with_live_text(with_stop());
  s->config.blind_ar_pending_enabled = true;
  s->config.blind_ar_sustain_frames = 0;
  s->config.blind_ar_topk = 3;
  s->config.blind_ar_trace_path = (dir / "blind.jsonl").string();
  // Taken before the reference pass, so the later comparison also shows that computing the
  // reference did not disturb the session.
  const SessionState before = state_of(*s);
  const Ids want = reference_candidates(*s, 3);
  ASSERT_EQ(want.size(), 3u);

  ok(s->run_pending_blind_ar());
  EXPECT_EQ(s->text.speculation.blind_candidates, Ids{}) << "nothing owed, nothing run";
  s->speculation_pending = true;
  // A leftover beam head is planted so that the emptiness check below shows the blind step
  // clearing it.
  s->text.speculation.language_beam_heads = {{1, 2}};
  ok(s->run_pending_blind_ar());
  EXPECT_FALSE(s->speculation_pending);
  EXPECT_EQ(s->text.speculation.blind_candidates, want);
  EXPECT_EQ(s->text.speculation.blind_draft, want[0]);
  EXPECT_TRUE(s->text.speculation.language_beam_heads.empty());
  EXPECT_GT(s->text.speculation.last_blind_ar_elapsed.count(), 0);
  // One sample after two calls: the call with nothing owed was not timed.
  EXPECT_EQ(s->timings.decode_ar_blind.samples_ms().size(), 1u);
  EXPECT_TRUE(state_of(*s) == before) << "the live text keeps its \".\"; layout and cache unchanged";
  std::ifstream in(dir / "blind.jsonl");
  std::string line;
  std::getline(in, line);
  // The draft position is 5, equal to the live length with the "." counted, although the
  // candidates were taken after the fourth word.
  EXPECT_EQ(line, fmt::format(R"({{"pulse_idx":{},"draft_position":5,"draft":{},"candidates":[{}]}})",
                              s->input.pulses_done, want[0], join_ids(want)));

  // Sustain rows go to the scratch cache only.
  s->config.blind_ar_sustain_frames = 8;
  s->fixcap_layout->audio_segments.back().second -= 3;  // three free slots before the header
  // A new baseline, because the edit of the audio segment has changed the layout and `before`
  // would no longer match.
  const SessionState shrunk = state_of(*s);
  s->speculation_pending = true;
  ok(s->run_pending_blind_ar());
  EXPECT_TRUE(state_of(*s) == shrunk);
  // Eight sustain frames were asked for with three slots free; the step still succeeds and gives
  // the full three candidates.
  EXPECT_EQ(s->text.speculation.blind_candidates.size(), 3u);

  // A failing step (rows held on the host) changes nothing but the flag.
  s->previous_audio_features = ok(audio_metal::encoder::EncodedAudioFeatures::from_host_f32(
      2, s->model->text_model.decoder.config.hidden_size,
      std::vector<float>(2 * s->model->text_model.decoder.config.hidden_size, 0.25f)));
  // Holds the draft and candidates of the last good step, so that the failing step can be shown to
  // keep them.
  const SpeculationCarry carry = s->text.speculation;
  s->speculation_pending = true;
  const Result<void> failed = s->run_pending_blind_ar();
  ASSERT_FALSE(failed);
  EXPECT_NE(std::string(failed.error().what()).find("last_row must be Metal-bf16"), std::string::npos)
      << failed.error().what();
  // The flag drops although the step failed, so one debt leads to one attempt.
  EXPECT_FALSE(s->speculation_pending);
  EXPECT_TRUE(state_of(*s) == shrunk);
  EXPECT_TRUE(s->text.speculation == carry);
  // As the session's speculation-only work the failure clears the draft and is not fatal.
  s->speculation_pending = true;
  // The host rows are still in place, so the step fails again. Called directly it returned the
  // error and kept the carry; through speculate() the error does not reach the caller and the
  // carry goes back to its default.
  s->speculate();
  EXPECT_TRUE(s->text.speculation == SpeculationCarry{});
}

// Two ways for an owed step to end without a proposal. They differ in what they leave: a text
// under the minimum wipes the carry and records no time, while k 0 keeps the draft and does record
// one.
TEST(PendingSpeculation, ShortTextsAndEmptyStepsRecordWhatTheyShould) {
  auto s = session_with_live_text(with_stop());
  s->config.blind_ar_pending_enabled = true;
  s->text.speculation.blind_draft = 9;
  s->text.speculation.blind_candidates = {9};
  s->text.speculation.language_beam_heads = {{9}};
  // Fewer live tokens than the minimum: cleared, not timed.
  s->config.blind_ar_min_live_tokens = 6;
  // The text has 5 tokens against a minimum of 6. All three carry fields were filled above, so
  // equality with a default carry shows that each was cleared.
  s->speculation_pending = true;
  ok(s->run_pending_blind_ar());
  EXPECT_TRUE(s->text.speculation == SpeculationCarry{});
  EXPECT_EQ(s->timings.decode_ar_blind.samples_ms().size(), 0u);
  // k 0: timed, nothing else.
  s->config.blind_ar_min_live_tokens = 4;
  s->config.blind_ar_topk = 0;
  // Planted again because the first half cleared it; it must survive this run.
  s->text.speculation.blind_draft = 9;
  s->speculation_pending = true;
  ok(s->run_pending_blind_ar());
  EXPECT_EQ(s->text.speculation.blind_draft, 9u);
  EXPECT_EQ(s->timings.decode_ar_blind.samples_ms().size(), 1u);
}

// The next pulse consumes the debt before its decoder work.
TEST(PendingSpeculation, WhereTheDebtIsPaid) {
  // want_worker tells whether a blind-AR worker exists after the tick, want_run whether a sample
  // was added to decode_ar_blind. A beam run is counted in that same timing.
  struct Case {
    const char* name;
    bool overlap, beam;
    std::uint64_t min_live;
    bool want_worker, want_run;
  };
  // The live text has 5 tokens in each row, so only the minimum of 6 makes it too short. With
  // overlap on, the beam row still creates no worker.
  const Case cases[] = {
      {"no overlap: the step at pulse start", false, false, 4, false, true},
      {"overlap, blind AR: the worker's job", true, false, 4, true, true},
      {"overlap, beam: the beam at pulse start", true, true, 4, false, true},
      {"overlap, text too short: cleared", true, false, 6, false, false},
  };
  for (const Case& c : cases) {
    auto s = session_with_live_text(with_stop());
    features::AUDIO_TEXT_QUEUE_OVERLAP_ENABLED.store(c.overlap ? 1 : 0);
    features::BLIND_AR_PREFILL_OVERLAP_ENABLED.store(c.overlap ? 1 : 0);
    s->config.blind_ar_pending_enabled = !c.beam;
    s->config.language_beam_enabled = c.beam;
    s->config.language_beam_depth = 1;
    s->config.blind_ar_min_live_tokens = c.min_live;
    s->config.blind_ar_sustain_frames = 0;
    s->text.speculation.language_beam_heads = {{7}};
    const std::uint64_t pulses = s->input.pulses_done;
    // Continues where the 32000 samples of the setup ended, so the next tick has a pulse to run
    // and the debt has to be met inside it.
    ok(s->push_pcm(std::span<const float>(test::speech_with_pauses()).subspan(16000 * 2, 7680)));
    s->speculation_pending = true;
    EXPECT_TRUE(ok(s->tick())) << c.name;
    EXPECT_EQ(s->input.pulses_done, pulses + 1) << c.name;
    EXPECT_EQ(s->blind_ar_worker != nullptr, c.want_worker) << c.name;
    // In the worker row the sample must be there as soon as tick returns, so the worker's run is
    // accounted for within the same pulse.
    EXPECT_EQ(s->timings.decode_ar_blind.samples_ms().size(), c.want_run ? 1u : 0u) << c.name;
  }
  // These switches are shared by the whole process, not held by a session. Left on, they would
  // change the last part of this test and the tests that run after it.
  features::AUDIO_TEXT_QUEUE_OVERLAP_ENABLED.store(0);
  features::BLIND_AR_PREFILL_OVERLAP_ENABLED.store(0);

  // A fresh session with its audio drained, so the debt is the only work the first tick can find.
  auto s = session_with_live_text(with_stop());
  // tick pays the debt when no pulse waits and reports progress.
  s->config.blind_ar_pending_enabled = true;
  s->speculation_pending = true;
  const std::uint64_t runs = s->timings.decode_ar_blind.samples_ms().size();
  EXPECT_TRUE(ok(s->tick()));
  EXPECT_FALSE(s->speculation_pending);
  EXPECT_EQ(s->timings.decode_ar_blind.samples_ms().size(), runs + 1);
  EXPECT_FALSE(ok(s->tick())) << "nothing owed, nothing waiting";
}

// The live text is four words, "." and a line break, six tokens in all, of which the first is
// committed.
TEST(PendingSpeculation, BeamRunSetsHeadsAndWritesItsRecord) {
  const zov_test::ScratchDir dir("pending-beam");
  Ids live = with_stop();
  live.push_back(198);  // "\n"
  auto s = session_with_live_text(live);
  s->text.committed_tokens = {279};
  // Must agree with committed_tokens: the one committed token, 279, is also the first live token.
  s->text.committed_live_len = 1;
  s->config.language_beam_enabled = true;
  s->config.language_beam_width = 2;
  s->config.language_beam_depth = 2;
  s->config.language_beam_trace_path = (dir / "beam.jsonl").string();
  const SessionState before = state_of(*s);
  s->speculation_pending = true;
  ok(s->run_pending_blind_ar());
  const SpeculationCarry& carry = s->text.speculation;
  // Width 2 gives two heads and depth 2 gives each two tokens. The first token of each head
  // becomes a candidate, and that of the best-placed head, index 0, is the draft.
  ASSERT_EQ(carry.language_beam_heads.size(), 2u);
  ASSERT_EQ(carry.blind_candidates.size(), 2u);
  EXPECT_EQ(carry.blind_draft, carry.language_beam_heads[0][0]);
  EXPECT_EQ(carry.blind_candidates[1], carry.language_beam_heads[1][0]);
  EXPECT_EQ(carry.language_beam_heads[0].size(), 2u);
  EXPECT_TRUE(state_of(*s) == before);
  std::ifstream in(dir / "beam.jsonl");
  std::string line;
  std::getline(in, line);
  // Only the part that does not depend on the model's output is compared. The position is the live
  // length, 6, but the context holds 4 tokens because 13 and 198 are trimmed from the end and
  // reported in a field of their own.
  EXPECT_TRUE(line.starts_with(fmt::format(
      R"({{"kind":"generate","pulse_idx":{},"position":6,"committed_len":1,"committed_live_len":1,"live_len":6,)"
      R"("live_tail_start":1,"context_len":4,"context_tail_tokens":[279,3974,13876,38835],)",
      s->input.pulses_done)))
      << line;
  EXPECT_NE(line.find(R"("trimmed_anchor_tail_tokens":[13,198],)"), std::string::npos) << line;

  // Width 0: the run clears the speculation and writes empty heads and expansions.
  s->config.language_beam_width = 0;
  s->speculation_pending = true;
  ok(s->run_pending_blind_ar());
  EXPECT_TRUE(s->text.speculation.language_beam_heads.empty());
  EXPECT_FALSE(s->text.speculation.blind_draft);
  std::ifstream again(dir / "beam.jsonl");
  // Records are appended, so the first read skips the record of the width 2 run and the second
  // gets the one of width 0.
  std::getline(again, line);
  std::getline(again, line);
  EXPECT_TRUE(line.ends_with(R"("heads":[],"expansions":[]})")) << line;
}

}  // namespace
}  // namespace vorel_metal::session
