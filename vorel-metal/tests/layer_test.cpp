// Decoder-layer pieces: the per-pass scratch (sizes and the overflow messages of its checks) and the
// in-place AWQ scaling against f64 products, with its refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "vorel-metal/src/model/tq1s_metal/layer.h"
#include "vorel-metal/tests/gpu_support.h"
#include "vorel-metal/tests/tq_reference.h"

namespace vorel_metal::model::tq1s_metal::test {
namespace {

using vorel_core::Result;
// Two factors of kBig multiply to 2^80 and overflow 64 bits at once. kBig times 2^23 is 2^63,
// which still fits, but four bytes per element make it 2^65, so the one constant reaches both the
// element-count and the byte-count checks.
constexpr std::uint64_t kBig = std::uint64_t{1} << 40;

class LayerTest : public DeterministicFlavourTest {};

TEST_F(LayerTest, ScratchHoldsEachBufferAndRefusesOverflowingShapes) {
  // hidden_dim, q_hidden, kv_hidden and intermediate_dim are four different sizes, so a buffer
  // sized by a smaller wrong one falls short below.
  const Tq1sPrefillLayerDims dims{.rows = 3, .input_token_offset = 0, .hidden_dim = 128, .q_hidden = 256,
                                  .kv_hidden = 64, .intermediate_dim = 320, .head_dim = 64, .num_heads = 4,
                                  .num_kv_heads = 1};
  auto rec = ok(recording::Tq1sCommandBufferRecording::begin_on_runtime(the_runtime(), "t.cb", "t"));
  const Tq1sPrefillLayerScratch s = ok(Tq1sPrefillLayerScratch::allocate(the_runtime(), dims));
  const std::pair<const buffers::MetalBufferHandle*, std::uint64_t> sizes[] = {
      {&s.qkv_pre_norm_hidden, 3 * 128},       {&s.qkv_rotated_hidden, 3 * 128},
      {&s.qkv_q_proj, 3 * 256},                {&s.qkv_k_proj, 3 * 64},
      {&s.qkv_q_out, 3 * 256},                 {&s.qkv_k_out, 3 * 64},
      {&s.qkv_v_out, 3 * 64},                  {&s.prefill_stack_q_rot, 3 * 256},
      {&s.post_attention_residual_sum, 3 * 128}, {&s.post_attention_normed, 3 * 128},
      {&s.post_attention_gate_out, 3 * 320},   {&s.post_attention_up_out, 3 * 320},
      {&s.post_attention_activated, 3 * 320},  {&s.o_proj_rotated_hidden, 3 * 256},
      {&s.post_attention_rotated_hidden, 3 * 128}, {&s.post_attention_rotated_activated, 3 * 320}};
  // Counts are f32 elements, hence the factor 4: qkv_q_proj needs 3 * 256 * 4 = 3072 bytes. It is
  // a lower bound, so a larger allocation passes too.
  for (const auto& [b, count] : sizes) EXPECT_GE(b->length(), count * 4);
  std::uint32_t len = 0;
  ASSERT_GE(s.unary_params.length(), sizeof(len));
  std::memcpy(&len, s.unary_params.contents(), sizeof(len));
  EXPECT_EQ(len, 3u * 320u);

  struct Case {
    Tq1sPrefillLayerDims dims;
    std::string message;
  };
  // Changes a copy, so every case starts from the valid dims and its assignments are the whole
  // difference.
  auto with = [&](auto change) {
    Tq1sPrefillLayerDims d = dims;
    change(d);
    return d;
  };
  // allocate reports the first check that fails, so a case for a later buffer sets the earlier
  // dimensions to 0: their products become 0 and pass. In the third case hidden_dim 0 clears the
  // hidden checks and 2^40 * 2^40 then overflows at q_proj.
  const std::vector<Case> cases = {
      {with([](auto& d) { d.rows = kBig, d.hidden_dim = kBig; }),
       "strict-Metal virtual-rope prefill hidden element count overflow"},
      {with([](auto& d) { d.rows = kBig, d.hidden_dim = 1 << 23; }),
       "strict-Metal virtual-rope prefill pre-norm hidden byte count overflow"},
      {with([](auto& d) { d.rows = kBig, d.hidden_dim = 0, d.q_hidden = kBig; }),
       "strict-Metal virtual-rope prefill q_proj overflow"},
      {with([](auto& d) { d.rows = kBig, d.hidden_dim = 0, d.q_hidden = 1 << 23; }),
       "strict-Metal virtual-rope prefill q_proj byte count overflow"},
      {with([](auto& d) { d.rows = kBig, d.hidden_dim = 0, d.q_hidden = 0, d.kv_hidden = kBig; }),
       "strict-Metal virtual-rope prefill k_proj overflow"},
      {with([](auto& d) { d.rows = kBig, d.hidden_dim = 0, d.q_hidden = 0, d.kv_hidden = 0, d.intermediate_dim = kBig; }),
       "strict-Metal virtual-rope prefill gate_out overflow"},
  };
  for (const Case& c : cases) {
    const auto r = Tq1sPrefillLayerScratch::allocate(the_runtime(), c.dims);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().what(), c.message);
  }
  ok(std::move(rec).finish());
}

TEST_F(LayerTest, RefsValidationMessages) {
  using Format = vorel_core::text::turboquant::TurboQuantWeightFormat;
  const std::uint64_t H = 128, Q = 128, KV = 64, F = 256, D = 64;
  // Each tensor is backed by one-element buffers, and the valid layer still passes, so shape and
  // format are what these cases exercise. rows is the output width and cols the input width, which
  // makes the down projection weight(H, F).
  auto weight = [](std::uint64_t rows, std::uint64_t cols, Format format = Format::Tq4_1s) {
    return TurboQuantWeightTensor{"w", {rows, cols}, "BF16",
                                  buffers::Tq1sMetalTensorBuffers(filled(1, 0), filled(1, 0)), std::nullopt, format};
  };
  struct Layer {
    TurboQuantWeightTensor q, k, v, o, gate, up, down;
    buffers::MetalBufferHandle in_norm = filled(128, 1), q_norm = filled(64, 1), k_norm = filled(64, 1),
                               post_norm = filled(128, 1);
    // One lane of 16 positions and 64 dimensions takes 1024 bytes as K8, one byte per value, and
    // 512 in the four-bit value cache. Two lanes need 2048 and 1024, the numbers in the refusals
    // below.
    Tq1sMetalKvCacheBuffers keys = ok(Tq1sMetalKvCacheBuffers::allocate_k8(1, 64, 1, 16, "t.k"));
    Tq1sMetalKvCacheBuffers values = ok(Tq1sMetalKvCacheBuffers::allocate(1, 64, 1, 16, "t.v"));
    // With dims.rows = 4 the write covers positions 12 to 15 of a lane of 16.
    std::uint64_t write_offset = 12;
    runtime::Tq1sDecodeLaneLayout lane{0, 1, 16, 16};
    Tq1sPrefillLayerRefs refs() const {
      return {q, k, v, o, gate, up, down, in_norm, q_norm, k_norm, post_norm, keys, values, write_offset, lane,
              1e-6f, 1e-6f, 1e-6f, 1e-6f};
    }
  };
  auto good = [&] {
    return Layer{weight(Q, H), weight(KV, H), weight(KV, H), weight(H, Q), weight(F, H), weight(F, H), weight(H, F)};
  };
  const Tq1sPrefillLayerDims dims{4, 0, H, Q, KV, F, D, 2, 1};
  ok(validate_prefill_layer_refs(good().refs(), dims));
  const std::string p = "strict-Metal virtual-rope prefill ";
  struct Case {
    std::function<void(Layer&, Tq1sPrefillLayerDims&)> change;
    std::string message;
  };
  // A case that targets a late check has to keep the earlier ones satisfied. The head_dim 48 case
  // therefore resizes both norms to 48, and the value-cache case raises keys.qs_bytes to 4096 so
  // that the key check, which needs 2048 for two lanes, passes. For the byte overflow, one lane
  // holds 16 * 64 / 32 = 32 blocks: 2^58 lanes make 2^63 blocks, which fits in 64 bits, but 32 key
  // bytes per block do not.
  const std::vector<Case> cases = {
      {[&](Layer& l, auto&) { l.v = weight(KV, 96); }, p + "QKV input dims must match hidden_dim 128"},
      {[&](Layer& l, auto&) { l.q = weight(96, H); }, p + "q hidden 96 does not match expected 128"},
      {[&](Layer& l, auto&) { l.k = weight(32, H); }, p + "kv hidden mismatch (got k=32 v=64 expected 64)"},
      {[&](Layer& l, auto&) { l.o = weight(H, 96); }, p + "o_proj shape [128, 96] incompatible with hidden_dim 128 and q_hidden 128"},
      {[&](Layer& l, auto&) { l.up = weight(F, 96); }, p + "gate/up shapes must match hidden_dim 128 (got [256, 128] and [256, 96])"},
      {[&](Layer& l, auto&) { l.up = weight(F, H, Format::Tq6_1s); }, p + "gate/up formats must match, got Tq4_1s and Tq6_1s"},
      {[&](Layer&, auto& d) { d.intermediate_dim = 320; }, p + "intermediate_dim mismatch (got 256 expected 320)"},
      {[&](Layer& l, auto&) { l.down = weight(H, 320); }, p + "down_proj shape [128, 320] incompatible with hidden_dim 128 and intermediate_dim 256"},
      {[&](Layer& l, auto&) { l.post_norm = filled(129, 1); }, p + "norm weights must match hidden_dim 128"},
      {[&](Layer& l, auto&) { l.k_norm = filled(32, 1); }, p + "q/k norm weights must match head_dim 64"},
      {[&](Layer& l, auto& d) { d.head_dim = 48, l.q_norm = filled(48, 1), l.k_norm = filled(48, 1); },
       p + "head_dim 48 must be non-zero multiple of 32"},
      {[&](Layer& l, auto&) { l.lane.lane_count = kBig, l.lane.lane_capacity = kBig; }, p + "KV cache block count overflow"},
      {[&](Layer& l, auto&) { l.lane.lane_count = std::uint64_t{1} << 58; }, p + "key qs byte overflow"},
      {[&](Layer& l, auto&) { l.lane.lane_count = 2; }, p + "key cache qs slice too small: need 2048 (K8 format), got 1024"},
      {[&](Layer& l, auto&) { l.keys.qs_bytes = 4096; l.lane.lane_count = 2; }, p + "value cache qs slice too small: need 1024 (TQ4 format), got 512"},
      {[&](Layer& l, auto&) { l.values.scales_bytes = 64; }, p + "KV scales slice too small: need 128 bytes, key=128 value=64"},
      {[&](Layer& l, auto&) { l.write_offset = 13; }, p + "cache_write_offset 13 + token_count 4 exceeds lane_capacity 16"},
  };
  for (const Case& c : cases) {
    Layer l = good();
    Tq1sPrefillLayerDims d = dims;
    c.change(l, d);
    const auto r = validate_prefill_layer_refs(l.refs(), d);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().what(), c.message);
  }
  // The write window may end exactly at the lane's capacity.
  Layer l = good();
  l.write_offset = 12;
  ok(validate_prefill_layer_refs(l.refs(), dims));
}

