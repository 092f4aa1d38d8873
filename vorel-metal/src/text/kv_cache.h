// The streaming KV cache of one decoding stream: per layer the K8 keys and V4 values of the cached
// positions (views into a flat reservation of the whole stack, or buffers of the layer's own),
// valid lengths and capacities; growth, append plans, left and right shifts (host moves or one
// batched blit), the valid-prefix refresh from another cache, raw-region snapshots and their
// delta statistics.
//
// Keys are stored without rotary phase, so a position's bytes do not depend on where it sits: a
// shift is a byte move of codes and scales. Everything here runs on the owner's thread between
// recordings (the host touches the shared-storage bytes directly).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "vorel-core/src/result.h"
#include "vorel-metal/src/model/tq1s_metal/kv_cache.h"
#include "vorel-metal/src/model/tq1s_metal/utility.h"

namespace vorel_metal::text {

using model::tq1s_metal::SharedBufferRegionMove;
using model::tq1s_metal::Tq1sMetalKvCacheBuffers;
using vorel_core::Result;

// Code bytes per 32-value block.
inline constexpr std::uint64_t KV_KEY_QS_BYTES_PER_BLOCK = 32;
inline constexpr std::uint64_t KV_VALUE_QS_BYTES_PER_BLOCK = 16;

// Byte geometry of one layer's tensor: positions token-major, lanes one after another. Every
// method checks head_dim (a non-zero multiple of 32) and every product and sum for overflow.
// Offsets are those of lane 0.
struct MetalKvCacheLayout {
  std::uint64_t num_kv_heads = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t lane_count = 0;
  std::uint64_t lane_capacity = 0;

  Result<std::uint64_t> blocks_per_token() const;
  Result<std::uint64_t> qs_bytes_per_token(std::uint64_t qs_bytes_per_block) const;
  Result<std::uint64_t> qs_bytes_per_lane(std::uint64_t qs_bytes_per_block) const;
  Result<std::uint64_t> scales_bytes_per_token() const;
  Result<std::uint64_t> scales_bytes_per_lane() const;
  Result<std::uint64_t> lane_qs_offset_bytes(std::uint64_t qs_bytes_per_block) const;
  Result<std::uint64_t> lane_scales_offset_bytes() const;
  Result<std::uint64_t> lane_token_qs_offset_bytes(std::uint64_t token, std::uint64_t qs_bytes_per_block) const;
  Result<std::uint64_t> lane_token_scales_offset_bytes(std::uint64_t token) const;
};

// Where one layer's new rows go. Holds its own handles: the buffers outlive a later growth.
struct MetalKvCacheAppendPlan {
  Tq1sMetalKvCacheBuffers keys;
  Tq1sMetalKvCacheBuffers values;
  std::uint64_t layer = 0;
  std::uint64_t lane_idx = 0;
  std::uint64_t cache_token_offset = 0;
  std::uint64_t token_count = 0;
  std::uint64_t valid_len = 0;  // after the append
  std::uint64_t capacity = 0;
  MetalKvCacheLayout layout;
  std::uint64_t input_token_offset = 0;
};

// Rows [start, end) of every layer that covered them, as stored (row r is position start + r).
struct KvRawLayerSnapshot {
  std::uint64_t layer = 0;
  std::vector<std::uint8_t> key_scales;
  std::vector<std::uint8_t> key_qs;
  std::vector<std::uint8_t> value_scales;
  std::vector<std::uint8_t> value_qs;
};
struct KvRawRegionSnapshot {
  std::vector<KvRawLayerSnapshot> layers;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // clamped to the longest layer
};

// Fractions of differing bytes.
struct KvRawLayerDeltaStats {
  std::uint64_t layer = 0;
  std::uint64_t rows = 0;
  double key_scales_changed = 0;
  double key_qs_changed = 0;
  double value_scales_changed = 0;
  double value_qs_changed = 0;
};
// Of the dequantised (rotated-domain) vectors; relative to the first snapshot.
struct KvRawLayerValueDeltaStats {
  std::uint64_t layer = 0;
  std::uint64_t rows = 0;
  double key_cosine = 0;
  double key_rel_l2 = 0;
  double value_cosine = 0;
  double value_rel_l2 = 0;
};

// The four per-layer vectors always have one entry per layer; a layer with buffers keeps its valid
// length at or below its capacity. Callers may lower `valid_lens` and `seq_len` directly (rewinds)
// and set `write_offset_override` around one forward.
class StreamingKvCache {
 public:
  explicit StreamingKvCache(std::size_t num_layers);

  std::optional<std::uint64_t> metal_num_kv_heads;
  std::optional<std::uint64_t> metal_head_dim;
  std::optional<std::uint64_t> write_offset_override;
  std::vector<std::optional<Tq1sMetalKvCacheBuffers>> metal_keys;
  std::vector<std::optional<Tq1sMetalKvCacheBuffers>> metal_values;
  std::vector<std::uint64_t> metal_capacities;
  std::vector<std::uint64_t> valid_lens;
  std::uint64_t seq_len = 0;
  // Shifts move every layer's spans in one blit pass instead of host moves per layer.
  bool batched_shift_moves = false;

