#pragma once

// Coroutines of a test, run as the program runs its edge nodes: a node's handlers one at a
// time on a single-threaded io_context, run by a worker thread of its own or, for tests that
// drive one node step by step, by the test's thread; and a bounded wait for what they give
// back.

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

namespace radaz_ivozo::test_support {

using namespace std::chrono_literals;

// A node's io_context for a test that runs it on its own thread (run() below). Before it goes
// it runs what is still owed to it: a host lookup runs on a thread of its own and may post
// its answer after the client that asked has given up and gone.
class NodeContext : public asio::io_context {
 public:
  NodeContext() : asio::io_context(1) {}
  ~NodeContext() {
    restart();
    run_for(5s);
  }
  NodeContext(const NodeContext&) = delete;
  NodeContext& operator=(const NodeContext&) = delete;
};

// Runs `context` on a thread of its own from construction to destruction, also while it
// has nothing to do (a host lookup on a thread of its own, say, posts its answer later).
// Declare it after the objects that live on the context: it is destroyed first, so they are
// destroyed while the context no longer runs, as the MQTT client asks of its event loop.
class ContextThread {
 public:
  explicit ContextThread(asio::io_context& context)
      : context_(context), guard_(asio::make_work_guard(context)), thread_([this] { context_.run(); }) {}
  ~ContextThread() {
    guard_.reset();
    context_.stop();
    thread_.join();
  }
  ContextThread(const ContextThread&) = delete;
  ContextThread& operator=(const ContextThread&) = delete;

 private:
  asio::io_context& context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Whether a task spawned with asio::use_future ended within `limit`; a test failure when not.
template <typename T>
bool ended_within(std::future<T>& task, std::chrono::milliseconds limit = 5s) {
  if (task.wait_for(limit) == std::future_status::ready) return true;
  ADD_FAILURE() << "task did not end in time";
  return false;
}

// The result of a task spawned with asio::use_future once it is there (nullopt, and a test
// failure, when it is not there within `limit`); what the task threw is thrown here. For a
// task without a result: whether it ended.
template <typename T>
auto result_within(std::future<T>& task, std::chrono::milliseconds limit = 5s) {
  const bool ended = ended_within(task, limit);
  if constexpr (std::is_void_v<T>) {
    if (ended) task.get();
    return ended;
  } else {
    return ended ? std::optional<T>(task.get()) : std::nullopt;
  }
}

// Runs `task` on `executor`, whose context a ContextThread (or Runtime) runs, and waits for
// it as result_within does.
template <typename T>
auto run(asio::any_io_executor executor, asio::awaitable<T> task, std::chrono::milliseconds limit = 5s) {
  auto future = asio::co_spawn(executor, std::move(task), asio::use_future);
  return result_within(future, limit);
}

// Runs `task` on `context`, which no thread runs, by running the context on the calling
// thread until the task has ended (or `limit` has passed): the test's thread is the node's
// thread for that while, and between two runs the test may touch the node's objects. The
// context keeps waiting when it has nothing queued, since work may still come from another
// thread (a host lookup runs on one of its own and posts its answer).
template <typename T>
auto run(asio::io_context& context, asio::awaitable<T> task, std::chrono::milliseconds limit = 5s) {
  // Completed by a handler of the context itself, so that the run below returns at once; the
  // promise outlives a run that gave up on the task.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto complete = [promise](std::exception_ptr failure, auto... value) {
    if (failure) return promise->set_exception(failure);
    promise->set_value(std::move(value)...);
  };
  asio::co_spawn(context, std::move(task), std::move(complete));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    auto waiting = asio::make_work_guard(context);
    context.restart();
    while (future.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
      context.run_one_until(deadline);
  }
  return result_within(future, 0ms);
}

// Calls `f` on the executor's thread and waits for it: for objects of a running node that
// must be made or destroyed there.
template <typename F>
auto call(asio::any_io_executor executor, F f) {
  return asio::post(executor, asio::use_future(std::move(f))).get();
}

// The program's runtime in small: two single-threaded contexts, each run by a worker thread,
// and nodes given to them in turn, so that a node's handlers run one at a time and two nodes
// run in parallel.
class Runtime {
 public:
  Runtime() {
    for (int i = 0; i < 2; ++i) threads_.push_back(std::make_unique<ContextThread>(contexts_.emplace_back(1)));
  }

  // The executor of the next node: the contexts take turns.
  asio::any_io_executor node_executor() { return contexts_[next_++ % contexts_.size()].get_executor(); }

  // Runs `task` on `executor` (the next node's when none is given) and returns its result;
  // throws what the task threw, or std::runtime_error when it does not end within 5 s.
  template <typename T>
  T run(asio::any_io_executor executor, asio::awaitable<T> task) {
    auto future = asio::co_spawn(executor, std::move(task), asio::use_future);
    if (future.wait_for(5s) != std::future_status::ready) throw std::runtime_error("coroutine did not finish within 5 s");
    return future.get();
  }
  template <typename T>
  T run(asio::awaitable<T> task) {
    return run(node_executor(), std::move(task));
  }

 private:
  std::deque<asio::io_context> contexts_;
  // Declared after the contexts: the threads end before the contexts go.
  std::vector<std::unique_ptr<ContextThread>> threads_;
  std::size_t next_ = 0;
};

}  // namespace radaz_ivozo::test_support
