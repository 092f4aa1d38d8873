// Projection dispatch: the kernel, grid, threads, threadgroup memory and bindings of each request
// as the capture document records what was encoded; each route's output against the f64 product
// of the decoded weights and the f64-rotated input; the NR1_64 shape diagnostic; the pulse pair
// read once per request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/metal/src/capture.h"
#include "platform/metal/src/capture_document.h"
#include "vorel-metal/src/model/tq1s_metal/dispatch.h"
#include "vorel-metal/tests/gpu_support.h"
#include "vorel-metal/tests/tq_reference.h"

namespace vorel_metal::model::tq1s_metal::test {
namespace {

namespace f = features;
namespace ref = tq_reference;
namespace d = dispatch;
using buffers::MetalBufferHandle;
using buffers::Tq1sMetalTensorBuffers;
using recording::Tq1sCommandBufferRecording;
using nlohmann::ordered_json;
using vorel_core::Result;
using Format = vorel_core::text::turboquant::TurboQuantWeightFormat;

using ref::random_values;

// Keeps the host copy and the GPU buffers of one quantized weight together. The kernels read
// `buffers` while `reference` decodes `host`, so both must come from the same quantization or the
// comparison means nothing.
struct GpuWeight {
  ref::HostWeight host;
  Tq1sMetalTensorBuffers buffers;
};
// A weight with scale_halves ("{name}.halves", a copy of the scales) and, when asked, packed blocks.
GpuWeight gpu_weight(std::mt19937& rng, Format format, std::uint32_t rows, std::uint32_t blocks,
                     const std::string& name, bool halves = true, bool packed = false) {
  // Each block spans 32 input columns, so the weight takes rows * blocks * 32 values. Widening
  // `rows` first makes the whole product a size_t computation.
  ref::HostWeight h = ref::quantize_weight(format, random_values(rng, std::size_t{rows} * blocks * 32), rows, blocks);
  // The labels are what the capture records for each binding, so "w0.scales" or "w1.qs" in an
  // expected string traces back to the name passed here.
  Tq1sMetalTensorBuffers b(labelled_buffer(h.scales, name + ".scales"), labelled_buffer(h.qs, name + ".qs"));
  // The halves hold the same data as the scales under another label. The label is therefore what
  // tells a test which of the two buffers a route bound.
  if (halves) b.scale_halves = labelled_buffer(h.scales, name + ".halves");
  if (packed) b.packed = labelled_buffer(h.packed, name + ".packed");
  // The moves come last because every buffer above is filled from `h`.
  return {std::move(h), std::move(b)};
}

// The dispatches of one recording running `work`, as the capture document describes them.
std::vector<ordered_json> captured_dispatches(const std::function<Result<void>(Tq1sCommandBufferRecording&)>& work) {
  // This local shared pointer keeps the backend alive after the manager is given another one, so
  // its entries can still be read below.
  auto backend = std::make_shared<DocumentBackend>();
  auto& manager = platform::metal::CaptureManager::shared();
  manager.set_backend(backend);
  // An EXPECT is used because the fatal ASSERT macros need a function returning void. A failed
  // start marks the test as failed but lets it run on.
  EXPECT_TRUE(manager.start_capture({}));
  ok(the_runtime().with_command_recording("test.dispatch.command_buffer", "test.dispatch",
                                          [&](Tq1sCommandBufferRecording& r) { return work(r); }));
  // Capture has to start before the command buffer is recorded and stop after it, so that the
  // entries cover exactly the work passed in.
  manager.stop_capture();
  // The manager is shared, so a fresh document backend is installed; later captures then do not
  // add to the entries collected here.
  manager.set_backend(std::make_shared<platform::metal::CaptureDocumentBackend>());
  std::vector<ordered_json> out;
  // Flattens command buffers, passes and commands in recorded order and drops commands of other
  // kinds. The order matters because callers compare the list by position, for example a rotation
  // followed by its tile2 multiply. The commands are copied, so the result does not depend on the
  // backend's lifetime.
  for (const auto& cb : backend->entries)
    for (const auto& pass : cb["passes"])
      for (const auto& c : pass["commands"])
        if (c["kind"] == "dispatch") out.push_back(c);
  return out;
}

// "kernel grid=[x,y,z] threads=N tgmem=M bind=a,b,c" of one captured dispatch.
std::string describe(const ordered_json& c) {
  // Labels are joined in the order of the bindings array, so two swapped arguments change the
  // string. The scratch prefix is 17 characters long; cutting it turns a scratch label into the
  // short form used in the table, such as projection_rotated_hidden.
  std::string bind;
  for (const auto& b : c["bindings"]) {
    std::string label = b["buffer"];
    if (label.rfind("zov.tq1s.scratch.", 0) == 0) label = label.substr(17);
    bind += (bind.empty() ? "" : ",") + label;
  }
  // Kernels without threadgroup memory have an empty array, which is reported as 0. Otherwise the
  // first entry is the one shown.
  const std::uint64_t tgmem = c["threadgroup_memory"].empty() ? 0 : c["threadgroup_memory"][0].get<std::uint64_t>();
  // `threads` is the first threadgroup dimension alone, while the grid is dumped whole in compact
  // form, giving "[1,2,1]" without spaces.
  return fmt::format("{} grid={} threads={} tgmem={} bind={}", c["function"].get<std::string>(),
                     c["grid"].dump(), c["threadgroup"][0].get<int>(), tgmem, bind);
}

class DispatchTest : public DeterministicFlavourTest {};

// Selects one of four encode functions. For the rotated values the input counts as rotated already
// and must be used as it is; for the un-rotated ones the route does the rotation, either fused
// into the kernel or as a dispatch of its own.
enum class Op { Unrotated, Rotated, PairUnrotated, PairRotated };

// One request and the exact dispatches it must produce. `halves` and `packed` decide which
// optional buffers the weights own, and `switches` holds the flags set for this case alone.
struct Case {
  std::string what;
  Format format;
  // `k` has to be a multiple of 32, since the block count comes from the integer division k / 32.
  std::uint32_t n, k, r;  // batch rows, in_dim, out_rows
  Op op;
  std::vector<std::pair<f::FlagSwitch*, std::uint8_t>> switches;
  bool halves = true, packed = false;
  // The whole list is compared, so an extra, missing or reordered dispatch fails just as a wrong
  // kernel does.
  std::vector<std::string> want;  // one description per dispatch
};

// The expected grids follow from the tile sizes. In mul_mm, 40 rows and 192 outputs with 32-row
// tiles give ceil(40/32) = 2 by 192/64 = 3, and 100 outputs round up to 2 tiles. tile_wide covers
// 8 outputs per step, so 1024 gives 128. tile2 covers 2 and puts the batch rows in z. The scalar
// kernels take one step per output element, so 4 rows of 100 give 400.
TEST_F(DispatchTest, KernelShapeAndBindingsAsEncoded) {
  const std::vector<Case> cases = {
      {"TQ4 9 rows un-rotated: fused rotation", Format::Tq4_1s, 9, 64, 128, Op::Unrotated, {}, true, false,
       {"tq4_1s_mul_mm_fusedrot_nr1_16 grid=[1,2,1] threads=128 tgmem=8192 bind=x,w0.scales,w0.qs,mul_mm_params,out0"}},
      {"TQ4 9 rows un-rotated, no mul_mm: rotation then tile2", Format::Tq4_1s, 9, 64, 128, Op::Unrotated,
       {{&f::STRICT_METAL_FORCE_NO_MUL_MM, 1}}, true, false,
       {"tq1s_rotate_hidden grid=[1,2,9] threads=32 tgmem=0 bind=x,rotate_hidden_params,projection_rotated_hidden",
        "tq4_1s_matmul_prerot_tile2 grid=[1,64,9] threads=32 tgmem=0 "
        "bind=projection_rotated_hidden,w0.scales,w0.qs,project_params,out0"}},
      {"TQ4 9 rows rotated, scale halves", Format::Tq4_1s, 9, 64, 128, Op::Rotated, {}, true, false,
       {"tq4_1s_mul_mm_prerot_nr1_16_f16_scales grid=[1,2,1] threads=128 tgmem=8192 "
        "bind=x,w0.halves,w0.qs,mul_mm_params,out0"}},
      {"TQ4 9 rows rotated, no halves", Format::Tq4_1s, 9, 64, 128, Op::Rotated, {}, false, false,
       {"tq4_1s_mul_mm_prerot_nr1_16 grid=[1,2,1] threads=128 tgmem=8192 bind=x,w0.scales,w0.qs,mul_mm_params,out0"}},
      {"TQ4 9 rows, halves, fp16 accumulators", Format::Tq4_1s, 9, 64, 128, Op::Rotated,
       {{&f::STRICT_METAL_ENABLE_NR1_16_FP16_ACC, 1}}, true, false,
       {"tq4_1s_mul_mm_prerot_nr1_16_f16_scales_fp16acc grid=[1,2,1] threads=128 tgmem=8192 "
        "bind=x,w0.halves,w0.qs,mul_mm_params,out0"}},
      {"TQ8 40 rows fast flags: no partial 64-row tile", Format::Tq8_1s, 40, 64, 192, Op::Rotated,
       {{&f::GENERIC_TQ1S_MUL_MM_FP16_ACC_ENABLED, 1}, {&f::GENERIC_TQ1S_MUL_MM_NR1_64_ENABLED, 1}}, true, false,
       {"tq8_1s_mul_mm_prerot_fp16acc grid=[2,3,1] threads=128 tgmem=8192 bind=x,w0.scales,w0.qs,mul_mm_params,out0"}},
      {"TQ4 40 rows, 64-row half tile", Format::Tq4_1s, 40, 64, 1024, Op::Rotated,
       {{&f::GENERIC_TQ1S_MUL_MM_NR1_64_ENABLED, 1}, {&f::STRICT_METAL_ENABLE_TQ4_NR1_64_FP16ACC, 1}}, true, false,
       {"tq4_1s_mul_mm_prerot_nr1_64_fp16acc grid=[1,16,1] threads=256 tgmem=8192 "
        "bind=x,w0.scales,w0.qs,mul_mm_params,out0"}},
      {"TQ4 2 rows, 131072 outputs: 128-row tile", Format::Tq4_1s, 2, 32, 131072, Op::Rotated, {}, true, false,
       {"tq4_1s_mul_mm_prerot_x2 grid=[1,1024,1] threads=128 tgmem=8192 bind=x,w0.scales,w0.qs,mul_mm_params,out0"}},
      {"TQ8 2 rows, 131072 outputs: 64-row tile", Format::Tq8_1s, 2, 32, 131072, Op::Rotated, {}, true, false,
       {"tq8_1s_mul_mm_prerot grid=[1,2048,1] threads=128 tgmem=8192 bind=x,w0.scales,w0.qs,mul_mm_params,out0"}},
      {"TQ4 2 rows, 65472 outputs: 16-row tile", Format::Tq4_1s, 2, 32, 65472, Op::Rotated, {}, false, false,
       {"tq4_1s_mul_mm_prerot_nr1_16 grid=[1,1023,1] threads=128 tgmem=8192 bind=x,w0.scales,w0.qs,mul_mm_params,out0"}},
      {"TQ6 1 row: tile_wide", Format::Tq6_1s, 1, 64, 1024, Op::Rotated, {}, true, false,
       {"tq6_1s_matmul_prerot_tile_wide grid=[1,128,1] threads=128 tgmem=0 bind=x,w0.scales,w0.qs,project_params,out0"}},
      {"TQ6 1 row, odd width: matvec", Format::Tq6_1s, 1, 64, 101, Op::Rotated, {}, true, false,
       {"tq6_1s_matvec_prerot grid=[1,101,1] threads=32 tgmem=0 bind=x,w0.scales,w0.qs,project_params,out0"}},
      {"TQ6 4 rows: scalar matmul", Format::Tq6_1s, 4, 64, 100, Op::Rotated, {}, true, false,
       {"tq6_1s_matmul_prerot grid=[1,400,1] threads=32 tgmem=0 bind=x,w0.scales,w0.qs,project_params,out0"}},
      {"TQ3 1 row, odd width: matvec", Format::Tq3_1s, 1, 64, 6, Op::Rotated, {{&f::STRICT_METAL_FORCE_NO_TILE2, 1}},
       true, false,
       {"tq3_1s_matvec_prerot grid=[1,6,1] threads=32 tgmem=0 bind=x,w0.scales,w0.qs,project_params,out0"}},
      {"TQ4 1 row, packed", Format::Tq4_1s, 1, 64, 64, Op::Rotated, {{&f::STRICT_METAL_ENABLE_PACKED_TQ1S_MUL_MM, 1}},
       true, true,
       {"tq4_1s_matvec_prerot_packed grid=[1,64,1] threads=32 tgmem=0 bind=x,w0.packed,project_params,out0"}},
      {"TQ4 40 rows, packed", Format::Tq4_1s, 40, 64, 100, Op::Rotated,
       {{&f::STRICT_METAL_ENABLE_PACKED_TQ1S_MUL_MM, 1}}, true, true,
       {"tq4_1s_mul_mm_prerot_packed grid=[2,2,1] threads=128 tgmem=8192 bind=x,w0.packed,mul_mm_params,out0"}},
      {"TQ4 40 rows, fp16 accumulators, fake dequant", Format::Tq4_1s, 40, 64, 100, Op::Rotated,
       {{&f::GENERIC_TQ1S_MUL_MM_FP16_ACC_ENABLED, 1}, {&f::STRICT_METAL_FAKE_TQ4_MATMUL_DEQUANT, 1}}, true, false,
       {"tq4_1s_mul_mm_prerot_fp16acc_fake_dequant grid=[2,2,1] threads=128 tgmem=8192 "
        "bind=x,w0.scales,w0.qs,mul_mm_params,out0"}},
      {"TQ4 40 rows, pipelined", Format::Tq4_1s, 40, 64, 100, Op::Rotated,
       {{&f::GENERIC_TQ1S_MUL_MM_FP16_ACC_ENABLED, 1}, {&f::STRICT_METAL_ENABLE_MM_PREROT_PIPELINED, 1}}, true, false,
       {"tq4_1s_mul_mm_prerot_fp16acc_pipelined grid=[2,2,1] threads=128 tgmem=16384 "
        "bind=x,w0.scales,w0.qs,mul_mm_params,out0"}},
      {"paired TQ4 20 rows: two singles", Format::Tq4_1s, 20, 64, 100, Op::PairRotated, {}, true, false,
       {"tq4_1s_mul_mm_prerot grid=[1,2,1] threads=128 tgmem=8192 bind=x,w0.scales,w0.qs,mul_mm_params,out0",
        "tq4_1s_mul_mm_prerot grid=[1,2,1] threads=128 tgmem=8192 bind=x,w1.scales,w1.qs,mul_mm_params,out1"}},
      {"paired TQ8 20 rows, 32-row pair", Format::Tq8_1s, 20, 64, 100, Op::PairRotated,
       {{&f::STRICT_METAL_ENABLE_MUL_MM2_NR1_32, 1}}, true, false,
       {"tq8_1s_mul_mm2_prerot grid=[1,2,1] threads=256 tgmem=16384 "
        "bind=x,w0.scales,w0.qs,w1.scales,w1.qs,mul_mm_params,out0,out1"}},
      {"paired TQ3 5 rows: 16-row pair", Format::Tq3_1s, 5, 64, 100, Op::PairRotated, {}, true, false,
       {"tq3_1s_mul_mm2_prerot_nr1_16 grid=[1,2,1] threads=256 tgmem=12288 "
        "bind=x,w0.scales,w0.qs,w1.scales,w1.qs,mul_mm_params,out0,out1"}},
      {"paired TQ8 5 rows, fp16 scales", Format::Tq8_1s, 5, 64, 100, Op::PairRotated,
       {{&f::STRICT_METAL_ENABLE_FP16_SCALE_TQ8_MUL_MM2, 1}}, true, false,
       {"tq8_1s_mul_mm2_prerot_nr1_16_f16_scales grid=[1,2,1] threads=256 tgmem=12288 "
        "bind=x,w0.halves,w0.qs,w1.halves,w1.qs,mul_mm_params,out0,out1"}},
      {"paired TQ4 5 rows un-rotated: fused pair", Format::Tq4_1s, 5, 64, 100, Op::PairUnrotated, {}, true, false,
       {"tq4_1s_mul_mm2_fusedrot_nr1_16 grid=[1,2,1] threads=256 tgmem=12288 "
        "bind=x,w0.scales,w0.qs,w1.scales,w1.qs,mul_mm_params,out0,out1"}},
      {"paired TQ6 1 row: pair tile_wide", Format::Tq6_1s, 1, 64, 64, Op::PairRotated, {}, true, false,
       {"tq6_1s_matmul2_prerot_tile_wide grid=[1,8,1] threads=128 tgmem=0 "
        "bind=x,w0.scales,w0.qs,w1.scales,w1.qs,project_params,out0,out1"}},
      {"paired TQ6 3 rows: pair scalar", Format::Tq6_1s, 3, 64, 10, Op::PairRotated, {}, true, false,
       {"tq6_1s_matmul2_prerot grid=[1,30,1] threads=32 tgmem=0 "
        "bind=x,w0.scales,w0.qs,w1.scales,w1.qs,project_params,out0,out1"}},
      {"paired TQ8 3 rows, no mul_mm: pair tile2", Format::Tq8_1s, 3, 64, 10, Op::PairRotated,
       {{&f::STRICT_METAL_FORCE_NO_MUL_MM, 1}}, true, false,
       {"tq8_1s_matmul2_prerot_tile2 grid=[1,5,3] threads=32 tgmem=0 "
        "bind=x,w0.scales,w0.qs,w1.scales,w1.qs,project_params,out0,out1"}},
  };
  // The fixed seed repeats the same weights on each run. The values do not affect the expectations
  // here, since only descriptions are compared and no output is read back.
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    std::vector<SwitchGuard<features::FlagSwitch>> guards;
    // Reserving first means that adding a guard never relocates those already placed. The guards
    // live until the end of the iteration, so they cover the encoding, and the next case relies on
    // these flags no longer being in force.
    guards.reserve(c.switches.size());
    for (auto [s, v] : c.switches) guards.emplace_back(*s, v);
    const std::uint32_t blocks = c.k / 32;
    const GpuWeight w0 = gpu_weight(rng, c.format, c.r, blocks, "w0", c.halves, c.packed);
    // Built for single requests too, where it stays unbound; a "w1" label in a single request
    // would therefore show up as a mismatch.
    const GpuWeight w1 = gpu_weight(rng, c.format, c.r, blocks, "w1", c.halves, c.packed);
    const auto x = labelled_buffer(random_values(rng, std::size_t{c.n} * c.k), "x");
    const auto out0 = labelled_buffer(std::vector<float>(std::size_t{c.n} * c.r), "out0");
    const auto out1 = labelled_buffer(std::vector<float>(std::size_t{c.n} * c.r), "out1");
    // The fields are batch rows, input width, first output row, output rows, blocks per row and
    // code bytes per block. The first row is 0 here; the f64 test below covers a non-zero one.
    const rt::Tq1sProjectionLayout layout{c.n, c.k, 0, c.r, blocks, c.format.code_bytes()};
    const auto got = captured_dispatches([&](Tq1sCommandBufferRecording& r) -> Result<void> {
      switch (c.op) {
        case Op::Unrotated:
          return d::encode_project_hidden_dispatch_from_buffer_to_buffer(r, c.format, w0.buffers, x, layout, out0);
        case Op::Rotated:
          return d::encode_project_hidden_prerot_auto_dispatch_from_buffer_to_buffer(r, c.format, w0.buffers, x,
                                                                                     layout, out0);
        case Op::PairUnrotated:
          return d::encode_project_hidden_pair_dispatch_from_buffer_to_buffers(r, c.format, w0.buffers, w1.buffers, x,
                                                                              layout, out0, out1);
        case Op::PairRotated:
          return d::encode_project_hidden_pair_prerot_auto_dispatch_from_buffer_to_buffers(
              r, c.format, w0.buffers, w1.buffers, x, layout, out0, out1);
      }
      // Each enumerator returns above; this gives the lambda a value on the remaining path.
      return {};
    });
    std::vector<std::string> described;
    for (const auto& g : got) described.push_back(describe(g));
    // A mismatch does not stop the loop, so one run reports each differing case by its `what`
    // text.
    EXPECT_EQ(described, c.want) << c.what;
  }
}

// ---- outputs against f64 ----

// out[t][r] = sum_k W[start + r][k] * rot(x[t])[k] in f64, and the matching sum of magnitudes.
void reference(const ref::HostWeight& w, const std::vector<float>& x, std::uint32_t n, std::uint32_t start,
               std::uint32_t r_count, bool rotate, std::vector<double>& want, std::vector<double>& mag) {
  // The input width is derived from the weight, so `x` must hold n rows of exactly this many
  // values.
  const std::size_t k = std::size_t{w.blocks_per_row} * 32;
  want.assign(std::size_t{n} * r_count, 0.0);
  mag.assign(want.size(), 0.0);
  for (std::uint32_t t = 0; t < n; ++t) {
    std::vector<double> xr(k);
    for (std::size_t b = 0; b < k; b += 32) {
      // Rotation works on each group of 32 values separately. It is computed even when `rotate` is
      // false, in which case the raw input is taken instead.
      const auto v = ref::rotate_f64(&x[t * k + b], false);
      for (int j = 0; j < 32; ++j) xr[b + j] = rotate ? v[j] : x[t * k + b + j];
    }
    for (std::uint32_t r = 0; r < r_count; ++r)
      for (std::size_t i = 0; i < k; ++i) {
        // `start` shifts only the weight row. The output stays dense from zero: with start = 7,
        // output row 0 uses weight row 7.
        want[t * r_count + r] += w.at(start + r, i) * xr[i];
        // The magnitudes do not cancel, unlike the products: terms of +5 and -5 sum to 0 but leave
        // a magnitude of 10. Scaling the tolerance by this sum keeps it meaningful when the true
        // result is near zero.
        mag[t * r_count + r] += std::fabs(w.at(start + r, i) * xr[i]);
      }
  }
}

// Runs 4 formats by 7 shapes, single and paired, rotated and not: 112 requests. Kernel names are
// not checked here; the shapes and switches are chosen to reach the different routes, and only the
// numbers are compared.
TEST_F(DispatchTest, EveryRouteMatchesF64) {
  struct Shape {
    std::uint32_t n, r;
    std::vector<std::pair<f::FlagSwitch*, std::uint8_t>> switches;
  };
  // Rows 1 (tile_wide, odd: tile2 or scalar), 5 (16-row tile, fused rotation), 40 (32-row tile,
  // fp16 accumulators), 64 (64-row tile), no mul_mm (tile2 / scalar of several rows), paired 32-row.
  const std::vector<Shape> shapes = {
      {1, 72, {}}, {1, 13, {}}, {5, 100, {}}, {40, 100, {{&f::GENERIC_TQ1S_MUL_MM_FP16_ACC_ENABLED, 1}}},
      {64, 128, {{&f::GENERIC_TQ1S_MUL_MM_NR1_64_ENABLED, 1}}}, {6, 14, {{&f::STRICT_METAL_FORCE_NO_MUL_MM, 1}}},
      {20, 64, {{&f::STRICT_METAL_ENABLE_MUL_MM2_NR1_32, 1}}}};
  std::mt19937 rng(9);
  // A non-zero start exercises the row offset into the weight buffers. The weights get start + r
  // rows, so the requested range ends exactly at the last one. Three blocks make the input 96
  // wide.
  const std::uint32_t blocks = 3, start = 7;
  for (Format format : {Format::Tq3_1s, Format::Tq4_1s, Format::Tq6_1s, Format::Tq8_1s})
    for (const Shape& s : shapes)
      for (bool paired : {false, true})
        for (bool rotated : {false, true}) {
          std::vector<SwitchGuard<features::FlagSwitch>> guards;
          guards.reserve(s.switches.size());
          for (auto [sw, v] : s.switches) guards.emplace_back(*sw, v);
          const GpuWeight w0 = gpu_weight(rng, format, start + s.r, blocks, "w0");
          const GpuWeight w1 = gpu_weight(rng, format, start + s.r, blocks, "w1");
          // Stays un-rotated throughout, because `reference` applies the rotation itself.
          const auto xv = random_values(rng, std::size_t{s.n} * blocks * 32);
          std::vector<float> xin = xv;
          if (rotated)
            for (std::size_t b = 0; b < xv.size(); b += 32) {
              // For the rotated entry points the input is rotated here in f64 and then rounded to
              // float. Both kinds of request thus share one expected product, computed from `xv`.
              const auto v = ref::rotate_f64(&xv[b], false);
              for (int j = 0; j < 32; ++j) xin[b + j] = static_cast<float>(v[j]);
            }
          const auto x = labelled_buffer(xin, "x");
          // NaN fails any nearness check, so an element the kernel never wrote is caught rather
          // than passing as a plausible zero.
          const auto out0 = labelled_buffer(std::vector<float>(std::size_t{s.n} * s.r, NAN), "out0");
          const auto out1 = labelled_buffer(std::vector<float>(std::size_t{s.n} * s.r, NAN), "out1");
          const rt::Tq1sProjectionLayout layout{s.n, blocks * 32u, start, s.r, blocks, format.code_bytes()};
          ok(the_runtime().with_command_recording("t", "t", [&](Tq1sCommandBufferRecording& r) -> Result<void> {
            if (paired)
              return rotated ? d::encode_project_hidden_pair_prerot_auto_dispatch_from_buffer_to_buffers(
                                   r, format, w0.buffers, w1.buffers, x, layout, out0, out1)
                             : d::encode_project_hidden_pair_dispatch_from_buffer_to_buffers(
                                   r, format, w0.buffers, w1.buffers, x, layout, out0, out1);
            return rotated ? d::encode_project_hidden_prerot_auto_dispatch_from_buffer_to_buffer(r, format, w0.buffers,
                                                                                                 x, layout, out0)
                           : d::encode_project_hidden_dispatch_from_buffer_to_buffer(r, format, w0.buffers, x, layout,
                                                                                     out0);
          }));
          // Matrix kernels round weights and activations to half; half accumulators lose more.
          const double tol = s.switches.empty() || s.n < 2 ? 3e-3 : 1.2e-2;
          for (int which = 0; which < (paired ? 2 : 1); ++which) {
            std::vector<double> want, mag;
            // Takes `xv` with rotation on, never `xin`; passing the rotated input would apply the
            // rotation twice.
            reference(which ? w1.host : w0.host, xv, s.n, start, s.r, true, want, mag);
            const auto got = ok((which ? out1 : out0).read_f32_vec(0, want.size()));
            // Stops at the first bad element, since a wrong kernel would otherwise report
            // thousands. The added 1e-6 keeps the bound above zero when all terms of the sum are
            // zero.
            for (std::size_t i = 0; i < want.size(); ++i)
              ASSERT_NEAR(got[i], want[i], tol * mag[i] + 1e-6)
                  << format.debug() << " n=" << s.n << " r=" << s.r << " paired=" << paired << " rotated=" << rotated
                  << " output " << which << " element " << i;
          }
        }
}

// ---- choices and failures ----

TEST_F(DispatchTest, PulsePairsAndTheNr1_64Diagnostic) {
  // A pulse value of 0 or all-ones never applies; the current pulse does, once per request.
  f::CURRENT_CAPTURE_PULSE.store(7);
  const rt::Tq1sProjectionLayout layout{40, 64, 0, 128, 2, 16};
  for (std::uint64_t pulse : {std::uint64_t{0}, f::ABSENT, std::uint64_t{7}}) {
    f::STRICT_METAL_FORCE_TQ4_MUL_MM_NR1_16_PULSE.store(pulse);
    // The switches are a snapshot, so it has to be taken after the pulse is stored. Editing the
    // copy below leaves the global flags alone.
    d::ProjectionSwitches sw = d::ProjectionSwitches::current();
    EXPECT_EQ(sw.force_tq4_nr1_16, pulse == 7);
    // Rules out the 64-row tile, so the 40-row request shows only the effect of the pulse: the
    // 16-row kernel when forced, the plain one otherwise.
    sw.nr1_64 = false;
    const auto c = ok(d::mul_mm_prerot_choice(Format::Tq4_1s, layout, false, false, sw));
    EXPECT_EQ(c.launch.kernel, pulse == 7 ? "tq4_1s_mul_mm_prerot_nr1_16" : "tq4_1s_mul_mm_prerot");
  }
  // Both pulses were stored directly, without a guard, so they are put back by hand for the tests
  // that follow.
  f::STRICT_METAL_FORCE_TQ4_MUL_MM_NR1_16_PULSE.store(f::ABSENT);
  f::CURRENT_CAPTURE_PULSE.store(f::ABSENT);

  auto sink = std::make_shared<LineSink>();
  vorel_core::log::get("vorel_metal::model::tq1s_metal::dispatch")->sinks().push_back(sink);
  // Default-built rather than taken from the current flags, so global settings do not reach the
  // diagnostic checks.
  d::ProjectionSwitches sw;
  sw.nr1_64_diag = true;
  // 96 % 64 leaves 32 rows over, and TQ8 has no kernel for a partial 64-row tile, so the answer is
  // no. The second identical call gives the same answer but must not log again.
  const rt::Tq1sProjectionLayout shape{96, 64, 0, 320, 2, 32};
  EXPECT_FALSE(d::mul_mm_nr1_large_is_applicable(Format::Tq8_1s, shape, sw));
  EXPECT_FALSE(d::mul_mm_nr1_large_is_applicable(Format::Tq8_1s, shape, sw));
  sw.nr1_64_diag = false;
  // 128 rows fill two tiles, but 300 outputs are refused where 384, which is 6 * 64, are accepted
  // below. The shape is first checked with the diagnostic off and is remembered even so: turning
  // it on afterwards yields no line.
  const rt::Tq1sProjectionLayout quiet{128, 64, 0, 300, 2, 32};
  EXPECT_FALSE(d::mul_mm_nr1_large_is_applicable(Format::Tq8_1s, quiet, sw));  // first seen while off
  sw.nr1_64_diag = true;
  EXPECT_FALSE(d::mul_mm_nr1_large_is_applicable(Format::Tq8_1s, quiet, sw));
  EXPECT_TRUE(d::mul_mm_nr1_large_is_applicable(Format::Tq8_1s, {128, 64, 0, 384, 2, 32}, sw));
  const auto lines = sink->lines();
  // Five calls leave exactly two lines, in this order: the repeat of the first shape and both
  // checks of the quiet one add nothing.
  EXPECT_THAT(lines, ::testing::ElementsAre(
                         "vorel_metal::model::tq1s_metal::dispatch|error|[NR1_64_DIAG] format=Tq8_1s batch_rows=96 "
                         "out_rows=320 in_dim=64 -> skip: no partial-nr1_64 kernel and batch_rows % 64 != 0",
                         "vorel_metal::model::tq1s_metal::dispatch|error|[NR1_64_DIAG] format=Tq8_1s batch_rows=128 "
                         "out_rows=384 in_dim=64 -> selected"));
  auto& sinks = vorel_core::log::get("vorel_metal::model::tq1s_metal::dispatch")->sinks();
  // The logger holds a shared pointer to the sink, so without this removal it would go on
  // collecting lines from later tests.
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
}

TEST_F(DispatchTest, FailedChecksEncodeNothing) {
  std::mt19937 rng(3);
  // Exactly 64 rows of 2 blocks, without halves or packed data. The failing requests below are
  // measured against these sizes.
  const GpuWeight w = gpu_weight(rng, Format::Tq4_1s, 64, 2, "w", false, false);
  // Room for 4 batch rows of 64 inputs, 256 values in all; a request for 5 rows needs 320 and must
  // be refused.
  const auto x = labelled_buffer(random_values(rng, 4 * 64), "x");
  const auto out = labelled_buffer(std::vector<float>(4 * 64), "out");
  // A null switch pointer means the request runs with the flags as they are.
  struct Bad {
    rt::Tq1sProjectionLayout layout;
    std::pair<f::FlagSwitch*, std::uint8_t> sw;
    const char* message;
  };
  // Each request breaks one condition. Starting at row 1 and taking 64 rows needs 65 of the 64
  // available. A single batch row with 65 outputs overruns the scales as well, but on a route
  // outside mul_mm, hence the different message.
  const std::vector<Bad> bad = {
      {{0, 64, 0, 64, 2, 16}, {nullptr, 0}, "prerot tile2 projection layout requires batch_rows > 0"},
      {{4, 64, 0, 64, 2, 16}, {&f::STRICT_METAL_ENABLE_PACKED_TQ1S_MUL_MM, 1},
       "packed TQ1S mul_mm selected but packed buffer was not uploaded"},
      {{4, 64, 1, 64, 2, 16}, {nullptr, 0}, "mul_mm prerot projection weight scales buffer too small"},
      {{4, 64, 0, 64, 2, 12}, {nullptr, 0}, "mul_mm prerot projection weight: qbytes 12 is not the Tq4_1s block's 16"},
      {{5, 64, 0, 64, 2, 16}, {nullptr, 0}, "mul_mm prerot projection hidden buffer too small"},
      {{1, 64, 0, 65, 2, 16}, {nullptr, 0}, "prerot projection weight scales buffer too small"},
  };
  for (const Bad& b : bad) {
    // Optional because the guard exists only when a switch is given, yet has to outlive the `if`
    // and cover the encoding below.
    std::optional<SwitchGuard<features::FlagSwitch>> guard;
    if (b.sw.first) guard.emplace(*b.sw.first, b.sw.second);
    const auto got = captured_dispatches([&](Tq1sCommandBufferRecording& r) -> Result<void> {
      auto res = d::encode_project_hidden_prerot_auto_dispatch_from_buffer_to_buffer(r, Format::Tq4_1s, w.buffers, x,
                                                                                     b.layout, out);
      EXPECT_FALSE(res.has_value());
      // The error is read only when there is one; an unexpected success has already been recorded
      // as a failure by the line above.
      if (!res.has_value()) {
        EXPECT_THAT(res.error().what(), ::testing::HasSubstr(b.message));
      }
      // Reports success to the recording although the encode call failed. The command buffer then
      // completes normally, and the capture can show whether anything was encoded before the check
      // failed.
      return {};
    });
    // A failed check must leave no partial work behind, so even a single dispatch encoded before
    // the error counts as a failure.
    EXPECT_TRUE(got.empty()) << b.message;
  }
}

}  // namespace
}  // namespace vorel_metal::model::tq1s_metal::test
