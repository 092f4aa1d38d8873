/*
 * Builds a session in one go, from a raw configuration to a cache that already holds the prompt
 * prefix. `create` applies the process switches, validates, forks and warms up the encoder, sizes
 * the cache, runs the prefix and opens the trace sinks. The order carries data: the warm-up encode
 * yields the token count of one window, the audio limit and cache dimensions are computed from it,
 * and those dimensions size the buffers the prefix pass writes to. A failing step returns its
 * error and drops the partly built session.
 */
#include "vorel-metal/src/session/metal_session.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "vorel-config/src/session_types.h"
#include "vorel-core/src/log.h"
#include "vorel-core/src/panic.h"
#include "vorel-metal/src/checked.h"
#include "vorel-metal/src/model/tq1s_metal/capture.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"
#include "vorel-metal/src/session/finalize_drain.h"
#include "vorel-metal/src/session/session_dimensions.h"

namespace vorel_metal::session {

using vorel_core::fail;
namespace features = model::tq1s_metal::features;
namespace runtime = model::tq1s_metal::runtime;

namespace {

constexpr const char* kTarget = "vorel_metal::session";

std::string optional_text(const auto& v) { return v ? fmt::format("Some({})", *v) : std::string("None"); }

// Every validation of the configuration, in order.
Result<void> validate(const vorel_config::SessionConfig& c) {
  const float windows = c.decoder_audio_context_encoder_windows;
  // Written as a negation so that NaN, for which every ordered comparison is false, is refused
  // too.
  if (!(windows > 0.0f)) return fail(fmt::format("decoder_audio_context_encoder_windows must be > 0 (got {})", windows));
  // A value of exactly 1 is still a single window and passes without the encoder cache.
  if (windows > 1.0f && !c.audio_encoder_kv_cache_enabled.low_bit()) {
    return fail(
        "decoder_audio_context_encoder_windows > 1 requires audio_encoder_kv_cache_enabled=true; uncached audio "
        "encoder output is only valid for a single decoder audio window");
  }
  if (c.stream_max_append_text_tokens_per_pulse == 0) return fail("stream_max_append_text_tokens_per_pulse must be > 0");
  if (c.resume_replay_tokens == 0) return fail("resume_replay_tokens must be > 0");
  if (c.scheduler_pulse_ms == 0) return fail("scheduler_pulse_ms must be > 0");
  if (c.scheduler_lag_adaptive_max_pulses == 0) return fail("scheduler_lag_adaptive_max_pulses must be > 0");
  return {};
}

// The lookahead in mel frames: the new setting, else the legacy one.
std::optional<std::uint64_t> resolved_lookahead(const vorel_config::SessionConfig& c) {
  // The warning appears only when both settings are present and differ; equal values pass
  // silently.
  if (c.audio_encoder_lookahead_mel_frames) {
    if (c.audio_encoder_kv_overlap_mel_frames && *c.audio_encoder_kv_overlap_mel_frames != *c.audio_encoder_lookahead_mel_frames) {
      vorel_core::log::get(kTarget)->warn(
          "both new and legacy audio encoder lookahead knobs are set; using the new name "
          "audio_encoder_lookahead_mel_frames={} audio_encoder_kv_overlap_mel_frames={}",
          *c.audio_encoder_lookahead_mel_frames, *c.audio_encoder_kv_overlap_mel_frames);
    }
    return c.audio_encoder_lookahead_mel_frames;
  }
  return c.audio_encoder_kv_overlap_mel_frames;
}

// Decimation wins over the temporal merge; an out-of-range threshold is logged and ignored.
void resolve_token_merging(const vorel_config::SessionConfig& c, std::optional<std::uint64_t>& stride,
                           std::optional<float>& threshold) {
  const auto logger = vorel_core::log::get(kTarget);
  // Strides 0 and 1 count as off, and the temporal merge is then considered instead.
  if (c.debug_audio_token_decimate_stride && *c.debug_audio_token_decimate_stride > 1) {
    logger->warn(
        "debug_audio_token_decimate_stride active — audio tokens will be uniformly decimated; WER will degrade. "
        "Diagnostic only. stride={}",
        *c.debug_audio_token_decimate_stride);
    stride = c.debug_audio_token_decimate_stride;
    // Returning here leaves the threshold unset, so decimation and merging are not active
    // together.
    return;
  }
  if (!c.temporal_merge_threshold) return;
  const float t = *c.temporal_merge_threshold;
  // The negated test also turns away NaN. The bounds are those of a cosine similarity, so -1 and 1
  // themselves are accepted.
  if (!(t >= -1.0f && t <= 1.0f)) {
    logger->warn("temporal_merge_threshold out of range [-1, 1]; ignoring threshold={}", t);
    return;
  }
  logger->info(
      "temporal_merge_threshold active — adjacent audio tokens with cosine similarity >= threshold will be averaged "
      "into a single token. threshold={}",
      t);
  threshold = t;
}

}  // namespace

// `input` reads the member `config`, and `kv_cache` reads the member `model`, since the parameters
// have been moved from by then. Members are initialised in declaration order, so `config` must be
// declared before `input` and `model` before `kv_cache`. The cache gets one layer for each decoder
// layer.
MetalSession::MetalSession(vorel_config::SessionConfig config_in, std::shared_ptr<const Model> model_in,
                           std::uint64_t pulse_samples, LogMelNormalization normalization)
    : finalize_drain(session_finalize_drain),
      config(std::move(config_in)),
      model(std::move(model_in)),
      input(pulse_samples, config.realtime_feeder_capacity),
      mel_normalization(normalization),
      kv_cache(model->text_model.decoder.layers.size()) {}

Result<std::unique_ptr<MetalSession>> MetalSession::create(std::shared_ptr<const Model> model,
                                                           vorel_config::SessionConfig config) {
  // Resolved before the switches are touched, so a normalization error leaves them as they were.
  const LogMelNormalization normalization =
      ZOV_TRY(vorel_config::session_types::session_config_log_mel_normalization(config));
  // Flavours, the logged handoff and truncation switches, the audio-KV and strict groups, the two
  // overlap switches, the capture settings, the tri-state switches and the two audio trace switches:
  // all before validation, so a refused configuration still leaves them applied.
  features::set_session_runtime_switches(
      config, [](const vorel_config::SessionConfig& c) { runtime::set_metal_capture_runtime_config(c); });
  ZOV_TRY(validate(config));
  if (config.commit_gate_log && (config.confidence_threshold || config.max_age_ms)) {
    vorel_core::log::get(kTarget)->error("[commit_gate] enabled: confidence_threshold={}, max_age_ms={}",
                                         optional_text(config.confidence_threshold), optional_text(config.max_age_ms));
  }
  // Multiplied before dividing, because dividing first would turn a pulse shorter than 1000 ms
  // into 0. The product is checked since the configured value has no upper bound of its own.
  const std::uint64_t pulse_samples =
      ZOV_TRY(checked_mul(config.scheduler_pulse_ms, kSampleRate,
                          fmt::format("scheduler_pulse_ms {} is too large", config.scheduler_pulse_ms))) /
      1000;

  // value_or replaces only an absent setting, not an explicit 0, so the zero check covers both the
  // configuration and the model's default.
  const std::uint64_t window = config.audio_encoder_window_mel_frames.value_or(model->audio_window_mel_frames);
  if (window == 0) return fail("audio_encoder_window_mel_frames must be > 0");
  // The default equals the window, so the check below can fail only for an explicit capacity.
  const std::uint64_t capacity = config.audio_encoder_kv_cache_capacity_mel_frames.value_or(window);
  if (capacity < window) {
    return fail(fmt::format(
        "audio_encoder_kv_cache_capacity_mel_frames ({}) must be >= audio_encoder_window_mel_frames ({})", capacity,
        window));
  }
  // A window of 100 mel frames is 16000 samples.
  const std::uint64_t window_samples =
      ZOV_TRY(checked_mul(window, 160, fmt::format("audio_encoder_window_mel_frames {} is too large", window)));

  // Both arguments are moved away here. From this point the configuration and the model are
  // reached through `c` and `m`, which refer to the session's own members.
  std::unique_ptr<MetalSession> s(new MetalSession(std::move(config), std::move(model), pulse_samples, normalization));
  const vorel_config::SessionConfig& c = s->config;
  const Model& m = *s->model;
  // The model is shared and const, so the window and runtime settings below go to an encoder that
  // belongs to this session.
  s->audio_encoder = m.audio_encoder->fork_runtime();
  AudioTowerEncoder& encoder = *s->audio_encoder;
  // Set before the warm-up encode, whose row count has to reflect this window.
  encoder.set_n_window_infer(window);
  ZOV_TRY(encoder.reserve_runtime_buffers_for_window(capacity));

  // The warm-up encode on silence gives the encoder's rows for one window.
  {
    // Exactly one window of zeros. Only the number of rows is kept, and the features are dropped
    // at the end of the block.
    const std::vector<float> silence(window_samples, 0.0f);
    const EncodedAudioFeatures rows =
        ZOV_TRY(encode_audio_segment_with_normalization(encoder, m.mel, silence, normalization));
    s->encoder_window_samples = window_samples;
    s->encoder_window_tokens = rows.rows();
  }
  const std::optional<DecoderAudioLimit> limit =
      ZOV_TRY(decoder_audio_limit(c, s->encoder_window_tokens, window_samples));
  s->lookahead_mel_frames = resolved_lookahead(c);
  s->audio_encoder_cache_active = c.audio_encoder_kv_cache_enabled.low_bit();
  // Uses the window's token count and the cache flag, so both have to be set by now.
  s->recompute_tail_tokens = ZOV_TRY(resolved_audio_encoder_cache_recompute_tail_tokens(
      c.audio_encoder_cache_recompute_tail_tokens, c.audio_encoder_kv_extra_recompute_audio_tokens,
      c.audio_encoder_cache_recompute_tail_fraction, s->encoder_window_tokens, s->audio_encoder_cache_active));
  // Never below 1, even if the encoder reports a zero `n_window`. The lookahead in tokens is then
  // derived from this many mel frames and the tokens the encoder gives for them.
  const std::uint64_t chunk = std::max<std::uint64_t>(1, 2 * encoder.n_window());
  s->audio_lookahead_tokens =
      lookahead_tokens(s->lookahead_mel_frames, chunk, encoder.encoded_tokens_for_mel_frames(chunk));
  // Must come before the runtime configuration is filled, which reads the resulting threshold.
  // When decimation wins, temporal_merge_active is therefore false.
  resolve_token_merging(c, s->decimate_stride, s->temporal_merge_threshold_active);

  audio_metal::encoder::AudioEncoderRuntimeConfig runtime_config;
  runtime_config.lookahead_mel_frames = s->lookahead_mel_frames;
  runtime_config.sim_dump_path = c.audio_encoder_sim_dump_path;
  runtime_config.flux_skip_threshold = c.audio_encoder_flux_skip_threshold;
  runtime_config.recompute_tail_tokens = s->recompute_tail_tokens;
  runtime_config.kv_cache_enabled = s->audio_encoder_cache_active;
  runtime_config.sliced_require = c.debug_audio_encoder_sliced_require.low_bit();
  runtime_config.kv_cache_require = c.debug_audio_encoder_kv_cache_require.low_bit();
  // Either switch turns the encoder's timing on, so dispatch tracing brings the timings with it.
  runtime_config.timing_enabled = c.audio_encoder_timing.low_bit() || c.tq6_qa_dispatch_trace.low_bit();
  runtime_config.temporal_merge_active = s->temporal_merge_threshold_active.has_value();
  // Applied after the warm-up encode, which ran without these settings.
  encoder.set_runtime_config(std::move(runtime_config));

  // The rendered prompt is cut where the audio span starts. With 20 ids and a span start of 12,
  // the first 12 become the fixed prefix and the other 8 the header that is written after the
  // audio rows.
  const vorel_core::RenderedPrompt prompt = ZOV_TRY(m.prompt_builder.render(c.language, "", 0));
  const std::uint64_t L = prompt.ids.size();
  const std::uint64_t P = prompt.audio_span_start;
  s->prefix_len = P;
  s->audio_region_start = P;
  s->header_tokens.assign(prompt.ids.begin() + static_cast<std::ptrdiff_t>(P), prompt.ids.end());

  const vorel_metal::text::TextModel& text_model = m.text_model;
  s->kv_cache.batched_shift_moves = c.kv_shift_batched;
  // Needs the measured window tokens, the audio limit and the prompt lengths, which is why it
  // comes this late.
  const CacheDimensions d =
      ZOV_TRY(cache_dimensions(c, s->encoder_window_tokens, window_samples, pulse_samples, limit, L, P));
  s->audio_token_capacity = d.audio_token_capacity;
  s->audio_capacity_pulses = d.audio_capacity_pulses;
  s->audio_region_end = d.audio_region_end;
  s->steady_header_range = d.steady_header_range;
  s->steady_text_start = d.steady_text_start;
  s->fixcap_capacity = d.fixcap_capacity;
  s->audio_refresh_cap = d.audio_refresh_cap;

  // Buffers and cache are reserved at full capacity before the prefix pass below, the first one to
  // write to this cache.
  ZOV_TRY(text_model.reserve_strict_metal_runtime_buffers(d.reserve_rows, d.fixcap_capacity));
  ZOV_TRY(s->kv_cache.reserve_metal_decode(text_model.decoder.config.num_key_value_heads,
                                           text_model.decoder.config.head_dim, d.fixcap_capacity));
  // The prefix is run once, into slots 0 to P - 1, where later passes can see it through the
  // layout's first range. An empty prefix needs no pass.
  if (P > 0) {
    const std::vector<std::int32_t> prefix(prompt.ids.begin(), prompt.ids.begin() + static_cast<std::ptrdiff_t>(P));
    // Held to the end of the block, so the prefix pass runs with strict streaming on.
    const runtime::StrictStreamingScope strict;
    ZOV_TRY(text_model.prefill_token_ids_virtual_rope_cache_metal_only(c, prefix, 0, P, s->kv_cache));
  }

  // Only the settings listed here enter the label; two sessions that differ in other options get
  // the same one.
  const std::string label = vorel_core::trace::config_hash_input(
      c.language, c.decoder_audio_context_encoder_windows, c.scheduler_pulse_ms, c.revisable_tail,
      c.stream_max_append_text_tokens_per_pulse, c.rewind);
  s->trace = ZOV_TRY_CTX("initialize trace sink", vorel_core::trace::TraceSink::from_session_config(
                                                      c, c.trace_model_weight_id.value_or("unknown"), label,
                                                      c.trace_dataset, c.trace_utterance_id));
  // No error is passed on here, unlike for the trace sink above, whose failure ends the creation.
  s->chrome = ChromeTraceSink::from_config(c.chrome_trace_path, c.chrome_trace_fallback_path);
  // The detector is created only when a threshold is set, and a failure to create it fails the
  // session.
  if (c.vad_threshold) s->voice_detector = ZOV_TRY(VoiceDetector::create());

  // Switches are reduced to plain flags once. If both prefill flags are set, the header prefill
  // takes the two-pass form, as via_f32 rules out the fused one.
  s->fused_audio_header_prefill = c.fused_audio_header_prefill.low_bit();
  s->audio_prefill_via_f32 = c.audio_prefill_via_f32.low_bit();
  s->pulse_debug_briefs = c.tq6_qa_dispatch_trace.low_bit();
  return s;
}

}  // namespace vorel_metal::session
