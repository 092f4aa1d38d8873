/*
 * Records the compute dispatches that turn activation rows into blocks of 32 values, each block
 * stored as two fp16 scales and 24 code bytes. Each encoder takes the same path: reject bad
 * shapes, return early on empty work, check buffer sizes, write the params record, look up the
 * pipeline, then dispatch through one shared helper. The two encoders with no normalisation step
 * can also copy their inputs before the dispatch and their outputs after it, and hand those copies
 * to the trace. The params record goes through the same scratch slot in each encoder.
 */
#include "vorel-metal/src/model/tq1s_metal/activation_quant.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "vorel-metal/src/model/metal/tq_params.h"
#include "vorel-metal/src/model/tq1s_metal/dispatch_trace.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"
#include "vorel-metal/src/model/tq1s_metal/scratch.h"
#include "vorel-metal/src/model/tq1s_metal/utility.h"

namespace vorel_metal::model::tq1s_metal {

using metal::Tq1sActivationQuantParams;
using metal::Tq1sFusedBf16PrefixRmsNormQuantParams;
using metal::Tq1sFusedRmsNormQuantParams;
using runtime::MetalBufferBinding;
using scratch::Tq1sScratchSlot;
using vorel_core::fail;

namespace {

// A row of width 4096 has 128 blocks, so it takes 512 bytes of scales and 3072 bytes of codes,
// against 16384 bytes as f32.
constexpr std::uint64_t kScaleBytes = 4;  // two fp16 per block
constexpr std::uint64_t kCodeBytes = 24;  // TQ6 codes per block
// The closing false clears narrow, so the fused norm kernels run on a rows x 1 grid for every
// batch size, a single row included. There is no row threshold here as there is in
// activation_quant_kernel.
constexpr Tq1sActivationQuantKernel kFusedNormKernel{"tq6_fused_rmsnorm_activation_quantize", 256, 1024, false};
constexpr Tq1sActivationQuantKernel kFusedAddNormKernel{"tq6_fused_add_rmsnorm_activation_quantize", 256, 1024,
                                                        false};
constexpr Tq1sActivationQuantKernel kFusedBf16NormKernel{"tq6_fused_bf16_prefix_rmsnorm_activation_quantize", 256,
                                                         1024, false};

// Computes rows * blocks * per_block with both products checked, because a wrapped size would look
// like a valid small one to the allocation that follows. For example 2 rows of 3 blocks at 24
// bytes give 144. Zero rows or blocks give 0 and no error; the label only serves the message.
Result<std::uint64_t> block_bytes(std::uint64_t rows, std::uint64_t blocks, std::uint64_t per_block,
                                  std::string_view label) {
  std::uint64_t n, bytes;
  // The second product runs only when the first did not wrap, so n is the true block count by
  // then.
  if (__builtin_mul_overflow(rows, blocks, &n) || __builtin_mul_overflow(n, per_block, &bytes))
    return fail(fmt::format("{} byte count overflow", label));
  return bytes;
}

// The checks every quantiser makes of its outputs, and its element count (rows x width).
Result<std::uint64_t> check_rows_and_outputs(const Tq1sQuantizedActivationBuffers& out, std::uint64_t rows,
                                             std::uint64_t width, std::string_view stage) {
  // Callers have already refused widths that are not multiples of 32, so width / 32 is exact here.
  // The returned count is what they size their f32 inputs with, which is why it is
  // overflow-checked before anything else.
  std::uint64_t elems;
  if (__builtin_mul_overflow(rows, width, &elems)) return fail(fmt::format("{} element count overflow", stage));
  ZOV_TRY(checked_u32(rows, stage, "batch_rows"));  // the grid's x
  // Quick path: when both outputs are large enough, the function returns before any label string
  // is formatted. Otherwise the two checks below run again with labels, so that the error names
  // the buffer at fault.
  if (holds_blocks(out.scales, rows, width / 32, kScaleBytes) && holds_blocks(out.codes, rows, width / 32, kCodeBytes))
    return elems;
  ZOV_TRY(ensure_block_buffer_len(out.scales, rows, width / 32, kScaleBytes, fmt::format("{} scales", stage)));
  ZOV_TRY(ensure_block_buffer_len(out.codes, rows, width / 32, kCodeBytes, fmt::format("{} codes", stage)));
  return elems;
}

// Threadgroup memory, then the dispatch. The pipeline must already be in the runtime's cache, so
// nothing here fails once the memory length is set.
Result<void> dispatch_quantiser(Tq1sCommandBufferRecording& recording, const Tq1sActivationQuantKernel& kernel,
                                std::span<const MetalBufferBinding> bindings, std::uint64_t rows,
                                std::uint64_t blocks) {
  // The length is encoder state that the next dispatch picks up, so it has to be set before the
  // dispatch and again for each kernel, since kernels differ in what they need.
  runtime::set_threadgroup_memory_length_cached(recording.encoder(), kernel.threadgroup_memory, 0);
  // Narrow kernels get one grid position per row and block, the others one per row: 3 rows of
  // width 128 give a 3 x 4 grid when narrow and 3 x 1 when not. A kernel's narrow flag must
  // therefore match how it reads its grid position.
  return recording.runtime().encode_dispatch_with_offsets(recording.encoder(), kernel.name, bindings,
                                                          {rows, kernel.narrow ? blocks : 1, 1},
                                                          {kernel.threads, 1, 1});
}

// Allocates a new buffer instead of using a scratch slot, because the trace record keeps the
// handle after the encoder function has returned. A request for zero bytes becomes one byte, so
// the device is never asked for an empty buffer. The label doubles as the accounting site.
Result<MetalBufferHandle> trace_copy(Tq1sCommandBufferRecording& recording, std::uint64_t bytes,
                                     std::string_view label) {
  return recording.runtime().device().new_buffer_with_accounting_site(bytes == 0 ? 1 : bytes, label, label);
}

// The parts of an activation-quantisation trace record both quantisers share.
struct QuantTraceOutputs {
  MetalBufferHandle scales_copy, codes_copy;
  // Lengths of the copied ranges, worked out from rows and blocks and not from the size of the
  // source buffers, which may be larger.
  std::uint64_t scale_bytes = 0, code_bytes = 0, params_hash = 0;
};

// After the dispatch: byte copies of the scales and codes, and the digest of the 4-byte record.
Result<QuantTraceOutputs> trace_outputs(Tq1sCommandBufferRecording& recording,
                                        const Tq1sQuantizedActivationBuffers& out, std::uint64_t rows,
                                        std::uint64_t blocks, const Tq1sActivationQuantParams& params,
                                        std::string_view trace, std::string_view scales_label,
                                        std::string_view codes_label) {
  // The trace name only prefixes the overflow messages; the sizes follow the same formula as
  // from_scratch, so the copies cover exactly the blocks of this batch.
  const std::uint64_t scale_bytes = ZOV_TRY(block_bytes(rows, blocks, kScaleBytes, fmt::format("{} scales", trace)));
  const std::uint64_t code_bytes = ZOV_TRY(block_bytes(rows, blocks, kCodeBytes, fmt::format("{} codes", trace)));
  // Both destinations are allocated before either copy is encoded, so a failed allocation leaves
  // no half-recorded pair.
  MetalBufferHandle scales_copy = ZOV_TRY(trace_copy(recording, scale_bytes, scales_label));
  MetalBufferHandle codes_copy = ZOV_TRY(trace_copy(recording, code_bytes, codes_label));
  runtime::Tq1sDirectMetalRuntime& rt = recording.runtime();
  // These copies go on the encoder that already holds the quantiser dispatch. Encoded any earlier,
  // they would capture what the buffers held before it.
  ZOV_TRY(encode_buffer_copy_u8_on_encoder(rt, recording.encoder(), scales_copy, out.scales, scale_bytes));
  ZOV_TRY(encode_buffer_copy_u8_on_encoder(rt, recording.encoder(), codes_copy, out.codes, code_bytes));
  // The digest covers the raw bytes of the record, so a field added with padding around it would
  // let undefined bytes into the hash.
  return QuantTraceOutputs{std::move(scales_copy), std::move(codes_copy), scale_bytes, code_bytes,
                           dispatch_trace::xxh64(std::as_bytes(std::span<const Tq1sActivationQuantParams, 1>(&params, 1)))};
}

// A ticket when a QA trace switch is on and the limit is not reached.
std::optional<std::uint64_t> trace_ticket(std::string_view prefix) {
  // The switch is tested first so that no ticket is used up while tracing is off.
  if (!dispatch_trace::qa_traces_enabled()) return std::nullopt;
  return dispatch_trace::take_qa_trace_ticket(prefix);
}

// Copies count floats of an input into a fresh trace buffer. 4 * count is not checked here, so
// callers run checked_f32_bytes on the count first. It has to be encoded before the quantiser for
// the copy to show the values the kernel starts from.
Result<MetalBufferHandle> traced_f32_copy(Tq1sCommandBufferRecording& recording, const MetalBufferHandle& source,
                                          std::uint64_t count, std::string_view label) {
  MetalBufferHandle copy = ZOV_TRY(trace_copy(recording, 4 * count, label));
  ZOV_TRY(encode_buffer_copy_f32_on_encoder(recording.runtime(), recording.encoder(), copy, source, count));
  return copy;
}

}  // namespace

// Sizes the pair for batch_rows rows of width / 32 blocks. The division drops a remainder, and the
// encoders refuse such widths later. Every call asks for the same two scratch slots, so do not
// assume that two results have separate storage.
Result<Tq1sQuantizedActivationBuffers> Tq1sQuantizedActivationBuffers::from_scratch(
    Tq1sCommandBufferRecording& recording, std::uint64_t batch_rows, std::uint64_t width) {
  const std::uint64_t blocks = width / 32;
  // Both sizes are known before a slot is requested, so an overflow leaves the scratch slots
  // untouched.
  const std::uint64_t scale_bytes =
      ZOV_TRY(block_bytes(batch_rows, blocks, kScaleBytes, "quantized activation scales"));
  const std::uint64_t code_bytes = ZOV_TRY(block_bytes(batch_rows, blocks, kCodeBytes, "quantized activation codes"));
  runtime::Tq1sDirectMetalRuntime& rt = recording.runtime();
  MetalBufferHandle scales =
      ZOV_TRY(scratch::scratch_buffer(rt, Tq1sScratchSlot::quantized_activation_scales, scale_bytes));
  MetalBufferHandle codes = ZOV_TRY(scratch::scratch_buffer(rt, Tq1sScratchSlot::quantized_activation_codes, code_bytes));
  return Tq1sQuantizedActivationBuffers{std::move(scales), std::move(codes)};
}

// Picks the grid layout by batch size. With 128 blocks per row, 3 rows run the narrow kernel on a
// 3 x 128 grid, spreading each row over many threadgroups, while 4 rows run the wide one on a 4 x
// 1 grid.
Tq1sActivationQuantKernel activation_quant_kernel(std::uint64_t batch_rows) {
  if (batch_rows < 4) return {"tq6_activation_quantize", 32, 64, true};
  return {"tq6_activation_quantize_wide", 256, 512, false};
}

// Uses the same threshold as activation_quant_kernel, at most 3 rows for narrow, but the feature
// switch can force the narrow kernel at any batch size. With it set, 8 rows of 128 blocks run on
// an 8 x 128 grid.
Tq1sActivationQuantKernel silu_mul_quant_kernel(std::uint64_t batch_rows) {
  if (batch_rows <= 3 || features::is_set(features::TQ6_QA_SILU_QUANT_FORCE_NARROW))
    return {"tq6_silu_mul_activation_quantize", 32, 64, true};
  return {"tq6_silu_mul_activation_quantize_wide", 256, 512, false};
}

// Quantises batch_rows rows of f32 input into out. Whatever can be refused is refused before the
// first command is encoded, so an error from the checks leaves the encoder as it was.
Result<void> encode_quantize_activations_to_buffers(Tq1sCommandBufferRecording& recording,
                                                    const MetalBufferHandle& input,
                                                    const Tq1sQuantizedActivationBuffers& out,
                                                    std::uint64_t batch_rows, std::uint64_t width) {
  if (width % 32 != 0) return fail(fmt::format("activation quant: hidden_dim {} not multiple of 32", width));
  // Empty work succeeds without touching the encoder, the params slot or the trace tickets. The
  // width test comes first, so a width of 33 fails even with zero rows.
  if (batch_rows == 0 || width == 0) return {};
  const std::uint64_t blocks = width / 32;
  const std::uint64_t elems = ZOV_TRY(check_rows_and_outputs(out, batch_rows, width, "activation quant"));
  ZOV_TRY(ensure_f32_buffer_len(input, elems, "activation quant hidden"));
  const Tq1sActivationQuantParams p{ZOV_TRY(checked_u32(blocks, "activation quant", "blocks_per_row"))};
  MetalBufferHandle params = ZOV_TRY(recording.transient_params(Tq1sScratchSlot::quant_mm_params, p));
  const Tq1sActivationQuantKernel kernel = activation_quant_kernel(batch_rows);
  // Only the lookup's success matters here: it puts the pipeline in the cache that
  // dispatch_quantiser counts on, and reports a failure while nothing is encoded yet.
  ZOV_TRY(recording.runtime().pipeline(kernel.name));

  // Taken after the checks, so a rejected call uses up no ticket. From here on hidden_copy holds a
  // value exactly when ticket does, which the dereferences at the end rely on.
  const std::optional<std::uint64_t> ticket = trace_ticket("[qa-act-quant-trace]");
  std::optional<MetalBufferHandle> hidden_copy;
  if (ticket) {
    // Guards the unchecked 4 * elems, both in the copy just below and in the record's
    // hidden_bytes.
    ZOV_TRY(checked_f32_bytes(elems, "qa activation quant trace hidden"));
    hidden_copy = ZOV_TRY(traced_f32_copy(recording, input, elems, "qa-act-quant-trace-hidden-copy"));
  }
  // The position in this array is the kernel's buffer index: input 0, scales 1, codes 2, params 3.
  // Reordering it means changing the kernel's signature too.
  const MetalBufferBinding bindings[] = {{input}, {out.scales}, {out.codes}, {params}};
  ZOV_TRY(dispatch_quantiser(recording, kernel, bindings, batch_rows, blocks));
  if (!ticket) return {};
  // By now the quantiser is already encoded, so an error from the trace copies fails the call
  // although the dispatch stays in the recording.
  QuantTraceOutputs t =
      ZOV_TRY(trace_outputs(recording, out, batch_rows, blocks, p, "qa activation quant trace",
                            "qa-act-quant-trace-scales-copy", "qa-act-quant-trace-codes-copy"));
  // Pushed last, once every copy is encoded, so a record never refers to a copy that failed.
  dispatch_trace::push_qa_activation_quant_trace({.kernel = std::string(kernel.name),
                                                  .hidden_copy = std::move(*hidden_copy),
                                                  .scales_copy = std::move(t.scales_copy),
                                                  .codes_copy = std::move(t.codes_copy),
                                                  .ticket = *ticket,
                                                  .batch_rows = batch_rows,
                                                  .hidden_dim = width,
                                                  .blocks_per_row = blocks,
                                                  .params_hash = t.params_hash,
                                                  .hidden_bytes = 4 * elems,
                                                  .scale_bytes = t.scale_bytes,
                                                  .code_bytes = t.code_bytes});
  return {};
}

// Quantises from two inputs of the same shape, gate and up, in one dispatch, so no buffer for
// their product is passed in. Checks, params, tickets and trace follow
// encode_quantize_activations_to_buffers step for step.
Result<void> encode_fused_silu_mul_quantize_activations_to_buffers(Tq1sCommandBufferRecording& recording,
                                                                   const MetalBufferHandle& gate,
                                                                   const MetalBufferHandle& up,
                                                                   const Tq1sQuantizedActivationBuffers& out,
                                                                   std::uint64_t batch_rows,
                                                                   std::uint64_t intermediate_dim) {
  if (intermediate_dim % 32 != 0)
    return fail(fmt::format("fused silu_mul+quant: intermediate_dim {} not multiple of 32", intermediate_dim));
  if (batch_rows == 0 || intermediate_dim == 0) return {};
  const std::uint64_t blocks = intermediate_dim / 32;
  const std::uint64_t elems =
      ZOV_TRY(check_rows_and_outputs(out, batch_rows, intermediate_dim, "fused silu_mul+quant"));
  ZOV_TRY(ensure_f32_buffer_len(gate, elems, "fused silu_mul+quant gate"));
  ZOV_TRY(ensure_f32_buffer_len(up, elems, "fused silu_mul+quant up"));
  const Tq1sActivationQuantParams p{ZOV_TRY(checked_u32(blocks, "fused silu_mul+quant", "blocks_per_row"))};
  MetalBufferHandle params = ZOV_TRY(recording.transient_params(Tq1sScratchSlot::quant_mm_params, p));
  // The choice can depend on the feature switch as well as on the batch size, so the trace below
  // records the kernel's name instead of leaving it to be inferred from batch_rows.
  const Tq1sActivationQuantKernel kernel = silu_mul_quant_kernel(batch_rows);
  ZOV_TRY(recording.runtime().pipeline(kernel.name));

  const std::optional<std::uint64_t> ticket = trace_ticket("[qa-quant-trace]");
  std::optional<MetalBufferHandle> gate_copy, up_copy;
  if (ticket) {
    ZOV_TRY(checked_f32_bytes(elems, "qa quant trace hidden"));
    gate_copy = ZOV_TRY(traced_f32_copy(recording, gate, elems, "qa-quant-trace-gate-copy"));
    up_copy = ZOV_TRY(traced_f32_copy(recording, up, elems, "qa-quant-trace-up-copy"));
  }
  // The second input moves the outputs to indices 2 and 3 and the params to 4.
  const MetalBufferBinding bindings[] = {{gate}, {up}, {out.scales}, {out.codes}, {params}};
  ZOV_TRY(dispatch_quantiser(recording, kernel, bindings, batch_rows, blocks));
  if (!ticket) return {};
  QuantTraceOutputs t = ZOV_TRY(trace_outputs(recording, out, batch_rows, blocks, p, "qa quant trace",
                                              "qa-quant-trace-scales-copy", "qa-quant-trace-codes-copy"));
  // hidden_bytes is the length of one input copy; the gate and up copies each have that size.
  dispatch_trace::push_qa_quant_trace({.kernel = std::string(kernel.name),
                                       .gate_copy = std::move(*gate_copy),
                                       .up_copy = std::move(*up_copy),
                                       .scales_copy = std::move(t.scales_copy),
                                       .codes_copy = std::move(t.codes_copy),
                                       .ticket = *ticket,
                                       .batch_rows = batch_rows,
                                       .intermediate_dim = intermediate_dim,
                                       .blocks_per_row = blocks,
                                       .params_hash = t.params_hash,
                                       .hidden_bytes = 4 * elems,
                                       .scale_bytes = t.scale_bytes,
                                       .code_bytes = t.code_bytes});
  return {};
}

// Normalises and quantises in one dispatch, with no buffer passed in for the normalised rows. It
// takes no trace ticket, and eps goes into the params record as given, without a range check.
Result<void> encode_fused_rmsnorm_quantize_activations_to_buffers(Tq1sCommandBufferRecording& recording,
                                                                  const MetalBufferHandle& hidden,
                                                                  const MetalBufferHandle& norm_weight,
                                                                  const Tq1sQuantizedActivationBuffers& out,
                                                                  std::uint64_t batch_rows, std::uint64_t hidden_dim,
                                                                  float eps) {
  if (hidden_dim % 32 != 0)
    return fail(fmt::format("fused rmsnorm+quant: hidden_dim {} not multiple of 32", hidden_dim));
  if (batch_rows == 0 || hidden_dim == 0) return {};
  const std::uint64_t elems = ZOV_TRY(check_rows_and_outputs(out, batch_rows, hidden_dim, "fused rmsnorm+quant"));
  ZOV_TRY(ensure_f32_buffer_len(hidden, elems, "fused rmsnorm+quant hidden"));
  // The weight is a single row shared by the whole batch: 4 rows of width 64 need 256 floats of
  // hidden but only 64 of weight.
  ZOV_TRY(ensure_f32_buffer_len(norm_weight, hidden_dim, "fused rmsnorm+quant weight"));
  const Tq1sFusedRmsNormQuantParams p{
      ZOV_TRY(checked_u32(hidden_dim / 32, "fused rmsnorm+quant", "blocks_per_row")), eps};
  MetalBufferHandle params = ZOV_TRY(recording.transient_params(Tq1sScratchSlot::quant_mm_params, p));
  ZOV_TRY(recording.runtime().pipeline(kFusedNormKernel.name));
  const MetalBufferBinding bindings[] = {{hidden}, {norm_weight}, {out.scales}, {out.codes}, {params}};
  return dispatch_quantiser(recording, kFusedNormKernel, bindings, batch_rows, hidden_dim / 32);
}

// Takes residual and skip and fills two results in one dispatch: the f32 sum, for later use by the
// caller, and the quantised form of the normalised sum. The sum therefore needs the full rows x
// width size, like the inputs.
Result<void> encode_fused_add_rmsnorm_quantize_activations_to_buffers(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& residual, const MetalBufferHandle& skip,
    const MetalBufferHandle& norm_weight, const MetalBufferHandle& sum, const Tq1sQuantizedActivationBuffers& out,
    std::uint64_t batch_rows, std::uint64_t hidden_dim, float eps) {
  constexpr std::string_view kStage = "fused add+rmsnorm+quant";
  if (hidden_dim % 32 != 0) return fail(fmt::format("{}: hidden_dim {} not multiple of 32", kStage, hidden_dim));
  if (batch_rows == 0 || hidden_dim == 0) return {};
  // The sum is compared with each input, while residual and skip are not compared with each other.
  // The test follows the early return, so an empty call succeeds whatever buffers it is given.
  if (sum.same_buffer(residual) || sum.same_buffer(skip))
    return fail(fmt::format("{}: the sum buffer must not be an input", kStage));
  const std::uint64_t elems = ZOV_TRY(check_rows_and_outputs(out, batch_rows, hidden_dim, kStage));
  ZOV_TRY(ensure_f32_buffer_len(residual, elems, "fused add+rmsnorm+quant residual"));
  ZOV_TRY(ensure_f32_buffer_len(skip, elems, "fused add+rmsnorm+quant skip"));
  ZOV_TRY(ensure_f32_buffer_len(sum, elems, "fused add+rmsnorm+quant sum"));
  ZOV_TRY(ensure_f32_buffer_len(norm_weight, hidden_dim, "fused add+rmsnorm+quant weight"));
  const Tq1sFusedRmsNormQuantParams p{ZOV_TRY(checked_u32(hidden_dim / 32, kStage, "blocks_per_row")), eps};
  MetalBufferHandle params = ZOV_TRY(recording.transient_params(Tq1sScratchSlot::quant_mm_params, p));
  ZOV_TRY(recording.runtime().pipeline(kFusedAddNormKernel.name));
  const MetalBufferBinding bindings[] = {{residual}, {skip}, {norm_weight}, {sum}, {out.scales}, {out.codes}, {params}};
  return dispatch_quantiser(recording, kFusedAddNormKernel, bindings, batch_rows, hidden_dim / 32);
}

// Takes the first bf16_rows rows from the bf16 buffer and the rest from the f32 buffer. With 5
// rows of width 64 and bf16_rows 2, it needs 128 bf16 values from bf16_offset on, and f32 elements
// 128 to 319. bf16_offset counts values, so an offset of 64 is bound at byte 128.
Result<void> encode_fused_bf16_prefix_rmsnorm_quantize_activations_to_buffers(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& bf16_input, std::uint64_t bf16_offset,
    std::uint64_t bf16_rows, const MetalBufferHandle& f32_rows, const MetalBufferHandle& norm_weight,
    const Tq1sQuantizedActivationBuffers& out, std::uint64_t batch_rows, std::uint64_t hidden_dim, float eps) {
  constexpr std::string_view kStage = "fused bf16-prefix rmsnorm+quant";
  // Besides refusing a prefix longer than the batch, this bounds the later bf16_rows * hidden_dim:
  // it cannot exceed batch_rows * hidden_dim, which check_rows_and_outputs has tested for
  // overflow.
  if (bf16_rows > batch_rows)
    return fail(fmt::format("{}: bf16_rows {} > batch_rows {}", kStage, bf16_rows, batch_rows));
  if (hidden_dim % 32 != 0) return fail(fmt::format("{}: hidden_dim {} not multiple of 32", kStage, hidden_dim));
  if (batch_rows == 0 || hidden_dim == 0) return {};
  const std::uint64_t elems = ZOV_TRY(check_rows_and_outputs(out, batch_rows, hidden_dim, kStage));
  // Only rows from bf16_rows on are read from the f32 buffer, at their absolute positions.
  if (bf16_rows != 0)
    ZOV_TRY(ensure_bf16_buffer_slice_len(bf16_input, bf16_offset, bf16_rows * hidden_dim,
                                         "fused bf16-prefix rmsnorm+quant bf16 rows"));
  // The length asked for is that of the whole batch, not just the tail, because the tail rows keep
  // their absolute positions. When every row is bf16 the f32 buffer is not checked, though it is
  // still bound.
  if (bf16_rows < batch_rows) ZOV_TRY(ensure_f32_buffer_len(f32_rows, elems, "fused bf16-prefix rmsnorm+quant f32 rows"));
  ZOV_TRY(ensure_f32_buffer_len(norm_weight, hidden_dim, "fused bf16-prefix rmsnorm+quant weight"));
  // bf16_rows travels in the record because the kernel needs it to tell which buffer a row comes
  // from.
  const Tq1sFusedBf16PrefixRmsNormQuantParams p{ZOV_TRY(checked_u32(hidden_dim / 32, kStage, "blocks_per_row")),
                                                eps, ZOV_TRY(checked_u32(bf16_rows, kStage, "bf16_rows"))};
  MetalBufferHandle params = ZOV_TRY(recording.transient_params(Tq1sScratchSlot::quant_mm_params, p));
  ZOV_TRY(recording.runtime().pipeline(kFusedBf16NormKernel.name));
  // With no bf16 rows the offset was never checked and the kernel reads nothing there: bind at 0.
  const MetalBufferBinding bindings[] = {
      {bf16_input, bf16_rows != 0 ? 2 * bf16_offset : 0}, {f32_rows}, {norm_weight}, {out.scales}, {out.codes}, {params}};
  return dispatch_quantiser(recording, kFusedBf16NormKernel, bindings, batch_rows, hidden_dim / 32);
}

}  // namespace vorel_metal::model::tq1s_metal
