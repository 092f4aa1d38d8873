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

std::string shape_text(const TurboQuantWeightTensor& w) { return fmt::format("[{}, {}]", w.shape[0], w.shape[1]); }

}  // namespace

Result<void> validate_prefill_layer_refs(const Tq1sPrefillLayerRefs& r, const Tq1sPrefillLayerDims& d) {
  // Shapes are [output rows, input width]; the weight type is two-dimensional by construction.
  const auto rows_of = [](const TurboQuantWeightTensor& w) { return w.shape[0]; };
  const auto width_of = [](const TurboQuantWeightTensor& w) { return w.shape[1]; };
  if (width_of(r.q_proj) != d.hidden_dim || width_of(r.k_proj) != d.hidden_dim || width_of(r.v_proj) != d.hidden_dim)
    return fail(fmt::format("{}QKV input dims must match hidden_dim {}", kPrefix, d.hidden_dim));
  if (rows_of(r.q_proj) != d.q_hidden)
    return fail(fmt::format("{}q hidden {} does not match expected {}", kPrefix, rows_of(r.q_proj), d.q_hidden));
  if (rows_of(r.k_proj) != d.kv_hidden || rows_of(r.v_proj) != d.kv_hidden)
    return fail(fmt::format("{}kv hidden mismatch (got k={} v={} expected {})", kPrefix, rows_of(r.k_proj),
                            rows_of(r.v_proj), d.kv_hidden));
  if (rows_of(r.o_proj) != d.hidden_dim || width_of(r.o_proj) != rows_of(r.q_proj))
    return fail(fmt::format("{}o_proj shape {} incompatible with hidden_dim {} and q_hidden {}", kPrefix,
                            shape_text(r.o_proj), d.hidden_dim, d.q_hidden));
  if (r.gate_proj.shape != r.up_proj.shape || width_of(r.gate_proj) != d.hidden_dim)
    return fail(fmt::format("{}gate/up shapes must match hidden_dim {} (got {} and {})", kPrefix, d.hidden_dim,
                            shape_text(r.gate_proj), shape_text(r.up_proj)));
  if (r.gate_proj.format != r.up_proj.format)
    return fail(fmt::format("{}gate/up formats must match, got {} and {}", kPrefix, r.gate_proj.format.debug(),
                            r.up_proj.format.debug()));
  if (rows_of(r.gate_proj) != d.intermediate_dim)
    return fail(fmt::format("{}intermediate_dim mismatch (got {} expected {})", kPrefix, rows_of(r.gate_proj),
                            d.intermediate_dim));
  if (rows_of(r.down_proj) != d.hidden_dim || width_of(r.down_proj) != d.intermediate_dim)
    return fail(fmt::format("{}down_proj shape {} incompatible with hidden_dim {} and intermediate_dim {}", kPrefix,
                            shape_text(r.down_proj), d.hidden_dim, d.intermediate_dim));
  std::uint64_t hidden_bytes, head_bytes;
  const bool hidden_overflows = __builtin_mul_overflow(d.hidden_dim, std::uint64_t{4}, &hidden_bytes);
  if (hidden_overflows || r.input_layernorm.length() != hidden_bytes ||
      r.post_attention_layernorm.length() != hidden_bytes)
    return fail(fmt::format("{}norm weights must match hidden_dim {}", kPrefix, d.hidden_dim));
  const bool head_overflows = __builtin_mul_overflow(d.head_dim, std::uint64_t{4}, &head_bytes);
  if (head_overflows || r.q_norm.length() != head_bytes || r.k_norm.length() != head_bytes)
    return fail(fmt::format("{}q/k norm weights must match head_dim {}", kPrefix, d.head_dim));
  if (d.head_dim == 0 || d.head_dim % 32 != 0)
    return fail(fmt::format("{}head_dim {} must be non-zero multiple of 32", kPrefix, d.head_dim));
  std::uint64_t blocks;
  if (__builtin_mul_overflow(r.lane.lane_count, r.lane.lane_capacity, &blocks) ||
      __builtin_mul_overflow(blocks, d.num_kv_heads, &blocks) ||
      __builtin_mul_overflow(blocks, d.head_dim / 32, &blocks))
    return fail(fmt::format("{}KV cache block count overflow", kPrefix));
  if (blocks >= (std::uint64_t{1} << 59)) return fail(fmt::format("{}key qs byte overflow", kPrefix));
  if (r.key_cache.qs_bytes < blocks * 32)
    return fail(fmt::format("{}key cache qs slice too small: need {} (K8 format), got {}", kPrefix, blocks * 32,
                            r.key_cache.qs_bytes));
  if (r.value_cache.qs_bytes < blocks * 16)
    return fail(fmt::format("{}value cache qs slice too small: need {} (TQ4 format), got {}", kPrefix, blocks * 16,
                            r.value_cache.qs_bytes));
  if (r.key_cache.scales_bytes < blocks * 4 || r.value_cache.scales_bytes < blocks * 4)
    return fail(fmt::format("{}KV scales slice too small: need {} bytes, key={} value={}", kPrefix, blocks * 4,
                            r.key_cache.scales_bytes, r.value_cache.scales_bytes));
  std::uint64_t write_end;
  if (__builtin_add_overflow(r.cache_write_offset, d.rows, &write_end) || write_end > r.lane.lane_capacity)
    return fail(fmt::format("{}cache_write_offset {} + token_count {} exceeds lane_capacity {}", kPrefix,
                            r.cache_write_offset, d.rows, r.lane.lane_capacity));
  ZOV_TRY((runtime::Tq1sDenseStageLayout{d.rows, d.hidden_dim}.elem_count(fmt::format("{}hidden", kPrefix))));
  return {};
}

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
