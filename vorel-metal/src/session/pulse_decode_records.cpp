#include "vorel-metal/src/session/pulse_decode_records.h"

#include <atomic>

#include "vorel-core/src/log.h"

namespace vorel_metal::session {

namespace {

constexpr std::string_view kTarget = "vorel_metal::session";

// One warning per record kind and process, in the words of the pulse tail's unwritten records.
void not_written(std::atomic<bool>& warned, std::string_view what, std::string_view where) {
  if (!warned.exchange(true))
    vorel_core::log::get(kTarget)->warn("{} not written ({}): its writer is not built yet", what, where);
}

}  // namespace

void write_tail_stop_candidate_record(const SessionConfig& config, const Tokenizer&, const TailStopStepRecord&) {
  static std::atomic<bool> warned{false};
  if (config.audio_frontier_tail_stop_out) not_written(warned, "tail-stop \"candidate\" records", *config.audio_frontier_tail_stop_out);
}

void write_tail_stop_defer_record(const SessionConfig& config, const Tokenizer&, const TailStopStepRecord&) {
  static std::atomic<bool> warned{false};
  if (config.audio_frontier_tail_stop_out) not_written(warned, "tail-stop \"defer\" records", *config.audio_frontier_tail_stop_out);
}

void dump_audio_frontier_tail_stop_rewind(const Tokenizer&, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                                          std::span<const std::uint32_t> rewound,
                                          const std::optional<std::string>& trace_path) {
  static std::atomic<bool> warned{false};
  if (trace_path && !rewound.empty()) not_written(warned, "tail-stop \"rewind\" records", *trace_path);
}

void write_spec_planner_record(const SessionConfig& config, const SpecPlannerRecord&) {
  static std::atomic<bool> warned{false};
  if (config.spec_planner_trace_path) not_written(warned, "spec planner records", *config.spec_planner_trace_path);
}

void write_correction_recycle_record(const SessionConfig& config, const CorrectionRecycleRecord&) {
  static std::atomic<bool> warned{false};
  if (config.correction_recycle_trace_path)
    not_written(warned, "correction recycling records", *config.correction_recycle_trace_path);
}

void write_verify_repair_cost_record(const SessionConfig& config, const PulseDecodeRecord&) {
  static std::atomic<bool> warned{false};
  if (config.verify_repair_cost_trace_path)
    not_written(warned, "\"verify_repair_cost\" records", *config.verify_repair_cost_trace_path);
}

void write_bonus_record(const SessionConfig& config, const PulseDecodeRecord&) {
  static std::atomic<bool> warned{false};
  if (config.bonus_trace_path) not_written(warned, "bonus records", *config.bonus_trace_path);
}

void write_correction_recycle_probe_record(const SessionConfig& config, const PulseDecodeRecord&) {
  static std::atomic<bool> warned{false};
  if (config.correction_recycle_probe_path)
    not_written(warned, "correction recycle probe records", *config.correction_recycle_probe_path);
}

void write_language_beam_verify_record(const SessionConfig& config, const Tokenizer&, const PulseDecodeRecord&) {
  static std::atomic<bool> warned{false};
  if (config.language_beam_trace_path)
    not_written(warned, "language-beam \"verify\" records", *config.language_beam_trace_path);
}

void write_step_logit_line(const SessionConfig& config, const Tokenizer&, const StepLogitsRecord&) {
  static std::atomic<bool> warned{false};
  if (config.step_logit_trace_path) not_written(warned, "step logit lines", *config.step_logit_trace_path);
}

void write_step_topk_line(const SessionConfig& config, const Tokenizer&, const StepLogitsRecord&) {
  static std::atomic<bool> warned{false};
  if (config.step_topk_dump_enabled && config.step_topk_dump_path)
    not_written(warned, "step top-12 lines", *config.step_topk_dump_path);
}

void write_blind_ar_topk_dump(const SessionConfig& config, const Tokenizer&, const StepLogitsRecord&) {
  static std::atomic<bool> warned{false};
  if (config.blind_ar_topk_dump_path) not_written(warned, "blind-AR top-k dumps", *config.blind_ar_topk_dump_path);
}

void write_blind_ar_verify_dump(const SessionConfig& config, const Tokenizer&, const VerifyPassRecord&) {
  static std::atomic<bool> warned{false};
  if (config.blind_ar_verify_debug_path)
    not_written(warned, "blind-AR verify dumps", *config.blind_ar_verify_debug_path);
}

void record_verify_tensor_trace(vorel_core::trace::TraceSink* trace, const VerifyPassRecord& record) {
  static std::atomic<bool> warned{false};
  if (trace && trace->would_record(record.pulse_idx, "decode.verify"))
    not_written(warned, "tensor trace records of phase \"decode.verify\"", trace->dir().string());
}

void record_ar_step_tensor_trace(vorel_core::trace::TraceSink* trace, const StepTraceRecord& record) {
  static std::atomic<bool> warned{false};
  if (trace && trace->would_record(record.pulse_idx, "decode.ar_step"))
    not_written(warned, "tensor trace records of phase \"decode.ar_step\"", trace->dir().string());
}

}  // namespace vorel_metal::session
