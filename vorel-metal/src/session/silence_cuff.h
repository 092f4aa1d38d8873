// The silence cuff: what the finalize step does to the live tail before the drain. Trailing
// punctuation and whitespace tokens are taken off the live text so the drain continues the words.
#pragma once

#include <cstdint>
#include <vector>

#include "vorel-core/src/tokenizer/tokenizer.h"
#include "vorel-metal/src/session/text_state.h"
#include "vorel-metal/src/text/kv_cache.h"

namespace vorel_metal::session {

// The ids of the encodings of the trim texts (punctuation, spaces, line feed, tab); a text that
// fails to encode gives none.
std::vector<std::uint32_t> silence_cuff_trim_set(const vorel_core::tokenizer::Tokenizer& tokenizer);

// Pops trailing live tokens of the trim set, never a committed one. When any was popped, the live
// records are cut to the new length L and every cache length above text_start + L is lowered to it.
// Returns the number popped.
std::uint64_t silence_cuff_trim_trailing_punct(const vorel_core::tokenizer::Tokenizer& tokenizer, TextState& text,
                                               text::StreamingKvCache& cache, std::uint64_t text_start);

}  // namespace vorel_metal::session
