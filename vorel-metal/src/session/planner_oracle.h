// The speculation planner oracle: after a pulse's verify, how fixed cheaper verify plans would have
// fared on it (which draft rows each would have verified, whether that caught the first rejected
// row and kept the committed rows), as JSON-lines records; the debt policies keep per-session
// histories. It changes nothing in the pulse.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorel_metal::session {

struct SpecPlannerCommitPolicy {
  std::string_view name;
  std::uint64_t budget = 0;
  bool round_robin = false;
  std::optional<std::uint64_t> stride;
};

inline constexpr std::array<SpecPlannerCommitPolicy, 4> kSpecPlannerCommitPolicies{{
    {"commit_last_b2", 2, false, std::nullopt},
    {"commit_last_rr_b3", 3, true, std::nullopt},
    {"commit_stride2_b4", 4, false, 2},
    {"commit_stride2_b6", 6, false, 2},
}};

struct SpecPlannerOracleDebtState {
  std::string name;
  std::uint64_t budget = 0;
  std::uint64_t debt_weight = 0;
  std::uint64_t dependency_weight = 0;
  std::uint64_t last_row_weight = 0;
  std::uint64_t recent_weight = 0;
  std::uint64_t hazard_weight = 0;
  std::vector<std::uint64_t> last_verified_pulse;  // per live position; 0 = never selected and accepted
  std::vector<std::uint64_t> hazard_seen;          // per offset from the commit prefix
  std::vector<std::uint64_t> hazard_first_reject;
  bool operator==(const SpecPlannerOracleDebtState&) const = default;
};

// The 28 debt states of a new session, histories empty.
std::vector<SpecPlannerOracleDebtState> default_spec_planner_oracle_debt_states();

// The per-live-position histories follow the live text: cut to `live_len` after a rewind, and
// without their first `n` entries when the audio window drops the n oldest live tokens.
void cut_spec_planner_oracle_histories(std::vector<SpecPlannerOracleDebtState>& states, std::uint64_t live_len);
void drop_front_spec_planner_oracle_histories(std::vector<SpecPlannerOracleDebtState>& states, std::uint64_t n);

// The rows (ascending, distinct) a commit policy verifies of `a` draft rows with commit prefix `n`.
std::vector<std::uint64_t> spec_planner_selected_rows(std::uint64_t a, std::uint64_t n,
                                                      const SpecPlannerCommitPolicy& policy, std::uint64_t pulse_idx);
// r - n of every row r >= n, in order, joined by ",".
std::string spec_planner_selected_offsets_json(std::span<const std::uint64_t> rows, std::uint64_t n);

// One record per commit policy when a > 0 and the path is set (c: rows accepted before the first
// rejection; n: verified rows the commit step newly committed).
void dump_speculation_planner_oracle(std::uint64_t pulse_idx, std::uint64_t audio_ms, std::uint64_t a,
                                     std::uint64_t c, std::uint64_t n, std::uint64_t ar_steps_ff,
                                     std::uint64_t ar_steps_play, const std::optional<std::string>& path);
// One record per debt state, then the update of its histories, when a > 0 and the path is set
// (s: live index of the first verified row; live_len: the live token count).
void dump_speculation_planner_debt_oracle(std::vector<SpecPlannerOracleDebtState>& states, std::uint64_t pulse_idx,
                                          std::uint64_t audio_ms, std::uint64_t s, std::uint64_t live_len,
                                          std::uint64_t a, std::uint64_t c, std::uint64_t n,
                                          std::uint64_t ar_steps_ff, std::uint64_t ar_steps_play,
                                          const std::optional<std::string>& path);

}  // namespace vorel_metal::session
