// Cached attention and its precomputed, fused and sparse forms through real recordings.
//
// References: an f64 softmax attention written here over the cache decoded from its bytes (K8 codes
// and V4 centroids times the fp16 scales, the inverse block rotation in f64) with the rotary phase
// computed in f64 from the angles. The deterministic build is also checked bit for bit: range masks
// against the equivalent dense mask, precomputed and fused routes against the direct ones, and
// every route across 1, 3 and 15 workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vorel-core/src/log.h"
#include "vorel-core/src/text/turboquant.h"
#include "vorel-metal/src/model/tq1s_metal/attention.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/model/tq1s_metal/kv_cache.h"
#include "vorel-metal/src/model/tq1s_metal/mask.h"
#include "vorel-metal/src/model/tq1s_metal/sparse_plan.h"
#include "vorel-metal/tests/gpu_support.h"
#include "vorel-metal/tests/kernel_device.h"
#include "vorel-metal/tests/tq_reference.h"
#include "zov-numeric/src/half.h"

namespace vorel_metal::model::tq1s_metal::test {
namespace {

namespace f = features;
namespace ref = tq_reference;
namespace tq = vorel_core::text::turboquant;
using vorel_core::Result;
using zov_numeric::f16_bits_to_f32;

using kernel_test::WorkerCount;

// Every attention switch back to its initial state.
void reset_switches() {
  for (f::FlagSwitch* s : {&f::STRICT_METAL_SKIP_ATTENTION_K_ROPE, &f::STRICT_METAL_PRECOMPUTE_ATTENTION_KV_F16,
                           &f::STRICT_METAL_PRECOMPUTE_ATTENTION_KV, &f::STRICT_METAL_PRECOMPUTE_ATTENTION_K_ROPE,
                           &f::STRICT_METAL_FUSE_ATTENTION_GQA_GROUP, &f::STRICT_METAL_FUSE_ATTENTION_GQA_GROUP2})
    s->store(0);
  f::AUDIO_KV_SPARSE_EXACT_ENABLED.store(0);
  f::AUDIO_KV_SPARSE_DENSE_TAIL.store(f::ABSENT);
  f::AUDIO_KV_SPARSE_PROTECT_RECENT_AUDIO_ROWS.store(f::ABSENT);
  f::AUDIO_KV_SPARSE_OLD_STRIDE.store(1);
}

class AttentionTest : public DeterministicFlavourTest {
 protected:
  void SetUp() override {
    DeterministicFlavourTest::SetUp();
    reset_switches();
  }
  void TearDown() override {
    reset_switches();
    DeterministicFlavourTest::TearDown();
  }
};

// ---------------------------------------------------------------- the scene

struct Shape {
  std::uint64_t heads, kv_heads, head_dim, query_len, key_len;
};

// A lane-1-of-2 cache of `capacity` slots holding seeded keys and values in slots 0 .. capacity - 1,
// seeded queries, and rotary tables of `table_rows` rows (angle p * 10000^(-i / half), upper half
// equal to the lower half unless `skewed`, where the upper half's angles are 1.5 times the lower's).
struct Scene {
  Shape s;
  std::uint64_t capacity, table_rows;
  bool skewed;
  std::vector<float> q, keys, values, cos, sin;
  Tq1sMetalKvCacheBuffers kc, vc;
  MetalBufferHandle qb, cosb, sinb;
  Tq1sDecodeLaneLayout lane;

  Scene(Shape shape, std::uint32_t seed, std::uint64_t cap = 0, std::uint64_t rows = 0, bool skew = false)
      : s(shape),
        capacity(cap ? cap : shape.key_len),
        table_rows(rows ? rows : capacity),
        skewed(skew),
        kc(ok(Tq1sMetalKvCacheBuffers::allocate_k8(s.kv_heads, s.head_dim, 2, capacity, "test.k"))),
        vc(ok(Tq1sMetalKvCacheBuffers::allocate(s.kv_heads, s.head_dim, 2, capacity, "test.v"))),
        qb(fill_queries(seed)),
        cosb(table(true)),
        sinb(table(false)),
        lane{1, 2, shape.key_len, capacity} {
    std::mt19937 rng(seed + 1);
    std::normal_distribution<float> normal;
    const std::uint64_t width = s.kv_heads * s.head_dim;
    keys.resize(2 * capacity * width);
    values.resize(keys.size());
    for (float& x : keys) x = 1.5f * normal(rng);
    for (float& x : values) x = normal(rng);
    const auto kb = buffer_of(keys), vb = buffer_of(values);
    record([&](Tq1sCommandBufferRecording& r) {
      return encode_quantize_and_store_k_tq8_v_tq4(r, kb, vb, kc, vc, 1, 2, 0, capacity, capacity, capacity,
                                                   s.kv_heads, width, s.head_dim);
    });
  }

  MetalBufferHandle fill_queries(std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal;
    q.resize(s.query_len * s.heads * s.head_dim);
    for (float& x : q) x = normal(rng);
    return buffer_of(q);
  }
  double angle(std::uint64_t pos, std::uint64_t t) const {
    const std::uint64_t half = s.head_dim / 2;
    return double(pos) * std::pow(10000.0, -double(t % half) / double(half)) * (skewed && t >= half ? 1.5 : 1.0);
  }
  MetalBufferHandle table(bool is_cos) {
    std::vector<float>& v = is_cos ? cos : sin;
    v.resize(table_rows * s.head_dim);
    for (std::uint64_t p = 0; p < table_rows; ++p)
      for (std::uint64_t t = 0; t < s.head_dim; ++t)
        v[p * s.head_dim + t] = static_cast<float>(is_cos ? std::cos(angle(p, t)) : std::sin(angle(p, t)));
    return buffer_of(v);
  }
  Tq1sSequenceAttentionLayout layout() const { return {s.query_len, s.key_len, s.heads, s.kv_heads, s.head_dim}; }
  std::uint64_t kv_head(std::uint64_t h) const {
    const std::uint64_t groups = std::max<std::uint64_t>((s.heads + s.kv_heads - 1) / s.kv_heads, 1);
    return std::min(h / groups, s.kv_heads - 1);
  }

