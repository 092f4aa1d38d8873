#include "vorel-core/src/exception.h"

namespace vorel_core {

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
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
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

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
