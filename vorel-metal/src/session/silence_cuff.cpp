/*
 * Prepares the end of a live transcript for the final drain: it trims trailing punctuation tokens
 * from the text and extends the audio with made-up rows continuing the last real one. Trimming
 * shortens the token list and lowers the cache lengths to match; the sustain step writes rows into
 * free audio slots of the cache and extends the layout's last segment. The per-pulse probe runs
 * trim, sustain and drain in that order on copies and a separate cache, so the session's own text,
 * layout and main cache stay unchanged.
 */
#include "vorel-metal/src/session/silence_cuff.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <array>
#include <cmath>
#include <numbers>
#include <string_view>

#include "vorel-metal/src/model/tq1s_metal/buffers.h"
#include "vorel-metal/src/session/finalize_drain.h"
#include "vorel-metal/src/session/language_beam.h"
#include "vorel-metal/src/session/metal_session.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"
#include "zov-numeric/src/half.h"

namespace vorel_metal::session {
namespace {

// Only shortens: a plain resize would pad a shorter record with default values.
template <typename T>
void cut_to(std::vector<T>& v, std::size_t n) {
  if (v.size() > n) v.resize(n);
}

float widen_quiet(std::uint16_t b) {
  // With the sign masked off, anything above 0x7F80 is a NaN, and 0x40 is its quiet bit: 0x7F81
  // becomes 0x7FC1, while infinity, 0x7F80 itself, is left alone.
  if ((b & 0x7FFFu) > 0x7F80u) b |= 0x40u;
  return zov_numeric::bf16_bits_to_f32(b);
}

// Advances the caller's state in place. A zero state would stay zero forever, so the seed must not
// be zero.
std::uint64_t xorshift64(std::uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

// decay^i by square-and-multiply, each product rounded to f32.
float integer_power(float base, std::uint64_t exponent) {
  // For exponent 5, binary 101, the result takes base and then base^4; exponent 0 gives 1.
  float result = 1.0f;
  while (exponent > 0) {
    if (exponent & 1u) result *= base;
    base *= base;
    exponent >>= 1;
  }
  return result;
}

// Row `row` of `features` as bf16 bits, which must be held on the GPU.
vorel_core::Result<std::vector<std::uint16_t>> gpu_row_bits(const audio_metal::encoder::EncodedAudioFeatures& features,
                                                            std::uint64_t row, const char* owner, const char* what) {
  const auto* m = features.metal_bf16();
  if (!m) return vorel_core::fail(fmt::format("{} sustain: {} must be Metal-bf16", owner, what));
  // The read below must wait for the write to end, or it could pick up unfinished values.
  ZOV_TRY(features.wait_until_written());
  return m->buffer.read_bf16_vec(m->offset + row * features.cols(), features.cols());
}

// bf16 values packed two per 32-bit word into a new shared buffer, as one feature row.
vorel_core::Result<audio_metal::encoder::EncodedAudioFeatures> upload_row(const std::vector<std::uint16_t>& bits,
                                                                       const char* owner) {
  // An odd last value would be dropped here; the sustain step turns away odd widths beforehand.
  std::vector<float> words(bits.size() / 2);
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The earlier value takes the low half: 0x3F80 then 0x4000 become 0x40003F80, which
    // little-endian memory stores in the original order. The float is only a carrier for the bits,
    // not a converted number.
    words[i] = std::bit_cast<float>(static_cast<std::uint32_t>(bits[2 * i]) |
                                    (static_cast<std::uint32_t>(bits[2 * i + 1]) << 16));
  }
  auto buffer = ZOV_TRY(model::tq1s_metal::new_shared_f32_buffer_from_slice(words, fmt::format("{}.sustain-frame", owner)));
  return audio_metal::encoder::EncodedAudioFeatures::from_metal_bf16(1, bits.size(), std::move(buffer), 0);
}

}  // namespace

// Writes up to max_rows rows after the last audio segment and returns how many. It returns 0
// without an error when there is no previous row, no segment, no free slot, or an odd row width.
vorel_core::Result<std::uint64_t> silence_cuff_inject_sustain_rows(
    const vorel_config::SessionConfig& config, const text::TextModel& model, text::StreamingKvCache& cache,
    FixcapLayout& layout, const audio_metal::encoder::EncodedAudioFeatures* previous,
    std::uint64_t audio_region_end, const SustainSettings& settings) {
  if (!previous || previous->rows() == 0 || layout.audio_segments.empty()) return 0;
  const std::uint64_t j = layout.audio_segments.back().second;
  // Slots from the header on hold the header and the live text while the window fills.
  const std::uint64_t free_end = std::min(audio_region_end, layout.header.first);
  const std::uint64_t cols = previous->cols();
  if (j >= free_end || cols % 2 != 0) return 0;
  // With the audio ending at 90, free slots up to 100 and max_rows 16, only 10 rows are written.
  const std::uint64_t n = std::min(settings.max_rows, free_end - j);
  const std::uint64_t rows = previous->rows();
  const std::vector<std::uint16_t> last = ZOV_TRY(gpu_row_bits(*previous, rows - 1, settings.owner, "last_row"));
  std::optional<std::vector<std::uint16_t>> prev;
  // With a single previous row there is nothing to extrapolate from, so `prev` stays empty and the
  // generated rows hold the last row plus any noise.
  if (settings.use_prev_row && rows >= 2) prev = ZOV_TRY(gpu_row_bits(*previous, rows - 2, settings.owner, "prev_row"));
  const bool synthetic = settings.sigma > 0.0f || settings.use_prev_row;
  std::vector<std::vector<std::uint16_t>> generated;
  if (synthetic) {
    std::optional<std::span<const std::uint16_t>> p;
    if (prev) p = std::span<const std::uint16_t>(*prev);
    // The first slot seeds the noise, so the same slot, inputs and settings give the same rows
    // again.
    generated = sustain_rows(last, p, n, settings.sigma, settings.decay, j, settings.power);
  }
  const audio_metal::encoder::EncodedAudioFeatures last_row = ZOV_TRY(previous->slice_rows(rows - 1, rows));
  // Worked on as a copy, so a failing row returns its error with the layout unchanged, even if
  // earlier rows have already gone into the cache.
  std::vector<VisibleRange> segments = layout.audio_segments;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t slot = j + i;
    const audio_metal::encoder::EncodedAudioFeatures row = synthetic ? ZOV_TRY(upload_row(generated[i], settings.buffer_owner)) : last_row;
    {
      const model::tq1s_metal::runtime::StrictStreamingScope streaming;
      // Rows go in one at a time, over `segments` as extended by the rows before them.
      ZOV_TRY(model.prefill_audio_features_fixcap_cache_metal_only(config, row, cache, layout.prefix_len, segments,
                                                                   slot, slot + 1, false));
    }
    segments.back().second = slot + 1;  // the rows follow the last segment
  }
  layout.audio_segments = std::move(segments);
  return n;
}

