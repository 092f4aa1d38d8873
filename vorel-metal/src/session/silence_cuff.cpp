#include "vorel-metal/src/session/silence_cuff.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string_view>

#include "zov-numeric/src/half.h"

namespace vorel_metal::session {
namespace {

constexpr std::array<std::string_view, 18> kTrimTexts = {".",  ",",  "?",  "!",  ";",  ":", "—",  "…",  " .",
                                                         " ,", " ?", " !", " ;", " :", " ", "  ", "\n", "\t"};

template <typename T>
void cut_to(std::vector<T>& v, std::size_t n) {
  if (v.size() > n) v.resize(n);
}

float widen_quiet(std::uint16_t b) {
  if ((b & 0x7FFFu) > 0x7F80u) b |= 0x40u;
  return zov_numeric::bf16_bits_to_f32(b);
}

std::uint64_t xorshift64(std::uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

}  // namespace

std::vector<std::vector<std::uint16_t>> sustain_rows(std::span<const std::uint16_t> last,
                                                     std::optional<std::span<const std::uint16_t>> prev,
                                                     std::uint64_t n, float sigma, float decay, std::uint64_t slot) {
  std::vector<std::vector<std::uint16_t>> rows;
  rows.reserve(n);
  if (!(sigma > 0.0f) && !prev) {
    for (std::uint64_t i = 0; i < n; ++i) rows.emplace_back(last.begin(), last.end());
    return rows;
  }
  std::uint64_t s = (slot * 40503u) ^ 16045690984503111693ull;
  float decay_pow = 1.0f;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::vector<std::uint16_t>& row = rows.emplace_back(last.size());
    const float step = decay_pow * static_cast<float>(i + 1);
    for (std::size_t k = 0; k < last.size(); ++k) {
      const float l = widen_quiet(last[k]);
      float v = prev ? l + step * (l - widen_quiet((*prev)[k])) : l;
      if (sigma > 0.0f) {
        const double u1 = std::max(static_cast<double>(xorshift64(s) >> 11) * 0x1p-53, 1e-12);
        const double u2 = static_cast<double>(xorshift64(s) >> 11) * 0x1p-53;
        const float z = static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2));
        v += sigma * z;
      }
      row[k] = zov_numeric::f32_to_bf16_bits(v);
    }
    decay_pow *= decay;
  }
  return rows;
}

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
