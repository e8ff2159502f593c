/*
 * Checks that notify_waiters wakes only the coroutines already waiting when it is called and
 * stores nothing for later waiters. It also checks that a copy of a Notification shares the
 * original's waiters. Short timer pauses let spawned waiters register or resume before the counts
 * are read.
 */
#include "lib/notification.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <asio/detached.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "support/runtime.hpp"

namespace radaz_ivozo {
namespace {

using namespace std::chrono_literals;
using asio::experimental::deferred;

// Lets the thread run what is already queued for it.
asio::awaitable<void> pause(std::chrono::milliseconds duration = 5ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(Notification, WakesExactlyTheWaitersOfThatMoment) {
  test_support::Runtime runtime;
  Notification notification;
  int woken = 0;
  runtime.run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto waiter = [&]() -> asio::awaitable<void> {
      co_await notification.notified();
      ++woken;
    };
    notification.notify_waiters();  // nobody waits: lost, not remembered
    asio::co_spawn(executor, waiter(), asio::detached);
    asio::co_spawn(executor, waiter(), asio::detached);
    // Both spawned waiters must have registered before the count can read 2.
    co_await pause();
    EXPECT_EQ(woken, 0);
    EXPECT_EQ(notification.waiter_count(), 2u);

    notification.notify_waiters();
    asio::co_spawn(executor, waiter(), asio::detached);  // registers after the signal
    co_await pause();
    EXPECT_EQ(woken, 2);
    // The third waiter registered after the signal, so it is the only one still waiting.
    EXPECT_EQ(notification.waiter_count(), 1u);

    notification.notify_waiters();
    co_await pause();
    // The third signal finds exactly that late waiter.
    EXPECT_EQ(woken, 3);
    EXPECT_EQ(notification.waiter_count(), 0u);
  }());
}

TEST(Notification, CopiesShareOneSignal) {
  test_support::Runtime runtime;
  Notification notification;
  // The copy is taken before anyone waits. The waiter registers through the copy and is woken
  // through the original.
  Notification copy = notification;
  bool woken = false;
  runtime.run([&]() -> asio::awaitable<void> {
    asio::co_spawn(co_await asio::this_coro::executor,
                   [&]() -> asio::awaitable<void> {
                     co_await copy.notified();
                     woken = true;
                   },
                   asio::detached);
    co_await pause();
    notification.notify_waiters();
    co_await pause();
  }());
  EXPECT_TRUE(woken);
}

}  // namespace
}  // namespace radaz_ivozo
