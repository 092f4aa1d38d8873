// The text model's staging: the decoder's mask and rotary buffers (rows staged once per position),
// the text staging buffers, their per-thread sets, and the logits view of a pass.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/text/host_logits.h"
#include "vorel-metal/src/text/kv_cache.h"
#include "vorel-metal/src/text/layer.h"
#include "vorel-metal/src/text/model.h"
#include "vorel-metal/tests/gpu_support.h"

namespace vorel_metal::text {
namespace {

using model::tq1s_metal::Tq1sKvRange;
using model::tq1s_metal::Tq1sStrictMetalMask;
using model::tq1s_metal::test::ok;
using model::tq1s_metal::test::SwitchGuard;
namespace features = model::tq1s_metal::features;

// Floats per rotary row. The config and all row arithmetic below share it, so one row is 64 floats
// or 256 bytes, and the byte lengths the tests expect change with it.
constexpr std::uint64_t kHeadDim = 64;

// The numbers depend on each other: 2 heads of 64 give the hidden size 128, and the MRoPE sections
// 16 + 8 + 8 add up to 32, half of head_dim. The buffer sizes and overflow cases below are worked
// out from these values.
TextDecoderConfig small_config() {
  TextDecoderConfig c;
  c.vocab_size = 256;
  c.hidden_size = 128;
  c.intermediate_size = 256;
  c.num_hidden_layers = 2;
  c.num_attention_heads = 2;
  c.num_key_value_heads = 1;
  c.head_dim = kHeadDim;
  c.rms_norm_eps = 1e-6;
  c.rope_theta = 1000000.0;
  c.rope_scaling = vorel_core::model::text_config::RopeScaling{};
  c.rope_scaling->mrope_section = {16, 8, 8};
  return c;
}

// cos / sin of the interleaved rotary table in f64: column c of head_dim uses frequency index c mod
// head_dim / 2 (the MRoPE sections all carry the text position).
std::pair<double, double> rope_f64(std::uint64_t position, std::uint64_t column) {
  // Columns 0 and 32 both use index 0, so the second half of a row repeats the first.
  const std::uint64_t i = column % (kHeadDim / 2);
  // The frequency is rounded to float and widened again, so the reference carries a
  // single-precision frequency while the angle and its cos and sin stay in double.
  const double inv_freq = static_cast<float>(1.0 / std::pow(1000000.0, 2.0 * static_cast<double>(i) / kHeadDim));
  const double angle = static_cast<double>(position) * inv_freq;
  return {std::cos(angle), std::sin(angle)};
}

// Rows [first, end) of a rotary buffer match the f64 table (to f32 rounding of the angle).
void expect_rows(const MetalBufferHandle& buffer, std::uint64_t first, std::uint64_t end, std::uint64_t position0,
                 bool sine, const char* what) {
  // Offset and count are in floats, not bytes.
  const std::vector<float> got = ok(buffer.read_f32_vec(first * kHeadDim, (end - first) * kHeadDim));
  for (std::uint64_t r = 0; r < end - first; ++r)
    for (std::uint64_t c = 0; c < kHeadDim; ++c) {
      const auto [cos, sin] = rope_f64(position0 + r, c);
      const double want = sine ? sin : cos;
      // The tolerance grows with the position because an f32 angle loses absolute precision as it
      // gets larger: 1e-4 at position 0, 2e-4 at position 64. The row in the message is the buffer
      // row, which differs from the position when position0 is not first.
      ASSERT_NEAR(got[r * kHeadDim + c], want, 1e-4 * (1.0 + static_cast<double>(position0 + r) / 64))
          << what << " row " << first + r << " col " << c;
    }
}

// Lies outside [-1, 1], so no cos or sin can equal it, and it is exact in float, so comparing with
// == is sound.
const float kSentinel = 1234.5f;

// Overwrites a whole staged row through the handle, behind the staging code's back. If the row is
// staged again the mark disappears, which is how the tests tell a skipped row from a recomputed
// one.
void mark_row(const MetalBufferHandle& buffer, std::uint64_t row) {
  ok(buffer.write_f32_slice(row * kHeadDim, std::vector<float>(kHeadDim, kSentinel)));
}
// Column 0 is enough, since staging a row again would replace it with a cos or sin value.
bool row_marked(const MetalBufferHandle& buffer, std::uint64_t row) {
  return ok(buffer.read_f32_vec(row * kHeadDim, 1))[0] == kSentinel;
}

TEST(TextDecoderStaging, CacheRotaryRowsAreStagedOncePerPosition) {
  const TextDecoder d = ok(TextDecoder::new_strict_metal_skeleton(small_config()));
  // 128 reserved cache rows cover the 80 and 100 rows used next, so the cache buffers, and the
  // marks in them, are not replaced until the larger reservation further down.
  ok(d.reserve_metal_buffers(4, 128));
  DecoderStagingBuffers& s = d.staging();

  StrictMetalRopeBuffers r = ok(d.strict_metal_rope_buffers(70, 80, 80));
  // The staged count is in floats: 80 rows are 5120.
  EXPECT_EQ(s.rope_cache_cos.value.staged_f32_len, 80 * kHeadDim);
  expect_rows(r.cache_cos, 0, 80, 0, false, "cache cos");
  expect_rows(r.cache_sin, 0, 80, 0, true, "cache sin");
  // Query rows are stored from buffer row 0 whatever their position, so row 0 holds position 70
  // here.
  expect_rows(r.query_cos, 0, 10, 70, false, "query cos");
  expect_rows(r.query_sin, 0, 10, 70, true, "query sin");
  // One mark at each end of the staged rows, in different buffers, so restaging from either end
  // would be noticed.
  mark_row(r.cache_cos, 0);
  mark_row(r.cache_sin, 79);

  // Longer: only rows 80 .. 99 are computed; the marks on staged rows stay.
  r = ok(d.strict_metal_rope_buffers(99, 100, 100));
  EXPECT_EQ(s.rope_cache_sin.value.staged_f32_len, 100 * kHeadDim);
  EXPECT_TRUE(row_marked(r.cache_cos, 0));
  EXPECT_TRUE(row_marked(r.cache_sin, 79));
  expect_rows(r.cache_cos, 80, 100, 80, false, "cache cos");
  expect_rows(r.cache_sin, 80, 100, 80, true, "cache sin");
  expect_rows(r.query_sin, 0, 1, 99, true, "query sin");

  // Equal or shorter: nothing is staged and rows 60 .. 99 stay.
  mark_row(r.cache_cos, 99);
  ok(d.strict_metal_rope_buffers(0, 1, 100));
  r = ok(d.strict_metal_rope_buffers(59, 60, 60));
  EXPECT_EQ(s.rope_cache_cos.value.staged_f32_len, 100 * kHeadDim);
  EXPECT_TRUE(row_marked(r.cache_cos, 0));
  EXPECT_TRUE(row_marked(r.cache_cos, 99));

  // A reservation that grows the cache buffers discards them: the next pass stages from row 0.
  ok(d.reserve_metal_buffers(4, 256));
  r = ok(d.strict_metal_rope_buffers(59, 60, 60));
  // 60 rather than 100 shows the count was reset when the buffer was replaced; the buffer's length
  // below is the reserved capacity, not what is staged.
  EXPECT_EQ(s.rope_cache_cos.value.staged_f32_len, 60 * kHeadDim);
  EXPECT_EQ(r.cache_cos.length(), 256 * kHeadDim * 4);
  expect_rows(r.cache_cos, 0, 60, 0, false, "restaged cache cos");

  // A cache longer than the reservation grows both buffers to exactly its rows and restages all.
  r = ok(d.strict_metal_rope_buffers(0, 1, 300));
  // 300 rows exceed the 256 reserved, and the new length is 300 * 64 * 4 = 76800 bytes with no
  // rounding up.
  EXPECT_EQ(r.cache_sin.length(), 300 * kHeadDim * 4);
  expect_rows(r.cache_sin, 0, 300, 0, true, "grown cache sin");
}

TEST(TextDecoderStaging, MasksAreStagedByKind) {
  const TextDecoder d = ok(TextDecoder::new_strict_metal_skeleton(small_config()));
  using M = StrictMetalMask;

  // Two query rows of three keys, row by row; 0 lets a key through and -1e9 hides it.
  const std::vector<float> dense = {0, -1e9f, 0, 0, 0, -1e9f};
  StrictMetalMaskPlan plan = ok(d.stage_strict_metal_mask(M{M::Dense{dense, 2, 3}}));
  EXPECT_EQ(plan.query_len, 2u);
  EXPECT_EQ(plan.key_len, 3u);
  // This points into plan, so it must not be used once plan is assigned again below.
  const auto* buffer = std::get_if<Tq1sStrictMetalMask::Buffer>(&plan.mask.kind);
  ASSERT_NE(buffer, nullptr);
  EXPECT_TRUE(buffer->mask.same_buffer(*d.staging().attention_mask.value.buffer));
  EXPECT_EQ(ok(buffer->mask.read_f32_vec(0, 6)), dense);

  // Visible ranges: only the pairs go up; the dense values are the GPU's to fill.
  const std::vector<VisibleRange> ranges = {{0, 2}, {5, 9}};
  // The arguments after the ranges are query start, query end and key length: positions 6 to 8
  // make three query rows over nine keys.
  plan = ok(d.stage_strict_metal_mask(M{M::VisibleRanges{ranges, 6, 9, 9}}));
  EXPECT_EQ(plan.query_len, 3u);
  EXPECT_EQ(plan.key_len, 9u);
  const auto* range_mask = std::get_if<Tq1sStrictMetalMask::RangeMask>(&plan.mask.kind);
  ASSERT_NE(range_mask, nullptr);
  EXPECT_EQ(range_mask->plan.query_start, 6u);
  EXPECT_EQ(range_mask->plan.visible_ranges, ranges);
  EXPECT_TRUE(range_mask->plan.mask.same_buffer(*d.staging().attention_mask.value.buffer));
  // Staging only describes the fill, so it has to be encoded and run before the buffer is read
  // back.
  model::tq1s_metal::test::record([&](auto& rec) {
    return model::tq1s_metal::encode_range_attention_mask_plan(rec.runtime(), rec.encoder(), range_mask->plan);
  });
  const std::vector<float> filled = ok(range_mask->plan.mask.read_f32_vec(0, 27));
  for (std::uint64_t q = 0; q < 3; ++q)
    for (std::uint64_t k = 0; k < 9; ++k) {
      const std::uint64_t p = 6 + q;
      // A key is visible if it lies in a range, ends excluded, and is not after the query
      // position. For q = 0, p = 6, keys 0, 1, 5 and 6 are visible while 7 and 8 are still in the
      // future.
      const bool visible = (k < 2 && k <= p) || (k >= 5 && k < 9 && k <= p);
      EXPECT_EQ(filled[q * 9 + k], visible ? 0.0f : -1.0e9f) << q << "," << k;
    }

  // V4 ranges stage nothing; a span ending at the stride is accepted.
  plan = ok(d.stage_strict_metal_mask(M{M::V4Ranges{{Tq1sKvRange{0, 4, 0}}, {0, 4}, {}, 2, 6, 8}}));
  EXPECT_EQ(plan.query_len, 2u);
  // The key length is the mask stride, 8, not the 4 keys the range covers. The query span 6 + 2
  // ends exactly there.
  EXPECT_EQ(plan.key_len, 8u);
  const auto* v4 = std::get_if<Tq1sStrictMetalMask::Ranges>(&plan.mask.kind);
  ASSERT_NE(v4, nullptr);
  EXPECT_EQ(v4->query_logical_start, 6u);
  EXPECT_EQ(v4->mask_stride, 8u);
  EXPECT_EQ(v4->audio_a.length, 4u);
  EXPECT_FALSE(v4->mask.has_value());

  const std::vector<float> short_dense(5, 0.0f);
  const std::vector<Tq1sKvRange> nine_ranges(9, Tq1sKvRange{0, 1, 0});
  // Each entry breaks one rule. 2^40 by 2^40 values cannot be sized in 64 bits; query start 6 plus
  // 3 ends at 9, past stride 8; and ~0 + 6 wraps to 5, which would pass a plain comparison with
  // the stride, so overflow needs its own check.
  const std::pair<M, const char*> refused[] = {
      {M{M::VisibleRanges{{}, 0, 1, 4}},
       "prepare range attention mask on GPU: range attention mask requires at least one visible range"},
      {M{M::VisibleRanges{ranges, 0, 2, 8}},
       "prepare range attention mask on GPU: range attention mask visible range 5..9 outside key length 8"},
      {M{M::VisibleRanges{ranges, 0, 1ull << 40, 1ull << 40}}, "range attention mask buffer size overflow"},
      {M{M::V4Ranges{{Tq1sKvRange{0, 4, 0}}, {0, 4}, {}, 3, 6, 8}},
       "v4 range mask spec: query span [6, 9) exceeds mask_stride 8"},
      {M{M::V4Ranges{{Tq1sKvRange{0, 4, 0}}, {0, 4}, {}, ~0ull, 6, 8}},
       "v4 range mask spec: query_logical_start + query_len overflow"},
      {M{M::V4Ranges{nine_ranges, {0, 4}, {}, 1, 0, 8}},
       "range-aware roped-cache attention: 9 ranges exceeds MAX_KV_RANGES (8)"},
      {M{M::Dense{short_dense, 2, 3}}, "dense attention mask holds 5 values, expected 2 x 3"},
  };
  for (const auto& [mask, message] : refused) {
    auto r = d.stage_strict_metal_mask(mask);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().what(), message);
  }
}

TEST(TextDecoderStaging, SizeErrorsAndPoisonedLocks) {
  const TextDecoder d = ok(TextDecoder::new_strict_metal_skeleton(small_config()));
  // ASSERT_FALSE returns from the lambda only, so one failed check does not stop the ones after
  // it.
  auto fails = [](auto result, const std::string& message) {
    ASSERT_FALSE(result) << message;
    EXPECT_EQ(result.error().what(), message);
  };
  // 2^31 * 2^31 = 2^62 values still fit in 64 bits; the factor of 4 bytes makes 2^64 and
  // overflows.
  fails(d.reserve_metal_buffers(1ull << 31, 1ull << 31), "decoder attention mask buffer size overflow");
  // Zero query rows keep the mask size at 0, so the call gets as far as the rope size, where 2^60
  // * 64 overflows.
  fails(d.reserve_metal_buffers(0, 1ull << 60), "decoder rope buffer size overflow");
  ReusableDecoderMetalBuffer b("decoder.test");
  const std::vector<float> one = {1.0f};
  fails(b.write_f32_slice_at(~0ull, one), "decoder Metal buffer write offset overflow");
  // The end offset, 2^62 floats, is representable, but its byte size is 2^64. The case above fails
  // one step earlier, when the offset itself wraps.
  fails(b.write_f32_slice_at((1ull << 62) - 1, one), "decoder Metal buffer size overflow");
  // Both refusals happen before a buffer is created.
  EXPECT_FALSE(b.buffer.has_value());

  // Staged counts: the largest end written, and a grown buffer restarts at 0.
  ok(b.write_f32_slice_at(4, std::vector<float>(4, 2.0f)));
  EXPECT_EQ(b.staged_f32_len, 8u);
  ok(b.write_f32_slice_at(0, one));
  // This write ends at float 1, below the 8 already staged, so the count stays.
  EXPECT_EQ(b.staged_f32_len, 8u);
  ok(b.write_f32_slice(std::vector<float>(3, 0.0f)));
  // write_f32_slice replaces the contents, so the count drops to 3, unlike the write at offset 0
  // above, which kept the larger end.
  EXPECT_EQ(b.staged_f32_len, 3u);
  ok(b.ensure_byte_len(64));
  EXPECT_EQ(b.staged_f32_len, 0u);
  EXPECT_EQ(b.buffer->length(), 64u);

  const TextModel m = ok(TextModel::new_strict_metal_skeleton(small_config()));
  // 2^60 rows of hidden size 128 overflow before bytes are even counted.
  fails(m.reserve_strict_metal_runtime_buffers(1ull << 60, 1), "text Metal staging reserve size overflow");
  ReusableTextMetalBuffer t("model.test");
  fails(t.ensure_f32_len(1ull << 62), "text Metal staging buffer size overflow");

  // A lock poisoned by an abnormal end stays poisoned for every later use of its buffer.
  DecoderStagingBuffers& s = d.staging();
  // The flag is set by hand to stand for an abnormal end.
  s.rope_cache_sin.poisoned = true;
  fails(d.strict_metal_rope_buffers(0, 1, 4), "decoder rope buffer mutex poisoned");
  s.attention_mask.poisoned = true;
  // rope_cache_sin is poisoned as well, yet the mask's message comes back: the reservation reaches
  // the mask buffer first.
  fails(d.reserve_metal_buffers(1, 1), "decoder attention mask buffer mutex poisoned");
  const std::vector<float> dense = {0.0f};
  fails(d.stage_strict_metal_mask(StrictMetalMask{StrictMetalMask::Dense{dense, 1, 1}}),
        "decoder attention mask buffer mutex poisoned");
  // The text buffers share one flag for the whole set, whereas the decoder has one for each
  // buffer.
  m.staging().poisoned = true;
  fails(m.reserve_strict_metal_runtime_buffers(1, 1), "text Metal staging lock poisoned");
}

TEST(TextModelStaging, ReservationSizesEveryBufferOfTheCallingThreadOnly) {
  const TextModel m = ok(TextModel::new_strict_metal_skeleton(small_config()));
  // 16 query rows and 64 cache rows: hidden-state buffers take 16 * 128 * 4 = 8192 bytes and the
  // mask 16 * 64 * 4 = 4096.
  ok(m.reserve_strict_metal_runtime_buffers(16, 64));
  TextMetalStagingBuffers& s = m.staging().value;
  for (const ReusableTextMetalBuffer* b :
       {&s.prefill_tokens_hidden, &s.prefill_tokens_masked_hidden, &s.final_norm_input, &s.final_norm_output}) {
    ASSERT_TRUE(b->buffer) << b->label;
    EXPECT_EQ(b->buffer->length(), 16u * 128 * 4) << b->label;
  }
  DecoderStagingBuffers& d = m.decoder.staging();
  EXPECT_EQ(d.attention_mask.value.buffer->length(), 16u * 64 * 4);
  EXPECT_EQ(d.rope_query_cos.value.buffer->length(), 16u * kHeadDim * 4);
  EXPECT_EQ(d.rope_cache_sin.value.buffer->length(), 64u * kHeadDim * 4);
  // Reserving less keeps the buffers.
  const MetalBufferHandle kept = *s.final_norm_output.buffer;
  ok(m.reserve_strict_metal_runtime_buffers(8, 32));
  EXPECT_TRUE(s.final_norm_output.buffer->same_buffer(kept));

  // Another thread has buffers of its own, untouched by this thread's reservation; they take the
  // reservation before its first pass.
  bool other_empty = false, other_distinct = false;
  std::uint64_t other_cache_rows = 0, other_mask_bytes = 0;
  // The thread only records what it sees; the expectations run after the join, which also keeps
  // the captured locals alive for as long as the thread uses them.
  std::thread([&] {
    // Has to come first, as the calls below give this thread its buffers.
    other_empty = !m.staging().value.final_norm_output.buffer && !m.decoder.staging().rope_cache_cos.value.buffer;
    ok(m.decoder.take_reservation());
    // Read before the small reservation below. 64 rows, not 32, shows that the later, smaller
    // reservation on the first thread did not lower the recorded one.
    other_cache_rows = m.decoder.staging().rope_cache_cos.value.buffer->length() / (4 * kHeadDim);
    other_mask_bytes = m.decoder.staging().attention_mask.value.buffer->length();
    ok(m.reserve_strict_metal_runtime_buffers(2, 4));
    other_distinct = !m.staging().value.final_norm_output.buffer->same_buffer(kept);
  }).join();
  EXPECT_TRUE(other_empty);
  EXPECT_EQ(other_cache_rows, 64u);
  EXPECT_EQ(other_mask_bytes, 16u * 64 * 4);
  EXPECT_TRUE(other_distinct);
  EXPECT_TRUE(s.final_norm_output.buffer->same_buffer(kept));
}

TEST(PerThreadValues, OneValuePerThreadAndHolder) {
  PerThread<int> a;
  a.local() = 1;
  PerThread<int> copy = a;  // a copy is a new holder
  // A new holder starts from a value-initialised int, not from the 1 stored in the source.
  EXPECT_EQ(copy.local(), 0);
  copy.local() = 2;
  EXPECT_EQ(a.local(), 1);
  PerThread<int> moved = std::move(a);  // a move keeps the values
  EXPECT_EQ(moved.local(), 1);
  // Starts at -1 so that the 0 can only have come from the thread's own fresh value.
  int seen = -1;
  std::thread([&] { seen = moved.local(); }).join();
  EXPECT_EQ(seen, 0);
}

// The layer-stride cache keys its per-thread marks by this identity.
TEST(StreamingKvCacheIdentity, EveryCacheHasItsOwnAndAMoveKeepsIt) {
  StreamingKvCache a(2), b(2);
  EXPECT_NE(a.identity(), 0u);
  EXPECT_NE(a.identity(), b.identity());
  const std::uint64_t id = a.identity();
  StreamingKvCache copy = a;
  EXPECT_NE(copy.identity(), id);
  StreamingKvCache moved = std::move(a);
  EXPECT_EQ(moved.identity(), id);
  // Assignment copies the contents but must not take over the identity; two live caches sharing
  // one would share their marks.
  b = moved;
  EXPECT_NE(b.identity(), id);
}

// ---- Host logits ----

HostLogits three_rows(bool eager, bool with_argmax) {
  // Row r, column c holds 4r + c + 0.5, so any value read back tells which row it came from.
  std::vector<float> all(12);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<float>(i) + 0.5f;
  // The buffer's rows start two rows in: the value's first row is buffer row 2.
  std::vector<float> backing(8, -7.0f);
  backing.insert(backing.end(), all.begin(), all.end());
  HostLogits l;
  if (eager) l.values = all;
  // These ids are not the real maxima, which are in column 3 of every row. Getting 1 or 2 back
  // proves the stored id was used rather than computed from the values.
  if (with_argmax) l.argmax = std::vector<std::int32_t>{3, 1, 2};
  l.rows = 3;
  l.row_len = 4;
  l.buffer = model::tq1s_metal::test::buffer_of(backing);
  // Counted in rows, so the value starts at float 2 * 4 = 8, just past the -7 filler.
  l.row_offset = 2;
  return l;
}

TEST(HostLogits, RowsAreSelectedWithoutReadingAndReadOnRequest) {
  for (const bool eager : {false, true}) {
    const HostLogits l = three_rows(eager, true);
    const HostLogits last = ok(l.select_row(2));
    EXPECT_EQ(last.rows, 1u);
    // The offsets add up: 2 from the value plus the selected row 2.
    EXPECT_EQ(last.row_offset, 4u);
    EXPECT_TRUE(last.buffer->same_buffer(*l.buffer));
    // An eager value carries its slice of the host copy along; a lazy one stays empty and reads
    // the buffer only when asked.
    EXPECT_EQ(last.values.size(), eager ? 4u : 0u);
    EXPECT_EQ(ok(last.single_row_values()), (std::vector<float>{8.5f, 9.5f, 10.5f, 11.5f}));
    EXPECT_EQ(ok(last.single_row_argmax()), std::optional<std::int32_t>{2});
    // A row of a row composes the offsets; row 0 of a one-row value is the same value.
    const HostLogits again = ok(ok(l.select_row(1)).select_row(0));
    EXPECT_EQ(again.row_offset, 3u);
    EXPECT_EQ(ok(again.single_row_values()), (std::vector<float>{4.5f, 5.5f, 6.5f, 7.5f}));
    EXPECT_EQ(ok(again.single_row_argmax()), std::optional<std::int32_t>{1});
    auto past = l.select_row(3);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().what(), "logits row 3 out of bounds for 3 rows");
  }

