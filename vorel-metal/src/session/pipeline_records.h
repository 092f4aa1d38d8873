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

// ---- Audio KV delta record ----

// Where the previous pulse's refreshed rows lie before this pulse's prefill: the row of prefix token
// `src_start` at `first_slot`, the next ones after it.
struct PreviousRefreshRows {
  std::uint64_t src_start = 0;
  std::uint64_t rows = 0;
  std::uint64_t first_slot = 0;
};

// The slots the record compares: the refresh range split at `closed_token_end` into rows of closed
// encoder windows and tail rows, and the rows of the tokens both refreshes cover, as the previous
// pulse left them (`source_before`) and as this pulse writes them (`source_after`); those two are
// empty without a previous refresh (absent or thinned).
struct AudioKvDeltaRegions {
  text::VisibleRange refresh{0, 0};
  text::VisibleRange closed{0, 0};
  text::VisibleRange tail{0, 0};
  text::VisibleRange source_before{0, 0};
  text::VisibleRange source_after{0, 0};
  bool operator==(const AudioKvDeltaRegions&) const = default;
};
AudioKvDeltaRegions audio_kv_delta_regions(text::VisibleRange refresh, std::uint64_t refresh_src_start,
                                           std::uint64_t closed_token_end,
                                           const std::optional<PreviousRefreshRows>& previous);

// Raw snapshots of the regions: `source_before` before the prefill, `source_after` after it.
struct AudioKvDeltaSnapshots {
  std::optional<text::KvRawRegionSnapshot> refresh, closed, tail, source;
};
Result<AudioKvDeltaSnapshots> take_audio_kv_delta_snapshots(const text::StreamingKvCache& cache,
                                                            const AudioKvDeltaRegions& regions, bool after_prefill);

struct AudioKvDeltaRecord {
  std::uint64_t pulse_idx = 0;
  std::uint64_t audio_ms = 0;
  std::uint64_t audio_write_end = 0;
  std::uint64_t refresh_src_start = 0;
  std::uint64_t refresh_local_start = 0;
  const EncodedAudioPrefix& encoded;
  const AudioKvDeltaRegions& regions;
};
// The record's line: the per-layer differences of each region, before against after.
std::string audio_kv_delta_line(const AudioKvDeltaRecord& record, const AudioKvDeltaSnapshots& before,
                                const AudioKvDeltaSnapshots& after);

// The record around one prefill: the regions and their snapshots before it. A failed snapshot logs a
// warning and leaves no record; file errors are dropped.
struct AudioKvDeltaProbe {
  AudioKvDeltaRegions regions;
  AudioKvDeltaSnapshots before;
};
std::optional<AudioKvDeltaProbe> begin_audio_kv_delta(const text::StreamingKvCache& cache,
                                                      const AudioKvDeltaRegions& regions);
void finish_audio_kv_delta(const std::string& path, const text::StreamingKvCache& cache, const AudioKvDeltaProbe& probe,
                           const AudioKvDeltaRecord& record);

}  // namespace vorel_metal::session
