// The process-wide GPU runtime of the text side: the device, three command queues, the audio-to-text
// event, both builds of the text kernel library, the pipeline cache and the capture state; the
// per-thread encoder binding cache, the dispatch operations, the recording wrappers and the shape
// records that encoders validate before they dispatch.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/metal/src/device.h"
#include "vorel-core/src/result.h"
#include "vorel-core/src/source_location.h"
#include "vorel-metal/src/checked.h"
#include "vorel-metal/src/model/metal/tq_params.h"
#include "vorel-metal/src/model/tq1s_metal/buffers.h"
#include "vorel-metal/src/model/tq1s_metal/capture.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/model/tq1s_metal/recording.h"

namespace vorel_metal::model::tq1s_metal::runtime {

using buffers::BufferOwner;
using buffers::MetalBufferHandle;
using recording::Tq1sCommandBufferRecording;
using vorel_core::Result;

enum class MetalLibraryFlavour { Deterministic, Fast };
// "Deterministic" or "Fast".
const char* debug_text(MetalLibraryFlavour flavour);
// The flavour of text pipelines now: FAST_TEXT_METAL_ENABLED.
MetalLibraryFlavour text_flavour();

// Number of recordings begun in the process.
inline std::atomic<std::uint64_t> TQ1S_COMMAND_BUFFER_COUNT{0};

// Per thread: set on the blind-AR worker thread; read by the recording's queue choice.
bool blind_ar_overlap_queue_active();
void set_blind_ar_overlap_queue_active(bool active);

// Per thread: set by the streaming session for the duration of each decoder pass it runs on the
// thread (STRICT_STREAMING_ACTIVE); nothing below the session reads it.
bool strict_streaming_active();
void set_strict_streaming_active(bool active);

// Sets the strict-streaming flag of this thread for its lifetime and clears it when it ends, on
// every path out of the pass.
class StrictStreamingScope {
 public:
  StrictStreamingScope() { set_strict_streaming_active(true); }
  ~StrictStreamingScope() { set_strict_streaming_active(false); }
  StrictStreamingScope(const StrictStreamingScope&) = delete;
  StrictStreamingScope& operator=(const StrictStreamingScope&) = delete;
};

// A retained Metal device: creates kernel libraries and tracked buffers.
class MetalDeviceHandle {
 public:
  explicit MetalDeviceHandle(std::shared_ptr<platform::metal::Device> device) : device_(std::move(device)) {}

  platform::metal::Device& device() const { return *device_; }
  const std::shared_ptr<platform::metal::Device>& metal_device() const { return device_; }

  // "Metal {name} library load failed: {platform error}".
  Result<std::shared_ptr<platform::metal::Library>> new_library(std::span<const std::byte> bytes,
                                                                std::string_view name) const;

  // A zero-filled buffer accounted under `site`, labelled when a label is given;
  // "failed to allocate Metal buffer of {} bytes".
  Result<MetalBufferHandle> new_buffer_with_accounting_site(std::uint64_t length, std::string_view site,
                                                            std::optional<std::string_view> label = std::nullopt) const;
  // A copy of `bytes`, unlabelled, accounted under the caller's source position ("file:line").
  Result<MetalBufferHandle> new_buffer_with_data(
      std::span<const std::byte> bytes, vorel_core::SourceLocation location = vorel_core::SourceLocation::current()) const;
  // A buffer over the host bytes without a copy, keeping `owner` until the buffer is destroyed;
  // "newBufferWithBytesNoCopy returned nil for length {} (likely misaligned)".
  Result<MetalBufferHandle> new_buffer_no_copy_with_accounting_site(
      const void* pointer, std::uint64_t length, BufferOwner owner, std::string_view site,
      std::optional<std::string_view> label = std::nullopt) const;

 private:
  std::shared_ptr<platform::metal::Device> device_;
};

// What dispatch operations bind at one buffer index: a buffer (or none) and a byte offset.
struct MetalBufferBinding {
  std::optional<MetalBufferHandle> buffer;
  std::uint64_t offset = 0;

