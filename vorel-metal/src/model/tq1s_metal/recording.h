// One command recording: a command buffer on the runtime's main queue (or the blind-AR overlap queue)
// with one live compute encoder. Every text pass is one recording; encoders append dispatches to it
// and nothing waits in between. `finish` ends encoding, commits, waits and then drains the thread's
// pending diagnostic lists; destroying an unfinished recording ends the encoder and commits nothing
// more. `commit_encoded` may hand what is encoded so far to the queue early (execution overlaps the
// rest of the encoding); the recording then spans several command buffers of one queue, which run
// in order, and succeeds only when every one of them did.
//
// Beginning a recording is the clock of the thread's scratch arena: it rewinds the transient and
// parameter cursors and advances the recording counter (and does so before anything can fail).
#pragma once

#include <array>
#include <functional>

#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/metal/src/device.h"
#include "vorel-core/src/result.h"
#include "vorel-metal/src/model/tq1s_metal/buffers.h"
#include "vorel-metal/src/model/tq1s_metal/scratch.h"

namespace vorel_metal::model::tq1s_metal::runtime {
class Tq1sDirectMetalRuntime;
}

namespace vorel_metal::model::tq1s_metal::recording {

using scratch::Tq1sScratchSlot;
using vorel_core::Result;

// The per-thread pending diagnostic lists that `finish` drains after the GPU completed, in this order.
enum class FinishDrain : std::uint8_t {
  QaActivationQuantTrace,  // QA_ACTIVATION_QUANT_TRACE_PENDING
  QaQuantTrace,            // QA_QUANT_TRACE_PENDING
  QaDispatchTrace,         // QA_DISPATCH_TRACE_PENDING
  F32OutputTrace,          // F32_OUTPUT_TRACE_PENDING
};
inline constexpr std::size_t kFinishDrainCount = 4;
using DrainFn = void (*)();
// Replaces (or, with null, removes) the drain of one list, process-wide, and returns the previous
// one. Each drain empties the calling thread's list; the dispatch-trace drains are installed from
// the start.
DrainFn register_finish_drain(FinishDrain list, DrainFn drain);

// Ok when the command buffer did not fail; otherwise logs its error (target
// vorel_metal::model::tq1s_metal) and returns "Metal command buffer {label} failed: {error}".
Result<void> command_buffer_status(const platform::metal::CommandBuffer& command_buffer);

// A parameter record copied into the slot's next parameter buffer of this recording, of exactly the
// record's size (for stand-alone operations that have no recording).
template <class Record>
Result<buffers::MetalBufferHandle> transient_params(runtime::Tq1sDirectMetalRuntime& runtime, Tq1sScratchSlot slot,
                                                    const Record& record);

class Tq1sCommandBufferRecording {
 public:
  // Arena clock, capture check, command-buffer count, queue choice, labelled command buffer, the
  // audio-to-text event wait of the "fused_prefill" phase, labelled encoder, binding-cache clear.
  static Result<Tq1sCommandBufferRecording> begin_on_runtime(runtime::Tq1sDirectMetalRuntime& runtime,
                                                             std::string_view command_buffer_label,
                                                             std::string_view encoder_label);

  Tq1sCommandBufferRecording(Tq1sCommandBufferRecording&& other) noexcept;
  Tq1sCommandBufferRecording& operator=(Tq1sCommandBufferRecording&&) = delete;
  Tq1sCommandBufferRecording(const Tq1sCommandBufferRecording&) = delete;
  // Drop: ends the encoder if it is live; nothing is committed, and the trace records and
  // layer-input dumps queued since this recording began are discarded (their GPU copies never ran).
  ~Tq1sCommandBufferRecording();

  // Ends encoding, commits, waits until completed, drains the pending diagnostic lists. Returns the
  // first failed command buffer's error when a kernel faulted (see command_buffer_status); its own
  // queued trace records and dumps are then discarded instead of drained.
  Result<void> finish() &&;

  // Commits the dispatches encoded so far and continues in a new command buffer (same label) and
  // encoder on the same queue. The transient and parameter buffers stay this recording's until it
  // ends; a dropped recording waits for its committed parts. Encoding after this call must not
  // write, on the host, a buffer that the committed dispatches use. Does nothing (and returns
  // false) while a QA trace reads buffers at encoding time or a capture runs on the queue.
  Result<bool> commit_encoded();
  // Command buffers committed early by `commit_encoded`.
  std::size_t committed_parts() const { return committed_.size(); }

  // The live encoder; panics with "command recording encoder must be live" once it is gone.
  platform::metal::ComputeCommandEncoder& encoder();
  platform::metal::CommandBuffer& command_buffer() { return *command_buffer_; }
  runtime::Tq1sDirectMetalRuntime& runtime() { return *runtime_; }

  // Runs `handler` after the command buffer completed (or failed), once `finish` committed it; a
  // dropped recording runs none. Over several parts it runs after the last one and is passed the
  // first failed part, else the last.
  void add_completed_handler(std::function<void(platform::metal::CommandBuffer&)> handler);

  // `record` in the slot's next parameter buffer of this recording.
  template <class Record>
  Result<buffers::MetalBufferHandle> transient_params(Tq1sScratchSlot slot, const Record& record) {
    return recording::transient_params(*runtime_, slot, record);
  }

 private:
  Tq1sCommandBufferRecording(runtime::Tq1sDirectMetalRuntime& runtime,
                             std::shared_ptr<platform::metal::CommandBuffer> command_buffer,
                             std::shared_ptr<platform::metal::ComputeCommandEncoder> encoder);
  void end_encoder();
  Result<void> open_encoder(std::string_view encoder_label);
  // Drops the trace records and layer-input dumps queued on this thread since this recording began.
  void discard_own_pending();

  runtime::Tq1sDirectMetalRuntime* runtime_;
  std::shared_ptr<platform::metal::CommandBuffer> command_buffer_;
  std::shared_ptr<platform::metal::ComputeCommandEncoder> encoder_;
  std::vector<std::shared_ptr<platform::metal::CommandBuffer>> committed_;  // parts committed early
  std::array<std::size_t, 4> trace_marks_;  // pending trace records when the recording began
  std::size_t dump_mark_;                   // pending layer-input dumps when the recording began
  std::vector<std::function<void(platform::metal::CommandBuffer&)>> completed_handlers_;
};

namespace detail {
Result<buffers::MetalBufferHandle> transient_param_bytes(runtime::Tq1sDirectMetalRuntime& runtime,
                                                         Tq1sScratchSlot slot, std::span<const std::byte> bytes);
}

template <class Record>
Result<buffers::MetalBufferHandle> transient_params(runtime::Tq1sDirectMetalRuntime& runtime, Tq1sScratchSlot slot,
                                                    const Record& record) {
  static_assert(std::is_trivially_copyable_v<Record>);
  return detail::transient_param_bytes(runtime, slot, std::as_bytes(std::span<const Record, 1>(&record, 1)));
}

}  // namespace vorel_metal::model::tq1s_metal::recording
