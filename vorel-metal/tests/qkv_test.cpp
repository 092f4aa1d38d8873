// QKV stage: the fused norm-and-rotate kernels against an f64 norm and rotation; every route's
// queries, keys and values against an f64 stage from the decoded weights (QA off: tight; QA on: the
// TQ6 activation quantisation's error); the route table (kernels dispatched per formats and
// switches) with the stage's refusals; bf16 prefixes of 0 and all rows; the value-cache hand-off;
// identical bytes for 1, 3 and 15 workers.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/metal/src/capture.h"
#include "platform/metal/src/capture_document.h"
#include "platform/metal/src/worker_pool.h"
#include "vorel-metal/src/model/tq1s_metal/qkv.h"
#include "vorel-metal/tests/gpu_support.h"
#include "vorel-metal/tests/tq_reference.h"

namespace vorel_metal::model::tq1s_metal::test {
namespace {

namespace f = features;
namespace ref = tq_reference;
using buffers::MetalBufferHandle;
using buffers::Tq1sMetalTensorBuffers;
using nlohmann::ordered_json;
using recording::Tq1sCommandBufferRecording;
using vorel_core::Result;
using Format = vorel_core::text::turboquant::TurboQuantWeightFormat;
using ref::random_values;

// The layer-sized shape: hidden 128, 2 query heads and 1 KV head of 64.
constexpr std::size_t kHidden = 128, kHeadDim = 64, kQHidden = 128, kKvHidden = 64;
// One epsilon serves the pre-norm, the query norm and the key norm, in the kernels and in the f64
// reference alike. Both sides must get the same value, or the tight tolerances below compare two
// different norms.
constexpr float kEps = 1e-6f;

// Copies the first `count` floats into a vector, so a result read here keeps its values when a
// later recording overwrites the same buffer.
std::vector<float> read(const MetalBufferHandle& b, std::size_t count) { return ok(b.read_f32_vec(0, count)); }

// The quantised weight twice: `host` for the f64 reference to decode, `buffers` for the kernels.
// Both come from one quantisation, so the weights' own rounding error cancels out of the
// comparisons and only the stage's arithmetic is measured.
struct GpuWeight {
  ref::HostWeight host;
  Tq1sMetalTensorBuffers buffers;
};
// Draws rows * 128 values from `rng` and quantises them in blocks of 32, four to a row; a 64-row K
// or V weight takes 8192 draws. The draws advance the caller's generator, so the order of calls
// decides which weight gets which values.
GpuWeight gpu_weight(std::mt19937& rng, Format format, std::uint32_t rows, const std::string& name,
                     bool halves = true) {
  const std::uint32_t blocks = kHidden / 32;
  ref::HostWeight h = ref::quantize_weight(format, random_values(rng, std::size_t{rows} * blocks * 32), rows, blocks);
  Tq1sMetalTensorBuffers b(labelled_buffer(h.scales, name + ".scales"), labelled_buffer(h.qs, name + ".qs"));
  // Filled from the same scales as `b.scales`, so a route reading either buffer sees equal
  // numbers. With `halves` false the member stays unset, which the route table uses to provoke the
  // TQ6 refusal.
  if (halves) b.scale_halves = labelled_buffer(h.scales, name + ".halves");
  // `h` is moved last because the buffers above are built from its arrays.
  return {std::move(h), std::move(b)};
}

// f64 RMSNorm of `width` values times weight (and awq).
std::vector<double> norm_f64(const double* x, std::size_t width, const std::vector<float>& w, double eps,
                             const std::vector<float>* awq = nullptr) {
  // The sum covers the raw input only: `w` and `awq` are applied after the norm and do not change
  // the RMS.
  double ss = 0;
  for (std::size_t i = 0; i < width; ++i) ss += x[i] * x[i];
  // Epsilon joins the mean square inside the root, not the root itself. A row of zeros thus gives
  // a finite factor, 1 / sqrt(1e-6) = 1000, and an output of zeros rather than NaN.
  const double inv = 1.0 / std::sqrt(ss / double(width) + eps);
  std::vector<double> out(width);
  for (std::size_t i = 0; i < width; ++i) out[i] = x[i] * inv * w[i] * (awq ? (*awq)[i] : 1.0);
  return out;
}

// One row rotated block by block in f64 (the input rounded to f32 first, as the reference takes it).
std::vector<double> rotate_row_f64(const std::vector<double>& x) {
  // Each 32-value block is rotated on its own, so a width of 128 makes four independent rotations
  // whose results are appended in order. The width must be a multiple of 32, since a shorter tail
  // would not be visited.
  std::vector<double> out;
  for (std::size_t b = 0; b < x.size() / 32; ++b) {
    float blk[32];
    for (int j = 0; j < 32; ++j) blk[j] = float(x[32 * b + j]);
    const std::vector<double> r = ref::rotate_f64(blk, false);
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

// The layer's inputs and the f64 stage outputs.
struct Fixture {
  // Members are initialised in the order declared here, not in the order of the constructor's
  // list. `rng` has to come before the vectors and weights drawn from it, and each vector before
  // the buffer made from it.
  std::size_t rows;
  Format q_format, k_format, v_format;
  // The fixed seed makes two fixtures with the same row count and formats hold identical inputs
  // and weights. The value-cache test relies on this when it builds a second fixture as its
  // reference.
  std::mt19937 rng{21};
  std::vector<float> x, pre_norm, q_norm, k_norm, awq, cos, sin;
  GpuWeight q, k, v;
  MetalBufferHandle x_b, pre_norm_b, q_norm_b, k_norm_b, awq_b, cos_b, sin_b;
  // What the stage writes: intermediates first, then the outputs. The tests compare `q_rot`,
  // `k_out` and `v_out`; the others give the routes room for their intermediate results.
  MetalBufferHandle pre_norm_hidden, rotated, q_proj, k_proj, q_out, k_out, v_out, q_rot;

  // Inputs are drawn and uploaded, and the stage's buffers start at zero. An output that a route
  // failed to write would stay zero and show a relative error of 1, far above the loosest
  // tolerance of 0.06.
  Fixture(std::size_t n, Format qf, Format kf, Format vf, bool halves = true)
      : rows(n),
        q_format(qf),
        k_format(kf),
        v_format(vf),
        x(bf16_exact(random_values(rng, n * kHidden, 2.0f))),
        pre_norm(positive(kHidden)),
        q_norm(positive(kHeadDim)),
        k_norm(positive(kHeadDim)),
        awq(positive(kHidden)),
        cos(table(n, false)),
        sin(table(n, true)),
        q(gpu_weight(rng, qf, kQHidden, "wq", halves)),
        k(gpu_weight(rng, kf, kKvHidden, "wk", halves)),
        v(gpu_weight(rng, vf, kKvHidden, "wv", halves)),
        x_b(buffer_of(x)),
        pre_norm_b(buffer_of(pre_norm)),
        q_norm_b(buffer_of(q_norm)),
        k_norm_b(buffer_of(k_norm)),
        awq_b(buffer_of(awq)),
        cos_b(buffer_of(cos)),
        sin_b(buffer_of(sin)),
        pre_norm_hidden(filled(n * kHidden, 0)),
        rotated(filled(n * kHidden, 0)),
        q_proj(filled(n * kQHidden, 0)),
        k_proj(filled(n * kKvHidden, 0)),
        q_out(filled(n * kQHidden, 0)),
        k_out(filled(n * kKvHidden, 0)),
        v_out(filled(n * kKvHidden, 0)),
        q_rot(filled(n * kQHidden, 0)) {}

  // Rotary tables at positions 3 ..
  static std::vector<float> table(std::size_t n, bool sine) {
    // Row-major, kHeadDim entries for each batch row; all heads of a row share them.
    std::vector<float> t;
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t i = 0; i < kHeadDim; ++i) {
        // The modulo gives columns i and i + 32 the same angle, as the half-swap in `expected`
        // needs. For the first row (position 3), columns 0 and 32 hold the angle 3, and columns 16
        // and 48 hold 3 / sqrt(1000), about 0.095.
        const double angle = double(r + 3) / std::pow(1000.0, double(i % (kHeadDim / 2)) / (kHeadDim / 2));
        t.push_back(float(sine ? std::sin(angle) : std::cos(angle)));
      }
    return t;
  }
  // Rounds the inputs to values bf16 can hold, so converting them to bf16 later loses nothing.
  // Without this the bf16-prefix and f32 routes would start from different numbers and could not
  // be compared for exact equality.
  static std::vector<float> bf16_exact(std::vector<float> v) {
    for (float& e : v) e = zov_numeric::round_to_bf16(e);
    return v;
  }
  // Norm weights and AWQ scales between 0.5 and 1.5: they vary enough to expose a wrong index, yet
  // none is near zero, where it would hide errors in the values it multiplies. Called from the
  // constructor's initialisers, so `rng` must already be live.
  std::vector<float> positive(std::size_t n) {
    std::uniform_real_distribution<float> u(0.5f, 1.5f);
    std::vector<float> v(n);
    for (float& e : v) e = u(rng);
    return v;
  }

  // Describes the whole weight, from row 0 through its last output row: 128 rows for Q, 64 for K
  // and V, each of four blocks. `qbytes` is taken from the host weight so that it follows the
  // format.
  runtime::Tq1sProjectionLayout layout(const GpuWeight& w) const {
    return {.batch_rows = rows, .in_dim = kHidden, .start_row = 0, .out_rows = w.host.rows,
            .blocks_per_row = kHidden / 32, .qbytes = w.host.qbytes()};
  }
  Tq1sQkvWeights weights() const {
    return {{q_format, q.buffers, layout(q)}, {k_format, k.buffers, layout(k)}, {v_format, v.buffers, layout(v)}};
  }
  // The pre-norm and AWQ weights are passed as pointers, with null standing for absent; the query
  // and key norms are required. The three epsilons are separate arguments that share one value
  // here.
  Tq1sQkvNorms norms(bool with_awq = false, bool with_pre_norm = true) const {
    return {with_pre_norm ? &pre_norm_b : nullptr, with_awq ? &awq_b : nullptr, q_norm_b, k_norm_b, kEps, kEps, kEps};
  }
  Tq1sQkvShape shape() const { return {rows, kHidden, kQHidden, kKvHidden, kHeadDim}; }
  // Passing false leaves out the buffer for the normalised hidden rows. The fused route works
  // without it, while the un-fused and un-rotated routes refuse, as the route table checks.
  Tq1sQkvBuffers buffers(bool with_pre_norm_hidden = true) const {
    return {with_pre_norm_hidden ? &pre_norm_hidden : nullptr,
            &rotated, q_proj, k_proj, q_out, k_out, v_out, q_rot, cos_b, sin_b};
  }
  // Encodes the stage from the f32 input. The bool in the result tells where the values ended up:
  // true for the value cache, false for `v_out`. Without a hand-off the tests expect false.
  Result<bool> run(Tq1sCommandBufferRecording& r, bool with_awq = false, const Tq1sValueCacheHandoff* handoff = nullptr,
                   bool with_pre_norm_hidden = true) const {
    return encode_qkv_forward_prerot_from_buffer_to_buffers(r, weights(), x_b, norms(with_awq), shape(),
                                                            buffers(with_pre_norm_hidden), handoff);
  }

  // f64 stage: queries normalised and phased, keys normalised, values.
  struct Expected {
    // Row-major like the GPU buffers: 128 values a row for the queries, 64 each for the keys and
    // values.
    std::vector<double> q_rot, k_out, v_out;
  };
  // Recomputes the stage row by row in f64: pre-norm with optional AWQ, block rotation, the three
  // projections, then the head norms and the query's rotary phase. It is the same for all routes,
  // since fusing, pairing or skipping the rotation should change only rounding.
  Expected expected(bool with_awq = false) const {
    Expected e;
    for (std::size_t r = 0; r < rows; ++r) {
      std::vector<double> xr(x.begin() + r * kHidden, x.begin() + (r + 1) * kHidden);
      const std::vector<double> rot = rotate_row_f64(norm_f64(xr.data(), kHidden, pre_norm, kEps, with_awq ? &awq : nullptr));
      // Multiplies by the decoded quantised weights, not the random values they came from. The row
      // is rotated first because the decoded weights are applied to rotated input; `out` starts at
      // zero and accumulates 128 products per output.
      auto project = [&](const GpuWeight& w) {
        std::vector<double> out(w.host.rows);
        for (std::size_t o = 0; o < w.host.rows; ++o)
          for (std::size_t c = 0; c < kHidden; ++c) out[o] += w.host.at(o, c) * rot[c];
        return out;
      };
      const std::vector<double> qp = project(q), kp = project(k), vp = project(v);
      // The two query heads are normalised separately, each with its own RMS but with the same 64
      // norm weights. One norm across all 128 values would give different results.
      for (std::size_t h = 0; h < kQHidden / kHeadDim; ++h) {
        const std::vector<double> qn = norm_f64(qp.data() + h * kHeadDim, kHeadDim, q_norm, kEps);
        for (std::size_t i = 0; i < kHeadDim; ++i) {
          const std::size_t half = kHeadDim / 2;
          // Pairs element i with the one half a head away, negating the upper partner. For i = 5
          // the result is q5 * cos - q37 * sin, and for i = 37 it is q37 * cos + q5 * sin: a plane
          // rotation, because both columns share an angle.
          const double rotated = i < half ? -qn[i + half] : qn[i - half];
          e.q_rot.push_back(qn[i] * cos[r * kHeadDim + i] + rotated * sin[r * kHeadDim + i]);
        }
      }
      // Keys are normalised but get no rotary phase here, and the values further down get neither
      // norm nor phase. Only the queries leave this stage rotated by position.
      for (std::size_t h = 0; h < kKvHidden / kHeadDim; ++h) {
        const std::vector<double> kn = norm_f64(kp.data() + h * kHeadDim, kHeadDim, k_norm, kEps);
        e.k_out.insert(e.k_out.end(), kn.begin(), kn.end());
      }
      e.v_out.insert(e.v_out.end(), vp.begin(), vp.end());
    }
    return e;
  }
};

// Largest |got - want| over the largest |want|.
double relative_error(const std::vector<float>& got, const std::vector<double>& want) {
  // Dividing by the largest expected value, rather than element by element, keeps entries near
  // zero from dominating. If all expected values were zero the quotient would be NaN or infinite,
  // and the EXPECT_LT checks would fail rather than pass. `got` must be at least as long as
  // `want`.
  double err = 0, scale = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    err = std::max(err, std::abs(double(got[i]) - want[i]));
    scale = std::max(scale, std::abs(want[i]));
  }
  return err / scale;
}

class QkvTest : public DeterministicFlavourTest {};

// Runs both fused encoders over the same five rows. With a prefix of 2, rows 0 and 1 come from the
// bf16 buffer and rows 2 to 4 from the f32 buffer, yet the reference is the same for all prefix
// lengths.
TEST_F(QkvTest, FusedNormRotateMatchesF64WithAndWithoutAwqAndBf16Prefix) {
  Fixture fx(5, Format::Tq4_1s, Format::Tq4_1s, Format::Tq4_1s);
  // The data starts at element 3, which is the offset passed to the encoder. An encoder that
  // ignored the offset would pull the leading NaNs into the first row's norm and spoil its whole
  // output.
  std::vector<std::uint16_t> bf16(3 + fx.rows * kHidden, 0x7fc1);  // NaN outside the read range
  for (std::size_t i = 0; i < fx.x.size(); ++i) bf16[3 + i] = zov_numeric::f32_to_bf16_bits(fx.x[i]);
  const MetalBufferHandle bf16_b = buffer_of(bf16);
  // -1: the f32 encoder; otherwise the bf16-prefix encoder with that many prefix rows.
  for (int bf16_rows : {-1, 0, 2, 5}) {
    for (bool awq : {false, true}) {
      // A fresh buffer for each combination, prefilled with -7 so that a skipped element cannot
      // pass on results left by an earlier run.
      const MetalBufferHandle out = filled(fx.rows * kHidden, -7.0f);
      record([&](Tq1sCommandBufferRecording& r) -> Result<void> {
        if (bf16_rows < 0)
          return encode_rms_norm_rotate_hidden_to_buffer_with_buffer_weight(r, fx.x_b, out, fx.pre_norm_b, fx.rows,
                                                                           kHidden, kEps, awq ? &fx.awq_b : nullptr);
        return encode_rms_norm_rotate_hidden_bf16_prefix_f32_suffix_to_buffer_with_buffer_weight(
            r, bf16_b, 3, bf16_rows, fx.x_b, out, kEps, fx.pre_norm_b, fx.rows, kHidden, awq ? &fx.awq_b : nullptr);
      });
      const std::vector<float> got = read(out, fx.rows * kHidden);
      for (std::size_t row = 0; row < fx.rows; ++row) {
        std::vector<double> xr(fx.x.begin() + row * kHidden, fx.x.begin() + (row + 1) * kHidden);
        const auto want = rotate_row_f64(norm_f64(xr.data(), kHidden, fx.pre_norm, kEps, awq ? &fx.awq : nullptr));
        // The bound is absolute for small values and relative for large ones: a wanted 0 allows
        // 2e-5, a wanted 3 allows 8e-5. ASSERT stops at the first mismatch instead of printing
        // hundreds.
        for (std::size_t i = 0; i < kHidden; ++i)
          ASSERT_NEAR(got[row * kHidden + i], want[i], 2e-5 * (1 + std::abs(want[i])))
              << "bf16_rows " << bf16_rows << " awq " << awq << " row " << row << " i " << i;
      }
    }
  }
}

TEST_F(QkvTest, FusedNormRotateRefusals) {
  Fixture fx(2, Format::Tq4_1s, Format::Tq4_1s, Format::Tq4_1s);
  // `small` holds 10 floats, the 40 bytes quoted in the messages, where a 128-wide weight needs
  // 512.
  const MetalBufferHandle small = filled(10, 0), out = filled(2 * kHidden, 0);
  struct Case {
    std::function<Result<void>(Tq1sCommandBufferRecording&)> work;
    std::string message;
  };
  // Each case breaks one precondition and leaves the other arguments usable, so the message
  // identifies the check that fired. A width of 48 is one and a half blocks. The offset of 2^63
  // counts bf16 elements, so doubling it to bytes gives 2^64, which no longer fits in 64 bits.
  const std::vector<Case> cases = {
      {[&](auto& r) { return encode_rms_norm_rotate_hidden_to_buffer_with_buffer_weight(r, fx.x_b, out, fx.pre_norm_b, 2, 48, kEps, nullptr); },
       "RMSNorm+rotate requires row_width divisible by 32, got 48"},
      {[&](auto& r) { return encode_rms_norm_rotate_hidden_to_buffer_with_buffer_weight(r, fx.x_b, out, small, 2, kHidden, kEps, nullptr); },
       "RMSNorm+rotate weight buffer too small: need bytes [0..512), got len 40"},
      {[&](auto& r) { return encode_rms_norm_rotate_hidden_to_buffer_with_buffer_weight(r, fx.x_b, out, fx.pre_norm_b, 2, kHidden, kEps, &small); },
       "RMSNorm+rotate AWQ inverse scales buffer too small: need bytes [0..512), got len 40"},
      {[&](auto& r) { return encode_rms_norm_rotate_hidden_bf16_prefix_f32_suffix_to_buffer_with_buffer_weight(r, fx.x_b, 0, 3, fx.x_b, out, kEps, fx.pre_norm_b, 2, kHidden, nullptr); },
       "BF16 prefix rows 3 exceed batch rows 2"},
      {[&](auto& r) { return encode_rms_norm_rotate_hidden_bf16_prefix_f32_suffix_to_buffer_with_buffer_weight(r, fx.x_b, std::uint64_t{1} << 63, 1, fx.x_b, out, kEps, fx.pre_norm_b, 2, kHidden, nullptr); },
       "BF16 RMSNorm+rotate byte offset overflow"},
  };
  for (const Case& c : cases) expect_encodes_nothing(c.work, c.message);
  // No rows or no width: nothing encoded, no error.
  record([&](auto& r) -> Result<void> {
    // The 40-byte weight would be refused for a real row of this width, so success here shows that
    // an empty batch is accepted before buffer sizes matter. The second call does the same with
    // two rows of width 0.
    ZOV_TRY(encode_rms_norm_rotate_hidden_to_buffer_with_buffer_weight(r, fx.x_b, out, small, 0, kHidden, kEps, nullptr));
    return encode_rms_norm_rotate_hidden_bf16_prefix_f32_suffix_to_buffer_with_buffer_weight(r, small, 0, 0, small, out,
                                                                                             kEps, small, 2, 0, nullptr);
  });
}

// Every route's outputs against the f64 stage, relative to the largest value. QA off: 2e-4 for one
// row (f32 sums of 128 products), 2e-3 for several (the matrix kernels stage activations as half
// values); QA on: 6% (TQ6 activations carry ~1-2% RMS error per block, amplified where a head norm
// divides by a small RMS).
TEST_F(QkvTest, RoutesMatchF64Stage) {
  // The switches choose the route and the tolerance follows from it: whether activations are
  // quantised matters far more than which kernels are fused.
  struct Case {
    std::string what;
    Format format;
    std::vector<std::pair<f::FlagSwitch*, std::uint8_t>> switches;
    bool awq;
    double tolerance;
  };
  const std::vector<Case> cases = {
      {"TQ4 fused norm+rotate, fused q/k norm+rope", Format::Tq4_1s, {}, false, 2e-4},
      {"TQ8 with AWQ in the fused kernel", Format::Tq8_1s, {}, true, 2e-4},
      {"TQ4 un-fused norm, un-fused q/k norm then rope", Format::Tq4_1s,
       {{&f::STRICT_METAL_ENABLE_QKV_RMS_ROTATE_FUSION, 0}, {&f::STRICT_METAL_ENABLE_QK_NORM_Q_ROPE_FUSION, 0}}, false, 2e-4},
      {"TQ4 un-rotated route", Format::Tq4_1s, {{&f::STRICT_METAL_PREFILL_DISABLE_QKV_PREROT, 1}}, false, 2e-4},
      {"TQ6 with QA disabled", Format::Tq6_1s, {{&f::TQ6_QA_DISABLE, 1}}, false, 2e-4},
      {"TQ6 quantised activations, paired K|V", Format::Tq6_1s, {}, false, 0.06},
      {"TQ6 quantised activations, K then V", Format::Tq6_1s, {{&f::TQ6_QA_DISABLE_PAIRED_MM2, 1}}, false, 0.06},
  };
  for (const Case& c : cases) {
    // One row and several rows take different projection kernels, so each route is checked with
    // both.
    for (std::size_t rows : {1, 5}) {
      std::vector<std::unique_ptr<SwitchGuard<features::FlagSwitch>>> guards;
      // The guards are held by pointer because their number varies by case. They must exist before
      // the recording, since the encoder picks its route from the switches, and they last until
      // the end of this iteration.
      for (auto [s, v] : c.switches) guards.push_back(std::make_unique<SwitchGuard<features::FlagSwitch>>(*s, v));
      Fixture fx(rows, c.format, c.format, c.format);
      // Starts at the opposite of the expected answer, so the check below passes only if the stage
      // really returned false.
      bool in_cache = true;
      record([&](auto& r) -> Result<void> {
        in_cache = ZOV_TRY(fx.run(r, c.awq));
        return {};
      });
      EXPECT_FALSE(in_cache);
      const auto e = fx.expected(c.awq);
      // Raises only the tight bounds: a 2e-4 case becomes 2e-3 at five rows, while the
      // quantised-activation cases keep 0.06.
      const double tolerance = rows > 1 ? std::max(c.tolerance, 2e-3) : c.tolerance;
      EXPECT_LT(relative_error(read(fx.q_rot, rows * kQHidden), e.q_rot), tolerance) << c.what << " rows " << rows;
      EXPECT_LT(relative_error(read(fx.k_out, rows * kKvHidden), e.k_out), tolerance) << c.what << " rows " << rows;
      EXPECT_LT(relative_error(read(fx.v_out, rows * kKvHidden), e.v_out), tolerance) << c.what << " rows " << rows;
    }
  }
}

// The kernels one recording running `work` dispatched, in order, and its result.
std::vector<std::string> dispatched_kernels(const std::function<Result<void>(Tq1sCommandBufferRecording&)>& work,
                                            std::string& error) {
  // Records `work` under a capture whose backend keeps the documents in memory, then lists the
  // dispatches found in them. The capture manager is shared, so this helper replaces its backend
  // for the duration.
  auto backend = std::make_shared<DocumentBackend>();
  auto& manager = platform::metal::CaptureManager::shared();
  manager.set_backend(backend);
  // Capture starts before the command buffer is begun, so that the whole recording falls inside
  // it.
  EXPECT_TRUE(manager.start_capture({}));
  auto rec = ok(Tq1sCommandBufferRecording::begin_on_runtime(the_runtime(), "t.cb", "t"));
  // A refusal is kept as text rather than returned, and the recording is finished either way. The
  // caller can then check both the message and that no kernel was dispatched before it.
  const Result<void> result = work(rec);
  error = result ? "" : result.error().what();
  ok(std::move(rec).finish());
  manager.stop_capture();
  // Installs a new document backend in place of the local one, so later captures do not append to
  // this call's entries.
  manager.set_backend(std::make_shared<platform::metal::CaptureDocumentBackend>());
  std::vector<std::string> out;
  for (const auto& cb : backend->entries)
    for (const auto& pass : cb["passes"])
      for (const auto& cmd : pass["commands"])
        if (cmd["kind"] == "dispatch") out.push_back(cmd["function"].get<std::string>());
  return out;
}

// Pins the exact kernel sequence for each combination of formats, row count and switches. Wrong
// numbers are caught elsewhere; this catches a route that gives good numbers through an unintended
// kernel, such as a lost fusion.
TEST_F(QkvTest, RouteTable) {
  struct Case {
    std::string what;
    Format q, k, v;
    std::size_t rows;
    std::vector<std::pair<f::FlagSwitch*, std::uint8_t>> switches;
    // The flags stand for the optional inputs: AWQ scales, the weights' scale halves and the
    // pre-norm hidden buffer. A refused case lists no kernels, so it also demands that the refusal
    // come before the first dispatch.
    bool awq = false, halves = true, pre_norm_hidden = true;
    std::vector<std::string> kernels;  // dispatched, in order
    std::string error;                 // "" for success
  };
  const std::string kNormRope = "tq1s_rms_norm_qk_pair_q_rope_to";
  // Cases differ from the default in as few respects as possible. K and V share one paired
  // dispatch when their formats match and split into two when they differ. With quantised TQ6
  // activations, five rows take a Q matmul and a paired K|V one, while a single row takes one
  // grouped matvec for all three.
  const std::vector<Case> cases = {
      {"default: fused norm+rotate, Q, paired K|V", Format::Tq4_1s, Format::Tq4_1s, Format::Tq4_1s, 5, {}, false, true, true,
       {"tq1s_rms_norm_rotate_hidden_to", "tq4_1s_mul_mm_prerot_nr1_16_f16_scales",
        "tq4_1s_mul_mm2_prerot_nr1_16", kNormRope}, ""},
      {"K and V formats differ: K then V", Format::Tq4_1s, Format::Tq4_1s, Format::Tq8_1s, 5, {}, false, true, true,
       {"tq1s_rms_norm_rotate_hidden_to", "tq4_1s_mul_mm_prerot_nr1_16_f16_scales",
        "tq4_1s_mul_mm_prerot_nr1_16_f16_scales", "tq8_1s_mul_mm_prerot_nr1_16_f16_scales", kNormRope}, ""},
      {"AWQ: the AWQ kernel", Format::Tq4_1s, Format::Tq4_1s, Format::Tq4_1s, 5, {}, true, true, true,
       {"tq1s_rms_norm_awq_rotate_hidden_to", "tq4_1s_mul_mm_prerot_nr1_16_f16_scales",
        "tq4_1s_mul_mm2_prerot_nr1_16", kNormRope}, ""},
      {"fusion off: norm, rotation", Format::Tq4_1s, Format::Tq4_1s, Format::Tq4_1s, 5,
       {{&f::STRICT_METAL_ENABLE_QKV_RMS_ROTATE_FUSION, 0}}, false, true, true,
       {"tq1s_rms_norm_heads_to", "tq1s_rotate_hidden", "tq4_1s_mul_mm_prerot_nr1_16_f16_scales",
        "tq4_1s_mul_mm2_prerot_nr1_16", kNormRope}, ""},
      {"key norm in the cache store: query side only", Format::Tq4_1s, Format::Tq4_1s, Format::Tq4_1s, 5,
       {{&f::FUSED_HANDOFF_K_NORM_ENABLED, 1}}, false, true, true,
       {"tq1s_rms_norm_rotate_hidden_to", "tq4_1s_mul_mm_prerot_nr1_16_f16_scales",
        "tq4_1s_mul_mm2_prerot_nr1_16", "tq1s_rms_norm_q_only_q_rope_to"}, ""},
      {"TQ6 QA, 5 rows: fused norm+quant, Q matmul, paired K|V", Format::Tq6_1s, Format::Tq6_1s, Format::Tq6_1s, 5, {},
       false, true, true,
       {"tq6_fused_rmsnorm_activation_quantize", "tq6_1s_mul_mm_prerot_qa_nr1_16",
        "tq6_1s_mul_mm2_prerot_qa_nr1_16", kNormRope}, ""},
      {"TQ6 QA, 1 row: one grouped matvec", Format::Tq6_1s, Format::Tq6_1s, Format::Tq6_1s, 1, {}, false, true, true,
       {"tq6_fused_rmsnorm_activation_quantize", "tq6_1s_matvec_group_prerot_qa", kNormRope}, ""},
      {"mixed TQ6/TQ4 with QA: refused", Format::Tq6_1s, Format::Tq4_1s, Format::Tq4_1s, 5, {}, false, true, true, {},
       "QKV quantised activations formats q=Tq6_1s k=Tq4_1s v=Tq4_1s: all three must be TQ6 when quantised "
       "activations are enabled"},
      {"mixed TQ6/TQ4 with QA disabled: rotate then project", Format::Tq6_1s, Format::Tq4_1s, Format::Tq4_1s, 5,
       {{&f::TQ6_QA_DISABLE, 1}}, false, true, true,
       {"tq1s_rms_norm_rotate_hidden_to", "tq6_1s_matmul_prerot", "tq4_1s_mul_mm2_prerot_nr1_16", kNormRope}, ""},
      {"AWQ on the QA route: refused", Format::Tq6_1s, Format::Tq6_1s, Format::Tq6_1s, 5, {}, true, true, true, {},
       "BF16-prefix QKV AWQ scales are not wired for the TQ6 QA path"},
      {"AWQ with fusion off: refused", Format::Tq4_1s, Format::Tq4_1s, Format::Tq4_1s, 5,
       {{&f::STRICT_METAL_ENABLE_QKV_RMS_ROTATE_FUSION, 0}}, true, true, true, {},
       "QKV AWQ scales require fused RMSNorm+rotate"},
      {"AWQ on the un-rotated route: refused", Format::Tq4_1s, Format::Tq4_1s, Format::Tq4_1s, 5,
       {{&f::STRICT_METAL_PREFILL_DISABLE_QKV_PREROT, 1}}, true, true, true, {},
       "QKV AWQ scales require the prerot path"},
      {"TQ6 without scale halves: refused", Format::Tq6_1s, Format::Tq6_1s, Format::Tq6_1s, 5, {}, false, false, true, {},
       "TQ6 QA Q proj: scale_halves missing — checkpoint loader did not populate fp16 scales for TQ6_1s weight"},
      {"pre-norm weight without its hidden buffer on the un-fused norm: refused", Format::Tq4_1s, Format::Tq4_1s,
       Format::Tq4_1s, 5, {{&f::STRICT_METAL_ENABLE_QKV_RMS_ROTATE_FUSION, 0}}, false, true, false, {},
       "QKV pre-norm hidden buffer missing: the un-fused input RMSNorm needs it"},
      {"pre-norm weight without its hidden buffer on the un-rotated route: refused", Format::Tq4_1s, Format::Tq4_1s,
       Format::Tq4_1s, 5, {{&f::STRICT_METAL_PREFILL_DISABLE_QKV_PREROT, 1}}, false, true, false, {},
       "QKV pre-norm hidden buffer missing: the un-fused input RMSNorm needs it"},
      {"no hidden buffer needed on the fused route", Format::Tq4_1s, Format::Tq4_1s, Format::Tq4_1s, 5, {}, false, true,
       false,
       {"tq1s_rms_norm_rotate_hidden_to", "tq4_1s_mul_mm_prerot_nr1_16_f16_scales",
        "tq4_1s_mul_mm2_prerot_nr1_16", kNormRope}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<SwitchGuard<features::FlagSwitch>>> guards;
    for (auto [s, v] : c.switches) guards.push_back(std::make_unique<SwitchGuard<features::FlagSwitch>>(*s, v));
    Fixture fx(c.rows, c.q, c.k, c.v, c.halves);
    std::string error;
    // The bool is dropped here because no hand-off is passed; only the error and the dispatches
    // matter.
    const auto kernels = dispatched_kernels(
        [&](auto& r) -> Result<void> { return fx.run(r, c.awq, nullptr, c.pre_norm_hidden).transform([](bool) {}); },
        error);
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(kernels, c.kernels) << c.what;
  }
}

// Where the bf16 prefix ends must not change a single output value. Exact equality is possible
// because the inputs were rounded to bf16 when the fixture was built.
TEST_F(QkvTest, Bf16PrefixOfNoneAndAllRowsEqualsF32Input) {
  for (Format format : {Format::Tq4_1s, Format::Tq6_1s}) {
    Fixture fx(4, format, format, format);
    record([&](auto& r) -> Result<void> { return fx.run(r).transform([](bool) {}); });
    // Copied out now because the prefix runs below write into the same output buffers.
    const std::vector<float> want_q = read(fx.q_rot, 4 * kQHidden), want_v = read(fx.v_out, 4 * kKvHidden);
    std::vector<std::uint16_t> bf16;
    for (float e : fx.x) bf16.push_back(zov_numeric::f32_to_bf16_bits(e));
    const MetalBufferHandle bf16_b = buffer_of(bf16);
    for (std::size_t bf16_rows : {0, 2, 4}) {
      // The f32 rows the prefix covers are poisoned: they must not be read.
      std::vector<float> f32 = fx.x;
      // A prefix of 2 poisons the first 256 floats. If one were read, its row's norm would become
      // NaN, and the comparison would fail because NaN equals nothing, itself included.
      for (std::size_t i = 0; i < bf16_rows * kHidden; ++i) f32[i] = std::nanf("");
      const MetalBufferHandle f32_b = buffer_of(f32);
      const Tq1sQkvBf16PrefixInput input{bf16_b, 0, bf16_rows, f32_b};
      record([&](auto& r) -> Result<void> {
        return encode_qkv_forward_prerot_from_bf16_prefix_f32_suffix_to_buffers(r, fx.weights(), input, fx.norms(),
                                                                                 fx.shape(), fx.buffers(), nullptr)
            .transform([](bool) {});
      });
      EXPECT_EQ(read(fx.q_rot, 4 * kQHidden), want_q) << format.debug() << " bf16_rows " << bf16_rows;
      EXPECT_EQ(read(fx.v_out, 4 * kKvHidden), want_v) << format.debug() << " bf16_rows " << bf16_rows;
    }
    // One row more than the batch of 4. The stage refuses it with its own message, distinct from
    // that of the fused kernel's encoder.
    const Tq1sQkvBf16PrefixInput too_many{bf16_b, 0, 5, fx.x_b};
    std::string error;
    dispatched_kernels(
        [&](auto& r) -> Result<void> {
          return encode_qkv_forward_prerot_from_bf16_prefix_f32_suffix_to_buffers(r, fx.weights(), too_many, fx.norms(),
                                                                                   fx.shape(), fx.buffers(), nullptr)
              .transform([](bool) {});
        },
        error);
    EXPECT_EQ(error, "BF16 QKV prefix rows 5 exceed batch rows 4");
    // Declared after the successful runs and scoped to the loop body, so the next format starts
    // with fusion on again. The prefix is 0 rows here, which shows that this entry point demands
    // fusion even when no bf16 row would be read.
    SwitchGuard no_fusion(f::STRICT_METAL_ENABLE_QKV_RMS_ROTATE_FUSION, 0);
    dispatched_kernels(
        [&](auto& r) -> Result<void> {
          return encode_qkv_forward_prerot_from_bf16_prefix_f32_suffix_to_buffers(
                     r, fx.weights(), Tq1sQkvBf16PrefixInput{bf16_b, 0, 0, fx.x_b}, fx.norms(), fx.shape(),
                     fx.buffers(), nullptr)
              .transform([](bool) {});
        },
        error);
    EXPECT_EQ(error, "BF16-prefix QKV prefill requires prerot and fused RMSNorm+rotate");
  }
}

// A usable hand-off writes the values into the value cache (equal to storing the V output of the
// same stage without it); rows = 1 or paired QA disabled leave them in the V output.
TEST_F(QkvTest, ValueCacheHandoff) {
  const std::uint64_t capacity = 8;
  // One cache serves all three cases, but only the first is expected to write to it. Its 8 rows
  // have room for the 5 rows stored from position 2, which fill positions 2 to 6.
  auto cache = ok(Tq1sMetalKvCacheBuffers::allocate(1, kHeadDim, 1, capacity, "test.v"));
  struct Case {
    std::size_t rows;
    bool paired_off;
    bool in_cache;
  };
  // The first case meets the conditions for the hand-off; each of the others takes one away, the
  // row count or the pairing. They must fall back to the V output without reporting an error.
  for (const Case& c : {Case{5, false, true}, Case{1, false, false}, Case{5, true, false}}) {
    SwitchGuard paired(f::TQ6_QA_DISABLE_PAIRED_MM2, c.paired_off ? 1 : 0);
    Fixture fx(c.rows, Format::Tq6_1s, Format::Tq6_1s, Format::Tq6_1s);
    const Tq1sValueCacheHandoff handoff{cache, 0, 1, 2, 0, capacity, 1, kHeadDim};
    bool in_cache = false;
    record([&](auto& r) -> Result<void> {
      in_cache = ZOV_TRY(fx.run(r, false, &handoff));
      return {};
    });
    EXPECT_EQ(in_cache, c.in_cache) << c.rows;
    const auto e = fx.expected();
    // `v_out` is checked only when the values were left there. After a hand-off they are in the
    // cache instead, and the byte comparison below covers them.
    if (!c.in_cache) {
      EXPECT_LT(relative_error(read(fx.v_out, c.rows * kKvHidden), e.v_out), 0.06);
    }
    EXPECT_LT(relative_error(read(fx.k_out, c.rows * kKvHidden), e.k_out), 0.06);
    if (!c.in_cache) continue;
    // The same values stored by the plain store into a second cache hold the same bytes.
    auto other = ok(Tq1sMetalKvCacheBuffers::allocate(1, kHeadDim, 1, capacity, "test.v2"));
    // The plain store writes keys and values together, so it needs a key cache too, though only
    // the value cache is compared.
    auto keys = ok(Tq1sMetalKvCacheBuffers::allocate_k8(1, kHeadDim, 1, capacity, "test.k2"));
    // The same seed, row count and formats give this fixture the same inputs and weights, so both
    // caches should receive the same values. Position and capacity in the store call must match
    // the hand-off's, or the bytes would land elsewhere.
    Fixture plain(c.rows, Format::Tq6_1s, Format::Tq6_1s, Format::Tq6_1s);
    record([&](auto& r) -> Result<void> {
      ZOV_TRY(plain.run(r));
      return encode_quantize_and_store_k_tq8_v_tq4(r, plain.k_out, plain.v_out, keys, other, 0, 1, 2, 0, c.rows,
                                                   capacity, 1, kKvHidden, kHeadDim);
    });
    // A 64-wide head is two blocks of 32, so position 2 starts at block 4, byte 64, and five rows
    // span 10 blocks, 160 bytes. Only this written range is compared.
    const std::size_t block_bytes = 16, first = 2 * (kHeadDim / 32), blocks = c.rows * (kHeadDim / 32);
    const auto* a = cache.qs.contents() + first * block_bytes;
    const auto* b = other.qs.contents() + first * block_bytes;
    EXPECT_EQ(std::vector<std::byte>(a, a + blocks * block_bytes), std::vector<std::byte>(b, b + blocks * block_bytes));
  }
}

TEST_F(QkvTest, IdenticalBytesForAnyWorkerCount) {
  // The worker count belongs to a shared pool, so it is put back at the end. The checks in between
  // use EXPECT, which lets the test carry on to that restore after a mismatch.
  const unsigned saved = platform::metal::WorkerPool::instance().worker_count();
  for (Format format : {Format::Tq4_1s, Format::Tq6_1s}) {
    std::vector<std::vector<float>> runs;
    // 15 appears twice so that two runs with the same count are compared as well, which can expose
    // results that depend on scheduling and not only on how the work is split.
    for (unsigned workers : {1u, 3u, 15u, 15u}) {
      platform::metal::set_worker_count(workers);
      // Rebuilt for each count from the same seed, so the inputs are equal and the outputs start
      // again from zero.
      Fixture fx(7, format, format, format);
      record([&](auto& r) -> Result<void> { return fx.run(r).transform([](bool) {}); });
      // Queries, keys and values are joined into one vector of 7 * 256 = 1792 floats, so a single
      // comparison covers all three outputs.
      std::vector<float> all = read(fx.q_rot, 7 * kQHidden);
      for (float e : read(fx.k_out, 7 * kKvHidden)) all.push_back(e);
      for (float e : read(fx.v_out, 7 * kKvHidden)) all.push_back(e);
      runs.push_back(std::move(all));
    }
    // Compares bits rather than values: memcmp tells 0.0 from -0.0, which float equality would
    // accept. Each run is held against the single-worker one.
    for (std::size_t i = 1; i < runs.size(); ++i)
      EXPECT_EQ(0, std::memcmp(runs[0].data(), runs[i].data(), runs[0].size() * sizeof(float))) << format.debug();
  }
  platform::metal::set_worker_count(saved);
}

}  // namespace
}  // namespace vorel_metal::model::tq1s_metal::test
