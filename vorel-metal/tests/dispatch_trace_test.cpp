// Diagnostic traces: digests against the Python reference, line formats, tickets and limits, the
// ledger context, poisoning and aliasing, the drains. GPU copies run as host copies at encode time
// (TraceGpuOps), so each copy holds what its buffer held when it was encoded.
#include "vorel-metal/src/model/tq1s_metal/dispatch_trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorel-metal/tests/gpu_support.h"

namespace vorel_metal::model::tq1s_metal::test {
namespace {

namespace dt = dispatch_trace;
namespace f = features;
using buffers::MetalBufferHandle;
using vorel_core::Result;
using vorel_core::text::turboquant::TurboQuantWeightFormat;

// Log target that logged() filters on; a trace written under another target would not be seen by
// these tests.
constexpr std::string_view kTarget = "vorel_metal::model::tq1s_metal";

// ---- Fixture helpers ----

std::vector<std::byte> pattern(std::size_t n, unsigned mul, unsigned add) {
  std::vector<std::byte> out(n);
  // Byte i is (i * mul + add) mod 256, so mul 7 and add 1 give 1, 8, 15 and so on. Digests in the
  // golden lines depend on these exact values, so changing a multiplier or offset at a call site
  // changes the expected text.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>((i * mul + add) & 255);
  return out;
}

// A zero length means the buffer is exactly as long as the given bytes. Passing empty bytes with a
// length, as in buffer_of({}, 32), allocates an output buffer without writing anything to it.
MetalBufferHandle buffer_of(std::span<const std::byte> bytes, std::uint64_t length = 0) {
  auto b = ok(the_runtime().device().new_buffer_with_accounting_site(length ? length : bytes.size(), "test", "test"));
  ok(b.write_bytes(0, bytes));
  return b;
}

MetalBufferHandle f32_buffer(const std::vector<float>& values) { return buffer_of(std::as_bytes(std::span(values))); }

// Ignores the encoder and copies at once, so a later change to src does not reach dst. The fixture
// relies on this when it alters the activation scales after the begin call.
Result<void> host_copy_u8(rt::Tq1sDirectMetalRuntime&, platform::metal::ComputeCommandEncoder&,
                          const MetalBufferHandle& dst, const MetalBufferHandle& src, std::uint64_t len) {
  std::memmove(dst.contents(), src.contents(), len);
  return {};
}
Result<void> host_copy_f32(rt::Tq1sDirectMetalRuntime& r, platform::metal::ComputeCommandEncoder& e,
                           const MetalBufferHandle& dst, const MetalBufferHandle& src, std::uint64_t count) {
  // The count is in floats, hence the factor of 4 to get bytes.
  return host_copy_u8(r, e, dst, src, 4 * count);
}
Result<void> host_fill(rt::Tq1sDirectMetalRuntime&, platform::metal::ComputeCommandEncoder&,
                       const MetalBufferHandle& dst, std::uint64_t count, std::uint32_t bits) {
  // Count is in 32-bit words and bits is the raw pattern, copied by memcpy so that a NaN payload
  // is stored exactly.
  for (std::uint64_t i = 0; i < count; ++i) std::memcpy(dst.contents() + 4 * i, &bits, 4);
  return {};
}

// Runs the reference script and splits its standard output into lines. If the pipe cannot be
// opened the result is empty, which the callers catch by checking how many lines or digests they
// got.
std::vector<std::string> reference_lines() {
  const std::string command = fmt::format("'{}' '{}/vorel-metal/tests/dispatch_trace_reference.py'", ZOV_PYTHON,
                                          ZOV_SOURCE_DIR);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string text;
  // A line longer than the chunk arrives in several pieces; appending them all before splitting
  // joins them again.
  char chunk[4096];
  while (pipe && std::fgets(chunk, sizeof chunk, pipe.get())) text += chunk;
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    lines.push_back(text.substr(pos, end - pos));
    // A last line without a newline gives npos: substr clamps the length to the end of the text,
    // and pos moves there to stop the loop.
    pos = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

class DispatchTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before any recording, since each trace copy and poison fill goes through these
    // three operations.
    dt::set_trace_gpu_ops({host_copy_u8, host_copy_f32, host_fill});
    f::TEXT_PROJECTION_DISPATCH_TRACE.store(0);
    f::TQ6_QA_DISPATCH_TRACE.store(1);
    f::DEBUG_PREFILL_LEDGER.store(0);
    f::TEXT_PROJECTION_DISPATCH_TRACE_LIMIT.store(50000);
    // Both ticket counters restart at zero because the tests compare literal idx values and the
    // counters outlive a single test.
    dt::TEXT_PROJECTION_DISPATCH_TRACE_COUNT.store(0);
    dt::QA_DISPATCH_TRACE_COUNT.store(0);
    // Order matters: draining turns records left by an earlier test into lines, and the take that
    // follows discards those lines. The sink is attached only afterwards, so leftovers do not show
    // up in logged() either.
    dt::drain_qa_dispatch_trace_records();
    (void)dt::take_tq6_qa_dispatch_trace_lines();
    vorel_core::log::add_sink(sink_);
  }
  // Undoes SetUp so later tests in the same process get the default GPU operations, switches off
  // and the same limit of 50000.
  void TearDown() override {
    vorel_core::log::remove_sink(sink_);
    dt::set_trace_gpu_ops(dt::default_trace_gpu_ops());
    f::TQ6_QA_DISPATCH_TRACE.store(0);
    f::TEXT_PROJECTION_DISPATCH_TRACE.store(0);
    f::DEBUG_PREFILL_LEDGER.store(0);
    f::TEXT_PROJECTION_DISPATCH_TRACE_LIMIT.store(50000);
  }

