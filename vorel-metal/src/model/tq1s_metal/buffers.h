// Tracked GPU buffers: shared-storage Metal buffers behind reference-counted handles with per-site
// accounting and bounds-checked host access, the upload rule for mapped weight bytes, and the GPU
// form of one quantised weight.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/metal/src/device.h"
#include "vorel-core/src/result.h"
#include "vorel-core/src/source_location.h"

namespace vorel_metal::model::tq1s_metal::runtime {
class MetalDeviceHandle;
}

namespace vorel_metal::model::tq1s_metal::buffers {

using vorel_core::Result;

// Keeps host bytes alive (a file mapping, a byte vector); a buffer that wraps the bytes without a
// copy holds one reference until the buffer is destroyed.
using BufferOwner = std::shared_ptr<const void>;

// Buffers created without a copy, and the sum of their lengths.
inline std::atomic<std::uint64_t> NO_COPY_UPLOADS{0};
inline std::atomic<std::uint64_t> NO_COPY_BYTES{0};
// Next weight id; each weight constructor takes one on success.
inline std::atomic<std::uint64_t> NEXT_TQ1S_TENSOR_ID{1};

struct MetalBufferAccountingStats {
  std::uint64_t allocations = 0;
  std::uint64_t allocated_bytes = 0;
  std::uint64_t live_bytes = 0;
  std::uint64_t peak_live_bytes = 0;
  bool operator==(const MetalBufferAccountingStats&) const = default;
};
struct MetalBufferAccountingSnapshot {
  MetalBufferAccountingStats total;
  std::map<std::string, MetalBufferAccountingStats, std::less<>> sites;
};
// A copy of the process-wide accounting record.
MetalBufferAccountingSnapshot metal_buffer_accounting();

// The accounted bytes of one buffer under its site; gives them back (saturating) when destroyed.
class MetalBufferAccountingToken {
 public:
  MetalBufferAccountingToken(std::string site, std::uint64_t bytes);
  ~MetalBufferAccountingToken();
  MetalBufferAccountingToken(const MetalBufferAccountingToken&) = delete;
  MetalBufferAccountingToken& operator=(const MetalBufferAccountingToken&) = delete;

  const std::string& site() const { return site_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::string site_;
  std::uint64_t bytes_;
};

// Shared handle of one tracked buffer. Host access is not synchronised with GPU work: write inputs
// before the recording commits, read results after it finished.
class MetalBufferHandle {
 public:
  // Takes over `buffer` and accounts its length under `site`.
  MetalBufferHandle(std::shared_ptr<platform::metal::Buffer> buffer, std::string site);
  // A handle of a buffer accounted elsewhere (or nowhere): its record carries `site` and zero bytes,
  // so creating and releasing it leaves the accounting unchanged.
  static MetalBufferHandle unaccounted(std::shared_ptr<platform::metal::Buffer> buffer, std::string site);

  platform::metal::Buffer* buffer() const { return inner_->buffer.get(); }
  const std::shared_ptr<platform::metal::Buffer>& metal_buffer() const { return inner_->buffer; }
  std::uint64_t length() const { return inner_->length; }
  std::byte* contents() const { return static_cast<std::byte*>(inner_->buffer->contents()); }
  const std::string& label() const { return inner_->buffer->label(); }
  const MetalBufferAccountingToken& accounting() const { return inner_->token; }
  // Same Metal buffer.
  bool same_buffer(const MetalBufferHandle& other) const { return buffer() == other.buffer(); }
  // Handles sharing this buffer, this one included (1: no other holder).
  long holders() const { return inner_.use_count(); }

  // Element offsets and counts.
  Result<std::vector<float>> read_f32_vec(std::uint64_t offset, std::uint64_t count) const;
  Result<std::vector<std::int32_t>> read_i32_vec(std::uint64_t offset, std::uint64_t count) const;
  // Raw bf16 bits.
  Result<std::vector<std::uint16_t>> read_bf16_vec(std::uint64_t offset, std::uint64_t count) const;
  Result<void> write_f32_slice(std::uint64_t offset, std::span<const float> values) const;
  // Byte offset.
  Result<void> write_bytes(std::uint64_t offset, std::span<const std::byte> bytes) const;
  // A copy of bytes [begin, end); a range outside the buffer panics.
  std::vector<std::byte> with_bytes(std::uint64_t begin, std::uint64_t end) const;

