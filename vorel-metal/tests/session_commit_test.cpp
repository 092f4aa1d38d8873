// The tail of a decoded pulse on recorded decoder outputs with the real tokenizer: the commit gate,
// the pulse's events, the commit-event text across split characters, stale repair ranges, and a
// scripted run whose invariants are checked after every pulse against plain full decodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "gpu_support.h"
#include "tools/bundle_writer/src/bundle_writer.h"
#include "real_tokenizer.h"
#include "vorel-core/src/log.h"
#include "vorel-core/src/tokenizer/tokenizer.h"
#include "vorel-metal/src/session/commit.h"
#include "vorel-metal/src/session/decoded_pulse.h"
#include "vorel-metal/src/session/fixcap.h"
#include "vorel-metal/src/session/token_text.h"
#include "vorel-metal/tests/service_settings.h"

namespace vorel_metal::session {
namespace {
using test::service_config;

using vorel_core::tokenizer::Tokenizer;
using u64 = std::uint64_t;
using Ids = std::vector<std::uint32_t>;

const Tokenizer& tokenizer() { return test::real_tokenizer(); }

Ids encode(std::string_view text) { return tokenizer().encode(text).value(); }

// The plain reference: one decode of the whole list.
std::string decode(const Ids& ids) { return tokenizer().decode(ids, true).value(); }

Ids concat(Ids a, const Ids& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A session's text side without a model: its state, series and totals, and the pulse tail over them.
struct Harness {
  vorel_config::SessionConfig config;
  TextState text;
  SessionTimings timings;
  SessionDecodeTotals totals;
  RealtimeFeederMetrics feeder;
  std::vector<std::string> trace_lines;
  bool speculation_pending = false;
  u64 audio_capacity_pulses = 1000;
  std::function<Result<void>()> probe;

  explicit Harness(vorel_config::SessionConfig c = {}) : config(std::move(c)) {}

  u64 audio_ms(u64 pulse_idx) const { return config.scheduler_pulse_ms * (pulse_idx + 1); }

  // One decoded pulse at index `pulse_idx` whose rewind removed the tokens of `rewound` and whose
  // eviction committed nothing.
  Result<PulseEvents> pulse(u64 pulse_idx, const PulseDecodeOutput& out, RewoundHistory rewound = {},
                            std::optional<PulseCommits> commits = std::nullopt) {
    DecodedPulse p;
    p.pulse_idx = pulse_idx;
    p.audio_ms = audio_ms(pulse_idx);
    p.plan = build_scheduler_text_plan(config, text, timings, feeder.pulse, pulse_idx, p.audio_ms, 1,
                                       std::min(config.revisable_tail, config.rewind), 0);
    p.rewound = std::move(rewound);
    p.carried_stale_repair = std::exchange(text.pending_stale_repair, std::nullopt);
    p.commits = commits ? std::move(*commits) : PulseCommits::begin(text);
    p.started_at = p.decode_started_at = DecodedPulse::Clock::now();
    PulseTailSession s{config,  tokenizer(),           text,  timings, totals, feeder, trace_lines, speculation_pending,
                       nullptr, audio_capacity_pulses, false, false,   probe};
    PulseEvents events;
    ZOV_TRY(finish_decoded_pulse(s, p, out, events));
    return events;
  }
};

// An output that appends `tokens` (no draft verified), each with margin `margin`.
PulseDecodeOutput appended(const Ids& tokens, float margin = 0.0f) {
  PulseDecodeOutput out;
  out.tokens = tokens;
  out.text = decode(tokens);
  out.margins.assign(tokens.size(), margin);
  out.max_new_tokens = tokens.size();
  return out;
}

// The live text of `ids`, the i-th token first seen (and appended, and changed) at seen_ms[i].
void set_live(TextState& t, const Ids& ids, const std::vector<u64>& seen_ms) {
  t.live_tokens = ids;
  t.token_appended_ms = t.token_first_seen_ms = t.token_changed_ms = seen_ms;
  t.token_last_id = ids;
  t.token_confidence.assign(ids.size(), 0.0f);
  t.pulse_append_counts = {ids.size()};
}

template <class T>
std::vector<T> of_kind(const PulseEvents& events) {
  std::vector<T> out;
  for (const Event& e : events)
    if (const T* v = std::get_if<T>(&e.value)) out.push_back(*v);
  return out;
}

// "A" for CommitAppend, "R" for TranscriptRevision, "S" for PulseStats.
std::string kinds(const PulseEvents& events) {
  std::string out;
  for (const Event& e : events) {
    out += std::holds_alternative<Event::CommitAppend>(e.value)         ? "A"
           : std::holds_alternative<Event::TranscriptRevision>(e.value) ? "R"
           : std::holds_alternative<Event::PulseStats>(e.value)         ? "S"
                                                                        : "?";
  }
  return out;
}

const PulseStats& stats_of(const PulseEvents& events) {
  return std::get<Event::PulseStats>(events.back().value).stats;
}

Ids sentence_tokens(u64 n) {
  const Ids ids = encode(
      "the quick brown fox jumps over the lazy dog while seven tired wizards quietly count their golden coins "
      "beside the old river and nine sleepy owls watch them from the tall dark pines");
  EXPECT_GE(ids.size(), n);
  return Ids(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n));
}

TEST(CommitGate, ServiceSettingsCommitTheCountFloor) {
  Harness h(service_config());
  const Ids tokens = sentence_tokens(20);
  const PulseEvents events = h.pulse(0, appended(tokens, 5.0f)).value();
  EXPECT_EQ(h.text.committed_live_len, 4u);  // 20 - 16
  ASSERT_EQ(kinds(events), "ARS");
  const auto append = of_kind<Event::CommitAppend>(events)[0];
  EXPECT_EQ(append.token_count, 4u);
  EXPECT_EQ(append.text, decode(Ids(tokens.begin(), tokens.begin() + 4)));
  EXPECT_EQ(stats_of(events).committed_added, 4u);
  EXPECT_EQ(stats_of(events).commit_latencies_ms, std::vector<double>(4, 0.0));
  EXPECT_EQ(stats_of(events).token_latencies_ms, std::vector<double>(4, 480.0));  // at least the pulse
}

TEST(CommitGate, DefaultSettingsFollowTheCountAndEvictedFloors) {
  Harness h;  // no threshold, no age, revisable tail 12
  h.audio_capacity_pulses = 2;  // a window of 480 ms
  const Ids tokens = sentence_tokens(20);
  ASSERT_TRUE(h.pulse(0, appended(Ids(tokens.begin(), tokens.begin() + 10), 100.0f)).has_value());
  EXPECT_EQ(h.text.committed_live_len, 0u);  // 10 - 12: nothing, and the audio is resident
  // At pulse 3 (960 ms) the first ten tokens (seen at 240 ms) are 720 ms old: outside the window.
  ASSERT_TRUE(h.pulse(3, appended(Ids(tokens.begin() + 10, tokens.begin() + 12), 100.0f)).has_value());
  EXPECT_EQ(h.text.committed_live_len, 10u);
  // Eight more at pulse 4: the count floor 20 - 12 = 8 is below the committed ten.
  ASSERT_TRUE(h.pulse(4, appended(Ids(tokens.begin() + 12, tokens.end()), 100.0f)).has_value());
  EXPECT_EQ(h.text.committed_live_len, 10u);
  // At pulse 5 (1440 ms) the two of pulse 3 are exactly 480 ms old: evicted; the rest is not.
  ASSERT_TRUE(h.pulse(5, appended({})).has_value());
  EXPECT_EQ(h.text.committed_live_len, 12u);
}

TEST(CommitGate, DynamicFrontierTable) {
  struct Case {
    const char* name;
    std::optional<u64> max_age;
    std::optional<float> threshold;
    std::optional<u64> tail;
    std::vector<u64> ages;  // of the uncommitted live tokens at the pulse
    std::vector<float> confidences;
    u64 committed;
  };
  const Case cases[] = {
      {"ages 1500, 900, 500", 1000, {}, {}, {1500, 900, 500}, {0, 0, 0}, 1},
      // A token that aged out waits behind a younger one.
      {"aged behind a younger one", 1000, {}, {}, {1500, 500, 1300}, {0, 0, 0}, 1},
      {"unset tail keeps two", 1000, {}, {}, {2000, 2000, 2000, 2000, 2000}, {0, 0, 0, 0, 0}, 3},
      {"tail 1", 1000, {}, 1, {2000, 2000, 2000, 2000, 2000}, {0, 0, 0, 0, 0}, 4},
      {"tail 0", 1000, {}, 0, {2000, 2000, 2000, 2000, 2000}, {0, 0, 0, 0, 0}, 5},
      {"confidence or age", 1000, 0.5f, 0, {0, 2000, 0, 0}, {0.6f, 0.0f, 0.5f, 0.4f}, 3},
      {"neither set: the count floor only", {}, {}, 0, {9000, 9000, 9000}, {9, 9, 9}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.config.max_age_ms = c.max_age;
    h.config.confidence_threshold = c.threshold;
    h.config.commit_gate_tail = c.tail;
    const u64 pulse_idx = 20, now = h.audio_ms(pulse_idx);
    std::vector<u64> seen;
    for (const u64 a : c.ages) seen.push_back(now - a);
    set_live(h.text, sentence_tokens(c.ages.size()), seen);
    h.text.token_confidence = c.confidences;
    const PulseEvents events = h.pulse(pulse_idx, appended({})).value();
    EXPECT_EQ(h.text.committed_live_len, c.committed);
    EXPECT_EQ(of_kind<Event::CommitAppend>(events).size(), c.committed > 0 ? 1u : 0u);
  }
}

TEST(CommitGate, ChangedPositionGetsNoCreditAndRestartsAtZero) {
  vorel_config::SessionConfig config;
  config.confidence_threshold = 0.5f;
  config.commit_gate_tail = 0;
  Harness h(config);
  const Ids ab = sentence_tokens(2);
  set_live(h.text, ab, {240, 240});
  h.text.token_confidence = {0.3f, 0.3f};
  // The pulse rewinds both; the first is re-verified, the second comes back changed.
  rewind_tail_fixcap(h.text.live_tokens, h.text.pulse_append_counts, 2);
  RewoundHistory rewound = h.text.take_rewound_history();
  PulseDecodeOutput out = appended({ab[0], encode(" cat")[0]});
  out.speculative_attempted = 2;
  out.speculative_accepted = 1;
  out.margins = {0.4f, 0.9f};
  ASSERT_TRUE(h.pulse(1, out, rewound).has_value());
  ASSERT_EQ(h.text.token_confidence.size(), 2u);
  EXPECT_FLOAT_EQ(h.text.token_confidence[0], 0.7f);  // carried 0.3 + 0.4
  EXPECT_EQ(h.text.token_confidence[1], 0.0f);        // changed: no credit
  EXPECT_EQ(h.text.token_changed_ms[1], 480u);
  EXPECT_EQ(h.text.token_changed_ms[0], 240u);
  EXPECT_EQ(h.text.token_appended_ms, (std::vector<u64>{240, 480}));
  EXPECT_EQ(h.text.committed_live_len, 1u);  // the confident first token only
}

TEST(CommitGate, CommittedCountNeverGoesDown) {
  Harness h;  // count floor 0 for three tokens
  set_live(h.text, sentence_tokens(3), {240, 240, 240});
  h.text.committed_live_len = 2;
  const PulseEvents events = h.pulse(1, appended({})).value();
  EXPECT_EQ(h.text.committed_live_len, 2u);
  EXPECT_EQ(kinds(events), "RS");
}

TEST(PulseEvents, OrderAndUnchangedText) {
  Harness h(service_config());
  const Ids tokens = sentence_tokens(18);
  PulseEvents events = h.pulse(0, appended(tokens)).value();
  EXPECT_EQ(kinds(events), "ARS");
  const auto revision = of_kind<Event::TranscriptRevision>(events)[0];
  EXPECT_EQ(revision.text, decode(tokens));
  EXPECT_EQ(revision.revision, 1u);
  EXPECT_EQ(revision.audio_ms, 480u);
  EXPECT_EQ(revision.committed_count, 2u);
  EXPECT_EQ(revision.live_count, 18u);
  EXPECT_EQ(stats_of(events).transcript, revision.text);
  EXPECT_EQ(stats_of(events).pulse_text, decode(tokens));
  EXPECT_EQ(stats_of(events).new_tokens, 18u);
  // Nothing new: no commit, no revision, the counter kept; the record still carries the text.
  events = h.pulse(1, appended({})).value();
  EXPECT_EQ(kinds(events), "S");
  EXPECT_EQ(h.text.transcript_revision, 1u);
  EXPECT_EQ(stats_of(events).transcript, decode(tokens));
}

TEST(PulseEvents, EvictionAndGateCommitsShareOneAppend) {
  Harness h(service_config());
  const Ids tokens = sentence_tokens(24);
  ASSERT_TRUE(h.pulse(0, appended(Ids(tokens.begin(), tokens.begin() + 6))).has_value());
  ASSERT_TRUE(h.pulse(1, appended(Ids(tokens.begin() + 6, tokens.begin() + 20))).has_value());
  ASSERT_EQ(h.text.committed_live_len, 4u);  // 20 - 16
  // Pulse 2's window drops pulse 0's six tokens: the shared commit takes the two not committed yet,
  // then the lists lose them.
  PulseCommits commits = PulseCommits::begin(h.text);
  commit_live_tokens(h.text, 6, 1440, 480, h.timings, commits);
  const auto drop6 = [](auto& list) { list.erase(list.begin(), list.begin() + 6); };
  drop6(h.text.live_tokens);
  drop6(h.text.token_appended_ms);
  drop6(h.text.token_first_seen_ms);
  drop6(h.text.token_changed_ms);
  drop6(h.text.token_last_id);
  drop6(h.text.token_confidence);
  h.text.pulse_append_counts.erase(h.text.pulse_append_counts.begin());
  h.text.committed_live_len = 0;
  // Four new tokens: 18 live, the count floor commits two more.
  PulseEvents events = h.pulse(2, appended(Ids(tokens.begin() + 20, tokens.end())), {}, std::move(commits)).value();
  ASSERT_EQ(kinds(events), "ARS");
  const auto append = of_kind<Event::CommitAppend>(events)[0];
  EXPECT_EQ(append.token_count, 4u);
  EXPECT_EQ(append.text, decode(Ids(tokens.begin() + 4, tokens.begin() + 8)));
  EXPECT_EQ(stats_of(events).committed_added, 4u);
  EXPECT_EQ(stats_of(events).commit_latencies_ms, (std::vector<double>{960, 960, 480, 480}));
  EXPECT_EQ(h.text.committed_tokens, Ids(tokens.begin(), tokens.begin() + 8));
}

TEST(PulseEvents, SplitCharacterCrossesCommitsWhole) {
  // A character the tokenizer writes as two byte tokens, between ordinary words.
  const Ids split = encode("丂");
  ASSERT_EQ(split.size(), 2u);
  for (const std::uint32_t id : split) ASSERT_NE(decode({id}).find("\xEF\xBF\xBD"), std::string::npos);
  const Ids tokens = concat(concat(encode("Hi"), split), encode(" ok 丂"));
  // The count floor commits every token but the newest: one token per pulse.
  vorel_config::SessionConfig config;
  config.revisable_tail = 1;
  Harness h(config);
  std::string appended_text;
  for (u64 i = 0; i < tokens.size(); ++i) {
    const PulseEvents events = h.pulse(i, appended({tokens[i]})).value();
    for (const auto& a : of_kind<Event::CommitAppend>(events)) {
      EXPECT_EQ(a.text.find("\xEF\xBF\xBD"), std::string::npos) << i;
      EXPECT_EQ(a.token_count, 1u);
      appended_text += a.text;
    }
    // Every revision equals the plain decode of committed and uncommitted tokens.
    for (const auto& r : of_kind<Event::TranscriptRevision>(events)) {
      EXPECT_EQ(r.text, decode(Ids(h.text.live_tokens.begin(), h.text.live_tokens.end()))) << i;
    }
  }
  // The trailing split character's first token is committed, its second is not: held back.
  ASSERT_EQ(h.text.committed_tokens.size(), tokens.size() - 1);
  EXPECT_EQ(appended_text, decode(encode("Hi丂 ok ")));
  // The last commit event of the session reports the rest.
  PulseCommits finalize_commits;
  commit_live_tokens(h.text, tokens.size(), 9999, 240, h.timings, finalize_commits);
  const auto last = commit_append_event(tokenizer(), h.text, tokens.size() - 1, CommitTextFlush::all, "finalize");
  ASSERT_TRUE(last.has_value() && last->has_value());
  EXPECT_EQ(last->value().token_count, 1u);
  appended_text += last->value().text;
  EXPECT_EQ(appended_text, decode(tokens));
  EXPECT_EQ(appended_text, "Hi丂 ok 丂");

  // A session whose last pulse left half a character behind with nothing more to commit: the
  // flush reports it with no tokens.
  TextState t;
  t.committed_tokens = split;
  t.committed_tokens.pop_back();
  const auto held = commit_append_event(tokenizer(), t, 0, CommitTextFlush::hold_incomplete, "decode added");
  ASSERT_TRUE(held.has_value() && held->has_value());
  EXPECT_EQ(held->value().text, "");
  EXPECT_EQ(t.reported_tokens, 0u);
  const auto flushed = commit_append_event(tokenizer(), t, 1, CommitTextFlush::all, "finalize");
  ASSERT_TRUE(flushed.has_value() && flushed->has_value());
  EXPECT_EQ(flushed->value().token_count, 0u);
  EXPECT_EQ(flushed->value().text, "\xEF\xBF\xBD");
  EXPECT_FALSE(commit_append_event(tokenizer(), t, 1, CommitTextFlush::all, "finalize").value().has_value());
}

TEST(PulseEvents, OldestUncommittedAgeIsZeroWithNothingUncommitted) {
  Harness h;
  const Ids tokens = sentence_tokens(3);
  set_live(h.text, tokens, {240, 240, 240});
  h.text.committed_live_len = 2;
  // A rewind of the last token: its first-seen time stays, its position now holds nothing.
  rewind_tail_fixcap(h.text.live_tokens, h.text.pulse_append_counts, 1);
  RewoundHistory rewound = h.text.take_rewound_history();
  PulseDecodeOutput out;  // and nothing came back
  out.speculative_attempted = 1;
  PulseEvents events = h.pulse(40, out, rewound).value();
  EXPECT_EQ(stats_of(events).oldest_uncommitted_age_ms, 0.0);
  EXPECT_EQ(h.totals.max_uncommitted_age_ms, 0.0);
  EXPECT_EQ(oldest_uncommitted_age_ms(h.text, 9840), 0u);
}

TEST(StaleRepair, KeptRangesAndTheResolvedOne) {
  vorel_config::SessionConfig config;
  config.correction_recycle_prefix = true;
  TextState text;
  text.live_tokens = {1, 2, 3};
  PulseDecodeOutput out;
  out.pending_repair_suffix = {7, 8};
  out.repaired_draft_positions = 2;
  ASSERT_EQ(update_stale_repair(text, config, out, std::nullopt, 480), StaleRepairOutcome::pending);
  StaleRepairRange kept = *text.pending_stale_repair;
  EXPECT_EQ(kept, (StaleRepairRange{{7, 8}, 3, 480, 480, 0, 0, 2}));  // starts after the live text
  // Carried into the next pulse (which counts the attempt) with the same start: its history stays.
  kept.attempts = 1;
  kept.best_offset_seen = -2;
  out.pending_repair_suffix_start = 3;
  out.recycle_offset.reset();
  ASSERT_EQ(update_stale_repair(text, config, out, kept, 960), StaleRepairOutcome::pending);
  EXPECT_EQ(*text.pending_stale_repair, (StaleRepairRange{{7, 8}, 3, 480, 960, 1, -2, 2}));
  // Another start: a new range; a recycling offset replaces the best one.
  out.pending_repair_suffix_start = 1;
  out.recycle_offset = 4;
  ASSERT_EQ(update_stale_repair(text, config, out, kept, 1440), StaleRepairOutcome::pending);
  EXPECT_EQ(*text.pending_stale_repair, (StaleRepairRange{{7, 8}, 1, 1440, 1440, 0, 4, 2}));
  // No new suffix: the carried range is resolved once, then there is nothing to resolve.
  PulseDecodeOutput done;
  const auto carried = std::exchange(text.pending_stale_repair, std::nullopt);
  EXPECT_EQ(update_stale_repair(text, config, done, carried, 1920), StaleRepairOutcome::resolved);
  EXPECT_FALSE(text.pending_stale_repair.has_value());
  EXPECT_EQ(update_stale_repair(text, config, done, text.pending_stale_repair, 2400), StaleRepairOutcome::none);
  // Without the switch a suffix is not kept.
  config.correction_recycle_prefix = false;
  EXPECT_EQ(update_stale_repair(text, config, out, std::nullopt, 2880), StaleRepairOutcome::none);
  EXPECT_FALSE(text.pending_stale_repair.has_value());
}

TEST(PulseTail, SilenceCuffProbeNeverFailsThePulse) {
  vorel_config::SessionConfig config;
  config.silence_cuff_probe = true;
  Harness h(config);
  auto sink = std::make_shared<model::tq1s_metal::test::LineSink>();
  vorel_core::log::add_sink(sink);
  // Without a probe the pulse goes on and one warning names what did not run, once per session.
  EXPECT_TRUE(h.pulse(0, appended(sentence_tokens(2))).has_value());
  EXPECT_TRUE(h.pulse(0, appended({})).has_value());
  int probes = 0;
  h.probe = [&]() -> Result<void> {
    ++probes;
    return vorel_core::fail("probe broke");
  };
  // A failing probe is logged, not fatal.
  EXPECT_TRUE(h.pulse(0, appended({})).has_value());
  vorel_core::log::remove_sink(sink);
  EXPECT_EQ(probes, 1);
  const auto lines = sink->lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("silence-cuff probe not written") != std::string::npos; }),
            1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("silence-cuff probe failed: probe broke") != std::string::npos; }),
            1);
}