  // Logged messages of the trace target.
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    // Sink lines have the form target|level|message. Only error-level entries of the trace target
    // pass, and the prefix is cut off so tests can compare bare messages.
    const std::string prefix = std::string(kTarget) + "|error|";
    for (const auto& l : sink_->lines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
    return out;
  }

  // Runs `work(encoder)` in a recording, then the drains.
  template <class F>
  void record(F&& work) {
    // The drain comes after the encoder call has returned, so work can inspect pending_counts()
    // while its records are still queued. Lines are available only once record() is done.
    ok(the_runtime().with_command_encoder("test.trace.command_buffer", "test.trace",
                                          [&](platform::metal::ComputeCommandEncoder& e) -> Result<void> {
                                            work(e);
                                            return {};
                                          }));
    dt::drain_qa_dispatch_trace_records();
  }

  // GoogleTest builds a new fixture object for each test, so the sink starts empty. The same
  // pointer must be used to add and remove it.
  std::shared_ptr<LineSink> sink_ = std::make_shared<LineSink>();
};

// Sizes that follow from this layout: activation scales 2*2*4 = 16 bytes, activation codes 2*2*24
// = 96, output 2*3 floats = 24. Weight ranges skip start_row: scales begin at 1*2*4 = 8 and span
// 3*2*4 = 24 bytes, codes begin at 1*2*24 = 48 and span 144. The golden dispatch line shows these
// as @8+24 and @48+144.
const rt::Tq1sProjectionLayout kLayout{.batch_rows = 2, .in_dim = 64, .start_row = 1, .out_rows = 3,
                                       .blocks_per_row = 2, .qbytes = 24};
// Same seven values as the QuantMmParams in the dispatch fixture, for the entry point that takes
// the fields directly. Values are positional, so their order must follow the struct.
const dt::QaParamsFields kParams{64, 3, 2, 1, 2, 24, 24};

// Stands in for the kernel's parameter record (the template reads the fields by name).
struct QuantMmParams {
  // Member names must stay as they are because the template looks them up; the tests fill them by
  // position, so the order matters too.
  std::uint32_t n_k, n_r0, n_r1, start_row, blocks_per_row, w_qbytes, a_qbytes;
};

// One QA dispatch of the reference fixture: the activation scales change after their GPU copy and
// the "kernel" leaves element 4 of the output unwritten.
void qa_dispatch_fixture(platform::metal::ComputeCommandEncoder& e) {
  auto& r = the_runtime();
  // Four weight rows are needed, start_row 1 plus out_rows 3, so the traced ranges end exactly at
  // the end of both weight buffers.
  const auto w_scales = buffer_of(pattern(4 * 2 * 4, 7, 1));
  const auto w_codes = buffer_of(pattern(4 * 2 * 24, 5, 3));
  const auto a_scales = buffer_of(pattern(2 * 2 * 4, 11, 2));
  const auto a_codes = buffer_of(pattern(2 * 2 * 24, 13, 4));
  // Eight bytes longer than the 24 the layout needs, which shows that out_len reports the buffer
  // length (32) and not the traced output size.
  const auto out = buffer_of({}, 32);
  // Must run before the simulated kernel: it snapshots the activations and poisons the output, and
  // the returned value carries that state to the queue call.
  auto begin = ok(dt::maybe_begin_qa_dispatch_trace(r, e, a_scales, a_codes, kLayout, out));
  ASSERT_TRUE(begin.has_value());
  // Flipping one byte after the snapshot makes as_cpu and as_gpu differ in the golden line, while
  // the untouched codes give equal ac_cpu and ac_gpu.
  a_scales.contents()[0] ^= std::byte{0xFF};
  for (int i = 0; i < 6; ++i) {
    const float v = static_cast<float>(i) + 0.5f;
    // Skipping element 4 leaves its poison word in place, which is reported as poison_left=1.
    if (i != 4) std::memcpy(out.contents() + 4 * i, &v, 4);
  }
  const QuantMmParams p{64, 3, 2, 1, 2, 24, 24};
  // Begin is moved in, so each begun trace can be queued once.
  ok(dt::maybe_queue_qa_dispatch_trace(r, e, std::move(begin), "qa_mul_mm", "tq6_1s_mul_mm_prerot_qa_nr1_16",
                                       dt::QaMulMmVariant::Nr1_16, w_scales, w_codes, a_scales, a_codes, p, kLayout,
                                       out));
}

std::vector<float> iota_f32(std::size_t n, float step, float start) {
  std::vector<float> v(n);
  // The steps and starts used here are multiples of a quarter and exactly representable as floats,
  // so the bytes, and hence the digests, do not depend on rounding.
  for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i);
  return v;
}

