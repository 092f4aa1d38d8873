// Session creation from the engine service's configuration: the creation arithmetic as tables (the
// service dimensions, the refresh cap less the header, the refusals of unusable products, overflows
// and positions past 32 bits); on the layer-sized model the validation messages in order with the
// switches applied before them, pulse lengths and context windows, the service session's fields,
// the merge, decimation, lookahead and recompute logs, and the prompt prefix in the session's cache
// equal to one written by hand, nothing past it valid.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vorel-core/src/log.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/session/fixcap.h"
#include "vorel-metal/src/session/metal_session.h"
#include "vorel-metal/src/session/session_dimensions.h"
#include "vorel-metal/tests/session_model_support.h"
#include "vorel-metal/tests/session_support.h"

namespace vorel_metal::session {
namespace {

using model::tq1s_metal::test::LineSink;
using model::tq1s_metal::test::ok;
using test::service_config;
using test::session_model;
using vorel_config::SessionConfig;
namespace features = model::tq1s_metal::features;

// Divided by a small factor, kMax still fits its field but overflows once multiplied: kMax / 1000
// seconds times 16000 samples wraps 64 bits, so a refusal shows that the product is checked and
// not just the input.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Maps success to an empty string, so one comparison checks both the outcome and the exact
// message. It takes the result by reference, which leaves the session in place for a caller that
// goes on to inspect it.
std::string error_of(const Result<std::unique_ptr<MetalSession>>& r) { return r ? "" : r.error().what(); }

// The three knobs are tried in the order tokens, seconds, fraction. A case with an empty error and
// no wanted value means success without a limit, which differs from a limit of 0: zero seconds
// gives no limit, while a fraction of -1 clamps to a limit of 0.
TEST(SessionCreationTables, DecoderAudioLimit) {
  struct Case {
    std::optional<std::uint64_t> tokens, seconds;
    std::optional<float> fraction;
    std::uint64_t window_tokens;
    std::optional<DecoderAudioLimit> want;
    // Empty for the cases that must succeed; the loop picks its branch by this field, so a refusal
    // needs its full message here.
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, 104, std::nullopt, ""},
      {90, 3, 0.5f, 104, DecoderAudioLimit{90, true}, ""},  // first match wins
      {std::nullopt, 3, 0.5f, 104, DecoderAudioLimit{52, false}, ""},
      {std::nullopt, std::nullopt, 0.3f, 10, DecoderAudioLimit{3, false}, ""},
      {std::nullopt, std::nullopt, -1.0f, 104, DecoderAudioLimit{0, false}, ""},
      {std::nullopt, std::nullopt, 0.5f, 0, DecoderAudioLimit{0, false}, ""},
      {std::nullopt, 3, std::nullopt, 104, DecoderAudioLimit{39, false}, ""},  // ceil(3 x 104 x 16000 / 128000)
      {std::nullopt, 0, std::nullopt, 104, std::nullopt, ""},
      {std::nullopt, std::nullopt, kInf, 104, std::nullopt,
       "decoder_audio_window_fraction gives an out-of-range count: inf"},
      {std::nullopt, std::nullopt, 1e30f, 104, std::nullopt,
       "decoder_audio_window_fraction gives an out-of-range count: 1.04e+32"},
      {std::nullopt, kMax / 1000, std::nullopt, 104, std::nullopt,
       fmt::format("decoder_audio_seconds {} gives an out-of-range count", kMax / 1000)},
  };
  for (const Case& c : cases) {
    SessionConfig config;
    config.decoder_audio_tokens = c.tokens;
    config.decoder_audio_seconds = c.seconds;
    config.decoder_audio_window_fraction = c.fraction;
    // 128000 samples is one window of 800 frames at 160 samples, or 8 s. At 104 tokens a window
    // that is 13 tokens a second, hence 39 for 3 s.
    const auto r = decoder_audio_limit(config, c.window_tokens, 128000);
    if (c.error.empty()) {
      EXPECT_EQ(ok(r), c.want) << c.window_tokens;
    } else {
      // The assertion leaves the test here on an unexpected success, because the next line reads
      // the error, which a successful result does not have.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().what(), c.error);
    }
  }
  // Frames turn into tokens as frames x 13 / 100, rounded up: 256 x 13 / 100 = 33.28 gives 34. An
  // absent knob gives 0. For kMax the product sticks at kMax instead of wrapping, so the result is
  // the ceiling of kMax / 100.
  EXPECT_EQ(lookahead_tokens(std::nullopt, 100, 13), 0u);
  EXPECT_EQ(lookahead_tokens(256, 100, 13), 34u);
  EXPECT_EQ(lookahead_tokens(kMax, 100, 13), kMax / 100 + 1);  // the product saturates
}

TEST(SessionCreationTables, CacheDimensions) {
  // The service session: window 800 frames of 104 rows, 480 ms pulses, 16 revisable, 8 appended.
  const SessionConfig service = service_config();
  // L is the prompt length and P the row where its audio span starts, so the header that follows
  // the audio has L - P = 6 rows. The 128000 samples over 7680 per pulse give 16.67, rounded up to
  // 17 pulses.
  constexpr std::uint64_t L = 9, P = 3, kSamples = 800 * 160;
  const CacheDimensions d = ok(cache_dimensions(service, 104, kSamples, 7680, std::nullopt, L, P));
  EXPECT_EQ(d.audio_token_capacity, 104u);
  EXPECT_EQ(d.audio_capacity_pulses, 17u);
  // The sum is 9 + 104 + 16 + 136 + 64 = 329 rows. The refusal cases below reuse these terms, so a
  // change to one of them moves their messages too.
  EXPECT_EQ(d.fixcap_capacity, L + 104 + 16 + 17 * 8 + 64);
  EXPECT_EQ(d.audio_region_end, P + 104);
  // The rows lie in the order prefix, audio, header, text: audio fills 3 to 107, the header 107 to
  // 113, and text starts at 113. Ranges are half open, so each end is the next start.
  EXPECT_EQ(d.steady_header_range, (VisibleRange{P + 104, L + 104}));
  EXPECT_EQ(d.steady_text_start, L + 104);
  EXPECT_EQ(d.audio_refresh_cap, std::nullopt);
  EXPECT_EQ(d.reserve_rows, 104 + L - P);

  // The limit from decoder_audio_tokens counts the header; the others do not.
  EXPECT_EQ(ok(cache_dimensions(service, 104, kSamples, 7680, DecoderAudioLimit{50, true}, L, P)).audio_refresh_cap, 44u);
  // With the header counted, a limit of 50 leaves 50 - 6 = 44 audio rows. A limit of 4 is smaller
  // than the header itself and must stop at 0; a plain unsigned subtraction would wrap to a huge
  // cap.
  EXPECT_EQ(ok(cache_dimensions(service, 104, kSamples, 7680, DecoderAudioLimit{4, true}, L, P)).audio_refresh_cap, 0u);
  // A cap shrinks the reserve as well: 50 audio rows plus the 6 header rows make 56, against 110
  // when the whole window may be refreshed.
  const CacheDimensions capped = ok(cache_dimensions(service, 104, kSamples, 7680, DecoderAudioLimit{50, false}, L, P));
  EXPECT_EQ(capped.audio_refresh_cap, 50u);
  EXPECT_EQ(capped.reserve_rows, 50 + L - P);
  // round() takes halves away from zero; the pulses are a ceiling in f32.
  SessionConfig half = service;
  // One token a window makes the half visible: 2.5 x 1 rounds to 3, where rounding halves to even
  // would give 2. The pulses come to 2.5 x 128000 / 7680 = 41.67, so 42.
  half.decoder_audio_context_encoder_windows = 2.5f;
  EXPECT_EQ(ok(cache_dimensions(half, 1, kSamples, 7680, std::nullopt, L, P)).audio_token_capacity, 3u);
  EXPECT_EQ(ok(cache_dimensions(half, 1, kSamples, 7680, std::nullopt, L, P)).audio_capacity_pulses, 42u);

  // Each edit spoils one field of a fresh copy of the service configuration. A window count of
  // 3e38 is itself finite but becomes inf once multiplied by 104 in f32, which is why its message
  // says inf. The 32-bit case adds 329 - 16 = 313 to the new tail. The rewind cases leave the
  // capacity at 329, so they get past that check and reach the one on decoder pass rows, 8 +
  // rewind + 1.
  struct Refusal {
    const char* name;
    void (*edit)(SessionConfig&);
    std::string message;
  };
  const Refusal refusals[] = {
      {"inf windows", [](SessionConfig& c) { c.decoder_audio_context_encoder_windows = kInf; },
       "decoder_audio_context_encoder_windows gives an out-of-range count: inf"},
      {"huge windows", [](SessionConfig& c) { c.decoder_audio_context_encoder_windows = 3e38f; },
       "decoder_audio_context_encoder_windows gives an out-of-range count: inf"},
      {"tail overflow", [](SessionConfig& c) { c.revisable_tail = kMax - 100; },
       fmt::format("fixcap_capacity overflows: prompt 9 + audio tokens 104 + revisable_tail {} + 17 pulses x "
                   "stream_max_append_text_tokens_per_pulse 8 + 64",
                   kMax - 100)},
      {"append overflow", [](SessionConfig& c) { c.stream_max_append_text_tokens_per_pulse = kMax / 2; },
       fmt::format("fixcap_capacity overflows: prompt 9 + audio tokens 104 + revisable_tail 16 + 17 pulses x "
                   "stream_max_append_text_tokens_per_pulse {} + 64",
                   kMax / 2)},
      {"past 32 bits", [](SessionConfig& c) { c.revisable_tail = std::uint64_t{1} << 32; },
       fmt::format("fixcap_capacity {} exceeds the 32-bit cache position limit", (std::uint64_t{1} << 32) + 313)},
      {"rows overflow", [](SessionConfig& c) { c.rewind = kMax; },
       fmt::format("decoder pass rows overflow: stream_max_append_text_tokens_per_pulse 8 + rewind {} + 1", kMax)},
      {"rows past 32 bits", [](SessionConfig& c) { c.rewind = std::uint64_t{1} << 33; },
       fmt::format("decoder pass rows {} exceed the 32-bit cache position limit", (std::uint64_t{1} << 33) + 9)},
  };
  for (const Refusal& r : refusals) {
    SessionConfig c = service;
    r.edit(c);
    const auto got = cache_dimensions(c, 104, kSamples, 7680, std::nullopt, L, P);
    ASSERT_FALSE(got.has_value()) << r.name;
    EXPECT_EQ(got.error().what(), r.message) << r.name;
  }
}

// Every validation in order: each case breaks one rule and those after it, and gets its own
// message; the switches of the configuration are applied although creation fails.
TEST(SessionCreation, ValidationMessagesInOrder) {
  // Most edits break a later rule along with their own, so swapping two checks in creation would
  // surface the wrong message. Keep that overlap when adding a rule, or its place in the order is
  // not tested.
  struct Case {
    void (*edit)(SessionConfig&);
    std::string message;
  };
  const Case cases[] = {
      {[](SessionConfig& c) {
         // Both fields are bad, and the normalization name must be the one reported.
         c.mel_normalization = "loudest";
         c.decoder_audio_context_encoder_windows = 0.0f;
       },
       "mel_normalization=\"loudest\": expected global-max or floating-average"},
      {[](SessionConfig& c) {
         // NaN compares false with everything, so a check written as "refuse when <= 0" would let
         // it through; the rule has to be that the value is > 0.
         c.decoder_audio_context_encoder_windows = std::nanf("");
         c.scheduler_pulse_ms = 0;
       },
       "decoder_audio_context_encoder_windows must be > 0 (got nan)"},
      {[](SessionConfig& c) { c.decoder_audio_context_encoder_windows = -1.0f; },
       "decoder_audio_context_encoder_windows must be > 0 (got -1)"},
      {[](SessionConfig& c) {
         // Neither the disabled cache nor the two windows is an error alone; only the pair is
         // refused. The zero append limit shows that this pair is checked before the append rule.
         c.audio_encoder_kv_cache_enabled = vorel_config::TriState::of(false);
         c.decoder_audio_context_encoder_windows = 2.0f;
         c.stream_max_append_text_tokens_per_pulse = 0;
       },
       "decoder_audio_context_encoder_windows > 1 requires audio_encoder_kv_cache_enabled=true; uncached audio "
       "encoder output is only valid for a single decoder audio window"},
      {[](SessionConfig& c) {
         c.stream_max_append_text_tokens_per_pulse = 0;
         c.resume_replay_tokens = 0;
       },
       "stream_max_append_text_tokens_per_pulse must be > 0"},
      {[](SessionConfig& c) {
         c.resume_replay_tokens = 0;
         c.scheduler_pulse_ms = 0;
       },
       "resume_replay_tokens must be > 0"},
      {[](SessionConfig& c) {
         c.scheduler_pulse_ms = 0;
         c.scheduler_lag_adaptive_max_pulses = 0;
       },
       "scheduler_pulse_ms must be > 0"},
      {[](SessionConfig& c) { c.scheduler_lag_adaptive_max_pulses = 0; },
       "scheduler_lag_adaptive_max_pulses must be > 0"},
      {[](SessionConfig& c) { c.audio_encoder_window_mel_frames = 0; }, "audio_encoder_window_mel_frames must be > 0"},
      {[](SessionConfig& c) { c.audio_encoder_kv_cache_capacity_mel_frames = 799; },
       "audio_encoder_kv_cache_capacity_mel_frames (799) must be >= audio_encoder_window_mel_frames (800)"},
      {[](SessionConfig& c) { c.scheduler_pulse_ms = kMax / 1000; },
       fmt::format("scheduler_pulse_ms {} is too large", kMax / 1000)},
      {[](SessionConfig& c) { c.audio_encoder_window_mel_frames = kMax / 100; },
       fmt::format("audio_encoder_window_mel_frames {} is too large", kMax / 100)},
      {[](SessionConfig& c) { c.decoder_audio_context_encoder_windows = kInf; },
       "decoder_audio_context_encoder_windows gives an out-of-range count: inf"},
      // The defaults ask for eight windows without the encoder cache.
      {[](SessionConfig& c) { c = SessionConfig::defaults(); },
       "decoder_audio_context_encoder_windows > 1 requires audio_encoder_kv_cache_enabled=true; uncached audio "
       "encoder output is only valid for a single decoder audio window"},
  };
  for (const Case& c : cases) {
    SessionConfig config = service_config();
    // The edit must come before the two switches are set, because the last case replaces the whole
    // record with the defaults and would wipe them out.
    c.edit(config);
    config.bf16_truncate_hidden_enabled = vorel_config::TriState::of(true);
    config.tq6_qa_dispatch_trace = vorel_config::TriState::of(true);
    // The previous round leaves both switches at 1, so without this reset a creation that applied
    // nothing would still pass. The dispatch trace field set above is what is expected to raise
    // AUDIO_ENCODER_LAYER_TRACE.
    features::BF16_TRUNCATE_HIDDEN_ENABLED.store(0);
    features::AUDIO_ENCODER_LAYER_TRACE.store(0);
    EXPECT_EQ(error_of(MetalSession::create(session_model(), config)), c.message);
    // The normalization name is resolved before the switches are applied, so that failure alone
    // leaves them at 0. The other refusals come afterwards and find them at 1.
    const bool normalisation_failed = c.message.starts_with("mel_normalization");
    EXPECT_EQ(features::BF16_TRUNCATE_HIDDEN_ENABLED.load(), normalisation_failed ? 0 : 1) << c.message;
    EXPECT_EQ(features::AUDIO_ENCODER_LAYER_TRACE.load(), normalisation_failed ? 0 : 1) << c.message;
  }
  // The switches belong to the process, not to a session, so they are put back for the tests that
  // run after this one.
  features::BF16_TRUNCATE_HIDDEN_ENABLED.store(0);
  features::AUDIO_ENCODER_LAYER_TRACE.store(0);
  features::TQ6_QA_DISPATCH_TRACE.store(0);
}

TEST(SessionCreation, ServiceSession) {
  const std::unique_ptr<MetalSession> s = ok(MetalSession::create(session_model(), service_config()));
  // Renders the prompt with an empty language, as the session is expected to, so that L and P come
  // from the real tokenized prompt. The formulas below are those of the dimension table with its 9
  // and 3 replaced.
  const vorel_core::RenderedPrompt prompt = ok(session_model()->prompt_builder.render("", "", 0));
  const std::uint64_t L = prompt.ids.size(), P = prompt.audio_span_start;
  EXPECT_EQ(s->sample_rate(), 16000u);
  EXPECT_EQ(s->input.pulse_samples, 7680u);
  EXPECT_EQ(s->encoder_window_samples, 800u * 160);
  EXPECT_EQ(s->encoder_window_tokens, 104u);
  EXPECT_EQ(s->audio_token_capacity, 104u);
  EXPECT_EQ(s->audio_capacity_pulses, 17u);
  EXPECT_EQ(s->fixcap_capacity, L + 104 + 16 + 17 * 8 + 64);
  EXPECT_EQ(s->prefix_len, P);
  EXPECT_EQ(s->audio_region_start, P);
  EXPECT_EQ(s->audio_region_end, P + 104);
  EXPECT_EQ(s->steady_header_range, (VisibleRange{P + 104, L + 104}));
  EXPECT_EQ(s->steady_text_start, L + 104);
  // The header is kept as token ids, everything from the audio start to the prompt's end, since at
  // creation only the prefix before it is in the cache.
  EXPECT_EQ(s->header_tokens, std::vector<std::uint32_t>(prompt.ids.begin() + P, prompt.ids.end()));
  EXPECT_EQ(s->audio_refresh_cap, std::nullopt);
  EXPECT_EQ(s->lookahead_mel_frames, 256u);
  EXPECT_EQ(s->audio_lookahead_tokens, 34u);
  EXPECT_EQ(s->recompute_tail_tokens, 0u);
  EXPECT_TRUE(s->audio_encoder_cache_active);
  EXPECT_EQ(s->audio_encoder->n_window_infer(), 800u);
  EXPECT_TRUE(s->voice_detector.has_value());
  EXPECT_TRUE(s->fused_audio_header_prefill);
  EXPECT_FALSE(s->audio_prefill_via_f32);
  EXPECT_FALSE(s->pulse_debug_briefs);
  EXPECT_EQ(s->trace, nullptr);
  EXPECT_EQ(s->chrome, nullptr);
  EXPECT_EQ(s->audio_pulses_present, 0u);
  EXPECT_FALSE(s->fixcap_layout.has_value());
  // Each valid length stops at P: neither audio nor header rows count as present before the first
  // pulse.
  for (const std::uint64_t len : s->kv_cache.valid_lens) EXPECT_EQ(len, P);
  // Exactly one pulse of samples, 480 ms at 16 per ms, becomes one available pulse. Silence counts
  // like speech, and nothing is decoded here.
  ok(s->push_pcm(std::vector<float>(7680, 0.0f)));
  EXPECT_EQ(s->input.pulses_available, 1u);
}

// The pulse count is the context in samples over the pulse length, rounded up: 128000 / 16 = 8000,
// 128000 / 16000 = 8, and for two windows 256000 / 7680 = 33.3, so 34. Turning the encoder cache
// off is accepted with one window and refused with two.
TEST(SessionCreation, PulseLengthsAndContextWindows) {
  struct Case {
    std::uint64_t pulse_ms;
    float windows;
    bool cache;
    std::string error;
    std::uint64_t pulse_samples, pulses;
  };
  const Case cases[] = {
      {1, 1.0f, true, "", 16, 8000},
      {1000, 1.0f, true, "", 16000, 8},
      {480, 2.0f, false,
       "decoder_audio_context_encoder_windows > 1 requires audio_encoder_kv_cache_enabled=true; uncached audio "
       "encoder output is only valid for a single decoder audio window",
       0, 0},
      {480, 1.0f, false, "", 7680, 17},
      {480, 2.0f, true, "", 7680, 34},
  };
  for (const Case& c : cases) {
    SessionConfig config = service_config();
    config.scheduler_pulse_ms = c.pulse_ms;
    config.decoder_audio_context_encoder_windows = c.windows;
    config.audio_encoder_kv_cache_enabled = vorel_config::TriState::of(c.cache);
    auto r = MetalSession::create(session_model(), config);
    EXPECT_EQ(error_of(r), c.error);
    // A refused case has no session to look at, and its zero counts are placeholders.
    if (!r) continue;
    EXPECT_EQ((*r)->input.pulse_samples, c.pulse_samples) << c.pulse_ms;
    EXPECT_EQ((*r)->audio_capacity_pulses, c.pulses) << c.pulse_ms;
    EXPECT_EQ((*r)->audio_token_capacity, static_cast<std::uint64_t>(104 * c.windows));
    EXPECT_EQ((*r)->audio_encoder_cache_active, c.cache);
  }
}

TEST(SessionCreation, ResolutionLogs) {
  struct Case {
    const char* name;
    void (*edit)(SessionConfig&);
    // The full list is compared, so an empty one asserts silence: lookahead knobs that agree at
    // 256 log nothing, while 100 against 256 warns.
    std::vector<std::string> lines;  // of target vorel_metal::session, in order
    std::optional<std::uint64_t> stride;
    std::optional<float> threshold;
  };
  const Case cases[] = {
      {"none", [](SessionConfig&) {}, {}, std::nullopt, std::nullopt},
      {"merge", [](SessionConfig& c) { c.temporal_merge_threshold = 0.9f; },
       {"info|temporal_merge_threshold active — adjacent audio tokens with cosine similarity >= threshold will be "
        "averaged into a single token. threshold=0.9"},
       std::nullopt, 0.9f},
      {"merge out of range", [](SessionConfig& c) { c.temporal_merge_threshold = 1.5f; },
       {"warning|temporal_merge_threshold out of range [-1, 1]; ignoring threshold=1.5"}, std::nullopt, std::nullopt},
      {"decimation first",
       [](SessionConfig& c) {
         // The merge threshold is out of range, yet no warning about it is expected: an active
         // decimation stride settles the matter before the threshold is looked at.
         c.temporal_merge_threshold = 1.5f;
         c.debug_audio_token_decimate_stride = 2;
       },
       {"warning|debug_audio_token_decimate_stride active — audio tokens will be uniformly decimated; WER will "
        "degrade. Diagnostic only. stride=2"},
       2, std::nullopt},
      {"stride 1 is no decimation", [](SessionConfig& c) { c.debug_audio_token_decimate_stride = 1; }, {}, std::nullopt,
       std::nullopt},
      {"equal lookahead knobs", [](SessionConfig& c) { c.audio_encoder_lookahead_mel_frames = 256; }, {}, std::nullopt,
       std::nullopt},
      {"both lookahead knobs", [](SessionConfig& c) { c.audio_encoder_lookahead_mel_frames = 100; },
       {"warning|both new and legacy audio encoder lookahead knobs are set; using the new name "
        "audio_encoder_lookahead_mel_frames=100 audio_encoder_kv_overlap_mel_frames=256"},
       std::nullopt, std::nullopt},
      {"both recompute knobs",
       [](SessionConfig& c) {
         c.audio_encoder_cache_recompute_tail_tokens = 4;
         c.audio_encoder_kv_extra_recompute_audio_tokens = 2;
       },
       {"warning|both new and legacy audio encoder cache recompute knobs are set; using the new name "
        "audio_encoder_cache_recompute_tail_tokens=4 audio_encoder_kv_extra_recompute_audio_tokens=2"},
       std::nullopt, std::nullopt},
      {"commit gate log", [](SessionConfig& c) { c.commit_gate_log = true; },
       {"error|[commit_gate] enabled: confidence_threshold=Some(80000000), max_age_ms=Some(4000000000)"}, std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SessionConfig config = service_config();
    c.edit(config);
    // The sink is attached only around creation, so lines from building the configuration or from
    // other tests stay out of it.
    auto sink = std::make_shared<LineSink>();
    vorel_core::log::add_sink(sink);
    const std::unique_ptr<MetalSession> s = ok(MetalSession::create(session_model(), config));
    vorel_core::log::remove_sink(sink);
    std::vector<std::string> lines;
    for (const std::string& l : sink->lines()) {
      // Lines of other targets are dropped and the target is cut off, leaving "level|message" to
      // match the table.
      if (l.starts_with("vorel_metal::session|")) lines.push_back(l.substr(std::string("vorel_metal::session|").size()));
    }
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(s->decimate_stride, c.stride) << c.name;
    EXPECT_EQ(s->temporal_merge_threshold_active, c.threshold) << c.name;
  }
}

// After creation the cache holds exactly the prefix: its K/V bytes equal a prefix written by hand
// into a fresh cache, nothing past it is valid, and a header pass over either gives the same logits.
TEST(SessionCreation, PrefixInTheCache) {
  SessionConfig config = service_config();
  // A named language lengthens the header, so this covers a prompt other than the one in the
  // service session test. The assertion on the header size below guards against a language that is
  // silently ignored.
  config.language = "English";
  config.vad_threshold.reset();
  const std::unique_ptr<MetalSession> s = ok(MetalSession::create(session_model(), config));
  EXPECT_FALSE(s->voice_detector.has_value());
  const text::TextModel& m = session_model()->text_model;
  const vorel_core::RenderedPrompt prompt = ok(session_model()->prompt_builder.render("English", "", 0));
  const std::uint64_t P = s->prefix_len;
  ASSERT_EQ(P, prompt.audio_span_start);
  ASSERT_GT(s->header_tokens.size(), ok(session_model()->prompt_builder.render("", "", 0)).ids.size() - P);

  // The same capacity as the session's cache keeps the two comparable row by row.
  text::StreamingKvCache by_hand = test::new_cache(m, s->fixcap_capacity);
  ok(m.prefill_token_ids_virtual_rope_cache_metal_only(
      config, std::vector<std::int32_t>(prompt.ids.begin(), prompt.ids.begin() + P), 0, P, by_hand));
  EXPECT_EQ(s->kv_cache.valid_lens, by_hand.valid_lens);
  EXPECT_EQ(test::kv_bytes(s->kv_cache, 0, P), test::kv_bytes(by_hand, 0, P));
  // The snapshot over everything from P to the end comes back empty, which is how the cache
  // reports that no row there is valid.
  EXPECT_FALSE(ok(s->kv_cache.raw_region_snapshot(P, s->fixcap_capacity)).has_value());

  const std::uint64_t H = s->header_tokens.size();
  // With no audio in between, the header sits directly after the prefix, and both ranges are
  // visible to it. Row H - 1 is the last header token, whose logits depend on the prefix through
  // attention.
  const std::vector<VisibleRange> ranges{{0, P}, {P, P + H}};
  const auto header_row = [&](text::StreamingKvCache& cache) {
    return ok(ok(masked_token_pass(config, m, cache, s->header_tokens, P, ranges, H - 1)).single_row_values());
  };
  // The comparison is exact, without a tolerance. It comes last because the pass works on the
  // caches in place, and the checks above need them as creation left them.
  EXPECT_TRUE(header_row(s->kv_cache) == header_row(by_hand));
}

}  // namespace
}  // namespace vorel_metal::session
