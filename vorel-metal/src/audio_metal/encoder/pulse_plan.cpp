/*
 * Plans incremental audio encoding over a sliding frame window: which chunks can reuse cached
 * rows, which must be encoded, and how many tokens to recompute. EncoderPulseState carries
 * everything between calls. prepare_pulse_state has to come first because it sizes the rings and
 * records the new window start, which plan_pulse_shift then compares with the previous one.
 * rebuild_pulse_plan sets the token total that plan_recompute_range and flux_skip_allowed read.
 * The conv helpers at the end are pure arithmetic on kernel and stride geometry.
 */
#include "vorel-metal/src/audio_metal/encoder/pulse_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "vorel-metal/src/checked.h"

namespace vorel_metal::audio_metal::encoder {

using vorel_core::fail;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::vector<PulseCacheEntry> zeroed_ring(std::uint64_t slots) { return std::vector<PulseCacheEntry>(slots); }

// Chunks whose numbers are equal modulo the ring size share a slot, so the stored chunk number
// must match too. With 4 slots, chunks 2 and 6 both land in slot 2.
bool slot_holds(const std::vector<PulseCacheEntry>& ring, std::uint64_t slot, std::uint64_t chunk) {
  return slot < ring.size() && ring[slot].valid != 0 && ring[slot].chunk == chunk;
}

}  // namespace

// The extra slot covers a window that starts mid-chunk: 300 frames with chunk 100 fill 3 chunks
// when aligned, but starting at frame 50 they touch chunks 0 to 3.
std::uint64_t pulse_slots(std::uint64_t capacity_frames, std::uint64_t chunk) {
  const std::uint64_t chunks = ceil_div(capacity_frames, std::max<std::uint64_t>(chunk, 1));
  return chunks == kMax ? kMax : chunks + 1;
}

void prepare_pulse_state(std::optional<EncoderPulseState>& state, std::uint64_t start_frame, std::uint64_t slots) {
  if (!state) {
    state.emplace();
    state->output_entries = zeroed_ring(slots);
    state->conv_entries = zeroed_ring(slots);
    state->spans.reserve(slots);
    state->slots = slots;
    state->window_start_frame = state->kv_window_start_frame = start_frame;
  } else if (start_frame < state->window_start_frame) {
    for (auto& e : state->output_entries) e.valid = 0;
    for (auto& e : state->conv_entries) e.valid = 0;
    state->valid_tokens = 0;
    state->output_rows = 0;
    state->kv_window_start_frame = start_frame;
  }
  state->window_start_frame = start_frame;
  // Slots are assigned as chunk modulo slot count, so entries placed under another count would sit
  // in the wrong place.
  if (state->slots != slots) {
    state->output_entries = zeroed_ring(slots);
    state->conv_entries = zeroed_ring(slots);
    state->spans = {};
    state->spans.reserve(slots);
    state->slots = slots;
  }
}

// Only output rows depend on n_window_infer here; conv_entries stay valid and can be reused.
void key_pulse_rows_to_window(EncoderPulseState& state, std::uint64_t n_window_infer) {
  if (state.n_window_infer == n_window_infer) return;
  for (auto& e : state.output_entries) e.valid = 0;
  state.valid_tokens = 0;
  state.output_rows = 0;
  state.n_window_infer = n_window_infer;
}

