/*
 * Decodes one pulse of text tokens: a draft is checked against model rows in one batched pass, a
 * disagreement is repaired, and single-token steps then continue until a limit, an end token or a
 * deferral. The stages share `current_`, the logits row that predicts the token at the next slot,
 * and `position_`, which advances with each emitted token. They run in a fixed order, because each
 * starts from the row and position the previous one left. Old draft tokens behind a mismatch can
 * be tried again in batches, which saves steps. The final stage decodes the text and writes
 * statistics from the retained verify rows.
 */
#include "vorel-metal/src/session/pulse_decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/session/blind_ar_topk.h"
#include "vorel-metal/src/session/pulse_decode_records.h"
#include "vorel-metal/src/session/token_text.h"

namespace vorel_metal::session {

namespace {

using Clock = std::chrono::steady_clock;
using vorel_core::fail;
namespace features = model::tq1s_metal::features;

// Positions and budgets are unsigned, so a plain 3 - 5 would wrap to a huge count; here it gives
// 0, which callers read as "nothing left".
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Why the step loop ended; only an end token and a deferral are natural ends for the frontier guess.
enum class LoopEnd { none, max_new_tokens, step_budget, repair_budget, end_token, deferral };

// Where a pass's time goes: verify-side passes (verify, rescues, recycling) count their mask and
// pass times apart; a step's pass is inside the step's own clock.
enum class PassKind { verify, step };

// The result of a correction-recycling candidate, applied only when it stays.
struct RecycleCandidate {
  // While this is 0, `margins` and `next` stay empty; otherwise `margins` has exactly this many
  // entries and `next` is set.
  std::uint64_t accepted = 0;
  std::vector<float> margins;
  std::optional<StreamingLogits> next;  // the row after the last accepted token
  // Filled in as soon as the model's choice is known, even when the candidate is then rejected, so
  // that the recycle record can show it.
  std::optional<std::uint32_t> predicted;
};

// Holds the working state of a single decode. Between stages, `position_` equals
// `layout_.text_len` plus the number of new tokens, `margins_` is as long as `new_tokens_`, and
// `current_` is the row for slot `dst()`. Code that adds a token must keep all three in step.
class PulseDecoder {
 public:
  // Moves the resume logits out of the input, so an input serves one decoder. `resume_` is
  // declared before `current_` and is therefore initialised first, which the copy into `current_`
  // relies on. With 40 live text tokens and 5 rewound ones, `position_` starts at 40 and
  // `frontier_` is 45.
  PulseDecoder(PulseDecodeInput& in, MaskedTokenPasses& passes)
      : in_(in),
        passes_(passes),
        cfg_(in.config),
        layout_(in.layout),
        k_(in.rewound_tokens.size()),
        position_(in.layout.text_len),
        frontier_(in.layout.text_len + in.rewound_tokens.size()),
        resume_(std::move(in.resume_logits)),
        current_(resume_) {}

  Result<PulseDecodeOutput> run() {
    out_.max_new_tokens = in_.max_new_tokens;
    // Built before any stage runs, because the trim in the repair stage, the frontier guess and
    // the bonus statistics all choose with this set.
    force_ban_ = build_blind_ar_force_ban_set(in_.model);
    build_draft();
    prefix_ = ZOV_TRY(speculative_prefix(raw_attempted_, in_.skip_speculative_verify, cfg_.verify_prefix_cap,
                                         cfg_.spec_planner_policy));
    attempted_ = prefix_.speculative_attempted;
    out_.speculative_attempted = attempted_;
    // Bonus tokens sit at the end of the draft, so a prefix shorter than the draft cuts into them
    // and the bonus no longer counts as attempted.
    if (attempted_ < draft_.size()) out_.bonus_attempted = false;
    if (prefix_.policy_label)
      write_spec_planner_record(cfg_, {in_.pulse_idx, in_.audio_ms, *prefix_.policy_label, prefix_.planner_cap.value_or(0),
                                       raw_attempted_, attempted_, cfg_.verify_prefix_cap});
    ZOV_TRY(verify());
    if (mismatch_) ZOV_TRY(repair());
    // Accepting the whole attempted prefix includes the bonus. `accepted_` can also reach that
    // total through a beam or forest rescue, while the trim leaves it unchanged and signals
    // success through `bonus_rescued_` alone.
    out_.bonus_accepted = out_.bonus_attempted && (accepted_ == attempted_ || bonus_rescued_);
    ZOV_TRY(steps());
    ZOV_TRY(frontier_guess());
    return finish();
  }

 private:
  const Tokenizer& tokenizer() const { return in_.model.tokenizer; }
  // Converts the logical text position to a cache slot: with `text_start` 512 and `position_` 40,
  // the next token goes to slot 552.
  std::uint64_t dst() const { return layout_.text_start + position_; }
  std::uint64_t emitted() const { return new_tokens_.size(); }
  // Rewound positions not yet covered again. It is 0 at and beyond the frontier, which ends
  // recycling.
  std::uint64_t ff_remaining() const { return sat_sub(frontier_, position_); }
  // The floor of 1 keeps a configured 0 from letting an empty candidate through; callers rely on
  // it when they read `c[0]` and `next`.
  std::uint64_t min_recycle_tokens() const { return std::max<std::uint64_t>(cfg_.correction_recycle_min_tokens, 1); }
  void note(std::string text) { notes_.push_back(std::move(text)); }
  // The cache digest for a tensor-trace record of `phase`: taken only when the trace would record it.
  std::optional<std::uint64_t> trace_digest(std::string_view phase) const {
    if (!in_.tensor_trace || !in_.tensor_trace->would_record(in_.pulse_idx, phase)) return std::nullopt;
    // An unavailable digest becomes 0 instead of ending the decode, so an empty result still means
    // "not traced" and nothing else.
    return passes_.kv_state_digest().value_or(0);
  }

