/*
 * Encodes Metal compute dispatches that multiply TQ6 weights by quantised activation rows and
 * write f32 outputs. The kernel pickers turn feature switches and matrix sizes into a kernel name
 * plus launch shape. The encoders then follow one path: check the layout and buffers, narrow the
 * sizes into a 32-bit parameter record, put that record in a scratch slot, request the pipeline,
 * bind and dispatch. The order matters, because a failed check returns before the dispatch is
 * encoded and the dispatch helper relies on the pipeline being cached. The command recording
 * passed in carries the encoder and runtime, and nothing is kept here between calls.
 */
#include "vorel-metal/src/model/tq1s_metal/qa_projection.h"

#include <fmt/format.h>

#include <string>

#include "vorel-metal/src/checked.h"
#include "vorel-metal/src/model/metal/tq_params.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/model/tq1s_metal/scratch.h"
#include "vorel-metal/src/model/tq1s_metal/utility.h"

namespace vorel_metal::model::tq1s_metal {

Result<Tq1sQaWeight> qa_weight_of(const buffers::Tq1sMetalTensorBuffers& weight, std::string_view what,
                                  std::string_view suffix) {
  // The fp16 halves are optional on the tensor, and the QA kernels have no other scale source to
  // bind, so a weight without them is an error rather than a fallback.
  if (!weight.scale_halves)
    return vorel_core::fail(fmt::format(
        "{}: scale_halves missing — checkpoint loader did not populate fp16 scales for TQ6_1s weight{}", what,
        suffix));
  return Tq1sQaWeight{*weight.scale_halves, weight.qs};
}

using dispatch_trace::QaMulMmVariant;
using metal::Tq1sQuantMmParams;
using runtime::MetalBufferBinding;
using scratch::Tq1sScratchSlot;
using vorel_core::fail;

namespace {

constexpr std::uint64_t kQbytes = 24;     // TQ6 code bytes per block, weights and activations
constexpr std::uint64_t kTileRows = 64;   // weight rows of a matrix-kernel tile
constexpr std::uint64_t kWideGroup = 8;   // outputs per tile_wide threadgroup

}  // namespace

Result<void> check_qa_weight(const Tq1sQaWeight& weight, const Tq1sProjectionLayout& layout, std::string_view prefix) {
  std::uint64_t end_row;
  // end_row is one past the last row used. The buffers are measured from row 0, not from the
  // window, so start_row 128 with out_rows 64 needs 192 rows of scales and codes. A wrapped sum
  // would make a far window look tiny and pass.
  if (__builtin_add_overflow(layout.start_row, layout.out_rows, &end_row))
    return fail(fmt::format("{} row range overflow", prefix));
  // Passing buffers return here without formatting a label. The calls below repeat the test with
  // labels, so the strings are built just when an error message may need them. The 4 is bytes per
  // block: two fp16 scale halves.
  if (holds_blocks(weight.scales, end_row, layout.blocks_per_row, 4) &&
      holds_blocks(weight.codes, end_row, layout.blocks_per_row, kQbytes))
    return {};
  ZOV_TRY(ensure_block_buffer_len(weight.scales, end_row, layout.blocks_per_row, 4, fmt::format("{} scales", prefix)));
  ZOV_TRY(ensure_block_buffer_len(weight.codes, end_row, layout.blocks_per_row, kQbytes,
                                  fmt::format("{} codes", prefix)));
  return {};
}

Result<void> check_qa_activations(const Tq1sQuantizedActivationBuffers& act, const Tq1sProjectionLayout& layout,
                                  std::string_view stage) {
  // Activation rows start at row 0 whatever the weight window is, so start_row plays no part here.
  // As for weights, the labelled checks run after this quick test fails.
  if (holds_blocks(act.scales, layout.batch_rows, layout.blocks_per_row, 4) &&
      holds_blocks(act.codes, layout.batch_rows, layout.blocks_per_row, kQbytes))
    return {};
  ZOV_TRY(ensure_block_buffer_len(act.scales, layout.batch_rows, layout.blocks_per_row, 4,
                                  fmt::format("{} act scales", stage)));
  ZOV_TRY(ensure_block_buffer_len(act.codes, layout.batch_rows, layout.blocks_per_row, kQbytes,
                                  fmt::format("{} act codes", stage)));
  return {};
}

namespace {

// Whether the layout check passes and each output holds the layout's outputs.
bool layout_and_outputs_fit(const Tq1sProjectionLayout& layout, std::initializer_list<const MetalBufferHandle*> outputs) {
  std::uint64_t elems;
  // False is not an error in itself: callers answer it by running check_layout_and_outputs, which
  // decides and words the failure. A zero dimension or an overflowing element count therefore goes
  // down that slower path.
  if (layout.batch_rows == 0 || layout.in_dim == 0 || layout.out_rows == 0 || layout.blocks_per_row == 0 ||
      __builtin_mul_overflow(layout.batch_rows, layout.out_rows, &elems))
    return false;
  for (const MetalBufferHandle* b : outputs)
    if (!holds_f32(*b, elems)) return false;
  return true;
}

// The layout check, the output element count and each output's length.
Result<void> check_layout_and_outputs(const Tq1sProjectionLayout& layout, std::string_view layout_label,
                                      std::initializer_list<std::pair<const MetalBufferHandle*, std::string>> outputs) {
  ZOV_TRY(layout.validate(layout_label));
  const std::uint64_t out_elems = ZOV_TRY(layout.output_elems());
  // Outputs are measured against one element count, so with two outputs each must hold the full
  // batch_rows * out_rows floats.
  for (const auto& [buffer, label] : outputs) ZOV_TRY(ensure_f32_buffer_len(*buffer, out_elems, label));
  return {};
}

}  // namespace

Result<Tq1sQuantMmParams> qa_quant_mm_params(const Tq1sProjectionLayout& layout, std::uint64_t n_r1,
                                             std::string_view stage) {
  Tq1sQuantMmParams p;
  p.blocks_per_row = ZOV_TRY(checked_u32(layout.blocks_per_row, stage, "blocks_per_row"));
  // blocks_per_row has already been shown to fit 32 bits, so multiplying by 32 cannot wrap in
  // 64-bit arithmetic. For example, 80 blocks give n_k = 2560.
  p.n_k = ZOV_TRY(checked_u32(layout.blocks_per_row * 32, stage, "n_k"));
  p.n_r0 = ZOV_TRY(checked_u32(layout.out_rows, stage, "out_rows"));
  p.n_r1 = ZOV_TRY(checked_u32(n_r1, stage, "batch_rows"));
  p.start_row = ZOV_TRY(checked_u32(layout.start_row, stage, "start_row"));
  // The end row is not stored; it is checked so that start_row + out_rows fits 32 bits as well as
  // each term alone. Both terms were narrowed above, so this 64-bit sum cannot wrap.
  ZOV_TRY(checked_u32(layout.start_row + layout.out_rows, stage, "end_row"));
  p.w_qbytes = kQbytes;
  p.a_qbytes = kQbytes;
  return p;
}

namespace {

// Threadgroup memory (when the kernel names one), then the dispatch; the pipeline is already cached.
Result<void> dispatch_qa(Tq1sCommandBufferRecording& recording, const Tq1sQaKernel& kernel,
                         std::span<const MetalBufferBinding> bindings, platform::metal::Size grid) {
  // The length is set on the encoder ahead of the dispatch that uses it. Kernels that list 0 bytes
  // leave index 0 as it was.
  if (kernel.threadgroup_memory != 0)
    runtime::set_threadgroup_memory_length_cached(recording.encoder(), kernel.threadgroup_memory, 0);
  return recording.runtime().encode_dispatch_with_offsets(recording.encoder(), kernel.name, bindings, grid,
                                                          {kernel.threads, 1, 1});
}

// Counts threadgroups: x steps over activation tiles and y over 64-row weight tiles. Both round up
// so a partly filled last tile still gets a group. With 32 rows per tile, 40 activation rows and
// 100 outputs give a 2 x 2 grid.
platform::metal::Size matrix_grid(const Tq1sQaKernel& kernel, const Tq1sProjectionLayout& layout) {
  return {ceil_div(layout.batch_rows, kernel.rows_per_tile), ceil_div(layout.out_rows, kTileRows), 1};
}

}  // namespace

Tq1sQaKernel qa_matvec_kernel(std::uint64_t out_rows) {
  // The wide kernel produces 8 outputs per threadgroup and the encoder divides out_rows by 8 for
  // its grid, so other sizes must take the plain kernel. 2560 outputs qualify; 2564 do not.
  if (features::is_set(features::TQ6_QA_MATVEC_TILE_WIDE_ENABLED) && out_rows % kWideGroup == 0)
    return {"tq6_1s_matmul_prerot_qa_tile_wide", 1, 128, 0, false, std::nullopt};
  return {"tq6_1s_matvec_prerot_qa", 1, 32, 0, false, std::nullopt};
}

Tq1sQaKernel qa_matmul_kernel(std::uint64_t batch_rows, std::uint64_t in_dim) {
  using features::is_set;
  // The tests run from strongest to weakest and the first match wins. The force switch, or a width
  // that does not fill whole 32-value blocks, rules out the matrix kernels whatever the other
  // switches say.
  if (is_set(features::TQ6_QA_FORCE_SCALAR_MATMUL) || in_dim % 32 != 0)
    return {"tq6_1s_matmul_prerot_qa", 1, 32, 0, false, std::nullopt};
  if (is_set(features::TQ6_QA_MM_NR1_16_ENABLED) && batch_rows <= 16) {
    // The 16-row tile has its own fp16 accumulator switch; TQ6_QA_MM_FP16_ACC further down applies
    // to the 32-row kernel alone.
    if (is_set(features::TQ6_QA_MM_NR1_16_FP16_ACC))
      return {"tq6_1s_mul_mm_prerot_qa_nr1_16_fp16acc", 16, 128, 8192, true, QaMulMmVariant::Nr1_16Fp16Acc};
    return {"tq6_1s_mul_mm_prerot_qa_nr1_16", 16, 128, 8192, true, QaMulMmVariant::Nr1_16};
  }
  // Asks for at least one full 64-row tile, though later tiles may be partial: 100 rows make two
  // columns. With both tile switches on, 10 rows take the 16-row kernel, 40 rows the 32-row one
  // and 64 rows this one.
  if (is_set(features::TQ6_QA_MM_NR1_64_ENABLED) && batch_rows >= 64)
    return {"tq6_1s_mul_mm_prerot_qa_nr1_64", 64, 256, 16384, true, QaMulMmVariant::Nr1_64};
  if (is_set(features::TQ6_QA_MM_FP16_ACC))
    return {"tq6_1s_mul_mm_prerot_qa_fp16acc", 32, 128, 8192, true, QaMulMmVariant::Fp16Acc};
  return {"tq6_1s_mul_mm_prerot_qa", 32, 128, 8192, true, QaMulMmVariant::Default};
}

// Unlike qa_matmul_kernel there is no scalar choice and no 64-row tile, so the caller has to
// reject widths that are not a multiple of 32. Threadgroup memory is 16384 bytes, twice that of
// the one-weight kernels with the same tile sizes.
Tq1sQaKernel qa_mul_mm2_kernel(std::uint64_t batch_rows) {
  if (features::is_set(features::TQ6_QA_MM_NR1_16_ENABLED) && batch_rows <= 16)
    return {"tq6_1s_mul_mm2_prerot_qa_nr1_16", 16, 256, 16384, true, QaMulMmVariant::Nr1_16};
  return {"tq6_1s_mul_mm2_prerot_qa", 32, 256, 16384, true, QaMulMmVariant::Default};
}

Result<void> encode_project_hidden_prerot_qa_matvec_dispatch(Tq1sCommandBufferRecording& recording,
                                                             const Tq1sQaWeight& weight,
                                                             const Tq1sQuantizedActivationBuffers& activations,
                                                             const Tq1sProjectionLayout& layout,
                                                             const MetalBufferHandle& output) {
  if (layout.batch_rows != 1)
    return fail(fmt::format("qa_matvec_prerot: batch_rows must be 1, got {}", layout.batch_rows));
  const Tq1sQaKernel kernel = qa_matvec_kernel(layout.out_rows);
  // The thread count is what identifies the wide kernel here: qa_matvec_kernel lists 128 for it
  // and 32 for the other. Changing either number there means changing this test, or the grid below
  // will be sized for the wrong kernel.
  const bool tile_wide = kernel.threads == 128;
  const std::string stage = tile_wide ? "qa tile_wide" : "qa matvec_prerot";
  if (!layout_and_outputs_fit(layout, {&output}))
    ZOV_TRY(check_layout_and_outputs(layout, stage + " projection layout", {{&output, stage + " out"}}));
  // qa_matvec_kernel picks the wide kernel just for multiples of 8. This check holds that rule
  // next to the division below, which would otherwise drop the remaining outputs.
  if (tile_wide && layout.out_rows % kWideGroup != 0)
    return fail(fmt::format("qa tile_wide: out_rows {} not multiple of {}", layout.out_rows, kWideGroup));
  ZOV_TRY(check_qa_weight(weight, layout, tile_wide ? "qa tile_wide weight" : "qa matvec_prerot weight"));
  ZOV_TRY(check_qa_activations(activations, layout, stage));
  const Tq1sQuantMmParams p = ZOV_TRY(qa_quant_mm_params(layout, 1, stage));
  MetalBufferHandle params = ZOV_TRY(recording.transient_params(Tq1sScratchSlot::quant_mm_params, p));
  // Requested for its side effect: dispatch_qa looks the kernel up by name and expects it cached.
  // A pipeline failure returns here, before the dispatch is encoded.
  ZOV_TRY(recording.runtime().pipeline(kernel.name));
  // Roles are given by position alone, so this order has to match the kernel's buffer arguments.
  const MetalBufferBinding bindings[] = {{weight.scales},      {weight.codes}, {activations.scales},
                                         {activations.codes}, {params},       {output}};
  // One threadgroup per output for the plain kernel, one per 8 outputs for the wide one: 2560
  // outputs make 2560 groups of 32 threads or 320 groups of 128.
  return dispatch_qa(recording, kernel, bindings,
                     {1, tile_wide ? layout.out_rows / kWideGroup : layout.out_rows, 1});
}

Result<void> encode_project_hidden_prerot_qa_matvec_group_dispatch(Tq1sCommandBufferRecording& recording,
                                                                   std::span<const Tq1sQaMatvecPart> parts,
                                                                   const Tq1sQuantizedActivationBuffers& activations,
                                                                   const MetalBufferHandle* addend) {
  const std::string stage = "qa matvec_group";
  // Three is the limit because the binding table below reserves three weight pairs and three
  // outputs. The empty case must be refused first, since parts[0] is read right after.
  if (parts.empty() || parts.size() > 3)
    return fail(fmt::format("{}: {} weights, expected 1 to 3", stage, parts.size()));
  // Value-initialised so that the entries of absent parts and add_to_first stay zero unless set
  // below.
  metal::Tq1sQuantMatvecGroupParams p{};
  p.weights = static_cast<std::uint32_t>(parts.size());
  p.blocks_per_row = ZOV_TRY(checked_u32(parts[0].layout.blocks_per_row, stage, "blocks_per_row"));
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const Tq1sProjectionLayout& layout = parts[k].layout;
    const std::string part = fmt::format("{} part {}", stage, k);
    if (layout.batch_rows != 1) return fail(fmt::format("{}: batch_rows must be 1, got {}", part, layout.batch_rows));
    // The record holds a single blocks_per_row and one activation pair is bound, so parts may
    // differ in row count and window but not in input width.
    if (layout.in_dim != parts[0].layout.in_dim || layout.blocks_per_row != parts[0].layout.blocks_per_row)
      return fail(fmt::format("{}: input width {} differs from part 0's {}", part, layout.in_dim,
                              parts[0].layout.in_dim));
    if (!layout_and_outputs_fit(layout, {&parts[k].output}))
      ZOV_TRY(check_layout_and_outputs(layout, part + " projection layout", {{&parts[k].output, part + " out"}}));
    ZOV_TRY(check_qa_weight(parts[k].weight, layout, part + " weight"));
    // Reuses the one-weight narrowing for its range checks, including the end row; just the row
    // count and start row are kept.
    const Tq1sQuantMmParams single = ZOV_TRY(qa_quant_mm_params(layout, 1, part));
    p.rows[k] = single.n_r0;
    p.start_row[k] = single.start_row;
    // Cannot wrap: at most three values are added, and each has passed the 32-bit check.
    total += layout.out_rows;
  }
  ZOV_TRY(checked_u32(total, stage, "grid rows"));
  // Part 0's layout can stand for the rest, because the loop has required one batch row and an
  // equal blocks_per_row of each part.
  ZOV_TRY(check_qa_activations(activations, parts[0].layout, stage));
  if (addend) {
    // The addend is sized by part 0 alone, as the other parts' outputs do not receive it.
    ZOV_TRY(ensure_f32_buffer_len(*addend, parts[0].layout.out_rows, stage + " addend"));
    p.add_to_first = 1;
  }
  MetalBufferHandle params = ZOV_TRY(recording.transient_params(Tq1sScratchSlot::quant_mm_params, p));
  constexpr std::string_view kName = "tq6_1s_matvec_group_prerot_qa";
  ZOV_TRY(recording.runtime().pipeline(kName));
  // Slots are fixed whatever the number of parts: 0 to 5 weight scale and code pairs, 6 and 7
  // activations, 8 parameters, 9 to 11 outputs, 12 the addend. With two parts and no addend, slots
  // 4, 5, 11 and 12 are not assigned.
  MetalBufferBinding bindings[13];
  for (std::size_t k = 0; k < parts.size(); ++k) {
    bindings[2 * k] = {parts[k].weight.scales};
    bindings[2 * k + 1] = {parts[k].weight.codes};
    bindings[9 + k] = {parts[k].output};
  }
  bindings[6] = {activations.scales};
  bindings[7] = {activations.codes};
  bindings[8] = {params};
  // Goes together with add_to_first in the parameter record; the flag and this slot must be set
  // under the same condition.
  if (addend) bindings[12] = {*addend};
  // One threadgroup of 32 threads per output row across the parts laid end to end: parts of 2560,
  // 640 and 640 rows give 3840 groups.
  return dispatch_qa(recording, {kName, 1, 32, 0, false, std::nullopt}, bindings, {1, total, 1});
}

