// The host side of the pulse encode: span classification of windows that grow, slide and start
// inside chunks; the pulse state's creation, restart and ring rebuild; copy-span records and their
// 32-bit limits; the per-layer shift and recompute range; the tail's stable rows against a
// receptive-field walk of the three convolutions.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "vorel-metal/src/audio_metal/encoder/pulse_plan.h"

namespace vorel_metal::audio_metal::encoder {
namespace {

constexpr std::uint64_t kChunk = 100;

// Three k3 s2 p1 convolutions: ceil(f / 8) rows; chunk-aligned stretches count chunk by chunk.
std::uint64_t conv_len(std::uint64_t f) {
  for (int i = 0; i < 3; ++i) f = f == 0 ? 0 : (f + 2 - 3) / 2 + 1;
  return f;
}
std::uint64_t tok(std::uint64_t f) {
  if (f < 3) return 0;
  const std::uint64_t r = f % kChunk;
  return f / kChunk * conv_len(kChunk) + (r >= 3 ? conv_len(r) : 0);
}
PulseCounting counting() { return PulseCounting{kChunk, 3, tok, conv_len}; }

struct SpanCase {
  const char* name;
  std::uint64_t start, frames;
  std::optional<std::uint64_t> cached_chunk;  // a valid output entry for this chunk
  std::vector<PulseSpan> spans;               // chunk, frames, token_offset, tokens, kind checked
  std::uint64_t total;
};

TEST(AudioPulsePlan, SpansTileTheWindowAndClassifyEveryChunk) {
  using K = PulseSpanKind;
  const auto span = [](std::uint64_t chunk, std::uint64_t rel, std::uint64_t frame_offset, std::uint64_t frames,
                       std::uint64_t token_offset, std::uint64_t tokens, K kind) {
    PulseSpan s;
    s.chunk = chunk;
    s.rel_start_frame = rel;
    s.frame_offset = frame_offset;
    s.frames = frames;
    s.token_offset = token_offset;
    s.tokens = tokens;
    s.kind = kind;
    return s;
  };
  const SpanCase cases[] = {
      {"growing tail", 0, 50, {}, {span(0, 0, 0, 50, 0, 7, K::TrailingPartial)}, 7},
      {"shorter than the kernel", 0, 2, {}, {}, 0},
      {"tail shorter than the kernel", 0, 102, {}, {span(0, 0, 0, 100, 0, 13, K::FreshFull)}, 13},
      {"ends on a boundary", 0, 200, {},
       {span(0, 0, 0, 100, 0, 13, K::FreshFull), span(1, 100, 0, 100, 0, 13, K::FreshFull)}, 26},
      {"starts inside an uncached chunk", 150, 200, {},
       {span(1, 0, 50, 50, 7, 6, K::UncachedLeading), span(2, 50, 0, 100, 0, 13, K::FreshFull),
        span(3, 150, 0, 50, 0, 7, K::TrailingPartial)},
       26},
      {"starts inside a cached chunk", 150, 150, 1,
       {span(1, 0, 50, 50, 7, 6, K::Cached), span(2, 50, 0, 100, 0, 13, K::FreshFull)}, 19},
      {"leading remainder without rows", 198, 102, {}, {span(2, 2, 0, 100, 0, 13, K::FreshFull)}, 13},
  };
  for (const SpanCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<EncoderPulseState> state;
    prepare_pulse_state(state, c.start, pulse_slots(400, kChunk));
    if (c.cached_chunk) state->output_entries[*c.cached_chunk % state->slots] = {1, *c.cached_chunk, 9, 13};
    ASSERT_TRUE(rebuild_pulse_plan(*state, c.start, c.frames, counting()));
    ASSERT_EQ(state->spans.size(), c.spans.size());
    EXPECT_EQ(state->total_tokens, c.total);
    std::uint64_t t = 0;
    for (std::size_t i = 0; i < c.spans.size(); ++i) {
      const PulseSpan& got = state->spans[i];
      const PulseSpan& want = c.spans[i];
      EXPECT_EQ(got.chunk, want.chunk) << i;
      EXPECT_EQ(got.slot, want.chunk % state->slots) << i;
      EXPECT_EQ(got.rel_start_frame, want.rel_start_frame) << i;
      EXPECT_EQ(got.frame_offset, want.frame_offset) << i;
      EXPECT_EQ(got.frames, want.frames) << i;
      EXPECT_EQ(got.token_offset, want.token_offset) << i;
      EXPECT_EQ(got.tokens, want.tokens) << i;
      EXPECT_EQ(got.kind, want.kind) << i;
      EXPECT_EQ(got.token_start, t) << i;
      t += got.tokens;
    }
  }
}

TEST(AudioPulsePlan, StateIsCreatedRestartedAndRebuilt) {
  std::optional<EncoderPulseState> state;
  prepare_pulse_state(state, 40, 5);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->slots, 5u);
  EXPECT_EQ(state->output_entries.size(), 5u);
  EXPECT_EQ(state->conv_entries.size(), 5u);
  EXPECT_EQ(state->kv_window_start_frame, 40u);
  EXPECT_EQ(state->valid_tokens, 0u);

