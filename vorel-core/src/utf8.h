// UTF-8 validity of byte strings.
#pragma once

#include <string_view>

namespace vorel_core {

bool is_valid_utf8(std::string_view bytes);

}  // namespace vorel_core
