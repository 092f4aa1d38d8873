/*
 * Guards one capture at a time behind a mutex and forwards it to a replaceable backend.
 * start_capture sets the capturing flag only once the backend has accepted; a commit then asks
 * captures and, on a match, hands over a description through record. The backend is called with
 * the mutex held, so it must not call back into the manager.
 */
#include "platform/metal/src/capture.h"

#include "platform/metal/src/capture_document.h"
#include "platform/metal/src/device.h"

namespace platform::metal {

const char* capture_destination_name(CaptureDestination destination) {
  return destination == CaptureDestination::kGpuTraceDocument ? "gpuTraceDocument" : "developerTools";
}

CaptureManager& CaptureManager::shared() {
  // Created on first use and never destroyed: queue executors may still commit at process exit.
  static CaptureManager* manager = [] {
    auto* m = new CaptureManager();
    m->backend_ = std::make_shared<CaptureDocumentBackend>();
    return m;
  }();
  return *manager;
}

bool CaptureManager::supports_destination(CaptureDestination destination) const {
  std::lock_guard lock(mutex_);
  return backend_ && backend_->supports_destination(destination);
}

bool CaptureManager::start_capture(const CaptureDescriptor& descriptor, Error* error) {
  std::lock_guard lock(mutex_);
  if (capturing_) {
    if (error) *error = Error{ErrorCode::kInvalidArgument, "a capture is already in progress"};
    return false;
  }
  if (!backend_ || !backend_->supports_destination(descriptor.destination)) {
    if (error)
      *error = Error{ErrorCode::kUnsupported, std::string("capture destination ") +
                                                  capture_destination_name(descriptor.destination) +
                                                  " is not supported by this device"};
    return false;
  }
  // A refused start leaves the manager idle, so the caller can try again with another descriptor.
  if (!backend_->start(descriptor, error)) return false;
  capturing_ = true;
  descriptor_ = descriptor;
  return true;
}

void CaptureManager::stop_capture() {
  std::lock_guard lock(mutex_);
  if (!capturing_) return;
  capturing_ = false;
  // Dropping the descriptor releases the queue and device it held.
  descriptor_ = {};
  backend_->stop();
}

bool CaptureManager::is_capturing() const {
  std::lock_guard lock(mutex_);
  return capturing_;
}

void CaptureManager::set_backend(std::shared_ptr<CaptureBackend> backend) {
  std::lock_guard lock(mutex_);
  if (capturing_) {
    capturing_ = false;
    descriptor_ = {};
    backend_->stop();
  }
  backend_ = std::move(backend);
}

bool CaptureManager::captures(const CommandQueue& queue) const {
  std::lock_guard lock(mutex_);
  if (!capturing_) return false;
  // The queue takes precedence over the device: with both set, another queue of the same device is
  // not captured.
  if (descriptor_.command_queue) return descriptor_.command_queue.get() == &queue;
  if (descriptor_.device) return descriptor_.device.get() == &queue.device();
  return true;
}

void CaptureManager::record(const CapturedCommandBuffer& command_buffer) {
  std::lock_guard lock(mutex_);
  // Checks again because the capture may have stopped between captures and this call; a late
  // description is then dropped.
  if (capturing_) backend_->record(command_buffer);
}

}  // namespace platform::metal
