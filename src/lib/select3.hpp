#pragma once

// select3: waits for the first of three asynchronous operations. At the wake-up it checks
// the three from a uniformly drawn start position (pick_complete), so no operation has
// priority: when two are complete at the same wake-up, either may win. The others are
// dropped: cancelled through their cancellation slots (a timer is cancelled, a notification
// or cancellation wait withdrawn), and a result they had already produced is discarded.
//
// The program itself no longer awaits it: the per-node report engine keeps one timer for
// all of a node's entities and applies pick_complete to each. select3 remains the race in
// its plain form, one coroutine frame and three waits per waiter: bench/sessions measures
// what such a wake-up costs against a bare timer, and tests/lib shows with it that a
// notification or cancellation wait withdrawn by a race is dropped cleanly.

#include <array>
#include <cstddef>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/error.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "lib/pick_complete.hpp"

namespace radaz_ivozo {

struct Selected {
  std::size_t index = 0;   // 0, 1 or 2: the position of the winning operation
  std::error_code result;  // its completion code
};

// Each operation is a deferred asynchronous operation completing with void(std::error_code),
// e.g. `timer.async_wait(asio::experimental::deferred)`. An operation counts as complete
// when its code is anything but operation_aborted. Throws std::system_error
// (operation_aborted) when the awaiting coroutine itself is cancelled.
template <typename Op0, typename Op1, typename Op2>
asio::awaitable<Selected> select3(Op0 op0, Op1 op1, Op2 op2) {
  auto executor = co_await asio::this_coro::executor;
  // Bound to our executor so that the group's cancellation of the losers, and their
  // completions, run where we run (the waits of a Notification are confined to one thread).
  auto [order, e0, e1, e2] = co_await asio::experimental::make_parallel_group(
                                 asio::bind_executor(executor, std::move(op0)),
                                 asio::bind_executor(executor, std::move(op1)),
                                 asio::bind_executor(executor, std::move(op2)))
                                 .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  // The group resumes us once every operation has finished: the first one completed, the
  // others were cancelled. Those whose completion was already under way when the first
  // one arrived kept their result; they count as complete at this same wake-up.
  const std::array<std::error_code, 3> results{e0, e1, e2};
  const std::size_t k = pick_complete({results[0] != asio::error::operation_aborted,
                                       results[1] != asio::error::operation_aborted,
                                       results[2] != asio::error::operation_aborted});
  if (k == 3) throw std::system_error(asio::error::operation_aborted);
  co_return Selected{k, results[k]};
}

}  // namespace radaz_ivozo