  // The host copy serves an eager value even when the buffer says otherwise.
  HostLogits eager = ok(three_rows(true, false).select_row(0));
  // Float 8 is the start of buffer row 2, the row this value refers to, so reading the buffer
  // would now give zeros.
  ok(eager.buffer->write_f32_slice(8, std::vector<float>(4, 0.0f)));
  EXPECT_EQ(ok(eager.single_row_values()), (std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f}));
  // Having no stored id is a success holding nullopt, not an error.
  EXPECT_EQ(ok(eager.single_row_argmax()), std::nullopt) << "no GPU argmax";

  // The forced host argmax hides the GPU ids.
  {
    // Without the switch this row would return its stored id 3. The inner block limits the guard
    // to this one check.
    SwitchGuard forced(features::DEBUG_FORCE_HOST_LOGITS_ARGMAX, 1);
    EXPECT_EQ(ok(ok(three_rows(false, true).select_row(0)).single_row_argmax()), std::nullopt);
  }

  const HostLogits l = three_rows(false, true);
  // The transforms drop the payload so that argmax and value results fit in one table. The buffer
  // holds five rows, 0 to 4, so offset 5 starts right at its end and the read is refused.
  const std::pair<vorel_core::Result<void>, const char*> refused[] = {
      {l.single_row_argmax().transform([](auto) {}), "expected single-row logits for argmax, got 3 rows"},
      {l.single_row_values().transform([](auto) {}), "expected single-row logits, got 3 rows"},
      {HostLogits{{}, std::nullopt, 1, 4, std::nullopt, 0}.single_row_values().transform([](auto) {}),
       "lazy host logits row has no backing buffer"},
      {HostLogits{{}, std::nullopt, 1, 4, l.buffer, 5}.single_row_values().transform([](auto) {}),
       "Metal buffer read_f32_vec out of bounds"},
  };
  for (const auto& [result, message] : refused) {
    ASSERT_FALSE(result) << message;
    EXPECT_EQ(result.error().what(), message);
  }
}

}  // namespace
}  // namespace vorel_metal::text
