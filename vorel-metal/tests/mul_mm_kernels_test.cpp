// Matrix projection kernels of f32 activations (tq_projection_mul_mm*.metal.cpp), both builds.
// References: f64 sums over weights decoded from the CPU codec's bytes (tq_reference.h) and input
// rotated in f64; in the deterministic build a scalar transcription of the in-order sum of
// half(w) * half(x) in f32 (or half) accumulators, every kernel bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/metal/src/device.h"
#include "vorel-core/src/text/turboquant.h"
#include "vorel-metal/src/model/metal/tq_params.h"
#include "vorel-metal/tests/kernel_device.h"
#include "vorel-metal/tests/tq_reference.h"
#include "zov-numeric/src/half.h"

namespace vorel_metal::model::metal {
namespace {

namespace pm = platform::metal;
namespace tq = vorel_core::text::turboquant;
using Format = tq::TurboQuantWeightFormat;
using tq_reference::HostWeight;

constexpr uint32_t kSentinel = 0x7fc12345u;  // a NaN pattern no kernel writes

// Narrows to f32 first and then goes to half and back, so a double argument is rounded twice, and
// the result is an f32 that a half can hold.
float half_of(double v) { return zov_numeric::f16_bits_to_f32(zov_numeric::f32_to_f16_bits(static_cast<float>(v))); }

// The kernel device with a one-dispatch runner.
struct Gpu : kernel_test::KernelDevice {
  // Each buffer is bound at the index of its place in the vector, so the caller's order must be
  // the kernel's argument order. grid counts threadgroups, not threads. The function returns void
  // because the ASSERT macros need it, and a failed one leaves only this function: the caller
  // carries on.
  void run(const std::string& kernel, bool use_fast, const std::vector<std::shared_ptr<pm::Buffer>>& buffers,
           pm::Size grid, uint64_t threads, size_t tg_memory) {
    auto fn = (use_fast ? fast : det)->new_function(kernel);
    ASSERT_NE(fn, nullptr) << kernel;
    auto cb = queue->command_buffer();
    auto enc = cb->compute_command_encoder();
    enc->set_compute_pipeline_state(device->new_compute_pipeline_state(fn));
    for (size_t i = 0; i < buffers.size(); ++i) enc->set_buffer(buffers[i], 0, static_cast<uint32_t>(i));
    if (tg_memory) enc->set_threadgroup_memory_length(tg_memory, 0);
    enc->dispatch_threadgroups(grid, {threads, 1, 1});
    enc->end_encoding();
    cb->commit();
    cb->wait_until_completed();
    ASSERT_EQ(cb->status(), pm::CommandBufferStatus::kCompleted) << kernel;
  }
};

// Built on first use and shared by all tests here, so the device and its libraries are set up
// once.
Gpu& gpu() {
  static Gpu g;
  return g;
}

using kernel_test::WorkerCount;

Format format_of(int digit) { return digit == 3 ? Format::Tq3_1s : digit == 4 ? Format::Tq4_1s : Format::Tq8_1s; }

// ---------------------------------------------------------------- kernels

enum class Input { kRotated, kUnrotated };

// Describes a kernel's tile, bindings and host-side needs. paired means two weights and two
// outputs in one dispatch, packed means one weight buffer in place of separate scales and codes,
// and half_acc means the running sum is rounded to half after each term. threads is the size of
// one threadgroup and tg_memory its scratch in bytes; run_mm takes both as given, so they must
// suit the named kernel.
struct MmKernel {
  std::string name;
  uint32_t nr1, tile_rows;  // activation rows and weight rows per threadgroup
  bool paired, packed, half_acc;
  Input input;
  uint32_t threads;
  size_t tg_memory;
};

// Every non-experiment kernel of one format.
std::vector<MmKernel> kernels_of(int d) {
  auto k = [d](const char* suffix, uint32_t nr1, uint32_t tile_rows, bool paired, bool packed, bool half_acc,
               Input input, uint32_t threads, size_t tg) {
    return MmKernel{fmt::format("tq{}_1s_{}", d, suffix), nr1, tile_rows, paired, packed, half_acc, input, threads, tg};
  };
  const Input R = Input::kRotated, U = Input::kUnrotated;
  // Three kernels exist for every format. The conditional groups below bring TQ3 to 4 kernels, TQ4
  // to 16 and TQ8 to 11, and a name added for a format whose library lacks it fails in Gpu::run.
  std::vector<MmKernel> v = {k("mul_mm_prerot", 32, 64, false, false, false, R, 128, 8192),
                             k("mul_mm_prerot_nr1_16", 16, 64, false, false, false, R, 128, 8192),
                             k("mul_mm2_prerot_nr1_16", 16, 64, true, false, false, R, 256, 12288)};
  if (d == 3 || d == 4) v.push_back(k("mul_mm_prerot_x2", 32, 128, false, false, false, R, 128, 8192));
  if (d == 4 || d == 8) {
    for (MmKernel m : {k("mul_mm_prerot_fp16acc", 32, 64, false, false, true, R, 128, 8192),
                       k("mul_mm_prerot_nr1_64", 64, 64, false, false, false, R, 256, 8192),
                       k("mul_mm2_prerot", 32, 64, true, false, false, R, 256, 16384),
                       k("mul_mm_prerot_nr1_16_f16_scales", 16, 64, false, false, false, R, 128, 8192),
                       k("mul_mm2_prerot_nr1_16_f16_scales", 16, 64, true, false, false, R, 256, 12288),
                       k("mul_mm_fusedrot_nr1_16", 16, 64, false, false, false, U, 128, 8192),
                       k("mul_mm2_fusedrot_nr1_16", 16, 64, true, false, false, U, 256, 12288),
                       k("mul_mm2_fusedrot_nr1_16_f16_scales", 16, 64, true, false, false, U, 256, 12288)})
      v.push_back(m);
  }
  if (d == 4) {
    for (MmKernel m : {k("mul_mm_prerot_nr1_64_fp16acc", 64, 64, false, false, true, R, 256, 8192),
                       k("mul_mm_prerot_nr1_16_f16_scales_fp16acc", 16, 64, false, false, true, R, 128, 8192),
                       k("mul_mm_prerot_packed", 32, 64, false, true, false, R, 128, 8192),
                       k("mul_mm_prerot_nr1_16_packed", 16, 64, false, true, false, R, 128, 8192)})
      v.push_back(m);
  }
  return v;
}

// ---------------------------------------------------------------- problems

struct Problem {
  // The output window is weight rows start_row to start_row + out_rows - 1, and blocks counts the
  // groups of 32 columns in a row. x feeds the kernels that rotate by themselves and xr the
  // others. Only w0 gets a packed buffer, since the packed kernels take a single weight.
  int digit;
  uint32_t batch, out_rows, start_row, blocks;
  HostWeight w0, w1;
  std::vector<float> x, xr;  // activations, and rotated block by block (the CPU codec's rotation)
  std::shared_ptr<pm::Buffer> s0, q0, p0, s1, q1, xb, xrb;
};

HostWeight random_weight(std::mt19937_64& rng, int digit, uint32_t rows, uint32_t blocks) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(size_t{rows} * blocks * 32);
  for (float& e : v) e = normal(rng);
  // Rows of very different magnitudes, and an all-zero half block.
  for (uint32_t r = 0; r < rows; r += 3)
    for (size_t k = 0; k < size_t{blocks} * 32; ++k) v[r * blocks * 32 + k] *= 40.0f;
  // Clears columns 16 to 31 of weight row 0, so a window has to start at row 0 to read them; the
  // 15 by 64 entry of kShapes does.
  std::fill_n(v.begin() + 16, 16, 0.0f);
  return tq_reference::quantize_weight(format_of(digit), v, rows, blocks);
}

// Weights carry three rows past the window on each side.
Problem make_problem(int digit, uint32_t batch, uint32_t out_rows, uint32_t start_row, uint32_t blocks,
                     uint64_t seed) {
  // Draws w0, then w1, then the activations from one generator, so equal arguments give equal
  // problems. Later tests build a second copy that way and exchange its buffers without touching
  // the first, and changing the order of the draws changes all the data.
  std::mt19937_64 rng(seed);
  Problem p{digit, batch, out_rows, start_row, blocks, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  // The weight has start_row rows before the window and three after it, so a kernel that ignores
  // start_row or runs on reads real but wrong rows. With start_row 5 and out_rows 100 there are
  // 108 rows and the window is 5 to 104.
  const uint32_t rows = start_row + out_rows + 3;
  p.w0 = random_weight(rng, digit, rows, blocks);
  p.w1 = random_weight(rng, digit, rows, blocks);
  std::normal_distribution<float> normal(0.0f, 2.0f);
  p.x.resize(size_t{batch} * blocks * 32);
  for (float& e : p.x) e = normal(rng);
  p.xr = p.x;
  for (size_t b = 0; b < p.xr.size(); b += 32) tq::tq_rht_forward(p.xr.data() + b);
  Gpu& g = gpu();
  p.s0 = g.buffer(p.w0.scales), p.q0 = g.buffer(p.w0.qs), p.p0 = g.buffer(p.w0.packed);
  p.s1 = g.buffer(p.w1.scales), p.q1 = g.buffer(p.w1.qs);
  p.xb = g.buffer(p.x), p.xrb = g.buffer(p.xr);
  return p;
}

// f64 reference of weight w against the f64-rotated input, and the sum of |terms| per output.
void reference(const Problem& p, const HostWeight& w, std::vector<double>& ref, std::vector<double>& bound) {
  // Rotates the plain activations again in f64 instead of using p.xr, so this reference does not
  // depend on the f32 rotation. Results are laid out as [batch][out_rows], like the kernel
  // outputs. bound exists because terms can cancel: 3 and -3 sum to 0, yet the rounding error
  // follows their magnitude, here 6.
  const size_t width = size_t{p.blocks} * 32;
  std::vector<double> xr(p.x.size());
  for (size_t b = 0; b < p.x.size(); b += 32) {
    const auto block = tq_reference::rotate_f64(p.x.data() + b, false);
    std::copy(block.begin(), block.end(), xr.begin() + b);
  }
  ref.assign(size_t{p.batch} * p.out_rows, 0.0);
  bound.assign(ref.size(), 0.0);
  for (size_t t = 0; t < p.batch; ++t)
    for (size_t r = 0; r < p.out_rows; ++r)
      for (size_t k = 0; k < width; ++k) {
        const double term = w.at(p.start_row + r, k) * xr[t * width + k];
        ref[t * p.out_rows + r] += term;
        bound[t * p.out_rows + r] += std::fabs(term);
      }
}

// Deterministic build: acc = round(acc + half(w) * half(x)) over k in order; `weight(row, k)` and
// the activation rows `x` give the values before rounding to half.
template <class WeightValue>
std::vector<float> transcribe(const Problem& p, const std::vector<float>& x, bool half_acc, WeightValue weight) {
  const size_t width = size_t{p.blocks} * 32;
  std::vector<float> out(size_t{p.batch} * p.out_rows);
  for (size_t t = 0; t < p.batch; ++t)
    for (size_t r = 0; r < p.out_rows; ++r) {
      float acc = 0.0f;
      for (size_t k = 0; k < width; ++k) {
        // Two halves have 11 significant bits each, so their product is exact in f32 and only the
        // addition rounds; a fused multiply-add would give the same bits. The order of k does
        // matter, because rounded additions are not associative.
        acc = acc + half_of(weight(p.start_row + r, k)) * half_of(x[t * width + k]);
        // Rounding after each term differs from rounding the finished sum once, so this has to
        // stay inside the loop.
        if (half_acc) acc = half_of(acc);
      }
      out[t * p.out_rows + r] = acc;
    }
  return out;
}

std::vector<float> transcribe(const Problem& p, const HostWeight& w, const std::vector<float>& x, bool half_acc) {
  // w.at is the f64 product of an f32 centroid (or integer) and an fp16 scale; as f32 it is the
  // kernel's f32 product.
  return transcribe(p, x, half_acc, [&](size_t row, size_t k) { return static_cast<float>(w.at(row, k)); });
}

// Runs a kernel (any name: the experiment kernels share the shapes); returns its one or two
// outputs [batch][out_rows] after checking that nothing past them changed.
std::vector<std::vector<float>> run_mm(const MmKernel& k, const Problem& p, bool fast,
                                       std::shared_ptr<pm::Buffer> input = nullptr) {
  Gpu& g = gpu();
  const size_t count = size_t{p.batch} * p.out_rows;
  // Filled by position: width in columns, output rows, batch, first row, blocks per row and code
  // bytes. The codes' size comes from w0 and serves both weights of a paired kernel, which share
  // one format and shape.
  const Tq1sMulMmParams params{p.blocks * 32, p.out_rows, p.batch, p.start_row, p.blocks, p.w0.qbytes()};
  auto record = g.device->new_buffer(&params, sizeof params);
  // The 64 extra elements are the guard zone. Elements inside the output start as the same NaN, so
  // one that the kernel skips fails the later comparisons instead of passing as zero.
  const std::vector<uint32_t> fill(count + 64, kSentinel);
  auto out0 = g.buffer(fill), out1 = g.buffer(fill);
  // An explicit input replaces the default, which lets a test feed activations rotated on the
  // device.
  if (!input) input = k.input == Input::kRotated ? p.xrb : p.xb;
  std::vector<std::shared_ptr<pm::Buffer>> b;
  if (k.packed) {
    b = {input, p.p0, record, out0};
  } else if (k.paired) {
    b = {input, p.s0, p.q0, p.s1, p.q1, record, out0, out1};
  } else {
    b = {input, p.s0, p.q0, record, out0};
  }
  // Rounds up so that partial tiles are dispatched too: 17 activation rows in tiles of 16 need 2
  // threadgroups, and 130 weight rows in tiles of 64 need 3. The kernel must then clip its last
  // tile, which the guard zone checks.
  const pm::Size grid{(p.batch + k.nr1 - 1) / k.nr1, (p.out_rows + k.tile_rows - 1) / k.tile_rows, 1};
  g.run(k.name, fast, b, grid, k.threads, k.tg_memory);
  std::vector<std::vector<float>> outs;
  for (const auto& buf : {out0, out1}) {
    if (buf == out1 && !k.paired) break;
    // Read back as integers because a NaN never compares equal to itself as a float.
    std::vector<uint32_t> all(count + 64);
    std::memcpy(all.data(), buf->contents(), all.size() * 4);
    for (size_t i = count; i < all.size(); ++i) EXPECT_EQ(all[i], kSentinel) << k.name << " wrote past the output";
    std::vector<float> v(count);
    std::memcpy(v.data(), all.data(), count * 4);
    outs.push_back(v);
  }
  return outs;
}

// Stricter than ==: 0.0 and -0.0 differ here, while identical NaN patterns match. The size test
// comes first so that memcmp stays within both vectors.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

struct Shape {
  uint32_t batch, out_rows, start_row, blocks;
};

// The batch sizes around every tile edge, out_rows not a multiple of 64 (nor of 128) and windows
// starting inside the weight; one long reduction.
const Shape kShapes[] = {
    {1, 37, 3, 2},   {15, 64, 0, 3},  {16, 100, 5, 1}, {17, 130, 1, 2}, {63, 65, 2, 1},
    {64, 128, 4, 1}, {65, 40, 7, 2},  {130, 70, 1, 1}, {16, 64, 1, 32},
};

TEST(MulMmKernels, EveryTileMatchesReferencesAndStaysInsideItsOutput) {
  for (int digit : {3, 4, 8})
    for (const Shape& s : kShapes) {
      const Problem p = make_problem(digit, s.batch, s.out_rows, s.start_row, s.blocks, digit * 1000 + s.batch);
      SCOPED_TRACE(fmt::format("tq{} N={} out_rows={} start_row={} blocks={}", digit, s.batch, s.out_rows,
                               s.start_row, s.blocks));
      std::vector<double> ref[2], bound[2];
      reference(p, p.w0, ref[0], bound[0]);
      reference(p, p.w1, ref[1], bound[1]);
      // Indexed as want[half_acc][side] and built once per shape, since every tile size and
      // pairing must give the same sum.
      const std::vector<float> want[2][2] = {{transcribe(p, p.w0, p.xr, false), transcribe(p, p.w1, p.xr, false)},
                                             {transcribe(p, p.w0, p.xr, true), transcribe(p, p.w1, p.xr, true)}};
      for (const MmKernel& k : kernels_of(digit))
        for (bool fast : {false, true}) {
          const auto outs = run_mm(k, p, fast);
          for (size_t side = 0; side < outs.size(); ++side) {
            for (size_t i = 0; i < outs[side].size(); ++i) {
              // The tolerance grows with the sum of |terms|, not with the result, which may be
              // near zero. With a bound of 6 it is about 0.012, or 0.024 for half accumulators,
              // and the 1e-6 covers outputs whose terms are all zero.
              const double tol = (k.half_acc ? 4e-3 : 2e-3) * bound[side][i] + 1e-6;
              ASSERT_NEAR(outs[side][i], ref[side][i], tol)
                  << k.name << (fast ? " fast" : " det") << " out" << side << " element " << i;
            }
            // Deterministic build: the exact sum, the same bits for every tile, pairing and staging
            // form (the fused rotation included: it rotates as the CPU codec does).
            if (!fast) {
              ASSERT_TRUE(same_bits(outs[side], want[k.half_acc][side])) << k.name << " out" << side;
            }
          }
        }
    }
}

// The fused rotation against tq1s_rotate_hidden then the 16-row tile, and the paired and 128-row
// forms against their single 64-row counterparts, as dispatches of the deterministic build.
TEST(MulMmKernels, DeterministicFormsEqualTheirComposition) {
  for (int digit : {3, 4, 8}) {
    const Problem p = make_problem(digit, 13, 200, 2, 3, 91 + digit);
    const size_t elems = p.x.size();
    auto rotated = gpu().buffer(std::vector<float>(elems));
    const Tq1sRotateHiddenParams rp{p.blocks};
    // One threadgroup of 32 threads per block and batch row, with no threadgroup memory.
    gpu().run("tq1s_rotate_hidden", false, {p.xb, gpu().device->new_buffer(&rp, sizeof rp), rotated},
              {1, p.blocks, p.batch}, 32, 0);
    std::map<std::string, MmKernel> by_name;
    // Drops the seven characters of a prefix such as "tq4_1s_", so the same key works for each
    // format. at() throws for a kernel the format lacks, hence the digit checks below.
    for (const MmKernel& k : kernels_of(digit)) by_name.emplace(k.name.substr(7), k);
    auto single = [&](const char* name, std::shared_ptr<pm::Buffer> in = nullptr) {
      return run_mm(by_name.at(name), p, false, in)[0];
    };
    const auto tile16 = single("mul_mm_prerot_nr1_16", rotated);
    // The second weight through a single kernel: swap the weight buffers.
    Problem q = make_problem(digit, 13, 200, 2, 3, 91 + digit);
    // Single kernels bind s0 and q0, so after the swap they run the second weight. The host-side
    // w0 and the packed buffer p0 are not swapped, so q suits neither transcribe nor the packed
    // kernels.
    std::swap(q.s0, q.s1);
    std::swap(q.q0, q.q1);
    const auto tile16_w1 = run_mm(by_name.at("mul_mm_prerot_nr1_16"), q, false)[0];
    const auto pair16 = run_mm(by_name.at("mul_mm2_prerot_nr1_16"), p, false);
    // tile16 read the activations rotated on the device and the pair read those rotated by the CPU
    // codec, so this also requires both rotations to agree bit for bit.
    EXPECT_TRUE(same_bits(pair16[0], tile16));
    EXPECT_TRUE(same_bits(pair16[1], tile16_w1));
    const auto tile32 = single("mul_mm_prerot");
    if (digit != 8) {
      EXPECT_TRUE(same_bits(single("mul_mm_prerot_x2"), tile32));
    }
    if (digit == 3) continue;
    EXPECT_TRUE(same_bits(single("mul_mm_fusedrot_nr1_16"), tile16));
    const auto fused_pair = run_mm(by_name.at("mul_mm2_fusedrot_nr1_16"), p, false);
    EXPECT_TRUE(same_bits(fused_pair[0], tile16));
    EXPECT_TRUE(same_bits(fused_pair[1], tile16_w1));
    const auto pair32 = run_mm(by_name.at("mul_mm2_prerot"), p, false);
    EXPECT_TRUE(same_bits(pair32[0], tile32));
    EXPECT_TRUE(same_bits(pair32[1], run_mm(by_name.at("mul_mm_prerot"), q, false)[0]));
  }
}

TEST(MulMmKernels, DeterministicBytesAcrossWorkerCounts) {
  const Problem p4 = make_problem(4, 70, 130, 3, 4, 5), p8 = make_problem(8, 16, 200, 1, 3, 6);
  std::vector<std::vector<float>> first;
  for (unsigned workers : {1u, 3u, 15u}) {
    WorkerCount wc(workers);
    std::vector<std::vector<float>> outs;
    for (const Problem* p : {&p4, &p8})
      for (const MmKernel& k : kernels_of(p->digit))
        for (auto& o : run_mm(k, *p, false)) outs.push_back(std::move(o));
    // The outputs of the one-worker pass become the baseline. There are 37: 21 from TQ4, whose 16
    // kernels include 5 paired ones, and 16 from TQ8. An output index of 21 or more in a failure
    // therefore belongs to TQ8.
    if (first.empty()) {
      first = std::move(outs);
      continue;
    }
    ASSERT_EQ(outs.size(), first.size());
    for (size_t i = 0; i < outs.size(); ++i) EXPECT_TRUE(same_bits(outs[i], first[i])) << workers << " workers, output " << i;
  }
}

// The TQ4 experiment kernels: each changes one stage of tq4_1s_mul_mm_prerot_fp16acc.
TEST(MulMmKernels, Tq4ExperimentKernels) {
  const Problem p = make_problem(4, 20, 70, 2, 3, 44);
  Problem other = make_problem(4, 20, 70, 2, 3, 45);  // other weights and activations
  const MmKernel base{"tq4_1s_mul_mm_prerot_fp16acc", 32, 64, false, false, true, Input::kRotated, 128, 8192};
  auto with = [&](const char* suffix) {
    MmKernel k = base;
    k.name += suffix;
    return k;
  };
  const size_t n = p.blocks;
  // A block of 32 four-bit codes takes 16 bytes. With three blocks per row, row 5 and column 40
  // fall in block 5 * 3 + 1 = 16, so the codes start at byte 256 and the wanted one is number 8.
  auto code = [&](size_t row, size_t k) {
    return tq_reference::code_at(&p.w0.qs[(row * n + k / 32) * 16], 4, static_cast<uint32_t>(k % 32));
  };
  // Each block has two half scales, one per 16 columns: in row 5, column 40 uses entry 32 and
  // column 50 entry 33.
  auto scale = [&](size_t row, size_t k) {
    return zov_numeric::f16_bits_to_f32(p.w0.scales[(row * n + k / 32) * 2 + (k % 32) / 16]);
  };
  for (bool fast : {false, true}) {
    const auto want = run_mm(base, p, fast)[0];
    MmKernel pipelined = with("_pipelined");
    pipelined.tg_memory = 16384;  // its ping-pong staging needs twice the memory
    EXPECT_TRUE(same_bits(run_mm(pipelined, p, fast)[0], want)) << fast;
    const auto skipped = run_mm(with("_ablate_skip_mma"), p, fast)[0];
    for (float v : skipped) ASSERT_EQ(v, 0.0f) << fast;
    // No weight reads: the output does not change with the weight buffers.
    const auto fake_a = run_mm(with("_ablate_fake_a_stage"), p, fast)[0];
    // The seed of p gives the same activations, so only the weight buffers differ between the two
    // runs.
    Problem mixed = make_problem(4, 20, 70, 2, 3, 44);
    mixed.s0 = other.s0;
    mixed.q0 = other.q0;
    EXPECT_TRUE(same_bits(run_mm(with("_ablate_fake_a_stage"), mixed, fast)[0], fake_a)) << fast;
    if (fast) continue;
    // Deterministic build: each against its own transcription.
    EXPECT_TRUE(same_bits(fake_a, transcribe(p, p.xr, true, [&](size_t, size_t k) {
                            const size_t j = k % 32, b = k / 32;
                            return ((int((b + j / 16 + j % 16 / 4 * 4 + j % 4) & 7)) - 3) * 0.125;
                          })));
    std::vector<float> pattern(p.xr.size());
    for (size_t t = 0; t < p.batch; ++t)
      for (size_t k = 0; k < n * 32; ++k) {
        // Follows the 32-row tile of 128 threads, where four threads share an activation row and
        // each covers eight columns. For t = 33, block 0 and column 10 the thread is 4 * 1 + 1 =
        // 5, and 0 + 2 + 5 = 7 gives 0.5.
        const size_t j = k % 32, b = k / 32, thread = 4 * (t % 32) + j / 8;
        pattern[t * n * 32 + k] = static_cast<float>((int((b + j % 8 + thread) & 7) - 3) * 0.125);
      }
    EXPECT_TRUE(same_bits(run_mm(with("_ablate_fake_b_stage"), p, false)[0], transcribe(p, p.w0, pattern, true)));
    EXPECT_TRUE(same_bits(run_mm(with("_half_dequant"), p, false)[0], transcribe(p, p.xr, true, [&](size_t r, size_t k) {
                            // The centroid is rounded to half before the scale is applied and the
                            // product is rounded again, which can differ from rounding one f32
                            // product.
                            return half_of(half_of(tq::tq4_centroids[code(r, k)]) * scale(r, k));
                          })));
    EXPECT_TRUE(same_bits(run_mm(with("_fake_dequant"), p, false)[0], transcribe(p, p.xr, true, [&](size_t r, size_t k) {
                            // Codes map linearly: 0 gives -1 and 15 gives 0.875, before the scale.
                            return static_cast<float>((int(code(r, k)) - 8) * 0.125 * scale(r, k));
                          })));
    EXPECT_TRUE(same_bits(run_mm(with("_fp4_sim"), p, false)[0], transcribe(p, p.xr, true, [&](size_t r, size_t k) {
                            const uint32_t c = code(r, k);
                            // Bit 0 selects a significand of 1 or 1.5, bits 1 and 2 an exponent
                            // from -2 to 1, and bit 3 the sign. Code 13 is 1.5 * 2^0 negated, so
                            // -1.5. No code means zero: magnitudes run from 0.25 to 3.
                            const double magnitude = std::ldexp(c & 1 ? 1.5 : 1.0, int((c >> 1) & 3) - 2);
                            return static_cast<float>((c & 8 ? -magnitude : magnitude) * scale(r, k));
                          })));
  }
}

}  // namespace
}  // namespace vorel_metal::model::metal