// Every record path of the pulse tail unset, on writable files, and on unwritable ones: the same
// events and text state; unset writes no file, writable writes one valid JSON line per record.
TEST(PulseTail, RecordsChangeNoDecision) {
  const zov_bundle_writer::TempDir dir;
  const auto with_paths = [&](const std::filesystem::path& base) {
    vorel_config::SessionConfig c;
    c.revisable_tail = 1;
    c.correction_recycle_prefix = true;
    c.tail_stop_deferral_trace_path = (base / "deferred.jsonl").string();
    for (auto [field, name] : {std::pair{&vorel_config::SessionConfig::scheduler_debt_trace_path, "debt.jsonl"},
                               {&vorel_config::SessionConfig::stale_repair_trace_path, "stale.jsonl"},
                               {&vorel_config::SessionConfig::commit_token_trace_path, "commit.jsonl"},
                               {&vorel_config::SessionConfig::verify_frontier_trace_path, "frontier.jsonl"},
                               {&vorel_config::SessionConfig::scheduler_step_trace_path, "step.jsonl"}}) {
      c.*field = (base / name).string();
    }
    return c;
  };
  const auto run = [&](vorel_config::SessionConfig config) {
    Harness h(std::move(config));
    std::vector<PulseEvents> events;
    const Ids words = sentence_tokens(12);
    for (u64 i = 0; i < 4; ++i) {
      PulseDecodeOutput out = appended(Ids(words.begin() + 3 * i, words.begin() + 3 * i + 3));
      out.speculative_attempted = 1;
      if (i == 1) {  // a repair suffix kept for the next pulse, resolved by it
        out.pending_repair_suffix = {words[0]};
        out.recycle_offset = -1;
      }
      if (i == 3) {
        out.deferred_tail_stop = true;
        out.deferred_token = kImEndToken;
        out.deferred_class = "stop";
      }
      auto e = h.pulse(i, out);
      EXPECT_TRUE(e.has_value());
      // Timing-bearing statistics differ from run to run; the decisions do not.
      if (e) {
        for (Event& ev : *e) {
          if (auto* st = std::get_if<Event::PulseStats>(&ev.value)) st->stats = {};
        }
        events.push_back(std::move(*e));
      }
    }
    return std::pair{events, std::tuple{h.text.live_tokens, h.text.committed_tokens, h.text.reported_text,
                                        h.text.last_display_text, h.text.pending_stale_repair}};
  };
  const auto unset = run(vorel_config::SessionConfig{[&] {
    vorel_config::SessionConfig c;
    c.revisable_tail = 1;
    c.correction_recycle_prefix = true;
    return c;
  }()});
  const auto written = run(with_paths(dir.path()));
  const auto unwritable = run(with_paths(dir.path() / "missing"));
  EXPECT_EQ(written, unset);
  EXPECT_EQ(unwritable, unset);
  const std::pair<const char*, std::size_t> files[] = {{"debt.jsonl", 4},   {"stale.jsonl", 2}, {"commit.jsonl", 11},
                                                       {"frontier.jsonl", 4}, {"step.jsonl", 4}, {"deferred.jsonl", 4}};
  std::size_t present = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) present += entry.is_regular_file();
  EXPECT_EQ(present, std::size(files));
  for (const auto& [name, count] : files) {
    std::ifstream in(dir.path() / name);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line); ++n) EXPECT_TRUE(nlohmann::json::accept(line)) << name << line;
    EXPECT_EQ(n, count) << name;
  }
}

