/*
 * Escapes text for JSON strings in two ways. json_escape first repairs ill-formed UTF-8 and then
 * works on code points, while the other two functions share a byte loop that copies the encoding
 * as it finds it. Those two differ only in how they write a carriage return.
 */
#include "vorel-metal/src/session/json_escape.h"

#include <fmt/format.h>

#include "vorel-core/src/tokenizer/unicode.h"
#include "vorel-core/src/utf8.h"

namespace vorel_metal::session {

std::string json_escape(std::string_view text) {
  const std::string valid = vorel_core::is_valid_utf8(text) ? std::string(text) : vorel_core::tokenizer::utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  std::size_t pos = 0;
  while (pos < valid.size()) {
    const char32_t cp = vorel_core::tokenizer::next_code_point(valid, pos);
    switch (cp) {
      case U'\t': out += "\\t"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
          out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
        } else {
          vorel_core::tokenizer::append_utf8(out, cp);
        }
    }
  }
  return out;
}

namespace {

// Backslash, double quote, line feed and tab (and carriage return when `cr`) by their short escapes,
// every other byte below 0x20 as \u00XX, the rest copied.
std::string escape_bytes(std::string_view text, bool cr) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == '\r' && cr) {
          out += "\\r";
        } else if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

}  // namespace

std::string audio_frontier_tail_stop_json_escape(std::string_view text) { return escape_bytes(text, /*cr=*/true); }

std::string light_json_escape(std::string_view text) { return escape_bytes(text, /*cr=*/false); }

}  // namespace vorel_metal::session
