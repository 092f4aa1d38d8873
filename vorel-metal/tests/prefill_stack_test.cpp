// The prefill stack through its driver over a four-layer build of the layer-sized tiny bundle.
//
// Reference: an f64 decoder written here: embedding rows and weights decoded from the GPU weights'
// own bytes (rotated domain, applied to block-rotated f64 activations), RMSNorms, Q/K/V, head norms,
// the query's rotary phase from f64 angles, softmax attention over the visible slots of the cache as
// the pass left it (K8 codes and V4 centroids times their fp16 scales, inverse-rotated), o_proj,
// residual, SiLU MLP, final norm and the full-vocabulary LM head. With quantised activations on, the
// reference quantises each projection input with the scalar transcription of the GPU quantiser.
// Also: the cache's bytes and lengths after each pass, the refusals, the refresh modes, the argmax
// routes and identical bytes for 1, 3 and 15 workers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/metal/src/capture.h"
#include "tools/bundle_writer/src/tiny_model.h"
#include "vorel-core/src/text/turboquant.h"
#include "vorel-metal/src/model/checkpoint.h"
#include "vorel-metal/src/model/tq1s_metal/dump_inputs.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/model/tq1s_metal/prefill.h"
#include "vorel-metal/src/model/tq1s_metal/scratch.h"
#include "vorel-metal/src/text/layer.h"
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
namespace text = vorel_metal::text;
using buffers::MetalBufferHandle;
using vorel_core::Result;

constexpr std::uint64_t kLayers = 4, kHidden = 128, kFfn = 256, kHeadDim = 64, kHeads = 2, kVocab = 151936;

// ---------------------------------------------------------------- the bundle

struct Bundle {
  std::unique_ptr<Checkpoint> checkpoint;
  std::unique_ptr<text::TextModel> model;
  double theta = 0;
  // Decoded once: the tied embedding / LM head in the rotated domain (f32 of the f64 products).
  std::vector<float> head;
};

// A weight's rows decoded from its GPU scale and code bytes, rotated domain, row-major.
std::vector<double> decode_tq6(const TurboQuantWeightTensor& w) {
  const std::size_t rows = w.shape[0], n = w.shape[1] / 32;
  const ref::Quantized q = ref::read_quantized(w.buffers.scales.contents(), w.buffers.qs.contents(), rows, n);
  std::vector<double> out(rows * n * 32);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t b = 0; b < n; ++b)
      for (std::size_t j = 0; j < 32; ++j) out[(r * n + b) * 32 + j] = ref::decode_value(q, n, r, b, j);
  return out;
}

const Bundle& bundle() {
  static const Bundle* b = [] {
    // The model lives for the whole run (never destroyed); its files are removed once it is loaded
    // (also in child processes, which leave without destructors).
    const bw::TempDir dir;
    auto* out = new Bundle;
    bw::TinyModelOptions options = bw::layer_sized_options(ZOV_SOURCE_DIR "/fixtures/tokenizer-qwen3/tokenizer.json");
    options.config["thinker_config"]["text_config"]["num_hidden_layers"] = kLayers;
    options.audio_tower = false;
    ok(bw::write_tiny_model_bundle(dir.path(), options));
    CheckpointLoadOptions load;
    load.skip_audio_tower = true;
    out->checkpoint = std::make_unique<Checkpoint>(ok(Checkpoint::load_dir_with_options(dir.path(), load)));
    out->model = std::make_unique<text::TextModel>(ok(out->checkpoint->build_text_model_strict_metal()));
    out->theta = out->checkpoint->config.thinker_config.text_config.rope_theta;
    const std::vector<double> head = decode_tq6(*out->model->turboquant_weight_lm_head);
    out->head.assign(head.begin(), head.end());
    return out;
  }();
  return *b;
}

const text::TextDecoder& decoder() { return bundle().model->decoder; }

// ---------------------------------------------------------------- f64 pieces

std::vector<float> host(const MetalBufferHandle& b, std::size_t n) { return ok(b.read_f32_vec(0, n)); }

using decoder_reference::relative_error;
using decoder_reference::rms_norm;

template <class W>
std::vector<double> project(const W& rows, std::size_t out_rows, const std::vector<double>& x, bool qa,
                            bool half_staged = false) {
  return decoder_reference::project_rows(rows, out_rows, x, qa, half_staged);
}
std::vector<double> phased(const std::vector<double>& x, std::uint64_t pos) {
  return decoder_reference::phased(x, pos, bundle().theta);
}
// Slot `slot` of a one-lane, one-KV-head cache tensor.
std::vector<double> cache_row(const Tq1sMetalKvCacheBuffers& c, bool key, std::uint64_t slot) {
  return decoder_reference::cache_row(c, key, slot * (kHeadDim / 32), kHeadDim);
}

struct LayerWeights {
  std::vector<double> q, k, v, o, gate, up, down;
  std::vector<float> in_norm, post_norm, q_norm, k_norm;
};
const std::vector<LayerWeights>& layer_weights() {
  static const std::vector<LayerWeights> w = [] {
    std::vector<LayerWeights> out;
    for (const text::TextDecoderLayer& l : decoder().layers)
      out.push_back({decode_tq6(*l.q_proj), decode_tq6(*l.k_proj), decode_tq6(*l.v_proj), decode_tq6(*l.o_proj),
                     decode_tq6(*l.gate_proj), decode_tq6(*l.up_proj), decode_tq6(*l.down_proj),
                     host(*l.input_layernorm, kHidden), host(*l.post_attention_layernorm, kHidden),
                     host(*l.q_norm, kHeadDim), host(*l.k_norm, kHeadDim)});
    return out;
  }();
  return w;
}

// ---------------------------------------------------------------- passes

// Rows of one pass: `audio` rows (bf16-exact values) first, then the embedding rows of `ids`.
struct PassInput {
  enum class Kind { Rows, Bf16, Bf16ViaF32, Hybrid } kind = Kind::Rows;
  std::vector<float> audio;  // audio_rows x kHidden
  std::vector<std::int32_t> ids;
  std::uint64_t audio_rows() const { return audio.size() / kHidden; }
  std::uint64_t rows() const { return audio_rows() + ids.size(); }
};

struct Pass {
  PassInput input;
  std::uint64_t start = 0;  // position of row 0, also the write offset (override) unless `append`
  bool append = false;      // no write-offset override: rows go after the cache's valid length
  std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> visible;  // a RangeMask, else none
  std::optional<std::uint64_t> first_row;  // logits of rows first_row .. when set
  bool skip_kv_store = false;
};

std::vector<float> audio_rows(std::uint32_t seed, std::uint64_t rows) {
  std::mt19937 rng(seed);
  std::vector<float> v = ref::random_values(rng, rows * kHidden);
  for (float& e : v) e = zov_numeric::round_to_bf16(e);
  return v;
}
MetalBufferHandle bf16_buffer(const std::vector<float>& v, std::uint64_t lead = 0) {
  std::vector<std::uint16_t> bits(lead * kHidden, 0x7fc0);  // NaN rows before the offset: never read
  for (float e : v) bits.push_back(zov_numeric::f32_to_bf16_bits(e));
  return buffer_of(bits);
}

// The key length a pass of this cache sees: the largest valid length or the pass's end.
std::uint64_t key_len_of(const text::StreamingKvCache& cache, const Pass& p) {
  const std::uint64_t valid = *std::max_element(cache.valid_lens.begin(), cache.valid_lens.end());
  return p.append ? valid + p.input.rows() : std::max(valid, p.start + p.input.rows());
}