TEST(CommitGate, LogLines) {
  auto sink = std::make_shared<model::tq1s_metal::test::LineSink>();
  vorel_core::log::add_sink(sink);
  vorel_config::SessionConfig config;
  config.commit_gate_log = true;
  config.max_age_ms = 1000;
  config.confidence_threshold = 0.5f;
  config.commit_gate_tail = 0;
  Harness h(config);
  set_live(h.text, sentence_tokens(3), {0, 0, 0});
  h.text.token_confidence = {0.25f, std::numeric_limits<float>::quiet_NaN(), 0.0f};
  PulseDecodeOutput out;
  out.margins = {1.0f};
  ASSERT_TRUE(h.pulse(20, out).has_value());
  // The silent pulse's count writes no line.
  set_live(h.text, sentence_tokens(3), {0, 0, 0});
  h.text.committed_live_len = 0;
  EXPECT_EQ(commit_gate_counts(h.config, h.text, 9999, 0, /*log=*/false).target, 3u);
  vorel_core::log::remove_sink(sink);
  const std::vector<std::string> lines = sink->lines();
  const std::vector<std::string> expected = {
      "vorel_metal::session|error|[commit_gate.conf] pulse=20 live=3 credited=0 sum_margin=0.000 max_accum=0.250",
      "vorel_metal::session|error|[commit_gate] freezing 3 extra slot(s) over count floor (dynamic=3, count=0, "
      "prev_committed=0, pulse_audio_ms=5040)"};
  std::vector<std::string> gate_lines;
  for (const auto& l : lines)
    if (l.find("[commit_gate") != std::string::npos) gate_lines.push_back(l);
  EXPECT_EQ(gate_lines, expected);
}

