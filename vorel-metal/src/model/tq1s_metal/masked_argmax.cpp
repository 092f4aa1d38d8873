/*
 * Validates the shapes and buffer sizes on the host, stages a small parameter record, and
 * dispatches an argmax kernel in 256-thread groups. The single-row form also stages two id lists,
 * opens its own command encoder and reads the result back, so its caller gets a finished id. The
 * multi-row form adds its dispatch to a recording that the caller owns, so its output buffer holds
 * results only once that recording has run.
 */
#include "vorel-metal/src/model/tq1s_metal/masked_argmax.h"

#include <fmt/format.h>

#include <limits>

#include "platform/metal/src/device.h"
#include "vorel-metal/src/model/metal/tq_params.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"
#include "vorel-metal/src/model/tq1s_metal/scratch.h"
#include "vorel-metal/src/model/tq1s_metal/utility.h"

namespace vorel_metal::model::tq1s_metal {

using buffers::MetalBufferHandle;
using metal::Tq1sArgmaxRowsParams;
using metal::Tq1sMaskedArgmaxParams;
using runtime::MetalBufferBinding;
using scratch::Tq1sScratchSlot;
using vorel_core::fail;
using vorel_core::Result;

namespace {

// Limit for counts and offsets that are narrowed to the u32 fields of the parameter record.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

}  // namespace

Result<std::int32_t> masked_argmax_row_from_buffer(const MetalBufferHandle& logits, std::uint64_t row_offset,
                                                   std::uint64_t row_len, std::span<const std::int32_t> banned,
                                                   std::optional<std::span<const std::int32_t>> allowed) {
  // All argument checks come before the runtime is fetched, so bad input fails without staging or
  // encoding anything.
  if (row_len == 0) return fail("masked_argmax_row requires row_len > 0");
  std::uint64_t elems, bytes;
  // The buffer must reach the end of the chosen row: row_offset 2 with row_len 1000 needs 3 x 1000
  // = 3000 values, or 12000 bytes. The maximum row_offset is refused first because adding 1 would
  // wrap to 0 and make the required size 0.
  if (row_offset == std::numeric_limits<std::uint64_t>::max() ||
      __builtin_mul_overflow(row_offset + 1, row_len, &elems))
    return fail("masked_argmax_row input element count overflow");
  if (__builtin_mul_overflow(elems, std::uint64_t{4}, &bytes)) return fail("masked_argmax_row input byte count overflow");
  if (logits.length() < bytes)
    return fail(fmt::format("masked_argmax_row input too small: have {} bytes need {}", logits.length(), bytes));
  // An absent allow list becomes an empty one, so both reach the kernel as a count of 0.
  const std::span<const std::int32_t> allow = allowed.value_or(std::span<const std::int32_t>());
  // These four limits are what make the narrowing casts below lossless.
  if (row_len > kU32Max) return fail("masked_argmax_row row_len exceeds u32");
  if (row_offset > kU32Max) return fail("masked_argmax_row row_offset exceeds u32");
  if (banned.size() > kU32Max) return fail("masked_argmax_row banned_count exceeds u32");
  if (allow.size() > kU32Max) return fail("masked_argmax_row allow_count exceeds u32");

  runtime::Tq1sDirectMetalRuntime* rt = ZOV_TRY(runtime::runtime());
  const Tq1sMaskedArgmaxParams p{static_cast<std::uint32_t>(row_len), static_cast<std::uint32_t>(row_offset),
                                 static_cast<std::uint32_t>(banned.size()), static_cast<std::uint32_t>(allow.size())};
  MetalBufferHandle params = ZOV_TRY(recording::transient_params(*rt, Tq1sScratchSlot::unary_params, p));
  MetalBufferHandle banned_ids = ZOV_TRY(stage_i32_ids(*rt, Tq1sScratchSlot::masked_argmax_banned_ids, banned));
  MetalBufferHandle allow_ids = ZOV_TRY(stage_i32_ids(*rt, Tq1sScratchSlot::masked_argmax_allow_ids, allow));
  MetalBufferHandle out = ZOV_TRY(scratch::transient_scratch_buffer(*rt, Tq1sScratchSlot::masked_argmax_out, 4));
  // One group covers the whole row. The dispatch has to be finished before the read below, which
  // is why this path does not join a caller's recording.
  ZOV_TRY(rt->with_command_encoder("zov.tq1s.masked_argmax_row.command_buffer", "zov.tq1s.masked_argmax_row",
                                   [&](platform::metal::ComputeCommandEncoder& encoder) -> Result<void> {
                                     const MetalBufferBinding bindings[] = {
                                         {logits}, {params}, {banned_ids}, {allow_ids}, {out}};
                                     return rt->encode_dispatch_with_offsets(encoder, "tq1s_masked_argmax_row",
                                                                             bindings, {1, 1, 1}, {256, 1, 1});
                                   }));
  // The -1 for no qualifying id comes back as a successful result, so callers must test for it
  // before using the id as an index.
  const std::vector<std::int32_t> id = ZOV_TRY(out.read_i32_vec(0, 1));
  return id[0];
}

Result<void> encode_argmax_rows_to_buffer(recording::Tq1sCommandBufferRecording& recording,
                                          const MetalBufferHandle& logits, const MetalBufferHandle& output,
                                          std::uint64_t rows, std::uint64_t row_len) {
  if (rows == 0) return fail("argmax_rows requires rows > 0");
  if (row_len == 0) return fail("argmax_rows requires row_len > 0");
  std::uint64_t elems;
  // The product is checked in 64 bits before it sizes the input; a wrapped value would let a short
  // buffer pass.
  if (__builtin_mul_overflow(rows, row_len, &elems)) return fail("argmax_rows input element count overflow");
  ZOV_TRY(ensure_f32_buffer_len(logits, elems, "argmax_rows input"));
  ZOV_TRY(ensure_f32_buffer_len(output, rows, "argmax_rows output"));  // i32, 4 bytes each
  const Tq1sArgmaxRowsParams p{ZOV_TRY(checked_u32(row_len, "argmax_rows", "row_len")),
                               ZOV_TRY(checked_u32(rows, "argmax_rows", "rows"))};
  MetalBufferHandle params = ZOV_TRY(recording.transient_params(Tq1sScratchSlot::unary_params, p));
  const MetalBufferBinding bindings[] = {{logits}, {params}, {output}};
  // The grid is one group per row along x, so 5 rows give 5 groups of 256 threads.
  return recording.runtime().encode_dispatch_with_offsets(recording.encoder(), "tq1s_argmax_rows", bindings,
                                                          {rows, 1, 1}, {256, 1, 1});
}

}  // namespace vorel_metal::model::tq1s_metal
