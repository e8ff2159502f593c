// What the session machinery costs per message, apart from building and sending payloads:
// one wait of a report task (timer, rebirth notification and cancellation raced by select3)
// and one wait of a connection task (a poll raced against the cancellation).

#include <benchmark/benchmark.h>

#include <chrono>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "lib/cancellation.hpp"
#include "lib/notification.hpp"
#include "lib/select3.hpp"

namespace {

using namespace radaz_ivozo;
using asio::experimental::deferred;

// A report task's cycle with a zero interval: the timer wins every time.
void BM_ReportWait(benchmark::State& state) {
  asio::io_context context(1);
  Notification rebirth;
  CancellationToken root;
  CancellationToken token = root.child_token();
  bool done = false;
  asio::co_spawn(asio::make_strand(context), [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (auto _ : state) {
      timer.expires_after(std::chrono::nanoseconds(0));
      Selected s = co_await select3(timer.async_wait(deferred), rebirth.notified(deferred), token.cancelled(deferred));
      benchmark::DoNotOptimize(s);
    }
    done = true;
  }, asio::detached);
  context.run();
  if (!done) state.SkipWithError("loop did not finish");
}
BENCHMARK(BM_ReportWait);

// The same cycle decided by a ready cancellation instead: select3's own cost, without the
// reactor's timer round trip.
void BM_ReportWaitWithoutTimer(benchmark::State& state) {
  asio::io_context context(1);
  Notification rebirth;
  CancellationToken cancelled;
  cancelled.cancel();
  asio::co_spawn(asio::make_strand(context), [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (auto _ : state) {
      timer.expires_after(std::chrono::hours(1));
      Selected s = co_await select3(timer.async_wait(deferred), rebirth.notified(deferred),
                                    cancelled.cancelled(deferred));
      benchmark::DoNotOptimize(s);
    }
  }, asio::detached);
  context.run();
}
BENCHMARK(BM_ReportWaitWithoutTimer);

// A report task's cycle with a zero interval when the "timer" is an operation that is
// complete at once (posted), not a trip through the reactor's timer queue.
void BM_ReportWaitReadyOperation(benchmark::State& state) {
  asio::io_context context(1);
  Notification rebirth;
  CancellationToken token;
  asio::co_spawn(asio::make_strand(context), [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    for (auto _ : state) {
      auto ready = asio::async_initiate<const asio::experimental::deferred_t&, void(std::error_code)>(
          [executor](auto handler) {
            asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(std::error_code{}); });
          },
          deferred);
      Selected s = co_await select3(std::move(ready), rebirth.notified(deferred), token.cancelled(deferred));
      benchmark::DoNotOptimize(s);
    }
  }, asio::detached);
  context.run();
}
BENCHMARK(BM_ReportWaitReadyOperation);

// A bare zero timer, for comparison with BM_ReportWait.
void BM_ZeroTimer(benchmark::State& state) {
  asio::io_context context(1);
  asio::co_spawn(asio::make_strand(context), [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (auto _ : state) {
      timer.expires_after(std::chrono::nanoseconds(0));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }, asio::detached);
  context.run();
}
BENCHMARK(BM_ZeroTimer);

asio::awaitable<int> ready_event() { co_return 1; }

// A connection task's wait when the event is ready at once (queued messages going out).
void BM_ConnectionWait(benchmark::State& state) {
  asio::io_context context(1);
  CancellationToken root;
  CancellationToken token = root.child_token();
  asio::co_spawn(asio::make_strand(context), [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    for (auto _ : state) {
      auto [order, exception, event, cancelled] =
          co_await asio::experimental::make_parallel_group(
              asio::co_spawn(executor, ready_event(), deferred),
              asio::bind_executor(executor, token.cancelled(deferred)))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      benchmark::DoNotOptimize(event);
    }
  }, asio::detached);
  context.run();
}
BENCHMARK(BM_ConnectionWait);

}  // namespace

BENCHMARK_MAIN();
