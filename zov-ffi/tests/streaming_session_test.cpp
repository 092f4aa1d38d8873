// Host options to engine configuration, event draining, transcript normalisation and the backend's
// log previews.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zov-ffi/src/log_text.h"
#include "zov-ffi/src/streaming_session.h"
#include "zov-ffi/tests/fake_session.h"

namespace zov_ffi::test {
namespace {

namespace ss = streaming_session;
using zov_services::FeedResult;

// A header "language X" in front of the marker is cut off, and X becomes the detected language
// unless the caller forced one. Without a marker the whole transcript counts as a header if it
// reads like a name: three words do, as in "is so hard", while four words or "en-US." leave it as
// plain text. A marker with no name before it also leaves everything as text.
TEST(StreamingSession, NormalizeTranscript) {
  struct Case {
    std::string transcript;
    // The language forced by the caller. When it is not blank, the header is still removed from
    // the text but nothing is reported as detected.
    std::string language;
    std::string text;
    std::string detected;
  };
  const std::string nbsp = "\u00a0", ideographic = "\u3000";
  const Case cases[] = {
      {"language English<asr_text>Hello world.", "", "Hello world.", "English"},
      {"language English<asr_text>Hello world.", "en", "Hello world.", ""},
      {"  language English<|asr_text|>  Hi", "", "Hi", "English"},
      {"language English", "", "", "English"},
      {"language Chinese Simplified", "", "", "Chinese Simplified"},
      {"language is so hard", "", "", "is so hard"},
      {"language of the lazy dogs", "", "language of the lazy dogs", ""},
      {"language en-US.", "", "language en-US.", ""},
      {"language <asr_text>Hi", "", "language <asr_text>Hi", ""},
      {"languages English", "", "languages English", ""},
      {"Hello", "", "Hello", ""},
      // "<asr_text>" wins over an earlier "<|asr_text|>".
      {"language English<|asr_text|>a<asr_text>b", "", "b", "English<|asr_text|>a"},
      // A header in a non-Latin script: Devanagari vowel signs are alphabetic (Other_Alphabetic).
      {"language हिंदी", "", "", "हिंदी"},
      {"language 中文<asr_text>你好", "", "你好", "中文"},
      // No-break and ideographic spaces are whitespace; a zero-width space is not.
      {nbsp + "language English" + ideographic + "<asr_text>" + ideographic + "Hi", "", "Hi", "English"},
      {"language English\u200b", "", "language English\u200b", ""},
      // A language of blanks only forces nothing.
      {"language German<asr_text>Hallo", " " + ideographic, "Hallo", "German"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    const auto [text, detected] = ss::normalize_transcript(c.transcript, c.language);
    EXPECT_EQ(text, c.text) << c.transcript;
    EXPECT_EQ(detected, c.detected) << c.transcript;
  }
}

TEST(StreamingSession, FeedResultCountsUtf16Units) {
  // Six characters below U+10000 (ASCII, two-byte, three-byte) and one above: 8 code units.
  const FeedResult r = ss::build_feed_result("language English<asr_text>ab\u00e9\u4e2d\u00fc!\U0001F600", "", true);
  EXPECT_EQ(r.text, "ab\u00e9\u4e2d\u00fc!\U0001F600");
  // Six single units plus a surrogate pair make 8. The same text has 7 code points and 14 UTF-8
  // bytes, so counting either of those would fail here. The removed header is not counted.
  EXPECT_EQ(r.committed_utf16_len, 8u);
  EXPECT_TRUE(r.is_final);
  EXPECT_EQ(r.detected_language, "English");
  EXPECT_TRUE(r.alignments.empty());
  EXPECT_TRUE(r.correction_edits.empty());
  EXPECT_EQ(r.correction_session_id, "");
  const FeedResult forced = ss::build_feed_result("language English<asr_text>Hi", "en", false);
  EXPECT_EQ(forced.text, "Hi");
  EXPECT_EQ(forced.committed_utf16_len, 2u);
  EXPECT_FALSE(forced.is_final);
  EXPECT_EQ(forced.detected_language, "");
}

TEST(StreamingSession, EngineConfigFromHostOptions) {
  using vorel_config::TriState;
  // Empty options, so what follows are the values the service sets whatever the host asks for,
  // plus its fallbacks for options left at zero.
  const vorel_config::SessionConfig c = ss::engine_session_config({});
  // The service's fixed values.
  EXPECT_EQ(c.scheduler_pulse_ms, 480u);
  EXPECT_EQ(c.audio_encoder_window_mel_frames, std::optional<std::uint64_t>(800));
  EXPECT_EQ(c.audio_encoder_kv_overlap_mel_frames, std::optional<std::uint64_t>(256));
  // Not reset in the comparison below, so the engine default has to be empty as well.
  EXPECT_EQ(c.audio_encoder_lookahead_mel_frames, std::nullopt);
  EXPECT_EQ(c.audio_encoder_kv_extra_recompute_audio_tokens, std::optional<std::uint64_t>(0));
  EXPECT_EQ(c.audio_encoder_cache_recompute_tail_tokens, std::nullopt);
  EXPECT_EQ(c.audio_encoder_kv_cache_enabled, TriState::of(true));
  EXPECT_EQ(c.decoder_audio_context_encoder_windows, 1.0f);
  EXPECT_EQ(c.fast_metal, TriState::of(true));
  EXPECT_EQ(c.max_age_ms, std::optional<std::uint64_t>(4000000000ULL));
  EXPECT_EQ(c.commit_gate_tail, std::optional<std::uint64_t>(0));
  EXPECT_EQ(c.scheduler_ar_step_cap, std::optional<std::uint64_t>(24));
  EXPECT_EQ(c.confidence_threshold, std::optional<float>(80000000.0f));
  EXPECT_EQ(c.vad_threshold, std::optional<float>(0.5f));
  EXPECT_EQ(c.revisable_tail, 16u);
  EXPECT_EQ(c.stream_max_append_text_tokens_per_pulse, 8u);
  EXPECT_EQ(c.rewind, 16u);
  EXPECT_EQ(c.verify_margin, std::optional<float>(0.0f));
  EXPECT_EQ(c.tq6_qa_mm_fp16_acc, TriState::of(true));
  EXPECT_EQ(c.tq6_qa_mm_nr1_16_fp16_acc, TriState::of(true));
  EXPECT_EQ(c.fused_audio_header_prefill, TriState::of(true));
  EXPECT_EQ(c.language, "");
  // Nothing else differs from the engine defaults.
  vorel_config::SessionConfig rest = c;
  const auto defaults = vorel_config::SessionConfig::defaults();
  rest.scheduler_pulse_ms = defaults.scheduler_pulse_ms;
  rest.audio_encoder_window_mel_frames = defaults.audio_encoder_window_mel_frames;
  rest.audio_encoder_kv_overlap_mel_frames = defaults.audio_encoder_kv_overlap_mel_frames;
  rest.audio_encoder_kv_extra_recompute_audio_tokens = defaults.audio_encoder_kv_extra_recompute_audio_tokens;
  rest.audio_encoder_kv_cache_enabled = defaults.audio_encoder_kv_cache_enabled;
  rest.decoder_audio_context_encoder_windows = defaults.decoder_audio_context_encoder_windows;
  rest.fast_metal = defaults.fast_metal;
  rest.max_age_ms = defaults.max_age_ms;
  rest.commit_gate_tail = defaults.commit_gate_tail;
  rest.scheduler_ar_step_cap = defaults.scheduler_ar_step_cap;
  rest.confidence_threshold = defaults.confidence_threshold;
  rest.vad_threshold = defaults.vad_threshold;
  rest.revisable_tail = defaults.revisable_tail;
  rest.stream_max_append_text_tokens_per_pulse = defaults.stream_max_append_text_tokens_per_pulse;
  rest.rewind = defaults.rewind;
  rest.verify_margin = defaults.verify_margin;
  rest.tq6_qa_mm_fp16_acc = defaults.tq6_qa_mm_fp16_acc;
  rest.tq6_qa_mm_nr1_16_fp16_acc = defaults.tq6_qa_mm_nr1_16_fp16_acc;
  rest.fused_audio_header_prefill = defaults.fused_audio_header_prefill;
  EXPECT_TRUE(rest == defaults);

  // rollback_tokens becomes rewind and commit_token_count becomes revisable_tail. Zero means not
  // set and gives 16, so {5, 12} arrives as 5 and 12 while {0, 7} gives 16 and 7. A threshold of
  // zero, below zero or NaN gives 0.5.
  struct Case {
    zov_services::SessionConfig opts;
    std::uint64_t rewind;
    std::uint64_t revisable_tail;
    float vad;
  };
  // NaN compares false with every number, so a plain test for values at or below zero would let it
  // through to the engine.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {{"", 0.0f, 0.0f, 0, 0}, 16, 16, 0.5f},
      {{"de", 2.0f, 0.0f, 5, 12}, 5, 12, 0.5f},
      {{"", 0.0f, -1.0f, 0, 7}, 16, 7, 0.5f},
      {{"", 0.0f, nan, 3, 0}, 3, 16, 0.5f},
      {{"", 0.0f, 0.7f, 0, 0}, 16, 16, 0.7f},
      {{"", 0.0f, 0.0f, 4294967295u, 0}, 4294967295u, 16, 0.5f},
  };
  // The largest 32-bit count in the last row must reach the 64-bit engine field unchanged.
  for (const auto& k : cases) {
    const auto e = ss::engine_session_config(k.opts);
    EXPECT_EQ(e.rewind, k.rewind);
    EXPECT_EQ(e.revisable_tail, k.revisable_tail);
    EXPECT_EQ(e.vad_threshold, std::optional<float>(k.vad));
    EXPECT_EQ(e.language, k.opts.language);
  }
}

TEST(StreamingSession, DrainEvents) {
  Event::TranscriptRevision revision{"Hello wor", 1, 480, 1, 2};
  // Draining keeps two things apart: the committed text, which carries over between calls, and the
  // snapshot to report. A commit appends to the text and reports it, statistics report their own
  // text and leave the committed one alone, and a revision does neither. The last snapshot wins:
  // "Hello" is committed in the first row, but "Hello wor" is reported.
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::string text_before;
    // Empty when no event gave a text to report, which is a success and not an error.
    std::optional<std::string> snapshot;
    std::string text_after;
    // Finished replaces both texts and ends the drain, so the commit queued behind it is still
    // there: 1 left.
    std::size_t left;  // events not read
  };
  const Case cases[] = {
      {"commit, revision, statistics", {commit_event("Hello"), Event{revision}, pulse_event("Hello wor")}, "",
       "Hello wor", "Hello", 0},
      {"revisions alone", {Event{revision}, Event{revision}}, "old", std::nullopt, "old", 0},
      {"no event", {}, "old", std::nullopt, "old", 0},
      {"statistics, then a commit", {pulse_event("a b"), commit_event(" b")}, "a", "a b", "a b", 0},
      {"replace", {Event{Event::CommitReplace{"whole", 2}}}, "old", "whole", "whole", 0},
      {"Finished stops the drain", {commit_event("a"), finished_event("final"), commit_event("zzz")}, "", "final",
       "final", 1},
  };
  for (const auto& c : cases) {
    FakeSession session;
    session.events.assign(c.events.begin(), c.events.end());
    std::string text = c.text_before;
    auto snapshot = ss::drain_events(session, text);
    // The outer layer tells success from failure and must be checked before the inner optional is
    // read.
    ASSERT_TRUE(snapshot.has_value()) << c.name;
    EXPECT_EQ(*snapshot, c.snapshot) << c.name;
    EXPECT_EQ(text, c.text_after) << c.name;
    EXPECT_EQ(session.events.size(), c.left) << c.name;
  }
  // A failing next_event: the whole cause chain, and the text keeps what the events before made.
  FakeSession failing;
  failing.events.push_back(commit_event("a"));
  // The error comes once the queued commit has been read. Contexts are added from the inside out,
  // so the last one added, "pulse 3", stands first in the message.
  failing.next_event_error = Exception("no audio frames").context("audio metal encoder").context("pulse 3");
  std::string text;
  auto r = ss::drain_events(failing, text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), zov_services::ZovError::transcription_error(
                           "Vorel next_event: pulse 3: audio metal encoder: no audio frames"));
  // The commit before the failure is kept, so a caller does not lose text that was already
  // committed.
  EXPECT_EQ(text, "a");
}

