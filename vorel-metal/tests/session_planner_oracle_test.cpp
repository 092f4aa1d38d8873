// The speculation planner oracle: the commit policies' rows, and the records of both oracles over a
// scripted pulse sequence against an independent Python reference (planner_oracle_reference.py).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/bundle_writer/src/bundle_writer.h"
#include "vorel-metal/src/session/planner_oracle.h"

namespace vorel_metal::session {
namespace {

using u64 = std::uint64_t;

// An unknown name marks the test as failed and returns the first policy, so the caller still gets
// a valid reference and carries on. A fatal assertion could not be used here, since it needs a
// function returning void.
const SpecPlannerCommitPolicy& policy(std::string_view name) {
  for (const SpecPlannerCommitPolicy& p : kSpecPlannerCommitPolicies) {
    if (p.name == name) return p;
  }
  ADD_FAILURE() << name;
  return kSpecPlannerCommitPolicies[0];
}

TEST(PlannerOracle, CommitPolicyRows) {
  struct Case {
    std::string_view policy;
    u64 a, n, pulse;
    std::vector<u64> rows;
    std::string offsets;
  };
  // Offsets count from n and leave out the prefix rows: with n = 1, rows 0, 2, 4 and 7 give 1, 3
  // and 6. A prefix longer than the attempt is cut to it, so a = 3 with n = 5 selects rows 0 to 2
  // and has no offsets.
  const Case cases[] = {
      {"commit_last_b2", 5, 0, 0, {4}, "4"},                // no prefix rows, only the last
      {"commit_stride2_b4", 8, 1, 0, {0, 2, 4, 7}, "1,3,6"},  // 0, 7, then 2 and 4
      {"commit_last_rr_b3", 6, 0, 13, {1, 5}, "1,5"},       // 5 and 13 mod 6
      {"commit_last_b2", 0, 0, 3, {}, ""},                  // a = 0
      {"commit_stride2_b6", 3, 5, 0, {0, 1, 2}, ""},        // the prefix covers every row
  };
  for (const Case& c : cases) {
    const std::vector<u64> rows = spec_planner_selected_rows(c.a, c.n, policy(c.policy), c.pulse);
    EXPECT_EQ(rows, c.rows) << c.policy << " a=" << c.a << " n=" << c.n;
    EXPECT_EQ(spec_planner_selected_offsets_json(rows, c.n), c.offsets) << c.policy;
  }
}

TEST(PlannerOracle, NothingWithoutAttemptsOrPath) {
  const zov_bundle_writer::TempDir dir;
  const std::string path = (dir.path() / "oracle.jsonl").string();
  std::vector<SpecPlannerOracleDebtState> states = default_spec_planner_oracle_debt_states();
  // Guards the index 27 and the line count of 32 per pulse that later tests build on.
  ASSERT_EQ(states.size(), 28u);
  const auto fresh = states;
  dump_speculation_planner_oracle(3, 720, 0, 0, 0, 0, 0, path);
  dump_speculation_planner_debt_oracle(states, 3, 720, 2, 9, 0, 0, 0, 0, 0, path);
  dump_speculation_planner_debt_oracle(states, 3, 720, 2, 9, 4, 1, 1, 0, 0, std::nullopt);
  // The third call had four attempts but no path. The histories must stay untouched then too, not
  // just the file.
  EXPECT_EQ(states, fresh);
  EXPECT_FALSE(std::filesystem::exists(path));
  // c = a: no first reject, neither detected nor missed.
  dump_speculation_planner_oracle(3, 720, 4, 4, 2, 0, 0, path);
  // The oracle writes several lines for one call; the first is enough here, since the checked
  // fields follow from a = c = 4.
  std::ifstream in(path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  const nlohmann::json j = nlohmann::json::parse(line);
  EXPECT_EQ(j["first_reject"], -1);
  EXPECT_EQ(j["first_reject_offset"], -1);
  EXPECT_EQ(j["detected_rejection"], false);
  EXPECT_EQ(j["missed_rejection"], false);
}

TEST(PlannerOracle, HistoriesFollowTheLiveText) {
  std::vector<SpecPlannerOracleDebtState> states = default_spec_planner_oracle_debt_states();
  // Rows 0 and 1 of live positions 2 and 3 selected and accepted on pulse 5.
  dump_speculation_planner_debt_oracle(states, 5, 1200, 2, 6, 3, 2, 0, 0, 0, "/dev/null");
  // Row r of the attempt sits at live position s + r, here 2 + r. The history has one entry for
  // each of the 6 live tokens, and position 4 stays 0 because row 2 was not accepted (c = 2).
  EXPECT_EQ(states[0].last_verified_pulse, (std::vector<u64>{0, 0, 5, 5, 0, 0}));
  cut_spec_planner_oracle_histories(states, 4);
  EXPECT_EQ(states[0].last_verified_pulse, (std::vector<u64>{0, 0, 5, 5}));
  drop_front_spec_planner_oracle_histories(states, 3);
  EXPECT_EQ(states[0].last_verified_pulse, (std::vector<u64>{5}));
  // Dropping 9 entries when one is left empties the history instead of running past its end.
  drop_front_spec_planner_oracle_histories(states, 9);
  EXPECT_TRUE(states[27].last_verified_pulse.empty());
  EXPECT_EQ(states[0].hazard_seen, (std::vector<u64>{1, 1, 1}));  // per offset: not cut
}

// Runs the Python reference and returns its output as lines. If the script cannot be started there
// are none, and the caller's count check fails.
std::vector<std::string> reference_lines() {
  const std::string command =
      fmt::format("'{}' '{}/vorel-metal/tests/planner_oracle_reference.py'", ZOV_PYTHON, ZOV_SOURCE_DIR);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::vector<std::string> lines;
  std::string text;
  char chunk[4096];
  while (pipe && std::fgets(chunk, sizeof chunk, pipe.get())) text += chunk;
  // Lines are split only after everything is read, because a line longer than the buffer arrives
  // in pieces. A last line without a newline is kept, and a final newline adds no empty line.
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = text.find('\n', pos);
    lines.push_back(text.substr(pos, end - pos));
    pos = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// The reference's five pulses: a = 0 writes nothing; c = a; rejections inside and past the commit
// prefix; a negative first-reject offset; a shrinking live text; ages P + 8 of never-accepted rows.
TEST(PlannerOracle, MatchesTheReferenceOverFivePulses) {
  // `s` is the live position of the attempt's first row and `live` the length of the live text;
  // only the debt oracle takes these two.
  struct Pulse {
    u64 pulse, ms, a, c, n, s, live, ff, play;
  };
  const Pulse pulses[] = {{0, 240, 5, 2, 1, 3, 9, 1, 0},
                          {1, 480, 0, 0, 0, 4, 9, 0, 1},
                          {2, 720, 6, 6, 3, 2, 10, 0, 2},
                          {3, 960, 8, 0, 2, 1, 11, 2, 1},
                          {4, 1200, 7, 4, 2, 3, 8, 1, 1}};
  const zov_bundle_writer::TempDir dir;
  const std::string path = (dir.path() / "oracle.jsonl").string();
  std::vector<SpecPlannerOracleDebtState> states = default_spec_planner_oracle_debt_states();
  // Both oracles append to one file, so each pulse gives the plain oracle's 4 lines, then the 28
  // of the debt oracle. The states carry over from pulse to pulse, so changing the order would
  // change the later records.
  for (const Pulse& p : pulses) {
    dump_speculation_planner_oracle(p.pulse, p.ms, p.a, p.c, p.n, p.ff, p.play, path);
    dump_speculation_planner_debt_oracle(states, p.pulse, p.ms, p.s, p.live, p.a, p.c, p.n, p.ff, p.play, path);
  }
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::vector<std::string> want = reference_lines();
  // Four of the five pulses write, 32 lines each, which makes 128. Both sizes are fatal checks
  // because the loop below indexes the two lists together.
  ASSERT_EQ(want.size(), 4u * (4 + 28));
  ASSERT_EQ(lines.size(), want.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], want[i]) << "line " << i;
}

}  // namespace
}  // namespace vorel_metal::session