  // The model choice (no extra bans) or the banned choice (the force-ban set) of a one-row logits.
  Result<std::uint32_t> choice(const StreamingLogits& row, std::span<const std::uint32_t> tail, bool banned = false) const {
    return row.argmax_with_no_repeat_and_extra_banned(in_.live_tokens, tail, cfg_.no_repeat_ngram, nullptr,
                                                      banned ? std::span<const std::uint32_t>(force_ban_)
                                                             : std::span<const std::uint32_t>());
  }
  // The row's outcome for a draft token: the draft token when the model's choice leads it by less
  // than the verify margin, else the model's choice.
  Result<std::uint32_t> outcome(const StreamingLogits& row, std::span<const std::uint32_t> tail, std::uint32_t draft) const {
    const std::uint32_t model_token = ZOV_TRY(choice(row, tail));
    return verify_with_margin(row, model_token, draft, cfg_.verify_margin.value_or(0.0f));
  }
  float margin_of(const StreamingLogits& row) const {
    return verified_confidence_margin(row, cfg_.confidence_threshold.has_value());
  }
  // Does no cache write. The token must already be in its slot, or be written by the pass that
  // goes with this call, or `position_` runs ahead of the cache.
  void emit(std::uint32_t token, float margin) {
    new_tokens_.push_back(token);
    margins_.push_back(margin);
    ++position_;
  }

  // A timeline span on the session thread; its arguments are formatted only when there is a timeline.
  template <class Args>
  std::optional<ChromeTraceSpan> span(std::string_view name, std::string_view cat, Args&& args) const {
    // Without a timeline `args` is never called, so the formatting costs nothing. The returned
    // span covers the time until it is destroyed, which is why callers bound it with a scope or
    // reset it.
    if (!in_.chrome_trace) return std::nullopt;
    return ChromeTraceSink::span(in_.chrome_trace, std::string(name), std::string(cat), kSessionTraceThread, args());
  }

  // One pass of `ids` at slots from `start`, seeing the layout with `live_len` text tokens. Every
  // pass that writes text slots checks them against the reservation first (`reported` is the first
  // new text slot).
  Result<StreamingLogits> pass(std::span<const std::uint32_t> ids, std::uint64_t start, std::uint64_t reported,
                               std::uint64_t live_len, std::uint64_t first_row, PassKind kind) {
    // The end slot is exclusive: with capacity 100, three tokens from slot 97 fit, while three
    // from slot 98 would end at 101 and fail before anything is run.
    if (start + ids.size() > layout_.capacity)
      return fail(fmt::format("fixed text reservation exhausted at {} (capacity {})", reported, layout_.capacity));
    const Clock::time_point mask_start = Clock::now();
    // Kept in a member because the verify record reads the ranges after the pass has returned.
    last_ranges_ = layout_.visible_ranges(live_len);
    const Clock::time_point pass_start = Clock::now();
    (kind == PassKind::verify ? out_.verify_mask_elapsed : out_.step_mask_elapsed) += pass_start - mask_start;
    StreamingLogits logits = ZOV_TRY(passes_.run({ids, start, last_ranges_, first_row}));
    // A step adds no pass time here, since its caller's clock already covers the pass and adding
    // it would count the time twice.
    if (kind == PassKind::verify) out_.verify_elapsed += Clock::now() - pass_start;
    return logits;
  }

  // Writes `token` at the next slot, appends it with `margin` and makes its row the current logits.
  Result<void> write_and_emit(std::uint32_t token, float margin, PassKind kind) {
    const std::uint32_t ids[] = {token};
    // The live length is `position_ + 1` so that the token being written is itself visible. The
    // pass comes before `emit`, which moves `dst()`; if the pass fails, no token has been
    // appended.
    current_ = ZOV_TRY(pass(ids, dst(), dst(), position_ + 1, 0, kind));
    // The old summary describes an earlier pass, and keeping it would tie its attention figures to
    // a row they do not belong to.
    summary_.reset();
    emit(token, margin);
    return {};
  }

  // The row that predicts draft[i]: resume logits then the standalone pass's rows, or the fused
  // pass's rows from its last replayed token on.
  Result<StreamingLogits> verify_row(std::uint64_t i) const {
    // In the standalone case the shift is 1: index 0 reads the resume logits and index 3 reads
    // pass row 2. In the fused case the shift is 0, so index 3 reads row 3.
    if (i < verify_shift_) return resume_;
    if (!verify_pass_) return fail(fmt::format("verify row {} was not computed", i));
    return verify_pass_->select_position(i - verify_shift_);
  }

  // Puts the rewound tokens first and the bonus after them, so index `k_` is the first bonus
  // token. A non-empty first beam head takes precedence over the blind draft, even when there is
  // no room for any of it.
  void build_draft() {
    draft_.assign(in_.rewound_tokens.begin(), in_.rewound_tokens.end());
    // With a limit of 8 and 6 rewound tokens there is room for 2, so a beam head of 5 tokens
    // contributes its first 2.
    const std::uint64_t room = sat_sub(in_.max_new_tokens, draft_.size());
    if (!in_.language_beam_heads.empty() && !in_.language_beam_heads.front().empty()) {
      const std::vector<std::uint32_t>& head = in_.language_beam_heads.front();
      const std::uint64_t n = std::min<std::uint64_t>(head.size(), room);
      draft_.insert(draft_.end(), head.begin(), head.begin() + static_cast<std::ptrdiff_t>(n));
      out_.bonus_attempted = n > 0;
    } else if (in_.blind_draft && !is_end_token(*in_.blind_draft) && room > 0) {
      draft_.push_back(*in_.blind_draft);
      out_.bonus_attempted = true;
    }
    // The rewound tokens are copied without a limit and can alone exceed the token maximum, so the
    // attempted count is capped separately.
    raw_attempted_ = std::min<std::uint64_t>(in_.max_new_tokens, draft_.size());
  }

  // Rows from..to-1 against the draft, appending accepted tokens, stopping at the first mismatch.
  Result<void> accept_rows(std::uint64_t from, std::uint64_t to) {
    // The batched rows were computed as if every earlier draft token were right, so a row is
    // meaningful only while all tokens before it were accepted. Each accepted token is emitted
    // before the next row is judged, which also makes `new_tokens_` the right tail for the
    // no-repeat rule.
    for (std::uint64_t i = from; i < to; ++i) {
      const StreamingLogits row = ZOV_TRY(verify_row(i));
      const std::uint32_t t = ZOV_TRY(outcome(row, new_tokens_, draft_[i]));
      if (i == 0) note(fmt::format("first={}@{}", t, dst()));
      if (t != draft_[i]) {
        // Nothing is emitted for the mismatch, so `dst()` still points at the slot in dispute and
        // `accepted_` equals the mismatch index.
        mismatch_ = FirstMismatch{i, draft_[i], t};
        return {};
      }
      emit(t, margin_of(row));
      ++accepted_;
    }
    return {};
  }

