/*
 * Runs small test kernels on the device and compares the buffers they fill with values computed on
 * the CPU. Each test creates its own Gpu, fills input buffers and calls run(), which encodes one
 * dispatch and blocks until it has finished, so the output can be read straight afterwards. Where
 * a test covers both libraries, both must stay within a tolerance of a double reference, and the
 * results of `det` must also equal a scalar replay that follows the same order of operations.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "platform/metal/src/worker_pool.h"
#include "platform/metal/tests/support.h"
#include "zov-numeric/src/half.h"

namespace platform::metal::test {
namespace {

using zov_numeric::Half;

// Runs one dispatch with the given buffers (index = position) and optional records.
void run(Gpu& gpu, const std::string& kernel, bool fast, const std::vector<std::shared_ptr<Buffer>>& buffers,
         Size grid, Size threads, std::vector<std::pair<uint32_t, uint32_t>> records = {},
         std::vector<size_t> tg_memory = {}) {
  auto cb = gpu.queue->command_buffer();
  auto enc = cb->compute_command_encoder();
  enc->set_compute_pipeline_state(gpu.pipeline(kernel, fast));
  // The position in the vector is the binding index, so callers list the buffers in the kernel's
  // argument order and give records an index after the last buffer.
  for (size_t i = 0; i < buffers.size(); ++i) enc->set_buffer(buffers[i], 0, static_cast<uint32_t>(i));
  for (auto [index, value] : records) enc->set_bytes(&value, sizeof value, index);
  for (size_t i = 0; i < tg_memory.size(); ++i) enc->set_threadgroup_memory_length(tg_memory[i], static_cast<uint32_t>(i));
  enc->dispatch_threadgroups(grid, threads);
  enc->end_encoding();
  cb->commit();
  // Without this wait the caller could read the output before the kernel has written it.
  cb->wait_until_completed();
  // A failed ASSERT returns from this helper only; the calling test carries on with its own
  // checks.
  ASSERT_EQ(cb->status(), CommandBufferStatus::kCompleted) << (cb->error() ? cb->error()->description : "");
}

// The generator is seeded explicitly, so a test sees the same inputs on each run and a failure can
// be repeated.
std::vector<float> random_floats(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

TEST(Toolkit, Reduction256ThroughThreadgroupMemory) {
  Gpu gpu;
  // 256 * 37 + 100 = 9572 values make (9572 + 255) / 256 = 38 groups, the last of which holds just
  // 100 values.
  const size_t n = 256 * 37 + 100;  // partial last threadgroup
  const auto x = random_floats(n, 1);
  const size_t groups = (n + 255) / 256;
  for (bool fast : {false, true}) {
    auto out = gpu.device->new_buffer(groups * 4);
    run(gpu, "test_reduce_256", fast, {gpu.buffer_of(x), out}, {groups, 1, 1}, {256, 1, 1}, {}, {256 * 4, 8 * 4});
    const auto got = read<float>(*out, groups);
    for (size_t g = 0; g < groups; ++g) {
      double ref = 0;
      // The upper bound is cut at n: group 37 sums x[9472] to x[9571]. The double accumulator
      // keeps the reference's own rounding far below the tolerance.
      for (size_t i = g * 256; i < std::min(n, g * 256 + 256); ++i) ref += x[i];
      EXPECT_NEAR(got[g], ref, 1e-4) << g;
    }
    if (!fast) {
      // Exact order: butterfly per simdgroup, then the 8 partials from the first.
      for (size_t g = 0; g < groups; ++g) {
        float total = 0;
        for (size_t s = 0; s < 8; ++s) {
          float a[32];
          for (size_t l = 0; l < 32; ++l) {
            const size_t i = g * 256 + s * 32 + l;
            // Lanes past the end of the input contribute zero, so the last group goes through the
            // same additions as a full one.
            a[l] = i < n ? x[i] : 0.0f;
          }
          // Each pass folds the upper half onto the lower: w = 16 adds lanes 16..31 to lanes
          // 0..15, then 8, 4, 2 and 1 follow until a[0] holds the sum. Float addition is not
          // associative, so another order could change the last bits and fail the exact
          // comparison.
          for (size_t w = 16; w >= 1; w /= 2)
            for (size_t l = 0; l < w; ++l) a[l] = a[l] + a[l + w];
          total += a[0];
        }
        ASSERT_EQ(got[g], total) << g;
      }
    }
  }
}

TEST(Toolkit, LaneOperations) {
  Gpu gpu;
  std::vector<float> x(32);
  // 7 and 32 share no factor, so the lanes hold each integer from -10 to 21 once. A value read
  // from the wrong lane therefore always shows, and the sum, 176, is exact in any order.
  for (int i = 0; i < 32; ++i) x[i] = static_cast<float>((i * 7) % 32) - 10.0f;  // integers: sums exact
  auto out = gpu.device->new_buffer(8 * 32 * 4);
  run(gpu, "test_lane_ops", false, {gpu.buffer_of(x), out}, {1, 1, 1}, {32, 1, 1});
  const auto r = read<float>(*out, 8 * 32);
  float sum = 0, mx = x[0], mn = x[0];
  for (float v : x) sum += v, mx = std::max(mx, v), mn = std::min(mn, v);
  float prefix = 0;
  for (int i = 0; i < 32; ++i) {
    // Flipping the two low bits reverses each group of four: lanes 0, 1, 2, 3 read lanes 3, 2, 1,
    // 0.
    EXPECT_EQ(r[0 * 32 + i], x[i ^ 3]);
    EXPECT_EQ(r[1 * 32 + i], x[31 - i]);
    EXPECT_EQ(r[2 * 32 + i], x[5]);
    EXPECT_EQ(r[3 * 32 + i], sum);
    EXPECT_EQ(r[4 * 32 + i], mx);
    EXPECT_EQ(r[5 * 32 + i], mn);
    // The exclusive prefix is compared before x[i] is added and the inclusive one after it. For
    // lane 0, with x[0] = -10, they are 0 and -10.
    EXPECT_EQ(r[7 * 32 + i], prefix);
    prefix += x[i];
    EXPECT_EQ(r[6 * 32 + i], prefix);
  }
}

TEST(Toolkit, SimdgroupMultiplyAccumulateMatchesScalarReference) {
  Gpu gpu;
  const size_t tiles = 40;
  std::vector<Half> a(64 * tiles), b(64 * tiles);
  const auto af = random_floats(64 * tiles, 2), bf = random_floats(64 * tiles, 3), c = random_floats(64 * tiles, 4);
  for (size_t i = 0; i < a.size(); ++i) a[i] = Half(af[i]), b[i] = Half(bf[i]);
  for (uint32_t half_acc : {0u, 1u}) {
    for (bool fast : {false, true}) {
      auto out = gpu.device->new_buffer(64 * tiles * 4);
      // The four buffers take indexes 0 to 3, so the half_acc record goes to index 4. Each tile is
      // one threadgroup of 32 threads.
      run(gpu, "test_mma_8x8", fast, {gpu.buffer_of(a), gpu.buffer_of(b), gpu.buffer_of(c), out}, {tiles, 1, 1},
          {32, 1, 1}, {{4, half_acc}});
      const auto got = read<float>(*out, 64 * tiles);
      for (size_t t = 0; t < tiles; ++t)
        for (size_t i = 0; i < 8; ++i)
          for (size_t j = 0; j < 8; ++j) {
            const size_t o = t * 64;
            // f64 reference over the half-rounded inputs.
            double ref = half_acc ? Half(c[o + i * 8 + j]).to_f32() : c[o + i * 8 + j];
            for (size_t k = 0; k < 8; ++k) ref += double(a[o + i * 8 + k].to_f32()) * b[o + k * 8 + j].to_f32();
            // A half accumulator is rounded after each of the eight steps, which needs a much
            // wider tolerance than a float one.
            ASSERT_NEAR(got[o + i * 8 + j], ref, half_acc ? 1e-2 : 1e-5) << t << " " << i << " " << j;
            if (!fast) {
              // The fixed order over k, rounded as the result type after every step.
              float acc = half_acc ? Half(c[o + i * 8 + j]).to_f32() : c[o + i * 8 + j];
              for (size_t k = 0; k < 8; ++k) {
                const float p = a[o + i * 8 + k].to_f32() * b[o + k * 8 + j].to_f32();
                acc = acc + p;
                if (half_acc) acc = Half(acc).to_f32();
              }
              ASSERT_EQ(got[o + i * 8 + j], acc) << t << " " << i << " " << j;
            }
          }
    }
  }
}

TEST(Toolkit, SimdgroupLaneMapping) {
  Gpu gpu;
  auto out = gpu.device->new_buffer(64 * 4);
  run(gpu, "test_simdgroup_layout", false, {out}, {1, 1, 1}, {32, 1, 1});
  const auto got = read<float>(*out, 64);
  // A few lanes of the mapping, then that the lanes cover the matrix once.
  const int expected[][3] = {{0, 0, 0}, {1, 0, 2}, {2, 1, 0}, {3, 1, 2}, {4, 2, 0}, {8, 0, 4}, {16, 4, 0}, {31, 7, 6}};
  for (const auto& e : expected) {
    // Lane n writes two neighbouring elements of a row, at 2n and 2n + 1. Lane 3 is at row 1,
    // column 2, so got[6] is 10 and got[7] is 11.
    EXPECT_EQ(got[2 * e[0]], 8 * e[1] + e[2]) << "lane " << e[0];
    EXPECT_EQ(got[2 * e[0] + 1], 8 * e[1] + e[2] + 1) << "lane " << e[0];
  }
  std::vector<int> seen(64, 0);
  // at() throws on an index outside the matrix, so a wrong value fails the test instead of writing
  // past the counters.
  for (float v : got) ++seen.at(static_cast<size_t>(v));
  for (int s : seen) EXPECT_EQ(s, 1);
}

TEST(Toolkit, ThreadgroupMemoryIsAlignedAndPoisonedInCheckedBuilds) {
  Gpu gpu;
  auto out = gpu.device->new_buffer(3 * 4);
  // Two threadgroups on one worker: the second must not see the first one's writes in checked builds.
  WorkerPool& pool = WorkerPool::instance();
  // The pool is shared by the process, so its worker count is put back right after the run, before
  // any expectation is checked.
  const unsigned saved = pool.worker_count();
  pool.set_worker_count(1);
  run(gpu, "test_threadgroup_poison", false, {out}, {2, 1, 1}, {1, 1, 1}, {}, {96});
  pool.set_worker_count(saved);
  const auto got = read<uint32_t>(*out, 3);
  EXPECT_EQ(got[0], 0u);
#ifdef ZOV_CHECKED_ACCESS
  EXPECT_EQ(got[1], 0xffffffffu);
  EXPECT_EQ(got[2], 0xffffffffu);
#endif
}

}  // namespace
}  // namespace platform::metal::test
