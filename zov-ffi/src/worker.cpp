/*
 * Runs queued jobs one after another on a single detached thread. The queue is shared by
 * `VorelWorker` and the thread, so it outlives whichever ends first. Two flags end it differently:
 * closed senders let the remaining jobs run, while a gone worker discards them.
 */
#include "zov-ffi/src/worker.h"

#include <pthread.h>
#include <xxhash.h>

#include <random>
#include <system_error>
#include <thread>

#include "vorel-core/src/log.h"

namespace zov_ffi {

namespace {

auto logger() {
  static spdlog::logger* const l = vorel_core::log::get("zov_ffi::streaming_session").get();  // the registry keeps it past exit
  return l;
}

void worker_main(const std::shared_ptr<JobQueue>& queue) {
  pthread_setname_np(pthread_self(), "vorel-worker");
  logger()->info("vorel-worker: thread started");
  {
    // An exception from a job leaves the loop for good, so no later job sees state that was left
    // half changed. The failed job is released on the way out, which wakes its handler without a
    // value.
    WorkerState state;
    try {
      while (auto job = queue->pop()) job->run(state);
      logger()->info("vorel-worker: thread exiting");
    } catch (const std::exception& e) {
      logger()->error("vorel-worker: job panicked: {}", e.what());
    } catch (...) {
      logger()->error("vorel-worker: job panicked");
    }
    // Refuses later jobs and drops the queued ones, whose handlers end without a reply.
    queue->worker_gone();
  }  // the state goes with the thread: its sessions are dropped unfinished
}

}  // namespace

std::size_t SessionIdHash::operator()(const std::string& id) const {
  // The key differs between processes, so hash values and map order must not be relied on across
  // runs.
  static const std::uint64_t key = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) | device();
  }();
  return static_cast<std::size_t>(XXH64(id.data(), id.size(), key));
}

std::optional<std::uint64_t> JobQueue::push(std::shared_ptr<Job> job) {
  std::unique_lock lock(mutex_);
  if (worker_gone_ || senders_closed_) {
    lock.unlock();
    job.reset();  // dropped outside the lock: its reply slot learns of it
    return std::nullopt;
  }
  // Taken under the lock, so tickets are unique and rise in queue order.
  const std::uint64_t ticket = next_ticket_++;
  jobs_.push_back({ticket, std::move(job)});
  lock.unlock();
  ready_.notify_one();
  return ticket;
}

std::shared_ptr<Job> JobQueue::pop() {
  std::unique_lock lock(mutex_);
  // The condition is checked before sleeping and after each wake-up, so an earlier or spurious
  // notification does no harm.
  ready_.wait(lock, [&] { return worker_gone_ || senders_closed_ || !jobs_.empty(); });
  // Closed senders alone do not end the loop: jobs still queued are handed out first.
  if (worker_gone_ || jobs_.empty()) return nullptr;
  std::shared_ptr<Job> job = std::move(jobs_.front().job);
  jobs_.pop_front();
  return job;
}

// A ticket whose job has already been popped is not found, and nothing happens.
void JobQueue::remove(std::uint64_t ticket) {
  std::shared_ptr<Job> removed;  // released outside the lock, with its samples
  {
    std::lock_guard lock(mutex_);
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
      if (it->ticket == ticket) {
        removed = std::move(it->job);
        jobs_.erase(it);
        break;
      }
    }
  }
}

void JobQueue::close_senders() {
  {
    std::lock_guard lock(mutex_);
    senders_closed_ = true;
  }
  ready_.notify_all();
}

void JobQueue::worker_gone() {
  // Declared outside the locked block, so the jobs are destroyed after the mutex is released;
  // their destructors lock reply slots and wake handlers.
  std::list<Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    worker_gone_ = true;
    dropped.swap(jobs_);
  }
  ready_.notify_all();
}

std::size_t JobQueue::pending() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

VorelWorker::VorelWorker() : queue_(std::make_shared<JobQueue>()) {
  try {
    std::thread([queue = queue_] {
      try {
        worker_main(queue);
      } catch (...) {  // nothing leaves the thread's entry
      }
    }).detach();
  } catch (const std::system_error&) {
    vorel_core::panic("failed to spawn vorel worker thread");
  }
}

// Does not wait for the thread, which may still be running queued jobs afterwards.
VorelWorker::~VorelWorker() { queue_->close_senders(); }

}  // namespace zov_ffi
