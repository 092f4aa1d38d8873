#include "vorel-metal/src/session/token_text.h"

#include <fmt/format.h>

namespace vorel_metal::session {

std::string decode_token_for_diagnostic(const vorel_core::tokenizer::Tokenizer& tokenizer, std::int64_t id) {
  const std::string fallback = fmt::format("<id={}>", id);
  if (id < 0 || id > static_cast<std::int64_t>(UINT32_MAX)) return fallback;
  auto text = tokenizer.decode({static_cast<std::uint32_t>(id)}, /*skip_special_tokens=*/false);
  if (!text || text->empty()) return fallback;
  std::string out;
  out.reserve(text->size());
  for (const char c : *text) {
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

}  // namespace vorel_metal::session
