/*
 * Runs a loop body over an index range on a set of threads, with the calling thread taking part as
 * slot 0. parallel_for splits the range into one share per slot and each share into shrinking
 * pieces, publishes them in per-slot atomic words under a new job number, and wakes the workers by
 * advancing wake_. Each thread drains its own slot, then claims pieces from the others, and
 * reports how many it ran. The submit lock admits one pooled job at a time and also covers later
 * changes to the thread set.
 */
#include "platform/metal/src/worker_pool.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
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

// Share [lo, lo + n) of slot s of `slots` over `count` items.
struct Share {
  uint64_t lo, n;
};
// The first count % slots shares get one extra item: 10 items over 4 slots give [0, 3), [3, 6),
// [6, 8) and [8, 10).
Share share_of(uint64_t count, unsigned s, unsigned slots) {
  const uint64_t base = count / slots, extra = count % slots;
  return {base * s + std::min<uint64_t>(s, extra), base + (s < extra ? 1 : 0)};
}

// Pieces of a share of n items: piece r starts at n - (n >> r) and ends where the next starts,
// except the last, which runs to n once the next piece would fall below the grain.
uint32_t pieces_of(uint64_t n, uint64_t grain) {
  if (n == 0) return 0;
  // For n = 100 and grain = 10 the halves 50, 25 and 12 pass and 6 does not, so r ends at 3: four
  // pieces starting at 0, 50, 75 and 88.
  uint32_t r = 0;
  while (r + 1 < 64 && (n >> (r + 1)) >= grain) ++r;
  return r + 1;
}

// Word of a slot: job << 32 | next piece << 16 | pieces.
constexpr uint64_t slot_word(uint32_t job, uint32_t next, uint32_t pieces) {
  return uint64_t{job} << 32 | uint64_t{next} << 16 | pieces;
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
  // Waiters hold different tickets, so waking just one could pick the wrong thread and leave the
  // next in line asleep.
  serving_.notify_all();
}

WorkerPool& WorkerPool::instance() {
  // Never destroyed: threads that are never joined (a library's worker) may dispatch past exit.
  static WorkerPool& pool = *new WorkerPool();
  return pool;
}

WorkerPool::WorkerPool() : slots_(kMaxSlots), done_(kMaxSlots) {
  const unsigned n = default_worker_count();
  worker_count_.store(n, std::memory_order_relaxed);
  start(n - 1);
}

WorkerPool::~WorkerPool() {
  std::lock_guard lock(submit_lock_);
  stop();
}

void WorkerPool::set_worker_count(unsigned count) {
  count = std::clamp(count, 1u, kMaxSlots);
  std::lock_guard lock(submit_lock_);
  if (count == worker_count_.load(std::memory_order_relaxed)) return;
  stop();
  worker_count_.store(count, std::memory_order_relaxed);
  start(count - 1);
}

void WorkerPool::start(unsigned threads) {
  // Read before the threads exist, so a job or stop posted before a thread first runs still
  // differs from its seen value.
  const uint32_t seen = wake_.load(std::memory_order_relaxed);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this, i, seen] { worker_loop(i + 1, seen); });
}

void WorkerPool::stop() {
  if (threads_.empty()) return;
  // Set before wake_ advances, so a worker that sees the new wake_ value also sees the flag. It is
  // cleared after the joins, when no old worker is left to miss it.
  stopping_.store(true, std::memory_order_relaxed);
  wake_.fetch_add(1, std::memory_order_seq_cst);
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  stopping_.store(false, std::memory_order_relaxed);
}