TEST(StreamingSession, LogPreviews) {
  // Exactly the preview limit, so one more character must be cut.
  const std::string eighty(80, 'a');
  // The limit counts code points, not bytes. 79 letters and a two-byte character take 81 bytes and
  // are still kept whole, while the emoji after them is the 81st character and goes. In the next
  // row 80 bytes hold only 78 characters, so nothing is cut.
  struct Case {
    std::string text;
    std::string preview;
  };
  const Case cases[] = {
      {"", "\"\""},
      {eighty + "b", "\"" + eighty + "\""},
      // 79 ASCII then a two-byte and a four-byte character: the cut falls between them.
      {std::string(79, 'a') + "\u00e9\U0001F600", "\"" + std::string(79, 'a') + "\u00e9\""},
      {std::string(80, 'x').replace(0, 3, "\u4e2d"), "\"\u4e2d" + std::string(77, 'x') + "\""},
      // Control characters, C0 and C1, never reach a log line.
      {"line\nbreak\x1b[2J\u009b", "\"line\\nbreak\\u{1b}[2J\\u{9b}\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_preview(c.text), c.preview) << c.text;
  // Two characters of three bytes each: the cut falls after byte 6, not inside a character.
  EXPECT_EQ(first_code_points("\u4e2d\u6587\U0001F600", 2), "\u4e2d\u6587");
  EXPECT_EQ(escaped_plain("session-1"), "session-1");
  // Escapes like the quoted preview, inner quotes included, but puts no quotes around the result.
  EXPECT_EQ(escaped_plain("x\r\ny\"z"), "x\\r\\ny\\\"z");
}

}  // namespace
}  // namespace zov_ffi::test
