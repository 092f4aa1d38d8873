// The quantised KV cache: allocation and size checks, the three stores and the K|V -> cache
// projection through real recordings, and the range-mask plans with their fill kernel.
//
// References: stored bytes against a transcription of the quantisation rule written here on the
// codec's rotation; stored blocks decoded here from their bytes in f64 against the inputs; the
// K|V -> cache projection against the QA projection followed by a store (deterministic build, bit
// for bit); dense masks against the visibility rule evaluated here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/metal/src/worker_pool.h"
#include "vorel-core/src/text/turboquant.h"
#include "vorel-metal/src/model/tq1s_metal/activation_quant.h"
#include "vorel-metal/src/model/tq1s_metal/kv_cache.h"
#include "vorel-metal/src/model/tq1s_metal/mask.h"
#include "vorel-metal/src/model/tq1s_metal/qa_projection.h"
#include "vorel-metal/tests/gpu_support.h"
#include "vorel-metal/tests/tq_reference.h"
#include "zov-numeric/src/half.h"

namespace vorel_metal::model::tq1s_metal::test {
namespace {

namespace f = features;
namespace ref = tq_reference;
namespace tq = vorel_core::text::turboquant;
using vorel_core::Result;
using zov_numeric::f16_bits_to_f32;
using zov_numeric::f32_to_f16_bits;

// Two of these bytes read as one fp16 scale give 0xA5A5, a negative number. The rule's scales are
// zero or positive, so a correctly written scale cannot be mistaken for poison, whereas 0xA5 is a
// possible code byte.
constexpr std::uint8_t kPoison = 0xA5;


// `with_bytes` takes a begin and an end, not a length, hence `offset + len`. The slice is copied
// so that the result stays valid and unchanged when the buffer is written again.
std::vector<std::uint8_t> bytes_of(const MetalBufferHandle& b, std::uint64_t offset, std::uint64_t len) {
  const auto raw = b.with_bytes(offset, offset + len);
  std::vector<std::uint8_t> out(raw.size());
  std::memcpy(out.data(), raw.data(), raw.size());
  return out;
}

// Sets the worker count for a scope. `saved` is a default member initialiser and so is read before
// the constructor body changes the count.
struct WorkerCount {
  unsigned saved = platform::metal::WorkerPool::instance().worker_count();
  explicit WorkerCount(unsigned n) { platform::metal::set_worker_count(n); }
  ~WorkerCount() { platform::metal::set_worker_count(saved); }
};

using KvCacheTest = DeterministicFlavourTest;

// ---------------------------------------------------------------- the quantisation rule, transcribed

constexpr float kTq4Largest = 2.7325900f;

// The reference result for one block of 32 values. Each half of 16 has its own scale, held as fp16
// bits so that it can be compared with the stored bytes directly.
struct RefBlock {
  std::array<std::uint16_t, 2> scales{};
  std::vector<std::uint8_t> codes;  // 32 (K8) or 16 (V4)
};

// Rotation by the codec, half maxima, scales from the unrounded f32 s, codes.
RefBlock ref_quantize(const float* x, bool key) {
  // `tq_rht_forward` rotates in place, so the input is copied first and the caller's `x` stays as
  // it was.
  float v[32];
  std::copy(x, x + 32, v);
  tq::tq_rht_forward(v);
  RefBlock out;
  float s[2];
  for (int h = 0; h < 2; ++h) {
    float m = 0.0f;
    for (int j = 16 * h; j < 16 * h + 16; ++j) m = std::max(m, std::fabs(v[j]));
    // Dividing by the largest code makes the half's maximum land on the end of the code range. A
    // key half with maximum 254 gets s = 2, so 254 becomes code 127 and -3 becomes round(-1.5) =
    // -2. A half of zeros uses 1.0 to avoid dividing by zero.
    s[h] = m > 0.0f ? m / (key ? 127.0f : kTq4Largest) : 1.0f;
    // Zero halves differ by kind: a key half stores 1.0, while a value half stores 0, which makes
    // it decode to zero whatever its codes are. The codes below still divide by the unrounded `s`,
    // not by this fp16 value; dividing by the rounded scale could move a code by one.
    out.scales[h] = key || m > 0.0f ? f32_to_f16_bits(s[h]) : 0;
  }
  if (key) {
    // `std::round` takes halves away from zero, so -1.5 becomes -2, and the result is stored as a
    // two's complement byte: -2 is 0xFE. `j / 16` picks the scale of the element's half.
    for (int j = 0; j < 32; ++j)
      out.codes.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(std::clamp(std::round(v[j] / s[j / 16]), -128.0f, 127.0f))));
    return out;
  }
  // The strict comparison keeps the lower index when two centroids are equally near. A change to
  // `<=` would alter stored codes on ties and break the bit-exact comparison.
  auto nearest = [](float u) {
    int best = 0;
    for (int i = 1; i < 16; ++i)
      if (std::fabs(u - tq::tq4_centroids[i]) < std::fabs(u - tq::tq4_centroids[best])) best = i;
    return best;
  };
  // Two 4-bit codes share a byte, the even element in the low bits: codes 3 and 12 give 3 | 12 <<
  // 4 = 0xC3. A pair starts at an even index and so lies within one half, which is why both
  // elements can use the scale at `j / 16`.
  for (int j = 0; j < 32; j += 2)
    out.codes.push_back(static_cast<std::uint8_t>(nearest(v[j] / s[j / 16]) | nearest(v[j + 1] / s[j / 16]) << 4));
  return out;
}

// One stored block decoded from its bytes, in f64 and in the rotated domain.
std::array<double, 32> decode_rotated(const std::uint16_t* scales, const std::uint8_t* codes, bool key) {
  // Undoes coding but not rotation. A key byte is read as signed, so 0xFE with scale 0x3C00 (1.0)
  // gives -2.0; a value code is an index into the centroid table. The scale used is the stored
  // fp16 one, so its rounding error is part of the result.
  std::array<double, 32> r;
  for (int j = 0; j < 32; ++j) {
    const double s = f16_bits_to_f32(scales[j / 16]);
    const double c = key ? double(static_cast<std::int8_t>(codes[j]))
                         : double(tq::tq4_centroids[ref::code_at(codes, 4, static_cast<std::uint32_t>(j))]);
    r[j] = c * s;
  }
  return r;
}

// The decoded block against the input x: per rotated element within the rule's rounding step (half
// a code step, or half the widest centroid gap) plus the fp16 rounding of the scale; in the input
// domain (orthonormal rotation) the decoded values match x to the L2 sum of those bounds.
void expect_round_trip(const float* x, const std::uint16_t* scales, const std::uint8_t* codes, bool key,
                       const std::string& what) {
  // The flag of `rotate_f64` selects the direction: false rotates the input forward, true takes
  // decoded values back.
  const std::vector<double> r = ref::rotate_f64(x, false);
  const std::array<double, 32> got = decode_rotated(scales, codes, key);
  // The maxima are recomputed from the input, so the bound does not depend on the stored scale
  // under test. A wrong scale then shows up as an error larger than the bound.
  double m[2] = {0, 0};
  for (int j = 0; j < 32; ++j) m[j / 16] = std::max(m[j / 16], std::fabs(r[j]));
  const double step = key ? 0.5 : 0.3318;  // (2.73259 - 2.069017) / 2
  double l2 = 0.0;
  for (int j = 0; j < 32; ++j) {
    const double s = m[j / 16] / (key ? 127.0 : kTq4Largest);
    const double hs = f16_bits_to_f32(f32_to_f16_bits(static_cast<float>(s)));
    // The terms are the rounding step, the scale's fp16 error multiplied by the largest code,
    // slack for f32 rotation, and a floor for blocks of zeros. A key half with maximum 127 has s =
    // hs = 1, so its bound is 0.5 + 0 + 0.000127.
    const double bound = step * s + (key ? 128.0 : kTq4Largest) * std::fabs(hs - s) + 1e-6 * m[j / 16] + 1e-30;
    ASSERT_LE(std::fabs(got[j] - r[j]), bound) << what << " rotated element " << j;
    // An orthonormal rotation keeps the length of the error vector, so the squared element bounds
    // add up to a bound on the whole block after rotating back.
    l2 += bound * bound;
  }
  float decoded_f32[32];
  for (int j = 0; j < 32; ++j) decoded_f32[j] = static_cast<float>(got[j]);
  const std::vector<double> back = ref::rotate_f64(decoded_f32, true);
  double err = 0.0;
  for (int j = 0; j < 32; ++j) err += (back[j] - x[j]) * (back[j] - x[j]);
  // The factor 1.0001 leaves room for the cast to f32 before the inverse rotation, and the small
  // constant lets an exact zero block pass.
  EXPECT_LE(std::sqrt(err), std::sqrt(l2) * 1.0001 + 1e-30) << what;
}

// ---------------------------------------------------------------- inputs

constexpr std::uint64_t kHeads = 2, kHeadDim = 64, kWidth = kHeads * kHeadDim;

