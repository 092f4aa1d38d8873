/*
 * Renders token ids as text for diagnostics and sorts such text into the classes stop, empty,
 * punct and other. Both renderings share one decoding step and fall back to a placeholder with the
 * id; one escapes line feeds and tabs, the other leaves the text raw.
 */
#include "vorel-metal/src/session/token_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "vorel-core/src/tokenizer/unicode.h"
#include "vorel-core/src/utf8.h"

namespace vorel_metal::session {

namespace {

// The id decoded alone with special tokens kept; none for a negative id or an empty or failed decoding.
std::optional<std::string> single_token_text(const vorel_core::tokenizer::Tokenizer& tokenizer, std::int64_t id) {
  // The range is checked before the cast; otherwise 4294967296 would wrap to token 0.
  if (id < 0 || id > static_cast<std::int64_t>(UINT32_MAX)) return std::nullopt;
  auto text = tokenizer.decode({static_cast<std::uint32_t>(id)}, /*skip_special_tokens=*/false);
  if (!text || text->empty()) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::string decode_token_for_diagnostic(const vorel_core::tokenizer::Tokenizer& tokenizer, std::int64_t id) {
  const std::optional<std::string> text = single_token_text(tokenizer, id);
  if (!text) return fmt::format("<id={}>", id);
  return escape_line_feed_and_tab(*text);
}

std::string escape_line_feed_and_tab(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string audio_frontier_tail_stop_token_text(const vorel_core::tokenizer::Tokenizer& tokenizer, std::int64_t id) {
  std::optional<std::string> text = single_token_text(tokenizer, id);
  return text ? std::move(*text) : fmt::format("<id={}>", id);
}

std::string trim_unicode_whitespace(std::string_view text) {
  // Invalid bytes are replaced first, so the offsets below refer to this repaired copy, not to the
  // argument.
  const std::string valid = vorel_core::is_valid_utf8(text) ? std::string(text) : vorel_core::tokenizer::utf8_lossy(text);
  // These starting values mean nothing was kept: text of whitespace alone leaves first at or above
  // last and yields an empty string.
  std::size_t first = valid.size(), last = 0;
  for (std::size_t pos = 0; pos < valid.size();) {
    const std::size_t at = pos;
    if (!vorel_core::tokenizer::is_whitespace(vorel_core::tokenizer::next_code_point(valid, pos))) {
      first = std::min(first, at);
      // pos has already moved past the code point, so last is an exclusive end. For " a b " first
      // is 1 and last 4, giving "a b" with its inner space.
      last = pos;
    }
  }
  return first < last ? valid.substr(first, last - first) : std::string();
}

std::string_view audio_frontier_tail_stop_token_class(std::string_view text, std::int64_t id) {
  // The id decides before the text, so an end token is "stop" whatever it decodes to.
  if (is_end_token(id)) return "stop";
  const std::string kept = trim_unicode_whitespace(text);
  if (kept.empty()) return "empty";
  // One code point outside the list settles the class: "?!" is "punct", "?a" is "other".
  for (std::size_t pos = 0; pos < kept.size();) {
    switch (vorel_core::tokenizer::next_code_point(kept, pos)) {
      case U'!': case U'"': case U'\'': case U')': case U',': case U'.':
      case U':': case U';': case U'?': case U']': case U'}':
        break;
      default:
        return "other";
    }
  }
  return "punct";
}

}  // namespace vorel_metal::session
