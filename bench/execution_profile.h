// Profiling from the device's execution observer (`set_execution_observer`): a recorder that keeps
// every dispatch, blit pass and command buffer the executors report while it runs, and their
// grouping into command buffers (each with its commands in order) for the per-kernel and per-stage
// tables of the benchmarks.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/metal/src/device.h"

namespace zov_bench {

inline std::uint64_t steady_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// One reported interval, its name copied (a command buffer's label does not outlive it).
struct ExecutionRecord {
  platform::metal::ExecutionInterval::Kind kind;
  std::string name;
  std::uint64_t threadgroups = 0, chunks = 0, committed_ns = 0, begin_ns = 0, end_ns = 0;
  std::uint64_t ns() const { return end_ns - begin_ns; }
};

// A command buffer as run: its label, commit and run instants and its commands in order.
struct CommandBufferRecord {
  std::string label;
  std::uint64_t committed_ns = 0, begin_ns = 0, end_ns = 0;
  std::vector<ExecutionRecord> commands;
};

// Collects the intervals from start() to stop(). Only one recorder may run at a time.
class ExecutionRecorder {
 public:
  ~ExecutionRecorder() { platform::metal::set_execution_observer(nullptr, nullptr); }

  void start() {
    {
      std::lock_guard lock(mutex_);
      seen_.clear();
    }
    platform::metal::set_execution_observer(&ExecutionRecorder::observe, this);
  }

  std::vector<ExecutionRecord> stop() {
    platform::metal::set_execution_observer(nullptr, nullptr);
    std::lock_guard lock(mutex_);
    return std::move(seen_);
  }

  // The records of one queue's executor, each command buffer after its commands, as command buffers.
  static std::vector<CommandBufferRecord> command_buffers(const std::vector<ExecutionRecord>& records) {
    std::vector<CommandBufferRecord> out;
    std::vector<ExecutionRecord> pending;
    for (const ExecutionRecord& r : records) {
      if (r.kind != platform::metal::ExecutionInterval::Kind::kCommandBuffer) {
        pending.push_back(r);
        continue;
      }
      out.push_back({r.name, r.committed_ns, r.begin_ns, r.end_ns, std::move(pending)});
      pending.clear();
    }
    return out;
  }

 private:
  static void observe(void* context, const platform::metal::ExecutionInterval& v) {
    auto& self = *static_cast<ExecutionRecorder*>(context);
    std::lock_guard lock(self.mutex_);
    self.seen_.push_back({v.kind, v.name, v.threadgroups, v.chunks, v.committed_ns, v.begin_ns, v.end_ns});
  }

  std::mutex mutex_;
  std::vector<ExecutionRecord> seen_;
};

}  // namespace zov_bench
