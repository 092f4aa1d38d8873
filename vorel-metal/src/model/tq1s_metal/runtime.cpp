/*
 * Holds the process-wide Metal state for text passes and encodes dispatches with as few encoder
 * calls as it can. runtime() builds the device, both kernel libraries, three queues and the
 * audio-to-text event once, and pipelines are then compiled on first use. A dispatch looks up its
 * pipeline, sets it and its buffers through a per-thread cache that drops repeated sets, and then
 * issues the threadgroups. That cache is not tied to a particular encoder, so it must be cleared
 * whenever the thread's encoder changes, as the recording code does. The layout records at the end
 * check shapes and turn them into 32-bit kernel parameters.
 */
#include "vorel-metal/src/model/tq1s_metal/runtime.h"

#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <vector>

#include "vorel-core/src/log.h"
#include "vorel-core/src/panic.h"
#include "zov_kernels/tq1s_library.h"

namespace vorel_metal::model::tq1s_metal::runtime {

using vorel_core::Exception;
using vorel_core::fail;

namespace {

// What the thread's current encoder has bound. With one cache per thread, interleaving two live
// encoders on a thread would make one skip sets on the strength of the other's bindings.
thread_local EncoderBindingCache t_binding_cache;
thread_local bool t_binding_cache_borrowed = false;
// Per thread, so one thread can send its recordings to the blind-AR queue while others stay on the
// main queue.
thread_local bool t_blind_ar_overlap_queue_active = false;
thread_local bool t_strict_streaming_active = false;
// Borrowed pointer, null unless a test installs a log; the log must outlive its installation.
thread_local testing::EncoderCallLog* t_call_log = nullptr;

// Scoped exclusive use of the thread's cache. A second borrow on the same thread panics instead of
// letting two users change the cache at once.
struct BindingCacheBorrow {
  BindingCacheBorrow() {
    if (t_binding_cache_borrowed) vorel_core::panic("ENCODER_BINDING_CACHE already borrowed on this thread");
    t_binding_cache_borrowed = true;
  }
  ~BindingCacheBorrow() { t_binding_cache_borrowed = false; }
  BindingCacheBorrow(const BindingCacheBorrow&) = delete;
  BindingCacheBorrow& operator=(const BindingCacheBorrow&) = delete;
};

// Returns true on overflow, leaving the wrapped product in out: 2^32 times 2^32 returns true with
// 0 stored. Callers therefore use out only after a false result.
bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t* out) { return __builtin_mul_overflow(a, b, out); }

}  // namespace

const char* debug_text(MetalLibraryFlavour flavour) {
  return flavour == MetalLibraryFlavour::Fast ? "Fast" : "Deterministic";
}

MetalLibraryFlavour text_flavour() {
  // Read at each call, so changing the flag affects the next pipeline lookup, even in the middle
  // of a recording.
  return features::FAST_TEXT_METAL_ENABLED.load(std::memory_order_seq_cst) != 0 ? MetalLibraryFlavour::Fast
                                                                                : MetalLibraryFlavour::Deterministic;
}

bool blind_ar_overlap_queue_active() { return t_blind_ar_overlap_queue_active; }
void set_blind_ar_overlap_queue_active(bool active) { t_blind_ar_overlap_queue_active = active; }
bool strict_streaming_active() { return t_strict_streaming_active; }
void set_strict_streaming_active(bool active) { t_strict_streaming_active = active; }

// ---- Device handle ----

Result<std::shared_ptr<platform::metal::Library>> MetalDeviceHandle::new_library(std::span<const std::byte> bytes,
                                                                                 std::string_view name) const {
  platform::metal::Error error;
  std::shared_ptr<platform::metal::Library> library = device_->new_library(bytes, &error);
  // The name serves only the message, telling which of the libraries did not load.
  if (!library) return fail(fmt::format("Metal {} library load failed: {}", name, error.description));
  return library;
}

// ---- Binding cache ----

void with_encoder_binding_cache(const std::function<void(EncoderBindingCache&)>& f) {
  // The borrow lasts for the whole callback, so f must not call the cached setters,
  // bind_compute_buffers or clear_encoder_binding_cache on this thread: each borrows again and
  // would panic.
  BindingCacheBorrow borrow;
  f(t_binding_cache);
}

