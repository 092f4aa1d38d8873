/*
 * Encodes compute dispatches for hidden-state rotation, for decoding chosen weight rows to f32,
 * and for an argmax over a weight-times-hidden product that runs without a logits buffer. The
 * encoders share one pattern: check shapes and buffer lengths, fetch parameter and scratch buffers
 * by slot, then encode into the recording's encoder. Failed checks therefore return before
 * anything is encoded. Results exist only after the recording's command buffer has run.
 */
#include "vorel-metal/src/model/tq1s_metal/dispatch.h"

#include <fmt/format.h>

#include <limits>

#include "vorel-metal/src/model/metal/tq_params.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/model/tq1s_metal/scratch.h"
#include "vorel-metal/src/model/tq1s_metal/utility.h"

namespace vorel_metal::model::tq1s_metal::dispatch {

using metal::Tq1sRotateHiddenParams;
using metal::Tq1sRowsParams;
using runtime::MetalBufferBinding;
using scratch::Tq1sScratchSlot;
using vorel_core::fail;

namespace {

constexpr std::uint64_t kTileRows = 8;  // logits per tile_wide argmax group

}  // namespace

// Treats each batch row as hidden_dim / 32 independent blocks and gives each block one threadgroup
// of 32 threads. With batch_rows 2 and hidden_dim 4096 there are 128 blocks per row, so the grid
// is 1 by 128 by 2, or 256 groups.
Result<void> encode_rotate_hidden_to_buffer(Tq1sCommandBufferRecording& recording, const MetalBufferHandle& input,
                                            const MetalBufferHandle& output, std::uint64_t batch_rows,
                                            std::uint64_t hidden_dim) {
  if (batch_rows == 0) return fail("rotate_hidden requires batch_rows > 0");
  if (hidden_dim == 0 || hidden_dim % 32 != 0)
    return fail(fmt::format("rotate_hidden requires hidden_dim divisible by 32, got {}", hidden_dim));
  std::uint64_t elems;
  if (__builtin_mul_overflow(batch_rows, hidden_dim, &elems)) return fail("rotate_hidden element count overflow");
  ZOV_TRY(ensure_f32_buffer_len(input, elems, "rotate_hidden input"));
  ZOV_TRY(ensure_f32_buffer_len(output, elems, "rotate_hidden output"));
  const std::uint64_t blocks = hidden_dim / 32;
  // Only the block count is passed in the parameters; the number of batch rows reaches the GPU
  // through the grid. The count is narrowed with a check, because silent truncation would give the
  // kernel a wrong row stride.
  const Tq1sRotateHiddenParams p{ZOV_TRY(checked_u32(blocks, "rotate_hidden", "blocks_per_row"))};
  MetalBufferHandle params = ZOV_TRY(recording.transient_params(Tq1sScratchSlot::rotate_hidden_params, p));
  const MetalBufferBinding bindings[] = {{input}, {params}, {output}};
  return recording.runtime().encode_dispatch_with_offsets(recording.encoder(), "tq1s_rotate_hidden", bindings,
                                                          {1, blocks, batch_rows}, {32, 1, 1});
}

// Only Tq4_1s looks at weight.packed; the other formats are read from separate scales and codes
// even if a packed buffer is present. The return after the switch covers a value outside the
// listed cases.
std::string_view decode_rows_kernel(TurboQuantWeightFormat format, const Tq1sMetalTensorBuffers& weight) {
  switch (format.value()) {
    case TurboQuantWeightFormat::Tq3_1s:
      return "tq3_1s_rows";
    case TurboQuantWeightFormat::Tq4_1s:
      return weight.packed ? "tq4_1s_rows_packed" : "tq4_1s_rows";
    case TurboQuantWeightFormat::Tq6_1s:
      return "tq6_1s_rows";
    case TurboQuantWeightFormat::Tq8_1s:
      return "tq8_1s_rows";
  }
  return "tq8_1s_rows";
}

// output_offset counts f32 elements, not bytes, and is multiplied by 4 wherever it is used.
// Decoded rows are written one after another in the order of ids, and a repeated id is decoded
// again.
Result<void> encode_decode_rows_i32_to_buffer_offset(Tq1sCommandBufferRecording& recording,
                                                     TurboQuantWeightFormat format,
                                                     const Tq1sMetalTensorBuffers& weight, std::uint64_t weight_rows,
                                                     std::span<const std::int32_t> ids,
                                                     const MetalBufferHandle& output, std::uint64_t output_offset,
                                                     std::uint64_t blocks_per_row) {
  // Keeps 4 * output_offset within 64 bits: an offset of 2^62 would wrap to byte 0 and overwrite
  // the start of the buffer. The test comes before the empty case, so a bad offset fails even
  // without ids.
  if (output_offset >= (std::uint64_t{1} << 62)) return fail("row decode output byte offset overflow");
  if (ids.empty()) return {};
  if (blocks_per_row == 0) return fail("row decode requires blocks_per_row > 0");
  // The parameters passed to the kernel do not include the weight's row count, so ids are bounded
  // here. One bad id rejects the whole request before anything is encoded.
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (ids[i] < 0 || static_cast<std::uint64_t>(ids[i]) >= weight_rows)
      return fail(fmt::format("row decode id {} at position {} out of range for {} weight rows", ids[i], i,
                              weight_rows));
  const std::string_view kernel = decode_rows_kernel(format, weight);
  // Derived from the chosen kernel name, so that the length checks and bindings below cannot
  // disagree with the kernel.
  const bool packed = kernel == "tq4_1s_rows_packed";
  const std::uint64_t qbytes = format.code_bytes();
  if (packed) {
    // A packed block holds its 4 scale bytes together with its codes, hence qbytes + 4 in one
    // buffer instead of two separate lengths.
    ZOV_TRY(ensure_block_buffer_len(*weight.packed, weight_rows, blocks_per_row, qbytes + 4,
                                    "row decode packed blocks"));
  } else {
    ZOV_TRY(ensure_block_buffer_len(weight.scales, weight_rows, blocks_per_row, 4, "row decode weight scales"));
    ZOV_TRY(ensure_block_buffer_len(weight.qs, weight_rows, blocks_per_row, qbytes, "row decode weight codes"));
  }
  // One group per decoded block, each giving 32 floats: 3 ids with 128 blocks per row make 384
  // groups and 12288 output elements.
  std::uint64_t groups, elems;
  if (__builtin_mul_overflow(std::uint64_t{ids.size()}, blocks_per_row, &groups) ||
      __builtin_mul_overflow(groups, std::uint64_t{32}, &elems))
    return fail("row decode output element count overflow");
  ZOV_TRY(ensure_f32_buffer_slice_len(output, 4 * output_offset, elems, "row decode output"));
  const Tq1sRowsParams p{ZOV_TRY(checked_u32(blocks_per_row, "row decode", "blocks_per_row")),
                         static_cast<std::uint32_t>(qbytes)};
  runtime::Tq1sDirectMetalRuntime& rt = recording.runtime();
  MetalBufferHandle params = ZOV_TRY(recording.transient_params(Tq1sScratchSlot::rows_params, p));
  MetalBufferHandle staged = ZOV_TRY(stage_i32_ids(rt, Tq1sScratchSlot::rows_ids, ids));
  const MetalBufferBinding out{output, 4 * output_offset};
  if (packed) {
    // The packed kernel takes one weight buffer where the others take two, so the later bindings
    // shift by one and need their own array.
    const MetalBufferBinding bindings[] = {{staged}, {*weight.packed}, {params}, out};
    return rt.encode_dispatch_with_offsets(recording.encoder(), kernel, bindings, {1, groups, 1}, {32, 1, 1});
  }
  const MetalBufferBinding bindings[] = {{staged}, {weight.scales}, {weight.qs}, {params}, out};
  return rt.encode_dispatch_with_offsets(recording.encoder(), kernel, bindings, {1, groups, 1}, {32, 1, 1});
}

// Works in two stages: the first kernel reduces each group of 8 rows to one value and row pair,
// the second reduces those pairs to the single 4-byte result. Only the pairs are stored between
// the stages.
Result<void> encode_tq6_fused_tile_wide_argmax_dispatch(Tq1sCommandBufferRecording& recording,
                                                        const MetalBufferHandle& hidden,
                                                        const Tq1sProjectionLayout& layout,
                                                        TurboQuantWeightFormat format,
                                                        const Tq1sMetalTensorBuffers& weight,
                                                        const MetalBufferHandle& result) {
  constexpr std::string_view kArgmaxKernel = "tq6_1s_matmul_prerot_tile_wide_argmax";
  constexpr std::string_view kReduceKernel = "tq1s_argmax_pairs_reduce";
  const std::uint64_t out_rows = layout.out_rows;
  if (layout.batch_rows != 1) return fail("fused tile_wide argmax: requires batch_rows == 1");
  if (out_rows % kTileRows != 0)
    return fail(fmt::format("fused tile_wide argmax: out_rows {} not multiple of {}", out_rows, kTileRows));
  if (format != TurboQuantWeightFormat::Tq6_1s)
    return fail(fmt::format("fused tile_wide argmax: requires a Tq6_1s weight, got {}", format.debug()));
  // The kernel is fixed to one format, so a layout with another block size would make it step
  // through the codes at the wrong stride.
  if (layout.qbytes != format.code_bytes())
    return fail(fmt::format("fused tile_wide argmax: qbytes {} is not the Tq6_1s block's {}", layout.qbytes,
                            format.code_bytes()));
  ZOV_TRY(layout.validate("fused tile_wide argmax layout"));
  const std::uint64_t groups = out_rows / kTileRows;
  // The count is cast to a 32-bit parameter for the reduce kernel further down; this check makes
  // that cast lossless.
  if (groups > std::numeric_limits<std::uint32_t>::max()) return fail("argmax pair count exceeds u32");
  std::uint64_t width, end_row;
  if (__builtin_mul_overflow(layout.blocks_per_row, std::uint64_t{32}, &width))
    return fail("fused tile_wide argmax hidden element count overflow");
  ZOV_TRY(ensure_f32_buffer_len(hidden, width, "fused tile_wide argmax hidden"));
  // Weight buffers are measured from row 0, so they must reach start_row + out_rows, not just hold
  // out_rows rows.
  if (__builtin_add_overflow(layout.start_row, out_rows, &end_row))
    return fail("fused tile_wide argmax row range overflow");
  ZOV_TRY(ensure_block_buffer_len(weight.scales, end_row, layout.blocks_per_row, 4,
                                  "fused tile_wide argmax weight scales"));
  ZOV_TRY(ensure_block_buffer_len(weight.qs, end_row, layout.blocks_per_row, layout.qbytes,
                                  "fused tile_wide argmax weight codes"));
  ZOV_TRY(ensure_byte_buffer_len(result, 0, 4, "fused tile_wide argmax result"));

  runtime::Tq1sDirectMetalRuntime& rt = recording.runtime();
  // Both pipelines first, so that a missing second kernel leaves the first dispatch unencoded.
  ZOV_TRY(rt.pipeline(kArgmaxKernel));
  ZOV_TRY(rt.pipeline(kReduceKernel));
  // Size in bytes: one 4-byte entry per group of 8 rows is out_rows / 8 * 4 = out_rows / 2. For
  // 32000 rows that is 4000 groups and 16000 bytes. The divisor depends on kTileRows and has to
  // change with it.
  MetalBufferHandle values = ZOV_TRY(scratch::scratch_buffer(rt, Tq1sScratchSlot::projection_argmax_pair_vals, out_rows / 2));
  MetalBufferHandle rows = ZOV_TRY(scratch::scratch_buffer(rt, Tq1sScratchSlot::projection_argmax_pair_idxs, out_rows / 2));
  MetalBufferHandle count = ZOV_TRY(
      recording.transient_params(Tq1sScratchSlot::projection_argmax_pair_count, static_cast<std::uint32_t>(groups)));
  MetalBufferHandle params = ZOV_TRY(layout.params_buffer(recording, "fused tile_wide argmax"));
  const MetalBufferBinding tiles[] = {{hidden}, {weight.scales}, {weight.qs}, {params}, {values}, {rows}};
  ZOV_TRY(rt.encode_dispatch_with_offsets(recording.encoder(), kArgmaxKernel, tiles, {1, groups, 1}, {128, 1, 1}));
  const MetalBufferBinding reduce[] = {{values}, {rows}, {count}, {result}};
  // Encoded second because it reads the pairs written by the tile dispatch. A single group of 256
  // threads handles all of them, with count telling it how many there are.
  return rt.encode_dispatch_with_offsets(recording.encoder(), kReduceKernel, reduce, {1, 1, 1}, {256, 1, 1});
}

}  // namespace vorel_metal::model::tq1s_metal::dispatch
