#include "lib/task_set.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "support/eventually.hpp"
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

// A wait that ends when the test opens it, so that tasks end in the order the test gives,
// whatever the threads' timing. Made, waited on and opened on one single-threaded executor.
class Gate {
 public:
  explicit Gate(asio::any_io_executor executor) : timer_(executor, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> wait() {
    while (!open_) {
      std::error_code ignored;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }
  void open() {
    asio::post(timer_.get_executor(), [this] {
      open_ = true;
      timer_.cancel();
    });
  }

 private:
  asio::steady_timer timer_;
  bool open_ = false;
};

asio::awaitable<Result> after(Gate& gate, Result result) {
  co_await gate.wait();
  co_return result;
}

TEST(TaskSet, YieldsResultsInTheOrderTasksEnd) {
  test_support::Runtime runtime;
  auto first = runtime.node_executor();
  auto second = runtime.node_executor();
  Gate slow(first), quick(second), middle(first);
  TaskSet tasks;
  tasks.spawn(first, after(slow, std::unexpected(Error("slow", Error("cause")))));
  tasks.spawn(second, after(quick, {}));
  tasks.spawn(first, after(middle, std::unexpected(Error("middle"))));
  EXPECT_EQ(tasks.size(), 3u);

  quick.open();
  EXPECT_EQ(tasks.join_next(), TaskSet::Outcome(Result{}));
  middle.open();
  EXPECT_EQ(tasks.join_next(), TaskSet::Outcome(Result(std::unexpected(Error("middle")))));
  slow.open();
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

// Ends task 0 at the first gate and task 2 at the second, then throws: task 1 never ends
// itself.
asio::awaitable<void> carrier(TaskSet::Carried carried, Gate& first, Gate& second) {
  co_await first.wait();
  carried.end(0, std::unexpected(Error("first")));
  carried.end(0, {});  // a second report of a task is ignored
  co_await second.wait();
  carried.end(2, {});
  throw std::runtime_error("carrier fault");
}

// The carrier's tasks and a task of its own on the other thread end in turns the test
// gives: between two of the carrier's, and the carrier's panic after its last.
TEST(TaskSet, TasksOfOneCarrierEndOneByOneAmongTheOthersAndKeepTheirNumbers) {
  test_support::Runtime runtime;
  auto alone_executor = runtime.node_executor();
  auto carrier_executor = runtime.node_executor();
  Gate alone(alone_executor), first(carrier_executor), second(carrier_executor);
  TaskSet tasks;
  tasks.spawn(alone_executor, after(alone, std::unexpected(Error("alone"))));
  tasks.spawn_carrier(carrier_executor, 3, [&](TaskSet::Carried carried) { return carrier(std::move(carried), first, second); });
  tasks.spawn(runtime.node_executor(), after(std::chrono::hours(1), {}));
  EXPECT_EQ(tasks.size(), 5u);

  first.open();
  EXPECT_EQ(tasks.join_next(), TaskSet::Outcome(Result(std::unexpected(Error("first")))));
  alone.open();
  EXPECT_EQ(tasks.join_next(), TaskSet::Outcome(Result(std::unexpected(Error("alone")))));
  second.open();
  EXPECT_EQ(tasks.join_next(), TaskSet::Outcome(Result{}));
  // Tasks 2, 3 and 4 are the carrier's; what it left unended is its own panic.
  EXPECT_EQ(tasks.join_next(), TaskSet::Outcome(TaskSet::Panic{"task 3 panicked with message \"carrier fault\""}));
  EXPECT_EQ(tasks.join_next_for(50ms), std::nullopt);  // negative window: the last task waits on
  tasks.abort_all();
  EXPECT_EQ(tasks.join_next(), TaskSet::Outcome(TaskSet::Panic{"task 5 was cancelled"}));
  EXPECT_EQ(tasks.join_next(), std::nullopt);
}

// Started, and a wait of its own under way when told.
asio::awaitable<Result> waiting_an_hour(std::shared_ptr<std::promise<void>> waiting, std::shared_ptr<int> held = {}) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  auto wait = timer.async_wait(asio::use_awaitable);
  waiting->set_value();
  co_await std::move(wait);
  held.reset();
  co_return Result{};
}

TEST(TaskSet, AbortStopsTasksAtTheirNextWait) {
  test_support::Runtime runtime;
  TaskSet tasks;
  auto waiting = std::make_shared<std::promise<void>>();
  auto started = waiting->get_future();
  tasks.spawn(runtime.node_executor(), waiting_an_hour(waiting));
  ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
  tasks.abort_all();
  EXPECT_EQ(tasks.join_next(), TaskSet::Outcome(TaskSet::Panic{"task 1 was cancelled"}));
}

TEST(TaskSet, DiscardingTheSetStopsItsTasks) {
  test_support::Runtime runtime;
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  {
    TaskSet tasks;
    auto waiting = std::make_shared<std::promise<void>>();
    auto started = waiting->get_future();
    tasks.spawn(runtime.node_executor(), waiting_an_hour(waiting, std::move(alive)));
    ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
  }
  // The coroutine frame, and with it the held pointer, goes away once the task stops.
  EXPECT_TRUE(test_support::eventually([&] { return watch.expired(); }, 5s));
}

}  // namespace
}  // namespace radaz_ivozo