// Rows of kWidth values: row t follows kind t % 5: zeros; a constant; one large rotated-domain
// outlier per block half; magnitudes near the largest the fp16 value scales hold (their scale
// reaches 65504 at a rotated maximum of about 1.8e5); plain noise.
std::vector<float> store_rows(std::uint64_t rows, std::uint32_t seed) {
  // The generator is seeded per call, so the same seed gives the same rows again. The determinism
  // test depends on this when it repeats its runs.
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> x(rows * kWidth);
  for (std::uint64_t t = 0; t < rows; ++t) {
    float* row = &x[t * kWidth];
    for (std::uint64_t b = 0; b < kWidth / 32; ++b) {
      float* blk = row + 32 * b;
      switch (t % 5) {
        case 0: std::fill(blk, blk + 32, 0.0f); break;
        case 1: std::fill(blk, blk + 32, 0.75f); break;
        // Built in the rotated domain and turned back, so that the store's forward rotation
        // recovers the outliers. Blocks 0 to 3 put them at elements 3 to 6 and 20 to 23, one in
        // each half and of opposite sign. With value coding the first scale is about 1000 / 2.73 =
        // 366, so the surrounding noise shrinks to almost nothing beside it.
        case 2: {
          float r[32];
          for (float& e : r) e = 0.01f * normal(rng);
          r[3 + b % 8] = 1000.0f;
          r[20 + b % 8] = -700.0f;
          const std::vector<double> back = ref::rotate_f64(r, true);
          for (int j = 0; j < 32; ++j) blk[j] = static_cast<float>(back[j]);
          break;
        }
        // Rotation keeps the standard deviation at 3e4, so the limit of about 1.8e5 lies six
        // deviations out: large scales are exercised without counting on overflow.
        case 3: for (int j = 0; j < 32; ++j) blk[j] = 3e4f * normal(rng); break;
        default: for (int j = 0; j < 32; ++j) blk[j] = normal(rng);
      }
    }
  }
  return x;
}

// The host view of one cache tensor's bytes.
struct HostCache {
  // Both vectors are indexed by block number b: scales at 2 * b and 2 * b + 1, codes from 32 * b
  // for keys or 16 * b for values.
  std::vector<std::uint16_t> scales;
  std::vector<std::uint8_t> codes;
};
HostCache read_cache(const Tq1sMetalKvCacheBuffers& c) {
  HostCache h;
  // Reads from the slice's own offset and length, so for a layer of a flat parent this returns
  // that layer alone. The scale bytes are then copied into 16-bit elements, two per block.
  const auto s = bytes_of(c.scales, c.scales_offset, c.scales_bytes);
  h.scales.resize(s.size() / 2);
  std::memcpy(h.scales.data(), s.data(), s.size());
  h.codes = bytes_of(c.qs, c.qs_offset, c.qs_bytes);
  return h;
}
// Fills just this slice, through its offsets, and leaves neighbouring layers of a shared parent as
// they were. It must run before the recording whose writes are to be checked.
void poison(const Tq1sMetalKvCacheBuffers& c) {
  const std::vector<std::uint8_t> scales(c.scales_bytes, kPoison), codes(c.qs_bytes, kPoison);
  ok(c.scales.write_bytes(c.scales_offset, std::as_bytes(std::span(scales))));
  ok(c.qs.write_bytes(c.qs_offset, std::as_bytes(std::span(codes))));
}

// The window of a store test: lane 1 of 2, 12 slots, tokens 0..4 of the input rows 2..6 into slots 3..7.
struct Window {
  // Rows 2 to 6 have kinds 2, 3, 4, 0 and 1, so five tokens cover the five input kinds. The
  // non-zero lane and the unequal cache and input offsets make a mix-up of these numbers visible.
  std::uint64_t lane_idx = 1, lane_count = 2, capacity = 12, cache_offset = 3, input_offset = 2, tokens = 5;
  // Order is lane, slot, head, block. With the defaults, slot 3, head 1, block 0 is ((1 * 12 + 3)
  // * 2 + 1) * 2 + 0 = 62, so its scales are elements 124 and 125 and its key codes start at byte
  // 1984.
  std::uint64_t block(std::uint64_t slot, std::uint64_t h, std::uint64_t i) const {
    return ((lane_idx * capacity + slot) * kHeads + h) * (kHeadDim / 32) + i;
  }
};

// Every block of the cache tensor: those of the window equal the rule applied to `input` (rows of
// kWidth, normalised already for keys), their decoded values round-trip, the others are untouched.
void expect_tensor(const HostCache& got, const std::vector<float>& input, const Window& w, bool key, bool exact,
                   const std::string& what) {
  const std::uint64_t code_bytes = key ? 32 : 16;
  // The default window gives 2 * 12 * 2 * 2 = 96 blocks, of which 5 * 2 * 2 = 20 are written;
  // `written` marks those, and the last loop looks for poison in the other 76.
  const std::uint64_t blocks = w.lane_count * w.capacity * kHeads * (kHeadDim / 32);
  std::vector<bool> written(blocks, false);
  for (std::uint64_t t = 0; t < w.tokens; ++t)
    for (std::uint64_t h = 0; h < kHeads; ++h)
      for (std::uint64_t i = 0; i < kHeadDim / 32; ++i) {
        const std::uint64_t b = w.block(w.cache_offset + t, h, i);
        written[b] = true;
        // The source row uses `input_offset` and the block number above uses `cache_offset`: token
        // 0 reads row 2 and lands in slot 3. For head 1, block 1 of that token the input starts at
        // element 2 * 128 + 64 + 32 = 352.
        const float* x = &input[(w.input_offset + t) * kWidth + h * kHeadDim + 32 * i];
        const std::uint16_t* s = &got.scales[2 * b];
        const std::uint8_t* c = &got.codes[code_bytes * b];
        const std::string at = what + (key ? " key" : " value") + " token " + std::to_string(t) + " head " +
                               std::to_string(h) + " block " + std::to_string(i);
        const RefBlock want = ref_quantize(x, key);
        // The deterministic build must match bit for bit. Otherwise the scales may differ by 0.2
        // %, and the codes are judged by the round trip below, since a value near a rounding
        // boundary may take either neighbour. A reference scale of 0 leaves no tolerance at all.
        if (exact) {
          ASSERT_EQ(s[0], want.scales[0]) << at;
          ASSERT_EQ(s[1], want.scales[1]) << at;
          ASSERT_EQ(std::vector<std::uint8_t>(c, c + code_bytes), want.codes) << at;
        } else {
          for (int hh = 0; hh < 2; ++hh)
            ASSERT_NEAR(f16_bits_to_f32(s[hh]), f16_bits_to_f32(want.scales[hh]),
                        2e-3 * std::fabs(f16_bits_to_f32(want.scales[hh])))
                << at;
        }
        expect_round_trip(x, s, c, key, at);
        if (std::all_of(x, x + 32, [](float e) { return e == 0.0f; })) {
          // Zero blocks: keys scale 1.0 and code 0; values scale 0, so they decode to exactly zero.
          EXPECT_EQ(s[0], key ? 0x3C00 : 0) << at;
          EXPECT_EQ(s[1], key ? 0x3C00 : 0) << at;
          for (double v : decode_rotated(s, c, key)) EXPECT_EQ(v, 0.0) << at;
          if (key) {
            EXPECT_EQ(std::vector<std::uint8_t>(c, c + 32), std::vector<std::uint8_t>(32, 0)) << at;
          }
          // A zero block has no largest element, so the end-of-range check below would have
          // nothing to look at.
          continue;
        }
        // The element of largest magnitude of each half takes the end of the code range.
        const std::vector<double> r = ref::rotate_f64(x, false);
        for (int half = 0; half < 2; ++half) {
          // A rotation can map a non-zero block to one with an all-zero half, and such a half has
          // no largest element either.
          if (std::all_of(&r[16 * half], &r[16 * half] + 16, [](double e) { return e == 0.0; })) continue;
          int arg = 16 * half;
          // The strict comparison settles on the first element of greatest magnitude.
          for (int j = 16 * half; j < 16 * half + 16; ++j)
            if (std::fabs(r[j]) > std::fabs(r[arg])) arg = j;
          // The scale is that magnitude divided by the largest code, so the element itself must
          // become 127 or -127 for a key. For a value it takes the outermost centroid: index 0 if
          // negative, 15 if positive.
          if (key) {
            EXPECT_EQ(std::abs(static_cast<std::int8_t>(c[arg])), 127) << at << " element " << arg;
          } else {
            const std::uint32_t code = ref::code_at(c, 4, static_cast<std::uint32_t>(arg));
            EXPECT_EQ(code, r[arg] < 0 ? 0u : 15u) << at << " element " << arg;
          }
        }
      }
  // A write to the wrong lane, slot or head lands in one of these blocks. The first scale and the
  // first code byte stand for the block; the scale is the stronger sign, as a written one cannot
  // equal 0xA5A5.
  for (std::uint64_t b = 0; b < blocks; ++b) {
    if (written[b]) continue;
    ASSERT_EQ(got.scales[2 * b], 0xA5A5) << what << " block " << b << " outside the window was written";
    ASSERT_EQ(got.codes[code_bytes * b], kPoison) << what << " block " << b << " outside the window was written";
  }
}

// Keys after the per-head RMSNorm, as the fused stores compute it.
std::vector<float> normalised_keys(const std::vector<float>& keys, const std::vector<float>& weight, float eps) {
  std::vector<float> out(keys.size());
  // Each head of each row is normalised by itself, and the one weight of `kHeadDim` elements is
  // reused for every head.
  for (std::uint64_t at = 0; at < keys.size(); at += kHeadDim) {
    const float inv = ref::ref_inv_rms(&keys[at], kHeadDim, eps);
    // The grouping matters: f32 products are rounded after each step, and `x * (inv * weight)`
    // could differ in the last bit, enough to change a code in the bit-exact comparison.
    for (std::uint64_t d = 0; d < kHeadDim; ++d) out[at + d] = (keys[at + d] * inv) * weight[d];
  }
  return out;
}

// ---------------------------------------------------------------- allocation

