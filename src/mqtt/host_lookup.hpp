#pragma once

// Looks up the broker's host name on a thread of its own, shared by every client of the
// process that asks for the same host and port while the lookup runs.
//
// Asio's resolver runs getaddrinfo on one hidden thread per io_context, one lookup after
// another, and joins that thread when the context is destroyed: a lookup that hung for 30 s
// held the program's exit for 28 s after SIGINT. And each attempt resolved again, inside its
// connect timeout and while holding its connect turn: with lookups of 1 s, 50 nodes queued
// behind one another and 32 of them ran out of time. Here a lookup runs on a detached thread
// that nothing joins, the connection waits for it before it takes a turn or starts its
// timeout, and concurrent attempts share the one lookup.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "lib/pending_wait.hpp"

namespace radaz_ivozo::mqtt {

class HostLookup : public std::enable_shared_from_this<HostLookup> {
 public:
  using Results = asio::ip::tcp::resolver::results_type;

  // The lookup of host:port that is running, or a new one. A lookup that could not even be
  // started ends at once with the reason.
  static std::shared_ptr<HostLookup> start(const std::string& host, std::uint16_t port);

  // Completes with success once the lookup has ended (at once when it has). Withdrawn, with
  // operation_aborted, when its cancellation slot is emitted while it waits; the lookup goes
  // on for the others.
  template <typename CompletionToken = asio::use_awaitable_t<>>
  auto wait(CompletionToken&& token = {}) {
    return asio::async_initiate<CompletionToken, void(std::error_code)>(
        [self = shared_from_this()](auto handler) { detail::register_wait(self, std::move(handler)); }, token);
  }

  // Once wait() has completed with success: the addresses, or why there are none.
  std::error_code error() const { return error_; }
  const Results& results() const { return results_; }

  // For detail::register_wait.
  std::uint64_t next_id();
  void add(std::uint64_t id, std::unique_ptr<detail::PendingWait> wait);
  void withdraw(std::uint64_t id);

  HostLookup(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}

 private:
  void run();
  void finish(std::error_code error, Results results);

  const std::string host_;
  const std::uint16_t port_;
  std::mutex mutex_;
  bool done_ = false;
  std::uint64_t last_id_ = 0;
  std::vector<std::pair<std::uint64_t, std::unique_ptr<detail::PendingWait>>> waits_;
  // Written once, before done_ is set; read only by waiters it completed.
  std::error_code error_;
  Results results_;
};

}  // namespace radaz_ivozo::mqtt
