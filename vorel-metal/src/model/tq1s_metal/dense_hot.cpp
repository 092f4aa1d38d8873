/*
 * Builds dense tiled copies of TQ4 weights with GPU prepack dispatches and encodes matrix products
 * of f32 activations against them. A request looks for a copy in the weight's slot, then in a
 * thread-local list of copies this thread has encoded but not yet published; on a miss it
 * allocates buffers, encodes the prepack and registers a completed handler that fills the slot.
 * The prepack has to come before the projection that reads its output, which is why the combined
 * entry points materialise first. Both sides size their buffers with the same cell arithmetic.
 */
#include "vorel-metal/src/model/tq1s_metal/dense_hot.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <vector>

#include "vorel-metal/src/checked.h"
#include "vorel-metal/src/model/tq1s_metal/dispatch.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/model/tq1s_metal/scratch.h"
#include "vorel-metal/src/model/tq1s_metal/utility.h"

namespace vorel_metal::model::tq1s_metal {

using buffers::DenseHalfCopy;
using buffers::DenseInt8Copy;
using buffers::OnceSlot;
using dispatch::ProjectionLaunch;
using runtime::MetalBufferBinding;
using vorel_core::fail;
using Format = vorel_core::text::turboquant::TurboQuantWeightFormat;

namespace {

// Rows per cell. A window whose row count is not a multiple of 64 still gets a full last cell, so
// 100 rows take two cells per block column.
constexpr std::uint64_t kTileRows = 64;
// A cell covers 64 rows by the 32 columns of one block: 64 * 32 fp16 values are 4096 bytes, 64 *
// 32 int8 codes are 2048, and one fp16 scale per row of the cell makes 128. The prepack kernels,
// the buffer sizes and the projection kernels have to agree on these numbers.
constexpr std::uint64_t kHalfCellBytes = 4096, kCodeCellBytes = 2048, kScaleCellBytes = 128;

// ---- the slots ----

// A copy this thread built in its current recording, not yet published.
template <class Copy>
struct PendingCopy {
  // Shared ownership keeps the slot's address from being reused while the entry exists;
  // existing_copy matches entries by that pointer.
  std::shared_ptr<OnceSlot<Copy>> slot;
  // The scratch::recording_counter() value at build time; the entry is usable only while the
  // counter still has this value.
  std::uint64_t recording = 0;
  Copy copy;
};
// One list per thread and per Copy type, so it needs no lock and fp16 and int8 copies never mix.
// Completed handlers may run on another thread and therefore leave the list alone; old entries go
// at the next lookup that finds its slot empty.
template <class Copy>
std::vector<PendingCopy<Copy>>& pending_copies() {
  thread_local std::vector<PendingCopy<Copy>> list;
  return list;
}

// The published copy, or the one this thread built in its current recording; an error when it
// holds another window.
template <class Copy>
Result<std::optional<Copy>> existing_copy(const std::shared_ptr<OnceSlot<Copy>>& slot,
                                          const Tq1sProjectionLayout& layout, std::string_view what) {
  // The slot comes first because a published copy can be used by any recording, while a pending
  // one may be read only behind its own prepack.
  std::optional<Copy> copy = slot->get();
  if (!copy) {
    auto& list = pending_copies<Copy>();
    const std::uint64_t now = scratch::recording_counter();
    // Entries of earlier recordings are dropped even if their slot is still empty: their prepack
    // may be running or may have failed, so using them here could read unwritten cells. The price
    // is that this recording builds a copy of its own.
    std::erase_if(list, [&](const PendingCopy<Copy>& p) { return p.recording != now; });
    for (const auto& p : list)
      if (p.slot == slot) copy = p.copy;
  }
  // Published and pending copies are checked alike. A slot holding rows 0+128 refuses a request
  // for rows 64+64, although they lie inside it, because a projection reads a copy from its first
  // cell.
  if (copy && (copy->start_row != layout.start_row || copy->out_rows != layout.out_rows ||
               copy->in_dim != layout.in_dim))
    return fail(fmt::format("{} copy holds rows {}+{} of width {}; rows {}+{} of width {} requested", what,
                            copy->start_row, copy->out_rows, copy->in_dim, layout.start_row, layout.out_rows,
                            layout.in_dim));
  // Empty when neither place has a copy; the caller then has to build one.
  return copy;
}

// Publishes `copy` once the recording's command buffer completed without a fault; until then this
// thread's current recording reuses it.
template <class Copy>
Copy publish_on_completion(Tq1sCommandBufferRecording& recording, const std::shared_ptr<OnceSlot<Copy>>& slot,
                           Copy copy) {
  // Call this only after the prepack was encoded without error; otherwise later requests in this
  // recording would be handed a buffer that nothing fills.
  pending_copies<Copy>().push_back({slot, scratch::recording_counter(), copy});
  // Slot and copy are captured by value, since the handler runs after this call has returned and
  // possibly after the weight is gone.
  recording.add_completed_handler([slot, copy](platform::metal::CommandBuffer& cb) {
    // After a fault the slot is left as it was, so a later recording that finds it empty encodes
    // the prepack again.
    if (cb.status() != platform::metal::CommandBufferStatus::kError) slot->fill(copy);
  });
  return copy;
}

// ---- materialisation ----

// The shape checks of both copies.
Result<void> check_materialization(const Tq1sProjectionLayout& layout, std::string_view what) {
  ZOV_TRY(layout.validate(fmt::format("{} projection layout", what)));
  // Cells are one 32-column block wide, so a width such as 100 would end in a partial block that
  // has no cell format.
  if (layout.in_dim % 32 != 0)
    return fail(fmt::format("{} projection requires in_dim divisible by 32, got {}", what, layout.in_dim));
  // This is a lower bound, not an exact size: check_weight_window multiplies by the layout's
  // actual qbytes.
  if (layout.qbytes < 16)
    return fail(fmt::format("{} materialization requires at least 16 qbytes per block, got {}", what, layout.qbytes));
  return {};
}

// The scales and codes are stored from the weight's row 0, so the buffers must reach the end of
// the window, not merely hold out_rows rows. With start_row 128, out_rows 64, 4 blocks per row and
// 16 qbytes, end is 192, the scales need 192 * 4 * 4 = 3072 bytes and the codes 192 * 4 * 16 =
// 12288.
Result<void> check_weight_window(const Tq1sMetalTensorBuffers& weight, const Tq1sProjectionLayout& layout,
                                 std::string_view what) {
  std::uint64_t end, scale_bytes, qs_bytes;
  if (__builtin_add_overflow(layout.start_row, layout.out_rows, &end))
    return fail(fmt::format("{} materialization row range overflow", what));
  // Each product is checked for overflow before it is compared; a wrapped size would be small and
  // let a short buffer through.
  if (__builtin_mul_overflow(end, layout.blocks_per_row, &scale_bytes) ||
      __builtin_mul_overflow(scale_bytes, std::uint64_t{4}, &scale_bytes))
    return fail(fmt::format("{} scale byte range overflow", what));
  if (weight.scales.length() < scale_bytes)
    return fail(fmt::format("{} scale buffer too small: have {}, need {}", what, weight.scales.length(), scale_bytes));
  if (__builtin_mul_overflow(end, layout.blocks_per_row, &qs_bytes) ||
      __builtin_mul_overflow(qs_bytes, layout.qbytes, &qs_bytes))
    return fail(fmt::format("{} qs byte range overflow", what));
  if (weight.qs.length() < qs_bytes)
    return fail(fmt::format("{} qs buffer too small: have {}, need {}", what, weight.qs.length(), qs_bytes));
  return {};
}

// cells * per_cell bytes; `message` on overflow.
Result<std::uint64_t> cell_bytes(const Tq1sProjectionLayout& layout, std::uint64_t per_cell, std::string_view message) {
  // Rows round up to whole cells, while columns are whole blocks already. 100 rows of 4 blocks
  // give 2 * 4 = 8 cells: 32768 bytes of fp16, or 16384 bytes of codes plus 1024 of scales.
  std::uint64_t bytes;
  if (__builtin_mul_overflow(ceil_div(layout.out_rows, kTileRows), layout.blocks_per_row, &bytes) ||
      __builtin_mul_overflow(bytes, per_cell, &bytes))
    return fail(std::string(message));
  return bytes;
}

// Allocates a buffer of its own rather than using a scratch slot, because the copy outlives the
// recording that fills it. The formatted string carries kind, tensor id and window, so that
// several copies can be told apart.
Result<MetalBufferHandle> copy_buffer(const Tq1sMetalTensorBuffers& weight, const Tq1sProjectionLayout& layout,
                                      std::uint64_t bytes, std::string_view kind, std::string_view label) {
  const auto rt = ZOV_TRY(runtime::runtime());
  return rt->device().new_buffer_with_accounting_site(
      bytes,
      fmt::format("dense-hot:tq4-{}:tensor{}:rows{}+{}:k{}", kind, weight.id, layout.start_row, layout.out_rows,
                  layout.in_dim),
      label);
}

Result<void> encode_prepack(Tq1sCommandBufferRecording& recording, const ProjectionLaunch& launch,
                            std::span<const MetalBufferBinding> bindings) {
  // The pipeline is looked up before the encoder is touched, so a kernel that cannot be found
  // fails with nothing encoded. Threadgroup memory is encoder state and has to be set before the
  // dispatch that uses it.
  runtime::Tq1sDirectMetalRuntime& rt = recording.runtime();
  ZOV_TRY(rt.pipeline(launch.kernel));
  if (launch.threadgroup_memory != 0)
    runtime::set_threadgroup_memory_length_cached(recording.encoder(), launch.threadgroup_memory, 0);
  return rt.encode_dispatch_with_offsets(recording.encoder(), launch.kernel, bindings, launch.grid,
                                         {launch.threads, 1, 1});
}

// ---- projection ----

// Batch rows, width, input and output of a dense projection.
Result<void> check_projection(const Tq1sProjectionLayout& layout, const MetalBufferHandle& input,
                              const MetalBufferHandle& output, std::string_view what) {
  ZOV_TRY(layout.validate(fmt::format("{} mul_mm prerot projection layout", what)));
  // Single-row projections are refused, so a caller with batch_rows == 1 has to take another path.
  if (layout.batch_rows < 2) return fail(fmt::format("{} mul_mm prerot projection requires batch_rows >= 2", what));
  if (layout.in_dim % 32 != 0)
    return fail(fmt::format("{} mul_mm prerot projection requires in_dim divisible by 32, got {}", what,
                            layout.in_dim));
  // Input and output are f32 whatever the copy's cell type. With 8 batch rows, 128 inputs and 100
  // outputs the buffers need at least 1024 and 800 elements.
  ZOV_TRY(ensure_f32_buffer_len(input, ZOV_TRY(layout.hidden_elems()), fmt::format("{} mul_mm projection hidden", what)));
  ZOV_TRY(ensure_f32_buffer_len(output, ZOV_TRY(layout.output_elems()), fmt::format("{} mul_mm projection output", what)));
  return {};
}

// Uses the same cell_bytes as the materialisation, so a copy built for this layout passes. Only
// the length is compared, because the handle carries no window: the caller must pass the copy that
// was made for the same layout.
Result<void> check_copy_len(const MetalBufferHandle& buffer, const Tq1sProjectionLayout& layout,
                            std::uint64_t per_cell, std::string_view overflow, std::string_view what) {
  const std::uint64_t need = ZOV_TRY(cell_bytes(layout, per_cell, overflow));
  if (buffer.length() < need) return fail(fmt::format("{} too small: have {}, need {}", what, buffer.length(), need));
  return {};
}

// One threadgroup takes up to nr1 batch rows against up to 64 output rows; the grid has no axis
// for the input width. With batch_rows 70, out_rows 1000 and nr1 32 the grid is 3 by 16, partial
// edges included. Threads per group follow nr1, 128 for 32 and 256 for 64, so nr1 must be the
// value the named kernel works with.
ProjectionLaunch dense_launch(std::string_view kernel, std::string_view kind, const Tq1sProjectionLayout& layout,
                              std::uint64_t nr1, std::uint64_t threadgroup_memory) {
  return {std::string(kernel), kind,
          {ceil_div(layout.batch_rows, nr1), ceil_div(layout.out_rows, kTileRows), 1},
          nr1 == 64 ? 256u : 128u, threadgroup_memory};
}

}  // namespace

// A hit returns before any allocation or dispatch. On a miss each step can fail, and the copy
// becomes pending only once its prepack is encoded, so a failed attempt leaves neither slot nor
// list holding it and the next request starts afresh.
Result<MetalBufferHandle> materialize_tq4_dense_half_prerot_buffer(Tq1sCommandBufferRecording& recording,
                                                                   const Tq1sMetalTensorBuffers& weight,
                                                                   const Tq1sProjectionLayout& layout) {
  constexpr std::string_view what = "dense-half TQ4";
  ZOV_TRY(check_materialization(layout, what));
  if (auto copy = ZOV_TRY(existing_copy(weight.dense_half, layout, what))) return copy->tiles;
  ZOV_TRY(check_weight_window(weight, layout, what));
  const std::uint64_t bytes = ZOV_TRY(cell_bytes(layout, kHalfCellBytes, "prepacked dense-half TQ4 byte size overflow"));
  // start_row goes into the parameters because the prepack reads the weight's own buffers, which
  // begin at row 0. The projections pass 0 instead, since a copy begins at the window's first row.
  const auto p = ZOV_TRY(dispatch::mul_mm_params(layout, layout.start_row, "dense-half TQ4 materialization"));
  MetalBufferHandle tiles = ZOV_TRY(copy_buffer(weight, layout, bytes, "sa", "dense-hot.tq4.sa_half"));
  MetalBufferHandle params = ZOV_TRY(dispatch::new_mul_mm_params_buffer(recording, p));
  // One threadgroup per cell: 100 rows of 4 blocks dispatch a 4 by 2 grid, matching the 8 cells
  // that cell_bytes allocated.
  const ProjectionLaunch launch{"tq4_1s_prepack_mul_mm_sa_tiles", "", {layout.blocks_per_row,
                                ceil_div(layout.out_rows, kTileRows), 1}, 128, 0};
  // The order has to match the kernel's arguments: both weight buffers, the parameters, then the
  // buffer being filled.
  const MetalBufferBinding bindings[] = {{weight.scales}, {weight.qs}, {params}, {tiles}};
  ZOV_TRY(encode_prepack(recording, launch, bindings));
  return publish_on_completion(recording, weight.dense_half,
                               DenseHalfCopy{tiles, layout.start_row, layout.out_rows, layout.in_dim})
      .tiles;
}

// Follows the same course as the fp16 version, but one dispatch fills two buffers. They travel in
// a single DenseInt8Copy, so codes are never published without the scales that belong to them.
Result<std::pair<MetalBufferHandle, MetalBufferHandle>> materialize_tq4_dense_int8_prerot_buffers(
    Tq1sCommandBufferRecording& recording, const Tq1sMetalTensorBuffers& weight, const Tq1sProjectionLayout& layout) {
  constexpr std::string_view what = "dense-int8 TQ4";
  using Pair = std::pair<MetalBufferHandle, MetalBufferHandle>;
  ZOV_TRY(check_materialization(layout, what));
  if (auto copy = ZOV_TRY(existing_copy(weight.dense_int8, layout, what))) return Pair{copy->codes, copy->row_scales};
  ZOV_TRY(check_weight_window(weight, layout, what));
  // Both sizes are worked out before either buffer is allocated, so an overflow in the second does
  // not cost an allocation for the first.
  const std::uint64_t code_bytes =
      ZOV_TRY(cell_bytes(layout, kCodeCellBytes, "prepacked dense-int8 codes byte size overflow"));
  const std::uint64_t scale_bytes =
      ZOV_TRY(cell_bytes(layout, kScaleCellBytes, "prepacked dense-int8 row scales byte size overflow"));
  const auto p = ZOV_TRY(dispatch::mul_mm_params(layout, layout.start_row, "dense-int8 TQ4 materialization"));
  MetalBufferHandle codes = ZOV_TRY(copy_buffer(weight, layout, code_bytes, "int8-codes", "dense-hot.tq4.int8_codes"));
  MetalBufferHandle scales =
      ZOV_TRY(copy_buffer(weight, layout, scale_bytes, "int8-rscales", "dense-hot.tq4.int8_rscales"));
  MetalBufferHandle params = ZOV_TRY(dispatch::new_mul_mm_params_buffer(recording, p));
  // The grid is again one group per cell, but this kernel also gets 512 bytes of threadgroup
  // memory, which encode_prepack sets ahead of the dispatch.
  const ProjectionLaunch launch{"tq4_1s_prepack_mul_mm_int8_sa_tiles", "", {layout.blocks_per_row,
                                ceil_div(layout.out_rows, kTileRows), 1}, 128, 512};
  const MetalBufferBinding bindings[] = {{weight.scales}, {weight.qs}, {params}, {codes}, {scales}};
  ZOV_TRY(encode_prepack(recording, launch, bindings));
  const DenseInt8Copy copy = publish_on_completion(
      recording, weight.dense_int8, DenseInt8Copy{codes, scales, layout.start_row, layout.out_rows, layout.in_dim});
  return Pair{copy.codes, copy.row_scales};
}

// The copy's prepack must already be published or be encoded earlier in this same recording.
// Feature flags choose among four kernels that differ in threadgroup memory and in batch rows per
// group, yet take the same copy and the same bindings.
Result<void> encode_project_hidden_dense_half_mul_mm_prerot_dispatch_from_buffer_to_buffer(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& copy, const MetalBufferHandle& input,
    const Tq1sProjectionLayout& layout, const MetalBufferHandle& output) {
  ZOV_TRY(check_projection(layout, input, output, "dense-half"));
  ZOV_TRY(check_copy_len(copy, layout, kHalfCellBytes, "prepacked dense-half mul_mm weight byte count overflow",
                         "dense-half mul_mm weight buffer"));
  const auto p = ZOV_TRY(dispatch::mul_mm_params(layout, 0, "dense-half mul_mm prerot projection"));
  namespace f = features;
  ProjectionLaunch launch;
  // The two NR1_64 flags are consulted only when DLOAD is set; on their own they change nothing.
  if (!f::is_set(f::STRICT_METAL_DENSE_HALF_DLOAD)) {
    launch = dense_launch("tq_dense_half_mul_mm_prerot_fp16acc", "dense_half_prepacked_sa_mul_mm_nr64", layout, 32,
                          8192);
  } else {
    const bool hybrid = f::is_set(f::STRICT_METAL_DENSE_HALF_NR1_64_HYBRID);
    // Wider groups lower the group count only above 32 rows: 33 rows need two groups of 128
    // threads per output tile with nr1 32, but one of 256 with nr1 64. Up to 32 rows one group is
    // enough either way. The hybrid kernel wins when both flags are set.
    if (layout.batch_rows > 32 && (f::is_set(f::STRICT_METAL_DENSE_HALF_NR1_64) || hybrid))
      launch = hybrid ? dense_launch("tq_dense_half_mul_mm_prerot_nr1_64_fp16acc_hybrid",
                                     "dense_half_prepacked_sa_mul_mm_nr64nr1_64_hybrid", layout, 64, 8192)
                      : dense_launch("tq_dense_half_mul_mm_prerot_nr1_64_fp16acc_dload",
                                     "dense_half_prepacked_sa_mul_mm_nr64nr1_64_dload", layout, 64, 8192);
    else
      launch = dense_launch("tq_dense_half_mul_mm_prerot_fp16acc_dload", "dense_half_prepacked_sa_mul_mm_nr64_dload",
                            layout, 32, 4096);
  }
  MetalBufferHandle params = ZOV_TRY(dispatch::new_mul_mm_params_buffer(recording, p));
  const MetalBufferBinding bindings[] = {{input}, {copy}, {params}, {output}};
  return dispatch::encode_projection_launch(recording, Format::Tq4_1s, layout, launch, bindings);
}

// Codes and row scales must come from the same materialisation, since a code has its value only
// together with the scale of its row and cell. Their lengths are checked separately, at 2048 and
// 128 bytes per cell.
Result<void> encode_project_hidden_dense_int8_mul_mm_prerot_dispatch_from_buffer_to_buffer(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& codes, const MetalBufferHandle& row_scales,
    const MetalBufferHandle& input, const Tq1sProjectionLayout& layout, const MetalBufferHandle& output) {
  ZOV_TRY(check_projection(layout, input, output, "dense-int8"));
  ZOV_TRY(check_copy_len(codes, layout, kCodeCellBytes, "prepacked dense-int8 mul_mm codes byte count overflow",
                         "dense-int8 mul_mm codes buffer"));
  ZOV_TRY(check_copy_len(row_scales, layout, kScaleCellBytes,
                         "prepacked dense-int8 mul_mm row scales byte count overflow",
                         "dense-int8 mul_mm row scale buffer"));
  const auto p = ZOV_TRY(dispatch::mul_mm_params(layout, 0, "dense-int8 mul_mm prerot projection"));
  // The default is the reverse of the fp16 path: the dload kernel runs unless STAGED is set,
  // whereas there it has to be switched on. Both variants take 32 batch rows per group.
  const ProjectionLaunch launch =
      features::is_set(features::STRICT_METAL_DENSE_INT8_STAGED)
          ? dense_launch("tq_dense_int8_mul_mm_prerot_fp16acc_staged", "dense_int8_prepacked_sa_mul_mm_nr64_staged",
                         layout, 32, 8192)
          : dense_launch("tq_dense_int8_mul_mm_prerot_fp16acc_dload", "dense_int8_prepacked_sa_mul_mm_nr64_dload",
                         layout, 32, 4096);
  MetalBufferHandle params = ZOV_TRY(dispatch::new_mul_mm_params_buffer(recording, p));
  const MetalBufferBinding bindings[] = {{input}, {codes}, {row_scales}, {params}, {output}};
  return dispatch::encode_projection_launch(recording, Format::Tq4_1s, layout, launch, bindings);
}

// One layout serves both calls, so the window of the copy and that of the projection agree. On
// first use the prepack and the projection land in this recording in that order; once a copy is
// available only the projection is encoded.
Result<void> encode_project_hidden_dense_half_prerot_dispatch_from_buffer_to_buffer(
    Tq1sCommandBufferRecording& recording, const Tq1sMetalTensorBuffers& weight, const MetalBufferHandle& input,
    const Tq1sProjectionLayout& layout, const MetalBufferHandle& output) {
  const MetalBufferHandle copy = ZOV_TRY(materialize_tq4_dense_half_prerot_buffer(recording, weight, layout));
  return encode_project_hidden_dense_half_mul_mm_prerot_dispatch_from_buffer_to_buffer(recording, copy, input, layout,
                                                                                       output);
}

// A shape that only the projection refuses, such as batch_rows 1, is reported after the prepack
// has been encoded; the copy is still published if the recording completes without a fault.
Result<void> encode_project_hidden_dense_int8_prerot_dispatch_from_buffer_to_buffer(
    Tq1sCommandBufferRecording& recording, const Tq1sMetalTensorBuffers& weight, const MetalBufferHandle& input,
    const Tq1sProjectionLayout& layout, const MetalBufferHandle& output) {
  const auto [codes, scales] = ZOV_TRY(materialize_tq4_dense_int8_prerot_buffers(recording, weight, layout));
  return encode_project_hidden_dense_int8_mul_mm_prerot_dispatch_from_buffer_to_buffer(recording, codes, scales,
                                                                                       input, layout, output);
}

// Preparing both copies before the first projection means that a failure on weight1 leaves no
// write to output0 encoded. If the second projection fails, the first one stays in the recording.
Result<void> encode_project_hidden_pair_dense_half_prerot_dispatch_from_buffer_to_buffers(
    Tq1sCommandBufferRecording& recording, const Tq1sMetalTensorBuffers& weight0,
    const Tq1sMetalTensorBuffers& weight1, const MetalBufferHandle& input, const Tq1sProjectionLayout& layout,
    const MetalBufferHandle& output0, const MetalBufferHandle& output1) {
  const MetalBufferHandle copy0 = ZOV_TRY(materialize_tq4_dense_half_prerot_buffer(recording, weight0, layout));
  const MetalBufferHandle copy1 = ZOV_TRY(materialize_tq4_dense_half_prerot_buffer(recording, weight1, layout));
  ZOV_TRY(encode_project_hidden_dense_half_mul_mm_prerot_dispatch_from_buffer_to_buffer(recording, copy0, input,
                                                                                        layout, output0));
  return encode_project_hidden_dense_half_mul_mm_prerot_dispatch_from_buffer_to_buffer(recording, copy1, input, layout,
                                                                                       output1);
}

// The single layout applies to both weights, so each slot must be empty or hold that same window.
// Each weight's codes stay paired with its own scales through the two structured bindings.
Result<void> encode_project_hidden_pair_dense_int8_prerot_dispatch_from_buffer_to_buffers(
    Tq1sCommandBufferRecording& recording, const Tq1sMetalTensorBuffers& weight0,
    const Tq1sMetalTensorBuffers& weight1, const MetalBufferHandle& input, const Tq1sProjectionLayout& layout,
    const MetalBufferHandle& output0, const MetalBufferHandle& output1) {
  const auto [codes0, scales0] = ZOV_TRY(materialize_tq4_dense_int8_prerot_buffers(recording, weight0, layout));
  const auto [codes1, scales1] = ZOV_TRY(materialize_tq4_dense_int8_prerot_buffers(recording, weight1, layout));
  ZOV_TRY(encode_project_hidden_dense_int8_mul_mm_prerot_dispatch_from_buffer_to_buffer(recording, codes0, scales0,
                                                                                        input, layout, output0));
  return encode_project_hidden_dense_int8_mul_mm_prerot_dispatch_from_buffer_to_buffer(recording, codes1, scales1,
                                                                                       input, layout, output1);
}

}  // namespace vorel_metal::model::tq1s_metal
