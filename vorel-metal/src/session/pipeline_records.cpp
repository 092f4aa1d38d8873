#include "vorel-metal/src/session/pipeline_records.h"

#include <fmt/format.h>

#include "vorel-metal/src/model/tq1s_metal/dispatch_trace.h"
#include "vorel-metal/src/session/diagnostics.h"

namespace vorel_metal::session {

namespace {

using u64 = std::uint64_t;
using vorel_core::trace::TensorRole;
using vorel_core::trace::TraceDtype;
namespace dispatch_trace = model::tq1s_metal::dispatch_trace;

vorel_core::trace::TraceTensorBuilder digest_tensor(std::string_view name, u64 digest, TensorRole role) {
  const u64 word[1] = {digest};
  return trace_tensor(name, std::as_bytes(std::span<const u64>(word)), TraceDtype::U64, role, {1});
}

}  // namespace

std::optional<u64> trace_digest_if(const TraceSink* trace, u64 pulse_idx, std::string_view phase,
                                   const text::StreamingKvCache& cache) {
  if (!trace || !trace->would_record(pulse_idx, phase)) return std::nullopt;
  return kv_state_digest(cache);
}

std::vector<float> last_row_values(const StreamingLogits& logits) {
  if (logits.rows() == 0) return {};
  auto row = logits.select_position(logits.rows() - 1);
  if (!row) return {};
  auto values = row->single_row_values();
  return values ? std::move(*values) : std::vector<float>{};
}

Result<void> record_encoded_features_trace(TraceSink* trace, u64 pulse_idx, const EncodedAudioPrefix& encoded,
                                           u64 pulse_end_samples, u64 next_live_audio_tokens) {
  if (!trace || !trace->would_record(pulse_idx, "audio_encoder")) return {};
  const std::vector<float> values = ZOV_TRY(encoded.features.as_host_f32_vec());
  const u64 rows = encoded.features.rows(), cols = encoded.features.cols();
  std::vector<vorel_core::trace::TraceTensorBuilder> tensors;
  tensors.push_back(trace_tensor("features", std::as_bytes(std::span<const float>(values)), TraceDtype::F32,
                                 TensorRole::Output, {rows, cols}));
  return trace->record(pulse_idx, "audio_encoder", "encoded_features", std::move(tensors),
                       fmt::format(R"({{"pulse_end_samples":{},"encoded_prefix_tokens":{},)"
                                   R"("next_live_audio_tokens":{},"rows":{},"cols":{}}})",
                                   pulse_end_samples, encoded.encoded_prefix_tokens, next_live_audio_tokens, rows, cols));
}

Result<void> record_audio_kv_shift_trace(TraceSink& trace, const AudioKvShiftTrace& r) {
  std::vector<vorel_core::trace::TraceTensorBuilder> tensors;
  tensors.push_back(digest_tensor("pre_kv_digest", r.pre_kv_digest, TensorRole::Input));
  tensors.push_back(digest_tensor("shift_amount", r.audio_kv_shift, TensorRole::Input));
  tensors.push_back(digest_tensor("post_kv_digest", r.post_kv_digest, TensorRole::Output));
  return trace.record(r.pulse_idx, "kv_shift", "audio_kv_shift", std::move(tensors),
                      fmt::format(R"({{"audio_kv_shift":{},"audio_range":[{},{}],"pulse_encoded_advance":{},)"
                                  R"("audio_pulses_present":{},"audio_capacity_pulses":{}}})",
                                  r.audio_kv_shift, r.audio_range.first, r.audio_range.second,
                                  r.pulse_encoded_advance, r.audio_pulses_present, r.audio_capacity_pulses));
}

Result<void> record_prefill_trace(TraceSink& trace, const PrefillTrace& r) {
  return record_pass_trace(
      trace, r.pulse_idx, "fused_prefill", "audio_and_header_prefill", "header_tokens", r.header_tokens,
      r.pre_kv_digest, "header_logits_last_row", last_row_values(r.header_logits), r.post_kv_digest,
      fmt::format(R"({{"audio_refresh_range":[{},{}],"header_range":[{},{}],"prefix_len":{},"live_audio_rows":{},)"
                  R"("header_tokens_len":{}}})",
                  r.refresh.first, r.refresh.second, r.header.first, r.header.second, r.prefix_len,
                  r.live_audio_rows, r.header_tokens.size()));
}

Result<void> record_replay_trace(TraceSink& trace, const ReplayTrace& r) {
  return record_pass_trace(trace, r.pulse_idx, "resume", "replay", "live_tokens", r.live_tokens, r.pre_kv_digest,
                           "last_logits", last_row_values(r.resume_logits), r.post_kv_digest,
                           fmt::format(R"({{"replay_tokens":{},"text_start":{},"live_tokens_len":{},)"
                                       R"("header_range":[{},{}]}})",
                                       r.replay_tokens, r.text_start, r.live_tokens.size(), r.header.first,
                                       r.header.second));
}

std::string prefill_parity_digest_line(u64 pulse_idx, u64 audio_ms, const StreamingLogits& header_logits,
                                       const text::StreamingKvCache& cache) {
  const std::vector<float> row = last_row_values(header_logits);
  return fmt::format("[parity-digest] pulse_idx={} audio_ms={} header_logits={} kv_cache={}", pulse_idx, audio_ms,
                     dispatch_trace::digest_text(dispatch_trace::xxh64(std::as_bytes(std::span<const float>(row)))),
                     dispatch_trace::digest_text(kv_state_digest(cache)));
}

}  // namespace vorel_metal::session
