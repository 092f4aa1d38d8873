// The streaming pulse state of one encoder runtime: the rings that describe the rows of the pulse
// conv and output caches, the spans of the current window and the frozen prefix of the per-layer
// K/V rings. Plain data; the pulse encode maintains it under the runtime's pulse-state lock.
#pragma once

#include <cstdint>
#include <vector>

namespace vorel_metal::audio_metal::encoder {

// One ring slot: the slot of chunk c is c mod slots; its rows in a cache buffer are
// slot * tokens_per_chunk onward.
struct PulseCacheEntry {
  std::uint64_t valid = 0;     // 1 when the slot holds rows of `chunk`
  std::uint64_t chunk = 0;     // absolute chunk index
  std::uint64_t checksum = 0;  // chunk key of the chunk's bf16 mel values; 0 for a partially cached tail
  std::uint64_t tokens = 0;    // rows of the chunk held in the slot
};

enum class PulseSpanKind : std::uint8_t {
  Cached = 0,
  FreshFull = 1,
  TrailingPartial = 2,
  UncachedLeading = 3,
};

// One chunk's part of the window; the spans of a window tile its output rows in order.
struct PulseSpan {
  std::uint64_t chunk = 0;
  std::uint64_t slot = 0;
  std::uint64_t checksum = 0;
  std::uint64_t rel_start_frame = 0;  // first frame of the span inside the window
  std::uint64_t frame_offset = 0;     // frames of the chunk before the window start
  std::uint64_t frames = 0;           // frames of the chunk inside the window
  std::uint64_t token_offset = 0;     // tokens of the chunk before the window start
  std::uint64_t fresh_row = 0;        // first row among the freshly computed rows
  std::uint64_t token_start = 0;      // first output row of the span
  std::uint64_t tokens = 0;           // output rows of the span
  PulseSpanKind kind = PulseSpanKind::Cached;
};

struct EncoderPulseState {
  std::vector<PulseCacheEntry> output_entries;
  std::vector<PulseCacheEntry> conv_entries;
  std::vector<PulseSpan> spans;
  std::vector<float> lookahead_snapshot;  // the previous pulse's lookahead region
  std::uint64_t window_start_frame = 0;
  std::uint64_t slots = 0;  // ceil(capacity_frames / chunk) + 1, saturating
  std::uint64_t total_tokens = 0;
  std::uint64_t kv_window_start_frame = 0;
  std::uint64_t valid_tokens = 0;  // leading rows whose keys, values and output rows are frozen
  // Leading rows of the pulse output cache computed for the window at kv_window_start_frame by the
  // last per-layer pulse that ran the stack; 0 once the window moved or the state was reset.
  std::uint64_t output_rows = 0;
  // n_window_infer of the pulses that computed the rows the output cache and the K/V rings hold.
  std::uint64_t n_window_infer = 0;
  // The bf16 mel frames [0, conv_tail_frames) of chunk conv_tail_chunk (bin b's frame t at
  // b * chunk + t) from which its partially cached conv rows were computed: those rows are reused,
  // and completed without recomputing them, only while the chunk's frames still equal these.
  std::vector<std::uint16_t> conv_tail_mel;
  std::uint64_t conv_tail_chunk = 0;
  std::uint64_t conv_tail_frames = 0;
};

}  // namespace vorel_metal::audio_metal::encoder