Result<text::StrictMetalStackOutput> run_pass(text::StreamingKvCache& cache, const Pass& p,
                                              const vorel_config::SessionConfig& config = vorel_config::SessionConfig::defaults(),
                                              std::optional<std::span<const text::TextDecoderLayer>> given = {}) {
  const text::TextModel& m = *bundle().model;
  const std::span<const text::TextDecoderLayer> layers = given ? *given : std::span(decoder().layers);
  const std::uint64_t rows = p.input.rows(), key_len = key_len_of(cache, p);
  const std::uint64_t start = p.append ? cache.valid_lens[0] : p.start;
  const MetalBufferHandle prefix = bf16_buffer(p.input.audio, 2);
  const Tq1sTokenRows token_rows{m.turboquant_weight_embed_tokens.get(), p.input.ids};
  Tq1sPrefillStackInput input{Tq1sPrefillStackInput::Rows{token_rows}};
  using K = PassInput::Kind;
  if (p.input.kind == K::Bf16) input = {Tq1sPrefillStackInput::Bf16{prefix, 2 * kHidden}};
  if (p.input.kind == K::Bf16ViaF32) input = {Tq1sPrefillStackInput::Bf16ViaF32{prefix, 2 * kHidden}};
  if (p.input.kind == K::Hybrid)
    input = {Tq1sPrefillStackInput::Bf16PrefixRowsSuffix{prefix, 2 * kHidden, p.input.audio_rows(), token_rows}};
  std::optional<text::StrictMetalMaskPlan> mask;
  if (p.visible) {
    const MetalBufferHandle mb = ok(runtime::new_shared_f32_buffer_labeled(4 * std::max<std::uint64_t>(rows * key_len, 1), "test.mask"));
    Tq1sRangeAttentionMaskPlan plan = ZOV_TRY(prepare_range_attention_mask_buffer(mb, start, start + rows, *p.visible, key_len));
    mask = text::StrictMetalMaskPlan{{Tq1sStrictMetalMask::RangeMask{std::move(plan)}}, rows, key_len};
  }
  std::optional<text::StrictMetalFinalProjectionRequest> projection;
  if (p.first_row) {
    const MetalBufferHandle norm_out = ok(runtime::new_shared_f32_buffer_labeled(4 * kHidden * rows, "test.final_norm"));
    projection = text::StrictMetalFinalProjectionRequest{norm_out, *decoder().final_norm_weight,
                                                         m.turboquant_weight_lm_head.get(), *p.first_row,
                                                         decoder().final_norm_eps};
  }
  const std::optional<std::uint64_t> saved = cache.write_offset_override;
  if (!p.append) cache.write_offset_override = p.start;
  auto out = text::strict_metal_virtual_rope_prefill_stack_from_buffers_metal_only_impl(
      config, kFfn, layers, input, rows, kHidden, start, start + rows, mask, std::nullopt, cache, decoder().rotary,
      AudioAttentionCaptureRequest{0, 0, start, 0, 0, 0}, projection, p.skip_kv_store);
  cache.write_offset_override = saved;
  return out;
}

// The reference of a pass that has run: logits rows (when asked for), the last layer's hidden rows
// and every layer's f64 keys and values of the pass's rows.
struct RefPass {
  std::vector<std::vector<double>> logits;  // per logits row
  std::vector<double> hidden;               // rows x kHidden, before the final norm
  std::vector<std::vector<double>> keys, values;  // per layer, rows x kHeadDim
};

// `half_staged`: projections of layers over two or more rows, and a head over two or more rows, with
// half operands (the simdgroup-matrix QA kernels).
// `window[l]` (empty: 0 for every layer) is the first row layer l processes: the R5 schedules,
// where a layer over rows first .. reads the rows the previous layer of the window produced and the
// rows dropped on the way carry the output of the last full layer before the window.
RefPass reference(const text::StreamingKvCache& cache, const Pass& p, std::uint64_t start, std::uint64_t key_len,
                  bool qa, std::vector<std::uint64_t> window = {}, bool half_staged = false) {
  const std::uint64_t rows = p.input.rows();
  if (window.empty()) window.assign(kLayers, 0);
  const auto& W = layer_weights();
  const float eps = decoder().final_norm_eps;
  std::vector<double> x(p.input.audio.begin(), p.input.audio.end());
  for (const std::int32_t id : p.input.ids)
    for (std::size_t b = 0; b < kHidden / 32; ++b) {
      const std::vector<double> r = ref::rotate_f64(&bundle().head[std::size_t(id) * kHidden + 32 * b], true);
      x.insert(x.end(), r.begin(), r.end());
    }
  // A key is visible to the row at position pos when a range holds it below pos + 1; without
  // ranges every slot of the pass's key length, or, for one row, the slots up to its own.
  auto visible = [&](std::uint64_t pos, std::uint64_t k) {
    if (!p.visible) return rows == 1 ? k <= pos : true;
    for (const auto& [s, e] : *p.visible)
      if (s <= k && k < std::min(e, pos + 1)) return true;
    return false;
  };
  RefPass out;
  std::vector<double> lead;  // input of the first windowed layer
  std::uint64_t first = 0;   // first row held in x
  for (std::uint64_t l = 0; l < kLayers; ++l) {
    const LayerWeights& w = W[l];
    const float le = decoder().layers[l].input_layernorm_eps;
    if (window[l] > first) {  // into a window, or a narrower one
      if (first == 0) lead = x;
      x.erase(x.begin(), x.begin() + (window[l] - first) * kHidden);
    } else if (window[l] < first) {  // stitch the dropped rows back
      std::vector<double> full(lead.begin(), lead.begin() + first * kHidden);
      full.insert(full.end(), x.begin(), x.end());
      x = std::move(full);
    }
    first = window[l];
    const bool hs = half_staged && rows - first >= 2;  // the layer's projections on the matrix kernels
    const auto proj = [&](const std::vector<double>& wr, std::size_t out_rows, const std::vector<double>& in) {
      return project(wr, out_rows, in, qa, hs);
    };
    std::vector<std::vector<double>> ck, cv;
    for (std::uint64_t s = 0; s < key_len; ++s) {
      ck.push_back(phased(cache_row(*cache.metal_keys[l], true, s), s));
      cv.push_back(cache_row(*cache.metal_values[l], false, s));
    }
    std::vector<double> next;
    // Rows the layer does not process keep NaN keys and values.
    out.keys.emplace_back(first * kHeadDim, NAN);
    out.values.emplace_back(first * kHeadDim, NAN);
    for (std::uint64_t r = first; r < rows; ++r) {
      const std::uint64_t pos = start + r;
      const std::vector<double> xr(x.begin() + (r - first) * kHidden, x.begin() + (r - first + 1) * kHidden);
      const std::vector<double> xn = rms_norm(xr.data(), kHidden, w.in_norm, le);
      const std::vector<double> qp = proj(w.q, kHeads * kHeadDim, xn), kp = proj(w.k, kHeadDim, xn),
                                vp = proj(w.v, kHeadDim, xn);
      const std::vector<double> kn = rms_norm(kp.data(), kHeadDim, w.k_norm, le);
      out.keys.back().insert(out.keys.back().end(), kn.begin(), kn.end());
      out.values.back().insert(out.values.back().end(), vp.begin(), vp.end());
      std::vector<double> att;
      for (std::uint64_t h = 0; h < kHeads; ++h) {
        const std::vector<double> q = phased(rms_norm(qp.data() + h * kHeadDim, kHeadDim, w.q_norm, le), pos);
        std::vector<double> scores;
        std::vector<std::uint64_t> slots;
        double best = -INFINITY;
        for (std::uint64_t k = 0; k < key_len; ++k) {
          if (!visible(pos, k)) continue;
          double dot = 0;
          for (std::uint64_t t = 0; t < kHeadDim; ++t) dot += q[t] * ck[k][t];
          scores.push_back(dot / std::sqrt(double(kHeadDim)));
          slots.push_back(k);
          best = std::max(best, scores.back());
        }
        double sum = 0;
        for (double& s : scores) sum += (s = std::exp(s - best));
        std::vector<double> o(kHeadDim, 0.0);
        for (std::size_t i = 0; i < slots.size(); ++i)
          for (std::uint64_t t = 0; t < kHeadDim; ++t) o[t] += scores[i] / sum * cv[slots[i]][t];
        att.insert(att.end(), o.begin(), o.end());
      }
      const std::vector<double> o = proj(w.o, kHidden, att);
      std::vector<double> res(kHidden);
      for (std::uint64_t i = 0; i < kHidden; ++i) res[i] = xr[i] + o[i];
      const std::vector<double> mlp = rms_norm(res.data(), kHidden, w.post_norm, le);
      const std::vector<double> g = proj(w.gate, kFfn, mlp), u = proj(w.up, kFfn, mlp);
      std::vector<double> act(kFfn);
      for (std::uint64_t i = 0; i < kFfn; ++i) act[i] = g[i] / (1.0 + std::exp(-g[i])) * u[i];
      const std::vector<double> d = proj(w.down, kHidden, act);
      for (std::uint64_t i = 0; i < kHidden; ++i) next.push_back(res[i] + d[i]);
    }
    x = std::move(next);
  }
  out.hidden = x;  // rows first .. rows - 1
  if (p.first_row) {
    const std::vector<float> fw = host(*decoder().final_norm_weight, kHidden);
    const bool qa_head = qa && rows - *p.first_row >= 2;
    for (std::uint64_t r = *p.first_row; r < rows; ++r)
      out.logits.push_back(
          project(bundle().head, kVocab, rms_norm(x.data() + (r - first) * kHidden, kHidden, fw, eps), qa_head, qa_head && half_staged));
  }
  return out;
}

