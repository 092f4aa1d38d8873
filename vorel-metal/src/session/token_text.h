// Token texts of the session's diagnostics.
#pragma once

#include <cstdint>
#include <string>

#include "vorel-core/src/tokenizer/tokenizer.h"

namespace vorel_metal::session {

// The id decoded alone with special tokens kept, line feeds and tabs written as \n and \t;
// "<id={id}>" for a negative id or one that decodes to nothing or fails.
std::string decode_token_for_diagnostic(const vorel_core::tokenizer::Tokenizer& tokenizer, std::int64_t id);

}  // namespace vorel_metal::session
