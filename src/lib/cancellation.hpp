#pragma once

// A tree of cancellation tokens. Cancelling a token cancels all its descendants; cancelling
// a child leaves its parent alone. Tokens are cheap handles (copies share one node) and may
// be used from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include "lib/pending_wait.hpp"

namespace radaz_ivozo {

class CancellationToken {
 public:
  // A new root, not cancelled.
  CancellationToken();

  // A new token that is cancelled whenever this one is (at once if it already is).
  CancellationToken child_token() const;

  // Idempotent. Wakes every pending cancelled() wait of this token and its descendants.
  void cancel() const;
  bool is_cancelled() const;

  // Completes with success once the token is cancelled (soon after the call if it already
  // is). Withdrawn, with operation_aborted, when its cancellation slot is emitted.
  template <typename CompletionToken = asio::use_awaitable_t<>>
  auto cancelled(CompletionToken&& token = {}) const {
    return asio::async_initiate<CompletionToken, void(std::error_code)>(
        [state = state_](auto handler) { detail::register_wait(state, std::move(handler)); }, token);
  }

  struct State;

 private:
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

struct CancellationToken::State {
  std::uint64_t next_id() { return ++last_id; }
  void add(std::uint64_t id, std::unique_ptr<detail::PendingWait> wait);
  void withdraw(std::uint64_t id);
  void cancel();

  std::atomic<bool> cancelled{false};
  std::atomic<std::uint64_t> last_id{0};
  std::mutex mutex;  // guards waits and children
  std::vector<std::pair<std::uint64_t, std::unique_ptr<detail::PendingWait>>> waits;
  std::vector<std::weak_ptr<State>> children;
};

}  // namespace radaz_ivozo
