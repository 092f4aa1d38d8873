/*
 * Prepares what a decoder pass needs besides its input rows: the attention mask and the rotary
 * rows, staged in Metal buffers that belong to the calling thread. Lengths reserved on one thread
 * are published through shared atomics, and other threads grow their own buffers to them before a
 * pass. Buffers grow but never shrink, and growing one forgets its staged contents, so growth has
 * to come before staging. Each buffer is used under its own lock, and its poisoned flag turns
 * later uses into errors.
 */
#include "vorel-metal/src/text/decoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "vorel-metal/src/checked.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"
#include "vorel-metal/src/text/layer.h"
#include "vorel-metal/src/workspace_lock.h"

namespace vorel_metal::text {

using model::tq1s_metal::Tq1sKvRangeList;
using model::tq1s_metal::Tq1sStrictMetalMask;
using vorel_core::fail;

namespace {

constexpr const char* kMaskPoisoned = "decoder attention mask buffer mutex poisoned";
constexpr const char* kRopePoisoned = "decoder rope buffer mutex poisoned";

// Runs `f` on the buffer under its lock; a buffer poisoned earlier fails with `poisoned`.
template <class F>
auto with_locked(GuardedDecoderBuffer& guarded, const char* poisoned, F&& f) -> decltype(f(guarded.value)) {
  // Taken before the flag is read and held until f returns; the handle that f returns is used
  // after the lock is gone.
  WorkspaceLock lock(guarded);
  if (guarded.poisoned) return fail(poisoned);
  return f(guarded.value);
}

// Does not look at the poisoned flag; strict_metal_rope_buffers calls it only after
// ensure_rope_buffer has passed that check on the same buffers.
std::uint64_t staged_len(GuardedDecoderBuffer& guarded) {
  WorkspaceLock lock(guarded);
  return guarded.value.staged_f32_len;
}

}  // namespace

// Covers the projections only: a layer whose norm buffers are still empty also returns true.
bool TextDecoderLayer::has_turboquant_weights() const {
  return q_proj && k_proj && v_proj && o_proj && gate_proj && up_proj && down_proj;
}

// ---- Reusable buffers ----

Result<MetalBufferHandle> ReusableDecoderMetalBuffer::ensure_byte_len(std::uint64_t n) {
  if (buffer && buffer->length() >= n) return *buffer;
  // The device has no empty buffers: a request for nothing gets one f32.
  MetalBufferHandle grown = ZOV_TRY_CTX(
      fmt::format("allocate {}", label),
      model::tq1s_metal::runtime::new_shared_f32_buffer_labeled(std::max<std::uint64_t>(n, 4), label));
  // Reached only when the allocation succeeded, so a failure keeps the old buffer and its count.
  // The old contents are not copied over, which is why the count drops to zero.
  buffer = grown;
  staged_f32_len = 0;
  return grown;
}

Result<MetalBufferHandle> ReusableDecoderMetalBuffer::write_f32_slice(std::span<const float> values) {
  MetalBufferHandle handle = ZOV_TRY(ensure_byte_len(4 * static_cast<std::uint64_t>(values.size())));
  ZOV_TRY_CTX(fmt::format("stage {}", label), handle.write_f32_slice(0, values));
  // Set after the write, so a failed write never counts its values as staged.
  staged_f32_len = values.size();
  return handle;
}

// Values before the offset survive only if the buffer is already large enough: growing here would
// drop them while the count still covers them. Callers therefore grow the buffer to its full size
// first.
Result<MetalBufferHandle> ReusableDecoderMetalBuffer::write_f32_slice_at(std::uint64_t offset,
                                                                         std::span<const float> values) {
  std::uint64_t end;
  if (__builtin_add_overflow(offset, values.size(), &end)) return fail("decoder Metal buffer write offset overflow");
  if (end >= kF32ElementLimit) return fail("decoder Metal buffer size overflow");
  MetalBufferHandle handle = ZOV_TRY(ensure_byte_len(4 * end));
  ZOV_TRY_CTX(fmt::format("stage {}", label), handle.write_f32_slice(offset, values));
  // Writing 64 values at offset 128 gives end 192; a buffer that already had 256 staged keeps 256.
  staged_f32_len = std::max(staged_f32_len, end);
  return handle;
}

// ---- Decoder ----

Result<TextDecoder> TextDecoder::new_strict_metal_skeleton(const TextDecoderConfig& config) {
  const float eps = static_cast<float>(config.rms_norm_eps);
  TextDecoderLayer layer;
  // One configured epsilon serves all four layer norms, and the final norm below as well.
  layer.input_layernorm_eps = layer.q_norm_eps = layer.post_attention_layernorm_eps = layer.k_norm_eps = eps;
  // These reach the kernels' 32-bit parameter records: a wrapped value would address the wrong rows.
  layer.num_heads = ZOV_TRY(checked_u32(config.num_attention_heads, "text decoder", "num_attention_heads"));
  layer.num_kv_heads = ZOV_TRY(checked_u32(config.num_key_value_heads, "text decoder", "num_key_value_heads"));
  layer.head_dim = ZOV_TRY(checked_u32(config.head_dim, "text decoder", "head_dim"));

  std::array<std::size_t, 3> sections = {24, 20, 20};
  if (config.rope_scaling && config.rope_scaling->mrope_section.size() == 3) {
    const auto& s = config.rope_scaling->mrope_section;
    sections = {static_cast<std::size_t>(s[0]), static_cast<std::size_t>(s[1]), static_cast<std::size_t>(s[2])};
  }
  auto rotary = ZOV_TRY(vorel_core::text::mrope::InterleavedMRoPE::new_strict_metal_skeleton(
      static_cast<std::size_t>(config.head_dim), sections, config.rope_theta));
  // Positional initialization, so the order must follow the member declarations. Every layer
  // starts as a copy of the same record with empty weight slots, and the empty final norm makes
  // logits forwards fail until it is installed.
  return TextDecoder{
      std::vector<TextDecoderLayer>(static_cast<std::size_t>(config.num_hidden_layers), layer),
      std::move(rotary),
      config,
      {},
      std::nullopt,
      eps,
      std::make_shared<DecoderReservation>(),
  };
}

Result<MetalBufferHandle> TextDecoder::ensure_rope_buffer(GuardedDecoderBuffer& buffer, std::uint64_t rows) const {
  // 10 rows with head_dim 128 are 1280 elements, or 5120 bytes; the product is checked before it
  // is turned into bytes.
  const std::uint64_t elems = ZOV_TRY(checked_f32_elems(rows, config.head_dim, "decoder rope buffer size overflow"));
  return with_locked(buffer, kRopePoisoned,
                     [&](ReusableDecoderMetalBuffer& b) { return b.ensure_byte_len(4 * elems); });
}

namespace {

// Grows this thread's five buffers for passes of query_len rows over kv_len keys.
Result<void> grow_for(const TextDecoder& d, DecoderStagingBuffers& s, std::uint64_t query_len, std::uint64_t kv_len) {
  // 512 query rows over 4096 keys need 2097152 values, or 8 MiB.
  const std::uint64_t mask_elems =
      ZOV_TRY(checked_f32_elems(query_len, kv_len, "decoder attention mask buffer size overflow"));
  // An empty mask is skipped, since ensure_byte_len would otherwise allocate its one-value
  // minimum.
  if (mask_elems != 0)
    ZOV_TRY(with_locked(s.attention_mask, kMaskPoisoned,
                        [&](ReusableDecoderMetalBuffer& b) { return b.ensure_byte_len(4 * mask_elems); }));
  ZOV_TRY(d.ensure_rope_buffer(s.rope_query_cos, query_len));
  ZOV_TRY(d.ensure_rope_buffer(s.rope_query_sin, query_len));
  ZOV_TRY(d.ensure_rope_buffer(s.rope_cache_cos, kv_len));
  ZOV_TRY(d.ensure_rope_buffer(s.rope_cache_sin, kv_len));
  // Recorded only after every buffer has grown, so a failure part way leaves the old lengths and
  // take_reservation tries again. The maximum keeps a smaller request from lowering them.
  s.reserved_query_len = std::max(s.reserved_query_len, query_len);
  s.reserved_kv_len = std::max(s.reserved_kv_len, kv_len);
  return {};
}

// Lock-free maximum. A failed exchange reloads `seen`, so the loop ends as soon as another thread
// has stored enough: raising 100 to 300 while another thread stores 400 leaves 400. Relaxed order
// suffices because the number publishes no other data.
void raise_to(std::atomic<std::uint64_t>& value, std::uint64_t at_least) {
  std::uint64_t seen = value.load(std::memory_order_relaxed);
  while (seen < at_least && !value.compare_exchange_weak(seen, at_least, std::memory_order_relaxed)) {
  }
}

}  // namespace

Result<void> TextDecoder::reserve_metal_buffers(std::uint64_t query_len, std::uint64_t kv_len) const {
  // Grows before publishing, so a reservation this thread could not allocate is not passed on to
  // others.
  ZOV_TRY(grow_for(*this, staging(), query_len, kv_len));
  raise_to(reservation->query_len, query_len);
  raise_to(reservation->kv_len, kv_len);
  return {};
}

Result<void> TextDecoder::take_reservation() const {
  DecoderStagingBuffers& s = staging();
  const std::uint64_t query_len = reservation->query_len.load(std::memory_order_relaxed);
  const std::uint64_t kv_len = reservation->kv_len.load(std::memory_order_relaxed);
  // The usual case once a thread has caught up: no lock is taken and no buffer is touched. The
  // staging calls still check sizes themselves, so the reservation only spares reallocations.
  if (s.reserved_query_len >= query_len && s.reserved_kv_len >= kv_len) return {};
  // Each length takes the larger side: own lengths 64 and 1000 against a reservation of 32 and
  // 4000 grow to 64 and 4000.
  return grow_for(*this, s, std::max(query_len, s.reserved_query_len), std::max(kv_len, s.reserved_kv_len));
}

// Turns the mask into a plan that carries the row and key counts along with it. Only the dense and
// visible-range kinds use this thread's mask buffer, and the next such call on the thread reuses
// it, so a plan must be consumed before another mask is staged.
Result<StrictMetalMaskPlan> TextDecoder::stage_strict_metal_mask(StrictMetalMask mask) const {
  GuardedDecoderBuffer& mask_buffer = staging().attention_mask;
  if (auto* dense = std::get_if<StrictMetalMask::Dense>(&mask.kind)) {
    // The layers read query_len x key_len values: fewer would leave them reading stale ones.
    std::uint64_t expected;
    if (__builtin_mul_overflow(dense->query_len, dense->key_len, &expected) || expected != dense->values.size())
      return fail(fmt::format("dense attention mask holds {} values, expected {} x {}", dense->values.size(),
                              dense->query_len, dense->key_len));
    MetalBufferHandle handle = ZOV_TRY(with_locked(
        mask_buffer, kMaskPoisoned, [&](ReusableDecoderMetalBuffer& b) { return b.write_f32_slice(dense->values); }));
    return StrictMetalMaskPlan{Tq1sStrictMetalMask{Tq1sStrictMetalMask::Buffer{std::move(handle)}}, dense->query_len,
                               dense->key_len};
  }
  if (auto* ranges = std::get_if<StrictMetalMask::VisibleRanges>(&mask.kind)) {
    // Positions 10 to 14 give 4 rows; a reversed span gives 0 instead of wrapping around in
    // unsigned arithmetic.
    const std::uint64_t query_len = ranges->query_end > ranges->query_start ? ranges->query_end - ranges->query_start : 0;
    const std::uint64_t elems =
        ZOV_TRY(checked_f32_elems(query_len, ranges->key_len, "range attention mask buffer size overflow"));
    // Only reserves room: no values are written from the CPU, and the prepared plan carries the
    // handle to be filled.
    MetalBufferHandle handle = ZOV_TRY(with_locked(
        mask_buffer, kMaskPoisoned, [&](ReusableDecoderMetalBuffer& b) { return b.ensure_byte_len(4 * elems); }));
    auto plan = ZOV_TRY_CTX("prepare range attention mask on GPU",
                            model::tq1s_metal::prepare_range_attention_mask_buffer(
                                handle, ranges->query_start, ranges->query_end, ranges->ranges, ranges->key_len));
    return StrictMetalMaskPlan{Tq1sStrictMetalMask{Tq1sStrictMetalMask::RangeMask{std::move(plan)}}, query_len,
                               ranges->key_len};
  }
  auto& v4 = std::get<StrictMetalMask::V4Ranges>(mask.kind);
  std::uint64_t end;
  // Widened to 64 bits before adding, so two large 32-bit operands cannot wrap past the stride
  // check.
  if (__builtin_add_overflow(std::uint64_t{v4.query_logical_start}, v4.query_len, &end))
    return fail("v4 range mask spec: query_logical_start + query_len overflow");
  // With stride 128, a start of 100 and 20 rows end at 120 and pass; 30 rows end at 130 and fail.
  if (end > v4.mask_stride)
    return fail(fmt::format("v4 range mask spec: query span [{}, {}) exceeds mask_stride {}", v4.query_logical_start,
                            end, v4.mask_stride));
  Tq1sKvRangeList kv_ranges = ZOV_TRY(Tq1sKvRangeList::from(v4.kv_ranges));
  // The stride doubles as the plan's key length.
  return StrictMetalMaskPlan{
      Tq1sStrictMetalMask{Tq1sStrictMetalMask::Ranges{std::move(kv_ranges), v4.audio_a, v4.audio_b, std::nullopt,
                                                      v4.query_logical_start, v4.mask_stride}},
      v4.query_len, v4.mask_stride};
}

Result<StrictMetalRopeBuffers> TextDecoder::strict_metal_rope_buffers(std::uint64_t start, std::uint64_t end,
                                                                      std::uint64_t cache_len) const {
  DecoderStagingBuffers& s = staging();
  const std::uint64_t head_dim = config.head_dim;
  // Query rows are restaged in full on every pass.
  const auto [query_cos, query_sin] = rotary.forward_range_f32(start, end);
  auto write_start = [&](GuardedDecoderBuffer& buffer, const std::vector<float>& rows) {
    return with_locked(buffer, kRopePoisoned, [&](ReusableDecoderMetalBuffer& b) { return b.write_f32_slice(rows); });
  };
  // Written from element 0 each time, because the pass's positions change while the cache rows
  // below can be kept.
  MetalBufferHandle qcos = ZOV_TRY(write_start(s.rope_query_cos, query_cos));
  MetalBufferHandle qsin = ZOV_TRY(write_start(s.rope_query_sin, query_sin));

  // Cache rows depend only on their position: stage the ones neither buffer holds yet.
  MetalBufferHandle ccos = ZOV_TRY(ensure_rope_buffer(s.rope_cache_cos, cache_len));
  // Both cache buffers grow before their staged counts are read: growth resets a count to zero,
  // and the missing rows are then computed again from position 0.
  MetalBufferHandle csin = ZOV_TRY(ensure_rope_buffer(s.rope_cache_sin, cache_len));
  // The shorter buffer decides, since a failure between the two writes below can leave cosine
  // ahead of sine. With head_dim 128, counts of 1280 and 1152 are 10 and 9 rows, so staging
  // resumes at row 9. A zero head_dim skips the division and the staging.
  const std::uint64_t first =
      head_dim == 0 ? cache_len : std::min(staged_len(s.rope_cache_cos), staged_len(s.rope_cache_sin)) / head_dim;
  // Continuing that example, a cache_len of 12 computes rows 9 to 11 and writes them from element
  // 1152; a fully staged cache computes nothing.
  if (first < cache_len) {
    const auto [cache_cos, cache_sin] = rotary.forward_range_f32(first, cache_len);
    std::uint64_t offset;
    if (__builtin_mul_overflow(first, head_dim, &offset)) return fail("decoder rope buffer offset overflow");
    auto write_at = [&](GuardedDecoderBuffer& buffer, const std::vector<float>& rows) {
      return with_locked(buffer, kRopePoisoned,
                         [&](ReusableDecoderMetalBuffer& b) { return b.write_f32_slice_at(offset, rows); });
    };
    ccos = ZOV_TRY(write_at(s.rope_cache_cos, cache_cos));
    csin = ZOV_TRY(write_at(s.rope_cache_sin, cache_sin));
  }
  return StrictMetalRopeBuffers{std::move(qcos), std::move(qsin), std::move(ccos), std::move(csin)};
}

}  // namespace vorel_metal::text