// Splits the window at absolute chunk boundaries. With chunk 100, start 250 and 300 frames, chunk
// 2 gives 50 leading frames at offset 50, chunks 3 and 4 are full, and chunk 5 gives 50 trailing
// frames. The chunk size, state.slots and n_frames must be nonzero. On failure spans may be partly
// filled and total_tokens keeps its former value.
Result<void> rebuild_pulse_plan(EncoderPulseState& state, std::uint64_t start_frame, std::uint64_t n_frames,
                                const PulseCounting& counting) {
  state.spans.clear();
  std::uint64_t end = 0;
  if (__builtin_add_overflow(start_frame, n_frames, &end)) return fail("audio metal pulse window range overflow");
  const std::uint64_t chunk = counting.chunk;
  const std::uint64_t first = start_frame / chunk, last = (end - 1) / chunk;
  std::uint64_t t = 0;
  for (std::uint64_t c = first; c <= last; ++c) {
    std::uint64_t cs = 0;
    if (__builtin_mul_overflow(c, chunk, &cs)) return fail("audio metal pulse chunk range overflow");
    const std::uint64_t s0 = std::max(start_frame, cs);
    const std::uint64_t s1 = cs > kMax - chunk ? end : std::min(end, cs + chunk);
    if (s1 <= s0) continue;
    const std::uint64_t slot = c % state.slots;
    const bool held = slot_holds(state.output_entries, slot, c);
    PulseSpan span;
    span.chunk = c;
    span.slot = slot;
    span.rel_start_frame = s0 - start_frame;
    span.frame_offset = s0 - cs;
    span.frames = s1 - s0;
    span.token_start = t;
    // Tokens are counted from the chunk's own start, not the window's, so they line up with a
    // cached row set for the whole chunk; token_offset skips those before the window.
    if (cs < start_frame) {
      span.token_offset = counting.tok(s0 - cs);
      if (s1 - cs < counting.first_kernel) continue;
      const std::uint64_t upto = counting.tok(s1 - cs);
      if (upto <= span.token_offset) continue;
      span.tokens = upto - span.token_offset;
      span.kind = held ? PulseSpanKind::Cached : PulseSpanKind::UncachedLeading;
    } else if (s1 - s0 == chunk) {
      span.tokens = counting.conv_len(chunk);
      span.kind = held ? PulseSpanKind::Cached : PulseSpanKind::FreshFull;
    } else {
      if (s1 - s0 < counting.first_kernel) continue;
      span.tokens = counting.tok(s1 - s0);
      if (span.tokens == 0) continue;
      // A trailing partial is never marked Cached, even when its slot holds the chunk.
      span.kind = PulseSpanKind::TrailingPartial;
    }
    if (__builtin_add_overflow(t, span.tokens, &t)) return fail("audio metal pulse token count overflow");
    state.spans.push_back(span);
    // Without this break, incrementing the largest chunk number would wrap to 0 and the loop would
    // not end.
    if (c == kMax) break;
  }
  state.total_tokens = t;
  return {};
}

// Appends one record of eight 32-bit words: the kind, five range-checked fields and two zeros. A
// failed check leaves the words already pushed in plan.
Result<void> push_pulse_copy_span(std::vector<std::uint32_t>& plan, std::uint32_t src_kind, std::uint64_t src_row,
                                  std::uint64_t dst_row, std::uint64_t row_count, std::uint64_t src_stride,
                                  std::uint64_t dst_stride) {
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  plan.push_back(src_kind);
  const struct {
    std::uint64_t value;
    const char* message;
  } fields[] = {{src_row, "audio pulse copy src row overflows u32"},
                {dst_row, "audio pulse copy dst row overflows u32"},
                {row_count, "audio pulse copy row count overflows u32"},
                {src_stride, "audio pulse copy src stride overflows u32"},
                {dst_stride, "audio pulse copy dst stride overflows u32"}};
  for (const auto& f : fields) {
    if (f.value > kU32) return fail(f.message);
    plan.push_back(static_cast<std::uint32_t>(f.value));
  }
  plan.push_back(0);
  plan.push_back(0);
  return {};
}

std::uint64_t lookahead_tokens_for(std::uint64_t lookahead_mel_frames, std::uint64_t tokens_per_chunk,
                                   std::uint64_t chunk) {
  return ceil_div(saturating_mul(lookahead_mel_frames, tokens_per_chunk), std::max<std::uint64_t>(chunk, 1));
}

std::uint64_t tokens_per_window_for(std::uint64_t n_window_infer, std::uint64_t tokens_per_chunk,
                                    std::uint64_t chunk) {
  const std::uint64_t w = ceil_div(saturating_mul(n_window_infer, std::max<std::uint64_t>(tokens_per_chunk, 1)),
                                   std::max<std::uint64_t>(chunk, 1));
  return std::max<std::uint64_t>(w, 1);
}

