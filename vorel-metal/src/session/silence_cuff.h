// The silence cuff: what the finalize step does to the live tail before the drain. Trailing
// punctuation and whitespace tokens are taken off the live text so the drain continues the words.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vorel-config/src/session_config.h"
#include "vorel-core/src/result.h"
#include "vorel-core/src/tokenizer/tokenizer.h"
#include "vorel-metal/src/audio_metal/encoder/features.h"
#include "vorel-metal/src/session/fixcap.h"
#include "vorel-metal/src/text/model.h"
#include "vorel-metal/src/session/text_state.h"
#include "vorel-metal/src/text/kv_cache.h"

namespace vorel_metal::session {

class MetalSession;

// The ids of the encodings of the trim texts (punctuation, spaces, line feed, tab); a text that
// fails to encode gives none.
std::vector<std::uint32_t> silence_cuff_trim_set(const vorel_core::tokenizer::Tokenizer& tokenizer);

// Pops trailing live tokens of the trim set, never a committed one. When any was popped, the live
// records are cut to the new length L and every cache length above text_start + L is lowered to it.
// Returns the number popped.
std::uint64_t silence_cuff_trim_trailing_punct(const vorel_core::tokenizer::Tokenizer& tokenizer, TextState& text,
                                               text::StreamingKvCache& cache, std::uint64_t text_start);

// How decay^i is formed: one rounded product per row (the cuff's), or square-and-multiply of the
// integer power (the blind-AR job's). They round apart for a decay other than 1.
enum class SustainPower : std::uint8_t { repeated_products, square_and_multiply };

// `n` sustain rows of bf16 values after the last audio row `last`, for cache slots from `slot`.
// Without noise and without `prev` they copy `last`. Otherwise value k of row i is
// L + decay^i (i + 1) (L - P) (L when there is no previous row), plus `sigma` times a Box-Muller
// normal drawn from an xorshift64 generator seeded by `slot` (carried from value to value and row
// to row); bf16 values widen with a NaN quieted and narrow rounding to nearest even. `prev`, when
// given, is as wide as `last`.
std::vector<std::vector<std::uint16_t>> sustain_rows(std::span<const std::uint16_t> last,
                                                     std::optional<std::span<const std::uint16_t>> prev,
                                                     std::uint64_t n, float sigma, float decay, std::uint64_t slot,
                                                     SustainPower power = SustainPower::repeated_products);

struct SustainSettings {
  std::uint64_t max_rows = 0;
  bool use_prev_row = false;
  float sigma = 0.0f;
  float decay = 1.0f;
  SustainPower power = SustainPower::repeated_products;
  const char* owner = "silence-cuff";  // "{owner} sustain: ..." errors, "{owner}.sustain-frame" buffers
  const char* buffer_owner = "silence-cuff";
};

// Pops trailing tokens of `trim` off `live`, keeping the first `keep`; when any was popped, every
// cache length above text_start + the new length is lowered to it. Returns the number popped.
std::uint64_t trim_trailing_tokens(std::span<const std::uint32_t> trim, std::vector<std::uint32_t>& live,
                                   std::uint64_t keep, text::StreamingKvCache& cache, std::uint64_t text_start);

vorel_core::Result<std::uint64_t> silence_cuff_inject_sustain_rows(
    const vorel_config::SessionConfig& config, const text::TextModel& model, text::StreamingKvCache& cache,
    FixcapLayout& layout, const audio_metal::encoder::EncodedAudioFeatures* previous,
    std::uint64_t audio_region_end, const SustainSettings& settings);

// The finalize previewed after a pulse, for its drain's dump lines alone: trim, sustain rows and
// drain on copies of the live text, its records and the layout, over the session's probe cache
// refreshed from its cache, so the session is left as it was whatever happens. The lines go to
// silence_cuff_probe_dump_path under "probe_p{pulses:04}_t{live tokens:05}", else where the real
// finalize writes them. Nothing for an empty live text or without a layout.
vorel_core::Result<void> silence_cuff_per_pulse_probe(MetalSession& session);

}  // namespace vorel_metal::session
