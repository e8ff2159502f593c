// What a wait costs on a node's thread, apart from building and sending payloads: the race
// of a timer, the rebirth signal and the cancellation through select3 with three fresh
// waits, against a bare timer, the floor of every timed wake-up. (The report tasks of a
// node share one timer and its wake-ups; the load benchmark shows what that saves.)

#include <benchmark/benchmark.h>

#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "lib/cancellation.hpp"
#include "lib/notification.hpp"
#include "lib/select3.hpp"

namespace {

using namespace radaz_ivozo;
using asio::experimental::deferred;

// Runs `body` as a coroutine on a context of one thread, as a node runs, until it ends.
template <typename Body>
void run_on_one_thread(benchmark::State& state, Body body) {
  asio::io_context context(1);
  bool done = false;
  asio::co_spawn(context, [&]() -> asio::awaitable<void> {
    co_await body(state);
    done = true;
  }, asio::detached);
  context.run();
  if (!done) state.SkipWithError("loop did not finish");
}

// The race as select3 runs it: a timer, a notification wait and a cancellation wait, all
// fresh, two of them withdrawn at every cycle.
void BM_Select3Timer(benchmark::State& state) {
  Notification rebirth;
  CancellationToken root;
  CancellationToken token = root.child_token();
  run_on_one_thread(state, [&](benchmark::State& s) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (auto _ : s) {
      timer.expires_after(std::chrono::nanoseconds(0));
      benchmark::DoNotOptimize(
          co_await select3(timer.async_wait(deferred), rebirth.notified(deferred), token.cancelled(deferred)));
    }
  });
}
BENCHMARK(BM_Select3Timer);

// A bare zero timer, the floor of every timed cycle.
void BM_ZeroTimer(benchmark::State& state) {
  run_on_one_thread(state, [](benchmark::State& s) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (auto _ : s) {
      timer.expires_after(std::chrono::nanoseconds(0));
      co_await timer.async_wait(asio::use_awaitable);
    }
  });
}
BENCHMARK(BM_ZeroTimer);

}  // namespace

BENCHMARK_MAIN();
