/*
 * Encodes RMS normalisation, rotary position embedding and residual-add-with-norm stages into a
 * caller's command recording. Each stage checks its shape and buffer lengths, narrows its sizes to
 * u32, stages a parameter record and then encodes one compute dispatch, so a failed check leaves
 * no dispatch behind. The single and paired norms are thin entry points over two shared encoders,
 * and the other stages reuse the same size, table and dispatch helpers. Empty input that passes
 * the checks placed ahead of the empty test succeeds without encoding anything.
 */
#include "vorel-metal/src/model/tq1s_metal/norm_rope.h"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vorel-metal/src/model/metal/tq_params.h"
#include "vorel-metal/src/model/tq1s_metal/dispatch_trace.h"
#include "vorel-metal/src/model/tq1s_metal/scratch.h"
#include "vorel-metal/src/model/tq1s_metal/utility.h"

namespace vorel_metal::model::tq1s_metal {

using metal::Tq1sBf16PrefixRmsNormParams;
using metal::Tq1sRmsNormParams;
using metal::Tq1sRotaryParams;
using runtime::MetalBufferBinding;
using runtime::Tq1sDenseStageLayout;
using scratch::Tq1sScratchSlot;
using vorel_core::fail;

namespace {

// Threads per threadgroup, shared by the dispatches here; the rotary stage also divides by it to
// size its grid.
constexpr std::uint64_t kThreads = 256;
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// First offset whose doubling no longer fits 64 bits; used where an offset in bf16 values becomes
// a byte offset.
constexpr std::uint64_t k2Pow63 = std::uint64_t{1} << 63;

// rows x per_row threadgroups; the kernels read their group position as a 32-bit index.
Result<std::uint64_t> group_count(std::uint64_t rows, std::uint64_t per_row, std::string_view message) {
  std::uint64_t groups;
  // A 64-bit wrap and a product that is merely above the 32-bit range end in the same error, so
  // callers need only one message.
  if (__builtin_mul_overflow(rows, per_row, &groups) || groups > kU32Max) return fail(std::string(message));
  return groups;
}

// The buffers of one normalised side: input and output hold rows x row_width f32 from their byte
// offsets, the weight `weight_len` values ("{label} element count overflow", "{label} input",
// "{label} output", "{label} weight").
Result<void> check_norm_side(std::string_view label, const MetalBufferHandle& input, std::uint64_t input_offset,
                             const MetalBufferHandle& output, std::uint64_t output_offset,
                             const MetalBufferHandle& weight, std::uint64_t rows, std::uint64_t row_width,
                             std::uint64_t weight_len) {
  // The element count is computed once, with its overflow check, and then applied to both input
  // and output, so the two must have the same shape.
  const std::uint64_t elems = ZOV_TRY(Tq1sDenseStageLayout{rows, row_width}.elem_count(label));
  ZOV_TRY(ensure_f32_buffer_slice_len(input, input_offset, elems, fmt::format("{} input", label)));
  ZOV_TRY(ensure_f32_buffer_slice_len(output, output_offset, elems, fmt::format("{} output", label)));
  // The weight has its own length because it covers one head, not one row: with row_width 1024 and
  // head_dim 128, 128 values serve all 8 heads.
  return ensure_f32_buffer_len(weight, weight_len, fmt::format("{} weight", label));
}

// Rotary tables of rows x head_dim values ("{label} table element count overflow",
// "{label} cos table", "{label} sin table").
Result<void> check_tables(std::string_view label, const MetalBufferHandle& cos, const MetalBufferHandle& sin,
                          std::uint64_t rows, std::uint64_t head_dim) {
  // Only the row count and head_dim are set, as the tables hold one head's width per row whatever
  // the number of heads.
  const std::uint64_t elems =
      ZOV_TRY((Tq1sRotaryStageLayout{.token_count = rows, .head_dim = head_dim}.table_elems(label)));
  ZOV_TRY(ensure_f32_buffer_len(cos, elems, fmt::format("{} cos table", label)));
  return ensure_f32_buffer_len(sin, elems, fmt::format("{} sin table", label));
}

// The record carries no row count. The number of rows reaches the kernel only through the size of
// the dispatch grid, so the group count must be computed from the same rows that were checked.
Result<Tq1sRmsNormParams> norm_params(std::string_view stage, std::uint64_t row_width, std::uint64_t head_dim,
                                      float eps) {
  return Tq1sRmsNormParams{ZOV_TRY(checked_u32(row_width, stage, "row_width")),
                           ZOV_TRY(checked_u32(head_dim, stage, "head_dim")), eps};
}

// (1, groups, 1) threadgroups of 256 threads.
Result<void> dispatch_groups(Tq1sCommandBufferRecording& recording, std::string_view kernel,
                             std::span<const MetalBufferBinding> bindings, std::uint64_t groups) {
  // The groups run along y here, while the rotary stage lays its groups along x. The grid axis has
  // to stay in step with how each kernel reads its position.
  return recording.runtime().encode_dispatch_with_offsets(recording.encoder(), kernel, bindings, {1, groups, 1},
                                                          {kThreads, 1, 1});
}

// Must be called after the dispatch that writes `output`, on the same encoder. It takes no byte
// offset, so it suits only outputs that begin at the start of their buffer.
Result<void> offer_output_trace(Tq1sCommandBufferRecording& recording, std::string_view kernel,
                                const MetalBufferHandle& output, std::uint64_t rows, std::uint64_t row_width) {
  return dispatch_trace::maybe_emit_f32_output_trace(recording.runtime(), recording.encoder(), kernel, "output",
                                                     output, rows, row_width);
}

// Shared body of the whole-buffer and slice forms. The offsets are in bytes and apply to input and
// output only; `trace` must be false when the output offset is not 0, since the trace call cannot
// express it.
Result<void> encode_rms_norm(Tq1sCommandBufferRecording& recording, const MetalBufferHandle& input,
                             std::uint64_t input_offset, const MetalBufferHandle& output, std::uint64_t output_offset,
                             const MetalBufferHandle& weight, std::uint64_t rows, float eps, std::uint64_t row_width,
                             std::uint64_t head_dim, bool trace) {
  constexpr std::string_view kKernel = "tq1s_rms_norm_heads_to";
  // The zero test has to come first, as a remainder by zero is undefined. The shape is judged
  // before the empty test, so a bad head_dim fails even when there are no rows.
  if (head_dim == 0 || row_width % head_dim != 0)
    return fail(fmt::format("invalid RMSNorm shape: row_width={} head_dim={}", row_width, head_dim));
  // A row_width of 0 passes the remainder test above, so it is caught here and nothing is encoded.
  if (rows == 0 || row_width == 0) return {};
  ZOV_TRY(check_norm_side("RMSNorm", input, input_offset, output, output_offset, weight, rows, row_width, head_dim));
  const Tq1sRmsNormParams p = ZOV_TRY(norm_params("RMSNorm", row_width, head_dim, eps));
  // One group per head of each row: 10 rows of width 1024 with head_dim 128 give 10 x 8 = 80
  // groups.
  const std::uint64_t groups = ZOV_TRY(group_count(rows, row_width / head_dim, "RMSNorm grid overflow"));
  MetalBufferHandle params = ZOV_TRY(recording.transient_params(Tq1sScratchSlot::rms_norm_params, p));
  const MetalBufferBinding bindings[] = {{input, input_offset}, {weight}, {params}, {output, output_offset}};
  ZOV_TRY(dispatch_groups(recording, kKernel, bindings, groups));
  // The slice form ends here.
  if (!trace) return {};
  return offer_output_trace(recording, kKernel, output, rows, row_width);
}

// The two q/k pair stages; `tables` carries cos and sin for the rotary form.
struct RopeTables {
  // These are references, so the caller's handles must outlive the struct; it is built only for
  // the length of one call.
  const MetalBufferHandle& cos;
  const MetalBufferHandle& sin;
};

// Handles the q and k sides in a single dispatch, whose groups are the q heads plus the k heads of
// every row. Having `tables` selects the rotary kernel, the stricter head_dim rule and the wording
// of the errors.
Result<void> encode_qk_pair(Tq1sCommandBufferRecording& recording, const MetalBufferHandle& q_input,
                            const MetalBufferHandle& q_output, const MetalBufferHandle& q_weight, std::uint64_t q_rows,
                            std::uint64_t q_row_width, float q_eps, float k_eps, const MetalBufferHandle& k_input,
                            const MetalBufferHandle& k_output, const MetalBufferHandle& k_weight,
                            std::uint64_t k_rows, std::uint64_t k_row_width, std::uint64_t head_dim,
                            const std::optional<RopeTables>& tables) {
  const bool rope = tables.has_value();
  const std::string_view stage = rope ? "q/k norm+rope" : "q/k norm";
  // Only the q label changes with the rotary form; the k side is reported as k_norm in both.
  const std::string_view q_label = rope ? "q_norm+rope" : "q_norm";
  // Both sides share one grid and one row count, so they must agree on rows. Their widths may
  // differ, which allows fewer k heads than q heads.
  if (q_rows != k_rows)
    return fail(fmt::format("{} batch mismatch: q_batch_rows={} k_batch_rows={}", stage, q_rows, k_rows));
  // Rotary embedding turns values in pairs, so an odd head_dim is refused when tables are given
  // but accepted for the plain norm.
  if (head_dim == 0 || (rope && head_dim % 2 != 0) || q_row_width % head_dim != 0 || k_row_width % head_dim != 0)
    return fail(fmt::format("invalid q/k RMSNorm{} shape: q_row_width={} k_row_width={} head_dim={}",
                            rope ? "+RoPE" : "", q_row_width, k_row_width, head_dim));
  const std::uint64_t rows = q_rows;
  // The stage is skipped only if both widths are 0. With q_row_width 0, k_row_width 256 and
  // head_dim 128, the dispatch still runs with 0 + 2 groups per row.
  if (rows == 0 || (q_row_width == 0 && k_row_width == 0)) return {};
  ZOV_TRY(check_norm_side(q_label, q_input, 0, q_output, 0, q_weight, rows, q_row_width, head_dim));
  ZOV_TRY(check_norm_side("k_norm", k_input, 0, k_output, 0, k_weight, rows, k_row_width, head_dim));
  // The tables need rows x head_dim values, not rows x q_row_width, because the heads of a row
  // share one position.
  if (rope) ZOV_TRY(check_tables(q_label, tables->cos, tables->sin, rows, head_dim));
  // Each side gets its own record, since width and epsilon can differ between q and k while
  // head_dim is common.
  const Tq1sRmsNormParams qp = ZOV_TRY(norm_params(q_label, q_row_width, head_dim, q_eps));
  const Tq1sRmsNormParams kp = ZOV_TRY(norm_params("k_norm", k_row_width, head_dim, k_eps));
  // For 10 rows with q_row_width 1024, k_row_width 256 and head_dim 128, a row has 8 + 2 = 10
  // heads, giving 100 groups.
  const std::uint64_t groups = ZOV_TRY(group_count(rows, q_row_width / head_dim + k_row_width / head_dim,
                                                   fmt::format("{} grid overflow", stage)));
  MetalBufferHandle q_params = ZOV_TRY(recording.transient_params(Tq1sScratchSlot::rms_norm_params, qp));
  MetalBufferHandle k_params = ZOV_TRY(recording.transient_params(Tq1sScratchSlot::rms_norm_params, kp));
  if (!rope) {
    const MetalBufferBinding bindings[] = {{q_input}, {q_weight}, {q_params}, {q_output},
                                           {k_input}, {k_weight}, {k_params}, {k_output}};
    return dispatch_groups(recording, "tq1s_rms_norm_qk_pair_to", bindings, groups);
  }
  // The first eight bindings match the plain form in content and order; the tables are appended,
  // so a change to one list usually has to be made in the other.
  const MetalBufferBinding bindings[] = {{q_input},  {q_weight}, {q_params}, {q_output},    {k_input},
                                         {k_weight}, {k_params}, {k_output}, {tables->cos}, {tables->sin}};
  return dispatch_groups(recording, "tq1s_rms_norm_qk_pair_q_rope_to", bindings, groups);
}

// The residual add with norm, f32 or with a bf16 skip prefix; one threadgroup per row.
Result<void> dispatch_residual_norm(Tq1sCommandBufferRecording& recording, std::string_view label,
                                    std::string_view kernel, std::span<const MetalBufferBinding> bindings,
                                    std::uint64_t rows) {
  // With one group per row there is nothing to multiply, so narrowing the row count is enough to
  // keep the group index within 32 bits.
  return dispatch_groups(recording, kernel, bindings, ZOV_TRY(checked_u32(rows, label, "rows")));
}

}  // namespace

Result<void> encode_rms_norm_stage_to_buffer_with_buffer_weight(Tq1sCommandBufferRecording& recording,
                                                                const MetalBufferHandle& input,
                                                                const MetalBufferHandle& output,
                                                                const MetalBufferHandle& weight, std::uint64_t rows,
                                                                float eps, std::uint64_t row_width,
                                                                std::uint64_t head_dim) {
  // Both offsets are 0, which is what lets this form offer its output to the trace.
  return encode_rms_norm(recording, input, 0, output, 0, weight, rows, eps, row_width, head_dim, true);
}

Result<void> encode_rms_norm_stage_to_buffer_with_buffer_weight_slice(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& input, std::uint64_t input_offset,
    const MetalBufferHandle& output, std::uint64_t output_offset, const MetalBufferHandle& weight, std::uint64_t rows,
    float eps, std::uint64_t row_width, std::uint64_t head_dim) {
  // Tracing is off because the output may begin partway into its buffer.
  return encode_rms_norm(recording, input, input_offset, output, output_offset, weight, rows, eps, row_width,
                         head_dim, false);
}

Result<void> encode_qk_norm_pair_stage_to_buffers_with_buffer_weights(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& q_input, const MetalBufferHandle& q_output,
    const MetalBufferHandle& q_weight, std::uint64_t q_rows, std::uint64_t q_row_width, float q_eps, float k_eps,
    const MetalBufferHandle& k_input, const MetalBufferHandle& k_output, const MetalBufferHandle& k_weight,
    std::uint64_t k_rows, std::uint64_t k_row_width, std::uint64_t head_dim) {
  // Passing no tables selects the norm-only kernel, which also accepts an odd head_dim.
  return encode_qk_pair(recording, q_input, q_output, q_weight, q_rows, q_row_width, q_eps, k_eps, k_input, k_output,
                        k_weight, k_rows, k_row_width, head_dim, std::nullopt);
}

Result<void> encode_qk_norm_pair_q_rope_stage_to_buffers_with_buffer_weights(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& q_input, const MetalBufferHandle& q_output,
    const MetalBufferHandle& q_weight, std::uint64_t q_rows, std::uint64_t q_row_width, float q_eps, float k_eps,
    const MetalBufferHandle& k_input, const MetalBufferHandle& k_output, const MetalBufferHandle& k_weight,
    std::uint64_t k_rows, std::uint64_t k_row_width, std::uint64_t head_dim, const MetalBufferHandle& cos,
    const MetalBufferHandle& sin) {
  // The temporary tables struct refers to this function's own parameters, which stay alive until
  // the call returns.
  return encode_qk_pair(recording, q_input, q_output, q_weight, q_rows, q_row_width, q_eps, k_eps, k_input, k_output,
                        k_weight, k_rows, k_row_width, head_dim, RopeTables{cos, sin});
}

// Normalises and rotates q with no k side. Note the argument order: q_eps comes before q_row_width
// here, but after it in the pair stages. Float and integer arguments convert implicitly, so a
// swapped call could still compile.
Result<void> encode_q_only_norm_q_rope_stage_to_buffer_with_buffer_weight(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& q_input, const MetalBufferHandle& q_output,
    const MetalBufferHandle& q_weight, std::uint64_t q_rows, float q_eps, std::uint64_t q_row_width,
    std::uint64_t head_dim, const MetalBufferHandle& cos, const MetalBufferHandle& sin) {
  constexpr std::string_view kLabel = "q-only norm+rope";
  // Tables are mandatory in this stage, so head_dim must be even in every case.
  if (head_dim == 0 || head_dim % 2 != 0 || q_row_width % head_dim != 0)
    return fail(
        fmt::format("invalid q-only RMSNorm+RoPE shape: q_row_width={} head_dim={}", q_row_width, head_dim));
  if (q_rows == 0 || q_row_width == 0) return {};
  ZOV_TRY(check_norm_side(kLabel, q_input, 0, q_output, 0, q_weight, q_rows, q_row_width, head_dim));
  ZOV_TRY(check_tables(kLabel, cos, sin, q_rows, head_dim));
  const Tq1sRmsNormParams p = ZOV_TRY(norm_params(kLabel, q_row_width, head_dim, q_eps));
  // Only q heads count here: 10 rows of width 1024 with head_dim 128 give 80 groups.
  const std::uint64_t groups = ZOV_TRY(group_count(q_rows, q_row_width / head_dim, "q-only norm+rope grid overflow"));
  MetalBufferHandle params = ZOV_TRY(recording.transient_params(Tq1sScratchSlot::rms_norm_params, p));
  const MetalBufferBinding bindings[] = {{q_input}, {q_weight}, {params}, {q_output}, {cos}, {sin}};
  return dispatch_groups(recording, "tq1s_rms_norm_q_only_q_rope_to", bindings, groups);
}

Result<void> encode_apply_rotary_pos_emb_stage_to_buffer_with_buffer_tables(Tq1sCommandBufferRecording& recording,
                                                                           const MetalBufferHandle& input,
                                                                           const MetalBufferHandle& output,
                                                                           const Tq1sRotaryStageLayout& layout,
                                                                           const MetalBufferHandle& cos,
                                                                           const MetalBufferHandle& sin) {
  constexpr std::string_view kLabel = "rotary";
  // Unlike the norm stages, the empty test comes before the shape checks, so a token_count of 0
  // succeeds whatever the other fields hold.
  if (layout.token_count == 0) return {};
  if (layout.head_dim == 0 || layout.head_dim % 2 != 0)
    return fail(fmt::format("{} head_dim {} must be a non-zero even value", kLabel, layout.head_dim));
  // Zero is rejected explicitly, because 0 is a multiple of any head_dim and would pass the
  // remainder test.
  if (layout.total_hidden_size == 0 || layout.total_hidden_size % layout.head_dim != 0)
    return fail(fmt::format("{} hidden size {} must be a non-zero multiple of head_dim {}", kLabel,
                            layout.total_hidden_size, layout.head_dim));
  // Rows offset .. offset + token_count - 1 of `buffer`.
  auto check_rows = [&](const MetalBufferHandle& buffer, std::uint64_t offset, std::string_view side) -> Result<void> {
    std::uint64_t end_row, elems;
    // The buffer has to reach the end of the last row used, counted from its start: offset 5 with
    // 3 tokens and hidden size 1024 needs 8 x 1024 = 8192 values.
    if (__builtin_add_overflow(offset, layout.token_count, &end_row) ||
        __builtin_mul_overflow(end_row, layout.total_hidden_size, &elems))
      return fail(fmt::format("{} {} element count overflow", kLabel, side));
    return ensure_f32_buffer_len(buffer, elems, fmt::format("{} {}", kLabel, side));
  };
  // Input and output have separate row offsets, so each buffer is checked against its own.
  ZOV_TRY(check_rows(input, layout.input_token_offset, "input"));
  ZOV_TRY(check_rows(output, layout.output_token_offset, "output"));
  const std::uint64_t table = ZOV_TRY(layout.table_elems(kLabel));
  ZOV_TRY(ensure_f32_buffer_len(cos, table, "rotary cos table"));
  ZOV_TRY(ensure_f32_buffer_len(sin, table, "rotary sin table"));
  // The offsets travel as row numbers in the parameter record, and the buffers are bound from
  // their start; adding a byte offset to the bindings as well would shift the rows twice.
  const Tq1sRotaryParams p{ZOV_TRY(checked_u32(layout.input_token_offset, kLabel, "input_token_offset")),
                           ZOV_TRY(checked_u32(layout.output_token_offset, kLabel, "output_token_offset")),
                           ZOV_TRY(checked_u32(layout.token_count, kLabel, "token_count")),
                           ZOV_TRY(checked_u32(layout.total_hidden_size, kLabel, "total_hidden_size")),
                           ZOV_TRY(checked_u32(layout.head_dim, kLabel, "head_dim"))};
  // The element count fits 64 bits (the input check); on the GPU the element index is the 32-bit
  // thread position in the grid, so the rounded-up thread count must fit 32 bits.
  const std::uint64_t groups = (layout.token_count * layout.total_hidden_size + kThreads - 1) / kThreads;
  // Rounding up can leave grid positions beyond the data: 3 tokens of hidden size 100 are 300
  // values, which take 2 groups and so 512 threads. Comparing against the limit divided by 256
  // avoids multiplying first.
  if (groups > kU32Max / kThreads) return fail("rotary grid overflow");
  MetalBufferHandle params = ZOV_TRY(recording.transient_params(Tq1sScratchSlot::rotary_params, p));
  const MetalBufferBinding bindings[] = {{input}, {output}, {params}, {cos}, {sin}};
  return recording.runtime().encode_dispatch_with_offsets(recording.encoder(), "tq1s_apply_rotary_pos_emb", bindings,
                                                          {groups, 1, 1}, {kThreads, 1, 1});
}

// Adds `skip` to `residual` and normalises the sum in one dispatch. The inputs and the output must
// each hold rows x row_width f32 values from the start of their buffers.
Result<void> encode_add_residual_post_attention_norm_stage_to_buffer_with_buffer_weight(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& residual, const MetalBufferHandle& skip,
    const MetalBufferHandle& output, const MetalBufferHandle& weight, std::uint64_t rows, std::uint64_t row_width,
    float eps) {
  constexpr std::string_view kLabel = "add residual post-attention norm";
  constexpr std::string_view kKernel = "tq1s_add_residual_rms_norm_heads_to";
  if (rows == 0 || row_width == 0) return {};
  const std::uint64_t elems = ZOV_TRY(Tq1sDenseStageLayout{rows, row_width}.elem_count(kLabel));
  ZOV_TRY(ensure_f32_buffer_len(residual, elems, fmt::format("{} residual", kLabel)));
  ZOV_TRY(ensure_f32_buffer_len(skip, elems, fmt::format("{} skip", kLabel)));
  ZOV_TRY(ensure_f32_buffer_len(output, elems, fmt::format("{} output", kLabel)));
  ZOV_TRY(ensure_f32_buffer_len(weight, row_width, fmt::format("{} weight", kLabel)));
  // Passing row_width as head_dim treats the whole row as one head. That is why the weight above
  // needs row_width values and why one group per row is enough.
  const Tq1sRmsNormParams p = ZOV_TRY(norm_params(kLabel, row_width, row_width, eps));
  MetalBufferHandle params = ZOV_TRY(recording.transient_params(Tq1sScratchSlot::rms_norm_params, p));
  const MetalBufferBinding bindings[] = {{residual}, {skip}, {weight}, {params}, {output}};
  ZOV_TRY(dispatch_residual_norm(recording, kLabel, kKernel, bindings, rows));
  // The trace is encoded after the dispatch and labelled with the kernel's name.
  return offer_output_trace(recording, kKernel, output, rows, row_width);
}

// Variant of the residual add whose skip values come from a bf16 buffer for the first bf16_rows
// rows and from `f32_skip` for the rest. Here eps comes before rows and row_width, whereas the
// plain f32 form takes it last.
Result<void> encode_add_residual_post_attention_norm_bf16_prefix_f32_suffix_to_buffer_with_buffer_weight(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& residual, const MetalBufferHandle& bf16_skip,
    std::uint64_t bf16_offset, std::uint64_t bf16_rows, const MetalBufferHandle& f32_skip,
    const MetalBufferHandle& output, const MetalBufferHandle& weight, float eps, std::uint64_t rows,
    std::uint64_t row_width) {
  constexpr std::string_view kLabel = "BF16 add residual post-attention norm";
  // This runs before the empty test, so a prefix longer than the batch fails even when rows is 0.
  if (rows < bf16_rows)
    return fail(fmt::format("BF16 residual prefix rows {} exceed batch rows {}", bf16_rows, rows));
  if (rows == 0 || row_width == 0) return {};
  const std::uint64_t elems = ZOV_TRY(Tq1sDenseStageLayout{rows, row_width}.elem_count(kLabel));
  std::uint64_t prefix_elems;
  if (__builtin_mul_overflow(bf16_rows, row_width, &prefix_elems)) return fail("BF16 residual prefix element overflow");
  ZOV_TRY(ensure_f32_buffer_len(residual, elems, fmt::format("{} residual", kLabel)));
  // Checked before the prefix range so that this message, not the range check's, reports it.
  if (bf16_offset >= k2Pow63) return fail("BF16 residual byte offset overflow");
  // The offset counts bf16 values, not bytes. With 4 prefix rows of width 1024, the slice must
  // hold 4096 values from that offset.
  ZOV_TRY(ensure_bf16_buffer_slice_len(bf16_skip, bf16_offset, prefix_elems, fmt::format("{} skip prefix", kLabel)));
  // The f32 skip buffer is sized for the full batch, not just the suffix: with 10 rows of which 4
  // are bf16, it must still hold 10 rows.
  ZOV_TRY(ensure_f32_buffer_len(f32_skip, elems, fmt::format("{} skip suffix", kLabel)));
  ZOV_TRY(ensure_f32_buffer_len(output, elems, fmt::format("{} output", kLabel)));
  ZOV_TRY(ensure_f32_buffer_len(weight, row_width, fmt::format("{} weight", kLabel)));
  const Tq1sRmsNormParams n = ZOV_TRY(norm_params(kLabel, row_width, row_width, eps));
  // The field out_rows is the first one norm_params fills, and it holds row_width rather than a
  // row count. The prefix length is the only row count in this record.
  const Tq1sBf16PrefixRmsNormParams p{n.out_rows, n.head_dim, eps,
                                      ZOV_TRY(checked_u32(bf16_rows, kLabel, "bf16_rows"))};
  MetalBufferHandle params = ZOV_TRY(recording.transient_params(Tq1sScratchSlot::rms_norm_params, p));
  // bf16 values take 2 bytes, so an offset of 4096 values binds at byte 8192. The limit check
  // above keeps this doubling from wrapping.
  const MetalBufferBinding bindings[] = {{residual}, {bf16_skip, 2 * bf16_offset}, {f32_skip}, {weight},
                                         {params},   {output}};
  // The grid spans all rows, prefix and suffix together, so bf16_rows in the record is what tells
  // the kernel where the skip source changes. No trace is offered for this form.
  return dispatch_residual_norm(recording, kLabel, "tq1s_add_residual_rms_norm_bf16_prefix_f32_suffix_to", bindings,
                                rows);
}

}  // namespace vorel_metal::model::tq1s_metal
