// The pulse decoder behind a scripted decoder (logits a function of the visible tokens, host rows)
// with the real tokenizer: every verify and repair branch and every loop end with exact tokens,
// margins, counters, notes and pass slots; correction recycling in each mode; the tail-stop
// deferral on scripted summaries; the frontier guess; the reservation, margin, repaired-position,
// deferral and recycling mends; the timeline spans and the diagnostic hooks; and the token classes,
// the force-ban set and the top-k under bans as tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tools/bundle_writer/src/bundle_writer.h"
#include "vorel-core/src/log.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/session/blind_ar_topk.h"
#include "vorel-metal/src/session/json_escape.h"
#include "vorel-metal/src/session/pulse_decode.h"
#include "vorel-metal/src/session/pulse_decode_records.h"
#include "vorel-metal/src/session/token_text.h"
#include "vorel-metal/tests/gpu_support.h"
#include "vorel-metal/tests/record_lines.h"
#include "vorel-metal/tests/scripted_passes.h"

namespace vorel_metal::session {
namespace {

using model::tq1s_metal::test::LineSink;
using model::tq1s_metal::test::ok;
using model::tq1s_metal::test::SwitchGuard;
using test::LoggedPass;
using test::ScriptedPasses;
using test::ScriptRow;
using vorel_config::SessionConfig;
using Ids = std::vector<std::uint32_t>;
namespace features = model::tq1s_metal::features;

// The width of the scripted rows enters the expected numbers: a winner at 10 over a row of zeros
// has probability e^10 / (e^10 + 151935) = 0.126617, which the record goldens quote. Changing the
// width changes these goldens and the vocab= part of the error text below.
constexpr std::uint64_t kVocab = 151936;
// Slots and text positions differ by this offset. With two live tokens at slots 13 and 14, the
// first new token lands in slot 15, which is why most notes read "first=...@15".
constexpr std::uint64_t kTextStart = 13;
// Once this id is in the context the transcript no longer matches, so the model goes on saying it.
// A verify row behind a wrong draft token therefore agrees with nothing in the transcript, and a
// decoder that trusted such a row would show it in its output.
constexpr std::uint32_t kLost = 99999;  // what the scripted model says off its transcript
// Token ids, not slots: the full stop's id happens to equal kTextStart.
constexpr std::uint32_t kFullStop = 13, kComma = 11;

const Model& model() { return test::tokenizer_model(); }

// The decoder's input must name a cache, but the rows in these tests come from the scripted
// passes. One static instance built with 0 therefore serves every case.
text::StreamingKvCache& untouched_cache() {
  static text::StreamingKvCache cache(0);
  return cache;
}

// Twelve words of one token each: " one" .. " twelve".
const Ids& W() {
  // Encoded once, on first use. The size check guards the premise of every table below, that each
  // word is one token and w[i] is the word number i + 1; a tokenizer that split a word would shift
  // all the expected slots.
  static const Ids ids = [] {
    Ids out = ok(model().tokenizer.encode(" one two three four five six seven eight nine ten eleven twelve", false));
    EXPECT_EQ(out.size(), 12u);
    return out;
  }();
  return ids;
}

[[maybe_unused]] Ids cat(Ids a, const Ids& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The scripted model: after a context that follows `truth` it says the next truth token (10 above
// every other id); `rows` gives the row of exact contexts; any other context says kLost.
struct Truth {
  Ids truth;
  std::map<Ids, ScriptRow> rows;
  // Exact contexts are looked up first, so a test can override a single point of the transcript
  // and leave the rest in force. An empty context also matches the transcript and gives its first
  // token.
  ScriptRow operator()(const Ids& context) const {
    if (const auto it = rows.find(context); it != rows.end()) return it->second;
    // The size test comes first because it keeps both std::equal and the index inside truth. After
    // [one two] the row favours truth[2], "three"; once the transcript is used up the answer is
    // kLost.
    if (context.size() < truth.size() && std::equal(context.begin(), context.end(), truth.begin()))
      return {{{truth[context.size()], 10.0f}}};
    return {{{kLost, 10.0f}}};
  }
};

// One pulse as a table row. Every field has a default, so a row names only what it changes.
// Designated initialisers must follow the declaration order, so moving a field here breaks the
// rows that name it together with its neighbours.
struct Case {
  Ids live = {}, rewound = {};
  Truth script = {};
  SessionConfig config = {};
  std::optional<std::uint32_t> blind_draft = {};
  Ids candidates = {};
  std::vector<Ids> heads = {};
  std::optional<std::uint64_t> max_new = {};  // unset: rewound + 8
  // Two separate limits on one-token steps. Setting ar_budget to 0 leaves only what the verify and
  // its rescues produce, which many rows use to look at those alone.
  std::uint64_t ar_budget = 8, repair_budget = 8;
  bool skip = false, blind_ar_active = false;
  std::optional<std::uint64_t> fused_replay = {};  // the fused form with this replay count
  // The end of the reserved slots, not a count: text may fill 13 to capacity - 1. The default
  // leaves 40 slots, more than any ordinary case uses, so that only the reservation tests run into
  // it.
  std::uint64_t capacity = kTextStart + 40;
  test::SummaryScript summary = {};
  std::shared_ptr<ChromeTraceSink> timeline = {};
  vorel_core::trace::TraceSink* tensor_trace = nullptr;
};

// Slots [0, 4) hold the prefix, [4, 10) the audio and [10, 13) the header, with text right after.
// The six audio slots are the divisor of the attention fractions in the punctuation tests.
FixcapLayout layout_of(const Case& c) { return {{{4, 10}}, 4, {10, 13}, kTextStart, c.live.size(), c.capacity}; }

// The dereference operators do not check for an error, so a test must assert on `out` before it
// uses them.
struct Outcome {
  Result<PulseDecodeOutput> out;
  std::vector<LoggedPass> log;
  const PulseDecodeOutput& operator*() const { return *out; }
  const PulseDecodeOutput* operator->() const { return &*out; }
};

// Plays one case through decode_pulse with the scripted passes in place of the model, and returns
// the result with the log of passes. The live text has to be seeded at its slots before decoding,
// because a scripted row depends on the tokens visible to it.
Outcome run(const Case& c) {
  ScriptedPasses passes(c.script, kVocab);
  passes.summary = c.summary;
  const FixcapLayout layout = layout_of(c);
  passes.seed(kTextStart, c.live);
  // The fused form starts from the header's row, which it must not use.
  StreamingLogits resume = passes.row_after(c.fused_replay ? Ids{} : c.live);
  std::optional<FusedResume> fused;
  if (c.fused_replay) fused = FusedResume{c.live, *c.fused_replay};
  // The initialisers are positional and must keep the order of the struct's fields. The constants
  // 7 and 1680 are the pulse index and the audio milliseconds, and they come back in the tail-stop
  // contexts, timeline spans and golden records.
  PulseDecodeInput in{model().text_model,
                      model(),
                      c.config,
                      untouched_cache(),
                      layout,
                      c.live,
                      c.rewound,
                      c.max_new.value_or(c.rewound.size() + 8),
                      std::move(resume),
                      c.blind_draft,
                      c.candidates,
                      c.heads,
                      std::nullopt,
                      c.skip,
                      fused,
                      c.blind_ar_active,
                      c.ar_budget,
                      c.repair_budget,
                      7,
                      1680,
                      c.timeline,
                      c.tensor_trace};
  // Braced initialisers are evaluated from left to right, so the log is copied after decode_pulse
  // has filled it. Parentheses would not promise that order.
  Outcome r{decode_pulse(std::move(in), passes), passes.log};
  // Every pass sees the layout and the text up to its own end.
  for (const LoggedPass& p : r.log) EXPECT_EQ(p.ranges, layout.visible_ranges(p.end() - kTextStart)) << p.start;
  return r;
}

// Lets a test compare error texts without first checking that there is one: an unexpected success
// reads "no error" and shows up as a plain mismatch.
std::string error_of(const Outcome& r) { return r.out ? "no error" : r.out.error().what(); }

// (start, ids, first row) of each pass.
using Passes = std::vector<std::tuple<std::uint64_t, Ids, std::uint64_t>>;
// Start and tokens together pin which slots each pass rewrites. A slot written twice, first with a
// refused draft token and then with its repair, appears as two entries.
Passes passes_of(const Outcome& r) {
  Passes out;
  for (const LoggedPass& p : r.log) out.emplace_back(p.start, p.ids, p.first_row);
  return out;
}

std::string notes(std::initializer_list<std::string> items) { return fmt::format("[{}]", fmt::join(items, ", ")); }

// In the tables below ff and play add up to ar_steps. A step counts as ff while its output index
// is still inside the rewound tokens and as play after that: with six rewound tokens, a repair at
// index 1 is ff and a step at index 6 is play.
struct Counters {
  std::uint64_t attempted, accepted, ar_steps, ff, play;
  bool bonus_attempted, bonus_accepted;
  bool operator==(const Counters&) const = default;
};
Counters counters(const PulseDecodeOutput& o) {
  return {o.speculative_attempted, o.speculative_accepted, o.ar_steps, o.ar_steps_ff, o.ar_steps_play,
          o.bonus_attempted, o.bonus_accepted};
}
// Puts all counters in one line of the failure message, so a wrong row can be read without a
// debugger.
std::ostream& operator<<(std::ostream& os, const Counters& c) {
  return os << fmt::format("attempted {} accepted {} steps {} ff {} play {} bonus {}/{}", c.attempted, c.accepted,
                           c.ar_steps, c.ff, c.play, c.bonus_attempted, c.bonus_accepted);
}

// softmax p1 - p2 in f64 of a host row of `vocab` values: `base` everywhere, then `values`.
[[maybe_unused]] float margin(std::vector<std::pair<std::uint32_t, double>> values, double base = 0.0) {
  // A second, independent computation of the margin the decoder reports. The largest value is
  // subtracted before the exponential, so the top term is exactly 1 and nothing overflows. For one
  // value of 10 over zeros it gives (1 - e^-10) / (1 + 151935 e^-10), about 0.12661.
  std::vector<double> row(kVocab, base);
  for (const auto& [id, v] : values) row[id] = v;
  std::vector<double> sorted = row;
  // Only the two largest values need their places, so a full sort of the vocabulary is avoided;
  // the sum below runs over the unsorted row.
  std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
  double sum = 0;
  for (const double v : row) sum += std::exp(v - sorted[0]);
  return static_cast<float>((1.0 - std::exp(sorted[1] - sorted[0])) / sum);
}

TEST(SessionPulseDecodeTables, TokenClassesTextsAndEscape) {
  struct Class {
    std::string text;
    std::int64_t id;
    std::string_view want;
  };
  // The id decides first: 151643 and 151645 are "stop" whatever their text, while 151644 is
  // classed by its text. Otherwise surrounding white space is ignored, the ideographic space
  // included, and every remaining character must be closing punctuation. That makes "a." and "("
  // other, and a byte that is not valid UTF-8 is other too.
  const Class classes[] = {
      {"", 151643, "stop"}, {"x", 151645, "stop"},    {" .", 1, "punct"},  {"", 1, "empty"},
      {"  ", 1, "empty"},   {"a.", 1, "other"},       {"!\"')", 1, "punct"}, {",.:;?]}", 1, "punct"},
      {"\u3000?\n", 1, "punct"}, {"(", 1, "other"}, {"\xff", 1, "other"}, {"...", 151644, "punct"},
  };
  for (const Class& c : classes)
    EXPECT_EQ(audio_frontier_tail_stop_token_class(c.text, c.id), c.want) << c.text << " " << c.id;

  // Ids the tokenizer cannot have, negative or far past the vocabulary, become a printable
  // placeholder instead of an error. A newline stays raw in the token text but is escaped in the
  // diagnostic form, where it would break a record kept on one line.
  const auto& tok = model().tokenizer;
  EXPECT_EQ(audio_frontier_tail_stop_token_text(tok, 151645), "<|im_end|>");
  EXPECT_EQ(audio_frontier_tail_stop_token_text(tok, 198), "\n");  // kept as is
  EXPECT_EQ(decode_token_for_diagnostic(tok, 198), "\\n");
  EXPECT_EQ(audio_frontier_tail_stop_token_text(tok, -3), "<id=-3>");
  EXPECT_EQ(audio_frontier_tail_stop_token_text(tok, 5000000000), "<id=5000000000>");
  EXPECT_EQ(audio_frontier_tail_stop_token_text(tok, W()[0]), " one");

  // Other control bytes as \u00XX, so that a record stays JSON.
  EXPECT_EQ(audio_frontier_tail_stop_json_escape("a\\b\"c\nd\te\rf\x01\xc3\xa9"), "a\\\\b\\\"c\\nd\\te\\rf\\u0001\xc3\xa9");
}

TEST(SessionPulseDecodeTables, ForceBanSet) {
  // The set is a list whose first two entries are the end tokens, in this order. The duplicate
  // check therefore sorts a copy: adjacent_find sees only neighbours, and the original order is
  // asserted before it.
  const Ids ban = build_blind_ar_force_ban_set(model());
  ASSERT_GE(ban.size(), 3u);
  EXPECT_EQ(ban[0], 151643u);
  EXPECT_EQ(ban[1], 151645u);
  Ids sorted = ban;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "duplicates";
  const auto has = [&](std::uint32_t id) { return std::find(ban.begin(), ban.end(), id) != ban.end(); };
  // ".", ",", "?", "!", ";", ":", " .", " ,", ".\n" (vocabulary ids of the tokenizer file)
  for (const std::uint32_t id : {13u, 11u, 30u, 0u, 26u, 25u, 659u, 1154u, 624u}) EXPECT_TRUE(has(id)) << id;
  // A text may encode to one token or to several. Each resulting id must be banned, so the check
  // holds however the tokenizer splits it.
  for (const char* text : {"\u2014", "\u2026", ".d", ".O", ".\n\n", " .\n\n", "?\n\n", " ?\n", "!\n", " !\n\n"})
    for (const std::uint32_t id : ok(model().tokenizer.encode(text, false))) EXPECT_TRUE(has(id)) << text;
  // the "<|...|>" added tokens but <|im_start|>; <tool_call> is not of that form
  for (std::uint32_t id = 151646; id <= 151656; ++id) EXPECT_TRUE(has(id)) << id;
  // The neighbours of the banned range are tested as well, which catches a range that is one too
  // wide at either end. The plain words must stay free, or the guesses would have nothing to
  // choose from.
  EXPECT_FALSE(has(151644));
  EXPECT_FALSE(has(151657));
  for (const std::uint32_t w : W()) EXPECT_FALSE(has(w)) << w;
}

TEST(SessionPulseDecodeTables, TopKWithBans) {
  const auto row = [](std::vector<std::pair<std::uint32_t, float>> values) {
    // Ids that are not named get -100, far below the named ones, so they appear only when k
    // reaches past the named values.
    std::vector<float> v(kVocab, -100.0f);
    for (const auto& [id, x] : values) v[id] = x;
    return text::HostLogits{std::move(v), std::nullopt, 1, kVocab, std::nullopt, 0};
  };
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN(), kInf = std::numeric_limits<float>::infinity();
  const text::HostLogits logits =
      row({{kFullStop, 9.0f}, {151645, 8.0f}, {500, kInf}, {501, kNaN}, {40, 5.0f}, {12, 5.0f}, {7, 6.0f}, {90, 1.0f}});
  // The full stop (9) and the end token (8) are the highest finite values, but both are banned,
  // and 500 and 501 drop out as infinite and NaN. That leaves 7 with 6.0, then 12 and 40 tied at
  // 5.0, before 90.
  EXPECT_EQ(extract_topk_with_bans(logits, 3, model()), (Ids{7, 12, 40}));  // equal values in id order
  EXPECT_EQ(extract_topk_with_bans(logits, 1, model()), (Ids{7}));
  EXPECT_EQ(extract_topk_with_bans(logits, 0, model()), Ids{});
  // Fewer than k: every value banned, NaN or infinite but four.
  const text::HostLogits sparse = row({{kFullStop, 9.0f}, {3, 2.0f}});
  std::vector<float> all_bad(kVocab, kNaN);
  // Two finite values remain and the comma is banned, so a request for four returns one id. The
  // result is not padded, and callers must accept a list shorter than k.
  all_bad[3] = 2.0f, all_bad[kComma] = 3.0f;
  EXPECT_EQ(extract_topk_with_bans(text::HostLogits{all_bad, std::nullopt, 1, kVocab, std::nullopt, 0}, 4, model()),
            (Ids{3}));
  // Only the first entry is checked, because all the others tie at -100.
  EXPECT_EQ(extract_topk_with_bans(sparse, 2, model()).front(), 3u);
  // A row shorter than the vocabulary: ban ids past its end are ignored.
  EXPECT_EQ(extract_topk_with_bans(text::HostLogits{{5.0f, 1.0f, 3.0f, 2.0f}, std::nullopt, 1, 4, std::nullopt, 0}, 5,
                                   model()),
            (Ids{2, 3, 1}));  // id 0 ("!") banned
  // No rows, an unreadable row: empty.
  EXPECT_EQ(extract_topk_with_bans(text::HostLogits{}, 3, model()), Ids{});
  // The shape promises one row but the data is empty, so the size of the data has to be checked
  // apart from the row count.
  EXPECT_EQ(extract_topk_with_bans(text::HostLogits{{}, std::nullopt, 1, kVocab, std::nullopt, 0}, 3, model()), Ids{});
}

// Verify on the standalone and the fused form, each row one pulse: live [one two], the model
// saying one .. twelve.
TEST(SessionPulseDecode, VerifyBranches) {
  const Ids& w = W();
  const Ids live = {w[0], w[1]};
  const Truth truth{w, {}};
  // Tokens, notes and counters are shared by both forms of verify, and only the passes are listed
  // twice. A row thus also states that folding the replay into the verify changes no decision.
  struct Row {
    std::string name;
    Case c;
    Ids tokens;
    std::string debug;
    Passes standalone, fused;  // the fused form replays one live token at 14
    Counters counters;
  };
  // The margin lets a draft token stand although the model prefers another, as long as its value
  // is less than 0.5 below the best.
  SessionConfig margin_half;
  margin_half.verify_margin = 0.5f;
  // w[8] 0.4 below the model's w[2], then w[9] exactly 0.5 below its w[3].
  Truth margins = truth;
  // Draft nine is 0.4 below three and is accepted. The next row is looked up behind the accepted
  // draft token, hence the context ending in w[8], and there ten is exactly 0.5 below four. It is
  // refused, so the comparison is strict; 10 - 9.5 is exact in float, so rounding cannot blur the
  // limit.
  margins.rows[{w[0], w[1]}] = {{{w[2], 10.0f}, {w[8], 9.6f}}};
  margins.rows[{w[0], w[1], w[8]}] = {{{w[3], 10.0f}, {w[9], 9.5f}}};
  SessionConfig capped;
  capped.verify_prefix_cap = 1;
  // The note names the token decided for slot 15: the draft token if it was accepted, otherwise
  // the model's choice. It is written even when the budgets then allow no step to emit that token.
  const std::string first2 = fmt::format("first={}@15", w[2]);
  // Row i of a standalone verify judges draft token i + 1, since draft token 0 is judged on the
  // resume logits. A wrong first token therefore needs no standalone pass. The fused form has no
  // such row yet, so it runs the pass from slot 14 and judges draft token 0 on the replayed
  // token's row. In the notes a refused first token reads "mm@0", while later ones carry their
  // slot, such as "mm@16".
  const Row rows[] = {
      {"no draft: the steps start from the resume logits",
       {.live = live, .script = truth, .max_new = 3},
       {w[2], w[3], w[4]},
       notes({first2}),
       {{15, {w[2]}, 0}, {16, {w[3]}, 0}, {17, {w[4]}, 0}},
       {{14, {w[1]}, 0}, {15, {w[2]}, 0}, {16, {w[3]}, 0}, {17, {w[4]}, 0}},
       {0, 0, 3, 0, 3, false, false}},
      {"first token refused: no standalone verify pass",
       {.live = live, .rewound = {kLost, w[3]}, .script = truth, .ar_budget = 2},
       {w[2], w[3]},
       notes({first2, fmt::format("mm@0:{}->{}", kLost, w[2])}),
       {{15, {w[2]}, 0}, {16, {w[3]}, 0}},
       {{14, {w[1], kLost, w[3]}, 0}, {15, {w[2]}, 0}, {16, {w[3]}, 0}},
       {2, 0, 2, 2, 0, false, false}},
      {"a mismatch in the middle",
       {.live = live, .rewound = {w[2], kLost, w[4]}, .script = truth, .ar_budget = 2},
       {w[2], w[3], w[4]},
       notes({first2, fmt::format("mm@16:{}->{}", kLost, w[3])}),
       {{15, {w[2], kLost, w[4]}, 0}, {16, {w[3]}, 0}, {17, {w[4]}, 0}},
       {{14, {w[1], w[2], kLost, w[4]}, 0}, {16, {w[3]}, 0}, {17, {w[4]}, 0}},
       {3, 1, 2, 2, 0, false, false}},
      {"all accepted with the bonus: the steps start from the last verify row",
       {.live = live, .rewound = {w[2], w[3]}, .script = truth, .blind_draft = w[4], .ar_budget = 1},
       {w[2], w[3], w[4], w[5]},
       notes({first2}),
       {{15, {w[2], w[3], w[4]}, 0}, {18, {w[5]}, 0}},
       {{14, {w[1], w[2], w[3], w[4]}, 0}, {18, {w[5]}, 0}},
       {3, 3, 1, 0, 1, true, true}},
      {"margin 0.4 accepted, 0.5 refused",
       {.live = live, .rewound = {w[8], w[9]}, .script = margins, .config = margin_half, .ar_budget = 0},
       {w[8]},
       notes({fmt::format("first={}@15", w[8]), fmt::format("mm@16:{}->{}", w[9], w[3])}),
       {{15, {w[8], w[9]}, 0}},
       {{14, {w[1], w[8], w[9]}, 0}},
       {2, 1, 0, 0, 0, false, false}},
      {"skip: nothing verified, no bonus",
       {.live = live, .rewound = {w[2], w[3]}, .script = truth, .blind_draft = w[4], .ar_budget = 1, .skip = true},
       {w[2]},
       notes({first2}),
       {{15, {w[2]}, 0}},
       {{14, {w[1]}, 0}, {15, {w[2]}, 0}},
       {0, 0, 1, 1, 0, false, false}},
      {"an end-token blind draft is not appended",
       {.live = live, .script = truth, .blind_draft = kImEndToken, .ar_budget = 1},
       {w[2]},
       notes({first2}),
       {{15, {w[2]}, 0}},
       {{14, {w[1]}, 0}, {15, {w[2]}, 0}},
       {0, 0, 1, 0, 1, false, false}},
      {"the limit leaves no room for a bonus",
       {.live = live, .rewound = {w[2], w[3]}, .script = truth, .blind_draft = w[4], .max_new = 2, .ar_budget = 1},
       {w[2], w[3]},
       notes({first2}),
       {{15, {w[2], w[3]}, 0}},
       {{14, {w[1], w[2], w[3]}, 0}},
       {2, 2, 0, 0, 0, false, false}},
      {"verify_prefix_cap 1: one draft token put to verify, the bonus dropped",
       {.live = live, .rewound = {w[2], w[3]}, .script = truth, .config = capped, .blind_draft = w[4], .ar_budget = 1},
       {w[2], w[3]},
       notes({first2}),
       {{15, {w[2]}, 0}, {16, {w[3]}, 0}},
       {{14, {w[1], w[2]}, 0}, {16, {w[3]}, 0}},
       {1, 1, 1, 1, 0, false, false}},
  };
  for (const bool fused : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name + (fused ? " (fused)" : ""));
      // A copy, because the same row is used again for the other form.
      Case c = row.c;
      if (fused) c.fused_replay = 1;
      const Outcome r = run(c);
      ASSERT_TRUE(r.out) << error_of(r);
      EXPECT_EQ(r->tokens, row.tokens);
      EXPECT_EQ(r->debug.value_or(""), row.debug);
      EXPECT_EQ(passes_of(r), fused ? row.fused : row.standalone);
      EXPECT_EQ(counters(*r), row.counters);
      EXPECT_EQ(r->margins, std::vector<float>(row.tokens.size(), 0.0f));  // confidence_threshold unset
      EXPECT_EQ(r->max_new_tokens, c.max_new.value_or(c.rewound.size() + 8));
      // None of these pulses ends in a deferral or an abandoned suffix, so the repaired positions
      // are just the tokens emitted. RepairedDraftPositions covers the cases where the two differ.
      EXPECT_EQ(r->repaired_draft_positions, row.tokens.size());
      EXPECT_FALSE(r->deferred_tail_stop);
      EXPECT_TRUE(r->pending_repair_suffix.empty());
    }
  }
}

// The fused form replays min(resume_replay_tokens, live) tokens; none fails before any pass.
TEST(SessionPulseDecode, FusedReplayCount) {
  const Ids& w = W();
  Case c{.live = {w[0], w[1]}, .rewound = {w[2]}, .script = Truth{w, {}}};
  c.ar_budget = 0;
  // Four asked for, two live: the replay is cut to two and starts at slot 13. Rows are wanted only
  // from the last live token on, which is the first to predict a draft token, so the first row is
  // 1 and not 0.
  c.fused_replay = 4;
  Outcome r = run(c);
  ASSERT_TRUE(r.out) << error_of(r);
  EXPECT_EQ(passes_of(r), (Passes{{13, {w[0], w[1], w[2]}, 1}}));
  EXPECT_EQ(r->tokens, (Ids{w[2]}));
  // With no live token there is no row that could judge the first draft token. The empty log shows
  // that the pulse is refused before a pass could write draft tokens into the text slots.
  c.live = {};
  c.fused_replay = 1;
  r = run(c);
  EXPECT_EQ(error_of(r), "fused resume+verify requires at least one live token");
  EXPECT_TRUE(r.log.empty());
}

// Repair at the first mismatch, each row one pulse: live [one two], the model saying one ..
// twelve; the rescues of the bonus and the two forms of correction recycling.
TEST(SessionPulseDecode, RepairBranches) {
  const Ids& w = W();
  const Ids live = {w[0], w[1]};
  const Truth truth{w, {}};
  // The passes matter as much as the tokens: tokens confirmed by a rescue or a recycling batch
  // must still be written to their slots before the next step reads them. The one-token passes of
  // beam, forest and trim rescues are not counted in ar_steps, while the repair head is.
  struct Row {
    std::string name;
    Case c;
    Ids tokens;
    std::vector<std::string> debug;
    Passes passes;
    Counters counters;
    // How far the old draft had slipped against the repaired text: 0 for a replaced token, +1 for
    // an extra one, -1 for a missing one. In the prefix form it is the number of rewound tokens
    // skipped.
    std::optional<std::int64_t> recycle_offset = {};
    std::optional<std::uint64_t> beam_head = {};
    // Rewound tokens from the index the text reached, handed back for later use. The tables here
    // show them only with correction recycling on.
    Ids pending = {};
  };
  // After a refusal at index i the repair head fills that place, and the old suffix is tried from
  // i + 1 + offset. "sub" uses offset 0, "ins" +1 and "del" -1; "any" tries 0, -1 and +1 in turn
  // and keeps the first that holds. The batch stops at the rewound length: with five tokens
  // refused at index 1, "del" starts at 1 and takes three, because only output indices 2 to 4 are
  // left.
  const auto recycling = [](std::string mode) {
    SessionConfig config;
    config.correction_recycle_prefix = true;
    config.correction_recycle_mode = std::move(mode);
    return config;
  };
  SessionConfig forest, trim;
  forest.forest_accept_enabled = true;
  trim.trim_at_verify_enabled = true;
  // The model closes "two three" with a full stop, then says ten where the bonus said kLost; with
  // punctuation banned it says four.
  Truth stop = truth;
  stop.rows[{w[0], w[1], w[2], w[3]}] = {{{kFullStop, 10.0f}, {w[4], 9.0f}}};
  // With these two rows the full stop itself passes the verify and only the bonus behind it fails.
  // The trim then looks again at the row that chose the full stop, and finds candidate 1 on top
  // once punctuation is banned.
  stop.rows[{w[0], w[1], w[2], w[3], kFullStop}] = {{{w[9], 10.0f}}};
  // The format string arrives as a parameter, so it cannot be checked at compile time and has to
  // be wrapped as a run-time format.
  const auto f = [](std::string_view format, auto... args) { return fmt::format(fmt::runtime(format), args...); };
  // Head 0, or the blind draft, rides at the end of the verify batch; the alternatives are
  // compared with the model's choice only after it is refused. In the first row slot 16 holds
  // kLost, the model says four, and head 1 begins with four, so it is followed token by token. A
  // refusal inside the rewound tokens rules the beam rescue out, because the heads continue the
  // text behind them.
  const Row rows[] = {
      {"language-beam rescue follows the head that agrees",
       {.live = live, .rewound = {w[2]}, .script = truth, .heads = {{kLost, w[5]}, {w[3], w[4]}}, .ar_budget = 1},
       {w[2], w[3], w[4], w[5]},
       {f("first={}@15", w[2]), "language_beam_accept@16:head[1] depth=0", "language_beam_accept@17:head[1] depth=1"},
       {{15, {w[2], kLost, w[5]}, 0}, {16, {w[3]}, 0}, {17, {w[4]}, 0}, {18, {w[5]}, 0}},
       {3, 3, 1, 0, 1, true, true},
       {},
       1},
      {"language-beam rescue stops at the head's first refused token",
       {.live = live, .rewound = {w[2]}, .script = truth, .heads = {{kLost, w[5]}, {w[3], kLost}}, .ar_budget = 1},
       {w[2], w[3], w[4]},
       {f("first={}@15", w[2]), "language_beam_accept@16:head[1] depth=0", f("language_beam_mm@17:{}->{}", kLost, w[4])},
       {{15, {w[2], kLost, w[5]}, 0}, {16, {w[3]}, 0}, {17, {w[4]}, 0}},
       {3, 2, 1, 0, 1, true, false},
       {},
       1},
      {"beam heads, but the mismatch lies in the rewound tokens",
       {.live = live, .rewound = {kLost, w[3]}, .script = truth, .heads = {{w[4]}}, .ar_budget = 0},
       {},
       {f("first={}@15", w[2]), f("mm@0:{}->{}", kLost, w[2])},
       {},
       {3, 0, 0, 0, 0, true, false}},
      {"repair head and immediate recycling, sub",
       {.live = live, .rewound = {w[2], kLost, w[4], w[5], w[6], w[7]}, .script = truth, .config = recycling("sub"),
        .ar_budget = 2},
       {w[2], w[3], w[4], w[5], w[6], w[7], w[8]},
       {f("first={}@15", w[2]), f("mm@16:{}->{}", kLost, w[3]), f("repair_head@16:{}", w[3]),
        "recycle_immediate@17:+4 offset=0"},
       {{15, {w[2], kLost, w[4], w[5], w[6], w[7]}, 0}, {16, {w[3]}, 0}, {17, {w[4], w[5], w[6], w[7]}, 0},
        {21, {w[8]}, 0}},
       {6, 1, 2, 1, 1, false, false},
       0},
      {"repair head and immediate recycling, ins",
       {.live = live, .rewound = {w[2], kLost, w[3], w[4], w[5], w[6]}, .script = truth, .config = recycling("ins"),
        .ar_budget = 2},
       {w[2], w[3], w[4], w[5], w[6], w[7]},
       {f("first={}@15", w[2]), f("mm@16:{}->{}", kLost, w[3]), f("repair_head@16:{}", w[3]),
        "recycle_immediate@17:+3 offset=1"},
       {{15, {w[2], kLost, w[3], w[4], w[5], w[6]}, 0}, {16, {w[3]}, 0}, {17, {w[4], w[5], w[6]}, 0}, {20, {w[7]}, 0}},
       {6, 1, 2, 2, 0, false, false},
       1},
      {"repair head and immediate recycling, del",
       {.live = live, .rewound = {w[2], w[4], w[5], w[6], w[7]}, .script = truth, .config = recycling("del"),
        .ar_budget = 2},
       {w[2], w[3], w[4], w[5], w[6], w[7]},
       {f("first={}@15", w[2]), f("mm@16:{}->{}", w[4], w[3]), f("repair_head@16:{}", w[3]),
        "recycle_immediate@17:+3 offset=-1"},
       {{15, {w[2], w[4], w[5], w[6], w[7]}, 0}, {16, {w[3]}, 0}, {17, {w[4], w[5], w[6]}, 0}, {20, {w[7]}, 0}},
       {5, 1, 2, 1, 1, false, false},
       -1},
      {"repair head and immediate recycling, any: offsets 0 and -1 refuse their first token, +1 stays",
       {.live = live, .rewound = {w[2], kLost, w[3], w[4], w[5], w[6]}, .script = truth, .config = recycling("any"),
        .ar_budget = 2},
       {w[2], w[3], w[4], w[5], w[6], w[7]},
       {f("first={}@15", w[2]), f("mm@16:{}->{}", kLost, w[3]), f("repair_head@16:{}", w[3]),
        "recycle_immediate@17:+3 offset=1"},
       {{15, {w[2], kLost, w[3], w[4], w[5], w[6]}, 0}, {16, {w[3]}, 0}, {17, {w[4], w[5], w[6]}, 0}, {20, {w[7]}, 0}},
       {6, 1, 2, 2, 0, false, false},
       1},
      {"candidate forest: the model's choice is candidate 2",
       {.live = live, .rewound = {w[2], w[3]}, .script = truth, .config = forest, .blind_draft = kLost,
        .candidates = {kLost, w[9], w[4]}, .ar_budget = 0},
       {w[2], w[3], w[4]},
       {f("first={}@15", w[2]), f("mm@17:{}->{}", kLost, w[4]), f("forest_accept@17:cand[2]={}", w[4])},
       {{15, {w[2], w[3], kLost}, 0}, {17, {w[4]}, 0}},
       {3, 3, 0, 0, 0, true, true}},
      {"candidate forest: candidate 0 does not count",
       {.live = live, .rewound = {w[2], w[3]}, .script = truth, .config = forest, .blind_draft = kLost,
        .candidates = {w[4], w[9]}, .ar_budget = 0},
       {w[2], w[3]},
       {f("first={}@15", w[2]), f("mm@17:{}->{}", kLost, w[4])},
       {{15, {w[2], w[3], kLost}, 0}},
       {3, 2, 0, 0, 0, true, false}},
      {"trailing-punctuation trim: the full stop gives way to candidate 1",
       {.live = live, .rewound = {w[2], w[3], kFullStop}, .script = stop, .config = trim, .blind_draft = kLost,
        .candidates = {kLost, w[4]}, .ar_budget = 1},
       {w[2], w[3], w[4], w[5]},
       {f("first={}@15", w[2]), f("mm@18:{}->{}", kLost, w[9]), f("trim_at_verify@17:cand[1]={}", w[4])},
       {{15, {w[2], w[3], kFullStop, kLost}, 0}, {17, {w[4]}, 0}, {18, {w[5]}, 0}},
       {4, 3, 1, 0, 1, true, true}},
      {"prefix recycling after realigning on the emitted token",
       {.live = live, .rewound = {w[2], kLost, kLost, w[4], w[5], w[6], w[7]}, .script = truth,
        .config = recycling("sub"), .ar_budget = 3},
       {w[2], w[3], w[4], w[5], w[6], w[7], w[8]},
       {f("first={}@15", w[2]), f("mm@16:{}->{}", kLost, w[3]), f("repair_head@16:{}", w[3]),
        "recycle_prefix@18:+3 skip=0"},
       {{15, {w[2], kLost, kLost, w[4], w[5], w[6], w[7]}, 0}, {16, {w[3]}, 0}, {17, {w[4]}, 0},
        {18, {w[5], w[6], w[7]}, 0}, {21, {w[8]}, 0}},
       {7, 1, 3, 3, 0, false, false},
       0},
      {"prefix recycling skips one token in mode any",
       {.live = live, .rewound = {w[2], kLost, kLost, w[4], kLost, w[5], w[6], w[7]}, .script = truth,
        .config = recycling("any"), .ar_budget = 3},
       {w[2], w[3], w[4], w[5], w[6], w[7], w[8]},
       {f("first={}@15", w[2]), f("mm@16:{}->{}", kLost, w[3]), f("repair_head@16:{}", w[3]),
        "recycle_prefix@18:+3 skip=1"},
       // the immediate form tries offset +1, which keeps one token of the three it needs
       {{15, {w[2], kLost, kLost, w[4], kLost, w[5], w[6], w[7]}, 0}, {16, {w[3]}, 0},
        {17, {w[4], kLost, w[5], w[6], w[7]}, 0}, {17, {w[4]}, 0}, {18, {w[5], w[6], w[7]}, 0}, {21, {w[8]}, 0}},
       {8, 1, 3, 3, 0, false, false},
       1,
       {},
       {w[7]}},  // the rewound token at the index the text reached
      {"mode del never recycles in the prefix form",
       {.live = live, .rewound = {w[2], kLost, kLost, w[4], w[5], w[6], w[7]}, .script = truth,
        .config = recycling("del"), .ar_budget = 3},
       {w[2], w[3], w[4], w[5]},
       {f("first={}@15", w[2]), f("mm@16:{}->{}", kLost, w[3]), f("repair_head@16:{}", w[3])},
       {{15, {w[2], kLost, kLost, w[4], w[5], w[6], w[7]}, 0}, {16, {w[3]}, 0}, {17, {w[4]}, 0}, {18, {w[5]}, 0}},
       {7, 1, 3, 3, 0, false, false},
       {},
       {},
       {w[5], w[6], w[7]}},
      {"a discarded immediate attempt leaves the state as it was: offset -1 is checked on the repair head's row",
       {.live = live, .rewound = {w[2], w[4], w[4], kLost, w[6], w[7]}, .script = truth, .config = recycling("any"),
        .ar_budget = 2},
       {w[2], w[3], w[4]},
       {f("first={}@15", w[2]), f("mm@16:{}->{}", w[4], w[3]), f("repair_head@16:{}", w[3])},
       {{15, {w[2], w[4], w[4], kLost, w[6], w[7]}, 0}, {16, {w[3]}, 0}, {17, {w[4], kLost, w[6], w[7]}, 0},
        {17, {w[4], w[4], kLost, w[6]}, 0}, {17, {w[4]}, 0}},
       {6, 1, 2, 2, 0, false, false},
       {},
       {},
       {kLost, w[6], w[7]}},
      {"the rewound tokens the pulse did not reach are kept",
       {.live = live, .rewound = {w[2], kLost, kLost, w[4], w[5], w[6], w[7]}, .script = truth,
        .config = recycling("sub"), .ar_budget = 1},
       {w[2], w[3]},
       {f("first={}@15", w[2]), f("mm@16:{}->{}", kLost, w[3]), f("repair_head@16:{}", w[3])},
       {{15, {w[2], kLost, kLost, w[4], w[5], w[6], w[7]}, 0}, {16, {w[3]}, 0}},
       {7, 1, 1, 1, 0, false, false},
       {},
       {},
       {kLost, w[4], w[5], w[6], w[7]}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome r = run(row.c);
    // Ends the whole test on an error, since the checks below read the result without looking.
    ASSERT_TRUE(r.out) << error_of(r);
    EXPECT_EQ(r->tokens, row.tokens);
    EXPECT_EQ(r->debug.value_or(""), fmt::format("[{}]", fmt::join(row.debug, ", ")));
    EXPECT_EQ(passes_of(r), row.passes);
    EXPECT_EQ(counters(*r), row.counters);
    EXPECT_EQ(r->recycle_offset, row.recycle_offset);
    EXPECT_EQ(r->language_beam_head, row.beam_head);
    EXPECT_EQ(r->margins, std::vector<float>(row.tokens.size(), 0.0f));
    EXPECT_EQ(r->pending_repair_suffix, row.pending);
    // The start is a text position, so it counts the two live tokens as well as the new ones. In
    // the last row two of seven rewound tokens are emitted: the suffix starts at 2 + 2 = 4 and
    // holds the other five. A row with a different live text would need another constant here.
    EXPECT_EQ(r->pending_repair_suffix_start,
              row.pending.empty() ? std::nullopt : std::optional<std::uint64_t>(2 + row.tokens.size()));
    EXPECT_EQ(r->repaired_draft_positions, row.tokens.size());
  }
}

// The step loop's ends, the tail-stop deferral and the frontier guess: live [one two] and no
// draft unless a row says otherwise.
TEST(SessionPulseDecode, StepLoopEndsAndFrontierGuess) {
  // The checks on the tail-stop context at the end need this switch on; with it off, a step asks
  // for no capture.
  SwitchGuard summaries(features::AUDIO_FRONTIER_TAIL_STOP_OUT_ENABLED, 1);
  const Ids& w = W();
  const Ids live = {w[0], w[1]};
  // After "three" the model would end the text; with its end token banned it says four, then six, eight.
  Truth ends{{w[0], w[1], w[2], kImEndToken}, {}};
  // The full stop ranks above four on purpose. Banning the end token alone would give the full
  // stop as the guess, so the expected four shows that the whole force-ban set was applied.
  ends.rows[{w[0], w[1], w[2]}] = {{{kImEndToken, 10.0f}, {w[3], 9.0f}, {kFullStop, 9.5f}, {w[5], 8.0f}, {w[7], 7.0f}}};
  SessionConfig no_defer, guess, inline_guess, no_repeat;
  // Deferral is on by default, so every other configuration here holds back an end token, and only
  // this one lets it end the loop.
  no_defer.tail_stop_defer_enabled = false;
  guess.frontier_guess_enabled = true;
  inline_guess.blind_ar_inline_on_tail_stop = true;
  no_repeat.no_repeat_ngram = 2;
  // [one two one]: the pair (one, two) bans two after one; the model's second choice is six.
  Truth repeats{{w[0], w[1], w[0]}, {}};
  repeats.rows[{w[0], w[1], w[0]}] = {{{w[1], 10.0f}, {w[5], 9.0f}}};
  // A deferred token is reported in its own fields and left out of `tokens`, so whoever reads the
  // tokens does not see a stop that was only held back.
  struct Row {
    std::string name;
    Case c;
    Ids tokens;
    std::vector<std::string> debug;
    Counters counters;
    std::optional<std::uint32_t> deferred = {};
    std::string deferred_class = {};
    std::optional<std::uint32_t> frontier_guess = {};
    Ids pickup = {};
  };
  const auto f = [](std::string_view format, auto... args) { return fmt::format(fmt::runtime(format), args...); };
  // The numbers in the notes have different bases. "end@1" and "tail_stop_pre@1" give the count of
  // new tokens so far, while "repair_budget_exhausted@2" gives the text position, two live tokens
  // plus none new. The guess needs blind_ar_active and a loop that reached the frontier: a budget
  // that runs out first leaves it unset.
  const Row rows[] = {
      {"repair budget 0 below the frontier: the first step ends the loop, no guess",
       {.live = live, .rewound = {kLost, w[3]}, .script = Truth{w, {}}, .repair_budget = 0, .blind_ar_active = true},
       {},
       {f("first={}@15", w[2]), f("mm@0:{}->{}", kLost, w[2]), "repair_budget_exhausted@2:0/0"},
       {2, 0, 0, 0, 0, false, false}},
      {"step budget 0: no step, no guess",
       {.live = live, .script = Truth{w, {}}, .ar_budget = 0, .blind_ar_active = true},
       {},
       {},
       {0, 0, 0, 0, 0, false, false}},
      {"an end token without the deferral ends the loop; the guess is none",
       {.live = live, .script = ends, .config = no_defer, .blind_ar_active = true},
       {w[2]},
       {f("first={}@15", w[2]), "end@1"},
       {0, 0, 1, 0, 1, false, false}},
      {"an end token is deferred as stop; the model's choice is the end token again: no guess",
       {.live = live, .script = ends, .blind_ar_active = true},
       {w[2]},
       {f("first={}@15", w[2]), f("tail_stop_pre@1:stop:{}", kImEndToken)},
       {0, 0, 1, 0, 1, false, false},
       kImEndToken,
       "stop"},
      {"the frontier guess under the force-ban set",
       {.live = live, .script = ends, .config = guess, .blind_ar_active = true},
       {w[2]},
       {f("first={}@15", w[2]), f("tail_stop_pre@1:stop:{}", kImEndToken)},
       {0, 0, 1, 0, 1, false, false},
       kImEndToken,
       "stop",
       w[3]},
      {"inline speculation after a deferral: the guess first, then the top 5 under bans",
       {.live = live, .script = ends, .config = inline_guess, .blind_ar_active = true},
       {w[2]},
       {f("first={}@15", w[2]), f("tail_stop_pre@1:stop:{}", kImEndToken)},
       {0, 0, 1, 0, 1, false, false},
       kImEndToken,
       "stop",
       w[3],
       {w[3], w[5], w[7], 1, 2}},  // then the lowest ids of the equal rest ("!" is banned)
      {"without blind_ar_active nothing is guessed",
       {.live = live, .script = ends, .config = guess},
       {w[2]},
       {f("first={}@15", w[2]), f("tail_stop_pre@1:stop:{}", kImEndToken)},
       {0, 0, 1, 0, 1, false, false},
       kImEndToken,
       "stop"},
      {"the no-repeat rule bans over the live text and the new tokens",
       {.live = {w[0], w[1], w[0]}, .script = repeats, .config = no_repeat, .ar_budget = 1},
       {w[5]},
       {f("first={}@16", w[5])},
       {0, 0, 1, 0, 1, false, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome r = run(row.c);
    ASSERT_TRUE(r.out) << error_of(r);
    EXPECT_EQ(r->tokens, row.tokens);
    // A pulse without notes leaves the debug text unset instead of writing "[]".
    EXPECT_EQ(r->debug, row.debug.empty() ? std::nullopt
                                          : std::optional<std::string>(fmt::format("[{}]", fmt::join(row.debug, ", "))));
    EXPECT_EQ(counters(*r), row.counters);
    EXPECT_EQ(r->deferred_tail_stop, row.deferred.has_value());
    EXPECT_EQ(r->deferred_token, row.deferred);
    EXPECT_EQ(r->deferred_class, row.deferred_class);
    EXPECT_EQ(r->frontier_guess, row.frontier_guess);
    EXPECT_EQ(r->pickup_candidates, row.pickup);
    // The text covers the new tokens only, without the live text and without a deferred token.
    EXPECT_EQ(r->text, ok(model().tokenizer.decode(row.tokens, true)));
    // A step's pass took an active tail-stop context with the layout's audio span, unless nothing
    // wants the summary.
    for (const LoggedPass& p : r.log) {
      // One-token passes can be taken for steps here because no row in this table runs a verify
      // pass.
      if (p.ids.size() != 1) continue;
      EXPECT_EQ(p.context.active, row.c.config.tail_stop_defer_enabled);
      if (!p.context.active) continue;
      // The position is that of the slot being written, counted from the text start: the first
      // step at slot 15 reports 2. The six visible audio tokens are the span 4 to 10.
      EXPECT_EQ(std::tuple(p.context.pulse_idx, p.context.audio_ms, p.context.position, p.context.audio_start,
                           p.context.audio_end, p.context.visible_audio_tokens),
                std::tuple(7u, 1680u, p.start - kTextStart, 4u, 10u, 6u));
    }
  }
}

// Without the text decoder's summary switch a step asks for no capture: no summary could come of it.
TEST(SessionPulseDecode, NoCaptureWithoutSummaries) {
  SwitchGuard summaries(features::AUDIO_FRONTIER_TAIL_STOP_OUT_ENABLED, 0);
  const Ids& w = W();
  SessionConfig config;
  config.frontier_summary_trace = true;  // the deferral wants the summary too, by default
  const Outcome r = run({.live = {w[0], w[1]}, .script = Truth{w, {}}, .config = config, .ar_budget = 2});
  ASSERT_TRUE(r.out);
  // Without this count the loop below could pass on an empty log and prove nothing.
  ASSERT_EQ(r.log.size(), 2u);
  for (const LoggedPass& p : r.log) EXPECT_FALSE(p.context.active);
}

// A summary for a step's pass: its position, the context's audio span, mass 1 and the given centre,
// peak and right-edge mass.
test::SummaryScript attention(float center, float peak, float right_edge_mass) {
  // Captures by value, because the returned function runs long after the parameters are gone. The
  // request repeats the context of the pass that asked, so the summary carries that pass's
  // position and can be matched to the row it belongs to.
  return [=](const text::AudioFrontierTailStopContext& c) -> std::optional<AudioFrontierTailStopSummary> {
    AudioFrontierTailStopSummary s;
    s.request = {c.pulse_idx, c.audio_ms, c.position, c.audio_start, c.audio_end, c.visible_audio_tokens};
    s.right_edge_tokens = 2, s.heads = 2;
    // With a total mass of 1 the right-edge mass is itself the ratio that is compared with the
    // limit.
    s.mass = 1.0f, s.center = center, s.peak_index = peak, s.right_edge_mass = right_edge_mass, s.peak_mass = 0.5f;
    return s;
  };
}

// A comma after "three" is held back when the summary of the pass whose row chose it (the step that
// wrote "three", recorded for position 2, now at 3) puts the attention at the audio frontier
// (span 4..10: fractions over 6 slots).
TEST(SessionPulseDecode, PunctuationDeferral) {
  SwitchGuard summaries(features::AUDIO_FRONTIER_TAIL_STOP_OUT_ENABLED, 1);
  const Ids& w = W();
  const Truth comma{{w[0], w[1], w[2], kComma, w[3]}, {}};
  struct Row {
    std::string name;
    test::SummaryScript summary;
    Ids rewound;
    bool deferred;
  };
  // Any one of the three signs is enough. A centre or peak of 9.5 lies (9.5 - 4) / 6 = 0.917 into
  // the audio, over the limit of 0.9, and 5.0 gives only 0.167. In the row that is not deferred
  // all three stay below their limits. Without a summary punctuation goes through, unlike an end
  // token, which is deferred on its class alone.
  const Row rows[] = {
      {"right ratio 0.2 >= 0.12", attention(5.0f, 5.0f, 0.2f), {}, true},
      {"centre fraction 5.5/6 >= 0.9", attention(9.5f, 5.0f, 0.1f), {}, true},
      {"peak fraction 5.5/6 >= 0.9", attention(5.0f, 9.5f, 0.1f), {}, true},
      {"attention away from the frontier", attention(5.0f, 5.0f, 0.1f), {}, false},
      {"no summary", {}, {}, false},
      // The comma is chosen on the verify row: no summary belongs to it.
      {"a verify row has no summary", attention(5.0f, 5.0f, 0.2f), {w[2]}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The step budget shrinks with the draft, so each case can emit exactly "three", the comma and
    // "four" unless the comma is held back.
    const Outcome r = run({.live = {w[0], w[1]}, .rewound = row.rewound, .script = comma,
                           .ar_budget = 3 - row.rewound.size(), .summary = row.summary});
    ASSERT_TRUE(r.out) << error_of(r);
    const std::uint64_t step = row.rewound.empty() ? 1 : 0;
    if (row.deferred) {
      EXPECT_EQ(r->tokens, (Ids{w[2]}));
      EXPECT_EQ(r->deferred_token, kComma);
      EXPECT_EQ(r->deferred_class, "punct");
      EXPECT_EQ(r->debug, fmt::format("[first={}@15, tail_stop_pre@{}:punct:{}]", w[2], step, kComma));
    } else {
      EXPECT_EQ(r->tokens, (Ids{w[2], kComma, w[3]}));
      EXPECT_FALSE(r->deferred_tail_stop);
    }
  }
}

// Ties, NaN values and NaN rows in the decisions.
TEST(SessionPulseDecode, TiesAndNaN) {
  const Ids& w = W();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  Truth tie{w, {}}, nan_draft{w, {}}, nan_row{w, {}};
  tie.rows[{w[0], w[1]}] = {{{w[2], 10.0f}, {w[8], 10.0f}}};  // the model takes the lower id, w[2]
  // The NaN sits on the draft token, not on the winner. The model's choice ignores it and stays
  // w[2]; the draft's distance from the best is then NaN, and a comparison with NaN is false, so
  // the draft is refused.
  nan_draft.rows[{w[0], w[1]}] = {{{w[2], 10.0f}, {w[8], kNaN}}};
  nan_row.rows[{w[0], w[1]}] = {{}, 0.0f, true};
  struct Row {
    std::string name;
    Truth script;
    float verify_margin;
    bool accepted;
  };
  // With margin 0 the draft must equal the model's choice, so the losing side of a tie is refused.
  // With 0.1 the distance of 0 is inside the margin and the same token is accepted.
  const Row rows[] = {
      {"a tie refuses the draft without a margin", tie, 0.0f, false},
      {"a tie is within any margin", tie, 0.1f, true},
      {"a NaN draft value is never within the margin", nan_draft, 0.5f, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Case c{.live = {w[0], w[1]}, .rewound = {w[8]}, .script = row.script, .ar_budget = 0};
    c.config.verify_margin = row.verify_margin;
    // Needed so that margins are computed at all. With the threshold unset they are filled with 0,
    // and the check on the tie would say nothing.
    c.config.confidence_threshold = 0.5f;
    const Outcome r = run(c);
    ASSERT_TRUE(r.out) << error_of(r);
    EXPECT_EQ(r->speculative_accepted, row.accepted ? 1u : 0u);
    // A tie has margin 0; a NaN anywhere in the row makes it 0 too.
    if (row.accepted) {
      EXPECT_EQ(r->margins, (std::vector<float>{0.0f}));
    }
  }
  // A row without a finite value: the step's choice fails the pulse.
  const Outcome r = run({.live = {w[0], w[1]}, .script = nan_row, .ar_budget = 1});
  // Falling back to some fixed id would put an invented token into the text, so the pulse fails
  // and reports its counts: no finite value in the row, and two prior tokens, the live text.
  ASSERT_FALSE(r.out);
  EXPECT_EQ(error_of(r),
            "no allowed token after no-repeat/allowlist filter: vocab=151936 finite=0 banned=0 allowlist_misses=0 "
            "prior_len=2 tail_len=0 n=0 allowlist=false");
}

// Every pass that writes text checks its slots against the reservation before it runs.
TEST(SessionPulseDecodeMends, EveryTextPassChecksTheReservation) {
  const Ids& w = W();
  struct Row {
    std::string name;
    Case c;
    std::string error;
  };
  // With capacity 17 slots 15 and 16 are free, but three draft tokens need 15 to 17. The message
  // names the first new slot, 15, in the fused form too, although that pass starts at 14. For a
  // step, capacity 15 leaves no slot at all.
  const Row rows[] = {
      {"standalone verify", {.live = {w[0], w[1]}, .rewound = {w[2], w[3], w[4]}, .script = Truth{w, {}}, .capacity = 17},
       "fixed text reservation exhausted at 15 (capacity 17)"},
      {"fused verify",
       {.live = {w[0], w[1]}, .rewound = {w[2], w[3], w[4]}, .script = Truth{w, {}}, .fused_replay = 1, .capacity = 17},
       "fixed text reservation exhausted at 15 (capacity 17)"},
      {"a step", {.live = {w[0], w[1]}, .script = Truth{w, {}}, .capacity = 15},
       "fixed text reservation exhausted at 15 (capacity 15)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome r = run(row.c);
    EXPECT_EQ(error_of(r), row.error);
    // The check has to come before the pass, since a pass that had already run would have written
    // past the reserved slots.
    EXPECT_TRUE(r.log.empty());
  }
}

// One margin per emitted token, 0 where none is computed (repair head, steps, a trim's candidate),
// so recycled tokens keep their own margins.
TEST(SessionPulseDecodeMends, OneMarginPerToken) {
  const Ids& w = W();
  SessionConfig config;
  config.confidence_threshold = 0.5f;
  config.correction_recycle_prefix = true;
  config.correction_recycle_mode = "sub";
  // Copied from the configuration above to keep its confidence threshold, then recycling is turned
  // off so that the trim is the only repair at work.
  SessionConfig trim = config;
  trim.correction_recycle_prefix = false;
  trim.trim_at_verify_enabled = true;
  Truth stop{w, {}};
  stop.rows[{w[0], w[1], w[2], w[3]}] = {{{kFullStop, 10.0f}, {w[4], 9.0f}}};
  stop.rows[{w[0], w[1], w[2], w[3], kFullStop}] = {{{w[9], 10.0f}}};
  const float m = margin({{w[2], 10.0}});  // every row of the transcript: 10 against 0
  struct Row {
    std::string name;
    Case c;
    std::vector<float> margins;
  };
  // Tokens confirmed against a row by the verify or by recycling carry a margin. In the first row
  // "three" has m, the repair head 0, the four recycled words m each, and the closing step 0. If
  // the 0 of the repair head were left out, every later margin would sit one token too early.
  const Row rows[] = {
      {"repair head, then immediate recycling",
       {.live = {w[0], w[1]}, .rewound = {w[2], kLost, w[4], w[5], w[6], w[7]}, .script = Truth{w, {}},
        .config = config, .ar_budget = 2},
       {m, 0.0f, m, m, m, m, 0.0f}},
      {"a fast-forward step, then prefix recycling",
       {.live = {w[0], w[1]}, .rewound = {w[2], kLost, kLost, w[4], w[5], w[6], w[7]}, .script = Truth{w, {}},
        .config = config, .ar_budget = 3},
       {m, 0.0f, 0.0f, m, m, m, 0.0f}},
      {"the trim's candidate replaces the full stop and its margin",
       {.live = {w[0], w[1]}, .rewound = {w[2], w[3], kFullStop}, .script = stop, .config = trim,
        .blind_draft = kLost, .candidates = {kLost, w[4]}, .ar_budget = 1},
       {m, m, 0.0f, 0.0f}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome r = run(row.c);
    ASSERT_TRUE(r.out) << error_of(r);
    ASSERT_EQ(r->margins.size(), r->tokens.size());
    // The decoder's value and the reference are computed separately, so they are compared within a
    // tolerance instead of bit by bit.
    for (std::size_t i = 0; i < row.margins.size(); ++i) EXPECT_NEAR(r->margins[i], row.margins[i], 1e-6) << i;
  }
  // If m were 0, the rows above could not tell a computed margin from a missing one.
  EXPECT_GT(m, 0.0f);
}

// The deferred token counts as one more repaired position only when it is the rewound token at that
// index, which exists only inside the rewound list; with correction recycling a deferral before any
// fast-forward step abandons the suffix.
TEST(SessionPulseDecodeMends, RepairedDraftPositions) {
  const Ids& w = W();
  const Truth ends{{w[0], w[1], w[2], kImEndToken}, {}};
  SessionConfig capped, capped_recycle;
  // Keeps the second rewound token out of the verify, so the end token is met by a step at index
  // 1, still inside the rewound list. That is the situation the count has to get right.
  capped.verify_prefix_cap = 1;
  capped_recycle = capped;
  capped_recycle.correction_recycle_prefix = true;
  struct Row {
    std::string name;
    Case c;
    std::uint64_t repaired;
    std::string last_note;
  };
  // One token is emitted in each row. The deferred end token adds a position only in the first,
  // where rewound[1] is that same token. In the second, index 1 lies past a list of one and must
  // not be read. In the last the count jumps to 2, the whole rewound length, and the note's 3 is
  // the text position, two live plus one new.
  const Row rows[] = {
      {"the deferred end token is the next rewound token",
       {.live = {w[0], w[1]}, .rewound = {w[2], kImEndToken}, .script = ends, .config = capped}, 2,
       fmt::format("tail_stop_pre@1:stop:{}", kImEndToken)},
      {"the deferral lies past the rewound tokens",
       {.live = {w[0], w[1]}, .rewound = {w[2]}, .script = ends}, 1, fmt::format("tail_stop_pre@1:stop:{}", kImEndToken)},
      {"another token", {.live = {w[0], w[1]}, .rewound = {w[2], w[5]}, .script = ends, .config = capped}, 1,
       fmt::format("tail_stop_pre@1:stop:{}", kImEndToken)},
      {"recycling: the suffix is abandoned on the tail stop",
       {.live = {w[0], w[1]}, .rewound = {w[2], w[5]}, .script = ends, .config = capped_recycle}, 2,
       fmt::format("repair_suffix_abandoned_on_tail_stop@3:{}", kImEndToken)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome r = run(row.c);
    ASSERT_TRUE(r.out) << error_of(r);
    EXPECT_EQ(r->tokens, (Ids{w[2]}));
    EXPECT_EQ(r->repaired_draft_positions, row.repaired);
    EXPECT_TRUE(r->debug->ends_with(row.last_note + "]")) << *r->debug;
    // Holds for the rows with an unreached w[5] too: neither the plain nor the recycling
    // configuration hands it on after the tail stop.
    EXPECT_TRUE(r->pending_repair_suffix.empty());
  }
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  // A file that cannot be opened gives an empty string, so the searches in the caller fail with
  // nothing found.
  text << in.rdbuf();
  return text.str();
}

// The spans of the verify pass and the steps, with their arguments.
TEST(SessionPulseDecode, TimelineSpans) {
  const Ids& w = W();
  const zov_bundle_writer::TempDir dir;
  for (const bool fused : {false, true}) {
    const std::string path = (dir.path() / (fused ? "fused.json" : "standalone.json")).string();
    // The second draft token is refused and two steps follow. The step at output index 1 is inside
    // the two rewound tokens and the one at index 2 is past them, so a single pulse yields both an
    // ff and a play span.
    Case c{.live = {w[0], w[1]}, .rewound = {w[2], kLost}, .script = Truth{w, {}}, .ar_budget = 2};
    if (fused) c.fused_replay = 1;
    c.timeline = ChromeTraceSink::from_config(path, std::nullopt);
    ASSERT_TRUE(run(c).out);
    // The file is read back right below, so the collected spans must be written out first.
    ok(c.timeline->flush());
    const std::string text = file_text(path);
    const std::string verify_name =
        fused ? R"("name":"decode.verify.fused_resume","cat":"verify")" : R"("name":"decode.verify","cat":"verify")";
    // The arguments are searched for as one string, which fixes their order as well as their
    // values. The fused query covers 14 to 17, one replayed token and two draft tokens, hence
    // three rows; the standalone one covers 15 to 17.
    const std::string verify_args =
        fused ? R"("args":{"pulse_idx":7,"audio_ms":1680,"replay_tokens":1,"speculative_attempted":2,"verify_rows":3,)"
                R"("query_start":14,"query_end":17,"query_len":3})"
              : R"("args":{"pulse_idx":7,"audio_ms":1680,"speculative_attempted":2,"verify_rows":2,"query_start":15,)"
                R"("query_end":17,"query_len":2})";
    EXPECT_NE(text.find(verify_name), std::string::npos) << text;
    EXPECT_NE(text.find(verify_args), std::string::npos) << text;
    EXPECT_NE(text.find(fmt::format(R"("name":"decode.ar_step.ff","cat":"decode",)")), std::string::npos);
    // The index counts new tokens, while the position also counts the live ones: for slot 16 they
    // are 1 and 16 - 13 = 3.
    EXPECT_NE(text.find(fmt::format(R"({{"pulse_idx":7,"audio_ms":1680,"ar_step_idx":1,"position":3,"dst":16,"token_id":{}}})",
                                    w[3])),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(fmt::format(R"("name":"decode.ar_step.play","cat":"decode",)")), std::string::npos);
    EXPECT_NE(text.find(fmt::format(R"({{"pulse_idx":7,"audio_ms":1680,"ar_step_idx":2,"position":4,"dst":17,"token_id":{}}})",
                                    w[4])),
              std::string::npos)
        << text;
  }
}

// With every diagnostic path set, one scripted stream writes each record as its golden (times
// masked); only the language-beam "verify" record, not built yet, warns once and writes nothing.

std::map<std::string, std::vector<std::string>> diagnostic_files(const std::filesystem::path& dir) {
  std::map<std::string, std::vector<std::string>> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // The tensor trace writes into a subdirectory of the same place, which is skipped here and
    // read separately by the test.
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    // A file enters the map with its first line, so one that was created but left empty counts as
    // absent.
    for (std::string line; std::getline(in, line);) files[entry.path().filename().string()].push_back(line);
  }
  return files;
}

TEST(SessionPulseDecode, DiagnosticRecordGoldens) {
  const Ids& w = W();
  const zov_bundle_writer::TempDir dir;
  const auto path = [&](const char* name) { return (dir.path() / name).string(); };
  SessionConfig config;
  config.audio_frontier_tail_stop_out = path("tail.jsonl");
  config.correction_recycle_trace_path = path("recycle.jsonl");
  config.verify_repair_cost_trace_path = path("cost.jsonl");
  config.bonus_trace_path = path("bonus.jsonl");
  config.spec_planner_trace_path = path("planner.jsonl");
  // The cap of 99 is far above the draft and is cut to its length, so the policy is recorded
  // without limiting the verify. The planner record shows a planner_cap of 5 for four rewound
  // tokens and the bonus.
  config.spec_planner_policy = "prefix_b99";
  config.correction_recycle_probe_path = path("probe.jsonl");
  config.blind_ar_topk_dump_path = path("topk.jsonl");
  config.blind_ar_verify_debug_path = path("verify.jsonl");
  config.language_beam_trace_path = path("beam.jsonl");
  config.step_logit_trace_path = path("steps.jsonl");
  config.step_topk_dump_enabled = true;
  config.step_topk_dump_path = path("top12.tsv");
  config.step_topk_dump_label = "lbl";
  config.correction_recycle_prefix = true;
  config.frontier_guess_enabled = true;
  const std::filesystem::path trace_dir = dir.path() / "trace";
  vorel_core::trace::TraceSettings settings;
  settings.trace_out = trace_dir;
  // The trace selects pulses by index and must name the 7 that run() passes, or nothing would be
  // recorded.
  settings.trace_pulse = 7;
  std::unique_ptr<vorel_core::trace::TraceSink> trace =
      ok(vorel_core::trace::TraceSink::from_settings(settings, "test", "test", std::nullopt, std::nullopt));

  auto sink = std::make_shared<LineSink>();
  vorel_core::log::add_sink(sink);
  Truth script{{w[0], w[1], w[2], w[3], w[4], w[5], kImEndToken}, {}};
  // Two rounds over the same paths show that records are appended and not overwritten, and give
  // the warning a second chance to appear.
  for (int pulse = 0; pulse < 2; ++pulse) {
    // A mismatch in the rewound tokens (recycling, the probe), a bonus, steps up to a deferral and
    // the frontier guess; then a pulse with language-beam heads.
    ASSERT_TRUE(run({.live = {w[0], w[1]}, .rewound = {w[2], kLost, w[4], w[5]}, .script = script, .config = config,
                     .blind_draft = w[9], .blind_ar_active = true, .tensor_trace = trace.get()})
                    .out);
    // Gets no tensor trace, so the trace holds the first decode of each round only. The step
    // budget of 0 likewise keeps it from adding step records.
    ASSERT_TRUE(run({.live = {w[0], w[1]}, .rewound = {w[2]}, .script = script, .config = config,
                     .heads = {{w[3]}}, .ar_budget = 0})
                    .out);
    // Called directly, because decode_pulse is not what writes this record. It goes to the
    // tail-stop path, so its lines are part of the count expected for tail.jsonl.
    dump_audio_frontier_tail_stop_rewind(model().tokenizer, 7, 1680, 6, 4, std::vector<std::uint32_t>{w[2]},
                                         config.audio_frontier_tail_stop_out);
  }
  // Taken off again before the checks, so that messages from later tests do not reach this sink.
  vorel_core::log::remove_sink(sink);
  // The trace has to be closed before its records are read back further down.
  ASSERT_TRUE(trace->finalize());
  const std::vector<std::string> lines = sink->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "vorel_metal::session|warning|language-beam \"verify\" records not written (" + path("beam.jsonl") +
                           "): its writer is not built yet"),
            1);
  const auto files = diagnostic_files(dir.path());
  EXPECT_FALSE(files.count("beam.jsonl"));
  // Each file's line count over the four decodes and its first line.
  struct Golden {
    std::string file;
    std::size_t lines;
    std::string first;
  };
  // The first decode explains the numbers: rewound [three, kLost, five, six] and the bonus ten
  // make 5 attempted, and 1 is accepted. The bonus sits at slot 15 + 4 = 19. The refusal at index
  // 1 leaves three stale tokens, and the suffix tried from index 2 has only two, too short for
  // recycling, so that attempt records 0 accepted. The pulse then goes on by steps.
  const Golden goldens[] = {
      {"bonus.jsonl", 4, R"g({"pulse_idx":7,"audio_ms":1680,"bonus_attempted":true,"bonus_accepted":false,"spec_attempted":5,"spec_accepted":1,"rewound_draft_len":4,"bonus_verify_position":19,"bonus_guess":5779,"model_argmax_at_bonus":99999,"text_start":13,"live_text_len":2})g"},
      {"cost.jsonl", 4, R"g({"kind":"verify_repair_cost","pulse_idx":7,"audio_ms":1680,"tail_k":4,"pre_pulse_frontier":6,"repaired_draft_positions":4,"pending_repair_suffix_len":0,"raw_speculative_attempted":5,"speculative_attempted":5,"tail_verify_attempted":4,"speculative_accepted":1,"tail_accepted":1,"verify_branch":"standalone","verify_rows_computed":5,"verify_query_len":5,"verify_prefix_cap":null,"effective_verify_cap":5,"planner_policy":"prefix_b99","skip_speculative_verify":false,"bonus_attempted":true,"bonus_accepted":false,"beam_heads_present":false,"first_mismatch_index":1,"first_mismatch_expected":99999,"first_mismatch_model":3040,"hard_rewind":true,"stale_start":1,"stale_len":3,"discarded_tail_tokens":3,"emitted_tokens":4,"stale_output_len":3,"same_position_rematch_tokens":2,"best_local_rematch_tokens":2,"best_local_offset":0,"ar_steps":3,"ar_steps_ff":3,"ar_steps_play":0,"verify_ms":T,"repair_ar_ff_ms":T,"play_ar_ms":T,"ar_total_ms":T,"decode_measured_ms":T,"verify_mask_ms":T,"step_mask_ms":T,"sync_speculative_timing":T,"debug":"[first=2326@15, mm@16:99999->3040, repair_head@16:3040, tail_stop_pre@4:stop:151645]"})g"},
      {"planner.jsonl", 4, R"g({"pulse_idx":7,"audio_ms":1680,"policy":"prefix_b99","planner_cap":5,"raw_attempted":5,"effective_attempted":5,"verify_prefix_cap":null})g"},
      {"recycle.jsonl", 10, R"g({"pulse_idx":7,"audio_ms":1680,"phase":"immediate","dst":17,"mismatch_idx":1,"offset":0,"candidate_start":2,"candidate_len":2,"accepted":0,"repair_token":3040,"predicted":null,"first_next":4236,"ff_remaining":2})g"},
      {"steps.jsonl", 6, R"g({"pulse_idx":7,"audio_ms":1680,"ar_step_idx":2,"is_frontier":false,"picked":4236,"top1":4236,"top1_prob":0.126617,"entropy_bits":15.581712,"vocab":151936,"text":" five"})g"},
      {"tail.jsonl", 8, R"g({"kind":"candidate","pulse_idx":7,"audio_ms":1680,"ar_step_idx":2,"text_pos":4,"dst":17,"token_id":4236,"token_text":" five","token_class":"other","step_kind":"ff","visible_audio_tokens":6,"attention_available":false})g"},
      {"top12.tsv", 6, "lbl\t7\t4\t4236\t five\t4236\t five\t10.0000\t0\t!\t0.0000\t1\t\"\t0.0000\t2\t#\t0.0000\t3\t$\t0.0000\t4\t%\t0.0000\t5\t&\t0.0000\t6\t'\t0.0000\t7\t(\t0.0000\t8\t)\t0.0000\t9\t*\t0.0000\t10\t+\t0.0000"},
      {"topk.jsonl", 2, R"g({"pulse_idx":7,"audio_ms":1680,"position":6,"picked":1,"top":[[1,0.000007,"\""],[2,0.000007,"#"],[3,0.000007,"$"],[4,0.000007,"%"],[5,0.000007,"&"],[6,0.000007,"'"],[7,0.000007,"("],[8,0.000007,")"]]})g"},
      {"verify.jsonl", 4, R"g({"pulse_idx":7,"audio_ms":1680,"replay_len":0,"verify_rows":5,"prior_ctx":" one two","spec":[{"i":0,"role":"spec","id":2326,"text":" three"},{"i":1,"role":"spec","id":99999,"text":"所以"},{"i":2,"role":"spec","id":4236,"text":" five"},{"i":3,"role":"spec","id":4743,"text":" six"},{"i":4,"role":"spec","id":5779,"text":" ten"}],"verify":[{"row":0,"asks_id":2326,"asks_text":" three","predicts_idx":1,"predicts_target_id":99999,"predicts_target_text":"所以","top":[{"id":3040,"text":" four","p":0.1266},{"id":0,"text":"!","p":0.0000},{"id":1,"text":"\"","p":0.0000},{"id":2,"text":"#","p":0.0000},{"id":3,"text":"$","p":0.0000}]},{"row":1,"asks_id":99999,"asks_text":"所以","predicts_idx":2,"predicts_target_id":4236,"predicts_target_text":" five","top":[{"id":99999,"text":"所以","p":0.1266},{"id":0,"text":"!","p":0.0000},{"id":1,"text":"\"","p":0.0000},{"id":2,"text":"#","p":0.0000},{"id":3,"text":"$","p":0.0000}]},{"row":2,"asks_id":4236,"asks_text":" five","predicts_idx":3,"predicts_target_id":4743,"predicts_target_text":" six","top":[{"id":99999,"text":"所以","p":0.1266},{"id":0,"text":"!","p":0.0000},{"id":1,"text":"\"","p":0.0000},{"id":2,"text":"#","p":0.0000},{"id":3,"text":"$","p":0.0000}]},{"row":3,"asks_id":4743,"asks_text":" six","predicts_idx":4,"predicts_target_id":5779,"predicts_target_text":" ten","top":[{"id":99999,"text":"所以","p":0.1266},{"id":0,"text":"!","p":0.0000},{"id":1,"text":"\"","p":0.0000},{"id":2,"text":"#","p":0.0000},{"id":3,"text":"$","p":0.0000}]},{"row":4,"asks_id":5779,"asks_text":" ten","predicts_idx":5,"predicts_target_id":-1,"predicts_target_text":"","top":[{"id":99999,"text":"所以","p":0.1266},{"id":0,"text":"!","p":0.0000},{"id":1,"text":"\"","p":0.0000},{"id":2,"text":"#","p":0.0000},{"id":3,"text":"$","p":0.0000}]}]})g"},
  };
  // Fails on an extra file as well as on a missing one, so a new diagnostic writer needs a golden
  // of its own.
  EXPECT_EQ(files.size(), std::size(goldens));
  for (const Golden& g : goldens) {
    ASSERT_TRUE(files.count(g.file)) << g.file;
    const std::vector<std::string>& content = files.at(g.file);
    EXPECT_EQ(content.size(), g.lines) << g.file;
    EXPECT_EQ(test::mask_record_times(content.front()), g.first) << g.file;
    for (const std::string& line : content) {
      // The top-12 dump is tab separated, the one format here that is not JSON.
      EXPECT_TRUE(g.file == "top12.tsv" || nlohmann::json::accept(line)) << g.file << ": " << line;
    }
  }
  // The tensor trace: the verify pass and the two steps of each first decode.
  std::ifstream records(trace_dir / "records.jsonl");
  std::vector<std::string> trace_ops;
  for (std::string line; std::getline(records, line);) {
    // The context is a JSON text stored inside a string field, so it is compared as text and its
    // key order counts.
    const nlohmann::json r = nlohmann::json::parse(line);
    trace_ops.push_back(r["op"].get<std::string>() + " " + r["context_json"].get<std::string>());
  }
  const std::string verify = R"(verify_standalone {"query_range":[15,20],"visible_ranges":[[0,4],[4,10],[10,13],[13,20]],)"
                             R"("mask_total_len":20,"select_position":0,"row_count":5})";
  // Slot 17 is text position 4, so the text is five tokens long and the mask ends at 18. The
  // repair head at slot 16 is a step in the counters but has no ar_step record, so the trace goes
  // from the verify straight to index 2.
  const std::string step1 = R"(ar_step {"dst":17,"text_start":13,"current_text_len":5,"mask_total_len":18,"ar_step_idx":2})";
  const std::string step2 = R"(ar_step {"dst":18,"text_start":13,"current_text_len":6,"mask_total_len":19,"ar_step_idx":3})";
  EXPECT_EQ(trace_ops, (std::vector<std::string>{verify, step1, step2, verify, step1, step2}));
}

}  // namespace
}  // namespace vorel_metal::session