  state->output_entries[1] = {1, 1, 7, 13};
  state->conv_entries[2] = {1, 2, 8, 13};
  state->valid_tokens = 20;
  prepare_pulse_state(state, 140, 5);  // forward: entries and the frozen prefix stay
  EXPECT_EQ(state->output_entries[1].valid, 1u);
  EXPECT_EQ(state->valid_tokens, 20u);
  EXPECT_EQ(state->kv_window_start_frame, 40u);
  EXPECT_EQ(state->window_start_frame, 140u);

  prepare_pulse_state(state, 100, 5);  // back: a restart
  EXPECT_EQ(state->output_entries[1].valid, 0u);
  EXPECT_EQ(state->output_entries[1].chunk, 1u);
  EXPECT_EQ(state->conv_entries[2].valid, 0u);
  EXPECT_EQ(state->valid_tokens, 0u);
  EXPECT_EQ(state->kv_window_start_frame, 100u);

  // A changed attention window drops the output rows and the frozen prefix, not the conv rows.
  key_pulse_rows_to_window(*state, 800);
  state->output_entries[1] = {1, 1, 7, 13};
  state->conv_entries[2] = {1, 2, 8, 13};
  state->valid_tokens = state->output_rows = 20;
  key_pulse_rows_to_window(*state, 800);
  EXPECT_EQ(state->output_entries[1].valid, 1u);
  EXPECT_EQ(state->valid_tokens, 20u);
  key_pulse_rows_to_window(*state, 100);
  EXPECT_EQ(state->output_entries[1].valid, 0u);
  EXPECT_EQ(state->valid_tokens, 0u);
  EXPECT_EQ(state->output_rows, 0u);
  EXPECT_EQ(state->conv_entries[2].valid, 1u);

  prepare_pulse_state(state, 100, 7);
  EXPECT_EQ(state->slots, 7u);
  EXPECT_EQ(state->output_entries.size(), 7u);
  EXPECT_EQ(pulse_slots(400, 100), 5u);
  EXPECT_EQ(pulse_slots(401, 100), 6u);
  EXPECT_EQ(pulse_slots(std::numeric_limits<std::uint64_t>::max(), 1), std::numeric_limits<std::uint64_t>::max());
}

TEST(AudioPulsePlan, CopySpanRecordsAndTheirLimits) {
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> plan;
  ASSERT_TRUE(push_pulse_copy_span(plan, 1, 2, 3, 4, 5, kU32));
  EXPECT_EQ(plan, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, static_cast<std::uint32_t>(kU32), 0, 0}));
  const char* messages[] = {"audio pulse copy src row overflows u32", "audio pulse copy dst row overflows u32",
                            "audio pulse copy row count overflows u32", "audio pulse copy src stride overflows u32",
                            "audio pulse copy dst stride overflows u32"};
  for (int field = 0; field < 5; ++field) {
    std::uint64_t v[5] = {0, 0, 0, 1, 1};
    v[field] = kU32 + 1;
    plan.clear();
    auto r = push_pulse_copy_span(plan, 0, v[0], v[1], v[2], v[3], v[4]);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), messages[field]);
    EXPECT_EQ(plan.size(), 1u + field);  // the words before the failed field stay
  }
}

