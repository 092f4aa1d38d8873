// The language-only beam: its ban set on the real tokenizer, the top-k of a row, the anchor trim and
// the beam context; the beam loop behind a scripted decoder (expansions, heads, stable order, an
// empty first top-k, the prompt it runs); its "generate" record; and on the layer-sized model the
// heads' scores against one fresh prefill, and identical traces for 1, 3 and 15 workers in the
// deterministic build.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "platform/metal/src/worker_pool.h"
#include "vorel-metal/src/language_probe.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/session/language_beam.h"
#include "vorel-metal/tests/gpu_support.h"
#include "vorel-metal/tests/scripted_passes.h"
#include "vorel-metal/tests/session_support.h"

namespace vorel_metal::session {
namespace {

using language_probe::LanguageBeamHead;
using language_probe::LanguageBeamTrace;
using model::tq1s_metal::test::ok;
using Ids = std::vector<std::uint32_t>;

// Marks a token as having no usable score. top_k drops such values, so a row filled with it yields
// no candidates, and tests need to set only the few ids they care about.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The tokenizer and the prompt builder come from this one shared model, so ids in the expected
// values and ids produced by the code under test agree.
const Model& tm() { return test::tokenizer_model(); }
const vorel_core::tokenizer::Tokenizer& tokenizer() { return tm().tokenizer; }
// Looks up the id of a text that must be exactly one token. A text that splits into several fails
// the expectation but still returns its first id, so the test goes on; an empty encoding throws at
// the at(0).
std::uint32_t id_of(const char* text) {
  const Ids ids = ok(tokenizer().encode(text, false));
  EXPECT_EQ(ids.size(), 1u) << text;
  return ids.at(0);
}

// Indexed by token id, with 1 for banned. It is built on the first call and then shared by the
// tests, since it covers the whole vocabulary and depends on nothing but the tokenizer.
const std::vector<std::uint8_t>& bitmap() {
  static const std::vector<std::uint8_t> b = language_probe::language_forest_ban_bitmap(tokenizer());
  return b;
}

// Checks the ban set in its two forms, the id list and the bitmap, against each other first and
// then against hand-picked ids.
TEST(LanguageBeam, BanSetOnTheRealTokenizer) {
  const Ids set = language_probe::language_forest_ban_set(tokenizer());
  ASSERT_GE(set.size(), 2u);
  EXPECT_EQ(set[0], 151643u);
  EXPECT_EQ(set[1], 151645u);
  EXPECT_EQ(std::set<std::uint32_t>(set.begin(), set.end()).size(), set.size()) << "an id twice";
  const std::vector<std::uint8_t>& b = bitmap();
  ASSERT_EQ(b.size(), tokenizer().vocab_size(true));
  std::uint64_t ones = 0;
  // Adding up the bytes counts the banned ids. With the ids already shown to be distinct, an equal
  // count means the list and the bitmap ban the same number of tokens.
  for (const std::uint8_t v : b) ones += v;
  EXPECT_EQ(ones, set.size());

  struct Case {
    std::uint32_t id;
    bool banned;
    const char* why;
  };
  // Upper and lower case and a leading blank make separate ids, so these forms of one word need
  // separate entries. The false rows guard the other side: punctuation, ordinary words, a longer
  // token that merely contains the word, and two special tokens stay available to the beam.
  const Case cases[] = {
      {29120, true, "english"},           {22574, true, "English"},
      {6364, true, " English"},           {28963, true, " english"},
      {11528, true, "language"},          {4128, true, " language"},
      {14683, true, " translate"},        {105395, true, "翻译"},
      {220, true, "one blank"},           {198, true, "line feed"},
      {197, true, "tab"},                 {151643, true, "<|endoftext|>"},
      {151654, true, "<|vision_pad|>"},   {151662, true, "<|fim_pad|>"},
      {151646, true, "<|object_ref_start|>"},
      {151644, false, "<|im_start|>"},    {151657, false, "<tool_call>"},
      {71009, false, "/english, longer than the word"},
      {id_of("man"), false, "man, the rest of \"englishman\""},
      {13, false, "."},                   {11, false, ","},
      {5562, false, " dog"},              {11434, true, " Language"},
  };
  for (const Case& c : cases) EXPECT_EQ(b.at(c.id) == 1, c.banned) << c.why;
  // "englishman" is no single token here: its pieces keep the word itself banned.
  const Ids englishman = ok(tokenizer().encode("englishman", false));
  EXPECT_GT(englishman.size(), 1u);
}

// A one-row logits held on the host.
text::HostLogits host_row(std::vector<float> values, std::uint64_t rows = 1) {
  // The row length has to be taken here, because the next statement moves the vector away. Six
  // values in two rows give a length of 3; the division assumes that rows is not zero and divides
  // the size evenly.
  const std::uint64_t len = values.size() / rows;
  return text::HostLogits{std::move(values), std::nullopt, rows, len, std::nullopt, 0};
}

// Covers order, filtering and empty input of the top-k, with and without the ban bitmap. Empty or
// missing data gives an empty list, not an error.
TEST(LanguageBeam, TopKOfTheLastRow) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    text::HostLogits logits;
    std::uint64_t k;
    bool use_bitmap;
    std::vector<std::pair<std::uint32_t, float>> want;
  };
  // Ids 3 and 7 share the value 2.0, so the order between them shows the tie rule. Only four
  // values are finite, which is why asking for 10 returns four.
  std::vector<float> ties(20, kNegInf);
  ties[7] = 2.0f, ties[3] = 2.0f, ties[9] = 5.0f, ties[1] = 1.0f;
  std::vector<float> odd = {kNaN, inf, -inf, 1.5f, 0.5f};
  // As two rows of three, the last row is 0, 1, 3, so id 2 wins with 3.0. The 9.0 in the first row
  // would come out on top if the wrong row were read.
  std::vector<float> two_rows = {9.0f, 0.0f, 0.0f, 0.0f, 1.0f, 3.0f};
  // The row is 6000 long so that id 5562 fits. The blank (220) and the line feed (198) hold the
  // two highest values and must give way to 13 and 5562 once the bitmap is used.
  std::vector<float> with_banned(6000, kNegInf);
  with_banned[220] = 9.0f, with_banned[198] = 8.0f, with_banned[13] = 1.0f, with_banned[5562] = 0.5f;
  // This row is longer than the vocabulary. Id 151935 has no entry in the bitmap and must count as
  // not banned, without a read past the bitmap's end, while 151645 has an entry and drops out
  // despite its higher 5.0.
  std::vector<float> past_vocab(151936, kNegInf);
  past_vocab[151935] = 4.0f, past_vocab[151645] = 5.0f, past_vocab[5562] = 1.0f;
  const Case cases[] = {
      {"ties keep the lower id first", host_row(ties), 3, false, {{9, 5.0f}, {3, 2.0f}, {7, 2.0f}}},
      {"k over what is left", host_row(ties), 10, false, {{9, 5.0f}, {3, 2.0f}, {7, 2.0f}, {1, 1.0f}}},
      {"NaN and infinities skipped", host_row(odd), 5, false, {{3, 1.5f}, {4, 0.5f}}},
      {"the last row", host_row(two_rows, 2), 1, false, {{2, 3.0f}}},
      {"banned ids skipped", host_row(with_banned), 2, true, {{13, 1.0f}, {5562, 0.5f}}},
      {"ids past the bitmap kept", host_row(past_vocab), 2, true, {{151935, 4.0f}, {5562, 1.0f}}},
      {"k 0", host_row(ties), 0, false, {}},
      {"no rows", text::HostLogits{}, 3, false, {}},
      {"an unreadable row", text::HostLogits{{}, std::nullopt, 1, 8, std::nullopt, 0}, 3, false, {}},
  };
  for (const Case& c : cases) {
    // Passing nullopt turns the ban off altogether, which is how the cases about order alone run
    // without regard to which low ids happen to be banned.
    const auto got = language_probe::top_k(c.logits, tokenizer(), c.k,
                                           c.use_bitmap ? std::optional(std::span<const std::uint8_t>(bitmap()))
                                                        : std::nullopt);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].token, c.want[i].first) << c.name << " #" << i;
      EXPECT_EQ(got[i].logit, c.want[i].second) << c.name << " #" << i;
    }
  }
  // With the bitmap, 151645 is skipped and 151935 comes first, so this looks at the text of an id
  // the tokenizer does not know.
  const auto past = language_probe::top_k(host_row(past_vocab), tokenizer(), 1, std::span<const std::uint8_t>(bitmap()));
  EXPECT_EQ(past.at(0).text, "") << "an id past the vocabulary decodes to nothing";
  // Without the bitmap the blank wins with 9.0, which shows that the text is filled in from the
  // tokenizer for banned ids too.
  const auto named = language_probe::top_k(host_row(with_banned), tokenizer(), 1, std::nullopt);
  EXPECT_EQ(named.at(0).text, " ");
}

