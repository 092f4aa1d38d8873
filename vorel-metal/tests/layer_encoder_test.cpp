// One whole decoder layer of the layer-sized tiny bundle through the layer encoder.
//
// Reference: an f64 layer written here from the bundle's dequantised weights (decoded in the rotated
// domain, applied to block-rotated f64 activations) and from the quantised KV cache as the pass left
// it (K8 codes and V4 centroids times their fp16 scales, inverse-rotated in f64): input RMSNorm,
// Q/K/V, head norms, query rotary phase, softmax attention over every visible slot with the keys
// phased by slot, o_proj, residual, post-attention norm, SiLU MLP and the final residual. The layer's
// delta (output minus input) is compared, relative to its largest value. Also: the encoder's
// refusals as one table and identical bytes for 1, 3 and 15 workers and across runs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tools/bundle_writer/src/tiny_model.h"
#include "vorel-core/src/text/turboquant.h"
#include "vorel-metal/src/model/checkpoint.h"
#include "vorel-metal/src/model/tq1s_metal/dump_inputs.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/model/tq1s_metal/layer.h"
#include "vorel-metal/src/text/model.h"
#include "vorel-metal/tests/decoder_reference.h"
#include "vorel-metal/tests/gpu_support.h"
#include "vorel-metal/tests/kernel_device.h"
#include "vorel-metal/tests/tq_reference.h"
#include "zov-numeric/src/half.h"

namespace vorel_metal::model::tq1s_metal::test {
namespace {

namespace bw = zov_bundle_writer;
namespace f = features;
namespace ref = tq_reference;
namespace tq = vorel_core::text::turboquant;
using buffers::MetalBufferHandle;
using recording::Tq1sCommandBufferRecording;
using vorel_core::Result;
using Format = tq::TurboQuantWeightFormat;

// The layer-sized shape: hidden 128, 2 query heads and 1 KV head of 64, ffn 256.
constexpr std::uint64_t kHidden = 128, kQHidden = 128, kKvHidden = 64, kFfn = 256, kHeadDim = 64, kHeads = 2;
constexpr std::uint64_t kCapacity = 16, kLanes = 2, kLane = 1;

// ---------------------------------------------------------------- the bundle

struct Bundle {
  bw::TinyModel tiny;
  std::unique_ptr<Checkpoint> checkpoint;
  std::unique_ptr<vorel_metal::text::TextModel> model;

  const vorel_metal::text::TextDecoderLayer& layer() const { return model->decoder.layers.at(0); }
};

// Written and loaded once for the whole file.
const Bundle& bundle() {
  static const Bundle* b = [] {
    // The model lives for the whole run (never destroyed); its files are removed once it is loaded
    // (also in child processes, which leave without destructors).
    const bw::TempDir dir;
    auto* out = new Bundle;
    out->tiny = ok(bw::write_tiny_model_bundle(
        dir.path(), bw::layer_sized_options(ZOV_SOURCE_DIR "/fixtures/tokenizer-qwen3/tokenizer.json")));
    out->checkpoint = std::make_unique<Checkpoint>(ok(Checkpoint::load_dir_with_options(dir.path(), {})));
    out->model = std::make_unique<vorel_metal::text::TextModel>(ok(out->checkpoint->build_text_model_strict_metal()));
    return out;
  }();
  return *b;
}

std::vector<float> read(const MetalBufferHandle& b, std::size_t n) { return ok(b.read_f32_vec(0, n)); }

// A weight's values decoded from its own GPU code and scale bytes (rotated domain, f64).
ref::HostWeight decoded(const TurboQuantWeightTensor& w, const std::vector<float>& source) {
  const auto rows = static_cast<std::uint32_t>(w.shape[0]), blocks = static_cast<std::uint32_t>(w.shape[1] / 32);
  ref::HostWeight h = ref::quantize_weight(w.format, source, rows, blocks);
  // The bundle's bytes are the codec's: the decode below is of what the GPU reads.
  EXPECT_EQ(0, std::memcmp(w.buffers.qs.contents(), h.qs.data(), h.qs.size())) << w.name;
  return h;
}

// ---------------------------------------------------------------- f64 pieces

using decoder_reference::relative_error;
using decoder_reference::rms_norm;

// W x for the un-rotated input x (decoded rows in the rotated domain); `project_qa` quantises x to
// TQ6 activation blocks first, as the QA routes do.
std::vector<double> project(const ref::HostWeight& w, const std::vector<double>& x) {
  return decoder_reference::project_rows(w.decoded, w.rows, x, false);
}
// `half_staged`: both operands rounded to half first, as the simdgroup-matrix QA kernels stage them.
std::vector<double> project_qa(const ref::HostWeight& w, const std::vector<double>& x, bool half_staged) {
  return decoder_reference::project_rows(w.decoded, w.rows, x, true, half_staged);
}

double angle(std::uint64_t pos, std::uint64_t t) { return decoder_reference::rope_angle(pos, t, kHeadDim, 10000.0); }
std::vector<double> phased(const std::vector<double>& x, std::uint64_t pos) {
  return decoder_reference::phased(x, pos, 10000.0);
}

// Slot `slot` of lane kLane (one KV head) decoded from the cache bytes, canonical domain.
std::vector<double> cache_row(const Tq1sMetalKvCacheBuffers& c, bool key, std::uint64_t slot) {
  return decoder_reference::cache_row(c, key, (kLane * kCapacity + slot) * (kHeadDim / 32), kHeadDim);
}

double silu(double x) { return x / (1.0 + std::exp(-x)); }

// ---------------------------------------------------------------- the scene

// What one layer call varies besides its scene.
struct Call {
  const MetalBufferHandle* prefix = nullptr;  // bf16 rows
  std::uint64_t bf16_rows = 0;
  bool bf16_output = false;
  std::optional<Tq1sStrictMetalMask> mask = std::nullopt;  // else the scene's
  AudioAttentionCaptureRequest capture{};
  bool skip_kv_store = false;
};

// One pass: `rows` new rows at positions prior .. prior + rows - 1 over a lane-1-of-2 cache whose
// slots 0 .. prior - 1 already hold seeded keys and values.
struct Scene {
  std::uint64_t rows, prior;
  bool causal;
  std::vector<float> x, query_cos, query_sin, cache_cos, cache_sin, mask;
  Tq1sMetalKvCacheBuffers keys, values;
  MetalBufferHandle x_b, query_cos_b, query_sin_b, cache_cos_b, cache_sin_b, mask_b, out;
  std::optional<TurboQuantWeightTensor> o_proj, gate_proj, up_proj, down_proj, q_proj, k_proj;

