// The silence cuff's trailing trim on the real tokenizer: what it pops (never a committed token),
// the live records it cuts and the cache lengths it lowers (never raises).
#include <gtest/gtest.h>

#include <vector>

#include "vorel-metal/src/session/silence_cuff.h"
#include "vorel-metal/tests/gpu_support.h"
#include "vorel-metal/tests/scripted_passes.h"

namespace vorel_metal::session {
namespace {

using model::tq1s_metal::test::ok;
using Ids = std::vector<std::uint32_t>;
using Lens = std::vector<std::uint64_t>;

const vorel_core::tokenizer::Tokenizer& tokenizer() { return test::tokenizer_model().tokenizer; }
std::uint32_t id_of(const char* text) {
  const Ids ids = ok(tokenizer().encode(text, false));
  EXPECT_EQ(ids.size(), 1u) << text;
  return ids.at(0);
}

TEST(SessionSilenceCuff, TrimTrailingPunct) {
  const std::uint32_t word = id_of(" dog"), word2 = id_of(" cat"), stop = id_of("."), comma = id_of(" ,"),
                      space = id_of(" "), feed = id_of("\n");
  struct Case {
    const char* name;
    Ids live;
    std::uint64_t committed;
    Lens lens;
    Ids want;
    Lens want_lens;
  };
  constexpr std::uint64_t kStart = 13;
  const Case cases[] = {
      {"trailing punctuation and spaces", {word, stop, comma, space, feed}, 0, {18, 18}, {word}, {14, 14}},
      {"punctuation only", {stop, space, stop}, 0, {16, 16}, {}, {kStart, kStart}},
      {"inner punctuation stays", {word, stop, word2}, 0, {16, 16}, {word, stop, word2}, {16, 16}},
      {"committed floor", {word, stop, stop}, 2, {16, 16}, {word, stop}, {15, 15}},
      {"all committed", {stop, stop}, 2, {15, 15}, {stop, stop}, {15, 15}},
      {"lengths only lowered", {word, word2, stop}, 0, {14, 20}, {word, word2}, {14, 15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextState t;
    t.live_tokens = c.live;
    t.committed_live_len = c.committed;
    t.token_appended_ms.assign(c.live.size(), 80);
    t.token_confidence.assign(c.live.size(), 0.5f);
    t.record_live_changes(80);
    t.token_first_seen_ms.resize(c.live.size() + 2, 80);  // first-seen times may outlive the tokens
    text::StreamingKvCache cache(2);
    cache.valid_lens = c.lens;
    cache.seq_len = *std::max_element(c.lens.begin(), c.lens.end());
    const std::uint64_t popped = silence_cuff_trim_trailing_punct(tokenizer(), t, cache, kStart);
    EXPECT_EQ(popped, c.live.size() - c.want.size());
    EXPECT_EQ(t.live_tokens, c.want);
    EXPECT_EQ(cache.valid_lens, c.want_lens);
    EXPECT_EQ(cache.seq_len, *std::max_element(c.want_lens.begin(), c.want_lens.end()));
    if (popped > 0) {
      for (const std::size_t n : {t.token_appended_ms.size(), t.token_confidence.size(), t.token_first_seen_ms.size(),
                                  t.token_last_id.size(), t.token_changed_ms.size()})
        EXPECT_EQ(n, c.want.size());
    }
    EXPECT_LE(t.committed_live_len, t.live_tokens.size());
  }
}

TEST(SessionSilenceCuff, TrimSetHasNoWords) {
  const Ids set = silence_cuff_trim_set(tokenizer());
  for (const char* text : {".", " ,", "…", "—", "\t", "  "})
    for (const std::uint32_t id : ok(tokenizer().encode(text, false)))
      EXPECT_NE(std::find(set.begin(), set.end(), id), set.end()) << text;
  EXPECT_EQ(std::find(set.begin(), set.end(), id_of(" dog")), set.end());
}

}  // namespace
}  // namespace vorel_metal::session