std::int32_t argmax_of(const std::vector<double>& v) {
  return static_cast<std::int32_t>(std::max_element(v.begin(), v.end()) - v.begin());
}
// The gap between the largest and the second largest value.
double margin_of(const std::vector<double>& v) {
  std::vector<double> s = v;
  std::partial_sort(s.begin(), s.begin() + 2, s.end(), std::greater<>());
  return s[0] - s[1];
}

text::StreamingKvCache new_cache() { return text::StreamingKvCache(kLayers); }

// Every byte of every layer's key and value buffers.
std::vector<std::byte> cache_bytes(const text::StreamingKvCache& c) {
  std::vector<std::byte> all;
  for (std::size_t l = 0; l < c.num_layers(); ++l)
    for (const auto* t : {&*c.metal_keys[l], &*c.metal_values[l]}) {
      const auto s = t->scales.with_bytes(t->scales_offset, t->scales_offset + t->scales_bytes);
      const auto q = t->qs.with_bytes(t->qs_offset, t->qs_offset + t->qs_bytes);
      all.insert(all.end(), s.begin(), s.end());
      all.insert(all.end(), q.begin(), q.end());
    }
  return all;
}

// Slot `slot` of layer l: its key and value bytes.
std::vector<std::byte> slot_bytes(const text::StreamingKvCache& c, std::size_t l, std::uint64_t slot) {
  std::vector<std::byte> out;
  const std::uint64_t blocks = kHeadDim / 32;
  for (const auto& [t, code] : {std::pair{&*c.metal_keys[l], 32u}, std::pair{&*c.metal_values[l], 16u}}) {
    const auto s = t->scales.with_bytes(t->scales_offset + 4 * blocks * slot, t->scales_offset + 4 * blocks * (slot + 1));
    const auto q = t->qs.with_bytes(t->qs_offset + code * blocks * slot, t->qs_offset + code * blocks * (slot + 1));
    out.insert(out.end(), s.begin(), s.end());
    out.insert(out.end(), q.begin(), q.end());
  }
  return out;
}

const text::MetalStrictLogitsOutput& logits_of(const Result<text::StrictMetalStackOutput>& r) {
  if (!r) vorel_core::panic("pass failed: " + r.error().what());
  return std::get<text::MetalStrictLogitsOutput>(*r);
}
const text::MetalStrictHiddenOutput& hidden_of(const Result<text::StrictMetalStackOutput>& r) {
  if (!r) vorel_core::panic("pass failed: " + r.error().what());
  return std::get<text::MetalStrictHiddenOutput>(*r);
}
std::vector<float> logits_values(const text::MetalStrictLogitsOutput& l) {
  return ok(l.logits.read_f32_vec(0, l.rows * l.row_len));
}

using Switches = std::vector<std::pair<f::FlagSwitch*, std::uint8_t>>;
struct Guards {
  std::vector<std::unique_ptr<SwitchGuard<f::FlagSwitch>>> flags;
  std::vector<std::unique_ptr<SwitchGuard<f::CountSwitch>>> counts;
  explicit Guards(const Switches& s = {}) {
    for (auto [sw, v] : s) flags.push_back(std::make_unique<SwitchGuard<f::FlagSwitch>>(*sw, v));
  }
  Guards& count(f::CountSwitch& s, std::uint64_t v) {
    counts.push_back(std::make_unique<SwitchGuard<f::CountSwitch>>(s, v));
    return *this;
  }
};

class PrefillStackTest : public DeterministicFlavourTest {
 protected:
  void SetUp() override {
    DeterministicFlavourTest::SetUp();
    (void)bundle();
  }
};

// A cache with `n` tokens prefilled at positions 0 .. n - 1 (no logits).
text::StreamingKvCache prefilled(std::uint64_t n, std::uint32_t seed = 3) {
  text::StreamingKvCache cache = new_cache();
  std::vector<std::int32_t> ids;
  for (std::uint64_t i = 0; i < n; ++i) ids.push_back(static_cast<std::int32_t>((seed * 7919 + i * 104729) % kVocab));
  Pass p;
  p.input.ids = ids;
  p.visible = {{{0, n}}};
  hidden_of(run_pass(cache, p));
  return cache;
}

// ---------------------------------------------------------------- against the f64 decoder

// Tolerances, relative to the largest |logit|: 1e-5 (f32 sums in other orders through four layers
// and the head), 1e-4 for the fast build (contractions, hardware exp and rsqrt). Where passes of two
// or more rows run the simdgroup-matrix QA kernels, the reference rounds both operands of those
// projections to half as the kernels stage them; without that rounding the references themselves
// part by 5-15% in the hidden rows. The argmax must agree wherever the reference's top two logits
// differ by more than the tolerance.
TEST_F(PrefillStackTest, LogitsAndArgmaxMatchTheF64Decoder) {
  struct Case {
    std::string what;
    Pass pass;
    std::uint64_t prefill;
    bool qa;
    bool fast = false;
    bool scalar_qa = false;  // the scalar QA matmul and unpaired gate/up: no half staging
  };
  const std::vector<std::int32_t> verify = {151644, 872, 198, 40};
  auto rows_pass = [](std::vector<std::int32_t> ids, std::uint64_t start, std::optional<std::uint64_t> first,
                      bool masked) {
    Pass p;
    p.input.ids = std::move(ids);
    p.start = start;
    p.first_row = first;
    if (masked) p.visible = {{{0, start + p.input.ids.size()}}};
    return p;
  };
  Pass hybrid;
  hybrid.input = {PassInput::Kind::Hybrid, audio_rows(11, 5), {151645, 13}};
  hybrid.start = 2;
  hybrid.first_row = 6;
  hybrid.visible = {{{0, 2}, {2, 9}}};
  Pass earlier = rows_pass({777}, 3, 0, false);  // one row at position 3 of an 8-slot cache
  std::vector<Case> cases = {
      {"one row, no mask, after 6 tokens", rows_pass({42}, 6, 0, false), 6, false},
      {"4-row verify, causal ranges, every row", rows_pass(verify, 6, 0, true), 6, false},
      {"one row at an earlier position over a longer cache", earlier, 8, false},
      {"bf16 audio rows then header tokens, last row", hybrid, 2, false},
      {"QA: one row", rows_pass({42}, 6, 0, false), 6, true},
      {"QA: 4-row verify", rows_pass(verify, 6, 0, true), 6, true},
      {"QA: bf16 audio rows then header tokens", hybrid, 2, true},
      {"QA: 4-row verify, scalar QA kernels", rows_pass(verify, 6, 0, true), 6, true, false, true},
      {"fast build: 4-row verify", rows_pass(verify, 6, 0, true), 6, false, true},
      {"fast build, QA: 4-row verify", rows_pass(verify, 6, 0, true), 6, true, true},
  };
  for (const Case& c : cases) {
    Guards g({{&f::TQ6_QA_DISABLE, c.qa ? std::uint8_t{0} : std::uint8_t{1}},
              {&f::TQ6_QA_FORCE_SCALAR_MATMUL, c.scalar_qa}, {&f::TQ6_QA_DISABLE_PAIRED_MM2, c.scalar_qa}});
    features::set_fast_metal_flavours(c.fast, c.fast);
    text::StreamingKvCache cache = prefilled(c.prefill);
    const std::vector<std::vector<std::byte>> before = [&] {
      std::vector<std::vector<std::byte>> s;
      for (std::uint64_t slot = 0; slot < c.prefill; ++slot) s.push_back(slot_bytes(cache, 1, slot));
      return s;
    }();
    const std::uint64_t key_len = key_len_of(cache, c.pass);
    const auto r = run_pass(cache, c.pass);
    const text::MetalStrictLogitsOutput& got = logits_of(r);
    const RefPass want = reference(cache, c.pass, c.pass.start, key_len, c.qa, {}, c.qa && !c.scalar_qa);
    features::set_fast_metal_flavours(false, false);
    const double tol = c.fast ? 1e-4 : 1e-5;
    ASSERT_EQ(got.rows, want.logits.size()) << c.what;
    EXPECT_EQ(got.row_len, kVocab);
    const std::vector<float> values = logits_values(got);
    for (std::size_t row = 0; row < got.rows; ++row) {
      const std::vector<double> g(values.begin() + row * kVocab, values.begin() + (row + 1) * kVocab);
      const double err = relative_error(g, want.logits[row]);
      EXPECT_LT(err, tol) << c.what << " row " << row;
      RecordProperty(fmt::format("{} row {}", c.what, row), fmt::format("{:.3g}", err));
      EXPECT_EQ(got.argmax[row], argmax_of(g)) << c.what;  // the kernel's argmax of its own logits
      double scale = 0;
      for (double v : want.logits[row]) scale = std::max(scale, std::abs(v));
      if (margin_of(want.logits[row]) > tol * scale) {
        EXPECT_EQ(got.argmax[row], argmax_of(want.logits[row])) << c.what;
      }
    }
    // K/V at the pass's slots, every layer: keys within K8's rounding, values within V4's.
    const std::uint64_t rows = c.pass.input.rows();
    for (std::uint64_t l = 0; l < kLayers; ++l) {
      std::vector<double> k, v;
      for (std::uint64_t r2 = 0; r2 < rows; ++r2) {
        const auto kr = cache_row(*cache.metal_keys[l], true, c.pass.start + r2);
        const auto vr = cache_row(*cache.metal_values[l], false, c.pass.start + r2);
        k.insert(k.end(), kr.begin(), kr.end());
        v.insert(v.end(), vr.begin(), vr.end());
      }
      EXPECT_LT(relative_error(k, want.keys[l]), 0.02 + tol) << c.what << " keys of layer " << l;
      EXPECT_LT(relative_error(v, want.values[l]), 0.25 + tol) << c.what << " values of layer " << l;
    }
    // Slots outside the pass keep their bytes.
    for (std::uint64_t slot = 0; slot < c.prefill; ++slot)
      if (slot < c.pass.start || slot >= c.pass.start + rows) {
        EXPECT_EQ(slot_bytes(cache, 1, slot), before[slot]) << c.what << " slot " << slot;
      }
  }
}