Result<void> encode_project_hidden_prerot_qa_matmul_dispatch(Tq1sCommandBufferRecording& recording,
                                                             const Tq1sQaWeight& weight,
                                                             const Tq1sQuantizedActivationBuffers& activations,
                                                             const Tq1sProjectionLayout& layout,
                                                             const MetalBufferHandle& output) {
  const Tq1sQaKernel kernel = qa_matmul_kernel(layout.batch_rows, layout.in_dim);
  const std::string stage = kernel.matrix ? "qa mul_mm_prerot" : "qa matmul_prerot";
  ZOV_TRY(check_layout_and_outputs(layout, stage + " projection layout", {{&output, stage + " out"}}));
  ZOV_TRY(check_qa_weight(weight, layout, stage + " weight"));
  ZOV_TRY(check_qa_activations(activations, layout, stage));
  // n_r1 carries the true row count, while the matrix grid rounds up to whole tiles: 40 rows in
  // 32-row tiles launch two columns but still pass 40.
  const Tq1sQuantMmParams p = ZOV_TRY(qa_quant_mm_params(layout, layout.batch_rows, stage));
  MetalBufferHandle params = ZOV_TRY(recording.transient_params(Tq1sScratchSlot::quant_mm_params, p));
  runtime::Tq1sDirectMetalRuntime& rt = recording.runtime();
  ZOV_TRY(rt.pipeline(kernel.name));
  const MetalBufferBinding bindings[] = {{weight.scales},      {weight.codes}, {activations.scales},
                                         {activations.codes}, {params},       {output}};
  // The scalar kernel gets one threadgroup per output element, so 4 rows of 640 outputs make 2560
  // groups. Both factors fit 32 bits by now, so the product fits 64. This path returns without a
  // dispatch trace.
  if (!kernel.matrix)
    return dispatch_qa(recording, kernel, bindings, {1, layout.batch_rows * layout.out_rows, 1});
  // The trace brackets the dispatch: it begins before the output is written, and its state is
  // moved into the queue call afterwards. The three calls must keep this order on the same
  // encoder.
  auto begin = ZOV_TRY(dispatch_trace::maybe_begin_qa_dispatch_trace(rt, recording.encoder(), activations.scales,
                                                                      activations.codes, layout, output));
  ZOV_TRY(dispatch_qa(recording, kernel, bindings, matrix_grid(kernel, layout)));
  return dispatch_trace::maybe_queue_qa_dispatch_trace(rt, recording.encoder(), std::move(begin), "qa_mul_mm",
                                                       kernel.name, kernel.variant, weight.scales, weight.codes,
                                                       activations.scales, activations.codes, p, layout, output);
}

