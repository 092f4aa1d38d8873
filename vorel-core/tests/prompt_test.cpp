/*
 * Checks the token ids a prompt is rendered to and the bounds of the audio placeholder span inside
 * them. The builder combines a real tokenizer, which encodes the system and language texts, with
 * three fixed audio ids. Expected sequences are joined from hand-written pieces, so a change in
 * the frame, the texts or the span shows up as a difference in ids.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "vorel-core/src/prompt.h"

namespace vorel_core {
namespace {

using Ids = std::vector<uint32_t>;
constexpr uint32_t S = 151669, E = 151670, A = 151676;  // audio start, end, placeholder

PromptBuilder real_builder() {
  auto tok = tokenizer::Tokenizer::from_file(ZOV_SOURCE_DIR "/fixtures/tokenizer-qwen3/tokenizer.json");
  // ADD_FAILURE rather than ASSERT, which cannot be used in a function that returns a value.
  if (!tok) ADD_FAILURE() << tok.error().display() << " (run scripts/fetch-fixtures.sh)";
  return PromptBuilder(std::move(tok).value(), S, E, A);
}

TEST(PromptBuilder, RendersFrameSystemTextLanguageAndSpan) {
  const PromptBuilder b = real_builder();
  const Ids head = {151644, 8948, 198};
  const Ids user = {151645, 198, 151644, 872, 198, S};
  const Ids tail = {E, 151645, 198, 151644, 77091, 198};
  auto join = [](std::initializer_list<Ids> parts) {
    Ids out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Ids of the texts from tests/tokenizer/reference.py.
  const Ids system_ids = {2610, 525, 10950, 13};  // "You are helpful."
  const Ids language_ids = {11528, 6364};         // "language English"
  struct Case {
    const char* language;
    const char* system;
    size_t n;
    Ids ids;
    size_t start;
  };
  // The span starts right after the audio start id: 3 head ids + 6 user ids = 9, and the 4 system
  // ids move it to 13. With n = 0 the span is empty, with start equal to end.
  const Case cases[] = {
      {"", "", 3, join({head, user, {A, A, A}, tail}), 9},
      {"", "", 0, join({head, user, tail}), 9},
      {"", "You are helpful.", 2, join({head, system_ids, user, {A, A}, tail}), 13},
      {"English", "", 1, join({head, user, {A}, tail, language_ids, {151704}}), 9},
      {"English", "You are helpful.", 0, join({head, system_ids, user, tail, language_ids, {151704}}), 13},
  };
  for (const auto& c : cases) {
    auto r = b.render(c.language, c.system, c.n);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->ids, c.ids) << c.language << "|" << c.system << "|" << c.n;
    EXPECT_EQ(r->audio_span_start, c.start);
    EXPECT_EQ(r->audio_span_end, c.start + c.n);
    EXPECT_EQ(r->total_len, c.ids.size());
  }
}

TEST(PromptBuilder, TokenizerFailureFailsTheRender) {
  const PromptBuilder b = real_builder();
  // 0xff never occurs in UTF-8, and 0xc3 opens a two-byte sequence that is cut off here; one bad
  // text in either argument is enough.
  for (auto [language, system] : {std::pair{"\xff", ""}, std::pair{"", "bad \xc3"}}) {
    auto r = b.render(language, system, 4);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().what(), "tokenize prompt text: encode: text is not valid UTF-8");
  }
}

}  // namespace
}  // namespace vorel_core
