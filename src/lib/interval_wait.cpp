#include "lib/interval_wait.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <system_error>

#include <asio/bind_executor.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "lib/select3.hpp"

namespace radaz_ivozo {

namespace {

// Thousands of tasks with timers of their own would otherwise wake the reactor at thousands
// of distinct instants a second, each wake-up costing an epoll_wait and a timerfd_settime
// (a tenth of the program's CPU in a run of 11,000 payloads a second). A deadline rounded up
// to a grid of about a thousandth of the interval (at most about a millisecond) shares its
// wake-up with the other timers of its grid cell. A timer still never ends early; it ends
// about 0.05 % of the interval later on average.
std::chrono::steady_clock::time_point coalesced_deadline(std::chrono::nanoseconds interval) {
  constexpr std::int64_t kMaxGrid = std::int64_t(1) << 20;  // ns, about a millisecond
  const auto now = std::chrono::steady_clock::now();
  const std::int64_t wanted = std::min(interval.count() / 1024, kMaxGrid);
  if (wanted < 2) return now + interval;
  const std::int64_t grid = std::int64_t(std::bit_floor(std::uint64_t(wanted)));
  const auto since_epoch = (now + interval).time_since_epoch().count();
  // Saturated deadlines (an "inf" interval) would overflow when rounded; they end never anyway.
  if (since_epoch > std::numeric_limits<std::int64_t>::max() - grid) return now + interval;
  const std::int64_t rounded = (since_epoch + grid - 1) / grid * grid;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(rounded));
}

}  // namespace

struct IntervalWait::State final : Notification::Listener {
  State(asio::any_io_executor strand, Notification n) : executor(strand), timer(strand), notification(std::move(n)) {}

  void notified() override {
    // Outside a cycle a notification is lost, as it would be without a registered wait.
    if (!in_cycle) return;
    notified_in_cycle = true;
    timer.cancel();
  }
  bool waiting() const override { return in_cycle; }

  void cancelled_now() {
    cancelled = true;
    if (in_cycle) timer.cancel();
  }

  asio::any_io_executor executor;
  asio::steady_timer timer;
  Notification notification;
  bool in_cycle = false;
  bool notified_in_cycle = false;
  bool cancelled = false;
};

IntervalWait::IntervalWait(asio::any_io_executor strand, Notification notification, CancellationToken token)
    : state_(std::make_shared<State>(strand, std::move(notification))), token_(std::move(token)) {
  state_->notification.subscribe(*state_);
  // One wait on the token for the whole life. It is never withdrawn: it goes with the token
  // (a task's own child token) or completes at the cancellation, and it holds the state
  // weakly, so an ended waiter is simply not found.
  std::weak_ptr<State> weak = state_;
  token_.cancelled(asio::bind_executor(strand, [weak](std::error_code ec) {
    if (ec) return;
    if (auto state = weak.lock()) state->cancelled_now();
  }));
}

IntervalWait::~IntervalWait() { state_->notification.unsubscribe(*state_); }

asio::awaitable<std::size_t> IntervalWait::next(std::chrono::nanoseconds interval) {
  State& state = *state_;
  state.in_cycle = true;
  state.notified_in_cycle = false;
  bool interval_over = false;
  if (interval.count() == 0 || state.cancelled) {
    // Decided already; one trip through the strand's queue, as a wait complete at once, so a
    // notification given meanwhile still takes part in the draw.
    co_await asio::post(state.executor, asio::use_awaitable);
    interval_over = interval.count() == 0;
  } else {
    std::error_code ec;
    state.timer.expires_at(coalesced_deadline(interval));
    co_await state.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    interval_over = ec != asio::error::operation_aborted;
  }
  state.in_cycle = false;
  const std::size_t winner = pick_complete({interval_over, state.notified_in_cycle, state.cancelled});
  state.notified_in_cycle = false;
  // Nothing complete: the timer was cancelled by the awaiting coroutine's own cancellation.
  if (winner == 3) throw std::system_error(asio::error::operation_aborted);
  co_return winner;
}

}  // namespace radaz_ivozo
