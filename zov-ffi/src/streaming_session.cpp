/*
 * Translates in both directions between the service's types and an engine session, and keeps no
 * state of its own. The caller owns the accumulated text and passes it to `drain_events` each
 * time, so it must hand in the same string for the life of a session. `build_feed_result` then
 * strips the language header through `normalize_transcript` and measures what remains, so the
 * reported length fits the returned text and not the raw transcript.
 */
#include "zov-ffi/src/streaming_session.h"

#include <unicode/uchar.h>

#include <limits>
#include <variant>

#include "vorel-core/src/tokenizer/unicode.h"

namespace zov_ffi::streaming_session {

namespace {

using vorel_metal::session::Event;

bool is_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0; }
bool is_alphabetic(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC) != 0; }

// `next` runs ahead of `pos`, so the cut falls on the first byte of the first character that is
// not white space.
std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!is_white_space(vorel_core::tokenizer::next_code_point(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

// UTF-8 is decoded forwards here, so the end is found by remembering the position after the last
// character that is not white space: "a b " gives 3. Text of white space alone gives an empty
// view.
std::string_view trim(std::string_view s) {
  s = trim_start(s);
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    if (!is_white_space(vorel_core::tokenizer::next_code_point(s, pos))) end = pos;
  }
  return s.substr(0, end);
}

// Whether `header` (trimmed, not empty) reads as a language name: at most three words, of
// alphabetic characters, whitespace and "-" only.
bool is_language_header(std::string_view header) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < header.size();) {
    const char32_t cp = vorel_core::tokenizer::next_code_point(header, pos);
    if (is_white_space(cp)) {
      in_word = false;
      continue;
    }
    // A hyphen counts as part of a word, so "Serbo-Croatian" is one word; a digit or other
    // punctuation rules the header out.
    if (cp != U'-' && !is_alphabetic(cp)) return false;
    if (!in_word) ++words;
    in_word = true;
  }
  return words <= 3;
}

}  // namespace

// Later assignments win, so the order matters: defaults, fixed values, then host options. A zero
// count from the host means "not set" and keeps the fixed value, while the language is taken over
// even when empty.
vorel_config::SessionConfig engine_session_config(const zov_services::SessionConfig& opts) {
  using vorel_config::TriState;
  vorel_config::SessionConfig c = vorel_config::SessionConfig::defaults();
  c.scheduler_pulse_ms = 480;
  c.audio_encoder_window_mel_frames = 800;
  c.audio_encoder_kv_overlap_mel_frames = 256;
  c.audio_encoder_kv_extra_recompute_audio_tokens = 0;
  c.audio_encoder_kv_cache_enabled = TriState::of(true);
  c.decoder_audio_context_encoder_windows = 1.0f;
  c.fast_metal = TriState::of(true);
  // About 46 days in milliseconds.
  c.max_age_ms = 4000000000ULL;  // beyond any session: nothing commits early for its age
  c.commit_gate_tail = 0;
  c.scheduler_ar_step_cap = 24;
  c.confidence_threshold = 80000000.0f;  // nor for its confidence
  c.vad_threshold = 0.5f;
  c.revisable_tail = 16;
  c.stream_max_append_text_tokens_per_pulse = 8;
  c.rewind = 16;
  c.verify_margin = 0.0f;
  c.tq6_qa_mm_fp16_acc = TriState::of(true);
  c.tq6_qa_mm_nr1_16_fp16_acc = TriState::of(true);
  c.fused_audio_header_prefill = TriState::of(true);

  if (opts.rollback_tokens != 0) c.rewind = opts.rollback_tokens;
  if (opts.commit_token_count != 0) c.revisable_tail = opts.commit_token_count;
  if (opts.vad_threshold > 0.0f) c.vad_threshold = opts.vad_threshold;  // NaN is not > 0
  c.language = opts.language;
  return c;
}

