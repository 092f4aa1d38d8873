/*
 * Runs audio kernels and buffer copies on Metal, using command queues borrowed from the text
 * runtime. A process-wide runtime holds the device, two kernel libraries and a pipeline cache;
 * work takes a command buffer from it, encodes into it, and passes it to
 * submit_audio_command_buffer. One overlap flag decides both which queue is used and whether
 * submission waits for the GPU. Ranges are checked before anything is encoded, so bad offsets come
 * back as errors instead of reaching the GPU. A small, separately locked log keeps recent encoder
 * trace lines.
 */
#include "vorel-metal/src/audio_metal/buffers.h"

#include <fmt/format.h>
#include <xxhash.h>

#include <cstring>
#include <deque>
#include <iterator>
#include <random>
#include <utility>

#include "vorel-metal/src/model/tq1s_metal/capture.h"
#include "vorel-metal/src/model/tq1s_metal/recording.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"
#include "zov_kernels/audio_library.h"

namespace vorel_metal::audio_metal::buffers {

namespace features = model::tq1s_metal::features;
namespace text_runtime = model::tq1s_metal::runtime;
using platform::metal::CommandBuffer;
using vorel_core::fail;

namespace {

// Read anew by both new_command_buffer and submit_audio_command_buffer, so it must hold still
// between the two for the queue and the waiting rule to belong to the same mode.
bool overlap_enabled() { return features::AUDIO_TEXT_QUEUE_OVERLAP_ENABLED.load(std::memory_order_seq_cst) != 0; }

// [offset, offset + count) inside `len`; the messages are "{prefix} overflow" and "{prefix} out of bounds".
Result<void> check_range(std::uint64_t offset, std::uint64_t count, std::uint64_t len, std::string_view prefix) {
  std::uint64_t end;
  // Tested before the bounds, because a wrapped sum could look small enough to pass. A range that
  // ends exactly at len is accepted, as is an empty one at offset len.
  if (__builtin_add_overflow(offset, count, &end)) return fail(fmt::format("{} overflow", prefix));
  if (end > len) return fail(fmt::format("{} out of bounds", prefix));
  return {};
}

// One blit region's source and destination ranges: "{prefix} source range overflow", ...,
// "{prefix} destination out of bounds: end={} len={}".
Result<void> check_blit_region(const AudioBlitRegion& r, std::string_view prefix) {
  // Both sums are formed before either bounds test, so an overflow in the destination is reported
  // ahead of a source that is merely too long.
  std::uint64_t src_end, dst_end;
  if (__builtin_add_overflow(r.src_offset, r.bytes, &src_end)) return fail(fmt::format("{} source range overflow", prefix));
  if (__builtin_add_overflow(r.dst_offset, r.bytes, &dst_end))
    return fail(fmt::format("{} destination range overflow", prefix));
  if (src_end > r.src.len())
    return fail(fmt::format("{} source out of bounds: end={} len={}", prefix, src_end, r.src.len()));
  if (dst_end > r.dst.len())
    return fail(fmt::format("{} destination out of bounds: end={} len={}", prefix, dst_end, r.dst.len()));
  return {};
}

}  // namespace

// The values are those of the device layer's library flavours.
static_assert(static_cast<std::uint32_t>(AudioMetalLibraryFlavour::Deterministic) ==
              static_cast<std::uint32_t>(platform::metal::LibraryFlavour::kDeterministic));
static_assert(static_cast<std::uint32_t>(AudioMetalLibraryFlavour::Fast) ==
              static_cast<std::uint32_t>(platform::metal::LibraryFlavour::kFast));

const char* display_name(AudioMetalLibraryFlavour flavour) {
  return platform::metal::flavour_name(static_cast<platform::metal::LibraryFlavour>(flavour));
}

// Looked up on each call, so a change of the flag takes effect at the next pipeline request. This
// is why the flavour is part of the pipeline cache key.
AudioMetalLibraryFlavour audio_flavour() {
  return features::FAST_AUDIO_METAL_ENABLED.load(std::memory_order_seq_cst) != 0 ? AudioMetalLibraryFlavour::Fast
                                                                                 : AudioMetalLibraryFlavour::Deterministic;
}

// ---- Buffers ----

Result<std::vector<float>> AudioMetalBuffer::as_f32_vec(std::uint64_t count) const {
  std::uint64_t bytes;
  if (__builtin_mul_overflow(count, std::uint64_t{4}, &bytes)) return fail("audio metal buffer f32 size overflow");
  if (len_ < bytes) return fail("audio metal buffer f32 read exceeds buffer length");
  std::vector<float> out(count);
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (count) std::memcpy(out.data(), contents(), bytes);
  return out;
}

Result<std::vector<std::byte>> AudioMetalBuffer::read_bytes(std::uint64_t offset, std::uint64_t count) const {
  ZOV_TRY(check_range(offset, count, len_, "audio metal buffer read"));
  return std::vector<std::byte>(contents() + offset, contents() + offset + count);
}

// Const because the handle stays the same; the bytes behind it do change, and other handles to the
// same buffer see them.
Result<void> AudioMetalBuffer::write_bytes(std::uint64_t offset, std::span<const std::byte> bytes) const {
  ZOV_TRY(check_range(offset, bytes.size(), len_, "audio metal buffer write"));
  if (!bytes.empty()) std::memcpy(contents() + offset, bytes.data(), bytes.size());
  return {};
}

// Offset and count are in 16-bit elements, and the raw bit patterns are returned without
// conversion to float. Offset 3 with count 2 ends at element 5, so the buffer needs 10 bytes and
// the copy starts at byte 6.
Result<std::vector<std::uint16_t>> AudioMetalBuffer::read_bf16_at(std::uint64_t elem_offset, std::uint64_t count) const {
  // From 2^63 elements on, doubling to bytes no longer fits in 64 bits.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (elem_offset >= kLimit) return fail("audio metal read_bf16_at offset overflow");
  if (count >= kLimit) return fail("audio metal read_bf16_at length overflow");
  std::uint64_t end_elem, end_byte;
  if (__builtin_add_overflow(elem_offset, count, &end_elem) ||
      __builtin_mul_overflow(end_elem, std::uint64_t{2}, &end_byte))
    return fail("audio metal read_bf16_at range overflow");
  if (end_byte > len_) return fail("audio metal read_bf16_at out of bounds");
  std::vector<std::uint16_t> out(count);
  if (count) std::memcpy(out.data(), contents() + 2 * elem_offset, 2 * count);
  return out;
}

model::tq1s_metal::buffers::MetalBufferHandle AudioMetalBuffer::to_tq1s_handle(std::string_view site) const {
  return model::tq1s_metal::buffers::MetalBufferHandle::unaccounted(buffer_, std::string(site));
}

// ---- Runtime ----

std::size_t AudioMetalRuntime::KeyHash::operator()(const PipelineKey& k) const {
  // Mixing the flavour into the seed gives the same kernel name different hashes in the two
  // libraries. The seed is random per runtime, so hash values mean nothing outside it.
  return static_cast<std::size_t>(XXH64(k.name.data(), k.name.size(), seed ^ static_cast<std::uint64_t>(k.flavour)));
}

// Any failing step returns an error, and the partly built runtime is destroyed with rt. The device
// must come first since both libraries are loaded through it.
Result<std::unique_ptr<AudioMetalRuntime>> AudioMetalRuntime::create(std::span<const std::byte> det_library_bytes,
                                                                     std::span<const std::byte> fast_library_bytes) {
  std::unique_ptr<AudioMetalRuntime> rt(new AudioMetalRuntime());
  rt->device_ = platform::metal::create_system_default_device();
  if (!rt->device_) return fail("Metal unavailable on this system");
  // Library bytes are descriptors that the device validates in place; nothing is copied.
  platform::metal::Error error;
  rt->det_library_ = rt->device_->new_library(det_library_bytes, &error);
  if (!rt->det_library_) return fail(fmt::format("audio metal det library load failed: {}", error.description));
  // Both libraries are loaded up front, whatever the flag says now. The flavour can then change at
  // run time without a load, but a bad fast library fails creation even when the deterministic one
  // is in use.
  rt->fast_library_ = rt->device_->new_library(fast_library_bytes, &error);
  if (!rt->fast_library_) return fail(fmt::format("audio metal fast library load failed: {}", error.description));
  // The text runtime has to come up first: audio work goes onto its queues, not onto queues
  // created here.
  auto text = text_runtime::runtime();
  if (!text) return fail(text.error().what());
  rt->command_queue_ = (*text)->main_queue();
  rt->audio_overlap_queue_ = (*text)->audio_overlap_queue();
  // A hash map takes its hasher at construction, so the map is replaced to install the seed. Two
  // 32-bit draws fill the 64 bits.
  rt->pipelines_ = PipelineMap(0, KeyHash{std::random_device{}() | (std::uint64_t{std::random_device{}()} << 32)});
  return rt;
}

Result<std::shared_ptr<platform::metal::ComputePipelineState>> AudioMetalRuntime::pipeline(std::string_view kernel_name) {
  // Read once, so that the cache key, the library and the error text agree even if the flag
  // changes during the call.
  const AudioMetalLibraryFlavour flavour = audio_flavour();
  // Held through creation as well as lookup, so two threads asking for a new kernel do not build
  // it twice. The price is that other lookups wait meanwhile.
  std::lock_guard lock(pipeline_mutex_);
  if (auto it = pipelines_.find(PipelineKey{flavour, kernel_name}); it != pipelines_.end()) return it->second;
  std::shared_ptr<platform::metal::Function> function = library(flavour)->new_function(kernel_name);
  if (!function) return fail(fmt::format("audio metal {} function {} not found", display_name(flavour), kernel_name));
  platform::metal::Error error;
  std::shared_ptr<platform::metal::ComputePipelineState> state = device_->new_compute_pipeline_state(function, &error);
  if (!state) return fail(fmt::format("audio metal pipeline creation failed: {}", error.description));
  // The lookup key borrows the caller's text, while the stored key owns a copy that outlives the
  // call. Failures return earlier and are not cached, so a later request tries again.
  pipelines_.emplace(StoredKey{flavour, std::string(kernel_name)}, state);
  return state;
}

std::size_t AudioMetalRuntime::pipeline_cache_entries() const {
  std::lock_guard lock(pipeline_mutex_);
  // A kernel used in both flavours counts as two entries.
  return pipelines_.size();
}

Result<AudioMetalBuffer> AudioMetalRuntime::new_buffer(std::uint64_t len, std::string_view label) const {
  if (len == 0) return fail("audio metal buffer length must be > 0");
  // Shared storage is what lets the CPU read and write through contents(). Tracked hazards let
  // Metal order encoders that touch the same buffer, which the scratch copies below depend on.
  std::shared_ptr<platform::metal::Buffer> buffer = device_->new_buffer(
      len, platform::metal::kResourceStorageModeShared | platform::metal::kResourceHazardTrackingModeTracked);
  if (!buffer) return fail(fmt::format("failed to allocate audio metal buffer of {} bytes", len));
  buffer->set_label(std::string(label));
  return AudioMetalBuffer(std::move(buffer), len);
}

Result<AudioMetalBuffer> AudioMetalRuntime::new_buffer_with_data(std::span<const std::byte> bytes,
                                                                 std::string_view label) const {
  // Empty input fails here, as zero-length buffers are refused.
  AudioMetalBuffer buffer = ZOV_TRY(new_buffer(bytes.size(), label));
  ZOV_TRY(buffer.write_bytes(0, bytes));
  return buffer;
}

Result<std::shared_ptr<CommandBuffer>> AudioMetalRuntime::new_command_buffer(std::string_view label) const {
  text_runtime::Tq1sDirectMetalRuntime* text = ZOV_TRY(text_runtime::runtime());
  // Comes before the command buffer is created, because a Metal capture covers command buffers
  // made after it starts.
  ZOV_TRY(text->maybe_start_capture());
  const auto& queue = overlap_enabled() ? audio_overlap_queue_ : command_queue_;
  std::shared_ptr<CommandBuffer> command_buffer = queue->command_buffer();
  if (!command_buffer) return fail("failed to create audio metal command buffer");
  command_buffer->set_label(text_runtime::capture_scoped_label(label));
  return command_buffer;
}

Result<AudioMetalRuntime*> runtime() {
  // Holds either the runtime or, when that is null, the text of the creation error.
  struct Slot {
    std::unique_ptr<AudioMetalRuntime> runtime;
    std::string error;
  };
  // Never destroyed: a host may leave main while a library thread still encodes audio.
  static const Slot& slot = *[] {
    auto created = AudioMetalRuntime::create(zov_kernels_audio_det::library_bytes(),
                                             zov_kernels_audio_fast::library_bytes());
    if (!created) return new Slot{nullptr, created.error().what()};
    return new Slot{std::move(*created), {}};
  }();
  if (!slot.runtime) return fail(slot.error);
  return slot.runtime.get();
}

Result<AudioMetalBuffer> allocate_f32_buffer(std::uint64_t count, std::string_view label) {
  AudioMetalRuntime* rt = ZOV_TRY(runtime());
  // At 2^62 floats the byte size reaches 2^64 and would wrap to 0. A count of 0 passes this test
  // but is refused by new_buffer.
  if (count >= (std::uint64_t{1} << 62)) return fail("audio metal f32 allocation overflow");
  return rt->new_buffer(count * 4, label);
}

Result<AudioMetalBuffer> allocate_bf16_buffer(std::uint64_t count, std::string_view label) {
  AudioMetalRuntime* rt = ZOV_TRY(runtime());
  // Two bytes per element, so the limit is 2^63 here.
  if (count >= (std::uint64_t{1} << 63)) return fail("audio metal bf16 allocation overflow");
  return rt->new_buffer(count * 2, label);
}

// ---- Submission ----

Result<void> submit_audio_command_buffer(std::shared_ptr<CommandBuffer> command_buffer, bool signal) {
  if (!overlap_enabled()) {
    command_buffer->commit();
    command_buffer->wait_until_completed();
    // A kernel fault is reported, not passed on as success with whatever the outputs hold.
    return model::tq1s_metal::recording::command_buffer_status(*command_buffer);
  }
  // Must precede the commit, since a committed command buffer accepts no further commands.
  if (signal) ZOV_TRY(text_runtime::audio_text_event_encode_signal_in_cb(*command_buffer));
  command_buffer->commit();
  // Last use of the pointer: the move hands this reference to the pending list, where it stays
  // until release_pending_async_audio_command_buffers.
  retain_pending_async_audio_command_buffer(std::move(command_buffer));
  return {};
}

// Empties the pending list and drops its references. It neither waits for the command buffers nor
// looks at their status.
void release_pending_async_audio_command_buffers() {
  std::vector<std::shared_ptr<CommandBuffer>> pending = model::tq1s_metal::buffers::take_pending_async_audio_command_buffers();
  for (auto& command_buffer : pending) command_buffer.reset();
}

// ---- Blits ----

Result<void> blit_copy_regions(std::string_view label, std::span<const AudioBlitRegion> regions) {
  if (regions.empty()) return {};
  // All regions are checked before a command buffer exists, so one bad region means that nothing
  // is copied.
  for (const AudioBlitRegion& r : regions) ZOV_TRY(check_blit_region(r, "audio metal blit"));
  AudioMetalRuntime* rt = ZOV_TRY(runtime());
  std::shared_ptr<CommandBuffer> command_buffer = ZOV_TRY(rt->new_command_buffer(label));
  std::shared_ptr<platform::metal::BlitCommandEncoder> blit = command_buffer->blit_command_encoder();
  if (!blit) return fail("failed to create audio metal blit encoder");
  blit->set_label(std::string(label));
  for (const AudioBlitRegion& r : regions)
    blit->copy_from_buffer(r.src.buffer(), r.src_offset, r.dst.buffer(), r.dst_offset, r.bytes);
  blit->end_encoding();
  return submit_audio_command_buffer(std::move(command_buffer), false);
}

// Moves data where source and destination may overlap in one buffer, such as 64 bytes from offset
// 0 to offset 16. Going through scratch, the whole source is read before any destination byte is
// written. Regions run in order, so a later one sees the results of earlier ones.
Result<void> blit_move_regions_via_scratch(std::string_view label, std::span<const AudioBlitRegion> regions,
                                           const AudioMetalBuffer& scratch) {
  if (regions.empty()) return {};
  for (const AudioBlitRegion& r : regions) {
    ZOV_TRY(check_blit_region(r, "audio metal blit-move"));
    // Scratch is reused from offset 0 for each region, so it must fit the largest one and not
    // their sum: regions of 64 and 256 bytes need 256.
    if (scratch.len() < r.bytes)
      return fail(fmt::format("audio metal blit-move scratch too small: need={} len={}", r.bytes, scratch.len()));
  }
  AudioMetalRuntime* rt = ZOV_TRY(runtime());
  std::shared_ptr<CommandBuffer> command_buffer = ZOV_TRY(rt->new_command_buffer(label));
  for (const AudioBlitRegion& r : regions) {
    // Nothing to do for an empty region or one that already sits at its destination.
    if (r.bytes == 0 || (r.src.same_buffer(r.dst) && r.src_offset == r.dst_offset)) continue;
    auto to_scratch = command_buffer->blit_command_encoder();
    // Returning here drops the command buffer uncommitted, so moves already encoded do not run
    // either.
    if (!to_scratch) return fail("failed to create audio metal blit-move source encoder");
    to_scratch->set_label(std::string(label));
    to_scratch->copy_from_buffer(r.src.buffer(), r.src_offset, scratch.buffer(), 0, r.bytes);
    // A command buffer can have one open encoder at a time, so this one must end before the copy
    // out of scratch is encoded.
    to_scratch->end_encoding();
    auto from_scratch = command_buffer->blit_command_encoder();
    if (!from_scratch) return fail("failed to create audio metal blit-move destination encoder");
    from_scratch->set_label(std::string(label));
    from_scratch->copy_from_buffer(scratch.buffer(), 0, r.dst.buffer(), r.dst_offset, r.bytes);
    from_scratch->end_encoding();
  }
  return submit_audio_command_buffer(std::move(command_buffer), false);
}

// ---- Dispatch ----

Result<void> encode_audio_dispatch(AudioMetalRuntime& runtime, platform::metal::ComputeCommandEncoder& encoder,
                                   std::string_view kernel_name, std::span<const AudioDispatchBinding> bindings,
                                   platform::metal::Size threadgroups, platform::metal::Size threads_per_threadgroup,
                                   std::span<const AudioThreadgroupMemory> threadgroup_memory) {
  // The position in bindings is the kernel's buffer index. The byte count serves this check alone;
  // Metal is given just the buffer and offset.
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const AudioDispatchBinding& b = bindings[i];
    if (!b.buf) continue;
    std::uint64_t end;
    if (__builtin_add_overflow(b.offset, b.bytes, &end))
      return fail(fmt::format("audio metal dispatch {}: binding {} range overflow", kernel_name, i));
    if (end > b.buf->len())
      return fail(fmt::format("audio metal dispatch {}: binding {} out of bounds: end={} len={}", kernel_name, i, end,
                              b.buf->len()));
  }
  std::shared_ptr<platform::metal::ComputePipelineState> pipeline = ZOV_TRY(runtime.pipeline(kernel_name));
  encoder.set_compute_pipeline_state(pipeline);
  // A binding is a buffer, inline bytes or neither. Encoder bindings persist between dispatches,
  // so an empty slot is set to null to keep a buffer from an earlier dispatch from showing
  // through.
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const AudioDispatchBinding& b = bindings[i];
    const auto index = static_cast<std::uint32_t>(i);
    if (b.buf)
      encoder.set_buffer(b.buf->buffer(), b.offset, index);
    else if (!b.data.empty())
      encoder.set_bytes(b.data.data(), b.data.size(), index);
    else
      encoder.set_buffer(nullptr, 0, index);
  }
  for (const AudioThreadgroupMemory& m : threadgroup_memory) encoder.set_threadgroup_memory_length(m.length, m.index);
  // The first size counts threadgroups, not threads: 4 groups of 32 threads run 128.
  encoder.dispatch_threadgroups(threadgroups, threads_per_threadgroup);
  return {};
}

