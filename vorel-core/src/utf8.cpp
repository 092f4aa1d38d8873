/*
 * Scans from the front with utf8proc, one code point at a time, and stops at the first sequence
 * that does not decode.
 */
#include "vorel-core/src/utf8.h"

#include <utf8proc.h>

namespace vorel_core {

bool is_valid_utf8(std::string_view bytes) { return utf8_valid_up_to(bytes) == bytes.size(); }

std::size_t utf8_valid_up_to(std::string_view bytes) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
  auto left = static_cast<utf8proc_ssize_t>(bytes.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // The return value is a byte count, or negative on error.
    if (n <= 0) break;
    p += n;
    left -= n;
  }
  return bytes.size() - static_cast<std::size_t>(left);
}

}  // namespace vorel_core