void clear_encoder_binding_cache() {
  BindingCacheBorrow borrow;
  t_binding_cache.clear();
}

namespace testing {
void set_encoder_call_observer(EncoderCallLog* log) { t_call_log = log; }
}  // namespace testing

void set_compute_pipeline_state_cached(platform::metal::ComputeCommandEncoder& encoder,
                                       const std::shared_ptr<platform::metal::ComputePipelineState>& pipeline) {
  BindingCacheBorrow borrow;
  // Compared by address. Pipelines from pipeline() are also held in the runtime's map, so a cached
  // address keeps standing for the same pipeline.
  if (t_binding_cache.pipeline == pipeline.get()) return;
  encoder.set_compute_pipeline_state(pipeline);
  t_binding_cache.pipeline = pipeline.get();
  if (t_call_log) ++t_call_log->pipeline_sets;
}

void set_threadgroup_memory_length_cached(platform::metal::ComputeCommandEncoder& encoder, std::uint64_t length,
                                          std::uint32_t index) {
  BindingCacheBorrow borrow;
  // Indexes past the tracked slots are not cached, so their length is sent to the encoder at each
  // call.
  if (index < EncoderBindingCache::kThreadgroupMemorySlots) {
    auto& cached = t_binding_cache.threadgroup_memory[index];
    if (cached == length) return;
    cached = length;
  }
  encoder.set_threadgroup_memory_length(length, index);
  if (t_call_log) t_call_log->threadgroup_memory_indexes.push_back(index);
}

// Binds consecutive slots from first_index but sends only what changed, with neighbouring changes
// merged into one call. For first_index 0 and five bindings of which 0, 1 and 3 changed, the
// encoder gets two calls: range {0, 2} and range {3, 1}.
void bind_compute_buffers(platform::metal::ComputeCommandEncoder& encoder, std::uint32_t first_index,
                          std::span<const MetalBufferBinding> bindings) {
  const std::size_t n = bindings.size();
  if (n == 0) return;
  // Up to 16 bindings stay on the stack, so a typical dispatch needs no heap allocation here.
  constexpr std::size_t kInline = 16;
  platform::metal::Buffer* inline_buffers[kInline];
  std::uint64_t inline_offsets[kInline];
  bool inline_changed[kInline];
  std::vector<platform::metal::Buffer*> heap_buffers;
  std::vector<std::uint64_t> heap_offsets;
  platform::metal::Buffer** buffers = inline_buffers;
  std::uint64_t* offsets = inline_offsets;
  bool* changed = inline_changed;
  std::unique_ptr<bool[]> heap_changed_flags;
  if (n > kInline) {
    heap_buffers.resize(n);
    heap_offsets.resize(n);
    // A plain bool array, because std::vector<bool> packs its bits and has no bool pointer to hand
    // out.
    heap_changed_flags = std::make_unique<bool[]>(n);
    buffers = heap_buffers.data();
    offsets = heap_offsets.data();
    changed = heap_changed_flags.get();
  }
  {
    BindingCacheBorrow borrow;
    for (std::size_t i = 0; i < n; ++i) {
      const MetalBufferBinding& b = bindings[i];
      // An absent buffer becomes a null entry and keeps its place, so the bindings after it stay
      // at their indexes.
      buffers[i] = b.buffer ? b.buffer->buffer() : nullptr;
      offsets[i] = b.offset;
      const std::uint64_t index = first_index + i;
      if (index < EncoderBindingCache::kBufferSlots) {
        // Buffer and offset are compared together: the same buffer at a new offset counts as a
        // change.
        const EncoderBindingCache::Slot slot{buffers[i], offsets[i]};
        changed[i] = !(t_binding_cache.buffers[index] == slot);
        // The cache is updated before the encoder is told, so the loop below has to send every
        // slot marked here or the two would disagree.
        if (changed[i]) t_binding_cache.buffers[index] = slot;
      } else {
        // Slots beyond the cache have no known state and are always sent.
        changed[i] = true;
      }
    }
  }
  for (std::size_t p = 0; p < n;) {
    if (!changed[p]) {
      ++p;
      continue;
    }
    std::size_t q = p;
    while (q < n && changed[q]) ++q;
    // p counts within bindings while the encoder wants absolute slots: with first_index 4 and
    // changes at 2 to 4, the range is {6, 3}.
    const platform::metal::Range range{first_index + p, q - p};
    encoder.set_buffers(std::span<platform::metal::Buffer* const>(buffers + p, q - p),
                        std::span<const std::uint64_t>(offsets + p, q - p), range);
    if (t_call_log) t_call_log->set_buffers.push_back({range.location, range.length});
    p = q;
  }
}