// Pushes finished records straight into the two quantiser queues, bypassing the ticket counter;
// idx 7 and 8 in the golden lines are the tickets set here by hand. Byte counts must agree with
// the shapes: 2 rows of 64 floats are 512 bytes, 2 rows of 2 blocks are 16 scale bytes and 96 code
// bytes.
void push_quant_fixtures() {
  std::uint32_t n2 = 2, n1 = 1;
  dt::push_qa_activation_quant_trace({.kernel = "tq6_activation_quantize",
                                      .hidden_copy = f32_buffer(iota_f32(128, 0.25f, -3.0f)),
                                      .scales_copy = buffer_of(pattern(16, 3, 9)),
                                      .codes_copy = buffer_of(pattern(96, 17, 5)),
                                      .ticket = 7,
                                      .batch_rows = 2,
                                      .hidden_dim = 64,
                                      .blocks_per_row = 2,
                                      .params_hash = dt::xxh64(std::as_bytes(std::span(&n2, 1))),
                                      .hidden_bytes = 512,
                                      .scale_bytes = 16,
                                      .code_bytes = 96});
  std::vector<float> up(32);
  // Runs from 1 down to -30, so the up input differs from the gate input and swapping the two
  // would change the digests.
  for (int i = 0; i < 32; ++i) up[i] = 1.0f - static_cast<float>(i);
  dt::push_qa_quant_trace({.kernel = "tq6_silu_mul_activation_quantize",
                           .gate_copy = f32_buffer(iota_f32(32, 0.5f, 0.0f)),
                           .up_copy = f32_buffer(up),
                           .scales_copy = buffer_of(pattern(4, 19, 1)),
                           .codes_copy = buffer_of(pattern(24, 23, 2)),
                           .ticket = 8,
                           .batch_rows = 1,
                           .intermediate_dim = 32,
                           .blocks_per_row = 1,
                           .params_hash = dt::xxh64(std::as_bytes(std::span(&n1, 1))),
                           .hidden_bytes = 128,
                           .scale_bytes = 4,
                           .code_bytes = 24});
}

// ---- Tests ----

