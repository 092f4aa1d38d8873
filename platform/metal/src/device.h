// The CPU device: the project's implementation of the Metal objects the engine uses.
//
// Objects are reference counted through std::shared_ptr (retain/release); every object has a label.
// Creation functions return null where Metal returns nil, with an `Error` through the optional out
// parameter where Metal reports one. Misuse that Metal's validation would stop (encoding after
// end_encoding, committing twice, binding past a buffer's end) panics.
//
// Execution model:
//   - Encoders only record. Nothing runs until `CommandBuffer::commit`; a command buffer dropped
//     without commit runs nothing.
//   - Each command queue has one executor thread that runs its committed command buffers in commit
//     order. Inside a command buffer, commands run in encoding order and each dispatch completes
//     before the next command starts. Across queues only shared events and host waits order work.
//   - Creating a command buffer wakes a sleeping executor (and the pool), which then spins a while
//     for the commit.
//   - A dispatch runs its threadgroups in parallel on one process-wide worker pool (worker_pool.h);
//     a dispatch of one threadgroup runs inline on the executor thread.
//   - A kernel that throws (a checked access out of range, a too-short parameter record) stops its
//     command buffer: the remaining commands are skipped, the status becomes kError and `error()`
//     holds the message, prefixed with the kernel name and the threadgroup position. The message is
//     also written to stderr.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/metal/src/error.h"
#include "platform/metal/src/kernel_abi.h"
#include "platform/metal/src/library.h"

namespace platform::metal {

class Device;
class Buffer;
class Library;
class Function;
class ComputePipelineState;
class CommandQueue;
class CommandBuffer;
class ComputeCommandEncoder;
class BlitCommandEncoder;
class SharedEvent;

// MTLSize.
struct Size {
  uint64_t width = 1, height = 1, depth = 1;
};

// MTLRange.
struct Range {
  uint64_t location = 0, length = 0;
};

// MTLResourceOptions. All memory is shared between host and device; the value is kept for callers.
using ResourceOptions = uint64_t;
inline constexpr ResourceOptions kResourceStorageModeShared = 0;
inline constexpr ResourceOptions kResourceHazardTrackingModeTracked = 512;

// Alignment of every buffer allocation, and the alignment that a no-copy wrap requires of both
// the address and the length.
inline constexpr size_t kBufferAlignment = 16384;

// New buffers of at least this many bytes are anonymous mappings, zero-filled lazily page by page
// as they are first written (a large reservation commits no memory until used); smaller ones are
// allocated and cleared at once.
inline constexpr size_t kLazyZeroFillLength = size_t{1} << 20;

// Called when a no-copy buffer is destroyed, with its pointer and length.
using Deallocator = std::function<void(void* pointer, size_t length)>;

class Device : public std::enable_shared_from_this<Device> {
 public:
  // The system default device (one per process), or null when the "no device" hook is set.
  static std::shared_ptr<Device> create_system_default();

  const std::string& name() const { return name_; }

  // A library bound to the kernel table that the descriptor names (library.h); null and `error`
  // set when the bytes are not a valid descriptor of a table built into the program. The bytes are
  // not kept.
  std::shared_ptr<Library> new_library(std::span<const std::byte> data, Error* error = nullptr);

  std::shared_ptr<ComputePipelineState> new_compute_pipeline_state(const std::shared_ptr<Function>& function,
                                                                   Error* error = nullptr);
  std::shared_ptr<CommandQueue> new_command_queue();
  std::shared_ptr<SharedEvent> new_shared_event();

  // A zero-filled buffer of `length` bytes, 16384-byte aligned (lazily zero-filled from
  // kLazyZeroFillLength bytes); null for length 0 or when the allocation fails. Counted in
  // current_allocated_size() with its whole length from creation.
  std::shared_ptr<Buffer> new_buffer(size_t length, ResourceOptions options = 0);
  // A new buffer holding a copy of `length` bytes; null for length 0.
  std::shared_ptr<Buffer> new_buffer(const void* bytes, size_t length, ResourceOptions options = 0);
  // A buffer over the caller's memory without a copy; null unless `pointer` and `length` are both
  // non-zero multiples of 16384 (the deallocator is then not called). The deallocator runs when
  // the buffer is destroyed, i.e. after its last reference (including those held by command
  // buffers) is gone.
  std::shared_ptr<Buffer> new_buffer_no_copy(void* pointer, size_t length, ResourceOptions options,
                                             Deallocator deallocator);