TEST_F(KvCacheTest, AllocationsAndTheirViews) {
  // The accounting is shared by the whole process, so the test compares with a snapshot taken
  // first rather than with absolute totals.
  const auto before = buffers::metal_buffer_accounting();
  const auto k = ok(Tq1sMetalKvCacheBuffers::allocate_k8(2, 64, 1, 10, "t.keys"));
  const auto v = ok(Tq1sMetalKvCacheBuffers::allocate(2, 64, 1, 10, "t.values"));
  // 40 blocks: keys 36 bytes, values 20 bytes per block.
  EXPECT_EQ(k.scales_bytes, 160u);
  EXPECT_EQ(k.qs_bytes, 1280u);
  EXPECT_EQ(v.scales_bytes, 160u);
  EXPECT_EQ(v.qs_bytes, 640u);
  EXPECT_EQ(k.scales.label(), "k8_kv_cache.scales");
  EXPECT_EQ(v.qs.label(), "tq4_kv_cache.qs");
  const auto after = buffers::metal_buffer_accounting();
  // The site may not exist in the first snapshot, and `at` would throw then, so a missing entry
  // counts as 0. The site name is the caller's name plus `.qs`, while the buffer label names the
  // kind of cache.
  EXPECT_EQ(after.sites.at("t.keys.qs").allocated_bytes - (before.sites.count("t.keys.qs") ? before.sites.at("t.keys.qs").allocated_bytes : 0), 1280u);
  EXPECT_TRUE(after.sites.count("t.values.scales"));

  // 28 layers in two flat parents, one layer's bytes apart.
  const auto layers = ok(Tq1sMetalKvCacheBuffers::allocate_layered_tq4(28, 4, 128, 1, 16, "t.flat"));
  // Fatal, because the loop below indexes all 28 entries.
  ASSERT_EQ(layers.size(), 28u);
  // 16 slots, 4 heads and 128 / 32 = 4 blocks per head give 256 blocks per layer. Value layers
  // then lie 4096 code bytes and 1024 scale bytes apart, so layer 27 starts at byte 110592 of the
  // codes.
  const std::uint64_t blocks = 16 * 4 * 4;
  EXPECT_EQ(layers[0].scales.length(), 28 * 4 * blocks);
  EXPECT_EQ(layers[0].qs.label(), "tq4_kv_cache.qs.flat");
  for (std::uint64_t i = 0; i < 28; ++i) {
    EXPECT_TRUE(layers[i].qs.same_buffer(layers[0].qs));
    EXPECT_TRUE(layers[i].scales.same_buffer(layers[0].scales));
    EXPECT_EQ(layers[i].qs_offset, i * 16 * blocks);
    EXPECT_EQ(layers[i].scales_offset, i * 4 * blocks);
    EXPECT_EQ(layers[i].qs_bytes, 16 * blocks);
    ok(validate_tq4_kv_cache_sizes(layers[i], 4, 128, 1, 16, "t"));
  }
  EXPECT_EQ(ok(Tq1sMetalKvCacheBuffers::allocate_layered_k8(28, 4, 128, 1, 16, "t.flat.k"))[27].qs_offset,
            27 * 32 * blocks);
  // Zero layers is a valid request with an empty result, not an error.
  EXPECT_TRUE(ok(Tq1sMetalKvCacheBuffers::allocate_layered_k8(0, 4, 128, 1, 16, "t.none")).empty());
  // head_dim 96 is a multiple of 32: accepted.
  ok(Tq1sMetalKvCacheBuffers::allocate(1, 96, 1, 4, "t.96"));

  // Each entry overflows at a different step. 2^40 heads times 2^40 lanes exceeds 64 bits as a
  // block count. 2^58 heads of two blocks give 2^59 blocks, which still fits, but 32 bytes each
  // make 2^64; for values the same happens with 2^60 blocks of 16 bytes.
  const std::uint64_t big = std::uint64_t{1} << 40;
  const std::pair<Result<Tq1sMetalKvCacheBuffers>, std::string> failures[] = {
      {Tq1sMetalKvCacheBuffers::allocate_k8(2, 48, 1, 4, "t"),
       "K8 KV cache requires head_dim to be a non-zero multiple of 32, got 48"},
      {Tq1sMetalKvCacheBuffers::allocate(2, 0, 1, 4, "t"),
       "TQ4 KV cache requires head_dim to be a non-zero multiple of 32, got 0"},
      {Tq1sMetalKvCacheBuffers::allocate_k8(big, 64, big, 4, "t"), "K8 KV cache block count overflow"},
      {Tq1sMetalKvCacheBuffers::allocate_k8(std::uint64_t{1} << 58, 64, 1, 1, "t"), "K8 KV cache qs bytes overflow"},
      {Tq1sMetalKvCacheBuffers::allocate(std::uint64_t{1} << 59, 64, 1, 1, "t"), "TQ4 KV cache qs bytes overflow"},
  };
  for (const auto& [result, message] : failures) {
    ASSERT_FALSE(result.has_value()) << message;
    EXPECT_EQ(result.error().what(), message);
  }
  // One layer takes 2^30 blocks of 32 bytes, or 2^35 bytes, which fits. Multiplying by 2^30 layers
  // gives 2^65, so it is the total for the flat parent that must be checked.
  const auto flat = Tq1sMetalKvCacheBuffers::allocate_layered_k8(std::uint64_t{1} << 30, 1, 32, 1, std::uint64_t{1} << 30, "t");
  ASSERT_FALSE(flat.has_value());
  EXPECT_EQ(flat.error().what(), "K8 KV cache flat qs total overflow");
}

TEST_F(KvCacheTest, SizeValidation) {
  const auto k = ok(Tq1sMetalKvCacheBuffers::allocate_k8(2, 64, 1, 10, "t.validate"));
  ok(validate_k8_kv_cache_sizes(k, 2, 64, 1, 10, "K"));
  // These copies change only the description of the slice and keep the same buffers, so they test
  // the checks on offsets and lengths without another allocation. Offset 32 plus 1280 bytes ends
  // at 1312, past the parent's 1280.
  auto shifted = k;
  shifted.qs_offset = 32;
  auto short_scales = k;
  short_scales.scales_bytes = 156;
  // 11 slots need 11 * 2 * 2 = 44 blocks, or 1408 code bytes. Their scales would be too small as
  // well, at 176 bytes against 160, so this case also fixes that codes are reported first. The
  // short scale slice is one block less than needed while its codes fit.
  const std::pair<Result<void>, std::string> failures[] = {
      {validate_k8_kv_cache_sizes(k, 2, 64, 1, 11, "K"), "K qs slice too small: expected 1408 bytes, got 1280"},
      {validate_tq4_kv_cache_sizes(k, 2, 64, 1, 41, "V"), "V qs slice too small: expected 2624 bytes, got 1280"},
      {validate_k8_kv_cache_sizes(short_scales, 2, 64, 1, 10, "K"), "K scales slice too small: expected 160 bytes, got 156"},
      {validate_k8_kv_cache_sizes(shifted, 2, 64, 1, 10, "K"),
       "K qs slice overruns parent buffer: offset=32 len=1280 parent=1280"},
      {validate_k8_kv_cache_sizes(k, ~0ull, 64, 2, 10, "K"), "K block count overflow"},
      {validate_k8_kv_cache_sizes(k, std::uint64_t{1} << 58, 64, 1, 1, "K"), "K qs bytes overflow"},
  };
  for (const auto& [result, message] : failures) {
    ASSERT_FALSE(result.has_value()) << message;
    EXPECT_EQ(result.error().what(), message);
  }
}

// ---------------------------------------------------------------- stores

enum class Store { kPlain, kFusedNorm, kKeyOnly };

// `key_rows` holds the keys before normalisation. For the two normalising stores the caller has to
// apply `normalised_keys` before comparing.
struct StoreRun {
  HostCache keys, values;
  std::vector<float> key_rows, value_rows, weight;
};

constexpr float kEps = 1e-6f;

