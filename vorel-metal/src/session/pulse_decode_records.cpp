/*
 * Turns the state of a decode pulse into diagnostics: JSON lines, one tab-separated dump and
 * tensor-trace records. The writers take their inputs as const records and act only when their
 * path or trace sink is set, so decoding does not depend on them. Two pure helpers, one for
 * rematches after a mismatch and one for the recycling probe, compare the old draft with what was
 * finally emitted, and their counts go into the cost and probe records. The step and verify dumps
 * share one softmax over finite logits. A trace record that fails is logged as a warning and the
 * pulse carries on.
 */
#include "vorel-metal/src/session/pulse_decode_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "vorel-core/src/log.h"
#include "vorel-metal/src/session/diagnostics.h"
#include "vorel-metal/src/session/json_escape.h"
#include "vorel-metal/src/session/token_text.h"

namespace vorel_metal::session {

namespace {

using u64 = std::uint64_t;
constexpr std::string_view kTarget = "vorel_metal::session";

// Differences of u64 counts wrap around when negative, so 3 - 5 is clamped to 0 here instead of
// becoming a value near 2^64.
u64 sat_sub(u64 a, u64 b) { return a > b ? a - b : 0; }
std::string_view json_bool(bool b) { return b ? "true" : "false"; }

// An absent value becomes a bare null, which keeps the record valid JSON and distinguishable from
// a real 0. The placeholders that take this string must therefore stay unquoted.
template <class T>
std::string opt_num(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : std::string("null");
}
// The bonus record marks an absent token with -1 instead of null. Token ids are unsigned 32-bit,
// so after widening to int64 no real id can collide with it.
template <class T>
std::int64_t or_minus_one(const std::optional<T>& v) {
  return v ? static_cast<std::int64_t>(*v) : -1;
}
// Goes through a double count of milliseconds, so fractions survive: 1,500 microseconds is passed
// on as 1.5, where a cast to whole milliseconds would give 1.
std::string ms(std::chrono::steady_clock::duration d) {
  return fixed(std::chrono::duration<double, std::milli>(d).count(), 3);
}

// Softmax figures of a row over its finite values.
struct RowSoftmax {
  double max = 0.0;
  double sum = 0.0;  // of exp(v - max)
  // With at least one finite value the largest contributes exp(0) = 1, so the sum is at least 1.
  // It stays 0 only for a row without finite values, and the callers then write null instead of a
  // probability.
  bool valid() const { return sum > 0.0 && std::isfinite(sum); }
  // A non-finite logit, such as a masked -inf, gets probability 0. The shift by max is the same in
  // numerator and sum, so it cancels out.
  double p(float v) const { return std::isfinite(v) ? std::exp(static_cast<double>(v) - max) / sum : 0.0; }
};
// Two passes are needed because the maximum must be known before exponentiating: exp of a large
// raw logit would overflow, while exp(v - max) is at most 1. For the row {2, 1, -inf} max is 2 and
// the sum 1 + 0.368 = 1.368, so the probabilities are about 0.731, 0.269 and 0.
RowSoftmax softmax_of(std::span<const float> values) {
  RowSoftmax s;
  bool any = false;
  for (const float v : values) {
    if (!std::isfinite(v)) continue;
    // The first finite value replaces the initial 0.0 instead of being compared with it. Otherwise
    // a row of negative logits such as {-5, -7} would keep 0 as its maximum.
    s.max = any ? std::max(s.max, static_cast<double>(v)) : v;
    any = true;
  }
  for (const float v : values) {
    if (std::isfinite(v)) s.sum += std::exp(static_cast<double>(v) - s.max);
  }
  return s;
}

// The tail-stop token text and class of a step's token, and the attention part of its record.
std::string tail_stop_step_json(const Tokenizer& tokenizer, const TailStopStepRecord& r, bool defer) {
  const std::string text = audio_frontier_tail_stop_token_text(tokenizer, r.token_id);
  // Built once because both record kinds carry the same three keys, only in a different place: a
  // candidate has them right after "dst", a defer record at the end.
  const std::string token = fmt::format(R"("token_id":{},"token_text":"{}","token_class":"{}")", r.token_id,
                                        audio_frontier_tail_stop_json_escape(text),
                                        audio_frontier_tail_stop_token_class(text, r.token_id));
  const std::string_view step_kind = r.fast_forward ? "ff" : "play";
  // Either head leaves the JSON object open. The closing brace comes with the attention part
  // below, so both ways out of this function have to add it.
  std::string out =
      defer ? fmt::format(R"({{"kind":"defer","pulse_idx":{},"audio_ms":{},"ar_step_idx":{},"text_pos":{},"dst":{},)"
                          R"("step_kind":"{}","visible_audio_tokens":{},{})",
                          r.pulse_idx, r.audio_ms, r.ar_step_idx, r.text_pos, r.dst, step_kind, r.visible_audio_tokens,
                          token)
            : fmt::format(R"({{"kind":"candidate","pulse_idx":{},"audio_ms":{},"ar_step_idx":{},"text_pos":{},"dst":{},)"
                          R"({},"step_kind":"{}","visible_audio_tokens":{})",
                          r.pulse_idx, r.audio_ms, r.ar_step_idx, r.text_pos, r.dst, token, step_kind,
                          r.visible_audio_tokens);
  if (!r.attention) return out + R"(,"attention_available":false})";
  const AudioFrontierTailStopSummary& a = *r.attention;
  const auto& q = a.request;
  // The width is kept at 1 or more, so an empty or reversed audio range cannot cause a division by
  // zero in the two fractions.
  const double span = static_cast<double>(std::max<u64>(1, sat_sub(q.audio_end, q.audio_start)));
  const double start = static_cast<double>(q.audio_start);
  // Places the attention centre relative to the audio range: for audio 100 to 150 and a centre of
  // 140 it is 40 / 50 = 0.8. A centre before the start counts as 0, but there is no upper clamp,
  // so one past the end gives more than 1.
  const double center_frac = std::max(static_cast<double>(a.center) - start, 0.0) / span;
  const double peak_frac = std::max(static_cast<double>(a.peak_index) - start, 0.0) / span;
  // The share of the audio mass that lies at the right edge, so 0.3 out of 0.6 gives 0.5. Zero
  // mass gives 0 instead of a NaN, which JSON cannot hold.
  const double right_ratio = a.mass > 0.0f ? static_cast<double>(a.right_edge_mass) / a.mass : 0.0;
  return out + fmt::format(
                   R"(,"attention_available":true,"attention_pulse_idx":{},"attention_audio_ms":{},)"
                   R"("attention_audio_start":{},"attention_audio_end":{},"attention_visible_audio_tokens":{},)"
                   R"("attention_right_edge_tokens":{},"attention_heads":{},"attention_audio_mass_mean":{},)"
                   R"("attention_center_idx_mean":{},"attention_peak_idx_mean":{},"attention_right_edge_mass_mean":{},)"
                   R"("attention_peak_mass_mean":{},"attention_center_frac":{},"attention_peak_frac":{},)"
                   R"("attention_right_ratio":{}}})",
                   q.tag0, q.tag1, q.audio_start, q.audio_end, r.visible_audio_tokens, a.right_edge_tokens, a.heads,
                   fixed(a.mass, 6), fixed(a.center, 3), fixed(a.peak_index, 3), fixed(a.right_edge_mass, 6),
                   fixed(a.peak_mass, 6), fixed(center_frac, 6), fixed(peak_frac, 6), fixed(right_ratio, 6));
}

// A failed tensor-trace record of the decoder is logged and the pulse goes on.
void log_trace_failure(std::string_view phase, const Result<void>& r) {
  if (!r) vorel_core::log::get(kTarget)->warn("tensor trace record of phase \"{}\" failed: {}", phase, r.error().what());
}

}  // namespace

void write_tail_stop_candidate_record(const SessionConfig& config, const Tokenizer& tokenizer,
                                      const TailStopStepRecord& record) {
  // The JSON is built inside the condition, so with the output off no token is decoded or escaped.
  if (config.audio_frontier_tail_stop_out)
    audio_frontier_tail_stop_write(tail_stop_step_json(tokenizer, record, false), *config.audio_frontier_tail_stop_out);
}

void write_tail_stop_defer_record(const SessionConfig& config, const Tokenizer& tokenizer,
                                  const TailStopStepRecord& record) {
  if (config.audio_frontier_tail_stop_out)
    audio_frontier_tail_stop_write(tail_stop_step_json(tokenizer, record, true), *config.audio_frontier_tail_stop_out);
}

// Writes one record per rewound token, in text order. With no path or nothing rewound there is no
// output.
void dump_audio_frontier_tail_stop_rewind(const Tokenizer& tokenizer, u64 pulse_idx, u64 audio_ms,
                                          u64 source_pulse_idx, u64 live_len, std::span<const std::uint32_t> rewound,
                                          const std::optional<std::string>& trace_path) {
  if (!trace_path || rewound.empty()) return;
  // The rewound tokens are taken as the last ones of the live text, so live_len has to count them.
  // With live_len 20 and three tokens, text_pos runs 17, 18, 19 while rank_from_rewind_end runs 3,
  // 2, 1. A list longer than live_len starts at 0.
  const u64 first = sat_sub(live_len, rewound.size());
  for (u64 i = 0; i < rewound.size(); ++i) {
    const std::string text = audio_frontier_tail_stop_token_text(tokenizer, rewound[i]);
    audio_frontier_tail_stop_write(
        fmt::format(R"({{"kind":"rewind","pulse_idx":{},"audio_ms":{},"source_pulse_idx":{},"text_pos":{},)"
                    R"("rank_from_rewind_end":{},"token_id":{},"token_text":"{}","token_class":"{}"}})",
                    pulse_idx, audio_ms, source_pulse_idx, first + i, rewound.size() - i, rewound[i],
                    audio_frontier_tail_stop_json_escape(text), audio_frontier_tail_stop_token_class(text, rewound[i])),
        *trace_path);
  }
}

void write_spec_planner_record(const SessionConfig& config, const SpecPlannerRecord& r) {
  if (!config.spec_planner_trace_path) return;
  append_record_line(*config.spec_planner_trace_path,
                     fmt::format(R"({{"pulse_idx":{},"audio_ms":{},"policy":"{}","planner_cap":{},"raw_attempted":{},)"
                                 R"("effective_attempted":{},"verify_prefix_cap":{}}})",
                                 r.pulse_idx, r.audio_ms, json_escape(r.policy), r.planner_cap, r.raw_attempted,
                                 r.effective_attempted, opt_num(r.verify_prefix_cap)));
}

void write_correction_recycle_record(const SessionConfig& config, const CorrectionRecycleRecord& r) {
  if (!config.correction_recycle_trace_path) return;
  // The two shapes differ in their keys: only the immediate one has "phase", "mismatch_idx",
  // "candidate_start" and "repair_token". A reader tells them apart by whether "phase" is present.
  std::string line =
      r.immediate
          ? fmt::format(R"({{"pulse_idx":{},"audio_ms":{},"phase":"immediate","dst":{},"mismatch_idx":{},"offset":{},)"
                        R"("candidate_start":{},"candidate_len":{},"accepted":{},"repair_token":{},"predicted":{},)"
                        R"("first_next":{},"ff_remaining":{}}})",
                        r.pulse_idx, r.audio_ms, r.dst, opt_num(r.mismatch_idx), r.offset, opt_num(r.candidate_start),
                        r.candidate_len, r.accepted, opt_num(r.repair_token), opt_num(r.predicted),
                        opt_num(r.first_next), r.ff_remaining)
          : fmt::format(R"({{"pulse_idx":{},"audio_ms":{},"dst":{},"offset":{},"candidate_len":{},"accepted":{},)"
                        R"("predicted":{},"first_next":{},"ff_remaining":{}}})",
                        r.pulse_idx, r.audio_ms, r.dst, r.offset, r.candidate_len, r.accepted, opt_num(r.predicted),
                        opt_num(r.first_next), r.ff_remaining);
  append_record_line(*config.correction_recycle_trace_path, line);
}

// Measures how much of the draft tail dropped at the mismatch came back in the emitted tokens, in
// place or shifted by up to three positions. For rewound {5,6,7,8,9}, a mismatch at 1 and emitted
// {5,7,8,9}, the same position matches 0 tokens and offset 1 matches 3 (7, 8 and 9), so the best
// count is 3 at offset 1.
RematchAnalysis analyse_rematch(std::span<const std::uint32_t> rewound, std::span<const std::uint32_t> emitted,
                                std::optional<u64> first_mismatch, u64 speculative_attempted) {
  const u64 k = rewound.size(), e = emitted.size();
  RematchAnalysis a;
  // A mismatch at index k or later lies beyond the rewound tokens, for instance at an appended
  // bonus, and discards none of them.
  a.hard_rewind = first_mismatch && *first_mismatch < k;
  if (!a.hard_rewind) {
    // Without a hard rewind the stale start is the end of the part of the draft put to verify, and
    // the remaining figures keep their defaults.
    a.stale_start = std::min(k, speculative_attempted);
    return a;
  }
  const u64 m = *first_mismatch;
  a.stale_start = m;
  a.stale_len = k - m;
  // Counts the emitted positions that overlie the stale tail. With k = 5, e = 4 and m = 1 it is 3,
  // and it is 0 when the output ended at or before the mismatch.
  a.stale_output_len = sat_sub(std::min(k, e), m);
  // Compares emitted[j] with the old token at j + offset, so a positive offset means the new text
  // runs ahead of the draft, as when a token was dropped. The index is signed because a negative
  // offset can take it below zero.
  const auto count_at = [&](std::int64_t offset) {
    u64 n = 0;
    for (u64 j = m; j < e; ++j) {
      const std::int64_t old = static_cast<std::int64_t>(j) + offset;
      // Only old tokens in [m, k) may match. Those before m were accepted, and counting them would
      // inflate the rematch.
      if (old < static_cast<std::int64_t>(m) || old >= static_cast<std::int64_t>(k)) continue;
      n += emitted[j] == rewound[static_cast<u64>(old)];
    }
    return n;
  };
  a.same_position_rematch_tokens = count_at(0);
  a.best_local_rematch_tokens = a.same_position_rematch_tokens;
  for (std::int64_t offset = -3; offset <= 3; ++offset) {
    const u64 n = count_at(offset);
    // The comparison is strict and starts from the same-position count, so a shift has to beat
    // offset 0 to be reported. Between equal shifts the lowest offset wins, since the loop runs
    // upwards from -3.
    if (n > a.best_local_rematch_tokens) {
      a.best_local_rematch_tokens = n;
      a.best_local_offset = offset;
    }
  }
  return a;
}

void write_verify_repair_cost_record(const SessionConfig& config, const PulseDecodeRecord& r) {
  if (!config.verify_repair_cost_trace_path) return;
  const PulseDecodeOutput& o = r.output;
  const u64 k = r.rewound_tokens.size();
  const RematchAnalysis a = analyse_rematch(r.rewound_tokens, o.tokens,
                                            r.first_mismatch ? std::optional<u64>(r.first_mismatch->index) : std::nullopt,
                                            o.speculative_attempted);
  // Prints one field of the mismatch, or null when the pulse had none, so the three mismatch keys
  // are present in either case.
  const auto mismatch = [&](auto field) {
    return r.first_mismatch ? fmt::format("{}", field(*r.first_mismatch)) : std::string("null");
  };
  // The quotes are added here and not in the format string, because an absent label has to appear
  // as null and not as the string "null".
  const std::string policy =
      r.prefix.policy_label ? fmt::format("\"{}\"", json_escape(*r.prefix.policy_label)) : std::string("null");
  const std::string sync = r.last_blind_ar_elapsed ? ms(*r.last_blind_ar_elapsed) : std::string("null");
  // The first half of the object, ending in a comma; the append below supplies the remaining keys
  // and the closing brace. The tail_* figures are capped at k to leave out a bonus: with k = 4 and
  // 5 tokens attempted, tail_verify_attempted is 4.
  std::string line = fmt::format(
      R"({{"kind":"verify_repair_cost","pulse_idx":{},"audio_ms":{},"tail_k":{},"pre_pulse_frontier":{},)"
      R"("repaired_draft_positions":{},"pending_repair_suffix_len":{},"raw_speculative_attempted":{},)"
      R"("speculative_attempted":{},"tail_verify_attempted":{},"speculative_accepted":{},"tail_accepted":{},)"
      R"("verify_branch":"{}","verify_rows_computed":{},"verify_query_len":{},"verify_prefix_cap":{},)"
      R"("effective_verify_cap":{},"planner_policy":{},"skip_speculative_verify":{},"bonus_attempted":{},)"
      R"("bonus_accepted":{},"beam_heads_present":{},"first_mismatch_index":{},"first_mismatch_expected":{},)"
      R"("first_mismatch_model":{},)",
      r.pulse_idx, r.audio_ms, k, r.layout.text_len + k, o.repaired_draft_positions, o.pending_repair_suffix.size(),
      r.raw_attempted, o.speculative_attempted, std::min(k, o.speculative_attempted), o.speculative_accepted,
      std::min(k, o.speculative_accepted), r.verify_branch, r.verify_rows_computed, r.verify_query_len,
      opt_num(r.verify_prefix_cap), opt_num(r.prefix.effective_verify_cap), policy,
      json_bool(r.skip_speculative_verify), json_bool(o.bonus_attempted), json_bool(o.bonus_accepted),
      json_bool(!r.language_beam_heads.empty()), mismatch([](const FirstMismatch& f) { return f.index; }),
      mismatch([](const FirstMismatch& f) { return f.expected; }),
      mismatch([](const FirstMismatch& f) { return f.model; }));
  // "discarded_tail_tokens" repeats stale_len under a second key, and "decode_measured_ms" is the
  // verify time plus the time of all one-token steps, without the mask times, which have their own
  // keys.
  line += fmt::format(
      R"("hard_rewind":{},"stale_start":{},"stale_len":{},"discarded_tail_tokens":{},"emitted_tokens":{},)"
      R"("stale_output_len":{},"same_position_rematch_tokens":{},"best_local_rematch_tokens":{},)"
      R"("best_local_offset":{},"ar_steps":{},"ar_steps_ff":{},"ar_steps_play":{},"verify_ms":{},)"
      R"("repair_ar_ff_ms":{},"play_ar_ms":{},"ar_total_ms":{},"decode_measured_ms":{},"verify_mask_ms":{},)"
      R"("step_mask_ms":{},"sync_speculative_timing":{},"debug":"{}"}})",
      json_bool(a.hard_rewind), a.stale_start, a.stale_len, a.stale_len, o.tokens.size(), a.stale_output_len,
      a.same_position_rematch_tokens, a.best_local_rematch_tokens, a.best_local_offset, o.ar_steps, o.ar_steps_ff,
      o.ar_steps_play, ms(o.verify_elapsed), ms(o.ar_ff_elapsed), ms(o.ar_play_elapsed), ms(o.ar_step_elapsed),
      ms(o.verify_elapsed + o.ar_step_elapsed), ms(o.verify_mask_elapsed), ms(o.step_mask_elapsed), sync,
      json_escape(o.debug.value_or("")));
  append_record_line(*config.verify_repair_cost_trace_path, line);
}

void write_bonus_record(const SessionConfig& config, const PulseDecodeRecord& r) {
  if (!config.bonus_trace_path) return;
  const PulseDecodeOutput& o = r.output;
  const u64 k = r.rewound_tokens.size();
  // The bonus position is the one right after the draft: with text_start 100, 20 kept tokens and a
  // draft of 4, the draft covers 120 to 123 and the bonus is at 124. The final "live_text_len" is
  // the size of live_tokens, not the layout's text_len.
  append_record_line(
      *config.bonus_trace_path,
      fmt::format(R"({{"pulse_idx":{},"audio_ms":{},"bonus_attempted":{},"bonus_accepted":{},"spec_attempted":{},)"
                  R"("spec_accepted":{},"rewound_draft_len":{},"bonus_verify_position":{},"bonus_guess":{},)"
                  R"("model_argmax_at_bonus":{},"text_start":{},"live_text_len":{}}})",
                  r.pulse_idx, r.audio_ms, json_bool(o.bonus_attempted), json_bool(o.bonus_accepted),
                  o.speculative_attempted, o.speculative_accepted, k, r.layout.text_start + r.layout.text_len + k,
                  or_minus_one(o.bonus_guess), or_minus_one(o.model_argmax_at_bonus), r.layout.text_start,
                  r.live_tokens.size()));
}

// Checks in hindsight which alignment of the old draft would have predicted the text after the
// correction, by the common prefix of final_tail with each draft suffix. For draft {5,6,7,8}, a
// mismatch at 1 and a final tail {6,7,8}, "sub" compares {7,8} and gets 0, "ins" compares {8} and
// gets 0, and "del" compares {6,7,8} and gets 3, a full match.
RecycleProbeAnalysis analyse_recycle_probe(std::span<const std::uint32_t> draft, u64 m,
                                           std::span<const std::uint32_t> final_tail) {
  // A start past the end has to give an empty span, because subspan with an offset beyond the size
  // is undefined. This happens when the mismatch is at or near the last draft token.
  const auto from = [&](u64 start) {
    return start < draft.size() ? draft.subspan(start) : std::span<const std::uint32_t>();
  };
  const auto lcp = [&](std::span<const std::uint32_t> old) {
    // The overload with both end iterators stops at the shorter range, so a final tail shorter
    // than the old suffix is not read past its end.
    const auto [a, b] = std::mismatch(old.begin(), old.end(), final_tail.begin(), final_tail.end());
    return static_cast<u64>(a - old.begin());
  };
  RecycleProbeAnalysis r;
  // The alignments of the recycling modes: "sub" goes on after the mismatch, "del" with the old token
  // itself, "ins" one token later.
  const std::span<const std::uint32_t> sub = from(m + 1), del = from(m), ins = from(m + 2);
  r.sub_lcp = lcp(sub);
  r.del_lcp = lcp(del);
  r.ins_lcp = lcp(ins);
  // An empty suffix has a common prefix of 0, equal to its size, and would count as a full match
  // without the emptiness test.
  r.sub_full = !sub.empty() && r.sub_lcp == sub.size();
  r.del_full = !del.empty() && r.del_lcp == del.size();
  r.ins_full = !ins.empty() && r.ins_lcp == ins.size();
  // The first of the largest, in the order the "any" mode tries them.
  r.best_kind = "sub";
  r.best_lcp = r.sub_lcp;
  if (r.del_lcp > r.best_lcp) r.best_kind = "del", r.best_lcp = r.del_lcp;
  if (r.ins_lcp > r.best_lcp) r.best_kind = "ins", r.best_lcp = r.ins_lcp;
  return r;
}

void write_correction_recycle_probe_record(const SessionConfig& config, const PulseDecodeRecord& r) {
  if (!config.correction_recycle_probe_path || !r.first_mismatch) return;
  const PulseDecodeOutput& o = r.output;
  const u64 m = r.first_mismatch->index;
  const CorrectionRecycleProbe p = capture_correction_recycle_probe(r.draft, m, r.layout.text_len + m,
                                                                    r.first_mismatch->expected, r.first_mismatch->model);
  const std::span<const std::uint32_t> tokens(o.tokens);
  // The token at index m is the correction itself, so the tail to compare begins one later. It is
  // empty when nothing was emitted after the correction.
  const std::span<const std::uint32_t> tail = m + 1 < tokens.size() ? tokens.subspan(m + 1) : std::span<const std::uint32_t>();
  const RecycleProbeAnalysis a = analyse_recycle_probe(r.draft, m, tail);
  // True when the model's token equals the draft token after the mismatch, as when draft 5, 6, 7
  // gets 7 in place of 6: the text then looks like the draft with one token removed.
  const bool delete_to_next = p.next_old && *p.next_old == p.new_token;
  // The saving is an estimate capped at ar_steps_ff, since recycling cannot save more fast-forward
  // steps than the pulse ran: a prefix of 6 with 4 such steps counts as 4.
  append_record_line(
      *config.correction_recycle_probe_path,
      fmt::format(R"({{"pulse_idx":{},"audio_ms":{},"mismatch_i":{},"text_pos":{},"old":{},"new":{},"next_old":{},)"
                  R"("suffix_len":{},"final_tail_len":{},"spec_attempted":{},"spec_accepted":{},"ar_steps_ff":{},)"
                  R"("duplicate_with_prev":{},"duplicate_with_next":{},"would_delete_duplicate":{},)"
                  R"("would_delete_to_next":{},"sub_lcp":{},"del_lcp":{},"ins_lcp":{},"sub_full":{},"del_full":{},)"
                  R"("ins_full":{},"best_kind":"{}","best_lcp":{},"estimated_saved_ar_ff":{}}})",
                  r.pulse_idx, r.audio_ms, p.mismatch_i, p.text_pos, p.old_token, p.new_token, opt_num(p.next_old),
                  p.old_suffix.size(), tail.size(), o.speculative_attempted, o.speculative_accepted, o.ar_steps_ff,
                  json_bool(p.duplicate_with_prev), json_bool(p.duplicate_with_next),
                  json_bool(delete_to_next && p.duplicate_with_prev), json_bool(delete_to_next), a.sub_lcp, a.del_lcp,
                  a.ins_lcp, json_bool(a.sub_full), json_bool(a.del_full), json_bool(a.ins_full), a.best_kind,
                  a.best_lcp, std::min(a.best_lcp, o.ar_steps_ff)));
}

void write_language_beam_verify_record(const SessionConfig& config, const Tokenizer&, const PulseDecodeRecord&) {
  static std::atomic<bool> warned{false};
  if (config.language_beam_trace_path && !warned.exchange(true)) {
    vorel_core::log::get(kTarget)->warn("language-beam \"verify\" records not written ({}): its writer is not built yet",
                                        *config.language_beam_trace_path);
  }
}

void write_step_logit_line(const SessionConfig& config, const Tokenizer& tokenizer, const StepLogitsRecord& r) {
  if (!config.step_logit_trace_path) return;
  // A row that cannot be read drops the record without an error, as a diagnostic must not stop the
  // pulse.
  auto values = r.logits.single_row_values();
  if (!values) return;
  const RowSoftmax s = softmax_of(*values);
  const std::vector<std::uint32_t> top = top_finite_ids(*values, 1);
  double entropy = 0.0;
  if (s.valid()) {
    for (const float v : *values) {
      const double p = s.p(v);
      // Skips masked tokens and those whose probability underflowed to 0, because 0 * log2(0) is
      // NaN and would spoil the whole sum. Four equal logits, for example, add 0.25 * 2 each and
      // give 2 bits.
      if (p > 0.0) entropy -= p * std::log2(p);
    }
  }
  append_record_line(
      *config.step_logit_trace_path,
      fmt::format(R"({{"pulse_idx":{},"audio_ms":{},"ar_step_idx":{},"is_frontier":{},"picked":{},"top1":{},)"
                  R"("top1_prob":{},"entropy_bits":{},"vocab":{},"text":"{}"}})",
                  r.pulse_idx, r.audio_ms, r.ar_step_idx, json_bool(r.is_frontier), r.picked,
                  top.empty() ? std::string("null") : fmt::format("{}", top[0]),
                  top.empty() || !s.valid() ? std::string("null") : fixed(s.p((*values)[top[0]]), 6),
                  s.valid() ? fixed(entropy, 6) : std::string("null"), values->size(),
                  json_escape(token_debug_text(tokenizer, r.picked))));
}

// Needs both the enable flag and a path. The line is tab-separated: label, pulse, position, picked
// id and its text, followed by id, text and value for up to 12 tokens. The values are raw logits,
// not probabilities, so they compare only within a row.
void write_step_topk_line(const SessionConfig& config, const Tokenizer& tokenizer, const StepLogitsRecord& r) {
  if (!config.step_topk_dump_enabled || !config.step_topk_dump_path) return;
  auto values = r.logits.single_row_values();
  if (!values) return;
  std::string line = fmt::format("{}\t{}\t{}\t{}\t{}", config.step_topk_dump_label.value_or(""), r.pulse_idx,
                                 r.position, r.picked, silence_cuff_candidate_text(tokenizer, r.picked));
  for (const std::uint32_t id : top_ids_by_value(*values, 12)) {
    line += fmt::format("\t{}\t{}\t{:.4f}", id, silence_cuff_candidate_text(tokenizer, id), (*values)[id]);
  }
  append_record_line(*config.step_topk_dump_path, line);
}

void write_blind_ar_topk_dump(const SessionConfig& config, const Tokenizer& tokenizer, const StepLogitsRecord& r) {
  if (!config.blind_ar_topk_dump_path) return;
  blind_ar_dump_topk(*config.blind_ar_topk_dump_path, r.pulse_idx, r.audio_ms, r.position,
                     static_cast<std::int32_t>(r.picked), r.logits.logits, r.banned, tokenizer);
}

void write_blind_ar_verify_dump(const SessionConfig& config, const Tokenizer& tokenizer, const VerifyPassRecord& r) {
  if (!config.blind_ar_verify_debug_path) return;
  // Takes a signed id so that the -1 used below for "no token" can pass through the same call as
  // real ids.
  const auto text_of = [&](std::int64_t id) { return light_json_escape(decode_kept_or_empty(tokenizer, id)); };
  const u64 n = r.ids.size(), replay = r.replay_len;
  // Limits the context to the last 8 live tokens. The minimum also keeps the iterator arithmetic
  // below from going before the start of a shorter list.
  const std::size_t ctx_len = std::min<std::size_t>(8, r.live_tokens.size());
  const auto prior = tokenizer.decode({r.live_tokens.end() - static_cast<std::ptrdiff_t>(ctx_len), r.live_tokens.end()},
                                      /*skip_special_tokens=*/false);
  std::string spec;
  for (u64 i = 0; i < n; ++i) {
    if (i) spec += ',';
    spec += fmt::format(R"({{"i":{},"role":"{}","id":{},"text":"{}"}})", i, i < replay ? "replay" : "spec", r.ids[i],
                        text_of(r.ids[i]));
  }
  std::string verify;
  for (u64 row = 0; row < r.logits.rows(); ++row) {
    // Index in ids of the token this row predicts. With a replay, row 0 belongs to the last
    // replayed token: for 2 replayed and 3 speculative ids it predicts index 2, the first
    // speculative one. Without a replay row 0 belongs to ids[0] and predicts index 1. The result
    // is at least 1, so predicts - 1 cannot wrap.
    const u64 predicts = replay - (replay > 0 ? 1 : 0) + row + 1;
    const std::int64_t asks = predicts - 1 < n ? static_cast<std::int64_t>(r.ids[predicts - 1]) : -1;
    // The row after the last input token predicts beyond ids and has no target. In the example
    // with 5 ids that is row 3, where predicts is 5 and the target is -1.
    const std::int64_t target = predicts < n ? static_cast<std::int64_t>(r.ids[predicts]) : -1;
    std::string top;
    // A row that cannot be selected or read still gets its entry, with an empty "top" list, so the
    // row numbers stay complete.
    if (auto selected = r.logits.select_position(row)) {
      if (auto values = selected->single_row_values()) {
        const RowSoftmax s = softmax_of(*values);
        for (const std::uint32_t id : top_ids_by_value(*values, 5)) {
          if (!top.empty()) top += ',';
          top += fmt::format(R"({{"id":{},"text":"{}","p":{}}})", id, text_of(id),
                             s.valid() ? fixed(s.p((*values)[id]), 4) : std::string("null"));
        }
      }
    }
    if (row) verify += ',';
    verify += fmt::format(R"({{"row":{},"asks_id":{},"asks_text":"{}","predicts_idx":{},"predicts_target_id":{},)"
                          R"("predicts_target_text":"{}","top":[{}]}})",
                          row, asks, text_of(asks), predicts, target, text_of(target), top);
  }
  append_record_line(
      *config.blind_ar_verify_debug_path,
      fmt::format(R"({{"pulse_idx":{},"audio_ms":{},"replay_len":{},"verify_rows":{},"prior_ctx":"{}","spec":[{}],)"
                  R"("verify":[{}]}})",
                  r.pulse_idx, r.audio_ms, replay, r.logits.rows(), light_json_escape(prior ? *prior : std::string()),
                  spec, verify));
}

void record_verify_tensor_trace(vorel_core::trace::TraceSink* trace, const VerifyPassRecord& r) {
  // The sink is asked first whether it wants this pulse and phase, so an unwanted record is never
  // assembled.
  if (!trace || !trace->would_record(r.pulse_idx, "decode.verify")) return;
  log_trace_failure("decode.verify",
                    record_verify_trace(*trace, {r.pulse_idx, r.fused ? "verify_fused_resume" : "verify_standalone",
                                                 r.ids, r.pre_kv_digest, r.post_kv_digest, r.logits.logits,
                                                 r.selected_row, r.query_start, r.query_end, r.visibility,
                                                 r.query_end}));
}

void record_ar_step_tensor_trace(vorel_core::trace::TraceSink* trace, const StepTraceRecord& r) {
  if (!trace || !trace->would_record(r.pulse_idx, "decode.ar_step")) return;
  std::vector<float> row;
  // If the row cannot be read it stays empty and the record is still written, with its token,
  // digests and position, unlike the step-logit line, which is dropped.
  if (auto values = r.logits.single_row_values()) row = std::move(*values);
  // The trace call takes a list of input ids, and a one-token step has exactly one.
  const std::uint32_t ids[] = {r.token};
  log_trace_failure(
      "decode.ar_step",
      record_pass_trace(*trace, r.pulse_idx, "decode.ar_step", "ar_step", "input_token", ids, r.pre_kv_digest, "logits",
                        row, r.post_kv_digest,
                        fmt::format(R"({{"dst":{},"text_start":{},"current_text_len":{},"mask_total_len":{},)"
                                    R"("ar_step_idx":{}}})",
                                    r.dst, r.text_start, r.current_text_len, r.mask_total_len, r.ar_step_idx)));
}

}  // namespace vorel_metal::session
