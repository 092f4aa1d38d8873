// Host side of the streaming pulse encode: the per-runtime pulse state (chunk rings of the conv and
// output caches, the spans of the current window, the frozen prefix of the per-layer K/V path), the
// pulse plan built from frame arithmetic alone, the copy-span records the GPU span copy reads, and
// the row arithmetic of the per-layer path (window shift, recompute range, query selection, tail
// conv rows). Nothing here touches the GPU.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "vorel-core/src/result.h"
#include "vorel-metal/src/audio_metal/encoder/pulse_state.h"

namespace vorel_metal::audio_metal::encoder {

using vorel_core::Result;

// Token counting of the pulse plan: `tok`(f) is the rows of the first f frames of a chunk-aligned
// stretch (0 below the first kernel), `conv_len`(f) the conv stem's rows for f input frames.
struct PulseCounting {
  std::uint64_t chunk = 0;
  std::uint64_t first_kernel = 0;
  std::function<std::uint64_t(std::uint64_t)> tok;
  std::function<std::uint64_t(std::uint64_t)> conv_len;
};

// ceil(capacity_frames / chunk) + 1, saturating.
std::uint64_t pulse_slots(std::uint64_t capacity_frames, std::uint64_t chunk);

// Creates the state on the first call, invalidates both rings when the start went back, then takes
// `start_frame` and rebuilds the rings when the slot count changed.
void prepare_pulse_state(std::optional<EncoderPulseState>& state, std::uint64_t start_frame, std::uint64_t slots);

// Keys the cached rows to `n_window_infer`: the two cached paths lay out the pulse output cache
// differently and their rows depend on the attention window, so a changed window invalidates the
// output-cache entries and the frozen prefix (the conv rows do not depend on it and stay).
void key_pulse_rows_to_window(EncoderPulseState& state, std::uint64_t n_window_infer);

// Rebuilds `spans` and `total_tokens` for the window [start_frame, start_frame + n_frames).
Result<void> rebuild_pulse_plan(EncoderPulseState& state, std::uint64_t start_frame, std::uint64_t n_frames,
                                const PulseCounting& counting);

// Appends one AudioPulseCopySpan record (eight u32 words). Words appended before a failed check stay.
Result<void> push_pulse_copy_span(std::vector<std::uint32_t>& plan, std::uint32_t src_kind, std::uint64_t src_row,
                                  std::uint64_t dst_row, std::uint64_t row_count, std::uint64_t src_stride,
                                  std::uint64_t dst_stride);

// ceil(min(lookahead_mel_frames * tokens_per_chunk, 2^64 - 1) / max(chunk, 1)).
std::uint64_t lookahead_tokens_for(std::uint64_t lookahead_mel_frames, std::uint64_t tokens_per_chunk,
                                   std::uint64_t chunk);
// max(1, ceil(n_window_infer * max(tokens_per_chunk, 1) / max(chunk, 1))), the product saturating.
std::uint64_t tokens_per_window_for(std::uint64_t n_window_infer, std::uint64_t tokens_per_chunk,
                                    std::uint64_t chunk);

// ---- Per-layer K/V path ----

// The shift of the frozen prefix when the window start moved from kv_window_start_frame to
// window_start_frame; kv_window_start_frame follows. A shift that drops the frozen prefix does so
// here. `ring_advance` > 0 asks the caller to advance the K/V ring head and move the output cache
// left by that many rows out of `valid_before`, and then to set valid_tokens to the rows kept.
struct PulseShift {
  std::uint64_t valid_before = 0;
  std::uint64_t shifted_tokens = 0;
  std::uint64_t ring_advance = 0;
};
PulseShift plan_pulse_shift(EncoderPulseState& state, const PulseCounting& counting);

struct PulseRecomputeRange {
  std::uint64_t recompute_tail = 0, stable_end = 0, recompute_start = 0, n_queries = 0;
};
// Clamps valid_tokens to the stable end and returns the rows to recompute.
PulseRecomputeRange plan_recompute_range(EncoderPulseState& state, std::uint64_t recompute_tail_tokens,
                                         std::uint64_t lookahead_tokens);

// Whether a flux skip may hand on the output cache as it stands: it holds every row of this window
// (the start and the row count are those of the last pulse that ran the stack) and none of them was
// released for recompute since.
bool flux_skip_allowed(const EncoderPulseState& state, std::uint64_t recompute_tail_tokens);

// One span overlapping the recompute range.
struct PulseQueryChunk {
  std::uint64_t fresh = 0;
  std::uint64_t fresh_index = 0;
  std::uint64_t chunk = 0;
  std::uint64_t slot = 0;
  std::uint64_t checksum = 0;
  std::uint64_t rel_start_frame = 0;
  std::uint64_t frames = 0;
  std::uint64_t token_offset = 0;
  std::uint64_t select_offset = 0;
  std::uint64_t select_count = 0;
  std::uint8_t is_tail = 0;
  // A full chunk to refresh whose slot holds the rows its growing tail had cached, computed from
  // frames that are still the chunk's: those leading rows need not be recomputed.
  std::uint64_t kept_rows = 0;
};

// The conv stem's three convolutions (kernel, stride) for the tail's stable-row arithmetic.
struct ConvGeometry {
  std::uint64_t kernel[3] = {3, 3, 3};
  std::uint64_t stride[3] = {2, 2, 2};
};
// Rows of a tail of `frames` frames whose receptive field ends inside it: min(rows, (F - R - 1) / S + 1)
// when F > R, with S the total stride and R the right reach of the receptive field.
std::uint64_t tail_stable_rows(std::uint64_t frames, std::uint64_t rows, const ConvGeometry& geometry);
// S = s1 * s2 * s3.
std::uint64_t conv_total_stride(const ConvGeometry& geometry);
// R = s1 * (s2 * (k3 / 2) + k2 / 2) + k1 / 2: how many frames a row's receptive field reaches past
// S * row on either side (each convolution pads by half its kernel).
std::uint64_t conv_reach(const ConvGeometry& geometry);
// Leading rows of a slice that starts on a multiple of S whose receptive field reaches before the
// slice, into its zero padding: ceil(R / S). The rows after them equal those of the whole chunk.
std::uint64_t conv_slice_lead_rows(const ConvGeometry& geometry);
// Frames the first `rows` rows of a chunk read: (rows - 1) * S + R + 1, 0 for no rows.
std::uint64_t conv_rows_frames(std::uint64_t rows, const ConvGeometry& geometry);

}  // namespace vorel_metal::audio_metal::encoder
