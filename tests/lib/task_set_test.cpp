#include "lib/task_set.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "support/runtime.hpp"

namespace radaz_ivozo {
namespace {

using namespace std::chrono_literals;
using Result = TaskSet::Result;

asio::awaitable<Result> after(std::chrono::milliseconds delay, Result result) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  co_return result;
}

asio::awaitable<Result> throwing(std::exception_ptr exception) {
  co_await after(1ms, {});
  std::rethrow_exception(exception);
}

TEST(TaskSet, YieldsResultsInTheOrderTasksEnd) {
  test_support::Runtime runtime;
  TaskSet tasks;
  tasks.spawn(runtime.node_executor(), after(150ms, std::unexpected(Error("slow", Error("cause")))));
  tasks.spawn(runtime.node_executor(), after(1ms, {}));
  tasks.spawn(runtime.node_executor(), after(60ms, std::unexpected(Error("middle"))));
  EXPECT_EQ(tasks.size(), 3u);

  EXPECT_EQ(tasks.join_next(), TaskSet::Outcome(Result{}));
  EXPECT_EQ(tasks.join_next(), TaskSet::Outcome(Result(std::unexpected(Error("middle")))));
  EXPECT_EQ(tasks.join_next(), TaskSet::Outcome(Result(std::unexpected(Error("slow", Error("cause"))))));
  EXPECT_EQ(tasks.join_next(), std::nullopt);
  EXPECT_EQ(tasks.size(), 0u);
}

TEST(TaskSet, TurnsAnEscapingExceptionIntoAPanicDescription) {
  test_support::Runtime runtime;
  TaskSet tasks;
  tasks.spawn(runtime.node_executor(), throwing(std::make_exception_ptr(std::runtime_error("index out of range"))));
  ASSERT_EQ(tasks.join_next(),
            TaskSet::Outcome(TaskSet::Panic{"task 1 panicked with message \"index out of range\""}));
  tasks.spawn(runtime.node_executor(), throwing(std::make_exception_ptr(42)));
  ASSERT_EQ(tasks.join_next(), TaskSet::Outcome(TaskSet::Panic{"task 2 panicked"}));
}

// Ends task 0 after 40 ms and task 2 after 80 ms, then throws: task 1 never ends itself.
asio::awaitable<void> carrier(TaskSet::Carried carried) {
  co_await after(40ms, {});
  carried.end(0, std::unexpected(Error("first")));
  carried.end(0, {});  // a second report of a task is ignored
  co_await after(40ms, {});
  carried.end(2, {});
  throw std::runtime_error("carrier fault");
}

TEST(TaskSet, TasksOfOneCarrierEndOneByOneAmongTheOthersAndKeepTheirNumbers) {
  test_support::Runtime runtime;
  TaskSet tasks;
  tasks.spawn(runtime.node_executor(), after(60ms, std::unexpected(Error("alone"))));
  tasks.spawn_carrier(runtime.node_executor(), 3, carrier);
  tasks.spawn(runtime.node_executor(), after(std::chrono::hours(1), {}));
  EXPECT_EQ(tasks.size(), 5u);

  EXPECT_EQ(tasks.join_next(), TaskSet::Outcome(Result(std::unexpected(Error("first")))));
  EXPECT_EQ(tasks.join_next(), TaskSet::Outcome(Result(std::unexpected(Error("alone")))));
  EXPECT_EQ(tasks.join_next(), TaskSet::Outcome(Result{}));
  // Tasks 2, 3 and 4 are the carrier's; what it left unended is its own panic.
  EXPECT_EQ(tasks.join_next(), TaskSet::Outcome(TaskSet::Panic{"task 3 panicked with message \"carrier fault\""}));
  EXPECT_EQ(tasks.join_next_for(50ms), std::nullopt);
  tasks.abort_all();
  EXPECT_EQ(tasks.join_next(), TaskSet::Outcome(TaskSet::Panic{"task 5 was cancelled"}));
  EXPECT_EQ(tasks.join_next(), std::nullopt);
}

TEST(TaskSet, AbortStopsTasksAtTheirNextWait) {
  test_support::Runtime runtime;
  TaskSet tasks;
  tasks.spawn(runtime.node_executor(), after(std::chrono::hours(1), {}));
  std::this_thread::sleep_for(10ms);
  tasks.abort_all();
  EXPECT_EQ(tasks.join_next(), TaskSet::Outcome(TaskSet::Panic{"task 1 was cancelled"}));
}

TEST(TaskSet, DiscardingTheSetStopsItsTasks) {
  test_support::Runtime runtime;
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  {
    TaskSet tasks;
    tasks.spawn(runtime.node_executor(), [](std::shared_ptr<int> held) -> asio::awaitable<Result> {
      Result result = co_await after(std::chrono::hours(1), {});
      held.reset();
      co_return result;
    }(std::move(alive)));
    std::this_thread::sleep_for(10ms);
  }
  // The coroutine frame, and with it the held pointer, goes away once the task stops.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!watch.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace radaz_ivozo