Result<void> encode_project_hidden_prerot_qa_mul_mm2_dispatch(Tq1sCommandBufferRecording& recording,
                                                              const Tq1sQaWeight& weight0, const Tq1sQaWeight& weight1,
                                                              const Tq1sQuantizedActivationBuffers& activations,
                                                              const Tq1sProjectionLayout& layout,
                                                              const MetalBufferHandle& output0,
                                                              const MetalBufferHandle& output1) {
  const std::string stage = "qa mul_mm2_prerot";
  ZOV_TRY(check_layout_and_outputs(layout, stage + " projection layout",
                                   {{&output0, stage + " out0"}, {&output1, stage + " out1"}}));
  // Both mm2 kernels are matrix kernels, so a width with a partial block has no kernel to fall
  // back to and is refused.
  if (layout.in_dim % 32 != 0) return fail(fmt::format("qa mul_mm2_prerot: in_dim {} not multiple of 32", layout.in_dim));
  ZOV_TRY(check_qa_weight(weight0, layout, stage + " weight0"));
  ZOV_TRY(check_qa_weight(weight1, layout, stage + " weight1"));
  ZOV_TRY(check_qa_activations(activations, layout, stage));
  // One record serves both weights, since they share the layout and with it the start row. That is
  // why each weight is checked against the same window above.
  const Tq1sQuantMmParams p = ZOV_TRY(qa_quant_mm_params(layout, layout.batch_rows, stage));
  MetalBufferHandle params = ZOV_TRY(recording.transient_params(Tq1sScratchSlot::quant_mm_params, p));
  const Tq1sQaKernel kernel = qa_mul_mm2_kernel(layout.batch_rows);
  runtime::Tq1sDirectMetalRuntime& rt = recording.runtime();
  ZOV_TRY(rt.pipeline(kernel.name));
  // Two trace states are opened for the single dispatch, one per output, and both must exist
  // before it is encoded.
  auto begin0 = ZOV_TRY(dispatch_trace::maybe_begin_qa_dispatch_trace(rt, recording.encoder(), activations.scales,
                                                                       activations.codes, layout, output0));
  auto begin1 = ZOV_TRY(dispatch_trace::maybe_begin_qa_dispatch_trace(rt, recording.encoder(), activations.scales,
                                                                       activations.codes, layout, output1));
  // The second weight pair pushes the later arguments up: activations sit at 4 and 5, parameters
  // at 6 and outputs at 7 and 8, unlike the one-weight kernels.
  const MetalBufferBinding bindings[] = {{weight0.scales},     {weight0.codes}, {weight1.scales},
                                         {weight1.codes},      {activations.scales}, {activations.codes},
                                         {params},             {output0},       {output1}};
  ZOV_TRY(dispatch_qa(recording, kernel, bindings, matrix_grid(kernel, layout)));
  // Each half is queued as a projection of its own, so begin0, weight0 and output0 belong
  // together, as do begin1, weight1 and output1. The label suffixes .out0 and .out1 tell them
  // apart under one kernel name.
  ZOV_TRY(dispatch_trace::maybe_queue_qa_dispatch_trace(rt, recording.encoder(), std::move(begin0), "qa_mul_mm2.out0",
                                                        kernel.name, kernel.variant, weight0.scales, weight0.codes,
                                                        activations.scales, activations.codes, p, layout, output0));
  return dispatch_trace::maybe_queue_qa_dispatch_trace(rt, recording.encoder(), std::move(begin1), "qa_mul_mm2.out1",
                                                       kernel.name, kernel.variant, weight1.scales, weight1.codes,
                                                       activations.scales, activations.codes, p, layout, output1);
}

}  // namespace vorel_metal::model::tq1s_metal