  Scene(std::uint64_t n, std::uint64_t p, bool causal_mask, std::uint32_t seed = 5)
      : rows(n),
        prior(p),
        causal(causal_mask),
        keys(ok(Tq1sMetalKvCacheBuffers::allocate_k8(1, kHeadDim, kLanes, kCapacity, "test.layer.k"))),
        values(ok(Tq1sMetalKvCacheBuffers::allocate(1, kHeadDim, kLanes, kCapacity, "test.layer.v"))),
        x_b(filled(1, 0)),
        query_cos_b(filled(1, 0)),
        query_sin_b(filled(1, 0)),
        cache_cos_b(filled(1, 0)),
        cache_sin_b(filled(1, 0)),
        mask_b(filled(1, 0)),
        out(filled(n * kHidden, -3.0f)) {
    std::mt19937 rng(seed);
    x = ref::random_values(rng, rows * kHidden);
    for (float& e : x) e = zov_numeric::round_to_bf16(e);
    x_b = buffer_of(x);
    for (std::uint64_t r = 0; r < rows; ++r)
      for (std::uint64_t t = 0; t < kHeadDim; ++t) {
        query_cos.push_back(float(std::cos(angle(prior + r, t))));
        query_sin.push_back(float(std::sin(angle(prior + r, t))));
      }
    for (std::uint64_t pos = 0; pos < valid_len(); ++pos)
      for (std::uint64_t t = 0; t < kHeadDim; ++t) {
        cache_cos.push_back(float(std::cos(angle(pos, t))));
        cache_sin.push_back(float(std::sin(angle(pos, t))));
      }
    query_cos_b = buffer_of(query_cos);
    query_sin_b = buffer_of(query_sin);
    cache_cos_b = buffer_of(cache_cos);
    cache_sin_b = buffer_of(cache_sin);
    for (std::uint64_t r = 0; r < rows; ++r)
      for (std::uint64_t k = 0; k < valid_len(); ++k) mask.push_back(k <= prior + r ? 0.0f : -1.0e9f);
    mask_b = buffer_of(mask);
    if (prior > 0) {
      const auto k = buffer_of(ref::random_values(rng, prior * kKvHidden));
      const auto v = buffer_of(ref::random_values(rng, prior * kKvHidden));
      record([&](Tq1sCommandBufferRecording& r) {
        return encode_quantize_and_store_k_tq8_v_tq4(r, k, v, keys, values, kLane, kLanes, 0, 0, prior, kCapacity, 1,
                                                     kKvHidden, kHeadDim);
      });
    }
  }

  std::uint64_t valid_len() const { return prior + rows; }
  Tq1sPrefillLayerDims dims() const { return {rows, 0, kHidden, kQHidden, kKvHidden, kFfn, kHeadDim, kHeads, 1}; }
  const TurboQuantWeightTensor& weight(const std::optional<TurboQuantWeightTensor>& own,
                                       const std::shared_ptr<const TurboQuantWeightTensor>& shared) const {
    return own ? *own : *shared;
  }
  Tq1sPrefillLayerRefs refs() const {
    const auto& l = bundle().layer();
    return {weight(q_proj, l.q_proj),
            weight(k_proj, l.k_proj),
            *l.v_proj,
            weight(o_proj, l.o_proj),
            weight(gate_proj, l.gate_proj),
            weight(up_proj, l.up_proj),
            weight(down_proj, l.down_proj),
            *l.input_layernorm,
            *l.q_norm,
            *l.k_norm,
            *l.post_attention_layernorm,
            keys,
            values,
            prior,
            {kLane, kLanes, valid_len(), kCapacity},
            l.input_layernorm_eps,
            l.q_norm_eps,
            l.k_norm_eps,
            l.post_attention_layernorm_eps};
  }
  Tq1sStrictMetalMask the_mask() const {
    if (causal) return {Tq1sStrictMetalMask::Buffer{mask_b}};
    return {Tq1sStrictMetalMask::None{}};
  }

