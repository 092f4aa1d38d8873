/*
 * Renders errors as text and wraps them in context. Both display and debug pass the message
 * through debug_quote, so a line break or control character in it cannot split or garble a log
 * line.
 */
#include "vorel-core/src/exception.h"

namespace vorel_core {

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // C1 controls (U+0080-U+009F) are two bytes in UTF-8: 0xC2, then 0x80-0x9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += fmt::format("\\u{{{:x}}}", next);
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          // Bytes from 0x80 up arrive here too, so other UTF-8 sequences, and malformed ones, are
          // copied unchanged.
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// The new exception carries the position of the context call; the inner position is not kept.
Exception Exception::context(std::string_view context, SourceLocation location) const {
  return Exception(fmt::format("{}: {}", context, what_), location);
}

std::string Exception::display() const {
  return fmt::format("{} at {}:{}:{}", debug_quote(what_), location_.file_name(), location_.line,
                     location_.column);
}

std::string Exception::debug() const {
  return fmt::format("Exception {{ what: {}, location: Location {{ file: {}, line: {}, col: {} }} }}",
                     debug_quote(what_), debug_quote(location_.file_name()), location_.line,
                     location_.column);
}

}  // namespace vorel_core