 private:
  MetalBufferHandle() = default;
  struct Inner {
    Inner(std::shared_ptr<platform::metal::Buffer> b, std::string site, bool accounted)
        : buffer(std::move(b)), length(buffer->length()), token(std::move(site), accounted ? length : 0) {}
    std::shared_ptr<platform::metal::Buffer> buffer;
    std::uint64_t length;
    MetalBufferAccountingToken token;
  };
  std::shared_ptr<const Inner> inner_;
};

// Upload of mapped weight bytes: wrapped without a copy when TQ_WEIGHT_DISABLE_NO_COPY is off and both
// the address and the length are multiples of 16384 (site `site`, label `name`); otherwise copied
// (no label). `owner` is kept only by a wrapped buffer.
Result<MetalBufferHandle> upload_no_copy(const runtime::MetalDeviceHandle& device, std::span<const std::byte> bytes,
                                         BufferOwner owner, std::string_view site, std::string_view name);

// Takes over one reference to a committed, not yet completed audio command buffer and appends it to
// this thread's pending list (PENDING_ASYNC_AUDIO_CBS), which keeps it alive until it has completed,
// the audio side takes the list or the thread ends. Entries that have completed (or failed) are
// released first, so the list holds at most the command buffers still in flight plus this one.
void retain_pending_async_audio_command_buffer(std::shared_ptr<platform::metal::CommandBuffer> command_buffer);
// The audio side's release: hands over (and empties) this thread's pending list.
std::vector<std::shared_ptr<platform::metal::CommandBuffer>> take_pending_async_audio_command_buffers();
// Entries of this thread's pending list.
std::size_t pending_async_audio_command_buffer_count();
// The entry appended last to this thread's pending list (the latest audio work committed without a
// wait; queues run in commit order), or null when the list is empty.
std::shared_ptr<platform::metal::CommandBuffer> last_pending_async_audio_command_buffer();

// A slot filled at most once and shared by every copy of its owner; a second fill keeps the first value.
template <class T>
class OnceSlot {
 public:
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Stores `value` unless the slot is filled; returns the stored value.
  T fill(T value) {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = std::move(value);
    return *value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

// A dense copy of a weight window (rows start_row .. start_row + out_rows - 1, in_dim values each).
struct DenseHalfCopy {
  MetalBufferHandle tiles;
  std::uint64_t start_row = 0, out_rows = 0, in_dim = 0;
};
struct DenseInt8Copy {
  MetalBufferHandle codes;
  MetalBufferHandle row_scales;
  std::uint64_t start_row = 0, out_rows = 0, in_dim = 0;
};

// The GPU form of one quantised weight matrix (blocks of 32 values, row-major block order).
struct Tq1sMetalTensorBuffers {
  Tq1sMetalTensorBuffers(MetalBufferHandle scales_buffer, MetalBufferHandle qs_buffer)
      : scales(std::move(scales_buffer)), qs(std::move(qs_buffer)) {}

  MetalBufferHandle scales;  // fp16 pairs, 4 bytes per block; a 1-byte placeholder in the packed form
  MetalBufferHandle qs;      // code bytes; the same placeholder in the packed form
  // Dense copies, each published once (after the command buffer that built it completed).
  std::shared_ptr<OnceSlot<DenseHalfCopy>> dense_half = std::make_shared<OnceSlot<DenseHalfCopy>>();
  std::shared_ptr<OnceSlot<DenseInt8Copy>> dense_int8 = std::make_shared<OnceSlot<DenseInt8Copy>>();
  std::uint64_t id = 0;
  std::optional<MetalBufferHandle> scale_halves;
  std::optional<MetalBufferHandle> packed;  // whole blocks, present only in the packed form

  // Split scales and codes by the upload rule; `scale_halves` is the `scales` handle itself.
  static Result<Tq1sMetalTensorBuffers> from_split_bytes_with_owner(std::span<const std::byte> scale_bytes,
                                                                     std::span<const std::byte> code_bytes,
                                                                     BufferOwner owner, std::string_view name);
  // Packed blocks by the upload rule.
  static Result<Tq1sMetalTensorBuffers> from_packed_block_bytes_with_owner(std::span<const std::byte> block_bytes,
                                                                           BufferOwner owner, std::string_view name);
  // Packed blocks, copied.
  static Result<Tq1sMetalTensorBuffers> from_packed_block_bytes(std::span<const std::byte> block_bytes);
  // fp16 scales from f32 pairs and copied codes, with scale halves from the packed blocks when the
  // fp16-scale switches ask for them; for 20-byte (tq4_1s) blocks the packed form while
  // STRICT_METAL_ENABLE_PACKED_TQ1S_MUL_MM is on. Other formats stay split whatever the switch says.
  static Result<Tq1sMetalTensorBuffers> from_split_bytes_and_packed_labeled_with_owner(
      std::span<const float> scale_pairs, std::span<const std::byte> code_bytes, std::span<const std::byte> block_bytes,
      std::uint64_t block_bytes_per_block, std::string_view name, std::optional<BufferOwner> owner);
};

}  // namespace vorel_metal::model::tq1s_metal::buffers

namespace vorel_metal::model::tq1s_metal {

// A labelled buffer of 4 bytes per value holding a copy of `values`.
vorel_core::Result<buffers::MetalBufferHandle> new_shared_f32_buffer_from_slice(std::span<const float> values,
                                                                                std::string_view label);

}  // namespace vorel_metal::model::tq1s_metal
