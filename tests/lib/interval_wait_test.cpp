#include "lib/interval_wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include "runtime_fixture.hpp"

namespace radaz_ivozo {
namespace {

using namespace std::chrono_literals;

constexpr auto kHour = std::chrono::nanoseconds(std::chrono::hours(1));

// Lets the strand run what is already queued on it.
asio::awaitable<void> pause(std::chrono::milliseconds duration = 5ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// A second coroutine on the same strand that gives the notification while the first waits.
void notify_soon(asio::any_io_executor strand, Notification notification) {
  asio::co_spawn(strand, [notification]() -> asio::awaitable<void> {
    co_await pause();
    notification.notify_waiters();
  }, asio::detached);
}

// The same, at the strand's next turn.
void notify_next(asio::any_io_executor strand, Notification notification) {
  asio::post(strand, [notification] { notification.notify_waiters(); });
}

TEST(IntervalWait, EachOfTheThreeEndsACycleAndTheTimerIsCutShort) {
  testing::Runtime runtime;
  Notification notification;
  CancellationToken token;
  auto strand = runtime.node_executor();
  auto outcomes = runtime.run(strand, [&]() -> asio::awaitable<std::vector<std::size_t>> {
    IntervalWait wait(co_await asio::this_coro::executor, notification, token.child_token());
    std::vector<std::size_t> seen;
    seen.push_back(co_await wait.next(1ms));
    notify_soon(strand, notification);
    seen.push_back(co_await wait.next(kHour));
    EXPECT_EQ(notification.waiter_count(), 0u);
    // From another strand, as the supervisor cancels.
    asio::co_spawn(runtime.node_executor(), [token]() -> asio::awaitable<void> {
      co_await pause();
      token.cancel();
    }, asio::detached);
    seen.push_back(co_await wait.next(kHour));
    // A cancellation stays seen: the next cycle ends at once.
    seen.push_back(co_await wait.next(kHour));
    co_return seen;
  }());
  EXPECT_EQ(outcomes, (std::vector<std::size_t>{IntervalWait::kInterval, IntervalWait::kNotified,
                                                IntervalWait::kCancelled, IntervalWait::kCancelled}));
}

// A report task builds and queues its messages between cycles, and may wait there for long
// (a full queue during a broker outage): what it was told meanwhile must not be lost.
TEST(IntervalWait, ANotificationBetweenCyclesEndsTheNextCycleAtOnceAndCountsOnce) {
  testing::Runtime runtime;
  Notification notification;
  CancellationToken token;
  auto outcomes = runtime.run([&]() -> asio::awaitable<std::vector<std::size_t>> {
    IntervalWait wait(co_await asio::this_coro::executor, notification, token);
    std::vector<std::size_t> seen;
    notification.notify_waiters();  // before the first cycle
    seen.push_back(co_await wait.next(kHour));
    seen.push_back(co_await wait.next(1ms));
    // Three between two cycles: one served, and ahead of a zero interval, every time.
    for (int trial = 0; trial < 50; ++trial) {
      for (int i = 0; i < 3; ++i) notification.notify_waiters();
      seen.push_back(co_await wait.next(std::chrono::nanoseconds(0)));
      seen.push_back(co_await wait.next(std::chrono::nanoseconds(0)));
    }
    co_return seen;
  }());
  std::vector<std::size_t> expected{IntervalWait::kNotified, IntervalWait::kInterval};
  for (int trial = 0; trial < 50; ++trial) {
    expected.push_back(IntervalWait::kNotified);
    expected.push_back(IntervalWait::kInterval);
  }
  EXPECT_EQ(outcomes, expected);
}

TEST(IntervalWait, ANotificationThatLosesTheDrawToTheIntervalEndsTheNextCycle) {
  testing::Runtime runtime;
  Notification notification;
  CancellationToken token;
  auto wins = runtime.run([&]() -> asio::awaitable<std::map<std::size_t, int>> {
    IntervalWait wait(co_await asio::this_coro::executor, notification, token);
    std::map<std::size_t, int> wins;
    for (int trial = 0; trial < 300; ++trial) {
      // Given after the cycle has started, before its first wake-up.
      auto cycle = wait.next(std::chrono::nanoseconds(0));
      notify_next(co_await asio::this_coro::executor, notification);
      const std::size_t first = co_await std::move(cycle);
      ++wins[first];
      // Lost the draw: served by the next cycle, ahead of the interval.
      if (first == IntervalWait::kInterval) {
        EXPECT_EQ(co_await wait.next(std::chrono::nanoseconds(0)), IntervalWait::kNotified);
      }
    }
    co_return wins;
  }());
  EXPECT_EQ(wins.count(IntervalWait::kCancelled), 0u);
  EXPECT_GT(wins[IntervalWait::kInterval], 30);
  EXPECT_GT(wins[IntervalWait::kNotified], 30);
}

TEST(IntervalWait, ThrowsWhenTheAwaitingCoroutineIsCancelledAndOutlivesNothing) {
  testing::Runtime runtime;
  Notification notification;
  CancellationToken token;
  auto strand = runtime.node_executor();
  asio::cancellation_signal stop;
  auto future = asio::co_spawn(strand, [&]() -> asio::awaitable<void> {
    IntervalWait wait(co_await asio::this_coro::executor, notification, token);
    co_await wait.next(kHour);
  }, asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  std::this_thread::sleep_for(10ms);
  asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_THROW(future.get(), std::system_error);
  // The ended waiter left nothing behind that a signal or a cancellation could still touch
  // (the sanitizer builds would see it); both are looked at on the strand.
  auto left = asio::post(strand, asio::use_future([&] {
    notification.notify_waiters();
    return notification.waiter_count();
  }));
  ASSERT_EQ(left.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(left.get(), 0u);
  token.cancel();
  // Its completion was posted to the strand before this.
  auto after = asio::post(strand, asio::use_future([] {}));
  EXPECT_EQ(after.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace radaz_ivozo
