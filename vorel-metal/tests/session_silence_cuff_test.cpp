// The silence cuff's trailing trim on the real tokenizer: what it pops (never a committed token),
// the live records it cuts and the cache lengths it lowers (never raises); the sustain rows against
// the Python reference (noise, previous row, decay, NaN and rounding); their injection on the
// layer-sized bundle (the free-slot rule, host-held rows, odd width).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <vector>

#include "vorel-core/tests/reference_runner.h"
#include "vorel-metal/src/session/silence_cuff.h"
#include "zov-numeric/src/half.h"
#include "vorel-metal/tests/gpu_support.h"
#include "vorel-metal/tests/scripted_passes.h"
#include "vorel-metal/tests/session_support.h"

namespace vorel_metal::session {
namespace {

using model::tq1s_metal::test::ok;
using Ids = std::vector<std::uint32_t>;
using Lens = std::vector<std::uint64_t>;

const vorel_core::tokenizer::Tokenizer& tokenizer() { return test::tokenizer_model().tokenizer; }
std::uint32_t id_of(const char* text) {
  // A text that encodes to several tokens records a failure but still returns its first id; one
  // that encodes to nothing makes at() throw instead of reading past the end.
  const Ids ids = ok(tokenizer().encode(text, false));
  EXPECT_EQ(ids.size(), 1u) << text;
  return ids.at(0);
}

TEST(SessionSilenceCuff, TrimTrailingPunct) {
  const std::uint32_t word = id_of(" dog"), word2 = id_of(" cat"), stop = id_of("."), comma = id_of(" ,"),
                      space = id_of(" "), feed = id_of("\n");
  struct Case {
    const char* name;
    Ids live;
    std::uint64_t committed;
    Lens lens;
    Ids want;
    Lens want_lens;
  };
  // The first live token sits at cache position 13, so an untrimmed text of n tokens ends at 13 +
  // n. Five tokens give 18, and after popping four the end is 14. In the last row the target is
  // 15: the layer at 20 is cut to it and the layer at 14 stays put.
  constexpr std::uint64_t kStart = 13;
  const Case cases[] = {
      {"trailing punctuation and spaces", {word, stop, comma, space, feed}, 0, {18, 18}, {word}, {14, 14}},
      {"punctuation only", {stop, space, stop}, 0, {16, 16}, {}, {kStart, kStart}},
      {"inner punctuation stays", {word, stop, word2}, 0, {16, 16}, {word, stop, word2}, {16, 16}},
      {"committed floor", {word, stop, stop}, 2, {16, 16}, {word, stop}, {15, 15}},
      {"all committed", {stop, stop}, 2, {15, 15}, {stop, stop}, {15, 15}},
      {"lengths only lowered", {word, word2, stop}, 0, {14, 20}, {word, word2}, {14, 15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextState t;
    t.live_tokens = c.live;
    t.committed_live_len = c.committed;
    t.token_appended_ms.assign(c.live.size(), 80);
    t.token_confidence.assign(c.live.size(), 0.5f);
    // Has to follow the assignment of live_tokens, since the last-id and changed-time records are
    // built from the live text. Their sizes are checked after the trim together with the records
    // filled by hand above.
    t.record_live_changes(80);
    t.token_first_seen_ms.resize(c.live.size() + 2, 80);  // first-seen times may outlive the tokens
    text::StreamingKvCache cache(2);
    cache.valid_lens = c.lens;
    // The sequence length is the longest of the per-layer lengths. The trim must restore that
    // relation after lowering them, which the check on the wanted lengths repeats.
    cache.seq_len = *std::max_element(c.lens.begin(), c.lens.end());
    const std::uint64_t popped = silence_cuff_trim_trailing_punct(tokenizer(), t, cache, kStart);
    EXPECT_EQ(popped, c.live.size() - c.want.size());
    EXPECT_EQ(t.live_tokens, c.want);
    EXPECT_EQ(cache.valid_lens, c.want_lens);
    EXPECT_EQ(cache.seq_len, *std::max_element(c.want_lens.begin(), c.want_lens.end()));
    // Records are cut only when something was popped. In the rows without a pop the first-seen
    // times keep their two extra entries, so comparing sizes there would fail.
    if (popped > 0) {
      for (const std::size_t n : {t.token_appended_ms.size(), t.token_confidence.size(), t.token_first_seen_ms.size(),
                                  t.token_last_id.size(), t.token_changed_ms.size()})
        EXPECT_EQ(n, c.want.size());
    }
    // The live text may shrink down to the committed length but not past it. The "all committed"
    // row would break this if trailing stops were popped regardless.
    EXPECT_LE(t.committed_live_len, t.live_tokens.size());
  }
}

TEST(SessionSilenceCuff, TrimSetHasNoWords) {
  const Ids set = silence_cuff_trim_set(tokenizer());
  // A text may encode to more than one token, and each of them has to be in the set. Otherwise the
  // trim would stop partway through a run of punctuation.
  for (const char* text : {".", " ,", "…", "—", "\t", "  "})
    for (const std::uint32_t id : ok(tokenizer().encode(text, false)))
      EXPECT_NE(std::find(set.begin(), set.end(), id), set.end()) << text;
  EXPECT_EQ(std::find(set.begin(), set.end(), id_of(" dog")), set.end());
}

TEST(SessionSilenceCuff, SustainRowsMatchTheReference) {
  using zov_numeric::f32_to_bf16_bits;
  // Odd width; a signalling and a quiet NaN, infinities, a subnormal, values that round.
  const std::vector<std::uint16_t> last = {f32_to_bf16_bits(0.5f), f32_to_bf16_bits(-1.25f), 0x7F81, 0xFFC1,
                                           0x7F80, 0x0001, f32_to_bf16_bits(3.0e-3f), f32_to_bf16_bits(-70.0f),
                                           f32_to_bf16_bits(1.0f / 3.0f)};
  // Both rows must have the same width of 9, as each value is extrapolated from the pair at its
  // index. The special values are lined up for that: index 4 pairs infinities of opposite sign and
  // index 5 subnormals of opposite sign.
  const std::vector<std::uint16_t> prev = {f32_to_bf16_bits(0.25f), f32_to_bf16_bits(-1.0f), f32_to_bf16_bits(1.0f),
                                           f32_to_bf16_bits(2.0f), 0xFF80, 0x8001, f32_to_bf16_bits(-2.0e-3f),
                                           f32_to_bf16_bits(-69.5f), f32_to_bf16_bits(0.3f)};
  const zov_test::ScratchDir dir("sustain-rows");
  zov_test::write_file(dir / "last.bf16", last);
  zov_test::write_file(dir / "prev.bf16", prev);
  constexpr std::uint64_t kRows = 5, kSlot = 37;
  // The loops cover all sixteen combinations, because noise, extrapolation, decay and the way
  // powers are formed each round on their own and a mismatch may show up only when they are
  // combined.
  for (const SustainPower power : {SustainPower::repeated_products, SustainPower::square_and_multiply})
  for (const float sigma : {0.0f, 0.05f})
    for (const bool with_prev : {false, true})
      for (const float decay : {1.0f, 0.9f}) {
        const bool square = power == SustainPower::square_and_multiply;
        SCOPED_TRACE(fmt::format("sigma {} prev {} decay {} square {}", sigma, with_prev, decay, square));
        const auto out = dir / "out.bf16";
        // The output path is reused by every combination, so a failed run has to end the test
        // here; going on could read the rows left by the previous one.
        ASSERT_TRUE(zov_test::run_reference(
            "vorel-metal/tests/reference/sustain_rows.py",
            fmt::format("'{}' '{}' {} {} {} {} '{}' {}", (dir / "last.bf16").string(),
                        with_prev ? (dir / "prev.bf16").string() : std::string("-"), kRows, sigma, decay, kSlot,
                        out.string(), square ? "square" : "products")));
        const std::vector<std::uint16_t> want = zov_test::read_file<std::uint16_t>(out);
        // The optional holds a view and not a copy, so prev has to outlive the calls, as it does
        // here.
        std::optional<std::span<const std::uint16_t>> p;
        if (with_prev) p = std::span<const std::uint16_t>(prev);
        std::vector<std::uint16_t> got;
        for (const auto& row : sustain_rows(last, p, kRows, sigma, decay, kSlot, power)) {
          // The rows are joined into one flat vector for the comparison, so the width is checked
          // per row; otherwise a short row and a long one could cancel out in the total size.
          EXPECT_EQ(row.size(), last.size());
          got.insert(got.end(), row.begin(), row.end());
        }
        // The comparison is on raw 16-bit patterns. As floats a NaN would never equal itself, and
        // differing NaN payloads or signs of zero would go unnoticed.
        EXPECT_EQ(got, want);
        // With neither noise nor a previous row there is nothing for the decay to act on, so the
        // first row must equal the last real row bit for bit at both decay values, NaN patterns
        // included.
        if (sigma == 0.0f && !with_prev) {
          EXPECT_EQ(std::vector<std::uint16_t>(got.begin(), got.begin() + last.size()), last);  // exact copies
        }
        // An independent check that does not rely on the Python script: the first value of row 3
        // is 0.5 + 4 x (0.5 - 0.25) = 1.5.
        if (sigma == 0.0f && with_prev && decay == 1.0f) {
          // A straight line through the last two rows: row i is L + (i + 1)(L - P).
          EXPECT_EQ(got[3 * last.size()], f32_to_bf16_bits(0.5f + 4 * 0.25f));
        }
      }
  // The same slot gives the same noise; another slot other noise.
  EXPECT_EQ(sustain_rows(last, std::nullopt, 2, 0.05f, 1.0f, 9), sustain_rows(last, std::nullopt, 2, 0.05f, 1.0f, 9));
  EXPECT_NE(sustain_rows(last, std::nullopt, 2, 0.05f, 1.0f, 9), sustain_rows(last, std::nullopt, 2, 0.05f, 1.0f, 10));
}

// Prefix [0, 4), audio [4, audio_end), header [10, 13), two live tokens from 13.
struct SustainCache {
  // Members are initialised in declaration order and the cache is created from m, so m has to stay
  // first.
  const text::TextModel& m = test::layer_sized_model();
  text::StreamingKvCache cache = test::new_cache(m);
  FixcapLayout layout;
  // The header always starts at 10, so audio_end decides how many slots are free before it: 8
  // leaves slots 8 and 9, and 10 leaves none.
  explicit SustainCache(std::uint64_t audio_end) {
    const vorel_config::SessionConfig config;
    const Ids prefix = test::random_ids(4, 5);
    ok(m.prefill_token_ids_virtual_rope_cache_metal_only(config, std::vector<std::int32_t>(prefix.begin(), prefix.end()),
                                                         0, 4, cache));
    // The layout has to be complete before the next two passes, which take their audio segments
    // and visible ranges from it. The passes themselves run in position order: prefix, audio with
    // header, then live tokens at 13 and 14.
    layout = {{{4, audio_end}}, 4, {10, 13}, 13, 2, test::kCapacity};
    ok(prefill_audio_and_header_fixcap(config, m, cache, test::audio_rows(audio_end - 4, 7), test::random_ids(3, 6), 4,
                                       layout.audio_segments, {4, audio_end}, {10, 13}, false, false));
    const Ids live = test::random_ids(2, 8);
    ok(masked_token_pass(config, m, cache, live, 13, layout.visible_ranges(2), 1));
  }
  Result<std::uint64_t> inject(const std::optional<audio_metal::encoder::EncodedAudioFeatures>& previous,
                               std::uint64_t region_end, SustainSettings settings) {
    // A missing encoder output is handed over as a null pointer. The call may extend the layout's
    // audio segment in place, so the tests look at c.layout afterwards.
    return silence_cuff_inject_sustain_rows({}, m, cache, layout, previous ? &*previous : nullptr, region_end,
                                            settings);
  }
};

class SessionSilenceCuffBundle : public model::tq1s_metal::test::DeterministicFlavourTest {};

TEST_F(SessionSilenceCuffBundle, SustainRowsGoOnlyToFreeSlots) {
  const auto previous = std::optional(test::audio_rows(6, 9));
  // Both settings ask for 5 rows, more than the two slots ever free in these tests, so the count
  // returned shows the clamping to free space.
  const SustainSettings copies{5, false, 0.0f, 1.0f}, noisy{5, true, 0.05f, 0.9f};
  // A filling window: the header follows the audio at once; nothing is written.
  {
    SustainCache c(10);
    const auto before = test::kv_bytes(c.cache, 0, test::kCapacity);
    // The region end of 20 lies beyond the header, yet nothing may be written: the limit is the
    // start of the header at 10, not only the region end passed in. Writing up to 20 would
    // overwrite header and live tokens.
    EXPECT_EQ(ok(c.inject(previous, 20, copies)), 0u);
    EXPECT_EQ(test::kv_bytes(c.cache, 0, test::kCapacity), before);
    EXPECT_EQ(c.layout.audio_segments, (std::vector<VisibleRange>{{4, 10}}));
  }
  // Two free slots before the header: both written, the segment extended, header and text kept.
  for (const SustainSettings& settings : {copies, noisy}) {
    SustainCache c(8);
    const auto header_and_text = test::kv_bytes(c.cache, 10, 15);
    // Taken before the injection so that the later inequality proves rows really reached the
    // cache. The return value and the extended segment alone would not show that.
    const auto free_slots = test::kv_bytes(c.cache, 8, 10);
    EXPECT_EQ(ok(c.inject(previous, 10, settings)), 2u);
    EXPECT_EQ(c.layout.audio_segments, (std::vector<VisibleRange>{{4, 10}}));
    EXPECT_EQ(test::kv_bytes(c.cache, 10, 15), header_and_text);
    EXPECT_NE(test::kv_bytes(c.cache, 8, 10), free_slots);
  }
  // Host-held rows fail and nothing becomes visible; an odd width and no rows write nothing.
  {
    SustainCache c(8);
    const auto host = ok(audio_metal::encoder::EncodedAudioFeatures::from_host_f32(2, 128, std::vector<float>(256, 0.5f)));
    const auto before = test::kv_bytes(c.cache, 0, test::kCapacity);
    // With the previous row too the last row is read first: one storage holds both.
    for (const SustainSettings& settings : {copies, SustainSettings{5, true, 0.0f, 1.0f}}) {
      // Both settings run on the same cache, which works because a failed call must leave the
      // bytes and the segment as they were; the checks below confirm that after each attempt.
      const auto failed = c.inject(host, 10, settings);
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error().what(), "silence-cuff sustain: last_row must be Metal-bf16");
      EXPECT_EQ(c.layout.audio_segments, (std::vector<VisibleRange>{{4, 8}}));
      EXPECT_EQ(test::kv_bytes(c.cache, 0, test::kCapacity), before);
    }
    // These rows are host-held as well, yet the result is 0 and not the error above, so the width
    // is tested before the storage. Moving the storage check first would turn this case into a
    // failure.
    const auto odd = ok(audio_metal::encoder::EncodedAudioFeatures::from_host_f32(1, 3, {1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(ok(c.inject(odd, 10, copies)), 0u);
    EXPECT_EQ(ok(c.inject(std::nullopt, 10, copies)), 0u);
    EXPECT_EQ(c.layout.audio_segments, (std::vector<VisibleRange>{{4, 8}}));
  }
}

}  // namespace
}  // namespace vorel_metal::session
