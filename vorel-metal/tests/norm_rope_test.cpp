// The norm, rotary, residual-norm and SiLU stages, run through their encoders in real recordings:
// both builds against f64 references written here, the fused norm-and-quantise kernels against
// this norm followed by the plain quantiser, identical bytes for any worker count, the failed
// checks (which encode nothing) and the f32 output trace.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/metal/src/worker_pool.h"
#include "vorel-core/src/text/mrope.h"
#include "vorel-metal/src/model/metal/tq_params.h"
#include "vorel-metal/src/model/tq1s_metal/activation_quant.h"
#include "vorel-metal/src/model/tq1s_metal/dispatch_trace.h"
#include "vorel-metal/src/model/tq1s_metal/norm_rope.h"
#include "vorel-metal/tests/gpu_support.h"
#include "vorel-metal/tests/tq_reference.h"
#include "zov-numeric/src/half.h"

namespace vorel_metal::model::tq1s_metal::test {
namespace {

namespace f = features;
namespace ref = tq_reference;
using buffers::MetalBufferHandle;
using vorel_core::Result;

// Used to pre-fill outputs and guard regions. An element a kernel never writes stays NaN and fails
// a near comparison, because no comparison with NaN is true.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Passed as f32 to kernels and references alike. The query norms of the q/k test use 1e-5 instead,
// so that test has two different epsilons in one call.
constexpr float kEps = 1e-6f;

// The count is in f32 elements, taken from the start of the buffer, not in bytes.
std::vector<float> read(const MetalBufferHandle& b, std::size_t count) { return ok(b.read_f32_vec(0, count)); }

// The engine is taken by reference and advances with every value, so adding or reordering calls in
// a test changes the data of the later ones. The fixed seeds make a given order repeatable.
std::vector<float> random_values(std::mt19937& rng, std::size_t n, float lo = -1.0f, float hi = 1.0f) {
  std::uniform_real_distribution<float> uni(lo, hi);
  std::vector<float> v(n);
  for (float& e : v) e = uni(rng);
  return v;
}

// Rows by kind (row r gets kind r mod 4): all zero, tiny (squares underflow to 0 in f32), huge (the
// sum of squares still below the f32 limit), ordinary.
std::vector<float> row_kinds(std::mt19937& rng, std::size_t rows, std::size_t width) {
  // Drawing the full matrix before scaling keeps the number of random draws independent of the row
  // kinds.
  std::vector<float> x = random_values(rng, rows * width, -2.0f, 2.0f);
  // A tiny element is at most 2e-30, so its square, 4e-60, is below the smallest f32 subnormal
  // (about 1.4e-45) and eps alone sets the norm. A huge element is at most 2e17: squares of up to
  // 4e34 summed over a 320-wide head reach 1.28e37, under the f32 limit of about 3.4e38.
  const float scale[4] = {0.0f, 1e-30f, 1e17f, 1.0f};
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t k = 0; k < width; ++k) x[r * width + k] *= scale[r % 4];
  return x;
}

using NormRopeTest = DeterministicFlavourTest;

// ---- f64 references ----

// One head: x * inv_rms * w with inv_rms = 1 / sqrt(mean(x^2) + eps), all in f64. `scale` is the
// magnitude the output's error is measured against.
struct Ref {
  // Both arrays have the same length and are indexed together. ref_rope reads the scale of its
  // input too, so a hand-built input must fill it first.
  std::vector<double> value, scale;
};
// Writes head_dim elements to both out and scale; the caller passes pointers to the start of the
// same head in each array.
void ref_norm_head(const float* x, const float* w, std::size_t head_dim, float eps, double* out, double* scale) {
  double s = 0;
  for (std::size_t i = 0; i < head_dim; ++i) s += double{x[i]} * x[i];
  // With eps inside the root an all-zero head stays finite: inv is 1 / sqrt(1e-6) = 1000 and the
  // outputs are 0. Widening the f32 eps, rather than writing a decimal f64 constant, gives the
  // reference the same epsilon the kernel receives.
  const double inv = 1.0 / std::sqrt(s / double(head_dim) + double{eps});
  for (std::size_t i = 0; i < head_dim; ++i) {
    out[i] = double{x[i]} * inv * w[i];
    scale[i] = std::fabs(out[i]);
  }
}
// Treats the matrix as one flat run of heads and applies the same head_dim weights to each of
// them. The width must be a multiple of head_dim, or heads would straddle rows: 8 rows of 256 with
// head_dim 64 give 32 heads.
Ref ref_norm(const std::vector<float>& x, const std::vector<float>& w, std::size_t rows, std::size_t width,
             std::size_t head_dim, float eps) {
  Ref r{std::vector<double>(rows * width), std::vector<double>(rows * width)};
  for (std::size_t h = 0; h < rows * width; h += head_dim)
    ref_norm_head(&x[h], w.data(), head_dim, eps, &r.value[h], &r.scale[h]);
  return r;
}
// The rotary phase of row t of the tables on every head of `in` (rows of `width`).
Ref ref_rope(const Ref& in, std::size_t rows, std::size_t width, std::size_t head_dim, const std::vector<float>& cos,
             const std::vector<float>& sin) {
  Ref r{std::vector<double>(rows * width), std::vector<double>(rows * width)};
  const std::size_t half = head_dim / 2;
  for (std::size_t t = 0; t < rows; ++t)
    for (std::size_t h = 0; h < width; ++h) {
      // Splits the index into the place within the head and the head's first element. For t = 1,
      // width 512, head_dim 128 and h = 200: off = 72, head = 512 + 200 - 72 = 640, and the
      // partner is at 72 - 64 = 8, so element 712 is combined with element 648.
      const std::size_t off = h % head_dim, head = t * width + h - off;
      const std::size_t mate = off < half ? off + half : off - half;
      // Only the lower half takes its partner negated, so a pair (a, b) becomes (a cos - b sin, b
      // cos + a sin). Swapping the sign would rotate the other way.
      const double rotated = off < half ? -in.value[head + mate] : in.value[head + mate];
      r.value[t * width + h] = in.value[t * width + h] * cos[t * head_dim + off] + rotated * sin[t * head_dim + off];
      // The two products can cancel to nearly zero while their rounding errors keep the size of
      // the operands. The tolerance therefore follows the sum of both magnitudes, not the rotated
      // value.
      r.scale[t * width + h] = in.scale[t * width + h] + in.scale[head + mate];
    }
  return r;
}

// Compares element by element with a tolerance relative to that element's scale; the 1e-35 term
// leaves a small absolute allowance where the scale is zero. A fatal failure returns from this
// helper only, so the calling test carries on.
void expect_near(const std::vector<float>& got, const Ref& want, double rel, const std::string& what) {
  ASSERT_EQ(got.size(), want.value.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want.value[i], rel * want.scale[i] + 1e-35) << what << " element " << i;
}

// Rotary tables of the model's head (128, sections 24/20/20, theta 1e6) for the given positions.
struct Tables {
  // One run of 128 entries per requested position, in the order given. Row t of the tables
  // therefore belongs to token t, whatever its position number.
  std::vector<float> cos, sin;
};
Tables mrope_tables(const std::vector<std::size_t>& positions) {
  // The three sections add up to 24 + 20 + 20 = 64, half the head, which is the number of rotated
  // pairs.
  const auto mrope = ok(vorel_core::text::mrope::InterleavedMRoPE::new_strict_metal_skeleton(128, {24, 20, 20}, 1e6));
  Tables t;
  // The positions need not be contiguous, so each is fetched as its own range of length one and
  // appended.
  for (std::size_t p : positions) {
    auto [c, s] = mrope.forward_range_f32(p, p + 1);
    t.cos.insert(t.cos.end(), c.begin(), c.end());
    t.sin.insert(t.sin.end(), s.begin(), s.end());
  }
  return t;
}
// Position 0 has cos 1 and sin 0 and must leave its input unchanged; 32767 gives the largest
// angles, where the f32 error of the tables is greatest.
const std::vector<std::size_t> kPositions = {0, 1, 32767};

// ---- norm stages ----

TEST_F(NormRopeTest, RmsNormOfZeroTinyHugeAndOrdinaryRows) {
  std::mt19937 rng(1);
  // Widths that are multiples of head_dim exercise several heads per row, such as 256 / 64 = 4.
  // With 5 rows the fifth wraps round to the all-zero kind.
  struct Shape {
    std::size_t rows, width, head_dim;
  } shapes[] = {{4, 128, 128}, {8, 256, 64}, {4, 640, 320} /* head_dim above 256 */, {5, 96, 32},
                {4, 99, 33} /* odd head_dim: the plain norms accept it */};
  for (const Shape& s : shapes) {
    const auto x = row_kinds(rng, s.rows, s.width);
    // One weight per head position, shared by the heads. The range stays away from zero, so no
    // weight can hide an error in the normalised value.
    const auto w = random_values(rng, s.head_dim, 0.5f, 1.5f);
    const Ref want = ref_norm(x, w, s.rows, s.width, s.head_dim, kEps);
    const std::size_t n = s.rows * s.width;
    // The slice form reads from element 2 * width of its input and writes from element 3.
    std::vector<float> shifted(2 * s.width, kNaN);
    // The 2 * width elements in front are NaN. A slice encoder that ignored its input offset would
    // pull them into the sums and spoil whole heads.
    shifted.insert(shifted.end(), x.begin(), x.end());
    const auto in = buffer_of(x), in_shifted = buffer_of(shifted), weight = buffer_of(w);
    for (bool fast : {false, true}) {
      f::set_fast_metal_flavours(fast, fast);
      const std::string what = fmt::format("rows={} width={} head_dim={} {}", s.rows, s.width, s.head_dim,
                                           fast ? "fast" : "det");
      // The slice output has three guard elements in front, n results at indices 3 to n + 2, and
      // one guard at n + 3. Its byte offset 12 is 3 elements of 4 bytes, as the input offset 8 *
      // width is 2 * width elements.
      const auto out = filled(n, kNaN), out_slice = filled(n + 4, kNaN);
      record([&](auto& r) -> Result<void> {
        ZOV_TRY(encode_rms_norm_stage_to_buffer_with_buffer_weight(r, in, out, weight, s.rows, kEps, s.width,
                                                                   s.head_dim));
        return encode_rms_norm_stage_to_buffer_with_buffer_weight_slice(r, in_shifted, 8 * s.width, out_slice, 12,
                                                                        weight, s.rows, kEps, s.width, s.head_dim);
      });
      const auto got = read(out, n);
      expect_near(got, want, 2e-6, what);
      const auto sliced = read(out_slice, n + 4);
      // The guards must still hold the NaN they were filled with, which shows that nothing was
      // written before the output offset.
      for (std::size_t i : {0, 1, 2}) EXPECT_TRUE(std::isnan(sliced[i])) << what;
      EXPECT_TRUE(std::isnan(sliced[n + 3])) << what << ": wrote past the slice";
      // The byte comparison holds for the fast build as well, so the offsets may not change a
      // single bit, the sign of a zero included.
      EXPECT_EQ(std::memcmp(&sliced[3], got.data(), 4 * n), 0) << what << ": slice form differs";
    }
  }
}

TEST_F(NormRopeTest, QkNormPairsAndQueryRotaryAtMropePositions) {
  std::mt19937 rng(2);
  // Four query heads against two key heads: the widths differ, so mixing up the two row widths
  // changes the sizes or the results.
  const std::size_t rows = kPositions.size(), hd = 128, q_width = 4 * hd, k_width = 2 * hd;
  const Tables tables = mrope_tables(kPositions);
  const auto q = random_values(rng, rows * q_width, -3.0f, 3.0f), k = random_values(rng, rows * k_width);
  const auto qw = random_values(rng, hd, 0.5f, 1.5f), kw = random_values(rng, hd, 0.5f, 1.5f);
  // The epsilons differ on purpose in effect: key values in -1..1 have a mean square near 1/3, so
  // using 1e-5 in place of 1e-6 would shift the keys by about 1.35e-5 relative, well beyond the
  // 2e-6 allowed.
  const Ref q_normed = ref_norm(q, qw, rows, q_width, hd, 1e-5f), k_normed = ref_norm(k, kw, rows, k_width, hd, kEps);
  // The rotation is applied to the normalised query, which fixes the order the combined kernels
  // are held to. Keys have no rotated reference because the rope forms must leave them only
  // normalised.
  const Ref q_roped = ref_rope(q_normed, rows, q_width, hd, tables.cos, tables.sin);
  const auto qb = buffer_of(q), kb = buffer_of(k), qwb = buffer_of(qw), kwb = buffer_of(kw);
  const auto cos = buffer_of(tables.cos), sin = buffer_of(tables.sin);
  for (bool fast : {false, true}) {
    f::set_fast_metal_flavours(fast, fast);
    const std::string what = fast ? "fast" : "det";
    // The three encoders write to separate outputs from the same inputs, so their results can be
    // compared with each other as well as with the references.
    const auto q_plain = filled(rows * q_width, kNaN), k_plain = filled(rows * k_width, kNaN);
    const auto q_rope = filled(rows * q_width, kNaN), k_rope = filled(rows * k_width, kNaN);
    const auto q_only = filled(rows * q_width, kNaN);
    record([&](auto& r) -> Result<void> {
      ZOV_TRY(encode_qk_norm_pair_stage_to_buffers_with_buffer_weights(r, qb, q_plain, qwb, rows, q_width, 1e-5f, kEps,
                                                                       kb, k_plain, kwb, rows, k_width, hd));
      ZOV_TRY(encode_qk_norm_pair_q_rope_stage_to_buffers_with_buffer_weights(
          r, qb, q_rope, qwb, rows, q_width, 1e-5f, kEps, kb, k_rope, kwb, rows, k_width, hd, cos, sin));
      return encode_q_only_norm_q_rope_stage_to_buffer_with_buffer_weight(r, qb, q_only, qwb, rows, 1e-5f, q_width,
                                                                          hd, cos, sin);
    });
    expect_near(read(q_plain, rows * q_width), q_normed, 2e-6, what + " pair q");
    expect_near(read(k_plain, rows * k_width), k_normed, 2e-6, what + " pair k");
    const auto roped = read(q_rope, rows * q_width);
    expect_near(roped, q_roped, 2e-6, what + " pair+rope q");
    expect_near(read(k_rope, rows * k_width), k_normed, 2e-6, what + " pair+rope k");
    expect_near(read(q_only, rows * q_width), q_roped, 2e-6, what + " q-only");
    if (fast) continue;  // the fast build may contract each kernel differently
    // In the deterministic build the variants must agree exactly, not just within the tolerance:
    // adding the query rotation may not alter the keys, and dropping the keys may not alter the
    // query.
    EXPECT_EQ(read(k_rope, rows * k_width), read(k_plain, rows * k_width)) << "keys of the rope form";
    EXPECT_EQ(read(q_only, rows * q_width), roped) << "q-only form";
    // Position 0 (cos 1, sin 0) leaves the normalised query unchanged, bit for bit.
    const auto plain = read(q_plain, q_width);
    EXPECT_EQ(std::vector<float>(roped.begin(), roped.begin() + q_width), plain);
  }
}

TEST_F(NormRopeTest, RotaryAtMropePositionsWithTokenOffsets) {
  std::mt19937 rng(3);
  // Both offsets count whole token rows, not elements or bytes. They differ from each other, so
  // using one in place of the other reads or writes the wrong rows.
  const std::size_t tokens = kPositions.size(), hd = 128, width = 3 * hd, in_offset = 2, out_offset = 1;
  const Tables tables = mrope_tables(kPositions);
  const auto x = random_values(rng, (in_offset + tokens) * width, -4.0f, 4.0f);
  // Starts the reference at the third input row, the first one the stage reads, and leaves the
  // scale empty for the next line to fill.
  Ref rows_in{std::vector<double>(x.begin() + in_offset * width, x.end()), {}};
  // Must run before ref_rope, which indexes the scale of its input; for plain values the scale is
  // the magnitude.
  for (double v : rows_in.value) rows_in.scale.push_back(std::fabs(v));
  const Ref want = ref_rope(rows_in, tokens, width, hd, tables.cos, tables.sin);
  // The whole chain against f64 angles: the table's f32 angle inv_freq * p carries an error of a
  // few ulps of the angle, which at position 32767 dominates.
  const auto in = buffer_of(x), cos = buffer_of(tables.cos), sin = buffer_of(tables.sin);
  const Tq1sRotaryStageLayout layout{in_offset, out_offset, tokens, width, hd};
  for (bool fast : {false, true}) {
    f::set_fast_metal_flavours(fast, fast);
    const std::string what = fast ? "fast" : "det";
    // Five rows: one guard row before the output offset, the three tokens, and one guard row after
    // them.
    const auto out = filled((out_offset + tokens + 1) * width, kNaN);
    record([&](auto& r) { return encode_apply_rotary_pos_emb_stage_to_buffer_with_buffer_tables(r, in, out, layout, cos, sin); });
    const auto all = read(out, (out_offset + tokens + 1) * width);
    // One pass checks both guard rows, at element i and at element (1 + 3) * 384 + i.
    for (std::size_t i = 0; i < width; ++i) {
      ASSERT_TRUE(std::isnan(all[i])) << what << ": row before the output offset written";
      ASSERT_TRUE(std::isnan(all[(out_offset + tokens) * width + i])) << what << ": row after the batch written";
    }
    const std::vector<float> got(all.begin() + out_offset * width, all.begin() + (out_offset + tokens) * width);
    expect_near(got, want, 1e-6, what);
    if (!fast) {
      // Compares one full row, three heads, by bytes: multiplying by cos 1 and adding a product
      // with sin 0 must give back the input bits.
      EXPECT_EQ(std::memcmp(got.data(), &x[in_offset * width], 4 * width), 0) << "position 0 is the identity";
    }
    for (std::size_t t = 0; t < tokens; ++t)
      for (std::size_t h = 0; h < width; ++h) {
        // Recomputes the pairing of ref_rope from the original input, so the check below covers
        // the tables as well as the kernel.
        const std::size_t off = h % hd, half = hd / 2, mate = off < half ? off + half : off - half;
        // Both members of a pair share one frequency, hence off % half. For off = 65 the exponent
        // is 2 / 128, the divisor about 1.241, and the angle at position 32767 about 26405.
        const double angle = double(kPositions[t]) / std::pow(1e6, double(2 * (off % half)) / double(hd));
        const double a = x[(in_offset + t) * width + h], b = x[(in_offset + t) * width + h - off + mate];
        const double exact = a * std::cos(angle) + (off < half ? -b : b) * std::sin(angle);
        // The tolerance grows with the angle. At 32767 the term angle * 2^-22 is about 0.0078,
        // four times the f32 spacing of 2^-9 at that size; at position 0 only the 1e-6 part
        // remains.
        ASSERT_NEAR(got[t * width + h], exact, (std::fabs(a) + std::fabs(b)) * (angle * 0x1p-22 + 1e-6))
            << what << " token " << t << " element " << h;
      }
  }
}

TEST_F(NormRopeTest, ResidualNormWithF32SkipAndBf16PrefixRows) {
  std::mt19937 rng(4);
  // The bf16 offset counts elements and is odd, so the prefix starts at byte 14. The norm runs
  // over the full width of 192, one head per row.
  const std::size_t rows = 4, width = 192, n = rows * width, bf16_offset = 7;
  const auto residual = row_kinds(rng, rows, width), skip = random_values(rng, n), w = random_values(rng, width, 0.5f, 1.5f);
  std::vector<std::uint16_t> bf16_skip(bf16_offset + n + 5, 0x7fc1);  // NaN outside the read range
  // The bf16 values are three times the f32 skip values. A row that took its skip from the wrong
  // source would get a clearly different sum.
  for (std::size_t i = 0; i < n; ++i) bf16_skip[bf16_offset + i] = zov_numeric::f32_to_bf16_bits(skip[i] * 3.0f);
  const auto weight = buffer_of(w);
  // bf16_rows: none, half, all; -1 stands for the f32 encoder.
  for (int bf16_rows : {-1, 0, 2, 4}) {
    // The f32 skip is copied afresh for each prefix length, because the loop below overwrites its
    // prefix rows with NaN.
    std::vector<float> sum(n), f32_skip = skip;
    for (std::size_t i = 0; i < n; ++i) {
      // The sign test comes first because -1 converted to std::size_t would be huge and mark every
      // row as prefix. With bf16_rows = 2 the prefix is i < 384.
      const bool prefix = bf16_rows > 0 && i / width < std::size_t(bf16_rows);
      if (prefix) f32_skip[i] = kNaN;  // never read
      // The sum is formed and rounded in f32, after widening the bf16 value, because the residual
      // buffer is later compared with it exactly.
      sum[i] = residual[i] + (prefix ? zov_numeric::bf16_bits_to_f32(bf16_skip[bf16_offset + i]) : skip[i]);
    }
    Ref want{std::vector<double>(n), std::vector<double>(n)};
    for (std::size_t r = 0; r < rows; ++r) {
      // The reference norm starts from the rounded f32 sums, so it measures the error of the norm
      // alone and not that of the addition.
      std::vector<float> row(sum.begin() + r * width, sum.begin() + (r + 1) * width);
      ref_norm_head(row.data(), w.data(), width, kEps, &want.value[r * width], &want.scale[r * width]);
    }
    for (bool fast : {false, true}) {
      f::set_fast_metal_flavours(fast, fast);
      const std::string what = fmt::format("bf16_rows={} {}", bf16_rows, fast ? "fast" : "det");
      // The stage writes the sums into the residual buffer, so each pass needs a fresh copy;
      // reusing one would add the skip twice.
      const auto res = buffer_of(residual), out = filled(n, kNaN), skip_b = buffer_of(f32_skip);
      const auto bf16_b = buffer_of(bf16_skip);
      record([&](auto& r) -> Result<void> {
        if (bf16_rows < 0)
          return encode_add_residual_post_attention_norm_stage_to_buffer_with_buffer_weight(r, res, skip_b, out, weight,
                                                                                            rows, width, kEps);
        return encode_add_residual_post_attention_norm_bf16_prefix_f32_suffix_to_buffer_with_buffer_weight(
            r, res, bf16_b, bf16_offset, bf16_rows, skip_b, out, weight, kEps, rows, width);
      });
      // Exact equality is demanded in both builds, since each element is a single f32 addition.
      EXPECT_EQ(read(res, n), sum) << what << ": the residual holds the f32 sums";
      expect_near(read(out, n), want, 2e-6, what);
    }
  }
}

TEST_F(NormRopeTest, SiluMulStaysFiniteForVeryNegativeGates) {
  // The gates lie on both sides of the point, near 88.7, where e^-x leaves the f32 range: -88 is
  // just inside, while -100, -1e4 and -1e30 are far beyond. Negative zero has to stay finite too.
  const std::vector<float> gate = {-1e30f, -1e4f, -100.0f, -88.0f, -10.0f, -1.0f, -0.0f, 0.5f, 10.0f, 100.0f, 1e30f};
  std::vector<float> up(gate.size());
  // The multipliers run from 0.25 to 10.25. They must stay positive because the tolerance below
  // contains 1e-8 * up[i].
  for (std::size_t i = 0; i < up.size(); ++i) up[i] = 0.25f + float(i);
  for (bool fast : {false, true}) {
    f::set_fast_metal_flavours(fast, fast);
    const auto g = buffer_of(gate), u = buffer_of(up), out = filled(gate.size(), kNaN);
    record([&](auto& r) -> Result<void> {
      // The dispatch covers 256 threads for 11 elements, so the element count is handed over in
      // the parameters.
      auto params = ZOV_TRY(r.transient_params(scratch::Tq1sScratchSlot::unary_params,
                                               metal::Tq1sUnaryParams{static_cast<std::uint32_t>(gate.size())}));
      const rt::MetalBufferBinding bindings[] = {{g}, {u}, {params}, {out}};
      return r.runtime().encode_dispatch_with_offsets(r.encoder(), "tq1s_silu_mul", bindings, {1, 1, 1}, {256, 1, 1});
    });
    const auto got = read(out, gate.size());
    for (std::size_t i = 0; i < gate.size(); ++i) {
      // The worst clamped case is the gate -1e30: divided by e^88.72, about 3.4e38, it gives
      // roughly -2.9e-9, times 0.25 about -7.4e-10. The f64 value is zero and the absolute
      // allowance 2.5e-9, so it fits.
      const double x = gate[i], want = x / (1.0 + std::exp(-x)) * up[i];
      ASSERT_TRUE(std::isfinite(got[i])) << "gate " << gate[i];
      // Below the exponential's clamp the result is gate / e^88.72, near zero but not its f64 value.
      ASSERT_NEAR(got[i], want, 1e-6 * std::fabs(want) + 1e-8 * up[i]) << (fast ? "fast" : "det") << " gate " << gate[i];
    }
  }
}

// ---- the fused norm-and-quantise kernels against this norm and the plain quantiser ----

ref::Quantized read_quantized(const Tq1sQuantizedActivationBuffers& q, std::size_t rows, std::size_t blocks) {
  return ref::read_quantized(q.scales.contents(), q.codes.contents(), rows, blocks);
}

TEST_F(NormRopeTest, FusedNormQuantiseEqualsNormThenQuantiser) {
  std::mt19937 rng(5);
  // A quantised block covers 32 elements, so a row of 320 has 10 blocks, each with its own scale.
  const std::size_t width = 320, blocks = width / 32;
  for (std::size_t rows : {3, 6}) {  // the narrow and the wide plain quantiser
    const auto x = row_kinds(rng, rows, width), w = random_values(rng, width, 0.5f, 1.5f);
    // Gives 1 of 3 and 3 of 6 rows, so both the bf16 prefix and the f32 suffix are non-empty in
    // either case.
    const std::size_t bf16_rows = rows / 2;
    std::vector<std::uint16_t> bf16(rows * width);
    std::vector<float> widened = x;  // the bf16-prefix input as f32 rows
    for (std::size_t i = 0; i < bf16.size(); ++i) {
      // The factor 0.75 makes the bf16 rows differ from the f32 rows wherever x is not zero, so a
      // prefix row read from the wrong buffer shows up.
      bf16[i] = zov_numeric::f32_to_bf16_bits(x[i] * 0.75f);
      // Uses the value decoded from bf16 instead of x * 0.75, because the conversion rounds. The
      // separate norm then starts from the very numbers that the bf16 input represents.
      if (i < bf16_rows * width) widened[i] = zov_numeric::bf16_bits_to_f32(bf16[i]);
    }
    const auto xb = buffer_of(x), wb = buffer_of(w), bb = buffer_of(bf16), widened_b = buffer_of(widened);
    for (bool fast : {false, true}) {
      f::set_fast_metal_flavours(fast, fast);
      const std::string what = fmt::format("rows={} {}", rows, fast ? "fast" : "det");
      auto quantized = [&] {
        // Codes take 6 bits each, so a block of 32 needs 192 bits, or 24 bytes, which is the 6 f32
        // slots per block allocated here.
        return Tq1sQuantizedActivationBuffers{filled(rows * blocks, kNaN), filled(rows * blocks * 6, kNaN)};
      };
      const auto fused = quantized(), fused_prefix = quantized(), split = quantized(), split_prefix = quantized();
      const auto fused_add = quantized(), split_add = quantized();
      // The normalised rows go to separate buffers because the plain quantiser reads them later in
      // the same recording.
      const auto normed = filled(rows * width, kNaN), normed_prefix = filled(rows * width, kNaN);
      // The residual add: x + widened as the fused kernel writes it and as the residual-norm kernel does in place.
      const auto sum = filled(rows * width, kNaN), residual = buffer_of(x), normed_add = filled(rows * width, kNaN);
      // Every plain quantiser call reads what a norm encoded before it has written, so those pairs
      // must keep their order. The residual norm overwrites only its own copy of x; the other
      // stages go on reading the untouched xb.
      record([&](auto& r) -> Result<void> {
        ZOV_TRY(encode_fused_add_rmsnorm_quantize_activations_to_buffers(r, xb, widened_b, wb, sum, fused_add, rows,
                                                                         width, kEps));
        ZOV_TRY(encode_add_residual_post_attention_norm_stage_to_buffer_with_buffer_weight(
            r, residual, widened_b, normed_add, wb, rows, width, kEps));
        ZOV_TRY(encode_quantize_activations_to_buffers(r, normed_add, split_add, rows, width));
        ZOV_TRY(encode_fused_rmsnorm_quantize_activations_to_buffers(r, xb, wb, fused, rows, width, kEps));
        ZOV_TRY(encode_fused_bf16_prefix_rmsnorm_quantize_activations_to_buffers(r, bb, 0, bf16_rows, xb, wb,
                                                                                 fused_prefix, rows, width, kEps));
        ZOV_TRY(encode_rms_norm_stage_to_buffer_with_buffer_weight(r, xb, normed, wb, rows, kEps, width, width));
        ZOV_TRY(encode_quantize_activations_to_buffers(r, normed, split, rows, width));
        ZOV_TRY(encode_rms_norm_stage_to_buffer_with_buffer_weight(r, widened_b, normed_prefix, wb, rows, kEps, width,
                                                                   width));
        return encode_quantize_activations_to_buffers(r, normed_prefix, split_prefix, rows, width);
      });
      // Pairs each fused result with the one from the separate norm and quantiser, so the loop
      // below treats the three variants alike.
      const std::pair<const Tq1sQuantizedActivationBuffers*, const Tq1sQuantizedActivationBuffers*> pairs[] = {
          {&fused, &split}, {&fused_prefix, &split_prefix}, {&fused_add, &split_add}};
      // The residual buffer now holds the sums written in place, and they must match the fused
      // kernel's separate sum buffer byte for byte, in the fast build too.
      EXPECT_EQ(std::memcmp(sum.contents(), residual.contents(), rows * width * 4), 0) << what;
      for (const auto& [a, b] : pairs) {
        const ref::Quantized qa = read_quantized(*a, rows, blocks), qb = read_quantized(*b, rows, blocks);
        if (!fast) {
          EXPECT_EQ(qa.scales, qb.scales) << what;
          EXPECT_EQ(qa.codes, qb.codes) << what;
          continue;
        }
        // The fast build may contract and reorder each kernel differently: scales within a few
        // ulps of half precision, codes off by at most one step.
        for (std::size_t i = 0; i < qa.scales.size(); ++i) {
          // Scales are stored as half-precision bits and widened before comparing. One
          // half-precision step is between about 0.05 and 0.1 percent of the value, so 2e-3 allows
          // two to four steps; a zero scale must match exactly.
          const float sa = zov_numeric::f16_bits_to_f32(qa.scales[i]), sb = zov_numeric::f16_bits_to_f32(qb.scales[i]);
          ASSERT_NEAR(sa, sb, 2e-3f * std::fabs(sb)) << what << " scale " << i;
        }
        // Block blk starts at byte 24 * blk of the codes. The codes are converted to int before
        // subtracting, as an unsigned 3 - 4 would wrap to a huge number.
        for (std::size_t blk = 0; blk < rows * blocks; ++blk)
          for (std::uint32_t j = 0; j < 32; ++j)
            ASSERT_LE(std::abs(int(ref::code_at(&qa.codes[24 * blk], 6, j)) - int(ref::code_at(&qb.codes[24 * blk], 6, j))), 1)
                << what << " block " << blk;
      }
    }
  }
}

// ---- determinism ----

TEST_F(NormRopeTest, DeterministicBytesForAnyWorkerCount) {
  std::mt19937 rng(6);
  // Gives n = 17 * 1024 = 17408 query elements. Seventeen rows do not divide evenly among 3 or 15
  // workers.
  const std::size_t rows = 17, hd = 128, q_width = 8 * hd, k_width = 2 * hd, n = rows * q_width;
  const auto q = random_values(rng, n, -3.0f, 3.0f), k = random_values(rng, rows * k_width);
  const auto skip = random_values(rng, n), w = random_values(rng, q_width, 0.5f, 1.5f);
  std::vector<std::uint16_t> bf16(n);
  for (std::size_t i = 0; i < n; ++i) bf16[i] = zov_numeric::f32_to_bf16_bits(skip[i]);
  std::vector<std::size_t> positions(rows);
  // Positions 3, 1003, up to 16003, so the rows have different tables and a row rotated with
  // another row's table gives other bytes.
  for (std::size_t t = 0; t < rows; ++t) positions[t] = 1000 * t + 3;
  const Tables tables = mrope_tables(positions);
  const auto qb = buffer_of(q), kb = buffer_of(k), skip_b = buffer_of(skip), wb = buffer_of(w), bf16_b = buffer_of(bf16);
  const auto cos = buffer_of(tables.cos), sin = buffer_of(tables.sin);
  // Runs the stages once with new outputs and returns their bytes. The inputs are shared between
  // runs, except the two residuals, which the stages overwrite and which are therefore rebuilt
  // here.
  auto run_all = [&] {
    std::vector<MetalBufferHandle> outs;
    // Returns the handle by value. A reference into outs could dangle, since some calls request
    // two outputs and the second push may reallocate the vector.
    auto out = [&](std::size_t count) {
      outs.push_back(filled(count, kNaN));
      return outs.back();
    };
    const auto residual = buffer_of(q), residual_bf16 = buffer_of(q);
    // The residuals join the compared outputs because the sums written in place must be
    // deterministic as well.
    outs.push_back(residual);
    outs.push_back(residual_bf16);
    record([&](auto& r) -> Result<void> {
      ZOV_TRY(encode_rms_norm_stage_to_buffer_with_buffer_weight(r, qb, out(n), wb, rows, kEps, q_width, q_width));
      ZOV_TRY(encode_qk_norm_pair_stage_to_buffers_with_buffer_weights(r, qb, out(n), wb, rows, q_width, kEps, kEps,
                                                                       kb, out(rows * k_width), wb, rows, k_width, hd));
      ZOV_TRY(encode_qk_norm_pair_q_rope_stage_to_buffers_with_buffer_weights(
          r, qb, out(n), wb, rows, q_width, kEps, kEps, kb, out(rows * k_width), wb, rows, k_width, hd, cos, sin));
      ZOV_TRY(encode_q_only_norm_q_rope_stage_to_buffer_with_buffer_weight(r, qb, out(n), wb, rows, kEps, q_width, hd,
                                                                           cos, sin));
      ZOV_TRY(encode_apply_rotary_pos_emb_stage_to_buffer_with_buffer_tables(r, qb, out(n), {0, 0, rows, q_width, hd},
                                                                             cos, sin));
      ZOV_TRY(encode_add_residual_post_attention_norm_stage_to_buffer_with_buffer_weight(r, residual, skip_b, out(n),
                                                                                         wb, rows, q_width, kEps));
      ZOV_TRY(encode_add_residual_post_attention_norm_bf16_prefix_f32_suffix_to_buffer_with_buffer_weight(
          r, residual_bf16, bf16_b, 0, rows / 2, skip_b, out(n), wb, kEps, rows, q_width));
      auto params = ZOV_TRY(r.transient_params(scratch::Tq1sScratchSlot::unary_params,
                                               metal::Tq1sUnaryParams{static_cast<std::uint32_t>(n)}));
      const rt::MetalBufferBinding silu[] = {{qb}, {skip_b}, {params}, {out(n)}};
      // Rounds up to whole groups of 256 threads; here 17408 / 256 is exactly 68.
      return r.runtime().encode_dispatch_with_offsets(r.encoder(), "tq1s_silu_mul", silu, {(n + 255) / 256, 1, 1},
                                                      {256, 1, 1});
    });
    // Copies whole buffers as raw bytes, so NaN payloads and the sign of zero count. An element
    // left unwritten would compare equal here; the accuracy tests above are what catch that.
    std::vector<std::vector<std::byte>> bytes;
    for (const auto& b : outs) bytes.emplace_back(b.contents(), b.contents() + b.length());
    return bytes;
  };
  std::vector<std::vector<std::byte>> first;
  // The run with one worker becomes the baseline that the runs with 3 and 15 workers are compared
  // with.
  for (unsigned workers : {1u, 3u, 15u}) {
    const unsigned saved = platform::metal::WorkerPool::instance().worker_count();
    platform::metal::set_worker_count(workers);
    const auto got = run_all();
    // Restored before the assertions, because a fatal failure leaves the test early and would
    // otherwise keep the changed count for later tests.
    platform::metal::set_worker_count(saved);
    if (first.empty()) first = got;
    ASSERT_EQ(got.size(), first.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == first[i]) << workers << " workers, output " << i;
  }
  // This run uses the restored worker count, so it checks that count and repeatability together.
  EXPECT_TRUE(run_all() == first) << "a second run";
}

// ---- failed checks and empty stages ----

TEST_F(NormRopeTest, FailedChecksEncodeNothing) {
  // These sizes reappear in the expected messages: big is 16384 bytes, small 256, w 512, and the
  // bf16 buffer below 128.
  const auto big = filled(4096, 0.0f), small = filled(64, 0.0f), w = filled(128, 1.0f);
  const auto bf16 = buffer_of(std::vector<std::uint16_t>(64));
  // Rows times width gives 2^80, beyond 64 bits. As 2^40 is a multiple of the head size 64, the
  // shape checks pass and the overflow check is the one reached.
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 40;
  using Work = std::function<Result<void>(Tq1sCommandBufferRecording&)>;
  auto rms = [&](const MetalBufferHandle& in, const MetalBufferHandle& weight, std::uint64_t rows,
                 std::uint64_t width, std::uint64_t hd) -> Work {
    // The handles passed in are captured by value, since the Work outlives this call's parameters.
    // The shared buffers are captured by reference and live until the test ends.
    return [=, &big](auto& r) {
      return encode_rms_norm_stage_to_buffer_with_buffer_weight(r, in, big, weight, rows, kEps, width, hd);
    };
  };
  // Builds either the plain or the rope form. The key width is fixed at 64, the sin table is
  // always big, and cos is ignored without rope.
  auto pair = [&](std::uint64_t q_rows, std::uint64_t k_rows, std::uint64_t q_width, std::uint64_t hd,
                  bool rope, const MetalBufferHandle& k_out, const MetalBufferHandle& cos) -> Work {
    return [=, &big, &w](auto& r) {
      if (!rope)
        return encode_qk_norm_pair_stage_to_buffers_with_buffer_weights(r, big, big, w, q_rows, q_width, kEps, kEps, big,
                                                                        k_out, w, k_rows, 64, hd);
      return encode_qk_norm_pair_q_rope_stage_to_buffers_with_buffer_weights(r, big, big, w, q_rows, q_width, kEps, kEps,
                                                                             big, k_out, w, k_rows, 64, hd, cos, big);
    };
  };
  auto q_only = [&](std::uint64_t rows, std::uint64_t width, std::uint64_t hd, const MetalBufferHandle& sin) -> Work {
    return [=, &big, &w](auto& r) {
      return encode_q_only_norm_q_rope_stage_to_buffer_with_buffer_weight(r, big, big, w, rows, kEps, width, hd, big,
                                                                          sin);
    };
  };
  auto rotary = [&](Tq1sRotaryStageLayout layout, const MetalBufferHandle& in, const MetalBufferHandle& cos) -> Work {
    return [=, &big](auto& r) {
      return encode_apply_rotary_pos_emb_stage_to_buffer_with_buffer_tables(r, in, big, layout, cos, big);
    };
  };
  auto residual = [&](std::uint64_t rows, std::uint64_t width, const MetalBufferHandle& skip) -> Work {
    return [=, &big, &w](auto& r) {
      return encode_add_residual_post_attention_norm_stage_to_buffer_with_buffer_weight(r, big, skip, big, w, rows,
                                                                                        width, kEps);
    };
  };
  auto residual_bf16 = [&](std::uint64_t offset, std::uint64_t bf16_rows, std::uint64_t rows, std::uint64_t width,
                           const MetalBufferHandle& f32_skip) -> Work {
    return [=, &big, &w, &bf16](auto& r) {
      return encode_add_residual_post_attention_norm_bf16_prefix_f32_suffix_to_buffer_with_buffer_weight(
          r, big, bf16, offset, bf16_rows, f32_skip, big, w, kEps, rows, width);
    };
  };
  // Each case pairs a call with its exact error text; an empty text means success without
  // encoding. Offsets follow the unit of the encoder: a bf16 offset of 4 elements is byte 8, and a
  // row of 64 takes 128 bytes, hence [8..136). The rotary input range is counted from zero, so 3
  // skipped rows plus 1 token need (3 + 1) * 64 * 4 = 1024 bytes.
  const std::vector<std::pair<Work, std::string>> cases = {
      {rms(big, w, 2, 128, 0), "invalid RMSNorm shape: row_width=128 head_dim=0"},
      {rms(big, w, 2, 96, 64), "invalid RMSNorm shape: row_width=96 head_dim=64"},
      {rms(big, w, kHuge, kHuge, 64), "RMSNorm element count overflow"},
      {rms(small, w, 2, 64, 64), "RMSNorm input buffer too small: need bytes [0..512), got len 256"},
      {rms(big, small, 2, 128, 128), "RMSNorm weight buffer too small: need bytes [0..512), got len 256"},
      {[&](auto& r) {
         // The slice offset is in bytes: 16000 plus 2 rows of 64 floats, 512 bytes, ends at 16512,
         // past the 16384 available.
         return encode_rms_norm_stage_to_buffer_with_buffer_weight_slice(r, big, 16000, big, 0, w, 2, kEps, 64, 64);
       },
       "RMSNorm input buffer too small: need bytes [16000..16512), got len 16384"},
      {[&](auto& r) {
         // Adding the 256 bytes of one row to the largest 64-bit offset wraps, so this must be
         // reported as a range overflow before any comparison with the buffer length.
         return encode_rms_norm_stage_to_buffer_with_buffer_weight_slice(r, big, 0, big, ~std::uint64_t{0}, w, 1, kEps,
                                                                         64, 64);
       },
       "RMSNorm output buffer range overflow"},
      {pair(2, 3, 128, 64, false, big, big), "q/k norm batch mismatch: q_batch_rows=2 k_batch_rows=3"},
      {pair(2, 2, 96, 64, false, big, big), "invalid q/k RMSNorm shape: q_row_width=96 k_row_width=64 head_dim=64"},
      {pair(2, 2, 128, 64, false, small, big), "k_norm output buffer too small: need bytes [0..512), got len 256"},
      {pair(2, 3, 128, 64, true, big, big), "q/k norm+rope batch mismatch: q_batch_rows=2 k_batch_rows=3"},
      {pair(2, 2, 64, 0, true, big, big), "invalid q/k RMSNorm+RoPE shape: q_row_width=64 k_row_width=64 head_dim=0"},
      {pair(2, 2, 128, 64, true, big, small), "q_norm+rope cos table buffer too small: need bytes [0..512), got len 256"},
      {q_only(2, 126, 63, big), "invalid q-only RMSNorm+RoPE shape: q_row_width=126 head_dim=63"},
      {q_only(kHuge, kHuge, 64, big), "q-only norm+rope element count overflow"},
      {q_only(3, 128, 64, small), "q-only norm+rope sin table buffer too small: need bytes [0..768), got len 256"},
      {rotary({0, 0, 1, 128, 0}, big, big), "rotary head_dim 0 must be a non-zero even value"},
      {rotary({0, 0, 1, 128, 3}, big, big), "rotary head_dim 3 must be a non-zero even value"},
      {rotary({0, 0, 1, 96, 64}, big, big), "rotary hidden size 96 must be a non-zero multiple of head_dim 64"},
      {rotary({~std::uint64_t{0}, 0, 1, 64, 64}, big, big), "rotary input element count overflow"},
      {rotary({3, 0, 1, 64, 64}, small, big), "rotary input buffer too small: need bytes [0..1024), got len 256"},
      {rotary({0, std::uint64_t{1} << 60, 2, 64, 64}, big, big), "rotary output element count overflow"},
      {rotary({0, 0, kHuge, kHuge, 64}, big, big), "rotary input element count overflow"},
      {rotary({0, 0, 2, 64, 64}, big, small), "rotary cos table buffer too small: need bytes [0..512), got len 256"},
      {residual(kHuge, kHuge, big), "add residual post-attention norm element count overflow"},
      {residual(2, 64, small), "add residual post-attention norm skip buffer too small: need bytes [0..512), got len 256"},
      {residual(1, 256, big), "add residual post-attention norm weight buffer too small: need bytes [0..1024), got len 512"},
      {[&](auto& r) {
         // The buffer big is both the residual input and the sum output. The skip buffer is too
         // short as well, 256 of the 512 bytes needed, so the expected text also fixes that the
         // aliasing check comes first.
         const Tq1sQuantizedActivationBuffers q{big, big};
         return encode_fused_add_rmsnorm_quantize_activations_to_buffers(r, big, small, w, big, q, 2, 64, kEps);
       },
       "fused add+rmsnorm+quant: the sum buffer must not be an input"},
      {residual_bf16(0, 3, 2, 64, big), "BF16 residual prefix rows 3 exceed batch rows 2"},
      {residual_bf16(0, 2, kHuge, kHuge, big), "BF16 add residual post-attention norm element count overflow"},
      {residual_bf16(std::uint64_t{1} << 63, 1, 2, 64, big), "BF16 residual byte offset overflow"},
      {residual_bf16(4, 1, 2, 64, big),
       "BF16 add residual post-attention norm skip prefix buffer too small: need bytes [8..136), got len 128"},
      {residual_bf16(0, 1, 2, 64, small),
       "BF16 add residual post-attention norm skip suffix buffer too small: need bytes [0..512), got len 256"},
      // Nothing to do: no rows, no width, no tokens.
      {rms(small, small, 0, 64, 64), ""},
      {rms(small, small, 3, 0, 64), ""},
      {pair(0, 0, 128, 64, true, small, small), ""},
      {q_only(0, 128, 64, small), ""},
      {rotary({0, 0, 0, 96, 64}, small, small), ""},
      {residual(0, 64, small), ""},
      {residual_bf16(~std::uint64_t{0}, 0, 0, 64, small), ""},
  };
  // The empty cases succeed even with arguments that would fail otherwise: zero tokens with width
  // 96 and head_dim 64, or zero rows with the largest bf16 offset. The early return therefore has
  // to come before those checks.
  for (const auto& [work, message] : cases) {
    rt::testing::EncoderCallLog log;
    auto rec = ok(rt::Tq1sCommandBufferRecording::begin_on_runtime(the_runtime(), "t.cb", "t"));
    // The observer is attached only around the call under test, so whatever beginning and
    // finishing the recording do on the encoder is not counted.
    rt::testing::set_encoder_call_observer(&log);
    const Result<void> result = work(rec);
    rt::testing::set_encoder_call_observer(nullptr);
    // The recording is finished after a failed stage too, and must still complete without error.
    ok(std::move(rec).finish());
    if (message.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(result.has_value()) << result.error().what();
    } else {
      // Fatal, because the next line reads error(), which needs a failed result.
      ASSERT_FALSE(result.has_value()) << message;
      EXPECT_EQ(result.error().what(), message);
    }
    // Neither a pipeline nor a buffer may have been set, so a rejected or empty stage leaves the
    // encoder state as it found it.
    EXPECT_EQ(log.pipeline_sets, 0u) << message;
    EXPECT_TRUE(log.set_buffers.empty()) << message;
  }
}

TEST_F(NormRopeTest, OutputTraceOfThePlainAndResidualNorms) {
  // Turns tracing on, resets the counter so that the idx values start at 0, and drains lines left
  // by earlier work.
  f::TQ6_QA_DISPATCH_TRACE.store(1);
  dispatch_trace::QA_DISPATCH_TRACE_COUNT.store(0);
  (void)dispatch_trace::take_tq6_qa_dispatch_trace_lines();
  const auto x = filled(2 * 64, 0.5f), w = filled(64, 1.0f), out = filled(2 * 64, 0.0f);
  const auto bf16 = buffer_of(std::vector<std::uint16_t>(2 * 64));
  record([&](auto& r) -> Result<void> {
    // Four stages are recorded but two trace lines are expected: the plain norm and the f32
    // residual norm produce one each, the slice and bf16 forms none.
    ZOV_TRY(encode_rms_norm_stage_to_buffer_with_buffer_weight(r, x, out, w, 2, kEps, 64, 32));
    ZOV_TRY(encode_rms_norm_stage_to_buffer_with_buffer_weight_slice(r, x, 0, out, 0, w, 2, kEps, 64, 32));
    ZOV_TRY(encode_add_residual_post_attention_norm_stage_to_buffer_with_buffer_weight(r, x, x, out, w, 2, 64, kEps));
    return encode_add_residual_post_attention_norm_bf16_prefix_f32_suffix_to_buffer_with_buffer_weight(
        r, x, bf16, 0, 1, x, out, w, kEps, 2, 64);
  });
  const auto lines = dispatch_trace::take_tq6_qa_dispatch_trace_lines();
  // Switched off before the assertions, because a fatal one would leave the test with tracing
  // still on.
  f::TQ6_QA_DISPATCH_TRACE.store(0);
  ASSERT_EQ(lines.size(), 2u);
  // Only the prefix is compared, up to the start of the output hash, so the text after it is left
  // open. The row width is the full 64 although the head size is 32.
  EXPECT_THAT(lines[0], ::testing::StartsWith("[f32-output-trace] idx=0 fn=tq1s_rms_norm_heads_to label=output "
                                              "batch_rows=2 row_width=64 out=h"));
  EXPECT_THAT(lines[1], ::testing::StartsWith("[f32-output-trace] idx=1 fn=tq1s_add_residual_rms_norm_heads_to "
                                              "label=output batch_rows=2 row_width=64 out=h"));
}

}  // namespace
}  // namespace vorel_metal::model::tq1s_metal::test