TEST(PulseTail, SpeculationForTheNextPulse) {
  vorel_config::SessionConfig config;
  config.blind_ar_pending_enabled = true;
  config.blind_ar_min_live_tokens = 3;
  Harness h(config);
  h.text.speculation.language_beam_heads = {{1, 2}};
  h.text.speculation.last_blind_ar_elapsed = std::chrono::milliseconds(7);
  PulseDecodeOutput out = appended(sentence_tokens(2));
  out.frontier_guess = 42;
  out.pickup_candidates = {42, 43};
  PulseEvents events = h.pulse(0, out).value();
  EXPECT_FALSE(h.text.speculation.blind_draft.has_value());  // the pulse did not speculate
  EXPECT_EQ(h.text.speculation.blind_candidates, (Ids{42, 43}));
  EXPECT_TRUE(h.text.speculation.language_beam_heads.empty());
  EXPECT_EQ(stats_of(events).blind_ar_ms, 7.0);
  EXPECT_EQ(h.text.speculation.last_blind_ar_elapsed, DecodedPulse::Clock::duration{});
  EXPECT_FALSE(h.speculation_pending);  // two live tokens, three needed
  events = h.pulse(1, appended(sentence_tokens(1))).value();
  EXPECT_TRUE(h.speculation_pending);
  EXPECT_TRUE(h.text.speculation.blind_candidates.empty());

  // A deferred tail stop with an inline proposal leaves the flag as it is.
  config.blind_ar_inline_on_tail_stop = true;
  SpeculationCarry carry;
  carry.blind_draft = 5;
  carry.blind_candidates = {5};
  bool pending = false;
  arm_speculation_pending(config, carry, 10, /*deferred_tail_stop=*/true, pending);
  EXPECT_FALSE(pending);
  arm_speculation_pending(config, carry, 10, false, pending);
  EXPECT_TRUE(pending);
  config.blind_ar_pending_enabled = false;
  pending = false;
  arm_speculation_pending(config, {}, 10, false, pending);
  EXPECT_FALSE(pending);
}

