// Record lines of the session's diagnostics with their measured times masked, for goldens.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace vorel_metal::session::test {

// Every value of a key ending in "_ms", and of "sync_speculative_timing", written with three decimals
// (or null) becomes T; integer values (audio times) stay.
inline std::string mask_record_times(std::string_view line) {
  std::string out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t colon = line.find("\":", pos);
    if (colon == std::string_view::npos) break;
    const std::size_t key_start = line.rfind('"', colon - 1);
    const std::string_view key = key_start == std::string_view::npos ? "" : line.substr(key_start + 1, colon - key_start - 1);
    const bool timed = (key.size() > 3 && key.substr(key.size() - 3) == "_ms") || key == "sync_speculative_timing";
    std::size_t v = colon + 2, end = v;
    if (timed) {
      if (line.substr(v, 4) == "null") {
        end = v + 4;
      } else {
        while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
        const bool decimals = end > v && end + 4 <= line.size() && line[end] == '.' &&
                              std::isdigit(static_cast<unsigned char>(line[end + 1])) &&
                              std::isdigit(static_cast<unsigned char>(line[end + 2])) &&
                              std::isdigit(static_cast<unsigned char>(line[end + 3])) &&
                              (end + 4 == line.size() || !std::isdigit(static_cast<unsigned char>(line[end + 4])));
        end = decimals ? end + 4 : v;
      }
    }
    out.append(line.substr(pos, v - pos));
    if (end > v) out += 'T';
    pos = end > v ? end : v;
  }
  out.append(line.substr(std::min(pos, line.size())));
  return out;
}

}  // namespace vorel_metal::session::test
