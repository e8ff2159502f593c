#pragma once

// Takes turns for connection attempts: at most `limit` in flight in the whole process, each
// from before its TCP connect until its CONNACK (or its end).
//
// Thousands of nodes that connect at the same moment overflow the broker's listen backlog
// (mosquitto keeps 100). The kernel sends a dropped SYN again only after 1, then 2, 4 and 8
// more seconds, so some attempts outlast the connect timeout and those nodes fail their first
// connection, which is final for them. With fewer attempts in flight than the backlog holds,
// no SYN is dropped, and 10,000 nodes connect as fast as the broker takes them.
//
// A gate may also pace the attempts (--connect-rate): each gets a start time 1/rate after
// the one before, so a fleet comes up as gently as a user asks, as load tools do.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include "lib/pending_wait.hpp"

namespace radaz_ivozo::mqtt {

class ConnectGate {
 public:
  using Clock = std::chrono::steady_clock;

  // At most `limit` attempts in flight; `per_second` > 0 also paces their starts. However
  // small the rate, the starts booked only ever move forward.
  explicit ConnectGate(std::size_t limit, double per_second = 0);

  // Below the listen backlog of common brokers, with room for other clients.
  static constexpr std::size_t default_limit = 64;

  // When the next attempt may start (now, without pacing). Each call books the next start.
  Clock::time_point book_start();

  // Completes with success once a turn is ours (possibly at once); every success must be
  // followed by one release(). Withdrawn, with operation_aborted, when its cancellation slot
  // is emitted while it waits.
  template <typename CompletionToken = asio::use_awaitable_t<>>
  auto acquire(CompletionToken&& token = {}) {
    return asio::async_initiate<CompletionToken, void(std::error_code)>(
        [state = state_](auto handler) { detail::register_wait(state, std::move(handler)); }, token);
  }
  void release();

  struct State {
    Clock::duration spacing{0};
    Clock::time_point next_start{};

    std::uint64_t next_id();
    void add(std::uint64_t id, std::unique_ptr<detail::PendingWait> wait);
    void withdraw(std::uint64_t id);
    void release();

    std::mutex mutex;
    std::size_t free = 0;
    std::uint64_t last_id = 0;
    std::deque<std::pair<std::uint64_t, std::unique_ptr<detail::PendingWait>>> waits;
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace radaz_ivozo::mqtt