// The hidden passes against the reference's last-layer rows: bf16 rows read in place, widened
// first, and token rows; a two-row pass with its rows at an offset of the caller's buffer.
TEST_F(PrefillStackTest, HiddenOutputOfEveryInputKind) {
  Guards g({{&f::TQ6_QA_DISABLE, 1}});
  for (const PassInput::Kind kind : {PassInput::Kind::Bf16, PassInput::Kind::Bf16ViaF32, PassInput::Kind::Rows}) {
    text::StreamingKvCache cache = prefilled(3);
    Pass p;
    p.input.kind = kind;
    if (kind == PassInput::Kind::Rows) p.input.ids = {5, 151643};
    else p.input.audio = audio_rows(21, 2);
    p.start = 3;
    p.visible = {{{0, 5}}};
    const std::uint64_t key_len = key_len_of(cache, p);
    const auto r = run_pass(cache, p);
    const text::MetalStrictHiddenOutput& h = hidden_of(r);
    EXPECT_EQ(h.token_count, 2u);
    EXPECT_EQ(h.hidden_dim, kHidden);
    const std::vector<float> got = host(h.hidden, 2 * kHidden);
    const RefPass want = reference(cache, p, 3, key_len, false);
    EXPECT_LT(relative_error(std::vector<double>(got.begin(), got.end()), want.hidden), 1e-4) << int(kind);
    EXPECT_EQ(cache.valid_lens, std::vector<std::uint64_t>(kLayers, 5));
  }
}

// ---------------------------------------------------------------- cache lengths

TEST_F(PrefillStackTest, CommitRules) {
  Guards g({{&f::TQ6_QA_DISABLE, 1}});
  {  // Appended without an override: every valid length and seq_len follow the plans.
    text::StreamingKvCache cache = prefilled(4);
    cache.seq_len = 4;
    Pass p;
    p.input.ids = {9, 10};
    p.append = true;
    p.visible = {{{0, 6}}};
    hidden_of(run_pass(cache, p));
    EXPECT_EQ(cache.valid_lens, std::vector<std::uint64_t>(kLayers, 6));
    EXPECT_EQ(cache.seq_len, 6u);
  }
  {  // With an override the valid lengths rise to the pass's end and seq_len stays.
    text::StreamingKvCache cache = prefilled(4);
    cache.seq_len = 4;
    Pass p;
    p.input.ids = {9, 10, 11};
    p.start = 3;
    p.visible = {{{0, 6}}};
    hidden_of(run_pass(cache, p));
    EXPECT_EQ(cache.valid_lens, std::vector<std::uint64_t>(kLayers, 6));
    EXPECT_EQ(cache.seq_len, 4u);
  }
  {  // A token-row logits pass that skips the store leaves lengths and bytes alone.
    text::StreamingKvCache cache = prefilled(4);
    const std::vector<std::byte> bytes = cache_bytes(cache);
    Pass p;
    p.input.ids = {9};
    p.append = true;
    p.first_row = 0;
    p.skip_kv_store = true;
    logits_of(run_pass(cache, p));
    EXPECT_EQ(cache.valid_lens, std::vector<std::uint64_t>(kLayers, 4));
    EXPECT_EQ(cache_bytes(cache), bytes);
  }
  {  // A refused pass commits nothing.
    text::StreamingKvCache cache = prefilled(4);
    Pass p;
    p.input.ids = {9, static_cast<std::int32_t>(kVocab)};
    p.start = 4;
    p.visible = {{{0, 6}}};
    EXPECT_FALSE(run_pass(cache, p).has_value());
    EXPECT_EQ(cache.valid_lens, std::vector<std::uint64_t>(kLayers, 4));
  }
}

// ---------------------------------------------------------------- refusals

