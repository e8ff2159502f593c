#pragma once

// IntervalWait: waits, cycle after cycle, for the first of three: an interval passing, a
// notification, a cancellation. At every wake-up it applies select3's rule (a drawn start
// among the complete ones), for a fraction of select3's cost: the notification and the token
// are subscribed once for the waiter's whole life, and a notification or a cancellation cuts
// the cycle's timer short, so a cycle costs one timer wait instead of three waits registered
// and two withdrawn.
//
// Unlike a wait on the notification, it remembers a notification until a cycle ends with
// it: one given between cycles (while its owner builds or queues a message) or one that lost
// the draw against the interval: the rule of the report tasks, whose lost rebirth request
// would leave the host with alias-only data it can never decode.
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

  // One cycle. The interval counts from this call (zero: over at the first wake-up). A
  // notification not yet served (given since the last cycle that ended with kNotified, or
  // since construction) ends the cycle before the interval can: at once when it was given
  // before this call; by the drawn start when it comes during the cycle and the interval
  // is over at the same wake-up, and when the interval wins it is kept for the next cycle.
  // Several notifications before one is served count once. A cancellation counts whenever it
  // was given, and takes part in every draw. Throws std::system_error (operation_aborted)
  // when the awaiting coroutine itself is cancelled.
  asio::awaitable<std::size_t> next(std::chrono::nanoseconds interval);

 private:
  struct State;
  std::shared_ptr<State> state_;
  // Kept for its wait: a task's own child token would go, with the wait, if dropped.
  CancellationToken token_;
};

}  // namespace radaz_ivozo
