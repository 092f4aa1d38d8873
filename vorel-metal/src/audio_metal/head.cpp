/*
 * Projects encoder rows of d_model values to rows of output_dim values on the GPU: layer norm, a
 * first projection, GELU and a second projection, encoded into one command buffer. Loading checks
 * the weight shapes, reserve_workspace then allocates the intermediate buffers for a maximum row
 * count, and forward fails until that has happened. Reserving and running take the same lock,
 * because they share the workspace, its scratch buffers and the index of the next output slot.
 */
#include "vorel-metal/src/audio_metal/head.h"

#include <fmt/format.h>

#include <algorithm>

#include "vorel-metal/src/audio_metal/checkpoint.h"
#include "vorel-metal/src/audio_metal/kernels.h"
#include "vorel-metal/src/workspace_lock.h"

namespace vorel_metal::audio_metal::head {

using vorel_core::fail;

namespace {

// Reported by both reserve_workspace and forward, which refuse to touch the workspace once the
// state is marked poisoned.
constexpr const char* kPoisoned = "audio metal output head workspace mutex poisoned";
constexpr const char* kLabel = "zov.audio_metal.output_head_forward";

}  // namespace

// Reads the six tensors first and then compares them with the widths in the checkpoint's config. A
// missing tensor or a wrong shape returns an error before a head exists, so forward can size its
// work from d_model and output_dim alone.
Result<AudioMetalOutputHead> AudioMetalOutputHead::from_checkpoint_with_raw(
    const model::Checkpoint& checkpoint, const vorel_core::raw_safetensors::RawSafetensors& raw) {
  const auto bf16 = [&](const char* name) { return checkpoint::raw_bf16_buffer_from_checkpoint(raw, name); };
  const auto tq4 = [&](const char* name) { return checkpoint::tq4_weight_from_checkpoint(checkpoint, raw, name); };
  AudioMetalBuffer ln_w = ZOV_TRY(bf16("thinker.audio_tower.ln_post.weight"));
  AudioMetalBuffer ln_b = ZOV_TRY(bf16("thinker.audio_tower.ln_post.bias"));
  AudioMetalTq4Weight proj1 = ZOV_TRY(tq4("thinker.audio_tower.proj1.weight"));
  AudioMetalBuffer proj1_bias = ZOV_TRY(bf16("thinker.audio_tower.proj1.bias"));
  AudioMetalTq4Weight proj2 = ZOV_TRY(tq4("thinker.audio_tower.proj2.weight"));
  AudioMetalBuffer proj2_bias = ZOV_TRY(bf16("thinker.audio_tower.proj2.bias"));
  const auto& audio = checkpoint.config.thinker_config.audio_config;
  const std::uint64_t d = audio.d_model, out = audio.output_dim;
  ZOV_TRY(checkpoint::expect_bf16_values(ln_w, "thinker.audio_tower.ln_post.weight", d, "d_model"));
  ZOV_TRY(checkpoint::expect_bf16_values(ln_b, "thinker.audio_tower.ln_post.bias", d, "d_model"));
  ZOV_TRY(checkpoint::expect_tq4_shape(proj1, "thinker.audio_tower.proj1.weight", d, "d_model", d, "d_model"));
  ZOV_TRY(checkpoint::expect_bf16_values(proj1_bias, "thinker.audio_tower.proj1.bias", d, "d_model"));
  // The output width comes first in the shape: this projection maps d_model to output_dim, while
  // proj1 above is square.
  ZOV_TRY(checkpoint::expect_tq4_shape(proj2, "thinker.audio_tower.proj2.weight", out, "output_dim", d, "d_model"));
  ZOV_TRY(checkpoint::expect_bf16_values(proj2_bias, "thinker.audio_tower.proj2.bias", out, "output_dim"));
  // The last value is the epsilon that forward hands to the layer norm; it is fixed here, not read
  // from the config.
  return AudioMetalOutputHead(std::make_shared<AudioMetalOutputHeadWeights>(AudioMetalOutputHeadWeights{
      std::move(ln_w), std::move(ln_b), std::move(proj1), std::move(proj1_bias), std::move(proj2),
      std::move(proj2_bias), audio.d_model, audio.output_dim, 1e-5f}));
}

// May be called again to change the capacity. The new buffers are allocated into locals first, so
// a failed allocation leaves the previous workspace usable, and the lock keeps a forward from
// seeing the exchange.
Result<void> AudioMetalOutputHead::reserve_workspace(std::uint64_t n_tokens) {
  WorkspaceLock lock(*state_);
  if (state_->poisoned) return fail(kPoisoned);
  const std::uint64_t d = n_tokens * weights_->d_model, o = n_tokens * weights_->output_dim;
  AudioMetalBuffer normed = ZOV_TRY(buffers::allocate_bf16_buffer(d, "audio_metal.head.normed"));
  AudioMetalBuffer p1 = ZOV_TRY(buffers::allocate_bf16_buffer(d, "audio_metal.head.proj1_out"));
  AudioMetalBuffer act = ZOV_TRY(buffers::allocate_bf16_buffer(d, "audio_metal.head.proj1_act"));
  AudioMetalBuffer s0 = ZOV_TRY(buffers::allocate_bf16_buffer(o, "audio_metal.head.proj2_out.slot0"));
  AudioMetalBuffer s1 = ZOV_TRY(buffers::allocate_bf16_buffer(o, "audio_metal.head.proj2_out.slot1"));
  // Both projections use this one scratch buffer, so its row width is the larger of their outputs:
  // with d_model 1024 and output_dim 2048, 10 rows take 20480 values.
  AudioMetalBuffer mm = ZOV_TRY(buffers::allocate_f32_buffer(
      n_tokens * std::max(weights_->d_model, weights_->output_dim), "audio_metal.head.mm_out_f32"));
  // Replaces the old workspace in one step and starts again at output slot 0.
  state_->workspace.reset(new AudioMetalOutputHeadWorkspace{
      std::move(normed), std::move(p1), std::move(act), {std::move(s0), std::move(s1)}, std::move(mm), n_tokens, 0});
  return {};
}

// Takes n rows of d_model bf16 values from the start of the input, so 10 rows of width 1024 need
// 20480 bytes. A longer input is accepted and its remainder is not part of the work.
Result<std::shared_ptr<AudioMetalBuffer>> AudioMetalOutputHead::forward(const AudioMetalBuffer& input,
                                                                        std::uint64_t n, bool signal) {
  const AudioMetalOutputHeadWeights& w = *weights_;
  if (n == 0) return fail("audio metal output head: n_tokens must be > 0");
  const std::uint64_t needed = n * w.d_model * 2;
  if (input.len() < needed)
    return fail(
        fmt::format("audio metal output head: input buffer has {} bytes, expected >= {}", input.len(), needed));
  buffers::AudioMetalRuntime& runtime = *ZOV_TRY(buffers::runtime());
  // Held until the function returns, so that two calls cannot encode into the same intermediate
  // buffers at once or pick the same output slot.
  WorkspaceLock lock(*state_);
  if (state_->poisoned) return fail(kPoisoned);
  if (!state_->workspace) return fail("audio metal output head workspace was not reserved before forward");
  AudioMetalOutputHeadWorkspace& ws = *state_->workspace;
  if (ws.capacity < n)
    return fail(fmt::format("audio metal output head workspace capacity {} tokens is smaller than requested {}",
                            ws.capacity, n));
  // Slots alternate 0, 1, 0, so the call right after this one writes the other buffer, and the one
  // after that takes this slot again. A caller that keeps a result longer has to copy it out
  // before then.
  const std::uint64_t s = ws.next_slot;
  ws.next_slot = 1 - s;  // stands even if a later step fails

  auto cb = ZOV_TRY(runtime.new_command_buffer(kLabel));
  auto encoder = cb->compute_command_encoder();
  if (!encoder) return fail("failed to create audio metal compute encoder");
  encoder->set_label(kLabel);
  // Inside the lambda a failed step returns only from the lambda, so end_encoding below runs on
  // both paths. Metal requires an encoder to be ended before its command buffer is committed or
  // the encoder is released.
  const auto encoded = [&]() -> Result<void> {
    ZOV_TRY(kernels::encode_layer_norm(runtime, *encoder, input, w.ln_post_weight, w.ln_post_bias, ws.normed, n,
                                       w.d_model, w.eps));
    // The steps form a chain from normed to proj1_out to proj1_act to the output slot. The second
    // projection overwrites mm_out_f32, so it has to come after this one.
    ZOV_TRY(tq4::encode_tq4_project_fusedrot_bf16(runtime, *encoder, ws.normed, w.proj1, w.proj1_bias, ws.mm_out_f32,
                                                  ws.proj1_out, n, w.d_model));
    // GELU works value by value, hence the flat count n * d_model in place of rows and width.
    ZOV_TRY(kernels::encode_gelu(runtime, *encoder, ws.proj1_out, ws.proj1_act, n * w.d_model));
    return tq4::encode_tq4_project_fusedrot_bf16(runtime, *encoder, ws.proj1_act, w.proj2, w.proj2_bias,
                                                 ws.mm_out_f32, ws.proj2_out[s], n, w.output_dim);
  }();
  encoder->end_encoding();
  if (!encoded) return vorel_core::Unexpected(encoded.error());  // released uncommitted
  ZOV_TRY(buffers::submit_audio_command_buffer(std::move(cb), signal));
  // The slot was sized for the reserved capacity, so the buffer can be longer than this result;
  // only its first n rows belong to this call.
  return std::make_shared<AudioMetalBuffer>(ws.proj2_out[s]);
}

}  // namespace vorel_metal::audio_metal::head