  // Checks the attempted draft in one pass. In the fused form the pass first replays the last live
  // tokens, which gives it the row for `draft[0]`; in the standalone form that row is the resume
  // logits. Both leave `current_` at the first row whose token has not been accepted.
  Result<void> verify() {
    const std::span<const std::uint32_t> draft = std::span<const std::uint32_t>(draft_).first(attempted_);
    const std::uint64_t first_new = layout_.text_start + layout_.text_len;
    std::uint64_t replay = 0;
    std::vector<std::uint32_t> ids;
    std::optional<std::uint64_t> pre_digest;
    if (in_.fused_resume) {
      const std::span<const std::uint32_t> live = in_.fused_resume->live_tokens;
      replay = std::min<std::uint64_t>(in_.fused_resume->resume_replay_tokens, live.size());
      // The row for `draft[0]` comes from the last replayed token, so without one there would be
      // no such row, and `replay - 1` below would wrap.
      if (replay == 0) return fail("fused resume+verify requires at least one live token");
      ids.assign(live.end() - static_cast<std::ptrdiff_t>(replay), live.end());
      ids.insert(ids.end(), draft.begin(), draft.end());
      // Replayed tokens go back to their own slots. With 20 live tokens, a replay of 2 and 5 draft
      // tokens, the pass writes 7 tokens from `text_start + 18`.
      const std::uint64_t start = layout_.text_start + live.size() - replay;
      {
        const auto timeline = span("decode.verify.fused_resume", "verify", [&] {
          return fmt::format(R"({{"pulse_idx":{},"audio_ms":{},"replay_tokens":{},"speculative_attempted":{},)"
                             R"("verify_rows":{},"query_start":{},"query_end":{},"query_len":{}}})",
                             in_.pulse_idx, in_.audio_ms, replay, attempted_, attempted_ + 1, start, start + ids.size(),
                             ids.size());
        });
        pre_digest = trace_digest("decode.verify");
        // Starting the rows at `replay - 1` skips those that predict tokens already known. With a
        // replay of 2 and 5 draft tokens, six rows remain: five that judge the draft and one that
        // follows it. With nothing attempted, the pass still supplies the row to continue from.
        verify_pass_ = ZOV_TRY(pass(ids, start, first_new, layout_.text_len + attempted_, replay - 1, PassKind::verify));
      }
      // Must be set before `accept_rows`, since `verify_row` would otherwise answer index 0 with
      // the resume logits.
      verify_shift_ = 0;
      verify_start_ = start;
      if (attempted_ > 0) verify_branch_ = "fused_resume";
      verify_rows_ = attempted_ + 1;
      ZOV_TRY(accept_rows(0, attempted_));
    } else {
      if (attempted_ == 0) return {};
      // The resume logits can already judge the first token, so a mismatch there ends the check
      // without a pass. `current_` is then still the resume row, which is the row for that slot.
      ZOV_TRY(accept_rows(0, 1));
      if (mismatch_) return {};
      ids.assign(draft.begin(), draft.end());
      {
        const auto timeline = span("decode.verify", "verify", [&] {
          return fmt::format(R"({{"pulse_idx":{},"audio_ms":{},"speculative_attempted":{},"verify_rows":{},)"
                             R"("query_start":{},"query_end":{},"query_len":{}}})",
                             in_.pulse_idx, in_.audio_ms, attempted_, attempted_, first_new, first_new + attempted_,
                             attempted_);
        });
        pre_digest = trace_digest("decode.verify");
        verify_pass_ = ZOV_TRY(pass(ids, first_new, first_new, layout_.text_len + attempted_, 0, PassKind::verify));
      }
      verify_start_ = first_new;
      verify_branch_ = "standalone";
      verify_rows_ = attempted_;
      ZOV_TRY(accept_rows(1, attempted_));
    }
    // With 5 attempted and 3 accepted this is the row that predicts index 3, so the next stage can
    // choose a replacement from it. With all accepted it is the row after the last draft token.
    current_ = ZOV_TRY(verify_row(accepted_));
    verify_query_len_ = ids.size();
    const VerifyPassRecord record{in_.pulse_idx,
                                  in_.audio_ms,
                                  in_.fused_resume.has_value(),
                                  replay,
                                  ids,
                                  verify_start_,
                                  verify_start_ + ids.size(),
                                  last_ranges_,
                                  in_.live_tokens,
                                  *verify_pass_,
                                  accepted_ - (accepted_ > 0 ? verify_shift_ : 0),
                                  pre_digest.value_or(0),
                                  pre_digest ? passes_.kv_state_digest().value_or(0) : 0};
    if (out_.bonus_attempted) write_blind_ar_verify_dump(cfg_, tokenizer(), record);
    // The digest is present only if the trace wanted this pass, so it also decides whether the
    // record is made.
    if (pre_digest) record_verify_tensor_trace(in_.tensor_trace, record);
    return {};
  }

  // Handles the first mismatch, where `t` is the model's own choice. A mismatch in the bonus part
  // first tries the beam heads, and success there ends the repair. Otherwise the old suffix is set
  // aside for recycling, `t` may be written as a repair step, and a rejected last bonus token gets
  // its own rescue.
  Result<void> repair() {
    const auto [m, expected, t] = *mismatch_;
    if (!in_.language_beam_heads.empty() && m >= k_) {
      if (ZOV_TRY(language_beam_rescue(m - k_, t))) return {};
    }
    note(m == 0 ? fmt::format("mm@0:{}->{}", expected, t) : fmt::format("mm@{}:{}->{}", dst(), expected, t));
    // The disputed token itself is left out: with a mismatch at index 2 and 6 attempted, the
    // suffix is draft indexes 3 to 5.
    if (cfg_.correction_recycle_prefix)
      pending_suffix_.assign(draft_.begin() + static_cast<std::ptrdiff_t>(m + 1),
                             draft_.begin() + static_cast<std::ptrdiff_t>(attempted_));

    // Recycling needs `t` in the cache first, because the old suffix is judged as its
    // continuation. When a condition fails, `t` stays unwritten and the step loop chooses again
    // from the same `current_`.
    if (cfg_.correction_recycle_prefix && !is_end_token(t) && emitted() < in_.max_new_tokens && position_ < frontier_ &&
        out_.ar_steps_ff < in_.repair_step_budget) {
      const Clock::time_point step_start = Clock::now();
      const std::uint64_t slot = dst();
      ZOV_TRY(write_and_emit(t, 0.0f, PassKind::step));
      // The repair head is charged to both step budgets like a step of the loop. Its clock stops
      // before recycling begins, as those passes are timed on the verify side.
      ++out_.ar_steps;
      ++out_.ar_steps_ff;
      const Clock::duration elapsed = Clock::now() - step_start;
      out_.ar_step_elapsed += elapsed;
      out_.ar_ff_elapsed += elapsed;
      note(fmt::format("repair_head@{}:{}", slot, t));
      ZOV_TRY(recycle_immediate(m, t));
    }

    // An attempted bonus means the whole draft was attempted, so a mismatch at its last index lies
    // at or past the frontier. The repair head above has then not run, and `dst()` is still the
    // disputed slot.
    if (out_.bonus_attempted && m + 1 == attempted_ && !in_.blind_candidates.empty()) ZOV_TRY(bonus_rescue(t));
    return {};
  }

