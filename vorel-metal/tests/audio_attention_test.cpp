// Audio attention capture: the frontier digest and both row-mass kernels through real recordings,
// against an f64 softmax over the key cache decoded here from its bytes; the host summaries, the
// per-thread frontier slot, the refusals and the worker-count bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "platform/metal/src/worker_pool.h"
#include "vorel-metal/src/model/tq1s_metal/audio_attention.h"
#include "vorel-metal/tests/gpu_support.h"
#include "vorel-metal/tests/tq_reference.h"
#include "zov-numeric/src/half.h"

namespace vorel_metal::model::tq1s_metal::test {
namespace {

namespace f = features;
using runtime::Tq1sDecodeLaneLayout;
using runtime::Tq1sSequenceAttentionLayout;
using vorel_core::Result;
using zov_numeric::f16_bits_to_f32;
using zov_numeric::f32_to_f16_bits;

// Sets the worker count for one scope. The default initializer of saved runs before the
// constructor body, so it reads the count in force before n replaces it, and the destructor puts
// that count back.
struct WorkerCount {
  unsigned saved = platform::metal::WorkerPool::instance().worker_count();
  explicit WorkerCount(unsigned n) { platform::metal::set_worker_count(n); }
  ~WorkerCount() { platform::metal::set_worker_count(saved); }
};

// Tests fill this by position, so the field order matters: {4, 2, 64, 23, 1, 2, 32} is 4 heads on
// 2 KV heads, 64 values per head, 23 keys, lane 1 of 2, and 32 slots per lane. key_len must fit in
// lane_capacity.
struct Geometry {
  std::uint64_t num_heads, num_kv_heads, head_dim, key_len, lane_idx, lane_count, lane_capacity;
};

// A random K8 cache, queries and rotary tables, and the f64 scores of query row 0 decoded from
// the cache bytes.
struct Scene {
  Geometry g;
  // Must stay declared before cache and q: members are initialized in declaration order, and both
  // draw from this generator. Reordering them changes the values that a given seed produces.
  std::mt19937 rng;
  Tq1sMetalKvCacheBuffers cache;
  std::vector<float> q, cos, sin;
  MetalBufferHandle q_buf, cos_buf, sin_buf;

  // The cos and sin buffers are first built from zero-filled vectors, because the angles are drawn
  // only in the body. The upload at the end replaces them with the real tables.
  Scene(const Geometry& geometry, unsigned seed)
      : g(geometry),
        rng(seed),
        cache(random_cache()),
        q(random_values(g.num_heads * g.head_dim, 4.0f)),
        cos(g.key_len * g.head_dim),
        sin(g.key_len * g.head_dim),
        q_buf(buffer_of(q)),
        cos_buf(buffer_of(cos)),
        sin_buf(buffer_of(sin)) {
    const std::vector<float> angles = random_values(cos.size(), 3.14159f);
    // Each slot and dimension gets its own angle, with cosine and sine taken from that same angle.
    // The tables need not follow a real rotary frequency schedule, since the reference reads the
    // same values.
    for (std::size_t i = 0; i < cos.size(); ++i) {
      cos[i] = std::cos(angles[i]);
      sin[i] = std::sin(angles[i]);
    }
    upload();
  }
  std::vector<float> random_values(std::size_t n, float scale) {
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = u(rng);
    return v;
  }
  // Fills the codes and scales of all lanes, not just the lane under test, so reading the wrong
  // lane gives different keys instead of zeros.
  Tq1sMetalKvCacheBuffers random_cache() {
    auto c = ok(Tq1sMetalKvCacheBuffers::allocate_k8(g.num_kv_heads, g.head_dim, g.lane_count, g.lane_capacity,
                                                     "test.capture.k"));
    // The range excludes zero, so a random block is never silenced by its scale. Tests that need a
    // zero key clear the scales themselves.
    std::uniform_real_distribution<float> scale(0.004f, 0.02f);
    std::vector<std::uint8_t> codes(c.qs_bytes);
    // The low byte of each draw covers all 256 patterns, so the signed codes include -128.
    for (auto& b : codes) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint16_t> scales(c.scales_bytes / 2);
    for (auto& b : scales) b = f32_to_f16_bits(scale(rng));
    ok(c.qs.write_bytes(c.qs_offset, std::as_bytes(std::span(codes))));
    ok(c.scales.write_bytes(c.scales_offset, std::as_bytes(std::span(scales))));
    return c;
  }
  // Rebuilds the three buffers from the host vectors. A test that edits q, cos or sin must call
  // this before the next capture, or the kernels run on the old values while the reference uses
  // the new ones.
  void upload() {
    q_buf = buffer_of(q);
    cos_buf = buffer_of(cos);
    sin_buf = buffer_of(sin);
  }