// One store into layer 1 of three flat layers (layers 0 and 2 must stay untouched).
StoreRun run_store(Store kind, const Window& w, std::uint32_t seed) {
  StoreRun out;
  // The rows before `input_offset` are generated too, so a store that ignores the offset reads
  // valid but different data and fails the comparison.
  const std::uint64_t rows = w.input_offset + w.tokens;
  out.key_rows = store_rows(rows, seed);
  out.value_rows = store_rows(rows, seed + 1);
  std::mt19937 rng(seed + 2);
  std::uniform_real_distribution<float> uni(0.5f, 1.5f);
  for (std::uint64_t d = 0; d < kHeadDim; ++d) out.weight.push_back(uni(rng));
  // A middle layer of a flat parent has a non-zero byte offset and a neighbour on both sides, so a
  // store that drops the offset or runs past its slice hits a layer that is checked.
  const auto keys = ok(Tq1sMetalKvCacheBuffers::allocate_layered_k8(3, kHeads, kHeadDim, w.lane_count, w.capacity, "t.store.k"));
  const auto values = ok(Tq1sMetalKvCacheBuffers::allocate_layered_tq4(3, kHeads, kHeadDim, w.lane_count, w.capacity, "t.store.v"));
  // Just the target layer is poisoned. The neighbours keep the zero bytes they were allocated
  // with, which is what the check after the recording compares them to.
  poison(keys[1]);
  poison(values[1]);
  const auto key_in = buffer_of(out.key_rows), value_in = buffer_of(out.value_rows), weight = buffer_of(out.weight);
  record([&](Tq1sCommandBufferRecording& r) -> Result<void> {
    switch (kind) {
      case Store::kPlain:
        return encode_quantize_and_store_k_tq8_v_tq4(r, key_in, value_in, keys[1], values[1], w.lane_idx, w.lane_count,
                                                     w.cache_offset, w.input_offset, w.tokens, w.capacity, kHeads,
                                                     kWidth, kHeadDim);
      case Store::kFusedNorm:
        return encode_k_norm_then_quantize_and_store_k_tq8_v_tq4(r, key_in, weight, value_in, keys[1], values[1],
                                                                 w.lane_idx, w.lane_count, kEps, w.cache_offset,
                                                                 w.input_offset, w.tokens, w.capacity, kHeads, kWidth,
                                                                 kHeadDim);
      // Argument order differs between the two normalising stores: here `kEps` follows the input
      // offset, while the fused store takes it right after `lane_count`. A swap would still
      // compile, because the numbers convert implicitly.
      case Store::kKeyOnly:
        return encode_k_norm_then_quantize_and_store_k_only_tq8(r, key_in, weight, keys[1], w.lane_idx, w.lane_count,
                                                                w.cache_offset, w.input_offset, kEps, w.tokens,
                                                                w.capacity, kHeads, kWidth, kHeadDim);
    }
    return {};
  });
  // For layers 0 and 2 the key codes and the value scales are compared with zeros.
  const std::vector<std::uint8_t> zero_codes(keys[0].qs_bytes, 0), zero_scales(values[0].scales_bytes, 0);
  for (int layer : {0, 2}) {
    EXPECT_EQ(bytes_of(keys[layer].qs, keys[layer].qs_offset, keys[layer].qs_bytes), zero_codes) << layer;
    EXPECT_EQ(bytes_of(values[layer].scales, values[layer].scales_offset, values[layer].scales_bytes), zero_scales)
        << layer;
  }
  out.keys = read_cache(keys[1]);
  out.values = read_cache(values[1]);
  return out;
}

// Both builds go through the three stores with the same seed, so they see identical inputs. The
// build must be chosen before `run_store` records; the fixture resets it after the test.
TEST_F(KvCacheTest, StoresFollowTheRuleAndRoundTrip) {
  const Window w;
  for (bool fast : {false, true}) {
    f::set_fast_metal_flavours(fast, fast);
    for (Store kind : {Store::kPlain, Store::kFusedNorm, Store::kKeyOnly}) {
      const std::string what = std::string(kind == Store::kPlain ? "plain" : kind == Store::kFusedNorm ? "k-norm" : "k-only") +
                               (fast ? " fast" : " det");
      const StoreRun run = run_store(kind, w, 17);
      // The plain store quantises the rows as given, whereas the other two normalise them first,
      // so the reference input has to follow the kind.
      const std::vector<float> keys = kind == Store::kPlain ? run.key_rows : normalised_keys(run.key_rows, run.weight, kEps);
      expect_tensor(run.keys, keys, w, true, !fast, what);
      // The key-only store receives no value cache, so the poisoned codes from `run_store` must
      // still be there in full.
      if (kind == Store::kKeyOnly) {
        for (std::uint8_t byte : run.values.codes) ASSERT_EQ(byte, kPoison) << what << ": the value cache was written";
      } else {
        expect_tensor(run.values, run.value_rows, w, false, !fast, what);
      }
    }
  }
}

// The defaults describe a valid store of 2 tokens into 4 slots of a single lane. Each refusal case
// overrides a few fields by name, which keeps the reason for the refusal visible.
struct Args {
  std::uint64_t lane_idx = 0, lane_count = 1, cache_offset = 0, input_offset = 0, tokens = 2, capacity = 4,
                heads = kHeads, width = kWidth, head_dim = kHeadDim;
};

TEST_F(KvCacheTest, StoreChecksRefuseBeforeEncoding) {
  const auto k = ok(Tq1sMetalKvCacheBuffers::allocate_k8(kHeads, kHeadDim, 1, 4, "t.checks.k"));
  const auto v = ok(Tq1sMetalKvCacheBuffers::allocate(kHeads, kHeadDim, 1, 4, "t.checks.v"));
  // One slot short: 3 * 2 * 2 blocks of 32 bytes are 384, where capacity 4 needs 512.
  const auto k3 = ok(Tq1sMetalKvCacheBuffers::allocate_k8(kHeads, kHeadDim, 1, 3, "t.checks.k3"));
  // Four rows of 128 floats, 2048 bytes. An input offset of 3 with 2 tokens needs (3 + 2) * 128 *
  // 4 = 2560 and must be refused.
  const auto in = buffer_of(std::vector<float>(4 * kWidth, 1.0f)), weight = buffer_of(std::vector<float>(kHeadDim, 1.0f));
  const auto short_weight = buffer_of(std::vector<float>(kHeadDim - 1, 1.0f));
  // Returns the work to be run later, so `a` and the optional cache pointer are captured by value.
  // The caches and the input are captured by reference and have to outlive the table of cases,
  // which they do as locals of this test.
  auto plain = [&](Args a, const Tq1sMetalKvCacheBuffers* key_cache = nullptr) {
    return [=, &k, &v, &in](Tq1sCommandBufferRecording& r) {
      return encode_quantize_and_store_k_tq8_v_tq4(r, in, in, key_cache ? *key_cache : k, v, a.lane_idx,
                                                   a.lane_count, a.cache_offset, a.input_offset, a.tokens, a.capacity,
                                                   a.heads, a.width, a.head_dim);
    };
  };
  auto fused = [&](Args a, const MetalBufferHandle& w) {
    return [=, &k, &v, &in](Tq1sCommandBufferRecording& r) {
      return encode_k_norm_then_quantize_and_store_k_tq8_v_tq4(r, in, w, in, k, v, a.lane_idx, a.lane_count, kEps,
                                                               a.cache_offset, a.input_offset, a.tokens, a.capacity,
                                                               a.heads, a.width, a.head_dim);
    };
  };
  auto key_only = [&](Args a) {
    return [=, &k, &in, &weight](Tq1sCommandBufferRecording& r) {
      return encode_k_norm_then_quantize_and_store_k_only_tq8(r, in, weight, k, a.lane_idx, a.lane_count,
                                                              a.cache_offset, a.input_offset, kEps, a.tokens,
                                                              a.capacity, a.heads, a.width, a.head_dim);
    };
  };
  // The limits are approached from the failing side: cache offset 3 plus 2 tokens ends at 5, one
  // past the capacity. The offsets of 2^64 - 1 would wrap to small, valid-looking numbers if the
  // sums were not checked. For head_dim 288 the width is set to 2 * 288, so the head size is the
  // thing at fault.
  const std::pair<std::function<Result<void>(Tq1sCommandBufferRecording&)>, std::string> cases[] = {
      {plain({.head_dim = 48}), "K8V4 KV cache write requires head_dim to be a non-zero multiple of 32, got 48"},
      {plain({.lane_idx = 1}), "K8V4 KV cache write lane_idx 1 out of range for lane_count 1"},
      {plain({.cache_offset = 3}), "K8V4 KV cache write end 5 exceeds lane capacity 4"},
      {plain({.cache_offset = ~0ull}), "K8V4 KV cache write length overflow"},
      {plain({.width = 96}), "K8V4 KV cache write kv_hidden_size 96 must equal num_kv_heads * head_dim"},
      {plain({.heads = ~0ull}), "K8V4 KV cache write kv_hidden_size overflow"},
      {plain({.input_offset = 3}), "K8V4 KV cache write key input buffer too small: need bytes [0..2560), got len 2048"},
      {plain({.input_offset = ~0ull}), "K8V4 KV cache write input size overflow"},
      {plain({}, &k3), "K8V4 KV cache write key cache qs slice too small: expected 512 bytes, got 384"},
      {plain({.capacity = 5}), "K8V4 KV cache write key cache qs slice too small: expected 640 bytes, got 512"},
      {fused({.width = 576, .head_dim = 288}, weight),
       "fused K-norm + KV store requires head_dim in (0, 256] and a multiple of 32, got 288"},
      {fused({.lane_count = 0}, weight), "fused K-norm + KV store lane_idx 0 out of range for lane_count 0"},
      {fused({}, short_weight), "fused K-norm + KV store k_norm weight buffer too small: need bytes [0..256), got len 252"},
      {fused({.tokens = 5}, weight), "fused K-norm + KV store end 5 exceeds lane capacity 4"},
      {key_only({.head_dim = 0}), "fused K-only norm + K store requires head_dim in (0, 256] and a multiple of 32, got 0"},
      {key_only({.width = 64}), "fused K-only norm + K store kv_hidden_size 64 must equal num_kv_heads * head_dim"},
      {key_only({.input_offset = 3}),
       "fused K-only norm + K store key input buffer too small: need bytes [0..2560), got len 2048"},
  };
  for (const auto& [work, message] : cases) expect_encodes_nothing(work, message);

  // Accepted at the edges: no tokens (nothing encoded), a window ending at the capacity, head_dim 96
  // for the plain store and 160 for the fused one.
  for (Args a : {Args{.tokens = 0, .head_dim = 48}, Args{.cache_offset = 2}})
    ok(the_runtime().with_command_recording("t", "t", plain(a)));
  // One head of 96 is 3 blocks, and 2 tokens fill a capacity of 2 exactly. The shared input serves
  // again, as 2 * 96 floats are fewer than its 512.
  const auto k96 = ok(Tq1sMetalKvCacheBuffers::allocate_k8(1, 96, 1, 2, "t.96k"));
  const auto v96 = ok(Tq1sMetalKvCacheBuffers::allocate(1, 96, 1, 2, "t.96v"));
  record([&](auto& r) { return encode_quantize_and_store_k_tq8_v_tq4(r, in, in, k96, v96, 0, 1, 0, 0, 2, 2, 1, 96, 96); });
  // 160 is 5 blocks per head and lies below the fused store's limit of 256. The weight needs one
  // element per head dimension, so it gets its own buffer of 160.
  const auto k160 = ok(Tq1sMetalKvCacheBuffers::allocate_k8(1, 160, 1, 2, "t.160k"));
  const auto v160 = ok(Tq1sMetalKvCacheBuffers::allocate(1, 160, 1, 2, "t.160v"));
  const auto w160 = buffer_of(std::vector<float>(160, 1.0f));
  record([&](auto& r) {
    return encode_k_norm_then_quantize_and_store_k_tq8_v_tq4(r, in, w160, in, k160, v160, 0, 1, kEps, 0, 0, 2, 2, 1,
                                                             160, 160);
  });
}

