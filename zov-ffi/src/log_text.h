// Host text in the backend's log lines: a line never carries the host's control characters, and a
// transcript is shown as a short quoted preview.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zov_ffi {

inline constexpr std::size_t kPreviewCodePoints = 80;

// The first `code_points` characters of `text`, never cut inside a UTF-8 sequence.
std::string_view first_code_points(std::string_view text, std::size_t code_points = kPreviewCodePoints);
// The quoted, escaped preview of a transcript (the {:?} form of its first 80 characters).
std::string quoted_preview(std::string_view text);
// Host text shown as a plain value: control characters, quotes and backslashes escaped as in the
// quoted form, without the quotes.
std::string escaped_plain(std::string_view text);

}  // namespace zov_ffi