TEST_F(PrefillStackTest, RefusalsNameTheirCauseAndLeaveTheCache) {
  const text::TextModel& m = *bundle().model;
  struct Case {
    std::string what;
    std::function<Result<text::StrictMetalStackOutput>(text::StreamingKvCache&)> run;
    std::string message;
  };
  auto tokens = [](std::vector<std::int32_t> ids, std::uint64_t start, std::optional<std::uint64_t> first = {}) {
    Pass p;
    p.input.ids = std::move(ids);
    p.start = start;
    p.first_row = first;
    p.visible = {{{0, start + p.input.ids.size()}}};
    return p;
  };
  auto with_config = [&](auto set) {
    return [=](text::StreamingKvCache& c) {
      vorel_config::SessionConfig config = vorel_config::SessionConfig::defaults();
      set(config);
      return run_pass(c, tokens({1}, 4), config);
    };
  };
  auto with_layers = [&](auto change) {
    return [=](text::StreamingKvCache& c) {
      std::vector<text::TextDecoderLayer> layers = decoder().layers;
      change(layers);
      return run_pass(c, tokens({1}, 4), vorel_config::SessionConfig::defaults(), std::span<const text::TextDecoderLayer>(layers));
    };
  };
  auto pass = [&](Pass p) { return [=](text::StreamingKvCache& c) { return run_pass(c, p); }; };
  // Driver-level calls with a hand-made input or mask.
  using MaskPlan = std::optional<text::StrictMetalMaskPlan>;
  auto direct = [&](std::function<Tq1sPrefillStackInput()> input, std::uint64_t rows, MaskPlan mask, bool logits) {
    return [=, &m](text::StreamingKvCache& c) -> Result<text::StrictMetalStackOutput> {
      std::optional<text::StrictMetalFinalProjectionRequest> projection;
      if (logits)
        projection = text::StrictMetalFinalProjectionRequest{filled(kHidden * rows, 0), *decoder().final_norm_weight,
                                                             m.turboquant_weight_lm_head.get(), 0, 1e-6f};
      c.write_offset_override = 4;
      auto r = text::strict_metal_virtual_rope_prefill_stack_from_buffers_metal_only_impl(
          vorel_config::SessionConfig::defaults(), kFfn, decoder().layers, input(), rows, kHidden, 4, 4 + rows, mask,
          std::nullopt, c, decoder().rotary, {}, projection, false);
      c.write_offset_override.reset();
      return r;
    };
  };
  const MetalBufferHandle audio = bf16_buffer(audio_rows(1, 2));
  const std::vector<std::int32_t> two = {1, 2};
  auto bf16 = [=] { return Tq1sPrefillStackInput{Tq1sPrefillStackInput::Bf16{audio, 0}}; };
  auto hybrid = [=, &m](std::uint64_t prefix) {
    return [=, &m] {
      return Tq1sPrefillStackInput{Tq1sPrefillStackInput::Bf16PrefixRowsSuffix{
          audio, 0, prefix, Tq1sTokenRows{m.turboquant_weight_embed_tokens.get(), std::span(two)}}};
    };
  };
  const MaskPlan no_mask;
  auto ranges_mask = [](std::uint64_t q, std::uint64_t k, std::uint32_t stride, std::vector<Tq1sKvRange> kv,
                        Tq1sAudioRingHalf a) {
    Tq1sStrictMetalMask mask{Tq1sStrictMetalMask::Ranges{ok(Tq1sKvRangeList::from(kv)), a, {}, std::nullopt, 4, stride}};
    MaskPlan plan;
    plan.emplace(text::StrictMetalMaskPlan{std::move(mask), q, k});
    return plan;
  };
  auto dense_mask = [](std::uint64_t q, std::uint64_t k, std::uint64_t floats) {
    Tq1sStrictMetalMask mask{Tq1sStrictMetalMask::Buffer{filled(floats, 0)}};
    MaskPlan plan;
    plan.emplace(text::StrictMetalMaskPlan{std::move(mask), q, k});
    return plan;
  };
  Pass out_of_vocab = tokens({3, static_cast<std::int32_t>(kVocab), 4}, 4);
  Pass negative = tokens({-1}, 4, 0);
  Pass first_row_past = tokens({3, 4}, 4, 2);
  const std::vector<Case> cases = {
      {"no layers", with_layers([](auto& l) { l.clear(); }), "strict-Metal prefill stack: no layers"},
      {"no rows", direct(bf16, 0, no_mask, false), "strict-Metal prefill stack: token_count must be non-zero"},
      {"fused QKV", with_config([](auto& c) { c.fused_qkv_single_row = true; }),
       "strict-Metal prefill stack: fused QKV not supported for batch size 1"},
      {"post-attn fusion off", with_config([](auto& c) { c.disable_post_attention_fusion = true; }),
       "strict-Metal prefill stack: post-attn or MLP fusion disabled via config"},
      {"MLP fusion off", with_config([](auto& c) { c.disable_mlp_fusion = true; }),
       "strict-Metal prefill stack: post-attn or MLP fusion disabled via config"},
      {"missing weight", with_layers([](auto& l) { l[2].up_proj.reset(); }),
       "strict-Metal prefill stack: layer 2 missing TurboQuant weights"},
      {"head shape", with_layers([](auto& l) { l[3].num_kv_heads = 2; }),
       "strict-Metal prefill stack: layer 3 head shape mismatch"},
      {"missing norm", with_layers([](auto& l) { l[1].k_norm.reset(); }),
       "strict-Metal prefill stack: layer missing persistent norm weight buffer"},
      {"mask shape", direct(bf16, 2, dense_mask(2, 5, 12), false),
       "strict-Metal prefill mask shape [2, 5] does not match token_count=2 valid_len=6"},
      {"dense mask too short", direct(bf16, 2, dense_mask(2, 6, 11), false),
       "strict-Metal prefill mask buffer too small: need bytes [0..48), got len 44"},
      {"ranges query", direct(bf16, 2, ranges_mask(3, 6, 6, {{0, 6, 0}}, {0, 2}), false),
       "v4 strict-Metal prefill query_len 3 does not match token_count 2"},
      {"ranges stride", direct(bf16, 2, ranges_mask(2, 6, 7, {{0, 6, 0}}, {0, 2}), false),
       "v4 strict-Metal prefill key_len 6 does not match mask_stride 7"},
      {"ranges empty", direct(bf16, 2, ranges_mask(2, 6, 6, {}, {0, 2}), false),
       "v4 strict-Metal prefill requires at least one KV range"},
      {"ranges without audio", direct(bf16, 2, ranges_mask(2, 6, 6, {{0, 6, 0}}, {0, 0}), false),
       "v4 strict-Metal prefill with required provenance requires at least one non-empty audio ring half"},
      {"bf16 with logits", direct(bf16, 2, no_mask, true),
       "strict-Metal fused final projection currently requires token-row input"},
      {"hybrid without logits", direct(hybrid(1), 3, no_mask, false),
       "strict-Metal bf16-prefix/token-row prefill requires fused final projection"},
      {"hybrid count", direct(hybrid(2), 3, no_mask, true),
       "hybrid prefill token count 4 does not match prefill token_count 3"},
      {"bf16 input short", direct(bf16, 3, no_mask, false),
       "prefill stack bf16 hidden input buffer too small: need bytes [0..768), got len 512"},
      {"id count", direct([=, &m] { return Tq1sPrefillStackInput{Tq1sPrefillStackInput::Rows{{m.turboquant_weight_embed_tokens.get(), two}}}; },
                          3, no_mask, false),
       "row decode token count 2 does not match prefill token_count 3"},
      {"id outside the vocabulary", pass(out_of_vocab),
       "row decode token id 151936 at row 1 outside the vocabulary of 151936 rows"},
      {"negative id", pass(negative), "row decode token id -1 at row 0 outside the vocabulary of 151936 rows"},
      {"first row", pass(first_row_past), "strict-Metal stack final projection first_row 2 out of bounds for token_count 2"},
  };
  for (const Case& c : cases) {
    text::StreamingKvCache cache = prefilled(4);
    const std::uint64_t recordings = scratch::recording_counter();
    const auto r = c.run(cache);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().what(), c.message) << c.what;
    EXPECT_EQ(cache.valid_lens, std::vector<std::uint64_t>(kLayers, 4)) << c.what;
    EXPECT_EQ(scratch::recording_counter(), recordings) << c.what << ": a recording was begun";
  }

  // The per-layer timing switches refuse every pass but one row with the steps switch off.
  for (const auto& [layer, substep, steps, rows, refused] :
       std::vector<std::tuple<int, int, int, std::uint64_t, bool>>{
           {1, 0, 0, 1, false}, {1, 0, 0, 2, true}, {1, 0, 1, 1, true}, {0, 1, 0, 1, false}, {0, 1, 0, 3, true}}) {
    text::StreamingKvCache cache = prefilled(4);
    Guards g({{&f::TEXT_DECODER_LAYER_TIMING, std::uint8_t(layer)},
              {&f::TEXT_DECODER_SUBSTEP_TIMING, std::uint8_t(substep)},
              {&f::TEXT_DECODER_LAYER_TIMING_STEPS, std::uint8_t(steps)}});
    const auto r = run_pass(cache, tokens(std::vector<std::int32_t>(rows, 7), 4));
    EXPECT_EQ(!r.has_value(), refused) << layer << substep << steps << rows;
    if (refused) {
      EXPECT_EQ(r.error().what(), "audio attention capture is not supported by the per-layer timing prefill path");
    }
  }

  // A TQ6 head without fp16 scale halves on the quantised-activation route.
  TurboQuantWeightTensor head = *m.turboquant_weight_lm_head;
  head.buffers.scale_halves.reset();
  text::StreamingKvCache cache = prefilled(4);
  cache.write_offset_override = 4;
  const std::vector<std::int32_t> ids = {3, 4};
  const auto r = text::strict_metal_virtual_rope_prefill_stack_from_buffers_metal_only_impl(
      vorel_config::SessionConfig::defaults(), kFfn, decoder().layers,
      Tq1sPrefillStackInput{Tq1sPrefillStackInput::Rows{{m.turboquant_weight_embed_tokens.get(), ids}}}, 2, kHidden, 4,
      6, std::nullopt, std::nullopt, cache, decoder().rotary, {},
      text::StrictMetalFinalProjectionRequest{filled(2 * kHidden, 0), *decoder().final_norm_weight, &head, 0, 1e-6f},
      false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what(),
            "TQ6 QA lm_head: scale_halves missing — checkpoint loader did not populate fp16 scales for TQ6_1s weight");
  EXPECT_EQ(cache.valid_lens, std::vector<std::uint64_t>(kLayers, 4));
}

