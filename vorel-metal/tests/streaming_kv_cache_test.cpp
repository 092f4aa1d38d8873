// The streaming KV cache: layout, reservation, growth, append plans, shifts on the host and blit
// paths, the valid-prefix refresh and raw-region snapshots.
//
// Reference: a host mirror of every position's stored bytes (one byte vector per position and
// tensor), on which the expected effect of each operation is applied position by position; the
// cache's buffers are read back and compared with it. Vector statistics against f64 sums over
// values written here by construction.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vorel-metal/src/model/tq1s_metal/buffers.h"
#include "vorel-metal/src/text/kv_cache.h"
#include "vorel-metal/tests/gpu_support.h"
#include "zov-numeric/src/half.h"

namespace vorel_metal::text {
namespace {

using model::tq1s_metal::buffers::MetalBufferHandle;
using model::tq1s_metal::test::ok;
using model::tq1s_metal::test::the_runtime;
using ::testing::HasSubstr;

// The whole suite uses this shape, so expected byte counts can be worked out by hand: one position
// is 2 x 64 = 128 elements.
constexpr std::uint64_t kHeads = 2, kHeadDim = 64;  // 4 blocks per token
constexpr std::uint64_t kBlocks = kHeads * kHeadDim / 32;

// The four stored tensors of a layer and their bytes per position.
enum Kind { KeyQs, KeyScales, ValueQs, ValueScales };
// The enum values double as indexes into the inner array of Mirror and into the snapshot's list of
// four byte vectors, so reordering Kind means reordering those as well.
constexpr std::array<Kind, 4> kKinds = {KeyQs, KeyScales, ValueQs, ValueScales};
// A block covers 32 elements. Keys take one byte per element, values half a byte, and each block
// has two 16-bit scales. With 4 blocks that is 128 bytes of key codes, 64 of value codes and 16
// for either kind of scales.
constexpr std::uint64_t per_token(Kind k) { return k == KeyQs ? kBlocks * 32 : k == ValueQs ? kBlocks * 16 : kBlocks * 4; }

// Returns a pointer into the cache's own entry together with the byte offset where the layer
// starts, which is nonzero for later layers of a flat reservation. The layer must have buffers,
// and the pair has to be fetched again after a call that may replace them, such as a growth.
std::pair<const MetalBufferHandle*, std::uint64_t> tensor(const StreamingKvCache& c, std::size_t layer, Kind k) {
  const Tq1sMetalKvCacheBuffers& b = (k == KeyQs || k == KeyScales) ? *c.metal_keys[layer] : *c.metal_values[layer];
  return (k == KeyQs || k == ValueQs) ? std::pair{&b.qs, b.qs_offset} : std::pair{&b.scales, b.scales_offset};
}

using Bytes = std::vector<std::uint8_t>;

// Copies the bytes out, so the result stays as it was when a later operation overwrites the
// buffer. Nothing here looks at valid lengths; positions past them are read as well.
Bytes read_pos(const StreamingKvCache& c, std::size_t layer, Kind k, std::uint64_t pos) {
  auto [buf, base] = tensor(c, layer, k);
  const auto raw = buf->with_bytes(base + pos * per_token(k), base + (pos + 1) * per_token(k));
  Bytes out(raw.size());
  std::memcpy(out.data(), raw.data(), raw.size());
  return out;
}

// Distinct bytes for every (seed, layer, tensor, token, byte).
Bytes pattern(std::uint64_t seed, std::size_t layer, Kind k, std::uint64_t token) {
  Bytes b(per_token(k));
  // The multiples wrap at 256, so token 256 would look like token 0 (7 x 256 is 0 modulo 256). The
  // xor with token >> 5 separates them: it is 8 for token 256 and 0 for token 0.
  for (std::size_t i = 0; i < b.size(); ++i)
    b[i] = static_cast<std::uint8_t>((seed * 131 + layer * 61 + k * 29 + token * 7 + i * 3) ^ (token >> 5));
  return b;
}

// The length written is that of `bytes`, not per_token(k). A longer vector would run into the next
// position, so callers pass exactly one position's worth.
void write_pos(const StreamingKvCache& c, std::size_t layer, Kind k, std::uint64_t pos, const Bytes& bytes) {
  auto [buf, base] = tensor(c, layer, k);
  ok(buf->write_bytes(base + pos * per_token(k), std::as_bytes(std::span(bytes))));
}

// Positions [0, to) of every layer written with the pattern of `seed`; valid lengths `valid`.
void fill(StreamingKvCache& c, std::uint64_t to, std::uint64_t valid, std::uint64_t seed = 1) {
  // `to` may exceed `valid`: the positions between them get known bytes too, which lets a test see
  // a write that lands beyond the valid prefix.
  for (std::size_t l = 0; l < c.num_layers(); ++l) {
    for (Kind k : kKinds)
      for (std::uint64_t p = 0; p < to; ++p) write_pos(c, l, k, p, pattern(seed, l, k, p));
    // The length is set directly, without the prepare and commit steps, so buffers must already
    // hold `to` positions.
    c.valid_lens[l] = valid;
  }
  c.seq_len = valid;
}

// [layer][tensor][position] of positions [0, count).
using Mirror = std::vector<std::array<std::vector<Bytes>, 4>>;
// Each layer needs buffers and a capacity of at least `count`. On a flat reservation, reading
// further would return the next layer's slice.
Mirror mirror(const StreamingKvCache& c, std::uint64_t count) {
  Mirror m(c.num_layers());
  for (std::size_t l = 0; l < c.num_layers(); ++l)
    for (Kind k : kKinds)
      for (std::uint64_t p = 0; p < count; ++p) m[l][k].push_back(read_pos(c, l, k, p));
  return m;
}

// The expected bytes, position by position.
Mirror left_reference(Mirror m, std::uint64_t start, std::uint64_t end, std::uint64_t shift) {
  // Sources are taken from an untouched copy, because source and destination overlap whenever the
  // shift is smaller than the region. For 10..50 by 5, positions 10 to 44 receive 15 to 49, while
  // 45 to 49 keep their old bytes.
  const Mirror old = m;
  for (auto& layer : m)
    for (Kind k : kKinds)
      for (std::uint64_t p = start; p + shift < end; ++p) layer[k][p] = old[&layer - &m[0]][k][p + shift];
  return m;
}
// The mirror image of left_reference. For 10..50 by 5, positions 15 to 54 receive 10 to 49, and
// the vacated positions 10 to 14 keep their old bytes.
Mirror right_reference(Mirror m, std::uint64_t start, std::uint64_t end, std::uint64_t shift) {
  const Mirror old = m;
  for (std::size_t l = 0; l < m.size(); ++l)
    for (Kind k : kKinds) {
      // A shift can end past the mirrored range, as when the cache has to grow. A mirror of 50
      // positions becomes 55 here, and the five new entries are then filled from 45 to 49.
      if (m[l][k].size() < end + shift) m[l][k].resize(end + shift);
      for (std::uint64_t p = start; p < end; ++p) m[l][k][p + shift] = old[l][k][p];
    }
  return m;
}

// Reserves every layer in one call, so they share flat buffers, then selects which of the two
// shift paths the test runs. Tests that compare both paths call it once per value of `batched`.
StreamingKvCache reserved(std::size_t layers, std::uint64_t capacity, bool batched) {
  StreamingKvCache c(layers);
  ok(c.reserve_metal_decode(kHeads, kHeadDim, capacity));
  c.batched_shift_moves = batched;
  return c;
}

// Success becomes a text of its own, so an expected refusal that does not happen fails as a
// readable string mismatch instead of reading the error of a successful result.
std::string error_of(const Result<void>& r) { return r ? std::string("(no error)") : r.error().what(); }
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("(no error)") : r.error().what();
}

// The allocation carries the cache's label (as the buffer's label or its accounting site).
bool named(const MetalBufferHandle& b, const std::string& name) {
  return b.label() == name || b.accounting().site() == name;
}

// This is the device's total and not the cache's share, so the two readings of a comparison must
// have no unrelated GPU allocation between them.
std::uint64_t device_allocated() { return the_runtime().device().device().current_allocated_size(); }

// ------------------------------------------------------------------------------------------ layout

TEST(KvCacheLayout, GeometryAndRefusals) {
  // The fields are heads, head dimension, lane count and lane capacity. With 4 blocks per token,
  // codes at 32 bytes per block take 128 bytes. At 16 bytes per block a lane of 10 tokens takes 4
  // x 16 x 10 = 640, and token 3 starts at 3 x 128 = 384.
  const MetalKvCacheLayout l{kHeads, kHeadDim, 1, 10};
  EXPECT_EQ(ok(l.blocks_per_token()), 4u);
  EXPECT_EQ(ok(l.qs_bytes_per_token(32)), 128u);
  EXPECT_EQ(ok(l.qs_bytes_per_lane(16)), 640u);
  EXPECT_EQ(ok(l.scales_bytes_per_token()), 16u);
  EXPECT_EQ(ok(l.scales_bytes_per_lane()), 160u);
  EXPECT_EQ(ok(l.lane_qs_offset_bytes(32)), 0u);
  EXPECT_EQ(ok(l.lane_token_qs_offset_bytes(3, 32)), 384u);
  EXPECT_EQ(ok(l.lane_token_scales_offset_bytes(3)), 48u);

  // The two values fail for different reasons: 0 is a multiple of 32 but empty, 48 is nonzero but
  // not a multiple. The byte size and offset calls must pass the same message on rather than
  // compute with a bad block count.
  for (std::uint64_t head_dim : {0, 48}) {
    const MetalKvCacheLayout bad{kHeads, head_dim, 1, 10};
    const std::string msg =
        "TQ4 KV cache requires head_dim to be a non-zero multiple of 32, got " + std::to_string(head_dim);
    EXPECT_EQ(error_of(bad.blocks_per_token()), msg);
    EXPECT_EQ(error_of(bad.qs_bytes_per_lane(32)), msg);
    EXPECT_EQ(error_of(bad.lane_scales_offset_bytes()), msg);
    EXPECT_EQ(error_of(bad.lane_token_qs_offset_bytes(0, 16)), msg);
  }
  struct Case {
    MetalKvCacheLayout layout;
    std::function<Result<std::uint64_t>(const MetalKvCacheLayout&)> call;
    const char* message;
  };
  // Sizes are chosen so that the product named in the message is the first to overflow. In the
  // second row 2^58 heads of 64 give 2^59 blocks, which fits, and times 32 is 2^64, which does
  // not. Multiplying heads by head_dim before dividing by 32 would already overflow there and give
  // the block count message instead.
  const Case cases[] = {
      {{std::uint64_t{1} << 62, 128, 1, 1}, [](auto& x) { return x.blocks_per_token(); },
       "Metal decode cache block count overflow"},
      {{std::uint64_t{1} << 58, 64, 1, 1}, [](auto& x) { return x.qs_bytes_per_token(32); },
       "Metal decode cache qs byte size overflow"},
      {{std::uint64_t{1} << 61, 64, 1, 1}, [](auto& x) { return x.scales_bytes_per_token(); },
       "Metal decode cache scales byte size overflow"},
      {{1, 32, 1, std::uint64_t{1} << 62}, [](auto& x) { return x.qs_bytes_per_lane(32); },
       "Metal decode cache qs lane byte size overflow"},
      {{1, 32, 1, std::uint64_t{1} << 63}, [](auto& x) { return x.scales_bytes_per_lane(); },
       "Metal decode cache scales lane byte size overflow"},
      {{1, 32, 1, 1}, [](auto& x) { return x.lane_token_qs_offset_bytes(std::uint64_t{1} << 60, 32); },
       "Metal decode cache token qs offset overflow"},
      {{1, 32, 1, 1}, [](auto& x) { return x.lane_token_scales_offset_bytes(std::uint64_t{1} << 62); },
       "Metal decode cache token scales offset overflow"},
      {{1, 32, 0, 1}, [](auto& x) { return x.lane_token_scales_offset_bytes(0); },
       "Metal decode cache lane 0 out of range for lane_count 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.call(c.layout)), c.message);
}

// ------------------------------------------------------------------------------ reservation, growth

TEST(StreamingKvCache, FlatReservationAndItsRefusals) {
  // With no layers there is nothing to allocate, yet the call succeeds and still records the
  // shape.
  StreamingKvCache empty(0);
  const std::uint64_t before = device_allocated();
  ok(empty.reserve_metal_decode(kHeads, kHeadDim, 64));
  EXPECT_EQ(device_allocated(), before);
  EXPECT_EQ(empty.metal_num_kv_heads, kHeads);
  EXPECT_EQ(empty.metal_head_dim, kHeadDim);

  StreamingKvCache c = reserved(3, 64, false);
  for (std::size_t l = 0; l < 3; ++l) {
    EXPECT_EQ(c.metal_capacities[l], 64u);
    EXPECT_EQ(c.valid_lens[l], 0u);
    EXPECT_TRUE(c.metal_keys[l]->qs.same_buffer(c.metal_keys[0]->qs));
    // Layers follow each other at a stride of the full capacity: layer 2's key codes start at 2 x
    // 64 x 128 = 16384 bytes, and its value scales at 2 x 64 x 16 = 2048.
    EXPECT_EQ(c.metal_keys[l]->qs_offset, l * 64 * per_token(KeyQs));
    EXPECT_EQ(c.metal_values[l]->scales_offset, l * 64 * per_token(ValueScales));
  }
  EXPECT_TRUE(named(c.metal_keys[0]->qs, "kv_cache.decode_reserve.keys.flat.qs.flat"));
  EXPECT_TRUE(named(c.metal_values[0]->scales, "kv_cache.decode_reserve.values.flat.scales.flat"));

  // Asking again for the same or a smaller capacity must succeed without allocating or shrinking
  // anything.
  const std::uint64_t reserved_bytes = device_allocated();
  ok(c.reserve_metal_decode(kHeads, kHeadDim, 64));
  ok(c.reserve_metal_decode(kHeads, kHeadDim, 10));
  EXPECT_EQ(device_allocated(), reserved_bytes);
  c.valid_lens[1] = 5;
  EXPECT_EQ(error_of(c.reserve_metal_decode(kHeads, kHeadDim, 65)),
            "reserve_metal_decode called with seq_len=65 on a partially-initialised cache (layer 0 has capacity=64 "
            "keys=true values=true). Flat-cache requires reserving all layers at once before any updates.");
  // The shape check wins even though the capacity would be sufficient, and the recorded head count
  // must survive the refused call.
  EXPECT_EQ(error_of(c.reserve_metal_decode(4, kHeadDim, 64)),
            "reserve_metal_decode dimension mismatch: existing=(2, 64) requested=(4, 64)");
  EXPECT_EQ(c.metal_num_kv_heads, kHeads);
}

TEST(StreamingKvCache, GrowthDoublesFromSixteenAndCopiesTheValidPrefix) {
  struct Step {
    std::uint64_t needed, capacity;
  };
  // Capacity starts at 16 and doubles until the need fits: 17 gives 32, an exact 32 stays, and 100
  // goes from 32 through 64 to 128.
  const Step steps[] = {{1, 16}, {17, 32}, {32, 32}, {100, 128}};
  StreamingKvCache c(1);
  for (const Step& s : steps) {
    ok(c.ensure_metal_decode_capacity(0, kHeads, kHeadDim, s.needed));
    EXPECT_EQ(c.metal_capacities[0], s.capacity) << s.needed;
  }
  const MetalBufferHandle held = c.metal_keys[0]->qs;
  ok(c.ensure_metal_decode_capacity(0, kHeads, kHeadDim, 128));
  EXPECT_TRUE(c.metal_keys[0]->qs.same_buffer(held));  // enough: nothing replaced

  StreamingKvCache d(1);
  ok(d.ensure_metal_decode_capacity(0, kHeads, kHeadDim, 16));
  EXPECT_EQ(d.metal_capacities[0], 16u);
  // All 16 positions are written but 11 are valid. The comparison after the growth stops at 11
  // because the copy promises nothing about the bytes behind the valid prefix.
  fill(d, 16, 11);
  const Mirror before = mirror(d, 11);
  ok(d.ensure_metal_decode_capacity(0, kHeads, kHeadDim, 100));
  EXPECT_EQ(d.metal_capacities[0], 128u);
  EXPECT_TRUE(named(d.metal_keys[0]->qs, "kv_cache.decode_grow.new_keys.qs"));
  EXPECT_TRUE(named(d.metal_values[0]->qs, "kv_cache.decode_grow.new_values.qs"));
  EXPECT_EQ(mirror(d, 11), before);
  EXPECT_EQ(d.valid_lens[0], 11u);

  StreamingKvCache e(1);
  // A length without buffers means there are no rows to carry over, so growing would turn
  // unwritten memory into valid positions. The refusal must come before any buffer is created.
  e.valid_lens[0] = 5;
  EXPECT_EQ(error_of(e.ensure_metal_decode_capacity(0, kHeads, kHeadDim, 8)),
            "K8V4 KV cache has nonzero length but no Metal buffers; fill via update_virtual_rope_metal_from_buffers");
  EXPECT_FALSE(e.metal_keys[0].has_value());
}

TEST(StreamingKvCache, AppendPlansWithAndWithoutTheOverride) {
  StreamingKvCache c = reserved(3, 64, false);
  // Positions 50 to 63 are written although not valid, so that position 63 can later show whether
  // the growth of layer 1 disturbed its neighbours' slices.
  fill(c, 64, 50);
  const Mirror before = mirror(c, 64);

  // An append starts at the layer's valid length, here 50, and the plan carries the length after
  // it, 55. Nothing takes effect until the plan is committed, so a plan can be dropped.
  MetalKvCacheAppendPlan p = ok(c.prepare_metal_decode_append(1, kHeads, kHeadDim, 5));
  EXPECT_EQ(p.cache_token_offset, 50u);
  EXPECT_EQ(p.valid_len, 55u);
  EXPECT_EQ(p.capacity, 64u);
  EXPECT_EQ(p.layer, 1u);
  EXPECT_EQ(p.lane_idx, 0u);
  EXPECT_EQ(p.input_token_offset, 0u);
  EXPECT_EQ(p.layout.lane_capacity, 64u);
  EXPECT_TRUE(p.keys.qs.same_buffer(c.metal_keys[1]->qs));
  EXPECT_EQ(p.keys.qs_offset, c.metal_keys[1]->qs_offset);
  EXPECT_EQ(c.valid_lens[1], 50u);  // the plan changes no length

  // The override moves the write position but cannot shorten the layer: writing 10 to 14 leaves
  // the valid length at the larger of 15 and 50.
  c.write_offset_override = 10;
  p = ok(c.prepare_metal_decode_append(1, kHeads, kHeadDim, 5));
  EXPECT_EQ(p.cache_token_offset, 10u);
  EXPECT_EQ(p.valid_len, 50u);
  c.commit_metal_decode_append(ok(c.prepare_metal_decode_append(2, kHeads, kHeadDim, 5)));
  EXPECT_EQ(c.seq_len, 50u);  // the override keeps seq_len
  // From here appends start at the valid length again, so the next one needs 50 + 20 = 70
  // positions.
  c.write_offset_override.reset();

  // Beyond the flat capacity: layer 1 gets buffers of its own with its prefix, the others keep views.
  p = ok(c.prepare_metal_decode_append(1, kHeads, kHeadDim, 20));
  EXPECT_EQ(p.capacity, 128u);
  EXPECT_FALSE(c.metal_keys[1]->qs.same_buffer(c.metal_keys[0]->qs));
  EXPECT_EQ(c.metal_keys[1]->qs_offset, 0u);
  EXPECT_TRUE(c.metal_keys[2]->qs.same_buffer(c.metal_keys[0]->qs));
  Mirror after = mirror(c, 50);
  for (std::size_t l = 0; l < 3; ++l)
    for (Kind k : kKinds)
      for (std::uint64_t pos = 0; pos < 50; ++pos) EXPECT_EQ(after[l][k][pos], before[l][k][pos]);
  // Layers 0 and 2 still live in the flat store on either side of layer 1's former slice, so their
  // last slots are checked as well as their valid prefixes.
  for (std::size_t l : {0, 2})
    for (Kind k : kKinds) EXPECT_EQ(read_pos(c, l, k, 63), before[l][k][63]);  // flat slices intact

  c.commit_metal_decode_append(p);
  EXPECT_EQ(c.valid_lens[1], 70u);
  EXPECT_EQ(c.seq_len, 50u);  // not the last layer
  // The commit of the last layer is what advances seq_len, to that layer's own 50 + 3 = 53 and not
  // to the 70 of layer 1. Layers therefore have to be committed with the last one at the end of a
  // pass.
  c.commit_metal_decode_append(ok(c.prepare_metal_decode_append(2, kHeads, kHeadDim, 3)));
  EXPECT_EQ(c.seq_len, 53u);

  // Planning zero rows on an empty cache still allocates the minimum of 16 positions, so the plan
  // has usable buffers.
  StreamingKvCache fresh(1);
  p = ok(fresh.prepare_metal_decode_append(0, kHeads, kHeadDim, 0));
  EXPECT_EQ(p.capacity, 16u);
  EXPECT_TRUE(fresh.metal_values[0].has_value());
  // Adding one row to this offset would wrap to 0 and look as if it fitted.
  c.write_offset_override = UINT64_MAX;
  EXPECT_EQ(error_of(c.prepare_metal_decode_append(0, kHeads, kHeadDim, 1)), "Metal decode needed length overflow");
}

TEST(StreamingKvCache, ValidPrefixCopy) {
  StreamingKvCache src(1), dst(1);
  ok(src.ensure_metal_decode_capacity(0, kHeads, kHeadDim, 16));
  ok(dst.ensure_metal_decode_capacity(0, kHeads, kHeadDim, 16));
  fill(src, 16, 16, 1);
  fill(dst, 16, 16, 2);
  const Mirror untouched = mirror(dst, 16);
  const MetalKvCacheLayout layout{kHeads, kHeadDim, 1, 16};
  // A valid length of 0 is accepted and copies nothing; the comparison after the refused call
  // covers this one too.
  ok(copy_valid_kv_prefix(*src.metal_keys[0], *dst.metal_keys[0], layout, 0, 32, "K"));
  EXPECT_EQ(error_of(copy_valid_kv_prefix(*src.metal_keys[0], *dst.metal_keys[0], layout, 17, 32, "K")),
            "Metal decode cache K valid_len 17 exceeds lane_capacity 16");
  EXPECT_EQ(mirror(dst, 16), untouched);
  // Value codes take 16 bytes per block where keys take 32. Three positions are therefore 3 x 64
  // code bytes and 3 x 16 scale bytes, and position 3 onwards must keep the destination's own
  // pattern.
  ok(copy_valid_kv_prefix(*src.metal_values[0], *dst.metal_values[0], layout, 3, 16, "V"));
  for (std::uint64_t p = 0; p < 16; ++p)
    for (Kind k : {ValueQs, ValueScales})
      EXPECT_EQ(read_pos(dst, 0, k, p), p < 3 ? pattern(1, 0, k, p) : untouched[0][k][p]);
}

// The pass's store through a plan of a flat-reserved layer writes the plan's rows and nothing else,
// with the bytes the same rows get in buffers of their own at position 0.
TEST(StreamingKvCache, StoreThroughAnAppendPlan) {
  // The middle layer is the target, so a store that ignores the layer offset or runs too far lands
  // in a neighbour's slice, where the full comparison finds it.
  StreamingKvCache c = reserved(3, 64, false);
  fill(c, 64, 20);
  constexpr std::uint64_t kRows = 3, kWidth = kHeads * kHeadDim;
  std::vector<float> rows(kRows * kWidth);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::sin(0.37f * static_cast<float>(i)) * 3.0f;
  auto input = ok(the_runtime().device().new_buffer_with_accounting_site(4 * rows.size(), "test", "test"));
  ok(input.write_f32_slice(0, rows));
  // `offset` counts positions from the layer's own start, since the byte offset of the slice
  // already travels inside the buffers. The same input serves as keys and as values.
  auto store = [&](const Tq1sMetalKvCacheBuffers& k, const Tq1sMetalKvCacheBuffers& v, std::uint64_t offset,
                   std::uint64_t capacity) {
    ok(the_runtime().with_command_recording("test.kv_plan", "test.kv_plan", [&](auto& r) {
      return model::tq1s_metal::encode_quantize_and_store_k_tq8_v_tq4(r, input, input, k, v, 0, 1, offset, 0, kRows,
                                                                      capacity, kHeads, kWidth, kHeadDim);
    }));
  };
  // The reference run: the same rows stored at position 0 of separate buffers, which start at byte
  // 0 and have a capacity of 16.
  StreamingKvCache alone(1);
  ok(alone.ensure_metal_decode_capacity(0, kHeads, kHeadDim, kRows));
  store(*alone.metal_keys[0], *alone.metal_values[0], 0, alone.metal_capacities[0]);

  // Taken before the store. The three target positions, 20 to 22, are then replaced with the
  // reference run's bytes, and all other positions of all layers must match what was there before.
  Mirror expected = mirror(c, 64);
  const MetalKvCacheAppendPlan plan = ok(c.prepare_metal_decode_append(1, kHeads, kHeadDim, kRows));
  store(plan.keys, plan.values, plan.cache_token_offset, plan.layout.lane_capacity);
  c.commit_metal_decode_append(plan);
  for (Kind k : kKinds)
    for (std::uint64_t r = 0; r < kRows; ++r) expected[1][k][20 + r] = read_pos(alone, 0, k, r);
  EXPECT_EQ(mirror(c, 64), expected);
  EXPECT_EQ(c.valid_lens, (std::vector<std::uint64_t>{20, 23, 20}));
}

// ------------------------------------------------------------------------------------------ shifts

struct ShiftCase {
  // The region is half open, [start, end), and is counted in positions.
  std::uint64_t start, end, shift;
};

TEST(StreamingKvCache, LeftShiftsAreByteExactOnBothPaths) {
  // For 10..50, a shift of 39 moves one position (49 to 10), and 40 equals the region's length, so
  // nothing is left to move. The last case covers the whole capacity, beyond the valid length of
  // 50: position 63 goes to 0.
  const ShiftCase cases[] = {{10, 50, 0}, {10, 50, 1}, {10, 50, 5}, {10, 50, 39}, {10, 50, 40}, {0, 64, 63}};
  for (const ShiftCase& s : cases)
    for (bool batched : {false, true}) {
      StreamingKvCache c = reserved(3, 64, batched);
      fill(c, 64, 50);
      const Mirror expected = left_reference(mirror(c, 64), s.start, s.end, s.shift);
      ok(c.shift_left_virtual_rope(s.start, s.end, s.shift));
      EXPECT_EQ(mirror(c, 64), expected) << s.start << ".." << s.end << " by " << s.shift << " batched=" << batched;
      // A left shift moves bytes and leaves the lengths alone. The caller trims valid_lens and
      // seq_len afterwards, as the long run at the end does.
      EXPECT_EQ(c.valid_lens, (std::vector<std::uint64_t>{50, 50, 50}));
      EXPECT_EQ(c.seq_len, 50u);
    }
}

TEST(StreamingKvCache, RightShiftsAreByteExactOnBothPaths) {
  // {start, end, shift}, capacity, valid length before.
  struct Case {
    ShiftCase s;
    // `grown` is the capacity expected after the shift; it equals `capacity` where no growth is
    // needed.
    std::uint64_t capacity, valid, grown;
  };
  // Shift 39 makes source and destination overlap in one position, 49, while 40 makes them just
  // touch. With capacity 50 the shift by 5 needs 55 and doubles the buffers to 100. The last row
  // has a region that ends past the valid length of 40.
  const Case cases[] = {
      {{10, 50, 0}, 128, 50, 128},  {{10, 50, 1}, 128, 50, 128},  {{10, 50, 39}, 128, 50, 128},
      {{10, 50, 40}, 128, 50, 128}, {{10, 50, 5}, 64, 50, 64},    {{10, 50, 5}, 50, 50, 100},
      {{10, 60, 5}, 128, 40, 128},
  };
  for (const Case& t : cases)
    for (bool batched : {false, true}) {
      StreamingKvCache c = reserved(3, t.capacity, batched);
      fill(c, t.capacity, t.valid);
      // Before a growth, the mirror can cover just the valid prefix, which is what the new buffers
      // are sure to receive.
      const std::uint64_t compared = t.grown == t.capacity ? t.capacity : t.valid;
      Mirror expected = right_reference(mirror(c, compared), t.s.start, t.s.end, t.s.shift);
      ok(c.shift_right_virtual_rope(t.s.start, t.s.end, t.s.shift));
      // A right shift does set the lengths, to the shifted region's end: 50 + 5 = 55. A shift of 0
      // changes nothing.
      const std::uint64_t valid = t.s.shift ? t.s.end + t.s.shift : t.valid;
      if (t.grown != t.capacity)
        for (auto& layer : expected)
          for (Kind k : kKinds) layer[k].resize(valid);
      // Without growth the whole capacity is compared. In the growing case it is min(100, max(50,
      // 55)) = 55, because the positions behind that were never written in the new buffers.
      EXPECT_EQ(mirror(c, std::min(t.grown, std::max<std::uint64_t>(compared, valid))), expected)
          << t.s.start << ".." << t.s.end << " by " << t.s.shift << " batched=" << batched;
      EXPECT_EQ(c.metal_capacities, (std::vector<std::uint64_t>(3, t.grown)));
      EXPECT_EQ(c.valid_lens, (std::vector<std::uint64_t>(3, valid)));
      EXPECT_EQ(c.seq_len, std::max(t.valid, valid));
    }
}

TEST(StreamingKvCache, ShiftRefusals) {
  for (bool batched : {false, true}) {
    StreamingKvCache c = reserved(2, 64, batched);
    fill(c, 64, 50);
    const Mirror before = mirror(c, 64);
    EXPECT_EQ(error_of(c.shift_left_virtual_rope(10, 50, 41)),
              "shift_left_virtual_rope: shift (41) larger than region (10..50)");
    // Here start + shift wraps around to 1, which would pass a plain comparison with the end at
    // 50.
    EXPECT_THAT(error_of(c.shift_left_virtual_rope(UINT64_MAX, 50, 2)), HasSubstr("larger than region"));
    // Moving 10..50 right would overwrite layer 1's valid rows from 50 on, so the region must
    // reach the end of each layer's valid rows.
    c.valid_lens[1] = 60;
    EXPECT_EQ(error_of(c.shift_right_virtual_rope(10, 50, 5)),
              "shift_right_virtual_rope: layer 1 valid_len 60 extends past region end 50");
    EXPECT_EQ(error_of(c.shift_right_virtual_rope(10, UINT64_MAX, 5)), "Metal decode needed length overflow");
    // Layer 0 was acceptable and layer 1 was not, so unchanged bytes in both show that the checks
    // for all layers come before the first move.
    EXPECT_EQ(mirror(c, 64), before);
    EXPECT_EQ(c.valid_lens, (std::vector<std::uint64_t>{50, 60}));
    EXPECT_EQ(c.metal_capacities, (std::vector<std::uint64_t>{64, 64}));
  }
  // Shifts that move nothing succeed even without a recorded shape or buffers: a zero shift, a
  // shift by the full region length and an empty region. A real move then asks for the head count,
  // the head dimension and the capacities, in that order.
  StreamingKvCache shapeless(2);
  ok(shapeless.shift_left_virtual_rope(0, 10, 0));
  ok(shapeless.shift_left_virtual_rope(0, 10, 10));
  ok(shapeless.shift_right_virtual_rope(0, 10, 0));
  ok(shapeless.shift_right_virtual_rope(10, 10, 3));
  EXPECT_EQ(error_of(shapeless.shift_left_virtual_rope(0, 10, 3)),
            "shift_left_virtual_rope on Metal-owned cache without recorded num_kv_heads");
  shapeless.metal_num_kv_heads = kHeads;
  EXPECT_EQ(error_of(shapeless.shift_right_virtual_rope(0, 10, 3)),
            "shift_right_virtual_rope on Metal-owned cache without recorded head_dim");
  shapeless.metal_head_dim = kHeadDim;
  EXPECT_EQ(error_of(shapeless.shift_left_virtual_rope(0, 10, 3)), "missing Metal decode capacity for layer 0");
}

// A region that ends past one layer's capacity is refused before any layer moves: on a flat
// reservation the next layer's slice (or the end of the store) lies right after a layer's last slot.
TEST(StreamingKvCache, LeftShiftPastALayersCapacityMovesNothing) {
  struct Case {
    // `grown` is the index of the layer that gets a larger buffer of its own, not a capacity.
    std::size_t layers, grown;
  };
  // With layer 0 grown, the layer visited first could move before layer 1 is found too short. With
  // the last layer grown, layer 0 is the short one, and its positions 16 to 19 would be layer 1's
  // positions 0 to 3 in the flat store.
  for (const Case& t : {Case{3, 2}, Case{2, 0}, Case{2, 1}})
    for (bool batched : {false, true}) {
      StreamingKvCache c = reserved(t.layers, 16, batched);
      // Needing 17 positions doubles this layer's 16 to 32, so a region end of 20 fits it and no
      // other layer.
      ok(c.ensure_metal_decode_capacity(t.grown, kHeads, kHeadDim, 17));
      fill(c, 16, 16);
      const Mirror before = mirror(c, 16);
      // The refusal names the first layer that is too short, which is layer 1 when layer 0 was the
      // one grown.
      const std::size_t short_layer = t.grown == 0 ? 1 : 0;
      EXPECT_EQ(error_of(c.shift_left_virtual_rope(4, 20, 2)),
                fmt::format("shift_left_virtual_rope: region end 20 exceeds layer {} capacity 16", short_layer))
          << t.layers << " layers, layer " << t.grown << " grown, batched=" << batched;
      EXPECT_TRUE(mirror(c, 16) == before) << t.layers << " layers, layer " << t.grown << " grown, batched=" << batched;
      // Within every capacity the same shift moves.
      ok(c.shift_left_virtual_rope(4, 16, 2));
      EXPECT_TRUE(mirror(c, 16) == left_reference(before, 4, 16, 2));
    }
}

// ----------------------------------------------------------------------------------------- refresh

TEST(StreamingKvCache, RefreshCopiesTheValidPrefixAndReusesBuffers) {
  StreamingKvCache src = reserved(3, 64, false);
  fill(src, 64, 40, 1);
  // Different lengths per layer show that each layer is copied up to its own length and not up to
  // seq_len.
  src.valid_lens = {40, 30, 20};
  src.seq_len = 40;
  src.write_offset_override = 7;

  StreamingKvCache dst(2);
  dst.batched_shift_moves = true;
  ok(dst.refresh_valid_prefix_from(src));
  EXPECT_FALSE(dst.batched_shift_moves);  // replaced: another layer count
  EXPECT_EQ(dst.valid_lens, src.valid_lens);
  EXPECT_EQ(dst.metal_capacities, src.metal_capacities);
  EXPECT_EQ(dst.seq_len, 40u);
  EXPECT_EQ(dst.write_offset_override, 7u);
  EXPECT_EQ(dst.metal_head_dim, kHeadDim);
  EXPECT_TRUE(named(dst.metal_keys[0]->qs, "kv_cache.refresh_valid_prefix.keys.qs"));
  EXPECT_TRUE(named(dst.metal_values[0]->scales, "kv_cache.refresh_valid_prefix.values.scales"));

  // Again with the same capacities: no allocation, valid prefixes copied, the rest kept.
  dst.batched_shift_moves = true;
  // A different seed and zero lengths make the destination's bytes distinguishable from the
  // source's, so copied and kept positions can be told apart below.
  fill(dst, 64, 0, 2);
  const Mirror dst_before = mirror(dst, 64);
  const Mirror src_bytes = mirror(src, 64);
  const std::uint64_t allocated = device_allocated();
  const auto live = model::tq1s_metal::buffers::metal_buffer_accounting().total;
  // Repeated so that a buffer created on each refresh would show up in the device total or in the
  // allocation count.
  for (int i = 0; i < 3; ++i) ok(dst.refresh_valid_prefix_from(src));
  EXPECT_EQ(device_allocated(), allocated);
  EXPECT_EQ(model::tq1s_metal::buffers::metal_buffer_accounting().total.allocations, live.allocations);
  // The flag is not copied from the source. It survives here because the cache is updated in
  // place, whereas the earlier refresh replaced it.
  EXPECT_TRUE(dst.batched_shift_moves);
  const Mirror after = mirror(dst, 64);
  for (std::size_t l = 0; l < 3; ++l)
    for (Kind k : kKinds)
      for (std::uint64_t p = 0; p < 64; ++p)
        EXPECT_EQ(after[l][k][p], p < src.valid_lens[l] ? src_bytes[l][k][p] : dst_before[l][k][p]);

  // A source layer without buffers takes the destination's away.
  src.metal_keys[2].reset();
  src.metal_values[2].reset();
  src.metal_capacities[2] = 0;
  src.valid_lens[2] = 0;
  ok(dst.refresh_valid_prefix_from(src));
  EXPECT_FALSE(dst.metal_keys[2].has_value());
  EXPECT_FALSE(dst.metal_values[2].has_value());
  EXPECT_EQ(dst.metal_capacities[2], 0u);

  // Values without keys is a state no refresh can copy, so it is reported instead of dropping the
  // half that exists.
  src.metal_values[2] = src.metal_values[1];
  EXPECT_EQ(error_of(dst.refresh_valid_prefix_from(src)), "Metal decode cache layer 2 has mismatched K/V buffers");
  src.metal_keys[2] = src.metal_keys[1];
  src.metal_capacities[2] = 64;
  src.valid_lens[2] = 65;
  EXPECT_EQ(error_of(dst.refresh_valid_prefix_from(src)), "Metal decode cache layer 2 valid_len 65 exceeds capacity 64");
}

// ---------------------------------------------------------------------------------------- snapshots

TEST(StreamingKvCache, SnapshotsClampAndSkipShortLayers) {
  StreamingKvCache shapeless(2);
  // Having nothing to snapshot is a success with an empty optional, not an error, so callers must
  // check both levels.
  EXPECT_FALSE(ok(shapeless.raw_region_snapshot(0, 10)).has_value());

  StreamingKvCache c = reserved(3, 128, false);
  fill(c, 128, 80);
  c.valid_lens = {80, 60, 80};
  EXPECT_FALSE(ok(c.raw_region_snapshot(5, 5)).has_value());
  // The region starts where the longest layer ends, so clamping its end to 80 leaves it empty.
  EXPECT_FALSE(ok(c.raw_region_snapshot(80, 100)).has_value());

  // The end is clamped from 100 to 80, the longest valid length. Layer 1 holds 60 positions,
  // cannot fill 10..80 and is left out rather than cut short, so entries must be identified by
  // their `layer` field and not by their index.
  const KvRawRegionSnapshot s = *ok(c.raw_region_snapshot(10, 100));
  EXPECT_EQ(s.start, 10u);
  EXPECT_EQ(s.end, 80u);
  ASSERT_EQ(s.layers.size(), 2u);
  EXPECT_EQ(s.layers[0].layer, 0u);
  EXPECT_EQ(s.layers[1].layer, 2u);
  for (const KvRawLayerSnapshot& e : s.layers) {
    const std::array<const Bytes*, 4> got = {&e.key_qs, &e.key_scales, &e.value_qs, &e.value_scales};
    for (Kind k : kKinds) {
      // An entry holds its rows back to back without the buffer's offset: 70 positions of key
      // codes make 70 x 128 = 8960 bytes.
      Bytes expected;
      for (std::uint64_t p = 10; p < 80; ++p) {
        const Bytes row = pattern(1, e.layer, k, p);
        expected.insert(expected.end(), row.begin(), row.end());
      }
      EXPECT_EQ(*got[k], expected) << e.layer << " " << k;
    }
  }
  // seq_len still says 80, so getting all three layers shows that the clamp follows the valid
  // lengths: the end becomes 60, which each layer reaches.
  c.valid_lens = {60, 60, 60};
  EXPECT_TRUE(ok(c.raw_region_snapshot(10, 100))->layers.size() == 3);
  // With the offset at the buffer's very end, any read would leave the buffer. The snapshot must
  // report that instead of reading.
  c.metal_keys[1]->qs_offset = c.metal_keys[1]->qs.length();
  EXPECT_THAT(error_of(c.raw_region_snapshot(10, 100)), HasSubstr("raw KV snapshot out of bounds for layer 1: need "));
}

TEST(StreamingKvCache, DeltaStatistics) {
  StreamingKvCache c = reserved(2, 64, false);
  fill(c, 64, 64);
  const KvRawRegionSnapshot a = *ok(c.raw_region_snapshot(0, 16));
  const KvRawRegionSnapshot same = *ok(c.raw_region_snapshot(0, 16));
  for (const auto& d : StreamingKvCache::raw_region_delta_stats(a, same)) {
    EXPECT_EQ(d.rows, 16u);
    EXPECT_EQ(d.key_qs_changed + d.key_scales_changed + d.value_qs_changed + d.value_scales_changed, 0.0);
  }
  // The loop above would also pass on an empty result, so the number of entries is checked
  // separately.
  EXPECT_EQ(StreamingKvCache::raw_region_delta_stats(a, same).size(), 2u);

  // One position of layer 1's key codes rewritten: 1/16 of its key code bytes, nothing else.
  write_pos(c, 1, KeyQs, 3, Bytes(per_token(KeyQs), 0));
  const KvRawRegionSnapshot changed = *ok(c.raw_region_snapshot(0, 16));
  // Only bytes that were not already 0 count as changed by the overwrite. Here none of the old
  // ones is 0, so the fraction is 128 / (16 x 128) = 0.0625.
  std::size_t differ = 0;
  const Bytes old = pattern(1, 1, KeyQs, 3);
  for (std::uint8_t b : old) differ += b != 0;
  const auto d = StreamingKvCache::raw_region_delta_stats(a, changed);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].key_qs_changed, 0.0);
  EXPECT_DOUBLE_EQ(d[1].key_qs_changed, static_cast<double>(differ) / (16.0 * per_token(KeyQs)));
  EXPECT_EQ(d[1].value_qs_changed, 0.0);

  // Different regions of equal row count: only the _same_rows forms compare them.
  const KvRawRegionSnapshot later = *ok(c.raw_region_snapshot(20, 36));
  EXPECT_TRUE(StreamingKvCache::raw_region_delta_stats(a, later).empty());
  EXPECT_EQ(StreamingKvCache::raw_region_delta_stats_same_rows(a, later).size(), 2u);
  EXPECT_EQ(StreamingKvCache::raw_region_value_delta_stats_same_rows(a, later).size(), 2u);
  EXPECT_TRUE(StreamingKvCache::raw_region_delta_stats_same_rows(a, *ok(c.raw_region_snapshot(20, 30))).empty());

  // A layer in one snapshot only gives no entry.
  KvRawRegionSnapshot one_layer = a;
  // Removing the first entry leaves layer 1 at index 0. Pairing by index would compare it with
  // layer 0; pairing by layer number gives one entry.
  one_layer.layers.erase(one_layer.layers.begin());
  EXPECT_EQ(StreamingKvCache::raw_region_delta_stats(a, one_layer).size(), 1u);
  EXPECT_EQ(StreamingKvCache::raw_region_value_delta_stats_same_rows(one_layer, a).size(), 1u);
}

// Snapshot entries of one layer with blocks of given values: key codes, value indexes, scales.
KvRawLayerSnapshot entry_of(const std::vector<std::int8_t>& keys, const std::vector<std::uint8_t>& value_index,
                            float key_scale, float value_scale) {
  // The key count must be a multiple of 32 and the value count even, with indexes below 16. The
  // layer number is left for the caller to set.
  KvRawLayerSnapshot e;
  const std::size_t blocks = keys.size() / 32;
  for (std::size_t b = 0; b < blocks; ++b)
    for (int half = 0; half < 2; ++half) {
      // Each block has one scale per half of 16 elements, the second twice the first, so mixing up
      // the halves changes the sums. A base of 0.5 gives 0.5 and 1.0, stored as 16-bit floats with
      // the low byte first.
      const std::uint16_t ks = zov_numeric::f32_to_f16_bits(key_scale * (half + 1));
      const std::uint16_t vs = zov_numeric::f32_to_f16_bits(value_scale * (half + 1));
      e.key_scales.insert(e.key_scales.end(), {static_cast<std::uint8_t>(ks), static_cast<std::uint8_t>(ks >> 8)});
      e.value_scales.insert(e.value_scales.end(), {static_cast<std::uint8_t>(vs), static_cast<std::uint8_t>(vs >> 8)});
    }
  for (std::int8_t k : keys) e.key_qs.push_back(static_cast<std::uint8_t>(k));
  // Two indexes share a byte, the even element in the low four bits: indexes 0 and 5 become 0x50.
  for (std::size_t i = 0; i < value_index.size(); i += 2)
    e.value_qs.push_back(static_cast<std::uint8_t>(value_index[i] | (value_index[i + 1] << 4)));
  return e;
}

TEST(StreamingKvCache, ValueDeltaAgainstF64Sums) {
  // Indexed by the 4-bit value codes. With a tolerance of 1e-12, these numbers have to agree with
  // the ones the statistics decode with.
  constexpr float kCentroids[16] = {-2.7325900f, -2.0690170f, -1.6180460f, -1.2562310f, -0.9423400f, -0.6567590f,
                                    -0.3880480f, -0.1283950f, 0.1283950f,  0.3880480f,  0.6567590f,  0.9423400f,
                                    1.2562310f,  1.6180460f,  2.0690170f,  2.7325900f};
  const std::size_t n = 2 * 2 * 32;  // two rows of two blocks
  std::vector<std::int8_t> kx(n), ky(n);
  std::vector<std::uint8_t> vx(n), vy(n);
  // Key codes span -127 to 127 in one snapshot and -125 to 125 in the other. The value indexes are
  // equal for the first seven elements and then drift apart through i / 7, so the vectors are
  // related but not identical.
  for (std::size_t i = 0; i < n; ++i) {
    kx[i] = static_cast<std::int8_t>(static_cast<int>(i * 37 % 255) - 127);
    ky[i] = static_cast<std::int8_t>(static_cast<int>(i * 53 % 251) - 125);
    vx[i] = static_cast<std::uint8_t>(i * 5 % 16);
    vy[i] = static_cast<std::uint8_t>((i * 5 + i / 7) % 16);
  }
  // Values as written: element i of row r, block b has scale (1 or 2) x the base by its half.
  auto values_of = [&](auto code, float scale) {
    // Repeats entry_of's scaling in f64. Element 16 of kx has code 592 % 255 - 127 = -45 and lies
    // in a second half, so it decodes to -45 x 0.5 x 2 = -45.
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = code(i) * static_cast<double>(scale) * ((i % 32) < 16 ? 1 : 2);
    return out;
  };
  // The relative distance is divided by the norm of x, the first snapshot, so swapping the
  // arguments changes it. x must not be all zeros.
  auto cos_rel = [](const std::vector<double>& x, const std::vector<double>& y) {
    double xx = 0, yy = 0, xy = 0, dd = 0;
    for (std::size_t i = 0; i < x.size(); ++i) xx += x[i] * x[i], yy += y[i] * y[i], xy += x[i] * y[i],
                                               dd += (x[i] - y[i]) * (x[i] - y[i]);
    return std::pair{xy / std::sqrt(xx * yy), std::sqrt(dd / xx)};
  };
  // The regions are 0..2 and 8..10: equal row counts at different starts, which the _same_rows
  // form accepts.
  KvRawRegionSnapshot a{{entry_of(kx, vx, 0.5f, 0.25f)}, 0, 2}, b{{entry_of(ky, vy, 0.75f, 0.25f)}, 8, 10};
  a.layers[0].layer = b.layers[0].layer = 4;
  const auto d = StreamingKvCache::raw_region_value_delta_stats_same_rows(a, b);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].layer, 4u);
  EXPECT_EQ(d[0].rows, 2u);
  const auto [kc, kr] = cos_rel(values_of([&](std::size_t i) { return double(kx[i]); }, 0.5f),
                                values_of([&](std::size_t i) { return double(ky[i]); }, 0.75f));
  const auto [vc, vr] = cos_rel(values_of([&](std::size_t i) { return double(kCentroids[vx[i]]); }, 0.25f),
                                values_of([&](std::size_t i) { return double(kCentroids[vy[i]]); }, 0.25f));
  EXPECT_NEAR(d[0].key_cosine, kc, 1e-12);
  EXPECT_NEAR(d[0].key_rel_l2, kr, 1e-12);
  EXPECT_NEAR(d[0].value_cosine, vc, 1e-12);
  EXPECT_NEAR(d[0].value_rel_l2, vr, 1e-12);

  // Identical inputs give differences of exactly 0, while the cosine goes through a square root
  // and a division and is therefore compared with a tolerance.
  const auto self = StreamingKvCache::raw_region_value_delta_stats_same_rows(a, a);
  EXPECT_NEAR(self[0].key_cosine, 1.0, 1e-12);
  EXPECT_EQ(self[0].key_rel_l2, 0.0);
  EXPECT_EQ(self[0].value_rel_l2, 0.0);

  KvRawRegionSnapshot zero = a;
  zero.layers[0] = entry_of(std::vector<std::int8_t>(n, 0), vx, 0.5f, 0.25f);
  // entry_of does not set the layer, and an entry is compared only with one of the same layer
  // number, so it has to be set again.
  zero.layers[0].layer = 4;
  const auto z = StreamingKvCache::raw_region_value_delta_stats_same_rows(zero, b);
  // A zero key norm would make both quotients divide by zero; they are reported as 0 instead, even
  // though the other snapshot's keys are nonzero. The values of the same entry are still measured
  // as before.
  EXPECT_EQ(z[0].key_cosine, 0.0);
  EXPECT_EQ(z[0].key_rel_l2, 0.0);
  EXPECT_NEAR(z[0].value_cosine, vc, 1e-12);
}

