/*
 * Turns the output of one pulse's decode into session state and events. finish_decoded_pulse
 * drives it in a fixed order: timings and scheduler inputs, the carry-over for the next pulse, the
 * new live tokens, confidence credit, the commit gate, then events and statistics. The steps share
 * TextState, and later ones read what earlier ones left there, so reordering them changes results.
 * Values needed from before a change, such as the scheduler inputs and the committed length, are
 * copied first. An error returns at once and leaves the changes made up to that point in place.
 */
#include "vorel-metal/src/session/decoded_pulse.h"

#include <algorithm>
#include <utility>

#include "vorel-core/src/log.h"
#include "vorel-metal/src/checked.h"
#include "vorel-metal/src/model/tq1s_metal/capture.h"
#include "vorel-metal/src/model/tq1s_metal/dispatch_trace.h"
#include "vorel-metal/src/session/diagnostics.h"
#include "vorel-metal/src/session/planner_oracle.h"
#include "vorel-metal4/src/signpost.h"

namespace vorel_metal::session {
namespace {

using u64 = std::uint64_t;
using Clock = DecodedPulse::Clock;
namespace runtime = model::tq1s_metal::runtime;
namespace dispatch_trace = model::tq1s_metal::dispatch_trace;


// The live-text update: installs the pulse's first `n` tokens after the kept live tokens with their
// history (re-verified rewound tokens keep theirs) and marks the positions whose token changed.
// Returns the number of tokens new to the text.
u64 install_pulse_tokens(TextState& text, const PulseDecodeOutput& output, u64 n, const RewoundHistory& rewound,
                         u64 pulse_span, u64 audio_ms) {
  // A token counts as carried when it refills a rewound position and verification accepted it,
  // hence the smallest of the three counts. With n = 5, 3 rewound and 2 accepted, 2 tokens keep
  // their history and 3 are fresh.
  const u64 carried = std::min({n, rewound.count(), output.speculative_accepted});
  const u64 fresh = n - carried;
  // Keeps one entry per pulse of audio covered: the earlier pulses of the span get 0 and the last
  // gets all n tokens. A span of 3 with n = 4 appends 0, 0, 4; a span of 0 or 1 appends just n.
  text.pulse_append_counts.insert(text.pulse_append_counts.end(), sat_sub(pulse_span, 1), 0);
  text.pulse_append_counts.push_back(n);
  text.live_tokens.insert(text.live_tokens.end(), output.tokens.begin(),
                          output.tokens.begin() + static_cast<std::ptrdiff_t>(n));
  // The time and confidence lists run parallel to live_tokens, so a history shorter than the
  // carried count is padded with the current audio time and zero confidence.
  for (u64 k = 0; k < carried; ++k) {
    text.token_appended_ms.push_back(k < rewound.appended_ms.size() ? rewound.appended_ms[k] : audio_ms);
    text.token_confidence.push_back(k < rewound.confidences.size() ? rewound.confidences[k] : 0.0f);
  }
  text.token_appended_ms.insert(text.token_appended_ms.end(), fresh, audio_ms);
  text.token_confidence.insert(text.token_confidence.end(), fresh, 0.0f);

  // Runs once the lists have the same growth as live_tokens. credit_confidence later skips
  // positions that changed in this pulse, so the changes must be recorded before it.
  text.record_live_changes(audio_ms);
  return fresh;
}

void fill_speculation_stats(SpeculationStats& s, const PulseDecodeOutput& output,
                            const vorel_core::tokenizer::Tokenizer& tokenizer) {
  s.language_beam_head = output.language_beam_head;
  s.bonus_guess = output.bonus_guess;
  s.model_argmax_at_bonus = output.model_argmax_at_bonus;
  s.banned_argmax_at_bonus = output.banned_argmax_at_bonus;
  s.speculative_attempted = output.speculative_attempted;
  s.speculative_accepted = output.speculative_accepted;
  s.ar_steps = output.ar_steps;
  s.bonus_attempted = output.bonus_attempted;
  s.bonus_accepted = output.bonus_accepted;
  s.deferred_tail_stop = output.deferred_tail_stop;
  // Comes last because the call receives nothing but the tokenizer, so the ids it works from must
  // already be in the record.
  s.set_token_texts(tokenizer);
}

}  // namespace

std::string_view pulse_record_name(PulseRecord record) {
  switch (record) {
    case PulseRecord::silence_cuff_probe:
      return "silence-cuff probe";
  }
  // Reached for a value outside the enumerators. Leaving out a default case lets the compiler warn
  // when a new enumerator has no name here.
  return "diagnostic record";
}

void note_unwritten_record(TextState& text, PulseRecord record, const std::optional<std::string>& where) {
  // The enumerator's value is the bit index, so a new record kind needs a bit of its own in
  // unwritten_records_warned. An empty `where` means the record was not asked for and leaves the
  // bit unset.
  const auto bit = static_cast<std::size_t>(record);
  if (!where || text.unwritten_records_warned.test(bit)) return;
  text.unwritten_records_warned.set(bit);
  vorel_core::log::get("vorel_metal::session")
      ->warn("{} not written ({}): its writer is not built yet", pulse_record_name(record), *where);
}

// The result tells the caller which trace line to write. `carried` is the range the pulse started
// with, passed separately, so it stays readable after the pending one in the text state is
// replaced or reset.
StaleRepairOutcome update_stale_repair(TextState& text, const vorel_config::SessionConfig& config,
                                       const PulseDecodeOutput& output,
                                       const std::optional<StaleRepairRange>& carried, u64 audio_ms) {
  if (config.correction_recycle_prefix && !output.pending_repair_suffix.empty()) {
    StaleRepairRange range;
    range.tokens = output.pending_repair_suffix;
    // Without an explicit start the suffix is placed at the end of the live text. This runs before
    // the pulse's tokens are installed, so that end is the position of the first new token.
    range.start_live_idx = output.pending_repair_suffix_start.value_or(text.live_tokens.size());
    // An equal start index marks the same repair continuing, so its age and attempts carry on. A
    // range created at 4000 ms with start 12 still says 4000 when it is seen again at 4080 ms; a
    // different start begins a new age.
    if (carried && carried->start_live_idx == range.start_live_idx) {
      range.created_audio_ms = carried->created_audio_ms;
      range.attempts = carried->attempts;
      range.best_offset_seen = carried->best_offset_seen;
    } else {
      range.created_audio_ms = audio_ms;
    }
    if (output.recycle_offset) range.best_offset_seen = *output.recycle_offset;
    range.last_audio_integrated_ms = audio_ms;
    range.accepted_prefix_len = output.repaired_draft_positions;
    text.pending_stale_repair = std::move(range);
    return StaleRepairOutcome::pending;
  }
  text.pending_stale_repair.reset();
  // An absent or empty carried range had nothing to resolve and gives none. A non-empty one counts
  // as resolved whenever no new range was stored above, including when recycling is switched off.
  return carried && !carried->tokens.empty() ? StaleRepairOutcome::resolved : StaleRepairOutcome::none;
}

void arm_speculation_pending(const vorel_config::SessionConfig& config, const SpeculationCarry& carry,
                             u64 live_tokens, bool deferred_tail_stop, bool& speculation_pending) {
  // With inline handling enabled, a deferred tail stop that already has both a draft and
  // candidates needs no pending speculation. The flag then keeps whatever value it had.
  if (config.blind_ar_inline_on_tail_stop && !carry.blind_candidates.empty() && carry.blind_draft &&
      deferred_tail_stop) {
    return;
  }
  // The minimum is inclusive: with a setting of 4, a live text of 4 tokens arms the flag and one
  // of 3 does not.
  if ((config.blind_ar_pending_enabled || config.language_beam_enabled) &&
      live_tokens >= config.blind_ar_min_live_tokens) {
    speculation_pending = true;
  }
}

// Expects the rewind to have been applied already, so live_tokens holds just the kept tokens on
// entry. The pulse is used up: its statistics and latency lists are moved into the final event.
Result<void> finish_decoded_pulse(PulseTailSession& s, DecodedPulse& p, const PulseDecodeOutput& output,
                                  PulseEvents& events) {
  const vorel_config::SessionConfig& config = s.config;
  TextState& text = s.text;
  const u64 audio_ms = p.audio_ms;
  // A copy, because update_scheduler_inputs overwrites the original further down while the trace
  // lines must show what the pulse was planned with. The live length in `values` is likewise the
  // one before installation.
  const SchedulerInputs scheduler_before = text.scheduler;
  const PulseRecordValues values{p.pulse_idx,     audio_ms, p.plan, scheduler_before, p.records, p.carried_stale_repair,
                                 p.rewound.count(), text.live_tokens.size(), p.blind_ar_active, output};

  if (config.scheduler_debt_trace_path) {
    write_optional_trace_line(config.scheduler_debt_trace_path, scheduler_debt_line(config, s.tokenizer, values));
  }
  const Clock::duration text_decode = Clock::now() - p.decode_started_at;
  if (s.chrome_trace) s.chrome_trace->instant("decode.summary", "decode", decode_summary_args(values));
  // A failure here returns before this function has touched the timings, the live text or the
  // events.
  ZOV_TRY(runtime::direct_metal_capture_end_selected_pulse(p.pulse_idx));
  runtime::clear_capture_phase();
  if (s.pulse_debug_briefs) {
    // The collected dispatch lines are taken first, so the summary line closes the pulse's group
    // in trace_lines.
    for (std::string& line : dispatch_trace::take_tq6_qa_dispatch_trace_lines()) {
      s.trace_lines.push_back(std::move(line));
    }
    s.trace_lines.push_back(pulse_summary_line(values));
  }
  // Optional so that the interval opens only when signposts are enabled. An early error return
  // ends it through the guard's destructor.
  std::optional<vorel_metal4::signpost::IntervalGuard> bookkeeping;
  if (config.signposts_enabled) bookkeeping.emplace("commit_bookkeeping", p.pulse_idx);

  // Timings, cost model, scheduler inputs, session totals.
  const Clock::duration pulse_elapsed = Clock::now() - p.started_at;
  SessionTimings& t = s.timings;
  t.pulse.record(pulse_elapsed);
  t.audio_frontend.record(p.audio_frontend);
  t.text_decode_verify.record(text_decode);
  t.audio_kv_prefill.record(p.audio_kv_prefill);
  t.resume_kv_replay.record(p.resume_kv_replay);
  t.decode_verify.record(output.verify_elapsed);
  t.decode_ar_step.record(output.ar_step_elapsed);
  t.decode_ar_ff.record(output.ar_ff_elapsed);
  t.decode_ar_play.record(output.ar_play_elapsed);
  update_scheduler_cost_model(text.cost, output);
  const u64 rewound = p.rewound.count();
  // Returns whether tokens beyond the rewound ones may stay. The answer limits the live-text
  // update below, so this must run before it.
  const bool growth_kept = update_scheduler_inputs(text.scheduler, output, p.plan.action, p.pulse_idx, rewound,
                                                   p.carried_stale_repair.has_value(), config.keep_blind_bonus);
  SessionDecodeTotals& totals = s.totals;
  // Taken straight from the decoder's output, so these totals include attempts whose tokens are
  // dropped below when growth is not kept.
  totals.spec_attempted += output.speculative_attempted;
  totals.spec_accepted += output.speculative_accepted;
  if (output.bonus_attempted) ++totals.bonus_attempted;
  if (output.bonus_accepted) ++totals.bonus_accepted;

  // Speculation and stale repair for the next pulse.
  SpeculationCarry& carry = text.speculation;
  // Replaces the previous pulse's carry: without active blind AR no draft survives, and old
  // candidates and beam heads are dropped even when this pulse supplies none.
  carry.blind_draft = p.blind_ar_active ? output.frontier_guess : std::nullopt;
  carry.blind_candidates.clear();
  carry.language_beam_heads.clear();
  if (!output.pickup_candidates.empty()) carry.blind_candidates = output.pickup_candidates;
  // Must precede install_pulse_tokens, because a range without a start index takes the current
  // live length. The outcome also guarantees the dereferences below: pending means a range was
  // just stored, resolved means a carried one exists.
  const StaleRepairOutcome stale = update_stale_repair(text, config, output, p.carried_stale_repair, audio_ms);
  if (config.stale_repair_trace_path) {
    if (stale == StaleRepairOutcome::pending) {
      write_optional_trace_line(config.stale_repair_trace_path,
                                stale_repair_pending_line(s.tokenizer, p.pulse_idx, audio_ms, *text.pending_stale_repair));
    } else if (stale == StaleRepairOutcome::resolved) {
      write_optional_trace_line(config.stale_repair_trace_path,
                                stale_repair_resolved_line(p.pulse_idx, audio_ms, *p.carried_stale_repair, output));
    }
  }

  // Live text.
  u64 n = output.tokens.size();
  // When growth is refused, the pulse may only refill what it rewound: 6 decoded tokens after a
  // rewind of 4 install 4, and after no rewind none.
  if (!growth_kept) n = std::min(n, rewound);
  // The decoder's text covers its full token list, so a shortened list is decoded again. A failure
  // returns before the live text is changed.
  std::string pulse_text =
      n == output.tokens.size()
          ? output.text
          : ZOV_TRY_CTX("decode carried pulse transcript",
                        s.tokenizer.decode({output.tokens.begin(), output.tokens.begin() + static_cast<std::ptrdiff_t>(n)},
                                           true));
  // Adds just the fresh tokens, so a rewound token that is verified again is not counted twice
  // over the session.
  totals.decoded_tokens += install_pulse_tokens(text, output, n, p.rewound, p.pulse_span, audio_ms);
  const u64 live_after = text.live_tokens.size();
  // The last n live tokens are exactly those just installed, starting at live_after - n. The call
  // comes before the gate commits, so the committed length it reports is the one from before this
  // pulse's gate.
  dump_audio_frontier_tail_stop_tail(s.tokenizer, p.pulse_idx, audio_ms, live_after, text.committed_live_len,
                                     std::min(config.revisable_tail, config.rewind),
                                     std::span<const std::uint32_t>(text.live_tokens).last(n), live_after - n,
                                     config.audio_frontier_tail_stop_out);
  // The margins belong to the last n live tokens, which must therefore be installed already, and
  // the gate below reads the credited confidences.
  credit_confidence(config, text, output.margins, n, audio_ms, p.pulse_idx);

  // Commit gate.
  const u64 evicted = audio_evicted_floor(text, audio_ms, s.audio_capacity_pulses, config.scheduler_pulse_ms);
  const CommitGateCounts gate = commit_gate_counts(config, text, audio_ms, evicted, /*log=*/true);
  // Saved because commit_live_tokens moves committed_live_len. With c = 10 and a target of 13, the
  // trace lines and the frontier cover positions 10 to 12.
  const u64 c = text.committed_live_len;
  // The pulse's lists may already hold commits from the window's eviction; these are added behind
  // them.
  commit_live_tokens(text, gate.target, audio_ms, config.scheduler_pulse_ms, t, p.commits);
  const u64 committed_after = text.committed_live_len;
  if (config.commit_token_trace_path) {
    for (std::string& line : commit_token_lines(s.tokenizer, text, p.pulse_idx, audio_ms, c, committed_after,
                                                config.scheduler_pulse_ms)) {
      write_optional_trace_line(config.commit_token_trace_path, std::move(line));
    }
  }
  // Measured after the commit, so tokens the gate has just released no longer count towards the
  // age.
  const auto oldest_age = static_cast<double>(oldest_uncommitted_age_ms(text, audio_ms));
  totals.max_uncommitted_age_ms = std::max(totals.max_uncommitted_age_ms, oldest_age);
  // The third argument repeats the carried count of install_pulse_tokens; the two formulas must
  // stay the same for the trace to match the text.
  const VerifyFrontier frontier = verify_frontier(live_after, n, std::min({n, rewound, output.speculative_accepted}),
                                                  c, committed_after);
  if (config.verify_frontier_trace_path) {
    verify_frontier_write(
        verify_frontier_line(config, p.pulse_idx, audio_ms, output, frontier, c, committed_after, live_after),
        config.verify_frontier_trace_path);
  }
  dump_speculation_planner_oracle(p.pulse_idx, audio_ms, output.speculative_attempted, output.speculative_accepted,
                                  frontier.verified_newly_committed, output.ar_steps_ff, output.ar_steps_play,
                                  config.spec_planner_oracle_trace_path);
  dump_speculation_planner_debt_oracle(text.planner_debt_states, p.pulse_idx, audio_ms, frontier.verified_start,
                                       live_after, output.speculative_attempted, output.speculative_accepted,
                                       frontier.verified_newly_committed, output.ar_steps_ff, output.ar_steps_play,
                                       config.spec_planner_oracle_trace_path);

  // Events.
  const u64 committed_added = sat_sub(text.committed_tokens.size(), p.commits.committed_len_at_start);
  // Starts from the length before eviction, so the event also covers tokens committed there. A
  // failing decode returns with the commits kept but no event of this function queued.
  if (auto append = ZOV_TRY(commit_append_event(s.tokenizer, text, p.commits.committed_len_at_start,
                                                CommitTextFlush::hold_incomplete, "decode added"))) {
    events.push_back(Event{std::move(*append)});
  }
  PulseStats& stats = p.stats;
  bool published = false;
  if (auto revision = publish_displayed_transcript(s.tokenizer, text, audio_ms)) {
    events.push_back(Event{std::move(*revision)});
    published = true;
  }
  // Filled whether or not a revision was published, so the statistics carry the transcript even
  // when it did not change.
  stats.transcript = text.last_display_text;
  if (config.scheduler_step_trace_path) {
    // Combines the planned state in `values` with lengths and revision after commit and
    // publication, which is why it is written this late.
    write_optional_trace_line(config.scheduler_step_trace_path,
                              scheduler_step_line(values, {text.transcript_revision, duration_ms(text_decode),
                                                           text.committed_live_len, text.live_tokens.size(),
                                                           text.pending_stale_repair, published}));
  }
  // Reads and zeroes the stored time in one step, so a blind AR run is reported by one pulse and
  // not again by the next.
  const Clock::duration blind_ar = std::exchange(carry.last_blind_ar_elapsed, Clock::duration{});
  // Needs the carry filled above and the live length after installation.
  arm_speculation_pending(config, carry, text.live_tokens.size(), output.deferred_tail_stop, s.speculation_pending);
  if (config.tail_stop_deferral_trace_path) {
    write_optional_trace_line(config.tail_stop_deferral_trace_path,
                              deferred_tail_stop_line(s.tokenizer, values, s.speculation_pending,
                                                      carry.blind_candidates.size(), text.live_tokens.size(),
                                                      text.committed_live_len));
  }

  // Statistics.
  stats.realtime = record_realtime_metrics_for_pulse(s.feeder);
  // Cleared first, so a missing encoder or one without new figures leaves an empty record, not
  // older numbers.
  stats.audio_encoder = {};
  if (s.audio_encoder) {
    if (auto figures = s.audio_encoder->take_last_pulse_stats()) stats.audio_encoder = *figures;
  }
  fill_speculation_stats(stats.speculation, output, s.tokenizer);
  stats.pulse_text = std::move(pulse_text);
  // Includes rewound tokens that were verified again, unlike the fresh count added to
  // decoded_tokens.
  stats.new_tokens = n;
  stats.rewound_tokens = rewound;
  stats.committed_added = committed_added;
  stats.commit_latencies_ms = std::move(p.commits.commit_latencies_ms);
  stats.token_latencies_ms = std::move(p.commits.token_latencies_ms);
  stats.oldest_uncommitted_age_ms = oldest_age;
  stats.audio_ms = audio_ms;
  stats.pulse_elapsed_ms = duration_ms(pulse_elapsed);
  stats.audio_frontend_ms = duration_ms(p.audio_frontend);
  stats.audio_kv_prefill_ms = duration_ms(p.audio_kv_prefill);
  stats.resume_kv_replay_ms = duration_ms(p.resume_kv_replay);
  stats.text_decode_ms = duration_ms(text_decode);
  stats.verify_ms = duration_ms(output.verify_elapsed);
  stats.ar_step_ms = duration_ms(output.ar_step_elapsed);
  stats.ar_ff_ms = duration_ms(output.ar_ff_elapsed);
  stats.ar_play_ms = duration_ms(output.ar_play_elapsed);
  stats.blind_ar_ms = duration_ms(blind_ar);
  stats.voice_gated = false;
  stats.mel_skipped = false;
  // `stats` refers to p.stats, which is emptied by this move, so nothing after it may read the
  // statistics.
  events.push_back(Event{Event::PulseStats{std::move(stats)}});
  // Ends the interval here so that the probe's time is not charged to commit bookkeeping.
  bookkeeping.reset();

  // The probe is diagnostics only: neither its absence nor its failure fails the pulse.
  if (config.silence_cuff_probe) {
    // A missing probe warns once through the record's bit, while a failing one warns on every
    // pulse in which it fails.
    if (!s.silence_cuff_probe) {
      note_unwritten_record(text, PulseRecord::silence_cuff_probe, std::string("silence_cuff_probe"));
    } else if (auto probed = s.silence_cuff_probe(); !probed) {
      vorel_core::log::get("vorel_metal::session")->warn("silence-cuff probe failed: {}", probed.error().what());
    }
  }
  return {};
}

}  // namespace vorel_metal::session