  std::size_t num_layers() const { return valid_lens.size(); }
  // The largest valid length of any layer; 0 without layers.
  std::uint64_t longest_valid_len() const;
  // Process-unique, never 0: what per-thread state serving one cache (the layer-stride cache) is
  // keyed by. A copy is another cache with an identity of its own; a move keeps it.
  std::uint64_t identity() const { return identity_.value; }

  // Every layer on views of one flat allocation per buffer kind, for `seq_len` positions; only on
  // an untouched cache (a touched one succeeds only when every layer already holds `seq_len`).
  Result<void> reserve_metal_decode(std::uint64_t num_kv_heads, std::uint64_t head_dim, std::uint64_t seq_len);
  // Room for `token_count` rows at the override or the layer's valid length; changes no length.
  Result<MetalKvCacheAppendPlan> prepare_metal_decode_append(std::size_t layer, std::uint64_t num_kv_heads,
                                                             std::uint64_t head_dim, std::uint64_t token_count);
  // After the pass wrote the plan's rows: the layer's valid length takes the plan's, and the last
  // layer's plan sets `seq_len` when no override is present.
  void commit_metal_decode_append(const MetalKvCacheAppendPlan& plan);
  // Buffers for at least `needed` positions: from 16 (or the capacity), doubling; the valid prefix
  // is copied into the new buffers.
  Result<void> ensure_metal_decode_capacity(std::size_t layer, std::uint64_t num_kv_heads, std::uint64_t head_dim,
                                            std::uint64_t needed);

  // Within [start, end) of every layer drops the first `shift` positions (the rest moves down);
  // lengths unchanged. A shift larger than the region, or a region that ends past some layer's
  // capacity, is refused before anything moves.
  Result<void> shift_left_virtual_rope(std::uint64_t start, std::uint64_t end, std::uint64_t shift);
  // Moves [start, end) of every layer to [start + shift, end + shift), growing where needed; every
  // valid length becomes max(end, valid length) + shift. Refused when a layer's valid length passes
  // `end` (the slots after the moved span would count as valid without being written).
  Result<void> shift_right_virtual_rope(std::uint64_t start, std::uint64_t end, std::uint64_t shift);
  // This cache takes the source's layer count, head shape, capacities, valid lengths, valid bytes,
  // `seq_len` and override; buffers of equal capacity are reused.
  Result<void> refresh_valid_prefix_from(const StreamingKvCache& source);

  // Absent without a head shape or when [start, min(end, longest valid length)) is empty.
  Result<std::optional<KvRawRegionSnapshot>> raw_region_snapshot(std::uint64_t start, std::uint64_t end) const;
  // Empty unless both snapshots cover the same region.
  static std::vector<KvRawLayerDeltaStats> raw_region_delta_stats(const KvRawRegionSnapshot& a,
                                                                  const KvRawRegionSnapshot& b);
  // Snapshots of equal row counts, wherever they start.
  static std::vector<KvRawLayerDeltaStats> raw_region_delta_stats_same_rows(const KvRawRegionSnapshot& a,
                                                                            const KvRawRegionSnapshot& b);
  static std::vector<KvRawLayerValueDeltaStats> raw_region_value_delta_stats_same_rows(const KvRawRegionSnapshot& a,
                                                                                       const KvRawRegionSnapshot& b);

 private:
  // Panics on a layer index outside the cache (a caller's programming error).
  void check_layer(std::size_t layer) const;

  struct Identity {
    Identity() : value(next()) {}
    Identity(const Identity&) : Identity() {}
    Identity& operator=(const Identity&) {
      value = next();
      return *this;
    }
    Identity(Identity&&) noexcept = default;
    Identity& operator=(Identity&&) noexcept = default;
    static std::uint64_t next() {
      static std::atomic<std::uint64_t> counter{0};
      return counter.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    std::uint64_t value;
  };
  Identity identity_;
};

// The first `valid_len` positions of one tensor (`name` "K" or "V" in messages).
Result<void> copy_valid_kv_prefix(const Tq1sMetalKvCacheBuffers& source, const Tq1sMetalKvCacheBuffers& destination,
                                  const MetalKvCacheLayout& layout, std::uint64_t valid_len,
                                  std::uint64_t qs_bytes_per_block, std::string_view name);

// Moves `count` positions of one tensor from `source_pos` to `dest_pos` with host memory moves
// (codes, then scales); overlapping spans move correctly.
Result<void> move_metal_token_span_inplace(const Tq1sMetalKvCacheBuffers& buffers, const MetalKvCacheLayout& layout,
                                           std::uint64_t source_pos, std::uint64_t dest_pos, std::uint64_t count,
                                           std::uint64_t qs_bytes_per_block);
// The same span as two regions (codes, then scales) appended to `regions`.
Result<void> append_metal_token_span_move_regions(std::vector<SharedBufferRegionMove>& regions,
                                                  const Tq1sMetalKvCacheBuffers& buffers,
                                                  const MetalKvCacheLayout& layout, std::uint64_t source_pos,
                                                  std::uint64_t dest_pos, std::uint64_t count,
                                                  std::uint64_t qs_bytes_per_block);

}  // namespace vorel_metal::text