TEST(TraceDigests, MatchTheReferenceAndTheRowRules) {
  const auto ref = reference_lines();
  int checked = 0;
  for (const auto& line : ref) {
    std::size_t n = 0;
    char hex[32] = {};
    // Trace lines in the same output do not start with the word digest, so they fail the match and
    // are skipped. The width of 20 leaves room for the 17 characters of a digest and stays inside
    // the 32-byte array.
    if (std::sscanf(line.c_str(), "digest %zu %20s", &n, hex) != 2) continue;
    EXPECT_EQ(dt::digest_text(dt::xxh64(pattern(n, 7, 0))), hex) << "length " << n;
    ++checked;
  }
  // Without this count the loop would pass with no comparison at all when the script prints
  // nothing.
  EXPECT_EQ(checked, 11);
  // Digests are always an h and 16 hex digits, padded with zeros.
  EXPECT_EQ(dt::digest_text(0x1f), "h000000000000001f");
  const auto bytes = pattern(10, 7, 0);
  EXPECT_EQ(dt::format_row_hashes(bytes, 0, 4), "[]");
  EXPECT_EQ(dt::format_row_hashes(bytes, 3, 0), "[]");
  const auto row = [&](std::size_t at) { return dt::digest_text(dt::xxh64(std::span(bytes).subspan(at, 4))); };
  EXPECT_EQ(dt::format_row_hashes(bytes, 2, 4), "[" + row(0) + "," + row(4) + "]");
  // Three rows of 4 need 12 bytes and only 10 exist. The partial third row is dropped, not hashed
  // short.
  EXPECT_EQ(dt::format_row_hashes(bytes, 3, 4), "[" + row(0) + "," + row(4) + "]");  // never past the bytes
  EXPECT_EQ(dt::json_option_usize(std::nullopt), "null");
  EXPECT_EQ(dt::json_option_usize(18446744073709551615ull), "18446744073709551615");
}

TEST(TraceDigests, BufferRangeChecks) {
  const auto b = buffer_of(pattern(16, 7, 0));
  const auto bytes = pattern(16, 7, 0);
  EXPECT_EQ(ok(dt::hash_buffer_range(b, 4, 8, "x")), dt::xxh64(std::span(bytes).subspan(4, 8)));
  // The end 12 + 8 = 20 lies past the 16 bytes, and the message gives the range as half-open.
  EXPECT_EQ(dt::hash_buffer_range(b, 12, 8, "qa dispatch trace act codes").error().what(),
            "qa dispatch trace act codes buffer too small: need bytes [12..20), got len 16");
  // The sum wraps around to 1, which a plain comparison with the length would accept, so overflow
  // has its own error.
  EXPECT_EQ(dt::hash_buffer_range(b, ~0ull, 2, "qa dispatch trace weight codes").error().what(),
            "qa dispatch trace weight codes buffer range overflow");
}

