// One audio encoder layer on the tiny tower's widths (d_model 64, 2 heads of 32, ffn 128) against
// an f64 pass written here from the layer's arithmetic (bf16 between steps, as the GPU stores
// them): plain and windowed attention over a whole window, and the incremental path whose new keys
// and values go into a ring across its end. Also: identical bytes for 1, 3 and 15 workers, the
// configuration rules, the one-window check and the sliced-only switch.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "vorel-core/src/text/turboquant.h"
#include "vorel-metal/src/audio_metal/layer.h"
#include "vorel-metal/tests/audio_layer_reference.h"

namespace vorel_metal::audio_metal::test {
namespace {

namespace ly = audio_metal::layer;
using ly::AudioLayerAttention;
using ly::AudioMetalEncoderConfig;

// Absolute and relative tolerances for comparing the layer's bf16 output with the f64 reference.
// The ring test swaps both for 0 on rows the step must leave alone.
constexpr double kAbs = 0.02, kRel = 0.01;

// The reference is computed once per attention case, then the same expected rows are compared with
// the output of the layer under each flavour. The second half turns the sliced-only switch on and
// reuses the same buffers to check one accepted and one refused encode.
TEST(AudioLayer, WholeWindowPlainAndSlicedMatchTheF64Layer) {
  LayerFixture f;
  constexpr std::size_t n = 9;
  // The capacity of 12 frames is above the 9 encoded, so the layer has to work from the frame
  // count it is given and not from the size of its scratch.
  const auto scratch = ok(ly::AudioMetalLayerScratch::create(f.config, 12));
  const std::vector<float> x = bf16_values(n * kD, 21);
  const AudioMetalBuffer in = bf16_buffer(x), out = bf16_buffer(std::vector<float>(n * kD, 0.0f));
  // Window boundaries, not lengths: rows 0 to 4 form the first window and rows 5 to 8 the second.
  // The last entry equals n.
  const std::vector<std::uint32_t> cu = {0, 5, 9};
  const AudioMetalBuffer cu_buf = raw_buffer(cu);
  // The reference hands its own keys and values to this hook and attends over what comes back. A
  // whole-window pass attends over exactly the rows it computed, so they go through unchanged; the
  // ring test substitutes a hook that mixes in earlier rows.
  const auto same_keys = [](const std::vector<double>& k, const std::vector<double>& v, std::vector<double>& keys,
                            std::vector<double>& values) {
    keys = k;
    values = v;
  };
  const auto window_end = [&](std::size_t r) { return r < 5 ? std::size_t{5} : std::size_t{9}; };
  const auto window_start = [&](std::size_t r) { return r < 5 ? std::size_t{0} : std::size_t{5}; };
  struct Case {
    const char* name;
    AudioLayerAttention attention;
    // Tells the reference whether row r may attend to row j. With lookahead 1, row 3 sees rows 0
    // to 4, row 4 also stops at 4 because its window ends there, and row 5 sees only 5 and 6. With
    // lookahead n the window end is the only upper limit.
    std::function<bool(std::size_t, std::size_t)> visible;
  } cases[] = {
      {"plain", {AudioLayerAttention::Plain{}}, [](std::size_t, std::size_t) { return true; }},
      {"sliced lookahead 1", {AudioLayerAttention::Sliced{2, 1, cu_buf}},
       [&](std::size_t r, std::size_t j) { return j >= window_start(r) && j < std::min(window_end(r), r + 2); }},
      {"sliced lookahead n", {AudioLayerAttention::Sliced{2, n, cu_buf}},
       [&](std::size_t r, std::size_t j) { return j >= window_start(r) && j < window_end(r); }},
  };
  for (const Case& c : cases) {
    const auto want = f.reference(as_f64(x), c.visible, same_keys);
    for (Flavour fl : kFlavours) {
      FlavourScope scope(fl);
      ok(run_step([&](auto& r, auto& e) {
        return ly::encode_layer_forward(r, e, in, out, scratch, f.weights, f.config, n, c.attention);
      }));
      expect_near_all(read_bf16(out, n * kD), want, kAbs, kRel, std::string(c.name) + " " + fl.name());
    }
  }
  // Sliced attention is unaffected by the sliced-only switch; plain attention is refused under it.
  model::tq1s_metal::test::SwitchGuard require(ly::AUDIO_ENCODER_SLICED_REQUIRE, 1);
  // Only success is checked here; the values of this case were already compared in the loop above.
  ok(run_step([&](auto& r, auto& e) {
    return ly::encode_layer_forward(r, e, in, out, scratch, f.weights, f.config, n, cases[1].attention);
  }));
  // The switch is read after the Q/K/V steps, before attention; the caller drops the command buffer.
  auto& r = audio_runtime();
  // The encode is expected to fail, so the command buffer and encoder are opened by hand and the
  // result is kept for inspection instead of being unwrapped by ok.
  auto cb = ok(r.new_command_buffer("test.sliced_require"));
  auto e = cb->compute_command_encoder();
  const auto refused = ly::encode_layer_forward(r, *e, in, out, scratch, f.weights, f.config, n, cases[0].attention);
  // The encoder is ended before the assertions because a failed ASSERT returns from the test at
  // once, and Metal does not allow an encoder to be released while it is still open.
  e->end_encoding();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(),
            "debug_audio_encoder_sliced_require: audio encoder layer fell back to plain SDPA (n_frames=9, no mask). "
            "Sliced kernel was not used.");
}

// Ring of 8 rows with logical key 0 at row 6: new rows at positions 1..3 land in rows 7, 0, 1.
struct RingCase {
  // Logical positions 0 to 5 sit in rows 6, 7, 0, 1, 2 and 3, leaving rows 4 and 5 outside the
  // live range. Position 0 is older than the new rows and 4 and 5 lie after them, so the step has
  // neighbours on both sides that it must not overwrite.
  std::size_t capacity = 8, kv_head = 6, total = 6, start = 1, m = 3, lookahead = 1, window = 4;
};

TEST(AudioLayer, IncrementalRowsThroughTheRing) {
  LayerFixture f;
  const RingCase rc;
  // Scratch is sized by the 3 new rows, not by the 6 positions attended over.
  const auto scratch = ok(ly::AudioMetalLayerScratch::create(f.config, rc.m));
  const std::vector<float> x = bf16_values(rc.m * kD, 31);
  // Ring rows of earlier positions hold known keys and values; the rest is overwritten or unseen.
  const std::vector<float> k_ring0 = bf16_values(rc.capacity * kD, 32), v_ring0 = bf16_values(rc.capacity * kD, 33);
  const AudioMetalBuffer in = bf16_buffer(x), out = bf16_buffer(std::vector<float>(rc.m * kD, 0.0f));
  // The rings are created once and shared by the flavours. A later flavour starts from the rows an
  // earlier one wrote, which works because it rewrites those same rows and the rest must still
  // hold their initial values.
  const AudioMetalBuffer k_ring = bf16_buffer(k_ring0), v_ring = bf16_buffer(v_ring0);
  const auto ring_row = [&](std::size_t p) { return (rc.kv_head + p) % rc.capacity; };
  // Filled when the reference calls keys_of, so f.reference has to run before the ring rows are
  // checked against them.
  std::vector<double> new_k, new_v;
  const auto keys_of = [&](const std::vector<double>& k, const std::vector<double>& v, std::vector<double>& keys,
                           std::vector<double>& values) {
    new_k = k;
    new_v = v;
    keys.assign(rc.total * kD, 0.0);
    values.assign(rc.total * kD, 0.0);
    for (std::size_t p = 0; p < rc.total; ++p)
      for (std::size_t i = 0; i < kD; ++i) {
        // New positions are read from the step's own result, offset by start: position 3 is its
        // row 2. Other positions come from the initial ring contents, so position 0 is read from
        // ring row 6.
        const bool fresh = p >= rc.start && p < rc.start + rc.m;
        keys[p * kD + i] = fresh ? k[(p - rc.start) * kD + i] : k_ring0[ring_row(p) * kD + i];
        values[p * kD + i] = fresh ? v[(p - rc.start) * kD + i] : v_ring0[ring_row(p) * kD + i];
      }
  };
  const auto visible = [&](std::size_t r, std::size_t j) {
    // The row's absolute position picks its window, since windows are counted from logical
    // position 0. New row 0 is position 1 and sees 0 to 2. New row 2 is position 3, whose
    // lookahead would reach 4, but the window of 4 ends first and it sees 0 to 3.
    const std::size_t a = rc.start + r, begin = a / rc.window * rc.window;
    return j >= begin && j < std::min({rc.total, begin + rc.window, a + rc.lookahead + 1});
  };
  const auto want = f.reference(as_f64(x), visible, keys_of);
  const ly::AudioLayerKvRing ring{k_ring, v_ring, rc.total, rc.start, rc.m, rc.lookahead, rc.window, rc.kv_head,
                                  rc.capacity};
  for (Flavour fl : kFlavours) {
    FlavourScope scope(fl);
    ok(run_step([&](auto& r, auto& e) {
      return ly::encode_layer_forward_incremental_kv(r, e, in, out, scratch, f.weights, f.config, ring);
    }));
    expect_near_all(read_bf16(out, rc.m * kD), want, kAbs, kRel, std::string("incremental ") + fl.name());
    // Ring rows 7, 0 and 1 hold the new keys and values; the others are untouched.
    const auto k_got = read_bf16(k_ring, rc.capacity * kD), v_got = read_bf16(v_ring, rc.capacity * kD);
    for (std::size_t row = 0; row < rc.capacity; ++row) {
      // Inverse of ring_row. Capacity is added before kv_head is subtracted so the unsigned value
      // cannot go below zero: row 0 gives (0 + 8 - 6) % 8 = 2, a new position, while row 5 gives
      // 7, which is past total and so untouched.
      const std::size_t p = (row + rc.capacity - rc.kv_head) % rc.capacity;
      const bool fresh = p >= rc.start && p < rc.start + rc.m;
      std::vector<double> kw(kD), vw(kD);
      for (std::size_t i = 0; i < kD; ++i) {
        kw[i] = fresh ? new_k[(p - rc.start) * kD + i] : k_ring0[row * kD + i];
        vw[i] = fresh ? new_v[(p - rc.start) * kD + i] : v_ring0[row * kD + i];
      }
      // Zero tolerance on the old rows makes a stray write show up, while new rows get the usual
      // rounding allowance.
      expect_near_all({k_got.begin() + row * kD, k_got.begin() + (row + 1) * kD}, kw, fresh ? kAbs : 0, fresh ? kRel : 0,
                      "k ring row " + std::to_string(row));
      expect_near_all({v_got.begin() + row * kD, v_got.begin() + (row + 1) * kD}, vw, fresh ? kAbs : 0, fresh ? kRel : 0,
                      "v ring row " + std::to_string(row));
    }
  }
}

// Chains both encode paths in one encoder, with the first three output rows of the windowed pass
// feeding the incremental one, so a difference in either path reaches the compared bytes.
TEST(AudioLayer, SameBytesForAnyWorkerCount) {
  LayerFixture f;
  constexpr std::size_t n = 9;
  const RingCase rc;
  const auto scratch = ok(ly::AudioMetalLayerScratch::create(f.config, n));
  const AudioMetalBuffer in = bf16_buffer(bf16_values(n * kD, 41)), out = bf16_buffer(std::vector<float>(n * kD, 0.0f));
  const AudioMetalBuffer out2 = bf16_buffer(std::vector<float>(rc.m * kD, 0.0f));
  const AudioMetalBuffer cu = raw_buffer(std::vector<std::uint32_t>{0, 4, 9});
  const std::vector<float> ring0 = bf16_values(rc.capacity * kD, 42);
  // The rings are not reset between runs. Runs stay comparable because the incremental step
  // rewrites rows 7, 0 and 1 before attending, and the one older row it can see, row 6, never
  // changes.
  const AudioMetalBuffer k_ring = bf16_buffer(ring0), v_ring = bf16_buffer(ring0);
  const ly::AudioLayerKvRing ring{k_ring, v_ring, rc.total, rc.start, rc.m, rc.lookahead, rc.window, rc.kv_head,
                                  rc.capacity};
  FlavourScope det(kFlavours[0]);
  expect_same_bytes_for_worker_counts([&] {
    return bytes_after(
        [&](auto& r, auto& e) -> vorel_core::Result<void> {
          ZOV_TRY(ly::encode_layer_forward(r, e, in, out, scratch, f.weights, f.config, n,
                                           {AudioLayerAttention::Sliced{2, 2, cu}}));
          return ly::encode_layer_forward_incremental_kv(r, e, out, out2, scratch, f.weights, f.config, ring);
        },
        {&out, &out2, &k_ring, &v_ring});
  });
}

TEST(AudioLayer, ConfigurationScratchAndWindowChecks) {
  // Fields are d_model, n_heads, head_dim and ffn_dim. Several rows break two rules and so fix the
  // order of the checks: {255, 4, 64, 0} has a product of 256 and a zero ffn_dim, and the product
  // is reported. Head widths 128 and 129 sit on either side of the limit. With 2^63 heads of 2 the
  // product is 2^64, which does not fit in 64 bits and must still count as a mismatch.
  const struct {
    AudioMetalEncoderConfig config;
    const char* message;  // null: valid
  } configs[] = {
      {{128, 1, 128, 256}, nullptr},
      {{0, 1, 1, 1}, "audio metal layer: d_model must be > 0"},
      {{64, 0, 32, 1}, "audio metal layer: n_heads must be > 0"},
      {{64, 2, 0, 1}, "audio metal layer: head_dim must be > 0"},
      {{129, 1, 129, 1}, "audio metal layer: head_dim must be <= 128 for the SDPA kernel threadgroup size"},
      {{255, 4, 64, 0}, "audio metal layer: n_heads * head_dim must equal d_model"},
      {{64, std::uint64_t{1} << 63, 2, 1}, "audio metal layer: n_heads * head_dim must equal d_model"},
      {{64, 2, 32, 0}, "audio metal layer: ffn_dim must be > 0"},
  };
  for (const auto& c : configs) {
    const auto r = c.config.validate();
    if (!c.message) {
      EXPECT_TRUE(r.has_value()) << r.error().what();
    } else {
      ASSERT_FALSE(r.has_value()) << c.message;
      EXPECT_EQ(r.error().what(), c.message);
    }
  }
  const AudioMetalEncoderConfig good{kD, kHeads, kHeadDim, kFfn};
  auto s = ly::AudioMetalLayerScratch::create(good, 0);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().what(), "audio metal layer: n_frames must be > 0");
  const auto scratch = ok(ly::AudioMetalLayerScratch::create(good, 3));
  EXPECT_EQ(scratch.capacity_frames, 3u);
  // Length is in bytes: 3 frames of kFfn values at 4 bytes per f32.
  EXPECT_EQ(scratch.ffn_mm_out_f32.len(), 3 * kFfn * 4);
  EXPECT_EQ(scratch.mask_placeholder.buffer()->label(), "audio_metal.scratch.mask_placeholder");

