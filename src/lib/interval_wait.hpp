#pragma once

// IntervalWait: waits, cycle after cycle, for the first of three: an interval passing, a
// notification, a cancellation. It is select3 over (a timer, a wait on the notification, a
// wait on the token), with the same rule at every wake-up, for a fraction of the cost: the
// notification and the token are subscribed once for the waiter's whole life, and a
// notification or a cancellation cuts the cycle's timer short, so a cycle costs one timer
// wait instead of three waits registered and two withdrawn.
//
// Confined to one thread, like the Notification: construct it, call next() and destroy it
// on the executor of one single-threaded io_context, and notify there too.

#include <chrono>
#include <cstddef>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "lib/cancellation.hpp"
#include "lib/notification.hpp"

namespace radaz_ivozo {

class IntervalWait {
 public:
  // What ended a cycle; the positions of select3(timer, notification, cancellation).
  static constexpr std::size_t kInterval = 0;
  static constexpr std::size_t kNotified = 1;
  static constexpr std::size_t kCancelled = 2;

  IntervalWait(asio::any_io_executor executor, Notification notification, CancellationToken token);
  ~IntervalWait();
  IntervalWait(const IntervalWait&) = delete;
  IntervalWait& operator=(const IntervalWait&) = delete;

  // One cycle. The interval counts from this call (zero: over at the first wake-up); only a
  // notification given from this call on counts; a cancellation counts whenever it was
  // given. When more than one is complete at the wake-up, the drawn start decides; the
  // losers are dropped (a dropped notification is lost). Throws std::system_error
  // (operation_aborted) when the awaiting coroutine itself is cancelled.
  asio::awaitable<std::size_t> next(std::chrono::nanoseconds interval);

 private:
  struct State;
  std::shared_ptr<State> state_;
  // Kept for its wait: a task's own child token would go, with the wait, if dropped.
  CancellationToken token_;
};

}  // namespace radaz_ivozo
