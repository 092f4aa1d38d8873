// The log file's escape-sequence stripper on arbitrary bytes: its output is valid UTF-8 without
// ESC, tab or carriage return.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorel-core/src/utf8.h"
#include "zov-ffi/src/log_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string out = zov_ffi::strip_ansi({reinterpret_cast<const char*>(data), size});
  if (!vorel_core::is_valid_utf8(out)) std::abort();
  for (char c : out) {
    if (c == '\x1b' || c == '\t' || c == '\r') std::abort();
  }
  return 0;
}
