#include "vorel-metal/src/session/silence_cuff.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace vorel_metal::session {
namespace {

constexpr std::array<std::string_view, 18> kTrimTexts = {".",  ",",  "?",  "!",  ";",  ":", "—",  "…",  " .",
                                                         " ,", " ?", " !", " ;", " :", " ", "  ", "\n", "\t"};

template <typename T>
void cut_to(std::vector<T>& v, std::size_t n) {
  if (v.size() > n) v.resize(n);
}

}  // namespace

std::vector<std::uint32_t> silence_cuff_trim_set(const vorel_core::tokenizer::Tokenizer& tokenizer) {
  std::vector<std::uint32_t> out;
  for (const std::string_view text : kTrimTexts) {
    const auto ids = tokenizer.encode(text, false);
    if (ids) out.insert(out.end(), ids->begin(), ids->end());
  }
  return out;
}

std::uint64_t silence_cuff_trim_trailing_punct(const vorel_core::tokenizer::Tokenizer& tokenizer, TextState& text,
                                               text::StreamingKvCache& cache, std::uint64_t text_start) {
  const std::vector<std::uint32_t> trim = silence_cuff_trim_set(tokenizer);
  std::vector<std::uint32_t>& live = text.live_tokens;
  std::uint64_t popped = 0;
  while (live.size() > text.committed_live_len &&
         std::find(trim.begin(), trim.end(), live.back()) != trim.end()) {
    live.pop_back();
    ++popped;
  }
  if (popped == 0) return 0;
  const std::size_t len = live.size();
  cut_to(text.token_appended_ms, len);
  cut_to(text.token_confidence, len);
  cut_to(text.token_first_seen_ms, len);
  cut_to(text.token_last_id, len);
  cut_to(text.token_changed_ms, len);
  const std::uint64_t end = text_start + len;
  for (std::uint64_t& valid : cache.valid_lens) valid = std::min(valid, end);
  cache.seq_len = std::min(cache.seq_len, end);
  return popped;
}

}  // namespace vorel_metal::session
