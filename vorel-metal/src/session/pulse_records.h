// The diagnostic records a decoded pulse writes after its decode: "scheduler_debt", the
// "decode.summary" timeline arguments, the pulse summary trace line, the stale-repair records,
// "commit_token", the verify-frontier record, "scheduler_step" and the deferred tail-stop record.
// Also the "stale_repair_integrated" line the pipeline writes when it takes a carried range. Each
// line is built from plain values by a function called only when its path is set.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vorel-config/src/session_config.h"
#include "vorel-core/src/tokenizer/tokenizer.h"
#include "vorel-metal/src/session/pulse_decode_output.h"
#include "vorel-metal/src/session/scheduler.h"
#include "vorel-metal/src/session/text_state.h"

namespace vorel_metal::session {

// What the pulse pipeline knew of a pulse before its decode, for the records only.
struct PulseRecordInputs {
  std::uint64_t pending_repair_suffix_in_len = 0;  // of the range taken at the pulse start, kept or not
  std::uint64_t pre_rewind_live_len = 0;
  std::uint64_t rewind_tokens_requested = 0;
  std::uint64_t speculative_draft_len = 0;  // popped tokens and the carried range's
  bool fuse_resume_verify = false;
  bool suppress_blind_bonus = false;
  std::uint64_t samples_received = 0;  // in the session's buffer, for "raw_audio_cursor"
  // The pulse summary line (with `pulse_debug_briefs`).
  std::uint64_t encoded_prefix_tokens = 0;
  std::pair<std::uint64_t, std::uint64_t> refresh_range{0, 0};
  std::pair<std::uint64_t, std::uint64_t> header_range{0, 0};
  std::uint64_t text_start = 0;
  // Briefs of the samples, features, refresh, header logits and last logits, when taken.
  std::array<std::optional<std::string>, 5> briefs;
};

// The values of one decoded pulse the records read.
struct PulseRecordValues {
  std::uint64_t pulse_idx = 0;
  std::uint64_t audio_ms = 0;
  const SchedulerTextPlan& plan;
  const SchedulerInputs& scheduler_before;  // as they stood when the plan was made
  const PulseRecordInputs& inputs;
  const std::optional<StaleRepairRange>& carried;
  std::uint64_t rewound = 0;               // live tokens the rewind popped
  std::uint64_t live_len_at_decode = 0;    // after the rewind and the window's drops
  bool blind_ar_active = false;
  const PulseDecodeOutput& output;
};

std::string scheduler_debt_line(const vorel_config::SessionConfig& config,
                                const vorel_core::tokenizer::Tokenizer& tokenizer, const PulseRecordValues& v);
// The arguments of the "decode.summary" instant.
std::string decode_summary_args(const PulseRecordValues& v);
// "pulse=… live_before=… …" among the session's trace lines.
std::string pulse_summary_line(const PulseRecordValues& v);

std::string stale_repair_resolved_line(std::uint64_t pulse_idx, std::uint64_t audio_ms, const StaleRepairRange& carried,
                                       const PulseDecodeOutput& output);
// The carried range as the pulse takes it (attempts and last integration already advanced), with
// the audio since its previous integration.
std::string stale_repair_integrated_line(const vorel_core::tokenizer::Tokenizer& tokenizer, std::uint64_t pulse_idx,
                                         std::uint64_t audio_ms, const StaleRepairRange& carried,
                                         std::uint64_t audio_lag_ms);
std::string stale_repair_pending_line(const vorel_core::tokenizer::Tokenizer& tokenizer, std::uint64_t pulse_idx,
                                      std::uint64_t audio_ms, const StaleRepairRange& kept);

// One "commit_token" line per token the commit step committed, live indexes [c, t) of `text`
// after the commit.
std::vector<std::string> commit_token_lines(const vorel_core::tokenizer::Tokenizer& tokenizer, const TextState& text,
                                            std::uint64_t pulse_idx, std::uint64_t audio_ms, std::uint64_t c,
                                            std::uint64_t t, std::uint64_t pulse_ms);

// The verify-frontier figures; `verified_newly_committed` feeds the planner oracles.
struct VerifyFrontier {
  std::uint64_t verified_start = 0;  // s, the live index of the first new token
  std::uint64_t verified_end = 0;    // s + carried
  std::uint64_t verified_newly_committed = 0;
};
VerifyFrontier verify_frontier(std::uint64_t live_len, std::uint64_t new_tokens, std::uint64_t carried,
                               std::uint64_t c, std::uint64_t t);
std::string verify_frontier_line(const vorel_config::SessionConfig& config, std::uint64_t pulse_idx,
                                 std::uint64_t audio_ms, const PulseDecodeOutput& output, const VerifyFrontier& f,
                                 std::uint64_t c, std::uint64_t t, std::uint64_t live_len);

struct SchedulerStepValues {
  std::uint64_t revision = 0;
  double cost_ms = 0.0;
  std::uint64_t committed_live_len = 0;
  std::uint64_t live_len = 0;
  const std::optional<StaleRepairRange>& kept;
  bool display_published = false;
};
std::string scheduler_step_line(const PulseRecordValues& v, const SchedulerStepValues& s);

std::string deferred_tail_stop_line(const vorel_core::tokenizer::Tokenizer& tokenizer, const PulseRecordValues& v,
                                    bool speculation_pending, std::uint64_t pickup_candidates,
                                    std::uint64_t live_len, std::uint64_t committed_live_len);

}  // namespace vorel_metal::session