  // Slot `slot` of KV head h decoded from the cache bytes, canonical domain, f64.
  std::vector<double> decoded(bool key, std::uint64_t slot, std::uint64_t h) const {
    const Tq1sMetalKvCacheBuffers& c = key ? kc : vc;
    const std::uint64_t blocks = s.head_dim / 32, code_bytes = key ? 32 : 16;
    std::vector<double> out(s.head_dim);
    for (std::uint64_t i = 0; i < blocks; ++i) {
      const std::uint64_t b = (((1 * capacity) + slot) * s.kv_heads + h) * blocks + i;
      const auto sc = c.scales.with_bytes(c.scales_offset + 4 * b, c.scales_offset + 4 * b + 4);
      const auto cd = c.qs.with_bytes(c.qs_offset + code_bytes * b, c.qs_offset + code_bytes * (b + 1));
      std::uint16_t scales[2];
      std::memcpy(scales, sc.data(), 4);
      const auto* codes = reinterpret_cast<const std::uint8_t*>(cd.data());
      std::array<double, 32> x;
      for (int j = 0; j < 32; ++j) {
        const double code = key ? double(static_cast<std::int8_t>(codes[j]))
                                : double(tq::tq4_centroids[ref::code_at(codes, 4, static_cast<std::uint32_t>(j))]);
        x[j] = code * f16_bits_to_f32(scales[j / 16]);
      }
      for (int hh = 1; hh < 32; hh <<= 1)
        for (int j = 0; j < 32; ++j)
          if (!(j & hh)) {
            const double a = x[j], bb = x[j + hh];
            x[j] = a + bb;
            x[j + hh] = a - bb;
          }
      for (int j = 0; j < 32; ++j) out[32 * i + j] = x[j] / std::sqrt(32.0) * tq::tq1s_signs[j];
    }
    return out;
  }
  // The key with the phase of logical position `pos`.
  std::vector<double> phased(const std::vector<double>& k, std::uint64_t pos) const {
    const std::uint64_t half = s.head_dim / 2;
    std::vector<double> out(s.head_dim);
    for (std::uint64_t t = 0; t < s.head_dim; ++t) {
      const double rotated = t < half ? -k[t + half] : k[t - half];
      out[t] = k[t] * std::cos(angle(pos, t)) + rotated * std::sin(angle(pos, t));
    }
    return out;
  }
};

// One key the f64 reference visits: its key, value and what is added to its score.
struct RefKey {
  std::vector<double> k, v;
  double offset;
};

// f64 softmax attention of query row r, head h over `keys` (the zero row when there are none).
std::vector<double> ref_attend(const Scene& sc, std::uint64_t r, std::uint64_t h, const std::vector<RefKey>& keys) {
  const std::uint64_t hd = sc.s.head_dim;
  std::vector<double> scores, out(hd, 0.0);
  double best = -INFINITY;
  for (const RefKey& k : keys) {
    double dot = 0;
    for (std::uint64_t t = 0; t < hd; ++t) dot += double(sc.q[(r * sc.s.heads + h) * hd + t]) * k.k[t];
    // The hidden offset (-1e9) absorbs the score as the kernels' f32 addition does.
    const double score = dot / std::sqrt(double(hd));
    scores.push_back(k.offset < -1e6 ? double(static_cast<float>(score) + static_cast<float>(k.offset))
                                     : score + k.offset);
    best = std::max(best, scores.back());
  }
  double sum = 0;
  for (double& x : scores) sum += (x = std::exp(x - best));
  for (std::size_t i = 0; i < keys.size(); ++i)
    for (std::uint64_t t = 0; t < hd; ++t) out[t] += scores[i] / sum * keys[i].v[t];
  return out;
}

// The GPU output against the reference; `keys_of(r, h)` lists the keys of row r, head h.
void expect_near_reference(const Scene& sc, const std::vector<float>& got,
                           const std::function<std::vector<RefKey>(std::uint64_t, std::uint64_t)>& keys_of,
                           double tol, const std::string& what) {
  const std::uint64_t hd = sc.s.head_dim;
  double worst = 0;
  for (std::uint64_t r = 0; r < sc.s.query_len; ++r)
    for (std::uint64_t h = 0; h < sc.s.heads; ++h) {
      const std::vector<double> want = ref_attend(sc, r, h, keys_of(r, h));
      for (std::uint64_t t = 0; t < hd; ++t)
        worst = std::max(worst, std::fabs(want[t] - double(got[(r * sc.s.heads + h) * hd + t])));
    }
  EXPECT_LT(worst, tol) << what;
}

// Keys of slots 0 .. key_len - 1 phased by slot, with offset(r, slot).
std::vector<RefKey> slot_keys(const Scene& sc, std::uint64_t h, const std::function<double(std::uint64_t)>& offset,
                              bool skip_rope = false) {
  std::vector<RefKey> out;
  const std::uint64_t kvh = sc.kv_head(h);
  for (std::uint64_t slot = 0; slot < sc.s.key_len; ++slot) {
    const auto k = sc.decoded(true, slot, kvh);
    out.push_back({skip_rope ? k : sc.phased(k, slot), sc.decoded(false, slot, kvh), offset(slot)});
  }
  return out;
}

std::vector<float> read(const MetalBufferHandle& b, std::uint64_t n) { return ok(b.read_f32_vec(0, n)); }

std::vector<float> run_dense(const Scene& sc, const std::optional<MetalBufferHandle>& mask) {
  std::optional<MetalBufferHandle> out;
  record([&](Tq1sCommandBufferRecording& r) -> Result<void> {
    out = ZOV_TRY(encode_attention_sequence_gqa_roped_cache_k8_v4(r, sc.qb, sc.kc, sc.vc, sc.cosb, sc.sinb, mask,
                                                                  sc.layout(), sc.lane, {}))
              .out;
    return {};
  });
  return read(*out, sc.q.size());
}

Tq1sRangeAttentionMaskPlan plan_of(const Scene& sc, std::uint64_t query_start,
                                   const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
  const auto mask = filled(sc.s.query_len * sc.s.key_len, 7.0f);
  return ok(prepare_range_attention_mask_buffer(mask, query_start, query_start + sc.s.query_len, ranges,
                                                sc.s.key_len));
}

std::vector<float> run_range_mask(const Scene& sc, const Tq1sRangeAttentionMaskPlan& plan) {
  std::optional<MetalBufferHandle> out;
  record([&](Tq1sCommandBufferRecording& r) -> Result<void> {
    out = ZOV_TRY(encode_attention_sequence_gqa_roped_cache_k8_v4_range_mask(r, sc.qb, sc.kc, sc.vc, sc.cosb,
                                                                             sc.sinb, plan, sc.layout(), sc.lane, {}))
              .out;
    return {};
  });
  return read(*out, sc.q.size());
}

// The dense mask of the range rule (0 visible, -1e9 hidden).
std::vector<float> rule_mask(const Scene& sc, std::uint64_t query_start,
                             const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
  std::vector<float> m(sc.s.query_len * sc.s.key_len, -1.0e9f);
  for (std::uint64_t r = 0; r < sc.s.query_len; ++r)
    for (std::uint64_t k = 0; k < sc.s.key_len; ++k)
      for (const auto& [a, b] : ranges)
        if (a <= k && k < std::min(b, query_start + r + 1)) m[r * sc.s.key_len + k] = 0.0f;
  return m;
}

const Shape kShapes[] = {
    {16, 8, 128, 3, 40},  // heads 2k, 2k + 1 read KV head k
    {14, 4, 64, 2, 33},   // groups 4: heads 12, 13 read KV head 3
    {4, 4, 32, 2, 17},
    {6, 2, 96, 1, 9},      // one row: a threadgroup per KV head
    {16, 8, 128, 1, 300},  // one row, keys in chunks in the fast build
    {14, 4, 64, 1, 1000},
    {4, 2, 128, 16, 300},   // 16 rows in chunks in the fast build
};

// ---------------------------------------------------------------- dense, range-mask and ranges routes

TEST_F(AttentionTest, DenseRouteMatchesF64InBothBuilds) {
  for (const bool fast : {false, true}) {
    f::set_fast_metal_flavours(fast, false);
    for (const Shape& shape : kShapes) {
      const Scene sc(shape, 11 + static_cast<std::uint32_t>(shape.heads));
      const std::string what = fmt::format("fast={} heads={}/{} hd={}", fast, shape.heads, shape.kv_heads,
                                           shape.head_dim);
      expect_near_reference(sc, run_dense(sc, std::nullopt), [&](std::uint64_t, std::uint64_t h) {
        return slot_keys(sc, h, [](std::uint64_t) { return 0.0; });
      }, 2e-4, what + " no mask");
      // A mask with hidden slots and a graded additive offset.
      std::vector<float> mask(shape.query_len * shape.key_len);
      for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = i % 5 == 0 ? -1.0e9f : -0.25f * float(i % 3);
      expect_near_reference(sc, run_dense(sc, buffer_of(mask)), [&](std::uint64_t r, std::uint64_t h) {
        return slot_keys(sc, h, [&](std::uint64_t k) { return double(mask[r * shape.key_len + k]); });
      }, 2e-4, what + " mask");
    }
  }
}

// A one-row pass runs every query head of a KV head in one threadgroup; in the deterministic build
// its rows are the dense kernel's bit for bit (the same query as row 0 of a two-row pass).
TEST_F(AttentionTest, OneRowRouteKeepsTheDenseKernelBits) {
  for (const Shape& shape : {Shape{16, 8, 128, 2, 300}, Shape{14, 4, 64, 2, 57}, Shape{6, 2, 96, 2, 9}}) {
    const Scene sc(shape, 7);
    std::vector<float> mask(2 * shape.key_len);
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = i % 7 == 0 ? -1.0e9f : -0.5f * float(i % 3);
    for (const bool masked : {false, true}) {
      const std::optional<MetalBufferHandle> m = masked ? std::optional(buffer_of(mask)) : std::nullopt;
      const std::vector<float> two = run_dense(sc, m);
      Tq1sSequenceAttentionLayout one = sc.layout();
      one.query_len = 1;
      std::optional<MetalBufferHandle> out;
      record([&](Tq1sCommandBufferRecording& r) -> Result<void> {
        out = ZOV_TRY(encode_attention_sequence_gqa_roped_cache_k8_v4(r, sc.qb, sc.kc, sc.vc, sc.cosb, sc.sinb, m, one,
                                                                      sc.lane, {}))
                  .out;
        return {};
      });
      const std::vector<float> row = read(*out, shape.heads * shape.head_dim);
      EXPECT_EQ(std::memcmp(row.data(), two.data(), 4 * row.size()), 0) << shape.heads << " mask " << masked;
    }
  }
}

// The fast build's dense passes of up to 16 rows split each head's keys into chunks fixed by the
// shape alone and merge them in chunk order: the same bytes for any worker count.
TEST_F(AttentionTest, FastKeyChunksAreDeterministicForAnyWorkerCount) {
  f::set_fast_metal_flavours(true, false);
  const Scene one({16, 8, 128, 1, 1000}, 43), rows({16, 8, 128, 16, 700}, 44);
  std::vector<float> mask(16 * 1000);
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = i % 9 == 0 ? -1.0e9f : 0.0f;
  const MetalBufferHandle mb = buffer_of(mask);
  std::vector<std::vector<float>> first;
  for (const unsigned workers : {1u, 3u, 15u}) {
    WorkerCount w(workers);
    const std::vector<std::vector<float>> got = {run_dense(one, std::nullopt), run_dense(one, mb),
                                                 run_dense(rows, std::nullopt), run_dense(rows, mb)};
    if (first.empty()) first = got;
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(std::memcmp(got[i].data(), first[i].data(), 4 * got[i].size()), 0) << workers << " case " << i;
  }
}

TEST_F(AttentionTest, SkipKRopeScoresUnphasedKeys) {
  const Scene sc({4, 2, 64, 2, 12}, 5);
  f::STRICT_METAL_SKIP_ATTENTION_K_ROPE.store(1);
  expect_near_reference(sc, run_dense(sc, std::nullopt), [&](std::uint64_t, std::uint64_t h) {
    return slot_keys(sc, h, [](std::uint64_t) { return 0.0; }, true);
  }, 2e-4, "skip_k_rope");
}

// Keys of 128 dimensions, whose phase pairs blocks 0 and 2, 1 and 3 (the fast build phases them
// decoded together, with the rotation's signs and scale moved to the query): odd key counts, slots
// far into tables whose halves differ, with and without the phase.
TEST_F(AttentionTest, HeadsOf128MatchF64WithSkewedTables) {
  const Scene scenes[] = {Scene({16, 8, 128, 1, 333}, 21, 400, 0, true), Scene({16, 8, 128, 3, 77}, 22, 0, 500, true),
                          Scene({4, 2, 128, 16, 301}, 23, 0, 0, true)};
  for (const bool fast : {false, true})
    for (const bool skip : {false, true}) {
      f::set_fast_metal_flavours(fast, false);
      f::STRICT_METAL_SKIP_ATTENTION_K_ROPE.store(skip ? 1 : 0);
      for (const Scene& sc : scenes)
        expect_near_reference(sc, run_dense(sc, std::nullopt), [&](std::uint64_t, std::uint64_t h) {
          return slot_keys(sc, h, [](std::uint64_t) { return 0.0; }, skip);
        }, 2e-4, fmt::format("fast={} skip={} rows={} keys={}", fast, skip, sc.s.query_len, sc.s.key_len));
    }
}

TEST_F(AttentionTest, RangeMaskEqualsTheEquivalentDenseMaskBitForBit) {
  const Scene sc({16, 8, 128, 4, 30}, 3);
  struct Case {
    std::uint64_t query_start;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  };
  const Case cases[] = {
      {26, {{0, 30}}},              // causal over the whole pass
      {20, {{0, 6}, {10, 30}}},     // a gap
      {5, {{3, 4}, {2, 9}, {9, 9}}}, // overlapping and empty ranges
      {0, {{12, 30}}},              // rows that see no slot: softmax over the offset scores
  };
  for (const Case& c : cases) {
    const auto plan = plan_of(sc, c.query_start, c.ranges);
    const std::vector<float> mask = rule_mask(sc, c.query_start, c.ranges);
    const std::vector<float> ranged = run_range_mask(sc, plan);
    EXPECT_EQ(ranged, run_dense(sc, buffer_of(mask))) << c.query_start;
    expect_near_reference(sc, ranged, [&](std::uint64_t r, std::uint64_t h) {
      return slot_keys(sc, h, [&](std::uint64_t k) { return double(mask[r * sc.s.key_len + k]); });
    }, 2e-4, fmt::format("range mask from {}", c.query_start));
  }
}

// Ranges run: the output of the ranges route.
std::vector<float> run_ranges(const Scene& sc, const std::vector<Tq1sKvRange>& ranges, std::uint32_t query_start,
                              const std::optional<MetalBufferHandle>& mask = std::nullopt,
                              std::uint32_t stride = 0) {
  std::optional<MetalBufferHandle> out;
  record([&](Tq1sCommandBufferRecording& r) -> Result<void> {
    out = ZOV_TRY(encode_attention_sequence_gqa_roped_cache_k8_v4_ranges(
        r, sc.qb, sc.kc, sc.vc, sc.cosb, sc.sinb, mask, sc.s.heads, sc.s.kv_heads, sc.s.head_dim, sc.s.query_len,
        sc.lane, ranges, query_start, stride));
    return {};
  });
  return read(*out, sc.q.size());
}

// Reference keys of the ranges route: slot physical + o at logical + o, skipped past the row's position.
std::vector<RefKey> range_keys(const Scene& sc, std::uint64_t r, std::uint64_t h,
                               const std::vector<Tq1sKvRange>& ranges, std::uint32_t query_start,
                               const std::vector<float>* mask, std::uint32_t stride) {
  std::vector<RefKey> out;
  for (const Tq1sKvRange& range : ranges)
    for (std::uint32_t o = 0; o < range.length; ++o) {
      const std::uint64_t pos = range.logical_start + o;
      if (pos > query_start + r) continue;
      const auto k = sc.decoded(true, range.physical_start + o, sc.kv_head(h));
      out.push_back({sc.phased(k, pos), sc.decoded(false, range.physical_start + o, sc.kv_head(h)),
                     mask ? double((*mask)[r * stride + pos]) : 0.0});
    }
  return out;
}

TEST_F(AttentionTest, RangesRouteFollowsLogicalPositionsAndStaysCausal) {
  // 24 slots; tables and mask cover 40 logical positions.
  const Scene sc({14, 4, 64, 3, 24}, 21, 24, 40);
  const std::vector<Tq1sKvRange> ranges = {{10, 6, 0}, {0, 0, 3}, {2, 5, 20}, {18, 6, 30}};
  std::vector<float> mask(sc.s.query_len * 40);
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = i % 7 == 0 ? -1.0e9f : -0.1f * float(i % 4);
  for (const std::uint32_t start : {std::uint32_t{22}, std::uint32_t{33}}) {
    expect_near_reference(sc, run_ranges(sc, ranges, start), [&](std::uint64_t r, std::uint64_t h) {
      return range_keys(sc, r, h, ranges, start, nullptr, 0);
    }, 2e-4, fmt::format("ranges from {}", start));
    expect_near_reference(sc, run_ranges(sc, ranges, start, buffer_of(mask), 40),
                          [&](std::uint64_t r, std::uint64_t h) {
                            return range_keys(sc, r, h, ranges, start, &mask, 40);
                          },
                          2e-4, fmt::format("masked ranges from {}", start));
  }
  // Causality: a row's output does not change when only keys after its position change (row 0 at
  // position 22 sees none of range 3; the rows after it see more of range 2).
  const std::vector<float> base = run_ranges(sc, ranges, 22);
  Scene other({14, 4, 64, 3, 24}, 21, 24, 40);
  std::vector<float> k = other.keys;
  const std::uint64_t width = sc.s.kv_heads * sc.s.head_dim;
  for (std::uint64_t slot = 18; slot < 24; ++slot)
    for (std::uint64_t e = 0; e < width; ++e) k[(24 + slot) * width + e] = -k[(24 + slot) * width + e] + 3.0f;
  const auto kb = buffer_of(k), vb = buffer_of(other.values);
  record([&](Tq1sCommandBufferRecording& r) {
    return encode_quantize_and_store_k_tq8_v_tq4(r, kb, vb, other.kc, other.vc, 1, 2, 0, 24, 24, 24,
                                                 sc.s.kv_heads, width, sc.s.head_dim);
  });
  const std::vector<float> changed = run_ranges(other, ranges, 22);
  EXPECT_EQ(base, changed);  // logical 30.. lies after every row (positions 22 .. 24)
  // A row that sees no key is all zeros.
  const std::vector<float> none = run_ranges(sc, {{0, 4, 10}}, 0);
  for (std::uint64_t e = 0; e < sc.s.heads * sc.s.head_dim * 2; ++e) ASSERT_EQ(none[e], 0.0f) << e;  // rows 0, 1
}

// ---------------------------------------------------------------- precomputed and fused routes

TEST_F(AttentionTest, PrecomputedRoutesEqualTheDirectRoutes) {
  const Scene sc({16, 8, 128, 3, 20}, 8);
  std::vector<float> mask(sc.s.query_len * sc.s.key_len);
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = i % 4 == 0 ? -1.0e9f : 0.0f;
  const auto plan = plan_of(sc, 15, {{0, 5}, {8, 20}});
  const std::vector<float> dense = run_dense(sc, buffer_of(mask)), ranged = run_range_mask(sc, plan);
  for (f::FlagSwitch* s : {&f::STRICT_METAL_PRECOMPUTE_ATTENTION_KV, &f::STRICT_METAL_PRECOMPUTE_ATTENTION_K_ROPE}) {
    s->store(1);
    EXPECT_EQ(run_dense(sc, buffer_of(mask)), dense);
    EXPECT_EQ(run_range_mask(sc, plan), ranged);
    s->store(0);
  }
  // f16 keys and values: the direct result up to their rounding.
  f::STRICT_METAL_PRECOMPUTE_ATTENTION_KV_F16.store(1);
  for (const auto& [got, want] : {std::pair{run_dense(sc, buffer_of(mask)), dense},
                                  std::pair{run_range_mask(sc, plan), ranged}})
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 5e-3) << i;
}

TEST_F(AttentionTest, FusedGroupKernelsEqualThePlainKernelAndLogOnce) {
  auto sink = std::make_shared<LineSink>();
  vorel_core::log::add_sink(sink);
  struct Case {
    Shape shape;
    bool group2, group;
  };
  // 16 over 8: groups 2 (the group2 kernel); 14 over 4: groups 4 (only the group switch acts);
  // 18 over 2: groups 9 (neither fused kernel runs).
  for (const Case c : {Case{{16, 8, 128, 2, 11}, true, true}, Case{{14, 4, 64, 3, 9}, true, true},
                       Case{{18, 2, 32, 2, 7}, false, true}}) {
    const Scene sc(c.shape, 31);
    const Shape& s = c.shape;
    std::mt19937 rng(4);
    std::normal_distribution<float> normal;
    std::vector<float> k(s.key_len * s.kv_heads * s.head_dim), v(k.size()), mask(s.query_len * s.key_len);
    for (float& x : k) x = normal(rng);
    for (float& x : v) x = normal(rng);
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = i % 3 == 0 ? -1.0e9f : 0.0f;
    const auto kb = buffer_of(k), vb = buffer_of(v), mb = buffer_of(mask);
    auto run = [&] {
      const auto out = filled(sc.q.size(), 0.0f);
      record([&](Tq1sCommandBufferRecording& r) {
        return encode_plain_sequence_attention_gqa(r, sc.qb, kb, vb, mb, out, sc.layout());
      });
      return read(out, sc.q.size());
    };
    const std::vector<float> plain = run();
    f::STRICT_METAL_FUSE_ATTENTION_GQA_GROUP2.store(c.group2);
    f::STRICT_METAL_FUSE_ATTENTION_GQA_GROUP.store(c.group);
    EXPECT_EQ(run(), plain) << s.heads;
    reset_switches();
    // Against f64 over the plain rows.
    expect_near_reference(sc, plain, [&](std::uint64_t r, std::uint64_t h) {
      std::vector<RefKey> keys;
      for (std::uint64_t key = 0; key < s.key_len; ++key) {
        const std::uint64_t base = (key * s.kv_heads + sc.kv_head(h)) * s.head_dim;
        keys.push_back({std::vector<double>(k.begin() + base, k.begin() + base + s.head_dim),
                        std::vector<double>(v.begin() + base, v.begin() + base + s.head_dim),
                        double(mask[r * s.key_len + key])});
      }
      return keys;
    }, 2e-5, "plain f32");
  }
  vorel_core::log::remove_sink(sink);
  int group2_lines = 0, group_lines = 0;
  for (const std::string& l : sink->lines()) {
    group2_lines += l.find("[gqa_group2_fused]") != std::string::npos;
    group_lines += l.find("[gqa_group_fused]") != std::string::npos;
  }
  // Both lines once in the process: the first calls with each switch on are the 16-over-8 case
  // (unless an earlier test in this process already logged them).
  EXPECT_LE(group2_lines, 1);
  EXPECT_LE(group_lines, 1);
  if (group2_lines == 1) {
    EXPECT_TRUE(sink->contains("[gqa_group2_fused] gate_on=true will_fire=true num_heads=16 num_kv_heads=8 "
                               "group_size=2 query_len=2 key_len=11"));
  }
  if (group_lines == 1) {
    EXPECT_TRUE(sink->contains("[gqa_group_fused] gate_on=true will_fire=false num_heads=16 num_kv_heads=8 "
                               "group_size=2 query_len=2 key_len=11"));
  }
}

// The capture an entry point returns is the one the capture encoder gives on its own: same request,
// same row-mass bytes; without a request the entry points return none.
TEST_F(AttentionTest, EntryPointsReturnTheRequestedCapture) {
  const Scene sc({4, 2, 64, 2, 12}, 29);
  const auto plan = plan_of(sc, 10, {{0, 12}});
  AudioAttentionCaptureRequest request{7, 8, 9, 2, 10, 1};
  auto row_mass_bytes = [&](const AudioAttentionRowMassPending& pending) {
    const auto* c = std::get_if<AudioAttentionRowMassPending::Contiguous>(&pending.kind);
    EXPECT_NE(c, nullptr);
    if (c == nullptr) return std::vector<float>{};
    EXPECT_EQ(c->request, request);
    return read(c->row_mass, c->num_heads * (request.audio_end - request.audio_start));
  };
  std::optional<AudioAttentionRowMassPending> direct, dense, ranged, none_dense, none_ranged;
  record([&](Tq1sCommandBufferRecording& r) -> Result<void> {
    direct = ZOV_TRY(maybe_encode_audio_frontier_tail_stop_summary_k8_v4(r, sc.qb, sc.kc, sc.cosb, sc.sinb,
                                                                         sc.layout(), sc.lane, request));
    return {};
  });
  const std::vector<float> want = row_mass_bytes(*direct);
  ASSERT_FALSE(want.empty());
  record([&](Tq1sCommandBufferRecording& r) -> Result<void> {
    dense = ZOV_TRY(encode_attention_sequence_gqa_roped_cache_k8_v4(r, sc.qb, sc.kc, sc.vc, sc.cosb, sc.sinb,
                                                                    std::nullopt, sc.layout(), sc.lane, request))
                .capture;
    return {};
  });
  EXPECT_EQ(row_mass_bytes(*dense), want);
  record([&](Tq1sCommandBufferRecording& r) -> Result<void> {
    ranged = ZOV_TRY(encode_attention_sequence_gqa_roped_cache_k8_v4_range_mask(r, sc.qb, sc.kc, sc.vc, sc.cosb,
                                                                                sc.sinb, plan, sc.layout(), sc.lane,
                                                                                request))
                 .capture;
    none_dense = ZOV_TRY(encode_attention_sequence_gqa_roped_cache_k8_v4(r, sc.qb, sc.kc, sc.vc, sc.cosb, sc.sinb,
                                                                         std::nullopt, sc.layout(), sc.lane, {}))
                     .capture;
    none_ranged = ZOV_TRY(encode_attention_sequence_gqa_roped_cache_k8_v4_range_mask(
                              r, sc.qb, sc.kc, sc.vc, sc.cosb, sc.sinb, plan, sc.layout(), sc.lane, {}))
                      .capture;
    return {};
  });
  EXPECT_EQ(row_mass_bytes(*ranged), want);
  EXPECT_TRUE(std::holds_alternative<AudioAttentionRowMassPending::None>(none_dense->kind));
  EXPECT_TRUE(std::holds_alternative<AudioAttentionRowMassPending::None>(none_ranged->kind));
}

// ---------------------------------------------------------------- sparse routes

std::vector<float> run_exact_sparse(const Scene& sc, const std::vector<std::uint32_t>& slots,
                                    const std::vector<float>& bias, const Tq1sRangeAttentionMaskPlan& plan) {
  const auto out = filled(sc.q.size(), 0.0f);
  const auto sb = buffer_of(slots), bb = buffer_of(bias);
  Tq1sSequenceAttentionLayout compact = sc.layout();
  compact.key_len = slots.size();
  record([&](Tq1sCommandBufferRecording& r) {
    return encode_attention_sequence_gqa_roped_cache_k8_v4_exact_sparse(r, sc.qb, sc.kc, sc.vc, sc.cosb, sc.sinb, sb,
                                                                        bb, sc.s.key_len, plan, compact, sc.lane,
                                                                        out);
  });
  return read(out, sc.q.size());
}

std::vector<float> run_sparse(const Scene& sc, const std::vector<std::uint32_t>& starts,
                              const std::vector<std::uint32_t>& lengths, const std::vector<float>& bias,
                              std::uint32_t query_start) {
  const auto out = filled(sc.q.size(), 0.0f);
  const auto sb = buffer_of(starts), lb = buffer_of(lengths), bb = buffer_of(bias);
  Tq1sSequenceAttentionLayout compact = sc.layout();
  compact.key_len = starts.size();
  record([&](Tq1sCommandBufferRecording& r) {
    return encode_attention_sequence_gqa_roped_cache_k8_v4_sparse(r, sc.qb, sc.kc, sc.vc, sc.cosb, sc.sinb, sb, lb,
                                                                  bb, sc.s.key_len, query_start, compact, sc.lane,
                                                                  out);
  });
  return read(out, sc.q.size());
}

TEST_F(AttentionTest, ExactSparseRouteVisitsTheSelectedSlots) {
  const Scene sc({16, 8, 128, 3, 40}, 17);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges = {{0, 8}, {12, 40}};
  const auto plan = plan_of(sc, 36, ranges);
  const std::vector<std::uint32_t> slots = {0, 1, 2, 3, 4, 5, 6, 7, 12, 16, 20, 24, 28, 37, 38, 39, 9};
  std::vector<float> bias(slots.size(), 0.0f);
  for (std::size_t c = 8; c < 13; ++c) bias[c] = std::log(4.0f);
  const std::vector<float> got = run_exact_sparse(sc, slots, bias, plan);
  const std::vector<float> mask = rule_mask(sc, 36, ranges);
  expect_near_reference(sc, got, [&](std::uint64_t r, std::uint64_t h) {
    std::vector<RefKey> keys;
    for (std::size_t c = 0; c < slots.size(); ++c) {
      const auto k = sc.decoded(true, slots[c], sc.kv_head(h));
      keys.push_back({sc.phased(k, slots[c]), sc.decoded(false, slots[c], sc.kv_head(h)),
                      double(bias[c]) + double(mask[r * sc.s.key_len + slots[c]])});
    }
    return keys;
  }, 2e-4, "exact sparse");
}

TEST_F(AttentionTest, MergedSparseRouteAveragesBucketsAndStaysCausal) {
  const Scene sc({16, 8, 128, 4, 40}, 23);
  // Anchor 0 .. 3, buckets of 4 from 4 to 27, a dense tail 28 .. 39; query rows at 36 .. 39.
  std::vector<std::uint32_t> starts, lengths;
  std::vector<float> bias;
  auto push = [&](std::uint32_t s, std::uint32_t n) {
    starts.push_back(s);
    lengths.push_back(n);
    bias.push_back(n > 1 ? std::log(float(n)) : 0.0f);
  };
  for (std::uint32_t s = 0; s < 4; ++s) push(s, 1);
  for (std::uint32_t s = 4; s < 28; s += 4) push(s, 4);
  for (std::uint32_t s = 28; s < 40; ++s) push(s, 1);
  const std::vector<float> got = run_sparse(sc, starts, lengths, bias, 36);
  // Reference: each entry's mean of keys moved to the phase of its first slot (then phased there),
  // mean of values; row r at 36 + r sees the entries that end at or before it.
  expect_near_reference(sc, got, [&](std::uint64_t r, std::uint64_t h) {
    std::vector<RefKey> keys;
    for (std::size_t c = 0; c < starts.size(); ++c) {
      if (starts[c] + lengths[c] - 1 > 36 + r) continue;
      std::vector<double> k(sc.s.head_dim, 0.0), v(sc.s.head_dim, 0.0);
      for (std::uint32_t b = 0; b < lengths[c]; ++b) {
        const auto kp = sc.phased(sc.decoded(true, starts[c] + b, sc.kv_head(h)), starts[c] + b);
        const auto vb = sc.decoded(false, starts[c] + b, sc.kv_head(h));
        for (std::uint64_t t = 0; t < sc.s.head_dim; ++t) {
          k[t] += kp[t] / lengths[c];
          v[t] += vb[t] / lengths[c];
        }
      }
      keys.push_back({k, v, double(bias[c])});
    }
    return keys;
  }, 1.5e-2, "merged sparse");  // f16 merged rows
  // Buckets of one slot reproduce the exact-sparse attention over the same slots up to f16 rounding.
  std::vector<std::uint32_t> ones(40);
  for (std::uint32_t s = 0; s < 40; ++s) ones[s] = s;
  const auto whole = plan_of(sc, 36, {{0, 40}});
  const std::vector<float> exact = run_exact_sparse(sc, ones, std::vector<float>(40, 0.0f), whole);
  const std::vector<float> merged = run_sparse(sc, ones, std::vector<std::uint32_t>(40, 1), std::vector<float>(40, 0.0f), 36);
  for (std::size_t i = 0; i < exact.size(); ++i) ASSERT_NEAR(merged[i], exact[i], 1.5e-2) << i;
}

// ---------------------------------------------------------------- refusals

// With the sparse switches set the range-mask entry point runs the sparse route of the plan it
// builds: bit for bit the direct route over that plan, and no capture.
TEST_F(AttentionTest, RangeMaskDivertsToTheSparseRoutes) {
  const Scene sc({16, 8, 128, 3, 40}, 31);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges = {{0, 8}, {12, 40}};
  const auto plan = plan_of(sc, 37, ranges);
  f::AUDIO_KV_SPARSE_DENSE_TAIL.store(8);
  f::AUDIO_KV_SPARSE_OLD_STRIDE.store(4);
  auto entry = [&](std::uint64_t capture) {
    std::optional<MetalBufferHandle> out;
    std::string error;
    record([&](Tq1sCommandBufferRecording& r) -> Result<void> {
      AudioAttentionCaptureRequest request;
      request.audio_start = 0;
      request.audio_end = 8;
      request.capture = capture;
      auto res = encode_attention_sequence_gqa_roped_cache_k8_v4_range_mask(r, sc.qb, sc.kc, sc.vc, sc.cosb, sc.sinb,
                                                                            plan, sc.layout(), sc.lane, request);
      if (!res) {
        error = res.error().what();
        return {};
      }
      EXPECT_TRUE(std::holds_alternative<AudioAttentionRowMassPending::None>(res->capture.kind));
      out = res->out;
      return {};
    });
    return std::pair{out ? read(*out, sc.q.size()) : std::vector<float>{}, error};
  };
  // The merged route.
  const auto merged = sparse_attention_plan(40, ranges, 8);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(entry(0).first, run_sparse(sc, merged->source_indices, merged->source_lengths, merged->key_bias, 37));
  EXPECT_EQ(entry(1).second, "audio attention capture is not supported by sparse attention");
  // The exact route.
  f::AUDIO_KV_SPARSE_EXACT_ENABLED.store(1);
  const auto exact = exact_sparse_attention_plan_inner(40, ranges, 8);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(entry(0).first, run_exact_sparse(sc, exact->source_indices, exact->key_bias, plan));

  EXPECT_EQ(entry(1).second, "audio attention capture is not supported by exact-sparse attention");
}

TEST_F(AttentionTest, RefusalsEncodeNothing) {
  const Scene sc({4, 2, 64, 2, 10}, 2);
  const auto tiny = filled(4, 0.0f);
  const auto plan = plan_of(sc, 8, {{0, 10}});
  // The optional masks live here and are captured by reference (g++ 12 flags copies of an empty
  // optional handle as maybe uninitialised in sanitizer builds).
  const std::optional<MetalBufferHandle> no_mask, tiny_mask{tiny}, short_mask{filled(27, 0.0f)};
  auto dense = [&](Tq1sSequenceAttentionLayout l, const MetalBufferHandle& cos,
                   const std::optional<MetalBufferHandle>& mask, Tq1sDecodeLaneLayout lane) {
    return [=, &sc, &mask](Tq1sCommandBufferRecording& r) -> Result<void> {
      ZOV_TRY(encode_attention_sequence_gqa_roped_cache_k8_v4(r, sc.qb, sc.kc, sc.vc, cos, sc.sinb, mask, l, lane, {}));
      return {};
    };
  };
  const std::string label = "K8V4 roped-cache sequence attention";
  for (const std::uint64_t hd : {0, 48, 160}) {
    Tq1sSequenceAttentionLayout l = sc.layout();
    l.head_dim = hd;
    const std::string want = hd == 0 ? label + " only supports 0 < head_dim <= 128, got 0"
                             : hd == 48 ? label + " requires head_dim multiple of 32, got 48"
                                        : label + " only supports 0 < head_dim <= 128, got 160";
    expect_encodes_nothing(dense(l, sc.cosb, no_mask, sc.lane), want);
  }
  expect_encodes_nothing(dense(sc.layout(), tiny, no_mask, sc.lane),
                         label + " cos buffer too small: need bytes [0..2560), got len 16");
  expect_encodes_nothing(dense(sc.layout(), sc.cosb, tiny_mask, sc.lane),
                         label + " mask buffer too small: need bytes [0..80), got len 16");
  expect_encodes_nothing(dense(sc.layout(), sc.cosb, no_mask, {1, 2, 10, 8}),
                         label + " valid_len 10 exceeds lane capacity 8");
  {
    Tq1sSequenceAttentionLayout l = sc.layout();
    l.key_len = 12;  // past the lane (capacity 10)
    const auto long_tables = filled(12 * 64, 0.0f);
    expect_encodes_nothing(
        [&](Tq1sCommandBufferRecording& r) -> Result<void> {
          ZOV_TRY(encode_attention_sequence_gqa_roped_cache_k8_v4(r, sc.qb, sc.kc, sc.vc, long_tables, long_tables,
                                                                  std::nullopt, l, sc.lane, {}));
          return {};
        },
        label + " key_len 12 exceeds lane capacity 10");
  }
  expect_encodes_nothing(
      [&](Tq1sCommandBufferRecording& r) -> Result<void> {
        Tq1sSequenceAttentionLayout l = sc.layout();
        l.head_dim = 160;
        ZOV_TRY(encode_attention_sequence_gqa_roped_cache_k8_v4_range_mask(r, sc.qb, sc.kc, sc.vc, sc.cosb, sc.sinb,
                                                                           plan, l, sc.lane, {}));
        return {};
      },
      "K8V4 roped-cache sequence attention range-mask only supports 0 < head_dim <= 128, got 160");
  // The ranges route: the range list, and tables and mask against what the kernel reads.
  auto ranges = [&](std::vector<Tq1sKvRange> list, const MetalBufferHandle& cos,
                    const std::optional<MetalBufferHandle>& mask, std::uint32_t start, std::uint32_t stride) {
    return [=, &sc, &mask](Tq1sCommandBufferRecording& r) -> Result<void> {
      ZOV_TRY(encode_attention_sequence_gqa_roped_cache_k8_v4_ranges(r, sc.qb, sc.kc, sc.vc, cos, cos, mask, 4, 2,
                                                                     64, 2, sc.lane, list, start, stride));
      return {};
    };
  };
  expect_encodes_nothing(ranges({{0, 0, 0}, {3, 0, 1}}, sc.cosb, no_mask, 5, 0),
                         "range-aware roped-cache attention requires at least one non-empty visible range");
  expect_encodes_nothing(ranges(std::vector<Tq1sKvRange>(9, {0, 1, 0}), sc.cosb, no_mask, 5, 0),
                         "range-aware roped-cache attention: 9 ranges exceeds MAX_KV_RANGES (8)");
  expect_encodes_nothing(ranges({{8, 3, 0}}, sc.cosb, no_mask, 5, 0),
                         "K8V4 range-aware: range[0] physical end 11 > lane_capacity 10");
  expect_encodes_nothing(ranges({{0, 1, 0}, {0, 2, 0xFFFFFFFFu}}, sc.cosb, no_mask, 5, 0),
                         "K8V4 range-aware: range[1] logical_start + length overflow");
  // Positions 0 .. 11 are read by row 1 (at 11): the tables need 12 rows, the mask 16 + 12 values.
  expect_encodes_nothing(ranges({{0, 10, 2}}, sc.cosb, no_mask, 10, 0),
                         "K8V4 range-aware cos buffer too small: need bytes [0..3072), got len 2560");
  const auto tables = filled(12 * 64, 0.0f);
  expect_encodes_nothing(ranges({{0, 10, 2}}, tables, short_mask, 10, 16),
                         "K8V4 range-aware mask buffer too small: need bytes [0..112), got len 108");
  // The sparse routes' index buffers.
  Tq1sSequenceAttentionLayout compact = sc.layout();
  compact.key_len = 4;
  expect_encodes_nothing(
      [&](Tq1sCommandBufferRecording& r) -> Result<void> {
        return encode_attention_sequence_gqa_roped_cache_k8_v4_sparse(r, sc.qb, sc.kc, sc.vc, sc.cosb, sc.sinb,
                                                                      filled(4, 0), filled(3, 0), filled(4, 0), 10,
                                                                      9, compact, sc.lane, filled(512, 0));
      },
      "K8V4 sparse roped-cache sequence attention source length buffer too small");
}

// ---------------------------------------------------------------- worker counts

TEST_F(AttentionTest, DeterministicBytesForAnyWorkerCount) {
  const Scene sc({16, 8, 128, 5, 48}, 41);
  const auto plan = plan_of(sc, 43, {{0, 10}, {14, 48}});
  const std::vector<Tq1sKvRange> ranges = {{0, 20, 0}, {30, 18, 25}};
  std::vector<std::uint32_t> starts = {0, 1, 4, 12, 20, 40, 44, 46}, lengths = {1, 3, 8, 8, 20, 4, 2, 2};
  const std::vector<float> bias(8, 0.5f);
  auto all = [&] {
    std::vector<std::vector<float>> out{run_dense(sc, std::nullopt), run_range_mask(sc, plan),
                                        run_ranges(sc, ranges, 45)};
    out.push_back(run_exact_sparse(sc, starts, bias, plan));
    out.push_back(run_sparse(sc, starts, lengths, bias, 43));
    return out;
  };
  std::vector<std::vector<float>> first;
  for (const unsigned workers : {1u, 3u, 15u}) {
    WorkerCount w(workers);
    const auto got = all();
    if (first.empty()) first = got;
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(std::memcmp(got[i].data(), first[i].data(), 4 * got[i].size()), 0) << workers << " route " << i;
  }
}

}  // namespace
}  // namespace vorel_metal::model::tq1s_metal::test