  // Follows the first beam head that agrees with the accepted bonus tokens and has the model's
  // token at depth d; whether one was found.
  Result<bool> language_beam_rescue(std::uint64_t d, std::uint32_t t) {
    // With `k_` 3 and a mismatch at index 4, `d` is 1: a head must start with `draft[3]` and have
    // `t` as its second token. The head the draft came from drops out, as its token at that depth
    // is the one rejected.
    const auto accepted_bonus = std::span<const std::uint32_t>(draft_).subspan(k_, d);
    for (std::uint64_t j = 0; j < in_.language_beam_heads.size(); ++j) {
      const std::vector<std::uint32_t>& h = in_.language_beam_heads[j];
      if (h.size() <= d || !std::equal(accepted_bonus.begin(), accepted_bonus.end(), h.begin()) || h[d] != t) continue;
      out_.language_beam_head = j;
      const std::uint64_t depth_end = std::min<std::uint64_t>(h.size(), attempted_ - k_);
      for (std::uint64_t depth = d; depth < depth_end; ++depth) {
        // The first depth needs no check because the head was picked for having `t` there. Deeper
        // tokens are judged by the row that the preceding write produced.
        if (depth > d) {
          const std::uint32_t got = ZOV_TRY(outcome(current_, new_tokens_, h[depth]));
          if (got != h[depth]) {
            note(fmt::format("language_beam_mm@{}:{}->{}", dst(), h[depth], got));
            break;
          }
        }
        const std::uint64_t slot = dst();
        // The margin is read from `current_` while evaluating the arguments, before the call
        // replaces that row with the next one.
        ZOV_TRY(write_and_emit(h[depth], margin_of(current_), PassKind::verify));
        ++accepted_;
        note(fmt::format("language_beam_accept@{}:head[{}] depth={}", slot, j, depth));
      }
      return true;
    }
    return false;
  }

  // The candidate forest, then the trailing-punctuation trim, of a rejected bonus.
  Result<void> bonus_rescue(std::uint32_t t) {
    const std::span<const std::uint32_t> candidates = in_.blind_candidates;
    if (cfg_.forest_accept_enabled && attempted_ >= 2 && candidates.size() >= 2) {
      for (std::uint64_t j = 1; j < candidates.size(); ++j) {
        if (candidates[j] != t) continue;
        const std::uint64_t slot = dst();
        ZOV_TRY(write_and_emit(t, 0.0f, PassKind::verify));
        ++accepted_;
        note(fmt::format("forest_accept@{}:cand[{}]={}", slot, j, t));
        bonus_rescued_ = true;
        return {};
      }
    }
    if (cfg_.trim_at_verify_enabled && attempted_ >= 3 && accepted_ >= 1) {
      // The row that predicted the last accepted token, judged in its own context.
      const StreamingLogits row = ZOV_TRY(verify_row(accepted_ - 1));
      // The last token is dropped from the tail because this row predicted it; left in, the
      // no-repeat rule would see the token as part of its own past.
      const std::uint32_t b =
          ZOV_TRY(choice(row, std::span<const std::uint32_t>(new_tokens_).first(new_tokens_.size() - 1), true));
      for (std::uint64_t j = 0; j < candidates.size(); ++j) {
        if (candidates[j] != b) continue;
        const std::uint64_t slot = dst() - 1;
        const std::uint32_t ids[] = {b};
        // Overwrites the last filled slot, so the live length is `position_` without the usual
        // plus one. The pass is needed because the old row was computed after the token being
        // replaced.
        current_ = ZOV_TRY(pass(ids, slot, slot, position_, 0, PassKind::verify));
        summary_.reset();
        // Replaced in place instead of emitted: the token count, `position_` and `accepted_` stay
        // as they were.
        new_tokens_.back() = b;
        margins_.back() = 0.0f;
        note(fmt::format("trim_at_verify@{}:cand[{}]={}", slot, j, b));
        bonus_rescued_ = true;
        return {};
      }
    }
    return {};
  }

  // Candidate check of old draft tokens `c` written from the next slot. Changes nothing of the
  // working state: the caller applies the result when it stays.
  Result<RecycleCandidate> recycle_candidate(std::span<const std::uint32_t> c) {
    RecycleCandidate r;
    // Since the minimum is at least 1, this also covers the empty candidate and makes `c[0]` valid
    // below.
    if (c.size() < min_recycle_tokens()) return r;
    const std::uint32_t predicted = ZOV_TRY(choice(current_, new_tokens_));
    r.predicted = predicted;
    const std::uint32_t first =
        ZOV_TRY(verify_with_margin(current_, predicted, c[0], cfg_.verify_margin.value_or(0.0f)));
    // The row at hand can judge the first token, so a candidate that fails here costs no pass.
    if (first != c[0]) return r;
    // Writes cache slots from `dst()` on without moving `position_`. A rejected candidate's tokens
    // can stay there, because later writes start from the same slot and each pass states its own
    // live length.
    const StreamingLogits logits = ZOV_TRY(pass(c, dst(), dst(), position_ + c.size(), 0, PassKind::verify));
    r.accepted = 1;
    r.margins.push_back(margin_of(current_));
    // A local copy, so that the no-repeat rule sees the candidate's accepted tokens while
    // `new_tokens_` stays untouched.
    std::vector<std::uint32_t> tail = new_tokens_;
    tail.push_back(c[0]);
    // Row j follows `c[j]` and so predicts `c[j + 1]`. For c = {7, 9, 4}, where row 0 gives 9 and
    // row 1 gives 5, two tokens are accepted and `next` is row 1, the one that gave 5.
    for (std::uint64_t j = 0; j + 1 < c.size(); ++j) {
      const StreamingLogits row = ZOV_TRY(logits.select_position(j));
      const std::uint32_t got = ZOV_TRY(outcome(row, tail, c[j + 1]));
      if (got != c[j + 1]) break;
      r.margins.push_back(margin_of(row));
      ++r.accepted;
      tail.push_back(c[j + 1]);
    }
    r.next = ZOV_TRY(logits.select_position(r.accepted - 1));
    return r;
  }

