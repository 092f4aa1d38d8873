// The f64 reference of the audio encoder layer (tiny tower widths: d_model 64, 2 heads of 32, ffn
// 128), written from the layer's arithmetic with bf16 rounding between steps as the GPU stores
// them, and the TQ4 weights and bf16 vectors it shares with the GPU side.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "vorel-core/src/text/turboquant.h"
#include "vorel-metal/src/audio_metal/layer.h"
#include "vorel-metal/tests/audio_kernel_support.h"
#include "vorel-metal/tests/tq_reference.h"

namespace vorel_metal::audio_metal::test {

namespace ly = audio_metal::layer;
namespace tq = vorel_core::text::turboquant;
using ly::AudioMetalEncoderConfig;
using tq4::AudioMetalTq4Weight;

// Computes the expected output of one encoder layer on the CPU, from the same weights that are
// given to the GPU. Proj and Vec keep each parameter twice, as a GPU object and as host numbers,
// and LayerFixture builds a full set from consecutive seeds. Its reference method takes rows
// through norm, projections, attention and a residual sum, then through norm, two linear steps
// with GELU between them and a second residual sum. The caller decides which keys a query sees and
// may replace the layer's own keys and values, for example with rows kept from earlier calls.
constexpr std::size_t kD = 64, kHeads = 2, kHeadDim = 32, kFfn = 128;

// Rounds to f32 and then to bf16; the f64 returned holds that bf16 value exactly.
inline double bf(double v) { return zov_numeric::round_to_bf16(static_cast<float>(v)); }

// A TQ4 weight on the GPU with its de-rotated dense f64 rows [out][in].
struct Proj {
  AudioMetalTq4Weight gpu;
  // Row-major: the weight from input i to output o is dense[o * in + i].
  std::vector<double> dense;
  std::size_t out, in;
};
// in must be a multiple of 32, because weights are quantized in blocks of 32 and a remainder would
// be dropped by in / 32.
inline Proj proj(std::size_t out, std::size_t in, std::uint32_t seed) {
  std::vector<float> values(out * in);
  std::mt19937 rng(seed);
  // A deviation of 1 / sqrt(in), 0.125 for 64 inputs, keeps a projection's output about as large
  // as its input.
  std::normal_distribution<float> normal(0.0f, 1.0f / std::sqrt(float(in)));
  for (float& v : values) v = normal(rng);
  // From here on the quantized weight counts and not values: dense is rebuilt from w, so
  // quantization error does not appear as a difference from the GPU.
  const auto w = model::tq_reference::quantize_weight(tq::TurboQuantWeightFormat::Tq4_1s, values, out, in / 32);
  Proj p{ok(AudioMetalTq4Weight::from_raw_packed_blocks(zov_safetensors::Dtype::U8,
                                                         std::vector<std::uint64_t>{out, in / 32 * 20},
                                                         std::as_bytes(std::span(w.packed)), "test.proj")),
         {}, out, in};
  // Blocks are appended in input order within each row, and this loop order is what makes dense
  // row-major.
  for (std::size_t r = 0; r < out; ++r)
    for (std::size_t b = 0; b < in / 32; ++b) {
      double y[32];
      for (int i = 0; i < 32; ++i) y[i] = w.at(r, b * 32 + i);
      const auto x = model::tq_reference::rotate_f64(y, true);
      p.dense.insert(p.dense.end(), x.begin(), x.end());
    }
  return p;
}

struct Vec {
  std::vector<float> host;
  AudioMetalBuffer gpu;
};
inline Vec vec(std::size_t n, std::uint32_t seed, float mean, float sigma) {
  std::vector<float> v = bf16_values(n, seed, sigma);
  // A bf16 value plus the mean need not be a bf16 value. Without this second rounding, host would
  // keep digits that the GPU buffer loses.
  for (float& e : v) e = zov_numeric::round_to_bf16(e + mean);
  return {v, bf16_buffer(v)};
}

struct LayerFixture {
  // Stays the first member: members are initialised in declaration order, and the ones below read
  // it for their seeds. A layer uses s0 + 1 to s0 + 16, so offsets at least 16 apart share no
  // seed.
  std::uint32_t s0 = 0;  // seed offset: distinct layers of a stack
  // The last value is the norm's epsilon, which layer_norm below repeats as 1e-5; the two must
  // change together.
  AudioMetalEncoderConfig config{kD, kHeads, kHeadDim, kFfn, 1e-5f};
  Vec ln1_w = vec(kD, s0 + 1, 1.0f, 0.1f), ln1_b = vec(kD, s0 + 2, 0.0f, 0.1f);
  Proj q = proj(kD, kD, s0 + 3), k = proj(kD, kD, s0 + 4), v = proj(kD, kD, s0 + 5), o = proj(kD, kD, s0 + 6);
  Vec qb = vec(kD, s0 + 7, 0, 0.1f), kb = vec(kD, s0 + 8, 0, 0.1f), vb = vec(kD, s0 + 9, 0, 0.1f), ob = vec(kD, s0 + 10, 0, 0.1f);
  Vec ln2_w = vec(kD, s0 + 11, 1.0f, 0.1f), ln2_b = vec(kD, s0 + 12, 0.0f, 0.1f);
  Proj fc1 = proj(kFfn, kD, s0 + 13), fc2 = proj(kD, kFfn, s0 + 14);
  Vec fc1b = vec(kFfn, s0 + 15, 0, 0.1f), fc2b = vec(kD, s0 + 16, 0, 0.1f);
  LayerFixture() = default;
  explicit LayerFixture(std::uint32_t seed_offset) : s0(seed_offset) {}
  LayerFixture(const LayerFixture&) = delete;

