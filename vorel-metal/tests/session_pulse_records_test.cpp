// The pulse's diagnostic records as golden lines from fixed values (no session).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "real_tokenizer.h"
#include "vorel-metal/src/session/pulse_records.h"

namespace vorel_metal::session {
namespace {

using test::real_tokenizer;
using namespace std::chrono_literals;

std::uint32_t single_id(std::string_view text) {
  auto ids = real_tokenizer().encode(text);
  EXPECT_TRUE(ids.has_value() && ids->size() == 1) << text;
  return ids && !ids->empty() ? (*ids)[0] : 0;
}

struct Fixture {
  vorel_config::SessionConfig config;
  SchedulerTextPlan plan;
  SchedulerInputs before;
  PulseRecordInputs inputs;
  std::optional<StaleRepairRange> carried;
  PulseDecodeOutput out;

  Fixture() {
    plan.action = SchedulerAction::repair_debt;
    plan.reason = "audio_debt";
    plan.enabled = true;
    plan.estimated_decode_budget_ms = 12.5;
    plan.estimated_verify_ms = 30.0;
    plan.estimated_ar_step_ms = 28.0;
    plan.planned_decode_max_ar_steps = 4;
    plan.planned_repair_max_ar_steps = 2;
    plan.audio_debt_pulses = 3;
    plan.oldest_revisable_age_ms = 960;
    plan.verify_age_pulses = 1;
    before.parked_catchup_miss_streak = 2;
    inputs.pre_rewind_live_len = 9;
    inputs.rewind_tokens_requested = 3;
    inputs.speculative_draft_len = 3;
    inputs.samples_received = 40000;
    out.speculative_attempted = 3;
    out.speculative_accepted = 0;
    out.ar_steps = 2;
    out.ar_steps_ff = 1;
    out.ar_steps_play = 1;
    out.debug = "[mm@4:1->\"2\"]";
  }
  PulseRecordValues values() const { return {12, 2880, plan, before, inputs, carried, 3, 6, true, out}; }
};

TEST(PulseRecords, SchedulerDebtWithoutACarriedRange) {
  Fixture f;
  f.out.pending_repair_suffix = {single_id("Hello")};
  const std::string line = scheduler_debt_line(f.config, real_tokenizer(), f.values());
  EXPECT_EQ(line, fmt::format(
                      R"({{"kind":"scheduler_debt","pulse_idx":12,"audio_ms":2880,"enabled":true,)"
                      R"("correction_recycle_prefix":false,"action":"repair_debt","reason":"audio_debt",)"
                      R"("audio_debt_pulses":3,"oldest_revisable_age_ms":960,"verify_age_pulses":1,)"
                      R"("parked_catchup_miss_streak":2,"clean_tail_waiting_for_frontier":false,)"
                      R"("last_deferred_tail_stop":false,"estimated_decode_budget_ms":12.500,"estimated_verify_ms":30.000,)"
                      R"("estimated_ar_step_ms":28.000,"planned_decode_max_ar_steps":4,"planned_repair_max_ar_steps":2,)"
                      R"("had_pending_repair_suffix":false,"pending_repair_suffix_in_len":0,)"
                      R"("stale_repair_start_live_idx":null,"stale_repair_created_audio_ms":null,)"
                      R"("stale_repair_last_audio_integrated_ms":null,"stale_repair_attempts":null,)"
                      R"("stale_repair_best_offset_seen":null,"pre_rewind_live_len":9,"post_rewind_live_len":6,)"
                      R"("rewind_tokens_requested":3,"rewound_draft_len":3,"speculative_draft_len":3,)"
                      R"("skip_speculative_verify":false,"fuse_resume_verify":false,"has_repair_inventory":false,)"
                      R"("suppress_blind_bonus":false,"frontier_bonus_enabled":true,"speculative_attempted":3,)"
                      R"("speculative_accepted":0,"ar_steps":2,"ar_steps_ff":1,"ar_steps_play":1,)"
                      R"("pending_repair_suffix_out_len":1,"pending_repair_suffix_out":{{"len":1,"truncated":false,)"
                      R"("head":[{{"id":{},"text":"Hello"}}]}},"debug":"[mm@4:1->\"2\"]"}})",
                      single_id("Hello")));
  EXPECT_TRUE(nlohmann::json::accept(line));
  // With a carried range its fields replace the nulls, the offset signed.
  f.carried = StaleRepairRange{{1, 2}, 5, 1920, 2400, 2, -1, 0};
  f.inputs.pending_repair_suffix_in_len = 2;
  const nlohmann::json j = nlohmann::json::parse(scheduler_debt_line(f.config, real_tokenizer(), f.values()));
  EXPECT_EQ(j["stale_repair_start_live_idx"], 5);
  EXPECT_EQ(j["stale_repair_best_offset_seen"], -1);
  EXPECT_EQ(j["had_pending_repair_suffix"], true);
}

