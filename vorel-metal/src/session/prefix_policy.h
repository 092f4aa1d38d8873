// How many draft tokens a pulse puts to its batched verify: the plain cap `verify_prefix_cap` and
// the speculative prefix policy `spec_planner_policy`, of which only explicit prefix caps run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vorel-core/src/result.h"

namespace vorel_metal::session {

using vorel_core::Result;

// A parsed policy: verify at most `cap` (at least 1) draft tokens; `label` names it in diagnostics.
struct PrefixPolicy {
  std::uint64_t cap = 0;
  std::string label;
};

// The policy of a `spec_planner_policy` text, trimmed of white space and compared exactly: none for
// "", "0", "no", "off", "false", "full", "none"; cap 5 for "1", "yes", "on", "true" (label
// "prefix_b5"); cap N for "prefix_bN", "bN" and "prefix:N" (N an optional '+' and decimal digits,
// 1 ..= u64 max). The oracle families ("hybrid_", "recent_", "hazard_", "commit_", "debt_") and
// anything else are configuration errors.
Result<std::optional<PrefixPolicy>> parse_spec_planner_policy(const std::string& text);

struct SpeculativePrefix {
  std::uint64_t speculative_attempted = 0;
  std::optional<std::uint64_t> planner_cap;           // min(raw_attempted, policy cap) with a policy
  std::optional<std::uint64_t> effective_verify_cap;  // the smaller of the planner cap and the plain cap
  std::optional<std::string> policy_label;            // with a policy
};

// The verify prefix of one pulse. The policy text is parsed only when raw_attempted > 0;
// verify_prefix_cap 0 counts as unset; skip_speculative_verify attempts nothing.
Result<SpeculativePrefix> speculative_prefix(std::uint64_t raw_attempted, bool skip_speculative_verify,
                                             std::optional<std::uint64_t> verify_prefix_cap,
                                             const std::optional<std::string>& spec_planner_policy);

}  // namespace vorel_metal::session
