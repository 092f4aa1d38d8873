#include "zov-ffi/src/log_text.h"

#include "vorel-core/src/exception.h"

namespace zov_ffi {

std::string_view first_code_points(std::string_view text, std::size_t code_points) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A lead byte starts the next character; the cut falls before the first one past the limit.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == code_points) return text.substr(0, i);
  }
  return text;
}

std::string quoted_preview(std::string_view text) { return vorel_core::debug_quote(first_code_points(text)); }

std::string escaped_plain(std::string_view text) {
  std::string quoted = vorel_core::debug_quote(text);
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace zov_ffi
