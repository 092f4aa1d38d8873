// Numeric diagnostics of the GPU pipeline: the projection-dispatch lines and the prefill ledger
// (logged while a dispatch is encoded), and the QA dispatch, activation-quantisation and f32
// output traces, whose producers encode GPU copies into the traced recording and push a pending
// record onto a per-thread list; the drains run after the recording completed, hash the copies
// and write the lines. Every line is an error-level event of target
// "vorel_metal::model::tq1s_metal"; drained lines are also kept for the session.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/metal/src/device.h"
#include "vorel-core/src/result.h"
#include "vorel-core/src/text/turboquant.h"
#include "vorel-metal/src/model/tq1s_metal/buffers.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"

namespace vorel_metal::model::tq1s_metal::dispatch_trace {

using buffers::MetalBufferHandle;
using runtime::Tq1sDirectMetalRuntime;
using runtime::Tq1sProjectionLayout;
using vorel_core::Result;

// Ticket counters; never reset, so the limit caps lines per process.
inline std::atomic<std::uint64_t> TEXT_PROJECTION_DISPATCH_TRACE_COUNT{0};
// Shared by the QA dispatch, activation-quantisation and f32 output traces.
inline std::atomic<std::uint64_t> QA_DISPATCH_TRACE_COUNT{0};

inline constexpr std::uint32_t POISON_F32_BITS = 0x7FC00000u;

// ---- Digests ----

// XXH64 with seed 0.
std::uint64_t xxh64(std::span<const std::byte> bytes);
// "h" followed by 16 lower-case hex digits.
std::string digest_text(std::uint64_t digest);
// XXH64 of bytes [offset, offset + length) of the buffer's contents, read now.
Result<std::uint64_t> hash_buffer_range(const MetalBufferHandle& buffer, std::uint64_t offset, std::uint64_t length,
                                        std::string_view label);
// "[h…,h…]": the digest of each of `rows` successive rows of `row_len` bytes; "[]" when either is
// 0. Rows that would run past the bytes are left out.
std::string format_row_hashes(std::span<const std::byte> bytes, std::uint64_t rows, std::uint64_t row_len);
// Decimal digits, or "null".
std::string json_option_usize(std::optional<std::uint64_t> value);

// ---- Tickets ----

// Either trace switch of the QA family is on (TQ6_QA_DISPATCH_TRACE or TEXT_PROJECTION_DISPATCH_TRACE).
bool qa_traces_enabled();
// A ticket from QA_DISPATCH_TRACE_COUNT: returned below TEXT_PROJECTION_DISPATCH_TRACE_LIMIT; the
// ticket equal to it logs "{prefix} further entries omitted after limit={}"; later ones do nothing.
std::optional<std::uint64_t> take_qa_trace_ticket(std::string_view prefix);

// ---- Projection-dispatch trace and prefill ledger ----

// The ledger line (DEBUG_PREFILL_LEDGER with a context on this thread), then, with
// TEXT_PROJECTION_DISPATCH_TRACE, the projection-dispatch line under its ticket limit.
void trace_projection_dispatch(std::string_view route, std::string_view kernel_name,
                               vorel_core::text::turboquant::TurboQuantWeightFormat format,
                               const Tq1sProjectionLayout& layout, platform::metal::Size threadgroups,
                               platform::metal::Size threads_per_group);

struct PrefillLedgerContext {
  std::string projection;
  std::uint64_t layer = 0;
};
// This thread's ledger context.
const std::optional<PrefillLedgerContext>& prefill_projection_ledger_context();

namespace detail {
// Restores the saved context when destroyed.
class LedgerContextScope {
 public:
  LedgerContextScope(std::uint64_t layer, std::string_view projection);
  ~LedgerContextScope();
  LedgerContextScope(const LedgerContextScope&) = delete;
  LedgerContextScope& operator=(const LedgerContextScope&) = delete;