// ---------------------------------------------------------------- LM head routes

// One pass of each route: the fused one-row head gives the argmax of the plain one-row head; the
// bf16 truncation rounds every logit and argmaxes the rounded values; the argmax kernel of a row
// whose maximum is repeated takes the first.
TEST_F(PrefillStackTest, LmHeadRoutesAgree) {
  Guards qa_off({{&f::TQ6_QA_DISABLE, 1}});
  Pass one;
  one.input.ids = {4242};
  one.start = 5;
  one.first_row = 0;
  std::int32_t plain = 0;
  {
    text::StreamingKvCache cache = prefilled(5);
    plain = logits_of(run_pass(cache, one)).argmax[0];
  }
  {
    Guards fused({{&f::TQ6_FUSED_LM_HEAD_ARGMAX, 1}});
    text::StreamingKvCache cache = prefilled(5);
    EXPECT_EQ(logits_of(run_pass(cache, one)).argmax[0], plain);
  }
  {
    Guards trunc({{&f::BF16_TRUNCATE_LOGITS_ENABLED, 1}});
    text::StreamingKvCache cache = prefilled(5);
    const auto r = run_pass(cache, one);
    const std::vector<float> v = logits_values(logits_of(r));
    for (float x : v) ASSERT_EQ(x, zov_numeric::round_to_bf16(x));
    EXPECT_EQ(logits_of(r).argmax[0], std::max_element(v.begin(), v.end()) - v.begin());
  }
}

// ---------------------------------------------------------------- masks and buffers

// A range mask filled into its dense buffer and the same plan tested inline give the same bytes.
TEST_F(PrefillStackTest, RangeMaskInlineOrFilledGiveTheSameBytes) {
  Pass p;
  p.input.ids = {5, 6, 7};
  p.start = 4;
  p.first_row = 0;
  p.visible = {{{0, 2}, {3, 7}}};
  std::vector<float> first;
  for (const std::uint8_t inline_mask : {0, 1}) {
    Guards g({{&f::STRICT_METAL_INLINE_RANGE_MASK, inline_mask}});
    text::StreamingKvCache cache = prefilled(4);
    const std::vector<float> got = logits_values(logits_of(run_pass(cache, p)));
    if (first.empty()) first = got;
    EXPECT_EQ(std::memcmp(got.data(), first.data(), 4 * got.size()), 0) << int(inline_mask);
  }
}

// What the layers receive of a range mask: its plan when the sparse audio-KV route may serve it or
// the inline switch is on, else its dense buffer (filled once); a Ranges mask has no dense buffer.
TEST_F(PrefillStackTest, LayerMaskResolution) {
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> split = {{0, 10}, {10, 100}};
  const MetalBufferHandle mb = filled(100, 0);
  const Tq1sStrictMetalMask range{Tq1sStrictMetalMask::RangeMask{ok(prepare_range_attention_mask_buffer(mb, 99, 100, split, 100))}};
  struct Case {
    std::string what;
    std::uint64_t tail, stride;
    std::uint8_t exact, inline_mask;
    bool stays_plan;
  };
  const std::vector<Case> cases = {
      {"no sparse settings", f::ABSENT, 1, 0, 0, false},
      {"dense tail without an old stride", 20, 1, 0, 0, false},
      {"mergeable", 20, 4, 0, 0, true},
      {"exact plan", 20, 4, 1, 0, true},
      {"inline", f::ABSENT, 1, 0, 1, true},
  };
  for (const Case& c : cases) {
    Guards g({{&f::AUDIO_KV_SPARSE_EXACT_ENABLED, c.exact}, {&f::STRICT_METAL_INLINE_RANGE_MASK, c.inline_mask}});
    g.count(f::AUDIO_KV_SPARSE_DENSE_TAIL, c.tail).count(f::AUDIO_KV_SPARSE_OLD_STRIDE, c.stride);
    bool fill = false;
    const Tq1sStrictMetalMask got = resolve_layer_mask(range, 100, fill);
    EXPECT_EQ(std::holds_alternative<Tq1sStrictMetalMask::RangeMask>(got.kind), c.stays_plan) << c.what;
    EXPECT_EQ(fill, !c.stays_plan) << c.what;
    if (!c.stays_plan) {
      EXPECT_TRUE(std::get<Tq1sStrictMetalMask::Buffer>(got.kind).mask.same_buffer(mb)) << c.what;
    }
  }
  bool fill = true;
  EXPECT_TRUE(std::holds_alternative<Tq1sStrictMetalMask::None>(resolve_layer_mask(std::nullopt, 100, fill).kind));
  EXPECT_FALSE(fill);
  const Tq1sStrictMetalMask ranges{Tq1sStrictMetalMask::Ranges{}};
  EXPECT_TRUE(std::holds_alternative<Tq1sStrictMetalMask::Ranges>(resolve_layer_mask(ranges, 100, fill).kind));
  EXPECT_TRUE(strict_metal_mask_buffer(range)->same_buffer(mb));
  EXPECT_THROW(strict_metal_mask_buffer(ranges), vorel_core::Panic);
}

// Logits a caller holds stay as they were through its next passes.
TEST_F(PrefillStackTest, LogitsHeldByTheCallerStayIntact) {
  text::StreamingKvCache cache = prefilled(4);
  Pass p;
  p.input.ids = {8, 9};
  p.start = 4;
  p.first_row = 0;
  p.visible = {{{0, 6}}};
  const auto first = run_pass(cache, p);
  const std::vector<float> kept = logits_values(logits_of(first));
  for (int i = 0; i < 3; ++i) {
    Pass q = p;
    q.input.ids = {static_cast<std::int32_t>(100 + i), 7};
    logits_of(run_pass(cache, q));
  }
  EXPECT_EQ(logits_values(logits_of(first)), kept);
}

// ---------------------------------------------------------------- determinism

TEST_F(PrefillStackTest, DeterministicBytesForAnyWorkerCount) {
  Pass verify;
  verify.input.ids = {151644, 872, 198, 40, 41};
  verify.start = 4;
  verify.first_row = 0;
  verify.visible = {{{0, 9}}};
  Pass audio;
  audio.input = {PassInput::Kind::Bf16, audio_rows(5, 6), {}};
  audio.start = 9;
  audio.visible = {{{0, 15}}};
  std::optional<std::vector<std::byte>> first_cache;
  std::optional<std::vector<float>> first_logits, first_hidden;
  for (const unsigned workers : {1u, 3u, 15u, 3u}) {
    kernel_test::WorkerCount w(workers);
    text::StreamingKvCache cache = prefilled(4);
    const std::vector<float> logits = logits_values(logits_of(run_pass(cache, verify)));
    const auto h = run_pass(cache, audio);
    const std::vector<float> hidden = host(hidden_of(h).hidden, 6 * kHidden);
    const std::vector<std::byte> bytes = cache_bytes(cache);
    if (!first_cache) first_cache = bytes, first_logits = logits, first_hidden = hidden;
    EXPECT_EQ(bytes, *first_cache) << workers;
    EXPECT_EQ(std::memcmp(logits.data(), first_logits->data(), 4 * logits.size()), 0) << workers;
    EXPECT_EQ(std::memcmp(hidden.data(), first_hidden->data(), 4 * hidden.size()), 0) << workers;
  }
}

// A pass commits its first layer early and goes on in a second command buffer of the same queue;
// while a capture runs it stays one command buffer. Both give the same bytes.
class DiscardingCapture : public platform::metal::CaptureBackend {
 public:
  bool supports_destination(platform::metal::CaptureDestination) const override { return true; }
  bool start(const platform::metal::CaptureDescriptor&, platform::metal::Error*) override { return true; }
  void record(const platform::metal::CapturedCommandBuffer&) override {}
  void stop() override {}
};