// ---- Runtime ----

Tq1sDirectMetalRuntime::~Tq1sDirectMetalRuntime() = default;

// Any failure returns early, and the unique_ptr then releases whatever was built so far.
Result<std::unique_ptr<Tq1sDirectMetalRuntime>> Tq1sDirectMetalRuntime::create() {
  std::shared_ptr<platform::metal::Device> device = platform::metal::create_system_default_device();
  if (!device) return fail("Metal unavailable on this system");
  std::unique_ptr<Tq1sDirectMetalRuntime> rt(new Tq1sDirectMetalRuntime(MetalDeviceHandle(device)));
  // Both flavours are loaded up front, so switching flavour later costs pipeline compiles but no
  // library load. The runtime is unusable if either one is missing.
  rt->deterministic_library_ = ZOV_TRY(rt->device_.new_library(zov_kernels_tq1s_det::library_bytes(), "tq1s det"));
  rt->fast_library_ = ZOV_TRY(rt->device_.new_library(zov_kernels_tq1s_fast::library_bytes(), "tq1s fast"));

  rt->main_queue_ = device->new_command_queue();
  if (!rt->main_queue_) return fail("failed to create Metal command queue");
  rt->main_queue_->set_label("zov.tq1s.command_queue");
  // Work on separate queues may overlap on the GPU, with no order between queues except what the
  // shared event imposes.
  rt->audio_overlap_queue_ = device->new_command_queue();
  if (!rt->audio_overlap_queue_) return fail("failed to create audio-overlap command queue");
  rt->audio_overlap_queue_->set_label("zov.audio_overlap.command_queue");
  rt->blind_ar_queue_ = device->new_command_queue();
  if (!rt->blind_ar_queue_) return fail("failed to create blind-AR command queue");
  rt->blind_ar_queue_->set_label("zov.blind_ar_overlap.command_queue");
  rt->audio_text_event_ = device->new_shared_event();
  if (!rt->audio_text_event_) return fail("failed to create audio<->text MTLEvent");
  rt->audio_text_event_->set_label("zov.audio_text.event");

  // Settings and generation are read in one call so they belong together; both are handed to
  // refresh_plan later.
  auto [capture_settings, capture_generation] = metal_capture_runtime_config_generation();
  rt->capture_state_ = ZOV_TRY(plan_capture(capture_settings));
  rt->capture_generation_ = capture_generation;
  return rt;
}

namespace {
// Published only after a successful creation, which lets runtime_if_created look for the runtime
// without triggering its construction.
std::atomic<Tq1sDirectMetalRuntime*> created_runtime{nullptr};
}  // namespace

// Creates the runtime on the first call; the static initialiser makes concurrent first callers
// wait for one creation. A failure is kept as well: later calls return the same error and do not
// try again.
Result<Tq1sDirectMetalRuntime*> runtime() {
  // The runtime lives until the process ends (never destroyed: queue threads may outlive statics).
  static const auto* slot = [] {
    auto* s = new Result<std::unique_ptr<Tq1sDirectMetalRuntime>>(Tq1sDirectMetalRuntime::create());
    if (s->has_value()) created_runtime.store(s->value().get(), std::memory_order_release);
    return s;
  }();
  if (!slot->has_value()) return fail(slot->error().what());
  return slot->value().get();
}

// Null before the first runtime() call, and also when creation failed.
Tq1sDirectMetalRuntime* runtime_if_created() { return created_runtime.load(std::memory_order_acquire); }