  // Heads per group is the quotient rounded up. With 5 heads on 2 KV heads it is (5 + 1) / 2 = 3,
  // so heads 0 to 2 share KV head 0; rounding down would give 2 and move head 2 to the next KV
  // head.
  std::uint64_t kv_head(std::uint64_t h) const {
    const std::uint64_t groups = std::max<std::uint64_t>((g.num_heads + g.num_kv_heads - 1) / g.num_kv_heads, 1);
    return std::min(h / groups, g.num_kv_heads - 1);
  }
  // Key slot k of KV head kvh, decoded in f64, with its rotary phase unless `skip`.
  std::vector<double> key(std::uint64_t k, std::uint64_t kvh, bool skip) const {
    const auto codes = cache.qs.with_bytes(0, cache.qs.length());
    const auto scales = cache.scales.with_bytes(0, cache.scales.length());
    // Rows run over lanes, then slots; inside a row come KV heads, then blocks of 32 values. In
    // lane 1 with capacity 32, slot 5 is row 37, so with 2 KV heads and 2 blocks KV head 1 starts
    // at block (37 * 2 + 1) * 2 = 150: code byte 4800 and scale byte 600 past the offsets.
    const std::uint64_t row = g.lane_idx * g.lane_capacity + k, blocks = g.head_dim / 32;
    std::vector<double> plain(g.head_dim);
    for (std::uint64_t s = 0; s < blocks; ++s) {
      const std::uint64_t b = (row * g.num_kv_heads + kvh) * blocks + s;
      // A block has two half-precision scales, the first for codes 0 to 15 and the second for
      // codes 16 to 31, which is why the scale stride is 4 bytes.
      std::uint16_t sc[2];
      std::memcpy(sc, scales.data() + cache.scales_offset + 4 * b, 4);
      float v[32];
      for (int j = 0; j < 32; ++j)
        v[j] = float(static_cast<std::int8_t>(codes[cache.qs_offset + 32 * b + j])) * f16_bits_to_f32(sc[j / 16]);
      const auto r = tq_reference::rotate_f64(v, true);
      std::copy(r.begin(), r.end(), plain.begin() + 32 * s);
    }
    if (skip) return plain;
    std::vector<double> out(g.head_dim);
    const std::uint64_t half = g.head_dim / 2;
    for (std::uint64_t t = 0; t < g.head_dim; ++t) {
      // The rotated partner is the negated upper half followed by the lower half. For head_dim 64,
      // t = 0 pairs with -plain[32] and t = 32 pairs with plain[0].
      const double rotated = t < half ? -plain[t + half] : plain[t - half];
      out[t] = plain[t] * cos[k * g.head_dim + t] + rotated * sin[k * g.head_dim + t];
    }
    return out;
  }
  // Computes the dot product of the head's query with each key slot, divided by the square root of
  // head_dim. It reads the host copy of q, so it matches a capture only when q has been uploaded.
  std::vector<double> scores(std::uint64_t h, bool skip) const {
    std::vector<double> s(g.key_len);
    for (std::uint64_t k = 0; k < g.key_len; ++k) {
      const auto kk = key(k, kv_head(h), skip);
      double dot = 0;
      for (std::uint64_t t = 0; t < g.head_dim; ++t) dot += double(q[h * g.head_dim + t]) * kk[t];
      s[k] = dot / std::sqrt(double(g.head_dim));
    }
    return s;
  }
  // Softmax probabilities of every key slot for head h.
  std::vector<double> probs(std::uint64_t h, bool skip) const {
    const auto s = scores(h, skip);
    const double m = *std::max_element(s.begin(), s.end());
    double sum = 0;
    for (double v : s) sum += std::exp(v - m);
    std::vector<double> p(s.size());
    for (std::size_t k = 0; k < s.size(); ++k) p[k] = std::exp(s[k] - m) / sum;
    return p;
  }

  Tq1sSequenceAttentionLayout layout() const { return {1, g.key_len, g.num_heads, g.num_kv_heads, g.head_dim}; }
  Tq1sDecodeLaneLayout lane() const { return {g.lane_idx, g.lane_count, g.key_len, g.lane_capacity}; }

