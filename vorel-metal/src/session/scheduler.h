// The scheduler of a pulse's text side: the plan (action, rewind allowance, step budgets) made
// before the rewind, the cost model behind the budgets, the audio-evicted floor and the update of
// the scheduler's inputs after a decoded pulse.
#pragma once

#include <cstdint>
#include <string_view>

#include "vorel-config/src/session_config.h"
#include "vorel-metal/src/session/pulse_decode_output.h"
#include "vorel-metal/src/session/pulse_stats.h"
#include "vorel-metal/src/session/text_state.h"
#include "vorel-metal/src/session/timing_stats.h"

namespace vorel_metal::session {

enum class SchedulerAction : std::uint8_t { verify_tail = 0, repair_debt = 1, play_catchup = 2, idle = 3 };

// "verify_tail", "repair_debt", "play_catchup" or "idle".
std::string_view scheduler_action_name(SchedulerAction action);

struct SchedulerTextPlan {
  SchedulerAction action = SchedulerAction::verify_tail;
  std::string_view reason;  // a static text
  std::uint64_t rewind_allowance = 0;
  std::uint64_t planned_decode_max_ar_steps = 0;
  std::uint64_t planned_repair_max_ar_steps = 0;
  double estimated_decode_budget_ms = 0.0;
  double estimated_verify_ms = 0.0;
  double estimated_ar_step_ms = 0.0;
  std::uint64_t audio_debt_pulses = 0;
  std::uint64_t oldest_revisable_age_ms = 0;
  std::uint64_t verify_age_pulses = 0;
  bool enabled = false;  // the decision tree was consulted
  bool skip_speculative_verify = false;
  bool operator==(const SchedulerTextPlan&) const = default;
};

// The pulse's plan, from the text state and the feeder figures since the previous pulse as they
// stand before the rewind; `revisable_window` = min(revisable_tail, rewind), `uncommitted` = live
// tokens not committed. The stage cost is the sum of the means of "audio frontend", "audio KV
// prefill" and "resume KV replay".
SchedulerTextPlan build_scheduler_text_plan(const vorel_config::SessionConfig& config, const TextState& text,
                                            const SessionTimings& timings, const RealtimePulseFigures& feeder,
                                            std::uint64_t pulse_idx, std::uint64_t audio_ms,
                                            std::uint64_t pulse_span, std::uint64_t revisable_window,
                                            std::uint64_t uncommitted);

// One average step: 0.8 x `average` + 0.2 x `sample_ms` as one fused multiply-add; a sample of 0,
// infinity or NaN leaves the average alone.
void update_cost_average(double& average, double sample_ms);

// Folds the decoder's measured verify, fast-forward step and play step costs (per step) into the
// averages; a kind of step that did not run leaves its average alone.
void update_scheduler_cost_model(CostModel& cost, const PulseDecodeOutput& output);

// The first live index whose audio is still inside the decoder's window of `audio_capacity_pulses`
// x `pulse_ms`: never below `committed_live_len`, never above max(live count, committed_live_len).
std::uint64_t audio_evicted_floor(const TextState& text, std::uint64_t audio_ms, std::uint64_t audio_capacity_pulses,
                                  std::uint64_t pulse_ms);

// The scheduler inputs after a decoded pulse of `action`, whose rewind removed `rewound` live tokens
// and which carried a stale repair range into its decode or not. Returns whether the pulse keeps its
// tokens past the rewound ones (a bonus accepted beyond them is cut unless `keep_blind_bonus`).
bool update_scheduler_inputs(SchedulerInputs& inputs, const PulseDecodeOutput& output, SchedulerAction action,
                             std::uint64_t pulse_idx, std::uint64_t rewound, bool stale_repair_carried,
                             bool keep_blind_bonus);

}  // namespace vorel_metal::session
