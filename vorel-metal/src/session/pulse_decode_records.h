// The pulse decoder's diagnostic records: one writer per record, called where the record belongs with
// the values it is made of. Each builds its record only when its path or switch is set, and none can
// fail the pulse: file errors are dropped, a failed tensor-trace record is logged. The language-beam
// "verify" record is not built yet: with its path set it logs one warning and writes nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorel-config/src/session_config.h"
#include "vorel-core/src/result.h"
#include "vorel-core/src/tokenizer/tokenizer.h"
#include "vorel-core/src/trace.h"
#include "vorel-metal/src/session/fixcap.h"
#include "vorel-metal/src/session/prefix_policy.h"
#include "vorel-metal/src/session/pulse_decode_output.h"
#include "vorel-metal/src/session/streaming_logits.h"
#include "vorel-metal/src/session/token_passes.h"

namespace vorel_metal::session {

using vorel_config::SessionConfig;
using vorel_core::tokenizer::Tokenizer;

// A step's tail-stop record: "candidate" at every step, "defer" at a deferral.
struct TailStopStepRecord {
  std::uint64_t pulse_idx = 0;
  std::uint64_t audio_ms = 0;
  std::uint64_t ar_step_idx = 0;
  std::uint64_t text_pos = 0;
  std::uint64_t dst = 0;
  std::uint32_t token_id = 0;
  bool fast_forward = false;  // step_kind "ff", else "play"
  std::uint64_t visible_audio_tokens = 0;
  std::optional<AudioFrontierTailStopSummary> attention;  // of the pass whose row chose the token
};
void write_tail_stop_candidate_record(const SessionConfig& config, const Tokenizer& tokenizer,
                                      const TailStopStepRecord& record);
void write_tail_stop_defer_record(const SessionConfig& config, const Tokenizer& tokenizer,
                                  const TailStopStepRecord& record);

// One "rewind" record per rewound token (`live_len` is the live length before the rewind), when
// `trace_path` is set and `rewound` is not empty; called by the pulse pipeline after its rewind.
void dump_audio_frontier_tail_stop_rewind(const Tokenizer& tokenizer, std::uint64_t pulse_idx, std::uint64_t audio_ms,
                                          std::uint64_t source_pulse_idx, std::uint64_t live_len,
                                          std::span<const std::uint32_t> rewound,
                                          const std::optional<std::string>& trace_path);

// The planner record of a pulse with a prefix policy in force.
struct SpecPlannerRecord {
  std::uint64_t pulse_idx = 0;
  std::uint64_t audio_ms = 0;
  std::string policy;
  std::uint64_t planner_cap = 0;
  std::uint64_t raw_attempted = 0;
  std::uint64_t effective_attempted = 0;
  std::optional<std::uint64_t> verify_prefix_cap;
};
void write_spec_planner_record(const SessionConfig& config, const SpecPlannerRecord& record);

// One correction-recycling attempt: every immediate alignment listed, every prefix attempt.
struct CorrectionRecycleRecord {
  std::uint64_t pulse_idx = 0;
  std::uint64_t audio_ms = 0;
  bool immediate = false;  // phase "immediate", else the prefix form
  std::uint64_t dst = 0;
  std::optional<std::uint64_t> mismatch_idx;     // immediate
  std::int64_t offset = 0;                       // the alignment's offset, or the prefix form's skip
  std::optional<std::uint64_t> candidate_start;  // immediate: old draft index
  std::uint64_t candidate_len = 0;
  std::uint64_t accepted = 0;
  std::optional<std::uint32_t> repair_token;  // immediate
  std::optional<std::uint32_t> predicted;     // the model's choice on the current logits
  std::optional<std::uint32_t> first_next;    // the candidate's first token
  std::uint64_t ff_remaining = 0;
};
void write_correction_recycle_record(const SessionConfig& config, const CorrectionRecycleRecord& record);

struct FirstMismatch {
  std::uint64_t index = 0;     // in the draft
  std::uint32_t expected = 0;  // the draft token
  std::uint32_t model = 0;     // the row's outcome
};

// Values of the whole call, for the records written once per pulse.
struct PulseDecodeRecord {
  using Duration = std::chrono::steady_clock::duration;