  // Bytes held by the live buffers of this device (allocated and wrapped).
  uint64_t current_allocated_size() const { return allocated_.load(std::memory_order_relaxed); }
  uint32_t max_threads_per_threadgroup() const { return kMaxThreadsPerThreadgroup; }
  uint32_t max_threadgroup_memory_length() const { return kMaxThreadgroupMemoryLength; }

  explicit Device(std::string name) : name_(std::move(name)) {}

 private:
  friend class Buffer;
  std::string name_;
  std::atomic<uint64_t> allocated_{0};
};

// MTLCreateSystemDefaultDevice.
inline std::shared_ptr<Device> create_system_default_device() { return Device::create_system_default(); }

namespace testing {
// While set, create_system_default_device returns null ("no device on this system").
void set_no_device(bool no_device);
// While set (non-empty), new_compute_pipeline_state fails with this description.
void set_pipeline_failure(std::string description);
// While false, no dispatch of more than one threadgroup runs on the executor alone for being cheap
// (command.cpp): tests of the pool's own splitting use it.
void set_small_grids_alone(bool alone);
bool small_grids_alone();
}  // namespace testing

class Buffer : public std::enable_shared_from_this<Buffer> {
 public:
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  void* contents() const { return data_; }
  size_t length() const { return length_; }
  ResourceOptions options() const { return options_; }
  bool is_no_copy() const { return static_cast<bool>(deallocator_) || wrapped_; }
  Device& device() const { return *device_; }

  void set_label(std::string label) { label_ = std::move(label); }
  const std::string& label() const { return label_; }

 private:
  friend class Device;
  Buffer() = default;
  std::shared_ptr<Device> device_;
  std::byte* data_ = nullptr;
  size_t length_ = 0;
  size_t mapped_length_ = 0;  // bytes of the anonymous mapping, 0 for allocated memory
  ResourceOptions options_ = 0;
  bool wrapped_ = false;
  Deallocator deallocator_;
  std::string label_;
};

class Library : public std::enable_shared_from_this<Library> {
 public:
  // The function of that name, or null when the library has no kernel of that name.
  std::shared_ptr<Function> new_function(std::string_view name);
  std::vector<std::string> function_names() const;
  const std::string& kernel_set() const { return table_->kernel_set; }
  LibraryFlavour flavour() const { return table_->flavour; }
  Device& device() const { return *device_; }

  void set_label(std::string label) { label_ = std::move(label); }
  const std::string& label() const { return label_; }

  Library(std::shared_ptr<Device> device, const KernelTable* table) : device_(std::move(device)), table_(table) {}

 private:
  std::shared_ptr<Device> device_;
  const KernelTable* table_;
  std::string label_;
};

class Function {
 public:
  const std::string& name() const { return name_; }
  const KernelEntry& entry() const { return *entry_; }
  const std::shared_ptr<Library>& library() const { return library_; }

  Function(std::shared_ptr<Library> library, const KernelEntry* entry)
      : library_(std::move(library)), entry_(entry), name_(entry->name) {}

 private:
  std::shared_ptr<Library> library_;
  const KernelEntry* entry_;
  std::string name_;
};

namespace detail {
// What the executor has measured of a pipeline's small grids on one thread: a few (grid, threads)
// keys with the nanoseconds of their last run alone and a count of their dispatches (command.cpp).
struct InlineCosts {
  static constexpr int kEntries = 4;
  struct Entry {
    std::atomic<uint64_t> key{0}, ns{0}, calls{0};
  };
  Entry entries[kEntries];
  std::atomic<uint32_t> next{0};
};
}  // namespace detail

class ComputePipelineState {
 public:
  const std::string& function_name() const { return function_->name(); }
  const KernelEntry& entry() const { return function_->entry(); }
  LibraryFlavour flavour() const { return function_->library()->flavour(); }
  uint32_t max_total_threads_per_threadgroup() const { return kMaxThreadsPerThreadgroup; }
  uint32_t thread_execution_width() const { return kSimdWidth; }
  Device& device() const { return *device_; }
  const std::string& label() const { return label_; }

  // Kept by the executor: whether a small grid of this pipeline runs faster on its thread alone.
  detail::InlineCosts& inline_costs() const { return inline_costs_; }

  ComputePipelineState(std::shared_ptr<Device> device, std::shared_ptr<Function> function)
      : device_(std::move(device)), function_(std::move(function)), label_(function_->name()) {}

