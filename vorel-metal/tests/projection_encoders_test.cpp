// Host encoders of the rotation, row gather, LM head, argmax, activation quantisers and QA
// projections, run end to end through real recordings (deterministic build) against f64 references
// and the quantiser transcription of tq_reference.h; their kernel choices; their failed checks,
// which encode nothing; the QA trace lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "vorel-metal/src/model/tq1s_metal/activation_quant.h"
#include "vorel-metal/src/model/tq1s_metal/dispatch.h"
#include "vorel-metal/src/model/tq1s_metal/dispatch_trace.h"
#include "vorel-metal/src/model/tq1s_metal/masked_argmax.h"
#include "vorel-metal/src/model/tq1s_metal/qa_projection.h"
#include "vorel-metal/src/model/tq1s_metal/utility.h"
#include "vorel-metal/tests/gpu_support.h"
#include "vorel-metal/tests/tq_reference.h"
#include "vorel-metal/tests/weights_support.h"

namespace vorel_metal::model::tq1s_metal::test {
namespace {

namespace f = features;
namespace ref = tq_reference;
using buffers::MetalBufferHandle;
using buffers::Tq1sMetalTensorBuffers;
using vorel_core::Result;
using Format = vorel_core::text::turboquant::TurboQuantWeightFormat;

// Output buffers are filled with this before a dispatch. An element the kernel leaves unwritten
// stays NaN and fails the near comparison, because no comparison with NaN holds, and a guard
// element that must stay untouched is checked with isnan.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using ref::random_values;

// One quantised weight in two forms: the host copy answers at(row, column) for the f64 references,
// while the buffers feed the encoders. Both must come from the same quantisation, or the
// references describe another weight.
struct GpuWeight {
  ref::HostWeight host;
  Tq1sMetalTensorBuffers buffers;
};
// Quantises rows * blocks * 32 random values, 32 to a block, and uploads the result. The buffers
// are built from h before h is moved into the return value. The rng is advanced, so the order of
// calls in a test decides which values each weight gets.
GpuWeight gpu_weight(std::mt19937& rng, Format format, std::uint32_t rows, std::uint32_t blocks) {
  ref::HostWeight h = ref::quantize_weight(format, random_values(rng, std::size_t{rows} * blocks * 32), rows, blocks);
  Tq1sMetalTensorBuffers b(buffer_of(h.scales), buffer_of(h.qs));
  // The QA tests dereference scale_halves to build a Tq1sQaWeight, so it has to be engaged. The
  // handle of the ordinary scales serves for it, as these scales already take 4 bytes a block, two
  // half floats.
  b.scale_halves = b.scales;
  // The packed form is set for every format here. A test that needs a weight without it resets the
  // field on its own copy.
  b.packed = buffer_of(h.packed);
  return {std::move(h), std::move(b)};
}

using EncodersTest = DeterministicFlavourTest;

// Compares with a tolerance that grows with scale[i], the sum of the absolute products behind the
// element, rather than with the result. Products 100 and -100 sum to 0 but have magnitude 200, so
// rel = 1e-5 allows 0.002, where a tolerance relative to the sum would allow nothing. The tiny
// constant keeps the bound above zero when every product is zero. The fatal asserts leave only
// this helper; the calling test goes on.
void expect_close(const std::vector<float>& got, const std::vector<double>& want, const std::vector<double>& scale,
                  double rel, const std::string& what) {
  // Checked first because the loop indexes want and scale by the length of got.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], rel * scale[i] + 1e-30) << what << " element " << i;
}

// ---- rotation, gather, LM head, argmax ----

TEST_F(EncodersTest, RotationAndRowGatherMatchF64) {
  std::mt19937 rng(11);
  // Three rows of 64 values, so two blocks a row and six blocks in all.
  const auto x = random_values(rng, 3 * 64, 2.0f);
  const auto in = buffer_of(x), out = filled(x.size(), kNaN);
  record([&](auto& r) { return dispatch::encode_rotate_hidden_to_buffer(r, in, out, 3, 64); });
  const auto rotated = ok(out.read_f32_vec(0, x.size()));
  // The rotation works on 32 values at a time and does not mix blocks, so the flat array can be
  // walked in steps of 32 without regard to rows. The tolerance is 1e-6 absolute near zero and
  // relative for large values.
  for (std::size_t b = 0; b < x.size(); b += 32) {
    const auto want = ref::rotate_f64(&x[b], false);
    for (int j = 0; j < 32; ++j) ASSERT_NEAR(rotated[b + j], want[j], 1e-6 * (1 + std::fabs(want[j])));
  }

  // The ids are unordered, repeat row 5 and include row 8, the last of nine. Output follows the
  // order of the ids, so both slots with id 5 must hold the same row.
  const std::vector<std::int32_t> ids = {5, 0, 5, 8};
  // The offset counts floats, not bytes: 32 leaves one whole block free in front of the gathered
  // rows.
  const std::uint32_t rows = 9, blocks = 2, offset = 32;
  for (Format format : {Format::Tq3_1s, Format::Tq4_1s, Format::Tq6_1s, Format::Tq8_1s})
    for (bool packed_switch : {false, true}) {
      f::STRICT_METAL_ENABLE_PACKED_TQ1S_MUL_MM.store(packed_switch);
      const GpuWeight w = gpu_weight(rng, format, rows, blocks);
      // Room for 32 guard floats, 4 * 2 * 32 = 256 gathered floats and 32 more guard floats, 320
      // in all.
      const auto gathered = filled(offset + ids.size() * blocks * 32 + 32, kNaN);
      record([&](auto& r) {
        return dispatch::encode_decode_rows_i32_to_buffer_offset(r, format, w.buffers, rows, ids, gathered, offset,
                                                                 blocks);
      });
      const auto got = ok(gathered.read_f32_vec(0, offset + ids.size() * blocks * 32 + 32));
      // The floats before the offset must still be NaN, which shows that the offset moves the
      // start of the writes.
      for (std::uint32_t i = 0; i < offset; ++i) ASSERT_TRUE(std::isnan(got[i]));
      for (std::size_t s = 0; s < ids.size(); ++s)
        for (std::uint32_t b = 0; b < blocks; ++b) {
          // The gather is two steps in the reference: decode the stored block, then rotate it with
          // the flag set, where the hidden rotation above passes false. Slot s, block b lands at
          // offset + (s * blocks + b) * 32; slot 2, block 1 starts at 32 + 5 * 32 = 192.
          float block[32];
          for (int j = 0; j < 32; ++j) block[j] = static_cast<float>(w.host.at(ids[s], b * 32 + j));
          const auto want = ref::rotate_f64(block, true);
          for (int j = 0; j < 32; ++j)
            ASSERT_NEAR(got[offset + (s * blocks + b) * 32 + j], want[j], 1e-5 * (1 + std::fabs(want[j])))
                << format.debug() << " slot " << s;
        }
      ASSERT_TRUE(std::isnan(got.back())) << "wrote past the rows";
    }
  // The switches are shared by all tests in the process, so it is put back to off.
  f::STRICT_METAL_ENABLE_PACKED_TQ1S_MUL_MM.store(0);
}

// Checks the choice alone, without running a kernel. Of these cases only Tq4_1s with a packed
// buffer gets the packed kernel. The first two differ just in the switch and name the same kernel,
// so the choice follows the buffers; the other formats keep the plain kernel though their packed
// buffer is set.
TEST_F(EncodersTest, RowGatherKernelByWeightForm) {
  std::mt19937 rng(12);
  GpuWeight w = gpu_weight(rng, Format::Tq4_1s, 2, 1);
  Tq1sMetalTensorBuffers unpacked = w.buffers;
  // Reset on the copy, so w still offers the packed form to the other cases.
  unpacked.packed.reset();
  struct Case {
    Format format;
    bool packed_switch;
    const Tq1sMetalTensorBuffers* weight;
    std::string_view kernel;
  } cases[] = {{Format::Tq4_1s, false, &w.buffers, "tq4_1s_rows_packed"},
               {Format::Tq4_1s, true, &w.buffers, "tq4_1s_rows_packed"},
               {Format::Tq4_1s, true, &unpacked, "tq4_1s_rows"},
               {Format::Tq6_1s, true, &w.buffers, "tq6_1s_rows"},
               {Format::Tq3_1s, true, &w.buffers, "tq3_1s_rows"},
               {Format::Tq8_1s, false, &w.buffers, "tq8_1s_rows"}};
  for (const Case& c : cases) {
    f::STRICT_METAL_ENABLE_PACKED_TQ1S_MUL_MM.store(c.packed_switch);
    EXPECT_EQ(dispatch::decode_rows_kernel(c.format, *c.weight), c.kernel);
  }
  f::STRICT_METAL_ENABLE_PACKED_TQ1S_MUL_MM.store(0);
}

TEST_F(EncodersTest, FusedLmHeadPicksTheLargestLogitOfTheWindow) {
  std::mt19937 rng(13);
  const std::uint32_t rows = 48, blocks = 3;
  const GpuWeight w = gpu_weight(rng, Format::Tq6_1s, rows, blocks);
  const auto hidden = random_values(rng, blocks * 32);
  // -7 cannot be a row index, so a first dispatch that writes nothing is noticed.
  const auto hidden_buf = buffer_of(hidden), result = buffer_of(std::vector<std::int32_t>{-7});
  // The windows are the whole weight, rows 8 to 31 and the last eight rows, 40 to 47. Each length
  // is a multiple of 8, which the encoder demands. The answer is the row in the whole weight, not
  // in the window, so the last window must give a value from 40 to 47.
  for (auto [start, out_rows] : {std::pair<std::uint32_t, std::uint32_t>{0, 48}, {8, 24}, {40, 8}}) {
    int best = -1;
    double best_value = -kInf;
    for (std::uint32_t r = 0; r < out_rows; ++r) {
      double s = 0;
      for (std::uint32_t k = 0; k < blocks * 32; ++k) s += w.host.at(start + r, k) * hidden[k];
      // The strict comparison keeps the first of equal logits.
      if (s > best_value) best_value = s, best = static_cast<int>(start + r);
    }
    // One batch row, 96 input values, the window, 3 blocks a row and 24 code bytes a block: 32
    // codes of 6 bits are 192 bits.
    const rt::Tq1sProjectionLayout layout{1, blocks * 32, start, out_rows, blocks, 24};
    record([&](auto& r) {
      return dispatch::encode_tq6_fused_tile_wide_argmax_dispatch(r, hidden_buf, layout, Format::Tq6_1s, w.buffers,
                                                                  result);
    });
    EXPECT_EQ(ok(result.read_i32_vec(0, 1))[0], best) << "window " << start << "+" << out_rows;
  }
}

TEST_F(EncodersTest, ArgmaxRowsAndMaskedArgmax) {
  // Row 0: maximum 5 at 2 and 258, both scanned by thread 2 (the first wins); row 1: NaN never
  // wins; row 2: only -inf and NaN.
  const std::size_t len = 300;
  // Every logit not set below is -1, which gives the masked cases a plain tie among the remaining
  // columns.
  std::vector<float> logits(3 * len, -1.0f);
  logits[2] = logits[258] = 5.0f;
  logits[len + 7] = kNaN;
  logits[len + 9] = 3.0f;
  // Row 2 starts at element 600, an even index, so its even columns hold -inf and its odd ones
  // NaN. No column is finite.
  for (std::size_t i = 2 * len; i < 3 * len; ++i) logits[i] = i % 2 ? kNaN : -kInf;
  const auto buf = buffer_of(logits);
  const auto out = buffer_of(std::vector<std::int32_t>(3, -9));
  record([&](auto& r) { return encode_argmax_rows_to_buffer(r, buf, out, 3, len); });
  // Row 2 gives 0 here: the row argmax still returns an index when nothing in the row is finite,
  // whereas the masked argmax below returns -1 for the same row.
  EXPECT_EQ(ok(out.read_i32_vec(0, 3)), (std::vector<std::int32_t>{2, 9, 0}));

  const std::vector<std::int32_t> none;
  // Banning 2 in row 0 leaves the equal maximum at 258; banning both leaves a row of -1, whose
  // first column 0 wins. Allowing only 100 and 299 is again a tie at -1, won by the lower index.
  // In row 1 the ban takes 9 out of the allowed pair, so only the NaN at 7 is left and the result
  // is -1.
  struct Case {
    std::uint64_t row;
    std::vector<std::int32_t> banned;
    std::optional<std::vector<std::int32_t>> allowed;
    std::int32_t want;
  } cases[] = {{0, {}, std::nullopt, 2},
               {0, {2}, std::nullopt, 258},
               {0, {2, 258}, std::vector<std::int32_t>{}, 0},  // an empty allow list allows everything
               {0, {}, std::vector<std::int32_t>{100, 299}, 100},
               {1, {9}, std::vector<std::int32_t>{7, 9}, -1},  // NaN is not finite
               {2, {}, std::nullopt, -1}};
  for (const Case& c : cases) {
    // Keeps "no allow list" apart from "an empty allow list", since the table has a case for each.
    // The span only views the vector inside the case, which outlives the call.
    std::optional<std::span<const std::int32_t>> allowed;
    if (c.allowed) allowed = std::span<const std::int32_t>(*c.allowed);
    EXPECT_EQ(ok(masked_argmax_row_from_buffer(buf, c.row, len, c.banned, allowed)), c.want) << "row " << c.row;
  }
}

// ---- activation quantisers ----

ref::Quantized read_quantized(const Tq1sQuantizedActivationBuffers& q, std::size_t rows, std::size_t blocks) {
  // Reads the buffer contents directly, so the recording that fills them must have been run before
  // this is called.
  return ref::read_quantized(q.scales.contents(), q.codes.contents(), rows, blocks);
}

// Results are compared for exact equality, so the expected inputs are computed in float, with the
// same grouping of operations as the kernels. Regrouping a product or going through double could
// change the last bit, and with it a scale or a code.
TEST_F(EncodersTest, QuantisersEqualTheTranscriptionBitForBit) {
  std::mt19937 rng(21);
  const std::size_t width = 96, blocks = width / 32;
  // 3 and 4 lie on either side of the point where the narrow kernel gives way to the wide one.
  for (std::size_t rows : {1, 3, 4, 6}) {
    auto x = random_values(rng, rows * width), up = random_values(rng, rows * width);
    // Each block carries two scales, one for 16 values, so this makes the first half block of row
    // 0 all zero while the second half is not.
    std::fill_n(x.begin(), 16, 0.0f);  // a half block of zeros
    const std::vector<float> norm = random_values(rng, width);
    // The bf16 copy has fewer mantissa bits than x, so a row read from the wrong source usually
    // gives other values.
    std::vector<std::uint16_t> bf16(rows * width);
    for (std::size_t i = 0; i < bf16.size(); ++i) bf16[i] = zov_numeric::f32_to_bf16_bits(x[i]);
    // Half of the rows, rounded down: 0, 1, 2 and 3 for the four sizes. The single-row run
    // therefore has an empty prefix.
    const std::size_t bf16_rows = rows / 2;
    // Inputs of the four quantisers as the kernels compute them.
    std::vector<float> silu(rows * width), normed(rows * width), prefixed(rows * width);
    // SiLU written as x / (1 + exp(-x)), then multiplied by up. The exponential is the reference's
    // own ref_det_exp, because a library exp may round differently and break the exact comparison.
    for (std::size_t i = 0; i < silu.size(); ++i) silu[i] = (x[i] / (1.0f + ref::ref_det_exp(-x[i]))) * up[i];
    for (std::size_t r = 0; r < rows; ++r) {
      // The row as the prefix quantiser sees it: values widened from bf16 for the first bf16_rows
      // rows, plain x for the rest. With 3 rows, only row 0 is replaced.
      std::vector<float> mixed(x.begin() + r * width, x.begin() + (r + 1) * width);
      if (r < bf16_rows)
        for (std::size_t k = 0; k < width; ++k) mixed[k] = zov_numeric::bf16_bits_to_f32(bf16[r * width + k]);
      // One factor for the whole row of 96 values, not for a block. The bf16 row needs its own
      // factor, since its values were rounded before the normalisation.
      const float inv = ref::ref_inv_rms(&x[r * width], width, 1e-6f);
      const float inv_mixed = ref::ref_inv_rms(mixed.data(), width, 1e-6f);
      for (std::size_t k = 0; k < width; ++k) {
        // The inverse RMS is applied before the norm weight; the parentheses fix this order, on
        // which the rounding depends.
        normed[r * width + k] = (x[r * width + k] * inv) * norm[k];
        prefixed[r * width + k] = (mixed[k] * inv_mixed) * norm[k];
      }
    }
    const auto xb = buffer_of(x), ub = buffer_of(up), nb = buffer_of(norm), bb = buffer_of(bf16);
    const std::vector<std::pair<std::string, std::vector<float>>> expected = {
        {"plain", x}, {"silu", silu}, {"rmsnorm", normed}, {"bf16 prefix", prefixed}};
    for (const auto& entry : expected) {
      const std::string& name = entry.first;  // a plain reference: lambdas capture it
      // The sizes count floats but hold other data: one float a block is 4 bytes for two half
      // scales, and six are the 24 code bytes. Four rows of 3 blocks need 48 bytes of scales and
      // 288 of codes.
      Tq1sQuantizedActivationBuffers q{filled(rows * blocks, kNaN), filled(rows * blocks * 6, kNaN)};
      record([&](auto& r) -> Result<void> {
        if (name == "plain") return encode_quantize_activations_to_buffers(r, xb, q, rows, width);
        if (name == "silu") return encode_fused_silu_mul_quantize_activations_to_buffers(r, xb, ub, q, rows, width);
        if (name == "rmsnorm") return encode_fused_rmsnorm_quantize_activations_to_buffers(r, xb, nb, q, rows, width, 1e-6f);
        // With no bf16 rows the bf16 offset is not used, however far past the buffer it points.
        const std::uint64_t bf16_offset = bf16_rows == 0 ? std::uint64_t{1} << 40 : 0;
        // Both sources are indexed by the row of the batch: with 3 rows, row 0 comes from bb and
        // rows 1 and 2 from their own places in xb, not from its start.
        return encode_fused_bf16_prefix_rmsnorm_quantize_activations_to_buffers(r, bb, bf16_offset, bf16_rows, xb, nb,
                                                                               q, rows, width, 1e-6f);
      });
      const ref::Quantized got = read_quantized(q, rows, blocks), want = ref::ref_quantize_rows(entry.second, rows, width);
      EXPECT_EQ(got.scales, want.scales) << name << " rows=" << rows;
      EXPECT_EQ(got.codes, want.codes) << name << " rows=" << rows;
    }
  }
}

// Fixes which kernel name each batch size and switch setting selects. Nothing is encoded, so a
// moved threshold shows up here even if the other kernel would compute the same values.
TEST_F(EncodersTest, KernelChoiceBySwitches) {
  EXPECT_EQ(activation_quant_kernel(3).name, "tq6_activation_quantize");
  EXPECT_EQ(activation_quant_kernel(4).name, "tq6_activation_quantize_wide");
  EXPECT_EQ(silu_mul_quant_kernel(3).name, "tq6_silu_mul_activation_quantize");
  EXPECT_EQ(silu_mul_quant_kernel(4).name, "tq6_silu_mul_activation_quantize_wide");
  // With this switch on, even 40 rows, far above the threshold of 4, take the narrow SiLU kernel.
  f::TQ6_QA_SILU_QUANT_FORCE_NARROW.store(1);
  EXPECT_EQ(silu_mul_quant_kernel(40).name, "tq6_silu_mul_activation_quantize");
  f::TQ6_QA_SILU_QUANT_FORCE_NARROW.store(0);

  // A case names only the switches it changes; the others take these defaults, with the nr1_16 and
  // nr1_64 kernels on.
  struct Switches {
    std::uint8_t scalar = 0, nr1_16 = 1, nr1_16_fp16 = 0, nr1_64 = 1, fp16 = 0, tile_wide = 0;
  };
  // Stores all six switches every time, so no setting of an earlier case remains in force.
  auto apply = [](const Switches& s) {
    f::TQ6_QA_FORCE_SCALAR_MATMUL.store(s.scalar);
    f::TQ6_QA_MM_NR1_16_ENABLED.store(s.nr1_16);
    f::TQ6_QA_MM_NR1_16_FP16_ACC.store(s.nr1_16_fp16);
    f::TQ6_QA_MM_NR1_64_ENABLED.store(s.nr1_64);
    f::TQ6_QA_MM_FP16_ACC.store(s.fp16);
    f::TQ6_QA_MATVEC_TILE_WIDE_ENABLED.store(s.tile_wide);
  };
  // With the defaults, batches up to 16 take nr1_16, 17 to 63 the general kernel and 64 or more
  // nr1_64. The paired kernel has no nr1_64 form, so 64 falls back to the general one, and the
  // half accumulator switches leave its name alone. The scalar matmul is chosen by its switch or
  // by an input width such as 48 that is not a multiple of 32; neither changes the paired choice.
  struct Case {
    Switches s;
    std::uint64_t batch, in_dim;
    std::string_view matmul, mm2;
  } cases[] = {
      {{}, 16, 64, "tq6_1s_mul_mm_prerot_qa_nr1_16", "tq6_1s_mul_mm2_prerot_qa_nr1_16"},
      {{}, 17, 64, "tq6_1s_mul_mm_prerot_qa", "tq6_1s_mul_mm2_prerot_qa"},
      {{}, 63, 64, "tq6_1s_mul_mm_prerot_qa", "tq6_1s_mul_mm2_prerot_qa"},
      {{}, 64, 64, "tq6_1s_mul_mm_prerot_qa_nr1_64", "tq6_1s_mul_mm2_prerot_qa"},
      {{.nr1_16_fp16 = 1}, 2, 64, "tq6_1s_mul_mm_prerot_qa_nr1_16_fp16acc", "tq6_1s_mul_mm2_prerot_qa_nr1_16"},
      {{.nr1_16 = 0, .fp16 = 1}, 2, 64, "tq6_1s_mul_mm_prerot_qa_fp16acc", "tq6_1s_mul_mm2_prerot_qa"},
      {{.nr1_64 = 0}, 100, 64, "tq6_1s_mul_mm_prerot_qa", "tq6_1s_mul_mm2_prerot_qa"},
      {{.scalar = 1}, 5, 64, "tq6_1s_matmul_prerot_qa", "tq6_1s_mul_mm2_prerot_qa_nr1_16"},
      {{}, 5, 48, "tq6_1s_matmul_prerot_qa", "tq6_1s_mul_mm2_prerot_qa_nr1_16"},
  };
  for (const Case& c : cases) {
    apply(c.s);
    EXPECT_EQ(qa_matmul_kernel(c.batch, c.in_dim).name, c.matmul) << c.batch;
    EXPECT_EQ(qa_mul_mm2_kernel(c.batch).name, c.mm2) << c.batch;
  }
  // The switch alone is not enough: 16 gets the tile-wide kernel, 12 does not.
  apply({.tile_wide = 1});
  EXPECT_EQ(qa_matvec_kernel(16).name, "tq6_1s_matmul_prerot_qa_tile_wide");
  EXPECT_EQ(qa_matvec_kernel(12).name, "tq6_1s_matvec_prerot_qa");
  // Checks the matvec choice with the switch off and also leaves the defaults in place for later
  // tests.
  apply({});
  EXPECT_EQ(qa_matvec_kernel(16).name, "tq6_1s_matvec_prerot_qa");
}

// ---- QA projections ----

// out[t][r] = sum_k W[start + r][k] * A[t][k] over the decoded weight and decoded activations.
struct QaReference {
  // Both vectors run over the output rows within each batch row, the order in which the kernels
  // write. The magnitude is the sum of |product|, which expect_close uses to size its tolerance.
  std::vector<double> value, magnitude;
};
// Takes the activations as the GPU quantised them, not the original floats. Quantisation error is
// thus the same on both sides, and the comparison measures the projection alone.
QaReference qa_reference(const ref::HostWeight& w, const ref::Quantized& a, std::size_t batch, std::size_t start,
                         std::size_t out_rows) {
  // The weight's block count also serves as the row stride of the activations, so both must have
  // the same input width.
  const std::size_t n = w.blocks_per_row;
  QaReference out;
  for (std::size_t t = 0; t < batch; ++t)
    for (std::size_t r = 0; r < out_rows; ++r) {
      double s = 0, m = 0;
      for (std::size_t b = 0; b < n; ++b)
        for (std::size_t j = 0; j < 32; ++j) {
          const double p = w.at(start + r, b * 32 + j) * ref::decode_value(a, n, t, b, j);
          s += p;
          m += std::fabs(p);
        }
      out.value.push_back(s);
      out.magnitude.push_back(m);
    }
  return out;
}

// Runs quantiser and projection in one recording. A single batch row goes through the matvec;
// larger batches go through the matmul and then the paired kernel, which projects the same
// activations with two weights.
TEST_F(EncodersTest, QaProjectionsMatchF64) {
  std::mt19937 rng(31);
  // 140 rows leave room for the furthest window, which starts at 2 and ends before 132.
  const std::uint32_t rows = 140, blocks = 3, width = blocks * 32;
  const GpuWeight w0 = gpu_weight(rng, Format::Tq6_1s, rows, blocks), w1 = gpu_weight(rng, Format::Tq6_1s, rows, blocks);
  const Tq1sQaWeight qw0{*w0.buffers.scale_halves, w0.buffers.qs}, qw1{*w1.buffers.scale_halves, w1.buffers.qs};
  // The first two cases have the tile-wide switch on, but only the 16 rows qualify; 12 takes the
  // ordinary matvec. Batches 3, 17 and 70 fall in the three ranges of the matmul choice, and the
  // last case forces the scalar kernel. Most windows start past row 0, so a dropped start offset
  // is noticed.
  struct Case {
    std::uint32_t batch, start, out_rows;
    bool tile_wide, scalar;
  } cases[] = {{1, 4, 16, true, false}, {1, 3, 12, true, false}, {1, 0, 9, false, false}, {3, 5, 100, false, false},
               {17, 0, 64, false, false}, {70, 2, 130, false, false}, {5, 1, 33, false, true}};
  for (const Case& c : cases) {
    f::TQ6_QA_MATVEC_TILE_WIDE_ENABLED.store(c.tile_wide);
    f::TQ6_QA_FORCE_SCALAR_MATMUL.store(c.scalar);
    const auto x = random_values(rng, std::size_t{c.batch} * width);
    const auto xb = buffer_of(x);
    const std::size_t n_out = std::size_t{c.batch} * c.out_rows;
    // One float more than the output needs; it must still be NaN afterwards.
    const auto single = filled(n_out + 1, kNaN), out0 = filled(n_out, kNaN), out1 = filled(n_out, kNaN);
    const rt::Tq1sProjectionLayout layout{c.batch, width, c.start, c.out_rows, blocks, 24};
    // Declared outside the lambda because the buffers can only be made from the recording, yet
    // their codes are read back once it has run.
    std::optional<Tq1sQuantizedActivationBuffers> act;
    record([&](auto& r) -> Result<void> {
      act = ZOV_TRY(Tq1sQuantizedActivationBuffers::from_scratch(r, c.batch, width));
      // Must come before the projections, which read the scales and codes written here.
      ZOV_TRY(encode_quantize_activations_to_buffers(r, xb, *act, c.batch, width));
      // Returns early, so out0 and out1 stay NaN for a single row; the loop below skips them for
      // the same reason.
      if (c.batch == 1) return encode_project_hidden_prerot_qa_matvec_dispatch(r, qw0, *act, layout, single);
      ZOV_TRY(encode_project_hidden_prerot_qa_matmul_dispatch(r, qw0, *act, layout, single));
      return encode_project_hidden_prerot_qa_mul_mm2_dispatch(r, qw0, qw1, *act, layout, out0, out1);
    });
    const ref::Quantized a = read_quantized(*act, c.batch, blocks);
    // The matvec and the forced scalar matmul are held to a bound 200 times tighter than the
    // matrix kernels.
    const bool lut = c.batch == 1 || c.scalar;
    const double rel = lut ? 1e-5 : 2e-3;  // the matrix kernels round both operands to half
    const auto got = ok(single.read_f32_vec(0, n_out + 1));
    const auto ref0 = qa_reference(w0.host, a, c.batch, c.start, c.out_rows);
    // The guard float is cut off here, since expect_close requires equal lengths.
    expect_close({got.begin(), got.end() - 1}, ref0.value, ref0.magnitude, rel,
                 fmt::format("batch={} out_rows={}", c.batch, c.out_rows));
    EXPECT_TRUE(std::isnan(got.back())) << "wrote past the output";
    if (c.batch == 1) continue;
    const auto ref1 = qa_reference(w1.host, a, c.batch, c.start, c.out_rows);
    // Keeps the wide bound in the scalar case too: that switch does not affect the paired kernel,
    // which remains a matrix kernel.
    expect_close(ok(out0.read_f32_vec(0, n_out)), ref0.value, ref0.magnitude, 2e-3, "paired out0");
    expect_close(ok(out1.read_f32_vec(0, n_out)), ref1.value, ref1.magnitude, 2e-3, "paired out1");
  }
  f::TQ6_QA_MATVEC_TILE_WIDE_ENABLED.store(0);
  f::TQ6_QA_FORCE_SCALAR_MATMUL.store(0);
}

// A packed-layout bundle loaded with the packed switch on, for every format: tq4_1s stays packed,
// the others are unpacked; each gathers rows whatever the switch says afterwards, and a tq6_1s
// weight feeds a QA projection.
TEST_F(EncodersTest, PackedSwitchLoadKeepsEveryFormatUsable) {
  std::mt19937 rng(32);
  const std::uint32_t rows = 8, blocks = 2, width = blocks * 32;
  // Stays in force for the whole test, so each load happens with half scales on; the QA part below
  // requires scale_halves to be present.
  SwitchGuard halves(f::STRICT_METAL_ENABLE_FP16_SCALE_TQ1S_MUL_MM, 1);
  for (Format format : {Format::Tq3_1s, Format::Tq4_1s, Format::Tq6_1s, Format::Tq8_1s}) {
    SCOPED_TRACE(format.debug());
    const ref::HostWeight host = ref::quantize_weight(format, random_values(rng, rows * width), rows, blocks);
    zov_bundle_writer::TempDir dir;
    // The bundle holds a single byte tensor of 8 rows, each with its two packed blocks end to end.
    // The loader thus gets no separate scales or codes and must split them itself where it
    // unpacks.
    const auto raw = model::test::raw_of(dir, {{"w.blocks", model::test::Dtype::U8,
                                                {rows, blocks * format.block_bytes()}, host.packed}});
    const auto entry = model::test::entry_of({rows, width}, fmt::format("tq{}_1s", format.bits_per_value()), format.block_bytes(), "w.blocks");
    // Optional so that the tensor can be assigned inside the inner scope and used after the switch
    // guard there has ended.
    std::optional<model::TurboQuantWeightTensor> w;
    {
      SwitchGuard packed(f::STRICT_METAL_ENABLE_PACKED_TQ1S_MUL_MM, 1);
      w = ok(model::load_turboquant_weight_tensor(raw, "w", entry));
    }
    EXPECT_EQ(w->buffers.packed.has_value(), format == Format::Tq4_1s);

    // The last row, the first and one between, out of order.
    const std::vector<std::int32_t> ids = {7, 0, 3};
    // Gathers with the switch on and then off over the same loaded buffers. The form was settled
    // at load time, so a kernel chosen from the current switch could read a layout the weight does
    // not have.
    for (std::uint8_t switch_now : {1, 0}) {
      SwitchGuard packed(f::STRICT_METAL_ENABLE_PACKED_TQ1S_MUL_MM, switch_now);
      const auto out = filled(ids.size() * width, kNaN);
      record([&](auto& r) {
        return dispatch::encode_decode_rows_i32_to_buffer_offset(r, format, w->buffers, rows, ids, out, 0, blocks);
      });
      const auto got = ok(out.read_f32_vec(0, ids.size() * width));
      for (std::size_t s = 0; s < ids.size(); ++s)
        for (std::uint32_t b = 0; b < blocks; ++b) {
          float block[32];
          for (int j = 0; j < 32; ++j) block[j] = static_cast<float>(host.at(ids[s], b * 32 + j));
          const auto want = ref::rotate_f64(block, true);
          for (int j = 0; j < 32; ++j)
            ASSERT_NEAR(got[(s * blocks + b) * 32 + j], want[j], 1e-5 * (1 + std::fabs(want[j])))
                << "switch " << int(switch_now) << " slot " << s;
        }
    }
    // The QA projections take 6-bit weights, so the other formats end here.
    if (format != Format::Tq6_1s) continue;
    ASSERT_TRUE(w->buffers.scale_halves);
    const Tq1sQaWeight qw{*w->buffers.scale_halves, w->buffers.qs};
    const auto x = random_values(rng, width);
    const auto xb = buffer_of(x), out = filled(rows, kNaN);
    std::optional<Tq1sQuantizedActivationBuffers> act;
    record([&](auto& r) -> Result<void> {
      act = ZOV_TRY(Tq1sQuantizedActivationBuffers::from_scratch(r, 1, width));
      ZOV_TRY(encode_quantize_activations_to_buffers(r, xb, *act, 1, width));
      return encode_project_hidden_prerot_qa_matvec_dispatch(r, qw, *act, {1, width, 0, rows, blocks, 24}, out);
    });
    // The reference uses the host weight from before the bundle was written, so a mistake in
    // loading or unpacking shows here as well as one in the projection.
    const auto want = qa_reference(host, read_quantized(*act, 1, blocks), 1, 0, rows);
    expect_close(ok(out.read_f32_vec(0, rows)), want.value, want.magnitude, 1e-5, "QA over the loaded weight");
  }
}

// ---- failed checks ----

TEST_F(EncodersTest, FailedChecksEncodeNothing) {
  std::mt19937 rng(41);
  const GpuWeight w6 = gpu_weight(rng, Format::Tq6_1s, 16, 2), w4 = gpu_weight(rng, Format::Tq4_1s, 16, 2);
  const Tq1sQaWeight qw{*w6.buffers.scale_halves, w6.buffers.qs};
  // 15 rows * 2 blocks * 24 bytes = 720 bytes, one row short of the 768 that 16 rows need.
  const Tq1sQaWeight short_codes{qw.scales, buffer_of(std::vector<std::uint8_t>(15 * 2 * 24))};
  // 16384 bytes, ample for the cases that should fail on something else, and 256 bytes for those
  // that should fail on size.
  const auto f32 = filled(4096, 0.0f), small = filled(64, 0.0f);
  const Tq1sQuantizedActivationBuffers act{filled(64, 0.0f), filled(256, 0.0f)};
  // Its scales hold 4 bytes, enough for one block, while one row of 64 values already needs 8; the
  // codes are large enough, so the scales check is the one that fires.
  const Tq1sQuantizedActivationBuffers short_act{filled(1, 0.0f), filled(256, 0.0f)};
  // The same projection for one and for two batch rows: 64 inputs, rows 0 to 15, 2 blocks of 24
  // bytes.
  const rt::Tq1sProjectionLayout one{1, 64, 0, 16, 2, 24}, two{2, 64, 0, 16, 2, 24};
  // 16 is the first id past a weight of 16 rows and stands second, so the message must report
  // position 1.
  const std::vector<std::int32_t> ids = {3, 0}, out_of_range = {3, 16}, negative = {-1};
  using Work = std::function<Result<void>(Tq1sCommandBufferRecording&)>;
  // Each entry pairs a call with its full message, including byte range and actual length. The
  // texts also pin the order of the checks: with 17 rows the codes would be too short as well, yet
  // the bad id is reported. Sizes follow from the arguments: an output offset of 8 floats is byte
  // 32, and 2 ids * 2 blocks * 128 bytes end at 544. An offset of 2^62 floats overflows when
  // multiplied by 4. The row count 8 << 32 passes the multiple-of-8 check and then fails on the
  // pair count.
  const std::vector<std::pair<Work, std::string>> cases = {
      {[&](auto& r) { return dispatch::encode_rotate_hidden_to_buffer(r, f32, f32, 0, 64); },
       "rotate_hidden requires batch_rows > 0"},
      {[&](auto& r) { return dispatch::encode_rotate_hidden_to_buffer(r, f32, f32, 2, 48); },
       "rotate_hidden requires hidden_dim divisible by 32, got 48"},
      {[&](auto& r) { return dispatch::encode_rotate_hidden_to_buffer(r, f32, f32, std::uint64_t{1} << 40, std::uint64_t{1} << 30); },
       "rotate_hidden element count overflow"},
      {[&](auto& r) { return dispatch::encode_rotate_hidden_to_buffer(r, f32, small, 2, 64); },
       "rotate_hidden output buffer too small: need bytes [0..512), got len 256"},
      {[&](auto& r) { return dispatch::encode_decode_rows_i32_to_buffer_offset(r, Format::Tq4_1s, w4.buffers, 16, out_of_range, f32, 0, 2); },
       "row decode id 16 at position 1 out of range for 16 weight rows"},
      {[&](auto& r) { return dispatch::encode_decode_rows_i32_to_buffer_offset(r, Format::Tq4_1s, w4.buffers, 16, negative, f32, 0, 2); },
       "row decode id -1 at position 0 out of range for 16 weight rows"},
      {[&](auto& r) { return dispatch::encode_decode_rows_i32_to_buffer_offset(r, Format::Tq4_1s, w4.buffers, 17, negative, f32, 0, 2); },
       "row decode id -1 at position 0 out of range for 17 weight rows"},
      {[&](auto& r) { return dispatch::encode_decode_rows_i32_to_buffer_offset(r, Format::Tq6_1s, w4.buffers, 16, {ids.data(), 1}, f32, 0, 2); },
       "row decode weight codes buffer too small: need bytes [0..768), got len 512"},
      {[&](auto& r) { return dispatch::encode_decode_rows_i32_to_buffer_offset(r, Format::Tq4_1s, w4.buffers, 16, ids, small, 8, 2); },
       "row decode output buffer too small: need bytes [32..544), got len 256"},
      {[&](auto& r) { return dispatch::encode_decode_rows_i32_to_buffer_offset(r, Format::Tq4_1s, w4.buffers, 16, ids, f32, std::uint64_t{1} << 62, 2); },
       "row decode output byte offset overflow"},
      {[&](auto& r) { return dispatch::encode_tq6_fused_tile_wide_argmax_dispatch(r, f32, two, Format::Tq6_1s, w6.buffers, f32); },
       "fused tile_wide argmax: requires batch_rows == 1"},
      {[&](auto& r) { return dispatch::encode_tq6_fused_tile_wide_argmax_dispatch(r, f32, {1, 64, 0, 12, 2, 24}, Format::Tq6_1s, w6.buffers, f32); },
       "fused tile_wide argmax: out_rows 12 not multiple of 8"},
      {[&](auto& r) { return dispatch::encode_tq6_fused_tile_wide_argmax_dispatch(r, f32, {1, 64, 0, std::uint64_t{8} << 32, 2, 24}, Format::Tq6_1s, w6.buffers, f32); },
       "argmax pair count exceeds u32"},
      {[&](auto& r) { return dispatch::encode_tq6_fused_tile_wide_argmax_dispatch(r, f32, {1, 64, 0, 16, 2, 16}, Format::Tq4_1s, w4.buffers, f32); },
       "fused tile_wide argmax: requires a Tq6_1s weight, got Tq4_1s"},
      {[&](auto& r) { return dispatch::encode_tq6_fused_tile_wide_argmax_dispatch(r, filled(63, 0.0f), one, Format::Tq6_1s, w6.buffers, f32); },
       "fused tile_wide argmax hidden buffer too small: need bytes [0..256), got len 252"},
      {[&](auto& r) { return dispatch::encode_tq6_fused_tile_wide_argmax_dispatch(r, f32, {1, 64, 8, 16, 2, 24}, Format::Tq6_1s, w6.buffers, f32); },
       "fused tile_wide argmax weight scales buffer too small: need bytes [0..192), got len 128"},
      {[&](auto& r) { return encode_argmax_rows_to_buffer(r, small, f32, 2, 40); },
       "argmax_rows input buffer too small: need bytes [0..320), got len 256"},
      {[&](auto& r) { return encode_quantize_activations_to_buffers(r, f32, act, 2, 48); },
       "activation quant: hidden_dim 48 not multiple of 32"},
      {[&](auto& r) { return encode_quantize_activations_to_buffers(r, f32, short_act, 2, 64); },
       "activation quant scales buffer too small: need bytes [0..16), got len 4"},
      {[&](auto& r) { return encode_fused_silu_mul_quantize_activations_to_buffers(r, f32, small, act, 2, 160); },
       "fused silu_mul+quant up buffer too small: need bytes [0..1280), got len 256"},
      {[&](auto& r) { return encode_fused_silu_mul_quantize_activations_to_buffers(r, f32, f32, act, 2, 40); },
       "fused silu_mul+quant: intermediate_dim 40 not multiple of 32"},
      {[&](auto& r) { return encode_fused_rmsnorm_quantize_activations_to_buffers(r, f32, f32, act, 2, 80, 1e-6f); },
       "fused rmsnorm+quant: hidden_dim 80 not multiple of 32"},
      {[&](auto& r) { return encode_fused_bf16_prefix_rmsnorm_quantize_activations_to_buffers(r, f32, 0, 3, f32, f32, act, 2, 64, 1e-6f); },
       "fused bf16-prefix rmsnorm+quant: bf16_rows 3 > batch_rows 2"},
      {[&](auto& r) { return encode_fused_bf16_prefix_rmsnorm_quantize_activations_to_buffers(r, f32, 0, 1, f32, f32, act, 2, 72, 1e-6f); },
       "fused bf16-prefix rmsnorm+quant: hidden_dim 72 not multiple of 32"},
      {[&](auto& r) { return encode_project_hidden_prerot_qa_matvec_dispatch(r, qw, act, two, f32); },
       "qa_matvec_prerot: batch_rows must be 1, got 2"},
      {[&](auto& r) { return encode_project_hidden_prerot_qa_matvec_dispatch(r, qw, act, {1, 64, 0, 0, 2, 24}, f32); },
       "qa matvec_prerot projection layout requires out_rows > 0"},
      {[&](auto& r) { return encode_project_hidden_prerot_qa_matvec_dispatch(r, qw, act, one, filled(15, 0.0f)); },
       "qa matvec_prerot out buffer too small: need bytes [0..64), got len 60"},
      {[&](auto& r) { return encode_project_hidden_prerot_qa_matmul_dispatch(r, short_codes, act, two, f32); },
       "qa mul_mm_prerot weight codes buffer too small: need bytes [0..768), got len 720"},
      {[&](auto& r) { return encode_project_hidden_prerot_qa_matmul_dispatch(r, qw, short_act, two, f32); },
       "qa mul_mm_prerot act scales buffer too small: need bytes [0..16), got len 4"},
      {[&](auto& r) { return encode_project_hidden_prerot_qa_mul_mm2_dispatch(r, qw, qw, act, {2, 48, 0, 16, 2, 24}, f32, f32); },
       "qa mul_mm2_prerot: in_dim 48 not multiple of 32"},
      {[&](auto& r) { return encode_project_hidden_prerot_qa_mul_mm2_dispatch(r, qw, qw, act, two, f32, filled(31, 0.0f)); },
       "qa mul_mm2_prerot out1 buffer too small: need bytes [0..128), got len 124"},
      {[&](auto& r) { return encode_project_hidden_prerot_qa_mul_mm2_dispatch(r, qw, short_codes, act, two, f32, f32); },
       "qa mul_mm2_prerot weight1 codes buffer too small: need bytes [0..768), got len 720"},
      {[&](auto& r) { return encode_project_hidden_prerot_qa_matvec_group_dispatch(r, {}, act); },
       "qa matvec_group: 0 weights, expected 1 to 3"},
      {[&](auto& r) {
         // A group takes at most three weights, so a fourth otherwise valid part is refused, as is
         // the empty group above.
         const Tq1sQaMatvecPart parts[] = {{qw, one, f32}, {qw, one, f32}, {qw, one, f32}, {qw, one, f32}};
         return encode_project_hidden_prerot_qa_matvec_group_dispatch(r, parts, act);
       },
       "qa matvec_group: 4 weights, expected 1 to 3"},
      {[&](auto& r) {
         // Parts are numbered from 0 in the messages, so the fault in the second is reported as
         // part 1.
         const Tq1sQaMatvecPart parts[] = {{qw, one, f32}, {qw, two, f32}};
         return encode_project_hidden_prerot_qa_matvec_group_dispatch(r, parts, act);
       },
       "qa matvec_group part 1: batch_rows must be 1, got 2"},
      {[&](auto& r) {
         // The second layout is consistent in itself, 32 inputs in 1 block. It fails because all
         // parts of a group read the same activations and so need one input width.
         const Tq1sQaMatvecPart parts[] = {{qw, one, f32}, {qw, {1, 32, 0, 16, 1, 24}, f32}};
         return encode_project_hidden_prerot_qa_matvec_group_dispatch(r, parts, act);
       },
       "qa matvec_group part 1: input width 32 differs from part 0's 64"},
      {[&](auto& r) {
         const Tq1sQaMatvecPart parts[] = {{qw, one, f32}, {short_codes, one, f32}};
         return encode_project_hidden_prerot_qa_matvec_group_dispatch(r, parts, act);
       },
       "qa matvec_group part 1 weight codes buffer too small: need bytes [0..768), got len 720"},
      {[&](auto& r) {
         // The activations belong to the group, not to a part, so this message carries no part
         // number. One row of 2 blocks needs 8 bytes of scales.
         const Tq1sQaMatvecPart parts[] = {{qw, one, f32}};
         return encode_project_hidden_prerot_qa_matvec_group_dispatch(r, parts, short_act);
       },
       "qa matvec_group act scales buffer too small: need bytes [0..8), got len 4"},
      {[&](auto& r) {
         const Tq1sQaMatvecPart parts[] = {{qw, one, f32}};
         // The addend is optional and passed by pointer. With 16 output rows it needs 16 floats,
         // 64 bytes; 15 give 60.
         const MetalBufferHandle addend = filled(15, 0.0f);
         return encode_project_hidden_prerot_qa_matvec_group_dispatch(r, parts, act, &addend);
       },
       "qa matvec_group addend buffer too small: need bytes [0..64), got len 60"},
  };
  for (const auto& [work, message] : cases) expect_encodes_nothing(work, message);
  const std::vector<std::int32_t> none;
  // These calls return their result directly instead of recording work, so they are checked apart
  // from the table above. Row 4 of 16 floats ends at 5 * 16 * 4 = 320 bytes, past the 256
  // available, while row 3 ends exactly at 256. The huge row index overflows the element count; a
  // row length of 2^62 still fits as a count and overflows only when turned into bytes.
  const std::pair<Result<std::int32_t>, std::string> masked[] = {
      {masked_argmax_row_from_buffer(small, 0, 0, none, std::nullopt), "masked_argmax_row requires row_len > 0"},
      {masked_argmax_row_from_buffer(small, 4, 16, none, std::nullopt),
       "masked_argmax_row input too small: have 256 bytes need 320"},
      {masked_argmax_row_from_buffer(small, ~0ull, 16, none, std::nullopt),
       "masked_argmax_row input element count overflow"},
      {masked_argmax_row_from_buffer(small, 0, std::uint64_t{1} << 62, none, std::nullopt),
       "masked_argmax_row input byte count overflow"}};
  for (const auto& [result, message] : masked) {
    // Fatal, because error() may only be read when there is no value.
    ASSERT_FALSE(result.has_value()) << message;
    EXPECT_EQ(result.error().what(), message);
  }
  // The last row is accepted.
  EXPECT_EQ(ok(masked_argmax_row_from_buffer(small, 3, 16, none, std::nullopt)), 0);
}

// ---- QA traces ----

TEST_F(EncodersTest, QaTraceLinesWhileTheSwitchIsOn) {
  f::TQ6_QA_DISPATCH_TRACE.store(1);
  // The counter supplies idx, so it must start at 0 for the expected texts. Lines left from
  // earlier work are drained next, or the count of three would be wrong.
  dispatch_trace::QA_DISPATCH_TRACE_COUNT.store(0);
  (void)dispatch_trace::take_tq6_qa_dispatch_trace_lines();
  std::mt19937 rng(51);
  const GpuWeight w = gpu_weight(rng, Format::Tq6_1s, 8, 1);
  const Tq1sQaWeight qw{*w.buffers.scale_halves, w.buffers.qs};
  const auto zeros = filled(32, 0.0f), out = filled(16, 0.0f);
  // Room for two blocks, though the quantisers below are given one row and write just the first.
  // The projection reads both rows; the second keeps the zeros from this fill.
  const Tq1sQuantizedActivationBuffers act{filled(2, 0.0f), filled(12, 0.0f)};
  const rt::Tq1sProjectionLayout layout{2, 32, 0, 8, 1, 24};
  // Three dispatches give three lines, numbered in the order they are encoded here.
  record([&](auto& r) -> Result<void> {
    ZOV_TRY(encode_quantize_activations_to_buffers(r, zeros, act, 1, 32));
    ZOV_TRY(encode_fused_silu_mul_quantize_activations_to_buffers(r, zeros, zeros, act, 1, 32));
    return encode_project_hidden_prerot_qa_matmul_dispatch(r, qw, {act.scales, act.codes}, layout, out);
  });
  // Taken after the recording has run, since the lines contain digests of what the kernels wrote.
  // Taking them also empties the list, on which the last check relies.
  const auto lines = dispatch_trace::take_tq6_qa_dispatch_trace_lines();
  // Switched off before the fatal size check, so leaving the test there does not leave tracing on.
  f::TQ6_QA_DISPATCH_TRACE.store(0);
  ASSERT_EQ(lines.size(), 3u);
  // One all-zero block: scales 0 and every code 32. Digests (XXH64 by the Python reference): the
  // record {1}, 128 zero bytes, 4 zero bytes, and 8 times the code bytes 20 08 82.
  EXPECT_EQ(lines[0],
            "[qa-act-quant-trace] idx=0 fn=tq6_activation_quantize batch_rows=1 hidden_dim=32 blocks_per_row=1 "
            "ph=hf42f94001fcb5351 hidden=h6f975641f69e7c17 scales=h3aefa6fd5cf2deb4 codes=h7792819a7036ed1b "
            "hidden_rows=[h6f975641f69e7c17] scale_rows=[h3aefa6fd5cf2deb4] code_rows=[h7792819a7036ed1b]");
  // Gate and up are the same zero buffer that was the hidden input before, so they repeat its
  // digest. The SiLU product of zeros is again zero, hence the same scales and codes as in the
  // first line.
  EXPECT_EQ(lines[1],
            "[qa-quant-trace] idx=1 fn=tq6_silu_mul_activation_quantize batch_rows=1 intermediate_dim=32 "
            "blocks_per_row=1 ph=hf42f94001fcb5351 gate=h6f975641f69e7c17 up=h6f975641f69e7c17 "
            "scales=h3aefa6fd5cf2deb4 codes=h7792819a7036ed1b scale_rows=[h3aefa6fd5cf2deb4] "
            "code_rows=[h7792819a7036ed1b]");
  // Only the start and two later fields are compared for this line. Batch 2 lies within the nr1_16
  // range, which fixes the kernel name and the variant.
  EXPECT_THAT(lines[2], ::testing::StartsWith("[qa-dispatch-trace] idx=2 route=qa_mul_mm "
                                              "fn=tq6_1s_mul_mm_prerot_qa_nr1_16 variant=Some(Nr1_16) batch_rows=2 "));
  EXPECT_THAT(lines[2], ::testing::HasSubstr(" poison_left=0 alias=0x0"));
  // Off: nothing is traced.
  record([&](auto& r) { return encode_quantize_activations_to_buffers(r, zeros, act, 1, 32); });
  EXPECT_TRUE(dispatch_trace::take_tq6_qa_dispatch_trace_lines().empty());
}

}  // namespace
}  // namespace vorel_metal::model::tq1s_metal::test