  std::uint64_t pulse_idx = 0;
  std::uint64_t audio_ms = 0;
  const FixcapLayout& layout;
  std::span<const std::uint32_t> live_tokens;
  std::span<const std::uint32_t> rewound_tokens;
  std::span<const std::uint32_t> draft;  // rewound tokens and bonus
  std::span<const std::uint32_t> blind_candidates;
  std::span<const std::vector<std::uint32_t>> language_beam_heads;
  const PulseDecodeOutput& output;
  std::uint64_t raw_attempted = 0;
  const SpeculativePrefix& prefix;
  std::optional<std::uint64_t> verify_prefix_cap;
  bool skip_speculative_verify = false;
  std::string_view verify_branch;  // "standalone", "fused_resume" or "none"
  std::uint64_t verify_rows_computed = 0;
  std::uint64_t verify_query_len = 0;
  std::optional<FirstMismatch> first_mismatch;
  std::optional<Duration> last_blind_ar_elapsed;
  // The row that predicts draft[i] (held verify rows), or its error.
  std::function<Result<StreamingLogits>(std::uint64_t)> verify_row;
};
// The stale range and the re-match of the new tokens against the rewound ones, at offsets -3 to +3.
struct RematchAnalysis {
  bool hard_rewind = false;
  std::uint64_t stale_start = 0;
  std::uint64_t stale_len = 0;  // also "discarded_tail_tokens"
  std::uint64_t stale_output_len = 0;
  std::uint64_t same_position_rematch_tokens = 0;
  std::uint64_t best_local_rematch_tokens = 0;
  std::int64_t best_local_offset = 0;
  bool operator==(const RematchAnalysis&) const = default;
};
RematchAnalysis analyse_rematch(std::span<const std::uint32_t> rewound, std::span<const std::uint32_t> emitted,
                                std::optional<std::uint64_t> first_mismatch, std::uint64_t speculative_attempted);

void write_verify_repair_cost_record(const SessionConfig& config, const PulseDecodeRecord& record);
void write_bonus_record(const SessionConfig& config, const PulseDecodeRecord& record);
// How much of the old draft after a mismatch at `m` each correction would have recycled into the
// pulse's final tokens after it (`final_tail`): the longest common prefix of that tail with the draft
// from m + 1 ("sub", the model's token replaced the old one), from m ("del", the draft had lost the
// model's token) and from m + 2 ("ins", the draft had an extra token); "full" when the whole
// realigned draft was reproduced; the best is the first of the largest in the order sub, del, ins.
struct RecycleProbeAnalysis {
  std::uint64_t sub_lcp = 0, del_lcp = 0, ins_lcp = 0;
  bool sub_full = false, del_full = false, ins_full = false;
  std::string_view best_kind = "sub";
  std::uint64_t best_lcp = 0;
  bool operator==(const RecycleProbeAnalysis&) const = default;
};
RecycleProbeAnalysis analyse_recycle_probe(std::span<const std::uint32_t> draft, std::uint64_t m,
                                           std::span<const std::uint32_t> final_tail);
// After a mismatch: the probe of the mismatch with its analysis; "would_delete_to_next" when the
// model's token is the draft's next one, "would_delete_duplicate" when the old token also repeats
// the one before it, "estimated_saved_ar_ff" the fast-forward steps the best recycling would have
// spared (at most the pulse's).
void write_correction_recycle_probe_record(const SessionConfig& config, const PulseDecodeRecord& record);
// In pulses given language-beam heads; its anchor tokens come from the beam's anchor trim.
void write_language_beam_verify_record(const SessionConfig& config, const Tokenizer& tokenizer,
                                       const PulseDecodeRecord& record);

// The row of a step or of the frontier guess.
struct StepLogitsRecord {
  std::uint64_t pulse_idx = 0;
  std::uint64_t audio_ms = 0;
  std::uint64_t ar_step_idx = 0;
  bool is_frontier = false;
  std::uint32_t picked = 0;
  std::uint64_t position = 0;
  const StreamingLogits& logits;
  std::span<const std::uint32_t> banned = {};  // the ids the choice was barred from (the top-k dump)
};
void write_step_logit_line(const SessionConfig& config, const Tokenizer& tokenizer, const StepLogitsRecord& record);
void write_step_topk_line(const SessionConfig& config, const Tokenizer& tokenizer, const StepLogitsRecord& record);
// The frontier guess's row.
void write_blind_ar_topk_dump(const SessionConfig& config, const Tokenizer& tokenizer, const StepLogitsRecord& record);

// A verify pass, standalone or fused.
struct VerifyPassRecord {
  std::uint64_t pulse_idx = 0;
  std::uint64_t audio_ms = 0;
  bool fused = false;
  std::uint64_t replay_len = 0;  // R, 0 standalone
  std::span<const std::uint32_t> ids;
  std::uint64_t query_start = 0;
  std::uint64_t query_end = 0;
  std::span<const VisibleRange> visibility;
  std::span<const std::uint32_t> live_tokens;
  const StreamingLogits& logits;  // the pass's rows
  std::uint64_t selected_row = 0;  // the row that became the current logits, when it is the pass's
  std::uint64_t pre_kv_digest = 0;   // kv_state_digest before and after the pass (tensor trace only)
  std::uint64_t post_kv_digest = 0;
};
// When the bonus was put to verify.
void write_blind_ar_verify_dump(const SessionConfig& config, const Tokenizer& tokenizer, const VerifyPassRecord& record);
// Phase "decode.verify"; the caller takes the cache digests only when the trace would record.
void record_verify_tensor_trace(vorel_core::trace::TraceSink* trace, const VerifyPassRecord& record);

// A step's pass.
struct StepTraceRecord {
  std::uint64_t pulse_idx = 0;
  std::uint32_t token = 0;
  std::uint64_t dst = 0;
  std::uint64_t text_start = 0;
  std::uint64_t current_text_len = 0;  // text tokens the pass sees, its own included
  std::uint64_t mask_total_len = 0;    // the pass's end slot
  std::uint64_t ar_step_idx = 0;
  const StreamingLogits& logits;
  std::uint64_t pre_kv_digest = 0;
  std::uint64_t post_kv_digest = 0;
};
// Phase "decode.ar_step".
void record_ar_step_tensor_trace(vorel_core::trace::TraceSink* trace, const StepTraceRecord& record);

}  // namespace vorel_metal::session