// A scripted session of 50 decoded pulses: rewinds with re-verified and changed tokens, bonus
// tokens cut to the rewound count, evictions through the shared commit. After every pulse the
// per-position lists keep their invariants, commits never go back, every revision and record
// transcript is the plain decode of committed then uncommitted tokens, and the appended commit texts
// are the plain decode of the committed tokens but a held-back trailing character.
TEST(PulseTail, ScriptedRunKeepsTheInvariants) {
  vorel_config::SessionConfig config;
  config.revisable_tail = 12;
  config.rewind = 12;
  config.max_age_ms = 3000;  // beyond the window: the age never commits here
  config.confidence_threshold = 6.0f;
  Harness h(config);
  h.audio_capacity_pulses = 4;  // a window of 960 ms
  const Ids stream = encode(
      "Weather today: 晴れ, 丂丄丅 and 🙂🙂 over the hills. Meanwhile the committee voted 7 to 2 "
      "for the bridge; 中文字幕 and naïve café owners disagreed loudly 丌丒 until the evening news.");
  std::mt19937 rng(1234);
  std::size_t next = 0;
  u64 audio_pulses_present = 0;
  std::string appended_text;
  Ids committed_before;
  bool held_back = false, bonus_cut = false, changed = false, evicted = false;

  for (u64 pulse_idx = 0; pulse_idx < 50; ++pulse_idx) {
    SCOPED_TRACE(pulse_idx);
    TextState& t = h.text;
    const u64 audio_ms = h.audio_ms(pulse_idx);
    PulseCommits commits = PulseCommits::begin(t);
    const u64 committed_len_before = t.committed_tokens.size();
    // The driver's steps before the decode: the plan, the rewind, the window's eviction.
    const u64 live_before = t.live_tokens.size();
    const u64 uncommitted = live_before - t.committed_live_len;
    // A revisable window of 0 to 3 tokens, so that some tokens stay put until the window drops them.
    const SchedulerTextPlan plan = build_scheduler_text_plan(h.config, t, h.timings, h.feeder.pulse, pulse_idx,
                                                             audio_ms, 1, rng() % 4, uncommitted);
    const u64 floor = audio_evicted_floor(t, audio_ms, h.audio_capacity_pulses, h.config.scheduler_pulse_ms);
    const u64 rewind = std::min(live_before - std::min(floor, live_before), plan.rewind_allowance);
    const Ids popped = rewind_tail_fixcap(t.live_tokens, t.pulse_append_counts, rewind);
    RewoundHistory rewound = t.take_rewound_history();
    t.committed_live_len = std::min<u64>(t.committed_live_len, t.live_tokens.size());
    if (audio_pulses_present >= h.audio_capacity_pulses && !t.pulse_append_counts.empty()) {
      const u64 n = std::min<u64>(t.pulse_append_counts.front(), t.live_tokens.size());
      t.pulse_append_counts.erase(t.pulse_append_counts.begin());
      if (n > 0) {
        if (n > t.committed_live_len) evicted = true;
        commit_live_tokens(t, n, audio_ms, h.config.scheduler_pulse_ms, h.timings, commits);
        const auto drop = [n](auto& list) {
          list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(n, list.size())));
        };
        drop(t.live_tokens);
        drop(t.token_appended_ms);
        drop(t.token_first_seen_ms);
        drop(t.token_changed_ms);
        drop(t.token_last_id);
        drop(t.token_confidence);
        t.committed_live_len -= std::min(t.committed_live_len, n);
      }
    }
    audio_pulses_present = std::min(h.audio_capacity_pulses, audio_pulses_present + 1);

    // The recorded output: some of the popped tokens re-verified, maybe one changed, then new text.
    PulseDecodeOutput out;
    const u64 accepted = popped.empty() ? 0 : std::uniform_int_distribution<u64>(0, popped.size())(rng);
    out.tokens.assign(popped.begin(), popped.begin() + static_cast<std::ptrdiff_t>(accepted));
    if (accepted < popped.size() && rng() % 2 == 0) {
      out.tokens.push_back(stream[rng() % stream.size()]);  // a changed token
      changed = true;
    }
    const u64 fresh = rng() % 5;
    for (u64 k = 0; k < fresh && next < stream.size(); ++k) out.tokens.push_back(stream[next++]);
    out.speculative_attempted = popped.size();
    out.speculative_accepted = accepted;
    if (accepted == popped.size() && !popped.empty() && rng() % 3 == 0) {
      // A bonus accepted beyond the rewound tokens, without keep_blind_bonus: cut.
      out.bonus_attempted = out.bonus_accepted = true;
      out.speculative_attempted = out.speculative_accepted = accepted + 1;
      out.tokens.insert(out.tokens.begin() + static_cast<std::ptrdiff_t>(accepted), stream[rng() % stream.size()]);
      bonus_cut = true;
    }
    out.text = decode(out.tokens);
    for (std::size_t k = 0; k < out.tokens.size(); ++k) out.margins.push_back(static_cast<float>(rng() % 100) / 50.0f);
    out.ar_steps_play = fresh;

    const PulseEvents events = h.pulse(pulse_idx, out, std::move(rewound), std::move(commits)).value();

    // Events in order, one record last.
    const std::string k = kinds(events);
    EXPECT_TRUE(k == "S" || k == "AS" || k == "RS" || k == "ARS") << k;
    const PulseStats& stats = stats_of(events);
    const Ids uncommitted_tail(t.live_tokens.begin() + static_cast<std::ptrdiff_t>(t.committed_live_len),
                               t.live_tokens.end());
    const std::string display = decode(concat(t.committed_tokens, uncommitted_tail));
    EXPECT_EQ(stats.transcript, display);
    for (const auto& r : of_kind<Event::TranscriptRevision>(events)) EXPECT_EQ(r.text, display);
    EXPECT_EQ(t.last_display_text, display);
    for (const auto& a : of_kind<Event::CommitAppend>(events)) {
      EXPECT_EQ(a.token_count, t.committed_tokens.size() - committed_len_before);
      appended_text += a.text;
    }
    EXPECT_EQ(stats.committed_added, t.committed_tokens.size() - committed_len_before);
    EXPECT_EQ(stats.commit_latencies_ms.size(), stats.committed_added);

    // The per-position lists.
    const std::size_t live = t.live_tokens.size();
    EXPECT_EQ(t.token_appended_ms.size(), live);
    EXPECT_EQ(t.token_confidence.size(), live);
    EXPECT_GE(t.token_first_seen_ms.size(), live);
    EXPECT_GE(t.token_changed_ms.size(), live);
    ASSERT_GE(t.token_last_id.size(), live);
    EXPECT_TRUE(std::equal(t.live_tokens.begin(), t.live_tokens.end(), t.token_last_id.begin()));
    EXPECT_LE(t.committed_live_len, live);
    EXPECT_EQ(t.committed_appended_ms.size(), t.committed_tokens.size());
    EXPECT_EQ(t.committed_at_ms.size(), t.committed_tokens.size());

    // Commits never go back, and the appended texts are the committed text.
    ASSERT_GE(t.committed_tokens.size(), committed_before.size());
    EXPECT_TRUE(std::equal(committed_before.begin(), committed_before.end(), t.committed_tokens.begin()));
    committed_before = t.committed_tokens;
    EXPECT_EQ(appended_text, decode(Ids(t.committed_tokens.begin(),
                                        t.committed_tokens.begin() + static_cast<std::ptrdiff_t>(t.reported_tokens))));
    const Ids held(t.committed_tokens.begin() + static_cast<std::ptrdiff_t>(t.reported_tokens), t.committed_tokens.end());
    EXPECT_EQ(appended_text + decode(held), decode(t.committed_tokens));
    if (!held.empty()) held_back = true;
  }
  const auto last = commit_append_event(tokenizer(), h.text, h.text.committed_tokens.size(), CommitTextFlush::all,
                                        "finalize").value();
  if (last) appended_text += last->text;
  EXPECT_EQ(appended_text, decode(h.text.committed_tokens));
  // The script reached every path it is meant to.
  EXPECT_TRUE(held_back);
  EXPECT_TRUE(bonus_cut);
  EXPECT_TRUE(changed);
  EXPECT_TRUE(evicted);
  EXPECT_GT(h.text.committed_tokens.size(), 20u);
}

}  // namespace
}  // namespace vorel_metal::session
