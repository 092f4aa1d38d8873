// The arithmetic of session creation: the decoder's audio row limit, the encoder lookahead in
// tokens and the fixed-capacity cache dimensions. Every product of a real setting becomes a count
// only when it is one, and every sum is checked; cache positions stay within 32 bits.
#pragma once

#include <cstdint>
#include <optional>

#include "vorel-config/src/session_config.h"
#include "vorel-core/src/result.h"
#include "vorel-metal/src/session/fixcap.h"

namespace vorel_metal::session {

// The most audio rows the decoder reads, and whether the setting counts the prompt header too.
struct DecoderAudioLimit {
  std::uint64_t rows = 0;
  bool counts_header = false;
  bool operator==(const DecoderAudioLimit&) const = default;
};

// `decoder_audio_tokens` (counting the header), else ceil(`decoder_audio_window_fraction` x window
// tokens) in f32 (0 for a fraction not above 0 or a window without tokens), else
// ceil(`decoder_audio_seconds` x window tokens x 16000 / window samples) when non-zero, else none.
Result<std::optional<DecoderAudioLimit>> decoder_audio_limit(const vorel_config::SessionConfig& config,
                                                             std::uint64_t window_tokens,
                                                             std::uint64_t window_samples);

// ceil(lookahead x chunk tokens / chunk frames), the product saturating; 0 without lookahead.
std::uint64_t lookahead_tokens(std::optional<std::uint64_t> lookahead_mel_frames, std::uint64_t chunk_frames,
                               std::uint64_t chunk_tokens);

struct CacheDimensions {
  std::uint64_t audio_token_capacity = 0;
  std::uint64_t audio_capacity_pulses = 0;
  std::uint64_t audio_region_end = 0;  // P + capacity
  VisibleRange steady_header_range{0, 0};
  std::uint64_t steady_text_start = 0;
  std::uint64_t fixcap_capacity = 0;
  std::optional<std::uint64_t> audio_refresh_cap;
  std::uint64_t reserve_rows = 0;  // the largest pass the text model is reserved for
  bool operator==(const CacheDimensions&) const = default;
};

// The cache of a prompt of `prompt_len` ids whose audio span starts at `prefix_len`.
Result<CacheDimensions> cache_dimensions(const vorel_config::SessionConfig& config, std::uint64_t window_tokens,
                                         std::uint64_t window_samples, std::uint64_t pulse_samples,
                                         std::optional<DecoderAudioLimit> limit, std::uint64_t prompt_len,
                                         std::uint64_t prefix_len);

}  // namespace vorel_metal::session
