/*
 * Runs the layer stack with a wait after each layer, so that the CPU can hash and dump results
 * between layers. run_traced_layers walks the layers, alternating two output slots, and sends each
 * one either through the normal encode_layer_forward or, for the one selected layer, through
 * substep_trace. Both go through run_in_own_command_buffer, whose wait has to come before any hash
 * or dump, since those read the buffers back on the CPU. Hashes become trace lines, while tensor
 * dumps go to debug_dump and depend on its label being set. Scratch buffers are reused from step
 * to step and layer to layer, so each value has to be read before a later step overwrites it.
 */
#include "vorel-metal/src/audio_metal/layer_trace.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "vorel-metal/src/audio_metal/kernels.h"
#include "vorel-metal/src/audio_metal/tq4.h"
#include "vorel-metal/src/debug_dump.h"

namespace vorel_metal::audio_metal::layer_trace {

using vorel_core::fail;
namespace k = audio_metal::kernels;
using Encoder = platform::metal::ComputeCommandEncoder;

// The xor comes before the multiply, as FNV-1a requires, and the product wraps modulo 2^64. An
// empty span returns the starting constant, not 0, so it stays distinct from the 0 that hash_of
// gives for a failed read.
std::uint64_t fnv1a64(std::span<const std::byte> bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::byte b : bytes) h = (h ^ std::to_integer<std::uint64_t>(b)) * 0x100000001b3ull;
  return h;
}