  // Needs at least one accepted token, as `next` is otherwise empty. The candidate pass has
  // already put the tokens in their slots, so this must happen before another pass writes there.
  // Applied tokens count neither as steps nor as `accepted_`.
  void apply(RecycleCandidate& r, std::span<const std::uint32_t> c) {
    for (std::uint64_t i = 0; i < r.accepted; ++i) emit(c[i], r.margins[i]);
    current_ = std::move(*r.next);
    summary_.reset();
  }

  // Right after the repair head wrote t at the mismatch m: the old suffix at the alignments of the
  // mode, the first that keeps at least the minimum.
  Result<void> recycle_immediate(std::uint64_t m, std::uint32_t t) {
    // Taken after the repair head was emitted, so its slot is already deducted. Recycled tokens
    // can pass neither the frontier nor the token limit.
    const std::uint64_t cap = std::min(ff_remaining(), sat_sub(in_.max_new_tokens, emitted()));
    if (cap == 0) return {};
    const std::string& mode = cfg_.correction_recycle_mode;
    std::vector<std::int64_t> offsets;
    if (mode == "sub") offsets = {0};
    else if (mode == "ins") offsets = {1};
    else if (mode == "del") offsets = {-1};
    else offsets = {0, -1, 1, -2, 2};
    std::vector<std::uint64_t> starts;
    for (const std::int64_t offset : offsets) {
      // Signed arithmetic, since offset -2 at mismatch 0 gives -1; such a start is skipped, as is
      // one at or past the attempted part.
      const std::int64_t start = static_cast<std::int64_t>(m) + 1 + offset;
      if (start < 0 || static_cast<std::uint64_t>(start) >= attempted_ ||
          std::find(starts.begin(), starts.end(), static_cast<std::uint64_t>(start)) != starts.end())
        continue;
      starts.push_back(static_cast<std::uint64_t>(start));
      const std::uint64_t len = std::min(attempted_ - starts.back(), cap);
      const auto c = std::span<const std::uint32_t>(draft_).subspan(starts.back(), len);
      const std::uint64_t slot = dst();
      RecycleCandidate r = ZOV_TRY(recycle_candidate(c));
      // Written for failed alignments too, and before `apply`, so the slot and the remaining count
      // describe the state in which the candidate was tried.
      write_correction_recycle_record(cfg_, {in_.pulse_idx, in_.audio_ms, true, slot, m, offset, starts.back(), len,
                                             r.accepted, t, r.predicted, c[0], ff_remaining()});
      // Too few tokens means none are applied, and the next alignment starts from the same slot
      // and row.
      if (r.accepted < min_recycle_tokens()) continue;
      apply(r, c);
      note(fmt::format("recycle_immediate@{}:+{} offset={}", slot, r.accepted, offset));
      out_.recycle_offset = offset;
      // Replaces the suffix set aside by `repair`, which still began right after the mismatch. If
      // no alignment stays, that earlier suffix remains for the step loop.
      pending_suffix_.assign(draft_.begin() + static_cast<std::ptrdiff_t>(starts.back() + r.accepted),
                             draft_.begin() + static_cast<std::ptrdiff_t>(attempted_));
      return {};
    }
    return {};
  }

  // After a fast-forward step: realign the pending suffix on the emitted token, then re-verify it
  // from the first of its next three tokens that the model predicts.
  Result<void> recycle_prefix() {
    if (pending_suffix_.empty() || emitted() >= in_.max_new_tokens || position_ >= frontier_) return {};
    const std::uint32_t last = new_tokens_.back();
    // The step may have produced a token the suffix also holds. With the suffix {5, 7, 9} and 7
    // just emitted, 5 and 7 are dropped and {9} remains; without a match in the first three, the
    // suffix is left alone.
    for (std::size_t i = 0; i < std::min<std::size_t>(3, pending_suffix_.size()); ++i) {
      if (pending_suffix_[i] != last) continue;
      pending_suffix_.erase(pending_suffix_.begin(), pending_suffix_.begin() + static_cast<std::ptrdiff_t>(i + 1));
      break;
    }
    // The realignment may have used up the suffix, and the lookups below read its first element.
    if (pending_suffix_.empty() || position_ >= frontier_) return {};
    const std::uint32_t p = ZOV_TRY(choice(current_, new_tokens_));
    const std::string& mode = cfg_.correction_recycle_mode;
    std::optional<std::uint64_t> skip;
    // The mode limits which suffix position may match the prediction: "sub" the first, "ins" the
    // second, and other modes the earliest of three. Under "del" `skip` stays empty, so the call
    // ends after the realignment.
    if (mode == "sub") {
      if (pending_suffix_[0] == p) skip = 0;
    } else if (mode == "ins") {
      if (pending_suffix_.size() >= 2 && pending_suffix_[1] == p) skip = 1;
    } else if (mode != "del") {
      for (std::uint64_t s = 0; s < std::min<std::uint64_t>(3, pending_suffix_.size()) && !skip; ++s)
        if (pending_suffix_[s] == p) skip = s;
    }
    if (!skip) return {};
    const std::uint64_t len = std::min({pending_suffix_.size() - *skip, ff_remaining(),
                                        sat_sub(in_.max_new_tokens, emitted())});
    if (len < min_recycle_tokens()) return {};
    const std::vector<std::uint32_t> c(pending_suffix_.begin() + static_cast<std::ptrdiff_t>(*skip),
                                       pending_suffix_.begin() + static_cast<std::ptrdiff_t>(*skip + len));
    const std::uint64_t slot = dst();
    RecycleCandidate r = ZOV_TRY(recycle_candidate(c));
    write_correction_recycle_record(cfg_, {in_.pulse_idx, in_.audio_ms, false, slot, std::nullopt,
                                           static_cast<std::int64_t>(*skip), std::nullopt, len, r.accepted,
                                           std::nullopt, r.predicted, c[0], ff_remaining()});
    // One accepted token is enough here, unlike in `recycle_immediate`; the configured minimum
    // applied to the candidate's length above.
    if (r.accepted == 0) return {};
    apply(r, c);
    // Drops the skipped tokens along with the accepted ones: a skip of 1 and 2 accepted remove 3
    // from the front.
    pending_suffix_.erase(pending_suffix_.begin(),
                          pending_suffix_.begin() + static_cast<std::ptrdiff_t>(*skip + r.accepted));
    note(fmt::format("recycle_prefix@{}:+{} skip={}", slot, r.accepted, *skip));
    out_.recycle_offset = static_cast<std::int64_t>(*skip);
    return {};
  }