 private:
  std::shared_ptr<Device> device_;
  std::shared_ptr<Function> function_;
  std::string label_;
  mutable detail::InlineCosts inline_costs_;
};

// MTLSharedEvent: a 64-bit value that command buffers signal and wait for, and the host can read,
// set and wait for.
class SharedEvent {
 public:
  uint64_t signaled_value() const;
  void set_signaled_value(uint64_t value);
  // Blocks until the value is at least `value`; false when `timeout_ms` passed first (0 = forever).
  bool wait_until_signaled_value(uint64_t value, uint64_t timeout_ms = 0);

  void set_label(std::string label) { label_ = std::move(label); }
  const std::string& label() const { return label_; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t value_ = 0;
  std::string label_;
};

namespace detail {
struct QueueExecutor;
struct Command;
struct CommandBufferCore;

// What a compute encoder has bound at one buffer index; dispatches record a copy.
struct BindingSlot {
  Buffer* buffer = nullptr;
  uint64_t offset = 0;
  int32_t bytes = -1;  // index into the command buffer's copies of set_bytes data, or -1
};
}  // namespace detail

// How long a queue has been busy: `busy_ns` of running command buffers (time held by an event
// wait does not count) up to the steady-clock instant `at_ns`.
struct QueueBusySample {
  uint64_t busy_ns = 0;
  uint64_t at_ns = 0;
};

// The fraction of the time between two samples of one queue in which it was busy, in [0, 1]: the
// stand-in for the GPU load of that queue.
double busy_fraction(const QueueBusySample& earlier, const QueueBusySample& later);

// Timing of what the executors run, for profiling: while an observer is set, every dispatch and
// blit pass, then the command buffer, is reported on its executor thread when it ends, with
// steady-clock instants. The observer must be quick and must not encode or wait; null stops the
// reports. Unset, it costs one atomic load per command.
struct ExecutionInterval {
  enum class Kind { kDispatch, kBlit, kCommandBuffer } kind = Kind::kDispatch;
  const char* name = "";     // the kernel's function name; the pass or command buffer label otherwise
  uint64_t threadgroups = 0;  // of a dispatch's grid
  uint64_t chunks = 0;        // work items handed to the pool (1 = ran on the executor thread alone)
  uint64_t committed_ns = 0;  // of a command buffer: when it was committed
  uint64_t begin_ns = 0, end_ns = 0;
};
using ExecutionObserver = void (*)(void* context, const ExecutionInterval& interval);
void set_execution_observer(ExecutionObserver observer, void* context);

class CommandQueue : public std::enable_shared_from_this<CommandQueue> {
 public:
  ~CommandQueue();
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // A new, empty command buffer of this queue (it keeps the queue alive).
  std::shared_ptr<CommandBuffer> command_buffer();

  Device& device() const { return *device_; }
  void set_label(std::string label);
  std::string label() const;

  // The busy time of this queue's executor so far, including the command buffer running now.
  QueueBusySample busy_sample() const;

  explicit CommandQueue(std::shared_ptr<Device> device);

 private:
  friend class CommandBuffer;
  std::shared_ptr<Device> device_;
  std::shared_ptr<detail::QueueExecutor> executor_;
};

enum class CommandBufferStatus { kNotEnqueued, kEnqueued, kCommitted, kScheduled, kCompleted, kError };

// "NotEnqueued", "Enqueued", "Committed", "Scheduled", "Completed", "Error".
const char* status_name(CommandBufferStatus status);

class CommandBuffer : public std::enable_shared_from_this<CommandBuffer> {
 public:
  ~CommandBuffer();
  CommandBuffer(const CommandBuffer&) = delete;
  CommandBuffer& operator=(const CommandBuffer&) = delete;

  // One encoder may be open at a time; opening another while one is open panics.
  std::shared_ptr<ComputeCommandEncoder> compute_command_encoder();
  std::shared_ptr<BlitCommandEncoder> blit_command_encoder();

  // Sets the event to `value` when the commands before it have completed.
  void encode_signal_event(const std::shared_ptr<SharedEvent>& event, uint64_t value);
  // Holds the commands after it until the event's value is at least `value`.
  void encode_wait_for_event(const std::shared_ptr<SharedEvent>& event, uint64_t value);

  // Runs `handler` on the executor thread after the command buffer completed (or failed).
  void add_completed_handler(std::function<void(CommandBuffer&)> handler);

