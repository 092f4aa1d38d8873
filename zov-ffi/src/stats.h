// `StatsSampler`: the process's CPU load, GPU load, GPU memory and resident memory, measured every
// 400 ms by the "zov-stats" thread, smoothed (0.75 old, 0.25 new) and kept in a shared record that
// `get` copies. On this machine the CPU time comes from getrusage, the resident size from
// /proc/self/statm, the GPU load from the busy time of the device layer's queues (the busiest of
// the three) and the GPU memory from the live bytes of the tracked buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "zov-types/src/service_types.h"

namespace zov_ffi::stats {

struct Stats {
  float cpu = 0;   // percent of one core
  float gpu = 0;   // percent
  float vram = 0;  // MiB
  float ram = 0;   // MiB
};

// What one cycle measured; a missing source is none and counts as 0.
struct Measurement {
  std::uint64_t cpu_time_us = 0;
  std::uint64_t wall_us = 0;  // since the previous cycle
  std::optional<float> ram_mb;
  std::optional<float> gpu_percent;
  std::optional<float> vram_mb;
};

// The loop's state between cycles.
struct SamplerState {
  std::uint64_t previous_cpu_us = 0;
  Stats smoothed;
};

// One cycle: the CPU sample (0 in the first cycle, for a zero wall time or a backwards clock,
// at most 100), the other samples, and the smoothing. Returns the values to store.
Stats step(SamplerState& state, const Measurement& m);

// One measurement of this process; `wall_us` is filled by the caller.
Measurement measure();

class StatsSampler {
 public:
  // Creates the record and starts "zov-stats", which is never joined and holds the record too.
  static StatsSampler create();

  zov_types::EngineStats get() const;

 private:
  struct Record {
    std::mutex mutex;
    Stats stats;
  };
  explicit StatsSampler(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  static void run(std::shared_ptr<Record> record);

  std::shared_ptr<Record> record_;
};

}  // namespace zov_ffi::stats