TEST(LanguageBeam, AnchorTrimAndContext) {
  // The em dash goes through id_of because the cases need it as a single token; the trim must
  // treat it as punctuation like the comma and the stop.
  const std::uint32_t the = 279, quick = 3974, comma = 11, feed = 198, stop = 13, dash = id_of("\u2014");
  struct Case {
    const char* name;
    Ids anchor;
    Ids want_anchor;
    Ids want_removed;
  };
  const Case cases[] = {
      {"a word stays", {the, quick}, {the, quick}, {}},
      {"',' then line feed", {the, quick, comma, feed}, {the, quick}, {comma, feed}},
      {"an end token", {the, quick, 151645}, {the, quick}, {151645}},
      {"mixed, in anchor order", {the, stop, 151643, dash}, {the}, {stop, 151643, dash}},
      {"only trim tokens", {comma, feed, 151645}, {}, {comma, feed, 151645}},
      {"empty", {}, {}, {}},
  };
  for (const Case& c : cases) {
    // The trim shortens its argument in place and returns what it cut off, so it works on a copy
    // and both halves are compared. The removed tokens come back in anchor order, not in the order
    // in which they are stripped from the end.
    Ids anchor = c.anchor;
    EXPECT_EQ(trim_language_beam_anchor_tokens(anchor, tokenizer()), c.want_removed) << c.name;
    EXPECT_EQ(anchor, c.want_anchor) << c.name;
  }

  // The live text may begin with tokens that are already committed. committed_live_len says how
  // many to skip: skipping one of 3, 4, 5, 6 leaves 4, 5, 6 to follow the committed 1, 2, 3, so
  // token 3 appears once.
  TextState text;
  text.committed_tokens = {1, 2, 3};
  text.live_tokens = {3, 4, 5, 6};
  text.committed_live_len = 1;  // live[0] is the last committed token
  LanguageBeamContext context = language_only_beam_context_tokens(text);
  EXPECT_EQ(context.tokens, (Ids{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(context.live_tail_start, 1u);
  // A count beyond the four live tokens is clamped to 4. Nothing is left to append, and the
  // context is the committed text alone.
  text.committed_live_len = 9;  // past the live text
  context = language_only_beam_context_tokens(text);
  EXPECT_EQ(context.tokens, (Ids{1, 2, 3}));
  EXPECT_EQ(context.live_tail_start, 4u);
}

// Scripted rows by the last visible token: `after[t]` lists the finite values after t; every other
// value is -inf.
using Table = std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, float>>>;

// Stands in for the model in the beam loop. Each pass is recorded and then sent through the real
// prefill_with_logits over scripted rows, so the prefill's own request is checked as well. The
// returned function keeps a pointer to this object, which must therefore outlive it.
struct ScriptedBeam {
  explicit ScriptedBeam(Table table) : after(std::move(table)) {}
  Table after;
  std::vector<Ids> passes;  // the ids of each head's pass
  std::vector<std::uint64_t> capacities;

  language_probe::HeadPass head_pass() {
    return [this](std::span<const std::uint32_t> ids, std::uint64_t capacity) -> Result<text::HostLogits> {
      passes.emplace_back(ids.begin(), ids.end());
      capacities.push_back(capacity);
      test::ScriptedPasses scripted(
          [this](const Ids& context) {
            // A token without a table entry keeps a row of nothing but -inf. That is how a test
            // makes a head run out of continuations.
            test::ScriptRow row{{}, kNegInf, false};
            if (const auto it = after.find(context.back()); it != after.end()) row.values = it->second;
            return row;
          },
          tokenizer().vocab_size(true));
      auto out = language_probe::prefill_with_logits(scripted, ids, 0);
      if (out) {
        // A head's pass must start at slot 0, let every token see the whole input, and ask for
        // logits from the last token on, the only row the beam needs.
        const test::LoggedPass& pass = scripted.log.at(0);
        EXPECT_EQ(pass.start, 0u);
        EXPECT_EQ(pass.first_row, ids.size() - 1);
        EXPECT_EQ(pass.ranges, (std::vector<VisibleRange>{{0, ids.size()}}));
      }
      return out;
    };
  }
};

constexpr std::uint32_t kAnchor = 279;                                    // " the"
constexpr std::uint32_t A = 5562, B = 8251, C = 38835, D = 13876, E = 10613, F = 7578, G = 2518, H = 2409;

// Built so that the leader changes. At depth 2, A C has 5 + 3 = 8 and B E has 4 + 3.5 = 7.5; at
// depth 3, B E G reaches 9.5 and passes A C G at 9. The 9.0 values after the anchor would win the
// first step if the ban were not applied.
Table two_by_three() {
  return {{kAnchor, {{A, 5.0f}, {B, 4.0f}, {151645, 9.0f}, {220, 9.0f}}},  // end token and blank banned
          {A, {{C, 3.0f}, {D, 1.0f}}},
          {B, {{E, 3.5f}, {F, 0.5f}}},
          {C, {{G, 1.0f}, {H, 0.0f}}},
          {E, {{G, 2.0f}, {H, 1.0f}}}};
}

// Reduces the heads to tokens and score, in trace order, so one comparison covers content and
// ranking. The text is left out and checked on its own.
std::vector<std::pair<Ids, float>> heads_of(const LanguageBeamTrace& t) {
  std::vector<std::pair<Ids, float>> out;
  for (const LanguageBeamHead& h : t.heads) out.emplace_back(h.tokens, h.score);
  return out;
}

// Runs the beam loop on small tables whose scores can be added up by hand. The scores are sums of
// raw logits, and the values chosen are exact in float, so they can be compared for equality.
TEST(LanguageBeam, BeamExpansionsAndHeads) {
  const Ids prompt = {151644, 872, 198, kAnchor};
  {
    ScriptedBeam s(two_by_three());
    const LanguageBeamTrace t =
        ok(language_probe::generate_language_only_beam_trace_from_prompt(s.head_pass(), tokenizer(), prompt, 2, 3, false));
    EXPECT_EQ(heads_of(t), (std::vector<std::pair<Ids, float>>{{{B, E, G}, 9.5f}, {{A, C, G}, 9.0f}}));
    EXPECT_EQ(t.heads[0].text, " cat ran red");
    // One expansion for the prompt, then two for each of the two later steps, since the width is
    // 2. Depth counts from 1, parent rank from 0.
    ASSERT_EQ(t.expansions.size(), 5u);
    const std::pair<std::uint64_t, std::uint64_t> depth_rank[] = {{1, 0}, {2, 0}, {2, 1}, {3, 0}, {3, 1}};
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(t.expansions[i].depth, depth_rank[i].first) << i;
      EXPECT_EQ(t.expansions[i].parent_rank, depth_rank[i].second) << i;
    }
    // Step 3 expands A C (score 8) first, then B E (7.5).
    EXPECT_EQ(t.expansions[3].parent_tokens, (Ids{A, C}));
    EXPECT_EQ(t.expansions[3].parent_score, 8.0f);
    EXPECT_EQ(t.expansions[4].parent_text, " cat ran");
    const auto& first = t.expansions[0].candidates;
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], (language_probe::LanguageBeamCandidate{" dog", A, 5.0f, 5.0f}));
    EXPECT_EQ(t.expansions[4].candidates[0].score, 9.5f);
    // Each pass runs the prompt and the head from slot 0, with room for the whole beam.
    ASSERT_EQ(s.passes.size(), 5u);
    EXPECT_EQ(s.passes[3], (Ids{151644, 872, 198, kAnchor, A, C}));
    EXPECT_EQ(s.capacities[3], 6u + 4u + 3u + 1u);
  }
  {
    ScriptedBeam s(two_by_three());
    // With keep_all the last step is not cut to the width: both parents' two candidates survive,
    // sorted by score, giving four heads from a beam of width 2.
    const LanguageBeamTrace t =
        ok(language_probe::generate_language_only_beam_trace_from_prompt(s.head_pass(), tokenizer(), prompt, 2, 2, true));
    EXPECT_EQ(t.expansions.size(), 3u);
    EXPECT_EQ(heads_of(t), (std::vector<std::pair<Ids, float>>{
                               {{A, C}, 8.0f}, {{B, E}, 7.5f}, {{A, D}, 6.0f}, {{B, F}, 4.5f}}));
  }
  {
    // Equal scores keep their formation order (parent order, then rank), not id order.
    ScriptedBeam s({{kAnchor, {{C, 2.0f}, {A, 1.0f}}}, {C, {{B, 0.0f}}}, {A, {{D, 1.0f}}}});
    // Both heads end at 2.0, as 2 + 0 and as 1 + 1. C has a higher id than A, so a tie broken by
    // id would put them the other way round.
    const LanguageBeamTrace t =
        ok(language_probe::generate_language_only_beam_trace_from_prompt(s.head_pass(), tokenizer(), prompt, 2, 2, false));
    EXPECT_EQ(heads_of(t), (std::vector<std::pair<Ids, float>>{{{C, B}, 2.0f}, {{A, D}, 2.0f}}));
  }
  {
    // A first top-k with nothing left: one expansion, no candidates, no heads.
    ScriptedBeam s({{kAnchor, {{151645, 3.0f}, {220, 2.0f}, {29120, 1.0f}}}});
    // All three finite candidates are banned ids. The expansion is still recorded, so the trace
    // shows that the step was tried.
    const LanguageBeamTrace t =
        ok(language_probe::generate_language_only_beam_trace_from_prompt(s.head_pass(), tokenizer(), prompt, 2, 3, false));
    ASSERT_EQ(t.expansions.size(), 1u);
    EXPECT_TRUE(t.expansions[0].candidates.empty());
    EXPECT_TRUE(t.heads.empty());
  }
  {
    // Heads that run out keep the beam so far.
    ScriptedBeam s({{kAnchor, {{A, 1.0f}}}});
    // The pass after A finds nothing finite, so the loop stops before depth 3 and returns A with
    // its score from the first step. The fruitless second expansion stays in the trace.
    const LanguageBeamTrace t =
        ok(language_probe::generate_language_only_beam_trace_from_prompt(s.head_pass(), tokenizer(), prompt, 2, 3, false));
    EXPECT_EQ(t.expansions.size(), 2u);
    EXPECT_EQ(heads_of(t), (std::vector<std::pair<Ids, float>>{{{A}, 1.0f}}));
  }
}

