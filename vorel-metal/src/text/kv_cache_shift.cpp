// Shifts of the streaming KV cache and the valid-prefix refresh.
#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "vorel-metal/src/checked.h"
#include "vorel-metal/src/text/kv_cache.h"

namespace vorel_metal::text {

using model::tq1s_metal::blit_move_shared_buffer_regions;
using model::tq1s_metal::move_shared_buffer_bytes;
using vorel_core::fail;

namespace {

// Byte offsets and lengths of one span of one tensor.
struct SpanBytes {
  // Offsets are absolute within their buffer, the buffer set's own base offset included. Source
  // and destination share one length because a move never changes the number of tokens.
  std::uint64_t src_qs, dst_qs, qs_len;
  std::uint64_t src_scales, dst_scales, scales_len;
};

// Turns token positions into byte ranges for both the codes and the scales. Lengths are `count`
// times the bytes per token, so with 1024 code bytes per token a count of 3 gives a `qs_len` of
// 3072. Nothing here compares the ranges with the capacity; that is up to the caller. The two
// overflow texts are parameters so that an error tells a host move from a blit move.
Result<SpanBytes> span_bytes(const Tq1sMetalKvCacheBuffers& buffers, const MetalKvCacheLayout& layout,
                             std::uint64_t source_pos, std::uint64_t dest_pos, std::uint64_t count,
                             std::uint64_t qs_bytes_per_block, const char* qs_overflow, const char* scales_overflow) {
  SpanBytes s{};
  s.qs_len = ZOV_TRY(checked_mul(count, ZOV_TRY(layout.qs_bytes_per_token(qs_bytes_per_block)), qs_overflow));
  s.scales_len = ZOV_TRY(checked_mul(count, ZOV_TRY(layout.scales_bytes_per_token()), scales_overflow));
  constexpr const char* kOffset = "Metal decode cache token offset overflow";
  // The layout counts from the start of this layer's own storage. Adding `qs_offset` makes the
  // offset right when the layer is a slice of a larger shared buffer; without it the move would
  // touch another slice.
  s.src_qs = ZOV_TRY(checked_add(ZOV_TRY(layout.lane_token_qs_offset_bytes(source_pos, qs_bytes_per_block)),
                                 buffers.qs_offset, kOffset));
  s.dst_qs = ZOV_TRY(checked_add(ZOV_TRY(layout.lane_token_qs_offset_bytes(dest_pos, qs_bytes_per_block)),
                                 buffers.qs_offset, kOffset));
  s.src_scales = ZOV_TRY(
      checked_add(ZOV_TRY(layout.lane_token_scales_offset_bytes(source_pos)), buffers.scales_offset, kOffset));
  s.dst_scales = ZOV_TRY(
      checked_add(ZOV_TRY(layout.lane_token_scales_offset_bytes(dest_pos)), buffers.scales_offset, kOffset));
  return s;
}

// The recorded head shape, or the operation's message naming what is missing.
Result<std::pair<std::uint64_t, std::uint64_t>> recorded_head_shape(const StreamingKvCache& cache, const char* op) {
  // The shifts call this after their no-op returns, so a shift that moves nothing succeeds even on
  // a cache with no recorded shape.
  if (!cache.metal_num_kv_heads)
    return fail(fmt::format("{} on Metal-owned cache without recorded num_kv_heads", op));
  if (!cache.metal_head_dim) return fail(fmt::format("{} on Metal-owned cache without recorded head_dim", op));
  return std::pair{*cache.metal_num_kv_heads, *cache.metal_head_dim};
}

// The layer's capacity and both buffer sets; `direction` is "left" or "right".
Result<void> check_shift_layer(const StreamingKvCache& cache, std::size_t layer, const char* direction) {
  // Must pass before `shift_layer_spans` runs on the layer, since that function dereferences both
  // optionals unchecked and builds its layout from the capacity. Capacity 0 is what
  // `refresh_valid_prefix_from` leaves on a layer without buffers.
  if (cache.metal_capacities[layer] == 0) return fail(fmt::format("missing Metal decode capacity for layer {}", layer));
  if (!cache.metal_keys[layer]) return fail(fmt::format("missing Metal decode K cache for {}-shift", direction));
  if (!cache.metal_values[layer]) return fail(fmt::format("missing Metal decode V cache for {}-shift", direction));
  return {};
}

// Moves (host path) or collects (batched path) the key and value spans of one checked layer.
Result<void> shift_layer_spans(const StreamingKvCache& cache, std::size_t layer, std::uint64_t heads,
                               std::uint64_t head_dim, std::uint64_t source_pos, std::uint64_t dest_pos,
                               std::uint64_t count, std::vector<SharedBufferRegionMove>* regions) {
  // Capacity is read per layer, so layers may differ in it, while the head shape is common to the
  // whole cache.
  const MetalKvCacheLayout layout{heads, head_dim, 1, cache.metal_capacities[layer]};
  const Tq1sMetalKvCacheBuffers& keys = *cache.metal_keys[layer];
  const Tq1sMetalKvCacheBuffers& values = *cache.metal_values[layer];
  // With a region list nothing moves yet: the caller has to submit the list afterwards. Without
  // one, the bytes have moved by the time this returns. Keys and values use the same positions but
  // different code sizes per block, hence the separate constants.
  if (regions) {
    ZOV_TRY(append_metal_token_span_move_regions(*regions, keys, layout, source_pos, dest_pos, count,
                                                 KV_KEY_QS_BYTES_PER_BLOCK));
    return append_metal_token_span_move_regions(*regions, values, layout, source_pos, dest_pos, count,
                                                KV_VALUE_QS_BYTES_PER_BLOCK);
  }
  ZOV_TRY(move_metal_token_span_inplace(keys, layout, source_pos, dest_pos, count, KV_KEY_QS_BYTES_PER_BLOCK));
  return move_metal_token_span_inplace(values, layout, source_pos, dest_pos, count, KV_VALUE_QS_BYTES_PER_BLOCK);
}

}  // namespace

// Moves the codes first and then the scales, both within their own buffer. The two ranges overlap
// whenever the distance is shorter than the span: source 4, destination 2 and count 6 move slots
// 4..9 onto 2..7. The byte move therefore needs memmove semantics, not those of a plain copy.
Result<void> move_metal_token_span_inplace(const Tq1sMetalKvCacheBuffers& buffers, const MetalKvCacheLayout& layout,
                                           std::uint64_t source_pos, std::uint64_t dest_pos, std::uint64_t count,
                                           std::uint64_t qs_bytes_per_block) {
  // Returns before any offset arithmetic, so an empty move cannot fail with an overflow error.
  if (source_pos == dest_pos || count == 0) return {};
  const SpanBytes s = ZOV_TRY(span_bytes(buffers, layout, source_pos, dest_pos, count, qs_bytes_per_block,
                                         "KV cache span qs move size overflow",
                                         "KV cache span scales move size overflow"));
  ZOV_TRY(move_shared_buffer_bytes(buffers.qs, s.dst_qs, buffers.qs, s.src_qs, s.qs_len));
  return move_shared_buffer_bytes(buffers.scales, s.dst_scales, buffers.scales, s.src_scales, s.scales_len);
}

// Same span arithmetic as the in-place move, but it records two regions, codes and scales, instead
// of moving bytes. Both are added after all sizes have been computed, so an overflow leaves the
// list as it was.
Result<void> append_metal_token_span_move_regions(std::vector<SharedBufferRegionMove>& regions,
                                                  const Tq1sMetalKvCacheBuffers& buffers,
                                                  const MetalKvCacheLayout& layout, std::uint64_t source_pos,
                                                  std::uint64_t dest_pos, std::uint64_t count,
                                                  std::uint64_t qs_bytes_per_block) {
  if (source_pos == dest_pos || count == 0) return {};
  const SpanBytes s = ZOV_TRY(span_bytes(buffers, layout, source_pos, dest_pos, count, qs_bytes_per_block,
                                         "KV cache span qs blit-move size overflow",
                                         "KV cache span scales blit-move size overflow"));
  // The destination offset comes before the source offset. Both are plain 64-bit integers, so
  // swapping them would still compile and would reverse the move.
  regions.push_back({buffers.qs, buffers.qs, s.dst_qs, s.src_qs, s.qs_len});
  regions.push_back({buffers.scales, buffers.scales, s.dst_scales, s.src_scales, s.scales_len});
  return {};
}

// Drops the first `shift` slots of the region by moving the rest down to `start`. With start 10,
// end 50 and shift 5, the 35 slots 15..49 land in 10..44, and slots 45..49 keep their old bytes.
// Stored keys and values are moved as they are, without being rotated again. `valid_lens` and
// `seq_len` stay unchanged, so shortening them is left to the caller.
Result<void> StreamingKvCache::shift_left_virtual_rope(std::uint64_t start, std::uint64_t end, std::uint64_t shift) {
  if (shift == 0) return {};
  std::uint64_t source_start;
  // The overflow test comes first, so `end` is compared only with a sum that did not wrap.
  if (__builtin_add_overflow(start, shift, &source_start) || end < source_start)
    return fail(fmt::format("shift_left_virtual_rope: shift ({}) larger than region ({}..{})", shift, start, end));
  // The shift covers the whole region, as with start 10, end 15 and shift 5: no slot survives,
  // which counts as success and not as an error.
  if (end == source_start) return {};
  const std::uint64_t count = end - source_start;
  const auto [heads, head_dim] = ZOV_TRY(recorded_head_shape(*this, "shift_left_virtual_rope"));
  const std::size_t n = num_layers();
  if (n == 0) return {};
  check_layer(0);
  // Every layer is checked before any moves. A region past a layer's capacity would read and
  // write beyond its slots: on a flat reservation, into the next layer's slice.
  for (std::size_t i = 0; i < n; ++i) {
    ZOV_TRY(check_shift_layer(*this, i, "left"));
    if (end > metal_capacities[i])
      return fail(fmt::format("shift_left_virtual_rope: region end {} exceeds layer {} capacity {}", end, i,
                              metal_capacities[i]));
  }
  std::vector<SharedBufferRegionMove> regions;
  // A null `batch` selects the host path, which moves each layer inside the loop. Otherwise the
  // loop only collects regions, and one blit call after it moves them for all layers.
  std::vector<SharedBufferRegionMove>* batch = batched_shift_moves ? &regions : nullptr;
  for (std::size_t i = 0; i < n; ++i)
    ZOV_TRY(shift_layer_spans(*this, i, heads, head_dim, source_start, start, count, batch));
  if (batch) ZOV_TRY(blit_move_shared_buffer_regions(regions));
  return {};
}

// Opens a gap of `shift` slots at `start` by moving the region up, growing capacity first. With
// start 10, end 50 and shift 5, the 40 slots 10..49 land in 15..54 and `needed` is 55. The gap is
// not cleared, yet it counts as valid, so the caller has to fill it before the cache is read.
Result<void> StreamingKvCache::shift_right_virtual_rope(std::uint64_t start, std::uint64_t end, std::uint64_t shift) {
  // An empty or inverted region is a successful no-op here, whereas the left shift reports an
  // inverted one as an error.
  if (end <= start || shift == 0) return {};
  const auto [heads, head_dim] = ZOV_TRY(recorded_head_shape(*this, "shift_right_virtual_rope"));
  const std::size_t n = num_layers();
  if (n == 0) return {};
  check_layer(0);
  // Positions past `end` are not moved: a longer layer would count `shift` unwritten slots as valid.
  for (std::size_t i = 0; i < n; ++i)
    if (valid_lens[i] > end)
      return fail(fmt::format("shift_right_virtual_rope: layer {} valid_len {} extends past region end {}", i,
                              valid_lens[i], end));
  // This check also covers the unchecked `start + shift` below: `start` is less than `end`, so
  // that sum is smaller than `needed`.
  const std::uint64_t needed = ZOV_TRY(checked_add(end, shift, "Metal decode needed length overflow"));
  const std::uint64_t count = end - start;
  if (!batched_shift_moves) {
    for (std::size_t i = 0; i < n; ++i) {
      // Growth runs before the check and the move, so both see the capacity and buffers that are
      // in place afterwards.
      ZOV_TRY(ensure_metal_decode_capacity(i, heads, head_dim, needed));
      ZOV_TRY(check_shift_layer(*this, i, "right"));
      ZOV_TRY(shift_layer_spans(*this, i, heads, head_dim, start, start + shift, count, nullptr));
      valid_lens[i] = std::max(valid_lens[i], needed);
    }
  } else {
    // Every layer is grown before any region is collected. Regions hold buffer handles and byte
    // offsets, so one recorded earlier could refer to storage that later growth has replaced.
    for (std::size_t i = 0; i < n; ++i) {
      ZOV_TRY(ensure_metal_decode_capacity(i, heads, head_dim, needed));
      valid_lens[i] = std::max(valid_lens[i], needed);
    }
    std::vector<SharedBufferRegionMove> regions;
    for (std::size_t i = 0; i < n; ++i) {
      ZOV_TRY(check_shift_layer(*this, i, "right"));
      ZOV_TRY(shift_layer_spans(*this, i, heads, head_dim, start, start + shift, count, &regions));
    }
    ZOV_TRY(blit_move_shared_buffer_regions(regions));
  }
  // The maximum keeps a longer sequence length: 70 stays 70 when `needed` is 55.
  seq_len = std::max(seq_len, needed);
  return {};
}

// Makes this cache a copy of the source's valid slots, layer by layer. Slots past a layer's valid
// length are not copied, and destination buffers of equal capacity are reused. `seq_len` and
// `write_offset_override` are taken over only once every layer has succeeded.
Result<void> StreamingKvCache::refresh_valid_prefix_from(const StreamingKvCache& source) {
  const std::size_t n = source.num_layers();
  if (n > 0) source.check_layer(0);
  // A different layer count starts from a new cache, which discards the old buffers. The resizes
  // below then give each per-layer vector an entry for every index the loop uses.
  if (num_layers() != n) *this = StreamingKvCache(n);
  metal_keys.resize(n);
  metal_values.resize(n);
  metal_capacities.resize(n, 0);
  metal_num_kv_heads = source.metal_num_kv_heads;
  metal_head_dim = source.metal_head_dim;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t capacity = source.metal_capacities[i];
    const std::uint64_t valid = source.valid_lens[i];
    const std::optional<Tq1sMetalKvCacheBuffers>& src_keys = source.metal_keys[i];
    const std::optional<Tq1sMetalKvCacheBuffers>& src_values = source.metal_values[i];
    // A layer has both buffer sets or neither. Either one alone is an error, caught here for
    // values without keys and in the else branch for keys without values.
    if (src_values) {
      if (!src_keys) return fail(fmt::format("Metal decode cache layer {} has mismatched K/V buffers", i));
      if (!source.metal_num_kv_heads) return fail("missing metal_num_kv_heads");
      if (!source.metal_head_dim) return fail("missing metal_head_dim");
      const std::uint64_t heads = *source.metal_num_kv_heads;
      const std::uint64_t head_dim = *source.metal_head_dim;
      // Checked ahead of the copies, which would otherwise run past the end of the layer's slots.
      if (valid > capacity)
        return fail(fmt::format("Metal decode cache layer {} valid_len {} exceeds capacity {}", i, valid, capacity));
      if (!(metal_capacities[i] == capacity && metal_keys[i] && metal_values[i])) {
        // Both allocated before either is installed: a failure leaves the layer as it was.
        auto keys = ZOV_TRY(Tq1sMetalKvCacheBuffers::allocate_k8(heads, head_dim, 1, capacity,
                                                                 "kv_cache.refresh_valid_prefix.keys"));
        // Keys and values need different allocators: `dequantize` in the snapshot code reads a
        // whole byte per key element but only half a byte per value element.
        auto values = ZOV_TRY(Tq1sMetalKvCacheBuffers::allocate(heads, head_dim, 1, capacity,
                                                                "kv_cache.refresh_valid_prefix.values"));
        metal_keys[i] = std::move(keys);
        metal_values[i] = std::move(values);
        metal_capacities[i] = capacity;
      }
      // One layout describes both source and destination, which holds because their capacities are
      // equal by this point.
      const MetalKvCacheLayout layout{heads, head_dim, 1, capacity};
      if (!metal_keys[i]) return fail("missing destination K cache after allocation");
      ZOV_TRY(copy_valid_kv_prefix(*src_keys, *metal_keys[i], layout, valid, KV_KEY_QS_BYTES_PER_BLOCK, "K"));
      if (!metal_values[i]) return fail("missing destination V cache after allocation");
      ZOV_TRY(copy_valid_kv_prefix(*src_values, *metal_values[i], layout, valid, KV_VALUE_QS_BYTES_PER_BLOCK, "V"));
    } else {
      if (src_keys) return fail(fmt::format("Metal decode cache layer {} has mismatched K/V buffers", i));
      // The source has no storage for this layer, so the destination gives up its own. Capacity 0
      // also makes the reuse test above fail if the source gains buffers later.
      metal_keys[i].reset();
      metal_values[i].reset();
      metal_capacities[i] = 0;
    }
    valid_lens[i] = valid;
  }
  seq_len = source.seq_len;
  write_offset_override = source.write_offset_override;
  return {};
}

}  // namespace vorel_metal::text