void WorkerPool::run_pieces(unsigned self, uint32_t job) {
  const unsigned slots = std::min(slot_count_.load(std::memory_order_relaxed), kMaxSlots);
  uint64_t ran = 0;
  for (unsigned k = 0; k < slots; ++k) {
    const unsigned s = (self + k) % slots;
    std::atomic<uint64_t>& word = slots_[s].word;
    uint64_t w = word.load(std::memory_order_acquire);
    for (;;) {
      const uint32_t next = static_cast<uint32_t>(w >> 16) & 0xffff, pieces = static_cast<uint32_t>(w) & 0xffff;
      // A worker arriving late finds another job number in the word and takes nothing from it.
      if (static_cast<uint32_t>(w >> 32) != job || next >= pieces) break;
      if (!word.compare_exchange_weak(w, slot_word(job, next + 1, pieces), std::memory_order_acq_rel,
                                      std::memory_order_acquire))
        continue;
      // The claimed piece keeps the job from completing: the fields are this job's.
      const Share share = share_of(count_.load(std::memory_order_relaxed), s, slot_count_.load(std::memory_order_relaxed));
      const uint64_t begin = share.n - (share.n >> next);
      const uint64_t end = next + 1 == pieces ? share.n : share.n - (share.n >> (next + 1));
      fn_.load(std::memory_order_relaxed)(context_.load(std::memory_order_relaxed), share.lo + begin, share.lo + end);
      ++ran;
      // The job tag lets the submitter ignore totals from earlier jobs, and the release store
      // makes the results of the pieces visible once it reads the count.
      done_[self].word.store(uint64_t{job} << 32 | ran, std::memory_order_release);
      w = word.load(std::memory_order_acquire);
    }
  }
}

void WorkerPool::worker_loop(unsigned slot, uint32_t seen) {
  for (;;) {
    uint32_t g = wake_.load(std::memory_order_acquire);
    for (int i = 0; g == seen && i < kSpinIterations; ++i) {
      _mm_pause();
      g = wake_.load(std::memory_order_acquire);
    }
    if (g == seen) {
      // Announced before wake_ is read again, while parallel_for advances wake_ before reading
      // sleepers_. In sequentially consistent order at least one side sees the other, so a wake-up
      // cannot be lost.
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      while ((g = wake_.load(std::memory_order_seq_cst)) == seen) wake_.wait(seen, std::memory_order_seq_cst);
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }
    seen = g;
    if (stopping_.load(std::memory_order_relaxed)) return;
    run_pieces(slot, g);
  }
}

uint64_t WorkerPool::parallel_for(uint64_t count, uint64_t grain, ChunkFn fn, void* context) {
  if (count == 0) return 0;
  grain = std::max<uint64_t>(grain, 1);
  std::unique_lock lock(submit_lock_);
  if (threads_.empty() || count <= grain) {
    lock.unlock();
    fn(context, 0, count);
    return 1;
  }
  const unsigned slots = static_cast<unsigned>(threads_.size()) + 1;
  // At most 64 pieces per share: the piece index and count fit the slot word's 16-bit fields.
  const uint32_t job = wake_.load(std::memory_order_relaxed) + 1;
  // These relaxed stores are published by the release store of each slot word below, which a
  // worker acquires before it claims a piece and reads them.
  fn_.store(fn, std::memory_order_relaxed);
  context_.store(context, std::memory_order_relaxed);
  count_.store(count, std::memory_order_relaxed);
  slot_count_.store(slots, std::memory_order_relaxed);
  uint64_t pieces = 0;
  for (unsigned s = 0; s < slots; ++s) {
    const uint32_t p = pieces_of(share_of(count, s, slots).n, grain);
    pieces += p;
    slots_[s].word.store(slot_word(job, 0, p), std::memory_order_release);
  }
  wake_.fetch_add(1, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) != 0) wake_.notify_all();
  run_pieces(0, job);
  for (int i = 0;; ++i) {
    uint64_t ran = 0;
    for (unsigned s = 0; s < slots; ++s) {
      const uint64_t d = done_[s].word.load(std::memory_order_acquire);
      if (static_cast<uint32_t>(d >> 32) == job) ran += static_cast<uint32_t>(d);
    }
    // Drained slots are not enough to finish, since a claimed piece may still be running; fn and
    // context stay in use until every piece is counted.
    if (ran == pieces) break;
    if (i < kSpinIterations) {
      _mm_pause();
    } else {
      std::this_thread::yield();
    }
  }
  return pieces;
}

}  // namespace platform::metal