namespace {

struct Extents {
  std::uint64_t elems = 1;
  std::vector<std::uint32_t> dims;
};

// Multiplies the dimensions with an overflow check and narrows them to 32 bits for the dump calls.
// An empty shape counts as one element, and a zero dimension makes the count 0.
Result<Extents> checked_elems(std::span<const std::uint64_t> shape) {
  Extents e;
  for (std::uint64_t d : shape) {
    // Dividing the limit avoids the overflow being tested for: for {2^40, 2^30} the limit is 2^34
    // - 1, and 2^40 exceeds it. The d != 0 test guards the division.
    if (d != 0 && e.elems > std::numeric_limits<std::uint64_t>::max() / d)
      return fail("audio encoder debug dump shape overflow");
    e.elems *= d;
  }
  // A separate pass, because a shape can have a small product and still a dimension that is too
  // large: {0, 2^33} has 0 elements but is rejected here.
  for (std::uint64_t d : shape) {
    if (d > std::uint64_t{std::numeric_limits<std::int32_t>::max()})
      return fail("audio encoder debug dump shape overflows i32");
    e.dims.push_back(static_cast<std::uint32_t>(d));
  }
  return e;
}

// The hash of the first `count` values of `elem_bytes` bytes each; 0 when the read fails.
std::uint64_t hash_of(const AudioMetalBuffer& b, std::uint64_t count, std::uint64_t elem_bytes) {
  const auto bytes = b.read_bytes(0, count * elem_bytes);
  return bytes ? fnv1a64(*bytes) : 0;
}

// Commits the step's command buffer and waits; a step error returns with nothing committed.
template <class Step>
Result<void> run_in_own_command_buffer(buffers::AudioMetalRuntime& runtime, const std::string& label, Step&& step) {
  auto cb = ZOV_TRY(runtime.new_command_buffer(label));
  auto encoder = cb->compute_command_encoder();
  if (!encoder) return fail("failed to create audio metal compute encoder");
  encoder->set_label(label);
  auto encoded = step(*encoder);
  // Metal requires an encoder to be ended before it is released, so this runs before the step's
  // error is looked at.
  encoder->end_encoding();
  if (!encoded) return encoded;
  cb->commit();
  // Later code reads the buffers on the CPU, and their contents are settled only once the command
  // buffer has completed. The error below is also final only then.
  cb->wait_until_completed();
  if (auto error = cb->error())
    return fail(fmt::format("Metal command buffer {} failed: {}", cb->label(), error->description));
  return {};
}

template <class Step>
Result<void> run_layer_substep_trace(buffers::AudioMetalRuntime& runtime, std::string_view step_name, Step&& step) {
  return run_in_own_command_buffer(runtime, fmt::format("zov.audio_metal.substep.{}", step_name),
                                   std::forward<Step>(step));
}

std::string hash_text(std::uint64_t h) { return fmt::format("h{:016x}", h); }

void push_substep_line(std::uint64_t layer, std::string_view step, std::uint64_t hash) {
  buffers::push_audio_encoder_trace_line(
      fmt::format("[audio-stack-substep] layer={} step={} out={}", layer, step, hash_text(hash)));
}

// Hashes the bit patterns, so 0.0 and -0.0 give different results although they compare equal.
std::uint64_t hash_floats(const std::vector<float>& v) {
  return fnv1a64(std::as_bytes(std::span<const float>(v)));
}

// Runs one layer step by step, each in its own command buffer. Unlike encode_layer_forward it uses
// separate kernels for product, bias, GELU and residual, so that every intermediate lands in a
// scratch buffer that can be hashed. The steps must keep this order, as each reads what an earlier
// one left in scratch.
Result<void> substep_trace(buffers::AudioMetalRuntime& r, std::uint64_t j, const AudioMetalBuffer& input,
                           const AudioMetalBuffer& output, const layer::AudioMetalLayerWeights& w,
                           const layer::AudioMetalEncoderConfig& c, const layer::AudioMetalLayerScratch& s,
                           std::uint64_t n, const layer::AudioLayerAttention& attention) {
  const std::uint64_t d = c.d_model, f = c.ffn_dim, nd = n * d, nf = n * f;
  const bool dumping = debug_dump::label().has_value();
  const std::string p = fmt::format("audio_layer.layer{:02}", j);
  const auto name = [&](std::string_view x) { return fmt::format("{}.{}", p, x); };
  const std::uint64_t rows_d[] = {n, d}, rows_f[] = {n, f}, width[] = {d};
  // The count is in elements; the 2 is the size of a BF16 value in bytes.
  const auto line = [&](std::string_view step, const AudioMetalBuffer& b, std::uint64_t count) {
    push_substep_line(j, step, hash_of(b, count, 2));
  };

  // 1: first layer norm (with its f32 rows and statistics while dumping).
  ZOV_TRY(dump_bf16_as_f32(name("pre_norm1.input"), rows_d, input));
  ZOV_TRY(dump_bf16_as_f32(name("pre_norm1.weight"), width, w.self_attn_layer_norm_weight));
  ZOV_TRY(dump_bf16_as_f32(name("pre_norm1.bias"), width, w.self_attn_layer_norm_bias));
  {
    // Filled only while dumping. The same flag picks the debug kernel below, so the optionals are
    // dereferenced only when they hold buffers.
    std::optional<AudioMetalBuffer> y_f32, stats;
    if (dumping) {
      y_f32 = ZOV_TRY(buffers::allocate_f32_buffer(nd, "zov.substep.pre_norm1.y_f32"));
      stats = ZOV_TRY(buffers::allocate_f32_buffer(n * 3, "zov.substep.pre_norm1.stats"));
    }
    ZOV_TRY(run_layer_substep_trace(r, "pre_norm1", [&](Encoder& e) {
      // Both variants write s.pre_norm_1, which the projections read next; the debug one also
      // gives f32 rows and three statistics per row.
      return dumping ? k::encode_layer_norm_debug(r, e, input, w.self_attn_layer_norm_weight,
                                                  w.self_attn_layer_norm_bias, s.pre_norm_1, *y_f32, *stats, n, d,
                                                  c.layer_norm_eps)
                     : k::encode_layer_norm(r, e, input, w.self_attn_layer_norm_weight, w.self_attn_layer_norm_bias,
                                            s.pre_norm_1, n, d, c.layer_norm_eps);
    }));
    if (dumping) ZOV_TRY(dump_f32_buffer(name("pre_norm1.output"), rows_d, *y_f32));
    line("pre_norm1", s.pre_norm_1, nd);
  }
  // 2-4: rotation and the three projections.
  ZOV_TRY(run_layer_substep_trace(r, "q_proj", [&](Encoder& e) -> Result<void> {
    // The rotated rows stay in token_hidden_rot_f32 for the K and V steps, which therefore do no
    // rotation of their own.
    ZOV_TRY(tq4::encode_prepare_rotated(r, e, s.pre_norm_1, s.token_hidden_rot_f32, n, d));
    return tq4::encode_tq4_project(r, e, s.token_hidden_rot_f32, w.q_proj, w.q_proj_bias, s.token_mm_out_f32,
                                   s.q_proj, n, d);
  }));
  ZOV_TRY(dump_f32_buffer(name("q_proj.input_hidden_rotated"), rows_d, s.token_hidden_rot_f32));
  // The weight is described as d rows of d / 32 blocks, each with 2 scales and 16 code bytes. For
  // d = 1280 that is 40 blocks a row: 102400 scales in 204800 bytes, and 819200 code bytes.
  const std::uint64_t scales_shape[] = {d, d / 32, 2}, codes_shape[] = {d, d / 32, 16};
  ZOV_TRY(dump_raw_buffer(name("q_proj.tq4_weight_scales"), "F16", scales_shape, w.q_proj.scales, d * (d / 32) * 2,
                          d * (d / 32) * 2 * 2));
  ZOV_TRY(dump_raw_buffer(name("q_proj.tq4_weight_codes"), "U8", codes_shape, w.q_proj.qs, d * (d / 32) * 16,
                          d * (d / 32) * 16));
  // Has to come before the K step, which writes its own product into the same token_mm_out_f32.
  ZOV_TRY(dump_f32_buffer(name("q_proj.mm_out"), rows_d, s.token_mm_out_f32));
  line("q_proj", s.q_proj, nd);
  ZOV_TRY(run_layer_substep_trace(r, "k_proj", [&](Encoder& e) {
    return tq4::encode_tq4_project(r, e, s.token_hidden_rot_f32, w.k_proj, w.k_proj_bias, s.token_mm_out_f32,
                                   s.k_proj, n, d);
  }));
  line("k_proj", s.k_proj, nd);
  ZOV_TRY(run_layer_substep_trace(r, "v_proj", [&](Encoder& e) {
    return tq4::encode_tq4_project(r, e, s.token_hidden_rot_f32, w.v_proj, w.v_proj_bias, s.token_mm_out_f32,
                                   s.v_proj, n, d);
  }));
  line("v_proj", s.v_proj, nd);
  // 5: attention in the call's form (no sliced-only check here).
  ZOV_TRY(run_layer_substep_trace(r, "attn_context", [&](Encoder& e) -> Result<void> {
    if (const auto* sl = std::get_if<layer::AudioLayerAttention::Sliced>(&attention.form)) {
      return k::encode_sdpa_chunked_lookahead(r, e, s.q_proj, s.k_proj, s.v_proj, s.attn_context, sl->cu_seqlens,
                                              n, c.n_heads, c.head_dim, sl->num_windows, sl->lookahead);
    }
    return k::encode_sdpa(r, e, s.q_proj, s.k_proj, s.v_proj, s.attn_context, s.mask_placeholder, n, c.n_heads,
                          c.head_dim);
  }));
  // The same n * d values seen per head; this fits because a valid config has n_heads * head_dim
  // == d_model.
  const std::uint64_t heads_shape[] = {n, c.n_heads, c.head_dim};
  ZOV_TRY(dump_bf16_raw(name("attention.query"), heads_shape, s.q_proj));
  ZOV_TRY(dump_bf16_raw(name("attention.key"), heads_shape, s.k_proj));
  ZOV_TRY(dump_bf16_raw(name("attention.value"), heads_shape, s.v_proj));
  ZOV_TRY(dump_bf16_raw(name("attention.output"), heads_shape, s.attn_context));
  line("attn_context", s.attn_context, nd);
  // 6-7: output projection and residual.
  ZOV_TRY(run_layer_substep_trace(r, "o_proj", [&](Encoder& e) -> Result<void> {
    // This product takes the BF16 rows directly, with no encode_prepare_rotated step before it.
    // The result before the bias stays in token_mm_out_f32, and the biased rows go to o_proj_out.
    ZOV_TRY(tq4::encode_tq4_mul_mm_fusedrot_bf16(r, e, s.attn_context, w.out_proj, s.token_mm_out_f32, n));
    return k::encode_add_bias_broadcast_f32_to_bf16(r, e, s.token_mm_out_f32, w.out_proj_bias, s.o_proj_out, n, d);
  }));
  line("o_proj", s.o_proj_out, nd);
  ZOV_TRY(run_layer_substep_trace(r, "post_attn_residual", [&](Encoder& e) {
    return k::encode_add_to(r, e, input, s.o_proj_out, s.post_attn_residual, nd);
  }));
  line("post_attn_residual", s.post_attn_residual, nd);
  // 8: second layer norm, always with its statistics.
  ZOV_TRY(dump_bf16_as_f32(name("pre_norm2.input"), rows_d, s.post_attn_residual));
  ZOV_TRY(dump_bf16_as_f32(name("pre_norm2.weight"), width, w.final_layer_norm_weight));
  ZOV_TRY(dump_bf16_as_f32(name("pre_norm2.bias"), width, w.final_layer_norm_bias));
  {
    // Allocated even when nothing is dumped, because the debug trace line below prints hashes of
    // these rows and statistics on every run.
    const AudioMetalBuffer y_f32 = ZOV_TRY(buffers::allocate_f32_buffer(nd, "zov.substep.pre_norm2.y_f32"));
    const AudioMetalBuffer stats = ZOV_TRY(buffers::allocate_f32_buffer(n * 3, "zov.substep.pre_norm2.stats"));
    ZOV_TRY(run_layer_substep_trace(r, "pre_norm2", [&](Encoder& e) {
      return k::encode_layer_norm_debug(r, e, s.post_attn_residual, w.final_layer_norm_weight,
                                        w.final_layer_norm_bias, s.pre_norm_2, y_f32, stats, n, d, c.layer_norm_eps);
    }));
    ZOV_TRY(dump_f32_buffer(name("pre_norm2.output"), rows_d, y_f32));
    ZOV_TRY(dump_bf16_raw(name("pre_fc1"), rows_d, s.pre_norm_2));
    line("pre_norm2", s.pre_norm_2, nd);
    // A failed readback does not stop the trace: the vector is left empty, and its hash is then
    // the FNV starting constant.
    const std::vector<float> st = stats.as_f32_vec(n * 3).value_or(std::vector<float>{});
    const std::vector<float> rows = y_f32.as_f32_vec(nd).value_or(std::vector<float>{});
    std::vector<float> part[3];
    // The statistics are interleaved by row as mean, var, rstd. For n = 2 the means are at 0 and
    // 3, the variances at 1 and 4, and the rstd values at 2 and 5.
    for (std::size_t i = 0; i < st.size(); ++i) part[i % 3].push_back(st[i]);
    buffers::push_audio_encoder_trace_line(fmt::format(
        "[audio-stack-substep-debug] layer={} step=pre_norm2 mean={} var={} rstd={} y_f32={}", j,
        hash_text(hash_floats(part[0])), hash_text(hash_floats(part[1])), hash_text(hash_floats(part[2])),
        hash_text(hash_floats(rows))));
  }
  // 9-12: feed-forward and the final residual into the layer's slot.
  ZOV_TRY(run_layer_substep_trace(r, "fc1_out", [&](Encoder& e) -> Result<void> {
    // The fc1 product is n * f values, so it needs ffn_mm_out_f32; token_mm_out_f32 holds only n *
    // d.
    ZOV_TRY(tq4::encode_tq4_mul_mm_fusedrot_bf16(r, e, s.pre_norm_2, w.fc1, s.ffn_mm_out_f32, n));
    return k::encode_add_bias_broadcast_f32_to_bf16(r, e, s.ffn_mm_out_f32, w.fc1_bias, s.fc1_out, n, f);
  }));
  ZOV_TRY(dump_f32_buffer(name("fc1.mm_out"), rows_f, s.ffn_mm_out_f32));
  ZOV_TRY(dump_bf16_raw(name("fc1.post_bias"), rows_f, s.fc1_out));
  line("fc1_out", s.fc1_out, nf);
  ZOV_TRY(run_layer_substep_trace(r, "fc1_act", [&](Encoder& e) { return k::encode_gelu(r, e, s.fc1_out, s.fc1_act, nf); }));
  ZOV_TRY(dump_bf16_raw(name("fc1.post_gelu"), rows_f, s.fc1_act));
  line("fc1_act", s.fc1_act, nf);
  ZOV_TRY(run_layer_substep_trace(r, "fc2_out", [&](Encoder& e) -> Result<void> {
    ZOV_TRY(tq4::encode_tq4_mul_mm_fusedrot_bf16(r, e, s.fc1_act, w.fc2, s.token_mm_out_f32, n));
    return k::encode_add_bias_broadcast_f32_to_bf16(r, e, s.token_mm_out_f32, w.fc2_bias, s.fc2_out, n, d);
  }));
  ZOV_TRY(dump_f32_buffer(name("fc2.mm_out"), rows_d, s.token_mm_out_f32));
  ZOV_TRY(dump_bf16_raw(name("post_fc2"), rows_d, s.fc2_out));
  line("fc2_out", s.fc2_out, nd);
  // Pushes no substep line of its own, because run_traced_layers hashes the output slot right
  // after this returns.
  return run_layer_substep_trace(r, "final_residual", [&](Encoder& e) {
    return k::encode_add_to(r, e, s.post_attn_residual, s.fc2_out, output, nd);
  });
}

}  // namespace

