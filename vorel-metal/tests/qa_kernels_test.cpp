// TQ6 activation quantisers and quantised-activation projections, on the device layer.
//
// References: the quantisers against a scalar transcription of their algorithm (bit for bit in the
// deterministic build); the projections against f64 dot products of weights and activations
// decoded here from their packed bytes, and (deterministic build) against transcriptions of the
// two accumulation orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/metal/src/device.h"
#include "vorel-core/src/text/turboquant.h"
#include "vorel-metal/src/model/metal/tq_params.h"
#include "vorel-metal/tests/kernel_device.h"
#include "vorel-metal/tests/tq_reference.h"
#include "zov-numeric/src/half.h"

namespace {

namespace pm = platform::metal;
namespace tq = vorel_core::text::turboquant;
using vorel_metal::model::metal::Tq1sActivationQuantParams;
using vorel_metal::model::metal::Tq1sFusedBf16PrefixRmsNormQuantParams;
using vorel_metal::model::metal::Tq1sFusedRmsNormQuantParams;
using vorel_metal::model::metal::Tq1sQuantMatvecGroupParams;
using vorel_metal::model::metal::Tq1sQuantMmParams;
using zov_numeric::f16_bits_to_f32;
using zov_numeric::f32_to_f16_bits;
using namespace vorel_metal::model::tq_reference;

// ---------------------------------------------------------------- device plumbing

using Gpu = vorel_metal::model::kernel_test::KernelDevice;

Gpu& gpu() {
  static Gpu g;
  return g;
}

struct Dispatch {
  std::string kernel;
  std::vector<std::shared_ptr<pm::Buffer>> buffers;  // index = position; the record goes at `record_index`
  std::vector<std::byte> record;
  uint32_t record_index;
  pm::Size grid, threads;
  size_t threadgroup_memory = 0;
};

void run(const Dispatch& d, bool fast) {
  Gpu& g = gpu();
  auto fn = (fast ? g.fast : g.det)->new_function(d.kernel);
  ASSERT_NE(fn, nullptr) << d.kernel;
  auto pipeline = g.device->new_compute_pipeline_state(fn);
  auto cb = g.queue->command_buffer();
  auto enc = cb->compute_command_encoder();
  enc->set_compute_pipeline_state(pipeline);
  for (size_t i = 0; i < d.buffers.size(); ++i) enc->set_buffer(d.buffers[i], 0, static_cast<uint32_t>(i));
  enc->set_bytes(d.record.data(), d.record.size(), d.record_index);
  if (d.threadgroup_memory) enc->set_threadgroup_memory_length(d.threadgroup_memory, 0);
  enc->dispatch_threadgroups(d.grid, d.threads);
  enc->end_encoding();
  cb->commit();
  cb->wait_until_completed();
  ASSERT_EQ(cb->status(), pm::CommandBufferStatus::kCompleted) << (cb->error() ? cb->error()->description : "");
}

template <class R>
std::vector<std::byte> bytes_of(const R& r) {
  std::vector<std::byte> b(sizeof r);
  std::memcpy(b.data(), &r, sizeof r);
  return b;
}

template <class T>
std::vector<T> read(const pm::Buffer& b, size_t count) {
  std::vector<T> out(count);
  std::memcpy(out.data(), b.contents(), count * sizeof(T));
  return out;
}

using vorel_metal::model::kernel_test::WorkerCount;

// ---------------------------------------------------------------- inputs

std::vector<float> activations(size_t rows, size_t width, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> x(rows * width);
  for (float& e : x) e = normal(rng);
  // Structured blocks: all zero; a block whose rotated second half is exactly zero (sign-corrected
  // halves equal, so the last butterfly stage cancels them); large; tiny.
  if (x.size() >= 128) {
    std::fill(x.begin(), x.begin() + 32, 0.0f);
    for (size_t k = 0; k < 16; ++k) x[48 + k] = x[32 + k] * tq::tq1s_signs[k] * tq::tq1s_signs[k + 16];
    for (size_t j = 64; j < 96; ++j) x[j] *= 1000.0f;
    for (size_t j = 96; j < 128; ++j) x[j] *= 1e-6f;
  }
  return x;
}

// A TQ6 weight encoded by the CPU codec and split into the GPU's scale and code buffers.
Quantized weight_matrix(size_t rows, size_t width, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  std::vector<float> values(rows * width);
  for (float& e : values) e = normal(rng);
  HostWeight w = quantize_weight(tq::TurboQuantWeightFormat::Tq6_1s, values, static_cast<uint32_t>(rows),
                                 static_cast<uint32_t>(width / 32));
  return {std::move(w.scales), std::move(w.qs)};
}

// ---------------------------------------------------------------- quantisers

enum class QuantKind { kPlain, kSilu, kRms, kBf16Prefix };

struct QuantCase {
  const char* kernel;
  QuantKind kind;
  bool wide;
};

const QuantCase kQuantKernels[] = {
    {"tq6_activation_quantize", QuantKind::kPlain, false},
    {"tq6_activation_quantize_wide", QuantKind::kPlain, true},
    {"tq6_silu_mul_activation_quantize", QuantKind::kSilu, false},
    {"tq6_silu_mul_activation_quantize_wide", QuantKind::kSilu, true},
    {"tq6_fused_rmsnorm_activation_quantize", QuantKind::kRms, true},
    {"tq6_fused_bf16_prefix_rmsnorm_activation_quantize", QuantKind::kBf16Prefix, true},
};

struct QuantInputs {
  std::vector<float> a, b;      // hidden (or gate) and up (or norm weight)
  std::vector<uint16_t> bf16;   // bf16 rows of the prefix kernel
  uint32_t bf16_rows = 0;
  float eps = 1e-6f;
};

// What the kernel should produce, by the transcription.
Quantized expected_quant(const QuantCase& c, const QuantInputs& in, size_t rows, size_t width) {
  std::vector<float> x(rows * width);
  for (size_t r = 0; r < rows; ++r) {
    std::vector<float> h(in.a.begin() + r * width, in.a.begin() + (r + 1) * width);
    if (c.kind == QuantKind::kBf16Prefix && r < in.bf16_rows)
      for (size_t e = 0; e < width; ++e) h[e] = zov_numeric::bf16_bits_to_f32(in.bf16[r * width + e]);
    const float inv = c.kind == QuantKind::kRms || c.kind == QuantKind::kBf16Prefix
                          ? ref_inv_rms(h.data(), width, in.eps)
                          : 0.0f;
    for (size_t e = 0; e < width; ++e) {
      float& out = x[r * width + e];
      switch (c.kind) {
        case QuantKind::kPlain: out = h[e]; break;
        case QuantKind::kSilu: {
          const float g = h[e], u = in.b[r * width + e];
          out = (g / (1.0f + ref_det_exp(-g))) * u;
          break;
        }
        case QuantKind::kRms:
        case QuantKind::kBf16Prefix: out = (h[e] * inv) * in.b[e]; break;
      }
    }
  }
  return ref_quantize_rows(x, rows, width);
}

Quantized run_quant(const QuantCase& c, const QuantInputs& in, size_t rows, size_t width, bool fast) {
  Gpu& g = gpu();
  const size_t n = width / 32;
  auto scales = g.device->new_buffer(rows * n * 4), codes = g.device->new_buffer(rows * n * 24);
  Dispatch d;
  d.kernel = c.kernel;
  d.grid = c.wide ? pm::Size{rows, 1, 1} : pm::Size{rows, n, 1};
  d.threads = {c.wide ? 256u : 32u, 1, 1};
  d.threadgroup_memory = c.kind == QuantKind::kRms || c.kind == QuantKind::kBf16Prefix ? 1024 : (c.wide ? 512 : 64);
  const uint32_t blocks = static_cast<uint32_t>(n);
  switch (c.kind) {
    case QuantKind::kPlain:
      d.buffers = {g.buffer(in.a), scales, codes};
      d.record = bytes_of(Tq1sActivationQuantParams{blocks});
      break;
    case QuantKind::kSilu:
      d.buffers = {g.buffer(in.a), g.buffer(in.b), scales, codes};
      d.record = bytes_of(Tq1sActivationQuantParams{blocks});
      break;
    case QuantKind::kRms:
      d.buffers = {g.buffer(in.a), g.buffer(in.b), scales, codes};
      d.record = bytes_of(Tq1sFusedRmsNormQuantParams{blocks, in.eps});
      break;
    case QuantKind::kBf16Prefix: {
      // f32 rows below bf16_rows are never read: poison them.
      std::vector<float> f32 = in.a;
      std::fill(f32.begin(), f32.begin() + in.bf16_rows * width, std::nanf(""));
      d.buffers = {g.buffer(in.bf16), g.buffer(f32), g.buffer(in.b), scales, codes};
      d.record = bytes_of(Tq1sFusedBf16PrefixRmsNormQuantParams{blocks, in.eps, in.bf16_rows});
      break;
    }
  }
  d.record_index = static_cast<uint32_t>(d.buffers.size());
  run(d, fast);
  return {read<uint16_t>(*scales, rows * n * 2), read<uint8_t>(*codes, rows * n * 24)};
}

QuantInputs quant_inputs(const QuantCase& c, size_t rows, size_t width, uint32_t seed) {
  QuantInputs in;
  in.a = activations(rows, width, seed);
  std::mt19937 rng(seed + 1);
  std::uniform_real_distribution<float> uni(0.5f, 1.5f);
  in.b.resize(c.kind == QuantKind::kSilu ? rows * width : width);
  for (float& e : in.b) e = uni(rng);
  if (c.kind == QuantKind::kBf16Prefix) {
    in.bf16.resize(rows * width);
    for (size_t i = 0; i < in.bf16.size(); ++i) in.bf16[i] = zov_numeric::f32_to_bf16_bits(in.a[i] * 0.5f);
    in.bf16_rows = static_cast<uint32_t>(rows / 2);
  }
  return in;
}

// Fast build against the deterministic one: close scales, codes that rarely differ, and then by one.
void expect_close_quant(const Quantized& fast, const Quantized& det, const std::string& what) {
  for (size_t i = 0; i < det.scales.size(); ++i) {
    const float a = f16_bits_to_f32(fast.scales[i]), b = f16_bits_to_f32(det.scales[i]);
    ASSERT_NEAR(a, b, 2e-3f * std::fabs(b) + 1e-30f) << what << " scale " << i;
  }
  size_t differing = 0, total = det.codes.size() / 24 * 32;
  for (size_t blk = 0; blk < det.codes.size() / 24; ++blk) {
    for (size_t j = 0; j < 32; ++j) {
      auto code = [&](const Quantized& q) {
        return static_cast<int>(code_at(&q.codes[blk * 24], 6, static_cast<uint32_t>(j)));
      };
      const int diff = std::abs(code(fast) - code(det));
      ASSERT_LE(diff, 1) << what << " block " << blk << " value " << j;
      differing += diff != 0;
    }
  }
  EXPECT_LE(differing * 100, total) << what;
}

TEST(QaKernels, QuantisersMatchTranscription) {
  for (const QuantCase& c : kQuantKernels) {
    for (size_t rows : {1, 3, 4, 7}) {
      for (size_t width : {32, 128, 320}) {
        const std::string what = std::string(c.kernel) + " B=" + std::to_string(rows) + " W=" + std::to_string(width);
        const QuantInputs in = quant_inputs(c, rows, width, static_cast<uint32_t>(rows * 1000 + width));
        const Quantized want = expected_quant(c, in, rows, width);
        const Quantized det = run_quant(c, in, rows, width, false);
        ASSERT_EQ(det.scales, want.scales) << what;
        ASSERT_EQ(det.codes, want.codes) << what;
        expect_close_quant(run_quant(c, in, rows, width, true), det, what);
      }
    }
  }
}

TEST(QaKernels, QuantiserZeroBlocksAndPrefixRows) {
  // All-zero block: scales 0, every code 32 (bytes 0x20, 0x08, 0x82 per group); rotated second
  // half zero: d_hi = 0 and code 32 there.
  QuantInputs in;
  in.a = activations(1, 128, 5);
  const Quantized got = run_quant(kQuantKernels[0], in, 1, 128, false);
  EXPECT_EQ(got.scales[0], 0);
  EXPECT_EQ(got.scales[1], 0);
  for (size_t g = 0; g < 8; ++g) {
    EXPECT_EQ(got.codes[3 * g], 0x20);
    EXPECT_EQ(got.codes[3 * g + 1], 0x08);
    EXPECT_EQ(got.codes[3 * g + 2], 0x82);
  }
  EXPECT_NE(got.scales[2], 0);
  EXPECT_EQ(got.scales[3], 0);
  for (size_t byte = 24 + 12; byte < 48; byte += 3) {
    EXPECT_EQ(got.codes[byte], 0x20);
    EXPECT_EQ(got.codes[byte + 1], 0x08);
    EXPECT_EQ(got.codes[byte + 2], 0x82);
  }

  // The bf16-prefix kernel with every row from one buffer, then the other.
  const QuantCase& prefix = kQuantKernels[5];
  for (uint32_t bf16_rows : {0u, 5u}) {
    QuantInputs p = quant_inputs(prefix, 5, 64, 9);
    p.bf16_rows = bf16_rows;
    const Quantized want = expected_quant(prefix, p, 5, 64);
    const Quantized det = run_quant(prefix, p, 5, 64, false);
    EXPECT_EQ(det.scales, want.scales) << bf16_rows;
    EXPECT_EQ(det.codes, want.codes) << bf16_rows;
  }
}

// ---------------------------------------------------------------- projections

struct QaProblem {
  size_t batch, out_rows, start_row, width;
  Quantized w0, w1, a;
  std::vector<double> ref0, ref1;    // f64 reference [B][out_rows]
  std::vector<double> bound0, bound1;  // sum of |terms| per output
};

// The f64 reference of weight `w` against the problem's activations, and its sums of |terms|.
void reference(const QaProblem& p, const Quantized& w, std::vector<double>& ref, std::vector<double>& bound) {
  const size_t n = p.width / 32;
  ref.assign(p.batch * p.out_rows, 0.0);
  bound.assign(p.batch * p.out_rows, 0.0);
  for (size_t t = 0; t < p.batch; ++t)
    for (size_t r = 0; r < p.out_rows; ++r)
      for (size_t b = 0; b < n; ++b)
        for (size_t j = 0; j < 32; ++j) {
          const double term = decode_value(w, n, p.start_row + r, b, j) * decode_value(p.a, n, t, b, j);
          ref[t * p.out_rows + r] += term;
          bound[t * p.out_rows + r] += std::fabs(term);
        }
}

QaProblem make_problem(size_t batch, size_t out_rows, size_t start_row, size_t width, uint32_t seed) {
  QaProblem p{batch, out_rows, start_row, width, {}, {}, {}, {}, {}, {}, {}};
  const size_t rows = start_row + out_rows + 3;
  p.w0 = weight_matrix(rows, width, seed);
  p.w1 = weight_matrix(rows, width, seed + 7);
  p.a = ref_quantize_rows(activations(batch, width, seed + 3), batch, width);
  reference(p, p.w0, p.ref0, p.bound0);
  reference(p, p.w1, p.ref1, p.bound1);
  return p;
}

enum class QaFamily { kLut, kMm, kMmHalfAcc };

struct QaKernel {
  const char* name;
  QaFamily family;
  bool paired;
  uint32_t nr1;      // 0: lookup-table kernel; its grid is given by `shape`
  int shape;         // lookup-table kernels: 0 matvec, 1 tile_wide, 2 batched
  uint32_t threads;
  size_t tg_memory;
};

const QaKernel kQaKernels[] = {
    {"tq6_1s_matvec_prerot_qa", QaFamily::kLut, false, 0, 0, 32, 0},
    {"tq6_1s_matmul_prerot_qa_tile_wide", QaFamily::kLut, false, 0, 1, 128, 0},
    {"tq6_1s_matmul_prerot_qa", QaFamily::kLut, false, 0, 2, 32, 0},
    {"tq6_1s_matvec2_prerot_qa", QaFamily::kLut, true, 0, 0, 32, 0},
    {"tq6_1s_matmul2_prerot_qa", QaFamily::kLut, true, 0, 2, 32, 0},
    {"tq6_1s_mul_mm_prerot_qa", QaFamily::kMm, false, 32, 0, 128, 8192},
    {"tq6_1s_mul_mm_prerot_qa_fp16acc", QaFamily::kMmHalfAcc, false, 32, 0, 128, 8192},
    {"tq6_1s_mul_mm_prerot_qa_nr1_64", QaFamily::kMm, false, 64, 0, 256, 16384},
    {"tq6_1s_mul_mm_prerot_qa_nr1_16", QaFamily::kMm, false, 16, 0, 128, 8192},
    {"tq6_1s_mul_mm_prerot_qa_nr1_16_fp16acc", QaFamily::kMmHalfAcc, false, 16, 0, 128, 8192},
    {"tq6_1s_mul_mm2_prerot_qa", QaFamily::kMm, true, 32, 0, 256, 16384},
    {"tq6_1s_mul_mm2_prerot_qa_nr1_16", QaFamily::kMm, true, 16, 0, 256, 16384},
};

bool applies(const QaKernel& k, const QaProblem& p) {
  if (k.nr1 == 0 && k.shape != 2 && p.batch != 1) return false;
  if (k.shape == 1 && p.out_rows % 8 != 0) return false;
  return true;
}

constexpr uint32_t kSentinel = 0x7fc12345u;  // a NaN pattern no kernel writes

// Runs one QA kernel; returns out0 and out1 (empty unless paired), each [B][out_rows], and checks
// that nothing past them was written.
std::vector<std::vector<float>> run_qa(const QaKernel& k, const QaProblem& p, bool fast) {
  Gpu& g = gpu();
  const size_t n = p.width / 32, count = p.batch * p.out_rows;
  const std::vector<uint32_t> fill(count + 64, kSentinel);
  auto out0 = g.buffer(fill), out1 = g.buffer(fill);
  Dispatch d;
  d.kernel = k.name;
  const Tq1sQuantMmParams params{static_cast<uint32_t>(p.width), static_cast<uint32_t>(p.out_rows),
                                 static_cast<uint32_t>(p.batch), static_cast<uint32_t>(p.start_row),
                                 static_cast<uint32_t>(n), 24, 24};
  d.record = bytes_of(params);
  d.buffers = {g.buffer(p.w0.scales), g.buffer(p.w0.codes)};
  if (k.paired) d.buffers.insert(d.buffers.end(), {g.buffer(p.w1.scales), g.buffer(p.w1.codes)});
  d.buffers.insert(d.buffers.end(), {g.buffer(p.a.scales), g.buffer(p.a.codes), nullptr, out0});
  if (k.paired) d.buffers.push_back(out1);
  d.record_index = k.paired ? 6 : 4;
  if (k.nr1) {
    d.grid = {(p.batch + k.nr1 - 1) / k.nr1, (p.out_rows + 63) / 64, 1};
  } else {
    d.grid = {1, k.shape == 0 ? p.out_rows : k.shape == 1 ? p.out_rows / 8 : p.batch * p.out_rows, 1};
  }
  d.threads = {k.threads, 1, 1};
  d.threadgroup_memory = k.tg_memory;
  run(d, fast);
  std::vector<std::vector<float>> outs;
  for (const auto& buf : {out0, out1}) {
    if (buf == out1 && !k.paired) break;
    const auto all = read<uint32_t>(*buf, count + 64);
    for (size_t i = count; i < all.size(); ++i) EXPECT_EQ(all[i], kSentinel) << k.name << " wrote past the output";
    std::vector<float> v(count);
    std::memcpy(v.data(), all.data(), count * 4);
    outs.push_back(v);
  }
  return outs;
}

// Deterministic-build transcriptions of the two accumulation orders, for weight `w`.
std::vector<float> transcribe(QaFamily family, const QaProblem& p, const Quantized& w) {
  const size_t n = p.width / 32;
  std::vector<float> out(p.batch * p.out_rows);
  auto value = [&](const Quantized& q, size_t row, size_t b, size_t j) { return static_cast<float>(decode_value(q, n, row, b, j)); };
  for (size_t t = 0; t < p.batch; ++t)
    for (size_t r = 0; r < p.out_rows; ++r) {
      const size_t wr = p.start_row + r;
      if (family == QaFamily::kLut) {
        float partial[32] = {};
        for (size_t b = 0; b < n; ++b)
          for (size_t j = 0; j < 32; ++j) {
            const size_t h = j / 16;
            const float scale = f16_bits_to_f32(w.scales[(wr * n + b) * 2 + h]) * f16_bits_to_f32(p.a.scales[(t * n + b) * 2 + h]);
            const uint32_t wc = code_at(&w.codes[(wr * n + b) * 24], 6, static_cast<uint32_t>(j));
            const uint32_t ac = code_at(&p.a.codes[(t * n + b) * 24], 6, static_cast<uint32_t>(j));
            const float entry = tq::tq6x6_lut[wc * 64 + ac];
            partial[j] = partial[j] + entry * scale;
          }
        out[t * p.out_rows + r] = butterfly_sum(partial);
      } else {
        float acc = 0.0f;
        for (size_t b = 0; b < n; ++b)
          for (size_t j = 0; j < 32; ++j) {
            auto half = [](float x) { return f16_bits_to_f32(f32_to_f16_bits(x)); };
            acc = acc + half(value(w, wr, b, j)) * half(value(p.a, t, b, j));
            if (family == QaFamily::kMmHalfAcc) acc = half(acc);
          }
        out[t * p.out_rows + r] = acc;
      }
    }
  return out;
}

// Of the sum of |terms|. The fast build's lookup-table kernels take integer centroids (about 1e-4
// of a centroid): 1e-3, below the error of the activations' own 6-bit quantisation.
double tolerance(QaFamily family, double bound, bool fast) {
  switch (family) {
    case QaFamily::kLut: return (fast ? 1e-3 : 1e-5) * bound + 1e-7;
    case QaFamily::kMm: return 2e-3 * bound + 1e-6;
    case QaFamily::kMmHalfAcc: return 6e-3 * bound + 1e-3;
  }
  return 0;
}

struct QaShape {
  size_t batch, out_rows, start_row, width;
};

const QaShape kQaShapes[] = {
    {1, 40, 5, 128},  {1, 37, 0, 64},   {2, 100, 3, 96},  {7, 64, 1, 128}, {16, 37, 2, 64},
    {17, 72, 0, 64},  {64, 65, 4, 64},  {65, 128, 1, 32}, {1, 8, 0, 1024}, {16, 64, 0, 1024},
};

TEST(QaKernels, ProjectionsMatchReferences) {
  for (const QaShape& s : kQaShapes) {
    const QaProblem p = make_problem(s.batch, s.out_rows, s.start_row, s.width,
                                     static_cast<uint32_t>(s.batch * 131 + s.out_rows));
    const std::string shape = "B=" + std::to_string(s.batch) + " out_rows=" + std::to_string(s.out_rows) +
                              " start_row=" + std::to_string(s.start_row) + " W=" + std::to_string(s.width);
    for (const QaKernel& k : kQaKernels) {
      if (!applies(k, p)) continue;
      const std::string what = std::string(k.name) + " " + shape;
      for (bool fast : {false, true}) {
        const auto outs = run_qa(k, p, fast);
        for (size_t side = 0; side < outs.size(); ++side) {
          const auto& ref = side ? p.ref1 : p.ref0;
          const auto& bound = side ? p.bound1 : p.bound0;
          for (size_t i = 0; i < ref.size(); ++i)
            ASSERT_NEAR(outs[side][i], ref[i], tolerance(k.family, bound[i], fast)) << what << (fast ? " fast" : " det") << " out" << side << " element " << i;
        }
        if (fast) continue;
        // Deterministic build: the exact accumulation order, the same for every form of a family.
        for (size_t side = 0; side < outs.size(); ++side)
          ASSERT_EQ(outs[side], transcribe(k.family, p, side ? p.w1 : p.w0)) << what << " out" << side;
      }
    }
  }
}

// The matrix kernels per output against f64 sums of the half-rounded operands, for every row count
// 2..64 (odd counts, partial activation tiles, a partial weight tile at an offset): only the f32
// (or half) accumulation remains, so a mis-paired row, a stale tile half or a wrong scale shows in
// the row it lands on.
TEST(QaKernels, MatrixKernelsPerRowAgainstHalfStagedReference) {
  constexpr size_t kOutRows = 72, kStart = 3, kWidth = 96, n = kWidth / 32;
  const Quantized w[2] = {weight_matrix(kStart + kOutRows, kWidth, 41), weight_matrix(kStart + kOutRows, kWidth, 42)};
  const std::vector<float> x = activations(64, kWidth, 43);
  auto half = [](double v) { return double{f16_bits_to_f32(f32_to_f16_bits(static_cast<float>(v)))}; };
  for (size_t batch = 2; batch <= 64; ++batch) {
    QaProblem p{batch, kOutRows, kStart, kWidth, w[0], w[1], {}, {}, {}, {}, {}};
    p.a = ref_quantize_rows(std::vector<float>(x.begin(), x.begin() + batch * kWidth), batch, kWidth);
    // [side][t][r]: the half-staged sum and its sum of |terms|.
    std::vector<double> want[2], bound[2];
    for (size_t side = 0; side < 2; ++side) {
      want[side].assign(batch * kOutRows, 0.0);
      bound[side].assign(batch * kOutRows, 0.0);
      for (size_t t = 0; t < batch; ++t)
        for (size_t r = 0; r < kOutRows; ++r)
          for (size_t b = 0; b < n; ++b)
            for (size_t j = 0; j < 32; ++j) {
              const double term = half(decode_value(w[side], n, kStart + r, b, j)) * half(decode_value(p.a, n, t, b, j));
              want[side][t * kOutRows + r] += term;
              bound[side][t * kOutRows + r] += std::fabs(term);
            }
    }
    for (const QaKernel& k : kQaKernels) {
      if (k.nr1 == 0) continue;
      // f32 accumulators: within 32 roundings of 2^-24 per 32-value block of the absolute sum.
      const double rel = k.family == QaFamily::kMmHalfAcc ? 6e-3 : 2e-6 * static_cast<double>(n);
      for (bool fast : {false, true}) {
        const auto outs = run_qa(k, p, fast);
        for (size_t side = 0; side < outs.size(); ++side)
          for (size_t t = 0; t < batch; ++t)
            for (size_t r = 0; r < kOutRows; ++r) {
              const size_t i = t * kOutRows + r;
              ASSERT_NEAR(outs[side][i], want[side][i], rel * bound[side][i] + 1e-6)
                  << k.name << (fast ? " fast" : " det") << " B=" << batch << " out" << side << " activation row " << t
                  << " output " << r;
            }
      }
    }
  }
}

// Blocks written directly (not by the codec): over the rows of a tile every value position of a
// block sees each of the 64 codes, on both sides, with scales of both signs.
TEST(QaKernels, EveryCodeAtEveryPosition) {
  auto synthetic = [](size_t rows, size_t n, uint32_t salt) {
    Quantized q{std::vector<uint16_t>(rows * n * 2), std::vector<uint8_t>(rows * n * 24)};
    std::mt19937 rng(salt);
    std::uniform_real_distribution<float> scale(0.01f, 2.0f);
    for (size_t r = 0; r < rows; ++r)
      for (size_t b = 0; b < n; ++b) {
        for (int h = 0; h < 2; ++h) q.scales[(r * n + b) * 2 + h] = f32_to_f16_bits((rng() % 4 == 0 ? -1.0f : 1.0f) * scale(rng));
        uint8_t* qs = &q.codes[(r * n + b) * 24];
        for (size_t j = 0; j < 32; ++j) {
          const uint32_t code = static_cast<uint32_t>(r + salt * j + 17 * b) % 64;
          for (size_t bit = 0; bit < 6; ++bit)
            if (code >> bit & 1u) qs[(6 * j + bit) / 8] |= static_cast<uint8_t>(1u << ((6 * j + bit) % 8));
        }
      }
    return q;
  };
  for (size_t batch : {1, 16}) {
    QaProblem p{batch, 64, 0, 96, {}, {}, {}, {}, {}, {}, {}};
    const size_t n = p.width / 32;
    p.w0 = synthetic(64, n, 5);
    p.w1 = synthetic(64, n, 7);
    p.a = synthetic(batch, n, 3);
    reference(p, p.w0, p.ref0, p.bound0);
    reference(p, p.w1, p.ref1, p.bound1);
    for (const QaKernel& k : kQaKernels) {
      if (!applies(k, p)) continue;
      const std::string what = std::string(k.name) + " B=" + std::to_string(batch);
      const auto det = run_qa(k, p, false);
      ASSERT_EQ(det[0], transcribe(k.family, p, p.w0)) << what;
      if (k.paired) {
        ASSERT_EQ(det[1], transcribe(k.family, p, p.w1)) << what;
      }
      const auto fast = run_qa(k, p, true);
      for (size_t side = 0; side < fast.size(); ++side) {
        const auto& ref = side ? p.ref1 : p.ref0;
        const auto& bound = side ? p.bound1 : p.bound0;
        for (size_t i = 0; i < ref.size(); ++i)
          ASSERT_NEAR(fast[side][i], ref[i], tolerance(k.family, bound[i], true)) << what << " fast out" << side << " element " << i;
      }
    }
  }
}

// The 16-row matrix kernels at the ends of the half range of the weight values: 16-row slices whose
// scales put the values at both ends of the normal halves, past either end (subnormal halves; an
// overflow to infinity) and at zero, with every code at every position, must give the
// transcription's bits (the fast build: f64 sums of the half-rounded operands within the f32
// accumulation's error). A decode that rounds to half by a shortcut valid for normal halves only
// fails it.
TEST(QaKernels, MatrixKernelsAtTheEndsOfTheScaleRange) {
  // The scales whose values fl(centroid * d) are normal halves for the smallest and the largest
  // centroid magnitudes.
  uint16_t least = 1, greatest = 0x7bff;
  while (f16_bits_to_f32(least) * tq::tq6_centroids[32] < 0x1p-14f) ++least;
  while (f16_bits_to_f32(greatest) * tq::tq6_centroids[63] >= 65520.0f) --greatest;
  const uint16_t normal = f32_to_f16_bits(0.05f);
  // Scales of the half blocks of each 16-row slice, in turn.
  const std::vector<uint16_t> slices[] = {
      {least, greatest, static_cast<uint16_t>(least | 0x8000), static_cast<uint16_t>(greatest | 0x8000), 0, 0x8000, normal},
      {least, static_cast<uint16_t>(least - 1), f32_to_f16_bits(1e-4f), normal},
      {greatest, static_cast<uint16_t>(greatest + 1), normal},
      {normal, static_cast<uint16_t>(normal | 0x8000)},
  };
  const auto same = [](float a, float b) {
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
  };
  for (size_t width : {64, 320}) {
    const size_t n = width / 32, rows = 16 * std::size(slices);
    QaProblem p{16, rows, 0, width, {}, {}, {}, {}, {}, {}, {}};
    p.a = ref_quantize_rows(activations(16, width, 61), 16, width);
    for (Quantized* w : {&p.w0, &p.w1}) {
      *w = {std::vector<uint16_t>(rows * n * 2), std::vector<uint8_t>(rows * n * 24)};
      for (size_t r = 0; r < rows; ++r)
        for (size_t b = 0; b < n; ++b) {
          const std::vector<uint16_t>& sc = slices[r / 16];
          for (size_t h = 0; h < 2; ++h) w->scales[(r * n + b) * 2 + h] = sc[(r + 3 * b + h + (w == &p.w1)) % sc.size()];
          uint8_t* qs = &w->codes[(r * n + b) * 24];
          for (size_t j = 0; j < 32; ++j) {
            const uint32_t code = static_cast<uint32_t>(4 * (r % 16) + j + 3 * b) % 64;
            for (size_t bit = 0; bit < 6; ++bit)
              if (code >> bit & 1u) qs[(6 * j + bit) / 8] |= static_cast<uint8_t>(1u << ((6 * j + bit) % 8));
          }
        }
    }
    // [side][t][r]: f64 sums of the half-rounded operands and of their magnitudes.
    auto half = [](double v) { return double{f16_bits_to_f32(f32_to_f16_bits(static_cast<float>(v)))}; };
    std::vector<double> staged[2], bound[2];
    for (size_t side = 0; side < 2; ++side) {
      staged[side].assign(16 * rows, 0.0);
      bound[side].assign(16 * rows, 0.0);
      for (size_t t = 0; t < 16; ++t)
        for (size_t r = 0; r < rows; ++r)
          for (size_t b = 0; b < n; ++b)
            for (size_t j = 0; j < 32; ++j) {
              const double term = half(decode_value(side ? p.w1 : p.w0, n, r, b, j)) * half(decode_value(p.a, n, t, b, j));
              staged[side][t * rows + r] += term;
              bound[side][t * rows + r] += std::fabs(term);
            }
    }
    for (const QaKernel& k : kQaKernels) {
      if (k.nr1 != 16) continue;
      const std::string what = std::string(k.name) + " W=" + std::to_string(width);
      const auto det = run_qa(k, p, false);
      const auto fast = run_qa(k, p, true);
      for (size_t side = 0; side < det.size(); ++side) {
        const std::vector<float> want = transcribe(k.family, p, side ? p.w1 : p.w0);
        for (size_t i = 0; i < want.size(); ++i) {
          ASSERT_TRUE(same(det[side][i], want[i])) << what << " out" << side << " element " << i << ": " << det[side][i]
                                                   << " against " << want[i];
          if (std::isfinite(want[i])) {
            const double rel = k.family == QaFamily::kMmHalfAcc ? 6e-3 : 2e-6 * static_cast<double>(n);
            ASSERT_NEAR(fast[side][i], staged[side][i], rel * bound[side][i] + 1e-6) << what << " fast out" << side << " element " << i;
          } else {
            ASSERT_TRUE(same(fast[side][i], want[i])) << what << " fast out" << side << " element " << i;
          }
        }
      }
    }
  }
}

// A worker keeps the activation tile it decoded for the next dispatch with the same bytes: a change
// of one code in the last row of the tile, or of one scale, in the same buffer, must reach the
// next dispatch of every matrix kernel (one worker, so the same thread runs both).
TEST(QaKernels, MatrixKernelsSeeActivationsChangedInPlace) {
  WorkerCount wc(1);
  Gpu& g = gpu();
  for (const QaKernel& k : kQaKernels) {
    if (k.nr1 == 0) continue;
    QaProblem p = make_problem(k.nr1 == 64 ? 64 : 16, 64, 0, 96, 91);
    const size_t n = p.width / 32;
    auto a_scales = g.buffer(p.a.scales), a_codes = g.buffer(p.a.codes);
    const auto run_in_place = [&] {
      const std::vector<uint32_t> fill(p.batch * p.out_rows, kSentinel);
      auto out0 = g.buffer(fill), out1 = g.buffer(fill);
      Dispatch d;
      d.kernel = k.name;
      d.record = bytes_of(Tq1sQuantMmParams{static_cast<uint32_t>(p.width), static_cast<uint32_t>(p.out_rows),
                                            static_cast<uint32_t>(p.batch), 0, static_cast<uint32_t>(n), 24, 24});
      d.buffers = {g.buffer(p.w0.scales), g.buffer(p.w0.codes)};
      if (k.paired) d.buffers.insert(d.buffers.end(), {g.buffer(p.w1.scales), g.buffer(p.w1.codes)});
      d.buffers.insert(d.buffers.end(), {a_scales, a_codes, nullptr, out0});
      if (k.paired) d.buffers.push_back(out1);
      d.record_index = k.paired ? 6 : 4;
      d.grid = {(p.batch + k.nr1 - 1) / k.nr1, 1, 1};
      d.threads = {k.threads, 1, 1};
      d.threadgroup_memory = k.tg_memory;
      run(d, false);
      return read<float>(*out0, p.batch * p.out_rows);
    };
    const std::string what = k.name;
    const std::vector<float> first = run_in_place();
    ASSERT_EQ(first, transcribe(k.family, p, p.w0)) << what;
    // The last code byte of the last row, then a scale of the first row (its block 0 is zero).
    p.a.codes.back() ^= 0x3f;
    static_cast<uint8_t*>(a_codes->contents())[p.a.codes.size() - 1] = p.a.codes.back();
    const std::vector<float> second = run_in_place();
    ASSERT_NE(second, first) << what;
    ASSERT_EQ(second, transcribe(k.family, p, p.w0)) << what << " after a code change";
    p.a.scales[2] = f32_to_f16_bits(f16_bits_to_f32(p.a.scales[2]) * 2.0f);
    static_cast<uint16_t*>(a_scales->contents())[2] = p.a.scales[2];
    const std::vector<float> third = run_in_place();
    ASSERT_NE(third, second) << what;
    ASSERT_EQ(third, transcribe(k.family, p, p.w0)) << what << " after a scale change";
  }
}

// The grouped one-row form: up to three weights of different row counts and start rows in one grid,
// the first part's outputs optionally added to an addend. Every output must be the single form's
// (deterministic: the same bits as its transcription; fast: the f64 reference within the same
// tolerance), nothing past an output written, and the deterministic bytes the same at 1, 3 and 15
// workers.
TEST(QaKernels, GroupedMatvecMatchesSingleForm) {
  constexpr size_t kWidth = 160, n = kWidth / 32;
  const Quantized act = ref_quantize_rows(activations(1, kWidth, 51), 1, kWidth);
  std::vector<float> addend(80);
  std::mt19937 rng(52);
  std::normal_distribution<float> normal(0.0f, 4.0f);
  for (float& e : addend) e = normal(rng);
  struct Part {
    size_t rows, start;
  };
  const std::vector<std::vector<Part>> groups = {{{40, 5}, {24, 0}, {33, 2}}, {{17, 1}, {64, 0}}, {{72, 3}}};
  Gpu& g = gpu();
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    std::vector<QaProblem> parts;
    for (size_t k = 0; k < groups[gi].size(); ++k) {
      const Part& part = groups[gi][k];
      QaProblem p{1, part.rows, part.start, kWidth, {}, {}, act, {}, {}, {}, {}};
      p.w0 = weight_matrix(part.start + part.rows + 3, kWidth, static_cast<uint32_t>(60 + 10 * gi + k));
      reference(p, p.w0, p.ref0, p.bound0);
      parts.push_back(std::move(p));
    }
    for (bool add : {false, true}) {
      const auto run_group = [&](bool fast) {
        Tq1sQuantMatvecGroupParams params{};
        params.blocks_per_row = static_cast<uint32_t>(n);
        params.weights = static_cast<uint32_t>(parts.size());
        params.add_to_first = add;
        Dispatch d;
        d.kernel = "tq6_1s_matvec_group_prerot_qa";
        d.buffers.assign(13, nullptr);
        std::vector<std::shared_ptr<pm::Buffer>> outs;
        size_t total = 0;
        for (size_t k = 0; k < parts.size(); ++k) {
          params.rows[k] = static_cast<uint32_t>(parts[k].out_rows);
          params.start_row[k] = static_cast<uint32_t>(parts[k].start_row);
          total += parts[k].out_rows;
          d.buffers[2 * k] = g.buffer(parts[k].w0.scales);
          d.buffers[2 * k + 1] = g.buffer(parts[k].w0.codes);
          outs.push_back(g.buffer(std::vector<uint32_t>(parts[k].out_rows + 16, kSentinel)));
          d.buffers[9 + k] = outs.back();
        }
        d.buffers[6] = g.buffer(act.scales);
        d.buffers[7] = g.buffer(act.codes);
        if (add) d.buffers[12] = g.buffer(addend);
        d.record = bytes_of(params);
        d.record_index = 8;
        d.grid = {1, total, 1};
        d.threads = {32, 1, 1};
        run(d, fast);
        std::vector<std::vector<float>> values;
        for (size_t k = 0; k < parts.size(); ++k) {
          const size_t rows = parts[k].out_rows;
          const auto all = read<uint32_t>(*outs[k], rows + 16);
          for (size_t i = rows; i < all.size(); ++i) EXPECT_EQ(all[i], kSentinel) << "part " << k << " written past its end";
          values.push_back(read<float>(*outs[k], rows));
        }
        return values;
      };
      const std::string what = "group " + std::to_string(gi) + (add ? " with addend" : "");
      const auto fast = run_group(true);
      std::vector<std::vector<float>> det;
      for (unsigned workers : {1u, 3u, 15u}) {
        WorkerCount wc(workers);
        const auto out = run_group(false);
        if (det.empty()) det = out;
        for (size_t k = 0; k < parts.size(); ++k)
          ASSERT_EQ(std::memcmp(out[k].data(), det[k].data(), out[k].size() * 4), 0) << what << " part " << k << ", " << workers << " workers";
      }
      for (size_t k = 0; k < parts.size(); ++k) {
        const QaProblem& p = parts[k];
        std::vector<float> want = transcribe(QaFamily::kLut, p, p.w0);
        if (add && k == 0)
          for (size_t r = 0; r < want.size(); ++r) want[r] = want[r] + addend[r];
        ASSERT_EQ(det[k], want) << what << " part " << k;
        for (size_t r = 0; r < p.out_rows; ++r) {
          const double extra = add && k == 0 ? addend[r] : 0.0;
          ASSERT_NEAR(fast[k][r], p.ref0[r] + extra, tolerance(QaFamily::kLut, p.bound0[r], true) + 1e-6 * std::fabs(extra))
              << what << " fast part " << k << " output " << r;
        }
      }
    }
  }
}

