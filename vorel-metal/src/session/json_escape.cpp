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

std::string audio_frontier_tail_stop_json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace vorel_metal::session
