#pragma once

// Takes turns for connection attempts: at most `limit` in flight in the whole process, each
// from before its TCP connect until its CONNACK (or its end).
//
// Thousands of nodes that connect at the same moment overflow the broker's listen backlog
// (mosquitto keeps 100). The kernel sends a dropped SYN again only after 1, then 2, 4 and 8
// more seconds, so some attempts outlast the connect timeout and those nodes fail their first
// connection, which is final for them. With fewer attempts in flight than the backlog holds,
// no SYN is dropped, and 10,000 nodes connect as fast as the broker takes them.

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
  explicit ConnectGate(std::size_t limit);

  // The gate of the process, for every client.
  static ConnectGate& process();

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
