#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <string>
#include <random>
#include <vector>

#include "platform/metal/src/worker_pool.h"
#include "platform/metal/tests/support.h"
#include "zov-numeric/src/half.h"

namespace platform::metal::test {
namespace {

// One dispatch of `kernel` over x (buffer 0) into a new buffer (1), with an optional op record (2).
std::vector<float> run_elementwise(Gpu& gpu, const char* kernel, bool fast, const std::vector<float>& x,
                                   const uint32_t* op) {
  auto out = gpu.device->new_buffer(x.size() * 4);
  auto cb = gpu.queue->command_buffer();
  auto enc = cb->compute_command_encoder();
  enc->set_compute_pipeline_state(gpu.pipeline(kernel, fast));
  enc->set_buffer(gpu.buffer_of(x), 0, 0);
  enc->set_buffer(out, 0, 1);
  if (op) enc->set_bytes(op, 4, 2);
  enc->dispatch_threadgroups({(x.size() + 255) / 256, 1, 1}, {256, 1, 1});
  enc->end_encoding();
  cb->commit();
  cb->wait_until_completed();
  EXPECT_EQ(cb->status(), CommandBufferStatus::kCompleted);
  return read<float>(*out, x.size());
}

std::vector<float> run_arith(Gpu& gpu, bool fast, uint32_t op, const std::vector<float>& x) {
  return run_elementwise(gpu, "test_arith", fast, x, &op);
}

std::vector<float> run_sum(Gpu& gpu, bool fast, const std::vector<float>& x) {
  return run_elementwise(gpu, "test_simd_sum_det", fast, x, nullptr);
}

double ulps(float got, double ref) {
  const double spacing = std::ldexp(1.0, std::ilogb(static_cast<float>(ref)) - 23);
  return std::abs(got - ref) / spacing;
}

TEST(KernelArith, DetExpEdgesAndAccuracy) {
  Gpu gpu;
  const std::vector<float> edges = {0.0f, -100.0f, -87.336544f, 100.0f, 88.722839f, NAN};
  const auto e = run_arith(gpu, false, 0, edges);
  EXPECT_EQ(e[0], 1.0f);
  EXPECT_EQ(std::bit_cast<uint32_t>(e[1]), std::bit_cast<uint32_t>(e[2]));
  EXPECT_TRUE(std::isnormal(e[1]));
  EXPECT_GT(e[1], 0.0f);
  EXPECT_EQ(std::bit_cast<uint32_t>(e[3]), std::bit_cast<uint32_t>(e[4]));
  EXPECT_TRUE(std::isfinite(e[3]));
  EXPECT_EQ(std::bit_cast<uint32_t>(e[5]), std::bit_cast<uint32_t>(e[2]));  // NaN takes the lower clamp
  // At the upper clamp k = 128 and the exponent clamp to 254 halves the result: about 2^127.
  EXPECT_NEAR(e[3], std::ldexp(1.0, 127), std::ldexp(1.0, 127) * 1e-5);

  // The fast build's exponential outside its range: 0 below, +inf above, NaN kept.
  const auto f = run_arith(gpu, true, 0, edges);
  EXPECT_EQ(f[0], 1.0f);
  EXPECT_EQ(f[1], 0.0f);
  EXPECT_TRUE(std::isnormal(f[2]));
  EXPECT_EQ(f[3], INFINITY);
  EXPECT_EQ(f[4], INFINITY);  // 88.722839f is above ln(FLT_MAX)
  EXPECT_TRUE(std::isnan(f[5]));

  // The whole range both builds compute (softmax reads x <= 0, SiLU and GELU both signs), both
  // ends included, plus a dense sample of [-20, 20].
  std::vector<float> x(20001);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = -87.336544f + (88.722839f + 87.336544f) * static_cast<float>(i) / static_cast<float>(x.size() - 1);
  x.back() = 88.722839f;
  for (int i = -20000; i <= 20000; ++i) x.push_back(static_cast<float>(i) * 1e-3f);
  // The fast build's exponential is within 1 ulp of e^x (libm in double); the deterministic build
  // follows its fixed steps, whose reduction (k * ln2 split in f32) costs accuracy for large |x|
  // and whose exponent clamp halves the result for x above 88.37 (k = 128).
  for (bool fast : {false, true}) {
    const auto got = run_arith(gpu, fast, 0, x);
    double worst = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      if (x[i] > (fast ? 88.7228317f : 88.37f)) continue;
      worst = std::max(worst, ulps(got[i], std::exp(static_cast<double>(x[i]))));
    }
    EXPECT_LT(worst, fast ? 1.0 : 128.0) << "fast=" << fast;
    // The 32-lane form gives the scalar form's bits in both builds.
    std::vector<float> all = x;
    all.insert(all.end(), edges.begin(), edges.end());
    const auto scalar = run_arith(gpu, fast, 0, all), lanes = run_arith(gpu, fast, 3, all);
    for (size_t i = 0; i < all.size(); ++i)
      ASSERT_EQ(std::bit_cast<uint32_t>(scalar[i]), std::bit_cast<uint32_t>(lanes[i])) << all[i] << " fast=" << fast;
  }
  // Bit for bit against the same steps in numpy float32.
  const auto got = run_arith(gpu, false, 0, x);
  const std::string input = std::string(ZOV_BINARY_DIR) + "/det_exp_input.f32";
  {
    FILE* f = std::fopen(input.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(x.data(), 4, x.size(), f), x.size());
    std::fclose(f);
  }
  const std::string script = std::string(ZOV_PYTHON) + " -c '"
      "import numpy as np, sys\n"
      "f = np.float32\n"
      "x = np.fromfile(\"" + input + "\", dtype=np.float32)\n"
      "x = np.minimum(np.maximum(x.astype(np.float32), f(-87.336544)), f(88.722839))\n"
      "fk = np.floor(x * f(1.4426950408889634) + f(0.5)).astype(np.float32)\n"
      "r = (x - fk * f(0.6931471824645996)) - fk * f(-1.9046542445529894e-9)\n"
      "p = np.full_like(x, f(1.3886382e-3))\n"
      "for c in (8.3338577e-3, 4.1666666e-2, 1.6666667e-1, 0.5, 1.0, 1.0): p = p * r + f(c)\n"
      "e = np.clip(fk.astype(np.int32) + 127, 0, 254).astype(np.uint32) << 23\n"
      "res = (p * e.view(np.float32)).astype(np.float32)\n"
      "sys.stdout.write(chr(10).join(str(v) for v in res.view(np.uint32)))\n'";
  FILE* pipe = popen(script.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<uint32_t> ref;
  unsigned long v;
  while (fscanf(pipe, "%lu", &v) == 1) ref.push_back(static_cast<uint32_t>(v));
  ASSERT_EQ(pclose(pipe), 0);
  ASSERT_EQ(ref.size(), x.size());
  for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), ref[i]) << x[i];
}

