/*
 * Turns the policy text and the plain cap into the number of draft tokens that one pulse verifies.
 * speculative_prefix calls parse_spec_planner_policy when there are draft tokens and a policy
 * text, then combines the parsed cap with the plain cap and the raw draft count. The parser trims
 * the text and tries the word lists before the prefixed forms. A text that matches nothing comes
 * back as an error naming it, never as a silent default. No state is kept between calls.
 */
#include "vorel-metal/src/session/prefix_policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include "vorel-core/src/exception.h"

namespace vorel_metal::session {

using vorel_core::fail;

namespace {

constexpr std::string_view kWhitespace = " \t\n\v\f\r";

std::string_view trimmed(std::string_view s) {
  const std::size_t first = s.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  // The second search cannot fail, since `first` has already found a character to keep. For "  b7
  // " first is 2 and the last kept index is 3, which leaves 2 characters.
  return s.substr(first, s.find_last_not_of(kWhitespace) - first + 1);
}

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

// An optional '+' and one or more decimal digits, within u64 and at least 1.
std::optional<std::uint64_t> cap_number(std::string_view s) {
  // std::from_chars does not accept a leading '+', so it is taken off here. Only one goes: "++5"
  // still fails the digit check.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // A number above the u64 range sets `ec`, so it is rejected instead of wrapping round.
  if (ec != std::errc{} || end != s.data() + s.size() || n == 0) return std::nullopt;
  return n;
}

}  // namespace

Result<std::optional<PrefixPolicy>> parse_spec_planner_policy(const std::string& text) {
  const std::string_view policy = trimmed(text);
  constexpr std::array<std::string_view, 6> kNone = {"0", "no", "off", "false", "full", "none"};
  constexpr std::array<std::string_view, 4> kDefault = {"1", "yes", "on", "true"};
  constexpr std::array<std::string_view, 5> kOracle = {"hybrid_", "recent_", "hazard_", "commit_", "debt_"};
  constexpr std::array<std::string_view, 3> kCapForms = {"prefix_b", "b", "prefix:"};
  if (policy.empty() || one_of(policy, kNone)) return std::optional<PrefixPolicy>{};
  if (one_of(policy, kDefault)) return std::optional<PrefixPolicy>{PrefixPolicy{5, "prefix_b5"}};
  const std::string quoted = vorel_core::debug_quote(policy);
  for (const std::string_view family : kOracle)
    if (policy.starts_with(family))
      return fail(fmt::format(
          "spec planner policy {} is an oracle policy, not a real runtime planner. Use an explicit prefix policy like "
          "prefix_b5, or implement selected-row pulse planning.",
          quoted));
  // The label keeps the trimmed text as written: "b+7" gives cap 7 and label "b+7". A matching
  // form with a bad number, such as "b0", falls through to the error below.
  for (const std::string_view form : kCapForms)
    if (policy.starts_with(form))
      if (const std::optional<std::uint64_t> n = cap_number(policy.substr(form.size())))
        return std::optional<PrefixPolicy>{PrefixPolicy{*n, std::string(policy)}};
  return fail(fmt::format(
      "unsupported spec planner policy {}; runtime mode only supports explicit prefix policies like prefix_b5", quoted));
}

Result<SpeculativePrefix> speculative_prefix(std::uint64_t raw_attempted, bool skip_speculative_verify,
                                             std::optional<std::uint64_t> verify_prefix_cap,
                                             const std::optional<std::string>& spec_planner_policy) {
  std::optional<PrefixPolicy> policy;
  if (raw_attempted > 0 && spec_planner_policy) policy = ZOV_TRY(parse_spec_planner_policy(*spec_planner_policy));
  if (verify_prefix_cap == 0u) verify_prefix_cap.reset();

  SpeculativePrefix out;
  if (policy) {
    out.planner_cap = std::min(raw_attempted, policy->cap);
    out.policy_label = std::move(policy->label);
  }
  // With 8 raw tokens, policy "prefix_b5" and a plain cap of 3, the planner cap is 5, the
  // effective cap 3 and the attempt 3.
  if (out.planner_cap && verify_prefix_cap) out.effective_verify_cap = std::min(*out.planner_cap, *verify_prefix_cap);
  else if (out.planner_cap) out.effective_verify_cap = out.planner_cap;
  else out.effective_verify_cap = verify_prefix_cap;
  // A skipped verify leaves the attempt at 0, while the caps and the label are still reported.
  if (!skip_speculative_verify)
    out.speculative_attempted =
        out.effective_verify_cap ? std::min(raw_attempted, *out.effective_verify_cap) : raw_attempted;
  return out;
}

}  // namespace vorel_metal::session