TEST_F(DispatchTraceTest, DrainedLinesMatchTheReference) {
  // Pushed out of drain order: the drains still run quantiser, SiLU, dispatch, f32 output.
  dt::QA_DISPATCH_TRACE_COUNT.store(1);
  record([&](platform::metal::ComputeCommandEncoder& e) {
    auto& r = the_runtime();
    const auto src = f32_buffer(iota_f32(6, 1.5f, 0.0f));
    // The counter was set to 1, so these two f32 traces take tickets 1 and 2.
    ok(dt::maybe_emit_f32_output_trace(r, e, "tq1s_rms_norm", "final_norm", src, 3, 2));
    ok(dt::maybe_emit_f32_output_trace(r, e, "tq1s_rms_norm", std::nullopt, src, 3, 2));
    // Back to zero so that the dispatch gets idx=0 although it is recorded after the f32 outputs.
    dt::QA_DISPATCH_TRACE_COUNT.store(0);
    qa_dispatch_fixture(e);
    push_quant_fixtures();
    // Queue order in the array is activation quantiser, SiLU quantiser, dispatch, f32 output, the
    // same as the drain order.
    EXPECT_EQ(dt::pending_counts(), (std::array<std::size_t, 4>{1, 1, 1, 2}));
  });
  EXPECT_EQ(dt::pending_counts(), (std::array<std::size_t, 4>{0, 0, 0, 0}));

  const std::vector<std::string> golden = {
      "[qa-act-quant-trace] idx=7 fn=tq6_activation_quantize batch_rows=2 hidden_dim=64 blocks_per_row=2 "
      "ph=h277af360cedcb29e hidden=h89a415ce151542b7 scales=h301076e9cb409895 codes=h70d7b73f3aab61a5 "
      "hidden_rows=[h725c2387e636abe8,habc61de32ecacaf9] scale_rows=[he5320d932a4399ea,h242ccb6e086ced35] "
      "code_rows=[h2a96e7c6be6c461b,hbcf9fdd367e99154]",
      "[qa-quant-trace] idx=8 fn=tq6_silu_mul_activation_quantize batch_rows=1 intermediate_dim=32 "
      "blocks_per_row=1 ph=hf42f94001fcb5351 gate=h50c1c339a8c7c616 up=h632bc3b8dd812413 scales=h82e113c1be9fc042 "
      "codes=hecb3cc0c08b7f8ba scale_rows=[h82e113c1be9fc042] code_rows=[hecb3cc0c08b7f8ba]",
      "[qa-dispatch-trace] idx=0 route=qa_mul_mm fn=tq6_1s_mul_mm_prerot_qa_nr1_16 variant=Some(Nr1_16) "
      "batch_rows=2 in_dim=64 start_row=1 out_rows=3 blocks_per_row=2 qbytes=24 "
      "params=[n_k=64,n_r0=3,n_r1=2,start=1,blocks=2,wq=24,aq=24] ph=hffe08957c086e56b ws=h3a0fe26d279cf151@8+24 "
      "wq=hd32f467a25a957e9@48+144 as_cpu=h86a96d2c6095e190@0+16 as_gpu=h928f2237933afa54 "
      "ac_cpu=hb987d05919206e53@0+96 ac_gpu=hb987d05919206e53 out=h4991a7055da25de8 out_len=32 poison_left=1 "
      "alias=0x0",
      "[f32-output-trace] idx=1 fn=tq1s_rms_norm label=final_norm batch_rows=3 row_width=2 out=h95db21dd7d8d3f0a "
      "rows=[h25ff4957f1182252,h3b82830c4ed2bca2,hff50db3ada9869f8]",
      "[f32-output-trace] idx=2 fn=tq1s_rms_norm label=- batch_rows=3 row_width=2 out=h95db21dd7d8d3f0a "
      "rows=[h25ff4957f1182252,h3b82830c4ed2bca2,hff50db3ada9869f8]",
  };
  // Drained lines go both to the log and to a stored list; taking the list empties it, as the
  // third check shows.
  EXPECT_EQ(dt::take_tq6_qa_dispatch_trace_lines(), golden);
  EXPECT_EQ(logged(), golden);
  EXPECT_TRUE(dt::take_tq6_qa_dispatch_trace_lines().empty());

  // The golden lines are the reference script's lines, in drain order.
  const auto ref = reference_lines();
  // Eleven digest lines come first, then the five trace lines at indices 11 to 15.
  ASSERT_EQ(ref.size(), 16u);
  EXPECT_EQ((std::vector<std::string>{ref[12], ref[13], ref[11], ref[14], ref[15]}), golden);  // dispatch listed first
}

