// The audio encoder's GPU runtime: its own device handle, both builds of the audio kernel library
// and a pipeline cache, with command buffers on the text runtime's main and audio-overlap queues.
// Audio buffers with bounds-checked host access and their hand-off to the text side, the
// submission rule (wait, or signal the audio-to-text event and keep pending), blit copies and
// moves, the bounds-checked dispatch that audio encoders use, and the audio encoder's trace lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/metal/src/device.h"
#include "vorel-core/src/result.h"
#include "vorel-metal/src/model/tq1s_metal/buffers.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"

namespace vorel_metal::audio_metal::buffers {

using vorel_core::Result;

// The audio encoder's diagnostic switches (kept with the other process-wide switches).
using model::tq1s_metal::features::AUDIO_ENCODER_LAYER_TRACE;
using model::tq1s_metal::features::AUDIO_ENCODER_SUBSTEP_TRACE_LAYER;
using model::tq1s_metal::features::AUDIO_TIMING_ENABLED;

// The per-thread list of committed, unwaited audio command buffers lives with the text side's
// buffers, whose audio concatenation blit appends to it too.
using model::tq1s_metal::buffers::last_pending_async_audio_command_buffer;
using model::tq1s_metal::buffers::pending_async_audio_command_buffer_count;
using model::tq1s_metal::buffers::retain_pending_async_audio_command_buffer;

enum class AudioMetalLibraryFlavour : std::uint8_t { Deterministic = 0, Fast = 1 };
// "Deterministic" or "Fast".
const char* display_name(AudioMetalLibraryFlavour flavour);
// The flavour that serves new pipelines now: FAST_AUDIO_METAL_ENABLED.
AudioMetalLibraryFlavour audio_flavour();

// Shared handle of one audio buffer (shared storage, tracked hazards) and the byte length asked
// for at allocation, against which every host access and dispatch binding is checked. Audio
// buffers are not entered into the text side's buffer accounting.
class AudioMetalBuffer {
 public:
  platform::metal::Buffer* buffer() const { return buffer_.get(); }
  const std::shared_ptr<platform::metal::Buffer>& metal_buffer() const { return buffer_; }
  std::uint64_t len() const { return len_; }
  bool same_buffer(const AudioMetalBuffer& other) const { return buffer_ == other.buffer_; }

  // The first `count` f32 values.
  Result<std::vector<float>> as_f32_vec(std::uint64_t count) const;
  Result<std::vector<std::byte>> read_bytes(std::uint64_t offset, std::uint64_t count) const;
  Result<void> write_bytes(std::uint64_t offset, std::span<const std::byte> bytes) const;
  // `count` raw bf16 values from element `elem_offset`.
  Result<std::vector<std::uint16_t>> read_bf16_at(std::uint64_t elem_offset, std::uint64_t count) const;

  // The same Metal buffer as a text-side handle of the buffer's own length, accounted under `site`
  // with zero bytes; both handles stay valid and share the memory.
  model::tq1s_metal::buffers::MetalBufferHandle to_tq1s_handle(std::string_view site) const;

 private:
  friend class AudioMetalRuntime;
  AudioMetalBuffer(std::shared_ptr<platform::metal::Buffer> buffer, std::uint64_t len)
      : buffer_(std::move(buffer)), len_(len) {}
  std::byte* contents() const { return static_cast<std::byte*>(buffer_->contents()); }

  std::shared_ptr<platform::metal::Buffer> buffer_;
  std::uint64_t len_ = 0;
};

class AudioMetalRuntime {
 public:
  // Creation with the given library bytes (the process-wide runtime passes the embedded ones):
  // device, deterministic library, fast library, the text runtime's two queues, an empty cache.
  static Result<std::unique_ptr<AudioMetalRuntime>> create(std::span<const std::byte> det_library_bytes,
                                                           std::span<const std::byte> fast_library_bytes);

  platform::metal::Device& device() const { return *device_; }
  const std::shared_ptr<platform::metal::Library>& library(AudioMetalLibraryFlavour flavour) const {
    return flavour == AudioMetalLibraryFlavour::Fast ? fast_library_ : det_library_;
  }
  const std::shared_ptr<platform::metal::CommandQueue>& command_queue() const { return command_queue_; }
  const std::shared_ptr<platform::metal::CommandQueue>& audio_overlap_queue() const { return audio_overlap_queue_; }

  // The pipeline of `kernel_name` in the flavour of FAST_AUDIO_METAL_ENABLED, built once per
  // (flavour, name) under the cache's lock; failed lookups cache nothing.
  Result<std::shared_ptr<platform::metal::ComputePipelineState>> pipeline(std::string_view kernel_name);
  std::size_t pipeline_cache_entries() const;

  // A zero-filled buffer of `len` bytes with the label set.
  Result<AudioMetalBuffer> new_buffer(std::uint64_t len, std::string_view label) const;
  Result<AudioMetalBuffer> new_buffer_with_data(std::span<const std::byte> bytes, std::string_view label) const;
  // A command buffer on the audio-overlap queue while AUDIO_TEXT_QUEUE_OVERLAP_ENABLED is on, else on
  // the main queue, after the capture check, labelled with the capture-scoped label.
  Result<std::shared_ptr<platform::metal::CommandBuffer>> new_command_buffer(std::string_view label) const;

 private:
  AudioMetalRuntime() = default;