// ---------------------------------------------------------------------------------------- streaming

// A window of the last 200 tokens kept by appends of 8 rows and left shifts: the cache neither
// grows nor allocates, and ends holding exactly the newest 200 tokens.
TEST(StreamingKvCache, LongAppendAndShiftRunKeepsMemoryFlat) {
  // The longest the cache gets is 200 + 8 = 208 positions, which fits the 256 reserved, so growth
  // is never needed.
  constexpr std::uint64_t kWindow = 200, kStep = 8, kCycles = 1500;
  for (bool batched : {false, true}) {
    StreamingKvCache c = reserved(2, 256, batched);
    std::uint64_t next_token = 0;
    std::uint64_t allocated = 0, allocations = 0;
    for (std::uint64_t cycle = 0; cycle < kCycles; ++cycle) {
      // After 25 appends the cache holds exactly 200 tokens, so the first shift comes in cycle 25.
      // By cycle 30 five shifts have run, and later readings must match this one.
      if (cycle == 30) {  // after the first shifts (the blit path's scratch buffer exists)
        allocated = device_allocated();
        allocations = model::tq1s_metal::buffers::metal_buffer_accounting().total.allocations;
      }
      for (std::size_t l = 0; l < c.num_layers(); ++l) {
        const MetalKvCacheAppendPlan p = ok(c.prepare_metal_decode_append(l, kHeads, kHeadDim, kStep));
        for (std::uint64_t r = 0; r < kStep; ++r)
          for (Kind k : kKinds) write_pos(c, l, k, p.cache_token_offset + r, pattern(0, l, k, next_token + r));
        c.commit_metal_decode_append(p);
      }
      next_token += kStep;
      // At 208 tokens the drop is 8: positions 8 to 207 move to 0 to 199. The lengths must be
      // reduced after the shift, or the next append would start at 208 and leave stale rows in
      // between.
      if (c.seq_len > kWindow) {
        const std::uint64_t drop = c.seq_len - kWindow;
        ok(c.shift_left_virtual_rope(0, c.seq_len, drop));
        for (std::uint64_t& v : c.valid_lens) v -= drop;
        c.seq_len -= drop;
      }
    }
    EXPECT_EQ(device_allocated(), allocated);
    EXPECT_EQ(model::tq1s_metal::buffers::metal_buffer_accounting().total.allocations, allocations);
    EXPECT_EQ(c.metal_capacities, (std::vector<std::uint64_t>{256, 256}));
    // After 1500 cycles of 8 rows, 12000 tokens have been written, so position p must hold token
    // 11800 + p in each layer.
    EXPECT_EQ(c.valid_lens, (std::vector<std::uint64_t>{kWindow, kWindow}));
    for (std::size_t l = 0; l < 2; ++l)
      for (Kind k : kKinds)
        for (std::uint64_t p = 0; p < kWindow; ++p)
          ASSERT_EQ(read_pos(c, l, k, p), pattern(0, l, k, next_token - kWindow + p)) << batched << " " << p;
  }
}

}  // namespace
}  // namespace vorel_metal::text