 private:
  std::optional<PrefillLedgerContext> saved_;
};
}  // namespace detail

// Runs `work()` with (projection, layer) as this thread's ledger context when DEBUG_PREFILL_LEDGER
// is on, putting the previous context back however the work ends.
template <class F>
decltype(auto) with_prefill_projection_ledger_context(std::uint64_t layer, std::string_view projection, F&& work) {
  if (!features::is_set(features::DEBUG_PREFILL_LEDGER)) return std::forward<F>(work)();
  detail::LedgerContextScope scope(layer, projection);
  return std::forward<F>(work)();
}

// ---- GPU copies encoded by the producers ----

// The copies and the output poisoning the producers encode on the traced encoder. The defaults
// dispatch the utility kernels tq1s_buffer_copy_u8, tq1s_buffer_copy_f32 and
// tq1s_buffer_fill_f32_bits (256-thread groups, one element per thread).
struct TraceGpuOps {
  Result<void> (*copy_u8)(Tq1sDirectMetalRuntime& runtime, platform::metal::ComputeCommandEncoder& encoder,
                          const MetalBufferHandle& dst, const MetalBufferHandle& src, std::uint64_t len);
  Result<void> (*copy_f32)(Tq1sDirectMetalRuntime& runtime, platform::metal::ComputeCommandEncoder& encoder,
                           const MetalBufferHandle& dst, const MetalBufferHandle& src, std::uint64_t count);
  Result<void> (*fill_f32_bits)(Tq1sDirectMetalRuntime& runtime, platform::metal::ComputeCommandEncoder& encoder,
                                const MetalBufferHandle& dst, std::uint64_t count, std::uint32_t bits);
};
TraceGpuOps default_trace_gpu_ops();
// Replaces the ops for the whole process (tests; wiring).
void set_trace_gpu_ops(const TraceGpuOps& ops);

// ---- QA dispatch trace ----

// Kernel variant of a QA matrix projection, as the line names it.
enum class QaMulMmVariant { Default, Fp16Acc, Nr1_64, Nr1_16, Nr1_16Fp16Acc };
std::string_view variant_name(QaMulMmVariant variant);

// The seven fields of the QA projection parameter record, in its order.
struct QaParamsFields {
  std::uint32_t n_k = 0, n_r0 = 0, n_r1 = 0, start_row = 0, blocks_per_row = 0, w_qbytes = 0, a_qbytes = 0;
};

struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// What maybe_begin_qa_dispatch_trace hands to maybe_queue_qa_dispatch_trace.
struct QaDispatchTraceBegin {
  MetalBufferHandle act_scales_copy;
  MetalBufferHandle act_codes_copy;
  std::uint64_t ticket = 0;
};

struct QaDispatchTraceRecord {
  Tq1sProjectionLayout layout;
  ByteRange weight_scales;
  ByteRange weight_codes;
  ByteRange act_scales;
  ByteRange act_codes;
  std::string route;
  std::string kernel;
  std::uint64_t ticket = 0;
  QaParamsFields params;
  std::uint64_t params_hash = 0;
  std::uint64_t weight_scales_hash = 0;
  std::uint64_t weight_codes_hash = 0;
  std::uint64_t act_scales_hash = 0;
  std::uint64_t act_codes_hash = 0;
  std::uint64_t out_len = 0;       // the output buffer's byte length
  std::uint64_t out_copy_len = 0;  // bytes of the output copy
  MetalBufferHandle act_scales_copy;
  MetalBufferHandle act_codes_copy;
  MetalBufferHandle out_copy;
  std::uint8_t alias = 0;  // 1 weight scales, 2 weight codes, 4 activation scales, 8 activation codes
  std::optional<QaMulMmVariant> variant;
};

// Before a TQ6 QA projection dispatch: with a QA trace switch on and a ticket below the limit,
// encodes copies of both activation buffers and poisons the first batch_rows x out_rows f32 of
// the output with 0x7FC00000, unless the output is one of the activation buffers (the dispatch
// reads it, so poisoning would change the result).
Result<std::optional<QaDispatchTraceBegin>> maybe_begin_qa_dispatch_trace(
    Tq1sDirectMetalRuntime& runtime, platform::metal::ComputeCommandEncoder& encoder,
    const MetalBufferHandle& act_scales, const MetalBufferHandle& act_codes, const Tq1sProjectionLayout& layout,
    const MetalBufferHandle& output);

// After the dispatch: encodes the output copy, digests the parameter record and the read ranges of
// the four inputs now, and pushes the record. Nothing without a begin record.
Result<void> maybe_queue_qa_dispatch_trace_fields(
    Tq1sDirectMetalRuntime& runtime, platform::metal::ComputeCommandEncoder& encoder,
    std::optional<QaDispatchTraceBegin> begin, std::string_view route, std::string_view kernel_name,
    std::optional<QaMulMmVariant> variant, const MetalBufferHandle& weight_scales,
    const MetalBufferHandle& weight_codes, const MetalBufferHandle& act_scales, const MetalBufferHandle& act_codes,
    const QaParamsFields& params, const Tq1sProjectionLayout& layout, const MetalBufferHandle& output);

// The same taking the kernel's 28-byte parameter record (fields n_k, n_r0, n_r1, start_row,
// blocks_per_row, w_qbytes, a_qbytes).
template <class Params>
Result<void> maybe_queue_qa_dispatch_trace(Tq1sDirectMetalRuntime& runtime,
                                           platform::metal::ComputeCommandEncoder& encoder,
                                           std::optional<QaDispatchTraceBegin> begin, std::string_view route,
                                           std::string_view kernel_name, std::optional<QaMulMmVariant> variant,
                                           const MetalBufferHandle& weight_scales,
                                           const MetalBufferHandle& weight_codes,
                                           const MetalBufferHandle& act_scales, const MetalBufferHandle& act_codes,
                                           const Params& params, const Tq1sProjectionLayout& layout,
                                           const MetalBufferHandle& output) {
  static_assert(sizeof(Params) == 28);
  const QaParamsFields fields{params.n_k,           params.n_r0,     params.n_r1,    params.start_row,
                              params.blocks_per_row, params.w_qbytes, params.a_qbytes};
  return maybe_queue_qa_dispatch_trace_fields(runtime, encoder, std::move(begin), route, kernel_name, variant,
                                              weight_scales, weight_codes, act_scales, act_codes, fields, layout,
                                              output);
}

// ---- Activation-quantisation traces (captured by the quantiser encoders) ----

// Plain quantiser.
struct QaActivationQuantTraceRecord {
  std::string kernel;
  MetalBufferHandle hidden_copy, scales_copy, codes_copy;
  std::uint64_t ticket = 0;
  std::uint64_t batch_rows = 0;
  std::uint64_t hidden_dim = 0;
  std::uint64_t blocks_per_row = 0;
  std::uint64_t params_hash = 0;
  std::uint64_t hidden_bytes = 0, scale_bytes = 0, code_bytes = 0;
};

// SiLU-multiply quantiser.
struct QaQuantTraceRecord {
  std::string kernel;
  MetalBufferHandle gate_copy, up_copy, scales_copy, codes_copy;
  std::uint64_t ticket = 0;
  std::uint64_t batch_rows = 0;
  std::uint64_t intermediate_dim = 0;
  std::uint64_t blocks_per_row = 0;
  std::uint64_t params_hash = 0;
  std::uint64_t hidden_bytes = 0, scale_bytes = 0, code_bytes = 0;  // hidden: each of gate and up
};

void push_qa_activation_quant_trace(QaActivationQuantTraceRecord record);
void push_qa_quant_trace(QaQuantTraceRecord record);

// ---- f32 output trace ----

struct F32OutputTraceRecord {
  std::string kernel;
  std::optional<std::string> label;
  MetalBufferHandle out_copy;
  std::uint64_t ticket = 0;
  std::uint64_t batch_rows = 0;
  std::uint64_t row_width = 0;
  std::uint64_t bytes = 0;
};

// After a traced stage's dispatch: with a QA trace switch on and a ticket below the limit, encodes
// an f32 copy of rows x row_width values of `source` and pushes the record.
Result<void> maybe_emit_f32_output_trace(Tq1sDirectMetalRuntime& runtime,
                                         platform::metal::ComputeCommandEncoder& encoder,
                                         std::string_view kernel_name, std::optional<std::string_view> label,
                                         const MetalBufferHandle& source, std::uint64_t rows,
                                         std::uint64_t row_width);

// ---- Drains (run by the recording's finish after completion, in this order) ----

void drain_qa_activation_quant_trace_pending();
void drain_qa_quant_trace_pending();
void drain_qa_dispatch_trace_pending();
void drain_f32_output_trace_pending();
// All four, in the order above.
void drain_qa_dispatch_trace_records();

// Records waiting on this thread's four lists, in drain order.
std::array<std::size_t, 4> pending_counts();
// Discards the records pushed on this thread's lists after `counts` (from pending_counts): the work
// of a recording that never ran or failed, whose GPU copies cannot be read.
void discard_pending_after(const std::array<std::size_t, 4>& counts);

// Every drained line so far, leaving the list empty.
std::vector<std::string> take_tq6_qa_dispatch_trace_lines();

}  // namespace vorel_metal::model::tq1s_metal::dispatch_trace