TEST_F(DispatchTraceTest, ProjectionDispatchLineAndLimit) {
  f::TEXT_PROJECTION_DISPATCH_TRACE.store(1);
  f::TEXT_PROJECTION_DISPATCH_TRACE_LIMIT.store(2);
  const rt::Tq1sProjectionLayout layout{.batch_rows = 5, .in_dim = 1024, .start_row = 0, .out_rows = 2048,
                                        .blocks_per_row = 32, .qbytes = 24};
  // With a limit of 2, tickets 0 and 1 are logged, ticket 2 logs the omission notice and ticket 3
  // logs nothing, so the notice appears once.
  for (int i = 0; i < 4; ++i)
    dt::trace_projection_dispatch("mul_mm", "tq6_1s_mul_mm_prerot_nr1_16_f16_scales", TurboQuantWeightFormat::Tq6_1s,
                                  layout, {1, 32, 1}, {128, 1, 1});
  const std::string tail =
      " route=mul_mm fn=tq6_1s_mul_mm_prerot_nr1_16_f16_scales format=Tq6_1s batch_rows=5 in_dim=1024 start_row=0 "
      "out_rows=2048 blocks_per_row=32 qbytes=24 threadgroups=(1, 32, 1) threads_per_group=(128, 1, 1)";
  EXPECT_EQ(logged(), (std::vector<std::string>{"[text-projection-dispatch] idx=0" + tail,
                                                "[text-projection-dispatch] idx=1" + tail,
                                                "[text-projection-dispatch] further entries omitted after limit=2"}));
  EXPECT_TRUE(dt::take_tq6_qa_dispatch_trace_lines().empty());  // these go to the log only

  f::TEXT_PROJECTION_DISPATCH_TRACE.store(0);
  dt::trace_projection_dispatch("row", "k", TurboQuantWeightFormat::Tq4_1s, layout, {}, {});
  // The four calls each took a ticket, including the two past the limit.
  EXPECT_EQ(dt::TEXT_PROJECTION_DISPATCH_TRACE_COUNT.load(), 4u);  // no ticket with the switch off
}