TEST(LanguageBeam, PromptEmptyCasesAndFailures) {
  ScriptedBeam s(two_by_three());
  const vorel_core::PromptBuilder& builder = tm().prompt_builder;
  const Ids anchor = {kAnchor};
  // Zero width, zero depth and an empty anchor are valid requests that give an empty trace. They
  // must return before any pass runs, which the check on passes after the loop confirms.
  for (const auto& [w, d, a] : {std::tuple<int, int, Ids>{0, 3, anchor}, {2, 0, anchor}, {2, 3, Ids{}}}) {
    EXPECT_EQ(ok(language_probe::generate_language_only_beam_trace(s.head_pass(), tokenizer(), builder, "English", a,
                                                                   w, d, false)),
              LanguageBeamTrace{});
  }
  EXPECT_TRUE(s.passes.empty());
  const LanguageBeamTrace t =
      ok(language_probe::generate_language_only_beam_trace(s.head_pass(), tokenizer(), builder, "English", anchor, 1,
                                                           1, false));
  // The prompt is the rendered one with empty text, followed directly by the anchor, so the model
  // continues the anchor as if it had written it.
  Ids want = ok(builder.render("English", "", 0)).ids;
  want.push_back(kAnchor);
  EXPECT_EQ(s.passes.at(0), want);
  EXPECT_EQ(heads_of(t), (std::vector<std::pair<Ids, float>>{{{A}, 5.0f}}));

  const language_probe::HeadPass failing = [](std::span<const std::uint32_t>, std::uint64_t) -> Result<text::HostLogits> {
    return vorel_core::fail("no GPU");
  };
  // An error from a head's pass ends the beam and comes back with its message unchanged.
  const auto failed = language_probe::generate_language_only_beam_trace_from_prompt(failing, tokenizer(), anchor, 2, 3, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(std::string(failed.error().what()), "no GPU");
  text::StreamingKvCache cache = test::new_cache(test::layer_sized_model());
  // Prefilling no ids has no last row to return, so it is an error. Only the start of the message
  // is fixed here.
  const auto none = language_probe::prefill_with_logits(test::layer_sized_model(), cache, {}, 0);
  ASSERT_FALSE(none);
  EXPECT_TRUE(std::string(none.error().what()).starts_with("prefill token ids with logits: ")) << none.error().what();
}

// Pins the whole JSON line, so key order and number formats count too. Head scores have four
// decimals, expansion values six, and 12345 microseconds print as 12.345 ms. The quote and the
// line feed among the tokens check the escaping.
TEST(LanguageBeam, GenerateRecordLine) {
  LanguageBeamTrace trace;
  trace.heads.push_back({{5562, 13}, " dog.", 1.5f});
  trace.expansions.push_back({1, 0, {}, "", 0.0f, {{" dog", 5562, 1.25f, 1.25f}, {"\"", 1, -0.5f, -0.5f}}});
  const Ids anchor = {279, 3974}, trimmed = {11, 198};
  const LanguageBeamGenerateRecord record{.pulse_idx = 7,
                                          .live_len = 5,
                                          .committed_len = 3,
                                          .committed_live_len = 1,
                                          .live_tail_start = 1,
                                          .anchor = anchor,
                                          .trimmed_tokens = trimmed,
                                          .width = 2,
                                          .depth = 3,
                                          .keep_all = false,
                                          .generation = std::chrono::microseconds(12345),
                                          .trace = trace};
  EXPECT_EQ(language_beam_generate_line(tokenizer(), record),
            R"({"kind":"generate","pulse_idx":7,"position":5,"committed_len":3,"committed_live_len":1,"live_len":5,)"
            R"("live_tail_start":1,"context_len":2,"context_tail_tokens":[279,3974],)"
            R"("context_tail_token_texts":[" the"," quick"],"context_tail_text":" the quick",)"
            R"("trimmed_anchor_tail_tokens":[11,198],"trimmed_anchor_tail_texts":[",","\n"],)"
            R"("variant":"full-empty-audio","width":2,"depth":3,"tree_mode":"beam",)"
            R"("suppression":"language-forest-specials-whitespace-allow-punct","generation_ms":12.345,)"
            R"("heads":[{"idx":0,"score":1.5000,"tokens":[5562,13],"token_texts":[" dog","."],"text":" dog."}],)"
            R"("expansions":[{"depth":1,"parent_rank":0,"parent_tokens":[],"parent_token_texts":[],"parent_text":"",)"
            R"("parent_score":0.000000,"candidates":[{"token":5562,"text":" dog","logit":1.250000,"score":1.250000},)"
            R"({"token":1,"text":"\"","logit":-0.500000,"score":-0.500000}]}]})");
}

