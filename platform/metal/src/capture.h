// The shared capture manager. Its backend is told about every command buffer committed to the
// capture object while a capture runs, with a description of what was encoded. The default
// backend writes a capture document for the GPU-trace-document destination
// (capture_document.h) and supports no other destination; tests may install their own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/metal/src/error.h"

namespace platform::metal {

class CommandQueue;
class Device;

// MTLCaptureDestination values.
enum class CaptureDestination : int { kDeveloperTools = 1, kGpuTraceDocument = 2 };

// "developerTools" or "gpuTraceDocument".
const char* capture_destination_name(CaptureDestination destination);

struct CaptureDescriptor {
  CaptureDestination destination = CaptureDestination::kDeveloperTools;
  std::string output_path;  // for kGpuTraceDocument
  // The capture object: command buffers of this queue are captured; when null, those of every queue
  // of `device` (or of every queue when both are null).
  std::shared_ptr<CommandQueue> command_queue;
  std::shared_ptr<Device> device;
};

// What a committed command buffer held, for capture backends.
struct CapturedBinding {
  uint32_t index = 0;
  std::string buffer_label;  // empty for set_bytes data
  uint64_t buffer_length = 0;
  uint64_t offset = 0;
  bool is_bytes = false;
};
struct CapturedCommand {
  enum class Kind { kDispatch, kCopy, kFill, kSignalEvent, kWaitEvent } kind = Kind::kDispatch;
  std::string function;                         // dispatch
  uint32_t grid[3] = {0, 0, 0};                 // dispatch: threadgroups per grid
  uint32_t threadgroup[3] = {0, 0, 0};          // dispatch: threads per threadgroup
  std::vector<uint64_t> threadgroup_memory;     // dispatch: length per index
  std::vector<CapturedBinding> bindings;        // dispatch
  std::string source_label, destination_label;  // copy, fill (destination)
  uint64_t source_offset = 0, destination_offset = 0, size = 0;  // copy, fill
  std::string event_label;                      // signal, wait
  uint64_t value = 0;                           // signal, wait; fill: byte value
};
struct CapturedPass {
  enum class Kind { kCompute, kBlit, kEvent } kind = Kind::kCompute;
  std::string label;
  std::vector<CapturedCommand> commands;
};
struct CapturedCommandBuffer {
  std::string queue_label;
  std::string label;
  std::vector<CapturedPass> passes;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  virtual bool supports_destination(CaptureDestination destination) const = 0;
  virtual bool start(const CaptureDescriptor& descriptor, Error* error) = 0;
  virtual void record(const CapturedCommandBuffer& command_buffer) = 0;
  virtual void stop() = 0;
};

class CaptureManager {
 public:
  static CaptureManager& shared();

  bool supports_destination(CaptureDestination destination) const;
  // False and `error` set when the destination is not supported or a capture already runs.
  bool start_capture(const CaptureDescriptor& descriptor, Error* error = nullptr);
  void stop_capture();
  bool is_capturing() const;

  // Installs (or, with null, removes) the backend; a running capture is stopped first.
  void set_backend(std::shared_ptr<CaptureBackend> backend);

  // Called at commit: whether command buffers of this queue are being captured now.
  bool captures(const CommandQueue& queue) const;
  void record(const CapturedCommandBuffer& command_buffer);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<CaptureBackend> backend_;
  bool capturing_ = false;
  CaptureDescriptor descriptor_;
};

}  // namespace platform::metal