TEST(PulseRecords, SummaryLineAndTimelineArguments) {
  Fixture f;
  f.out.tokens = {11, 12};
  f.out.text = "a\"b";
  f.out.verify_elapsed = 1500us;
  f.out.ar_step_elapsed = 250us;
  f.inputs.briefs[1] = "enc=h0000000000000001[2x3]";
  f.inputs.refresh_range = {4, 10};
  f.inputs.header_range = {10, 13};
  f.inputs.text_start = 13;
  f.inputs.encoded_prefix_tokens = 6;
  EXPECT_EQ(pulse_summary_line(f.values()),
            R"(pulse=12 live_before=6 draft=3 audio_tokens=6 refresh=4..10 header=10..13 text_start=13 )"
            R"(tokens=[11, 12] text="a\"b" dbg=Some("[mm@4:1->\"2\"]") pcm=off enc=h0000000000000001[2x3] )"
            R"(refresh=off header=off last=off)");
  EXPECT_EQ(decode_summary_args(f.values()),
            R"({"pulse_idx":12,"audio_ms":2880,"speculative_attempted":3,"speculative_accepted":0,)"
            R"("bonus_attempted":false,"bonus_accepted":false,"ar_steps":2,"ar_steps_ff":1,"ar_steps_play":1,)"
            R"("tokens":2,"verify_ms":1.500,"ar_step_ms":0.250})");
}

TEST(PulseRecords, StaleRepairLines) {
  const StaleRepairRange carried{{7, 8, 9}, 5, 1920, 2400, 2, 1, 0};
  PulseDecodeOutput out;
  out.repaired_draft_positions = 1;
  out.recycle_offset = -2;
  EXPECT_EQ(stale_repair_resolved_line(12, 2880, carried, out),
            R"({"kind":"stale_repair_resolved","pulse_idx":12,"audio_ms":2880,"start_live_idx":5,"len":3,)"
            R"("created_audio_ms":1920,"attempts":2,"accepted_prefix_len":1,"best_offset_seen":-2})");
  out.recycle_offset.reset();
  EXPECT_NE(stale_repair_resolved_line(12, 2880, carried, out).find(R"("best_offset_seen":1})"), std::string::npos);
  const std::uint32_t hello = single_id("Hello");
  EXPECT_EQ(stale_repair_integrated_line(real_tokenizer(), 12, 2880, StaleRepairRange{{hello}, 5, 1920, 2880, 2, 1, 0}, 480),
            fmt::format(R"({{"kind":"stale_repair_integrated","pulse_idx":12,"audio_ms":2880,"start_live_idx":5,"len":1,)"
                        R"("created_audio_ms":1920,"last_audio_integrated_ms":2880,"attempts":2,"audio_lag_ms":480,)"
                        R"("tokens":{{"len":1,"truncated":false,"head":[{{"id":{},"text":"Hello"}}]}}}})",
                        hello));
  const StaleRepairRange kept{{hello}, 6, 2400, 2880, 0, -3, 2};
  EXPECT_EQ(stale_repair_pending_line(real_tokenizer(), 12, 2880, kept),
            fmt::format(R"({{"kind":"stale_repair_pending","pulse_idx":12,"audio_ms":2880,"start_live_idx":6,"len":1,)"
                        R"("created_audio_ms":2400,"last_audio_integrated_ms":2880,"attempts":0,"best_offset_seen":-3,)"
                        R"("accepted_prefix_len":2,"tokens":{{"len":1,"truncated":false,"head":[{{"id":{},"text":"Hello"}}]}}}})",
                        hello));
}

TEST(PulseRecords, ThreeCommitTokenLines) {
  TextState text;
  const std::uint32_t a = single_id("Hello"), b = single_id(" world"), c = single_id("\"");
  text.live_tokens = {a, a, b, c, b};
  text.token_appended_ms = {0, 480, 480, 960, 960};
  text.token_first_seen_ms = {0, 480, 480, 480, 960};
  text.token_changed_ms = {0, 480, 1440, 960, 960};
  text.committed_tokens = {9, 9, 9, a, b, c};  // three earlier commits, then this pulse's
  const std::vector<std::string> lines = commit_token_lines(real_tokenizer(), text, 4, 2400, 1, 4, 480);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], fmt::format(R"({{"kind":"commit_token","source":"steady","pulse_idx":4,"audio_ms":2400,"live_idx":1,)"
                                  R"("committed_idx":3,"committed_live_before":1,"committed_live_after":4,"live_len":5,)"
                                  R"("token_id":{},"token_text":"Hello","first_appeared_ms":480,"last_change_ms":480,)"
                                  R"("emit_ms":480,"committed_at_ms":2400,"commit_latency_ms":1920,"freeze_age_ms":0,)"
                                  R"("honest_ms":480}})",
                                  a));
  const nlohmann::json second = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(second["committed_idx"], 4);
  EXPECT_EQ(second["honest_ms"], 960);  // changed 960 ms after it first appeared
  const nlohmann::json third = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(third["committed_idx"], 5);
  EXPECT_EQ(third["token_text"], "\"");
  EXPECT_EQ(third["freeze_age_ms"], 480);
}