  // Declared after the parameters because its initialiser reads them. Weight and bias alternate,
  // in the order first norm, q, k, v, o, second norm, fc1, fc2.
  ly::AudioMetalLayerWeights weights{ln1_w.gpu, ln1_b.gpu, q.gpu,     qb.gpu,    k.gpu,   kb.gpu,
                                     v.gpu,     vb.gpu,    o.gpu,     ob.gpu,    ln2_w.gpu, ln2_b.gpu,
                                     fc1.gpu,   fc1b.gpu,  fc2.gpu,   fc2b.gpu};

  static std::vector<double> layer_norm(const std::vector<double>& x, const Vec& w, const Vec& b) {
    std::vector<double> y(x.size());
    for (std::size_t r = 0; r < x.size() / kD; ++r) {
      double mean = 0, var = 0;
      for (std::size_t i = 0; i < kD; ++i) mean += x[r * kD + i];
      mean /= kD;
      for (std::size_t i = 0; i < kD; ++i) var += (x[r * kD + i] - mean) * (x[r * kD + i] - mean);
      // var is still the sum of squares here, so it is divided by kD before epsilon is added.
      const double rstd = 1.0 / std::sqrt(var / kD + 1e-5);
      for (std::size_t i = 0; i < kD; ++i) y[r * kD + i] = bf((x[r * kD + i] - mean) * rstd * w.host[i] + b.host[i]);
    }
    return y;
  }
  static std::vector<double> linear(const std::vector<double>& x, const Proj& p, const Vec& bias) {
    const std::size_t rows = x.size() / p.in;
    std::vector<double> y(rows * p.out);
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t o = 0; o < p.out; ++o) {
        // The sum stays in f64 and is rounded once, after the bias is added.
        double acc = 0;
        for (std::size_t i = 0; i < p.in; ++i) acc += p.dense[o * p.in + i] * x[r * p.in + i];
        y[r * p.out + o] = bf(acc + bias.host[o]);
      }
    return y;
  }
  static std::vector<double> add(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> y(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) y[i] = bf(a[i] + b[i]);
    return y;
  }

  // The layer over rows `x`; queries of row r attend keys `keys`/`values` (rows of kD) j with visible(r, j).
  using KeysOf = std::function<void(const std::vector<double>& k, const std::vector<double>& v, std::vector<double>& keys,
                                    std::vector<double>& values)>;
  std::vector<double> reference(const std::vector<double>& x, const std::function<bool(std::size_t, std::size_t)>& visible,
                                const KeysOf& keys_of) const {
    const std::size_t n = x.size() / kD;
    const auto h = layer_norm(x, ln1_w, ln1_b);
    const auto qq = linear(h, q, qb), kk = linear(h, k, kb), vv = linear(h, v, vb);
    std::vector<double> keys, values;
    // The number of keys comes from what the callback fills in and may differ from the number of
    // queries.
    keys_of(kk, vv, keys, values);
    const std::size_t nk = keys.size() / kD;
    std::vector<double> ctx(n * kD);
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t hd = 0; hd < kHeads; ++hd) {
        // Minus infinity marks a hidden key; it becomes a weight of 0 below and does not affect
        // the maximum.
        std::vector<double> s(nk, -INFINITY);
        double mx = -INFINITY;
        for (std::size_t j = 0; j < nk; ++j) {
          if (!visible(r, j)) continue;
          double dot = 0;
          for (std::size_t i = 0; i < kHeadDim; ++i) dot += qq[r * kD + hd * kHeadDim + i] * keys[j * kD + hd * kHeadDim + i];
          s[j] = dot / std::sqrt(double(kHeadDim));
          mx = std::max(mx, s[j]);
        }
        double sum = 0;
        for (double& e : s) sum += (e = std::isinf(e) ? 0.0 : std::exp(e - mx));
        for (std::size_t i = 0; i < kHeadDim; ++i) {
          double acc = 0;
          for (std::size_t j = 0; j < nk; ++j) acc += s[j] * values[j * kD + hd * kHeadDim + i];
          // visible must admit at least one key for each row: the sum is then at least 1, while
          // with none it would be 0.
          ctx[r * kD + hd * kHeadDim + i] = bf(acc / sum);
        }
      }
    // The residual adds the layer's input x, not the normalised h. The second residual, at the
    // end, adds res in the same way.
    const auto res = add(x, linear(ctx, o, ob));
    auto f = linear(layer_norm(res, ln2_w, ln2_b), fc1, fc1b);
    for (double& e : f) e = bf(0.5 * e * (1.0 + std::erf(e / std::sqrt(2.0))));
    return add(res, linear(f, fc2, fc2b));
  }
};

inline std::vector<double> as_f64(const std::vector<float>& v) { return {v.begin(), v.end()}; }

}  // namespace vorel_metal::audio_metal::test