  // Hands the command buffer to its queue's executor. Committing twice or with an open encoder
  // panics.
  void commit();
  // Blocks until the command buffer completed or failed. Panics when it was never committed.
  void wait_until_completed();
  void wait_until_scheduled();

  CommandBufferStatus status() const;
  // The error of a failed command buffer (status kError).
  std::optional<Error> error() const;

  CommandQueue& command_queue() const { return *queue_; }
  void set_label(std::string label);
  std::string label() const;

  explicit CommandBuffer(std::shared_ptr<CommandQueue> queue);

 private:
  friend class ComputeCommandEncoder;
  friend class BlitCommandEncoder;
  friend struct detail::QueueExecutor;
  void require_recording(const char* what) const;
  std::shared_ptr<CommandQueue> queue_;
  std::shared_ptr<detail::CommandBufferCore> core_;
};

class ComputeCommandEncoder {
 public:
  ~ComputeCommandEncoder();

  void set_compute_pipeline_state(const std::shared_ptr<ComputePipelineState>& pipeline);
  // Binds `buffer` (null unbinds) at `index`; the kernel sees the bytes from `offset` to the end.
  // An offset past the buffer's end panics.
  void set_buffer(Buffer* buffer, uint64_t offset, uint32_t index);
  void set_buffer(const std::shared_ptr<Buffer>& buffer, uint64_t offset, uint32_t index) {
    set_buffer(buffer.get(), offset, index);
  }
  // Binds buffers[i] at offsets[i] to index range.location + i for i < range.length.
  void set_buffers(std::span<Buffer* const> buffers, std::span<const uint64_t> offsets, Range range);
  // Binds a copy of `length` bytes at `index` (the copy is taken now).
  void set_bytes(const void* bytes, size_t length, uint32_t index);
  // Length in bytes of the threadgroup memory at `index` for the following dispatches.
  void set_threadgroup_memory_length(size_t length, uint32_t index);

  // Records one dispatch with the state set so far. A grid with a zero dimension records nothing.
  // Panics without a pipeline, with more threads per threadgroup than the pipeline allows, or with
  // more threadgroup memory in total than the device has.
  void dispatch_threadgroups(Size threadgroups_per_grid, Size threads_per_threadgroup);

  void end_encoding();

  void set_label(std::string label);
  const std::string& label() const;

  explicit ComputeCommandEncoder(std::shared_ptr<CommandBuffer> command_buffer);

 private:
  void require_open(const char* what) const;
  std::shared_ptr<CommandBuffer> command_buffer_;
  detail::Command* pass_;
  std::shared_ptr<ComputePipelineState> pipeline_;
  detail::BindingSlot bindings_[kMaxBufferBindings];
  uint32_t bound_count_ = 0;  // one past the highest index ever bound
  size_t threadgroup_memory_[kMaxThreadgroupMemoryBindings] = {};
  bool open_ = true;
};

class BlitCommandEncoder {
 public:
  ~BlitCommandEncoder();

  // Copies `size` bytes; a range past either buffer's end panics.
  void copy_from_buffer(Buffer* source, uint64_t source_offset, Buffer* destination, uint64_t destination_offset,
                        uint64_t size);
  void copy_from_buffer(const std::shared_ptr<Buffer>& source, uint64_t source_offset,
                        const std::shared_ptr<Buffer>& destination, uint64_t destination_offset, uint64_t size) {
    copy_from_buffer(source.get(), source_offset, destination.get(), destination_offset, size);
  }
  // Sets every byte of `range` to `value`.
  void fill_buffer(Buffer* buffer, Range range, uint8_t value);

  void end_encoding();

  void set_label(std::string label);
  const std::string& label() const;

  explicit BlitCommandEncoder(std::shared_ptr<CommandBuffer> command_buffer);

 private:
  void require_open(const char* what) const;
  std::shared_ptr<CommandBuffer> command_buffer_;
  detail::Command* pass_;
  bool open_ = true;
};

// Autorelease pools have nothing to release here: reference counting is immediate.
class AutoreleasePool {
 public:
  AutoreleasePool() {}
  ~AutoreleasePool() {}
  AutoreleasePool(const AutoreleasePool&) = delete;
  AutoreleasePool& operator=(const AutoreleasePool&) = delete;
};

template <class F>
decltype(auto) autoreleasepool(F&& f) {
  [[maybe_unused]] AutoreleasePool pool;
  return std::forward<F>(f)();
}

}  // namespace platform::metal
