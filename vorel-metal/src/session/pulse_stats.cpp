/*
 * Collects feeder and host figures between pulses and folds them into session aggregates. The
 * observe functions write only to the per-pulse part; the recording function copies that part out,
 * raises the totals from it and clears it, so whatever is observed later counts towards the next
 * pulse. Token texts are filled in separately, from ids that must already be set.
 */
#include "vorel-metal/src/session/pulse_stats.h"

#include <algorithm>
#include <cmath>

#include "vorel-metal/src/session/token_text.h"

namespace vorel_metal::session {
namespace {

// The larger of the two; a NaN operand is ignored.
double max_ignoring_nan(double current, double value) {
  if (std::isnan(value)) return current;
  // std::max keeps its first argument when the comparison involves NaN, so without this a NaN in
  // `current` would never be replaced.
  if (std::isnan(current)) return value;
  return std::max(current, value);
}

std::optional<std::string> token_text(const vorel_core::tokenizer::Tokenizer& tokenizer,
                                      std::optional<std::uint32_t> id) {
  if (!id) return std::nullopt;
  return decode_token_for_diagnostic(tokenizer, *id);
}

}  // namespace

void SpeculationStats::set_token_texts(const vorel_core::tokenizer::Tokenizer& tokenizer) {
  bonus_guess_text = token_text(tokenizer, bonus_guess);
  model_argmax_at_bonus_text = token_text(tokenizer, model_argmax_at_bonus);
  banned_argmax_at_bonus_text = token_text(tokenizer, banned_argmax_at_bonus);
}

void RealtimeFeederMetrics::observe_host_stats(std::uint64_t counter, double value) {
  pulse.host_value_max = max_ignoring_nan(pulse.host_value_max, value);
  pulse.host_counter = counter;
}

void RealtimeFeederMetrics::observe_drained(std::uint64_t pcm_messages) {
  pulse.feeder_messages += pcm_messages;
  pulse.feeder_messages_drained += pcm_messages;
}

void RealtimeFeederMetrics::observe_ready(std::uint64_t ready_before, std::uint64_t ready) {
  // The next pulse is not lag: 3 waiting pulses give 2, and 0 stays 0 instead of wrapping.
  const auto lag = [](std::uint64_t r) { return r == 0 ? 0 : r - 1; };
  pulse.ready_pulses_max = std::max(pulse.ready_pulses_max, ready);
  pulse.lag_pulses_max = std::max({pulse.lag_pulses_max, lag(ready_before), lag(ready)});
}

RealtimePulseFigures record_realtime_metrics_for_pulse(RealtimeFeederMetrics& metrics) {
  const RealtimePulseFigures figures = metrics.pulse;
  RealtimeFeederTotals& t = metrics.totals;
  t.feeder_max_messages_per_pulse = std::max(t.feeder_max_messages_per_pulse, figures.feeder_messages);
  t.feeder_total_messages += figures.feeder_messages_drained;
  t.feeder_max_ready_pulses = std::max(t.feeder_max_ready_pulses, figures.ready_pulses_max);
  t.feeder_max_lag_pulses = std::max(t.feeder_max_lag_pulses, figures.lag_pulses_max);
  t.host_max_value = max_ignoring_nan(t.host_max_value, figures.host_value_max);
  t.host_last_counter = figures.host_counter;
  metrics.pulse = RealtimePulseFigures{};
  // Put back after the reset, so a pulse without host messages still reports the latest counter
  // and the session's last counter does not drop to zero.
  metrics.pulse.host_counter = figures.host_counter;
  return figures;
}

}  // namespace vorel_metal::session
