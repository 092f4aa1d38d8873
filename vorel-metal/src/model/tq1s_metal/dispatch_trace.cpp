/*
 * Records what GPU dispatches read and wrote by hashing copies encoded around them, and logs the
 * digests as text lines. A QA projection goes through begin, the dispatch, then queue: begin takes
 * a ticket, copies the activations and poisons the output, and queue copies the output and parks a
 * record on a thread-local list. The drains read those copies on the CPU, so they must run on the
 * thread that encoded the work, after the GPU has finished it. For work that did not complete,
 * pending_counts and discard_pending_after roll the lists back instead. Ticket counters, the op
 * table and the kept lines belong to the process, while the pending lists and the ledger context
 * belong to the thread.
 */
#include "vorel-metal/src/model/tq1s_metal/dispatch_trace.h"

#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "vorel-core/src/log.h"
#include "vorel-metal/src/checked.h"
#include "vorel-metal/src/model/tq1s_metal/utility.h"

namespace vorel_metal::model::tq1s_metal::dispatch_trace {
namespace {

using vorel_core::fail;

constexpr std::string_view kTarget = "vorel_metal::model::tq1s_metal";

// The finished line goes in as an argument, not as the format string, so braces inside it are not
// parsed as format fields.
void log_line(const std::string& line) { vorel_core::log::get(kTarget)->error("{}", line); }

// A shared buffer for a trace copy. Zero-length copies still get a (1-byte) buffer.
Result<MetalBufferHandle> copy_buffer(Tq1sDirectMetalRuntime& rt, std::uint64_t bytes, std::string_view label) {
  return rt.device().new_buffer_with_accounting_site(bytes == 0 ? 1 : bytes, label, label);
}

std::vector<std::byte> copy_contents(const MetalBufferHandle& copy, std::uint64_t bytes) {
  // Reads the length that was asked for, not the buffer's: a zero-length copy has a 1-byte buffer
  // but yields 0 bytes, so its digest is that of empty input. The minimum keeps the read inside a
  // buffer shorter than the request.
  return copy.with_bytes(0, std::min<std::uint64_t>(bytes, copy.length()));
}

std::string grid_text(platform::metal::Size s) { return fmt::format("({}, {}, {})", s.width, s.height, s.depth); }

// Shared by the ledger, projection and QA dispatch lines, so the layout fields read the same in
// each and the lines can be matched by text.
std::string layout_text(const Tq1sProjectionLayout& l) {
  return fmt::format("batch_rows={} in_dim={} start_row={} out_rows={} blocks_per_row={} qbytes={}", l.batch_rows,
                     l.in_dim, l.start_row, l.out_rows, l.blocks_per_row, l.qbytes);
}

// Bytes of the activation scales (one f32 per block) and codes a QA projection reads from byte 0:
// the lengths of the begin's copies and of the queued record's digests.
Result<std::uint64_t> act_scale_bytes(const Tq1sProjectionLayout& l) {
  // With batch_rows=2 and blocks_per_row=4 there are 8 scales, which is 32 bytes.
  const std::uint64_t elems =
      ZOV_TRY(checked_product({l.batch_rows, l.blocks_per_row}, "qa dispatch trace act scale length overflow"));
  return checked_f32_bytes(elems, "qa dispatch trace act scale length");
}
Result<std::uint64_t> act_code_bytes(const Tq1sProjectionLayout& l) {
  // The codes are counted in bytes already: 2 rows of 4 blocks at qbytes=24 give 192.
  return checked_product({l.batch_rows, l.blocks_per_row, l.qbytes}, "qa dispatch trace act code length overflow");
}

// Guards current_ops, which may be replaced while other threads encode.
std::mutex ops_mutex;
// The order must follow the fields of TraceGpuOps. The two copy functions have the same signature,
// so swapping them would still compile but would pass byte counts where element counts are
// expected.
constexpr TraceGpuOps kDefaultOps{encode_buffer_copy_u8_on_encoder, encode_buffer_copy_f32_on_encoder,
                                   encode_buffer_fill_f32_bits_on_encoder};
TraceGpuOps current_ops = kDefaultOps;

// Returns a copy of the table, so the lock is released before an op runs and a caller can use one
// consistent set for several calls.
TraceGpuOps ops() {
  std::lock_guard lock(ops_mutex);
  return current_ops;
}

// ---- Per-thread state ----

thread_local std::optional<PrefillLedgerContext> LEDGER_CONTEXT;
// The four pending lists need no lock because they are thread-local. For the same reason a record
// can be drained or discarded only on the thread that pushed it; until then it holds the handles
// of its copies.
thread_local std::vector<QaActivationQuantTraceRecord> QA_ACTIVATION_QUANT_TRACE_PENDING;
thread_local std::vector<QaQuantTraceRecord> QA_QUANT_TRACE_PENDING;
thread_local std::vector<QaDispatchTraceRecord> QA_DISPATCH_TRACE_PENDING;
thread_local std::vector<F32OutputTraceRecord> F32_OUTPUT_TRACE_PENDING;

// Guards the process-wide list of drained lines, which collects from the lists of different
// threads.
std::mutex lines_mutex;
std::vector<std::string> QA_DISPATCH_TRACE_LINES;

// Logs before taking the lock, so a slow log sink does not hold up other threads. The kept list
// grows until take_tq6_qa_dispatch_trace_lines empties it.
void emit_drained(std::string line) {
  log_line(line);
  std::lock_guard lock(lines_mutex);
  QA_DISPATCH_TRACE_LINES.push_back(std::move(line));
}

std::uint64_t hash_of(std::span<const std::byte> bytes) { return xxh64(bytes); }

std::string h(std::uint64_t digest) { return digest_text(digest); }

}  // namespace

// ---- Digests ----

std::uint64_t xxh64(std::span<const std::byte> bytes) { return XXH64(bytes.data(), bytes.size(), 0); }

// Zero padding keeps digests the same width: 0x1f becomes h000000000000001f.
std::string digest_text(std::uint64_t digest) { return fmt::format("h{:016x}", digest); }

Result<std::uint64_t> hash_buffer_range(const MetalBufferHandle& buffer, std::uint64_t offset, std::uint64_t length,
                                        std::string_view label) {
  // The range is checked before the offset is added to the contents pointer, so a range past the
  // end returns an error instead of being read.
  ZOV_TRY(ensure_byte_buffer_len(buffer, offset, length, label));
  return xxh64(std::span<const std::byte>(buffer.contents() + offset, length));
}

std::string format_row_hashes(std::span<const std::byte> bytes, std::uint64_t rows, std::uint64_t row_len) {
  std::string out = "[";
  // A zero row length would divide by zero below, so it gives an empty list.
  if (row_len != 0) {
    // Counts whole rows only: with 3 rows of 16 bytes asked for and 40 bytes present, 40 / 16 = 2
    // rows are hashed and the last 8 bytes are ignored.
    const std::uint64_t fit = std::min<std::uint64_t>(rows, bytes.size() / row_len);
    for (std::uint64_t r = 0; r < fit; ++r) {
      if (r != 0) out += ',';
      out += digest_text(xxh64(bytes.subspan(r * row_len, row_len)));
    }
  }
  out += ']';
  return out;
}

std::string json_option_usize(std::optional<std::uint64_t> value) {
  return value ? fmt::format("{}", *value) : std::string("null");
}

// ---- Tickets ----

bool qa_traces_enabled() {
  return features::is_set(features::TQ6_QA_DISPATCH_TRACE) || features::is_set(features::TEXT_PROJECTION_DISPATCH_TRACE);
}

std::optional<std::uint64_t> take_qa_trace_ticket(std::string_view prefix) {
  // The atomic increment hands out distinct numbers across threads. Relaxed order is enough
  // because the counter publishes no other data.
  const std::uint64_t ticket = QA_DISPATCH_TRACE_COUNT.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t limit = features::TEXT_PROJECTION_DISPATCH_TRACE_LIMIT.load(std::memory_order_relaxed);
  // With a limit of 2, tickets 0 and 1 are returned, ticket 2 logs the omission notice and later
  // ones return nothing silently. As one caller gets the ticket equal to the limit, an unchanged
  // limit produces one notice.
  if (ticket < limit) return ticket;
  if (ticket == limit) log_line(fmt::format("{} further entries omitted after limit={}", prefix, limit));
  return std::nullopt;
}

// ---- Projection-dispatch trace and ledger ----

const std::optional<PrefillLedgerContext>& prefill_projection_ledger_context() { return LEDGER_CONTEXT; }

// The exchange saves the old context and installs the new one in one step, so scopes can nest and
// an inner scope hands back the outer scope's layer and projection.
detail::LedgerContextScope::LedgerContextScope(std::uint64_t layer, std::string_view projection)
    : saved_(std::exchange(LEDGER_CONTEXT, PrefillLedgerContext{std::string(projection), layer})) {}

// Writes to the destroying thread's context, so a scope has to end on the thread where it began.
detail::LedgerContextScope::~LedgerContextScope() { LEDGER_CONTEXT = std::move(saved_); }

void trace_projection_dispatch(std::string_view route, std::string_view kernel_name,
                               vorel_core::text::turboquant::TurboQuantWeightFormat format,
                               const Tq1sProjectionLayout& layout, platform::metal::Size threadgroups,
                               platform::metal::Size threads_per_group) {
  const std::string tail = fmt::format("route={} fn={} format={} {} threadgroups={} threads_per_group={}", route,
                                       kernel_name, format.debug(), layout_text(layout), grid_text(threadgroups),
                                       grid_text(threads_per_group));
  // Ledger lines take no ticket, so the trace limit does not cut them off. Without a context on
  // this thread nothing is logged here.
  if (features::is_set(features::DEBUG_PREFILL_LEDGER) && LEDGER_CONTEXT) {
    log_line(fmt::format("[prefill-ledger projection] pulse={} layer={} projection={} {}",
                         features::CURRENT_CAPTURE_PULSE.load(std::memory_order_acquire), LEDGER_CONTEXT->layer,
                         LEDGER_CONTEXT->projection, tail));
  }
  if (!features::is_set(features::TEXT_PROJECTION_DISPATCH_TRACE)) return;
  // This counter is separate from the QA one although both compare against the same limit, so QA
  // records do not use up the projection lines' allowance.
  const std::uint64_t ticket = TEXT_PROJECTION_DISPATCH_TRACE_COUNT.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t limit = features::TEXT_PROJECTION_DISPATCH_TRACE_LIMIT.load(std::memory_order_relaxed);
  if (ticket < limit) {
    log_line(fmt::format("[text-projection-dispatch] idx={} {}", ticket, tail));
  } else if (ticket == limit) {
    log_line(fmt::format("[text-projection-dispatch] further entries omitted after limit={}", limit));
  }
}

// ---- GPU ops ----

TraceGpuOps default_trace_gpu_ops() { return kDefaultOps; }

void set_trace_gpu_ops(const TraceGpuOps& new_ops) {
  // A caller that already took its copy through ops() finishes with the old functions; the new
  // ones apply from the next call of ops().
  std::lock_guard lock(ops_mutex);
  current_ops = new_ops;
}

// ---- QA dispatch trace ----

std::string_view variant_name(QaMulMmVariant variant) {
  switch (variant) {
    case QaMulMmVariant::Default:
      return "Default";
    case QaMulMmVariant::Fp16Acc:
      return "Fp16Acc";
    case QaMulMmVariant::Nr1_64:
      return "Nr1_64";
    case QaMulMmVariant::Nr1_16:
      return "Nr1_16";
    case QaMulMmVariant::Nr1_16Fp16Acc:
      return "Nr1_16Fp16Acc";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when a new variant is not handled above.
  return "Default";
}

Result<std::optional<QaDispatchTraceBegin>> maybe_begin_qa_dispatch_trace(
    Tq1sDirectMetalRuntime& rt, platform::metal::ComputeCommandEncoder& encoder, const MetalBufferHandle& act_scales,
    const MetalBufferHandle& act_codes, const Tq1sProjectionLayout& layout, const MetalBufferHandle& output) {
  if (!qa_traces_enabled()) return std::optional<QaDispatchTraceBegin>();
  // The ticket is taken after the switch test, so disabled tracing uses up no numbers. It comes
  // before the steps that can fail, so an error below leaves a gap in the idx values.
  const std::optional<std::uint64_t> ticket = take_qa_trace_ticket("[qa-dispatch-trace]");
  if (!ticket) return std::optional<QaDispatchTraceBegin>();
  const std::uint64_t scale_bytes = ZOV_TRY(act_scale_bytes(layout));
  const std::uint64_t code_bytes = ZOV_TRY(act_code_bytes(layout));
  // One snapshot of the ops serves both copies and the fill, even if the table is replaced
  // meanwhile.
  const TraceGpuOps gpu = ops();
  MetalBufferHandle scales_copy = ZOV_TRY(copy_buffer(rt, scale_bytes, "qa-dispatch-trace-act-scales-copy"));
  MetalBufferHandle codes_copy = ZOV_TRY(copy_buffer(rt, code_bytes, "qa-dispatch-trace-act-codes-copy"));
  // Encoded before the projection, so the copies hold the activations as the kernel finds them.
  // The f32 scales are copied as bytes too, which keeps their bit patterns unchanged.
  ZOV_TRY(gpu.copy_u8(rt, encoder, scales_copy, act_scales, scale_bytes));
  ZOV_TRY(gpu.copy_u8(rt, encoder, codes_copy, act_codes, code_bytes));

  const std::uint64_t out_elems = ZOV_TRY(layout.output_elems());
  // Checks that the output can hold the poisoned range before the fill is encoded, since the fill
  // writes into the real output and not into a copy.
  ZOV_TRY(ensure_f32_buffer_len(output, out_elems, "qa dispatch trace poison out"));
  // An output that is also an input of the dispatch keeps its contents: tracing must not change
  // what the projection reads.
  if (!output.same_buffer(act_scales) && !output.same_buffer(act_codes))
    ZOV_TRY(gpu.fill_f32_bits(rt, encoder, output, out_elems, POISON_F32_BITS));
  // Ownership of both copies and the ticket passes to the caller, who hands them to the queue step
  // once the dispatch is encoded.
  return std::optional<QaDispatchTraceBegin>(QaDispatchTraceBegin{std::move(scales_copy), std::move(codes_copy), *ticket});
}

// Call this after encoding the dispatch on the same encoder; otherwise the output copy would
// capture the poison instead of the result. The begin record is consumed, and an empty one makes
// this a no-op.
Result<void> maybe_queue_qa_dispatch_trace_fields(
    Tq1sDirectMetalRuntime& rt, platform::metal::ComputeCommandEncoder& encoder,
    std::optional<QaDispatchTraceBegin> begin, std::string_view route, std::string_view kernel_name,
    std::optional<QaMulMmVariant> variant, const MetalBufferHandle& weight_scales,
    const MetalBufferHandle& weight_codes, const MetalBufferHandle& act_scales, const MetalBufferHandle& act_codes,
    const QaParamsFields& params, const Tq1sProjectionLayout& layout, const MetalBufferHandle& output) {
  if (!begin) return {};
  const Tq1sProjectionLayout& l = layout;
  // The activation ranges keep offset 0 because the projection reads those buffers from their
  // start; the weight ranges are shifted by start_row.
  ByteRange ws, wq, as, ac;
  // With start_row=4, out_rows=2 and blocks_per_row=8 the scale range starts at 4 * 8 * 4 = 128
  // bytes and is 2 * 8 * 4 = 64 bytes long.
  ws.offset = ZOV_TRY(checked_f32_bytes(
      ZOV_TRY(checked_product({l.start_row, l.blocks_per_row}, "qa dispatch trace scale offset overflow")),
      "qa dispatch trace scale offset"));
  ws.length = ZOV_TRY(checked_f32_bytes(
      ZOV_TRY(checked_product({l.out_rows, l.blocks_per_row}, "qa dispatch trace scale length overflow")),
      "qa dispatch trace scale length"));
  // For the same rows at qbytes=24 the codes start at 4 * 8 * 24 = 768 and span 2 * 8 * 24 = 384
  // bytes.
  wq.offset =
      ZOV_TRY(checked_product({l.start_row, l.blocks_per_row, l.qbytes}, "qa dispatch trace weight code offset overflow"));
  wq.length =
      ZOV_TRY(checked_product({l.out_rows, l.blocks_per_row, l.qbytes}, "qa dispatch trace weight code length overflow"));
  as.length = ZOV_TRY(act_scale_bytes(l));
  ac.length = ZOV_TRY(act_code_bytes(l));
  const std::uint64_t out_elems = ZOV_TRY(l.output_elems());
  const std::uint64_t out_copy_len = ZOV_TRY(checked_f32_bytes(out_elems, "qa dispatch trace out"));

  MetalBufferHandle out_copy = ZOV_TRY(copy_buffer(rt, out_copy_len, "qa-dispatch-trace-copy"));
  // The copy is encoded right behind the dispatch, so later work that reuses the output buffer
  // does not change what the trace reports.
  ZOV_TRY(ops().copy_f32(rt, encoder, out_copy, output, out_elems));

  // The digest depends on this field order; changing it would make params hashes incomparable with
  // earlier lines.
  const std::array<std::uint32_t, 7> fields{params.n_k,           params.n_r0,     params.n_r1,   params.start_row,
                                            params.blocks_per_row, params.w_qbytes, params.a_qbytes};
  const std::uint64_t ws_hash =
      ZOV_TRY(hash_buffer_range(weight_scales, ws.offset, ws.length, "qa dispatch trace weight scales"));
  const std::uint64_t wq_hash =
      ZOV_TRY(hash_buffer_range(weight_codes, wq.offset, wq.length, "qa dispatch trace weight codes"));
  // These activation digests read the buffers on the CPU at encoding time. If an earlier pass in
  // the same recording fills them, it may not have run yet, so they can differ from the digests of
  // the GPU copies.
  const std::uint64_t as_hash = ZOV_TRY(hash_buffer_range(act_scales, 0, as.length, "qa dispatch trace act scales"));
  const std::uint64_t ac_hash = ZOV_TRY(hash_buffer_range(act_codes, 0, ac.length, "qa dispatch trace act codes"));
  // One bit per input that shares the output's buffer: an output used for both activation inputs
  // gives 4 | 8 = 12, printed as 0xc. With bit 4 or 8 set the output was not poisoned, so
  // poison_left says nothing about unwritten values.
  const auto alias = static_cast<std::uint8_t>(
      (output.same_buffer(weight_scales) ? 1 : 0) | (output.same_buffer(weight_codes) ? 2 : 0) |
      (output.same_buffer(act_scales) ? 4 : 0) | (output.same_buffer(act_codes) ? 8 : 0));
  QaDispatchTraceRecord record{.layout = layout,
                               .weight_scales = ws,
                               .weight_codes = wq,
                               .act_scales = as,
                               .act_codes = ac,
                               .route = std::string(route),
                               .kernel = std::string(kernel_name),
                               .ticket = begin->ticket,
                               .params = params,
                               .params_hash = hash_of(std::as_bytes(std::span(fields))),
                               .weight_scales_hash = ws_hash,
                               .weight_codes_hash = wq_hash,
                               .act_scales_hash = as_hash,
                               .act_codes_hash = ac_hash,
                               .out_len = output.length(),
                               .out_copy_len = out_copy_len,
                               .act_scales_copy = std::move(begin->act_scales_copy),
                               .act_codes_copy = std::move(begin->act_codes_copy),
                               .out_copy = std::move(out_copy),
                               .alias = alias,
                               .variant = variant};
  // Pushed last, so an error in an earlier step leaves the pending list as it was.
  QA_DISPATCH_TRACE_PENDING.push_back(std::move(record));
  return {};
}

// ---- Activation-quantisation and f32 output traces ----

void push_qa_activation_quant_trace(QaActivationQuantTraceRecord record) {
  // The record is moved in, so its buffers stay referenced from the list until a drain or a
  // discard releases them.
  QA_ACTIVATION_QUANT_TRACE_PENDING.push_back(std::move(record));
}

void push_qa_quant_trace(QaQuantTraceRecord record) { QA_QUANT_TRACE_PENDING.push_back(std::move(record)); }

// Needs no begin step because it captures just the result; call it after the dispatch that writes
// the source has been encoded.
Result<void> maybe_emit_f32_output_trace(Tq1sDirectMetalRuntime& rt, platform::metal::ComputeCommandEncoder& encoder,
                                         std::string_view kernel_name, std::optional<std::string_view> label,
                                         const MetalBufferHandle& source, std::uint64_t rows,
                                         std::uint64_t row_width) {
  if (!qa_traces_enabled()) return {};
  const std::optional<std::uint64_t> ticket = take_qa_trace_ticket("[f32-output-trace]");
  if (!ticket) return {};
  const std::uint64_t count = ZOV_TRY(checked_product({rows, row_width}, "f32 output trace element count overflow"));
  // For 2 rows of 1024 values, count is 2048 and bytes is 8192. The copy op takes the count, while
  // the drain needs the bytes.
  const std::uint64_t bytes = ZOV_TRY(checked_f32_bytes(count, "f32 output trace bytes"));
  MetalBufferHandle copy = ZOV_TRY(copy_buffer(rt, bytes, "f32-output-trace-copy"));
  ZOV_TRY(ops().copy_f32(rt, encoder, copy, source, count));
  // Name and label are turned into owned strings, since the views passed in may be gone by the
  // time of the drain. The values follow the field order of F32OutputTraceRecord.
  F32_OUTPUT_TRACE_PENDING.push_back({std::string(kernel_name),
                                      label ? std::optional<std::string>(std::string(*label)) : std::nullopt,
                                      std::move(copy), *ticket, rows, row_width, bytes});
  return {};
}

// ---- Drains ----

void drain_qa_activation_quant_trace_pending() {
  // The exchange empties the thread's list before the loop, so a record is not reported twice. The
  // moved-out vector lives until the loop ends and then releases the copies.
  for (QaActivationQuantTraceRecord& r : std::exchange(QA_ACTIVATION_QUANT_TRACE_PENDING, {})) {
    const auto hidden = copy_contents(r.hidden_copy, r.hidden_bytes);
    const auto scales = copy_contents(r.scales_copy, r.scale_bytes);
    const auto codes = copy_contents(r.codes_copy, r.code_bytes);
    // The row lengths for the per-row digests are 4 bytes per hidden value, 4 per block scale and
    // 24 per block of codes: at 4 blocks per row, 16 and 96 bytes for the last two. A batch row
    // that differs between two runs can be found this way.
    emit_drained(fmt::format(
        "[qa-act-quant-trace] idx={} fn={} batch_rows={} hidden_dim={} blocks_per_row={} ph={} hidden={} scales={} "
        "codes={} hidden_rows={} scale_rows={} code_rows={}",
        r.ticket, r.kernel, r.batch_rows, r.hidden_dim, r.blocks_per_row, h(r.params_hash), h(hash_of(hidden)),
        h(hash_of(scales)), h(hash_of(codes)), format_row_hashes(hidden, r.batch_rows, r.hidden_dim * 4),
        format_row_hashes(scales, r.batch_rows, r.blocks_per_row * 4),
        format_row_hashes(codes, r.batch_rows, r.blocks_per_row * 24)));
  }
}

void drain_qa_quant_trace_pending() {
  for (QaQuantTraceRecord& r : std::exchange(QA_QUANT_TRACE_PENDING, {})) {
    // Gate and up have the same shape, so one length serves both. They get whole-buffer digests
    // only; the per-row lists cover the scales and codes.
    const auto gate = copy_contents(r.gate_copy, r.hidden_bytes);
    const auto up = copy_contents(r.up_copy, r.hidden_bytes);
    const auto scales = copy_contents(r.scales_copy, r.scale_bytes);
    const auto codes = copy_contents(r.codes_copy, r.code_bytes);
    emit_drained(fmt::format(
        "[qa-quant-trace] idx={} fn={} batch_rows={} intermediate_dim={} blocks_per_row={} ph={} gate={} up={} "
        "scales={} codes={} scale_rows={} code_rows={}",
        r.ticket, r.kernel, r.batch_rows, r.intermediate_dim, r.blocks_per_row, h(r.params_hash), h(hash_of(gate)),
        h(hash_of(up)), h(hash_of(scales)), h(hash_of(codes)),
        format_row_hashes(scales, r.batch_rows, r.blocks_per_row * 4),
        format_row_hashes(codes, r.batch_rows, r.blocks_per_row * 24)));
  }
}

void drain_qa_dispatch_trace_pending() {
  for (QaDispatchTraceRecord& r : std::exchange(QA_DISPATCH_TRACE_PENDING, {})) {
    const auto as_gpu = copy_contents(r.act_scales_copy, r.act_scales.length);
    const auto ac_gpu = copy_contents(r.act_codes_copy, r.act_codes.length);
    const auto out = copy_contents(r.out_copy, r.out_copy_len);
    // Counts output values that still hold the poison pattern: if the dispatch wrote 12 of 16
    // values, 4 remain. A result that happens to be this exact NaN pattern is counted as well.
    std::uint64_t poison_left = 0;
    for (std::size_t i = 0; i + 4 <= out.size(); i += 4) {
      // The bytes are copied into an integer and compared as bits, because the pattern is a NaN
      // and a float comparison with it would fail even on a match.
      std::uint32_t word;
      std::memcpy(&word, out.data() + i, 4);
      poison_left += word == POISON_F32_BITS ? 1 : 0;
    }
    const QaParamsFields& p = r.params;
    const std::string variant =
        r.variant ? fmt::format("Some({})", variant_name(*r.variant)) : std::string("None");
    // The as_cpu and ac_cpu digests date from encoding and as_gpu and ac_gpu from the copies made
    // ahead of the dispatch, so a difference within a pair shows that the activations changed in
    // between. Weights have only the encoding-time digest.
    emit_drained(fmt::format(
        "[qa-dispatch-trace] idx={} route={} fn={} variant={} {} "
        "params=[n_k={},n_r0={},n_r1={},start={},blocks={},wq={},aq={}] ph={} ws={}@{}+{} wq={}@{}+{} "
        "as_cpu={}@{}+{} as_gpu={} ac_cpu={}@{}+{} ac_gpu={} out={} out_len={} poison_left={} alias=0x{:x}",
        r.ticket, r.route, r.kernel, variant, layout_text(r.layout), p.n_k, p.n_r0, p.n_r1, p.start_row,
        p.blocks_per_row, p.w_qbytes, p.a_qbytes, h(r.params_hash), h(r.weight_scales_hash), r.weight_scales.offset,
        r.weight_scales.length, h(r.weight_codes_hash), r.weight_codes.offset, r.weight_codes.length,
        h(r.act_scales_hash), r.act_scales.offset, r.act_scales.length, h(hash_of(as_gpu)), h(r.act_codes_hash),
        r.act_codes.offset, r.act_codes.length, h(hash_of(ac_gpu)), h(hash_of(out)), r.out_len, poison_left,
        r.alias));
  }
}

void drain_f32_output_trace_pending() {
  for (F32OutputTraceRecord& r : std::exchange(F32_OUTPUT_TRACE_PENDING, {})) {
    const auto out = copy_contents(r.out_copy, r.bytes);
    // A missing label prints as "-", which keeps the number of fields constant.
    emit_drained(fmt::format("[f32-output-trace] idx={} fn={} label={} batch_rows={} row_width={} out={} rows={}",
                             r.ticket, r.kernel, r.label ? *r.label : std::string("-"), r.batch_rows, r.row_width,
                             h(hash_of(out)), format_row_hashes(out, r.batch_rows, r.row_width * 4)));
  }
}

// Lines come out grouped by kind, not by ticket. As the kinds share one counter, a dispatch with
// idx 0 is written after an activation quantisation with idx 1.
void drain_qa_dispatch_trace_records() {
  drain_qa_activation_quant_trace_pending();
  drain_qa_quant_trace_pending();
  drain_qa_dispatch_trace_pending();
  drain_f32_output_trace_pending();
}

std::array<std::size_t, 4> pending_counts() {
  // The positions are a contract with discard_pending_after, which reads the counts by index.
  return {QA_ACTIVATION_QUANT_TRACE_PENDING.size(), QA_QUANT_TRACE_PENDING.size(), QA_DISPATCH_TRACE_PENDING.size(),
          F32_OUTPUT_TRACE_PENDING.size()};
}

void discard_pending_after(const std::array<std::size_t, 4>& counts) {
  // Keeps the first `keep` records and erases the rest. A list that has become shorter than the
  // count, for instance after a drain, is left alone.
  const auto cut = [](auto& list, std::size_t keep) {
    if (list.size() > keep) list.erase(list.begin() + static_cast<std::ptrdiff_t>(keep), list.end());
  };
  // With counts {1, 0, 2, 0} and list sizes {3, 0, 2, 1}, two activation quantisation records and
  // one f32 output record are dropped, and both older dispatch records stay. The counts must come
  // from this same thread.
  cut(QA_ACTIVATION_QUANT_TRACE_PENDING, counts[0]);
  cut(QA_QUANT_TRACE_PENDING, counts[1]);
  cut(QA_DISPATCH_TRACE_PENDING, counts[2]);
  cut(F32_OUTPUT_TRACE_PENDING, counts[3]);
}

std::vector<std::string> take_tq6_qa_dispatch_trace_lines() {
  std::lock_guard lock(lines_mutex);
  // Taking and emptying happen under one lock, so a line drained at the same moment on another
  // thread lands either in this result or in the next one and is not lost.
  return std::exchange(QA_DISPATCH_TRACE_LINES, {});
}

}  // namespace vorel_metal::model::tq1s_metal::dispatch_trace
