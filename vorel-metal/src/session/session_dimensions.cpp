/*
 * Turns session settings and window sizes into audio row limits, token counts and cache positions.
 * decoder_audio_limit picks one limit by a fixed order of settings, in the form cache_dimensions
 * takes as `limit`; cache_dimensions then places prefix, audio region, prompt header and live text
 * one after another and sizes the largest decoder pass. The functions share no state. Counts that
 * overflow become errors, except in lookahead_tokens, which saturates.
 */
#include "vorel-metal/src/session/session_dimensions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "vorel-metal/src/checked.h"
#include "vorel-metal/src/session/audio_cache.h"

namespace vorel_metal::session {

using vorel_core::fail;

namespace {

constexpr std::uint64_t kPositionLimit = std::numeric_limits<std::uint32_t>::max();

// On overflow `acc` is left holding the wrapped sum, so a caller must abandon it when this returns
// false.
bool add(std::uint64_t& acc, std::uint64_t v) { return !__builtin_add_overflow(acc, v, &acc); }

}  // namespace

Result<std::optional<DecoderAudioLimit>> decoder_audio_limit(const vorel_config::SessionConfig& config,
                                                             std::uint64_t window_tokens,
                                                             std::uint64_t window_samples) {
  if (config.decoder_audio_tokens) return DecoderAudioLimit{*config.decoder_audio_tokens, true};
  if (const auto fraction = config.decoder_audio_window_fraction) {
    // Written as a negated comparison so that a NaN fraction also ends here with zero rows.
    if (!(*fraction > 0.0f) || window_tokens == 0) return DecoderAudioLimit{0, false};
    // A partly covered token counts whole: 0.5 of 25 tokens is 12.5, giving 13 rows.
    const float rows = std::ceil(*fraction * static_cast<float>(window_tokens));
    return DecoderAudioLimit{ZOV_TRY(f32_count(rows, "decoder_audio_window_fraction")), false};
  }
  if (config.decoder_audio_seconds && *config.decoder_audio_seconds != 0) {
    // With 30 seconds, 100 window tokens and 480000 window samples: 30 x 100 x 16000 / 480000 =
    // 100 rows.
    const auto product = product_of({*config.decoder_audio_seconds, window_tokens, 16000});
    if (!product || window_samples == 0) {
      return fail(fmt::format("decoder_audio_seconds {} gives an out-of-range count", *config.decoder_audio_seconds));
    }
    return DecoderAudioLimit{ceil_div(*product, window_samples), false};
  }
  return std::optional<DecoderAudioLimit>();
}

std::uint64_t lookahead_tokens(std::optional<std::uint64_t> lookahead_mel_frames, std::uint64_t chunk_frames,
                               std::uint64_t chunk_tokens) {
  if (!lookahead_mel_frames) return 0;
  // 10 lookahead frames at 4 tokens per 32 frames give 40 / 32, rounded up to 2. The lower bound
  // of 1 keeps a chunk without frames from dividing by zero.
  return ceil_div(saturating_mul(*lookahead_mel_frames, chunk_tokens), std::max<std::uint64_t>(chunk_frames, 1));
}

Result<CacheDimensions> cache_dimensions(const vorel_config::SessionConfig& config, std::uint64_t window_tokens,
                                         std::uint64_t window_samples, std::uint64_t pulse_samples,
                                         std::optional<DecoderAudioLimit> limit, std::uint64_t prompt_len,
                                         std::uint64_t prefix_len) {
  const float windows = config.decoder_audio_context_encoder_windows;
  const char* const kWindows = "decoder_audio_context_encoder_windows";
  CacheDimensions d;
  d.audio_token_capacity = ZOV_TRY(f32_count(std::round(windows * static_cast<float>(window_tokens)), kWindows));
  d.audio_capacity_pulses = ZOV_TRY(f32_count(
      std::ceil(windows * static_cast<float>(window_samples) / static_cast<float>(pulse_samples)), kWindows));

  const std::uint64_t L = prompt_len, P = prefix_len, cap = d.audio_token_capacity;
  // Needs prefix_len <= prompt_len; the unsigned difference would wrap otherwise.
  const std::uint64_t header = L - P;
  const auto reserved = product_of({d.audio_capacity_pulses, config.stream_max_append_text_tokens_per_pulse});
  std::uint64_t capacity = L;
  // `reserved` is tested first because the later terms dereference it.
  if (!reserved || !add(capacity, cap) || !add(capacity, config.revisable_tail) || !add(capacity, *reserved) || !add(capacity, 64)) {
    return fail(fmt::format(
        "fixcap_capacity overflows: prompt {} + audio tokens {} + revisable_tail {} + {} pulses x "
        "stream_max_append_text_tokens_per_pulse {} + 64",
        L, cap, config.revisable_tail, d.audio_capacity_pulses, config.stream_max_append_text_tokens_per_pulse));
  }
  if (capacity > kPositionLimit) {
    return fail(fmt::format("fixcap_capacity {} exceeds the 32-bit cache position limit", capacity));
  }
  d.fixcap_capacity = capacity;
  // Every sum below is at most the capacity.
  d.audio_region_end = P + cap;
  // With P = 10, L = 25 and cap = 100, audio fills [10, 110), the 15 header rows [110, 125), and
  // text starts at 125.
  d.steady_header_range = {P + cap, L + cap};
  d.steady_text_start = L + cap;
  // With a 15-row header, a limit of 115 that counts it leaves 100 audio rows; a limit of 10
  // leaves 0 instead of wrapping.
  if (limit) d.audio_refresh_cap = limit->counts_header ? (limit->rows > header ? limit->rows - header : 0) : limit->rows;

  const std::uint64_t audio_rows = d.audio_refresh_cap ? std::min(cap, *d.audio_refresh_cap) : cap;
  std::uint64_t text_rows = config.stream_max_append_text_tokens_per_pulse;
  // Checked separately because `rewind` is not part of the capacity sum above; the audio and
  // header rows are, so their sum below cannot overflow.
  if (!add(text_rows, config.rewind) || !add(text_rows, 1)) {
    return fail(fmt::format("decoder pass rows overflow: stream_max_append_text_tokens_per_pulse {} + rewind {} + 1",
                            config.stream_max_append_text_tokens_per_pulse, config.rewind));
  }
  d.reserve_rows = std::max({text_rows, audio_rows + header, P});
  if (d.reserve_rows > kPositionLimit) {
    return fail(fmt::format("decoder pass rows {} exceed the 32-bit cache position limit", d.reserve_rows));
  }
  return d;
}

}  // namespace vorel_metal::session
