/*
 * Implements device-level objects on ordinary host memory: a process-wide device hands out
 * libraries, pipeline states, queues, events and buffers. The path to a pipeline runs from
 * descriptor bytes to a kernel table, then to a named entry in it, with a null result ending the
 * chain at the step that failed. Buffers come from the heap, an anonymous mapping or the caller's
 * pointer, and the fields set at creation tell the destructor how to release them. Creation and
 * destruction also adjust one atomic byte count on the device. Shared events are a mutex-guarded
 * number with a condition variable for waiters.
 */
#include "platform/metal/src/device.h"

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace platform::metal {

namespace {
std::atomic<bool> g_no_device{false};
std::mutex g_pipeline_failure_mutex;
std::string g_pipeline_failure;
}  // namespace

namespace testing {
void set_no_device(bool no_device) { g_no_device.store(no_device, std::memory_order_relaxed); }
namespace {
std::atomic<bool> g_small_grids_alone{true};
}
void set_small_grids_alone(bool alone) { g_small_grids_alone.store(alone, std::memory_order_relaxed); }
bool small_grids_alone() { return g_small_grids_alone.load(std::memory_order_relaxed); }
void set_pipeline_failure(std::string description) {
  std::lock_guard lock(g_pipeline_failure_mutex);
  // An empty description switches the forced failure off again, since pipeline creation tests only
  // for emptiness.
  g_pipeline_failure = std::move(description);
}
}  // namespace testing

std::shared_ptr<Device> Device::create_system_default() {
  // Tested ahead of the static, so the hook also takes effect after the device exists; clearing it
  // brings the same device back.
  if (g_no_device.load(std::memory_order_relaxed)) return nullptr;
  static const std::shared_ptr<Device> device = std::make_shared<Device>("CPU device");
  return device;
}

std::shared_ptr<Library> Device::new_library(std::span<const std::byte> data, Error* error) {
  const KernelTable* table = resolve_library_descriptor(data, error);
  if (!table) return nullptr;
  return std::make_shared<Library>(shared_from_this(), table);
}

std::shared_ptr<ComputePipelineState> Device::new_compute_pipeline_state(const std::shared_ptr<Function>& function,
                                                                         Error* error) {
  if (!function || !function->entry().fn) {
    if (error) *error = Error{ErrorCode::kInvalidFunction, "compute pipeline needs a function with an entry"};
    return nullptr;
  }
  {
    // The lock covers both the test and the copy into `error`, because another thread may replace
    // the string meanwhile.
    std::lock_guard lock(g_pipeline_failure_mutex);
    if (!g_pipeline_failure.empty()) {
      if (error) *error = Error{ErrorCode::kInvalidFunction, g_pipeline_failure};
      return nullptr;
    }
  }
  return std::make_shared<ComputePipelineState>(shared_from_this(), function);
}

std::shared_ptr<CommandQueue> Device::new_command_queue() {
  return std::make_shared<CommandQueue>(shared_from_this());
}

std::shared_ptr<SharedEvent> Device::new_shared_event() { return std::make_shared<SharedEvent>(); }

namespace {
// Anonymous pages of `rounded` bytes (a multiple of the alignment) at a 16384-aligned address: the
// mapping is over-allocated by one alignment and trimmed. The kernel zero-fills each page on first
// touch, so nothing is committed until written. Null on failure.
void* map_zeroed(size_t rounded) {
  // Keeps the addition below from wrapping to a span smaller than the request.
  if (rounded > SIZE_MAX - kBufferAlignment) return nullptr;
  const size_t span = rounded + kBufferAlignment;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(raw);
  // Rounds up to the next multiple of 16384. With start 0x1000 and rounded 0x100000, aligned is
  // 0x4000: 0x3000 bytes are cut from the front and 0x1000 from the end. A start that is already
  // aligned leaves the full extra 0x4000 as tail.
  const uintptr_t aligned = (start + kBufferAlignment - 1) & ~uintptr_t{kBufferAlignment - 1};
  if (aligned > start) munmap(raw, aligned - start);
  const size_t tail = start + span - (aligned + rounded);
  if (tail) munmap(reinterpret_cast<void*>(aligned + rounded), tail);
  return reinterpret_cast<void*>(aligned);
}
}  // namespace

std::shared_ptr<Buffer> Device::new_buffer(size_t length, ResourceOptions options) {
  if (length == 0) return nullptr;
  // A length of 20000 becomes 32768. Near SIZE_MAX the sum wraps and the result falls below
  // `length`, which the next check catches.
  const size_t rounded = (length + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
  if (rounded < length) return nullptr;
  const bool mapped = rounded >= kLazyZeroFillLength;
  void* p = nullptr;
  if (mapped) {
    p = map_zeroed(rounded);
  } else {
    // aligned_alloc wants a size that is a multiple of the alignment, which `rounded` is, and
    // returns uninitialised memory, hence the memset.
    p = std::aligned_alloc(kBufferAlignment, rounded);
    if (p) std::memset(p, 0, rounded);
  }
  if (!p) return nullptr;
  std::shared_ptr<Buffer> b(new Buffer());
  b->device_ = shared_from_this();
  // Holds the rounded size because munmap must cover the whole mapping; zero sends the destructor
  // to free instead.
  b->mapped_length_ = mapped ? rounded : 0;
  b->data_ = static_cast<std::byte*>(p);
  b->length_ = length;
  b->options_ = options;
  // Counts the requested length, not the rounded one; the destructor subtracts the same `length_`,
  // so the two balance.
  allocated_.fetch_add(length, std::memory_order_relaxed);
  return b;
}

std::shared_ptr<Buffer> Device::new_buffer(const void* bytes, size_t length, ResourceOptions options) {
  std::shared_ptr<Buffer> b = new_buffer(length, options);
  if (b) std::memcpy(b->contents(), bytes, length);
  return b;
}

std::shared_ptr<Buffer> Device::new_buffer_no_copy(void* pointer, size_t length, ResourceOptions options,
                                                   Deallocator deallocator) {
  const auto address = reinterpret_cast<uintptr_t>(pointer);
  // ORing address and length lets one mask test both: a low bit set in either survives the AND and
  // rejects the wrap.
  if (!pointer || length == 0 || ((address | length) & (kBufferAlignment - 1)) != 0) return nullptr;
  std::shared_ptr<Buffer> b(new Buffer());
  b->device_ = shared_from_this();
  b->data_ = static_cast<std::byte*>(pointer);
  b->length_ = length;
  b->options_ = options;
  b->wrapped_ = true;
  b->deallocator_ = std::move(deallocator);
  allocated_.fetch_add(length, std::memory_order_relaxed);
  return b;
}

// The buffer's own reference keeps the device alive for the subtraction. Wrapped memory goes only
// to the deallocator, if there is one, and is never freed or unmapped here.
Buffer::~Buffer() {
  if (device_) device_->allocated_.fetch_sub(length_, std::memory_order_relaxed);
  if (wrapped_) {
    if (deallocator_) deallocator_(data_, length_);
  } else if (mapped_length_) {
    munmap(data_, mapped_length_);
  } else {
    std::free(data_);
  }
}

std::shared_ptr<Function> Library::new_function(std::string_view name) {
  const KernelEntry* entry = table_->find(name);
  if (!entry) return nullptr;
  return std::make_shared<Function>(shared_from_this(), entry);
}

std::vector<std::string> Library::function_names() const {
  std::vector<std::string> names;
  for (const KernelEntry& e : table_->entries) names.emplace_back(e.name);
  return names;
}

uint64_t SharedEvent::signaled_value() const {
  std::lock_guard lock(mutex_);
  return value_;
}

void SharedEvent::set_signaled_value(uint64_t value) {
  {
    std::lock_guard lock(mutex_);
    value_ = value;
  }
  // Wakes every waiter, since each may be waiting for a different value; the lock is released
  // first so they can take it at once.
  changed_.notify_all();
}

bool SharedEvent::wait_until_signaled_value(uint64_t value, uint64_t timeout_ms) {
  std::unique_lock lock(mutex_);
  // Zero needs its own branch, as wait_for with a zero duration would return immediately. The
  // predicate is checked before sleeping and after each wakeup, so waiting for 3 when the value is
  // 5 returns at once.
  if (timeout_ms == 0) {
    changed_.wait(lock, [&] { return value_ >= value; });
    return true;
  }
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return value_ >= value; });
}

}  // namespace platform::metal