  // Records one capture and hands back its pending result. The variable sits outside the lambda
  // because the recording callback can only return success or an error.
  AudioAttentionRowMassPending capture(const AudioAttentionCaptureRequest& request) const {
    AudioAttentionRowMassPending pending;
    record([&](Tq1sCommandBufferRecording& r) -> Result<void> {
      pending = ZOV_TRY(maybe_encode_audio_frontier_tail_stop_summary_k8_v4(r, q_buf, cache, cos_buf, sin_buf,
                                                                            layout(), lane(), request));
      return {};
    });
    return pending;
  }
  // Each half is a start and a length, not a start and an end. No capture request is passed here,
  // so a caller that wants positions in the summary has to set the request on the result.
  AudioAttentionRowMassPending capture_ranges(Tq1sAudioRingHalf a, Tq1sAudioRingHalf b) const {
    AudioAttentionRowMassPending pending;
    record([&](Tq1sCommandBufferRecording& r) -> Result<void> {
      pending = ZOV_TRY(
          encode_audio_attention_row_mass_ranges_k8_v4(r, q_buf, cache, cos_buf, sin_buf, layout(), lane(), a, b));
      return {};
    });
    return pending;
  }
};

// Returns the masses head by head, so head h and audio offset i sit at h * len + i. A pending of
// kind None makes std::get throw, so call this only after a real capture.
std::vector<float> row_mass_of(const AudioAttentionRowMassPending& p) {
  if (const auto* c = std::get_if<AudioAttentionRowMassPending::Contiguous>(&p.kind))
    return ok(c->row_mass.read_f32_vec(0, c->num_heads * (c->request.audio_end - c->request.audio_start)));
  const auto& r = std::get<AudioAttentionRowMassPending::Ranges>(p.kind);
  return ok(r.row_mass.read_f32_vec(0, r.num_heads * r.total_audio_len));
}

class AudioAttentionCapture : public DeterministicFlavourTest {
 protected:
  void TearDown() override {
    // Empties this thread's slot so that a digest left by one test can't satisfy a take in the
    // next one.
    take_audio_frontier_tail_stop_summary();
    DeterministicFlavourTest::TearDown();
  }
};

// The frontier digest, the row mass and the summary against the f64 softmax, in both builds; GQA
// groups that do not divide the heads, a skipped key rotary phase, a right edge wider than the audio.
TEST_F(AudioAttentionCapture, MatchesF64Softmax) {
  struct Case {
    Geometry g;
    std::uint64_t audio_start, audio_end, right_edge_switch;
    bool skip_rope, fast;
  };
  // The first and last cases differ only in the build flavour. The second fills its lane
  // completely and takes all keys as audio; the third ends its audio exactly at key_len.
  const Case cases[] = {
      {{4, 2, 64, 23, 1, 2, 32}, 5, 17, 3, false, false},
      {{5, 2, 128, 19, 0, 1, 19}, 0, 19, 0, false, false},  // groups 3: heads 3, 4 on KV head 1; edge 2
      {{3, 1, 32, 30, 2, 3, 40}, 26, 30, 100, true, false},  // the edge covers the whole audio
      {{4, 2, 64, 23, 1, 2, 32}, 5, 17, 3, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "heads " << c.g.num_heads << " head_dim " << c.g.head_dim << " fast "
                                      << c.fast);
    f::set_fast_metal_flavours(c.fast, c.fast);
    SwitchGuard tail_stop(f::AUDIO_FRONTIER_TAIL_STOP_OUT_ENABLED, 1);
    SwitchGuard skip(f::STRICT_METAL_SKIP_ATTENTION_K_ROPE, c.skip_rope);
    SwitchGuard edge(f::AUDIO_FRONTIER_RIGHT_EDGE_TOKENS, c.right_edge_switch);
    const Scene scene(c.g, 11);
    // The three tags differ, so a summary that swaps them fails the comparison. The final 1 asks
    // for the capture.
    const AudioAttentionCaptureRequest request{7, 8, 9, c.audio_start, c.audio_end, 1};
    const auto pending = scene.capture(request);
    const double tol = c.fast ? 2e-4 : 2e-5;

    const std::uint64_t len = c.audio_end - c.audio_start;
    // A switch value of 0 stands for the default of 2 edge tokens, and the digest must report that
    // resolved number.
    const std::uint64_t edge_tokens = c.right_edge_switch == 0 ? 2 : c.right_edge_switch;
    const std::vector<float> rows = row_mass_of(pending);
    ASSERT_EQ(rows.size(), c.g.num_heads * len);
    std::vector<double> mean_mass(len, 0.0), digest(5, 0.0);
    for (std::uint64_t h = 0; h < c.g.num_heads; ++h) {
      const auto p = scene.probs(h, c.skip_rope);
      const auto s = scene.scores(h, c.skip_rope);
      double mass = 0, weighted = 0, right = 0;
      // Peaks are compared by score, which orders slots as the softmax does but can't round two
      // different scores to the same probability. The strict comparison keeps the first slot of a
      // tie.
      std::uint64_t peak = c.audio_start;
      for (std::uint64_t k = c.audio_start; k < c.audio_end; ++k) {
        EXPECT_NEAR(rows[h * len + k - c.audio_start], p[k], tol * std::max(1.0, p[k])) << "head " << h << " k " << k;
        mean_mass[k - c.audio_start] += p[k] / double(c.g.num_heads);
        mass += p[k];
        weighted += p[k] * double(k);
        // The edge is cut to the audio length before the subtraction. Audio 5 to 17 with 3 edge
        // tokens gives slots 14 to 16; audio 26 to 30 with 100 gives all four slots, where an
        // uncut 30 - 100 would wrap.
        if (k >= c.audio_end - std::min(edge_tokens, len)) right += p[k];
        if (s[k] > s[peak]) peak = k;
      }
      // The order is mass, centre, peak slot, right-edge mass and peak mass. Centre and peak are
      // absolute key slots, not offsets into the audio.
      const double head_digest[5] = {mass, weighted / mass, double(peak), right, p[peak]};
      // The digest is the plain mean of the per-head values, so the peak index may be a fraction:
      // peaks at 6 and 7 average to 6.5.
      for (int i = 0; i < 5; ++i) digest[i] += head_digest[i] / double(c.g.num_heads);
    }
    const auto frontier = take_audio_frontier_tail_stop_summary();
    ASSERT_TRUE(frontier.has_value());
    EXPECT_EQ(frontier->request, request);
    EXPECT_EQ(frontier->right_edge_tokens, edge_tokens);
    EXPECT_EQ(frontier->heads, c.g.num_heads);
    EXPECT_NEAR(frontier->mass, digest[0], tol);
    // The centre is weighted by slot numbers, so its error grows with them. For 23 keys the strict
    // bound becomes 2e-5 * 23 = 4.6e-4.
    EXPECT_NEAR(frontier->center, digest[1], tol * double(c.g.key_len));
    // This bound leaves room only for rounding of the mean. One head of four that picks a
    // neighbouring slot shifts the value by 0.25 and fails.
    EXPECT_NEAR(frontier->peak_index, digest[2], 1e-6 * double(c.g.key_len));
    EXPECT_NEAR(frontier->right_edge_mass, digest[3], tol);
    EXPECT_NEAR(frontier->peak_mass, digest[4], tol);
    // Both sums then cover the same slots, so exact equality is expected and not just closeness.
    if (edge_tokens >= len) {
      EXPECT_EQ(frontier->right_edge_mass, frontier->mass) << "the right edge covers the audio";
    }
    EXPECT_FALSE(take_audio_frontier_tail_stop_summary().has_value()) << "the take empties the slot";

    const auto summary = ok(pending.read_summary());
    EXPECT_EQ(summary.heads, c.g.num_heads);
    EXPECT_EQ(summary.capture, 1u);
    EXPECT_EQ(summary.tag2, 9u);
    ASSERT_EQ(summary.masses.size(), len);
    double total = 0, weighted = 0;
    for (std::uint64_t i = 0; i < len; ++i) {
      EXPECT_NEAR(summary.masses[i], mean_mass[i], tol * std::max(1.0, mean_mass[i]));
      total += mean_mass[i];
      // This centre comes from the head-averaged masses and is not the digest's mean of centres.
      // With masses 0.1 at centre 5 and 0.3 at centre 15, the digest gives 10 but the summary
      // gives (0.5 + 4.5) / 0.4 = 12.5.
      weighted += mean_mass[i] * double(c.audio_start + i);
    }
    EXPECT_NEAR(summary.total_mass, total, tol);
    EXPECT_NEAR(summary.center, weighted / total, tol * double(c.g.key_len));
    const auto peak = std::max_element(mean_mass.begin(), mean_mass.end()) - mean_mass.begin();
    EXPECT_EQ(summary.peak_position, c.audio_start + std::uint64_t(peak));
    // The three audio lengths, 12, 19 and 4, give lists of 12, 16 and 4 entries, so both the cut
    // and the short list are covered.
    EXPECT_EQ(summary.top.size(), std::min<std::uint64_t>(len, 16));
    EXPECT_EQ(summary.top.front().index, std::uint64_t(peak));
  }
}

// Walk order over the two ring halves; an empty second half gives the contiguous capture's bytes.
TEST_F(AudioAttentionCapture, RangesFollowTheRingHalves) {
  const Scene scene({4, 2, 64, 23, 1, 2, 32}, 5);
  // The later slots come first, as in a ring that has wrapped: 6 slots from 12, then 4 slots from
  // 2. Output follows this order and not ascending slot order.
  const auto ranges = scene.capture_ranges({12, 6}, {2, 4});
  const auto rows = row_mass_of(ranges);
  const std::vector<std::uint64_t> walk = {12, 13, 14, 15, 16, 17, 2, 3, 4, 5};
  ASSERT_EQ(rows.size(), 4 * walk.size());
  for (std::uint64_t h = 0; h < 4; ++h) {
    const auto p = scene.probs(h, false);
    for (std::size_t i = 0; i < walk.size(); ++i)
      EXPECT_NEAR(rows[h * walk.size() + i], p[walk[i]], 2e-5) << "head " << h << " slot " << walk[i];
  }
  auto with_request = ranges;
  // The span 40 to 50 has the same length as the 10 walked slots but matches none of them, which
  // shows that positions come from the request and not from the key slots.
  std::get<AudioAttentionRowMassPending::Ranges>(with_request.kind).request = {0, 0, 0, 40, 50, 1};
  const auto summary = ok(with_request.read_summary());
  ASSERT_EQ(summary.masses.size(), walk.size());
  EXPECT_EQ(summary.top.front().position, 40 + summary.top.front().index) << "positions count from audio_start";

  const auto contiguous = scene.capture({0, 0, 0, 5, 17, 1});
  // The same 12 slots are given as the first half alone and then as the second half alone. The
  // comparison is exact, so an empty half must not change the result on either side.
  const auto half_a = scene.capture_ranges({5, 12}, {});
  const auto b_only = scene.capture_ranges({}, {5, 12});
  EXPECT_EQ(row_mass_of(half_a), row_mass_of(contiguous));
  EXPECT_EQ(row_mass_of(b_only), row_mass_of(contiguous));
}

// A head whose softmax leaves no mass on audio has centre -1 and is left out of the take; when
// every head is, the take gives none. The clamped exponential never gives 0, so the audio sum
// reaches zero only by underflow: the audio keys are zero (score 0), slot 0 holds half of slot 20's
// key and both have no rotary phase, so a query aimed at slot 20 scores 500 there, 250 at slot 0;
// the audio's weights are the floor after slot 0, and the step to slot 20 scales them to zero.
TEST_F(AudioAttentionCapture, HeadsWithoutAudioAttentionAreLeftOut) {
  SwitchGuard tail_stop(f::AUDIO_FRONTIER_TAIL_STOP_OUT_ENABLED, 1);
  Scene scene({4, 2, 64, 23, 1, 2, 32}, 3);
  auto codes = scene.cache.qs.with_bytes(0, scene.cache.qs.length());
  auto scales = scene.cache.scales.with_bytes(0, scene.cache.scales.length());
  const std::uint64_t row_blocks = 2 * 2;  // kv heads x blocks per head
  // Lane 1 begins at row 32, so slot 20 starts at block 52 * 4 = 208. The four blocks from there
  // cover both KV heads.
  const auto block = [&](std::uint64_t slot) { return (32 + slot) * row_blocks; };  // lane 1
  for (std::uint64_t b = 0; b < row_blocks; ++b) {
    std::memcpy(&codes[scene.cache.qs_offset + 32 * (block(0) + b)], &codes[scene.cache.qs_offset + 32 * (block(20) + b)], 32);
    for (int i = 0; i < 2; ++i) {
      std::uint16_t sc;
      std::memcpy(&sc, &scales[scene.cache.scales_offset + 4 * (block(20) + b) + 2 * i], 2);
      // Halving is exact here, because scales from 0.004 to 0.02 stay in the normal half-precision
      // range. With the same codes, slot 0 becomes half of slot 20 without rounding.
      sc = f32_to_f16_bits(f16_bits_to_f32(sc) * 0.5f);
      std::memcpy(&scales[scene.cache.scales_offset + 4 * (block(0) + b) + 2 * i], &sc, 2);
    }
  }
  // A value is its code times its scale, so clearing the scales is enough to zero the keys of
  // slots 5 to 16 for both KV heads, and the codes can stay.
  for (std::uint64_t slot = 5; slot < 17; ++slot)
    std::memset(&scales[scene.cache.scales_offset + 4 * block(slot)], 0, 4 * row_blocks);
  ok(scene.cache.qs.write_bytes(0, codes));
  ok(scene.cache.scales.write_bytes(0, scales));
  // Cosine 1 and sine 0 leave a key as stored. With the random phases the two keys would no longer
  // be parallel, and slot 0 would not score half of slot 20.
  for (std::uint64_t slot : {0u, 20u})
    for (std::uint64_t t = 0; t < 64; ++t) {
      scene.cos[slot * 64 + t] = 1.0f;
      scene.sin[slot * 64 + t] = 0.0f;
    }
  // Dividing by the squared norm makes the dot product with slot 20 equal 4000, and 4000 /
  // sqrt(64) = 500. It decodes the key from the cache and the phase tables, so it must run after
  // both are edited.
  auto aim_at_slot_20 = [&](std::uint64_t h) {
    const auto k20 = scene.key(20, scene.kv_head(h), false);
    double norm = 0;
    for (double v : k20) norm += v * v;
    for (std::uint64_t t = 0; t < 64; ++t) scene.q[h * 64 + t] = float(k20[t] / norm * 4000.0);
  };
  // Only head 0 loses its audio mass at first, so the take must still return a digest built from
  // the other three.
  aim_at_slot_20(0);
  scene.upload();
  const AudioAttentionCaptureRequest request{0, 0, 0, 5, 17, 1};
  const auto pending = scene.capture(request);
  const auto rows = row_mass_of(pending);
  for (std::uint64_t i = 0; i < 12; ++i) EXPECT_LT(rows[i], 1e-30f) << "the floor of the clamped exponential";
  double mass = 0;
  for (std::uint64_t h = 1; h < 4; ++h) {
    const auto p = scene.probs(h, false);
    for (std::uint64_t k = 5; k < 17; ++k) {
      // The digest divides by the heads it keeps, so the reference averages over 3 and leaves head
      // 0 out.
      mass += p[k] / 3.0;
    }
  }
  const auto frontier = take_audio_frontier_tail_stop_summary();
  ASSERT_TRUE(frontier.has_value());
  EXPECT_EQ(frontier->heads, 3u);
  EXPECT_NEAR(frontier->mass, mass, 2e-5);
  const auto summary = ok(pending.read_summary());
  EXPECT_EQ(summary.heads, 4u);
  // The summary divides by all four rows, including the empty one. A digest mass of 0.4 means a
  // sum of 1.2 over three heads, which gives 0.3 here.
  EXPECT_NEAR(summary.total_mass, mass * 3.0 / 4.0, 2e-5) << "every complete row counts";

  for (std::uint64_t h = 1; h < 4; ++h) aim_at_slot_20(h);
  scene.upload();
  // The earlier take already emptied the slot, so a digest found after this capture could only
  // come from this capture.
  scene.capture(request);
  EXPECT_FALSE(take_audio_frontier_tail_stop_summary().has_value());
}

// Summaries of hand-made row-mass buffers: peak ties, value filtering, the top list, the empty
// summary and the read errors.
TEST_F(AudioAttentionCapture, ReadSummaryOfGivenMasses) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Two heads over 4 positions; head 1 holds values that must be left out.
  const std::vector<float> two_heads = {0.1f, 0.3f, 0.2f, 0.3f, nan, -0.5f, inf, 0.0f};
  const AudioAttentionCaptureRequest request{1, 2, 3, 10, 14, 1};
  const AudioAttentionRowMassPending pending{
      AudioAttentionRowMassPending::Contiguous{request, 2, buffer_of(two_heads)}};
  const auto s = ok(pending.read_summary());
  // The NaN, negative and infinite entries add nothing, yet head 1 still counts in the divisor, so
  // each mass is half of head 0's value.
  EXPECT_EQ(s.masses, (std::vector<float>{0.1f * 0.5f, 0.3f * 0.5f, 0.2f * 0.5f, 0.3f * 0.5f}));
  EXPECT_EQ(s.heads, 2u);
  // Positions 11 and 13 tie at 0.15. The peak takes the later one while the top list puts the
  // earlier one first, so peak_position and top[0] may differ.
  EXPECT_EQ(s.peak_position, 13u) << "the last of equal largest masses";
  EXPECT_EQ(s.peak_mass, 0.15f);
  ASSERT_EQ(s.top.size(), 4u);
  EXPECT_EQ(s.top[0], (AudioAttentionTopEntry{11, 1, 0.15f})) << "equal masses keep index order";
  EXPECT_EQ(s.top[1], (AudioAttentionTopEntry{13, 3, 0.15f}));
  EXPECT_EQ(s.top[3].index, 0u);
  // The additions follow index order, because float sums depend on order and the total is compared
  // exactly. Starting from -0.0 leaves the first term unchanged.
  const float total = ((-0.0f + 0.05f) + 0.15f) + 0.1f + 0.15f;
  EXPECT_EQ(s.total_mass, total);
  EXPECT_FLOAT_EQ(s.center, (0.05f * 10 + 0.15f * 11 + 0.1f * 12 + 0.15f * 13) / total);