std::vector<std::vector<std::uint16_t>> sustain_rows(std::span<const std::uint16_t> last,
                                                     std::optional<std::span<const std::uint16_t>> prev,
                                                     std::uint64_t n, float sigma, float decay, std::uint64_t slot,
                                                     SustainPower power) {
  std::vector<std::vector<std::uint16_t>> rows;
  rows.reserve(n);
  // The negated test sends a NaN sigma down the copying path as well.
  if (!(sigma > 0.0f) && !prev) {
    for (std::uint64_t i = 0; i < n; ++i) rows.emplace_back(last.begin(), last.end());
    return rows;
  }
  // The product wraps modulo 2^64, and the xor keeps slot 0 from seeding the generator with zero.
  std::uint64_t s = (slot * 40503u) ^ 16045690984503111693ull;
  float decay_pow = 1.0f;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::vector<std::uint16_t>& row = rows.emplace_back(last.size());
    const float pow_i = power == SustainPower::square_and_multiply ? integer_power(decay, i) : decay_pow;
    // With decay 0.5 the steps are 1, 1 and 0.75; for a last value of 2 after a previous 1, the
    // rows hold 3, 3 and 2.75. A decay of 1 continues the line without damping.
    const float step = pow_i * static_cast<float>(i + 1);
    for (std::size_t k = 0; k < last.size(); ++k) {
      const float l = widen_quiet(last[k]);
      float v = prev ? l + step * (l - widen_quiet((*prev)[k])) : l;
      if (sigma > 0.0f) {
        // Dropping 11 bits leaves 53, which a double holds exactly, scaled into [0, 1). The floor
        // keeps log away from zero. u1 must be drawn before u2, as swapping them changes the
        // noise.
        const double u1 = std::max(static_cast<double>(xorshift64(s) >> 11) * 0x1p-53, 1e-12);
        const double u2 = static_cast<double>(xorshift64(s) >> 11) * 0x1p-53;
        const float z = static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2));
        v += sigma * z;
      }
      row[k] = zov_numeric::f32_to_bf16_bits(v);
    }
    decay_pow *= decay;
  }
  return rows;
}