  Result<AudioAttentionRowMassPending> encode(Tq1sCommandBufferRecording& r, const Call& call = {}) const {
    const Tq1sPrefillLayerScratch scratch = ZOV_TRY(Tq1sPrefillLayerScratch::allocate(r.runtime(), dims()));
    const Tq1sPrefillLayerInput input{call.prefix, x_b, 0, call.bf16_rows};
    return encode_virtual_rope_prefill_layer_into_recording(
        0, r, refs(), dims(), scratch, call.mask ? *call.mask : the_mask(), query_cos_b, query_sin_b, cache_cos_b,
        cache_sin_b, input, out, call.bf16_output, call.capture, call.skip_kv_store);
  }
  // The input rows as bf16 bits.
  MetalBufferHandle bf16_rows_buffer() const {
    std::vector<std::uint16_t> bits;
    for (float e : x) bits.push_back(zov_numeric::f32_to_bf16_bits(e));
    return buffer_of(bits);
  }
  std::vector<std::byte> cache_bytes() const {
    std::vector<std::byte> all;
    for (const Tq1sMetalKvCacheBuffers* c : {&keys, &values}) {
      const auto scales = c->scales.with_bytes(c->scales_offset, c->scales_offset + c->scales_bytes);
      const auto codes = c->qs.with_bytes(c->qs_offset, c->qs_offset + c->qs_bytes);
      all.insert(all.end(), scales.begin(), scales.end());
      all.insert(all.end(), codes.begin(), codes.end());
    }
    return all;
  }
};

// The f64 layer over the cache as the pass left it (new slots included).
// `awq` multiplies the QKV, gate/up and down inputs by q_proj's, gate_proj's and down_proj's scales.
// The f64 layer's output delta and the inputs its stages consumed (rows after rows).
struct Reference {
  std::vector<double> delta, qkv_input, attention, mlp_input, down_input;
};

// `qa`: every projection input quantised to TQ6 activations first; `half_staged`: with half operands.
Reference reference_layer(const Scene& sc, bool awq, bool qa, bool half_staged = false) {
  const auto apply = [qa, half_staged](const ref::HostWeight& w, const std::vector<double>& x) {
    return qa ? project_qa(w, x, half_staged) : project(w, x);
  };
  const Bundle& b = bundle();
  const auto& l = b.layer();
  const Tq1sPrefillLayerRefs refs = sc.refs();
  const auto dense = [&](const TurboQuantWeightTensor& w) { return decoded(w, b.tiny.dense_values.at(w.name)); };
  const ref::HostWeight wq = dense(refs.q_proj), wk = dense(refs.k_proj), wv = dense(refs.v_proj),
                        wo = dense(refs.o_proj), wg = dense(refs.gate_proj), wu = dense(refs.up_proj),
                        wd = dense(refs.down_proj);
  const auto host = [](const MetalBufferHandle& h, std::size_t n) { return ok(h.read_f32_vec(0, n)); };
  const std::vector<float> in_norm = host(*l.input_layernorm, kHidden), post_norm = host(*l.post_attention_layernorm, kHidden),
                           q_norm = host(*l.q_norm, kHeadDim), k_norm = host(*l.k_norm, kHeadDim);
  const auto scales = [&](const TurboQuantWeightTensor& w, std::size_t n) {
    return awq && w.awq_inv_scales ? host(*w.awq_inv_scales, n) : std::vector<float>(n, 1.0f);
  };
  const std::vector<float> awq_q = scales(refs.q_proj, kHidden), awq_g = scales(refs.gate_proj, kHidden),
                           awq_d = scales(refs.down_proj, kFfn);
  const auto times = [](std::vector<double> v, const std::vector<float>& s) {
    for (std::size_t i = 0; i < v.size(); ++i) v[i] *= s[i];
    return v;
  };

  // Every visible slot, keys phased by slot.
  std::vector<std::vector<double>> cached_keys, cached_values;
  for (std::uint64_t slot = 0; slot < sc.valid_len(); ++slot) {
    cached_keys.push_back(phased(cache_row(sc.keys, true, slot), slot));
    cached_values.push_back(cache_row(sc.values, false, slot));
  }
  Reference out;
  const auto append = [](std::vector<double>& to, const std::vector<double>& v) { to.insert(to.end(), v.begin(), v.end()); };
  for (std::uint64_t r = 0; r < sc.rows; ++r) {
    std::vector<double> x(sc.x.begin() + r * kHidden, sc.x.begin() + (r + 1) * kHidden);
    const std::vector<double> normed = rms_norm(x.data(), kHidden, in_norm, refs.input_norm_eps);
    append(out.qkv_input, normed);
    const std::vector<double> xn = times(normed, awq_q);
    const std::vector<double> qp = apply(wq, xn);
    std::vector<double> attention;
    for (std::uint64_t h = 0; h < kHeads; ++h) {
      const std::vector<double> q =
          phased(rms_norm(qp.data() + h * kHeadDim, kHeadDim, q_norm, refs.q_norm_eps), sc.prior + r);
      std::vector<double> scores;
      double best = -INFINITY;
      const std::uint64_t visible = sc.causal ? sc.prior + r + 1 : sc.valid_len();
      for (std::uint64_t k = 0; k < visible; ++k) {
        double dot = 0;
        for (std::uint64_t t = 0; t < kHeadDim; ++t) dot += q[t] * cached_keys[k][t];
        scores.push_back(dot / std::sqrt(double(kHeadDim)));
        best = std::max(best, scores.back());
      }
      double sum = 0;
      for (double& s : scores) sum += (s = std::exp(s - best));
      std::vector<double> o(kHeadDim, 0.0);
      for (std::uint64_t k = 0; k < visible; ++k)
        for (std::uint64_t t = 0; t < kHeadDim; ++t) o[t] += scores[k] / sum * cached_values[k][t];
      attention.insert(attention.end(), o.begin(), o.end());
    }
    append(out.attention, attention);
    const std::vector<double> o = apply(wo, attention);
    std::vector<double> residual(kHidden);
    for (std::uint64_t i = 0; i < kHidden; ++i) residual[i] = x[i] + o[i];
    const std::vector<double> mlp_in =
        times(rms_norm(residual.data(), kHidden, post_norm, refs.post_attention_norm_eps), awq_g);
    append(out.mlp_input, mlp_in);
    const std::vector<double> gate = apply(wg, mlp_in), up = apply(wu, mlp_in);
    std::vector<double> act(kFfn);
    for (std::uint64_t i = 0; i < kFfn; ++i) act[i] = silu(gate[i]) * up[i];
    const std::vector<double> down_in = times(act, awq_d);
    append(out.down_input, down_in);
    const std::vector<double> down = apply(wd, down_in);
    for (std::uint64_t i = 0; i < kHidden; ++i) out.delta.push_back(o[i] + down[i]);
  }
  return out;
}

// The new slots' keys (stored unphased, K8) against the f64 normalised K projection.
double new_key_error(const Scene& sc, bool awq, bool qa, bool half_staged) {
  const Bundle& b = bundle();
  const auto& l = b.layer();
  const Tq1sPrefillLayerRefs refs = sc.refs();
  const ref::HostWeight wk = decoded(refs.k_proj, b.tiny.dense_values.at(refs.k_proj.name));
  const std::vector<float> in_norm = ok(l.input_layernorm->read_f32_vec(0, kHidden));
  const std::vector<float> k_norm = ok(l.k_norm->read_f32_vec(0, kHeadDim));
  const std::vector<float> scales = awq && refs.q_proj.awq_inv_scales
                                        ? ok(refs.q_proj.awq_inv_scales->read_f32_vec(0, kHidden))
                                        : std::vector<float>(kHidden, 1.0f);
  std::vector<double> got, want;
  for (std::uint64_t r = 0; r < sc.rows; ++r) {
    std::vector<double> x(sc.x.begin() + r * kHidden, sc.x.begin() + (r + 1) * kHidden);
    std::vector<double> xn = rms_norm(x.data(), kHidden, in_norm, l.input_layernorm_eps);
    for (std::size_t i = 0; i < kHidden; ++i) xn[i] *= scales[i];
    const std::vector<double> kp = qa ? project_qa(wk, xn, half_staged) : project(wk, xn);
    const std::vector<double> k = rms_norm(kp.data(), kHeadDim, k_norm, l.k_norm_eps);
    const std::vector<double> stored = cache_row(sc.keys, true, sc.prior + r);
    want.insert(want.end(), k.begin(), k.end());
    got.insert(got.end(), stored.begin(), stored.end());
  }
  return relative_error(got, want);
}

std::vector<double> output_delta(const Scene& sc, bool bf16_output) {
  std::vector<double> delta;
  if (bf16_output) {
    const std::vector<std::uint16_t> bits = ok(sc.out.read_bf16_vec(0, sc.rows * kHidden));
    for (std::size_t i = 0; i < bits.size(); ++i) delta.push_back(double(zov_numeric::bf16_bits_to_f32(bits[i])) - sc.x[i]);
  } else {
    const std::vector<float> got = read(sc.out, sc.rows * kHidden);
    for (std::size_t i = 0; i < got.size(); ++i) delta.push_back(double(got[i]) - sc.x[i]);
  }
  return delta;
}

using Switches = std::vector<std::pair<f::FlagSwitch*, std::uint8_t>>;

class LayerEncoderTest : public DeterministicFlavourTest {};

// Tolerances, relative to the largest delta. QA off: 1e-5 (f32 sums in another order). QA on, the
// reference quantises every projection input with the scalar transcription of the GPU quantiser:
// 1e-5 for the lookup-table matvec and the scalar QA matmul; for the simdgroup-matrix QA kernels the
// reference also rounds both operands of those projections to half, as the kernels stage them, and
// the tolerance is 1e-5 too. Against the reference without that rounding they are 5-6% off: each
// projection moves by 2-4e-4 of its largest output, and the next quantisation and the head norms and
// softmax amplify it. bf16 output adds its rounding (2^-9 of the output, which is mostly the input).
TEST_F(LayerEncoderTest, WholeLayerMatchesTheF64Layer) {
  struct Case {
    std::string what;
    Switches switches;
    std::uint64_t rows;
    bool causal;
    double tolerance;
    bool bf16_in_out = false;
    bool awq = false;
    bool qa = false;
    bool half_staged = false;  // the simdgroup-matrix QA kernels
  };
  const Switches qa_off = {{&f::TQ6_QA_DISABLE, 1}};
  const std::vector<Case> cases = {
      {"f32 route, one row, no mask", qa_off, 1, false, 1e-5},
      {"f32 route, 5 rows, causal mask", qa_off, 5, true, 1e-5},
      {"f32 route, un-fused norms", {{&f::TQ6_QA_DISABLE, 1}, {&f::STRICT_METAL_ENABLE_QKV_RMS_ROTATE_FUSION, 0}, {&f::STRICT_METAL_ENABLE_QK_NORM_Q_ROPE_FUSION, 0}}, 5, true, 1e-5},
      {"f32 route, un-rotated QKV", {{&f::TQ6_QA_DISABLE, 1}, {&f::STRICT_METAL_PREFILL_DISABLE_QKV_PREROT, 1}}, 5, true, 1e-5},
      {"f32 route, the stack's fused-rotation projections", {{&f::TQ6_QA_DISABLE, 1}, {&f::STRICT_METAL_ENABLE_TQ8_PREFILL_STACK_FUSEDROT_NR1_16, 1}}, 5, true, 1e-5},
      {"f32 route with AWQ on q, gate/up and down", qa_off, 5, true, 1e-5, false, true},
      {"f32 route, bf16 input of every row and bf16 output", qa_off, 5, true, 5e-3, true},
      {"QA route, one row (lookup-table matvec)", {}, 1, false, 1e-5, false, false, true},
      {"QA route, 5 rows, scalar QA matmul, gate then up, SiLU and quantisation split",
       {{&f::TQ6_QA_FORCE_SCALAR_MATMUL, 1}, {&f::TQ6_QA_DISABLE_PAIRED_MM2, 1}, {&f::TQ6_QA_SILU_QUANT_SPLIT, 1}}, 5, true, 1e-5, false, false, true},
      {"QA route, 5 rows, scalar QA matmul, fused SiLU and quantisation",
       {{&f::TQ6_QA_FORCE_SCALAR_MATMUL, 1}, {&f::TQ6_QA_DISABLE_PAIRED_MM2, 1}}, 5, true, 1e-5, false, false, true},
      {"QA route, 5 rows, simdgroup-matrix and paired kernels", {}, 5, true, 1e-5, false, false, true, true},
      {"QA route, 2 rows, key norm in the store, values through the hand-off",
       {{&f::FUSED_HANDOFF_K_NORM_ENABLED, 1}, {&f::FUSED_HANDOFF_V_QA_ENABLED, 1}}, 2, true, 1e-5, false, false, true,
       true},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<SwitchGuard<f::FlagSwitch>>> guards;
    for (auto [s, v] : c.switches) guards.push_back(std::make_unique<SwitchGuard<f::FlagSwitch>>(*s, v));
    Scene sc(c.rows, 6, c.causal);
    if (c.awq) {
      std::mt19937 rng(9);
      const auto positive = [&](std::size_t n) {
        std::vector<float> v(n);
        std::uniform_real_distribution<float> u(0.5f, 1.5f);
        for (float& e : v) e = u(rng);
        return buffer_of(v);
      };
      const auto& l = bundle().layer();
      const MetalBufferHandle shared = positive(kHidden);
      sc.q_proj = *l.q_proj, sc.q_proj->awq_inv_scales = shared;
      sc.k_proj = *l.k_proj, sc.k_proj->awq_inv_scales = shared;
      const MetalBufferHandle mlp = positive(kHidden);
      sc.gate_proj = *l.gate_proj, sc.gate_proj->awq_inv_scales = mlp;
      sc.up_proj = *l.up_proj, sc.up_proj->awq_inv_scales = buffer_of(ok(mlp.read_f32_vec(0, kHidden)));
      sc.down_proj = *l.down_proj, sc.down_proj->awq_inv_scales = positive(kFfn);
    }
    const MetalBufferHandle prefix = sc.bf16_rows_buffer();
    AudioAttentionRowMassPending pending;
    record([&](Tq1sCommandBufferRecording& r) -> Result<void> {
      pending = ZOV_TRY(sc.encode(r, {c.bf16_in_out ? &prefix : nullptr, c.bf16_in_out ? c.rows : 0, c.bf16_in_out}));
      return {};
    });
    EXPECT_TRUE(std::holds_alternative<AudioAttentionRowMassPending::None>(pending.kind)) << c.what;
    const double err = relative_error(output_delta(sc, c.bf16_in_out), reference_layer(sc, c.awq, c.qa, c.half_staged).delta);
    EXPECT_LT(err, c.tolerance) << c.what;
    // K8 codes: within 1% of the largest key value, plus the route's tolerance.
    EXPECT_LT(new_key_error(sc, c.awq, c.qa, c.half_staged), 0.01 + c.tolerance) << c.what;
    RecordProperty(c.what, fmt::format("{:.3g}", err));
  }
}

// Refusals of the encoder: the refs checks and the AWQ and scale_halves refusals come before any
// dispatch; stage errors pass through unchanged.
TEST_F(LayerEncoderTest, RefusalsNameTheirCause) {
  const auto& l = bundle().layer();
  const std::string p = "strict-Metal virtual-rope prefill ";
  const auto with_awq = [&](const std::shared_ptr<const TurboQuantWeightTensor>& w, std::size_t n) {
    TurboQuantWeightTensor t = *w;
    t.awq_inv_scales = filled(n, 1.0f);
    return t;
  };
  const auto without_halves = [&](const std::shared_ptr<const TurboQuantWeightTensor>& w) {
    TurboQuantWeightTensor t = *w;
    t.buffers.scale_halves.reset();
    return t;
  };
  const std::string halves = ": scale_halves missing — checkpoint loader did not populate fp16 scales for TQ6_1s weight";
  struct Case {
    std::string what;
    Switches switches;
    std::function<void(Scene&)> change;
    std::string message;
    bool before_any_dispatch = true;
  };
  const Switches qa_off = {{&f::TQ6_QA_DISABLE, 1}};
  const std::vector<Case> cases = {
      {"write window", {}, [](Scene& s) { s.prior = 12; }, p + "cache_write_offset 12 + token_count 5 exceeds lane_capacity 16"},
      {"o_proj AWQ", qa_off, [&](Scene& s) { s.o_proj = with_awq(l.o_proj, kQHidden); },
       p + "o_proj '" + l.o_proj->name + "' carries AWQ inverse scales, which no o_proj route applies"},
      {"gate AWQ on QA", {}, [&](Scene& s) { s.gate_proj = with_awq(l.gate_proj, kHidden); },
       p + "gate_proj '" + l.gate_proj->name + "' carries AWQ inverse scales, which the quantised-activation gate/up route does not apply"},
      {"up AWQ on QA", {}, [&](Scene& s) { s.up_proj = with_awq(l.up_proj, kHidden); },
       p + "up_proj '" + l.up_proj->name + "' carries AWQ inverse scales, which the quantised-activation gate/up route does not apply"},
      {"down AWQ on QA", {}, [&](Scene& s) { s.down_proj = with_awq(l.down_proj, kFfn); },
       p + "down_proj '" + l.down_proj->name + "' carries AWQ inverse scales, which the quantised-activation down route does not apply"},
      {"up AWQ not gate's", qa_off, [&](Scene& s) { s.up_proj = with_awq(l.up_proj, kHidden); },
       p + "up_proj '" + l.up_proj->name + "' carries AWQ inverse scales, which differ from gate_proj's: its input is scaled with gate_proj's only"},
      {"k AWQ not q's", qa_off, [&](Scene& s) { s.k_proj = with_awq(l.k_proj, kHidden); },
       p + "k_proj '" + l.k_proj->name + "' carries AWQ inverse scales, which differ from q_proj's: its input is scaled with q_proj's only"},
      {"q AWQ on the QKV QA route", {}, [&](Scene& s) { s.q_proj = with_awq(l.q_proj, kHidden); },
       "BF16-prefix QKV AWQ scales are not wired for the TQ6 QA path"},
      {"o_proj halves", {}, [&](Scene& s) { s.o_proj = without_halves(l.o_proj); },
       "TQ6 QA o_proj" + halves + " (was the loader updated to mirror scales into scale_halves?)", false},
      {"gate halves", {}, [&](Scene& s) { s.gate_proj = without_halves(l.gate_proj); }, "TQ6 QA gate_proj" + halves, false},
      {"up halves", {}, [&](Scene& s) { s.up_proj = without_halves(l.up_proj); }, "TQ6 QA up_proj" + halves, false},
      {"down halves", {}, [&](Scene& s) { s.down_proj = without_halves(l.down_proj); }, "TQ6 QA down_proj" + halves, false},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<SwitchGuard<f::FlagSwitch>>> guards;
    for (auto [s, v] : c.switches) guards.push_back(std::make_unique<SwitchGuard<f::FlagSwitch>>(*s, v));
    Scene sc(5, 6, true);
    c.change(sc);
    const auto work = [&](Tq1sCommandBufferRecording& r) -> Result<void> {
      return sc.encode(r).transform([](const AudioAttentionRowMassPending&) {});
    };
    if (c.before_any_dispatch) {
      // The scratch is taken outside the observed call.
      auto rec = ok(Tq1sCommandBufferRecording::begin_on_runtime(the_runtime(), "t.cb", "t"));
      const Tq1sPrefillLayerScratch scratch = ok(Tq1sPrefillLayerScratch::allocate(rec.runtime(), sc.dims()));
      ok(std::move(rec).finish());
      expect_encodes_nothing(
          [&](Tq1sCommandBufferRecording& r) -> Result<void> {
            const Tq1sPrefillLayerInput input{nullptr, sc.x_b, 0, 0};
            return encode_virtual_rope_prefill_layer_into_recording(
                       0, r, sc.refs(), sc.dims(), scratch, sc.the_mask(), sc.query_cos_b, sc.query_sin_b,
                       sc.cache_cos_b, sc.cache_sin_b, input, sc.out, false, {}, false)
                .transform([](const AudioAttentionRowMassPending&) {});
          },
          c.message);
      continue;
    }
    // Dispatches of earlier stages stay in the recording, which is dropped without committing.
    auto rec = ok(Tq1sCommandBufferRecording::begin_on_runtime(the_runtime(), "t.cb", "t"));
    const Result<void> result = work(rec);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().what(), c.message) << c.what;
  }
  // A bf16 prefix longer than the pass: the QKV stage's error, unchanged.
  Scene sc(5, 6, true);
  const MetalBufferHandle prefix = filled(6 * kHidden, 0.0f);
  auto rec = ok(Tq1sCommandBufferRecording::begin_on_runtime(the_runtime(), "t.cb", "t"));
  const auto result = sc.encode(rec, {&prefix, 6});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().what(), std::string("BF16 QKV prefix rows 6 exceed batch rows 5"));
}