  // More than 16 positions: the top list is cut to the 16 largest.
  std::vector<float> many(20);
  // Values repeat from 1 to 7, so the largest, 7, sits at indexes 6 and 13. Cutting 20 entries to
  // 16 drops the three 1s and one of the 2s.
  for (int i = 0; i < 20; ++i) many[i] = float(i % 7 + 1);
  const auto m = ok(AudioAttentionRowMassPending{AudioAttentionRowMassPending::Contiguous{
                        {0, 0, 0, 0, 20, 1}, 1, buffer_of(many)}}
                        .read_summary());
  ASSERT_EQ(m.top.size(), 16u);
  EXPECT_EQ(m.top[0].index, 6u);
  EXPECT_EQ(m.top[1].index, 13u);
  EXPECT_EQ(m.peak_position, 13u);

  // A pending without a capture still carries its request, so the tags survive and the peak falls
  // back to audio_start, 10. The capture flag reads 0 although the request asked for 1, and centre
  // -1 marks the lack of mass.
  const auto empty = ok(AudioAttentionRowMassPending{AudioAttentionRowMassPending::None{request}}.read_summary());
  EXPECT_TRUE(empty.masses.empty() && empty.top.empty());
  EXPECT_EQ(empty.capture, 0u);
  EXPECT_EQ(empty.heads, 0u);
  EXPECT_EQ(empty.peak_position, 10u);
  EXPECT_EQ(empty.center, -1.0f);
  EXPECT_EQ(empty.tag0, 1u);

