/*
 * Turns a set of visible key ranges into a GPU-filled f32 attention mask, in two stages.
 * Preparation checks the ranges and shapes, puts a parameter record and the range pairs into
 * transient scratch buffers, and returns a plan that ties them to the caller's mask buffer.
 * Encoding then checks the plan against the record actually stored in its buffer and adds one
 * compute dispatch to the caller's encoder. A plan can also yield another for a different query
 * window, which gets its own mask and record but keeps the staged pairs.
 */
#include "vorel-metal/src/model/tq1s_metal/mask.h"

#include <cstring>
#include <limits>

#include "vorel-metal/src/checked.h"
#include "vorel-metal/src/model/metal/tq_params.h"
#include "vorel-metal/src/model/tq1s_metal/recording.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"
#include "vorel-metal/src/model/tq1s_metal/scratch.h"
#include "vorel-metal/src/model/tq1s_metal/utility.h"

namespace vorel_metal::model::tq1s_metal {

using metal::Tq1sRangeMaskParams;
using scratch::Tq1sScratchSlot;
using vorel_core::fail;
using vorel_core::Result;

namespace {

// Exclusive bound checked before each narrowing to the record's 32-bit fields: 4294967295 passes,
// while 4294967296 would otherwise be cast to 0.
constexpr std::uint64_t kU32Limit = std::uint64_t{1} << 32;
// Used both to round up the group count and as the group size, so the two must change together.
constexpr std::uint64_t kGroupThreads = 256;

// query_len x key_len elements, refused on overflow and at 2^62 or more; then the mask's length.
Result<std::uint64_t> mask_elements(const MetalBufferHandle& mask, std::uint64_t query_len, std::uint64_t key_len,
                                    const char* overflow, const char* byte_overflow, const char* too_small) {
  // The product is checked for 64-bit wrap first, and the element limit then keeps 4 * elems below
  // 2^64, so the byte comparison that follows cannot wrap.
  const std::uint64_t elems = ZOV_TRY(checked_mul(query_len, key_len, overflow));
  if (elems >= kF32ElementLimit) return fail(byte_overflow);
  // A mask longer than needed is accepted. For 3 queries by 10 keys, 30 elements need at least 120
  // bytes.
  if (mask.length() < 4 * elems) return fail(fmt::format("{}: have {} bytes need {}", too_small, mask.length(), 4 * elems));
  return elems;
}

}  // namespace

Result<Tq1sRangeAttentionMaskPlan> prepare_range_attention_mask_buffer(
    const MetalBufferHandle& mask, std::uint64_t query_start, std::uint64_t query_end,
    std::span<const std::pair<std::uint64_t, std::uint64_t>> visible_ranges, std::uint64_t key_len) {
  if (visible_ranges.empty()) return fail("range attention mask requires at least one visible range");
  if (query_end > key_len)
    return fail(fmt::format("range attention mask query end {} exceeds key length {}", query_end, key_len));
  // A reversed or empty query window becomes length 0 instead of wrapping to a huge unsigned
  // value; the resulting plan has no elements and encodes no dispatch.
  const std::uint64_t query_len = query_end > query_start ? query_end - query_start : 0;
  const std::uint64_t elems =
      ZOV_TRY(mask_elements(mask, query_len, key_len, "range attention mask element count overflow",
                            "range attention mask byte count overflow", "range attention mask output too small"));
  std::vector<std::array<std::uint32_t, 2>> pairs;
  pairs.reserve(visible_ranges.size());
  for (const auto& [start, end] : visible_ranges) {
    // An empty range (start equal to end) and an end equal to key_len both pass.
    if (start > end || end > key_len)
      return fail(fmt::format("range attention mask visible range {}..{} outside key length {}", start, end, key_len));
    if (start >= kU32Limit) return fail("visible range start exceeds u32");
    if (end >= kU32Limit) return fail("visible range end exceeds u32");
    pairs.push_back({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)});
  }
  // The earlier check against key_len bounds query_end only. In a reversed window query_start may
  // be larger than both, so it needs its own limit before the cast.
  if (query_start >= kU32Limit) return fail("range attention mask query_start exceeds u32");
  if (query_len >= kU32Limit) return fail("range attention mask query_len exceeds u32");
  if (key_len >= kU32Limit) return fail("range attention mask key_len exceeds u32");
  if (visible_ranges.size() >= kU32Limit) return fail("range attention mask visible_count exceeds u32");
  // Taken after the input checks, so refused arguments never claim a scratch buffer.
  runtime::Tq1sDirectMetalRuntime* rt = ZOV_TRY(runtime::runtime());
  const auto count = static_cast<std::uint32_t>(visible_ranges.size());
  const Tq1sRangeMaskParams record{static_cast<std::uint32_t>(query_start), static_cast<std::uint32_t>(query_len),
                                   static_cast<std::uint32_t>(key_len), count};
  MetalBufferHandle params = ZOV_TRY(recording::transient_params(*rt, Tq1sScratchSlot::range_mask_params, record));
  MetalBufferHandle staged = ZOV_TRY(stage_u32_pairs(*rt, pairs));
  return Tq1sRangeAttentionMaskPlan{{visible_ranges.begin(), visible_ranges.end()},
                                    mask,
                                    std::move(params),
                                    std::move(staged),
                                    elems,
                                    static_cast<std::uint32_t>(query_start),
                                    count};
}

