/*
 * Checks select3, which awaits three deferred operations and returns a Selected naming the index
 * of the one that completed, with its result. The losing waits are withdrawn, and cancelling the
 * awaiting coroutine throws. An already cancelled token serves as an operation that is complete at
 * once. Notifications nobody signals serve as operations that never complete.
 */
#include "lib/select3.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include "lib/cancellation.hpp"
#include "lib/notification.hpp"
#include "support/eventually.hpp"
#include "support/runtime.hpp"

namespace radaz_ivozo {
namespace {

using namespace std::chrono_literals;
using asio::experimental::deferred;

// Whether a wait on `notification` is under way, asked on the executor that owns it.
bool waited_on(const asio::any_io_executor& executor, const Notification& notification) {
  // Blocks on a future for work posted to the executor, so it must not be called from that
  // executor's own thread.
  return asio::post(executor, asio::use_future([&] { return notification.waiter_count(); })).get() > 0;
}

// Its cancelled() wait completes as soon as it is awaited.
CancellationToken cancelled_token() {
  CancellationToken token;
  token.cancel();
  return token;
}

TEST(Select3, ReportsTheOnlyCompleteOperationAndWithdrawsTheOthers) {
  test_support::Runtime runtime;
  for (std::size_t position = 0; position < 3; ++position) {
    SCOPED_TRACE(position);
    CancellationToken ready = cancelled_token();
    Notification idle[3];
    auto select = [&]() {
      switch (position) {
        // The ready wait is placed at each of the three positions in turn.
        case 0: return select3(ready.cancelled(deferred), idle[1].notified(deferred), idle[2].notified(deferred));
        case 1: return select3(idle[0].notified(deferred), ready.cancelled(deferred), idle[2].notified(deferred));
        default: return select3(idle[0].notified(deferred), idle[1].notified(deferred), ready.cancelled(deferred));
      }
    };
    Selected selected = runtime.run(select());
    EXPECT_EQ(selected.index, position);
    EXPECT_FALSE(selected.result);
    // No Notification keeps a waiter afterwards, so both losing waits were withdrawn.
    for (auto& n : idle) EXPECT_EQ(n.waiter_count(), 0u);
  }
}

TEST(Select3, CancelsALosingTimer) {
  test_support::Runtime runtime;
  Notification idle;
  CancellationToken token;
  auto executor = runtime.node_executor();
  auto future = asio::co_spawn(executor, [&]() -> asio::awaitable<Selected> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_return co_await select3(timer.async_wait(deferred), idle.notified(deferred), token.cancelled(deferred));
  }, asio::use_future);
  // A waiter on idle shows select3 has started all three operations before the token is cancelled.
  ASSERT_TRUE(test_support::eventually([&] { return waited_on(executor, idle); }, 5s));
  token.cancel();
  // Resumes without waiting for the hour: the timer was cancelled, not awaited.
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  // Index 2 is the token's wait.
  EXPECT_EQ(future.get().index, 2u);
}

TEST(Select3, AnyOfTheOperationsCompleteAtTheSameWakeUpMayWin) {
  test_support::Runtime runtime;
  std::map<std::size_t, int> wins;
  for (int trial = 0; trial < 300; ++trial) {
    CancellationToken a = cancelled_token();
    CancellationToken b = cancelled_token();
    Notification idle;
    // The two waits are complete before select3 looks; the draw picks between them.
    Selected selected = runtime.run(select3(idle.notified(deferred), a.cancelled(deferred), b.cancelled(deferred)));
    ++wins[selected.index];
  }
  // The idle notification is never signalled, so index 0 never wins.
  EXPECT_EQ(wins.count(0), 0u);
  // Start positions 1 and 2 pick themselves; position 0 goes on to 1: about 2/3 and 1/3.
  EXPECT_GT(wins[1], 150);
  EXPECT_GT(wins[2], 50);
}

TEST(Select3, ThrowsWhenTheAwaitingCoroutineIsCancelled) {
  test_support::Runtime runtime;
  auto executor = runtime.node_executor();
  Notification idle[3];
  asio::cancellation_signal stop;
  auto future = asio::co_spawn(executor,
                               select3(idle[0].notified(deferred), idle[1].notified(deferred),
                                       idle[2].notified(deferred)),
                               asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  // Once the first Notification has a waiter, select3 is suspended. The terminal cancellation is
  // then emitted on the coroutine's own executor.
  ASSERT_TRUE(test_support::eventually([&] { return waited_on(executor, idle[0]); }, 5s));
  asio::post(executor, [&] { stop.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  // Cancelling the awaiting coroutine surfaces through the future as a system_error.
  EXPECT_THROW(future.get(), std::system_error);
}

}  // namespace
}  // namespace radaz_ivozo