  using P = AudioAttentionRowMassPending;
  // Three floats are too few for the entries that need 2 * 4 = 8 or 2 * 3 = 6, which gives the
  // read errors. They are enough for the single-head ring entry, so only its length mismatch, 2 +
  // 2 against 3, can fail.
  const auto short_buffer = buffer_of(std::vector<float>(3));
  const struct {
    P pending;
    std::string message;
  } errors[] = {
      {P{P::Contiguous{{0, 0, 0, 5, 4, 1}, 2, short_buffer}}, "audio attention capture range underflow"},
      {P{P::Contiguous{{0, 0, 0, 5, 5, 1}, 2, short_buffer}},
       "audio attention capture summary has no audio tokens or heads"},
      {P{P::Contiguous{{0, 0, 0, 0, 4, 1}, 0, short_buffer}},
       "audio attention capture summary has no audio tokens or heads"},
      {P{P::Contiguous{{0, 0, 0, 0, 4, 1}, 2, short_buffer}},
       "read audio attention capture: Metal buffer read_f32_vec out of bounds"},
      {P{P::Ranges{{}, short_buffer, 1, 3, {0, 2}, {5, 2}}}, "v4 audio attention range length 4 != captured audio length 3"},
      {P{P::Ranges{{}, short_buffer, 0, 3, {0, 3}, {}}}, "v4 audio row-mass ranges pending has no audio tokens or heads"},
      {P{P::Ranges{{}, short_buffer, 2, 3, {0, 3}, {}}},
       "read v4 audio row-mass ranges buffer: Metal buffer read_f32_vec out of bounds"},
  };
  for (const auto& e : errors) {
    const auto r = e.pending.read_summary();
    // This has to stop the test on success, because error() may be read only from a failed result.
    ASSERT_FALSE(r.has_value()) << e.message;
    EXPECT_EQ(r.error().what(), e.message);
  }
}

// capture = 0 encodes nothing; a capture range past key_len or empty, head_dim above 128 and bad
// ring halves are refused before anything is encoded; audio_end = key_len is accepted.
TEST_F(AudioAttentionCapture, RefusalsAndTheAcceptedEdge) {
  const Scene scene({4, 2, 64, 23, 1, 2, 32}, 1);
  {
    rt::testing::EncoderCallLog log;
    auto rec = ok(rt::Tq1sCommandBufferRecording::begin_on_runtime(the_runtime(), "t.cb", "t"));
    // The observer is attached after the recording begins and removed before it finishes, so the
    // log counts only what the capture call encodes. Removing it also keeps the pointer from
    // outliving the local log.
    rt::testing::set_encoder_call_observer(&log);
    const auto none = ok(maybe_encode_audio_frontier_tail_stop_summary_k8_v4(
        rec, scene.q_buf, scene.cache, scene.cos_buf, scene.sin_buf, scene.layout(), scene.lane(),
        {0, 0, 0, 5, 17, 0}));
    rt::testing::set_encoder_call_observer(nullptr);
    ok(std::move(rec).finish());
    EXPECT_TRUE(std::holds_alternative<AudioAttentionRowMassPending::None>(none.kind));
    EXPECT_EQ(log.pipeline_sets, 0u);
  }
  // The range end is exclusive, so 20 to 23 is the last valid span for 23 keys and gives 3 masses
  // for each of the 4 heads.
  const auto edge = scene.capture({0, 0, 0, 20, 23, 1});
  EXPECT_EQ(row_mass_of(edge).size(), 4u * 3u);

  auto wide = scene.layout();
  wide.head_dim = 160;
  const struct {
    AudioAttentionCaptureRequest request;
    Tq1sSequenceAttentionLayout layout;
    std::string message;
  } capture_errors[] = {
      {{0, 0, 0, 5, 5, 1}, scene.layout(), "audio attention capture range 5..5 is invalid for key_len 23"},
      {{0, 0, 0, 5, 24, 1}, scene.layout(), "audio attention capture range 5..24 is invalid for key_len 23"},
      {{0, 0, 0, 5, 17, 1}, wide, "audio attention capture requires head_dim <= 128, got 160"},
  };
  for (const auto& e : capture_errors)
    expect_encodes_nothing(
        [&](Tq1sCommandBufferRecording& r) -> Result<void> {
          ZOV_TRY(maybe_encode_audio_frontier_tail_stop_summary_k8_v4(r, scene.q_buf, scene.cache, scene.cos_buf,
                                                                      scene.sin_buf, e.layout, scene.lane(),
                                                                      e.request));
          return {};
        },
        e.message);
  // The overflow entry matters because 4294967280 + 32 wraps to 16 in u32, which would pass a
  // plain check against key_len 23. In the next entry the first half is valid, so the error must
  // come from audio_b, whose end is 20 + 4 = 24.
  const struct {
    Tq1sAudioRingHalf a, b;
    Tq1sSequenceAttentionLayout layout;
    std::string message;
  } range_errors[] = {
      {{3, 0}, {9, 0}, scene.layout(), "v4 audio row-mass ranges writer requires at least one non-empty audio ring half"},
      {{0xFFFFFFF0u, 0x20}, {}, scene.layout(),
       "v4 audio row-mass audio_a overflows u32 (start=4294967280 length=32)"},
      {{2, 4}, {20, 4}, scene.layout(), "v4 audio row-mass audio_b end 24 exceeds key_len 23"},
      {{2, 4}, {}, wide, "v4 audio row-mass ranges writer requires head_dim <= 128, got 160"},
  };
  for (const auto& e : range_errors)
    expect_encodes_nothing(
        [&](Tq1sCommandBufferRecording& r) -> Result<void> {
          ZOV_TRY(encode_audio_attention_row_mass_ranges_k8_v4(r, scene.q_buf, scene.cache, scene.cos_buf,
                                                               scene.sin_buf, e.layout, scene.lane(), e.a, e.b));
          return {};
        },
        e.message);
}

// The frontier slot belongs to the thread that encoded the capture.
TEST_F(AudioAttentionCapture, FrontierSlotIsPerThread) {
  SwitchGuard tail_stop(f::AUDIO_FRONTIER_TAIL_STOP_OUT_ENABLED, 1);
  const Scene scene({4, 2, 64, 23, 1, 2, 32}, 2);
  scene.capture({0, 0, 0, 5, 17, 1});
  // Starts as true so that the check below passes only if the other thread really ran and found
  // its slot empty.
  bool other_saw = true;
  std::thread([&] { other_saw = take_audio_frontier_tail_stop_summary().has_value(); }).join();
  EXPECT_FALSE(other_saw);
  // The take on the other thread must also leave this thread's digest in place.
  EXPECT_TRUE(take_audio_frontier_tail_stop_summary().has_value());
}

// The deterministic build gives the same bytes of all three outputs for any worker count.
TEST_F(AudioAttentionCapture, SameBytesForAnyWorkerCount) {
  SwitchGuard tail_stop(f::AUDIO_FRONTIER_TAIL_STOP_OUT_ENABLED, 1);
  const Scene scene({6, 2, 128, 40, 0, 1, 48}, 9);
  std::vector<std::vector<float>> first;
  // The run with one worker comes first and becomes the baseline for the runs with 3 and 15. The
  // guard is rebuilt in each pass, so the original count returns between passes.
  for (unsigned workers : {1u, 3u, 15u}) {
    WorkerCount wc(workers);
    const auto contiguous = scene.capture({0, 0, 0, 3, 37, 1});
    const auto frontier = std::get<AudioAttentionRowMassPending::Contiguous>(contiguous.kind);
    // The first half ends exactly at key_len, 40, and the two halves together walk 19 slots.
    const auto ranges = scene.capture_ranges({30, 10}, {1, 9});
    std::vector<std::vector<float>> outs = {row_mass_of(contiguous), row_mass_of(ranges)};
    const auto digest = take_audio_frontier_tail_stop_summary();
    ASSERT_TRUE(digest.has_value());
    outs.push_back({digest->mass, digest->center, digest->peak_index, digest->right_edge_mass, digest->peak_mass});
    if (first.empty()) first = outs;
    for (std::size_t i = 0; i < outs.size(); ++i) {
      ASSERT_EQ(outs[i].size(), first[i].size());
      // Comparing bytes is stricter than comparing floats: it tells 0.0 from -0.0 and accepts
      // identical NaNs. The size check above keeps memcmp inside both vectors.
      EXPECT_EQ(std::memcmp(outs[i].data(), first[i].data(), 4 * outs[i].size()), 0)
          << workers << " workers, output " << i;
    }
  }
}

}  // namespace
}  // namespace vorel_metal::model::tq1s_metal::test