Result<std::shared_ptr<platform::metal::ComputePipelineState>> Tq1sDirectMetalRuntime::pipeline(
    std::string_view kernel_name) {
  const MetalLibraryFlavour flavour = text_flavour();
  // The flavours have separate maps because the same kernel name gives a different pipeline in
  // each library.
  PipelineMap& cache = pipelines_[flavour == MetalLibraryFlavour::Fast ? 1 : 0];
  // Held through compilation, so two threads asking for the same new kernel compile it once; other
  // lookups wait meanwhile.
  std::lock_guard lock(pipeline_mutex_);
  if (auto it = cache.find(kernel_name); it != cache.end()) return it->second;
  std::shared_ptr<platform::metal::Function> function = library(flavour)->new_function(kernel_name);
  if (!function) return fail(fmt::format("Metal {} function {} not found", debug_text(flavour), kernel_name));
  platform::metal::Error error;
  std::shared_ptr<platform::metal::ComputePipelineState> pipeline =
      device_.device().new_compute_pipeline_state(function, &error);
  if (!pipeline) return fail(fmt::format("Metal pipeline creation failed: {}", error.description));
  // Only successes are stored, so a kernel that failed is looked up and compiled again on the next
  // request.
  cache.emplace(std::string(kernel_name), pipeline);
  return pipeline;
}

std::size_t Tq1sDirectMetalRuntime::pipeline_cache_entries() const {
  // One mutex guards both maps, so the sum is a consistent count.
  std::lock_guard lock(pipeline_mutex_);
  return pipelines_[0].size() + pipelines_[1].size();
}

Result<void> Tq1sDirectMetalRuntime::encode_dispatch_with_offsets(platform::metal::ComputeCommandEncoder& encoder,
                                                                  std::string_view kernel_name,
                                                                  std::span<const MetalBufferBinding> bindings,
                                                                  platform::metal::Size threadgroups,
                                                                  platform::metal::Size threads_per_threadgroup) {
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  // Checked before the encoder is touched, so a refused grid leaves bindings and cache as they
  // were. A width of 4294967295 passes and 4294967296 does not.
  if (threadgroups.width > kU32 || threadgroups.height > kU32 || threadgroups.depth > kU32)
    return fail(fmt::format("{} threadgroup grid ({}, {}, {}) does not fit in 32 bits", kernel_name,
                            threadgroups.width, threadgroups.height, threadgroups.depth));
  std::shared_ptr<platform::metal::ComputePipelineState> p = ZOV_TRY(pipeline(kernel_name));
  // Metal uses the state in force when the dispatch is encoded, so pipeline and buffers go first.
  // Threadgroup memory is not set here; a kernel that needs it must have it set by the caller
  // beforehand.
  set_compute_pipeline_state_cached(encoder, p);
  bind_compute_buffers(encoder, 0, bindings);
  encoder.dispatch_threadgroups(threadgroups, threads_per_threadgroup);
  return {};
}

Result<void> Tq1sDirectMetalRuntime::encode_dispatch(platform::metal::ComputeCommandEncoder& encoder,
                                                     std::string_view kernel_name,
                                                     std::span<const std::optional<MetalBufferHandle>> buffers,
                                                     platform::metal::Size threadgroups,
                                                     platform::metal::Size threads_per_threadgroup) {
  std::vector<MetalBufferBinding> bindings;
  bindings.reserve(buffers.size());
  // Every buffer is bound from its start, and an empty optional still takes up its index.
  for (const auto& b : buffers) bindings.emplace_back(b, 0);
  return encode_dispatch_with_offsets(encoder, kernel_name, bindings, threadgroups, threads_per_threadgroup);
}

Result<void> Tq1sDirectMetalRuntime::dispatch_with_offsets(std::string_view kernel_name,
                                                           std::span<const MetalBufferBinding> bindings,
                                                           platform::metal::Size threadgroups,
                                                           platform::metal::Size threads_per_threadgroup) {
  // For callers without a recording of their own: with_command_encoder supplies the encoder, and
  // the encoding itself takes the same path as above.
  return with_command_encoder("zov.tq1s.command_buffer", kernel_name,
                              [&](platform::metal::ComputeCommandEncoder& encoder) {
                                return encode_dispatch_with_offsets(encoder, kernel_name, bindings, threadgroups,
                                                                    threads_per_threadgroup);
                              });
}