TEST(KernelArith, RsqrtAndSqrt) {
  Gpu gpu;
  std::vector<float> x = {1.0f, 4.0f, 0.25f, 2.0f, 1e-30f, 3e30f, 0.0f};
  for (float v = 0.001f; v < 1000.0f; v *= 1.37f) x.push_back(v);
  for (bool fast : {false, true}) {
    const auto r = run_arith(gpu, fast, 1, x);
    const auto s = run_arith(gpu, fast, 2, x);
    EXPECT_EQ(r[0], 1.0f);
    EXPECT_EQ(r[1], 0.5f);
    EXPECT_EQ(r[2], 2.0f);
    EXPECT_EQ(r[6], INFINITY);
    for (size_t i = 0; i < x.size(); ++i) {
      // sqrt is correctly rounded; rsqrt is that value, then a correctly rounded division.
      EXPECT_EQ(s[i], static_cast<float>(std::sqrt(static_cast<double>(x[i])))) << x[i];
      if (x[i] > 0) {
        EXPECT_EQ(r[i], static_cast<float>(1.0 / static_cast<double>(s[i]))) << x[i];
      }
    }
  }
}

TEST(KernelArith, SimdSumDet) {
  Gpu gpu;
  const std::vector<float> ones(256, 1.0f);
  for (bool fast : {false, true})
    for (float v : run_sum(gpu, fast, ones)) ASSERT_EQ(v, 32.0f) << "fast=" << fast;

  // Order-dependent values: the deterministic build gives the butterfly's result in every lane.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> x(256 * 4);
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::ldexp(d(rng), static_cast<int>(i % 40) - 20);
  const auto got = run_sum(gpu, false, x);
  for (size_t g = 0; g < x.size() / 32; ++g) {
    float v[32];
    for (int l = 0; l < 32; ++l) v[l] = x[g * 32 + l];
    for (int m : {16, 8, 4, 2, 1}) {
      float next[32];
      for (int l = 0; l < 32; ++l) next[l] = v[l] + v[l ^ m];
      std::copy(next, next + 32, v);
    }
    double ref = 0;
    for (int l = 0; l < 32; ++l) ref += x[g * 32 + l];
    for (int l = 0; l < 32; ++l) {
      ASSERT_EQ(got[g * 32 + l], v[0]) << g << " " << l;
      ASSERT_NEAR(got[g * 32 + l], ref, 1e-5 * std::ldexp(1.0, 20));
    }
  }
}

