// How much attention query row 0 of a decoder pass puts on the audio slots of the K8 key cache:
// the per-position row mass (head average) read after the recording, and the per-head frontier
// tail-stop digest (audio share, centre, peak, share on the last audio slots) the session takes
// from a per-thread slot. The kernels recompute the scores from the cache; they do not read the
// attention kernels' intermediate values.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "vorel-core/src/result.h"
#include "vorel-metal/src/model/tq1s_metal/buffers.h"
#include "vorel-metal/src/model/tq1s_metal/kv_cache.h"
#include "vorel-metal/src/model/tq1s_metal/mask.h"
#include "vorel-metal/src/model/tq1s_metal/recording.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"

namespace vorel_metal::model::tq1s_metal {

// Given by the session to every layer of a pass. The audio keys are slots audio_start ..
// audio_end - 1 of the lane; the tags travel unchanged into the results.
struct AudioAttentionCaptureRequest {
  std::uint64_t tag0 = 0;
  std::uint64_t tag1 = 0;
  std::uint64_t tag2 = 0;
  std::uint64_t audio_start = 0;
  std::uint64_t audio_end = 0;
  std::uint64_t capture = 0;  // non-zero: capture requested
  bool operator==(const AudioAttentionCaptureRequest&) const = default;
};
static_assert(sizeof(AudioAttentionCaptureRequest) == 48);

struct AudioAttentionTopEntry {
  std::uint64_t position = 0;
  std::uint64_t index = 0;
  float mass = 0.0f;
  bool operator==(const AudioAttentionTopEntry&) const = default;
};

inline constexpr std::size_t AUDIO_ATTENTION_TOP_ENTRIES = 16;

struct AudioAttentionRowMassSummary {
  std::vector<float> masses;                // per audio position, head-averaged
  std::vector<AudioAttentionTopEntry> top;  // largest masses first, at most 16
  std::uint64_t tag0 = 0;
  std::uint64_t tag1 = 0;
  std::uint64_t tag2 = 0;
  std::uint64_t audio_start = 0;
  std::uint64_t audio_end = 0;
  std::uint64_t capture = 0;
  std::uint64_t heads = 0;
  std::uint64_t peak_position = 0;
  float total_mass = 0.0f;
  float center = -1.0f;
  float peak_mass = 0.0f;
};

// A capture encoded into a recording, read once the recording has completed.
class AudioAttentionRowMassPending {
 public:
  struct None {
    AudioAttentionCaptureRequest request;
  };
  // num_heads x (audio_end - audio_start) f32.
  struct Contiguous {
    AudioAttentionCaptureRequest request;
    std::uint64_t num_heads = 0;
    MetalBufferHandle row_mass;
  };
  // num_heads x total_audio_len f32, audio_a's slots then audio_b's.
  struct Ranges {
    AudioAttentionCaptureRequest request;
    MetalBufferHandle row_mass;
    std::uint64_t num_heads = 0;
    std::uint64_t total_audio_len = 0;
    Tq1sAudioRingHalf audio_a;
    Tq1sAudioRingHalf audio_b;
  };

  std::variant<None, Contiguous, Ranges> kind;

  vorel_core::Result<AudioAttentionRowMassSummary> read_summary() const;
};

// Head means of the frontier digest over the heads with some attention on audio.
struct AudioFrontierTailStopSummary {
  AudioAttentionCaptureRequest request;
  std::uint64_t right_edge_tokens = 0;
  std::uint64_t heads = 0;
  float mass = 0.0f;
  float center = 0.0f;
  float peak_index = 0.0f;
  float right_edge_mass = 0.0f;
  float peak_mass = 0.0f;
};

// Capture of query row 0 over key slots audio_start .. audio_end - 1: nothing when the request
// does not ask for one; the frontier digest into this thread's slot when
// AUDIO_FRONTIER_TAIL_STOP_OUT_ENABLED is set (replacing an earlier one); the row mass always.
// `q` holds the pass's rotated queries; head_dim at most 128.
vorel_core::Result<AudioAttentionRowMassPending> maybe_encode_audio_frontier_tail_stop_summary_k8_v4(
    recording::Tq1sCommandBufferRecording& recording, const MetalBufferHandle& q,
    const Tq1sMetalKvCacheBuffers& key_cache, const MetalBufferHandle& cache_cos, const MetalBufferHandle& cache_sin,
    const runtime::Tq1sSequenceAttentionLayout& sequence_layout, const runtime::Tq1sDecodeLaneLayout& lane_layout,
    const AudioAttentionCaptureRequest& request);

// The row mass over the two audio ring halves (audio_a's slots, then audio_b's); the pending has a
// default request, which the caller replaces.
vorel_core::Result<AudioAttentionRowMassPending> encode_audio_attention_row_mass_ranges_k8_v4(
    recording::Tq1sCommandBufferRecording& recording, const MetalBufferHandle& q,
    const Tq1sMetalKvCacheBuffers& key_cache, const MetalBufferHandle& cache_cos, const MetalBufferHandle& cache_sin,
    const runtime::Tq1sSequenceAttentionLayout& sequence_layout, const runtime::Tq1sDecodeLaneLayout& lane_layout,
    const Tq1sAudioRingHalf& audio_a, const Tq1sAudioRingHalf& audio_b);

// Empties this thread's frontier slot; none when it was empty, its buffer could not be read, or no
// head attended to audio.
std::optional<AudioFrontierTailStopSummary> take_audio_frontier_tail_stop_summary();

// The summary of head-averaged masses of positions audio_start + i (heads, tags and range from
// `request`).
AudioAttentionRowMassSummary summarize_audio_attention_masses(std::vector<float> masses,
                                                              const AudioAttentionCaptureRequest& request,
                                                              std::uint64_t heads);

}  // namespace vorel_metal::model::tq1s_metal