TEST_F(PrefillStackTest, APassCommittedInPartsGivesTheOneBufferBytes) {
  Pass step;
  step.input.ids = {40};
  step.start = 4;
  step.first_row = 0;
  Pass verify;
  verify.input.ids = {151644, 872, 198, 40, 41};
  verify.start = 4;
  verify.first_row = 0;
  verify.visible = {{{0, 9}}};
  struct Count {
    std::atomic<int> buffers{0};
    static void observe(void* context, const platform::metal::ExecutionInterval& v) {
      if (v.kind == platform::metal::ExecutionInterval::Kind::kCommandBuffer)
        static_cast<Count*>(context)->buffers.fetch_add(1);
    }
  };
  auto& manager = platform::metal::CaptureManager::shared();
  manager.set_backend(std::make_shared<DiscardingCapture>());
  std::optional<std::vector<std::byte>> first_cache;
  std::optional<std::vector<float>> first_logits;
  for (const bool captured : {false, true}) {
    if (captured) {
      ASSERT_TRUE(manager.start_capture({}));
    }
    text::StreamingKvCache cache = prefilled(4);
    Count count;
    platform::metal::set_execution_observer(&Count::observe, &count);
    std::vector<float> logits = logits_values(logits_of(run_pass(cache, step)));
    const std::vector<float> verified = logits_values(logits_of(run_pass(cache, verify)));
    platform::metal::set_execution_observer(nullptr, nullptr);
    if (captured) manager.stop_capture();
    EXPECT_EQ(count.buffers.load(), captured ? 2 : 4);  // the first layer, the rest
    logits.insert(logits.end(), verified.begin(), verified.end());
    const std::vector<std::byte> bytes = cache_bytes(cache);
    if (!first_cache) first_cache = bytes, first_logits = logits;
    EXPECT_EQ(bytes, *first_cache);
    ASSERT_EQ(logits.size(), first_logits->size());
    EXPECT_EQ(std::memcmp(logits.data(), first_logits->data(), 4 * logits.size()), 0);
  }
  manager.set_backend(nullptr);
}


// ---------------------------------------------------------------- audio-KV refresh modes

// Prefix tokens at 0 and 1, then an audio pass at 2 .. 7: the slots every refresh pass rewrites.
text::StreamingKvCache audio_cache() {
  text::StreamingKvCache cache = prefilled(2);
  Pass p;
  p.input = {PassInput::Kind::Bf16, audio_rows(30, 6), {}};
  p.start = 2;
  p.visible = {{{0, 8}}};
  hidden_of(run_pass(cache, p));
  return cache;
}
Pass audio_refresh(std::uint32_t seed, bool header = false) {
  Pass p;
  p.input = {header ? PassInput::Kind::Hybrid : PassInput::Kind::Bf16, audio_rows(seed, 6), {}};
  if (header) p.input.ids = {151645, 198};
  p.start = 2;
  p.visible = {{{0, 2}, {2, header ? 10u : 8u}}};
  if (header) p.first_row = 7;
  return p;
}

struct Modes {
  std::uint64_t middle = f::ABSENT, leading = 1, trailing = 1, slope = 0, stride = 1;
  bool require = false;
};
Guards modes(const Modes& m) {
  Guards g({{&f::AUDIO_KV_REFRESH_REQUIRE, m.require ? std::uint8_t{1} : std::uint8_t{0}}, {&f::TQ6_QA_DISABLE, 1}});
  g.count(f::AUDIO_KV_REFRESH_MIDDLE_TOKENS, m.middle)
      .count(f::AUDIO_KV_REFRESH_DEEP_LEADING, m.leading)
      .count(f::AUDIO_KV_REFRESH_DEEP_TRAILING, m.trailing)
      .count(f::AUDIO_KV_REFRESH_SLOPE_STEP, m.slope)
      .count(f::AUDIO_KV_LAYER_STRIDE, m.stride);
  return g;
}

// Settings under which no mode applies give the plain pass's bytes: the modes off, R5 with no more
// audio rows than M, with L + T >= layers, on slots no earlier pass wrote, on token rows; the
// layer-stride cache on its first armed pass (nothing stored yet) and on token rows.
TEST_F(PrefillStackTest, RefreshModesThatDoNotApplyGiveThePlainBytes) {
  auto run = [](const Modes& m, bool fresh, bool tokens) {
    text::StreamingKvCache cache = fresh ? prefilled(2) : audio_cache();
    features::audio_kv_cache_reconfigure(0, 0, 0);  // the stride cache forgets earlier tests' passes
    Guards g = modes(m);
    Pass p = audio_refresh(31);
    if (tokens) p.input = {PassInput::Kind::Rows, {}, {11, 12, 13, 14, 15, 16}};
    const auto r = run_pass(cache, p);
    std::vector<float> out = host(hidden_of(r).hidden, 6 * kHidden);
    const std::vector<std::byte> bytes = cache_bytes(cache);
    return std::pair{out, bytes};
  };
  for (const bool fresh : {false, true})
    for (const bool tokens : {false, true}) {
      const auto plain = run({}, fresh, tokens);
      const std::vector<Modes> off = {{.middle = 0}, {.middle = 6}, {.middle = 2, .leading = 2, .trailing = 2},
                                      {.middle = 2, .leading = 0, .trailing = 3}, {.stride = 2}};
      for (const Modes& m : off) {
        const auto got = run(m, fresh, tokens);
        EXPECT_EQ(got.first, plain.first) << m.middle << " " << m.leading << " " << m.stride << " " << fresh << tokens;
        EXPECT_EQ(got.second, plain.second) << m.middle << " " << m.leading << " " << m.stride << " " << fresh << tokens;
      }
    }
  // R5 would apply but for slots never written: refused when required.
  text::StreamingKvCache cache = prefilled(2);
  Guards g = modes({.middle = 2, .require = true});
  const auto r = run_pass(cache, audio_refresh(31));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what(),
            "audio_kv_refresh_require: R5 did not fire for an audio-bearing prefill: input_kind=bf16_audio "
            "final_projection=false token_count=6 audio_rows=6 middle=Some(2) deep_leading=1 layers=4");
}

// R5 against the reference's schedule: the middle layers process the newest rows only and keep the
// earlier pass's keys and values of the others; the trailing layers see the stitched rows.
TEST_F(PrefillStackTest, R5ModesRecomputeTheNewestAudioRows) {
  struct Case {
    std::string what;
    Modes m;
    bool header;
    std::vector<std::uint64_t> window;  // first row per layer
  };
  const std::vector<Case> cases = {
      {"compact, M = 2", {.middle = 2}, false, {0, 4, 4, 0}},
      {"compact without trailing layers", {.middle = 2, .trailing = 0}, false, {0, 4, 4, 4}},
      {"compact, L = 0 counts as 1, with a header and logits", {.middle = 3, .leading = 0}, true, {0, 3, 3, 0}},
      {"slope of 1 row per layer", {.middle = 2, .slope = 1}, false, {0, 1, 2, 0}},
      {"slope steeper than A - M: compact's rows", {.middle = 2, .slope = 9}, false, {0, 4, 4, 0}},
      {"compact without trailing layers, logits of the last row", {.middle = 2, .trailing = 0}, true, {0, 4, 4, 4}},
  };
  for (const Case& c : cases) {
    text::StreamingKvCache cache = audio_cache();
    const text::StreamingKvCache old = audio_cache();
    Guards g = modes(c.m);
    const Pass p = audio_refresh(32, c.header);
    const std::uint64_t key_len = key_len_of(cache, p);
    const auto r = run_pass(cache, p);
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().what();
    const RefPass want = reference(cache, p, 2, key_len, false, c.window);
    if (c.header) {
      const std::vector<float> v = logits_values(logits_of(r));
      EXPECT_LT(relative_error(std::vector<double>(v.begin(), v.end()), want.logits[0]), 1e-5) << c.what;
    } else {
      const text::MetalStrictHiddenOutput& h = hidden_of(r);
      const std::uint64_t rows = 6 - c.window[kLayers - 1];
      EXPECT_EQ(h.token_count, rows) << c.what;
      const std::vector<float> got = host(h.hidden, rows * kHidden);
      EXPECT_LT(relative_error(std::vector<double>(got.begin(), got.end()), want.hidden), 1e-5) << c.what;
    }
    // Per layer: the rows it processed hold new keys; the rows it dropped keep the earlier bytes.
    for (std::uint64_t l = 0; l < kLayers; ++l)
      for (std::uint64_t row = 0; row < 6; ++row) {
        const bool kept = row < c.window[l];
        EXPECT_EQ(slot_bytes(cache, l, 2 + row) == slot_bytes(old, l, 2 + row), kept) << c.what << " layer " << l << " row " << row;
      }
  }
}

