/*
 * Creates Metal buffers, copies bytes in and out of them under range checks, and keeps allocation
 * counts in total and per site. The weight builders pick between wrapping the caller's memory and
 * copying it, go through the device-handle functions near the end for the allocation, and return
 * either split or packed weight data. The accounting record is shared by the whole process behind
 * one mutex, while the list of pending audio command buffers belongs to one thread and has no
 * lock. A range that does not fit gives a failed result, except in `with_bytes`, which panics.
 */
#include "vorel-metal/src/model/tq1s_metal/buffers.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "vorel-core/src/panic.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"
#include "vorel-metal/src/model/tq1s_metal/utility.h"

namespace vorel_metal::model::tq1s_metal {

using vorel_core::fail;

namespace buffers {

namespace {

constexpr std::uint64_t kTq4BlockBytes = 20;

struct AccountingRecord {
  std::mutex mutex;
  MetalBufferAccountingSnapshot snapshot;
};
// Allocated once and never destroyed, so a token that dies during static teardown at process exit
// still finds a live mutex and snapshot.
AccountingRecord& accounting_record() {
  static AccountingRecord* record = new AccountingRecord();
  return *record;
}

// `allocations` and `allocated_bytes` are running totals that `sub_live` leaves alone; only
// `live_bytes` goes down again. Adding 100 and 50 bytes and then dropping the 100 leaves allocated
// 150, live 50 and peak 150. The caller holds the record's mutex.
void add_live(MetalBufferAccountingStats& s, std::uint64_t bytes) {
  s.allocations += 1;
  s.allocated_bytes += bytes;
  s.live_bytes += bytes;
  if (s.live_bytes > s.peak_live_bytes) s.peak_live_bytes = s.live_bytes;
}
// Clamped to what is live, because an unsigned subtraction below zero would wrap to a huge count.
void sub_live(MetalBufferAccountingStats& s, std::uint64_t bytes) { s.live_bytes -= std::min(s.live_bytes, bytes); }

// Element range [offset, offset + count) of `elem` bytes each, checked against `length`; the
// messages name `op`.
Result<std::uint64_t> checked_read_range(std::string_view op, std::uint64_t offset, std::uint64_t count,
                                         std::uint64_t elem, std::uint64_t length) {
  std::uint64_t byte_offset, byte_count, end;
  // Each step is checked for overflow before the bounds test, since a wrapped `end` could look
  // small enough to pass. With offset 3, count 2 and 4-byte elements the range is bytes 12 to 20,
  // which fits a length of 20 but not 19. A count of 0 is accepted up to and including the end of
  // the buffer.
  if (__builtin_mul_overflow(offset, elem, &byte_offset))
    return fail(fmt::format("Metal buffer {} offset overflow", op));
  if (__builtin_mul_overflow(count, elem, &byte_count)) return fail(fmt::format("Metal buffer {} length overflow", op));
  if (__builtin_add_overflow(byte_offset, byte_count, &end)) return fail(fmt::format("Metal buffer {} range overflow", op));
  if (end > length) return fail(fmt::format("Metal buffer {} out of bounds", op));
  return byte_offset;
}

template <class T>
Result<std::vector<T>> read_vec(const MetalBufferHandle& h, std::string_view op, std::uint64_t offset,
                                std::uint64_t count) {
  // The range is checked before the vector is sized, so an absurd `count` fails here and does not
  // turn into a huge allocation.
  const std::uint64_t byte_offset = ZOV_TRY(checked_read_range(op, offset, count, sizeof(T), h.length()));
  std::vector<T> out(count);
  // An empty vector may have a null `data()`, which `memcpy` must not be given even for zero
  // bytes.
  if (count) std::memcpy(out.data(), h.contents() + byte_offset, count * sizeof(T));
  return out;
}

// Offset and count are in bytes here; callers that count in elements scale them first. Nothing is
// written unless the whole range fits.
Result<void> write_at(const MetalBufferHandle& h, std::uint64_t byte_offset, const void* data, std::uint64_t count) {
  std::uint64_t end;
  if (__builtin_add_overflow(byte_offset, count, &end)) return fail("Metal buffer write overflow");
  if (end > h.length()) return fail("Metal buffer write out of bounds");
  if (count) std::memcpy(h.contents() + byte_offset, data, count);
  return {};
}

// The 1-byte placeholder of packed weights, accounted under the caller's position.
Result<MetalBufferHandle> placeholder(const runtime::MetalDeviceHandle& device,
                                      vorel_core::SourceLocation location = vorel_core::SourceLocation::current()) {
  const std::byte zero{0};
  return device.new_buffer_with_data(std::span<const std::byte>(&zero, 1), location);
}

Tq1sMetalTensorBuffers assemble(MetalBufferHandle scales, MetalBufferHandle qs) {
  return Tq1sMetalTensorBuffers(std::move(scales), std::move(qs));
}

}  // namespace

namespace {
// A thread sees only the command buffers it retained itself, so taking or inspecting the list has
// to happen on the thread that filled it.
thread_local std::vector<std::shared_ptr<platform::metal::CommandBuffer>> PENDING_ASYNC_AUDIO_CBS;
}  // namespace

// Drops the entries that have ended before adding the new one, so the list does not grow with
// every submission. With A completed and B still running, retaining C leaves B, C in that order.
void retain_pending_async_audio_command_buffer(std::shared_ptr<platform::metal::CommandBuffer> command_buffer) {
  using platform::metal::CommandBufferStatus;
  // Finished entries are moved out and released after the list is consistent again.
  std::vector<std::shared_ptr<platform::metal::CommandBuffer>> finished;
  std::erase_if(PENDING_ASYNC_AUDIO_CBS, [&](std::shared_ptr<platform::metal::CommandBuffer>& cb) {
    const CommandBufferStatus status = cb->status();
    // An errored command buffer has ended just as a completed one has; keeping it would hold it in
    // the list until the next take.
    if (status != CommandBufferStatus::kCompleted && status != CommandBufferStatus::kError) return false;
    finished.push_back(std::move(cb));
    return true;
  });
  PENDING_ASYNC_AUDIO_CBS.push_back(std::move(command_buffer));
}

// Hands over the entries oldest first and leaves the list empty, so a second call in a row returns
// nothing.
std::vector<std::shared_ptr<platform::metal::CommandBuffer>> take_pending_async_audio_command_buffers() {
  return std::exchange(PENDING_ASYNC_AUDIO_CBS, {});
}

std::size_t pending_async_audio_command_buffer_count() { return PENDING_ASYNC_AUDIO_CBS.size(); }

// The most recently retained entry, finished or not, or null for an empty list. It stays in the
// list.
std::shared_ptr<platform::metal::CommandBuffer> last_pending_async_audio_command_buffer() {
  return PENDING_ASYNC_AUDIO_CBS.empty() ? nullptr : PENDING_ASYNC_AUDIO_CBS.back();
}

// Copies the snapshot while the lock is held, so the total and the per-site figures belong to the
// same moment.
MetalBufferAccountingSnapshot metal_buffer_accounting() {
  AccountingRecord& r = accounting_record();
  std::lock_guard lock(r.mutex);
  return r.snapshot;
}

// Counts `bytes` as live from construction to destruction, under the total and under `site`. A
// zero-byte token is skipped at both ends, so it adds no allocation and creates no site entry.
MetalBufferAccountingToken::MetalBufferAccountingToken(std::string site, std::uint64_t bytes)
    : site_(std::move(site)), bytes_(bytes) {
  if (bytes_ == 0) return;
  AccountingRecord& r = accounting_record();
  std::lock_guard lock(r.mutex);
  add_live(r.snapshot.total, bytes_);
  auto it = r.snapshot.sites.find(site_);
  if (it == r.snapshot.sites.end()) it = r.snapshot.sites.emplace(site_, MetalBufferAccountingStats{}).first;
  add_live(it->second, bytes_);
}

MetalBufferAccountingToken::~MetalBufferAccountingToken() {
  if (bytes_ == 0) return;
  AccountingRecord& r = accounting_record();
  std::lock_guard lock(r.mutex);
  sub_live(r.snapshot.total, bytes_);
  // The site entry stays in the map when its live bytes reach zero, which keeps its peak and
  // cumulative counts readable.
  if (auto it = r.snapshot.sites.find(site_); it != r.snapshot.sites.end()) sub_live(it->second, bytes_);
}

// Panics on a null buffer, so allocation code has to test for failure before wrapping. The final
// `true` is the one difference from `unaccounted`, which passes `false`.
MetalBufferHandle::MetalBufferHandle(std::shared_ptr<platform::metal::Buffer> buffer, std::string site) {
  if (!buffer) vorel_core::panic("MetalBufferHandle needs a buffer");
  inner_ = std::make_shared<const Inner>(std::move(buffer), std::move(site), true);
}

MetalBufferHandle MetalBufferHandle::unaccounted(std::shared_ptr<platform::metal::Buffer> buffer, std::string site) {
  if (!buffer) vorel_core::panic("MetalBufferHandle needs a buffer");
  MetalBufferHandle handle;
  handle.inner_ = std::make_shared<const Inner>(std::move(buffer), std::move(site), false);
  return handle;
}

Result<std::vector<float>> MetalBufferHandle::read_f32_vec(std::uint64_t offset, std::uint64_t count) const {
  return read_vec<float>(*this, "read_f32_vec", offset, count);
}

Result<std::vector<std::int32_t>> MetalBufferHandle::read_i32_vec(std::uint64_t offset, std::uint64_t count) const {
  return read_vec<std::int32_t>(*this, "read_i32_vec", offset, count);
}

// Returns the raw 16-bit patterns with no conversion to float; `offset` and `count` are in 16-bit
// elements.
Result<std::vector<std::uint16_t>> MetalBufferHandle::read_bf16_vec(std::uint64_t offset, std::uint64_t count) const {
  return read_vec<std::uint16_t>(*this, "read_bf16_vec", offset, count);
}

// `offset` counts floats, unlike `write_bytes`, where it counts bytes: two values at offset 3 fill
// bytes 12 to 19.
Result<void> MetalBufferHandle::write_f32_slice(std::uint64_t offset, std::span<const float> values) const {
  std::uint64_t byte_offset, byte_count;
  if (__builtin_mul_overflow(offset, std::uint64_t{4}, &byte_offset))
    return fail("Metal buffer write_f32_slice offset overflow");
  if (__builtin_mul_overflow(std::uint64_t{values.size()}, std::uint64_t{4}, &byte_count))
    return fail("Metal buffer write overflow");
  return write_at(*this, byte_offset, values.data(), byte_count);
}

Result<void> MetalBufferHandle::write_bytes(std::uint64_t offset, std::span<const std::byte> bytes) const {
  return write_at(*this, offset, bytes.data(), bytes.size());
}

// Returns a copy, so later writes to the buffer do not show in it. `begin == end` gives an empty
// vector.
std::vector<std::byte> MetalBufferHandle::with_bytes(std::uint64_t begin, std::uint64_t end) const {
  if (begin > end || end > length())
    vorel_core::panic(fmt::format("Metal buffer byte range [{}..{}) outside length {}", begin, end, length()));
  return std::vector<std::byte>(contents() + begin, contents() + end);
}

Result<MetalBufferHandle> upload_no_copy(const runtime::MetalDeviceHandle& device, std::span<const std::byte> bytes,
                                         BufferOwner owner, std::string_view site, std::string_view name) {
  const auto address = reinterpret_cast<std::uintptr_t>(bytes.data());
  // Wrapping needs both the address and the length to be multiples of 16384, and OR-ing them tests
  // both with one mask. A length of 32768 at an aligned address is wrapped; 20000 leaves a
  // remainder of 3616 and is copied. If wrapping is tried and fails, the error is returned without
  // falling back to a copy.
  if (!features::is_set(features::TQ_WEIGHT_DISABLE_NO_COPY) && ((address | bytes.size()) & 16383u) == 0)
    return device.new_buffer_no_copy_with_accounting_site(bytes.data(), bytes.size(), std::move(owner), site, name);
  owner.reset();
  auto copied = device.new_buffer_with_data(bytes);
  if (!copied) return fail(fmt::format("copy upload {}: {}", name, copied.error().display()));
  return std::move(*copied);
}

Result<Tq1sMetalTensorBuffers> Tq1sMetalTensorBuffers::from_split_bytes_with_owner(
    std::span<const std::byte> scale_bytes, std::span<const std::byte> code_bytes, BufferOwner owner,
    std::string_view name) {
  runtime::Tq1sDirectMetalRuntime* rt = ZOV_TRY(runtime::runtime());
  // Passes a copy of `owner`, because the upload of the codes below still needs its own.
  MetalBufferHandle scales =
      ZOV_TRY(upload_no_copy(rt->device(), scale_bytes, owner, fmt::format("tq-weight:{}.scales", name), name));
  MetalBufferHandle qs =
      ZOV_TRY(upload_no_copy(rt->device(), code_bytes, std::move(owner), fmt::format("tq-weight:{}.qs", name), name));
  Tq1sMetalTensorBuffers w = assemble(scales, std::move(qs));
  // The same buffer serves as `scales` and `scale_halves`, so the scale bytes are uploaded only
  // once.
  w.scale_halves = std::move(scales);
  w.id = NEXT_TQ1S_TENSOR_ID.fetch_add(1);
  return w;
}

Result<Tq1sMetalTensorBuffers> Tq1sMetalTensorBuffers::from_packed_block_bytes_with_owner(
    std::span<const std::byte> block_bytes, BufferOwner owner, std::string_view name) {
  runtime::Tq1sDirectMetalRuntime* rt = ZOV_TRY(runtime::runtime());
  MetalBufferHandle packed =
      ZOV_TRY(upload_no_copy(rt->device(), block_bytes, std::move(owner), fmt::format("tq-weight:{}.packed", name), name));
  // Both split fields get this one small buffer, which holds no weight data. Code that uses the
  // tensor has to look at `packed` first.
  MetalBufferHandle ph = ZOV_TRY(placeholder(rt->device()));
  Tq1sMetalTensorBuffers w = assemble(ph, ph);
  w.packed = std::move(packed);
  w.id = NEXT_TQ1S_TENSOR_ID.fetch_add(1);
  return w;
}

Result<Tq1sMetalTensorBuffers> Tq1sMetalTensorBuffers::from_packed_block_bytes(std::span<const std::byte> block_bytes) {
  runtime::Tq1sDirectMetalRuntime* rt = ZOV_TRY(runtime::runtime());
  MetalBufferHandle packed = ZOV_TRY(rt->device().new_buffer_with_data(block_bytes));
  MetalBufferHandle ph = ZOV_TRY(placeholder(rt->device()));
  Tq1sMetalTensorBuffers w = assemble(ph, ph);
  w.packed = std::move(packed);
  w.id = NEXT_TQ1S_TENSOR_ID.fetch_add(1);
  return w;
}

// Builds either the packed form alone or the split form, with `scale_halves` added when a feature
// asks for it. The split route copies everything into new buffers, so `owner` is not kept by them.
Result<Tq1sMetalTensorBuffers> Tq1sMetalTensorBuffers::from_split_bytes_and_packed_labeled_with_owner(
    std::span<const float> scale_pairs, std::span<const std::byte> code_bytes, std::span<const std::byte> block_bytes,
    std::uint64_t block_bytes_per_block, std::string_view name, std::optional<BufferOwner> owner) {
  // Only tq4_1s (20-byte blocks) has packed kernels; every other format stays split.
  if (block_bytes_per_block == kTq4BlockBytes && features::is_set(features::STRICT_METAL_ENABLE_PACKED_TQ1S_MUL_MM)) {
    if (owner) return from_packed_block_bytes_with_owner(block_bytes, std::move(*owner), name);
    return from_packed_block_bytes(block_bytes);
  }
  runtime::Tq1sDirectMetalRuntime* rt = ZOV_TRY(runtime::runtime());
  const runtime::MetalDeviceHandle& device = rt->device();

  const std::string scales_label = fmt::format("tq-weight:{}.scales", name);
  // Each scale takes two bytes once converted to fp16, so six floats need 12 bytes.
  std::uint64_t scale_len;
  if (__builtin_mul_overflow(std::uint64_t{scale_pairs.size()}, std::uint64_t{2}, &scale_len))
    return fail(fmt::format("{} byte count overflow", scales_label));
  MetalBufferHandle scales = ZOV_TRY(device.new_buffer_with_accounting_site(scale_len, scales_label, scales_label));
  const std::vector<std::uint8_t> scale_bytes = f32_to_f16_le_bytes(scale_pairs);
  ZOV_TRY(scales.write_bytes(0, std::as_bytes(std::span(scale_bytes))));

  const std::string qs_label = fmt::format("tq-weight:{}.qs", name);
  MetalBufferHandle qs = ZOV_TRY(device.new_buffer_with_accounting_site(code_bytes.size(), qs_label, qs_label));
  ZOV_TRY(qs.write_bytes(0, code_bytes));

  // Each block starts with four bytes of scales, copied below. This also rules out zero before the
  // size is used as a divisor.
  if (block_bytes_per_block < 4) return fail("TQ1S block_bytes must include two fp16 scales");
  std::optional<MetalBufferHandle> scale_halves;
  // The first feature applies to every block size that gets here, the second only to 36-byte
  // blocks.
  const bool halves = features::is_set(features::STRICT_METAL_ENABLE_FP16_SCALE_TQ1S_MUL_MM) ||
                      (block_bytes_per_block == 36 && features::is_set(features::STRICT_METAL_ENABLE_FP16_SCALE_TQ8_MUL_MM));
  if (halves) {
    if (block_bytes.size() % block_bytes_per_block != 0)
      return fail("packed TQ1S byte length is not a multiple of block_bytes");
    const std::size_t blocks = block_bytes.size() / block_bytes_per_block;
    // Gathers the leading four bytes of each block into a dense array. Three 36-byte blocks give
    // 12 bytes, with the last block's pair going from byte 72 to byte 8.
    std::vector<std::byte> pairs(blocks * 4);
    for (std::size_t b = 0; b < blocks; ++b)
      std::memcpy(pairs.data() + 4 * b, block_bytes.data() + b * block_bytes_per_block, 4);
    const std::string label = fmt::format("tq-weight:{}.scale_halves", name);
    MetalBufferHandle h = ZOV_TRY(device.new_buffer_with_accounting_site(pairs.size(), label, label));
    ZOV_TRY(h.write_bytes(0, pairs));
    scale_halves = std::move(h);
  }
  Tq1sMetalTensorBuffers w = assemble(std::move(scales), std::move(qs));
  w.scale_halves = std::move(scale_halves);
  // The id is taken after every upload has succeeded, so a failed build uses none up.
  w.id = NEXT_TQ1S_TENSOR_ID.fetch_add(1);
  return w;
}

}  // namespace buffers

// ---- Device handle: tracked buffers ----

namespace runtime {

Result<MetalBufferHandle> MetalDeviceHandle::new_buffer_with_accounting_site(std::uint64_t length,
                                                                             std::string_view site,
                                                                             std::optional<std::string_view> label) const {
  std::shared_ptr<platform::metal::Buffer> b;
  // A length that does not fit `size_t` leaves `b` null and takes the same failure path as a
  // refused allocation.
  if (length <= std::numeric_limits<std::size_t>::max()) b = device_->new_buffer(length, 0);
  if (!b) return fail(fmt::format("failed to allocate Metal buffer of {} bytes", length));
  if (label) b->set_label(std::string(*label));
  return MetalBufferHandle(std::move(b), std::string(site));
}

Result<MetalBufferHandle> MetalDeviceHandle::new_buffer_with_data(std::span<const std::byte> bytes,
                                                                  vorel_core::SourceLocation location) const {
  std::shared_ptr<platform::metal::Buffer> b = device_->new_buffer(bytes.data(), bytes.size(), 0);
  if (!b) return fail(fmt::format("failed to allocate Metal buffer of {} bytes", bytes.size()));
  // The accounting site is the file and line in `location`, so allocations made from one place are
  // summed together.
  return MetalBufferHandle(std::move(b), fmt::format("{}:{}", location.file_name(), location.line));
}

// The buffer uses the memory at `pointer` directly, so a write through the returned handle lands
// in the owner's bytes. The deallocator callback carries `owner` and releases it when it is
// called.
Result<MetalBufferHandle> MetalDeviceHandle::new_buffer_no_copy_with_accounting_site(
    const void* pointer, std::uint64_t length, BufferOwner owner, std::string_view site,
    std::optional<std::string_view> label) const {
  std::shared_ptr<platform::metal::Buffer> b;
  if (length <= std::numeric_limits<std::size_t>::max())
    b = device_->new_buffer_no_copy(const_cast<void*>(pointer), length, 0,
                                    [owner = std::move(owner)](void*, std::size_t) mutable { owner.reset(); });
  if (!b) return fail(fmt::format("newBufferWithBytesNoCopy returned nil for length {} (likely misaligned)", length));
  // Counted only after the null check, so failed attempts do not show up in the no-copy figures.
  buffers::NO_COPY_UPLOADS.fetch_add(1);
  buffers::NO_COPY_BYTES.fetch_add(b->length());
  if (label) b->set_label(std::string(*label));
  return MetalBufferHandle(std::move(b), std::string(site));
}

}  // namespace runtime

// Allocates exactly four bytes per value and fills them from the start. A failed allocation or
// write is passed on to the caller.
vorel_core::Result<buffers::MetalBufferHandle> new_shared_f32_buffer_from_slice(std::span<const float> values,
                                                                    std::string_view label) {
  std::uint64_t bytes;
  if (__builtin_mul_overflow(std::uint64_t{values.size()}, std::uint64_t{4}, &bytes))
    return fail(fmt::format("{} byte count overflow", label));
  buffers::MetalBufferHandle b = ZOV_TRY(runtime::new_shared_f32_buffer_labeled(bytes, label));
  ZOV_TRY(b.write_f32_slice(0, values));
  return b;
}

}  // namespace vorel_metal::model::tq1s_metal
