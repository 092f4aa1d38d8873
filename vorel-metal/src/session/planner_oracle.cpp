/*
 * Replays a finished verify on paper: for each policy it picks the rows a smaller budget would
 * have checked, scores that choice against the real outcome and appends a JSON line. Commit
 * policies depend only on the arguments and the pulse number. Debt states also rank rows by their
 * own histories, which the dump updates after writing the line. Since last_verified_pulse is
 * indexed by live position, the caller has to cut it or drop its front whenever the live text
 * changes in that way, before the next dump.
 */
#include "vorel-metal/src/session/planner_oracle.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "vorel-metal/src/session/diagnostics.h"

namespace vorel_metal::session {

namespace {

using u64 = std::uint64_t;

// Stops at 0 because the operands are unsigned and a negative difference would wrap.
u64 sat_sub(u64 a, u64 b) { return a > b ? a - b : 0; }
std::string_view json_bool(bool b) { return b ? "true" : "false"; }
bool contains(const std::vector<u64>& rows, u64 r) { return std::find(rows.begin(), rows.end(), r) != rows.end(); }

// The keys from "verify_attempted" to "selected_offsets" of both oracles, for the rows R.
std::string outcome_json(u64 a, u64 c, u64 n, const std::vector<u64>& rows) {
  // `c` counts the accepted rows, so it is also the index of the first rejected one, and c == a
  // means none was rejected. Example: a=8, c=5, n=3 and rows {0,1,2,7} give 3 rows below n, 1
  // health row and 4 saved; row 5 was not selected, so the rejection is missed, yet the commit is
  // preserved.
  const bool rejected = c < a;
  const std::int64_t first_reject = rejected ? static_cast<std::int64_t>(c) : -1;
  // Signed arithmetic is needed, as the rejection can fall inside the commit prefix: c=1, n=3
  // gives -2.
  const std::int64_t first_reject_offset = rejected ? static_cast<std::int64_t>(c) - static_cast<std::int64_t>(n) : -1;
  const bool detected = rejected && contains(rows, c);
  const u64 below_n = static_cast<u64>(std::count_if(rows.begin(), rows.end(), [&](u64 r) { return r < n; }));
  const u64 health = rows.size() - below_n;
  // Yields a run of keys without outer braces, which the callers splice into their own object. The
  // commit test counts rows below n, so it relies on `rows` being distinct and below a.
  return fmt::format(R"("verify_attempted":{},"verify_accepted":{},"first_reject":{},"first_reject_offset":{},)"
                     R"("commit_prefix":{},"selected_rows":{},"health_rows":{},"saved_rows":{},)"
                     R"("detected_rejection":{},"missed_rejection":{},"commit_preserved":{},"selected":[{}],)"
                     R"("selected_offsets":[{}])",
                     a, c, first_reject, first_reject_offset, n, rows.size(), health, sat_sub(a, rows.size()),
                     json_bool(detected), json_bool(rejected && !detected), json_bool(below_n >= std::min(a, n)),
                     join_ids(std::span<const u64>(rows)), spec_planner_selected_offsets_json(rows, n));
}

// The rows a debt state selects on pulse `pulse_idx`, ascending.
std::vector<u64> debt_rows(const SpecPlannerOracleDebtState& st, u64 pulse_idx, u64 s, u64 a, u64 n) {
  std::vector<u64> rows;
  if (st.budget == 0) return rows;
  // Committed rows take the budget first. Scoring below happens only if budget is left and rows
  // remain past p, and then p equals n, so the offset k matches the hazard histories, which are
  // indexed from n.
  const u64 p = std::min({n, a, st.budget});
  for (u64 i = 0; i < p; ++i) rows.push_back(i);
  std::vector<bool> taken(a, false);
  while (rows.size() < st.budget) {
    // Optional, so that a row scoring 0 can still be picked. Scores do not depend on earlier
    // picks, so the rounds simply take the highest ones in turn.
    std::optional<u64> best;
    u64 best_score = 0;
    for (u64 i = p; i < a; ++i) {
      if (taken[i]) continue;
      const u64 k = i - p;
      u64 age;
      if (s + i < st.last_verified_pulse.size() && st.last_verified_pulse[s + i] != 0) {
        age = sat_sub(pulse_idx, st.last_verified_pulse[s + i]);
      } else {
        // A row with no recorded check counts as older than any checked one: at pulse 10 its age
        // is 18, while a check at pulse 9 gives 1. At pulse 0 all such rows start level.
        age = pulse_idx > 0 ? pulse_idx + 8 : 0;
      }
      u64 hazard = 0;
      if (k < st.hazard_seen.size() && st.hazard_seen[k] != 0) {
        const u64 rejects = k < st.hazard_first_reject.size() ? st.hazard_first_reject[k] : 0;
        // Multiplies before the integer division so that small rates are not cut to 0: weight 16
        // with 1 rejection in 4 gives 160 / 4 = 40. The test above keeps the divisor from being 0.
        hazard = st.hazard_weight * 10 * rejects / st.hazard_seen[k];
      }
      // The dependency term favours early rows, by the number of rows behind them, and the recent
      // term favours late ones. With debt_b3, a=6, n=2 at pulse 10 and no history, rows 2 to 5
      // score 60, 58, 56 and 57, so row 2 joins {0,1}; had it been checked at pulse 9, it would
      // score 9 and row 3 would win.
      const u64 score = st.debt_weight * age + st.dependency_weight * (a - i - 1) + st.recent_weight * k +
                        (i == a - 1 ? st.last_row_weight : 0) + hazard;
      // The strict comparison leaves ties with the lowest row, which keeps the choice
      // deterministic.
      if (!best || score > best_score) {
        best = i;
        best_score = score;
      }
    }
    // Every row is taken before the budget is used up, which happens when the budget exceeds a.
    if (!best) break;
    taken[*best] = true;
    rows.push_back(*best);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

}  // namespace

std::vector<SpecPlannerOracleDebtState> default_spec_planner_oracle_debt_states() {
  struct Row {
    const char* name;
    u64 budget, debt, dependency, last_row, recent, hazard;
  };
  // Columns follow Row: budget, then the debt, dependency, last-row, recent and hazard weights.
  // The push_back below fills the state by position, so the order must also agree with
  // SpecPlannerOracleDebtState.
  static constexpr Row kRows[] = {
      {"debt_b3", 3, 3, 2, 3, 0, 0},         {"debt_b4", 4, 3, 2, 3, 0, 0},
      {"debt_b6", 6, 3, 2, 3, 0, 0},         {"debt_dependency_b4", 4, 2, 4, 2, 0, 0},
      {"recent_b3", 3, 1, 0, 5, 4, 0},       {"recent_b4", 4, 1, 0, 5, 4, 0},
      {"recent_b5", 5, 1, 0, 5, 4, 0},       {"recent_debt_b4", 4, 2, 1, 5, 4, 0},
      {"recent_b6", 6, 1, 0, 5, 4, 0},       {"hazard_b3", 3, 1, 0, 5, 1, 16},
      {"hazard_b4", 4, 1, 0, 5, 1, 16},      {"hazard_b5", 5, 1, 0, 5, 1, 16},
      {"hazard_b6", 6, 1, 0, 5, 1, 16},      {"hybrid_h1_b3", 3, 1, 0, 5, 4, 1},
      {"hybrid_h1_b4", 4, 1, 0, 5, 4, 1},    {"hybrid_h1_b5", 5, 1, 0, 5, 4, 1},
      {"hybrid_h1_b6", 6, 1, 0, 5, 4, 1},    {"hybrid_h2_b3", 3, 1, 0, 5, 4, 2},
      {"hybrid_h2_b4", 4, 1, 0, 5, 4, 2},    {"hybrid_h2_b5", 5, 1, 0, 5, 4, 2},
      {"hybrid_h2_b6", 6, 1, 0, 5, 4, 2},    {"hybrid_h4_b3", 3, 1, 0, 5, 4, 4},
      {"hybrid_h4_b4", 4, 1, 0, 5, 4, 4},    {"hybrid_h4_b5", 5, 1, 0, 5, 4, 4},
      {"hybrid_h4_b6", 6, 1, 0, 5, 4, 4},    {"hybrid_r6h8_b4", 4, 1, 0, 5, 6, 8},
      {"hybrid_r5h40_b5", 5, 1, 0, 5, 5, 40}, {"hybrid_r4h8_b6", 6, 1, 0, 5, 4, 8},
  };
  std::vector<SpecPlannerOracleDebtState> states;
  for (const Row& r : kRows) {
    states.push_back({r.name, r.budget, r.debt, r.dependency, r.last_row, r.recent, r.hazard, {}, {}, {}});
  }
  return states;
}

void cut_spec_planner_oracle_histories(std::vector<SpecPlannerOracleDebtState>& states, u64 live_len) {
  for (SpecPlannerOracleDebtState& st : states) {
    // Only shrinks; growth waits for the next dump. Without the cut, new tokens at these positions
    // would inherit the ages of the removed ones. Hazard histories count offsets from the commit
    // prefix, so a rewind does not touch them.
    if (st.last_verified_pulse.size() > live_len) st.last_verified_pulse.resize(live_len);
  }
}

void drop_front_spec_planner_oracle_histories(std::vector<SpecPlannerOracleDebtState>& states, u64 n) {
  for (SpecPlannerOracleDebtState& st : states) {
    auto& h = st.last_verified_pulse;
    // The min keeps the erase within the vector when n exceeds the history, which then ends up
    // empty. The remaining entries move down by as many places as the live tokens do.
    h.erase(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(std::min<u64>(n, h.size())));
  }
}

// Budget goes to the committed rows, then the last row, then the round-robin row or the stride.
// Example with a=10, n=1, pulse 7: commit_last_rr_b3 takes 0, 9 and 1 + 7 % 9 = 8, giving {0,8,9};
// commit_stride2_b4 takes 0, 9, 2 and 4, giving {0,2,4,9}.
std::vector<u64> spec_planner_selected_rows(u64 a, u64 n, const SpecPlannerCommitPolicy& policy, u64 pulse_idx) {
  std::vector<u64> rows;
  if (a == 0 || policy.budget == 0) return rows;
  const u64 g = std::min({policy.budget, a, n});
  for (u64 i = 0; i < g; ++i) rows.push_back(i);
  const auto add = [&](u64 r) {
    // Skipping repeats saves budget for new rows, as the round-robin or stride row can be the last
    // row again. A policy may thus end below its budget.
    if (!contains(rows, r)) rows.push_back(r);
  };
  if (g < a && rows.size() < policy.budget) {
    add(a - 1);
    if (rows.size() < policy.budget) {
      // With a single row left past g, that row is a - 1 and is already in, so rotation needs at
      // least two.
      if (policy.round_robin && a - g > 1) add(g + pulse_idx % (a - g));
      // A stride of 0 would never advance the loop below.
      if (policy.stride && *policy.stride > 0) {
        const u64 k = *policy.stride;
        for (u64 r = g + k - 1; r < a && rows.size() < policy.budget; r += k) add(r);
      }
    }
  }
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  if (rows.size() > policy.budget) rows.resize(policy.budget);
  return rows;
}

std::string spec_planner_selected_offsets_json(std::span<const u64> rows, u64 n) {
  std::vector<u64> offsets;
  for (const u64 r : rows) {
    // Rows inside the commit prefix are left out, as r - n would wrap. Rows {0,2,5} with n=2 give
    // "0,3"; the caller supplies the brackets.
    if (r >= n) offsets.push_back(r - n);
  }
  return join_ids(std::span<const u64>(offsets));
}

void dump_speculation_planner_oracle(u64 pulse_idx, u64 audio_ms, u64 a, u64 c, u64 n, u64 ar_steps_ff,
                                     u64 ar_steps_play, const std::optional<std::string>& path) {
  if (a == 0 || !path) return;
  for (const SpecPlannerCommitPolicy& policy : kSpecPlannerCommitPolicies) {
    const std::vector<u64> rows = spec_planner_selected_rows(a, n, policy, pulse_idx);
    // The policy name is written without escaping, so it must not contain quotes or backslashes.
    append_record_line(*path, fmt::format(R"({{"pulse_idx":{},"audio_ms":{},"policy":"{}","budget":{},{},)"
                                          R"("ar_steps_ff":{},"ar_steps_play":{}}})",
                                          pulse_idx, audio_ms, policy.name, policy.budget, outcome_json(a, c, n, rows),
                                          ar_steps_ff, ar_steps_play));
  }
}

void dump_speculation_planner_debt_oracle(std::vector<SpecPlannerOracleDebtState>& states, u64 pulse_idx,
                                          u64 audio_ms, u64 s, u64 live_len, u64 a, u64 c, u64 n, u64 ar_steps_ff,
                                          u64 ar_steps_play, const std::optional<std::string>& path) {
  if (a == 0 || !path) return;
  for (SpecPlannerOracleDebtState& st : states) {
    // New live positions start at 0, the mark for no recorded check. Growing to live_len first
    // lets the update below reach every live row.
    if (st.last_verified_pulse.size() < live_len) st.last_verified_pulse.resize(live_len, 0);
    // Selection and the line both come before the update, so the record shows the histories that
    // led to this choice, without the current pulse.
    const std::vector<u64> rows = debt_rows(st, pulse_idx, s, a, n);
    append_record_line(
        *path, fmt::format(R"({{"pulse_idx":{},"audio_ms":{},"policy":"{}","budget":{},"planner":"debt",{},)"
                           R"("hazard_seen":[{}],"hazard_first_reject":[{}],"ar_steps_ff":{},"ar_steps_play":{}}})",
                           pulse_idx, audio_ms, st.name, st.budget, outcome_json(a, c, n, rows),
                           join_ids(std::span<const u64>(st.hazard_seen)),
                           join_ids(std::span<const u64>(st.hazard_first_reject)), ar_steps_ff, ar_steps_play));
    for (const u64 r : rows) {
      // Only selected rows that were accepted are marked; a selected row at or past the rejection
      // keeps its old age and so its claim on a later budget.
      if (r < c && s + r < st.last_verified_pulse.size()) st.last_verified_pulse[s + r] = pulse_idx;
    }
    const u64 z = sat_sub(a, n);
    if (st.hazard_seen.size() < z) st.hazard_seen.resize(z, 0);
    if (st.hazard_first_reject.size() < z) st.hazard_first_reject.resize(z, 0);
    // Counts every attempted offset past the prefix, whether or not this state selected it,
    // because the real verify covered them all. With a=8, c=5, n=3, offsets 0 to 4 are seen once
    // more and offset 2 gains a first rejection.
    for (u64 k = 0; k < z; ++k) ++st.hazard_seen[k];
    // A rejection inside the commit prefix (c < n) has no offset here and is not counted; the
    // first test also keeps c - n from wrapping.
    if (n <= c && c < a && c - n < st.hazard_first_reject.size()) ++st.hazard_first_reject[c - n];
  }
}

}  // namespace vorel_metal::session
