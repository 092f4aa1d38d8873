// Decoder-layer pieces: the per-pass scratch (sizes and the overflow messages of its checks) and the
// in-place AWQ scaling against f64 products, with its refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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
constexpr std::uint64_t kBig = std::uint64_t{1} << 40;

class LayerTest : public DeterministicFlavourTest {};

TEST_F(LayerTest, ScratchHoldsEachBufferAndRefusesOverflowingShapes) {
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
  for (const auto& [b, count] : sizes) EXPECT_GE(b->length(), count * 4);
  std::uint32_t len = 0;
  ASSERT_GE(s.unary_params.length(), sizeof(len));
  std::memcpy(&len, s.unary_params.contents(), sizeof(len));
  EXPECT_EQ(len, 3u * 320u);

  struct Case {
    Tq1sPrefillLayerDims dims;
    std::string message;
  };
  auto with = [&](auto change) {
    Tq1sPrefillLayerDims d = dims;
    change(d);
    return d;
  };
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

TEST_F(LayerTest, AwqScaleMultipliesEachColumnByItsScale) {
  std::mt19937 rng(4);
  for (std::size_t cols : {1, 96, 300}) {
    const std::size_t rows = 5;
    const std::vector<float> x = tq_reference::random_values(rng, rows * cols), s = tq_reference::random_values(rng, cols);
    const auto xb = buffer_of(x), sb = buffer_of(s);
    record([&](auto& r) { return encode_awq_scale_inplace(r, xb, sb, rows, cols); });
    const std::vector<float> got = ok(xb.read_f32_vec(0, rows * cols));
    for (std::size_t i = 0; i < rows * cols; ++i)
      ASSERT_EQ(got[i], static_cast<float>(double(x[i]) * double(s[i % cols]))) << cols << " " << i;
  }
  const auto small = filled(4, 1.0f);
  expect_encodes_nothing([&](auto& r) { return encode_awq_scale_inplace(r, small, small, kBig, kBig); },
                         "AWQ scale activation len overflow");
  expect_encodes_nothing([&](auto& r) { return encode_awq_scale_inplace(r, small, small, 2, 4); },
                         "AWQ activation buffer too small: need bytes [0..32), got len 16");
  const auto eight = filled(8, 1.0f);
  expect_encodes_nothing([&](auto& r) { return encode_awq_scale_inplace(r, eight, small, 1, 8); },
                         "AWQ inverse scales buffer too small: need bytes [0..32), got len 16");
}

}  // namespace
}  // namespace vorel_metal::model::tq1s_metal::test
