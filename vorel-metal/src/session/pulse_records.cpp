/*
 * Turns the values of one pulse into diagnostic text: JSON objects on single lines, and one plain
 * key=value summary. The functions only build and return strings, so writing them out is left to
 * the caller. Most read the plan, the decode output and the inputs through one PulseRecordValues,
 * while the commit and frontier records work on live-token indices, where `c` and `t` are the
 * committed length before and after. verify_frontier has to run before verify_frontier_line, with
 * the same `c` and `t`, because the line prints its result. Format strings and argument lists
 * match by position alone, so a field added to one must be added at the same place in the other.
 */
#include "vorel-metal/src/session/pulse_records.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "vorel-metal/src/session/diagnostics.h"
#include "vorel-metal/src/session/json_escape.h"
#include "vorel-metal/src/session/token_text.h"

namespace vorel_metal::session {

namespace {

using u64 = std::uint64_t;

// Subtraction that stops at 0: 3 - 5 gives 0, where plain unsigned arithmetic would wrap to a huge
// number. The range overlaps below rely on this to make an empty or reversed range count as 0.
u64 sat_sub(u64 a, u64 b) { return a > b ? a - b : 0; }
std::string_view json_bool(bool b) { return b ? "true" : "false"; }

// Prints the member that `field` points to, or a JSON null when there is no range, so the key is
// present either way. The value goes in without quotes or escaping, which suits numeric members
// only.
template <class T>
std::string opt_field(const std::optional<StaleRepairRange>& r, T StaleRepairRange::*field) {
  return r ? fmt::format("{}", (*r).*field) : std::string("null");
}

}  // namespace

// Builds the record in two pieces: the first ends in a comma with its object still open, and the
// second closes it. Neither is valid JSON alone.
std::string scheduler_debt_line(const vorel_config::SessionConfig& config,
                                const vorel_core::tokenizer::Tokenizer& tokenizer, const PulseRecordValues& v) {
  const SchedulerTextPlan& plan = v.plan;
  const PulseDecodeOutput& o = v.output;
  const PulseRecordInputs& in = v.inputs;
  const std::optional<StaleRepairRange>& r = v.carried;
  const std::span<const std::uint32_t> suffix(o.pending_repair_suffix);
  std::string line = fmt::format(
      R"({{"kind":"scheduler_debt","pulse_idx":{},"audio_ms":{},"enabled":{},"correction_recycle_prefix":{},)"
      R"("action":"{}","reason":"{}","audio_debt_pulses":{},"oldest_revisable_age_ms":{},"verify_age_pulses":{},)"
      R"("parked_catchup_miss_streak":{},"clean_tail_waiting_for_frontier":{},"last_deferred_tail_stop":{},)"
      R"("estimated_decode_budget_ms":{:.3f},"estimated_verify_ms":{:.3f},"estimated_ar_step_ms":{:.3f},)"
      R"("planned_decode_max_ar_steps":{},"planned_repair_max_ar_steps":{},)",
      v.pulse_idx, v.audio_ms, json_bool(plan.enabled), json_bool(config.correction_recycle_prefix),
      json_escape(scheduler_action_name(plan.action)), json_escape(plan.reason), plan.audio_debt_pulses,
      plan.oldest_revisable_age_ms, plan.verify_age_pulses, v.scheduler_before.parked_catchup_miss_streak,
      json_bool(v.scheduler_before.clean_tail_waiting_for_frontier),
      json_bool(v.scheduler_before.last_deferred_tail_stop), plan.estimated_decode_budget_ms,
      plan.estimated_verify_ms, plan.estimated_ar_step_ms, plan.planned_decode_max_ar_steps,
      plan.planned_repair_max_ar_steps);
  // Several fields are derived here. "has_repair_inventory" needs prefix recycling switched on and
  // a draft longer than the requested rewind: a draft of 12 with 8 tokens requested gives true,
  // one of 8 gives false. The stale_repair fields describe the carried range and are all null
  // without one. The suffix tokens and the length printed before them come from the decode output,
  // whereas "pending_repair_suffix_in_len" comes from the inputs. A missing debug text prints as
  // an empty string.
  line += fmt::format(
      R"("had_pending_repair_suffix":{},"pending_repair_suffix_in_len":{},"stale_repair_start_live_idx":{},)"
      R"("stale_repair_created_audio_ms":{},"stale_repair_last_audio_integrated_ms":{},"stale_repair_attempts":{},)"
      R"("stale_repair_best_offset_seen":{},"pre_rewind_live_len":{},"post_rewind_live_len":{},)"
      R"("rewind_tokens_requested":{},"rewound_draft_len":{},"speculative_draft_len":{},)"
      R"("skip_speculative_verify":{},"fuse_resume_verify":{},"has_repair_inventory":{},"suppress_blind_bonus":{},)"
      R"("frontier_bonus_enabled":{},"speculative_attempted":{},"speculative_accepted":{},"ar_steps":{},)"
      R"("ar_steps_ff":{},"ar_steps_play":{},"pending_repair_suffix_out_len":{},"pending_repair_suffix_out":{},)"
      R"("debug":"{}"}})",
      json_bool(in.pending_repair_suffix_in_len > 0), in.pending_repair_suffix_in_len,
      opt_field(r, &StaleRepairRange::start_live_idx), opt_field(r, &StaleRepairRange::created_audio_ms),
      opt_field(r, &StaleRepairRange::last_audio_integrated_ms), opt_field(r, &StaleRepairRange::attempts),
      opt_field(r, &StaleRepairRange::best_offset_seen), in.pre_rewind_live_len, v.live_len_at_decode,
      in.rewind_tokens_requested, v.rewound, in.speculative_draft_len, json_bool(plan.skip_speculative_verify),
      json_bool(in.fuse_resume_verify),
      json_bool(config.correction_recycle_prefix && in.speculative_draft_len > in.rewind_tokens_requested),
      json_bool(in.suppress_blind_bonus), json_bool(v.blind_ar_active), o.speculative_attempted,
      o.speculative_accepted, o.ar_steps, o.ar_steps_ff, o.ar_steps_play, suffix.size(),
      token_slice_debug_json(tokenizer, suffix, 24), json_escape(o.debug.value_or("")));
  return line;
}

// The two elapsed times are converted to floating-point milliseconds before printing, so fractions
// survive: 1,500 microseconds print as 1.500.
std::string decode_summary_args(const PulseRecordValues& v) {
  const PulseDecodeOutput& o = v.output;
  return fmt::format(R"({{"pulse_idx":{},"audio_ms":{},"speculative_attempted":{},"speculative_accepted":{},)"
                     R"("bonus_attempted":{},"bonus_accepted":{},"ar_steps":{},"ar_steps_ff":{},"ar_steps_play":{},)"
                     R"("tokens":{},"verify_ms":{:.3f},"ar_step_ms":{:.3f}}})",
                     v.pulse_idx, v.audio_ms, o.speculative_attempted, o.speculative_accepted,
                     json_bool(o.bonus_attempted), json_bool(o.bonus_accepted), o.ar_steps, o.ar_steps_ff,
                     o.ar_steps_play, o.tokens.size(),
                     std::chrono::duration<double, std::milli>(o.verify_elapsed).count(),
                     std::chrono::duration<double, std::milli>(o.ar_step_elapsed).count());
}

std::string pulse_summary_line(const PulseRecordValues& v) {
  const PulseRecordInputs& in = v.inputs;
  const PulseDecodeOutput& o = v.output;
  static constexpr std::string_view kOff[] = {"pcm=off", "enc=off", "refresh=off", "header=off", "last=off"};
  std::string briefs;
  for (std::size_t i = 0; i < in.briefs.size(); ++i) {
    if (i) briefs += ' ';
    briefs += in.briefs[i] ? *in.briefs[i] : std::string(kOff[i]);
  }
  // This line is not JSON, though its texts are escaped the same way. The debug text prints as
  // Some("...") or None, so an empty one can be told from a missing one, which the scheduler_debt
  // record does not allow.
  return fmt::format("pulse={} live_before={} draft={} audio_tokens={} refresh={}..{} header={}..{} text_start={} "
                     "tokens=[{}] text=\"{}\" dbg={} {}",
                     v.pulse_idx, v.live_len_at_decode, in.speculative_draft_len, in.encoded_prefix_tokens,
                     in.refresh_range.first, in.refresh_range.second, in.header_range.first, in.header_range.second,
                     in.text_start, fmt::join(o.tokens, ", "), json_escape(o.text),
                     o.debug ? fmt::format("Some(\"{}\")", json_escape(*o.debug)) : std::string("None"), briefs);
}

// Mixes two sources: position, length, age and attempts come from the carried range, the accepted
// length from this pulse's output. The offset is the one the output recycled at, and only without
// one the best the range had seen before.
std::string stale_repair_resolved_line(u64 pulse_idx, u64 audio_ms, const StaleRepairRange& carried,
                                       const PulseDecodeOutput& output) {
  return fmt::format(R"({{"kind":"stale_repair_resolved","pulse_idx":{},"audio_ms":{},"start_live_idx":{},"len":{},)"
                     R"("created_audio_ms":{},"attempts":{},"accepted_prefix_len":{},"best_offset_seen":{}}})",
                     pulse_idx, audio_ms, carried.start_live_idx, carried.tokens.size(), carried.created_audio_ms,
                     carried.attempts, output.repaired_draft_positions,
                     output.recycle_offset.value_or(carried.best_offset_seen));
}

// The lag is printed as the caller worked it out, not derived from the two times beside it. The
// token list is inserted unquoted, so the helper must return complete JSON.
std::string stale_repair_integrated_line(const vorel_core::tokenizer::Tokenizer& tokenizer, u64 pulse_idx, u64 audio_ms,
                                         const StaleRepairRange& carried, u64 audio_lag_ms) {
  return fmt::format(R"({{"kind":"stale_repair_integrated","pulse_idx":{},"audio_ms":{},"start_live_idx":{},"len":{},)"
                     R"("created_audio_ms":{},"last_audio_integrated_ms":{},"attempts":{},"audio_lag_ms":{},)"
                     R"("tokens":{}}})",
                     pulse_idx, audio_ms, carried.start_live_idx, carried.tokens.size(), carried.created_audio_ms,
                     carried.last_audio_integrated_ms, carried.attempts, audio_lag_ms,
                     stale_repair_token_json(tokenizer, carried.tokens));
}

// Unlike the resolved record, this one takes its accepted length and best offset from the range
// itself, so `kept` must already be up to date when it is passed.
std::string stale_repair_pending_line(const vorel_core::tokenizer::Tokenizer& tokenizer, u64 pulse_idx, u64 audio_ms,
                                      const StaleRepairRange& kept) {
  return fmt::format(R"({{"kind":"stale_repair_pending","pulse_idx":{},"audio_ms":{},"start_live_idx":{},"len":{},)"
                     R"("created_audio_ms":{},"last_audio_integrated_ms":{},"attempts":{},"best_offset_seen":{},)"
                     R"("accepted_prefix_len":{},"tokens":{}}})",
                     pulse_idx, audio_ms, kept.start_live_idx, kept.tokens.size(), kept.created_audio_ms,
                     kept.last_audio_integrated_ms, kept.attempts, kept.best_offset_seen, kept.accepted_prefix_len,
                     stale_repair_token_json(tokenizer, kept.tokens));
}

// One record for each live token in [c, t), none when t is not above c. Call it once
// committed_tokens has received these tokens and while live_tokens still holds them at the same
// indices.
std::vector<std::string> commit_token_lines(const vorel_core::tokenizer::Tokenizer& tokenizer, const TextState& text,
                                            u64 pulse_idx, u64 audio_ms, u64 c, u64 t, u64 pulse_ms) {
  std::vector<std::string> lines;
  const u64 live = text.live_tokens.size();
  // Keeps the loop inside live_tokens when the caller's `t` lies beyond its end; the clamped value
  // is also what the record prints.
  t = std::min(t, live);
  // Counts back from the end of the committed list: with 100 committed tokens, c = 4 and t = 7,
  // the three tokens get indices 97, 98 and 99.
  const u64 first_committed_idx = sat_sub(text.committed_tokens.size(), sat_sub(t, c));
  for (u64 i = c; i < t; ++i) {
    const std::uint32_t token = text.live_tokens[i];
    // The time lists may be shorter than live_tokens, so each time falls back on the one before
    // it: appended on the pulse's audio time, first seen on appended, changed on first seen. A
    // token with no times at all gets the audio time for all three and a latency of 0.
    const u64 appended = i < text.token_appended_ms.size() ? text.token_appended_ms[i] : audio_ms;
    const u64 first = i < text.token_first_seen_ms.size() ? text.token_first_seen_ms[i] : appended;
    const u64 changed = i < text.token_changed_ms.size() ? text.token_changed_ms[i] : first;
    // A failed decode does not drop the record: a marker takes the place of the text, and the
    // token id still identifies the token.
    auto decoded = tokenizer.decode({token}, /*skip_special_tokens=*/true);
    // With first seen 1000, changed 1400, appended 1600, audio time 2000 and a pulse of 200 ms,
    // the latency is 1000, the freeze age 600 and "honest_ms" 400. The last is never below one
    // pulse, even for a token that did not change.
    lines.push_back(fmt::format(
        R"({{"kind":"commit_token","source":"steady","pulse_idx":{},"audio_ms":{},"live_idx":{},"committed_idx":{},)"
        R"("committed_live_before":{},"committed_live_after":{},"live_len":{},"token_id":{},"token_text":"{}",)"
        R"("first_appeared_ms":{},"last_change_ms":{},"emit_ms":{},"committed_at_ms":{},"commit_latency_ms":{},)"
        R"("freeze_age_ms":{},"honest_ms":{}}})",
        pulse_idx, audio_ms, i, first_committed_idx + (i - c), c, t, live, token,
        json_escape(decoded ? *decoded : std::string("<decode-error>")), first, changed, appended, audio_ms,
        sat_sub(audio_ms, first), sat_sub(appended, first), std::max(sat_sub(changed, first), pulse_ms)));
  }
  return lines;
}

// Takes the new tokens as the tail of the live text and the first `carried` of them as verified. A
// live length of 20 with 6 new and 4 carried gives the range [14, 18); with c = 12 and t = 16, its
// overlap with the newly committed [12, 16) is 2. `live_len` must already include the new tokens,
// and `carried` should not exceed them, as the end is not clamped.
VerifyFrontier verify_frontier(u64 live_len, u64 new_tokens, u64 carried, u64 c, u64 t) {
  VerifyFrontier f;
  f.verified_start = sat_sub(live_len, new_tokens);
  f.verified_end = f.verified_start + carried;
  f.verified_newly_committed = sat_sub(std::min(t, f.verified_end), std::max(c, f.verified_start));
  return f;
}

std::string verify_frontier_line(const vorel_config::SessionConfig& config, u64 pulse_idx, u64 audio_ms,
                                 const PulseDecodeOutput& o, const VerifyFrontier& f, u64 c, u64 t, u64 live_len) {
  const u64 a = o.speculative_attempted, p = o.speculative_accepted;
  const u64 s = f.verified_start, v_end = f.verified_end;
  // The verified tokens at or past the new commit point: for the range [14, 18) and t = 16 that is
  // 2. While c does not exceed t, the already committed, newly committed and still revisable
  // counts add up to the range's length, here 0 + 2 + 2 = 4.
  const u64 still_revisable = sat_sub(v_end, std::max(t, s));
  // Divides by the accepted count, not by the range's length, and gives 0 when nothing was
  // accepted, which avoids a division by zero.
  const double ratio = p == 0 ? 0.0 : static_cast<double>(still_revisable) / static_cast<double>(p);
  return fmt::format(
      R"({{"pulse_idx":{},"audio_ms":{},"verify_attempted":{},"verify_accepted":{},"verify_rejected":{},)"
      R"("verified_start":{},"verified_end":{},"committed_live_before":{},"committed_live_after":{},)"
      R"("live_len_after":{},"revisable_tail_tokens":{},"verified_already_committed":{},)"
      R"("verified_newly_committed":{},"verified_still_revisable":{},"accepted_revisable_ratio":{:.6f},)"
      R"("committed_added_total":{},"committed_from_current_verify":{},"committed_from_prior_tail":{},)"
      R"("ar_steps_ff":{},"ar_steps_play":{}}})",
      pulse_idx, audio_ms, a, p, sat_sub(a, p), s, v_end, c, t, live_len, std::min(config.revisable_tail, config.rewind),
      sat_sub(std::min(c, v_end), s), f.verified_newly_committed, still_revisable, ratio, sat_sub(t, c),
      f.verified_newly_committed, sat_sub(sat_sub(t, c), f.verified_newly_committed), o.ar_steps_ff,
      o.ar_steps_play);
}

std::string scheduler_step_line(const PulseRecordValues& v, const SchedulerStepValues& s) {
  const double budget = v.plan.estimated_decode_budget_ms;
  // The remaining budget stops at 0: a cost of 62 against 50 prints 0.000. The raw cursor turns
  // samples into milliseconds at 16,000 a second, so 24,000 samples print 1500; multiplying first
  // keeps the part below a second that integer division would drop. Without a kept range the
  // anchor is null and the length after is 0.
  return fmt::format(
      R"({{"kind":"scheduler_step","revision":{},"action":"legacy_{}","reason":"{}","budget_before_ms":{:.3f},)"
      R"("cost_ms":{:.3f},"budget_after_ms":{:.3f},"raw_audio_cursor":{},"decode_view_audio_cursor":{},)"
      R"("committed_text_frontier":{},"live_text_frontier":{},"stale_anchor":{},"stale_len_before":{},)"
      R"("stale_len_after":{},"display_published":{}}})",
      s.revision, json_escape(scheduler_action_name(v.plan.action)), json_escape(v.plan.reason), budget, s.cost_ms,
      std::max(budget - s.cost_ms, 0.0), v.inputs.samples_received * 1000 / 16000, v.audio_ms, s.committed_live_len,
      s.live_len, opt_field(s.kept, &StaleRepairRange::start_live_idx), v.inputs.pending_repair_suffix_in_len,
      s.kept ? s.kept->tokens.size() : 0, json_bool(s.display_published));
}

std::string deferred_tail_stop_line(const vorel_core::tokenizer::Tokenizer& tokenizer, const PulseRecordValues& v,
                                    bool speculation_pending, u64 pickup_candidates, u64 live_len,
                                    u64 committed_live_len) {
  const PulseDecodeOutput& o = v.output;
  // Already escaped here, so the format call below inserts it as it is; a second escape would
  // double the backslashes.
  const std::string text =
      o.deferred_token
          ? audio_frontier_tail_stop_json_escape(audio_frontier_tail_stop_token_text(tokenizer, *o.deferred_token))
          : std::string();
  // A missing token prints as -1. The cast to a signed 64-bit type is what allows that: beside a
  // plain 32-bit unsigned id, the -1 would be converted and print as 4294967295.
  return fmt::format(
      R"({{"pulse_idx":{},"audio_ms":{},"deferred_tail_stop":{},"deferred_class":"{}","deferred_token":{},)"
      R"("deferred_text":"{}","blind_ar_pending":{},"frontier_guess":{},"pickup_candidates":{},"ar_steps":{},)"
      R"("ar_steps_ff":{},"ar_steps_play":{},"bonus_attempted":{},"bonus_accepted":{},"live_tokens":{},)"
      R"("committed_live_len":{}}})",
      v.pulse_idx, v.audio_ms, json_bool(o.deferred_tail_stop), json_escape(o.deferred_class),
      o.deferred_token ? static_cast<std::int64_t>(*o.deferred_token) : -1, text, json_bool(speculation_pending),
      o.frontier_guess ? static_cast<std::int64_t>(*o.frontier_guess) : -1, pickup_candidates, o.ar_steps,
      o.ar_steps_ff, o.ar_steps_play, json_bool(o.bonus_attempted), json_bool(o.bonus_accepted), live_len,
      committed_live_len);
}

}  // namespace vorel_metal::session