// The mask kinds reach their attention entry points: a range-mask plan of the causal ranges gives
// the dense causal mask's bytes, KV ranges over the same slots its values; the captures come back
// by kind with the request. A skipped store leaves the cache as it was and attention reads it.
TEST_F(LayerEncoderTest, MaskKindsCapturesAndSkippedStore) {
  SwitchGuard route(f::TQ6_QA_DISABLE, 1);
  Scene sc(5, 6, true);
  const auto run = [&](const Call& call) {
    AudioAttentionRowMassPending pending;
    record([&](Tq1sCommandBufferRecording& r) -> Result<void> {
      pending = ZOV_TRY(sc.encode(r, call));
      return {};
    });
    return std::pair{sc.out.with_bytes(0, sc.rows * kHidden * 4), std::move(pending)};
  };
  const AudioAttentionCaptureRequest request{7, 8, 9, 1, 4, 1};
  const auto [dense, dense_capture] = run({.capture = request});
  const auto* contiguous = std::get_if<AudioAttentionRowMassPending::Contiguous>(&dense_capture.kind);
  ASSERT_NE(contiguous, nullptr);
  EXPECT_EQ(contiguous->request, request);
  const std::vector<std::byte> stored = sc.cache_bytes();

  const MetalBufferHandle plan_mask = filled(sc.rows * sc.valid_len(), 5.0f);
  const std::pair<std::uint64_t, std::uint64_t> visible[] = {{0, sc.valid_len()}};
  Tq1sStrictMetalMask range_mask{Tq1sStrictMetalMask::RangeMask{
      ok(prepare_range_attention_mask_buffer(plan_mask, sc.prior, sc.prior + sc.rows, visible, sc.valid_len()))}};
  EXPECT_EQ(run({.mask = range_mask}).first, dense);

  const Tq1sKvRange whole{0, static_cast<std::uint32_t>(sc.valid_len()), 0};
  const Tq1sStrictMetalMask ranges{Tq1sStrictMetalMask::Ranges{ok(Tq1sKvRangeList::from({&whole, 1})), {1, 3}, {},
                                                               std::nullopt, static_cast<std::uint32_t>(sc.prior), 0}};
  const auto [by_ranges, no_capture] = run({.mask = ranges});
  EXPECT_TRUE(std::holds_alternative<AudioAttentionRowMassPending::None>(no_capture.kind));
  const auto as_f32 = [](const std::vector<std::byte>& bytes) {
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), bytes.size());
    return std::vector<double>(v.begin(), v.end());
  };
  EXPECT_LT(relative_error(as_f32(by_ranges), as_f32(dense)), 1e-5);
  const auto ranges_capture = run({.mask = ranges, .capture = request}).second;
  const auto* by_range = std::get_if<AudioAttentionRowMassPending::Ranges>(&ranges_capture.kind);
  ASSERT_NE(by_range, nullptr);
  EXPECT_EQ(by_range->request, request);
  EXPECT_EQ(by_range->total_audio_len, 3u);

  // The same pass again without its store: the cache is untouched, the output the same.
  for (const bool handoff : {false, true}) {
    SwitchGuard k_norm(f::FUSED_HANDOFF_K_NORM_ENABLED, handoff ? 1 : 0);
    SwitchGuard v_qa(f::FUSED_HANDOFF_V_QA_ENABLED, handoff ? 1 : 0);
    EXPECT_EQ(run({.skip_kv_store = true}).first, dense);
    EXPECT_EQ(sc.cache_bytes(), stored);
  }
}

