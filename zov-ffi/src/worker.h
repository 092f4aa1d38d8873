// The "vorel-worker" thread and its job channel. Every model and session operation runs there, one
// job at a time, on state only that thread touches. A handler on the runtime executor sends a job
// and awaits its reply without blocking the executor; the reply wakes it through the executor.
//
// Nothing outlives its caller: a job whose handler leaves before the job starts (its call was
// cancelled, or the RPC session closed or shut down, or the executor was dropped) is taken off the
// channel with everything it holds and never runs; the reply of a job that was already running is
// dropped on the worker, and the handler's executor is not touched once the handler is gone.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "vorel-core/src/panic.h"
#include "vorel-metal/src/session/session.h"
#include "vorel-runtime/src/loaded_model.h"
#include "zov-rpc/src/signal.h"
#include "zov-services/src/service.h"

namespace zov_ffi {

// The loaded engine: its model directory and the model, which lives for the rest of the process.
struct LoadedEngine {
  std::string model_dir;
  const vorel_runtime::LoadedModel* model = nullptr;
};

// One service session.
struct SessionInner {
  zov_services::SessionConfig config;  // its language replaced by every set_language
  std::string text;                    // the accumulated committed text
  std::unique_ptr<vorel_metal::session::Session> session;
};

// String hashing with a key drawn once per process.
struct SessionIdHash {
  std::size_t operator()(const std::string& id) const;
};

// Owned by the worker thread alone.
struct WorkerState {
  std::optional<LoadedEngine> engine;
  std::unordered_map<std::string, SessionInner, SessionIdHash> sessions;
  std::uint64_t next_session = 1;
};

class Job {
 public:
  virtual ~Job() = default;
  virtual void run(WorkerState& state) = 0;
};

// The unbounded job channel between the handlers and the worker.
class JobQueue {
 public:
  // Queues a job and returns its ticket; none once the worker is gone (the job is dropped).
  std::optional<std::uint64_t> push(std::shared_ptr<Job> job);
  // The next job, waiting without a time limit; none once no sender is left and the channel is
  // empty, or once the worker is gone.
  std::shared_ptr<Job> pop();
  // Drops the job of `ticket` if it has not started.
  void remove(std::uint64_t ticket);
  // The last sender is gone: the worker runs what is queued, then ends.
  void close_senders();
  // The worker is gone: every queued job is dropped and no job is accepted any more.
  void worker_gone();
  std::size_t pending() const;

 private:
  struct Entry {
    std::uint64_t ticket;
    std::shared_ptr<Job> job;
  };
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::list<Entry> jobs_;
  std::uint64_t next_ticket_ = 0;
  bool senders_closed_ = false;
  bool worker_gone_ = false;
};

namespace detail {

// The one-shot reply of a job: written once by the worker, read by the handler.
template <class R>
struct ReplySlot {
  std::mutex mutex;
  bool done = false;             // the job replied or was dropped
  std::optional<R> value;        // its reply, when the handler still waited
  std::function<void()> waker;   // wakes the handler; cleared when the handler leaves
};

template <class R, class F>
class ReplyingJob final : public Job {
 public:
  ReplyingJob(F f, std::shared_ptr<ReplySlot<R>> slot) : f_(std::move(f)), slot_(std::move(slot)) {}
  ~ReplyingJob() override {
    if (!replied_) deliver(std::nullopt);  // dropped without a reply
  }
  void run(WorkerState& state) override { deliver(std::optional<R>(f_(state))); }

 private:
  void deliver(std::optional<R> value) {
    replied_ = true;
    std::optional<R> unread;  // a reply nobody waits for is released here, outside the lock
    std::lock_guard lock(slot_->mutex);
    slot_->done = true;
    if (slot_->waker) {
      slot_->value = std::move(value);
      slot_->waker();  // under the lock: the handler cannot leave (and its executor go) meanwhile
    } else {
      unread = std::move(value);
    }
  }

  F f_;
  std::shared_ptr<ReplySlot<R>> slot_;
  bool replied_ = false;
};

}  // namespace detail

// The sending end of the job channel, and the worker thread behind it.
class VorelWorker {
 public:
  // Spawns "vorel-worker"; panics with "failed to spawn vorel worker thread" when it cannot. The
  // thread is not joined: it ends once the last sender is gone and the queued jobs have run.
  VorelWorker();
  ~VorelWorker();
  VorelWorker(const VorelWorker&) = delete;
  VorelWorker& operator=(const VorelWorker&) = delete;

  // Runs `f(state)` on the worker and returns its result to the awaiting handler. Panics with
  // "vorel worker thread gone" when the worker has ended, and with "vorel worker dropped result"
  // when the job was dropped without a reply (the worker ended while it was queued or running).
  template <class F>
  asio::awaitable<std::invoke_result_t<F&, WorkerState&>> run(F f);

  // Jobs queued and not yet started.
  std::size_t pending() const { return queue_->pending(); }

 private:
  std::shared_ptr<JobQueue> queue_;
};

template <class F>
asio::awaitable<std::invoke_result_t<F&, WorkerState&>> VorelWorker::run(F f) {
  using R = std::invoke_result_t<F&, WorkerState&>;
  static_assert(!std::is_void_v<R>, "a job replies with a value");
  auto signal = std::make_shared<zov_rpc::Signal>(co_await asio::this_coro::executor);
  auto slot = std::make_shared<detail::ReplySlot<R>>();
  slot->waker = [weak = std::weak_ptr<zov_rpc::Signal>(signal), executor = signal->executor()] {
    asio::post(executor, [weak] {
      if (auto s = weak.lock()) s->notify();
    });
  };
  const auto ticket = queue_->push(std::make_shared<detail::ReplyingJob<R, F>>(std::move(f), slot));
  if (!ticket) vorel_core::panic("vorel worker thread gone");

  // However this coroutine leaves (reply, cancellation, destruction with its executor), the worker
  // no longer wakes it, and its job is dropped if it has not started.
  struct Leave {
    std::shared_ptr<detail::ReplySlot<R>> slot;
    std::shared_ptr<JobQueue> queue;
    std::uint64_t ticket;
    ~Leave() {
      {
        std::lock_guard lock(slot->mutex);
        slot->waker = nullptr;
      }
      queue->remove(ticket);
    }
  } leave{slot, queue_, *ticket};

  for (;;) {
    {
      std::lock_guard lock(slot->mutex);
      if (slot->done) break;
    }
    co_await signal->wait();
  }
  std::optional<R> value;
  {
    std::lock_guard lock(slot->mutex);
    value = std::move(slot->value);
  }
  if (!value) vorel_core::panic("vorel worker dropped result");
  co_return std::move(*value);
}

}  // namespace zov_ffi