  MetalBufferBinding() = default;
  MetalBufferBinding(const MetalBufferHandle& b, std::uint64_t off = 0) : buffer(b), offset(off) {}
  MetalBufferBinding(std::optional<MetalBufferHandle> b, std::uint64_t off = 0) : buffer(std::move(b)), offset(off) {}
};

// The state last set on this thread's current compute encoder.
struct EncoderBindingCache {
  static constexpr std::uint32_t kThreadgroupMemorySlots = 4;
  static constexpr std::uint32_t kBufferSlots = 32;
  struct Slot {
    const platform::metal::Buffer* buffer = nullptr;
    std::uint64_t offset = 0;
    bool operator==(const Slot&) const = default;
  };
  std::array<std::optional<std::uint64_t>, kThreadgroupMemorySlots> threadgroup_memory{};
  const platform::metal::ComputePipelineState* pipeline = nullptr;
  std::array<Slot, kBufferSlots> buffers{};

  void clear() { *this = EncoderBindingCache{}; }
};

// Runs `f` with this thread's ENCODER_BINDING_CACHE; a nested call panics.
void with_encoder_binding_cache(const std::function<void(EncoderBindingCache&)>& f);
// Forgets everything recorded for this thread's encoder (when an encoder starts and ends).
void clear_encoder_binding_cache();

void set_compute_pipeline_state_cached(platform::metal::ComputeCommandEncoder& encoder,
                                       const std::shared_ptr<platform::metal::ComputePipelineState>& pipeline);
// Indexes 0 to 3 are cached; any other index is always set.
void set_threadgroup_memory_length_cached(platform::metal::ComputeCommandEncoder& encoder, std::uint64_t length,
                                          std::uint32_t index);
// Binds `bindings` to indexes first, first + 1, ...; only changed bindings are sent, one
// set_buffers call per run of consecutive changed bindings. Indexes from 32 on are always sent.
void bind_compute_buffers(platform::metal::ComputeCommandEncoder& encoder, std::uint32_t first_index,
                          std::span<const MetalBufferBinding> bindings);

namespace testing {
// Encoder calls made by the cached binding operations on this thread while an observer is set.
struct EncoderCallLog {
  struct SetBuffers {
    std::uint64_t location = 0, length = 0;
    bool operator==(const SetBuffers&) const = default;
  };
  std::vector<SetBuffers> set_buffers;
  std::vector<std::uint32_t> threadgroup_memory_indexes;
  std::uint32_t pipeline_sets = 0;
};
void set_encoder_call_observer(EncoderCallLog* log);
}  // namespace testing


class Tq1sDirectMetalRuntime {
 public:
  // Creation in the fixed order: device, both libraries, three queues, the event, the capture plan.
  static Result<std::unique_ptr<Tq1sDirectMetalRuntime>> create();
  ~Tq1sDirectMetalRuntime();

  const MetalDeviceHandle& device() const { return device_; }
  const std::shared_ptr<platform::metal::CommandQueue>& main_queue() const { return main_queue_; }
  const std::shared_ptr<platform::metal::CommandQueue>& audio_overlap_queue() const { return audio_overlap_queue_; }
  const std::shared_ptr<platform::metal::CommandQueue>& blind_ar_queue() const { return blind_ar_queue_; }
  const std::shared_ptr<platform::metal::SharedEvent>& audio_text_event() const { return audio_text_event_; }
  // Last value handed to a signal of the audio-to-text event; 0 = never signalled.
  std::atomic<std::uint64_t>& audio_text_last_signalled() { return last_signalled_; }
  const std::shared_ptr<platform::metal::Library>& library(MetalLibraryFlavour flavour) const {
    return flavour == MetalLibraryFlavour::Fast ? fast_library_ : deterministic_library_;
  }

  // The pipeline of `kernel_name` in the current text flavour, built once per (flavour, name).
  Result<std::shared_ptr<platform::metal::ComputePipelineState>> pipeline(std::string_view kernel_name);
  std::size_t pipeline_cache_entries() const;

