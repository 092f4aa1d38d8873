// The process-wide worker pool that runs the threadgroups of dispatches.
//
// `worker_count` threads take part in a job: the calling thread (an executor) and worker_count - 1
// pool threads. A job's items are dealt out as one contiguous share per thread (slot); each share
// is cut into pieces of halving size (half of it, a quarter, ...; none below the job's grain), and
// a slot's pieces are claimed in order with a compare-exchange on the slot's own cache line. A
// thread takes the pieces of its own slot first, then those left in the other slots, so a thread
// that starts late (descheduled, or still spinning up) leaves its work to the others instead of
// holding up the job, and the last pieces of every share are small. Each thread counts the pieces
// it ran on a line of its own; the caller returns once the counts of the job add up to its pieces.
// Pool threads spin for a short while after each job, so that back-to-back dispatches do not pay
// for a wake-up, then sleep on a futex. Jobs of concurrent executors (several queues) run one at a
// time on the pool, in the order they arrived (a ticket lock), so a queue that issues thousands of
// dispatches delays another queue's dispatch by at most the jobs already waiting, never by its
// whole command buffer. Results never depend on the worker count: every threadgroup runs the same
// code on its own data.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace platform::metal {

// A lock granted in the order it was asked for. Waiters spin briefly, then sleep on the counter.
class TicketLock {
 public:
  void lock();
  void unlock();

 private:
  alignas(64) std::atomic<uint32_t> next_{0};
  alignas(64) std::atomic<uint32_t> serving_{0};
};

class WorkerPool {
 public:
  using ChunkFn = void (*)(void* context, uint64_t begin, uint64_t end);

  static WorkerPool& instance();

  // Threads that take part in a job, the calling thread included; at least 1 (values below 1 count
  // as 1). The default is the number of hardware threads, or ZOV_DEVICE_WORKERS when set.
  void set_worker_count(unsigned count);
  unsigned worker_count() const { return worker_count_.load(std::memory_order_relaxed); }

  // Calls fn(context, begin, end) on disjoint chunks covering [0, count), on the calling thread and
  // the pool threads; returns the number of chunks when all have run. Chunks are at least `grain`
  // items long, except where a thread's share is shorter. `fn` must not throw.
  uint64_t parallel_for(uint64_t count, uint64_t grain, ChunkFn fn, void* context);

  ~WorkerPool();

 private:
  WorkerPool();
  void start(unsigned threads);
  void stop();
  void worker_loop(unsigned slot, uint32_t seen);
  // Runs pieces of job `job` as slot `self`: its own first, then the other slots'.
  void run_pieces(unsigned self, uint32_t job);

  static constexpr unsigned kMaxSlots = 1024;
  // One thread's share of the current job: word = job << 32 | next piece. A piece is claimed by a
  // compare-exchange that expects the job, so a thread still on an earlier job claims nothing;
  // the job fields below, written before the slots are published, stay those of a claimed piece's
  // job while it runs (the job cannot complete before it).
  struct alignas(64) Slot {
    std::atomic<uint64_t> word{0};
  };
  // Pieces a thread ran in a job: job << 32 | count.
  struct alignas(64) Done {
    std::atomic<uint64_t> word{0};
  };

  TicketLock submit_lock_;
  std::vector<std::thread> threads_;
  std::atomic<unsigned> worker_count_{1};
  std::vector<Slot> slots_;
  std::vector<Done> done_;

  // The current job; written by the caller before the slots are published.
  std::atomic<ChunkFn> fn_{nullptr};
  std::atomic<void*> context_{nullptr};
  std::atomic<uint64_t> count_{0};
  std::atomic<unsigned> slot_count_{1};
  alignas(64) std::atomic<uint32_t> wake_{0};
  std::atomic<uint32_t> sleepers_{0};
  std::atomic<bool> stopping_{false};
};

// Shorthand for tests: WorkerPool::instance().set_worker_count(count).
inline void set_worker_count(unsigned count) { WorkerPool::instance().set_worker_count(count); }

}  // namespace platform::metal
