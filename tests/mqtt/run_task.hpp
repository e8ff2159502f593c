/*
 * Spawns the coroutine on the io_context and runs handlers one at a time until its completion
 * handler fires or the limit passes. A shared Outcome carries the result out of that handler. An
 * exception from the task is rethrown to the caller, and a timeout is reported as a test failure
 * and returns an empty optional.
 */
#pragma once

// Runs a coroutine on a test's io_context until it ends, bounded in time.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace radaz_ivozo::mqtt::testing_run {

template <typename T>
std::optional<T> run(asio::io_context& io, asio::awaitable<T> task,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  struct Outcome {
    std::optional<T> value;
    std::exception_ptr failure;
    bool done = false;
  };
  auto outcome = std::make_shared<Outcome>();
  asio::co_spawn(io, std::move(task), [outcome](std::exception_ptr e, T value) {
    outcome->failure = e;
    if (!e) outcome->value = std::move(value);
    outcome->done = true;
  });
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Without restart, a context that an earlier run left stopped would make run_one_for return at
  // once and the loop would spin until the deadline.
  io.restart();
  while (!outcome->done && std::chrono::steady_clock::now() < deadline) io.run_one_for(deadline - std::chrono::steady_clock::now());
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  if (!outcome->done) ADD_FAILURE() << "task did not end within " << limit.count() << " ms";
  return std::move(outcome->value);
}

}  // namespace radaz_ivozo::mqtt::testing_run
