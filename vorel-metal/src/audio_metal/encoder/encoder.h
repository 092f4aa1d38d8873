// The audio encoder as the streaming session drives it: the `AudioTowerEncoder` interface, its
// per-session runtime configuration and per-pulse figures, and `MetalBackedAudioEncoder`, its one
// implementation. One encoder is loaded per model; each session forks its own runtime, which
// shares the weights and owns its workspaces, caches, pulse state, configuration and figures.
// The whole-window encode (chunks through the conv-stem cache, positions, windowed stack, head)
// lives here too; the streaming pulse encode is in pulse.cpp beside it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorel-core/src/result.h"
#include "vorel-metal/src/audio_metal/buffers.h"
#include "vorel-metal/src/audio_metal/encoder/features.h"
#include "vorel-metal/src/audio_metal/encoder/pulse_state.h"
#include "vorel-metal/src/audio_metal/encoder/shared.h"
#include "vorel-metal/src/audio_metal/encoder/workspace.h"
#include "vorel-metal/src/audio_metal/head.h"
#include "vorel-metal/src/audio_metal/stack.h"
#include "vorel-metal/src/model/checkpoint.h"

namespace vorel_metal::audio_metal::encoder {

using buffers::AudioMetalBuffer;
using vorel_core::Result;

// The settings a session hands its encoder runtime. The default record has every optional field
// absent, every count 0 and every switch off.
struct AudioEncoderRuntimeConfig {
  std::optional<std::uint64_t> lookahead_mel_frames;  // present: lookahead mode (right context in mel frames)
  std::optional<std::string> sim_dump_path;           // pre-position similarity dump of the full encode
  std::optional<float> flux_skip_threshold;           // cosine threshold of the per-layer path's flux skip
  std::uint64_t recompute_tail_tokens = 0;            // trailing rows the per-layer path never freezes
  bool kv_cache_enabled = false;                      // carried for the session
  bool sliced_require = false;                        // -> AUDIO_ENCODER_SLICED_REQUIRE
  bool kv_cache_require = false;                      // -> AUDIO_ENCODER_KV_CACHE_REQUIRE
  bool timing_enabled = false;                        // -> AUDIO_TIMING_ENABLED
  bool temporal_merge_active = false;                 // the full encode keeps the pre-position rows

  bool operator==(const AudioEncoderRuntimeConfig&) const = default;
};

// The encoder's figures of one pulse encode.
struct AudioEncoderPulseStats {
  std::uint64_t window_chunks = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t tokens_per_window = 0;
  std::uint64_t valid_before = 0;
  std::uint64_t shifted_tokens = 0;
  std::uint64_t valid_after_shift = 0;
  std::uint64_t stable_end = 0;
  std::uint64_t recompute_start = 0;
  std::uint64_t n_queries = 0;
  std::uint64_t lookahead_tokens = 0;
  std::uint64_t recompute_tail = 0;
  std::uint64_t full_chunks = 0;
  std::uint64_t full_cache_hits = 0;
  std::uint64_t tail_cached_rows = 0;
  std::uint64_t tail_stable_rows = 0;
  std::uint64_t tail_fresh_rows = 0;
  bool layer_kv_path = false;
  bool flux_skip = false;

  bool operator==(const AudioEncoderPulseStats&) const = default;
};

class AudioTowerEncoder {
 public:
  virtual ~AudioTowerEncoder() = default;

