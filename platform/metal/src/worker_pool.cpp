#include "platform/metal/src/worker_pool.h"

#include <immintrin.h>

#include <algorithm>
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
  std::lock_guard lock(submit_mutex_);
  stop();
}

void WorkerPool::set_worker_count(unsigned count) {
  count = std::max(count, 1u);
  std::lock_guard lock(submit_mutex_);
  if (count == worker_count_.load(std::memory_order_relaxed)) return;
  stop();
  worker_count_.store(count, std::memory_order_relaxed);
  start(count - 1);
}

void WorkerPool::start(unsigned threads) {
  const uint32_t seen = generation_.load(std::memory_order_relaxed);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this, seen] { worker_loop(seen); });
}

void WorkerPool::stop() {
  if (threads_.empty()) return;
  stopping_.store(true, std::memory_order_relaxed);
  generation_.fetch_add(1, std::memory_order_seq_cst);
  generation_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  stopping_.store(false, std::memory_order_relaxed);
}

void WorkerPool::run_chunks() {
  for (;;) {
    const uint64_t begin = next_.fetch_add(grain_, std::memory_order_relaxed);
    if (begin >= count_) return;
    fn_(context_, begin, std::min(begin + grain_, count_));
  }
}

void WorkerPool::worker_loop(uint32_t seen) {
  for (;;) {
    uint32_t g = generation_.load(std::memory_order_acquire);
    for (int i = 0; g == seen && i < kSpinIterations; ++i) {
      _mm_pause();
      g = generation_.load(std::memory_order_acquire);
    }
    if (g == seen) {
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      while ((g = generation_.load(std::memory_order_seq_cst)) == seen) generation_.wait(seen, std::memory_order_seq_cst);
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }
    seen = g;
    if (stopping_.load(std::memory_order_relaxed)) return;
    run_chunks();
    pending_.fetch_sub(1, std::memory_order_release);
  }
}

void WorkerPool::parallel_for(uint64_t count, uint64_t grain, ChunkFn fn, void* context) {
  if (count == 0) return;
  grain = std::max<uint64_t>(grain, 1);
  std::unique_lock lock(submit_mutex_);
  if (threads_.empty() || count <= grain) {
    lock.unlock();
    for (uint64_t b = 0; b < count; b += grain) fn(context, b, std::min(b + grain, count));
    return;
  }
  fn_ = fn;
  context_ = context;
  count_ = count;
  grain_ = grain;
  next_.store(0, std::memory_order_relaxed);
  pending_.store(static_cast<uint32_t>(threads_.size()), std::memory_order_relaxed);
  generation_.fetch_add(1, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) != 0) generation_.notify_all();
  run_chunks();
  for (int i = 0; pending_.load(std::memory_order_acquire) != 0; ++i) {
    if (i < kSpinIterations) {
      _mm_pause();
    } else {
      std::this_thread::yield();
    }
  }
}

}  // namespace platform::metal