std::vector<std::uint32_t> silence_cuff_trim_set(const vorel_core::tokenizer::Tokenizer& tokenizer) {
  std::vector<std::uint32_t> out;
  for (const std::string_view text : kTrailingTrimTexts) {
    const auto ids = tokenizer.encode(text, false);
    // A text that encodes to several ids adds them one by one, so any of them is trimmed on its
    // own. Duplicates do no harm because the set is only searched.
    if (ids) out.insert(out.end(), ids->begin(), ids->end());
  }
  return out;
}

std::uint64_t trim_trailing_tokens(std::span<const std::uint32_t> trim, std::vector<std::uint32_t>& live,
                                   std::uint64_t keep, text::StreamingKvCache& cache, std::uint64_t text_start) {
  std::uint64_t popped = 0;
  // The length test comes first, so back() is never called on an empty list, even when `keep` is
  // 0.
  while (live.size() > keep && std::find(trim.begin(), trim.end(), live.back()) != trim.end()) {
    live.pop_back();
    ++popped;
  }
  if (popped == 0) return 0;
  const std::uint64_t end = text_start + live.size();
  // With text starting at 125 and live tokens cut from 8 to 6, the end is 131: a length of 133
  // drops to 131, and one of 120 stays.
  for (std::uint64_t& valid : cache.valid_lens) valid = std::min(valid, end);
  cache.seq_len = std::min(cache.seq_len, end);
  return popped;
}

std::uint64_t silence_cuff_trim_trailing_punct(const vorel_core::tokenizer::Tokenizer& tokenizer, TextState& text,
                                               text::StreamingKvCache& cache, std::uint64_t text_start) {
  const std::vector<std::uint32_t> trim = silence_cuff_trim_set(tokenizer);
  // The committed length serves as `keep`, so tokens already committed survive even if they are
  // punctuation.
  const std::uint64_t popped = trim_trailing_tokens(trim, text.live_tokens, text.committed_live_len, cache, text_start);
  if (popped == 0) return 0;
  const std::size_t len = text.live_tokens.size();
  // These records run parallel to live_tokens by index, so they must be cut to the same length.
  cut_to(text.token_appended_ms, len);
  cut_to(text.token_confidence, len);
  cut_to(text.token_first_seen_ms, len);
  cut_to(text.token_last_id, len);
  cut_to(text.token_changed_ms, len);
  return popped;
}

vorel_core::Result<void> silence_cuff_per_pulse_probe(MetalSession& s) {
  if (s.text.live_tokens.empty() || !s.fixcap_layout) return {};
  const vorel_config::SessionConfig& c = s.config;
  const Model& m = *s.model;
  // Created on the first probe and reused after that; the refresh below brings it up to the
  // session's cache before each use.
  if (!s.silence_cuff_probe_cache) s.silence_cuff_probe_cache.emplace(s.kv_cache.num_layers());
  text::StreamingKvCache& cache = *s.silence_cuff_probe_cache;
  ZOV_TRY(cache.refresh_valid_prefix_from(s.kv_cache));
  TextState text = s.text;
  FixcapLayout layout = *s.fixcap_layout;
  std::optional<std::string> path = c.silence_cuff_dump_path;
  std::string label = c.silence_cuff_dump_label.value_or("");
  if (c.silence_cuff_probe_dump_path) {
    path = c.silence_cuff_probe_dump_path;
    // Built before trimming, so the count includes tokens about to be removed: pulse 12 with 345
    // tokens gives probe_p0012_t00345.
    label = fmt::format("probe_p{:04}_t{:05}", s.input.pulses_done, text.live_tokens.size());
  }
  // From here on `text`, `layout` and `cache` are the probe's own, so cutting and extending them
  // does not reach the session.
  if (c.silence_cuff_trim_punct) silence_cuff_trim_trailing_punct(m.tokenizer, text, cache, layout.text_start);
  if (c.silence_cuff_sustain_frames > 0) {
    ZOV_TRY(silence_cuff_inject_sustain_rows(
        c, m.text_model, cache, layout, s.previous_audio_features ? &*s.previous_audio_features : nullptr,
        s.audio_region_end,
        {c.silence_cuff_sustain_frames, c.sustain_use_prev_row, c.silence_cuff_sustain_noise, c.sustain_decay}));
  }
  // Trimming can remove the whole live text when nothing is committed, which leaves the drain
  // nothing to continue.
  if (text.live_tokens.empty()) return {};
  const FinalizeDrainInput input{c, m.tokenizer, text.live_tokens, layout, std::move(path), std::move(label)};
  // Only a failure is passed on; the drained result itself is discarded.
  ZOV_TRY(finalize_drain(input, m.text_model, cache));
  return {};
}

}  // namespace vorel_metal::session
