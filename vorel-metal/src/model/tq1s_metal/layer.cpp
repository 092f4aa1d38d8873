#include "vorel-metal/src/model/tq1s_metal/layer.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "vorel-metal/src/model/metal/tq_layer_params.h"
#include "vorel-metal/src/model/metal/tq_params.h"
#include "vorel-metal/src/model/tq1s_metal/scratch.h"
#include "vorel-metal/src/model/tq1s_metal/utility.h"

namespace vorel_metal::model::tq1s_metal {

using metal::Tq1sAwqScaleParams;
using metal::Tq1sUnaryParams;
using runtime::MetalBufferBinding;
using scratch::Tq1sScratchSlot;
using vorel_core::fail;

namespace {

constexpr std::uint64_t kThreads = 256;
constexpr std::string_view kPrefix = "strict-Metal virtual-rope prefill ";

Result<std::uint64_t> elems(std::uint64_t rows, std::uint64_t width, std::string_view message) {
  std::uint64_t n;
  if (__builtin_mul_overflow(rows, width, &n)) return fail(std::string(message));
  return n;
}

// One f32 buffer of `count` values from the transient pool of `slot`; "{prefix}{name} byte count
// overflow" when its bytes do not fit.
Result<MetalBufferHandle> take(runtime::Tq1sDirectMetalRuntime& runtime, Tq1sScratchSlot slot, std::uint64_t count,
                               std::string_view name) {
  const std::uint64_t bytes = ZOV_TRY(checked_f32_bytes(count, fmt::format("{}{}", kPrefix, name)));
  return scratch::transient_scratch_buffer(runtime, slot, bytes);
}

}  // namespace

Result<Tq1sPrefillLayerScratch> Tq1sPrefillLayerScratch::allocate(runtime::Tq1sDirectMetalRuntime& runtime,
                                                                  const Tq1sPrefillLayerDims& d) {
  const std::string hidden_message = fmt::format("{}hidden element count overflow", kPrefix);
  const std::string q_message = fmt::format("{}q_proj overflow", kPrefix);
  const std::string kv_message = fmt::format("{}k_proj overflow", kPrefix);
  const std::string ffn_message = fmt::format("{}gate_out overflow", kPrefix);
  using S = Tq1sScratchSlot;
  auto hidden = [&](S slot, std::string_view name) -> Result<MetalBufferHandle> {
    return take(runtime, slot, ZOV_TRY(elems(d.rows, d.hidden_dim, hidden_message)), name);
  };
  auto q = [&](S slot, std::string_view name) -> Result<MetalBufferHandle> {
    return take(runtime, slot, ZOV_TRY(elems(d.rows, d.q_hidden, q_message)), name);
  };
  auto kv = [&](S slot, std::string_view name) -> Result<MetalBufferHandle> {
    return take(runtime, slot, ZOV_TRY(elems(d.rows, d.kv_hidden, kv_message)), name);
  };
  auto ffn = [&](S slot, std::string_view name) -> Result<MetalBufferHandle> {
    return take(runtime, slot, ZOV_TRY(elems(d.rows, d.intermediate_dim, ffn_message)), name);
  };
  MetalBufferHandle b0 = ZOV_TRY(hidden(S::qkv_pre_norm_hidden, "pre-norm hidden"));
  MetalBufferHandle b2 = ZOV_TRY(q(S::qkv_q_proj, "q_proj"));
  MetalBufferHandle b1 = ZOV_TRY(hidden(S::qkv_rotated_hidden, "qkv rotated"));
  MetalBufferHandle b3 = ZOV_TRY(kv(S::qkv_k_proj, "k_proj"));
  MetalBufferHandle b4 = ZOV_TRY(q(S::qkv_q_out, "q_out"));
  MetalBufferHandle b5 = ZOV_TRY(kv(S::qkv_k_out, "k_out"));
  MetalBufferHandle b6 = ZOV_TRY(kv(S::qkv_v_out, "v_out"));
  MetalBufferHandle b7 = ZOV_TRY(q(S::prefill_stack_q_rot, "q_rot"));
  MetalBufferHandle b8 = ZOV_TRY(hidden(S::post_attention_residual_sum, "residual_sum"));
  MetalBufferHandle b9 = ZOV_TRY(hidden(S::post_attention_normed, "post_normed"));
  MetalBufferHandle b10 = ZOV_TRY(ffn(S::post_attention_gate_out, "gate_out"));
  MetalBufferHandle b11 = ZOV_TRY(ffn(S::post_attention_up_out, "up_out"));
  MetalBufferHandle b12 = ZOV_TRY(ffn(S::post_attention_activated, "activated"));
  MetalBufferHandle b14 = ZOV_TRY(q(S::o_proj_rotated_hidden, "o_proj rotated"));
  MetalBufferHandle b15 = ZOV_TRY(hidden(S::post_attention_rotated_hidden, "post_normed rotated"));
  MetalBufferHandle b16 = ZOV_TRY(ffn(S::post_attention_rotated_activated, "activated rotated"));
  const std::uint64_t len = ZOV_TRY(elems(d.rows, d.intermediate_dim, ffn_message));
  const Tq1sUnaryParams record{ZOV_TRY(runtime::checked_u32(len, "strict-Metal virtual-rope prefill", "silu len"))};
  MetalBufferHandle b13 = ZOV_TRY(recording::transient_params(runtime, S::unary_params, record));
  return Tq1sPrefillLayerScratch{std::move(b0),  std::move(b1),  std::move(b2),  std::move(b3),  std::move(b4),
                                 std::move(b5),  std::move(b6),  std::move(b7),  std::move(b8),  std::move(b9),
                                 std::move(b10), std::move(b11), std::move(b12), std::move(b13), std::move(b14),
                                 std::move(b15), std::move(b16)};
}

Result<void> encode_awq_scale_inplace(Tq1sCommandBufferRecording& recording, const MetalBufferHandle& x,
                                      const MetalBufferHandle& inv_scales, std::uint64_t rows, std::uint64_t cols) {
  const std::uint64_t len = ZOV_TRY(elems(rows, cols, "AWQ scale activation len overflow"));
  ZOV_TRY(ensure_f32_buffer_len(x, len, "AWQ activation"));
  ZOV_TRY(ensure_f32_buffer_len(inv_scales, cols, "AWQ inverse scales"));
  if (len == 0) return {};
  const Tq1sAwqScaleParams p{ZOV_TRY(runtime::checked_u32(len, "AWQ scale", "len")),
                             ZOV_TRY(runtime::checked_u32(cols, "AWQ scale", "cols"))};
  MetalBufferHandle params = ZOV_TRY(recording.transient_params(Tq1sScratchSlot::unary_params, p));
  const MetalBufferBinding bindings[] = {{x}, {inv_scales}, {params}};
  return recording.runtime().encode_dispatch_with_offsets(recording.encoder(), "tq1s_awq_scale_f32", bindings,
                                                          {(len + kThreads - 1) / kThreads, 1, 1}, {kThreads, 1, 1});
}

}  // namespace vorel_metal::model::tq1s_metal