TEST(AudioPulsePlan, ShiftAndRecomputeRangeOfThePerLayerPath) {
  std::optional<EncoderPulseState> state;
  prepare_pulse_state(state, 0, 5);
  state->valid_tokens = 40;
  state->output_rows = 52;

  // Unchanged start: nothing moves.
  PulseShift s = plan_pulse_shift(*state, counting());
  EXPECT_EQ(s.shifted_tokens, 0u);
  EXPECT_EQ(state->output_rows, 52u);

  // Two chunks on: two chunks of rows leave; the caller moves them.
  state->window_start_frame = 200;
  s = plan_pulse_shift(*state, counting());
  EXPECT_EQ(s.valid_before, 40u);
  EXPECT_EQ(s.shifted_tokens, 26u);
  EXPECT_EQ(s.ring_advance, 26u);
  EXPECT_EQ(state->kv_window_start_frame, 200u);
  EXPECT_EQ(state->output_rows, 0u);

  // A shift that reaches the frozen rows drops them but is still reported.
  state->valid_tokens = 10;
  state->window_start_frame = 400;
  s = plan_pulse_shift(*state, counting());
  EXPECT_EQ(s.shifted_tokens, 26u);
  EXPECT_EQ(s.ring_advance, 0u);
  EXPECT_EQ(state->valid_tokens, 0u);

  state->total_tokens = 52;
  state->valid_tokens = 52;
  PulseRecomputeRange r = plan_recompute_range(*state, 4, 6);
  EXPECT_EQ(r.recompute_tail, 4u);
  EXPECT_EQ(r.stable_end, 48u);
  EXPECT_EQ(state->valid_tokens, 48u);
  EXPECT_EQ(r.recompute_start, 42u);
  EXPECT_EQ(r.n_queries, 10u);
  state->valid_tokens = 3;
  r = plan_recompute_range(*state, 100, 6);
  EXPECT_EQ(r.recompute_tail, 52u);
  EXPECT_EQ(r.recompute_start, 0u);
  EXPECT_EQ(r.n_queries, 52u);

  EXPECT_EQ(lookahead_tokens_for(256, 13, 100), 34u);
  EXPECT_EQ(lookahead_tokens_for(std::numeric_limits<std::uint64_t>::max(), 13, 100),
            std::numeric_limits<std::uint64_t>::max() / 100 + 1);
  EXPECT_EQ(tokens_per_window_for(800, 13, 100), 104u);
  EXPECT_EQ(tokens_per_window_for(0, 13, 100), 1u);
}

// The last input frame that conv3 row `row` reaches, walking the three (k, s, p) convolutions back.
std::int64_t reach(std::int64_t row, const ConvGeometry& g) {
  for (int i = 2; i >= 0; --i) {
    const auto k = static_cast<std::int64_t>(g.kernel[i]), s = static_cast<std::int64_t>(g.stride[i]);
    row = row * s - static_cast<std::int64_t>(g.kernel[i] / 2) + k - 1;
  }
  return row;
}

TEST(AudioPulsePlan, TailStableRowsAreTheRowsWhoseReceptiveFieldEndsInsideTheTail) {
  for (const ConvGeometry g : {ConvGeometry{}, ConvGeometry{{5, 3, 3}, {1, 2, 3}}}) {
    for (std::uint64_t frames = 0; frames < 300; ++frames) {
      const std::uint64_t rows = conv_len(frames);
      std::uint64_t want = 0;
      while (want < rows && reach(static_cast<std::int64_t>(want), g) <= static_cast<std::int64_t>(frames) - 1) ++want;
      EXPECT_EQ(tail_stable_rows(frames, rows, g), want) << frames;
    }
  }
}

// A slice that starts on a multiple of S: its leading rows whose first input frame, walking the
// convolutions back, lies before the slice see its padding; the first `rows` rows read up to the
// last frame of the last one.
TEST(AudioPulsePlan, SliceLeadRowsAndTheFramesRowsRead) {
  for (const ConvGeometry g : {ConvGeometry{}, ConvGeometry{{5, 3, 3}, {1, 2, 3}}, ConvGeometry{{7, 7, 7}, {1, 1, 2}}}) {
    const auto first_frame = [&](std::int64_t row) {
      for (int i = 2; i >= 0; --i) row = row * static_cast<std::int64_t>(g.stride[i]) - static_cast<std::int64_t>(g.kernel[i] / 2);
      return row;
    };
    std::uint64_t lead = 0;
    while (first_frame(static_cast<std::int64_t>(lead)) < 0) ++lead;
    EXPECT_EQ(conv_slice_lead_rows(g), lead);
    EXPECT_EQ(conv_rows_frames(0, g), 0u);
    for (std::uint64_t rows = 1; rows < 20; ++rows)
      EXPECT_EQ(conv_rows_frames(rows, g), static_cast<std::uint64_t>(reach(static_cast<std::int64_t>(rows) - 1, g) + 1));
  }
}

}  // namespace
}  // namespace vorel_metal::audio_metal::encoder