TEST(QaKernels, DeterministicBytesAcrossWorkerCounts) {
  const QaProblem p = make_problem(65, 100, 3, 128, 77);
  const QaProblem one = make_problem(1, 96, 2, 256, 78);
  // The wide quantisers also run small grids as slices of a row.
  const QuantCase* wide[] = {&kQuantKernels[1], &kQuantKernels[3]};
  const QuantInputs in[] = {quant_inputs(*wide[0], 9, 256, 79), quant_inputs(*wide[1], 9, 256, 79)};
  // The fused-norm quantisers run small grids as slices of a row: one row of 32 blocks, 9 rows of
  // 10 (fewer blocks than slices).
  struct Fused {
    const QuantCase* c;
    size_t rows, width;
    QuantInputs in;
  };
  std::vector<Fused> fused;
  for (const QuantCase* c : {&kQuantKernels[4], &kQuantKernels[5]})
    for (auto [rows, width] : {std::pair<size_t, size_t>{1, 1024}, {9, 320}})
      fused.push_back({c, rows, width, quant_inputs(*c, rows, width, static_cast<uint32_t>(80 + rows))});
  std::vector<std::vector<float>> first;
  std::vector<Quantized> first_quant;
  std::vector<Quantized> first_fused;
  for (unsigned workers : {1u, 3u, 15u}) {
    WorkerCount wc(workers);
    std::vector<std::vector<float>> outs;
    for (const QaKernel& k : kQaKernels)
      for (const QaProblem* q : {&p, &one})
        if (applies(k, *q))
          for (auto& o : run_qa(k, *q, false)) outs.push_back(o);
    std::vector<Quantized> quant;
    for (int i = 0; i < 2; ++i) quant.push_back(run_quant(*wide[i], in[i], 9, 256, false));
    std::vector<Quantized> fused_out;
    for (const Fused& f : fused) fused_out.push_back(run_quant(*f.c, f.in, f.rows, f.width, false));
    if (first.empty()) {
      first = outs;
      first_quant = quant;
      first_fused = fused_out;
      continue;
    }
    for (size_t i = 0; i < fused.size(); ++i) {
      EXPECT_EQ(fused_out[i].scales, first_fused[i].scales) << fused[i].c->kernel << " B=" << fused[i].rows << ", " << workers;
      EXPECT_EQ(fused_out[i].codes, first_fused[i].codes) << fused[i].c->kernel << " B=" << fused[i].rows << ", " << workers;
    }
    ASSERT_EQ(outs.size(), first.size());
    for (size_t i = 0; i < outs.size(); ++i)
      EXPECT_EQ(std::memcmp(outs[i].data(), first[i].data(), outs[i].size() * 4), 0) << workers << " workers, output " << i;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(quant[i].scales, first_quant[i].scales) << wide[i]->kernel << ", " << workers;
      EXPECT_EQ(quant[i].codes, first_quant[i].codes) << wide[i]->kernel << ", " << workers;
    }
  }
}

}  // namespace
