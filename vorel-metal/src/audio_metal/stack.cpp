/*
 * Loads the weights of the audio encoder layers, checks their shapes against the configuration,
 * and runs the layers over rows of bf16 activations. from_checkpoint_with_raw builds the shared,
 * read-only part; reserve_workspace must then succeed before a forward or a K/V shift, which work
 * in its rings, scratch and slots. A forward that passes its checks takes one of two slot pairs
 * and lets the layers bounce between its two slots, each reading what the one before wrote.
 * Operations on the workspace run under one lock and refuse to start once it is poisoned.
 */
#include "vorel-metal/src/audio_metal/stack.h"

#include <fmt/format.h>

#include <string>

#include "vorel-metal/src/audio_metal/checkpoint.h"
#include "vorel-metal/src/audio_metal/kernels.h"
#include "vorel-metal/src/audio_metal/layer_trace.h"
#include "vorel-metal/src/debug_dump.h"
#include "vorel-metal/src/workspace_lock.h"

namespace vorel_metal::audio_metal::stack {

using vorel_core::fail;

namespace {

constexpr const char* kPoisoned = "audio metal stack workspace mutex poisoned";

// Reads everything first and checks second, so a tensor that fails to load is reported before a
// shape mismatch in the same layer. The checks use d_model and ffn_dim, so the caller must have
// filled in and validated config. A failure drops the buffers loaded so far.
Result<AudioMetalLayerWeights> load_layer(const model::Checkpoint& checkpoint,
                                          const vorel_core::raw_safetensors::RawSafetensors& raw, std::uint64_t i,
                                          const AudioMetalEncoderConfig& config) {
  // The suffixes below start with a dot, so layer 3 yields names such as
  // thinker.audio_tower.layers.3.fc1.bias.
  const std::string prefix = fmt::format("thinker.audio_tower.layers.{}", i);
  const auto bf16 = [&](const char* suffix) {
    return checkpoint::raw_bf16_buffer_from_checkpoint(raw, prefix + suffix);
  };
  const auto tq4 = [&](const char* suffix) {
    return checkpoint::tq4_weight_from_checkpoint(checkpoint, raw, prefix + suffix);
  };
  // Loaded in this order; the first failure is returned unchanged.
  AudioMetalBuffer ln1_w = ZOV_TRY(bf16(".self_attn_layer_norm.weight"));
  AudioMetalBuffer ln1_b = ZOV_TRY(bf16(".self_attn_layer_norm.bias"));
  auto q = ZOV_TRY(tq4(".self_attn.q_proj.weight"));
  AudioMetalBuffer qb = ZOV_TRY(bf16(".self_attn.q_proj.bias"));
  auto k = ZOV_TRY(tq4(".self_attn.k_proj.weight"));
  AudioMetalBuffer kb = ZOV_TRY(bf16(".self_attn.k_proj.bias"));
  auto v = ZOV_TRY(tq4(".self_attn.v_proj.weight"));
  AudioMetalBuffer vb = ZOV_TRY(bf16(".self_attn.v_proj.bias"));
  auto o = ZOV_TRY(tq4(".self_attn.out_proj.weight"));
  AudioMetalBuffer ob = ZOV_TRY(bf16(".self_attn.out_proj.bias"));
  AudioMetalBuffer ln2_w = ZOV_TRY(bf16(".final_layer_norm.weight"));
  AudioMetalBuffer ln2_b = ZOV_TRY(bf16(".final_layer_norm.bias"));
  auto fc1 = ZOV_TRY(tq4(".fc1.weight"));
  AudioMetalBuffer fc1b = ZOV_TRY(bf16(".fc1.bias"));
  auto fc2 = ZOV_TRY(tq4(".fc2.weight"));
  AudioMetalBuffer fc2b = ZOV_TRY(bf16(".fc2.bias"));
  // Every tensor against the configuration, in field order: the layer encoders read them at its widths.
  const std::uint64_t d = config.d_model, f = config.ffn_dim;
  // n counts values, not bytes, and source carries the name of the configuration field that n came
  // from.
  const auto values = [&](const AudioMetalBuffer& b, const char* suffix, std::uint64_t n, const char* source) {
    return checkpoint::expect_bf16_values(b, prefix + suffix, n, source);
  };
  // rows is the projection's output width and inputs its input width, the order in which a TQ4
  // weight is shaped.
  const auto projection = [&](const tq4::AudioMetalTq4Weight& w, const char* suffix, std::uint64_t rows,
                              const char* rows_source, std::uint64_t inputs, const char* inputs_source) {
    return checkpoint::expect_tq4_shape(w, prefix + suffix, rows, rows_source, inputs, inputs_source);
  };
  ZOV_TRY(values(ln1_w, ".self_attn_layer_norm.weight", d, "d_model"));
  ZOV_TRY(values(ln1_b, ".self_attn_layer_norm.bias", d, "d_model"));
  // The table holds references, not copies, so q to ob must not be moved from until the loop over
  // it is done. The moves happen in the return statement.
  const struct {
    const tq4::AudioMetalTq4Weight& weight;
    const AudioMetalBuffer& bias;
    const char* weight_suffix;
    const char* bias_suffix;
  } attention[] = {{q, qb, ".self_attn.q_proj.weight", ".self_attn.q_proj.bias"},
                   {k, kb, ".self_attn.k_proj.weight", ".self_attn.k_proj.bias"},
                   {v, vb, ".self_attn.v_proj.weight", ".self_attn.v_proj.bias"},
                   {o, ob, ".self_attn.out_proj.weight", ".self_attn.out_proj.bias"}};
  for (const auto& a : attention) {
    ZOV_TRY(projection(a.weight, a.weight_suffix, d, "d_model", d, "d_model"));
    ZOV_TRY(values(a.bias, a.bias_suffix, d, "d_model"));
  }
  ZOV_TRY(values(ln2_w, ".final_layer_norm.weight", d, "d_model"));
  ZOV_TRY(values(ln2_b, ".final_layer_norm.bias", d, "d_model"));
  // fc1 maps d_model inputs to ffn_dim outputs and fc2 maps them back, so the two widths swap
  // places, and each bias is as long as its projection's output. With d_model 1280 and ffn_dim
  // 5120, fc1 is 5120 x 1280 with 5120 bias values, and fc2 is 1280 x 5120 with 1280.
  ZOV_TRY(projection(fc1, ".fc1.weight", f, "encoder_ffn_dim", d, "d_model"));
  ZOV_TRY(values(fc1b, ".fc1.bias", f, "encoder_ffn_dim"));
  ZOV_TRY(projection(fc2, ".fc2.weight", d, "d_model", f, "encoder_ffn_dim"));
  ZOV_TRY(values(fc2b, ".fc2.bias", d, "d_model"));
  // Initialised by position, so the order must follow the fields of AudioMetalLayerWeights. Many
  // of these values share a type, and two that changed places would still compile.
  return AudioMetalLayerWeights{std::move(ln1_w), std::move(ln1_b), std::move(q),     std::move(qb),
                                std::move(k),     std::move(kb),    std::move(v),     std::move(vb),
                                std::move(o),     std::move(ob),    std::move(ln2_w), std::move(ln2_b),
                                std::move(fc1),   std::move(fc1b),  std::move(fc2),   std::move(fc2b)};
}

// A bf16 value takes 2 bytes, so 100 rows at d_model 1280 need 256000 bytes. A larger buffer is
// accepted.
Result<void> check_input(const AudioMetalBuffer& input, std::uint64_t rows, std::uint64_t d, const char* what) {
  const std::uint64_t needed = rows * d * 2;
  if (input.len() < needed)
    return fail(fmt::format("audio metal layer: {} buffer has {} bytes, expected >= {}", what, input.len(), needed));
  return {};
}

// capacity_frames is the row count that every slot and K/V ring was allocated with, so this one
// comparison covers them all.
Result<void> check_capacity(const AudioMetalEncoderStackWorkspace& ws, std::uint64_t rows) {
  if (ws.capacity_frames < rows)
    return fail(fmt::format("audio metal stack workspace capacity {} frames is smaller than requested {}",
                            ws.capacity_frames, rows));
  return {};
}

// The layer scratch records its own capacity when it is created; testing it apart from the
// workspace lets the message say which of the two is short.
Result<void> check_scratch(const AudioMetalEncoderStackWorkspace& ws, std::uint64_t rows) {
  if (ws.scratch.capacity_frames < rows)
    return fail(fmt::format("audio metal scratch capacity {} frames is smaller than requested {}",
                            ws.scratch.capacity_frames, rows));
  return {};
}

// One command buffer and compute encoder labelled `label`; `encode` records the layers, and only
// when it succeeded is the buffer ended and submitted (without an event signal).
template <class Encode>
Result<void> run_one_command_buffer(buffers::AudioMetalRuntime& runtime, const char* label, Encode&& encode) {
  auto cb = ZOV_TRY(runtime.new_command_buffer(label));
  auto encoder = cb->compute_command_encoder();
  if (!encoder) return fail("failed to create audio metal compute encoder");
  encoder->set_label(label);
  auto encoded = encode(*encoder);
  // Metal requires an encoder to be ended before it is released, so this comes ahead of the test
  // of `encoded` and also runs when recording failed.
  encoder->end_encoding();
  if (!encoded) return encoded;  // released uncommitted: none of the work runs
  return buffers::submit_audio_command_buffer(std::move(cb), false);
}

}  // namespace

// The shared part is filled through a mutable pointer and becomes const when it is handed to the
// stack, which is what lets several stacks read it without a lock. One layer that fails to load
// fails the whole call.
Result<AudioMetalEncoderStack> AudioMetalEncoderStack::from_checkpoint_with_raw(
    const model::Checkpoint& checkpoint, const vorel_core::raw_safetensors::RawSafetensors& raw) {
  const auto& audio = checkpoint.config.thinker_config.audio_config;
  auto shared = std::make_shared<AudioMetalEncoderStackShared>();
  shared->config.d_model = audio.d_model;
  shared->config.n_heads = audio.encoder_attention_heads;
  // With zero heads the division is skipped and head_dim becomes 0, which leaves the verdict to
  // validate. Otherwise it is an integer division: 1280 over 20 heads gives 64.
  shared->config.head_dim = audio.encoder_attention_heads == 0 ? 0 : audio.d_model / audio.encoder_attention_heads;
  shared->config.ffn_dim = audio.encoder_ffn_dim;
  // Set to a constant here, not taken from the audio config.
  shared->config.layer_norm_eps = 1e-5f;
  ZOV_TRY(shared->config.validate());
  for (std::uint64_t i = 0; i < audio.encoder_layers; ++i) shared->layers.push_back(ZOV_TRY(load_layer(checkpoint, raw, i, shared->config)));
  return AudioMetalEncoderStack(std::move(shared));
}

// A successful call starts afresh: kv_head and forward_calls are 0 and the rows in the old rings
// are not carried over, so a streaming caller has to build up its keys and values again. It also
// refuses while the state is poisoned, so reserving again does not clear that.
Result<void> AudioMetalEncoderStack::reserve_workspace(std::uint64_t rows) {
  WorkspaceLock lock(*state_);
  if (state_->poisoned) return fail(kPoisoned);
  const AudioMetalEncoderConfig& c = shared_->config;
  ZOV_TRY(c.validate());
  const std::uint64_t count = rows * c.d_model;
  std::vector<AudioMetalBuffer> k_caches, v_caches;
  // Both vectors end up with one entry per layer, which forward_incremental_kv relies on when it
  // indexes them by layer number.
  for (std::size_t i = 0; i < shared_->layers.size(); ++i) {
    k_caches.push_back(
        ZOV_TRY(buffers::allocate_bf16_buffer(count, fmt::format("audio_metal.stack.layer_{}.k_cache", i))));
    v_caches.push_back(
        ZOV_TRY(buffers::allocate_bf16_buffer(count, fmt::format("audio_metal.stack.layer_{}.v_cache", i))));
  }
  AudioMetalLayerScratch scratch = ZOV_TRY(AudioMetalLayerScratch::create(c, rows));
  // Within a pair, one slot holds a layer's input while the other takes its output. The second
  // pair lets the next forward run without overwriting the latest result.
  AudioMetalBuffer a0 = ZOV_TRY(buffers::allocate_bf16_buffer(count, "audio_metal.stack.slot_a.pair0"));
  AudioMetalBuffer b0 = ZOV_TRY(buffers::allocate_bf16_buffer(count, "audio_metal.stack.slot_b.pair0"));
  AudioMetalBuffer a1 = ZOV_TRY(buffers::allocate_bf16_buffer(count, "audio_metal.stack.slot_a.pair1"));
  AudioMetalBuffer b1 = ZOV_TRY(buffers::allocate_bf16_buffer(count, "audio_metal.stack.slot_b.pair1"));
  auto ws = std::unique_ptr<AudioMetalEncoderStackWorkspace>(new AudioMetalEncoderStackWorkspace{
      std::move(k_caches), std::move(v_caches), std::move(scratch),
      {{std::move(a0), std::move(b0)}, {std::move(a1), std::move(b1)}}, rows, 0, {}});
  state_->workspace = std::move(ws);
  return {};
}

// Only the head index moves and no ring row is copied, so the cost does not depend on how many
// rows are kept. The layers receive the new head with the next forward_incremental_kv; forward
// does not use it.
Result<void> AudioMetalEncoderStack::advance_kv_head(std::uint64_t shift, std::uint64_t valid) {
  WorkspaceLock lock(*state_);
  if (state_->poisoned) return fail(kPoisoned);
  if (!state_->workspace) return fail("audio metal stack workspace was not reserved before K/V shift");
  AudioMetalEncoderStackWorkspace& ws = *state_->workspace;
  ZOV_TRY(check_capacity(ws, valid));
  ZOV_TRY(check_scratch(ws, valid));
  if (ws.capacity_frames == 0) return {};  // nothing is kept (valid is 0)
  // Both terms are reduced before they are added, so a very large shift cannot overflow the sum.
  // With capacity 100, head 90 and shift 25 the new head is 115 % 100 = 15.
  ws.kv_head = (ws.kv_head % ws.capacity_frames + shift % ws.capacity_frames) % ws.capacity_frames;
  return {};
}

Result<std::shared_ptr<AudioMetalBuffer>> AudioMetalEncoderStack::forward(const AudioMetalBuffer& input,
                                                                          std::uint64_t n,
                                                                          const AudioLayerAttention& attention) {
  WorkspaceLock lock(*state_);
  if (state_->poisoned) return fail(kPoisoned);
  if (!state_->workspace) return fail("audio metal stack workspace was not reserved before forward");
  AudioMetalEncoderStackWorkspace& ws = *state_->workspace;
  const AudioMetalEncoderConfig& c = shared_->config;
  ZOV_TRY(c.validate());
  if (n == 0) return fail("audio metal layer: n_frames must be > 0");
  ZOV_TRY(check_input(input, n, c.d_model, "input"));
  ZOV_TRY(check_capacity(ws, n));
  ZOV_TRY(check_scratch(ws, n));
  const auto& layers = shared_->layers;
  // Without a layer, `out` would still be null when it is dereferenced for the result.
  if (layers.empty()) return fail("audio metal stack: layers must be non-empty");
  buffers::AudioMetalRuntime& runtime = *ZOV_TRY(buffers::runtime());
  // The counter is shared with forward_incremental_kv and moves only after the checks, so a
  // rejected call uses up no pair. Successive calls take pairs 0, 1, 0, 1: the next forward leaves
  // a result alone, but the one after it writes to the same slots, so callers must be done with
  // the result by then.
  const auto& pair = ws.slot_pairs[ws.forward_calls.fetch_add(1) % 2];
  // A dump label or the trace flag sends the same slots, scratch and layers through the traced
  // runner in place of the single command buffer below.
  if (debug_dump::label() || buffers::AUDIO_ENCODER_LAYER_TRACE.load() != 0) {
    const AudioMetalBuffer* last = ZOV_TRY(layer_trace::run_traced_layers(
        runtime, input, {pair.slot_a, pair.slot_b}, layers, c, ws.scratch, n, attention));
    return std::make_shared<AudioMetalBuffer>(*last);
  }
  const AudioMetalBuffer* out = nullptr;
  ZOV_TRY(run_one_command_buffer(runtime, "zov.audio_metal.stack_forward", [&](auto& encoder) -> Result<void> {
    const AudioMetalBuffer* in = &input;
    for (std::size_t j = 0; j < layers.size(); ++j) {
      // Even layers write slot_a and odd ones slot_b, so a layer never has the same slot as source
      // and destination. Three layers go input, a, b, a, and the result is slot_a.
      out = j % 2 == 0 ? &pair.slot_a : &pair.slot_b;
      ZOV_TRY(layer::encode_layer_forward(runtime, encoder, *in, *out, ws.scratch, layers[j], c, n, attention));
      in = out;
    }
    return {};
  }));
  return std::make_shared<AudioMetalBuffer>(*out);
}

// Only the query rows pass through the layers, so the keys and values of earlier window rows must
// already be in the rings. Row r of the result belongs to window row query_start + r. The input
// buffer must still hold all total_frames rows, because the query rows are taken from their place
// in the window.
Result<std::shared_ptr<AudioMetalBuffer>> AudioMetalEncoderStack::forward_incremental_kv(
    const AudioMetalBuffer& input, std::uint64_t total_frames, std::uint64_t query_start, std::uint64_t n_queries,
    std::uint64_t lookahead, std::uint64_t tokens_per_window) {
  WorkspaceLock lock(*state_);
  if (state_->poisoned) return fail(kPoisoned);
  if (!state_->workspace) return fail("audio metal stack workspace was not reserved before incremental forward");
  AudioMetalEncoderStackWorkspace& ws = *state_->workspace;
  const AudioMetalEncoderConfig& c = shared_->config;
  ZOV_TRY(c.validate());
  const std::uint64_t t = total_frames, s = query_start, m = n_queries;
  if (t == 0) return fail("audio metal layer: n_frames must be > 0");
  if (m == 0) return fail("audio metal incremental stack: n_queries must be > 0");
  // Tested before s + m is formed, since a wrapped sum would be small and slip past the next
  // check.
  if (s > UINT64_MAX - m) return fail("audio metal incremental query range overflow");
  // The range may end exactly at the window's end: with t = 100, s = 80 and m = 20 the sum is 100
  // and passes.
  if (s + m > t)
    return fail(fmt::format("audio metal incremental query range {}..{} exceeds total_frames={}", s, s + m, t));
  ZOV_TRY(check_input(input, t, c.d_model, "incremental input"));
  ZOV_TRY(check_capacity(ws, t));
  ZOV_TRY(check_scratch(ws, t));
  ZOV_TRY(check_scratch(ws, m));
  const auto& layers = shared_->layers;
  if (layers.empty()) return fail("audio metal incremental stack: layers must be non-empty");
  // Layer i uses ring i, so a shorter vector would be read past its end.
  if (ws.k_caches.size() < layers.size() || ws.v_caches.size() < layers.size())
    return fail("audio metal incremental stack: K/V cache buffers were not reserved for all layers");
  buffers::AudioMetalRuntime& runtime = *ZOV_TRY(buffers::runtime());
  const auto& pair = ws.slot_pairs[ws.forward_calls.fetch_add(1) % 2];
  const AudioMetalBuffer* out = nullptr;
  ZOV_TRY(run_one_command_buffer(
      runtime, "zov.audio_metal.stack_forward_incremental_kv", [&](auto& encoder) -> Result<void> {
        const std::uint64_t d = c.d_model;
        // Packs the query rows at the top of slot_a: for s = 80 and m = 20, window rows 80..99
        // become slot rows 0..19.
        ZOV_TRY(kernels::encode_copy_rows_bf16(runtime, encoder, input, pair.slot_a, s, 0, m, d, d, d));
        const AudioMetalBuffer* in = &pair.slot_a;
        for (std::size_t i = 0; i < layers.size(); ++i) {
          // The copied rows occupy slot_a, so the parity is the reverse of forward's: layer 0
          // writes slot_b, and three layers go a, b, a, b.
          out = i % 2 == 0 ? &pair.slot_b : &pair.slot_a;
          // Each layer has its own pair of rings, but the head, capacity and query range are
          // common to all layers, which keeps the rings in step.
          const layer::AudioLayerKvRing ring{ws.k_caches[i], ws.v_caches[i], t, s, m, lookahead, tokens_per_window,
                                             ws.kv_head, ws.capacity_frames};
          ZOV_TRY(layer::encode_layer_forward_incremental_kv(runtime, encoder, *in, *out, ws.scratch, layers[i], c,
                                                             ring));
          in = out;
        }
        return {};
      }));
  return std::make_shared<AudioMetalBuffer>(*out);
}

}  // namespace vorel_metal::audio_metal::stack