  // The layout's audio span: smallest segment start, largest end, summed lengths (saturating).
  text::AudioFrontierTailStopContext audio_span() const {
    text::AudioFrontierTailStopContext span;
    if (layout_.audio_segments.empty()) return span;
    // Seeded from a real segment, because a minimum taken against a default start could stay below
    // every segment.
    span.audio_start = layout_.audio_segments.front().first;
    for (const VisibleRange& s : layout_.audio_segments) {
      span.audio_start = std::min(span.audio_start, s.first);
      span.audio_end = std::max(span.audio_end, s.second);
      const std::uint64_t len = sat_sub(s.second, s.first);
      // Compares against the room left before adding, so the sum stops at the maximum instead of
      // wrapping. Gaps do not count: segments 10 to 20 and 30 to 45 add 25 tokens, although the
      // span is 35 wide.
      span.visible_audio_tokens = UINT64_MAX - span.visible_audio_tokens < len ? UINT64_MAX : span.visible_audio_tokens + len;
    }
    return span;
  }

  // A step's tail-stop context: active when the layout has audio and the deferral or one of the
  // attention diagnostics wants the summary, and the text decoder computes summaries at all (its
  // switch): a capture without the summary only costs the step's pass its audio row-mass kernels.
  text::AudioFrontierTailStopContext tail_stop_context() const {
    const bool wanted = cfg_.tail_stop_defer_enabled || cfg_.audio_frontier_tail_stop_out ||
                        cfg_.audio_frontier_tail_stop_probe || cfg_.frontier_summary_dump ||
                        cfg_.frontier_summary_log || cfg_.frontier_summary_trace ||
                        cfg_.tail_stop_deferral_trace_path.has_value();
    if (layout_.audio_segments.empty() || !wanted ||
        !features::is_set(features::AUDIO_FRONTIER_TAIL_STOP_OUT_ENABLED))
      return {};
    // Built before the step's token is emitted, so `position` is the slot index that token is
    // about to take.
    text::AudioFrontierTailStopContext context = audio_span();
    context.active = true;
    context.pulse_idx = in_.pulse_idx;
    context.audio_ms = in_.audio_ms;
    context.position = position_;
    return context;
  }

  // The latest summary belongs to the pass whose row is the current logits (a step's pass at
  // position - 1) and puts the attention at the audio frontier.
  bool attention_at_frontier() const {
    // Passes outside the step loop clear the summary, so after a recycle there is none and this
    // answers false until another step has run.
    if (!summary_ || summary_->request.tag2 + 1 != position_) return false;
    const auto& r = summary_->request;
    // At least 1, so an empty span cannot cause a division by zero.
    const float span_len = static_cast<float>(std::max<std::uint64_t>(1, sat_sub(r.audio_end, r.audio_start)));
    const float start = static_cast<float>(r.audio_start);
    // The place within the audio as a fraction: with a span from 100 to 200 and the centre at 185
    // it is 0.85. A centre before the start counts as 0.
    const float center_frac = std::max(summary_->center - start, 0.0f) / span_len;
    const float peak_frac = std::max(summary_->peak_index - start, 0.0f) / span_len;
    const float right_ratio = summary_->mass > 0.0f ? summary_->right_edge_mass / summary_->mass : 0.0f;
    // One signal reaching its threshold is enough.
    return center_frac >= cfg_.tail_stop_center_frac_threshold || peak_frac >= cfg_.tail_stop_peak_frac_threshold ||
           right_ratio >= cfg_.tail_stop_right_ratio_threshold;
  }

  TailStopStepRecord step_record(std::uint64_t step_start, std::uint32_t token, bool ff) const {
    return {in_.pulse_idx, in_.audio_ms, step_start, position_, dst(), token, ff, audio_span().visible_audio_tokens,
            summary_};
  }

  void add_step_time(Clock::duration elapsed, bool ff) {
    out_.ar_step_elapsed += elapsed;
    (ff ? out_.ar_ff_elapsed : out_.ar_play_elapsed) += elapsed;
  }

