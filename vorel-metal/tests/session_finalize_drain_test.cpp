// The finalize drain behind a scripted decoder (its rules: the empty live text, the end token, the
// 64-token limit, the minimum with and without end bans, the reservation, no-repeat over live and
// drained tokens, the dump lines), its ban list on the real tokenizer and on a small one, and on the
// layer-sized bundle: the cache after the drain, the model's own one-token continuation, its slots
// over rows left past the live text, and the same tokens and cache bytes for 1, 3 and 15 workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/metal/src/worker_pool.h"
#include "tools/bundle_writer/src/bundle_writer.h"
#include "vorel-core/src/log.h"
#include "vorel-metal/src/session/finalize_drain.h"
#include "vorel-metal/src/session/token_text.h"
#include "vorel-metal/tests/gpu_support.h"
#include "vorel-metal/tests/scripted_passes.h"
#include "vorel-metal/tests/session_support.h"

namespace vorel_metal::session {
namespace {

using model::tq1s_metal::test::LineSink;
using model::tq1s_metal::test::ok;
using test::ScriptedPasses;
using test::ScriptRow;
using vorel_config::SessionConfig;
using Ids = std::vector<std::uint32_t>;

constexpr std::uint64_t kVocab = 151936;
constexpr std::uint32_t kImStart = 151644;

const vorel_core::tokenizer::Tokenizer& tokenizer() { return test::tokenizer_model().tokenizer; }

// " one" .. " twelve", one token each.
const Ids& W() {
  static const Ids ids = ok(tokenizer().encode(" one two three four five six seven eight nine ten eleven twelve", false));
  return ids;
}

struct Drain {
  Result<Ids> out;
  std::vector<test::LoggedPass> log;
};

Drain drain(const Ids& live, const test::Script& script, const SessionConfig& config, std::uint64_t text_start = 13,
            std::uint64_t capacity = 200, std::optional<std::string> dump = {}, std::string label = {}) {
  ScriptedPasses passes(script, kVocab);
  passes.seed(text_start, live);
  const FixcapLayout layout{{{4, 10}}, 4, {10, 13}, text_start, live.size(), capacity};
  Result<Ids> out = finalize_drain({config, tokenizer(), live, layout, std::move(dump), std::move(label)}, passes);
  return {std::move(out), std::move(passes.log)};
}

// The row says `id` at 10 over everything else.
ScriptRow says(std::uint32_t id) { return {{{id, 10.0f}}}; }

TEST(SessionFinalizeDrain, StepRules) {
  const Ids live = {W()[0], W()[1]};
  // No live text: nothing and no pass.
  {
    const Drain d = drain({}, [](const Ids&) { return says(kImEndToken); }, {});
    EXPECT_EQ(ok(d.out), Ids{});
    EXPECT_TRUE(d.log.empty());
  }
  // An end token first: only the last live token's pass, at its own slot, seeing the live text.
  {
    const Drain d = drain(live, [](const Ids&) { return says(kImEndToken); }, {});
    EXPECT_EQ(ok(d.out), Ids{});
    ASSERT_EQ(d.log.size(), 1u);
    EXPECT_EQ(d.log[0].ids, Ids{W()[1]});
    EXPECT_EQ(d.log[0].start, 14u);
    EXPECT_EQ(d.log[0].first_row, 0u);
    EXPECT_EQ(d.log[0].ranges, (std::vector<VisibleRange>{{0, 4}, {4, 10}, {10, 13}, {13, 15}}));
  }
  // Never an end token: exactly 64, each run at the next slot seeing the text up to itself.
  {
    const Drain d = drain(live, [](const Ids& c) { return says(W()[c.size() % 12]); }, {});
    const Ids got = ok(d.out);
    ASSERT_EQ(got.size(), 64u);
    ASSERT_EQ(d.log.size(), 65u);
    for (std::uint64_t s = 0; s < 64; ++s) {
      EXPECT_EQ(d.log[s + 1].ids, Ids{got[s]});
      EXPECT_EQ(d.log[s + 1].start, 15 + s);
      EXPECT_EQ(d.log[s + 1].ranges.back(), (VisibleRange{13, 16 + s}));
    }
    // The context of the scripted row counts the prefix, audio and header slots too (none seeded).
    EXPECT_EQ(got[0], W()[2]);
  }
  // Minimum 3: with end bans the first three choices are the runner-up, the fourth ends the drain;
  // without, the end token below the minimum is kept.
  {
    const auto end_first = [](const Ids&) { return ScriptRow{{{kEndOfTextToken, 10.0f}, {W()[5], 5.0f}}}; };
    SessionConfig config;
    config.finalize_drain_min_steps = 3;
    config.finalize_drain_ban_end_tokens = true;
    EXPECT_EQ(ok(drain(live, end_first, config).out), (Ids{W()[5], W()[5], W()[5]}));
    config.finalize_drain_ban_end_tokens = false;
    EXPECT_EQ(ok(drain(live, end_first, config).out), (Ids{kEndOfTextToken, kEndOfTextToken, kEndOfTextToken}));
  }
}

TEST(SessionFinalizeDrain, ReservationEndsTheDrainWithWhatItDrained) {
  auto sink = std::make_shared<LineSink>();
  vorel_core::log::add_sink(sink);
  const Ids live(10, W()[3]);
  const Drain d = drain(live, [](const Ids&) { return says(W()[4]); }, {}, 500, 512);
  vorel_core::log::remove_sink(sink);
  EXPECT_EQ(ok(d.out), (Ids{W()[4], W()[4]}));
  EXPECT_EQ(d.log.size(), 3u);
  EXPECT_EQ(d.log.back().start, 511u);
  EXPECT_TRUE(sink->contains(
      "vorel_metal::session|warning|fixed text reservation exhausted at 512 during finalize drain (capacity 512)"));
}

// n = 2 over live then drained: " one two" bans " two" after " one"; the drained " one one" bans
// " one" after " one", " one three" bans " three"; then only the end token is left.
TEST(SessionFinalizeDrain, NoRepeatSeesLiveAndDrainedTokens) {
  const Ids& w = W();
  SessionConfig config;
  config.no_repeat_ngram = 2;
  const auto script = [&](const Ids&) {
    return ScriptRow{{{w[0], 10.0f}, {w[1], 9.0f}, {w[2], 8.0f}, {kImEndToken, 1.0f}}};
  };
  EXPECT_EQ(ok(drain({w[0], w[1]}, script, config).out), (Ids{w[0], w[0], w[2], w[0]}));
}

TEST(SessionFinalizeDrain, DumpLines) {
  const Ids& w = W();
  const zov_bundle_writer::TempDir dir;
  const std::string path = (dir.path() / "drain.tsv").string();
  SessionConfig config;
  config.finalize_drain_min_steps = 1;
  config.finalize_drain_ban_end_tokens = true;
  const auto script = [&](const Ids&) {
    ScriptRow row{{{kImEndToken, 20.0f}}};
    for (std::size_t i = 0; i < 12; ++i) row.values.push_back({w[i], 12.0f - 0.25f * static_cast<float>(i)});
    return row;
  };
  const auto first_line = [&]() { return ok(drain({w[0]}, script, config, 13, 200, path, "lbl").out); };
  EXPECT_EQ(first_line(), Ids{w[0]});
  const char* words[] = {" one", " two", " three", " four", " five", " six", " seven", " eight", " nine", " ten", " eleven"};
  std::string top = "\t151645\t<|im_end|>\t20.0000";
  for (std::size_t i = 0; i < 11; ++i) top += fmt::format("\t{}\t{}\t{:.4f}", w[i], words[i], 12.0f - 0.25f * i);
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  EXPECT_EQ(lines, (std::vector<std::string>{fmt::format("lbl\t0\t1\t1\t{}\t one{}", w[0], top),
                                             fmt::format("lbl\t1\t0\t0\t151645\t<|im_end|>{}", top)}));
  // An unwritable dump changes nothing.
  EXPECT_EQ(ok(drain({w[0]}, script, config, 13, 200, (dir.path() / "no/such/dir.tsv").string()).out), Ids{w[0]});
}

TEST(SessionFinalizeDrain, BanList) {
  SessionConfig config;
  config.finalize_drain_ban_end_tokens = config.finalize_drain_ban_punct_texts =
      config.finalize_drain_ban_special_tokens = true;
  const Ids bans = finalize_drain_ban_list(config, tokenizer());
  ASSERT_GE(bans.size(), 4u);
  EXPECT_EQ((Ids{bans[0], bans[1], bans[2], bans[3]}), (Ids{kEndOfTextToken, kImEndToken, 13, 11}));  // ".", ","
  EXPECT_EQ(std::set<std::uint32_t>(bans.begin(), bans.end()).size(), bans.size());
  EXPECT_EQ(std::count(bans.begin(), bans.end(), kImStart), 0);
  std::uint64_t specials = 0;
  for (const auto& t : tokenizer().added_tokens()) {
    if (t.content.starts_with("<|") && t.content.ends_with("|>") && t.content != "<|im_start|>") {
      ++specials;
      EXPECT_EQ(std::count(bans.begin(), bans.end(), t.id), 1) << t.content;
    }
  }
  EXPECT_GT(specials, 2u);
  // Each switch alone.
  SessionConfig ends;
  ends.finalize_drain_ban_end_tokens = true;
  EXPECT_EQ(finalize_drain_ban_list(ends, tokenizer()), (Ids{kEndOfTextToken, kImEndToken}));
  EXPECT_EQ(finalize_drain_ban_list({}, tokenizer()), Ids{});

  // A small tokenizer: "<|>" qualifies, "<|" and "<|im_start|>" do not; punctuation it cannot
  // encode is skipped.
  nlohmann::json j = {{"version", "1.0"}, {"truncation", nullptr}, {"padding", nullptr}};
  const auto added = [](std::uint32_t id, const char* content) {
    return nlohmann::json{{"id", id}, {"content", content}, {"single_word", false}, {"lstrip", false},
                          {"rstrip", false}, {"normalized", false}, {"special", true}};
  };
  j["added_tokens"] = {added(3, "<|>"), added(4, "<|"), added(5, "<|im_start|>"), added(6, "<|x|>")};
  j["normalizer"] = nullptr;
  j["pre_tokenizer"] = nullptr;
  j["post_processor"] = nullptr;
  j["decoder"] = {{"type", "Fuse"}};
  j["model"] = {{"type", "BPE"}, {"vocab", {{".", 0}, {",", 1}, {"a", 2}}}, {"merges", nlohmann::json::array()}};
  const auto small = ok(vorel_core::tokenizer::Tokenizer::from_json(j.dump()));
  SessionConfig special;
  special.finalize_drain_ban_special_tokens = true;
  EXPECT_EQ(finalize_drain_ban_list(special, small), (Ids{3, 6}));
  SessionConfig punct;
  punct.finalize_drain_ban_punct_texts = true;
  const Ids p = finalize_drain_ban_list(punct, small);
  EXPECT_EQ((Ids{p.begin(), p.begin() + std::min<std::size_t>(2, p.size())}), (Ids{0, 1}));
}

// On the layer-sized bundle: prefix [0, 4), audio [4, 10), header [10, 13), four live tokens from 13.
constexpr std::uint64_t kPrefix = 4, kAudioEnd = 10, kHeaderEnd = 13, kTextStart = 13;

struct BundleCache {
  const text::TextModel& m = test::layer_sized_model();
  Ids live = test::random_ids(4, 17);
  text::StreamingKvCache cache = test::new_cache(m);
  FixcapLayout layout{{{kPrefix, kAudioEnd}}, kPrefix, {kAudioEnd, kHeaderEnd}, kTextStart, 4, test::kCapacity};

