// JSON string escaping shared by the session's timeline and its JSON-lines diagnostics.
#pragma once

#include <string>
#include <string_view>

namespace vorel_metal::session {

// The body of a JSON string holding `text` (no surrounding quotes): \t, \n, \r, \" and \\, every
// other character below U+0020 and U+007F to U+009F as \u and four lower-case hexadecimal digits,
// everything else as UTF-8. Ill-formed UTF-8 is written as U+FFFD.
std::string json_escape(std::string_view text);

// The escape of the tail-stop records: backslash, double quote, line feed, tab and carriage return
// as \\, \", \n, \t and \r; every other byte below 0x20 as \u00XX; the rest as it is.
std::string audio_frontier_tail_stop_json_escape(std::string_view text);
// The light escape: as the tail-stop escape, but a carriage return is \u000d.
std::string light_json_escape(std::string_view text);

}  // namespace vorel_metal::session
