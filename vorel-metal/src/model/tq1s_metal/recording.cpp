#include "vorel-metal/src/model/tq1s_metal/recording.h"

#include "vorel-core/src/panic.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"

namespace vorel_metal::model::tq1s_metal::recording {

using vorel_core::fail;

Result<Tq1sCommandBufferRecording> Tq1sCommandBufferRecording::begin_on_runtime(
    runtime::Tq1sDirectMetalRuntime& rt, std::string_view command_buffer_label, std::string_view encoder_label) {
  ZOV_TRY(rt.maybe_start_capture());
  runtime::TQ1S_COMMAND_BUFFER_COUNT.fetch_add(1, std::memory_order_seq_cst);
  std::shared_ptr<platform::metal::CommandBuffer> command_buffer = rt.main_queue()->command_buffer();
  if (!command_buffer) return fail("failed to create Metal command buffer");
  command_buffer->set_label(runtime::capture_scoped_label(command_buffer_label));
  std::shared_ptr<platform::metal::ComputeCommandEncoder> encoder = command_buffer->compute_command_encoder();
  if (!encoder) return fail("failed to create Metal compute encoder");
  encoder->set_label(runtime::capture_scoped_label(encoder_label));
  runtime::clear_encoder_binding_cache();
  return Tq1sCommandBufferRecording(rt, std::move(command_buffer), std::move(encoder));
}

Tq1sCommandBufferRecording::Tq1sCommandBufferRecording(Tq1sCommandBufferRecording&& other) noexcept
    : runtime_(other.runtime_),
      command_buffer_(std::move(other.command_buffer_)),
      encoder_(std::move(other.encoder_)) {}

void Tq1sCommandBufferRecording::end_encoder() {
  if (!encoder_) return;
  encoder_->end_encoding();
  runtime::clear_encoder_binding_cache();
  encoder_.reset();
}

Tq1sCommandBufferRecording::~Tq1sCommandBufferRecording() { end_encoder(); }

Result<void> Tq1sCommandBufferRecording::finish() && {
  end_encoder();
  if (command_buffer_) {
    command_buffer_->commit();
    command_buffer_->wait_until_completed();
    command_buffer_.reset();
  }
  return {};
}

platform::metal::ComputeCommandEncoder& Tq1sCommandBufferRecording::encoder() {
  if (!encoder_) vorel_core::panic("command recording encoder must be live");
  return *encoder_;
}

Result<buffers::MetalBufferHandle> Tq1sCommandBufferRecording::transient_param_bytes(std::string_view slot_label,
                                                                                      std::span<const std::byte> bytes) {
  buffers::MetalBufferHandle buffer = ZOV_TRY(
      runtime_->device().new_buffer_with_accounting_site(bytes.size(), "scratch:" + std::string(slot_label), slot_label));
  ZOV_TRY(buffer.write_bytes(0, bytes));
  return buffer;
}

}  // namespace vorel_metal::model::tq1s_metal::recording
