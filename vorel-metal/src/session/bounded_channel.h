// A bounded first-in-first-out channel between producer threads and one consumer. The queue grows
// with its messages: nothing is reserved at capacity, so a large configured capacity costs nothing
// until it fills. Senders block while the channel holds its capacity; the consumer blocks only in
// `receive`. Dropping the receiver wakes every blocked sender and makes every later send fail;
// dropping the sender ends `receive` once the queue is empty.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "vorel-core/src/panic.h"

namespace vorel_metal::session {

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable not_full;
  std::condition_variable not_empty;
  std::deque<T> queue;
  std::size_t capacity;
  bool receiver_alive = true;
  bool sender_alive = true;
};
}  // namespace detail

template <class T>
class BoundedSender {
 public:
  explicit BoundedSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  BoundedSender(BoundedSender&&) noexcept = default;
  BoundedSender& operator=(BoundedSender&& other) noexcept {
    if (this != &other) {
      disconnect();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  BoundedSender(const BoundedSender&) = delete;
  BoundedSender& operator=(const BoundedSender&) = delete;
  ~BoundedSender() { disconnect(); }

  // Queues `value`, waiting while the channel is full. False when the receiver is gone (the
  // value is dropped).
  bool send(T value) {
    std::unique_lock lock(state_->mutex);
    state_->not_full.wait(lock, [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->not_empty.notify_one();
    return true;
  }

 private:
  void disconnect() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->not_empty.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class BoundedReceiver {
 public:
  explicit BoundedReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  BoundedReceiver(BoundedReceiver&&) noexcept = default;
  BoundedReceiver& operator=(BoundedReceiver&& other) noexcept {
    if (this != &other) {
      disconnect();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  BoundedReceiver(const BoundedReceiver&) = delete;
  BoundedReceiver& operator=(const BoundedReceiver&) = delete;
  ~BoundedReceiver() { disconnect(); }

  // The oldest message, waiting while the queue is empty; none once it is empty and the sender is
  // gone.
  std::optional<T> receive() {
    std::unique_lock lock(state_->mutex);
    state_->not_empty.wait(lock, [&] { return !state_->queue.empty() || !state_->sender_alive; });
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> out(std::move(state_->queue.front()));
    state_->queue.pop_front();
    lock.unlock();
    state_->not_full.notify_all();
    return out;
  }

  // Every message queued now, oldest first, without waiting; wakes the blocked senders.
  std::deque<T> try_receive_all() {
    std::deque<T> out;
    {
      std::lock_guard lock(state_->mutex);
      out.swap(state_->queue);
    }
    state_->not_full.notify_all();
    return out;
  }

  std::size_t capacity() const { return state_->capacity; }
  std::size_t len() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  void disconnect() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_->not_full.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` (> 0) messages.
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel(std::size_t capacity) {
  if (capacity == 0) vorel_core::panic("bounded_channel: capacity must be > 0");
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {BoundedSender<T>(state), BoundedReceiver<T>(state)};
}

}  // namespace vorel_metal::session
