// The per-thread scratch arena: pooled GPU buffers keyed by 71 slot kinds, so that once a pass
// pattern has run, later passes allocate nothing.
//
//   persistent buffers   two per slot, chosen by the parity of the thread's recording counter: what a
//                        recording leaves there survives the next recording on the thread;
//   transient buffers    a pool per slot with a cursor rewound at every recording begin; sizes are
//                        rounded up to a power of two;
//   parameter buffers    the same scheme for kernel parameter records, sized exactly to the record.
//
// A pooled buffer that a caller still holds (its handle has other owners) is never handed out
// again: a transient or parameter position skips it and takes another pooled buffer of that
// position, or a new one that joins the position; a persistent buffer held past the recording that
// took it is replaced when its parity comes round again. Callers may therefore keep a handle as
// long as they like; its contents stay their own.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "vorel-core/src/result.h"
#include "vorel-metal/src/model/tq1s_metal/buffers.h"

namespace vorel_metal::model::tq1s_metal::runtime {
class Tq1sDirectMetalRuntime;
class MetalDeviceHandle;
}  // namespace vorel_metal::model::tq1s_metal::runtime

namespace vorel_metal::model::tq1s_metal::scratch {

using buffers::MetalBufferHandle;
using vorel_core::Result;

enum class Tq1sScratchSlot : std::uint8_t {
  staged_dense_input,
  project_params,
  rotate_hidden_params,
  mul_mm_params,
  unary_params,
  rms_norm_params,
  roped_cache_sequence_attention_params,
  rotary_params,
  kv_cache_store_params,
  kv_cache_store_eps,
  rows_params,
  rows_ids,
  range_mask_params,
  range_mask_visible_ranges,
  attention_frontier_summary_params,
  attention_frontier_summary_out,
  attention_row_mass_out,
  attention_audio_row_mass_ranges_params,
  attention_audio_row_mass_ranges_out,
  roped_cache_sequence_attention_out,
  roped_cache_sequence_attention_ranges,
  rope_build_params,
  rope_build_positions,
  rope_inv_freq,
  roped_cache_rotated_k,
  roped_cache_canon_v,
  projection_out,
  qkv_pre_norm_hidden,
  qkv_q_proj,
  qkv_k_proj,
  qkv_q_out,
  qkv_k_out,
  qkv_v_out,
  post_attention_residual_sum,
  post_attention_normed,
  post_attention_gate_out,
  post_attention_up_out,
  post_attention_activated,
  qkv_rotated_hidden,
  o_proj_rotated_hidden,
  post_attention_rotated_hidden,
  post_attention_rotated_activated,
  prefill_layer_hidden_a,
  prefill_layer_hidden_b,
  prefill_layer_final_out,
  prefill_stack_q_rot,
  projection_rotated_hidden,
  projection_pair_rotated_hidden,
  projection_argmax,
  projection_argmax_pair_vals,
  projection_argmax_pair_idxs,
  projection_argmax_pair_count,
  audio_kv_layer_hidden_cache,
  audio_kv_compact_hidden_a,
  audio_kv_compact_hidden_b,
  audio_kv_compact_query_cos,
  audio_kv_compact_query_sin,
  audio_kv_compact_mask,
  audio_kv_sparse_source_indices,
  audio_kv_sparse_source_lengths,
  audio_kv_sparse_key_bias,
  audio_kv_sparse_merged_keys,
  audio_kv_sparse_merged_values,
  masked_argmax_out,
  masked_argmax_banned_ids,
  masked_argmax_allow_ids,
  kv_shift_temp,
  quantized_activation_scales,
  quantized_activation_codes,
  quant_mm_params,
  roped_cache_sequence_attention_partials,
};
inline constexpr std::size_t kScratchSlotCount = 71;
static_assert(static_cast<std::size_t>(Tq1sScratchSlot::roped_cache_sequence_attention_partials) + 1 ==
              kScratchSlotCount);

// "zov.tq1s.scratch." followed by the kind name.
std::string_view label(Tq1sScratchSlot slot);

// The slot's persistent buffer of the current parity, at least `bytes` long (allocated exactly).
Result<MetalBufferHandle> scratch_buffer(runtime::Tq1sDirectMetalRuntime& runtime, Tq1sScratchSlot slot,
                                         std::uint64_t bytes);
// The slot's next transient buffer of this recording, at least `bytes` long (allocated as the
// next power of two); "scratch capacity overflow" when that power does not fit 64 bits.
Result<MetalBufferHandle> transient_scratch_buffer(runtime::Tq1sDirectMetalRuntime& runtime, Tq1sScratchSlot slot,
                                                   std::uint64_t bytes);
// The slot's next parameter buffer of this recording, exactly `record.size()` bytes long, holding
// a copy of `record` (the recording's transient_params).
Result<MetalBufferHandle> parameter_buffer(const runtime::MetalDeviceHandle& device, Tq1sScratchSlot slot,
                                           std::span<const std::byte> record);

struct ArenaStats {
  std::uint64_t buffers = 0;  // persistent buffers of this thread
  std::uint64_t bytes = 0;    // their total length
  bool operator==(const ArenaStats&) const = default;
};
ArenaStats arena_stats();

// The recording clock (called by every recording begin): all cursors back to 0, counter + 1.
void begin_recording();
// Recordings begun on this thread.
std::uint64_t recording_counter();

}  // namespace vorel_metal::model::tq1s_metal::scratch