// ---------------------------------------------------------------- K|V -> cache projection

struct Projection {
  std::uint64_t tokens, in_dim;
  ref::Quantized kw, vw, act;
};

// The operands are made on the host by the reference code. `in_dim` must be a multiple of 32, as
// rows are split into blocks of 32.
Projection make_projection(std::uint64_t tokens, std::uint64_t in_dim, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  auto weight = [&] {
    std::vector<float> values(kWidth * in_dim);
    for (float& e : values) e = normal(rng);
    ref::HostWeight h = ref::quantize_weight(tq::TurboQuantWeightFormat::Tq6_1s, values, kWidth,
                                             static_cast<std::uint32_t>(in_dim / 32));
    return ref::Quantized{h.scales, h.qs};
  };
  // Braced initialisers are evaluated from left to right, so the key weight is drawn from the
  // generator first and the value weight second. The two differ, and a projection that mixed them
  // up would give wrong results.
  Projection p{tokens, in_dim, weight(), weight(), {}};
  std::vector<float> x(tokens * in_dim);
  std::normal_distribution<float> act(0.0f, 1.0f);
  for (float& e : x) e = act(rng);
  p.act = ref::ref_quantize_rows(x, tokens, in_dim);
  return p;
}

// The keys are kept before normalisation as well as in the cache, so a difference can be traced to
// the projection or to the store.
struct ProjectionOut {
  std::vector<float> keys;
  HostCache key_cache, value_cache;
};

// fused: the K|V -> cache projection, then the key-only store; otherwise the paired QA projection,
// then the fused key-norm store.
ProjectionOut run_projection(const Projection& p, const Window& w, bool fused) {
  const Tq1sQaWeight kw{buffer_of(p.kw.scales), buffer_of(p.kw.codes)}, vw{buffer_of(p.vw.scales), buffer_of(p.vw.codes)};
  const Tq1sQuantizedActivationBuffers act{buffer_of(p.act.scales), buffer_of(p.act.codes)};
  const rt::Tq1sProjectionLayout layout{p.tokens, p.in_dim, 0, kWidth, p.in_dim / 32, 24};
  // Filled with NaN so that an element the projection fails to write does not pass as a plausible
  // zero. The fused path leaves `v_out` unused, since its values go straight into the cache.
  const auto k_out = buffer_of(std::vector<float>(p.tokens * kWidth, std::nanf(""))),
             v_out = buffer_of(std::vector<float>(p.tokens * kWidth, std::nanf("")));
  const auto weight = buffer_of(std::vector<float>(kHeadDim, 1.25f));
  const auto keys = ok(Tq1sMetalKvCacheBuffers::allocate_k8(kHeads, kHeadDim, w.lane_count, w.capacity, "t.kv.k"));
  const auto values = ok(Tq1sMetalKvCacheBuffers::allocate(kHeads, kHeadDim, w.lane_count, w.capacity, "t.kv.v"));
  // Both paths start from the same poison, so comparing whole tensors afterwards also compares the
  // slots outside the window.
  poison(keys);
  poison(values);
  record([&](Tq1sCommandBufferRecording& r) -> Result<void> {
    if (fused) {
      // This step writes f32 keys to `k_out` and quantised values to the cache. The key-only store
      // after it reads `k_out` in the same recording, so the two calls cannot be swapped.
      ZOV_TRY(encode_project_hidden_prerot_qa_mul_mm2_kf32_v_to_quantized_cache_dispatch(
          r, kw, vw, act, layout, k_out, values, w.lane_idx, w.lane_count, w.cache_offset, 0, p.tokens, w.capacity,
          kHeads, kHeadDim));
      return encode_k_norm_then_quantize_and_store_k_only_tq8(r, k_out, weight, keys, w.lane_idx, w.lane_count,
                                                              w.cache_offset, 0, kEps, p.tokens, w.capacity, kHeads,
                                                              kWidth, kHeadDim);
    }
    // The comparison path writes both outputs as f32 first; the fused store then normalises the
    // keys and quantises both sides.
    ZOV_TRY(encode_project_hidden_prerot_qa_mul_mm2_dispatch(r, kw, vw, act, layout, k_out, v_out));
    return encode_k_norm_then_quantize_and_store_k_tq8_v_tq4(r, k_out, weight, v_out, keys, values, w.lane_idx,
                                                             w.lane_count, kEps, w.cache_offset, 0, p.tokens,
                                                             w.capacity, kHeads, kWidth, kHeadDim);
  });
  // The buffers are read after `record` has finished its recording, as their contents are not
  // ready while the work is still being encoded.
  return {ok(k_out.read_f32_vec(0, p.tokens * kWidth)), read_cache(keys), read_cache(values)};
}

TEST_F(KvCacheTest, ProjectionToCacheEqualsQaProjectionThenStore) {
  // 37 tokens: a full and a partial tile of 32; 9 tokens: one partial tile.
  for (std::uint64_t tokens : {37u, 9u}) {
    // The window ends exactly at the capacity: 37 tokens take slots 11 to 47 and 9 tokens take 39
    // to 47. A partial tile handled as a full one would write beyond the lane.
    const Window w{.lane_idx = 1, .lane_count = 2, .capacity = 48, .cache_offset = 48 - tokens, .input_offset = 0,
                   .tokens = tokens};
    const Projection p = make_projection(tokens, 96, static_cast<std::uint32_t>(tokens));
    const ProjectionOut fused = run_projection(p, w, true), unfused = run_projection(p, w, false);
    const std::string what = std::to_string(tokens) + " tokens";
    // Compared as bytes, so that even the sign of a zero has to agree. The cache comparisons that
    // follow include the poison outside the window.
    ASSERT_EQ(std::memcmp(fused.keys.data(), unfused.keys.data(), fused.keys.size() * 4), 0) << what;
    EXPECT_EQ(fused.key_cache.scales, unfused.key_cache.scales) << what;
    EXPECT_EQ(fused.key_cache.codes, unfused.key_cache.codes) << what;
    EXPECT_EQ(fused.value_cache.scales, unfused.value_cache.scales) << what;
    EXPECT_EQ(fused.value_cache.codes, unfused.value_cache.codes) << what;
    // The QA projection's values themselves (f64 dot products of the decoded operands), through the cache.
    std::vector<float> values(tokens * kWidth);
    const std::uint64_t n = p.in_dim / 32;
    for (std::uint64_t t = 0; t < tokens; ++t)
      for (std::uint64_t row = 0; row < kWidth; ++row) {
        // Each value is the sum of 3 * 32 = 96 products of decoded weight and activation, taken in
        // f64. This checks the result itself; the comparison above just shows that two GPU paths
        // agree.
        double sum = 0;
        for (std::uint64_t b = 0; b < n; ++b)
          for (std::uint64_t j = 0; j < 32; ++j) sum += ref::decode_value(p.vw, n, row, b, j) * ref::decode_value(p.act, n, t, b, j);
        values[t * kWidth + row] = static_cast<float>(sum);
      }
    for (std::uint64_t t = 0; t < tokens; ++t)
      for (std::uint64_t h = 0; h < kHeads; ++h)
        for (std::uint64_t i = 0; i < kHeadDim / 32; ++i) {
          const std::uint64_t b = w.block(w.cache_offset + t, h, i);
          const std::array<double, 32> got = decode_rotated(&fused.value_cache.scales[2 * b], &fused.value_cache.codes[16 * b], false);
          // Values are quantised in the rotated domain of their own block: compare there.
          const std::vector<double> want = ref::rotate_f64(&values[t * kWidth + h * kHeadDim + 32 * i], false);
          // The maximum is taken over the whole block although each half has its own scale, which
          // makes the bound a little wider for the smaller half. 0.34 is just above half the
          // widest centroid gap, so the allowance is about 0.124 * m for coding plus 0.02 * m for
          // projection and scale rounding.
          double m = 0;
          for (double e : want) m = std::max(m, std::fabs(e));
          for (int j = 0; j < 32; ++j) ASSERT_NEAR(got[j], want[j], 0.34 * m / kTq4Largest + 0.02 * m) << what;
        }
  }
}

