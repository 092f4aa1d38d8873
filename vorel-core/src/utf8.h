// UTF-8 validity of byte strings.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorel_core {

bool is_valid_utf8(std::string_view bytes);
// The length of the longest valid UTF-8 prefix of `bytes` (its size when all of it is valid).
std::size_t utf8_valid_up_to(std::string_view bytes);

}  // namespace vorel_core
