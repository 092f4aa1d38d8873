// The audio tower's output head: post layer norm, proj1 (d_model -> d_model), GELU, proj2
// (d_model -> output_dim), in one compute encoder of one command buffer, into one of two output
// slots that alternate per forward. Weights are shared by every fork; each fork has its own workspace.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "vorel-core/src/raw_safetensors.h"
#include "vorel-core/src/result.h"
#include "vorel-metal/src/audio_metal/buffers.h"
#include "vorel-metal/src/audio_metal/tq4.h"
#include "vorel-metal/src/model/checkpoint.h"

namespace vorel_metal::audio_metal::head {

using buffers::AudioMetalBuffer;
using tq4::AudioMetalTq4Weight;
using vorel_core::Result;

struct AudioMetalOutputHeadWeights {
  AudioMetalBuffer ln_post_weight, ln_post_bias;
  AudioMetalTq4Weight proj1;
  AudioMetalBuffer proj1_bias;
  AudioMetalTq4Weight proj2;
  AudioMetalBuffer proj2_bias;
  std::uint64_t d_model = 0;
  std::uint64_t output_dim = 0;
  float eps = 1e-5f;
};

struct AudioMetalOutputHeadWorkspace {
  AudioMetalBuffer normed, proj1_out, proj1_act;
  AudioMetalBuffer proj2_out[2];
  AudioMetalBuffer mm_out_f32;
  std::uint64_t capacity = 0;
  std::uint64_t next_slot = 0;
};

class AudioMetalOutputHead {
 public:
  explicit AudioMetalOutputHead(std::shared_ptr<const AudioMetalOutputHeadWeights> weights)
      : weights_(std::move(weights)) {}

  static Result<AudioMetalOutputHead> from_checkpoint_with_raw(const model::Checkpoint& checkpoint,
                                                               const vorel_core::raw_safetensors::RawSafetensors& raw);

  const std::shared_ptr<const AudioMetalOutputHeadWeights>& weights() const { return weights_; }
  // The same weights with a new, empty workspace.
  AudioMetalOutputHead fork() const { return AudioMetalOutputHead(weights_); }

  Result<void> reserve_workspace(std::uint64_t n_tokens);
  // The first n_tokens x output_dim bf16 values of the returned slot are the output.
  Result<std::shared_ptr<AudioMetalBuffer>> forward(const AudioMetalBuffer& input, std::uint64_t n_tokens,
                                                    bool signal);

 private:
  struct State {
    std::mutex mutex;
    bool poisoned = false;
    std::unique_ptr<AudioMetalOutputHeadWorkspace> workspace;
  };

  std::shared_ptr<const AudioMetalOutputHeadWeights> weights_;
  std::unique_ptr<State> state_ = std::make_unique<State>();
};

}  // namespace vorel_metal::audio_metal::head
