/*
 * Puts one text pass on the GPU and sees it through to completion. begin_on_runtime picks a queue,
 * opens a labelled command buffer and encoder, and notes how many diagnostic records are already
 * pending on the thread. Callers then append dispatches through encoder(), and commit_encoded may
 * push finished stretches to the queue while encoding goes on. finish must come last: it commits,
 * waits for the parts, and either drains the diagnostic lists or cuts them back to the noted
 * marks. The encoder binding cache is cleared whenever an encoder opens or closes, so it describes
 * the live encoder alone.
 */
#include "vorel-metal/src/model/tq1s_metal/recording.h"

#include <fmt/format.h>

#include <array>
#include <atomic>

#include "platform/metal/src/capture.h"
#include "vorel-core/src/log.h"
#include "vorel-core/src/panic.h"
#include "vorel-metal/src/model/tq1s_metal/dispatch_trace.h"
#include "vorel-metal/src/model/tq1s_metal/dump_inputs.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"

namespace vorel_metal::model::tq1s_metal::recording {

using vorel_core::fail;

namespace {

// The diagnostic drains are installed from the start, in list order.
std::array<std::atomic<DrainFn>, kFinishDrainCount> g_drains{
    &dispatch_trace::drain_qa_activation_quant_trace_pending, &dispatch_trace::drain_qa_quant_trace_pending,
    &dispatch_trace::drain_qa_dispatch_trace_pending, &dispatch_trace::drain_f32_output_trace_pending};

}  // namespace

DrainFn register_finish_drain(FinishDrain list, DrainFn drain) {
  // The enum value is the array index, so the initialisers of g_drains must keep the FinishDrain
  // order. The atomic exchange means a finish running on another thread loads either the old drain
  // or the new one.
  return g_drains[static_cast<std::size_t>(list)].exchange(drain, std::memory_order_acq_rel);
}

Result<void> command_buffer_status(const platform::metal::CommandBuffer& command_buffer) {
  // A buffer that is still running also passes this test, so the result means something only after
  // a wait.
  if (command_buffer.status() != platform::metal::CommandBufferStatus::kError) return {};
  const std::optional<platform::metal::Error> error = command_buffer.error();
  const std::string message = fmt::format("Metal command buffer {} failed: {}", command_buffer.label(),
                                          error ? error->description : std::string("unknown error"));
  vorel_core::log::get("vorel_metal::model::tq1s_metal")->error("{}", message);
  return fail(message);
}

Result<Tq1sCommandBufferRecording> Tq1sCommandBufferRecording::begin_on_runtime(
    runtime::Tq1sDirectMetalRuntime& rt, std::string_view command_buffer_label, std::string_view encoder_label) {
  scratch::begin_recording();
  ZOV_TRY(rt.maybe_start_capture());
  // Counts recordings, not command buffers committed: a begin that fails further down is still
  // counted, and the extra buffers of commit_encoded are not.
  runtime::TQ1S_COMMAND_BUFFER_COUNT.fetch_add(1, std::memory_order_seq_cst);
  const std::string phase = runtime::current_capture_phase();

  const bool audio_overlap = features::is_set(features::AUDIO_TEXT_QUEUE_OVERLAP_ENABLED);
  // Both features and the calling thread's flag are needed; if one is off, the recording goes to
  // the main queue.
  const bool blind_ar_queue = audio_overlap && features::is_set(features::BLIND_AR_PREFILL_OVERLAP_ENABLED) &&
                              runtime::blind_ar_overlap_queue_active();
  const auto& queue = blind_ar_queue ? rt.blind_ar_queue() : rt.main_queue();
  std::shared_ptr<platform::metal::CommandBuffer> command_buffer = queue->command_buffer();
  if (!command_buffer) return fail("failed to create Metal command buffer");
  command_buffer->set_label(runtime::capture_scoped_label(command_buffer_label));

  // Separate queues have no order between them, so this wait is what holds a fused prefill back
  // until the audio work has signalled. It is encoded before the encoder opens because Metal takes
  // event waits only between encoders. With a last value of 2, the GPU holds this buffer until the
  // event reaches 2; 0 means no signal was ever encoded, so there is nothing to wait for.
  if (audio_overlap && phase == "fused_prefill" && !blind_ar_queue) {
    runtime::Tq1sDirectMetalRuntime* process_runtime = ZOV_TRY(runtime::runtime());
    const std::uint64_t value = process_runtime->audio_text_last_signalled().load(std::memory_order_acquire);
    if (value != 0) command_buffer->encode_wait_for_event(process_runtime->audio_text_event(), value);
  }

  // The recording exists before its encoder does, so if open_encoder fails the destructor cleans
  // up the uncommitted buffer.
  Tq1sCommandBufferRecording recording(rt, std::move(command_buffer), nullptr);
  ZOV_TRY(recording.open_encoder(runtime::capture_scoped_label(encoder_label)));
  return recording;
}

Tq1sCommandBufferRecording::Tq1sCommandBufferRecording(runtime::Tq1sDirectMetalRuntime& runtime,
                                                       std::shared_ptr<platform::metal::CommandBuffer> command_buffer,
                                                       std::shared_ptr<platform::metal::ComputeCommandEncoder> encoder)
    : runtime_(&runtime),
      command_buffer_(std::move(command_buffer)),
      encoder_(std::move(encoder)),
      trace_marks_(dispatch_trace::pending_counts()),
      dump_mark_(dump_inputs::pending_count()) {}

// The moved-from object is left with no command buffer, no encoder and no parts, so its destructor
// skips discard_own_pending. Otherwise moving a recording would throw away the records the new
// owner still has to drain.
Tq1sCommandBufferRecording::Tq1sCommandBufferRecording(Tq1sCommandBufferRecording&& other) noexcept
    : runtime_(other.runtime_),
      command_buffer_(std::move(other.command_buffer_)),
      encoder_(std::move(other.encoder_)),
      committed_(std::move(other.committed_)),
      trace_marks_(other.trace_marks_),
      dump_mark_(other.dump_mark_),
      completed_handlers_(std::move(other.completed_handlers_)) {}

void Tq1sCommandBufferRecording::discard_own_pending() {
  dispatch_trace::discard_pending_after(trace_marks_);
  dump_inputs::discard_pending_after(dump_mark_);
}

void Tq1sCommandBufferRecording::end_encoder() {
  if (!encoder_) return;
  encoder_->end_encoding();
  // Bindings belong to one encoder. A cache kept past this point would make the next encoder skip
  // sets it needs.
  runtime::clear_encoder_binding_cache();
  encoder_.reset();
}

Tq1sCommandBufferRecording::~Tq1sCommandBufferRecording() {
  // Metal requires an encoder to be ended before it is released, even when its buffer is never
  // committed.
  end_encoder();
  // The committed parts still read this recording's buffers (and the caller's): they end first.
  if (!committed_.empty()) committed_.back()->wait_until_completed();
  for (const auto& part : committed_) part->wait_until_completed();
  // finish and a move both leave these members empty, so this runs just for a recording that was
  // abandoned or that failed midway.
  if (command_buffer_ || !committed_.empty()) discard_own_pending();
}

void Tq1sCommandBufferRecording::add_completed_handler(std::function<void(platform::metal::CommandBuffer&)> handler) {
  // Held back until finish, because commit_encoded can still replace command_buffer_ and the
  // handler belongs on the last one.
  completed_handlers_.push_back(std::move(handler));
}

Result<bool> Tq1sCommandBufferRecording::commit_encoded() {
  if (!encoder_ || !command_buffer_) vorel_core::panic("command recording encoder must be live");
  // The QA traces hash buffers while encoding, which the committed dispatches may be writing; a
  // capture keeps one document entry per recording.
  if (dispatch_trace::qa_traces_enabled() ||
      platform::metal::CaptureManager::shared().captures(command_buffer_->command_queue()))
    return false;
  // Read first, since end_encoder releases the encoder that owns the label.
  const std::string encoder_label = encoder_->label();
  end_encoder();
  command_buffer_->commit();
  committed_.push_back(std::move(command_buffer_));
  // Taken from the same queue as the committed part, which keeps the parts in order. If this
  // yields null, committed_ still holds the earlier work: finish then reports the lost buffer and
  // the destructor waits for the parts.
  command_buffer_ = committed_.back()->command_queue().command_buffer();
  if (!command_buffer_) return fail("failed to create Metal command buffer");
  // The copied label already carries its capture scope, so it is not scoped a second time.
  command_buffer_->set_label(committed_.back()->label());
  ZOV_TRY(open_encoder(encoder_label));
  return true;
}

Result<void> Tq1sCommandBufferRecording::open_encoder(std::string_view encoder_label) {
  std::shared_ptr<platform::metal::ComputeCommandEncoder> encoder = command_buffer_->compute_command_encoder();
  if (!encoder) return fail("failed to create Metal compute encoder");
  encoder->set_label(std::string(encoder_label));
  runtime::clear_encoder_binding_cache();
  encoder_ = std::move(encoder);
  return {};
}

Result<void> Tq1sCommandBufferRecording::finish() && {
  end_encoder();
  // With no parts either, the recording was moved from and there is nothing to do. With parts,
  // commit_encoded failed to get its next buffer.
  if (!command_buffer_) return committed_.empty() ? Result<void>{} : fail("command recording lost its command buffer");
  // Handlers have to be attached before the commit; Metal does not accept them afterwards.
  for (auto& handler : completed_handlers_) {
    if (committed_.empty()) {
      command_buffer_->add_completed_handler(std::move(handler));
      continue;
    }
    // The queue runs the parts in order: when the last one completes, the others have.
    command_buffer_->add_completed_handler(
        [parts = committed_, handler = std::move(handler)](platform::metal::CommandBuffer& last) {
          // The captured copy of committed_ keeps the early parts alive for this check, even after
          // finish has cleared its own list.
          for (const auto& part : parts)
            if (part->status() == platform::metal::CommandBufferStatus::kError) return handler(*part);
          handler(last);
        });
  }
  completed_handlers_.clear();
  command_buffer_->commit();
  // The last part completes after the others; waiting on it alone leaves the executor no waiter to
  // wake (and be preempted by) between the parts.
  command_buffer_->wait_until_completed();
  Result<void> status;
  for (const auto& part : committed_) {
    part->wait_until_completed();
    // The first failure is kept. Later parts are still waited for, but their errors are neither
    // logged nor returned.
    if (status) status = command_buffer_status(*part);
  }
  committed_.clear();
  if (status) status = command_buffer_status(*command_buffer_);
  if (status) {
    // A drain empties the thread's whole list, including records queued before this recording
    // began. Removed drains are null and skipped.
    for (const auto& drain : g_drains)
      if (DrainFn fn = drain.load(std::memory_order_acquire)) fn();
  } else {
    // The GPU copies of a faulted command buffer cannot be trusted: its records go, not to the next one.
    discard_own_pending();
  }
  // With committed_ already cleared, this tells the destructor that nothing is left to wait for or
  // discard.
  command_buffer_.reset();
  return status;
}

// The reference is good until commit_encoded or finish ends this encoder, so fetch it again after
// either call.
platform::metal::ComputeCommandEncoder& Tq1sCommandBufferRecording::encoder() {
  if (!encoder_) vorel_core::panic("command recording encoder must be live");
  return *encoder_;
}

namespace detail {
// Kept out of the header template because the header sees the runtime class only as a forward
// declaration.
Result<buffers::MetalBufferHandle> transient_param_bytes(runtime::Tq1sDirectMetalRuntime& runtime,
                                                         Tq1sScratchSlot slot, std::span<const std::byte> bytes) {
  return scratch::parameter_buffer(runtime.device(), slot, bytes);
}
}  // namespace detail

}  // namespace vorel_metal::model::tq1s_metal::recording
