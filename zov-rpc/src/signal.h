// A wake-up flag of one executor: notify() marks it and resumes the coroutine in wait(). Both run
// on the executor's thread; other threads post notify() to it (see notify_from_any_thread).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <system_error>

namespace zov_rpc {

class Signal {
 public:
  explicit Signal(asio::any_io_executor executor) : timer_(executor, asio::steady_timer::time_point::max()) {}

  void notify() {
    notified_ = true;
    timer_.cancel();
  }

  // Completes once notify() has been called since the previous wait completed. A cancelled wait
  // throws, as any awaited operation does.
  asio::awaitable<void> wait() {
    while (!notified_) {
      // A cancellation emitted before this wait began is seen here, not by the timer.
      auto state = co_await asio::this_coro::cancellation_state;
      // The standard library's category, not asio's: that one is a static destroyed at exit, and a
      // library's executor may still be cancelling waits while its host leaves main.
      if (state.cancelled() != asio::cancellation_type::none)
        throw std::system_error(std::make_error_code(std::errc::operation_canceled));
      std::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    notified_ = false;
  }

  asio::any_io_executor executor() { return timer_.get_executor(); }

 private:
  asio::steady_timer timer_;
  bool notified_ = false;
};

// Posts notify() to the signal's executor; safe from any thread while the executor lives. The
// signal is held weakly, so a wake-up after it is gone does nothing.
inline void notify_from_any_thread(const std::shared_ptr<Signal>& signal, asio::any_io_executor executor) {
  asio::post(executor, [weak = std::weak_ptr<Signal>(signal)] {
    if (auto s = weak.lock()) s->notify();
  });
}

}  // namespace zov_rpc