  // A new, separately owned runtime sharing the loaded weights, with fresh per-session state.
  virtual std::unique_ptr<AudioTowerEncoder> fork_runtime() const = 0;
  // Full encode of one mel-major window (value of bin m at frame t is element m * n_frames + t).
  virtual Result<EncodedAudioFeatures> encode_log_mel_features(std::span<const float> values, std::uint64_t n_mels,
                                                               std::uint64_t n_frames) = 0;
  // Streaming encode of one window whose first frame is absolute frame `start_frame`.
  virtual Result<EncodedAudioFeatures> encode_pulse(std::span<const float> values, std::uint64_t n_mels,
                                                    std::uint64_t n_frames, std::uint64_t start_frame) = 0;
  // Half the chunk length in mel frames.
  virtual std::uint64_t n_window() const = 0;
  // The inference attention window in mel frames.
  virtual std::uint64_t n_window_infer() const = 0;
  // Encoder output rows for a window of `frames` mel frames (the encode's own counting rule).
  virtual std::uint64_t encoded_tokens_for_mel_frames(std::uint64_t frames) const = 0;
  // Stored unchecked; takes effect at the next encode.
  virtual void set_n_window_infer(std::uint64_t frames) = 0;
  // Sizes every GPU workspace of this runtime for windows of up to `frames` mel frames; must
  // precede any encode.
  virtual Result<void> reserve_runtime_buffers_for_window(std::uint64_t frames) = 0;
  // Sets the three process-wide encoder switches from `config`, then stores it.
  virtual void set_runtime_config(AudioEncoderRuntimeConfig config) = 0;
  // The last pulse's figures, cleared.
  virtual std::optional<AudioEncoderPulseStats> take_last_pulse_stats() = 0;
  // Lowers the frozen prefix of the pulse state so that the next pulse recomputes the recompute tail.
  virtual void load_shed_audio_kv() = 0;
};

// A value behind its own mutex; `poisoned` is set when an exception left a locked scope
// (WorkspaceLock) and every later locker reports it.
template <class T>
struct Guarded {
  std::mutex mutex;
  bool poisoned = false;
  T value{};
};

// Conv-stem rows of one full-chunk position, reused while the chunk's mel values are unchanged.
struct AudioMetalConvCacheEntry {
  AudioMetalBuffer buffer;  // tokens_per_chunk x d_model bf16, "audio_metal.conv_cache.chunk_{j}"
  std::uint64_t checksum = 0;
  std::uint64_t tokens = 0;
  bool valid = false;
};
// Slot j serves full chunk j of every window.
struct AudioMetalConvCache {
  std::vector<std::optional<AudioMetalConvCacheEntry>> entries;
};

class MetalBackedAudioEncoder final : public AudioTowerEncoder {
 public:
  // Conv stem, stack, head and position table from the checkpoint's raw tensors, which must still
  // be present (a fatal programming error otherwise).
  static Result<std::unique_ptr<MetalBackedAudioEncoder>> from_checkpoint(const model::Checkpoint& checkpoint);
  // An encoder over parts already loaded (towers built in memory); `n_window_infer` is the
  // initial inference window in mel frames.
  static Result<std::unique_ptr<MetalBackedAudioEncoder>> from_parts(conv_stem::AudioMetalConvStem conv_stem,
                                                                     stack::AudioMetalEncoderStack stack,
                                                                     head::AudioMetalOutputHead head,
                                                                     std::uint64_t max_source_positions,
                                                                     std::uint64_t output_dim, std::uint64_t n_window,
                                                                     std::uint64_t n_window_infer);

  std::unique_ptr<AudioTowerEncoder> fork_runtime() const override;
  Result<EncodedAudioFeatures> encode_log_mel_features(std::span<const float> values, std::uint64_t n_mels,
                                                       std::uint64_t n_frames) override;
  Result<EncodedAudioFeatures> encode_pulse(std::span<const float> values, std::uint64_t n_mels,
                                            std::uint64_t n_frames, std::uint64_t start_frame) override;
  std::uint64_t n_window() const override { return shared_->chunk / 2; }
  std::uint64_t n_window_infer() const override { return n_window_infer_.load(std::memory_order_relaxed); }
  std::uint64_t encoded_tokens_for_mel_frames(std::uint64_t frames) const override;
  void set_n_window_infer(std::uint64_t frames) override { n_window_infer_.store(frames, std::memory_order_relaxed); }
  Result<void> reserve_runtime_buffers_for_window(std::uint64_t frames) override;
  void set_runtime_config(AudioEncoderRuntimeConfig config) override;
  std::optional<AudioEncoderPulseStats> take_last_pulse_stats() override;
  void load_shed_audio_kv() override;

  // The full encode of `n_mels` x `n_frames` bf16 values (checked by the caller). `conversion` is
  // reported as the "mel" stage, `start` begins the "total" stage, `timing` turns on the timing
  // and hash trace lines.
  Result<EncodedAudioFeatures> encode_bf16_log_mel_features(std::span<const std::uint16_t> values,
                                                            std::uint64_t n_frames,
                                                            std::chrono::steady_clock::duration conversion,
                                                            std::chrono::steady_clock::time_point start, bool timing);
  // A copy of the stored configuration; "audio metal encoder runtime config mutex poisoned".
  Result<AudioEncoderRuntimeConfig> runtime_config() const;
  // Stores the record as present; a poisoned lock stores nothing.
  void set_last_pulse_stats(AudioEncoderPulseStats stats);
  std::uint64_t audio_tokens_for_mel_frames(std::uint64_t frames) const {
    return shared_->audio_tokens_for_mel_frames(frames);
  }