  // Each round chooses a token from `current_`, then either stops without writing it or runs a
  // pass and emits it. Both early token stops, the deferral and the end token, leave the cache and
  // `current_` untouched, and `frontier_guess` depends on that row.
  Result<void> steps() {
    while (emitted() < in_.max_new_tokens && out_.ar_steps < in_.ar_step_budget) {
      const Clock::time_point step_clock = Clock::now();
      const std::uint64_t step_start = emitted();
      // Fixed at the start of the round, because the emit below can move `position_` onto the
      // frontier; the step's time and count must land in the same class.
      const bool ff = position_ < frontier_;
      // Steps below the frontier have their own budget on top of the overall one, and the repair
      // head has already drawn on it.
      if (ff && out_.ar_steps_ff >= in_.repair_step_budget) {
        note(fmt::format("repair_budget_exhausted@{}:{}/{}", position_, out_.ar_steps_ff, in_.repair_step_budget));
        loop_end_ = LoopEnd::repair_budget;
        return {};
      }
      const std::uint32_t token = ZOV_TRY(choice(current_, new_tokens_));
      const std::uint64_t slot = dst();

      // Decided before the token is written, so a deferred token is reported in the output but is
      // not among the new tokens. End tokens are looked at first; the punctuation class also
      // requires attention at the audio frontier.
      if (cfg_.tail_stop_defer_enabled) {
        std::string_view deferred_class;
        if (is_end_token(token) && cfg_.tail_stop_defer_stop_tokens) {
          deferred_class = "stop";
        } else if (cfg_.tail_stop_defer_punct && attention_at_frontier() &&
                   audio_frontier_tail_stop_token_class(audio_frontier_tail_stop_token_text(tokenizer(), token), token) ==
                       "punct") {
          deferred_class = "punct";
        }
        if (!deferred_class.empty()) {
          write_tail_stop_defer_record(cfg_, tokenizer(), step_record(step_start, token, ff));
          note(fmt::format("tail_stop_pre@{}:{}:{}", step_start, deferred_class, token));
          add_step_time(Clock::now() - step_clock, ff);
          out_.deferred_tail_stop = true;
          out_.deferred_token = token;
          out_.deferred_class = std::string(deferred_class);
          loop_end_ = LoopEnd::deferral;
          return {};
        }
      }

      std::optional<ChromeTraceSpan> timeline = span(ff ? "decode.ar_step.ff" : "decode.ar_step.play", "decode", [&] {
        return fmt::format(R"({{"pulse_idx":{},"audio_ms":{},"ar_step_idx":{},"position":{},"dst":{},"token_id":{}}})",
                           in_.pulse_idx, in_.audio_ms, step_start, position_, slot, token);
      });
      // With nothing attempted, the verify stage has written no such note.
      if (attempted_ == 0 && new_tokens_.empty()) note(fmt::format("first={}@{}", token, slot));
      // The records come before the end-token test so that an end token's row is logged as well.
      write_tail_stop_candidate_record(cfg_, tokenizer(), step_record(step_start, token, ff));
      const StepLogitsRecord row_record{in_.pulse_idx, in_.audio_ms, step_start, false, token, position_, current_};
      write_step_logit_line(cfg_, tokenizer(), row_record);
      write_step_topk_line(cfg_, tokenizer(), row_record);
      if (is_end_token(token)) {
        note(fmt::format("end@{}", step_start));
        loop_end_ = LoopEnd::end_token;
        return {};
      }
      if (slot >= layout_.capacity)
        return fail(fmt::format("fixed text reservation exhausted at {} (capacity {})", slot, layout_.capacity));

      // Set before the pass that is to read it; the summary is taken straight after the pass,
      // before another one runs.
      text::audio_frontier_tail_stop_context() = tail_stop_context();
      const std::uint32_t ids[] = {token};
      const std::optional<std::uint64_t> pre_digest = trace_digest("decode.ar_step");
      current_ = ZOV_TRY(pass(ids, slot, slot, position_ + 1, 0, PassKind::step));
      summary_ = passes_.take_tail_stop_summary();
      if (pre_digest) {
        record_ar_step_tensor_trace(in_.tensor_trace,
                                    {in_.pulse_idx, token, slot, layout_.text_start, position_ + 1, slot + 1, step_start,
                                     current_, *pre_digest, passes_.kv_state_digest().value_or(0)});
      }
      ++out_.ar_steps;
      ++(ff ? out_.ar_steps_ff : out_.ar_steps_play);
      // Comes after the trace record, which uses `position_ + 1` as the live length; emitting
      // first would make that one too many. The margin is 0, as no draft token was verified.
      emit(token, 0.0f);
      add_step_time(Clock::now() - step_clock, ff);
      // Ends the span and the step clock before recycling, so that its verify-side passes are not
      // charged to this step.
      timeline.reset();
      if (ff) ZOV_TRY(recycle_prefix());
    }
    // Reached only when the loop condition fails. If both limits are met at once, the token limit
    // is the reason reported.
    loop_end_ = emitted() >= in_.max_new_tokens ? LoopEnd::max_new_tokens : LoopEnd::step_budget;
    return {};
  }

  // The next pulse's blind draft and, after a deferral with inline speculation, its candidates.
  Result<void> frontier_guess() {
    if (!in_.blind_ar_active) return {};
    const bool deferral = loop_end_ == LoopEnd::deferral;
    std::optional<std::uint32_t> picked;
    std::span<const std::uint32_t> banned;
    // The banned choice is made after any kind of loop end if the guess is enabled, and otherwise
    // only for a deferral with inline speculation.
    if (cfg_.frontier_guess_enabled || (cfg_.blind_ar_inline_on_tail_stop && deferral)) {
      picked = ZOV_TRY(choice(current_, new_tokens_, true));
      banned = force_ban_;
      out_.frontier_guess = picked;
      if (cfg_.blind_ar_inline_on_tail_stop && deferral) {
        std::vector<std::uint32_t> candidates = extract_topk_with_bans(current_.logits, cfg_.blind_ar_topk, in_.model);
        // Removing the pick before inserting it in front avoids a duplicate. With a top-k of 3,
        // pick 8 and the list {5, 2, 9}, the result is {8, 5, 2}: the pick leads and the last
        // entry is cut.
        std::erase(candidates, *picked);
        candidates.insert(candidates.begin(), *picked);
        candidates.resize(std::min<std::uint64_t>(candidates.size(), std::max<std::uint64_t>(cfg_.blind_ar_topk, 1)));
        out_.pickup_candidates = std::move(candidates);
      }
    } else if (deferral || loop_end_ == LoopEnd::end_token) {
      picked = ZOV_TRY(choice(current_, new_tokens_));
      if (!is_end_token(*picked)) out_.frontier_guess = picked;
    }
    if (picked) {
      const StepLogitsRecord record{in_.pulse_idx, in_.audio_ms, emitted(), true, *picked, position_, current_, banned};
      write_step_logit_line(cfg_, tokenizer(), record);
      write_step_topk_line(cfg_, tokenizer(), record);
      write_blind_ar_topk_dump(cfg_, tokenizer(), record);
    }
    return {};
  }