TEST_F(LayerTest, AwqScaleMultipliesEachColumnByItsScale) {
  std::mt19937 rng(4);
  for (std::size_t cols : {1, 96, 300}) {
    const std::size_t rows = 5;
    const std::vector<float> x = tq_reference::random_values(rng, rows * cols), s = tq_reference::random_values(rng, cols);
    // x stays on the host as the reference input, because the encoded pass overwrites xb with the
    // products.
    const auto xb = buffer_of(x), sb = buffer_of(s);
    record([&](auto& r) { return encode_awq_scale_inplace(r, xb, sb, rows, cols); });
    const std::vector<float> got = ok(xb.read_f32_vec(0, rows * cols));
    // The product of two f32 values has at most 48 significant bits and is exact in f64, so the
    // cast rounds once and exact equality can be demanded. i % cols picks the column's scale: with
    // 96 columns, element 100 uses s[4].
    for (std::size_t i = 0; i < rows * cols; ++i)
      ASSERT_EQ(got[i], static_cast<float>(double(x[i]) * double(s[i % cols]))) << cols << " " << i;
  }
  // Four floats are 16 bytes. kBig * kBig overflows before a byte range can be formed, while 2 * 4
  // elements need 32 bytes and fail the activation check.
  const auto small = filled(4, 1.0f);
  expect_encodes_nothing([&](auto& r) { return encode_awq_scale_inplace(r, small, small, kBig, kBig); },
                         "AWQ scale activation len overflow");
  expect_encodes_nothing([&](auto& r) { return encode_awq_scale_inplace(r, small, small, 2, 4); },
                         "AWQ activation buffer too small: need bytes [0..32), got len 16");
  // Eight floats satisfy the activation check for 1 * 8 elements, so the refusal comes from the
  // scales, one f32 per column.
  const auto eight = filled(8, 1.0f);
  expect_encodes_nothing([&](auto& r) { return encode_awq_scale_inplace(r, eight, small, 1, 8); },
                         "AWQ inverse scales buffer too small: need bytes [0..32), got len 16");
}

}  // namespace
}  // namespace vorel_metal::model::tq1s_metal::test