// Stride 2 over armed passes of one shape: the middle layers alternate between running and reusing
// their stored output by the parity of the pass counter; the first and last always run. A pass of
// another row count, or over slots no armed pass wrote, runs every layer.
TEST_F(PrefillStackTest, LayerStrideCacheAlternatesTheMiddleLayers) {
  text::StreamingKvCache cache = audio_cache();
  features::audio_kv_cache_reconfigure(0, 0, 0);
  Guards g = modes({.stride = 2});
  for (std::size_t l = 0; l < kLayers; ++l) ok(cache.ensure_metal_decode_capacity(l, 1, kHeadDim, 32));
  // Which layers stored the pass's keys: the first key code block of slot p.start is scribbled over
  // before the pass (a layer that reuses its output leaves it; one that runs rewrites it).
  auto ran = [&](const Pass& p) {
    const std::vector<std::byte> mark(32, std::byte{0x5a});
    for (std::uint64_t l = 0; l < kLayers; ++l) {
      const Tq1sMetalKvCacheBuffers& k = *cache.metal_keys[l];
      ok(k.qs.write_bytes(k.qs_offset + 32 * (kHeadDim / 32) * p.start, mark));
    }
    hidden_of(run_pass(cache, p));
    std::vector<bool> out;
    for (std::uint64_t l = 0; l < kLayers; ++l) {
      const Tq1sMetalKvCacheBuffers& k = *cache.metal_keys[l];
      const std::uint64_t at = k.qs_offset + 32 * (kHeadDim / 32) * p.start;
      out.push_back(k.qs.with_bytes(at, at + 32) != mark);
    }
    return out;
  };
  for (std::uint32_t pass = 0; pass < 4; ++pass) {
    const std::uint64_t g_next = features::audio_kv_layer_bookkeeping().pulse_counter + 1;
    const std::vector<bool> got = ran(audio_refresh(40 + pass));
    for (std::uint64_t l = 0; l < kLayers; ++l) {
      const bool runs = pass == 0 || l == 0 || l + 1 == kLayers || g_next % 2 == l % 2;
      EXPECT_EQ(got[l], runs) << "pass " << pass << " layer " << l;
    }
  }
  Pass shorter = audio_refresh(50);
  shorter.input.audio.resize(5 * kHidden);
  shorter.visible = {{{0, 7}}};
  EXPECT_EQ(ran(shorter), std::vector<bool>(kLayers, true));
  Pass again = audio_refresh(51);
  again.input.audio.resize(5 * kHidden);
  again.visible = {{{0, 7}}};
  const std::uint64_t g_next = features::audio_kv_layer_bookkeeping().pulse_counter + 1;
  const std::vector<bool> got = ran(again);
  for (std::uint64_t l = 0; l < kLayers; ++l)
    EXPECT_EQ(got[l], l == 0 || l + 1 == kLayers || g_next % 2 == l % 2) << "layer " << l;
  // Same shape, later slots that no pass wrote: every layer runs.
  Pass later = audio_refresh(52);
  later.input.audio.resize(5 * kHidden);
  later.start = 20;
  later.visible = {{{0, 25}}};
  EXPECT_EQ(ran(later), std::vector<bool>(kLayers, true));
}

// Two threads (a session and its speculation worker) run passes at once, each on its own cache: each
// keeps its own scratch and layer-stride cache and gets the bytes a lone thread gets.
TEST_F(PrefillStackTest, ConcurrentPassesGiveTheLoneThreadsBytes) {
  struct Run {
    std::vector<float> values;
    std::vector<std::byte> cache;
    std::string error;
  };
  auto sequence = [](std::uint32_t seed) {
    Run out;
    try {
      text::StreamingKvCache cache = audio_cache();
      for (std::uint32_t i = 0; i < 3; ++i) {
        const std::vector<float> h = host(hidden_of(run_pass(cache, audio_refresh(seed + i))).hidden, 6 * kHidden);
        out.values.insert(out.values.end(), h.begin(), h.end());
      }
      Pass p;
      p.input.ids = {static_cast<std::int32_t>(seed), 7};
      p.start = 8;
      p.first_row = 0;
      p.visible = {{{0, 10}}};
      const std::vector<float> l = logits_values(logits_of(run_pass(cache, p)));
      out.values.insert(out.values.end(), l.begin(), l.end());
      out.cache = cache_bytes(cache);
    } catch (const std::exception& e) {
      out.error = e.what();
    }
    return out;
  };
  Guards g = modes({.stride = 2});
  auto on_thread = [&](std::uint32_t seed) {
    Run r;
    std::thread t([&] { r = sequence(seed); });
    t.join();
    return r;
  };
  const Run a = on_thread(60), b = on_thread(70);
  ASSERT_EQ(a.error, "");
  ASSERT_EQ(b.error, "");
  Run ca, cb;
  std::thread ta([&] { ca = sequence(60); }), tb([&] { cb = sequence(70); });
  ta.join();
  tb.join();
  ASSERT_EQ(ca.error, "");
  ASSERT_EQ(cb.error, "");
  EXPECT_EQ(std::memcmp(ca.values.data(), a.values.data(), 4 * a.values.size()), 0);
  EXPECT_EQ(std::memcmp(cb.values.data(), b.values.data(), 4 * b.values.size()), 0);
  EXPECT_EQ(ca.cache, a.cache);
  EXPECT_EQ(cb.cache, b.cache);
}

// ---------------------------------------------------------------- diagnostics

TEST_F(PrefillStackTest, LedgerLineDescribesThePass) {
  auto sink = std::make_shared<LineSink>();
  vorel_core::log::add_sink(sink);
  {
    text::StreamingKvCache cache = audio_cache();
    Guards g = modes({.middle = 2});
    g.flags.push_back(std::make_unique<SwitchGuard<f::FlagSwitch>>(f::DEBUG_PREFILL_LEDGER, 1));
    g.count(f::CURRENT_CAPTURE_PULSE, 7);
    logits_of(run_pass(cache, audio_refresh(33, true)));
  }
  vorel_core::log::remove_sink(sink);
  EXPECT_TRUE(sink->contains(
      "[prefill-ledger rows] pulse=7 input_kind=bf16_prefix_rows_suffix layers=4 token_count=8 audio_rows=6 "
      "suffix_rows=2 static_or_text_rows=2 hidden_dim=128 q_hidden=128 kv_hidden=64 intermediate_dim=256 "
      "valid_len=10 input_token_offset=0 cache_write_offset=2 final_projection=true final_projection_rows=1 "
      "r5_active=true r5_skip_rows=4 r5_middle_tokens=Some(2) r5_deep_leading=1 r5_deep_trailing=1"))
      << fmt::format("{}", fmt::join(sink->lines(), "\n"));
}

// Layer-input dumps that cannot be written are logged; the pass, whose keys and values are already
// in the cache, succeeds and commits.
TEST_F(PrefillStackTest, FailedDumpFlushIsLoggedNotFailed) {
  IN_CHILD_PROCESS([] {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / fmt::format("zov-dumps-{}", ::getpid());
    ::setenv("ZOV_DUMP_LAYER_INPUTS", dir.c_str(), 1);
    CHILD_CHECK(dump_inputs::dump_dir().has_value());
    // The directory becomes a file: no dump can be written into it.
    std::filesystem::remove_all(dir);
    std::FILE* blocker = std::fopen(dir.c_str(), "w");
    CHILD_CHECK(blocker != nullptr);
    std::fclose(blocker);
    auto sink = std::make_shared<LineSink>();
    vorel_core::log::add_sink(sink);
    text::StreamingKvCache cache = prefilled(3);
    CHILD_CHECK(cache.valid_lens == std::vector<std::uint64_t>(kLayers, 3));
    CHILD_CHECK(sink->contains("prefill stack: layer-input dumps not written"));
    vorel_core::log::remove_sink(sink);
    std::filesystem::remove(dir);
  });
}

}  // namespace
}  // namespace vorel_metal::model::tq1s_metal::test