  // Pipeline, bindings from index 0, dispatch; nothing is encoded when it fails.
  Result<void> encode_dispatch_with_offsets(platform::metal::ComputeCommandEncoder& encoder,
                                            std::string_view kernel_name, std::span<const MetalBufferBinding> bindings,
                                            platform::metal::Size threadgroups,
                                            platform::metal::Size threads_per_threadgroup);
  Result<void> encode_dispatch(platform::metal::ComputeCommandEncoder& encoder, std::string_view kernel_name,
                               std::span<const std::optional<MetalBufferHandle>> buffers,
                               platform::metal::Size threadgroups, platform::metal::Size threads_per_threadgroup);
  // One stand-alone recording ("zov.tq1s.command_buffer", encoder labelled with the kernel name)
  // holding this dispatch, committed and waited for.
  Result<void> dispatch_with_offsets(std::string_view kernel_name, std::span<const MetalBufferBinding> bindings,
                                     platform::metal::Size threadgroups, platform::metal::Size threads_per_threadgroup);

  // A recording around `work(recording)` -> Result<T>: finished when the work succeeds, dropped
  // (nothing committed) when it fails. A command buffer that faulted on the GPU gives its error.
  template <class F>
  auto with_command_recording(std::string_view command_buffer_label, std::string_view encoder_label, F&& work)
      -> std::invoke_result_t<F&, Tq1sCommandBufferRecording&>;
  // The same for work that needs only the live encoder: `work(encoder)` -> Result<T>.
  template <class F>
  auto with_command_encoder(std::string_view command_buffer_label, std::string_view encoder_label, F&& work)
      -> std::invoke_result_t<F&, platform::metal::ComputeCommandEncoder&>;

  // Called at the start of every command buffer of the text and audio sides: advances the capture
  // plan, starts or stops the one capture. A capture that fails to start is logged and turned off;
  // the command buffer goes ahead.
  Result<void> maybe_start_capture();
  // Pulse hooks (see capture.h).
  Result<bool> capture_begin_selected_pulse(std::uint64_t pulse);
  Result<bool> capture_end_selected_pulse(std::uint64_t pulse);
  // For tests: the state's kind ("off", "skip_count", "pulse", "phase", "active").
  std::string capture_state_kind() const;

 private:
  Tq1sDirectMetalRuntime(MetalDeviceHandle device) : device_(std::move(device)) {}
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using PipelineMap = std::unordered_map<std::string, std::shared_ptr<platform::metal::ComputePipelineState>,
                                         StringHash, std::equal_to<>>;

  MetalDeviceHandle device_;
  std::shared_ptr<platform::metal::CommandQueue> main_queue_;
  std::shared_ptr<platform::metal::CommandQueue> audio_overlap_queue_;
  std::shared_ptr<platform::metal::CommandQueue> blind_ar_queue_;
  std::shared_ptr<platform::metal::SharedEvent> audio_text_event_;
  std::shared_ptr<platform::metal::Library> deterministic_library_;
  std::shared_ptr<platform::metal::Library> fast_library_;
  std::atomic<std::uint64_t> last_signalled_{0};
  mutable std::mutex pipeline_mutex_;
  PipelineMap pipelines_[2];  // by flavour: deterministic, fast
  mutable std::mutex capture_mutex_;
  Tq1sDirectMetalCaptureState capture_state_;
  std::uint64_t capture_generation_ = 0;  // of the settings the plan was built from
};

// The process-wide runtime, created by the first call; a failed creation is remembered and every
// later call returns a new error with the same message. Never null on success.
Result<Tq1sDirectMetalRuntime*> runtime();
// The runtime when a call of runtime() has created it, else null; never creates it.
Tq1sDirectMetalRuntime* runtime_if_created();

// A new reference to the audio-overlap queue.
Result<std::shared_ptr<platform::metal::CommandQueue>> audio_overlap_command_queue();
// Encodes a signal of the audio-to-text event with the next value (1, 2, 3, ...) after the command
// buffer's work and returns that value.
Result<std::uint64_t> audio_text_event_encode_signal_in_cb(platform::metal::CommandBuffer& command_buffer);

// A labelled shared buffer of `length_bytes` bytes on the runtime's device, accounted under the label.
Result<MetalBufferHandle> new_shared_f32_buffer_labeled(std::uint64_t length_bytes, std::string_view label);

// The flavour setter lives with the switches.
using features::set_fast_metal_flavours;

// Kernel parameter record of the row projections (16 bytes), shared with the kernels.
using ::vorel_metal::model::metal::Tq1sProjectParams;

struct Tq1sProjectionLayout {
  std::uint64_t batch_rows = 0;
  std::uint64_t in_dim = 0;
  std::uint64_t start_row = 0;
  std::uint64_t out_rows = 0;
  std::uint64_t blocks_per_row = 0;
  std::uint64_t qbytes = 0;

