#pragma once

// A broadcast signal without memory of its own: notify_waiters() wakes exactly the waits
// registered at that moment, and a notification with no one waiting is lost for such waits.
// Subscribed listeners hear every notification, waiting or not, and keep what they need
// (the report tasks keep one until they have served it).
//
// Confined to one thread: create waits and notify from handlers of the same single-threaded
// io_context (an edge node's tasks all run on one), which is why it needs no lock.

#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include "lib/pending_wait.hpp"

namespace radaz_ivozo {

class Notification {
 public:
  Notification();

  // Completes with success at the next notify_waiters() after this call. Withdrawn, with
  // operation_aborted, when its cancellation slot is emitted.
  template <typename CompletionToken = asio::use_awaitable_t<>>
  auto notified(CompletionToken&& token = {}) const {
    return asio::async_initiate<CompletionToken, void(std::error_code)>(
        [state = state_](auto handler) { detail::register_wait(state, std::move(handler)); }, token);
  }

  // A party that stays subscribed across many waits, for loops that would otherwise register
  // and withdraw a wait in every cycle. notify_waiters() calls notified() of every subscribed
  // listener inline, whether it waits or not; it must only take note and must not resume
  // anyone inline.
  class Listener {
   public:
    virtual void notified() = 0;
    // How many waiters the listener stands for right now (for waiter_count()): a listener
    // may wait on behalf of several parties.
    virtual std::size_t waiting() const = 0;

   protected:
    ~Listener() = default;
  };
  void subscribe(Listener& listener) const;
  void unsubscribe(Listener& listener) const;

  void notify_waiters() const;

  // Waits registered and neither notified nor withdrawn, plus what the listeners wait for.
  std::size_t waiter_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

struct Notification::State {
  std::uint64_t next_id() { return ++last_id; }
  void add(std::uint64_t id, std::unique_ptr<detail::PendingWait> wait);
  void withdraw(std::uint64_t id);

  std::uint64_t last_id = 0;
  std::vector<std::pair<std::uint64_t, std::unique_ptr<detail::PendingWait>>> waits;
  std::vector<Listener*> listeners;
};

}  // namespace radaz_ivozo