Result<MetalBufferHandle> stage_u32_pairs(runtime::Tq1sDirectMetalRuntime& rt,
                                          std::span<const std::array<std::uint32_t, 2>> pairs) {
  // Room for at least one pair is requested, so an empty list still gets an 8-byte buffer, left
  // unwritten here; three pairs take 24 bytes.
  const std::uint64_t bytes = 8 * std::max<std::uint64_t>(pairs.size(), 1);
  MetalBufferHandle buffer =
      ZOV_TRY(scratch::transient_scratch_buffer(rt, Tq1sScratchSlot::range_mask_visible_ranges, bytes));
  if (!pairs.empty()) ZOV_TRY(buffer.write_bytes(0, std::as_bytes(pairs)));  // the host is little-endian
  return buffer;
}

Result<void> encode_range_attention_mask_plan(runtime::Tq1sDirectMetalRuntime& rt,
                                              platform::metal::ComputeCommandEncoder& encoder,
                                              const Tq1sRangeAttentionMaskPlan& plan) {
  // Success with nothing encoded, decided before the buffers are examined, so an empty plan never
  // asks for zero threadgroups.
  if (plan.mask_elems == 0) return {};
  // What the kernel reads: its record, query_len x key_len mask elements and visible_count pairs.
  ZOV_TRY(ensure_byte_buffer_len(plan.params, 0, sizeof(Tq1sRangeMaskParams), "range attention mask params"));
  // The record is read back from the buffer because the kernel works from those bytes, not from
  // the plan's fields. If its contents no longer give the plan's element count, encoding is
  // refused. The copy through memcpy avoids treating raw bytes as an aligned struct.
  Tq1sRangeMaskParams p;
  const std::vector<std::byte> record = plan.params.with_bytes(0, sizeof p);
  std::memcpy(&p, record.data(), sizeof p);
  // Widening one factor first keeps the product in 64 bits: 70000 x 70000 is 4.9 billion, which
  // would wrap in 32.
  const std::uint64_t elems = std::uint64_t{p.query_len} * p.key_len;
  if (elems != plan.mask_elems)
    return fail(fmt::format("range attention mask plan has {} elements but its record {}x{}", plan.mask_elems,
                            p.query_len, p.key_len));
  ZOV_TRY(ensure_f32_buffer_len(plan.mask, elems, "range attention mask output"));
  ZOV_TRY(ensure_byte_buffer_len(plan.visible_range_pairs, 0, 8 * std::uint64_t{p.visible_count},
                                 "range attention mask visible ranges"));
  // The entries carry no explicit index, so their order has to match the kernel's arguments.
  const runtime::MetalBufferBinding bindings[] = {{plan.mask}, {plan.params}, {plan.visible_range_pairs}};
  // The group count rounds up: 1000 elements give (1000 + 255) / 256 = 4 groups, or 1024 threads.
  // The last 24 have no mask element, so the kernel has to bound its writes by the record.
  return rt.encode_dispatch_with_offsets(encoder, "tq1s_fill_range_attention_mask", bindings,
                                         {(elems + kGroupThreads - 1) / kGroupThreads, 1, 1}, {kGroupThreads, 1, 1});
}

// The new start replaces the plan's own and is not added to it: on a plan starting at 100, passing
// 120 records 120. The mask buffer needs to hold only the subrange, since its size is checked
// against the new query_len x key_len.
Result<Tq1sRangeAttentionMaskPlan> Tq1sRangeAttentionMaskPlan::with_subrange(const MetalBufferHandle& mask_buffer,
                                                                             std::uint64_t sub_query_start,
                                                                             std::uint64_t query_len,
                                                                             std::uint64_t key_len) const {
  const std::uint64_t elems = ZOV_TRY(mask_elements(mask_buffer, query_len, key_len,
                                                    "range attention mask subrange overflow",
                                                    "range attention mask subrange byte overflow",
                                                    "range attention mask subrange out too small"));
  if (sub_query_start >= kU32Limit) return fail("subrange query_start exceeds u32");
  if (query_len >= kU32Limit) return fail("subrange query_len exceeds u32");
  if (key_len >= kU32Limit) return fail("subrange key_len exceeds u32");
  runtime::Tq1sDirectMetalRuntime* rt = ZOV_TRY(runtime::runtime());
  const Tq1sRangeMaskParams record{static_cast<std::uint32_t>(sub_query_start), static_cast<std::uint32_t>(query_len),
                                   static_cast<std::uint32_t>(key_len), visible_count};
  // Only the record is written anew, with visible_count carried over. The pairs buffer is shared
  // with the source plan, so its contents must stay unchanged while either plan is in use.
  MetalBufferHandle sub_params = ZOV_TRY(recording::transient_params(*rt, Tq1sScratchSlot::range_mask_params, record));
  return Tq1sRangeAttentionMaskPlan{visible_ranges,
                                    mask_buffer,
                                    std::move(sub_params),
                                    visible_range_pairs,
                                    elems,
                                    static_cast<std::uint32_t>(sub_query_start),
                                    visible_count};
}

}  // namespace vorel_metal::model::tq1s_metal
