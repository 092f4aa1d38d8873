#include "platform/metal/src/worker_pool.h"

#include <immintrin.h>

#include <algorithm>
#include <mutex>
#include <cstdlib>
#include <string>

namespace platform::metal {

namespace {
// Pause iterations a pool thread spins after a job before it sleeps (some tens of microseconds).
constexpr int kSpinIterations = 1 << 13;

unsigned default_worker_count() {
  if (const char* env = std::getenv("ZOV_DEVICE_WORKERS")) {
    const long v = std::strtol(env, nullptr, 10);
    if (v >= 1 && v <= 1024) return static_cast<unsigned>(v);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return std::clamp(hw, 1u, 64u);
}
}  // namespace

void TicketLock::lock() {
  const uint32_t ticket = next_.fetch_add(1, std::memory_order_relaxed);
  uint32_t now = serving_.load(std::memory_order_acquire);
  for (int i = 0; now != ticket && i < kSpinIterations; ++i) {
    _mm_pause();
    now = serving_.load(std::memory_order_acquire);
  }
  while (now != ticket) {
    serving_.wait(now, std::memory_order_acquire);
    now = serving_.load(std::memory_order_acquire);
  }
}

void TicketLock::unlock() {
  serving_.fetch_add(1, std::memory_order_release);
  serving_.notify_all();
}

WorkerPool& WorkerPool::instance() {
  static WorkerPool pool;
  return pool;
}

WorkerPool::WorkerPool() {
  const unsigned n = default_worker_count();
  worker_count_.store(n, std::memory_order_relaxed);
  start(n - 1);
}

WorkerPool::~WorkerPool() {
  std::lock_guard lock(submit_lock_);
  stop();
}

void WorkerPool::set_worker_count(unsigned count) {
  count = std::max(count, 1u);
  std::lock_guard lock(submit_lock_);
  if (count == worker_count_.load(std::memory_order_relaxed)) return;
  stop();
  worker_count_.store(count, std::memory_order_relaxed);
  start(count - 1);
}

void WorkerPool::start(unsigned threads) {
  const uint32_t seen = wake_.load(std::memory_order_relaxed);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this, seen] { worker_loop(seen); });
}

void WorkerPool::stop() {
  if (threads_.empty()) return;
  stopping_.store(true, std::memory_order_relaxed);
  wake_.fetch_add(1, std::memory_order_seq_cst);
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  stopping_.store(false, std::memory_order_relaxed);
}

void WorkerPool::claim_and_run() {
  uint64_t done = 0;
  for (;;) {
    const uint64_t w = word_.fetch_add(1, std::memory_order_acq_rel);
    if ((w & kNextMask) >= w >> kNextBits) break;
    // A claimed chunk keeps its job from finishing, so the fields below are that job's.
    const uint64_t grain = grain_.load(std::memory_order_relaxed);
    const uint64_t begin = (w & kNextMask) * grain;
    const uint64_t end = std::min(begin + grain, count_.load(std::memory_order_relaxed));
    fn_.load(std::memory_order_relaxed)(context_.load(std::memory_order_relaxed), begin, end);
    done += end - begin;
  }
  if (done != 0) completed_.fetch_add(done, std::memory_order_release);
}

void WorkerPool::worker_loop(uint32_t seen) {
  for (;;) {
    uint32_t g = wake_.load(std::memory_order_acquire);
    for (int i = 0; g == seen && i < kSpinIterations; ++i) {
      _mm_pause();
      g = wake_.load(std::memory_order_acquire);
    }
    if (g == seen) {
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      while ((g = wake_.load(std::memory_order_seq_cst)) == seen) wake_.wait(seen, std::memory_order_seq_cst);
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }
    seen = g;
    if (stopping_.load(std::memory_order_relaxed)) return;
    claim_and_run();
  }
}

void WorkerPool::parallel_for(uint64_t count, uint64_t grain, ChunkFn fn, void* context) {
  if (count == 0) return;
  grain = std::max<uint64_t>(grain, 1);
  std::unique_lock lock(submit_lock_);
  if (threads_.empty() || count <= grain) {
    lock.unlock();
    for (uint64_t b = 0; b < count; b += grain) fn(context, b, std::min(b + grain, count));
    return;
  }
  constexpr uint64_t kMaxChunks = uint64_t{1} << (kNextBits - 1);
  if ((count - 1) / grain + 1 > kMaxChunks) grain = (count - 1) / kMaxChunks + 1;
  const uint64_t chunks = (count - 1) / grain + 1;
  fn_.store(fn, std::memory_order_relaxed);
  context_.store(context, std::memory_order_relaxed);
  count_.store(count, std::memory_order_relaxed);
  grain_.store(grain, std::memory_order_relaxed);
  completed_.store(0, std::memory_order_relaxed);
  word_.store(chunks << kNextBits, std::memory_order_release);
  wake_.fetch_add(1, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) != 0) wake_.notify_all();
  claim_and_run();
  for (int i = 0; completed_.load(std::memory_order_acquire) != count; ++i) {
    if (i < kSpinIterations) {
      _mm_pause();
    } else {
      std::this_thread::yield();
    }
  }
}

}  // namespace platform::metal