  struct PipelineKey {
    AudioMetalLibraryFlavour flavour;
    std::string_view name;
  };
  struct StoredKey {
    AudioMetalLibraryFlavour flavour;
    std::string name;
  };
  // XXH64 of the name, seeded per process at random and by the flavour.
  struct KeyHash {
    using is_transparent = void;
    std::uint64_t seed;
    std::size_t operator()(const PipelineKey& k) const;
    std::size_t operator()(const StoredKey& k) const { return (*this)(PipelineKey{k.flavour, k.name}); }
  };
  struct KeyEqual {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return a.flavour == b.flavour && std::string_view(a.name) == std::string_view(b.name);
    }
  };
  using PipelineMap =
      std::unordered_map<StoredKey, std::shared_ptr<platform::metal::ComputePipelineState>, KeyHash, KeyEqual>;

  std::shared_ptr<platform::metal::Device> device_;
  std::shared_ptr<platform::metal::Library> det_library_;
  std::shared_ptr<platform::metal::Library> fast_library_;
  std::shared_ptr<platform::metal::CommandQueue> command_queue_;
  std::shared_ptr<platform::metal::CommandQueue> audio_overlap_queue_;
  mutable std::mutex pipeline_mutex_;
  PipelineMap pipelines_{0, KeyHash{0}};
};

// The process-wide audio runtime, created by the first call from the embedded libraries; a failed
// creation is remembered and every later call fails with the same message, never retrying.
Result<AudioMetalRuntime*> runtime();

// `runtime()`, then a buffer of 4 (f32) or 2 (bf16) bytes per element.
Result<AudioMetalBuffer> allocate_f32_buffer(std::uint64_t count, std::string_view label);
Result<AudioMetalBuffer> allocate_bf16_buffer(std::uint64_t count, std::string_view label);

// ---- Submission ----

// Submits a command buffer whose encoders have all ended. Overlap off: commit, wait, release (the
// signal flag is ignored); a command buffer that failed on the device gives "Metal command buffer
// {label} failed: {error}". Overlap on: with `signal`, a signal of the audio-to-text event with the
// next value is encoded at the end; then commit without waiting and keep it pending on this thread.
Result<void> submit_audio_command_buffer(std::shared_ptr<platform::metal::CommandBuffer> command_buffer, bool signal);
// Empties this thread's pending list, releasing every entry in order without waiting.
void release_pending_async_audio_command_buffers();

// ---- Blits ----

struct AudioBlitRegion {
  const AudioMetalBuffer& src;
  const AudioMetalBuffer& dst;
  std::uint64_t src_offset = 0;
  std::uint64_t dst_offset = 0;
  std::uint64_t bytes = 0;
};
// Every region validated first, then one blit pass of copies in list order, submitted without a
// signal. An empty list does nothing.
Result<void> blit_copy_regions(std::string_view label, std::span<const AudioBlitRegion> regions);
// Each region moved through the start of `scratch` (two blit passes per region, in list order), so
// source and destination may overlap inside one buffer. Regions of 0 bytes, and regions whose
// source and destination are the same buffer at the same offset, are validated and skipped.
Result<void> blit_move_regions_via_scratch(std::string_view label, std::span<const AudioBlitRegion> regions,
                                           const AudioMetalBuffer& scratch);

// ---- Dispatch ----

// One binding of an audio dispatch, at the index of its position: a buffer from `offset` of which
// the kernel uses `bytes` bytes, or a parameter record copied with set_bytes.
struct AudioDispatchBinding {
  static AudioDispatchBinding buffer(const AudioMetalBuffer& b, std::uint64_t bytes, std::uint64_t offset = 0) {
    return AudioDispatchBinding{&b, offset, bytes, {}};
  }
  template <class T>
  static AudioDispatchBinding record(const T& params) {
    return AudioDispatchBinding{nullptr, 0, 0, std::as_bytes(std::span<const T, 1>(&params, 1))};
  }

  const AudioMetalBuffer* buf = nullptr;
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
  std::span<const std::byte> data;
};
struct AudioThreadgroupMemory {
  std::uint32_t index = 0;
  std::uint64_t length = 0;
};
// Checks every buffer binding against its buffer's `len` ("audio metal dispatch {kernel}: binding {i}
// range overflow", "audio metal dispatch {kernel}: binding {i} out of bounds: end={} len={}"), then
// takes the pipeline, and only then encodes: pipeline, bindings, threadgroup memory, dispatch.
// Nothing is encoded when a check or the lookup fails. The encoder calls go straight to the
// encoder: the text side's per-thread binding cache is neither read nor changed.
Result<void> encode_audio_dispatch(AudioMetalRuntime& runtime, platform::metal::ComputeCommandEncoder& encoder,
                                   std::string_view kernel_name, std::span<const AudioDispatchBinding> bindings,
                                   platform::metal::Size threadgroups, platform::metal::Size threads_per_threadgroup,
                                   std::span<const AudioThreadgroupMemory> threadgroup_memory = {});

// ---- Trace lines ----

// The list keeps the newest kAudioEncoderTraceLineCap lines: with timing on and nothing taking
// them, the oldest line is dropped (and counted) for each new one.
inline constexpr std::size_t kAudioEncoderTraceLineCap = 1024;
void push_audio_encoder_trace_line(std::string line);
// Every line kept since the last take, in push order; the list is left empty.
std::vector<std::string> take_audio_encoder_trace_lines();
// Lines dropped from a full list since the process started.
std::uint64_t audio_encoder_trace_lines_dropped();

}  // namespace vorel_metal::audio_metal::buffers