Result<void> Tq1sDirectMetalRuntime::maybe_start_capture() {
  // begin_on_runtime comes through here for each recording, from whichever thread, so the capture
  // state is changed under a lock.
  std::lock_guard lock(capture_mutex_);
  ZOV_TRY(detail::refresh_plan(capture_state_, capture_generation_));
  // Always given the main queue, even when the recording goes on to choose the blind-AR queue.
  detail::on_command_buffer(capture_state_, main_queue_);
  return {};
}

Result<bool> Tq1sDirectMetalRuntime::capture_begin_selected_pulse(std::uint64_t pulse) {
  std::lock_guard lock(capture_mutex_);
  // Brings the plan up to date before the pulse is tested against it; a plan that cannot be
  // refreshed fails the call.
  ZOV_TRY(detail::refresh_plan(capture_state_, capture_generation_));
  return detail::on_pulse_begin(capture_state_, main_queue_, pulse);
}

Result<bool> Tq1sDirectMetalRuntime::capture_end_selected_pulse(std::uint64_t pulse) {
  std::lock_guard lock(capture_mutex_);
  // No refresh here, so the end of a pulse is handled with the state its begin left behind.
  return detail::on_pulse_end(capture_state_, pulse);
}

std::string Tq1sDirectMetalRuntime::capture_state_kind() const {
  std::lock_guard lock(capture_mutex_);
  return detail::state_kind(capture_state_);
}

// ---- Queues and the audio-to-text event ----

Result<std::shared_ptr<platform::metal::CommandQueue>> audio_overlap_command_queue() {
  Tq1sDirectMetalRuntime* rt = ZOV_TRY(runtime());
  return rt->audio_overlap_queue();
}

Result<std::uint64_t> audio_text_event_encode_signal_in_cb(platform::metal::CommandBuffer& command_buffer) {
  Tq1sDirectMetalRuntime* rt = ZOV_TRY(runtime());
  // fetch_add returns the old value, hence the + 1: the first signal is 1, which leaves 0 to mean
  // "none yet" in begin_on_runtime. The value is visible before this buffer is committed, so a
  // prefill may already be waiting for it and the caller has to commit.
  const std::uint64_t value = rt->audio_text_last_signalled().fetch_add(1, std::memory_order_seq_cst) + 1;
  // Like a wait, a signal is encoded between encoders, so the buffer must have no open encoder at
  // this point.
  command_buffer.encode_signal_event(rt->audio_text_event(), value);
  return value;
}

Result<MetalBufferHandle> new_shared_f32_buffer_labeled(std::uint64_t length_bytes, std::string_view label) {
  Tq1sDirectMetalRuntime* rt = ZOV_TRY(runtime());
  // The length is in bytes, not elements: 256 floats need 1024. The label is passed for both name
  // arguments.
  return rt->device().new_buffer_with_accounting_site(length_bytes, label, label);
}

// ---- Shape records ----

Result<void> Tq1sProjectionLayout::validate(std::string_view label) const {
  // Rejects empty shapes only. start_row may be 0, the first row, and 32-bit limits are left to
  // project_params.
  if (batch_rows == 0) return fail(fmt::format("{} requires batch_rows > 0", label));
  if (in_dim == 0) return fail(fmt::format("{} requires in_dim > 0", label));
  if (out_rows == 0) return fail(fmt::format("{} requires out_rows > 0", label));
  if (blocks_per_row == 0) return fail(fmt::format("{} requires blocks_per_row > 0", label));
  return {};
}

Result<std::uint64_t> Tq1sProjectionLayout::hidden_elems() const {
  std::uint64_t n;
  // For 4 batch rows of in_dim 512 this gives 2048 elements; a product beyond 64 bits is an error
  // instead of a wrapped, too small size.
  if (mul_overflows(batch_rows, in_dim, &n)) return fail("projection hidden element count overflow");
  return n;
}

Result<std::uint64_t> Tq1sProjectionLayout::output_elems() const {
  std::uint64_t n;
  // Counts out_rows per batch row, the rows actually produced, so start_row has no influence.
  if (mul_overflows(batch_rows, out_rows, &n)) return fail("projection output element count overflow");
  return n;
}