TEST(PulseRecords, VerifyFrontierFigures) {
  vorel_config::SessionConfig config;
  PulseDecodeOutput out;
  out.speculative_attempted = 4;
  out.speculative_accepted = 3;
  // Live 10 after the pulse, 5 new tokens of which 3 re-verified; committed 4 -> 7.
  const VerifyFrontier f = verify_frontier(10, 5, 3, 4, 7);
  EXPECT_EQ(f.verified_start, 5u);
  EXPECT_EQ(f.verified_end, 8u);
  EXPECT_EQ(f.verified_newly_committed, 2u);
  EXPECT_EQ(verify_frontier_line(config, 3, 960, out, f, 4, 7, 10),
            R"({"pulse_idx":3,"audio_ms":960,"verify_attempted":4,"verify_accepted":3,"verify_rejected":1,)"
            R"("verified_start":5,"verified_end":8,"committed_live_before":4,"committed_live_after":7,)"
            R"("live_len_after":10,"revisable_tail_tokens":12,"verified_already_committed":0,)"
            R"("verified_newly_committed":2,"verified_still_revisable":1,"accepted_revisable_ratio":0.333333,)"
            R"("committed_added_total":3,"committed_from_current_verify":2,"committed_from_prior_tail":1,)"
            R"("ar_steps_ff":0,"ar_steps_play":0})");
  out.speculative_accepted = 0;
  const std::string none = verify_frontier_line(config, 3, 960, out, verify_frontier(10, 5, 0, 4, 7), 4, 7, 10);
  EXPECT_NE(none.find(R"("accepted_revisable_ratio":0.000000)"), std::string::npos) << none;
}

TEST(PulseRecords, SchedulerStepAndDeferredTailStop) {
  Fixture f;
  const std::optional<StaleRepairRange> none;
  // The text side took longer than the budget: 0.000 after.
  EXPECT_EQ(scheduler_step_line(f.values(), {7, 20.25, 4, 6, none, true}),
            R"({"kind":"scheduler_step","revision":7,"action":"legacy_repair_debt","reason":"audio_debt",)"
            R"("budget_before_ms":12.500,"cost_ms":20.250,"budget_after_ms":0.000,"raw_audio_cursor":2500,)"
            R"("decode_view_audio_cursor":2880,"committed_text_frontier":4,"live_text_frontier":6,"stale_anchor":null,)"
            R"("stale_len_before":0,"stale_len_after":0,"display_published":true})");
  const std::optional<StaleRepairRange> kept = StaleRepairRange{{1, 2}, 5, 0, 0, 0, 0, 0};
  const nlohmann::json j = nlohmann::json::parse(scheduler_step_line(f.values(), {7, 2.0, 4, 6, kept, false}));
  EXPECT_EQ(j["stale_anchor"], 5);
  EXPECT_EQ(j["stale_len_after"], 2);
  EXPECT_EQ(j["budget_after_ms"], 10.5);

  EXPECT_EQ(deferred_tail_stop_line(real_tokenizer(), f.values(), false, 0, 6, 4),
            R"({"pulse_idx":12,"audio_ms":2880,"deferred_tail_stop":false,"deferred_class":"","deferred_token":-1,)"
            R"("deferred_text":"","blind_ar_pending":false,"frontier_guess":-1,"pickup_candidates":0,"ar_steps":2,)"
            R"("ar_steps_ff":1,"ar_steps_play":1,"bonus_attempted":false,"bonus_accepted":false,"live_tokens":6,)"
            R"("committed_live_len":4})");
  f.out.deferred_tail_stop = true;
  f.out.deferred_token = 151645;
  f.out.deferred_class = "stop";
  f.out.frontier_guess = 42;
  const nlohmann::json d = nlohmann::json::parse(deferred_tail_stop_line(real_tokenizer(), f.values(), true, 3, 6, 4));
  EXPECT_EQ(d["deferred_text"], "<|im_end|>");
  EXPECT_EQ(d["deferred_token"], 151645);
  EXPECT_EQ(d["frontier_guess"], 42);
  EXPECT_EQ(d["pickup_candidates"], 3);
}

}  // namespace
}  // namespace vorel_metal::session