TEST_F(DispatchTraceTest, LedgerContextNestsAndRestores) {
  const rt::Tq1sProjectionLayout layout{.batch_rows = 1, .in_dim = 32, .start_row = 8, .out_rows = 16,
                                        .blocks_per_row = 1, .qbytes = 16};
  auto trace = [&] {
    dt::trace_projection_dispatch("row", "tq4_1s_matvec_prerot", TurboQuantWeightFormat::Tq4_1s, layout, {1, 16, 1},
                                  {32, 1, 1});
  };
  // Switch off: the work runs without a context.
  dt::with_prefill_projection_ledger_context(3, "qkv", [&] { EXPECT_FALSE(dt::prefill_projection_ledger_context()); });

  f::DEBUG_PREFILL_LEDGER.store(1);
  // Shown as pulse=9 in the ledger lines. SetUp and TearDown do not touch this value, so the test
  // puts ABSENT back itself.
  f::CURRENT_CAPTURE_PULSE.store(9);
  trace();  // outside any context: nothing
  // The inner context replaces layer 3 with layer 4 for its own trace, then layer 3 returns for
  // the second one. That is why the expected log lists layer 4 first. The result of the work is
  // passed through to the caller.
  const int result = dt::with_prefill_projection_ledger_context(3, "gate_up", [&] {
    dt::with_prefill_projection_ledger_context(4, "down_proj", trace);
    trace();
    return 42;
  });
  EXPECT_EQ(result, 42);
  EXPECT_FALSE(dt::prefill_projection_ledger_context());
  // The context must be removed during unwinding too; otherwise later dispatches would be logged
  // under layer 5.
  EXPECT_THROW(dt::with_prefill_projection_ledger_context(5, "o_proj", [&]() -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_FALSE(dt::prefill_projection_ledger_context());
  f::CURRENT_CAPTURE_PULSE.store(f::ABSENT);

  const std::string tail =
      " route=row fn=tq4_1s_matvec_prerot format=Tq4_1s batch_rows=1 in_dim=32 start_row=8 out_rows=16 "
      "blocks_per_row=1 qbytes=16 threadgroups=(1, 16, 1) threads_per_group=(32, 1, 1)";
  EXPECT_EQ(logged(), (std::vector<std::string>{"[prefill-ledger projection] pulse=9 layer=4 projection=down_proj" + tail,
                                                "[prefill-ledger projection] pulse=9 layer=3 projection=gate_up" + tail}));
}

// Keeps only the ticket, with nullopt for a dispatch that was not traced, so outcomes can be
// compared as a list.
std::optional<std::uint64_t> ticket_of(const std::optional<dt::QaDispatchTraceBegin>& begin) {
  if (!begin) return std::nullopt;
  return begin->ticket;
}

TEST_F(DispatchTraceTest, SharedTicketCounterAndLimit) {
  f::TEXT_PROJECTION_DISPATCH_TRACE_LIMIT.store(3);
  std::vector<std::optional<std::uint64_t>> begun;
  record([&](platform::metal::ComputeCommandEncoder& e) {
    auto& r = the_runtime();
    const auto a_scales = buffer_of(pattern(16, 1, 0));
    const auto a_codes = buffer_of(pattern(96, 1, 0));
    const auto out = buffer_of({}, 24);
    const auto src = f32_buffer({1, 2});
    EXPECT_EQ(dt::take_qa_trace_ticket("[qa-act-quant-trace]"), 0u);  // a quantiser's ticket
    // Ticket sequence: the direct call took 0, this begin takes 1, the f32 trace takes 2. With the
    // limit at 3, the two begins in the loop take 3 and 4 and return no trace.
    begun.push_back(ticket_of(ok(dt::maybe_begin_qa_dispatch_trace(r, e, a_scales, a_codes, kLayout, out))));
    ok(dt::maybe_emit_f32_output_trace(r, e, "k", std::nullopt, src, 1, 2));
    for (int i = 0; i < 2; ++i)
      begun.push_back(ticket_of(ok(dt::maybe_begin_qa_dispatch_trace(r, e, a_scales, a_codes, kLayout, out))));
    // Only the f32 record is waiting in its queue. The begun dispatch was never queued, so ticket
    // 1 produces no line.
    EXPECT_EQ(dt::pending_counts()[3], 1u);
  });
  EXPECT_EQ(begun, (std::vector<std::optional<std::uint64_t>>{1u, std::nullopt, std::nullopt}));
  const auto lines = logged();
  ASSERT_EQ(lines.size(), 2u);
  // The notice is logged at once when ticket 3 is taken, while the f32 line waits for the drain,
  // so the notice comes first despite its higher ticket.
  EXPECT_EQ(lines[0], "[qa-dispatch-trace] further entries omitted after limit=3");
  EXPECT_THAT(lines[1], ::testing::StartsWith("[f32-output-trace] idx=2 fn=k label=- batch_rows=1 row_width=2 "));

  // With both switches off nothing takes a ticket.
  f::TQ6_QA_DISPATCH_TRACE.store(0);
  record([&](platform::metal::ComputeCommandEncoder& e) {
    const auto src = f32_buffer({1, 2});
    ok(dt::maybe_emit_f32_output_trace(the_runtime(), e, "k", std::nullopt, src, 1, 2));
  });
  // Five tickets from the first recording, including the two over the limit, and none from the
  // second.
  EXPECT_EQ(dt::QA_DISPATCH_TRACE_COUNT.load(), 5u);
}

TEST_F(DispatchTraceTest, PoisonSkipsAnOutputThatIsAnInput) {
  // One row of one block: 4 scale bytes, 24 code bytes and an output of 4 floats, 16 bytes.
  const rt::Tq1sProjectionLayout layout{.batch_rows = 1, .in_dim = 32, .start_row = 0, .out_rows = 4,
                                        .blocks_per_row = 1, .qbytes = 24};
  const auto w_scales = buffer_of(pattern(16, 3, 0));
  const auto w_codes = buffer_of(pattern(96, 5, 0));
  const auto a_scales = buffer_of(pattern(4, 7, 0));
  const auto codes_and_out = buffer_of(pattern(24, 9, 0));  // the output is the activation codes buffer
  const auto out = buffer_of({}, 16);
  const QuantMmParams p{32, 4, 1, 0, 1, 24, 24};
  record([&](platform::metal::ComputeCommandEncoder& e) {
    auto& r = the_runtime();
    auto begin = ok(dt::maybe_begin_qa_dispatch_trace(r, e, a_scales, codes_and_out, layout, codes_and_out));
    ASSERT_TRUE(begin);
    // Poisoning here would overwrite the activation codes before the kernel could read them.
    EXPECT_EQ(codes_and_out.with_bytes(0, 24), pattern(24, 9, 0));  // not poisoned
    // Since the output was not poisoned, poison_left is 0, and the alias mask 0x8 marks that the
    // output is the activation codes buffer.
    ok(dt::maybe_queue_qa_dispatch_trace(r, e, std::move(begin), "qa_matvec", "k", std::nullopt, w_scales, w_codes,
                                         a_scales, codes_and_out, p, layout, codes_and_out));
    // A separate output is poisoned; a kernel that writes all of it leaves no poison.
    begin = ok(dt::maybe_begin_qa_dispatch_trace(r, e, a_scales, codes_and_out, layout, out));
    std::uint32_t word;
    // Offset 12 is the last of the four output floats, so this also shows that the fill reaches
    // the end of the output.
    std::memcpy(&word, out.contents() + 12, 4);
    EXPECT_EQ(word, 0x7FC00000u);
    // Overwriting all four words clears the poison, giving poison_left=0 with no alias bit set.
    ok(out.write_f32_slice(0, std::vector<float>{1, 2, 3, 4}));
    ok(dt::maybe_queue_qa_dispatch_trace(r, e, std::move(begin), "qa_matvec", "k", dt::QaMulMmVariant::Default,
                                         w_scales, w_codes, a_scales, codes_and_out, p, layout, out));
  });
  const auto lines = dt::take_tq6_qa_dispatch_trace_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr(" variant=None "));
  EXPECT_THAT(lines[0], ::testing::EndsWith(" out_len=24 poison_left=0 alias=0x8"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr(" variant=Some(Default) "));
  EXPECT_THAT(lines[1], ::testing::EndsWith(" out_len=16 poison_left=0 alias=0x0"));
}

TEST_F(DispatchTraceTest, ErrorsFailTheTracedDispatch) {
  auto& r = the_runtime();
  // The layout needs 24 output bytes, so a 16-byte buffer is rejected before poisoning.
  const auto small = buffer_of({}, 16);
  const auto a_scales = buffer_of(pattern(16, 1, 0));
  const auto a_codes = buffer_of(pattern(96, 1, 0));
  // Holds just the weight scales of the row that start_row skips, so the range [8..32) starts at
  // its very end.
  const auto w = buffer_of(pattern(8, 1, 0));
  ok(the_runtime().with_command_encoder("t", "t", [&](platform::metal::ComputeCommandEncoder& e) -> Result<void> {
    EXPECT_EQ(dt::maybe_begin_qa_dispatch_trace(r, e, a_scales, a_codes, kLayout, small).error().what(),
              "qa dispatch trace poison out buffer too small: need bytes [0..24), got len 16");
    auto huge = kLayout;
    // 2^40 rows times 2^30 blocks is 2^70, so the element count itself overflows 64 bits.
    huge.batch_rows = std::uint64_t{1} << 40;
    huge.blocks_per_row = std::uint64_t{1} << 30;
    EXPECT_EQ(dt::maybe_begin_qa_dispatch_trace(r, e, a_scales, a_codes, huge, small).error().what(),
              "qa dispatch trace act scale length overflow");
    // Now the count is 2^62, which fits, but 4 bytes per scale makes 2^64 and overflows in the
    // byte count step, hence the different message.
    huge.blocks_per_row = std::uint64_t{1} << 22;
    EXPECT_EQ(dt::maybe_begin_qa_dispatch_trace(r, e, a_scales, a_codes, huge, small).error().what(),
              "qa dispatch trace act scale length byte count overflow");
    // The weight ranges are checked against the buffers when the record is queued.
    const auto out = buffer_of({}, 24);
    auto begin = ok(dt::maybe_begin_qa_dispatch_trace(r, e, a_scales, a_codes, kLayout, out));
    EXPECT_EQ(dt::maybe_queue_qa_dispatch_trace_fields(r, e, std::move(begin), "qa", "k", std::nullopt, w, w,
                                                       a_scales, a_codes, kParams, kLayout, out)
                  .error()
                  .what(),
              "qa dispatch trace weight scales buffer too small: need bytes [8..32), got len 8");
    // Rows times width overflows, and this is reported before the undersized buffer matters.
    EXPECT_EQ(dt::maybe_emit_f32_output_trace(r, e, "k", std::nullopt, small, ~0ull, 2).error().what(),
              "f32 output trace element count overflow");
    // The expected errors were examined above and not passed on, so the recording itself succeeds.
    return {};
  }));
  dt::drain_qa_dispatch_trace_records();
  // None of the failed calls may leave a queued record behind, not even the one whose begin
  // succeeded.
  EXPECT_TRUE(dt::take_tq6_qa_dispatch_trace_lines().empty());
}

}  // namespace
}  // namespace vorel_metal::model::tq1s_metal::test