TEST_F(KvCacheTest, ProjectionToCacheChecks) {
  const Projection p = make_projection(4, 64, 3);
  const Tq1sQaWeight kw{buffer_of(p.kw.scales), buffer_of(p.kw.codes)};
  const Tq1sQuantizedActivationBuffers act{buffer_of(p.act.scales), buffer_of(p.act.codes)};
  const auto k_out = buffer_of(std::vector<float>(4 * kWidth));
  const auto v = ok(Tq1sMetalKvCacheBuffers::allocate(kHeads, kHeadDim, 1, 8, "t.proj.v"));
  const auto v96 = ok(Tq1sMetalKvCacheBuffers::allocate(1, 96, 1, 8, "t.proj.v96"));
  const rt::Tq1sProjectionLayout layout{4, 64, 0, kWidth, 2, 24};
  // `cache` stays null for the cases that use the ordinary cache `v`; the loop below fills that
  // in.
  struct Case {
    rt::Tq1sProjectionLayout layout;
    Args a;
    std::string message;
    const Tq1sMetalKvCacheBuffers* cache = nullptr;
  };
  // Some entries break a later rule too: with `.heads = 1` the token count is still 2 against 4
  // batch rows, yet the head message is expected. The table thus fixes the order of the checks. A
  // 1 in the third layout field moves the weight on by one row, needing (1 + 128) * 2 * 4 = 1032
  // bytes where 1024 exist.
  const Case cases[] = {
      {{0, 64, 0, kWidth, 2, 24}, {}, "qa mul_mm2 K|V→cache projection layout requires batch_rows > 0"},
      {{4, 48, 0, kWidth, 2, 24}, {}, "qa mul_mm2 V→cache: in_dim 48 not multiple of 32"},
      {{4, 64, 0, 96, 2, 24}, {.heads = 1, .head_dim = 96}, "qa mul_mm2 V→cache: out_rows 96 not multiple of NR0_MUL_MM=64"},
      {{4, 64, 0, 192, 2, 24}, {.heads = 2, .head_dim = 96},
       "qa mul_mm2 V→cache: head_dim must be a multiple of 64 (so a 64-row tile fits inside one head), got 96", &v96},
      {layout, {.heads = 1}, "qa mul_mm2 V→cache: out_rows 128 must equal num_kv_heads*head_dim (1*64)"},
      {layout, {.tokens = 3}, "qa mul_mm2 V→cache: batch_rows 4 must equal token_count 3"},
      {layout, {.input_offset = 2, .tokens = 4}, "qa mul_mm2 V→cache: input_token_offset 2 must be 0 (batch row t is token t)"},
      {layout, {.lane_idx = 1, .tokens = 4}, "qa mul_mm2 V→cache lane_idx 1 out of range for lane_count 1"},
      {layout, {.cache_offset = 5, .tokens = 4, .capacity = 8}, "qa mul_mm2 V→cache end 9 exceeds lane capacity 8"},
      {layout, {.tokens = 4, .capacity = 9}, "qa mul_mm2 V→cache value cache qs slice too small: expected 576 bytes, got 512"},
      {{4, 64, 1, kWidth, 2, 24}, {.tokens = 4, .capacity = 8},
       "qa mul_mm2 V→cache key weight scales buffer too small: need bytes [0..1032), got len 1024"},
      {{8, 64, 0, kWidth, 2, 24}, {.tokens = 8, .capacity = 8},
       "qa mul_mm2 V→cache k_out buffer too small: need bytes [0..4096), got len 2048"},
  };
  for (const Case& c : cases)
    expect_encodes_nothing(
        [&](Tq1sCommandBufferRecording& r) {
          // One weight stands in for keys and values, which is enough because the work is refused
          // before anything is multiplied.
          return encode_project_hidden_prerot_qa_mul_mm2_kf32_v_to_quantized_cache_dispatch(
              r, kw, kw, act, c.layout, k_out, c.cache ? *c.cache : v, c.a.lane_idx, c.a.lane_count, c.a.cache_offset,
              c.a.input_offset, c.a.tokens, c.a.capacity, c.a.heads, c.a.head_dim);
        },
        c.message);
}

// ---------------------------------------------------------------- expansions

struct Expanded {
  // The f16 outputs are kept as bit patterns and converted during comparison. The rotation tables
  // are kept too, because the test computes the expected keys from them.
  std::vector<float> keys, keys_raw, values;
  std::vector<std::uint16_t> keys_f16, values_f16;
  HostCache key_cache, value_cache;
  std::vector<float> cos, sin;
};

// Seven rows cover the five input kinds, and the capacity of 9 used below leaves two slots per
// lane unused, so key length and capacity cannot be confused unnoticed.
constexpr std::uint64_t kKeyLen = 7;

// The list is positional and must follow the field order of the struct. Key length, heads, head
// size, lane and capacity have to agree with the layout passed next to it, or the expansion is
// refused.
metal::Tq1sRopedCacheSequenceAttentionParams attention_record(const Window& w, std::uint32_t skip_k_rope) {
  return {4, kHeads, kHeadDim, 1, kKeyLen, kKeyLen, 0, static_cast<std::uint32_t>(w.lane_idx),
          static_cast<std::uint32_t>(w.lane_count), static_cast<std::uint32_t>(w.capacity), 0, 0, skip_k_rope, 0.125f};
}

// Keys and values stored into slots 0 .. kKeyLen - 1 of lane 1, then expanded four ways.
Expanded run_expansions(std::uint32_t seed) {
  const Window w{.lane_idx = 1, .lane_count = 2, .capacity = 9, .cache_offset = 0, .input_offset = 0, .tokens = kKeyLen};
  const auto keys = ok(Tq1sMetalKvCacheBuffers::allocate_k8(kHeads, kHeadDim, w.lane_count, w.capacity, "t.x.k"));
  const auto values = ok(Tq1sMetalKvCacheBuffers::allocate(kHeads, kHeadDim, w.lane_count, w.capacity, "t.x.v"));
  // Scaled so that every expanded value fits f16.
  auto rows = [](std::vector<float> x) {
    // The largest inputs are noise of deviation 3e4; divided by 64 that is about 470, well under
    // the fp16 maximum of 65504 even after rotation.
    for (float& v : x) v /= 64.0f;
    return x;
  };
  const auto key_in = buffer_of(rows(store_rows(kKeyLen, seed))), value_in = buffer_of(rows(store_rows(kKeyLen, seed + 1)));
  Expanded e;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> angle(-3.0f, 3.0f);
  for (std::uint64_t k = 0; k < kKeyLen; ++k)
    for (std::uint64_t t = 0; t < kHeadDim; ++t) {
      // An angle is drawn for the first 32 elements only; the second 32 copy the cosine and sine
      // from 32 places back. Elements t and t + 32 thus share one angle and form a rotation pair.
      // Element 40 of a key copies element 8, which is already in the vector because it is filled
      // in order.
      const float a = t < kHeadDim / 2 ? angle(rng) : 0.0f;
      e.cos.push_back(t < kHeadDim / 2 ? std::cos(a) : e.cos[k * kHeadDim + t - kHeadDim / 2]);
      e.sin.push_back(t < kHeadDim / 2 ? std::sin(a) : e.sin[k * kHeadDim + t - kHeadDim / 2]);
    }
  const auto cos = buffer_of(e.cos), sin = buffer_of(e.sin);
  // Two records that differ in `skip_k_rope` alone: 0 asks for rotated keys, 1 for the plain
  // decoded ones.
  const auto roped = buffer_of(std::vector{attention_record(w, 0)}), raw = buffer_of(std::vector{attention_record(w, 1)});
  const rt::Tq1sSequenceAttentionLayout layout{1, kKeyLen, 4, kHeads, kHeadDim};
  const std::uint64_t n = kKeyLen * kWidth;
  std::vector<MetalBufferHandle> outs;
  record([&](Tq1sCommandBufferRecording& r) -> Result<void> {
    // The store comes first in the same recording, and the five expansions read the cache it has
    // just written.
    ZOV_TRY(encode_quantize_and_store_k_tq8_v_tq4(r, key_in, value_in, keys, values, w.lane_idx, w.lane_count, 0, 0,
                                                  kKeyLen, w.capacity, kHeads, kWidth, kHeadDim));
    const auto k32 = ZOV_TRY(encode_precompute_roped_k8_cache_keys(r, keys, cos, sin, layout, 2, w.capacity, roped));
    const auto k_raw = ZOV_TRY(encode_precompute_roped_k8_cache_keys(r, keys, cos, sin, layout, 2, w.capacity, raw));
    const auto k16 = ZOV_TRY(encode_precompute_roped_k8_cache_keys_f16(r, keys, cos, sin, layout, 2, w.capacity, roped));
    const auto v32 = ZOV_TRY(encode_precompute_tq4_cache_values(r, values, layout, 2, w.capacity, roped));
    const auto v16 = ZOV_TRY(encode_precompute_tq4_cache_values_f16(r, values, layout, 2, w.capacity, roped));
    outs = {k32, k_raw, k16, v32, v16};  // read after completion; held, so never handed out again
    return {};
  });
  // The indexes follow the order in which the list inside the recording was filled.
  e.keys = ok(outs[0].read_f32_vec(0, n));
  e.keys_raw = ok(outs[1].read_f32_vec(0, n));
  e.keys_f16 = ok(outs[2].read_bf16_vec(0, n));  // raw 16-bit patterns
  e.values = ok(outs[3].read_f32_vec(0, n));
  e.values_f16 = ok(outs[4].read_bf16_vec(0, n));
  e.key_cache = read_cache(keys);
  e.value_cache = read_cache(values);
  return e;
}