  // A width the heads divide but the rotation blocks do not stops the layer at the rotation step.
  LayerFixture f;
  // 4 heads of 12 make 48, so the configuration itself is valid and scratch can be created, but 48
  // leaves 16 when divided by 32.
  const AudioMetalEncoderConfig narrow{48, 4, 12, kFfn};
  const auto narrow_scratch = ok(ly::AudioMetalLayerScratch::create(narrow, 2));
  // Serves as both input and output, which is harmless as the commands are never committed. Its 2
  // * kD values are more than two rows of width 48 need.
  const AudioMetalBuffer in = bf16_buffer(std::vector<float>(2 * kD, 0.0f));
  auto& r = audio_runtime();
  auto cb = ok(r.new_command_buffer("test.narrow"));
  auto e = cb->compute_command_encoder();
  const auto result = ly::encode_layer_forward(r, *e, in, in, narrow_scratch, f.weights, narrow, 2,
                                               {AudioLayerAttention::Plain{}});
  e->end_encoding();  // dropped uncommitted
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().what(), "audio tq4 stage requires a width divisible by 32; got 48");

  // Boundary lists for the one-window check. {0} also fails to end at 7, so its message shows that
  // the window count is checked before the last entry. {0, 0} with length 0 meets both end rules
  // and fails only on the empty window.
  const struct {
    std::uint64_t seq_len;
    std::vector<std::uint32_t> cu;
    const char* message;
  } windows[] = {
      {7, {0, 7}, nullptr},
      {7, {1, 7}, "audio metal: cu_seqlens[0] must be 0"},
      {7, {0, 6}, "audio metal: cu_seqlens last entry must equal seq_len"},
      {7, {0}, "audio metal: cu_seqlens must describe at least one window"},
      {0, {0, 0}, "audio metal: cu_seqlens must be strictly increasing"},
  };
  for (const auto& w : windows) {
    const auto r2 = ly::build_windowed_mask_into_workspace(w.seq_len, w.cu);
    if (!w.message) {
      EXPECT_TRUE(r2.has_value());
    } else {
      ASSERT_FALSE(r2.has_value()) << w.message;
      EXPECT_EQ(r2.error().what(), w.message);
    }
  }
}

}  // namespace
}  // namespace vorel_metal::audio_metal::test