Result<Tq1sProjectParams> Tq1sProjectionLayout::project_params(std::string_view label) const {
  Tq1sProjectParams p;
  p.blocks_per_row = ZOV_TRY(checked_u32(blocks_per_row, label, "blocks_per_row"));
  p.qbytes = ZOV_TRY(checked_u32(qbytes, label, "qbytes"));
  p.start_row = ZOV_TRY(checked_u32(start_row, label, "start_row"));
  p.out_rows = ZOV_TRY(checked_u32(out_rows, label, "out_rows"));
  // Both ends can fit in 32 bits while their sum does not: start_row 4294967290 with out_rows 10
  // ends at 4294967300 and is refused. The first test below catches a wrap of the 64-bit sum
  // itself.
  std::uint64_t end_row = start_row + out_rows;
  if (end_row < start_row || end_row > std::numeric_limits<std::uint32_t>::max())
    return fail(fmt::format("{} row range {}+{} does not fit in 32 bits", label, start_row, out_rows));
  return p;
}

Result<MetalBufferHandle> Tq1sProjectionLayout::params_buffer(Tq1sCommandBufferRecording& recording,
                                                              std::string_view label) const {
  const Tq1sProjectParams p = ZOV_TRY(project_params(label));
  // The buffer comes from the recording's scratch arena and is meant for dispatches of that
  // recording. Shape checks are not repeated here, so validate is a separate call.
  return recording.transient_params(scratch::Tq1sScratchSlot::project_params, p);
}

Result<void> Tq1sSequenceAttentionLayout::validate(std::string_view label) const {
  if (query_len == 0) return fail(fmt::format("{} requires query_len > 0", label));
  if (key_len == 0) return fail(fmt::format("{} requires key_len > 0", label));
  if (num_heads == 0) return fail(fmt::format("{} requires num_heads > 0", label));
  if (num_kv_heads == 0) return fail(fmt::format("{} requires num_kv_heads > 0", label));
  // 128 is accepted and 129 is not. The zero checks above come first, so the message names the
  // first field that is wrong.
  if (head_dim == 0 || head_dim > 128)
    return fail(fmt::format("{} only supports 0 < head_dim <= 128, got {}", label, head_dim));
  return {};
}

Result<std::uint64_t> Tq1sSequenceAttentionLayout::mask_elems() const {
  std::uint64_t n;
  // One element per query and key pair: 3 queries over 10 keys need 30.
  if (mul_overflows(query_len, key_len, &n)) return fail("sequence attention mask element count overflow");
  return n;
}

Result<void> Tq1sDecodeLaneLayout::validate(std::string_view label) const {
  if (valid_len == 0) return fail(fmt::format("{} requires valid_len > 0", label));
  // Tested before lane_idx, since with no lanes at all every index would be reported as out of
  // range.
  if (lane_count == 0) return fail(fmt::format("{} requires lane_count > 0", label));
  // Lane indexes start at 0, so a lane_count of 4 admits 0 to 3.
  if (lane_idx >= lane_count)
    return fail(fmt::format("{} lane_idx {} out of range for lane_count {}", label, lane_idx, lane_count));
  // A completely full lane, with valid_len equal to the capacity, is allowed.
  if (valid_len > lane_capacity)
    return fail(fmt::format("{} valid_len {} exceeds lane capacity {}", label, valid_len, lane_capacity));
  return {};
}

Result<std::uint64_t> Tq1sDenseStageLayout::elem_count(std::string_view label) const {
  std::uint64_t n;
  // Rows times width, so 8 rows of width 64 give 512; zero dimensions are not rejected and give 0.
  if (mul_overflows(rows, width, &n)) return fail(fmt::format("{} element count overflow", label));
  return n;
}

Result<std::uint64_t> Tq1sRotaryStageLayout::table_elems(std::string_view label) const {
  std::uint64_t n;
  // One row of head_dim entries per token: 16 tokens with head_dim 64 make 1024 elements for a
  // table.
  if (mul_overflows(token_count, head_dim, &n)) return fail(fmt::format("{} table element count overflow", label));
  return n;
}

}  // namespace vorel_metal::model::tq1s_metal::runtime
