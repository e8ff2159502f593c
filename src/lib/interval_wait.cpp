#include "lib/interval_wait.hpp"

#include <system_error>

#include <asio/bind_executor.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "lib/select3.hpp"
#include "lib/timer_grid.hpp"

namespace radaz_ivozo {

struct IntervalWait::State final : Notification::Listener {
  State(asio::any_io_executor executor, Notification n) : timer(std::move(executor)), notification(std::move(n)) {}

  void notified() override {
    // Kept until a cycle ends with it, whenever it comes.
    pending = true;
    if (in_cycle) timer.cancel();
  }
  std::size_t waiting() const override { return in_cycle ? 1 : 0; }

  void cancelled_now() {
    cancelled = true;
    if (in_cycle) timer.cancel();
  }

  asio::steady_timer timer;
  Notification notification;
  bool in_cycle = false;
  bool pending = false;  // a notification not yet served
  bool cancelled = false;
};

IntervalWait::IntervalWait(asio::any_io_executor executor, Notification notification, CancellationToken token)
    : state_(std::make_shared<State>(executor, std::move(notification))), token_(std::move(token)) {
  state_->notification.subscribe(*state_);
  // One wait on the token for the whole life. It is never withdrawn: it goes with the token
  // (a task's own child token) or completes at the cancellation, and it holds the state
  // weakly, so an ended waiter is simply not found.
  std::weak_ptr<State> weak = state_;
  token_.cancelled(asio::bind_executor(executor, [weak](std::error_code ec) {
    if (ec) return;
    if (auto state = weak.lock()) state->cancelled_now();
  }));
}

IntervalWait::~IntervalWait() { state_->notification.unsubscribe(*state_); }

asio::awaitable<std::size_t> IntervalWait::next(std::chrono::nanoseconds interval) {
  State& state = *state_;
  state.in_cycle = true;
  // A notification left over from before this cycle is served first: the interval does not
  // take part in the draw.
  const bool owed = state.pending;
  bool interval_over = false;
  if (interval.count() == 0 || state.cancelled || owed) {
    // Decided already; one trip through the executor's queue, as a wait complete at once, so
    // a notification or cancellation given meanwhile still takes part in the draw.
    co_await asio::post(state.timer.get_executor(), asio::use_awaitable);
    interval_over = interval.count() == 0 && !owed;
  } else {
    std::error_code ec;
    state.timer.expires_at(round_up_to_grid(std::chrono::steady_clock::now() + interval, timer_grid_for(interval)));
    co_await state.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    interval_over = ec != asio::error::operation_aborted;
  }
  state.in_cycle = false;
  const std::size_t winner = pick_complete({interval_over, state.pending, state.cancelled});
  if (winner == kNotified) state.pending = false;
  // Nothing complete: the timer was cancelled by the awaiting coroutine's own cancellation.
  if (winner == 3) throw std::system_error(asio::error::operation_aborted);
  co_return winner;
}

}  // namespace radaz_ivozo