// Consumes the window move: kv_window_start_frame catches up at once, so a second call for the
// same window reports no shift.
PulseShift plan_pulse_shift(EncoderPulseState& state, const PulseCounting& counting) {
  PulseShift shift;
  shift.valid_before = state.valid_tokens;
  const std::uint64_t prev = state.kv_window_start_frame, cur = state.window_start_frame;
  if (prev == cur) return shift;
  state.kv_window_start_frame = cur;
  if (state.valid_tokens == 0 || cur < prev) {
    state.valid_tokens = 0;
    state.output_rows = 0;
    return shift;
  }
  // Subtracting absolute token counts makes successive small moves add up exactly, with no
  // rounding drift.
  shift.shifted_tokens = counting.tok(cur) - counting.tok(prev);
  // The output cache no longer holds every row of this window, whatever the shift.
  state.output_rows = 0;
  if (shift.shifted_tokens == 0) return shift;
  if (shift.shifted_tokens >= state.valid_tokens) {
    state.valid_tokens = 0;
    return shift;
  }
  // valid_tokens is not reduced on this path; the move is reported only through ring_advance.
  shift.ring_advance = shift.shifted_tokens;
  return shift;
}

// With 100 total tokens, a tail of 20, 90 valid and lookahead 8, stable_end is 80, valid_tokens
// drops to 80, recomputation starts at 72 and n_queries is 28.
PulseRecomputeRange plan_recompute_range(EncoderPulseState& state, std::uint64_t recompute_tail_tokens,
                                         std::uint64_t lookahead_tokens) {
  PulseRecomputeRange r;
  r.recompute_tail = std::min(state.total_tokens, recompute_tail_tokens);
  r.stable_end = state.total_tokens - r.recompute_tail;
  state.valid_tokens = std::min(state.valid_tokens, r.stable_end);
  r.recompute_start = state.valid_tokens > lookahead_tokens ? state.valid_tokens - lookahead_tokens : 0;
  r.n_queries = state.total_tokens - r.recompute_start;
  return r;
}

bool flux_skip_allowed(const EncoderPulseState& state, std::uint64_t recompute_tail_tokens) {
  const std::uint64_t total = state.total_tokens;
  return total > 0 && state.output_rows == total &&
         state.valid_tokens >= total - std::min(total, recompute_tail_tokens);
}

std::uint64_t conv_total_stride(const ConvGeometry& g) { return g.stride[0] * g.stride[1] * g.stride[2]; }

// Counts how many input frames past its centre an output row depends on, through all three layers.
// Kernels of 3 and strides of 2 give 2*(2*1+1)+1 = 7.
std::uint64_t conv_reach(const ConvGeometry& g) {
  return g.stride[0] * (g.stride[1] * (g.kernel[2] / 2) + g.kernel[1] / 2) + g.kernel[0] / 2;
}

// Row i needs frames up to i*s + r, so only rows whose last frame has arrived count. With s = 8
// and r = 7, 32 frames give 4 rows but 31 give 3.
std::uint64_t tail_stable_rows(std::uint64_t frames, std::uint64_t rows, const ConvGeometry& g) {
  const std::uint64_t s = conv_total_stride(g), r = conv_reach(g);
  if (s == 0 || frames <= r) return 0;
  return std::min(rows, (frames - r - 1) / s + 1);
}

std::uint64_t conv_slice_lead_rows(const ConvGeometry& g) {
  const std::uint64_t s = conv_total_stride(g);
  return s == 0 ? 0 : ceil_div(conv_reach(g), s);
}

// Inverse of tail_stable_rows: the fewest frames that make this many rows stable, so 4 rows need
// 3*8 + 7 + 1 = 32.
std::uint64_t conv_rows_frames(std::uint64_t rows, const ConvGeometry& g) {
  return rows == 0 ? 0 : (rows - 1) * conv_total_stride(g) + conv_reach(g) + 1;
}

}  // namespace vorel_metal::audio_metal::encoder
