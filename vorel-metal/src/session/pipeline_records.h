// The pulse pipeline's own diagnostics around the audio window, the prefill and the resume replay:
// its tensor-trace records (phases "audio_encoder", "kv_shift", "fused_prefill", "resume"), the
// prefill's parity digest line and the audio KV delta record. Digests and rows are taken only when
// the trace would record the pulse and phase; a failed trace record ends the pulse, the rest never.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorel-core/src/result.h"
#include "vorel-core/src/trace.h"
#include "vorel-metal/src/session/audio_cache.h"
#include "vorel-metal/src/session/streaming_logits.h"
#include "vorel-metal/src/text/decoder.h"
#include "vorel-metal/src/text/kv_cache.h"

namespace vorel_metal::session {

using vorel_core::Result;
using vorel_core::trace::TraceSink;

// kv_state_digest of the cache when the trace would record `phase` of the pulse; absent otherwise.
std::optional<std::uint64_t> trace_digest_if(const TraceSink* trace, std::uint64_t pulse_idx, std::string_view phase,
                                             const text::StreamingKvCache& cache);

// The values of the last row, empty when there is none or it cannot be read.
std::vector<float> last_row_values(const StreamingLogits& logits);

// Phase "audio_encoder", op "encoded_features": the features as F32 [rows, cols].
Result<void> record_encoded_features_trace(TraceSink* trace, std::uint64_t pulse_idx, const EncodedAudioPrefix& encoded,
                                           std::uint64_t pulse_end_samples, std::uint64_t next_live_audio_tokens);

struct AudioKvShiftTrace {
  std::uint64_t pulse_idx = 0;
  std::uint64_t pre_kv_digest = 0;
  std::uint64_t post_kv_digest = 0;
  std::uint64_t audio_kv_shift = 0;
  text::VisibleRange audio_range{0, 0};
  std::uint64_t pulse_encoded_advance = 0;
  std::uint64_t audio_pulses_present = 0;
  std::uint64_t audio_capacity_pulses = 0;
};
// Phase "kv_shift", op "audio_kv_shift".
Result<void> record_audio_kv_shift_trace(TraceSink& trace, const AudioKvShiftTrace& record);

struct PrefillTrace {
  std::uint64_t pulse_idx = 0;
  std::span<const std::uint32_t> header_tokens;
  std::uint64_t pre_kv_digest = 0;
  std::uint64_t post_kv_digest = 0;
  const StreamingLogits& header_logits;
  text::VisibleRange refresh{0, 0};
  text::VisibleRange header{0, 0};
  std::uint64_t prefix_len = 0;
  std::uint64_t live_audio_rows = 0;
};
// Phase "fused_prefill", op "audio_and_header_prefill".
Result<void> record_prefill_trace(TraceSink& trace, const PrefillTrace& record);

struct ReplayTrace {
  std::uint64_t pulse_idx = 0;
  std::span<const std::uint32_t> live_tokens;
  std::uint64_t pre_kv_digest = 0;
  std::uint64_t post_kv_digest = 0;
  const StreamingLogits& resume_logits;
  std::uint64_t replay_tokens = 0;
  std::uint64_t text_start = 0;
  text::VisibleRange header{0, 0};
};
// Phase "resume", op "replay".
Result<void> record_replay_trace(TraceSink& trace, const ReplayTrace& record);

// "[parity-digest] pulse_idx={} audio_ms={} header_logits=h{:016x} kv_cache=h{:016x}".
std::string prefill_parity_digest_line(std::uint64_t pulse_idx, std::uint64_t audio_ms,
                                       const StreamingLogits& header_logits, const text::StreamingKvCache& cache);

}  // namespace vorel_metal::session