ZovResult<std::unique_ptr<vorel_metal::session::Session>> make_session(const vorel_runtime::LoadedModel& model,
                                                                      const zov_services::SessionConfig& opts) {
  auto session = model.new_session(engine_session_config(opts));
  if (!session)
    return vorel_core::Unexpected(zov_services::ZovError::transcription_error("create Vorel session: " + session.error().what()));
  return std::move(*session);
}

// `text` holds committed text only, while the snapshot is what the caller shows. With "Hello" in
// `text`, an append of " world" makes both "Hello world"; pulse statistics then change the
// snapshot alone. On an error the snapshot is lost, but `text` keeps what was already folded in.
ZovResult<std::optional<std::string>> drain_events(vorel_metal::session::Session& session, std::string& text) {
  std::optional<std::string> snapshot;
  for (;;) {
    auto next = session.next_event();
    if (!next)
      return vorel_core::Unexpected(zov_services::ZovError::transcription_error("Vorel next_event: " + next.error().what()));
    if (!*next) return snapshot;
    Event& event = **next;
    if (auto* append = std::get_if<Event::CommitAppend>(&event.value)) {
      text += append->text;
      snapshot = text;
    } else if (auto* replace = std::get_if<Event::CommitReplace>(&event.value)) {
      text = std::move(replace->text);
      snapshot = text;
    } else if (auto* stats = std::get_if<Event::PulseStats>(&event.value)) {
      snapshot = std::move(stats->stats.transcript);
    } else if (auto* finished = std::get_if<Event::Finished>(&event.value)) {
      // The summary's text replaces the accumulated text, and the loop stops without reading
      // further events.
      text = std::move(finished->summary.text);
      snapshot = text;
      return snapshot;
    }
    // A transcript revision changes neither.
  }
}

FeedResult build_feed_result(std::string transcript, std::string_view language, bool is_final) {
  auto [text, detected] = normalize_transcript(transcript, language);
  FeedResult r;
  // Measured before the move on the next line empties `text`.
  r.committed_utf16_len = utf16_len(text);
  r.text = std::move(text);
  r.is_final = is_final;
  r.detected_language = std::move(detected);
  return r;
}

std::pair<std::string, std::string> normalize_transcript(std::string_view transcript, std::string_view language) {
  // A language of white space alone does not count as forced.
  const bool forced = !trim(language).empty();
  const std::string_view s = trim_start(transcript);
  constexpr std::string_view kPrefix = "language ";
  // Without the prefix the transcript goes back unchanged, leading white space included.
  if (!s.starts_with(kPrefix)) return {std::string(transcript), {}};
  const std::string_view rest = s.substr(kPrefix.size());
  // For "language English<asr_text>Hi" the marker is at 7 in `rest`, the name is "English" and the
  // text starts at 7 + 10, giving "Hi". With a forced language the text is the same and the
  // detected language is empty.
  std::size_t marker = rest.find("<asr_text>");
  std::size_t marker_len = 10;
  if (marker == std::string_view::npos) {
    marker = rest.find("<|asr_text|>");
    marker_len = 12;
  }
  if (marker != std::string_view::npos) {
    const std::string_view name = trim(rest.substr(0, marker));
    if (name.empty()) return {std::string(transcript), {}};
    return {std::string(trim_start(rest.substr(marker + marker_len))), forced ? std::string() : std::string(name)};
  }
  // The model has written its language header but no transcript yet.
  const std::string_view header = trim(rest);
  // "language English" gives an empty text and "English", so the header is not shown as speech.
  // More than three words cannot be a header and are returned as text.
  if (!header.empty() && is_language_header(header)) return {std::string(), forced ? std::string() : std::string(header)};
  return {std::string(transcript), {}};
}

// Counts from the bytes alone, without decoding: "a", U+20AC and U+1F600 take 1, 3 and 4 bytes and
// count 1, 1 and 2, so the result is 4.
std::uint32_t utf16_len(std::string_view text) {
  std::uint64_t units = 0;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) != 0x80) ++units;  // a lead byte starts a character
    if (b >= 0xF0) ++units;           // four-byte characters lie above U+FFFF
  }
  return units > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                            : static_cast<std::uint32_t>(units);
}

}  // namespace zov_ffi::streaming_session
