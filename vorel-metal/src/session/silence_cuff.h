// The silence cuff: what the finalize step does to the live tail before the drain. Trailing
// punctuation and whitespace tokens are taken off the live text so the drain continues the words.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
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

// `n` sustain rows of bf16 values after the last audio row `last`, for cache slots from `slot`.
// Without noise and without `prev` they copy `last`. Otherwise value k of row i is
// L + decay^i (i + 1) (L - P) (L when there is no previous row), plus `sigma` times a Box-Muller
// normal drawn from an xorshift64 generator seeded by `slot` (carried from value to value and row
// to row); bf16 values widen with a NaN quieted and narrow rounding to nearest even. `prev`, when
// given, is as wide as `last`.
std::vector<std::vector<std::uint16_t>> sustain_rows(std::span<const std::uint16_t> last,
                                                     std::optional<std::span<const std::uint16_t>> prev,
                                                     std::uint64_t n, float sigma, float decay, std::uint64_t slot);

}  // namespace vorel_metal::session