TEST_F(KvCacheTest, ExpansionsDecodeTheCache) {
  for (bool fast : {false, true}) {
    f::set_fast_metal_flavours(fast, fast);
    const Expanded e = run_expansions(31);
    const Window w{.lane_idx = 1, .lane_count = 2, .capacity = 9};
    for (std::uint64_t k = 0; k < kKeyLen; ++k)
      for (std::uint64_t h = 0; h < kHeads; ++h) {
        // Host decoding of the same cache bytes: both blocks of a head are decoded and rotated
        // back in f64. Starting from stored bytes leaves quantisation error out of the comparison,
        // so the tolerances can be tight.
        double key[kHeadDim], value[kHeadDim];
        for (std::uint64_t i = 0; i < kHeadDim / 32; ++i) {
          const std::uint64_t b = w.block(k, h, i);
          for (bool is_key : {true, false}) {
            const HostCache& c = is_key ? e.key_cache : e.value_cache;
            const auto rotated = decode_rotated(&c.scales[2 * b], &c.codes[(is_key ? 32 : 16) * b], is_key);
            float r32[32];
            for (int j = 0; j < 32; ++j) r32[j] = static_cast<float>(rotated[j]);
            const auto back = ref::rotate_f64(r32, true);
            std::copy(back.begin(), back.end(), (is_key ? key : value) + 32 * i);
          }
        }
        // f32 rounding of the inverse rotation, relative to the largest value of the head.
        double key_max = 0, value_max = 0;
        for (std::uint64_t t = 0; t < kHeadDim; ++t) {
          key_max = std::max(key_max, std::fabs(key[t]));
          value_max = std::max(value_max, std::fabs(value[t]));
        }
        for (std::uint64_t t = 0; t < kHeadDim; ++t) {
          const std::uint64_t at = (k * kHeads + h) * kHeadDim + t, half = kHeadDim / 2;
          // The second half enters the first with a minus sign: element 0 becomes key[0] * cos -
          // key[32] * sin, and element 32 becomes key[32] * cos + key[0] * sin.
          const double rotated = t < half ? -key[t + half] : key[t - half];
          const double roped = key[t] * e.cos[k * kHeadDim + t] + rotated * e.sin[k * kHeadDim + t];
          // Errors of the inverse rotation grow with the largest value of the head, not with the
          // single element. A maximum of 1000 allows about 0.004, and the constant part covers
          // heads of zeros.
          const double scale = 1e-6 * (1 + 4 * key_max);
          const std::string what = std::string(fast ? "fast" : "det") + " element " + std::to_string(at);
          ASSERT_NEAR(e.keys[at], roped, scale) << what;
          ASSERT_NEAR(e.keys_raw[at], key[t], scale) << what;
          // The fp16 results get an extra 1/1024 of the value, one step of a 10-bit mantissa, on
          // top of the f32 allowance.
          ASSERT_NEAR(f16_bits_to_f32(e.keys_f16[at]), roped, scale + std::fabs(roped) / 1024) << what;
          ASSERT_NEAR(e.values[at], value[t], 1e-6 * (1 + 4 * value_max)) << what;
          ASSERT_NEAR(f16_bits_to_f32(e.values_f16[at]), value[t], 1e-6 * (1 + 4 * value_max) + std::fabs(value[t]) / 1024)
              << what;
        }
      }
  }
}

TEST_F(KvCacheTest, ExpansionChecks) {
  const Window w{.lane_idx = 1, .lane_count = 2, .capacity = 9};
  const auto keys = ok(Tq1sMetalKvCacheBuffers::allocate_k8(kHeads, kHeadDim, 2, 9, "t.xc.k"));
  // One slot per lane fewer than the capacity of 9 passed at the end: 2 * 8 * 4 blocks of 16 bytes
  // are 1024, where 1152 are needed.
  const auto values = ok(Tq1sMetalKvCacheBuffers::allocate(kHeads, kHeadDim, 2, 8, "t.xc.v"));
  const auto table = buffer_of(std::vector<float>(kKeyLen * kHeadDim)), short_table = buffer_of(std::vector<float>(8));
  const auto params = buffer_of(std::vector{attention_record(w, 0)});
  // A record that differs from the layout in its key length, 8 against 7. The host can catch this
  // as the message quotes the record's own fields.
  auto other = attention_record(w, 0);
  other.key_len = 8;
  const auto mismatched = buffer_of(std::vector{other});
  const rt::Tq1sSequenceAttentionLayout layout{1, kKeyLen, 4, kHeads, kHeadDim};
  // Buffers are captured by reference and have to outlive the call; capacity and layout are copied
  // because they may be temporaries. The sine table is always the full one, so a short table
  // affects the cosine alone.
  auto keys_with = [&](const MetalBufferHandle& cos, const MetalBufferHandle& p, std::uint64_t capacity,
                       rt::Tq1sSequenceAttentionLayout l) {
    return [&, capacity, l](Tq1sCommandBufferRecording& r) -> Result<void> {
      ZOV_TRY(encode_precompute_roped_k8_cache_keys(r, keys, cos, table, l, 2, capacity, p));
      return {};
    };
  };
  expect_encodes_nothing(keys_with(table, params, 6, layout), "precomputed roped K key_len 7 exceeds lane capacity 6");
  expect_encodes_nothing(keys_with(short_table, params, 9, layout),
                 "precomputed roped K cos buffer too small: need bytes [0..1792), got len 32");
  expect_encodes_nothing(keys_with(table, mismatched, 9, layout),
                 "precomputed roped K params do not match the layout: key_len=8 num_kv_heads=2 head_dim=64 lane_idx=1 "
                 "lane_count=2 lane_capacity=9");
  expect_encodes_nothing(keys_with(table, params, 9, {1, kKeyLen, 4, kHeads, 160}),
                 "precomputed roped K requires head_dim to be a multiple of 32 and at most 128, got 160");
  expect_encodes_nothing(keys_with(table, params, 9, {1, kKeyLen, 4, ~0ull, kHeadDim}),
                 "precomputed roped K scratch elements overflow");
  expect_encodes_nothing(
      [&](Tq1sCommandBufferRecording& r) -> Result<void> {
        ZOV_TRY(encode_precompute_tq4_cache_values_f16(r, values, layout, 2, 9, params));
        return {};
      },
      "precomputed f16 canonical V cache qs slice too small: expected 1152 bytes, got 1024");
}

// ---------------------------------------------------------------- range masks

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

std::vector<float> reference_mask(std::uint64_t query_start, std::uint64_t query_len, std::uint64_t key_len,
                                  const Ranges& ranges) {
  // Everything starts hidden and is opened where a range contains the key and the key is not later
  // than the query. With query start 30, row 2 stands at position 32: under the range 0 to 40,
  // keys 0 to 32 get 0 and 33 to 39 stay at -1e9. Overlapping ranges write the same 0 twice, so
  // their order has no effect.
  std::vector<float> m(query_len * key_len, -1.0e9f);
  for (std::uint64_t r = 0; r < query_len; ++r)
    for (std::uint64_t k = 0; k < key_len; ++k)
      for (const auto& [start, end] : ranges)
        if (start <= k && k < end && k <= query_start + r) m[r * key_len + k] = 0.0f;
  return m;
}

std::vector<float> fill(const Tq1sRangeAttentionMaskPlan& plan, std::uint64_t elems) {
  // The whole buffer is set to NaN first, including what lies beyond the plan's elements. NaN
  // equals nothing, so an element the kernel skips fails the comparison instead of keeping a
  // correct value from an earlier fill.
  ok(plan.mask.write_f32_slice(0, std::vector<float>(plan.mask.length() / 4, std::nanf(""))));
  record([&](Tq1sCommandBufferRecording& r) { return encode_range_attention_mask_plan(r.runtime(), r.encoder(), plan); });
  return ok(plan.mask.read_f32_vec(0, elems));
}

TEST_F(KvCacheTest, RangeMaskPlansFollowTheVisibilityRule) {
  const std::uint64_t key_len = 40;
  // Sized for the largest case, 12 rows of 40 keys, and shared by the smaller ones. This is why
  // `fill` takes the number of elements to read back.
  const auto mask = buffer_of(std::vector<float>(12 * key_len));
  struct Case {
    std::uint64_t query_start, query_end;
    Ranges ranges;
    std::string what;
  };
  const Case cases[] = {
      {30, 40, {{0, 40}}, "one range: the causal mask"},
      {28, 40,
       {{0, 6}, {10, 14}, {12, 20}, {20, 20}, {33, 40}, {5, 7}, {38, 39}, {25, 31}},
       "eight ranges, overlapping, empty and out of order"},
      {0, 8, {{10, 30}}, "rows before every visible slot"},
  };
  for (const Case& c : cases) {
    const auto plan = ok(prepare_range_attention_mask_buffer(mask, c.query_start, c.query_end, c.ranges, key_len));
    const std::uint64_t query_len = c.query_end - c.query_start;
    EXPECT_EQ(plan.mask_elems, query_len * key_len) << c.what;
    EXPECT_EQ(plan.visible_count, c.ranges.size()) << c.what;
    EXPECT_EQ(plan.visible_ranges, c.ranges) << c.what;
    EXPECT_TRUE(plan.mask.same_buffer(mask)) << c.what;
    // The kernel's copy of the ranges holds two 32-bit numbers per range, 8 bytes in all, in the
    // order they were passed in.
    const auto pairs = bytes_of(plan.visible_range_pairs, 0, 8 * c.ranges.size());
    for (std::size_t i = 0; i < c.ranges.size(); ++i) {
      std::uint32_t pair[2];
      std::memcpy(pair, &pairs[8 * i], 8);
      EXPECT_EQ(pair[0], c.ranges[i].first);
      EXPECT_EQ(pair[1], c.ranges[i].second);
    }
    const auto got = fill(plan, query_len * key_len);
    EXPECT_EQ(got, reference_mask(c.query_start, query_len, key_len, c.ranges)) << c.what;
    // Reversed ranges, the same mask.
    const Ranges reversed(c.ranges.rbegin(), c.ranges.rend());
    EXPECT_EQ(fill(ok(prepare_range_attention_mask_buffer(mask, c.query_start, c.query_end, reversed, key_len)),
                   query_len * key_len),
              got)
        << c.what;
    // Rows 4 .. 7 through a sub-range plan with its own destination.
    const auto sub_mask = buffer_of(std::vector<float>(4 * key_len));
    // A sub-range keeps the range buffer and changes the first query, the row count and the
    // destination. Its row 0 is row 4 of the full mask, so it must equal elements 160 to 319. The
    // new query start is absolute, not relative to the plan.
    const auto sub = ok(plan.with_subrange(sub_mask, c.query_start + 4, 4, key_len));
    EXPECT_TRUE(sub.visible_range_pairs.same_buffer(plan.visible_range_pairs));
    EXPECT_EQ(sub.query_start, c.query_start + 4);
    const auto window = fill(sub, 4 * key_len);
    EXPECT_EQ(window, std::vector<float>(got.begin() + 4 * key_len, got.begin() + 8 * key_len)) << c.what;
  }
  // A query end before its start: an empty plan that fills nothing.
  const auto empty = ok(prepare_range_attention_mask_buffer(mask, 9, 3, Ranges{{0, 40}}, key_len));
  EXPECT_EQ(empty.mask_elems, 0u);
  // A marker the kernel could not produce, as it writes 0 or -1e9. If it survives the recording,
  // the empty plan has written nothing here.
  ok(mask.write_f32_slice(0, std::vector<float>{7.0f}));
  record([&](Tq1sCommandBufferRecording& r) { return encode_range_attention_mask_plan(r.runtime(), r.encoder(), empty); });
  EXPECT_EQ(ok(mask.read_f32_vec(0, 1))[0], 7.0f);
}