  // Works out the repair state that goes with the output, then the bonus statistics, then the
  // records, which read `out_` and so need it complete.
  Result<PulseDecodeOutput> finish() {
    out_.text = ZOV_TRY_CTX("decode", tokenizer().decode(new_tokens_, true));
    out_.tokens = new_tokens_;
    out_.margins = margins_;
    out_.margins.resize(out_.tokens.size(), 0.0f);
    out_.speculative_accepted = accepted_;

    std::uint64_t repaired = sat_sub(position_, layout_.text_len);
    // The deferred token was not emitted, but if it equals the draft token at this position the
    // position counts as settled. With 3 tokens emitted and the deferral matching
    // `rewound_tokens[3]`, `repaired` becomes 4.
    if (out_.deferred_tail_stop && repaired < k_ && *out_.deferred_token == in_.rewound_tokens[repaired]) ++repaired;
    if (cfg_.correction_recycle_prefix) {
      // A deferral at or before the frontier without a single fast-forward step gives up the rest
      // of the rewound draft: all `k_` positions count as repaired and no suffix is handed on.
      if (out_.deferred_tail_stop && k_ > 0 && position_ <= frontier_ && out_.ar_steps_ff == 0) {
        note(fmt::format("repair_suffix_abandoned_on_tail_stop@{}:{}", position_, *out_.deferred_token));
        repaired = k_;
      } else if (repaired < k_) {
        // Taken from the rewound tokens, not from `pending_suffix_`, which may have been realigned
        // or partly used. The start is a text position: 40 live tokens and 3 repaired give 43.
        out_.pending_repair_suffix.assign(in_.rewound_tokens.begin() + static_cast<std::ptrdiff_t>(repaired),
                                          in_.rewound_tokens.end());
        out_.pending_repair_suffix_start = layout_.text_len + repaired;
      }
    }
    out_.repaired_draft_positions = repaired;

    // Statistics only: a row that cannot be read or chosen from leaves them absent.
    out_.bonus_guess = in_.blind_draft;
    if (out_.bonus_attempted) {
      // Index `k_` is the first bonus token. If the first draft token already failed in the
      // standalone form, no pass was run, and for `k_` above 0 this yields an error and the fields
      // stay empty.
      if (const Result<StreamingLogits> row = verify_row(k_)) {
        const Result<std::optional<std::int32_t>> gpu = row->logits.single_row_argmax();
        if (gpu && *gpu && **gpu >= 0) {
          out_.model_argmax_at_bonus = static_cast<std::uint32_t>(**gpu);
        } else if (const Result<std::uint32_t> plain = row->argmax_with_no_repeat_and_extra_banned({}, {}, 0, nullptr, {})) {
          out_.model_argmax_at_bonus = *plain;
        }
        // The context is the rewound part of the draft, not `new_tokens_`, which may hold repaired
        // tokens this row never saw.
        if (const Result<std::uint32_t> banned = choice(*row, std::span<const std::uint32_t>(draft_).first(k_), true))
          out_.banned_argmax_at_bonus = *banned;
      }
    }

    if (!notes_.empty()) out_.debug = fmt::format("[{}]", fmt::join(notes_, ", "));

    // The callback captures this decoder, so the record is to be used only while the decoder
    // lives, as the writers below do.
    const PulseDecodeRecord record{in_.pulse_idx,
                                   in_.audio_ms,
                                   layout_,
                                   in_.live_tokens,
                                   in_.rewound_tokens,
                                   draft_,
                                   in_.blind_candidates,
                                   in_.language_beam_heads,
                                   out_,
                                   raw_attempted_,
                                   prefix_,
                                   cfg_.verify_prefix_cap,
                                   in_.skip_speculative_verify,
                                   verify_branch_,
                                   verify_rows_,
                                   verify_query_len_,
                                   mismatch_,
                                   in_.last_blind_ar_elapsed,
                                   [this](std::uint64_t i) { return verify_row(i); }};
    write_verify_repair_cost_record(cfg_, record);
    write_bonus_record(cfg_, record);
    if (mismatch_) write_correction_recycle_probe_record(cfg_, record);
    if (!in_.language_beam_heads.empty()) write_language_beam_verify_record(cfg_, tokenizer(), record);
    // Moved out last, once the record writers are done with it; the decoder cannot be run again
    // afterwards.
    return std::move(out_);
  }

  const PulseDecodeInput& in_;
  MaskedTokenPasses& passes_;
  const vorel_config::SessionConfig& cfg_;
  const FixcapLayout& layout_;
  const std::uint64_t k_;  // rewound tokens
  std::uint64_t position_;
  const std::uint64_t frontier_;
  // Kept unchanged after `current_` moves on, because the standalone form reads it as the row for
  // draft index 0, also in the trim and the final statistics.
  const StreamingLogits resume_;
  // Replaced together with each write to the cache that stays; a row from another position would
  // make the next choice wrong without an error.
  StreamingLogits current_;
  std::optional<AudioFrontierTailStopSummary> summary_;  // of the pass whose row is the current logits, a step's

  std::vector<std::uint32_t> force_ban_;
  std::vector<std::uint32_t> draft_;
  // The draft length after the token limit; `attempted_` is what the planner and the prefix cap
  // leave of it.
  std::uint64_t raw_attempted_ = 0;
  std::uint64_t attempted_ = 0;
  SpeculativePrefix prefix_;
  // Draft positions confirmed by verification or filled by a beam or forest rescue. Recycled
  // tokens and steps are not added.
  std::uint64_t accepted_ = 0;
  std::vector<std::uint32_t> new_tokens_;
  std::vector<float> margins_;  // one per emitted token
  std::vector<std::string> notes_;
  std::vector<VisibleRange> last_ranges_;

  // The verify pass, held until the output is built (the trim and the bonus statistics read its rows).
  std::optional<StreamingLogits> verify_pass_;
  std::uint64_t verify_shift_ = 1;  // rows of draft indexes below it are the resume logits
  std::uint64_t verify_start_ = 0;
  std::string_view verify_branch_ = "none";
  std::uint64_t verify_rows_ = 0;
  std::uint64_t verify_query_len_ = 0;
  std::optional<FirstMismatch> mismatch_;
  bool bonus_rescued_ = false;
  // Old draft tokens not yet used after a mismatch. Fast-forward steps try to match them again,
  // and tokens drop off the front as they are passed or accepted.
  std::vector<std::uint32_t> pending_suffix_;
  LoopEnd loop_end_ = LoopEnd::none;
  PulseDecodeOutput out_;
};

}  // namespace

// Builds the cache-backed passes for this one call; they stay alive on this frame until the other
// overload has returned.
Result<PulseDecodeOutput> decode_pulse(PulseDecodeInput input) {
  CacheTokenPasses passes(input.config, input.text_model, input.cache);
  return decode_pulse(std::move(input), passes);
}

// The decoder keeps references to `input` and `passes`. Both outlive it, since it is a temporary
// that ends with this statement.
Result<PulseDecodeOutput> decode_pulse(PulseDecodeInput input, MaskedTokenPasses& passes) {
  return PulseDecoder(input, passes).run();
}

}  // namespace vorel_metal::session