// The beam of the layer-sized model over a short English anchor.
LanguageBeamTrace model_beam(std::uint64_t width, std::uint64_t steps, bool keep_all) {
  const Ids anchor = {279, 3974, 13876, 38835};
  return ok(language_probe::generate_language_only_beam_trace(test::layer_sized_model(), tokenizer(),
                                                              tm().prompt_builder, "English", anchor, width, steps,
                                                              keep_all));
}

// The beam adds up its scores over separate passes of growing length. Here one pass over the
// prompt and the finished head must give the same sum; keep_all brings in the heads beyond the
// width as well.
TEST(LanguageBeam, HeadScoresMatchOneFreshPrefill) {
  const LanguageBeamTrace t = model_beam(2, 3, true);
  ASSERT_FALSE(t.heads.empty());
  Ids prompt = ok(tm().prompt_builder.render("English", "", 0)).ids;
  for (const std::uint32_t id : {279u, 3974u, 13876u, 38835u}) prompt.push_back(id);
  const text::TextModel& model = test::layer_sized_model();
  for (const LanguageBeamHead& head : t.heads) {
    EXPECT_EQ(head.tokens.size(), 3u);
    for (const std::uint32_t id : head.tokens) EXPECT_EQ(bitmap().at(id), 0) << id;
    Ids ids = prompt;
    ids.insert(ids.end(), head.tokens.begin(), head.tokens.end());
    text::StreamingKvCache cache = test::new_cache(model, ids.size() + 1);
    const vorel_config::SessionConfig config = vorel_config::SessionConfig::defaults();
    CacheTokenPasses passes(config, model, cache);
    const VisibleRange all{0, ids.size()};
    // Rows start at the last prompt token because a row predicts the token after it: row 0 scores
    // the head's first token and row 1 its second. The row after the head's last token is not
    // read.
    const StreamingLogits rows = ok(passes.run({ids, 0, std::span(&all, 1), prompt.size() - 1}));
    double sum = 0.0, scale = 0.0;
    for (std::size_t j = 0; j < head.tokens.size(); ++j) {
      const std::vector<float> row = ok(ok(rows.select_position(j)).single_row_values());
      sum += row.at(head.tokens[j]);
      // The tolerance grows with the absolute logits, since positive and negative ones may cancel
      // in the sum while their errors do not. Logits of 20, 15 and -18 sum to 17 but allow 1e-2 *
      // 53 = 0.53; small sums still get 0.01.
      scale += std::fabs(row.at(head.tokens[j]));
    }
    EXPECT_NEAR(head.score, sum, 1e-2 * std::max(1.0, scale)) << head.text;
  }
}

TEST(LanguageBeam, DeterministicBuildGivesOneTraceForAnyWorkerCount) {
  namespace features = model::tq1s_metal::features;
  // The worker count and the Metal flavours are settings shared by the whole process, so they are
  // changed only around the three runs. Both flavours go off before the first run, because the
  // traces must match exactly.
  const unsigned saved = platform::metal::WorkerPool::instance().worker_count();
  features::set_fast_metal_flavours(false, false);
  std::vector<LanguageBeamTrace> traces;
  for (const unsigned workers : {1u, 3u, 15u}) {
    platform::metal::set_worker_count(workers);
    traces.push_back(model_beam(2, 3, false));
  }
  platform::metal::set_worker_count(saved);
  features::set_fast_metal_flavours(true, true);
  // The checks come after the settings are put back, since a failing ASSERT returns from the test
  // at once. Heads must exist, or three empty traces would pass as equal.
  ASSERT_FALSE(traces[0].heads.empty());
  EXPECT_EQ(traces[1], traces[0]) << "3 workers";
  EXPECT_EQ(traces[2], traces[0]) << "15 workers";
}

}  // namespace
}  // namespace vorel_metal::session
