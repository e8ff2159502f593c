#pragma once

// A wake-up without memory for the coroutines and handlers of one thread: notify() wakes whoever waits at
// that moment, and a notify with nobody waiting is lost. So waiters check their condition
// before and after waiting. One timer, not a channel: thousands of connections keep several.

#include <chrono>
#include <cstddef>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace radaz_ivozo::mqtt {

class WakeSignal {
 public:
  using Clock = std::chrono::steady_clock;
  explicit WakeSignal(const asio::any_io_executor& executor) : timer_(executor, Clock::time_point::max()) {}
  // Also completes, with success, at `deadline`; with operation_aborted when notified.
  auto wait_until(Clock::time_point deadline) {
    arm(deadline);
    return timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  auto wait() { return wait_until(Clock::time_point::max()); }
  // The same for a handler (void(std::error_code)) instead of a coroutine.
  template <typename Handler>
  void wait_until(Clock::time_point deadline, Handler&& handler) {
    arm(deadline);
    timer_.async_wait(std::forward<Handler>(handler));
  }
  template <typename Handler>
  void wait(Handler&& handler) {
    wait_until(Clock::time_point::max(), std::forward<Handler>(handler));
  }
  void notify() {
    if (waiters_ == 0) return;
    waiters_ = 0;
    timer_.cancel();
  }

 private:
  void arm(Clock::time_point deadline) {
    if (deadline != expiry_) {
      timer_.expires_at(deadline);
      expiry_ = deadline;
    }
    ++waiters_;
  }

  asio::steady_timer timer_;
  Clock::time_point expiry_ = Clock::time_point::max();
  std::size_t waiters_ = 0;
};

}  // namespace radaz_ivozo::mqtt
