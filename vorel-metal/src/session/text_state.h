// What one pulse hands the next on the text side: the live and committed tokens with their
// per-position times, the text already reported by commit events, the published transcript, the
// pending stale repair, the scheduler's inputs and cost model, and the speculation for the next
// pulse. A plain record, so the scheduler and commit bookkeeping run without a model.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorel-metal/src/session/planner_oracle.h"

namespace vorel_metal::session {

// Rewound tokens that a repair did not reach, kept for later pulses.
struct StaleRepairRange {
  std::vector<std::uint32_t> tokens;  // in text order
  std::uint64_t start_live_idx = 0;   // live index of the first of them
  std::uint64_t created_audio_ms = 0;  // when a range with this start was first kept
  std::uint64_t last_audio_integrated_ms = 0;
  std::uint64_t attempts = 0;  // pulses that carried the range into their decode
  std::int64_t best_offset_seen = 0;
  std::uint64_t accepted_prefix_len = 0;
  bool operator==(const StaleRepairRange&) const = default;
};

// The scheduler's view of the previous pulses.
struct SchedulerInputs {
  std::optional<std::uint64_t> last_verify_pulse;  // last pulse that put a speculative token to verify
  std::uint64_t parked_catchup_miss_streak = 0;    // consecutive catch-up pulses without a play step
  bool clean_tail_waiting_for_frontier = false;
  bool last_deferred_tail_stop = false;
  bool frontier_progress = true;  // the last decoded pulse moved the text frontier
  bool operator==(const SchedulerInputs&) const = default;
};

// Moving averages of the decoder's measured costs, in milliseconds.
struct CostModel {
  double verify_ms_ewma = 30.0;
  double ff_step_ms_ewma = 28.0;
  double play_step_ms_ewma = 28.0;
  bool operator==(const CostModel&) const = default;
};

// Speculation handed to the next pulse's decode.
struct SpeculationCarry {
  std::optional<std::uint32_t> blind_draft;
  std::vector<std::uint32_t> blind_candidates;
  std::vector<std::vector<std::uint32_t>> language_beam_heads;
  std::chrono::steady_clock::duration last_blind_ar_elapsed{};
  bool operator==(const SpeculationCarry&) const = default;
};

// Diagnostic work of a decoded pulse that cannot be done when asked for: the silence-cuff probe
// before it is provided.
enum class PulseRecord : std::uint8_t {
  silence_cuff_probe,
};
inline constexpr std::size_t kPulseRecordKinds = 1;

// The appended times and confidences of the tokens a pulse's rewind removed, in order.
struct RewoundHistory {
  std::vector<std::uint64_t> appended_ms;
  std::vector<float> confidences;
  std::uint64_t count() const { return appended_ms.size(); }
};

struct TextState {
  // The live text kept in the decoder cache; its first `committed_live_len` tokens are committed.
  std::vector<std::uint32_t> live_tokens;
  std::uint64_t committed_live_len = 0;
  std::vector<std::uint32_t> committed_tokens;  // every committed token of the session, in order
  std::vector<std::uint64_t> pulse_append_counts;  // live tokens appended per pulse, oldest first

  // One entry per live token.
  std::vector<std::uint64_t> token_appended_ms;
  std::vector<float> token_confidence;
  // At least one entry per live token; a rewind does not cut them.
  std::vector<std::uint64_t> token_first_seen_ms;
  std::vector<std::uint32_t> token_last_id;
  std::vector<std::uint64_t> token_changed_ms;

  // One entry per committed token.
  std::vector<std::uint64_t> committed_appended_ms;
  std::vector<std::uint64_t> committed_first_seen_ms;
  std::vector<std::uint64_t> committed_at_ms;

  // The concatenated commit-event texts: the decode of the first `reported_tokens` committed
  // tokens. Its end is always a character boundary, so the decode of the later tokens continues
  // it exactly.
  std::string reported_text;
  std::uint64_t reported_tokens = 0;

  std::string last_display_text;  // the transcript last published
  std::uint64_t transcript_revision = 0;
  // `last_display_text` begins with this many bytes of `reported_text`, so that a new transcript is
  // compared and written only past them.
  std::uint64_t display_reported_bytes = 0;

  std::optional<StaleRepairRange> pending_stale_repair;
  SchedulerInputs scheduler;
  CostModel cost;
  SpeculationCarry speculation;
  std::bitset<kPulseRecordKinds> unwritten_records_warned;
  // The planner oracle's debt policies; only its records change their histories.
  std::vector<SpecPlannerOracleDebtState> planner_debt_states = default_spec_planner_oracle_debt_states();

  // Cuts the appended times and confidences to the live length after a rewind and returns the
  // removed entries in order, which re-verified tokens take back.
  RewoundHistory take_rewound_history();

  // Grows the first-seen, last-id and changed-time lists to the live length (new positions seen at
  // `at_ms`) and marks every position whose token changed: its id, its change time `at_ms`, its
  // confidence 0.
  void record_live_changes(std::uint64_t at_ms);
};

// Audio age of the oldest uncommitted live token: 0 when every live token is committed (first-seen
// times outlive a rewind, so the position after the committed ones may hold no token).
std::uint64_t oldest_uncommitted_age_ms(const TextState& text, std::uint64_t audio_ms);

}  // namespace vorel_metal::session
