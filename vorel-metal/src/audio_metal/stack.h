// The audio tower's transformer stack: every encoder layer's weights, loaded once per model and
// shared by every encoder runtime, and one workspace per runtime (K/V rings, layer scratch, two
// pairs of output slots) under a lock that is poisoned when an operation ends abnormally.
// Each forward is one command buffer with one compute encoder.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vorel-core/src/raw_safetensors.h"
#include "vorel-core/src/result.h"
#include "vorel-metal/src/audio_metal/buffers.h"
#include "vorel-metal/src/audio_metal/layer.h"
#include "vorel-metal/src/model/checkpoint.h"

namespace vorel_metal::audio_metal::stack {

using buffers::AudioMetalBuffer;
using layer::AudioLayerAttention;
using layer::AudioMetalEncoderConfig;
using layer::AudioMetalLayerScratch;
using layer::AudioMetalLayerWeights;
using vorel_core::Result;

struct AudioMetalEncoderStackShared {
  std::vector<AudioMetalLayerWeights> layers;
  AudioMetalEncoderConfig config;
};

struct AudioMetalEncoderStackWorkspace {
  struct SlotPair {
    AudioMetalBuffer slot_a, slot_b;
  };
  std::vector<AudioMetalBuffer> k_caches, v_caches;
  AudioMetalLayerScratch scratch;
  SlotPair slot_pairs[2];
  std::uint64_t capacity_frames = 0;
  std::uint64_t kv_head = 0;
  std::atomic<std::uint64_t> forward_calls{0};
};

class AudioMetalEncoderStack {
 public:
  explicit AudioMetalEncoderStack(std::shared_ptr<const AudioMetalEncoderStackShared> shared)
      : shared_(std::move(shared)) {}

  // Configuration from the audio config (checked before any tensor is read), then each layer's
  // sixteen tensors under "thinker.audio_tower.layers.{i}".
  static Result<AudioMetalEncoderStack> from_checkpoint_with_raw(const model::Checkpoint& checkpoint,
                                                                 const vorel_core::raw_safetensors::RawSafetensors& raw);

  const std::shared_ptr<const AudioMetalEncoderStackShared>& shared() const { return shared_; }

  // A new workspace for `rows` rows replaces the old one only when every allocation succeeded.
  Result<void> reserve_workspace(std::uint64_t rows);
  // The first n rows of the returned slot are the stack's output over rows 0..n-1 of `input`.
  Result<std::shared_ptr<AudioMetalBuffer>> forward(const AudioMetalBuffer& input, std::uint64_t n,
                                                    const AudioLayerAttention& attention);
  // Rows query_start..+n_queries of a window of total_frames rows, keys and values through the rings.
  Result<std::shared_ptr<AudioMetalBuffer>> forward_incremental_kv(const AudioMetalBuffer& input,
                                                                   std::uint64_t total_frames,
                                                                   std::uint64_t query_start, std::uint64_t n_queries,
                                                                   std::uint64_t lookahead,
                                                                   std::uint64_t tokens_per_window);

  // Moves logical key 0 of every layer's K/V ring `shift` rows on (a window that slid), after
  // checking that the workspace holds the `valid` frozen rows being kept.
  Result<void> advance_kv_head(std::uint64_t shift, std::uint64_t valid);

  // Read-only views for the streaming paths and tests; nullptr before any reserve.
  const AudioMetalEncoderStackWorkspace* workspace_for_testing() const { return state_->workspace.get(); }

 private:
  struct State {
    std::mutex mutex;
    bool poisoned = false;
    std::unique_ptr<AudioMetalEncoderStackWorkspace> workspace;
  };

  std::shared_ptr<const AudioMetalEncoderStackShared> shared_;
  std::unique_ptr<State> state_ = std::make_unique<State>();
};

}  // namespace vorel_metal::audio_metal::stack
