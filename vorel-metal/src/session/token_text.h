// Token texts of the session's diagnostics and the tail stop's token classes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vorel-core/src/tokenizer/tokenizer.h"

namespace vorel_metal::session {

// The two ids that end autoregressive steps and the drain everywhere in the session.
inline constexpr std::uint32_t kEndOfTextToken = 151643;
inline constexpr std::uint32_t kImEndToken = 151645;
inline constexpr bool is_end_token(std::int64_t id) { return id == kEndOfTextToken || id == kImEndToken; }

// The id decoded alone with special tokens kept, line feeds and tabs written as \n and \t;
// "<id={id}>" for a negative id or one that decodes to nothing or fails.
std::string decode_token_for_diagnostic(const vorel_core::tokenizer::Tokenizer& tokenizer, std::int64_t id);
// Line feeds and tabs as the two characters \n and \t.
std::string escape_line_feed_and_tab(std::string_view text);

// The id decoded alone with special tokens kept; "<id={id}>" for a negative id or one that decodes
// to nothing or fails.
std::string audio_frontier_tail_stop_token_text(const vorel_core::tokenizer::Tokenizer& tokenizer, std::int64_t id);

// `text` (made valid UTF-8) without Unicode white space at either end.
std::string trim_unicode_whitespace(std::string_view text);

// "stop" for the end tokens; else `text` trimmed of Unicode white space is "empty" when nothing is
// left, "punct" when every character left is one of ! " ' ) , . : ; ? ] }, and "other".
std::string_view audio_frontier_tail_stop_token_class(std::string_view text, std::int64_t id);

}  // namespace vorel_metal::session
