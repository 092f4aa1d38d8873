/*
 * Checks how raw process measurements become smoothed usage figures, and that a background thread
 * publishes them. The first test feeds fixed measurements through the pure step function, whose
 * state carries over from one cycle to the next. The others use the live process through /proc, so
 * they check bounds and not exact values.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <dirent.h>

#include <fstream>
#include <string>
#include <thread>

#include "zov-ffi/src/stats.h"

namespace zov_ffi::stats {
namespace {

TEST(StatsStep, SamplesAndSmoothing) {
  // Each figure moves a quarter of the way to its new sample: 0.75 * old + 0.25 * sample. In the
  // second row 200,000 us of CPU time over 400,000 us of wall time is 50 %, giving 12.5. A missing
  // reading counts as 0, so GPU 17.5 falls to 13.125.
  struct Cycle {
    const char* name;
    // Initialised as CPU time, wall time, RAM, GPU, VRAM, whereas the expected values run CPU,
    // GPU, VRAM, RAM.
    Measurement m;
    Stats expected;
  };
  // From an initial state; each row is one cycle after the previous row.
  const Cycle cycles[] = {
      {"first cycle: CPU 0 under load", {1000000, 400000, 100.0f, 40.0f, 8.0f}, {0.0f, 10.0f, 2.0f, 25.0f}},
      {"half a core", {1200000, 400000, 100.0f, 40.0f, 8.0f}, {12.5f, 17.5f, 3.5f, 43.75f}},
      {"backwards CPU time", {1100000, 400000, 100.0f, std::nullopt, std::nullopt}, {9.375f, 13.125f, 2.625f, 57.8125f}},
      {"four cores capped at 100", {2700000, 400000, 100.0f, std::nullopt, std::nullopt}, {32.03125f, 9.84375f, 1.96875f, 68.359375f}},
      {"zero wall time", {2800000, 0, std::nullopt, std::nullopt, std::nullopt}, {24.0234375f, 7.3828125f, 1.4765625f, 51.26953125f}},
  };
  SamplerState state;
  for (const Cycle& c : cycles) {
    const Stats s = step(state, c.m);
    EXPECT_FLOAT_EQ(s.cpu, c.expected.cpu) << c.name;
    EXPECT_FLOAT_EQ(s.gpu, c.expected.gpu) << c.name;
    EXPECT_FLOAT_EQ(s.vram, c.expected.vram) << c.name;
    EXPECT_FLOAT_EQ(s.ram, c.expected.ram) << c.name;
  }
}

TEST(StatsSampler, ZerosBeforeTheFirstCycleThenResidentSizeOnItsThread) {
  const StatsSampler sampler = StatsSampler::create();
  EXPECT_EQ(sampler.get(), zov_types::EngineStats{});
  // The thread is named "zov-stats".
  bool named = false;
  // Each entry is a thread of this process, and its `comm` file holds the thread's name.
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      if (comm && std::getline(comm, name) && name == "zov-stats") named = true;
    }
    closedir(d);
  }
  EXPECT_TRUE(named);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The first cycle runs in the background, so the test polls for up to five seconds.
  while (sampler.get().ram_used_mb == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto s = sampler.get();
  EXPECT_GT(s.ram_used_mb, 0.0f);
  EXPECT_EQ(s.cpu_percent, 0.0f) << "the first cycle's CPU sample is 0";
}

TEST(StatsMeasure, ReadsCpuTimeAndResidentSize) {
  const Measurement m = measure();
  EXPECT_GT(m.cpu_time_us, 0u);
  ASSERT_TRUE(m.ram_mb);
  EXPECT_GT(*m.ram_mb, 1.0f);
}

}  // namespace
}  // namespace zov_ffi::stats
