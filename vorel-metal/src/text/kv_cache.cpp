/*
 * Sizes, reserves, grows and copies the key and value buffers of each layer, with lane 0 as the
 * one lane in use. The layout methods turn head shape and capacity into checked byte counts, which
 * growth and prefix copies build on. An append runs in three steps: prepare_metal_decode_append
 * makes room and returns a plan, the pass writes the rows, and commit_metal_decode_append raises
 * the valid length. Until that commit the new rows do not count as valid, so a growth in between
 * would not carry them over.
 */
#include "vorel-metal/src/text/kv_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "vorel-core/src/panic.h"
#include "vorel-metal/src/checked.h"

namespace vorel_metal::text {

using model::tq1s_metal::copy_shared_buffer_bytes;
using vorel_core::fail;

namespace {

// Keys and values share this scale size; their code bytes per block differ.
constexpr std::uint64_t kScaleBytesPerBlock = 4;

Result<void> check_head_dim(std::uint64_t head_dim) {
  // Zero needs its own test because 0 % 32 is 0 and would otherwise pass, giving tokens of zero
  // bytes.
  if (head_dim == 0 || head_dim % 32 != 0)
    return fail(fmt::format("TQ4 KV cache requires head_dim to be a non-zero multiple of 32, got {}", head_dim));
  return {};
}

// (lane_capacity * lane + token) * per_token for lane 0 of a layout with at least one lane.
Result<std::uint64_t> token_offset(const MetalKvCacheLayout& l, std::uint64_t token, std::uint64_t per_token,
                                   const char* overflow) {
  constexpr std::uint64_t lane = 0;
  // With the lane fixed at 0 this fails just for a layout whose lane_count is 0. The token is not
  // compared with lane_capacity, so keeping it in range is up to the caller.
  if (lane >= l.lane_count)
    return fail(fmt::format("Metal decode cache lane {} out of range for lane_count {}", lane, l.lane_count));
  // The lane term is 0 here, so row equals token: token 10 at 1024 bytes per token lies at byte
  // 10240.
  const std::uint64_t row = ZOV_TRY(checked_add(ZOV_TRY(checked_mul(lane, l.lane_capacity, overflow)),
                                                token, overflow));
  return checked_mul(row, per_token, overflow);
}

}  // namespace

// ---- Layout ----

Result<std::uint64_t> MetalKvCacheLayout::blocks_per_token() const {
  // Checked before the division so that head_dim / 32 is exact: 8 heads of 128 give 8 * 4 = 32
  // blocks.
  ZOV_TRY(check_head_dim(head_dim));
  return checked_mul(num_kv_heads, head_dim / 32, "Metal decode cache block count overflow");
}

Result<std::uint64_t> MetalKvCacheLayout::qs_bytes_per_token(std::uint64_t qs_bytes_per_block) const {
  // Those 32 blocks take 1024 bytes as keys (32 per block) and 512 as values (16 per block).
  return checked_mul(ZOV_TRY(blocks_per_token()), qs_bytes_per_block,
                     "Metal decode cache qs byte size overflow");
}

Result<std::uint64_t> MetalKvCacheLayout::qs_bytes_per_lane(std::uint64_t qs_bytes_per_block) const {
  // Spans the whole capacity, not just the valid positions: 16 positions of 1024 bytes make 16384.
  return checked_mul(lane_capacity, ZOV_TRY(qs_bytes_per_token(qs_bytes_per_block)),
                     "Metal decode cache qs lane byte size overflow");
}

Result<std::uint64_t> MetalKvCacheLayout::scales_bytes_per_token() const {
  // Independent of the code width, so one result serves both tensors: 32 blocks give 128 bytes.
  return checked_mul(ZOV_TRY(blocks_per_token()), kScaleBytesPerBlock,
                     "Metal decode cache scales byte size overflow");
}

Result<std::uint64_t> MetalKvCacheLayout::scales_bytes_per_lane() const {
  return checked_mul(lane_capacity, ZOV_TRY(scales_bytes_per_token()),
                     "Metal decode cache scales lane byte size overflow");
}

Result<std::uint64_t> MetalKvCacheLayout::lane_qs_offset_bytes(std::uint64_t qs_bytes_per_block) const {
  // The offset of lane 0 is 0, yet the lane size is still computed, so a bad head_dim or an
  // overflowing size fails here as well.
  return checked_mul(0, ZOV_TRY(qs_bytes_per_lane(qs_bytes_per_block)),
                     "Metal decode cache qs lane byte size overflow");
}

Result<std::uint64_t> MetalKvCacheLayout::lane_scales_offset_bytes() const {
  return checked_mul(0, ZOV_TRY(scales_bytes_per_lane()), "Metal decode cache scales lane byte size overflow");
}

Result<std::uint64_t> MetalKvCacheLayout::lane_token_qs_offset_bytes(std::uint64_t token,
                                                                     std::uint64_t qs_bytes_per_block) const {
  // Relative to the tensor's start; a view's own qs_offset has to be added by whoever addresses
  // the buffer.
  const std::uint64_t per_token = ZOV_TRY(qs_bytes_per_token(qs_bytes_per_block));
  return token_offset(*this, token, per_token, "Metal decode cache token qs offset overflow");
}

Result<std::uint64_t> MetalKvCacheLayout::lane_token_scales_offset_bytes(std::uint64_t token) const {
  const std::uint64_t per_token = ZOV_TRY(scales_bytes_per_token());
  return token_offset(*this, token, per_token, "Metal decode cache token scales offset overflow");
}

// ---- Cache ----

StreamingKvCache::StreamingKvCache(std::size_t num_layers)
    : metal_keys(num_layers), metal_values(num_layers), metal_capacities(num_layers, 0), valid_lens(num_layers, 0) {}

std::uint64_t StreamingKvCache::longest_valid_len() const {
  // max_element returns end() for an empty range, which must not be dereferenced.
  return valid_lens.empty() ? 0 : *std::max_element(valid_lens.begin(), valid_lens.end());
}

void StreamingKvCache::check_layer(std::size_t layer) const {
  const std::size_t n = num_layers();
  // The vectors are public and can be resized from outside, and num_layers() counts valid_lens
  // alone, so the other three are compared with it before any indexing.
  if (metal_keys.size() != n || metal_values.size() != n || metal_capacities.size() != n)
    vorel_core::panic("StreamingKvCache per-layer vectors differ in length");
  if (layer >= n) vorel_core::panic(fmt::format("StreamingKvCache layer {} out of range for {} layers", layer, n));
}

Result<void> StreamingKvCache::reserve_metal_decode(std::uint64_t num_kv_heads, std::uint64_t head_dim,
                                                    std::uint64_t seq_len_to_reserve) {
  // Compared only once both dimensions are recorded; the first reservation accepts whatever shape
  // it is given.
  if (metal_num_kv_heads && metal_head_dim && (*metal_num_kv_heads != num_kv_heads || *metal_head_dim != head_dim))
    return fail(fmt::format("reserve_metal_decode dimension mismatch: existing=({}, {}) requested=({}, {})",
                            *metal_num_kv_heads, *metal_head_dim, num_kv_heads, head_dim));
  // Recorded ahead of the allocation, so the shape stays set even when a later step fails or the
  // cache has no layers.
  metal_num_kv_heads = num_kv_heads;
  metal_head_dim = head_dim;
  const std::size_t n = num_layers();
  if (n == 0) return {};
  // Called for its length comparison; it needs at least one layer, hence the return for n == 0
  // first.
  check_layer(0);
  bool untouched = true;
  // One layer with a buffer or a nonzero length is enough to make the cache touched. Rewinding
  // lengths to 0 does not undo that, since the buffers remain.
  for (std::size_t i = 0; i < n; ++i) untouched = untouched && !metal_keys[i] && !metal_values[i] && valid_lens[i] == 0;
  if (untouched) {
    // Both allocations finish before a layer is assigned, so a failure in either leaves the layers
    // without buffers.
    auto keys = ZOV_TRY(Tq1sMetalKvCacheBuffers::allocate_layered_k8(n, num_kv_heads, head_dim, 1, seq_len_to_reserve,
                                                                      "kv_cache.decode_reserve.keys.flat"));
    auto values = ZOV_TRY(Tq1sMetalKvCacheBuffers::allocate_layered_tq4(
        n, num_kv_heads, head_dim, 1, seq_len_to_reserve, "kv_cache.decode_reserve.values.flat"));
    for (std::size_t i = 0; i < n; ++i) {
      metal_keys[i] = std::move(keys[i]);
      metal_values[i] = std::move(values[i]);
      metal_capacities[i] = seq_len_to_reserve;
    }
    return {};
  }
  for (std::size_t i = 0; i < n; ++i) {
    // A touched cache is checked, not grown: with layers at capacity 64, a request for 64 or less
    // succeeds unchanged and one for 65 fails.
    if (metal_capacities[i] >= seq_len_to_reserve && metal_keys[i] && metal_values[i]) continue;
    return fail(fmt::format(
        "reserve_metal_decode called with seq_len={} on a partially-initialised cache (layer {} has capacity={} "
        "keys={} values={}). Flat-cache requires reserving all layers at once before any updates.",
        seq_len_to_reserve, i, metal_capacities[i], metal_keys[i].has_value(), metal_values[i].has_value()));
  }
  return {};
}

Result<void> StreamingKvCache::ensure_metal_decode_capacity(std::size_t layer, std::uint64_t num_kv_heads,
                                                            std::uint64_t head_dim, std::uint64_t needed) {
  check_layer(layer);
  const std::uint64_t old_capacity = metal_capacities[layer];
  const bool has_both = metal_keys[layer] && metal_values[layer];
  // Capacity alone does not suffice: a layer lacking either buffer goes on to allocate, even for
  // needed == 0.
  if (old_capacity >= needed && has_both) return {};
  // Needing 100 positions from an empty layer goes 16, 32, 64, 128; from a capacity of 100,
  // needing 150 gives 200.
  std::uint64_t capacity = old_capacity == 0 ? 16 : old_capacity;
  while (capacity < needed) {
    // Tested before doubling, because a wrapped capacity could fall to 0 and the loop would never
    // end.
    if (capacity > UINT64_MAX / 2) return fail(fmt::format("Metal decode cache capacity overflow for {}", needed));
    capacity *= 2;
  }
  const std::uint64_t valid = valid_lens[layer];
  const bool copy_prefix = has_both && old_capacity != 0;
  // Without both old buffers there are no bytes to carry over, and fresh buffers would present
  // unwritten rows as valid.
  if (!copy_prefix && valid != 0)
    return fail(
        "K8V4 KV cache has nonzero length but no Metal buffers; fill via update_virtual_rope_metal_from_buffers");
  // The new pair belongs to this layer alone, so a layer that was a view of the flat reservation
  // leaves it when it grows.
  auto keys = ZOV_TRY(
      Tq1sMetalKvCacheBuffers::allocate_k8(num_kv_heads, head_dim, 1, capacity, "kv_cache.decode_grow.new_keys"));
  auto values = ZOV_TRY(
      Tq1sMetalKvCacheBuffers::allocate(num_kv_heads, head_dim, 1, capacity, "kv_cache.decode_grow.new_values"));
  if (copy_prefix) {
    // The two layouts differ in capacity only. Bytes per token are the same in both, so the copy
    // lengths taken from the old one fit the new one too.
    const MetalKvCacheLayout from{num_kv_heads, head_dim, 1, old_capacity};
    const MetalKvCacheLayout to{num_kv_heads, head_dim, 1, capacity};
    const std::uint64_t key_qs = ZOV_TRY(checked_mul(
        valid, ZOV_TRY(from.qs_bytes_per_token(KV_KEY_QS_BYTES_PER_BLOCK)), "Metal decode cache lane K qs copy overflow"));
    // One length covers the scales of keys and of values. Only valid positions are copied; the
    // rest of the new buffers is left to later appends.
    const std::uint64_t scales = ZOV_TRY(checked_mul(valid, ZOV_TRY(from.scales_bytes_per_token()),
                                                     "Metal decode cache lane scales copy overflow"));
    const std::uint64_t value_qs =
        ZOV_TRY(checked_mul(valid, ZOV_TRY(from.qs_bytes_per_token(KV_VALUE_QS_BYTES_PER_BLOCK)),
                            "Metal decode cache lane V qs copy overflow"));
    const Tq1sMetalKvCacheBuffers& old_keys = *metal_keys[layer];
    const Tq1sMetalKvCacheBuffers& old_values = *metal_values[layer];
    const std::uint64_t from_kqs = ZOV_TRY(from.lane_qs_offset_bytes(KV_KEY_QS_BYTES_PER_BLOCK));
    const std::uint64_t to_kqs = ZOV_TRY(to.lane_qs_offset_bytes(KV_KEY_QS_BYTES_PER_BLOCK));
    const std::uint64_t from_vqs = ZOV_TRY(from.lane_qs_offset_bytes(KV_VALUE_QS_BYTES_PER_BLOCK));
    const std::uint64_t to_vqs = ZOV_TRY(to.lane_qs_offset_bytes(KV_VALUE_QS_BYTES_PER_BLOCK));
    const std::uint64_t from_sc = ZOV_TRY(from.lane_scales_offset_bytes());
    const std::uint64_t to_sc = ZOV_TRY(to.lane_scales_offset_bytes());
    // The old tensor may be a view inside a larger buffer, so its own offset is added on the
    // source side; the new buffers are addressed from their start.
    ZOV_TRY(copy_shared_buffer_bytes(keys.qs, to_kqs, old_keys.qs, from_kqs + old_keys.qs_offset, key_qs));
    ZOV_TRY(copy_shared_buffer_bytes(keys.scales, to_sc, old_keys.scales, from_sc + old_keys.scales_offset, scales));
    ZOV_TRY(copy_shared_buffer_bytes(values.qs, to_vqs, old_values.qs, from_vqs + old_values.qs_offset, value_qs));
    ZOV_TRY(
        copy_shared_buffer_bytes(values.scales, to_sc, old_values.scales, from_sc + old_values.scales_offset, scales));
  }
  // Replaced only after every copy succeeded, so a failure above leaves the layer on its old
  // buffers and capacity. The valid length does not change.
  metal_keys[layer] = std::move(keys);
  metal_values[layer] = std::move(values);
  metal_capacities[layer] = capacity;
  return {};
}

Result<MetalKvCacheAppendPlan> StreamingKvCache::prepare_metal_decode_append(std::size_t layer,
                                                                             std::uint64_t num_kv_heads,
                                                                             std::uint64_t head_dim,
                                                                             std::uint64_t token_count) {
  check_layer(layer);
  metal_num_kv_heads = num_kv_heads;
  metal_head_dim = head_dim;
  const std::uint64_t valid = valid_lens[layer];
  // With 100 valid positions, 5 tokens go to 100 and need 105. With an override of 90 they
  // overwrite 90 to 94 and need 95, inside the valid prefix.
  const std::uint64_t offset = write_offset_override.value_or(valid);
  const std::uint64_t needed =
      ZOV_TRY(checked_add(offset, token_count, "Metal decode needed length overflow"));
  // Has to precede the reads of handles and capacity below, since growth replaces all three.
  ZOV_TRY(ensure_metal_decode_capacity(layer, num_kv_heads, head_dim, needed));
  if (!metal_keys[layer]) return fail("missing Metal decode K cache after ensure");
  if (!metal_values[layer]) return fail("missing Metal decode V cache after ensure");
  const std::uint64_t capacity = metal_capacities[layer];
  // The valid length is the larger of old and needed, so an overwrite at 90 to 94 keeps 100 rather
  // than cutting it to 95.
  return MetalKvCacheAppendPlan{*metal_keys[layer],
                                *metal_values[layer],
                                layer,
                                0,
                                offset,
                                token_count,
                                std::max(valid, needed),
                                capacity,
                                MetalKvCacheLayout{num_kv_heads, head_dim, 1, capacity},
                                0};
}

void StreamingKvCache::commit_metal_decode_append(const MetalKvCacheAppendPlan& plan) {
  check_layer(plan.layer);
  // Committing never shortens a layer; rewinds write valid_lens directly.
  valid_lens[plan.layer] = std::max(valid_lens[plan.layer], plan.valid_len);
  // seq_len waits for the last layer, so it does not advance while earlier layers are still being
  // committed. Under an override it keeps its value.
  if (plan.layer + 1 == num_layers() && !write_offset_override) seq_len = plan.valid_len;
}

Result<void> copy_valid_kv_prefix(const Tq1sMetalKvCacheBuffers& source, const Tq1sMetalKvCacheBuffers& destination,
                                  const MetalKvCacheLayout& layout, std::uint64_t valid_len,
                                  std::uint64_t qs_bytes_per_block, std::string_view name) {
  // A longer prefix would run past the end of the lane.
  if (valid_len > layout.lane_capacity)
    return fail(fmt::format("Metal decode cache {} valid_len {} exceeds lane_capacity {}", name, valid_len,
                            layout.lane_capacity));
  // One layout measures both sides, so source and destination must share head shape and capacity.
  // Codes and scales are sized separately because they sit in separate buffers.
  const std::uint64_t qs_bytes =
      ZOV_TRY(checked_mul(valid_len, ZOV_TRY(layout.qs_bytes_per_token(qs_bytes_per_block)),
                          fmt::format("Metal decode cache {} qs clone prefix overflow", name)));
  const std::uint64_t scale_bytes = ZOV_TRY(checked_mul(
      valid_len, ZOV_TRY(layout.scales_bytes_per_token()), fmt::format("Metal decode cache {} scales clone prefix overflow", name)));
  const std::uint64_t lane_qs = ZOV_TRY(layout.lane_qs_offset_bytes(qs_bytes_per_block));
  const std::uint64_t lane_scales = ZOV_TRY(layout.lane_scales_offset_bytes());
  // An empty prefix issues no copy and still succeeds.
  if (qs_bytes > 0) {
    // Each side adds its own view offset to the common lane offset, so a view of a flat
    // reservation can be copied to or from a standalone buffer.
    const std::uint64_t src = ZOV_TRY(checked_add(
        lane_qs, source.qs_offset, fmt::format("Metal decode cache {} source qs offset overflow", name)));
    const std::uint64_t dst = ZOV_TRY(checked_add(
        lane_qs, destination.qs_offset, fmt::format("Metal decode cache {} destination qs offset overflow", name)));
    ZOV_TRY(copy_shared_buffer_bytes(destination.qs, dst, source.qs, src, qs_bytes));
  }
  if (scale_bytes > 0) {
    const std::uint64_t src = ZOV_TRY(checked_add(
        lane_scales, source.scales_offset, fmt::format("Metal decode cache {} source scales offset overflow", name)));
    const std::uint64_t dst =
        ZOV_TRY(checked_add(lane_scales, destination.scales_offset,
                            fmt::format("Metal decode cache {} destination scales offset overflow", name)));
    // Codes are already in place by now; if this copy fails, the destination holds new codes with
    // its former scales.
    ZOV_TRY(copy_shared_buffer_bytes(destination.scales, dst, source.scales, src, scale_bytes));
  }
  return {};
}

}  // namespace vorel_metal::text
