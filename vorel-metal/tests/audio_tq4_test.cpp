// The audio TQ4 projection: weights from split and packed tensors (their refusals), the rotation
// of bf16 rows, and both projection paths against a dense f64 product with the de-rotated weight,
// partial tiles included; the fused, pre-rotated and staged paths give the same bytes in the
// deterministic build (the staged epilogues those of the separate GELU and add steps), and those
// bytes do not depend on the worker count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "vorel-core/src/text/turboquant.h"
#include "vorel-metal/src/audio_metal/kernels.h"
#include "vorel-metal/src/audio_metal/tq4.h"
#include "vorel-metal/tests/audio_kernel_support.h"
#include "vorel-metal/tests/tq_reference.h"

namespace vorel_metal::audio_metal::test {
namespace {

namespace tq4 = audio_metal::tq4;
namespace tq = vorel_core::text::turboquant;
using model::tq_reference::HostWeight;
using tq4::AudioMetalTq4Weight;
using zov_safetensors::Dtype;

// Seeded noise, quantized to 4 bits, so equal arguments give equal weights within a build. rows is
// widened to size_t before the product so the element count is not computed in 32 bits.
HostWeight host_weight(std::uint32_t rows, std::uint32_t blocks, std::uint32_t seed) {
  std::vector<float> values(std::size_t{rows} * blocks * 32);
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  for (float& v : values) v = normal(rng);
  return model::tq_reference::quantize_weight(tq::TurboQuantWeightFormat::Tq4_1s, values, rows, blocks);
}

// A view only: the vector must outlive the span.
std::span<const std::byte> as_bytes_of(const std::vector<std::uint8_t>& v) { return std::as_bytes(std::span(v)); }

// A packed block takes 20 bytes for 32 values: a 4-byte scale and 16 bytes of 4-bit codes. Two
// blocks per row therefore give a row stride of 40. The name becomes the prefix of the buffer
// labels.
AudioMetalTq4Weight gpu_weight(const HostWeight& w, const char* name = "test.w") {
  const std::vector<std::uint64_t> shape = {w.rows, w.blocks_per_row * 20ull};
  return ok(AudioMetalTq4Weight::from_raw_packed_blocks(Dtype::U8, shape, as_bytes_of(w.packed), name));
}

// Row r of the dense weight: each decoded block taken back out of the rotated domain, in f64.
std::vector<double> dense_rows(const HostWeight& w) {
  const std::size_t width = std::size_t{w.blocks_per_row} * 32;
  std::vector<double> dense(std::size_t{w.rows} * width);
  // Blocks are rotated independently, so each group of 32 values can be inverted without its
  // neighbours. Block b of row r lands at r * width + b * 32.
  for (std::size_t r = 0; r < w.rows; ++r)
    for (std::size_t b = 0; b < w.blocks_per_row; ++b) {
      double y[32];
      for (int i = 0; i < 32; ++i) y[i] = w.at(r, b * 32 + i);
      const std::vector<double> x = model::tq_reference::rotate_f64(y, true);
      for (int i = 0; i < 32; ++i) dense[r * width + b * 32 + i] = x[i];
    }
  return dense;
}

// ---------------------------------------------------------------- weights

TEST(AudioTq4Weight, SplitAndPackedTensorsGiveTheSameBuffers) {
  // Three rows of two blocks make 6 blocks: 120 packed bytes, or 24 bytes of scales and 96 of
  // codes when split. Both factories must end with the same two buffers.
  const HostWeight w = host_weight(3, 2, 1);
  const auto packed = gpu_weight(w);
  const auto split = ok(AudioMetalTq4Weight::from_split_scales_qs(std::as_bytes(std::span(w.scales)),
                                                                  as_bytes_of(w.qs), 3, 2, "test.split"));
  EXPECT_EQ(bytes_of(packed.scales), bytes_of(split.scales));
  EXPECT_EQ(bytes_of(packed.qs), bytes_of(split.qs));
  // Compares with the host codes too, because the two factories could otherwise agree on the same
  // wrong order.
  EXPECT_EQ(bytes_of(split.qs), std::vector<std::byte>(as_bytes_of(w.qs).begin(), as_bytes_of(w.qs).end()));
  EXPECT_EQ(packed.scales.buffer()->label(), "test.w.tq4.scales");
  EXPECT_EQ(packed.qs.buffer()->label(), "test.w.tq4.qs");
  // Two blocks of 32 values give 64 input features.
  EXPECT_EQ(split.in_features, 64u);
  EXPECT_EQ(split.out_features, 3u);
  EXPECT_EQ(split.blocks_per_row, 2u);
}

TEST(AudioTq4Weight, MalformedTensorsAreRefused) {
  // 120 bytes is the largest size a case refers to; first(n) requires n to stay within it.
  const std::vector<std::byte> bytes(120);
  // Declares 2 rows of 3 blocks, so the valid sizes are 6 * 4 = 24 scale bytes and 6 * 16 = 96
  // code bytes.
  const auto split = [&](std::size_t scale_bytes, std::size_t qs_bytes) {
    return AudioMetalTq4Weight::from_split_scales_qs(std::span(bytes).first(scale_bytes), std::span(bytes).first(qs_bytes),
                                                     2, 3, "w");
  };
  const auto packed = [&](Dtype dtype, std::vector<std::uint64_t> shape, std::size_t n) {
    return AudioMetalTq4Weight::from_raw_packed_blocks(dtype, shape, std::span(bytes).first(n), "w");
  };
  struct Case {
    vorel_core::Result<AudioMetalTq4Weight> result;
    std::string message;
  };
  // The factories run while this array is built, and the loop only inspects results. Each case
  // breaks one rule and keeps the rest plausible: the I8 tensor has the right 40 bytes, and the
  // last one is a single byte short of 3 * 40. A zero stride is listed separately because it would
  // pass a bare multiple-of-20 test.
  const Case cases[] = {
      {split(20, 96), "w: split TQ4 scales 20 bytes != expected 24"},
      {split(24, 80), "w: split TQ4 qs 80 bytes != expected 96"},
      {packed(Dtype::U8, {2, 20, 1}, 40), "w: packed TQ4 blocks must be 2D (out, blocks_per_row * 20); got [2, 20, 1]"},
      {packed(Dtype::I8, {2, 20}, 40), "w: packed TQ4 blocks must be u8; got dtype I8"},
      {packed(Dtype::U8, {2, 0}, 0), "w: TQ4 row stride 0 must be a positive multiple of 20"},
      {packed(Dtype::U8, {2, 30}, 60), "w: TQ4 row stride 30 must be a positive multiple of 20"},
      {packed(Dtype::U8, {3, 40}, 119), "w: packed size 119 != 120"},
  };
  for (const Case& c : cases) {
    // ASSERT leaves the test here, since error() must not be read from a result that holds a
    // value.
    ASSERT_FALSE(c.result.has_value()) << c.message;
    EXPECT_EQ(c.result.error().what(), c.message);
  }
}

// ---------------------------------------------------------------- projections

struct Projection {
  // blocks counts 32-value groups, so the input width is blocks * 32; out is the number of weight
  // rows.
  std::size_t rows, blocks, out;
};

// Both paths, bias added, against x * dense^T + bias in f64; then the two paths' bytes.
TEST(AudioTq4Projection, BothPathsEqualTheDenseProductWithTheDerotatedWeight) {
  // Partial tiles in both directions; one activation row; exact tiles; a few rows on a grid of
  // fewer threadgroups than workers (run in row slices of its tiles), a partial slice last.
  const Projection shapes[] = {{45, 3, 100}, {1, 2, 64}, {32, 1, 128}, {5, 8, 200}};
  for (const Projection& s : shapes) {
    // The weight has one row per output feature, so s.out is passed as its row count; s.rows
    // counts activation rows.
    const HostWeight hw = host_weight(static_cast<std::uint32_t>(s.out), static_cast<std::uint32_t>(s.blocks), 7);
    const std::vector<double> dense = dense_rows(hw);
    const std::size_t in = s.blocks * 32;
    const auto x = bf16_values(s.rows * in, 8, 2.0f), bias = bf16_values(s.out, 9, 0.1f);
    std::vector<double> want(s.rows * s.out), want_raw(s.rows * s.out);
    // Largest sum of absolute terms over the outputs. Positive and negative terms can cancel to a
    // small result while their rounding errors remain, so the tolerance follows this sum and not
    // the result itself.
    double scale = 0;
    for (std::size_t t = 0; t < s.rows; ++t)
      for (std::size_t r = 0; r < s.out; ++r) {
        double acc = 0, mag = 0;
        for (std::size_t k = 0; k < in; ++k) {
          acc += double(x[t * in + k]) * dense[r * in + k];
          mag += std::fabs(double(x[t * in + k]) * dense[r * in + k]);
        }
        // The product is kept without bias as well, because the bare fused product writes no bias.
        want_raw[t * s.out + r] = acc;
        want[t * s.out + r] = acc + bias[r];
        scale = std::max(scale, mag);
      }
    const AudioMetalTq4Weight w = gpu_weight(hw);
    // The host reference and the uploaded weight are shared by the flavours; buffers are rebuilt
    // inside the scope so that one flavour cannot pass on the output of another.
    for (Flavour f : kFlavours) {
      FlavourScope flavour(f);
      auto bx = bf16_buffer(x), bbias = bf16_buffer(bias), rotated = raw_buffer(std::vector<float>(s.rows * in));
      // The two projections get separate scratch buffers, because their contents are compared
      // after the step.
      auto scratch1 = raw_buffer(std::vector<float>(s.rows * s.out)), scratch2 = raw_buffer(std::vector<float>(s.rows * s.out));
      auto raw = raw_buffer(std::vector<float>(s.rows * s.out));
      auto out1 = bf16_buffer({}, s.rows * s.out), out2 = bf16_buffer({}, s.rows * s.out);
      auto out3 = bf16_buffer({}, s.rows * s.out);
      auto staged = raw_buffer(std::vector<float>(tq4::staged_elements(s.rows, in)));
      // Order matters within the step: the pre-rotated projection reads what
      // encode_prepare_rotated writes, and the staged one reads what encode_stage_rotated_bf16
      // writes. The fused calls start from the bf16 rows directly. ZOV_TRY returns the first
      // error, which ok() then reports.
      ok(run_step([&](auto& r, auto& e) -> vorel_core::Result<void> {
        ZOV_TRY(tq4::encode_prepare_rotated(r, e, bx, rotated, s.rows, in));
        ZOV_TRY(tq4::encode_tq4_project(r, e, rotated, w, bbias, scratch1, out1, s.rows, s.out));
        ZOV_TRY(tq4::encode_tq4_project_fusedrot_bf16(r, e, bx, w, bbias, scratch2, out2, s.rows, s.out));
        ZOV_TRY(tq4::encode_stage_rotated_bf16(r, e, bx, staged, s.rows, in));
        ZOV_TRY(tq4::encode_tq4_staged_project(r, e, staged, w, bbias, out3, s.rows, s.out, tq4::Tq4Epilogue::Bias));
        return tq4::encode_tq4_mul_mm_fusedrot_bf16(r, e, bx, w, raw, s.rows);
      }));
      const std::string name = fmt::format("{}x{}x{} {}", s.rows, in, s.out, f.name());
      // Weights and rotated activations are staged as half: a relative 2^-11 of each term.
      const double tol = scale * 2e-3;
      // The f32 product gets only the absolute tolerance. The bf16 outputs also get 4e-3 relative,
      // just above 2^-8, the largest relative error of rounding to bf16's 8 significant bits.
      expect_near_all(ok(raw.as_f32_vec(s.rows * s.out)), want_raw, tol, 0, "fused product " + name);
      expect_near_all(read_bf16(out1, s.rows * s.out), want, tol, 4e-3, "pre-rotated " + name);
      expect_near_all(read_bf16(out2, s.rows * s.out), want, tol, 4e-3, "fused " + name);
      expect_near_all(read_bf16(out3, s.rows * s.out), want, tol, 4e-3, "staged " + name);
      // Byte equality is asked of the deterministic flavour only; the fast one is held to the
      // tolerances above. Since scratch2 must equal raw, the scratch buffers hold the product
      // before the bias is added. The comparisons chain, so a failure shows which pair of paths
      // parted.
      if (!f.fast) {
        EXPECT_EQ(bytes_of(scratch1), bytes_of(scratch2)) << name;
        EXPECT_EQ(bytes_of(scratch2), bytes_of(raw)) << name;
        EXPECT_EQ(bytes_of(out1), bytes_of(out2)) << name;
        EXPECT_EQ(bytes_of(out2), bytes_of(out3)) << name;
      }
    }
  }
}

// The staged products for every tile height (1 to 130 rows: one to three columns, partial ones)
// and both other epilogues give the bytes of the fused product followed by the GELU or add kernel
// in the deterministic build, and stay within the fast build's rounding of them.
TEST(AudioTq4Projection, StagedEpiloguesGiveTheBytesOfTheSeparateSteps) {
  // 96 inputs are 3 blocks. 100 outputs are 6 * 16 + 4 and also 64 + 36, which leaves a partial
  // last tile for both weight tile heights.
  const std::size_t in = 96, out = 100;  // partial 16-row and 64-row weight tiles
  const HostWeight hw = host_weight(out, in / 32, 21);
  const AudioMetalTq4Weight w = gpu_weight(hw);
  // Pairs such as 16 and 17 or 64 and 65 sit on either side of a full tile, where a wrong
  // remainder would show.
  for (const std::size_t rows : {1u, 5u, 16u, 17u, 33u, 37u, 48u, 64u, 65u, 104u, 130u}) {
    const auto x = bf16_values(rows * in, 22, 2.0f), bias = bf16_values(out, 23, 0.1f);
    const auto res = bf16_values(rows * out, 24);
    for (Flavour f : kFlavours) {
      FlavourScope flavour(f);
      auto bx = bf16_buffer(x), bbias = bf16_buffer(bias), bres = bf16_buffer(res);
      // plain is the shared input of both separate steps, so it gets its own buffer and is not
      // overwritten by GELU or the addition.
      auto scratch = raw_buffer(std::vector<float>(rows * out)), plain = bf16_buffer({}, rows * out);
      auto gelu = bf16_buffer({}, rows * out), added = bf16_buffer({}, rows * out);
      auto staged = raw_buffer(std::vector<float>(tq4::staged_elements(rows, in)));
      auto staged_gelu = bf16_buffer({}, rows * out), staged_added = bf16_buffer({}, rows * out);
      // plain must be encoded before the GELU and add steps that read it, and staged before the
      // two projections. The activations are staged once and used by both epilogues, so this also
      // checks that a projection leaves them intact for the next.
      ok(run_step([&](auto& r, auto& e) -> vorel_core::Result<void> {
        ZOV_TRY(tq4::encode_tq4_project_fusedrot_bf16(r, e, bx, w, bbias, scratch, plain, rows, out));
        ZOV_TRY(kernels::encode_gelu(r, e, plain, gelu, rows * out));
        ZOV_TRY(kernels::encode_add_to(r, e, bres, plain, added, rows * out));
        ZOV_TRY(tq4::encode_stage_rotated_bf16(r, e, bx, staged, rows, in));
        ZOV_TRY(tq4::encode_tq4_staged_project(r, e, staged, w, bbias, staged_gelu, rows, out,
                                               tq4::Tq4Epilogue::BiasGelu));
        // The residual rows are an extra pointer argument that only this epilogue needs; the
        // refusal test below covers leaving it out.
        return tq4::encode_tq4_staged_project(r, e, staged, w, bbias, staged_added, rows, out,
                                              tq4::Tq4Epilogue::BiasResidual, &bres);
      }));
      // Names the tile height chosen for this row count, so a failure can be traced to one kernel
      // variant.
      const std::string name = fmt::format("{} rows {} (tile {})", rows, f.name(), tq4::staged_tile_rows(rows));
      if (!f.fast) {
        EXPECT_EQ(bytes_of(staged_gelu), bytes_of(gelu)) << name;
        EXPECT_EQ(bytes_of(staged_added), bytes_of(added)) << name;
      } else {
        // Compares two GPU results, not a result with an f64 reference, so the 0.02 bounds allow
        // for rounding on both sides.
        const auto near = [&](const AudioMetalBuffer& got, const AudioMetalBuffer& want, const char* what) {
          const std::vector<float> g = read_bf16(got, rows * out), v = read_bf16(want, rows * out);
          expect_near_all(g, std::vector<double>(v.begin(), v.end()), 0.02, 0.02, what + (" " + name));
        };
        near(staged_gelu, gelu, "GELU");
        near(staged_added, added, "residual");
      }
    }
  }
}

// Checks the rotation by itself, so that an error there can be told apart from one in the product.
TEST(AudioTq4Projection, RotationOfBf16RowsMatchesF64) {
  const std::size_t rows = 3, hidden = 64;
  const auto x = bf16_values(rows * hidden, 10);
  auto bx = bf16_buffer(x), out = raw_buffer(std::vector<float>(rows * hidden));
  ok(run_step([&](auto& r, auto& e) { return tq4::encode_prepare_rotated(r, e, bx, out, rows, hidden); }));
  std::vector<double> want;
  // 3 * 64 / 32 = 6 blocks. Since hidden is a multiple of 32, no block crosses from one row into
  // the next.
  for (std::size_t b = 0; b < rows * hidden / 32; ++b) {
    // false selects the forward rotation, the opposite of the true that dense_rows passes to undo
    // it.
    const auto block = model::tq_reference::rotate_f64(x.data() + 32 * b, false);
    want.insert(want.end(), block.begin(), block.end());
  }
  // The output is f32 and has not been rounded to bf16, so the bound can be far tighter than for
  // the projections.
  expect_near_all(ok(out.as_f32_vec(rows * hidden)), want, 1e-5, 1e-5, "rotation");
}

TEST(AudioTq4Projection, ShapesAndLengthsAreCheckedBeforeAnythingIsEncoded) {
  const HostWeight hw = host_weight(64, 2, 11);
  const AudioMetalTq4Weight w = gpu_weight(hw);
  // The buffers hold exactly 4 rows of 64, so asking for a fifth is enough to overrun them:
  // rotated has 4 * 64 * 4 = 1024 bytes and 5 rows need 1280.
  auto x = bf16_buffer({}, 4 * 64), rotated = raw_buffer(std::vector<float>(4 * 64));
  auto scratch = raw_buffer(std::vector<float>(4 * 64)), out = bf16_buffer({}, 4 * 64), bias = bf16_buffer({}, 64);
  // One element short each: 63 * 2 = 126 bytes where 128 are needed, and 255 * 2 = 510 where 512
  // are.
  auto short_bias = bf16_buffer({}, 63), short_out = bf16_buffer({}, 4 * 64 - 1);
  // The step is stored as a callable and runs only when expect_refused receives it, unlike the
  // malformed tensors above, whose results are computed up front.
  struct Case {
    const char* name;
    Step step;
    std::string message;
  };
  // The messages are compared as text, so they also fix which check fires first. For the f32
  // result, out has the right element count but holds bf16: 512 bytes where 4 * 64 floats need
  // 1024.
  const Case cases[] = {
      {"hidden 48", [&](auto& r, auto& e) { return tq4::encode_prepare_rotated(r, e, x, rotated, 4, 48); },
       "rotate_hidden_bf16 requires hidden_dim divisible by 32; got 48"},
      {"output width", [&](auto& r, auto& e) { return tq4::encode_tq4_project(r, e, rotated, w, bias, scratch, out, 4, 32); },
       "audio tq4 project: output width 32 != weight out_features 64"},
      {"rotated input short",
       [&](auto& r, auto& e) { return tq4::encode_tq4_project(r, e, rotated, w, bias, scratch, out, 5, 64); },
       "audio tq4 project: input has 1024 bytes, expected >= 1280"},
      {"bias short",
       [&](auto& r, auto& e) { return tq4::encode_tq4_project_fusedrot_bf16(r, e, x, w, short_bias, scratch, out, 4, 64); },
       "audio tq4 fused project: bias has 126 bytes, expected >= 128"},
      {"output short",
       [&](auto& r, auto& e) { return tq4::encode_tq4_project_fusedrot_bf16(r, e, x, w, bias, scratch, short_out, 4, 64); },
       "audio tq4 fused project: output has 510 bytes, expected >= 512"},
      {"f32 result short",
       [&](auto& r, auto& e) { return tq4::encode_tq4_mul_mm_fusedrot_bf16(r, e, x, w, out, 4); },
       "audio tq4 fused product: f32 result has 512 bytes, expected >= 1024"},
      {"stage width 48", [&](auto& r, auto& e) { return tq4::encode_stage_rotated_bf16(r, e, x, rotated, 4, 48); },
       "audio tq4 stage requires a width divisible by 32; got 48"},
      {"staged rows short",
       [&](auto& r, auto& e) {
         // A short staged buffer is caught by the bounds check of the dispatch, not by a length
         // check of the projection, so the message names the kernel and the binding. 4 rows
         // already need 4096 bytes here.
         return tq4::encode_tq4_staged_project(r, e, short_out, w, bias, out, 4, 64, tq4::Tq4Epilogue::Bias);
       },
       "audio metal dispatch audio_tq4_1s_mul_mm_staged_nr1_16: binding 0 out of bounds: end=4096 len=510"},
      {"staged residual missing",
       [&](auto& r, auto& e) {
         // rotated, with 1024 bytes, is also smaller than the 4096 the case above asks for. The
         // expected message therefore requires the residual check to come before the binding
         // check.
         return tq4::encode_tq4_staged_project(r, e, rotated, w, bias, out, 4, 64, tq4::Tq4Epilogue::BiasResidual);
       },
       "audio tq4 staged project: the residual epilogue needs residual rows"},
  };
  for (const Case& c : cases) expect_refused(c.name, c.step, c.message);
  // Both buffers start as zeros, so finding zeros after the refusals shows that no refused step
  // wrote a result.
  EXPECT_EQ(ok(scratch.as_f32_vec(4 * 64)), std::vector<float>(4 * 64, 0.0f));
  EXPECT_EQ(read_bf16(out, 4 * 64), std::vector<float>(4 * 64, 0.0f));
}

// 70 rows: three activation tiles; 5 rows: one, its four weight tiles split into row slices when
// workers outnumber them.
TEST(AudioTq4Projection, DeterministicBytesForAnyWorkerCount) {
  // Pins the deterministic flavour for the whole test, since equal bytes are not asked of the fast
  // one.
  FlavourScope flavour({false});
  // 200 outputs are 3 * 64 + 8, hence the four weight tiles, the last one partial. The 4 blocks
  // per row match in = 128.
  const HostWeight hw = host_weight(200, 4, 12);
  const AudioMetalTq4Weight w = gpu_weight(hw);
  const std::size_t in = 128;
  for (const std::size_t rows : {70u, 5u}) {
    SCOPED_TRACE(rows);
    // Generated outside the lambda so that each worker count starts from the same values, while
    // the GPU buffers are created anew on each call.
    const auto x = bf16_values(rows * in, 13), bias = bf16_values(200, 14);
    expect_same_bytes_for_worker_counts([&] {
      auto bx = bf16_buffer(x), bbias = bf16_buffer(bias), rotated = raw_buffer(std::vector<float>(rows * in));
      auto scratch = raw_buffer(std::vector<float>(rows * 200)), out1 = bf16_buffer({}, rows * 200);
      // Kept apart from scratch because both projections are encoded in the same step.
      auto fused_scratch = raw_buffer(std::vector<float>(rows * 200));
      auto out2 = bf16_buffer({}, rows * 200), out3 = bf16_buffer({}, rows * 200);
      auto staged = raw_buffer(std::vector<float>(tq4::staged_elements(rows, in)));
      // Only the buffers listed at the end are compared. rotated is among them, so a difference in
      // the rotation shows directly; the scratch and staged buffers are covered only through the
      // outputs computed from them.
      return bytes_after([&](auto& r, auto& e) -> vorel_core::Result<void> {
        ZOV_TRY(tq4::encode_prepare_rotated(r, e, bx, rotated, rows, in));
        ZOV_TRY(tq4::encode_tq4_project(r, e, rotated, w, bbias, scratch, out1, rows, 200));
        ZOV_TRY(tq4::encode_tq4_project_fusedrot_bf16(r, e, bx, w, bbias, fused_scratch, out2, rows, 200));
        ZOV_TRY(tq4::encode_stage_rotated_bf16(r, e, bx, staged, rows, in));
        return tq4::encode_tq4_staged_project(r, e, staged, w, bbias, out3, rows, 200, tq4::Tq4Epilogue::BiasGelu);
      }, {&out1, &out2, &out3, &rotated});
    });
  }
}

}  // namespace
}  // namespace vorel_metal::audio_metal::test