  explicit BundleCache(const SessionConfig& config) {
    const Ids prefix = test::random_ids(kPrefix, 5);
    const std::vector<std::int32_t> ids(prefix.begin(), prefix.end());
    ok(m.prefill_token_ids_virtual_rope_cache_metal_only(config, ids, 0, kPrefix, cache));
    ok(prefill_audio_and_header_fixcap(config, m, cache, test::audio_rows(kAudioEnd - kPrefix, 7),
                                       test::random_ids(kHeaderEnd - kAudioEnd, 6), kPrefix, {{kPrefix, kAudioEnd}},
                                       {kPrefix, kAudioEnd}, {kAudioEnd, kHeaderEnd}, true, false));
    const std::vector<VisibleRange> ranges = layout.visible_ranges(live.size());
    ok(masked_token_pass(config, m, cache, live, kTextStart, ranges, live.size() - 1));
  }
};

std::uint32_t plain_argmax(const StreamingLogits& row) {
  const std::vector<float> v = ok(row.single_row_values());
  return static_cast<std::uint32_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

class SessionFinalizeDrainBundle : public model::tq1s_metal::test::DeterministicFlavourTest {};

TEST_F(SessionFinalizeDrainBundle, DrainIsTheOneTokenContinuation) {
  const SessionConfig config;
  BundleCache b(config);
  const Ids drained = ok(finalize_drain({config, tokenizer(), b.live, b.layout, {}, {}}, b.m, b.cache));
  ASSERT_FALSE(drained.empty());
  for (const std::uint64_t len : b.cache.valid_lens) EXPECT_EQ(len, kTextStart + b.live.size() + drained.size());

  // By hand: the last live token again, then each chosen token at the next slot.
  BundleCache h(config);
  std::vector<VisibleRange> ranges = h.layout.visible_ranges(4);
  StreamingLogits row = ok(masked_token_pass(config, h.m, h.cache, {&h.live.back(), 1}, kTextStart + 3, ranges, 0));
  Ids by_hand;
  while (by_hand.size() < 64) {
    const std::uint32_t t = plain_argmax(row);
    if (is_end_token(t) || kTextStart + 4 + by_hand.size() >= test::kCapacity) break;
    by_hand.push_back(t);
    ranges = h.layout.visible_ranges(4 + by_hand.size());
    row = ok(masked_token_pass(config, h.m, h.cache, {&by_hand.back(), 1}, kTextStart + 3 + by_hand.size(), ranges, 0));
  }
  EXPECT_EQ(drained, by_hand);
  EXPECT_EQ(test::kv_bytes(b.cache, 0, test::kCapacity), test::kv_bytes(h.cache, 0, test::kCapacity));
}

// Rows left past the live text (a cache longer than text_start + L): the drained tokens still go
// right after the live text, unseen by those rows, which they overwrite; no length is lowered.
TEST_F(SessionFinalizeDrainBundle, DrainedTokensFollowTheLiveTextNotTheCacheLength) {
  const SessionConfig config;
  BundleCache clean(config);
  const Ids want = ok(finalize_drain({config, tokenizer(), clean.live, clean.layout, {}, {}}, clean.m, clean.cache));
  BundleCache stale(config);
  const Ids left = test::random_ids(6, 29);
  const std::uint64_t live_end = kTextStart + stale.live.size(), stale_end = live_end + left.size();
  ok(masked_token_pass(config, stale.m, stale.cache, left, live_end, stale.layout.visible_ranges(10), 5));
  const Ids got = ok(finalize_drain({config, tokenizer(), stale.live, stale.layout, {}, {}}, stale.m, stale.cache));
  EXPECT_EQ(got, want);
  const std::uint64_t end = live_end + want.size();
  for (const std::uint64_t len : stale.cache.valid_lens) EXPECT_EQ(len, std::max(end, stale_end));
  EXPECT_EQ(test::kv_bytes(stale.cache, 0, end), test::kv_bytes(clean.cache, 0, end));
}

TEST_F(SessionFinalizeDrainBundle, DeterministicForAnyWorkerCount) {
  SessionConfig config;
  config.no_repeat_ngram = 3;
  config.finalize_drain_min_steps = 2;
  config.finalize_drain_ban_end_tokens = config.finalize_drain_ban_punct_texts = true;
  std::optional<std::pair<Ids, std::vector<std::vector<std::uint8_t>>>> first;
  for (const unsigned workers : {1u, 3u, 15u}) {
    const unsigned saved = platform::metal::WorkerPool::instance().worker_count();
    platform::metal::set_worker_count(workers);
    BundleCache b(config);
    const Ids drained = ok(finalize_drain({config, tokenizer(), b.live, b.layout, {}, {}}, b.m, b.cache));
    auto got = std::pair(drained, test::kv_bytes(b.cache, 0, test::kCapacity));
    platform::metal::set_worker_count(saved);
    if (!first) first = std::move(got);
    else EXPECT_TRUE(got == *first) << workers << " workers";
  }
}

}  // namespace
}  // namespace vorel_metal::session