// ---- Trace lines ----

namespace {
// The mutex guards both the lines and the count.
struct TraceLines {
  std::mutex mutex;
  std::deque<std::string> lines;
  std::uint64_t dropped = 0;
};
TraceLines& trace_lines() {
  // Never freed, so a thread that still pushes lines during process exit finds it alive.
  static TraceLines* lines = new TraceLines();
  return *lines;
}
}  // namespace

void push_audio_encoder_trace_line(std::string line) {
  TraceLines& t = trace_lines();
  std::lock_guard lock(t.mutex);
  // When full, the oldest line makes room, so the log keeps the newest. Three pushes beyond the
  // cap without a take lose the first three lines and add 3 to dropped.
  if (t.lines.size() >= kAudioEncoderTraceLineCap) {
    t.lines.pop_front();
    ++t.dropped;
  }
  t.lines.push_back(std::move(line));
}

std::vector<std::string> take_audio_encoder_trace_lines() {
  TraceLines& t = trace_lines();
  std::lock_guard lock(t.mutex);
  // Returns the lines oldest first, moving the strings out. The clear that follows is needed
  // because moved-from strings would otherwise stay in the queue and count towards the cap.
  std::vector<std::string> out(std::make_move_iterator(t.lines.begin()), std::make_move_iterator(t.lines.end()));
  t.lines.clear();
  return out;
}

std::uint64_t audio_encoder_trace_lines_dropped() {
  TraceLines& t = trace_lines();
  std::lock_guard lock(t.mutex);
  // A running total that taking the lines does not reset; compare two readings to learn how many
  // were lost in between.
  return t.dropped;
}

}  // namespace vorel_metal::audio_metal::buffers
