// A bounded first-in-first-out channel between producer threads and one consumer. The queue grows
// with its messages: nothing is reserved at capacity, so a large configured capacity costs nothing
// until it fills. Senders block while the channel holds its capacity; the consumer never blocks.
// Dropping the receiver wakes every blocked sender and makes every later send fail.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "vorel-core/src/panic.h"

namespace vorel_metal::session {

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable not_full;
  std::deque<T> queue;
  std::size_t capacity;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class BoundedSender {
 public:
  explicit BoundedSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  BoundedSender(BoundedSender&&) noexcept = default;
  BoundedSender& operator=(BoundedSender&&) noexcept = default;
  BoundedSender(const BoundedSender&) = delete;
  BoundedSender& operator=(const BoundedSender&) = delete;

  // Queues `value`, waiting while the channel is full. False when the receiver is gone (the
  // value is dropped).
  bool send(T value) {
    std::unique_lock lock(state_->mutex);
    state_->not_full.wait(lock, [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(value));
    return true;
  }

 private:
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
