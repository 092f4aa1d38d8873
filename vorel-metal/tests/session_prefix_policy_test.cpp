// The speculative prefix policy: policy texts and their caps, and the verify prefix of a pulse.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vorel-metal/src/session/prefix_policy.h"

namespace vorel_metal::session {
namespace {

// The parser's error begins with the trimmed policy text in escaped quotes, and this suffix
// follows it. Rows compare the whole message, so a change of wording in the parser needs the same
// change here. The families debt_, hybrid_, recent_, hazard_ and commit_ get this ending, whatever
// follows the underscore.
const std::string kOracle =
    " is an oracle policy, not a real runtime planner. Use an explicit prefix policy like prefix_b5, or implement "
    "selected-row pulse planning.";
const std::string kUnsupported = "; runtime mode only supports explicit prefix policies like prefix_b5";

// Three outcomes are told apart: an error, success with no policy, and success with a cap and
// label. Surrounding blanks are dropped before matching, so "  b7 " gives the label "b7", but case
// is kept: " TRUE " is refused although " true\n" means prefix_b5. The cap must be positive and
// fit 64 bits: 18446744073709551615 parses, one more is refused.
TEST(SessionPrefixPolicy, PolicyTexts) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> cap;  // none: no policy, unless `error` is set
    std::string label;
    std::string error;
  };
  const Case cases[] = {
      {"", std::nullopt, "", ""},
      {"  \t", std::nullopt, "", ""},
      {"0", std::nullopt, "", ""},
      {"no", std::nullopt, "", ""},
      {"off", std::nullopt, "", ""},
      {"false", std::nullopt, "", ""},
      {" full ", std::nullopt, "", ""},
      {"none", std::nullopt, "", ""},
      {"1", 5, "prefix_b5", ""},
      {"yes", 5, "prefix_b5", ""},
      {"on", 5, "prefix_b5", ""},
      {" true\n", 5, "prefix_b5", ""},
      {"prefix_b3", 3, "prefix_b3", ""},
      {"  b7 ", 7, "b7", ""},
      {"prefix:12", 12, "prefix:12", ""},
      {"prefix_b+4", 4, "prefix_b+4", ""},
      {"b18446744073709551615", 18446744073709551615ull, "b18446744073709551615", ""},
      {"b0", std::nullopt, "", "unsupported spec planner policy \"b0\"" + kUnsupported},
      {"prefix_b", std::nullopt, "", "unsupported spec planner policy \"prefix_b\"" + kUnsupported},
      {"prefix:-2", std::nullopt, "", "unsupported spec planner policy \"prefix:-2\"" + kUnsupported},
      {"prefix_b1x", std::nullopt, "", "unsupported spec planner policy \"prefix_b1x\"" + kUnsupported},
      {"b18446744073709551616", std::nullopt, "", "unsupported spec planner policy \"b18446744073709551616\"" + kUnsupported},
      {"b+", std::nullopt, "", "unsupported spec planner policy \"b+\"" + kUnsupported},
      {" TRUE ", std::nullopt, "", "unsupported spec planner policy \"TRUE\"" + kUnsupported},
      {"Prefix_b5", std::nullopt, "", "unsupported spec planner policy \"Prefix_b5\"" + kUnsupported},
      {"say \"hi\"", std::nullopt, "", "unsupported spec planner policy \"say \\\"hi\\\"\"" + kUnsupported},
      {"debt_b3", std::nullopt, "", "spec planner policy \"debt_b3\"" + kOracle},
      {"hybrid_r4h8_b6", std::nullopt, "", "spec planner policy \"hybrid_r4h8_b6\"" + kOracle},
      {"recent_x", std::nullopt, "", "spec planner policy \"recent_x\"" + kOracle},
      {"hazard_", std::nullopt, "", "spec planner policy \"hazard_\"" + kOracle},
      {" commit_b2", std::nullopt, "", "spec planner policy \"commit_b2\"" + kOracle},
  };
  for (const Case& c : cases) {
    const auto got = parse_spec_planner_policy(c.text);
    if (!c.error.empty()) {
      // A text that parses when it should not turns into "no error" here, so the row fails with a
      // readable difference and error() is not read from a success.
      EXPECT_EQ(got ? std::string("no error") : got.error().what(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().what();
    EXPECT_EQ(got->has_value(), c.cap.has_value()) << c.text;
    // Both sides must hold a value before they are dereferenced; if only one does, the line above
    // has already reported it.
    if (*got && c.cap) {
      EXPECT_EQ((*got)->cap, *c.cap) << c.text;
      EXPECT_EQ((*got)->label, c.label) << c.text;
    }
  }
}

// The number of draft tokens put to verify is the smallest of the draft length, the plain cap and
// the planner cap, or 0 when verifying is skipped. For a draft of 5 with plain cap 4 and policy
// "yes", the planner cap is 5, so 4 are attempted.
TEST(SessionPrefixPolicy, Caps) {
  struct Case {
    std::uint64_t raw;
    bool skip;
    std::optional<std::uint64_t> plain;
    std::optional<std::string> policy;
    std::uint64_t attempted;
    // The planner cap is cut to the draft length, but a plain cap is reported as given: plain 9 on
    // a draft of 5 attempts 5 and still shows an effective cap of 9. Skipping clears only the
    // attempted count, not these two.
    std::optional<std::uint64_t> planner, effective;
  };
  const Case cases[] = {
      {5, false, std::nullopt, "prefix_b3", 3, 3, 3},
      {5, false, 2, "prefix_b3", 2, 3, 2},
      {5, false, 4, "yes", 4, 5, 4},
      {7, false, std::nullopt, "yes", 5, 5, 5},
      {2, false, std::nullopt, "prefix_b9", 2, 2, 2},  // the planner cap is cut to the draft
      {5, false, std::nullopt, std::nullopt, 5, std::nullopt, std::nullopt},
      {5, false, std::nullopt, "off", 5, std::nullopt, std::nullopt},
      {5, false, 0, std::nullopt, 5, std::nullopt, std::nullopt},  // 0 is no cap
      {5, false, 3, std::nullopt, 3, std::nullopt, 3},
      {5, false, 9, std::nullopt, 5, std::nullopt, 9},
      {5, true, 2, "prefix_b3", 0, 3, 2},
      {0, false, std::nullopt, "prefix_b1x", 0, std::nullopt, std::nullopt},  // not examined without a draft
      {0, false, 4, "debt_b3", 0, std::nullopt, 4},
  };
  for (const Case& c : cases) {
    // A failed call is recorded without ending the test, and a default value stands in so that the
    // other rows still run.
    const SpeculativePrefix got = [&] {
      auto r = speculative_prefix(c.raw, c.skip, c.plain, c.policy);
      if (!r) ADD_FAILURE() << r.error().what();
      return r ? *r : SpeculativePrefix{};
    }();
    const std::string what = "raw " + std::to_string(c.raw) + " policy " + c.policy.value_or("(unset)");
    EXPECT_EQ(got.speculative_attempted, c.attempted) << what;
    EXPECT_EQ(got.planner_cap, c.planner) << what;
    EXPECT_EQ(got.effective_verify_cap, c.effective) << what;
    EXPECT_EQ(got.policy_label.has_value(), c.planner.has_value()) << what;
  }
  // With a draft of 3 the policy is parsed even though verifying is skipped, so a bad text is
  // still an error. Only the empty draft in the table above lets "debt_b3" pass unread.
  const auto refused = speculative_prefix(3, true, std::nullopt, std::string("debt_b3"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "spec planner policy \"debt_b3\"" + kOracle);
}

}  // namespace
}  // namespace vorel_metal::session
