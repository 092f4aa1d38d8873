/*
 * Chooses how a pulse spends its text decoding time and learns from the outcome. The plan turns
 * the text state and feeder lag into signals, picks an action by fixed priority, then derives step
 * budgets from averaged costs. After the decode, the update functions write the costs and
 * scheduler inputs that the next plan reads, so a plan must be built before they run for its
 * pulse.
 */
#include "vorel-metal/src/session/scheduler.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vorel-metal/src/checked.h"

namespace vorel_metal::session {
namespace {

using u64 = std::uint64_t;


u64 sat_mul(u64 a, u64 b) {
  // Dividing first detects the overflow without causing it; the zero test protects the division.
  if (a != 0 && b > std::numeric_limits<u64>::max() / a) return std::numeric_limits<u64>::max();
  return a * b;
}

// A set, non-zero count.
std::optional<u64> nonzero(const std::optional<u64>& v) {
  if (v && *v != 0) return v;
  return std::nullopt;
}

// floor(q) as an unsigned count: 0 for a negative or NaN quotient, saturating above.
u64 floor_count(double q) {
  // Written as a negation because every comparison with NaN is false, so NaN lands here too. The
  // next bound is 2^64, from which the cast would be undefined.
  if (!(q > 0.0)) return 0;
  if (q >= 18446744073709551616.0) return std::numeric_limits<u64>::max();
  return static_cast<u64>(std::floor(q));
}

// The last four signals are raised only while the frontier made no progress; `stalled` and
// `parked` then exclude each other.
struct PlanSignals {
  bool pending_repair = false;
  bool age_due = false;
  bool verify_due = false;
  bool stalled = false;
  bool parked = false;
  bool clean_tail = false;
  bool tail_stop_parked = false;
};

// The reason of a `verify_tail` plan.
std::string_view verify_reason(const PlanSignals& s, u64 audio_debt_pulses) {
  if (audio_debt_pulses > 0 && s.stalled) return "audio_debt_stalled_verify";
  if (s.clean_tail && s.verify_due) return "clean_tail_verify_due";
  if (s.age_due) return "revisable_tail_age";
  if (s.verify_due) return "verify_due";
  return "steady_verify";
}

struct Decision {
  SchedulerAction action;
  std::string_view reason;
};

// The first match wins, so the order is the priority. With audio debt and a stalled frontier, 5
// uncommitted tokens give verify_tail but a single one gives play_catchup. A due verify of a clean
// tail is tested before both idle cases, which lets it end the idling.
Decision decide(const PlanSignals& s, u64 audio_debt_pulses, u64 uncommitted) {
  using A = SchedulerAction;
  if (s.pending_repair) return {A::repair_debt, "pending_repair_suffix"};
  if (audio_debt_pulses > 0 && uncommitted > 1 && s.stalled) return {A::verify_tail, "audio_debt_stalled_verify"};
  if (audio_debt_pulses > 0) return {A::play_catchup, "audio_debt"};
  if (s.clean_tail && s.verify_due) return {A::verify_tail, "clean_tail_verify_due"};
  if (s.tail_stop_parked) return {A::idle, "tail_stop_parked"};
  if (s.clean_tail && s.stalled) return {A::idle, "clean_tail_parked"};
  if (s.clean_tail) return {A::play_catchup, "clean_tail_catchup"};
  if (s.age_due) return {A::verify_tail, "revisable_tail_age"};
  if (s.verify_due) return {A::verify_tail, "verify_due"};
  if (s.parked) return {A::play_catchup, "parked_frontier"};
  return {A::verify_tail, "steady_verify"};
}

}  // namespace

std::string_view scheduler_action_name(SchedulerAction action) {
  switch (action) {
    case SchedulerAction::verify_tail:
      return "verify_tail";
    case SchedulerAction::repair_debt:
      return "repair_debt";
    case SchedulerAction::play_catchup:
      return "play_catchup";
    case SchedulerAction::idle:
      return "idle";
  }
  return "verify_tail";
}

SchedulerTextPlan build_scheduler_text_plan(const vorel_config::SessionConfig& config, const TextState& text,
                                            const SessionTimings& timings, const RealtimePulseFigures& feeder,
                                            u64 pulse_idx, u64 audio_ms, u64 pulse_span, u64 revisable_window,
                                            u64 uncommitted) {
  SchedulerTextPlan plan;
  plan.enabled = config.scheduler_text_plan_enabled;

  PlanSignals s;
  s.pending_repair = text.pending_stale_repair && !text.pending_stale_repair->tokens.empty();
  plan.oldest_revisable_age_ms = oldest_uncommitted_age_ms(text, audio_ms);
  // A window of 0 counts as 1. With 80 ms pulses and a window of 4, a token is due once older than
  // 320 ms.
  s.age_due = plan.oldest_revisable_age_ms > sat_mul(config.scheduler_pulse_ms, std::max<u64>(revisable_window, 1));
  // One pulse in hand is normal work, not debt: a span of 3, a lag of 1 and 2 ready pulses give
  // max(2, 1, 1) = 2.
  plan.audio_debt_pulses = std::max({sat_sub(pulse_span, 1), feeder.lag_pulses_max, sat_sub(feeder.ready_pulses_max, 1)});
  // Without an earlier verify the age is huge, so `verify_due` depends on the uncommitted count
  // alone. Otherwise a verify at pulse 10 becomes due again at pulse 13.
  plan.verify_age_pulses = text.scheduler.last_verify_pulse
                               ? sat_sub(pulse_idx, *text.scheduler.last_verify_pulse)
                               : static_cast<u64>(std::numeric_limits<std::int64_t>::max());
  s.verify_due = plan.verify_age_pulses > 2 && uncommitted > 1;
  if (!text.scheduler.frontier_progress) {
    s.stalled = text.scheduler.parked_catchup_miss_streak != 0;
    s.parked = text.scheduler.parked_catchup_miss_streak == 0;
    s.clean_tail = text.scheduler.clean_tail_waiting_for_frontier;
    s.tail_stop_parked = text.scheduler.last_deferred_tail_stop;
  }

  const CostModel& cost = text.cost;
  const double stage_cost =
      timings.audio_frontend.mean_ms() + timings.audio_kv_prefill.mean_ms() + timings.resume_kv_replay.mean_ms();
  const double pulse_budget =
      static_cast<double>(config.scheduler_pulse_ms) * static_cast<double>(std::max<u64>(pulse_span, 1));
  // When the stages use up the whole pulse, the budget still covers one average play step.
  plan.estimated_decode_budget_ms = std::fmax(pulse_budget - stage_cost, cost.play_step_ms_ewma);
  plan.estimated_ar_step_ms = std::fmax(cost.play_step_ms_ewma, cost.ff_step_ms_ewma);
  plan.estimated_verify_ms = cost.verify_ms_ewma;

  if (plan.enabled) {
    const Decision d = decide(s, plan.audio_debt_pulses, uncommitted);
    plan.action = d.action;
    plan.reason = d.reason;
  } else {
    plan.action = SchedulerAction::verify_tail;
    // With the tree disabled the action is fixed, and the signals only select the reason text.
    plan.reason = verify_reason(s, plan.audio_debt_pulses);
  }
  const bool verify = plan.action == SchedulerAction::verify_tail;
  plan.skip_speculative_verify = !verify;

  // Budgets.
  const double verify_share = verify ? plan.estimated_verify_ms : 0.0;
  // The slower step kind sets the price, taken as at least 1 ms so the divisor is never zero. A
  // budget of 60 ms, a verify of 20 and a step of 8 give floor(40 / 8) = 5 steps.
  const u64 p = floor_count(std::fmax(plan.estimated_decode_budget_ms - verify_share, cost.play_step_ms_ewma) /
                            std::fmax(plan.estimated_ar_step_ms, 1.0));
  // An unset cap means one step, not unlimited.
  const u64 cap = config.scheduler_ar_step_cap ? std::max<u64>(*config.scheduler_ar_step_cap, 1) : 1;
  const u64 r = p == 0 ? 1 : std::min(p, cap);
  switch (plan.action) {
    case SchedulerAction::verify_tail:
    case SchedulerAction::play_catchup:
      plan.planned_decode_max_ar_steps = r;
      break;
    case SchedulerAction::repair_debt:
      // `r` never exceeds the cap, so repair gets the whole cap whatever the time budget says: 2
      // affordable steps under a cap of 6 still plan 6.
      plan.planned_decode_max_ar_steps = std::max(r, nonzero(config.scheduler_ar_step_cap).value_or(1));
      break;
    case SchedulerAction::idle:
      plan.planned_decode_max_ar_steps = 0;
      break;
  }
  // The debt cap applies to repair_debt only and falls back to the general cap; zero counts as
  // unset in both. The result stays between 1 and the decode budget, so a decode budget of 6 with
  // a cap of 4 gives 4, and with a cap of 9 gives 6. Only an idle plan gets 0.
  std::optional<u64> repair_cap;
  if (plan.action == SchedulerAction::repair_debt) repair_cap = nonzero(config.scheduler_repair_debt_step_cap);
  if (!repair_cap) repair_cap = nonzero(config.scheduler_repair_step_cap);
  const u64 u = repair_cap.value_or(plan.planned_decode_max_ar_steps);
  plan.planned_repair_max_ar_steps = plan.planned_decode_max_ar_steps == 0
                                         ? 0
                                         : std::max<u64>(std::min(plan.planned_decode_max_ar_steps, u), 1);
  plan.rewind_allowance = verify ? std::min(uncommitted, revisable_window) : 0;
  return plan;
}

void update_cost_average(double& average, double sample_ms) {
  // A NaN folded in once would stay in the average for good.
  if (sample_ms == 0.0 || !std::isfinite(sample_ms)) return;
  average = std::fma(average, 0.8, 0.2 * sample_ms);
}

void update_scheduler_cost_model(CostModel& cost, const PulseDecodeOutput& output) {
  update_cost_average(cost.verify_ms_ewma, duration_ms(output.verify_elapsed));
  // Costs are per step, so 30 ms over 3 steps folds in 10; the test keeps zero out of the divisor.
  if (output.ar_steps_ff > 0) {
    update_cost_average(cost.ff_step_ms_ewma, duration_ms(output.ar_ff_elapsed) / static_cast<double>(output.ar_steps_ff));
  }
  if (output.ar_steps_play > 0) {
    update_cost_average(cost.play_step_ms_ewma,
                duration_ms(output.ar_play_elapsed) / static_cast<double>(output.ar_steps_play));
  }
}

u64 audio_evicted_floor(const TextState& text, u64 audio_ms, u64 audio_capacity_pulses, u64 pulse_ms) {
  const u64 window = sat_mul(audio_capacity_pulses, pulse_ms);
  const u64 live = text.live_tokens.size();
  u64 i = text.committed_live_len;
  if (window == 0 || i >= live) return i;
  // Live tokens may outnumber the recorded times; the scan then stops at the first token without
  // one.
  const u64 end = std::max<u64>(i, text.token_first_seen_ms.size());
  while (i < end) {
    // With a window of 8000 ms at audio 10000, a token first seen at 1500 is passed over (age
    // 8500) and one seen at 2500 ends the scan (age 7500).
    if (sat_sub(audio_ms, text.token_first_seen_ms[i]) < window) return i;
    if (++i == live) return i;
  }
  return end;
}

bool update_scheduler_inputs(SchedulerInputs& inputs, const PulseDecodeOutput& output, SchedulerAction action,
                             u64 pulse_idx, u64 rewound, bool stale_repair_carried, bool keep_blind_bonus) {
  if (output.speculative_attempted > 0) inputs.last_verify_pulse = pulse_idx;
  if (action == SchedulerAction::play_catchup && output.ar_steps_play == 0) {
    if (inputs.parked_catchup_miss_streak != std::numeric_limits<u64>::max()) ++inputs.parked_catchup_miss_streak;
  } else {
    inputs.parked_catchup_miss_streak = 0;
  }
  // This still reads the previous pulse's `frontier_progress`, so it must run before the
  // assignment below. A verify pulse that attempted nothing leaves the flag as it was.
  if (inputs.frontier_progress || !output.pending_repair_suffix.empty() || stale_repair_carried) {
    inputs.clean_tail_waiting_for_frontier = false;
  } else if (action == SchedulerAction::verify_tail && output.speculative_attempted > 0) {
    inputs.clean_tail_waiting_for_frontier = output.speculative_accepted == output.speculative_attempted;
  }
  inputs.last_deferred_tail_stop = output.deferred_tail_stop;
  // After a rewind of 3, an accepted bonus with 3 accepted tokens is kept; with 4 it is cut unless
  // `keep_blind_bonus` is set. A cut bonus also counts as no progress, even if play steps ran.
  const bool kept = !output.bonus_accepted || output.speculative_accepted <= rewound || keep_blind_bonus;
  inputs.frontier_progress = output.bonus_accepted ? kept : output.ar_steps_play > 0;
  return kept;
}

}  // namespace vorel_metal::session
