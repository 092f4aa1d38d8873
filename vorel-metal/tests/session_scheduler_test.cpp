/*
 * Checks the session scheduler's pure functions on hand-built state, with no model or device
 * involved. A test fills a TextState, timings and a config, calls one function and compares the
 * plan, average, floor or updated inputs exactly. The plan reads the scheduler inputs, pending
 * repair and cost averages held in TextState, and other tests cover the functions that change
 * those averages and inputs after a pulse. The tables name the row in a trace, so a failure shows
 * which case broke, and the cases share no mutable state.
 */
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vorel-metal/src/session/scheduler.h"

namespace vorel_metal::session {
namespace {

using std::chrono::milliseconds;
using A = SchedulerAction;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// `live` live tokens of which `committed` are committed, first seen at `first_seen_ms`.
TextState text_with(std::uint64_t live, std::uint64_t committed, std::uint64_t first_seen_ms = 0) {
  TextState t;
  // Every token gets the same id, 7, because the tests that use this helper depend on how many
  // tokens are live and committed, not on which ones. Tests that need first-seen times of another
  // length replace or extend that vector afterwards.
  t.live_tokens.assign(live, 7);
  t.committed_live_len = committed;
  t.token_first_seen_ms.assign(live, first_seen_ms);
  return t;
}

// The scheduler inputs that make a parking signal count: no frontier progress.
SchedulerInputs parked(std::uint64_t streak, bool clean_tail, bool deferred) {
  SchedulerInputs s;
  // A default SchedulerInputs counts as having made progress, so this flag has to be cleared
  // explicitly. With streak 0 and both other flags false the result is still a parked state, which
  // is what row 10 of the decision table uses.
  s.frontier_progress = false;
  s.parked_catchup_miss_streak = streak;
  s.clean_tail_waiting_for_frontier = clean_tail;
  s.last_deferred_tail_stop = deferred;
  return s;
}

// Each row is planned twice from the same state, first with the switch on and then with it off, so
// a row fixes both the action chosen and the reason that is merely reported when the scheduler has
// no say.
TEST(SchedulerPlan, DecisionRowsAndTheReasonsWithTheSwitchOff) {
  // Pulses count from zero, so pulse 20 ends at 21 x 240 = 5040 ms. A token first seen at kAudio
  // therefore has age 0, while one first seen at 0 is 5040 ms old, past the 2880 ms limit.
  constexpr std::uint64_t kPulse = 20, kAudio = 5040;  // the end of pulse 20 of 240 ms
  struct Case {
    const char* row;
    SchedulerInputs inputs;
    bool pending_repair;
    std::uint64_t span;         // 2 puts one pulse of audio debt
    std::uint64_t uncommitted;  // of 4 live tokens
    bool verified_now;          // last verify this pulse: verify not due
    std::uint64_t first_seen_ms;  // 0: the oldest token is 5040 ms old, above 240 ms x 12
    A action;
    std::string reason;
    std::string reason_switch_off;
  };
  const SchedulerInputs progress;  // frontier moved: no parking signal
  // Rows are numbered by priority and each is built so that the earlier conditions do not hold.
  // Row 5 sets the clean tail as well as the deferred stop and still idles, which shows that the
  // deferred stop wins over row 7's catch-up. Row 6 differs from row 7 only in its streak of 3.
  const Case cases[] = {
      {"1", progress, true, 1, 2, true, kAudio, A::repair_debt, "pending_repair_suffix", "steady_verify"},
      {"2", parked(1, false, false), false, 2, 2, true, kAudio, A::verify_tail, "audio_debt_stalled_verify",
       "audio_debt_stalled_verify"},
      // The row-2 condition on uncommitted tokens applies only with the switch on.
      {"3 stalled", parked(1, false, false), false, 2, 1, true, kAudio, A::play_catchup, "audio_debt",
       "audio_debt_stalled_verify"},
      {"3", progress, false, 2, 2, true, kAudio, A::play_catchup, "audio_debt", "steady_verify"},
      {"4", parked(0, true, false), false, 1, 2, false, kAudio, A::verify_tail, "clean_tail_verify_due",
       "clean_tail_verify_due"},
      {"5", parked(0, true, true), false, 1, 2, true, kAudio, A::idle, "tail_stop_parked", "steady_verify"},
      {"6", parked(3, true, false), false, 1, 2, true, kAudio, A::idle, "clean_tail_parked", "steady_verify"},
      {"7", parked(0, true, false), false, 1, 2, true, kAudio, A::play_catchup, "clean_tail_catchup", "steady_verify"},
      {"8", progress, false, 1, 2, true, 0, A::verify_tail, "revisable_tail_age", "revisable_tail_age"},
      {"9", progress, false, 1, 2, false, kAudio, A::verify_tail, "verify_due", "verify_due"},
      {"10", parked(0, false, false), false, 1, 2, true, kAudio, A::play_catchup, "parked_frontier", "steady_verify"},
      // One uncommitted token: never due for verify, even without any verify so far.
      {"11", progress, false, 1, 1, false, kAudio, A::verify_tail, "steady_verify", "steady_verify"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    TextState text = text_with(4, 4 - c.uncommitted, c.first_seen_ms);
    // The whole struct is replaced here, so the last verify pulse must be set after this line or
    // it would be lost.
    text.scheduler = c.inputs;
    if (c.verified_now) text.scheduler.last_verify_pulse = kPulse;
    if (c.pending_repair) text.pending_stale_repair = StaleRepairRange{{5, 6}, 3};
    const SessionTimings timings;
    vorel_config::SessionConfig config;
    config.scheduler_text_plan_enabled = true;
    // The lambda captures by reference, so clearing the switch in config further down changes what
    // the second call sees while every other input stays the same.
    const auto plan = [&] {
      return build_scheduler_text_plan(config, text, timings, {}, kPulse, kAudio, c.span, 12, c.uncommitted);
    };
    const SchedulerTextPlan on = plan();
    EXPECT_TRUE(on.enabled);
    EXPECT_EQ(on.action, c.action);
    EXPECT_EQ(on.reason, c.reason);
    // Verifying is the only action that lets speculation run, and the only one that may rewind:
    // with 2 of 4 tokens uncommitted the allowance is 2, and for every other action it is 0.
    EXPECT_EQ(on.skip_speculative_verify, c.action != A::verify_tail);
    EXPECT_EQ(on.rewind_allowance, c.action == A::verify_tail ? c.uncommitted : 0);
    if (c.action == A::idle) {
      EXPECT_EQ(on.planned_decode_max_ar_steps, 0u);
      EXPECT_EQ(on.planned_repair_max_ar_steps, 0u);
    }
    config.scheduler_text_plan_enabled = false;
    const SchedulerTextPlan off = plan();
    EXPECT_FALSE(off.enabled);
    // With the switch off the action is the same for every row, even where the reason names
    // something else. In row 1 a pending repair gives repair_debt when on, but verify_tail with
    // reason steady_verify when off.
    EXPECT_EQ(off.action, A::verify_tail);
    EXPECT_EQ(off.reason, c.reason_switch_off);
    EXPECT_FALSE(off.skip_speculative_verify);
  }
}

TEST(SchedulerPlan, DerivedFigures) {
  const vorel_config::SessionConfig config;
  SessionTimings timings;
  TextState text = text_with(5, 2, 1000);
  // Ready pulses and lag are two views of the same backlog, so the debt is the larger and not the
  // sum: 4 ready leaves 3 beyond the next, lag is 2, and the expected debt is 3 rather than 5.
  RealtimePulseFigures feeder;
  feeder.ready_pulses_max = 4;  // three beyond the next
  feeder.lag_pulses_max = 2;
  SchedulerTextPlan plan = build_scheduler_text_plan(config, text, timings, feeder, 9, 2400, 1, 12, 3);
  EXPECT_EQ(plan.oldest_revisable_age_ms, 1400u);
  EXPECT_EQ(plan.audio_debt_pulses, 3u);
  // With no verify recorded the age is the largest signed 64-bit value, so it exceeds any
  // realistic due threshold without a separate flag.
  EXPECT_EQ(plan.verify_age_pulses, 9223372036854775807u);  // no verify so far
  text.scheduler.last_verify_pulse = 7;
  // An empty feeder leaves the span as the only source of debt: span 3 gives 3 - 1 = 2. The verify
  // age is now 9 - 7 = 2.
  plan = build_scheduler_text_plan(config, text, timings, {}, 9, 2400, 3, 12, 3);
  EXPECT_EQ(plan.audio_debt_pulses, 2u);  // span 3
  EXPECT_EQ(plan.verify_age_pulses, 2u);
  // Every live token committed: no age, although the position after them was seen long ago.
  text = text_with(3, 3, 0);
  // This makes the vector one entry longer than the live text, so index 3, the committed length,
  // is readable. Looking there without first checking the live count would report an age of 9000
  // ms instead of 0.
  text.token_first_seen_ms.push_back(0);
  EXPECT_EQ(build_scheduler_text_plan(config, text, timings, {}, 9, 9000, 1, 12, 0).oldest_revisable_age_ms, 0u);
}

// The step count is P = floor(max(budget - verify, play) / max(ff, play, 1)), then at least 1 and
// at most the cap. The repair budget follows the same path with its own caps, while a repair_debt
// plan skips the estimate and takes the cap directly.
TEST(SchedulerPlan, Budgets) {
  struct Case {
    const char* name;
    bool switch_on;
    // A pending repair becomes a repair_debt plan only with the switch on, so the rows that set
    // this set switch_on as well.
    bool pending_repair;                 // a repair_debt plan
    // An absent cap is not unlimited: without ar_cap the budget is a single step, even though P is
    // 7 in the second row. A cap of 0 is raised to 1, so a plan that decodes can still move
    // forward.
    std::optional<std::uint64_t> ar_cap, repair_cap, repair_debt_cap;
    double verify, ff, play;             // the averages
    double stage_ms;                     // one "audio frontend" sample
    std::uint64_t decode, repair;        // the two budgets
    double budget_ms;
  };
  const std::optional<std::uint64_t> none;
  const Case cases[] = {
      // 240 ms, span 1: P = floor((240 - 30) / 28) = 7.
      {"example, cap 24", false, false, 24, none, none, 30, 28, 28, 0, 7, 7, 240},
      {"example, no cap", false, false, none, none, none, 30, 28, 28, 0, 1, 1, 240},
      {"repair step cap", false, false, 24, 3, none, 30, 28, 28, 0, 7, 3, 240},
      {"cap 0 counts as 1", false, false, 0, none, none, 30, 28, 28, 0, 1, 1, 240},
      // The decode budget falls to the play average: 28 / 100 gives P = 0, still one step.
      {"P = 0", false, false, 24, none, none, 30, 100, 28, 1000, 1, 1, 28},
      {"repair_debt: the cap", true, true, 24, none, none, 30, 28, 28, 0, 24, 24, 240},
      {"repair_debt: its own cap", true, true, 24, 5, 3, 30, 28, 28, 0, 24, 3, 240},
      {"repair_debt: no cap", true, true, none, none, none, 30, 28, 28, 0, 1, 1, 240},
      // NaN operands give way to the number: a NaN play average leaves the budget at 240.
      {"NaN play", false, false, 24, none, none, 30, 28, kNaN, 0, 7, 7, 240},
      // A NaN verify share leaves max(NaN, play) = 28: one step.
      {"NaN verify", false, false, 24, none, none, kNaN, 28, 28, 0, 1, 1, 240},
      // All NaN: the step cost is max(NaN, 1) = 1 and the quotient NaN gives P = 0.
      {"all NaN", false, false, 24, none, none, kNaN, kNaN, kNaN, 0, 1, 1, 240},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vorel_config::SessionConfig config;
    config.scheduler_text_plan_enabled = c.switch_on;
    config.scheduler_ar_step_cap = c.ar_cap;
    config.scheduler_repair_step_cap = c.repair_cap;
    config.scheduler_repair_debt_step_cap = c.repair_debt_cap;
    TextState text = text_with(4, 2, 2000);
    // The braces fill the averages by position: verify, ff, play. The "P = 0" row is the one that
    // tells ff and play apart, since its budget must fall to the play average of 28 and not to the
    // ff average of 100.
    text.cost = {c.verify, c.ff, c.play};
    if (c.pending_repair) text.pending_stale_repair = StaleRepairRange{{1}, 2};
    SessionTimings timings;
    // A zero stage cost records no sample at all, so these rows also cover a stage with an empty
    // history, which must take nothing off the 240 ms.
    if (c.stage_ms > 0) timings.audio_frontend.record(milliseconds(static_cast<std::int64_t>(c.stage_ms)));
    const SchedulerTextPlan plan = build_scheduler_text_plan(config, text, timings, {}, 3, 2400, 1, 12, 2);
    EXPECT_EQ(plan.planned_decode_max_ar_steps, c.decode);
    EXPECT_EQ(plan.planned_repair_max_ar_steps, c.repair);
    EXPECT_EQ(plan.estimated_decode_budget_ms, c.budget_ms);
  }
}

TEST(SchedulerPlan, StageCostIsTheSumOfTheThreeMeans) {
  const vorel_config::SessionConfig config;
  SessionTimings timings;
  // The samples are uneven on purpose: the mean is 90 / 3 = 30, while the median is 20 and the
  // last sample 60, so using either of those would change the budget.
  for (const int ms : {10, 20, 60}) timings.audio_frontend.record(milliseconds(ms));  // mean 30
  timings.audio_kv_prefill.record(milliseconds(25));
  timings.resume_kv_replay.record(milliseconds(5));
  timings.resume_kv_replay.record(milliseconds(15));  // mean 10
  timings.pulse.record(milliseconds(1000));           // not a stage of the budget
  const TextState text = text_with(2, 0);
  // Span 2 doubles the pulse to 480 ms. The stages take 30 + 25 + 10 = 65 ms, leaving 415; the
  // 1000 ms pulse timing would push the budget down to the play average if it were counted.
  const auto plan = build_scheduler_text_plan(config, text, timings, {}, 0, 480, 2, 12, 2);
  EXPECT_DOUBLE_EQ(plan.estimated_decode_budget_ms, 480.0 - 65.0);
  EXPECT_EQ(plan.estimated_verify_ms, 30.0);
  EXPECT_EQ(plan.estimated_ar_step_ms, 28.0);
}

TEST(SchedulerCostModel, AveragesTakeFinitePositiveSamplesByFusedMultiplyAdd) {
  // 0.8 x 30 + 0.2 x 0.3 in one rounding: 24.060000000000002 (exact rational arithmetic in
  // Python); two roundings give 24.06.
  const double old = 30.0, s = 0.3;
  // The test can only tell one rounding from two if the two results differ for these inputs, so
  // this is checked before the function is called.
  ASSERT_NE(old * 0.8 + 0.2 * s, 24.060000000000002);
  double avg = old;
  update_cost_average(avg, s);
  EXPECT_EQ(avg, 24.060000000000002);
  // The order of operands matters as well as the fusing: old x 0.8 stays exact inside the fma,
  // while 0.2 x sample is rounded first. Swapping the two roles could give a different last bit.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(avg), std::bit_cast<std::uint64_t>(std::fma(old, 0.8, 0.2 * s)));
  // Samples that are zero, negative, infinite or NaN must be dropped, because a single infinity or
  // NaN would stay in a running average through every later update.
  for (const double sample : {0.0, -0.0, kInf, -kInf, kNaN}) {
    double unchanged = old;
    update_cost_average(unchanged, sample);
    EXPECT_EQ(unchanged, old) << sample;
  }

  // A new model starts at 30 ms for a verify and 28 ms for each kind of step, the values the
  // expectations below build on.
  CostModel cost;
  PulseDecodeOutput out;  // nothing verified, no step
  update_scheduler_cost_model(cost, out);
  EXPECT_EQ(cost, CostModel{});
  out.verify_elapsed = milliseconds(40);
  out.ar_steps_play = 4;
  out.ar_play_elapsed = milliseconds(100);  // 25 ms per step
  // Elapsed time is divided by the step count before averaging, so 90 ms over zero steps would be
  // an infinite sample. The ff average has to stay at 28, while verify moves to about 32 and play
  // to about 27.4.
  out.ar_ff_elapsed = milliseconds(90);     // without ff steps: not a sample
  update_scheduler_cost_model(cost, out);
  EXPECT_EQ(cost.verify_ms_ewma, std::fma(30.0, 0.8, 0.2 * 40.0));
  EXPECT_EQ(cost.play_step_ms_ewma, std::fma(28.0, 0.8, 0.2 * 25.0));
  EXPECT_EQ(cost.ff_step_ms_ewma, 28.0);
}

// The floor is the index of the first token still inside the audio window W = capacity x pulse,
// never below the committed length. With W = 480 and audio at 700 ms the ages are 700, 600, 500,
// 400 and 300, so the first three are evicted and the floor is 3. At 780 ms the fourth token is
// exactly 480 ms old and goes too, giving 4.
TEST(SchedulerEvictedFloor, Table) {
  struct Case {
    const char* name;
    std::uint64_t live, committed;
    std::vector<std::uint64_t> first_seen;
    std::uint64_t audio_ms, capacity_pulses, pulse_ms;
    std::uint64_t floor;
  };
  const std::vector<std::uint64_t> seen = {0, 100, 200, 300, 400};
  const Case cases[] = {
      {"no window yet", 5, 1, seen, 5000, 0, 240, 1},
      {"pulse 0 ms", 5, 1, seen, 5000, 2, 0, 1},
      {"all evicted", 5, 1, seen, 1000, 2, 240, 5},  // W = 480
      {"first resident", 5, 1, seen, 700, 2, 240, 3},
      {"age exactly W is evicted", 5, 1, seen, 780, 2, 240, 4},
      {"never below the committed", 5, 3, seen, 0, 2, 240, 3},
      {"committed past the live text", 5, 6, seen, 5000, 2, 240, 6},
      {"more first-seen times than tokens", 2, 0, seen, 5000, 2, 240, 2},
      {"fewer first-seen times than tokens", 5, 0, {0, 0}, 5000, 2, 240, 2},
      {"window overflow saturates", 5, 0, seen, 1000, std::numeric_limits<std::uint64_t>::max(), 240, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextState text = text_with(c.live, c.committed);
    // This replaces the vector the helper sized to the live text, which is how the rows with too
    // many or too few times arise. The search stops at the shorter of the two lengths.
    text.token_first_seen_ms = c.first_seen;
    EXPECT_EQ(audio_evicted_floor(text, c.audio_ms, c.capacity_pulses, c.pulse_ms), c.floor);
  }
}

TEST(SchedulerInputsUpdate, Table) {
  struct Case {
    const char* name;
    SchedulerInputs before;
    A action;
    std::uint64_t attempted, accepted, play_steps, rewound;
    bool bonus_accepted, keep_blind_bonus, pending_suffix, carried;
    SchedulerInputs after;
    bool kept;
  };
  SchedulerInputs fresh;
  SchedulerInputs verified = fresh;
  verified.last_verify_pulse = 5;
  // The state is taken by value, so a row can derive its expectation from a shared base without
  // altering that base for later rows.
  const auto with = [](SchedulerInputs s, auto change) {
    change(s);
    return s;
  };
  const SchedulerInputs stalled = parked(2, true, false);
  const Case cases[] = {
      // A catch-up without a play step grows the streak and clears the progress flag.
      {"missed catch-up", stalled, A::play_catchup, 0, 0, 0, 0, false, false, false, false,
       with(stalled, [](auto& s) { s.parked_catchup_miss_streak = 3; }), true},
      {"streak saturates", parked(std::numeric_limits<std::uint64_t>::max(), false, false), A::play_catchup, 0, 0, 0,
       0, false, false, false, false, parked(std::numeric_limits<std::uint64_t>::max(), false, false), true},
      {"play step ends the streak", stalled, A::play_catchup, 0, 0, 2, 0, false, false, false, false,
       with(stalled, [](auto& s) {
         s.parked_catchup_miss_streak = 0;
         s.frontier_progress = true;
       }),
       true},
      // Progress before: the clean tail is dropped whatever the verify did.
      {"progress clears the clean tail", with(fresh, [](auto& s) { s.clean_tail_waiting_for_frontier = true; }),
       A::verify_tail, 3, 3, 0, 3, false, false, false, false,
       with(verified, [](auto& s) { s.frontier_progress = false; }), true},
      {"whole draft verified", parked(0, false, false), A::verify_tail, 3, 3, 0, 3, false, false, false, false,
       with(parked(0, true, false), [](auto& s) { s.last_verify_pulse = 5; }), true},
      {"part of the draft", parked(0, true, false), A::verify_tail, 3, 2, 0, 3, false, false, false, false,
       with(parked(0, false, false), [](auto& s) { s.last_verify_pulse = 5; }), true},
      {"pending suffix", parked(0, true, false), A::verify_tail, 3, 3, 0, 3, false, false, true, false,
       with(parked(0, false, false), [](auto& s) { s.last_verify_pulse = 5; }), true},
      {"carried range", parked(0, true, false), A::verify_tail, 3, 3, 0, 3, false, false, false, true,
       with(parked(0, false, false), [](auto& s) { s.last_verify_pulse = 5; }), true},
      {"nothing verified: unchanged", parked(0, true, false), A::verify_tail, 0, 0, 0, 0, false, false, false, false,
       parked(0, true, false), true},
      // A bonus accepted beyond the rewound tokens: cut, and no progress.
      {"bonus cut", fresh, A::verify_tail, 4, 4, 0, 3, true, false, false, false,
       with(verified, [](auto& s) { s.frontier_progress = false; }), false},
      {"bonus kept by the switch", fresh, A::verify_tail, 4, 4, 0, 3, true, true, false, false, verified, true},
      {"bonus within the rewound", fresh, A::verify_tail, 3, 3, 0, 3, true, false, false, false, verified, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PulseDecodeOutput out;
    out.speculative_attempted = c.attempted;
    out.speculative_accepted = c.accepted;
    out.ar_steps_play = c.play_steps;
    // An accepted bonus is also marked as attempted, so the output stays consistent. It is kept
    // when the accepted count does not exceed the rewound tokens: 3 against 3 is kept, 4 against 3
    // is cut unless the switch keeps it.
    out.bonus_attempted = out.bonus_accepted = c.bonus_accepted;
    if (c.pending_suffix) out.pending_repair_suffix = {9};
    out.deferred_tail_stop = c.after.last_deferred_tail_stop;
    // The update works in place and the table is const, so each row runs on a copy.
    SchedulerInputs s = c.before;
    // The two trailing flags are passed as carried, then keep_blind_bonus, the reverse of their
    // order in Case. Both are bool, so a swap would compile silently. The 5 is the pulse that
    // `verified` expects as its last verify.
    EXPECT_EQ(update_scheduler_inputs(s, out, c.action, 5, c.rewound, c.carried, c.keep_blind_bonus), c.kept);
    EXPECT_EQ(s, c.after);
  }
}

}  // namespace
}  // namespace vorel_metal::session
