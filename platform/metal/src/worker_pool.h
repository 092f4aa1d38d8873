// The process-wide worker pool that runs the threadgroups of dispatches.
//
// `worker_count` threads take part in a dispatch: the executor thread that runs it and
// worker_count - 1 pool threads. Work is claimed in chunks from one atomic word that holds the job's
// chunk count and next chunk, so the submitter never waits for a thread that has not started (a
// descheduled worker simply finds the job done); it waits only for claimed chunks to finish. Pool
// threads spin for a short while after each job, so that back-to-back dispatches do not pay for a
// wake-up, then sleep on a futex. Jobs of concurrent executors (several queues) run one at a time
// on the pool, in the order they arrived (a ticket lock), so a queue that issues thousands of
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

  // Calls fn(context, begin, end) on disjoint chunks of at most `grain` items covering [0, count),
  // on the calling thread and the pool threads; returns when all chunks have run. `fn` must not
  // throw.
  void parallel_for(uint64_t count, uint64_t grain, ChunkFn fn, void* context);

  ~WorkerPool();

 private:
  WorkerPool();
  void start(unsigned threads);
  void stop();
  void worker_loop(uint32_t seen);
  void claim_and_run();

  TicketLock submit_lock_;
  std::vector<std::thread> threads_;
  std::atomic<unsigned> worker_count_{1};

  // The current job. `word_` = chunk count << 32 | next chunk; a thread claims a chunk with one
  // fetch-and-add (no retries under contention) and stops at the first index past the count, so a
  // late thread either claims a chunk of the job published then or changes nothing. A claimed chunk
  // keeps the job from completing, so the other fields, written before the word is published, stay
  // those of the claimed job while it runs. Each thread adds its items to `completed_` once.
  static constexpr int kNextBits = 32;
  static constexpr uint64_t kNextMask = (uint64_t{1} << kNextBits) - 1;
  std::atomic<ChunkFn> fn_{nullptr};
  std::atomic<void*> context_{nullptr};
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> grain_{1};
  alignas(64) std::atomic<uint64_t> word_{0};
  alignas(64) std::atomic<uint64_t> completed_{0};
  alignas(64) std::atomic<uint32_t> wake_{0};
  std::atomic<uint32_t> sleepers_{0};
  std::atomic<bool> stopping_{false};
};

// Shorthand for tests: WorkerPool::instance().set_worker_count(count).
inline void set_worker_count(unsigned count) { WorkerPool::instance().set_worker_count(count); }

}  // namespace platform::metal