TEST_F(KvCacheTest, RangeMaskRefusals) {
  const auto mask = buffer_of(std::vector<float>(4 * 40));
  // One byte long. With no query rows zero bytes are needed, so this buffer passes the size check
  // and the 32-bit limits can be reached without a huge allocation.
  const auto none = buffer_of(std::vector<float>{});
  const std::uint64_t u32 = std::uint64_t{1} << 32;
  // The mask holds 640 bytes, and 5 rows of 40 floats need 800. 2^31 rows of 2^31 keys are 2^62
  // elements, which fit in 64 bits, but 4 bytes each make 2^64. Several later entries also have a
  // key length over 32 bits while another message is expected, which fixes the order of the
  // checks.
  const std::pair<Result<Tq1sRangeAttentionMaskPlan>, std::string> cases[] = {
      {prepare_range_attention_mask_buffer(mask, 36, 40, Ranges{}, 40), "range attention mask requires at least one visible range"},
      {prepare_range_attention_mask_buffer(mask, 36, 41, Ranges{{0, 40}}, 40), "range attention mask query end 41 exceeds key length 40"},
      {prepare_range_attention_mask_buffer(mask, 36, 40, Ranges{{0, 41}}, 40), "range attention mask visible range 0..41 outside key length 40"},
      {prepare_range_attention_mask_buffer(mask, 36, 40, Ranges{{0, 40}, {9, 8}}, 40), "range attention mask visible range 9..8 outside key length 40"},
      {prepare_range_attention_mask_buffer(mask, 35, 40, Ranges{{0, 40}}, 40), "range attention mask output too small: have 640 bytes need 800"},
      {prepare_range_attention_mask_buffer(mask, 0, std::uint64_t{1} << 33, Ranges{{0, 1}}, ~0ull), "range attention mask element count overflow"},
      {prepare_range_attention_mask_buffer(mask, 0, std::uint64_t{1} << 31, Ranges{{0, 1}}, std::uint64_t{1} << 31), "range attention mask byte count overflow"},
      {prepare_range_attention_mask_buffer(none, 0, 0, Ranges{{u32, u32 + 1}}, 2 * u32), "visible range start exceeds u32"},
      {prepare_range_attention_mask_buffer(none, 0, 0, Ranges{{0, u32}}, 2 * u32), "visible range end exceeds u32"},
      {prepare_range_attention_mask_buffer(none, u32, u32, Ranges{{0, 1}}, 2 * u32), "range attention mask query_start exceeds u32"},
      {prepare_range_attention_mask_buffer(none, 0, 0, Ranges{{0, 1}}, u32), "range attention mask key_len exceeds u32"},
  };
  for (const auto& [result, message] : cases) {
    ASSERT_FALSE(result.has_value()) << message;
    EXPECT_EQ(result.error().what(), message);
  }
  const auto plan = ok(prepare_range_attention_mask_buffer(mask, 36, 40, Ranges{{0, 40}}, 40));
  // A sub-range repeats the checks on its own sizes, since it brings a new destination and may ask
  // for more rows than the plan had: 5 rows from a plan of 4 are refused here for lack of space.
  const std::pair<Result<Tq1sRangeAttentionMaskPlan>, std::string> sub[] = {
      {plan.with_subrange(mask, 36, 5, 40), "range attention mask subrange out too small: have 640 bytes need 800"},
      {plan.with_subrange(mask, 36, std::uint64_t{1} << 40, std::uint64_t{1} << 40), "range attention mask subrange overflow"},
      {plan.with_subrange(mask, 36, std::uint64_t{1} << 31, std::uint64_t{1} << 31), "range attention mask subrange byte overflow"},
      {plan.with_subrange(none, u32, 0, 40), "subrange query_start exceeds u32"},
      {plan.with_subrange(none, 0, 0, u32), "subrange key_len exceeds u32"},
  };
  for (const auto& [result, message] : sub) {
    ASSERT_FALSE(result.has_value()) << message;
    EXPECT_EQ(result.error().what(), message);
  }
  // A plan whose mask no longer holds its elements is refused before the fill.
  auto shrunk = plan;
  // The destination is a plain field that can be replaced after the plan was prepared, so the
  // encoder checks the size again: 8 floats are 32 bytes against the 640 the plan needs.
  shrunk.mask = buffer_of(std::vector<float>(8));
  expect_encodes_nothing([&](auto& r) { return encode_range_attention_mask_plan(r.runtime(), r.encoder(), shrunk); },
                 "range attention mask output buffer too small: need bytes [0..640), got len 32");
}

// ---------------------------------------------------------------- determinism

TEST_F(KvCacheTest, DeterministicBytesAcrossWorkerCounts) {
  const Window w;
  // 70 tokens fill slots 10 to 79, right up to the capacity, which gives the workers more rows to
  // divide than the small window.
  const Window wide{.lane_idx = 0, .lane_count = 1, .capacity = 80, .cache_offset = 10, .input_offset = 0, .tokens = 70};
  const Projection p = make_projection(70, 128, 5);
  const std::uint64_t key_len = 300;
  const auto mask = buffer_of(std::vector<float>(60 * key_len));
  std::vector<std::vector<std::uint8_t>> first;
  // The single-worker run comes first and becomes the reference for the other two.
  for (unsigned workers : {1u, 3u, 15u}) {
    // Lives for one pass of the loop and restores the previous count at its end, also when an
    // assertion leaves the test early.
    WorkerCount wc(workers);
    // Results are collected as raw bytes, so the comparison is exact even for the sign of a zero
    // or the pattern of a NaN, which comparing floats would miss.
    std::vector<std::vector<std::uint8_t>> outs;
    auto add = [&](const HostCache& c) {
      outs.emplace_back(reinterpret_cast<const std::uint8_t*>(c.scales.data()),
                        reinterpret_cast<const std::uint8_t*>(c.scales.data() + c.scales.size()));
      outs.push_back(c.codes);
    };
    for (Store kind : {Store::kPlain, Store::kFusedNorm, Store::kKeyOnly}) {
      // The seed is the same in each pass, so inputs are identical and the worker count is the one
      // thing that varies.
      const StoreRun run = run_store(kind, w, 23);
      add(run.keys);
      add(run.values);
    }
    const ProjectionOut fused = run_projection(p, wide, true);
    add(fused.key_cache);
    add(fused.value_cache);
    const Expanded x = run_expansions(41);
    for (const std::vector<float>* v : {&x.keys, &x.keys_raw, &x.values})
      outs.emplace_back(reinterpret_cast<const std::uint8_t*>(v->data()),
                        reinterpret_cast<const std::uint8_t*>(v->data() + v->size()));
    for (const std::vector<std::uint16_t>* v : {&x.keys_f16, &x.values_f16})
      outs.emplace_back(reinterpret_cast<const std::uint8_t*>(v->data()),
                        reinterpret_cast<const std::uint8_t*>(v->data() + v->size()));
    // 60 rows of 300 keys, with ranges that overlap from 90 to 100 and leave a gap from 250 to
    // 260, so the work contains both cases.
    const auto plan = ok(prepare_range_attention_mask_buffer(mask, 240, 300, Ranges{{0, 100}, {90, 250}, {260, 300}}, key_len));
    const auto dense = fill(plan, 60 * key_len);
    outs.emplace_back(reinterpret_cast<const std::uint8_t*>(dense.data()),
                      reinterpret_cast<const std::uint8_t*>(dense.data() + dense.size()));
    if (first.empty()) {
      first = outs;
      continue;
    }
    // Fatal, because the loop indexes both lists. A pass yields 22 outputs: 12 from the three
    // stores, 4 from the projection, 5 from the expansions and the mask. The reported index
    // follows that order.
    ASSERT_EQ(outs.size(), first.size());
    for (std::size_t i = 0; i < outs.size(); ++i) EXPECT_EQ(outs[i], first[i]) << workers << " workers, output " << i;
  }
}

}  // namespace
}  // namespace vorel_metal::model::tq1s_metal::test
