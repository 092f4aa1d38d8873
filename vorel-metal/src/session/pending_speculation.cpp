// The speculation a decoded pulse leaves owed, paid on the session thread by
// `MetalSession::run_pending_blind_ar` (from `tick` when no pulse waits, or at the next pulse's start
// when the blind-AR worker does not take it) with a language-only beam or a synchronous blind-AR
// step. Neither changes the session's text, layout or cache: the step runs on copies and on the
// scratch cache.
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <utility>

#include "vorel-core/src/log.h"
#include "vorel-metal/src/language_probe.h"
#include "vorel-metal/src/session/blind_ar_topk.h"
#include "vorel-metal/src/session/diagnostics.h"
#include "vorel-metal/src/session/language_beam.h"
#include "vorel-metal/src/session/metal_session.h"
#include "vorel-metal/src/session/silence_cuff.h"
#include "vorel-metal/src/session/token_passes.h"
#include "vorel-metal4/src/signpost.h"

namespace vorel_metal::session {
namespace {

using u64 = std::uint64_t;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "vorel_metal::session";

// Gives no span when the session has no chrome sink. Callers keep the result in a local, so it
// lasts through every return of the step.
std::optional<ChromeTraceSpan> decode_span(const MetalSession& s, std::string name, std::string args) {
  if (!s.chrome) return std::nullopt;
  return std::optional<ChromeTraceSpan>(std::in_place, ChromeTraceSink::span(s.chrome, std::move(name), "decode", 1,
                                                                           std::move(args)));
}

// Drops the guesses but keeps the rest of the carry, such as the last elapsed time;
// `speculation_failed` resets the whole carry instead.
void clear_speculation(SpeculationCarry& carry) {
  carry.blind_draft.reset();
  carry.blind_candidates.clear();
  carry.language_beam_heads.clear();
}

// Extends the text context with a beam that uses neither the session's audio rows nor its decoder
// cache, and stores the outcome in `text.speculation`. If generation fails it returns before the
// timing and the carry are touched, and `speculate` then does the clearing.
Result<void> run_language_beam(MetalSession& s) {
  const vorel_config::SessionConfig& c = s.config;
  const Model& m = *s.model;
  const u64 pulse_idx = s.input.pulses_done;
  const std::optional<ChromeTraceSpan> span =
      decode_span(s, "language_beam.pending",
                  fmt::format("{{\"pulse_idx\":{},\"width\":{},\"depth\":{}}}", pulse_idx, c.language_beam_width,
                              c.language_beam_depth));
  const Clock::time_point started = Clock::now();
  language_probe::LanguageBeamTrace trace;
  // With a zero width or depth, or no live text, the trace stays empty. The code below still runs,
  // so the time is recorded and the old guesses are cleared.
  if (c.language_beam_width != 0 && c.language_beam_depth != 0 && !s.text.live_tokens.empty()) {
    // The anchor is a local copy, so trimming it leaves the session's tokens alone.
    std::vector<std::uint32_t> anchor = language_only_beam_context_tokens(s.text).tokens;
    trim_language_beam_anchor_tokens(anchor, m.tokenizer);
    trace = ZOV_TRY(language_probe::generate_language_only_beam_trace(m.text_model, m.tokenizer, m.prompt_builder,
                                                                       c.language, anchor, c.language_beam_width,
                                                                       c.language_beam_depth,
                                                                       c.language_beam_keep_all));
  }
  const Clock::duration elapsed = Clock::now() - started;
  SpeculationCarry& carry = s.text.speculation;
  carry.last_blind_ar_elapsed = elapsed;
  s.timings.decode_ar_blind.record(elapsed);
  clear_speculation(carry);
  // The first token of the first head becomes the draft. For heads {5, 9}, {} and {7} the draft is
  // 5, the candidates are 5 and 7, and all three heads are kept, so candidate and head indices can
  // differ.
  if (!trace.heads.empty() && !trace.heads.front().tokens.empty()) {
    carry.blind_draft = trace.heads.front().tokens.front();
  }
  for (const language_probe::LanguageBeamHead& head : trace.heads) {
    if (!head.tokens.empty()) carry.blind_candidates.push_back(head.tokens.front());
    carry.language_beam_heads.push_back(head.tokens);
  }
  if (c.language_beam_trace_path) {
    // The context is built again because the trace line also needs the trimmed tokens and the tail
    // start. The text has not changed since, so the anchor comes out the same, and this work stays
    // outside `elapsed`.
    const LanguageBeamContext context = language_only_beam_context_tokens(s.text);
    std::vector<std::uint32_t> anchor = context.tokens;
    const std::vector<std::uint32_t> trimmed = trim_language_beam_anchor_tokens(anchor, m.tokenizer);
    const LanguageBeamGenerateRecord record{.pulse_idx = pulse_idx,
                                            .live_len = s.text.live_tokens.size(),
                                            .committed_len = s.text.committed_tokens.size(),
                                            .committed_live_len = s.text.committed_live_len,
                                            .live_tail_start = context.live_tail_start,
                                            .anchor = anchor,
                                            .trimmed_tokens = trimmed,
                                            .width = c.language_beam_width,
                                            .depth = c.language_beam_depth,
                                            .keep_all = c.language_beam_keep_all,
                                            .generation = elapsed,
                                            .trace = trace};
    append_record_line(*c.language_beam_trace_path, language_beam_generate_line(m.tokenizer, record));
  }
  return {};
}

// The k best next tokens after the live text on the session thread: trim, sustain rows and the last
// live token's pass on copies of the text and layout over the scratch cache refreshed from the
// session's cache, so the session keeps its text, layout and cache on every path.
Result<void> run_blind_ar_step(MetalSession& s) {
  const vorel_config::SessionConfig& c = s.config;
  const Model& m = *s.model;
  const u64 pulse_idx = s.input.pulses_done;
  std::optional<vorel_metal4::signpost::IntervalGuard> interval;
  // Held in an optional so that the interval, when signposts are on, covers the whole step
  // including its early returns.
  if (c.signposts_enabled) interval.emplace("blind_ar_pending", pulse_idx);
  const std::optional<ChromeTraceSpan> span = decode_span(
      s, "blind_ar.pending", fmt::format("{{\"pulse_idx\":{},\"topk\":{}}}", pulse_idx, c.blind_ar_topk));
  const Clock::time_point started = Clock::now();
  // Without a candidate count, a live token or a layout there is nothing to run. The empty list
  // still goes through `apply_blind_ar_candidates` so that the step's time is recorded.
  if (c.blind_ar_topk == 0 || s.text.live_tokens.empty() || !s.fixcap_layout) {
    s.apply_blind_ar_candidates({}, Clock::now() - started);
    return {};
  }
  TextState text = s.text;
  FixcapLayout layout = *s.fixcap_layout;
  // From here the scratch cache belongs to this function. An error below destroys it and leaves
  // `blind_ar_scratch` empty, so a half-changed cache is never put back and the next step starts
  // from a new one.
  text::StreamingKvCache cache = ZOV_TRY(s.take_blind_ar_scratch());
  silence_cuff_trim_trailing_punct(m.tokenizer, text, cache, layout.text_start);
  // The rows come from the last kept audio features; a null pointer tells the callee that there
  // are none.
  if (c.blind_ar_sustain_frames > 0) {
    ZOV_TRY(silence_cuff_inject_sustain_rows(
        c, m.text_model, cache, layout, s.previous_audio_features ? &*s.previous_audio_features : nullptr,
        s.audio_region_end,
        {c.blind_ar_sustain_frames, c.sustain_use_prev_row, c.blind_ar_sustain_noise, c.sustain_decay}));
  }
  std::vector<std::uint32_t> candidates;
  // The count is taken again because the trim may have removed tokens, even all of them, in which
  // case no pass runs and the candidates stay empty. The visible ranges depend on this count, so
  // they too must follow the trim.
  if (const u64 live = text.live_tokens.size(); live > 0) {
    const std::vector<VisibleRange> ranges = layout.visible_ranges(live);
    CacheTokenPasses passes(c, m.text_model, cache);
    // Only the last live token is run again, at its own place, to get the logits for the token
    // after it. With `text_start` 100 and 4 live tokens, that is token index 3 at 103.
    const StreamingLogits logits = ZOV_TRY(passes.run(
        {std::span<const std::uint32_t>(text.live_tokens).last(1), layout.text_start + live - 1, ranges, 0}));
    candidates = extract_topk_with_bans(logits.logits, c.blind_ar_topk, m);
  }
  // Put back only once every fallible call has succeeded, so that the next job can reuse the
  // cache.
  s.blind_ar_scratch = std::move(cache);
  s.apply_blind_ar_candidates(std::move(candidates), Clock::now() - started);
  return {};
}

}  // namespace

Result<void> MetalSession::run_pending_blind_ar() {
  // The flag is cleared before any work, so a step that fails or is skipped is not tried again,
  // and a second call returns at once.
  if (!std::exchange(speculation_pending, false)) return {};
  // A short text also loses its older guesses: with a minimum of 3 and 2 live tokens, the carry is
  // cleared and no step runs. A minimum of 0 lets an empty text through, which both steps handle
  // themselves.
  if (text.live_tokens.size() < config.blind_ar_min_live_tokens) {
    clear_speculation(text.speculation);
    return {};
  }
  return config.language_beam_enabled ? run_language_beam(*this) : run_blind_ar_step(*this);
}

// The caller's flag is set on the first failure, so later ones of that kind are silent but still
// reset the carry.
void MetalSession::speculation_failed(bool& logged, const vorel_core::Exception& error) {
  if (!std::exchange(logged, true)) {
    vorel_core::log::get(kTarget)->warn("pending speculation failed; decoding without a draft: {}", error.what());
  }
  text.speculation = SpeculationCarry{};
}

// The error stops here instead of reaching the caller, because losing a draft must not fail the
// session.
void MetalSession::speculate() {
  if (auto done = run_pending_blind_ar(); !done) speculation_failed(speculation_failure_logged, done.error());
}

}  // namespace vorel_metal::session
