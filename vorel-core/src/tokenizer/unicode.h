// UTF-8 and Unicode helpers of the tokenizer: lossy decoding, normalisation forms, character
// classes and the byte-level alphabet.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorel-core/src/result.h"

namespace vorel_core::tokenizer {

// Replaces every ill-formed subsequence by U+FFFD (maximal-subpart rule).
std::string utf8_lossy(std::string_view bytes);

// Decodes the code point at `pos` of valid UTF-8 and advances `pos`.
char32_t next_code_point(std::string_view text, size_t& pos);
void append_utf8(std::string& out, char32_t cp);

enum class NormalForm { Nfc, Nfd, Nfkc, Nfkd };
Result<std::string> normalize(std::string_view text, NormalForm form);

bool is_whitespace(char32_t cp);  // White_Space: \t..\r, U+0085, Zs, Zl, Zp
// A word character of the single-word rule of added tokens: what a Unicode regular expression's \w
// matches (alphabetic, marks, decimal digits, connector punctuation, join controls). A combining
// mark is part of the word before it, so a token is never cut off the marks that follow it.
bool is_word_char(char32_t cp);

// The byte-level alphabet: every byte maps to one printable code point.
const std::array<char32_t, 256>& byte_to_char();
// The byte a code point of the alphabet stands for, if any.
std::optional<uint8_t> char_to_byte(char32_t cp);

}  // namespace vorel_core::tokenizer