// Deterministic build: the same output bytes for any worker count and any run.
TEST(Determinism, SameBytesForAnyWorkerCountAndRun) {
  Gpu gpu;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> d(-3.0f, 3.0f);
  const size_t n = 256 * 2048;
  std::vector<float> x(n);
  for (float& v : x) v = d(rng);
  std::vector<zov_numeric::Half> h(n);
  for (size_t i = 0; i < n; ++i) h[i] = zov_numeric::Half(x[i] * 0.25f);
  auto xb = gpu.buffer_of(x);
  auto hb = gpu.buffer_of(h);

  auto outputs = [&] {
    auto exp_out = gpu.device->new_buffer(n * 4);
    auto sum_out = gpu.device->new_buffer(n / 256 * 4);
    auto mma_out = gpu.device->new_buffer(n * 4);
    auto cb = gpu.queue->command_buffer();
    auto enc = cb->compute_command_encoder();
    const uint32_t op = 0, f32acc = 0;
    enc->set_compute_pipeline_state(gpu.pipeline("test_arith"));
    enc->set_buffer(xb, 0, 0);
    enc->set_buffer(exp_out, 0, 1);
    enc->set_bytes(&op, 4, 2);
    enc->dispatch_threadgroups({n / 256, 1, 1}, {256, 1, 1});
    enc->set_compute_pipeline_state(gpu.pipeline("test_reduce_256"));
    enc->set_buffer(exp_out, 0, 0);
    enc->set_buffer(sum_out, 0, 1);
    enc->set_threadgroup_memory_length(256 * 4, 0);
    enc->set_threadgroup_memory_length(8 * 4, 1);
    enc->dispatch_threadgroups({n / 256, 1, 1}, {256, 1, 1});
    enc->set_compute_pipeline_state(gpu.pipeline("test_mma_8x8"));
    enc->set_buffer(hb, 0, 0);
    enc->set_buffer(hb, 128, 1);
    enc->set_buffer(exp_out, 0, 2);
    enc->set_buffer(mma_out, 0, 3);
    enc->set_bytes(&f32acc, 4, 4);
    enc->dispatch_threadgroups({n / 64 - 2, 1, 1}, {32, 1, 1});
    enc->end_encoding();
    cb->commit();
    cb->wait_until_completed();
    EXPECT_EQ(cb->status(), CommandBufferStatus::kCompleted);
    std::vector<uint8_t> bytes;
    for (auto* b : {exp_out.get(), sum_out.get(), mma_out.get()}) {
      const auto* p = static_cast<const uint8_t*>(b->contents());
      bytes.insert(bytes.end(), p, p + b->length());
    }
    return bytes;
  };

  WorkerPool& pool = WorkerPool::instance();
  const unsigned saved = pool.worker_count();
  pool.set_worker_count(1);
  const auto reference = outputs();
  for (unsigned workers : {1u, 3u, 15u}) {
    pool.set_worker_count(workers);
    for (int run = 0; run < 2; ++run) EXPECT_TRUE(outputs() == reference) << workers << " workers, run " << run;
  }
  pool.set_worker_count(saved);
}

}  // namespace
}  // namespace platform::metal::test