// With a dump directory: the dumps hold what each stage read, also where a fused route left the
// named buffer unwritten (the QA route's input norm and SiLU-multiply); where the pass has no such
// rows (bf16 prefix input, bf16 output) the manifest says why and no data file is written.
TEST_F(LayerEncoderTest, DumpsShowWhatTheStagesConsumed) {
  IN_CHILD_PROCESS([] {
    features::set_fast_metal_flavours(false, false);
    const bw::TempDir dir;
    ::setenv("ZOV_DUMP_LAYER_INPUTS", dir.path().c_str(), 1);
    namespace fs = std::filesystem;
    const auto file_of = [&](const std::string& label, const std::string& ext) -> std::optional<fs::path> {
      for (const auto& e : fs::directory_iterator(dir.path())) {
        const std::string name = e.path().filename().string();
        if (name.rfind(label + "_l00_s", 0) == 0 && e.path().extension() == ext) return e.path();
      }
      return std::nullopt;
    };
    const auto slurp = [](const fs::path& p) {
      std::ifstream in(p, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto values = [&](const std::string& label) {
      const auto path = file_of(label, ".bin");
      CHILD_CHECK(path.has_value());
      const std::string bytes = slurp(*path);
      std::vector<float> v(bytes.size() / 4);
      std::memcpy(v.data(), bytes.data(), bytes.size());
      return std::vector<double>(v.begin(), v.end());
    };

    // QA route with the fused norm-and-quantise and the fused SiLU-quantise (scalar kernels: exact).
    {
      SwitchGuard scalar(f::TQ6_QA_FORCE_SCALAR_MATMUL, 1);
      SwitchGuard unpaired(f::TQ6_QA_DISABLE_PAIRED_MM2, 1);
      Scene sc(5, 6, true);
      record([&](Tq1sCommandBufferRecording& r) { return sc.encode(r).transform([](const auto&) {}); });
      ok(dump_inputs::flush_pending());
      const Reference want = reference_layer(sc, false, true);
      CHILD_CHECK(values("qkv_input_pre_norm") == std::vector<double>(sc.x.begin(), sc.x.end()));
      CHILD_CHECK(relative_error(values("qkv_input"), want.qkv_input) < 1e-5);
      CHILD_CHECK(relative_error(values("o_input"), want.attention) < 1e-5);
      CHILD_CHECK(relative_error(values("mlp_input"), want.mlp_input) < 1e-5);
      CHILD_CHECK(relative_error(values("down_input"), want.down_input) < 1e-5);
      for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
    }
    // bf16 prefix of every row and bf16 output: no f32 input rows and buffer 0 reused.
    {
      SwitchGuard route(f::TQ6_QA_DISABLE, 1);
      Scene sc(5, 6, true);
      const MetalBufferHandle prefix = sc.bf16_rows_buffer();
      record([&](Tq1sCommandBufferRecording& r) {
        return sc.encode(r, {&prefix, sc.rows, true}).transform([](const auto&) {});
      });
      ok(dump_inputs::flush_pending());
      CHILD_CHECK(!file_of("qkv_input_pre_norm", ".json").has_value());
      CHILD_CHECK(!file_of("qkv_input", ".bin").has_value());
      const std::string manifest = slurp(*file_of("qkv_input", ".json"));
      CHILD_CHECK(manifest.find(R"(,"rows":5,"cols":128,"not_produced":"buffer 0 holds the down projection output )"
                                R"(of a bf16-output layer"})") != std::string::npos);
      const Reference want = reference_layer(sc, false, false);
      CHILD_CHECK(relative_error(values("mlp_input"), want.mlp_input) < 1e-5);
      CHILD_CHECK(relative_error(values("down_input"), want.down_input) < 1e-5);
    }
  });
}

// The output and cache bytes of one layer call over `rows` rows.
std::vector<std::byte> layer_bytes(std::uint64_t rows, bool causal) {
  Scene sc(rows, 5, causal);
  record([&](Tq1sCommandBufferRecording& r) { return sc.encode(r).transform([](const auto&) {}); });
  std::vector<std::byte> all = sc.out.with_bytes(0, rows * kHidden * 4);
  const std::vector<std::byte> cache = sc.cache_bytes();
  all.insert(all.end(), cache.begin(), cache.end());
  return all;
}

TEST_F(LayerEncoderTest, IdenticalBytesForAnyWorkerCountAndRun) {
  for (const bool qa : {false, true})
    for (const std::uint64_t rows : {7, 1}) {
      SwitchGuard route(f::TQ6_QA_DISABLE, qa ? 0 : 1);
      std::vector<std::vector<std::byte>> runs;
      for (unsigned workers : {1u, 3u, 15u, 15u}) {
        kernel_test::WorkerCount count(workers);
        runs.push_back(layer_bytes(rows, rows > 1));
      }
      for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_EQ(runs[0], runs[i]) << "qa " << qa << " rows " << rows << " run " << i;
    }
}

// One row on the QA routes takes the residual into o_proj's and down_proj's dispatches and the
// post-attention norm into gate/up's quantiser; several rows take the residual add and the norm
// into the quantiser (7 rows of 4 blocks: most of a row's slices are empty). With the projection
// traces on (which read the normalised rows) the layer runs the separate residual, norm and
// quantiser kernels. Both give the same bytes.
TEST_F(LayerEncoderTest, FusedResidualAndNormKeepTheSeparateKernelsBytes) {
  for (const std::uint64_t rows : {1, 7}) {
    const std::vector<std::byte> fused = layer_bytes(rows, rows > 1);
    std::vector<std::byte> separate;
    {
      SwitchGuard trace(f::TEXT_PROJECTION_DISPATCH_TRACE, 1);
      SwitchGuard<f::CountSwitch> limit(f::TEXT_PROJECTION_DISPATCH_TRACE_LIMIT, 0);
      separate = layer_bytes(rows, rows > 1);
    }
    EXPECT_EQ(fused, separate) << rows << " rows";
  }
}

}  // namespace
}  // namespace vorel_metal::model::tq1s_metal::test