  // The parts the encode paths work on. Lock order: encode workspace, then pulse state, then any
  // of runtime configuration, stack workspace and statistics; the conv cache is taken alone.
  const MetalBackedAudioEncoderShared& shared() const { return *shared_; }
  stack::AudioMetalEncoderStack& stack() { return stack_; }
  head::AudioMetalOutputHead& head() { return head_; }
  Guarded<std::optional<AudioMetalEncodeWorkspace>>& encode_workspace() { return *encode_workspace_; }
  Guarded<AudioMetalConvCache>& conv_cache() { return *conv_cache_; }
  Guarded<std::optional<EncoderPulseState>>& pulse_state() { return *pulse_state_; }

  // Process-wide counter of the pre-position similarity dumps, shared by all runtimes.
  static std::atomic<std::uint64_t> CALL_IDX;

 private:
  MetalBackedAudioEncoder(std::shared_ptr<const MetalBackedAudioEncoderShared> shared,
                          stack::AudioMetalEncoderStack stack, head::AudioMetalOutputHead head,
                          std::uint64_t n_window_infer);

  std::shared_ptr<const MetalBackedAudioEncoderShared> shared_;
  stack::AudioMetalEncoderStack stack_;
  head::AudioMetalOutputHead head_;
  std::unique_ptr<Guarded<std::optional<AudioMetalEncodeWorkspace>>> encode_workspace_ =
      std::make_unique<Guarded<std::optional<AudioMetalEncodeWorkspace>>>();
  std::unique_ptr<Guarded<AudioMetalConvCache>> conv_cache_ = std::make_unique<Guarded<AudioMetalConvCache>>();
  std::unique_ptr<Guarded<std::optional<EncoderPulseState>>> pulse_state_ =
      std::make_unique<Guarded<std::optional<EncoderPulseState>>>();
  mutable std::unique_ptr<Guarded<AudioEncoderRuntimeConfig>> runtime_config_ =
      std::make_unique<Guarded<AudioEncoderRuntimeConfig>>();
  std::unique_ptr<Guarded<std::optional<AudioEncoderPulseStats>>> last_pulse_stats_ =
      std::make_unique<Guarded<std::optional<AudioEncoderPulseStats>>>();
  std::atomic<std::uint64_t> n_window_infer_{0};
};

// While AUDIO_TEXT_QUEUE_OVERLAP_ENABLED is on: commits an empty command buffer on the audio-overlap
// queue, waits for it (every audio command buffer committed before it has then completed) and
// empties this thread's pending list. Encodes call it first, so that their host writes into the
// workspace never race the unwaited GPU work of an earlier encode. Nothing while overlap is off.
Result<void> wait_for_earlier_audio_work();

// The checks of a mel-major window, in this order: bin count, at least one frame, no overflow of
// n_mels x n_frames, value count.
Result<void> check_log_mel_shape(std::span<const float> values, std::uint64_t n_mels, std::uint64_t n_frames,
                                 std::uint64_t num_mel_bins);

// FNV-1a 64 of `rows` runs of `frames` values converted to bf16 (low byte first); run r starts at
// element first + r * row_stride. Over a mel-major window with row_stride = n_frames and rows =
// n_mels it is the full encode's key of the chunk of `frames` frames from frame `first`.
std::uint64_t checksum_mel_chunk_as_bf16(std::span<const float> values, std::uint64_t rows, std::uint64_t row_stride,
                                         std::uint64_t first, std::uint64_t frames);

// The first rows x cols bf16 values of `buffer` as an f32 tensor dump [rows, cols] while a dump
// label is set; nothing otherwise.
Result<void> dump_bf16_encoder_boundary(std::string_view name, std::uint64_t rows, std::uint64_t cols,
                                        const AudioMetalBuffer& buffer);

}  // namespace vorel_metal::audio_metal::encoder