// Writes the buffer's first bytes unconverted. The caller gives both the element and the byte
// count, since dtype is only a label here and its element size is not looked up.
Result<void> dump_raw_buffer(std::string_view name, std::string_view dtype, std::span<const std::uint64_t> shape,
                             const AudioMetalBuffer& b, std::uint64_t elems, std::uint64_t bytes) {
  if (!debug_dump::label()) return {};
  const Extents e = ZOV_TRY(checked_elems(shape));
  const std::vector<std::byte> data = ZOV_TRY(b.read_bytes(0, bytes));
  debug_dump::dump_bytes(name, dtype, e.dims, elems, data);
  return {};
}

Result<void> dump_bf16_raw(std::string_view name, std::span<const std::uint64_t> shape, const AudioMetalBuffer& b) {
  const Extents e = ZOV_TRY(checked_elems(shape));
  // The element count already fits 64 bits, but the byte count is twice as large and needs its own
  // check.
  if (e.elems > std::numeric_limits<std::uint64_t>::max() / 2) return fail("audio encoder debug dump shape overflow");
  return dump_raw_buffer(name, "BF16", shape, b, e.elems, e.elems * 2);
}

Result<void> dump_f32_buffer(std::string_view name, std::span<const std::uint64_t> shape, const AudioMetalBuffer& b) {
  if (!debug_dump::label()) return {};
  const Extents e = ZOV_TRY(checked_elems(shape));
  const std::vector<float> values = ZOV_TRY(b.as_f32_vec(e.elems));
  debug_dump::dump_array(name, e.dims, values);
  return {};
}

