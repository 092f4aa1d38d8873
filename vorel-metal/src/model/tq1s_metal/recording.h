// One command recording: a command buffer on the runtime's main queue with one live compute encoder.
// `finish` ends encoding, commits and waits; destroying an unfinished recording ends the encoder and
// commits nothing.
//
// This is the part the runtime's wrappers need: begin (capture check, command-buffer count, labels,
// the encoder, binding-cache clears), finish and drop. Still to come: the queue choice for the
// blind-AR thread, the audio-to-text event wait of the fused prefill, the scratch arena clock, pooled
// transient parameter buffers and the diagnostic drains of finish.
#pragma once

#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>

#include "platform/metal/src/device.h"
#include "vorel-core/src/result.h"
#include "vorel-metal/src/model/tq1s_metal/buffers.h"

namespace vorel_metal::model::tq1s_metal::runtime {
class Tq1sDirectMetalRuntime;
}

namespace vorel_metal::model::tq1s_metal::recording {

using vorel_core::Result;

class Tq1sCommandBufferRecording {
 public:
  static Result<Tq1sCommandBufferRecording> begin_on_runtime(runtime::Tq1sDirectMetalRuntime& runtime,
                                                             std::string_view command_buffer_label,
                                                             std::string_view encoder_label);

  Tq1sCommandBufferRecording(Tq1sCommandBufferRecording&& other) noexcept;
  Tq1sCommandBufferRecording& operator=(Tq1sCommandBufferRecording&&) = delete;
  Tq1sCommandBufferRecording(const Tq1sCommandBufferRecording&) = delete;
  // Drop: ends the encoder if it is live; nothing is committed.
  ~Tq1sCommandBufferRecording();

  // Ends encoding, commits and waits until the command buffer completed. Never fails.
  Result<void> finish() &&;

  // The live encoder; panics with "command recording encoder must be live" once it is gone.
  platform::metal::ComputeCommandEncoder& encoder();
  platform::metal::CommandBuffer& command_buffer() { return *command_buffer_; }
  runtime::Tq1sDirectMetalRuntime& runtime() { return *runtime_; }

  // A parameter record copied into a new buffer of exactly its size, accounted under "scratch:" and
  // the slot label. (Pooled per recording once the scratch arena exists.)
  template <class Record>
  Result<buffers::MetalBufferHandle> transient_params(std::string_view slot_label, const Record& record) {
    static_assert(std::is_trivially_copyable_v<Record>);
    return transient_param_bytes(slot_label, std::as_bytes(std::span<const Record, 1>(&record, 1)));
  }

 private:
  Tq1sCommandBufferRecording(runtime::Tq1sDirectMetalRuntime& runtime,
                             std::shared_ptr<platform::metal::CommandBuffer> command_buffer,
                             std::shared_ptr<platform::metal::ComputeCommandEncoder> encoder)
      : runtime_(&runtime), command_buffer_(std::move(command_buffer)), encoder_(std::move(encoder)) {}
  Result<buffers::MetalBufferHandle> transient_param_bytes(std::string_view slot_label,
                                                           std::span<const std::byte> bytes);
  void end_encoder();

  runtime::Tq1sDirectMetalRuntime* runtime_;
  std::shared_ptr<platform::metal::CommandBuffer> command_buffer_;
  std::shared_ptr<platform::metal::ComputeCommandEncoder> encoder_;
};

}  // namespace vorel_metal::model::tq1s_metal::recording
