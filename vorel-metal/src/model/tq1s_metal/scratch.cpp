/*
 * Hands out reusable Metal buffers for text-model recordings from a per-thread arena, so repeated
 * recordings avoid new allocations. begin_recording advances the thread's counter and rewinds the
 * pool cursors; buffer requests for that recording must follow it on the same thread. Persistent
 * requests return one buffer per slot, alternating between two entries from recording to
 * recording, while transient and parameter requests take the next pool position on each call.
 * Reused buffers are not cleared, so callers must expect old contents. A handle that a caller
 * keeps stops its buffer from being reused in later recordings.
 */
#include "vorel-metal/src/model/tq1s_metal/scratch.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "vorel-core/src/panic.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"

namespace vorel_metal::model::tq1s_metal::scratch {

using vorel_core::fail;

namespace {

// Indexed by the numeric value of the slot, so the order must match the enumerators. A surplus
// label fails to compile, but a missing one leaves an empty label at the end without an error.
constexpr std::array<std::string_view, kScratchSlotCount> kLabels = {
    "zov.tq1s.scratch.staged_dense_input",
    "zov.tq1s.scratch.project_params",
    "zov.tq1s.scratch.rotate_hidden_params",
    "zov.tq1s.scratch.mul_mm_params",
    "zov.tq1s.scratch.unary_params",
    "zov.tq1s.scratch.rms_norm_params",
    "zov.tq1s.scratch.roped_cache_sequence_attention_params",
    "zov.tq1s.scratch.rotary_params",
    "zov.tq1s.scratch.kv_cache_store_params",
    "zov.tq1s.scratch.kv_cache_store_eps",
    "zov.tq1s.scratch.rows_params",
    "zov.tq1s.scratch.rows_ids",
    "zov.tq1s.scratch.range_mask_params",
    "zov.tq1s.scratch.range_mask_visible_ranges",
    "zov.tq1s.scratch.attention_frontier_summary_params",
    "zov.tq1s.scratch.attention_frontier_summary_out",
    "zov.tq1s.scratch.attention_row_mass_out",
    "zov.tq1s.scratch.attention_audio_row_mass_ranges_params",
    "zov.tq1s.scratch.attention_audio_row_mass_ranges_out",
    "zov.tq1s.scratch.roped_cache_sequence_attention_out",
    "zov.tq1s.scratch.roped_cache_sequence_attention_ranges",
    "zov.tq1s.scratch.rope_build_params",
    "zov.tq1s.scratch.rope_build_positions",
    "zov.tq1s.scratch.rope_inv_freq",
    "zov.tq1s.scratch.roped_cache_rotated_k",
    "zov.tq1s.scratch.roped_cache_canon_v",
    "zov.tq1s.scratch.projection_out",
    "zov.tq1s.scratch.qkv_pre_norm_hidden",
    "zov.tq1s.scratch.qkv_q_proj",
    "zov.tq1s.scratch.qkv_k_proj",
    "zov.tq1s.scratch.qkv_q_out",
    "zov.tq1s.scratch.qkv_k_out",
    "zov.tq1s.scratch.qkv_v_out",
    "zov.tq1s.scratch.post_attention_residual_sum",
    "zov.tq1s.scratch.post_attention_normed",
    "zov.tq1s.scratch.post_attention_gate_out",
    "zov.tq1s.scratch.post_attention_up_out",
    "zov.tq1s.scratch.post_attention_activated",
    "zov.tq1s.scratch.qkv_rotated_hidden",
    "zov.tq1s.scratch.o_proj_rotated_hidden",
    "zov.tq1s.scratch.post_attention_rotated_hidden",
    "zov.tq1s.scratch.post_attention_rotated_activated",
    "zov.tq1s.scratch.prefill_layer_hidden_a",
    "zov.tq1s.scratch.prefill_layer_hidden_b",
    "zov.tq1s.scratch.prefill_layer_final_out",
    "zov.tq1s.scratch.prefill_stack_q_rot",
    "zov.tq1s.scratch.projection_rotated_hidden",
    "zov.tq1s.scratch.projection_pair_rotated_hidden",
    "zov.tq1s.scratch.projection_argmax",
    "zov.tq1s.scratch.projection_argmax_pair_vals",
    "zov.tq1s.scratch.projection_argmax_pair_idxs",
    "zov.tq1s.scratch.projection_argmax_pair_count",
    "zov.tq1s.scratch.audio_kv_layer_hidden_cache",
    "zov.tq1s.scratch.audio_kv_compact_hidden_a",
    "zov.tq1s.scratch.audio_kv_compact_hidden_b",
    "zov.tq1s.scratch.audio_kv_compact_query_cos",
    "zov.tq1s.scratch.audio_kv_compact_query_sin",
    "zov.tq1s.scratch.audio_kv_compact_mask",
    "zov.tq1s.scratch.audio_kv_sparse_source_indices",
    "zov.tq1s.scratch.audio_kv_sparse_source_lengths",
    "zov.tq1s.scratch.audio_kv_sparse_key_bias",
    "zov.tq1s.scratch.audio_kv_sparse_merged_keys",
    "zov.tq1s.scratch.audio_kv_sparse_merged_values",
    "zov.tq1s.scratch.masked_argmax_out",
    "zov.tq1s.scratch.masked_argmax_banned_ids",
    "zov.tq1s.scratch.masked_argmax_allow_ids",
    "zov.tq1s.scratch.kv_shift_temp",
    "zov.tq1s.scratch.quantized_activation_scales",
    "zov.tq1s.scratch.quantized_activation_codes",
    "zov.tq1s.scratch.quant_mm_params",
    "zov.tq1s.scratch.roped_cache_sequence_attention_partials",
};

// The buffers handed out at one cursor position of a pool. Normally one; a buffer still held by a
// caller is skipped, and the buffer taken in its place joins the position.
using PoolPosition = std::vector<MetalBufferHandle>;

// Positions are used in call order: the third request of a recording gets position 2, and the next
// recording's third request comes back to it. Sizes therefore settle when recordings make their
// requests in the same order.
struct Pool {
  std::vector<PoolPosition> positions;
  std::uint64_t cursor = 0;
};

struct PersistentEntry {
  MetalBufferHandle buffer;
  std::uint64_t taken_at;  // recording counter of the last hand-out
};

// The three stores are independent, so one slot can serve persistent, transient and parameter
// requests in the same recording without sharing a buffer between them.
struct SlotState {
  std::vector<PersistentEntry> persistent;  // index 0 and 1 used
  Pool transient;
  Pool params;
};

struct Tq1sScratchArena {
  std::array<SlotState, kScratchSlotCount> slots;
  // The low bit picks the persistent entry; the full value tells a repeated request in one
  // recording from a request in a later one.
  std::uint64_t recording_counter = 0;
};

// Being thread-local, the arena needs no lock, and one thread's begin_recording leaves the cursors
// of other threads alone.
thread_local Tq1sScratchArena t_arena;
thread_local bool t_arena_borrowed = false;

// Exclusive use of this thread's arena; a second borrow while one is live is a programming error.
class ArenaBorrow {
 public:
  // The flag stays set while buffers are allocated, so nothing called during a borrow may come
  // back into these functions on the same thread, not even to read the counter.
  ArenaBorrow() {
    if (t_arena_borrowed) vorel_core::panic("TQ1S_SCRATCH_ARENA already borrowed on this thread");
    t_arena_borrowed = true;
  }
  ~ArenaBorrow() { t_arena_borrowed = false; }
  ArenaBorrow(const ArenaBorrow&) = delete;
  ArenaBorrow& operator=(const ArenaBorrow&) = delete;
  Tq1sScratchArena& operator*() const { return t_arena; }
  Tq1sScratchArena* operator->() const { return &t_arena; }
};

SlotState& slot_state(Tq1sScratchArena& arena, Tq1sScratchSlot slot) {
  return arena.slots[static_cast<std::size_t>(slot)];
}

Result<MetalBufferHandle> allocate(const runtime::MetalDeviceHandle& device, Tq1sScratchSlot slot,
                                   std::uint64_t bytes) {
  const std::string_view l = label(slot);
  return device.new_buffer_with_accounting_site(bytes, "scratch:" + std::string(l), l);
}

// The arena's own handle counts as one holder, so a count above one means a handle exists outside
// it.
bool held_elsewhere(const MetalBufferHandle& b) { return b.holders() > 1; }

// The pool's buffer for the cursor: a free pooled buffer of at least `need` bytes, else a new one of
// `alloc_bytes` that replaces a free short buffer of the position or joins it. The cursor advances
// only on success.
Result<MetalBufferHandle> take_from_pool(const runtime::MetalDeviceHandle& device, Tq1sScratchSlot slot, Pool& pool,
                                         std::uint64_t need, std::uint64_t alloc_bytes) {
  const std::uint64_t cursor = pool.cursor;
  if (cursor < pool.positions.size()) {
    PoolPosition& position = pool.positions[cursor];
    std::optional<std::size_t> free_short;
    // With a held 64-byte buffer, a free 16-byte one and a free 128-byte one, a need of 32 skips
    // the first, notes the second as replaceable and returns the third. Without the third, the
    // 16-byte buffer is replaced; if all were held, the position would grow.
    for (std::size_t i = 0; i < position.size(); ++i) {
      if (held_elsewhere(position[i])) continue;
      if (position[i].length() >= need) {
        // Advancing even though the buffer may soon be released keeps a later request in this
        // recording from getting it again, which matters because encoded GPU work reads it only
        // after the command buffer is committed.
        pool.cursor = cursor + 1;
        return position[i];
      }
      if (!free_short) free_short = i;
    }
    MetalBufferHandle fresh = ZOV_TRY(allocate(device, slot, alloc_bytes));
    if (free_short) {
      position[*free_short] = fresh;
    } else {
      position.push_back(fresh);
    }
    pool.cursor = cursor + 1;
    return fresh;
  }
  MetalBufferHandle fresh = ZOV_TRY(allocate(device, slot, alloc_bytes));
  pool.positions.push_back(PoolPosition{fresh});
  pool.cursor = cursor + 1;
  return fresh;
}

}  // namespace

std::string_view label(Tq1sScratchSlot slot) { return kLabels[static_cast<std::size_t>(slot)]; }

// Repeated requests for a slot within one recording return the same buffer, so two results that
// must coexist need different slots. A larger request in between replaces the entry without
// copying its contents; earlier callers keep the old buffer.
Result<MetalBufferHandle> scratch_buffer(runtime::Tq1sDirectMetalRuntime& runtime, Tq1sScratchSlot slot,
                                         std::uint64_t bytes) {
  ArenaBorrow arena;
  const std::uint64_t counter = arena->recording_counter;
  const std::size_t parity = counter & 1;
  std::vector<PersistentEntry>& list = slot_state(*arena, slot).persistent;
  // A slot first used at an odd counter fills both entries at once. At counter 1 the list grows
  // from empty to two buffers of the requested size, and entry 0 waits for counter 2.
  while (list.size() <= parity) {
    MetalBufferHandle b = ZOV_TRY(allocate(runtime.device(), slot, bytes));
    list.push_back({std::move(b), counter});
  }
  PersistentEntry& entry = list[parity];
  // Still held by whoever took it in an earlier recording: that holder keeps it.
  const bool held_from_before = entry.taken_at != counter && held_elsewhere(entry.buffer);
  if (entry.buffer.length() < bytes || held_from_before) {
    // Replacing a held buffer never shrinks the entry: a request for 1024 bytes against a held
    // 4096-byte buffer allocates 4096. A buffer that is merely too short is replaced at exactly
    // the requested size.
    const std::uint64_t length = held_from_before ? std::max(bytes, entry.buffer.length()) : bytes;
    entry.buffer = ZOV_TRY(allocate(runtime.device(), slot, length));
  }
  entry.taken_at = counter;
  return entry.buffer;
}

Result<MetalBufferHandle> transient_scratch_buffer(runtime::Tq1sDirectMetalRuntime& runtime, Tq1sScratchSlot slot,
                                                   std::uint64_t bytes) {
  ArenaBorrow arena;
  std::uint64_t rounded = 1;
  if (bytes > 1) {
    // Beyond 2^63 the next power of two does not fit 64 bits, and the shift below would be by 64,
    // which is undefined.
    if (bytes > (std::uint64_t{1} << 63)) return fail("scratch capacity overflow");
    // Rounds up to a power of two: 5 gives 8, and 8 stays 8 because of the minus one. Slightly
    // larger requests later can then reuse the buffer. Sizes 0 and 1 both allocate one byte.
    rounded = std::uint64_t{1} << (64 - __builtin_clzll(bytes - 1));
  }
  return take_from_pool(runtime.device(), slot, slot_state(*arena, slot).transient, bytes, rounded);
}

// Each call in a recording gets its own buffer, so a later record cannot overwrite one that an
// already encoded dispatch has still to read.
Result<MetalBufferHandle> parameter_buffer(const runtime::MetalDeviceHandle& device, Tq1sScratchSlot slot,
                                           std::span<const std::byte> record) {
  // The lambda limits the borrow to the pool lookup, so the arena is free again before the record
  // is written. If the write fails, the cursor has already advanced and the buffer stays in the
  // pool.
  MetalBufferHandle buffer = ZOV_TRY([&]() -> Result<MetalBufferHandle> {
    ArenaBorrow arena;
    return take_from_pool(device, slot, slot_state(*arena, slot).params, record.size(), record.size());
  }());
  ZOV_TRY(buffer.write_bytes(0, record));
  return buffer;
}

// Counts persistent entries of the calling thread only; transient and parameter pool buffers are
// left out of both totals.
ArenaStats arena_stats() {
  ArenaBorrow arena;
  ArenaStats stats;
  for (const SlotState& s : arena->slots) {
    for (const PersistentEntry& e : s.persistent) {
      stats.buffers += 1;
      stats.bytes += e.buffer.length();
    }
  }
  return stats;
}

// Pooled buffers are kept and only the cursors rewind, so a caller still needing a pool buffer
// must hold its handle across this call. Going from counter 4 to 5 switches persistent requests to
// entry 1, leaving the buffers of recording 4 untouched until counter 6.
void begin_recording() {
  ArenaBorrow arena;
  for (SlotState& s : arena->slots) {
    s.transient.cursor = 0;
    s.params.cursor = 0;
  }
  arena->recording_counter += 1;
}

std::uint64_t recording_counter() {
  ArenaBorrow arena;
  return arena->recording_counter;
}

}  // namespace vorel_metal::model::tq1s_metal::scratch