Result<void> dump_bf16_as_f32(std::string_view name, std::span<const std::uint64_t> shape, const AudioMetalBuffer& b) {
  if (!debug_dump::label()) return {};
  const Extents e = ZOV_TRY(checked_elems(shape));
  const std::vector<std::uint16_t> raw = ZOV_TRY(b.read_bf16_at(0, e.elems));
  std::vector<float> values(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A BF16 value is the upper half of an f32, so widening is a shift: 0x3F80 becomes 0x3F800000,
    // which is 1.0. The memcpy then moves the bits into the float without breaking aliasing rules.
    const std::uint32_t bits = std::uint32_t{raw[i]} << 16;
    std::memcpy(&values[i], &bits, 4);
    // Replaces each NaN by one fixed pattern, so dumps do not differ merely in NaN payload or
    // sign.
    if (std::isnan(values[i])) values[i] = std::numeric_limits<float>::quiet_NaN();
  }
  debug_dump::dump_array(name, e.dims, values);
  return {};
}

Result<const AudioMetalBuffer*> run_traced_layers(buffers::AudioMetalRuntime& runtime, const AudioMetalBuffer& input,
                                                  TracedSlots slots,
                                                  const std::vector<layer::AudioMetalLayerWeights>& layers,
                                                  const layer::AudioMetalEncoderConfig& config,
                                                  const layer::AudioMetalLayerScratch& scratch, std::uint64_t n,
                                                  const layer::AudioLayerAttention& attention) {
  const std::uint64_t substep_layer = buffers::AUDIO_ENCODER_SUBSTEP_TRACE_LAYER.load();
  const std::uint64_t count = layers.size(), nd = n * config.d_model;
  const AudioMetalBuffer* in = &input;
  // Stays null when there are no layers, and the caller then receives that null pointer.
  const AudioMetalBuffer* out = nullptr;
  for (std::uint64_t j = 0; j < count; ++j) {
    // Alternating the slots keeps a layer from writing the buffer it reads, provided the stack
    // input is not slot_a itself.
    out = j % 2 == 0 ? &slots.slot_a : &slots.slot_b;
    // A setting with the top bit set, such as -1 converted to unsigned, selects no layer.
    if (substep_layer < (std::uint64_t{1} << 63) && substep_layer == j) {
      ZOV_TRY(substep_trace(runtime, j, *in, *out, layers[j], config, scratch, n, attention));
    } else {
      ZOV_TRY(run_in_own_command_buffer(runtime, "zov.audio_metal.stack_layer_trace", [&](Encoder& e) {
        return layer::encode_layer_forward(runtime, e, *in, *out, scratch, layers[j], config, n, attention);
      }));
    }
    // Taken now because the slot is overwritten two layers later.
    const std::uint64_t hash = hash_of(*out, nd, 2);
    // Dumps the first, middle and last layers: 0, 16 and 31 of 32. A single layer meets all three
    // conditions but is dumped once.
    if (debug_dump::label() && (j == 0 || j == count / 2 || j == count - 1)) {
      const std::uint64_t shape[] = {n, config.d_model};
      ZOV_TRY(dump_bf16_as_f32(fmt::format("audio_encoder.post_layer_{:02}", j), shape, *out));
    }
    buffers::push_audio_encoder_trace_line(fmt::format("[audio-stack-layer] idx={} out={}", j, hash_text(hash)));
    in = out;
  }
  return out;
}

}  // namespace vorel_metal::audio_metal::layer_trace
