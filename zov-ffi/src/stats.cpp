/*
 * Samples the process in an endless loop on a detached thread and publishes smoothed figures for
 * readers on other threads. Each cycle sleeps, calls `measure`, adds the wall time, passes the
 * result through `step` and stores what comes back. The smoothing state is local to the thread;
 * only the record is shared, and its mutex guards the copy in and the copy out.
 */
#include "zov-ffi/src/stats.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "vorel-core/src/panic.h"
#include "vorel-metal/src/model/tq1s_metal/buffers.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"

namespace zov_ffi::stats {

namespace {

constexpr float kMiB = 1.0f / (1024.0f * 1024.0f);

// The second field of statm counts resident pages: 25600 pages of 4096 bytes are 104857600 bytes,
// or 100 MiB.
std::optional<float> resident_mb() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return std::nullopt;
  unsigned long size = 0, resident = 0;
  const int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (n != 2) return std::nullopt;
  return static_cast<float>(static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE))) * kMiB;
}

// The busiest queue's share of the time since the previous cycle; none before the runtime exists.
std::optional<float> gpu_load() {
  auto* rt = vorel_metal::model::tq1s_metal::runtime::runtime_if_created();
  if (rt == nullptr) return std::nullopt;
  struct Previous {
    platform::metal::QueueBusySample samples[3];
    bool valid = false;
  };
  static Previous previous;  // only the stats thread measures
  const platform::metal::CommandQueue* queues[] = {rt->main_queue().get(), rt->audio_overlap_queue().get(),
                                                   rt->blind_ar_queue().get()};
  double busiest = 0;
  for (int i = 0; i < 3; ++i) {
    if (queues[i] == nullptr) continue;
    const auto now = queues[i]->busy_sample();
    if (previous.valid) busiest = std::max(busiest, platform::metal::busy_fraction(previous.samples[i], now));
    previous.samples[i] = now;
  }
  // The first pass has nothing to compare with: it only stores the baseline samples and reports
  // none.
  const bool first = !previous.valid;
  previous.valid = true;
  if (first) return std::nullopt;
  return static_cast<float>(busiest * 100.0);
}

}  // namespace

// With 1000000 us of CPU time before, 1100000 now and 400000 us of wall time, the sample is 25
// percent; from a smoothed 0 it gives 6.25, and a second equal sample gives 10.9375.
Stats step(SamplerState& state, const Measurement& m) {
  float cpu = 0;
  // Without a previous reading, all CPU time since the process started would be charged to one
  // interval.
  if (state.previous_cpu_us != 0 && m.wall_us != 0) {
    // The subtraction is unsigned and would wrap to a huge value if the clock went backwards.
    const std::uint64_t used = m.cpu_time_us > state.previous_cpu_us ? m.cpu_time_us - state.previous_cpu_us : 0;
    // CPU time is summed over all threads, so it can exceed the wall time; hence the cap.
    cpu = std::min(static_cast<float>(used) / static_cast<float>(m.wall_us) * 100.0f, 100.0f);
  }
  const auto smooth = [](float& value, float sample) { value = 0.75f * value + 0.25f * sample; };
  smooth(state.smoothed.cpu, cpu);
  smooth(state.smoothed.ram, m.ram_mb.value_or(0));
  smooth(state.smoothed.gpu, m.gpu_percent.value_or(0));
  smooth(state.smoothed.vram, m.vram_mb.value_or(0));
  state.previous_cpu_us = m.cpu_time_us;
  return state.smoothed;
}

Measurement measure() {
  Measurement m;
  rusage usage{};
  // On failure the CPU time stays 0, and `step` then treats the following cycle as a first one.
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    m.cpu_time_us = static_cast<std::uint64_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000u +
                    static_cast<std::uint64_t>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  }
  m.ram_mb = resident_mb();
  m.gpu_percent = gpu_load();
  if (vorel_metal::model::tq1s_metal::runtime::runtime_if_created() != nullptr) {
    m.vram_mb = static_cast<float>(vorel_metal::model::tq1s_metal::buffers::metal_buffer_accounting().total.live_bytes) * kMiB;
  }
  return m;
}

StatsSampler StatsSampler::create() {
  auto record = std::make_shared<Record>();
  try {
    std::thread thread(run, record);
    // The name is set before `detach`, after which the thread object no longer has a handle.
    pthread_setname_np(thread.native_handle(), "zov-stats");
    thread.detach();
  } catch (const std::system_error&) {
    vorel_core::panic("failed to spawn stats thread");
  }
  return StatsSampler(std::move(record));
}

void StatsSampler::run(std::shared_ptr<Record> record) {
  try {
    SamplerState state;
    auto previous = std::chrono::steady_clock::now();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      const auto now = std::chrono::steady_clock::now();
      Measurement m = measure();
      // The real interval is used, since a sleep can overrun 400 ms. `previous` becomes `now`, so
      // the time spent measuring counts towards the next cycle.
      m.wall_us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - previous).count());
      const Stats values = step(state, m);
      {
        // Held for the copy alone, so `get` does not wait for a measurement.
        std::lock_guard lock(record->mutex);
        record->stats = values;
      }
      previous = now;
    }
  } catch (...) {
    // A failed cycle ends the thread as a panicking thread would; the record keeps its last values.
  }
}

zov_types::EngineStats StatsSampler::get() const {
  std::lock_guard lock(record_->mutex);
  return {record_->stats.cpu, record_->stats.gpu, record_->stats.vram, record_->stats.ram};
}

}  // namespace zov_ffi::stats
