#pragma once

// select3: waits for the first of three asynchronous operations. At the wake-up it checks
// the three from a uniformly drawn start position (r, r+1, r+2 modulo 3), so no operation
// has priority: when two are complete at the same wake-up, either may win. The others are
// dropped: cancelled through their cancellation slots (a timer is cancelled, a notification
// or cancellation wait withdrawn), and a result they had already produced is discarded.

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

namespace radaz_ivozo {

struct Selected {
  std::size_t index = 0;   // 0, 1 or 2: the position of the winning operation
  std::error_code result;  // its completion code
};

namespace detail {
// Uniform in [0, n), from the calling thread's fast generator.
std::size_t draw_index(std::size_t n);
}  // namespace detail

// The rule at a wake-up: the first complete one of three, checked from a drawn start.
// Returns 3 when none is complete.
inline std::size_t pick_complete(const std::array<bool, 3>& complete) {
  const std::size_t start = detail::draw_index(3);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t k = (start + i) % 3;
    if (complete[k]) return k;
  }
  return 3;
}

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