  Result<void> validate(std::string_view label) const;
  Result<std::uint64_t> hidden_elems() const;
  Result<std::uint64_t> output_elems() const;
  // The record with every field checked to fit 32 bits (`label` names the stage in the message).
  Result<Tq1sProjectParams> project_params(std::string_view label) const;
  // The record in a parameter buffer of the recording (slot "project_params").
  Result<MetalBufferHandle> params_buffer(Tq1sCommandBufferRecording& recording, std::string_view label) const;
};

struct Tq1sSequenceAttentionLayout {
  std::uint64_t query_len = 0;
  std::uint64_t key_len = 0;
  std::uint64_t num_heads = 0;
  std::uint64_t num_kv_heads = 0;
  std::uint64_t head_dim = 0;

  Result<void> validate(std::string_view label) const;
  Result<std::uint64_t> mask_elems() const;
};

struct Tq1sDecodeLaneLayout {
  std::uint64_t lane_idx = 0;
  std::uint64_t lane_count = 0;
  std::uint64_t valid_len = 0;
  std::uint64_t lane_capacity = 0;

  Result<void> validate(std::string_view label) const;
};

struct Tq1sDenseStageLayout {
  std::uint64_t rows = 0;
  std::uint64_t width = 0;

  Result<std::uint64_t> elem_count(std::string_view label) const;
};

struct Tq1sRotaryStageLayout {
  std::uint64_t input_token_offset = 0;
  std::uint64_t output_token_offset = 0;
  std::uint64_t token_count = 0;
  std::uint64_t total_hidden_size = 0;
  std::uint64_t head_dim = 0;

  Result<std::uint64_t> table_elems(std::string_view label) const;
};

// ---- Recording wrappers ----

template <class F>
auto Tq1sDirectMetalRuntime::with_command_recording(std::string_view command_buffer_label,
                                                    std::string_view encoder_label, F&& work)
    -> std::invoke_result_t<F&, Tq1sCommandBufferRecording&> {
  using R = std::invoke_result_t<F&, Tq1sCommandBufferRecording&>;
  return platform::metal::autoreleasepool([&]() -> R {
    auto begun = Tq1sCommandBufferRecording::begin_on_runtime(*this, command_buffer_label, encoder_label);
    if (!begun) return vorel_core::Unexpected(std::move(begun).error());
    Tq1sCommandBufferRecording recording = std::move(*begun);
    R result = work(recording);
    if (!result) return result;  // the recording is dropped: nothing is committed
    auto finished = std::move(recording).finish();
    if (!finished) return vorel_core::Unexpected(std::move(finished).error());
    return result;
  });
}

template <class F>
auto Tq1sDirectMetalRuntime::with_command_encoder(std::string_view command_buffer_label,
                                                  std::string_view encoder_label, F&& work)
    -> std::invoke_result_t<F&, platform::metal::ComputeCommandEncoder&> {
  return with_command_recording(command_buffer_label, encoder_label,
                                [&](Tq1sCommandBufferRecording& recording) { return work(recording.encoder()); });
}

}  // namespace vorel_metal::model::tq1s_metal::runtime
