#pragma once

// The program's runtime in small: two io_contexts, each run by one worker thread, and an
// executor per "node" taken from them in turn, so that tasks run as the program runs them
// (a node's handlers one at a time on one thread, two nodes in parallel); and a bounded way
// to run one coroutine on it from the test's thread.

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace radaz_ivozo::testing {

class Runtime {
 public:
  Runtime() {
    for (int i = 0; i < 2; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      guards_.push_back(asio::make_work_guard(*contexts_.back()));
    }
    for (auto& context : contexts_) threads_.emplace_back([&context] { context->run(); });
  }
  ~Runtime() {
    for (auto& guard : guards_) guard.reset();
    for (auto& context : contexts_) context->stop();
    for (auto& t : threads_) t.join();
  }

  // The executor of the next node: the two contexts take turns.
  asio::any_io_executor node_executor() { return contexts_[next_++ % contexts_.size()]->get_executor(); }

  // Runs `task` on `executor` and waits at most 5 s for its result.
  template <typename T>
  T run(asio::any_io_executor executor, asio::awaitable<T> task) {
    auto future = asio::co_spawn(executor, std::move(task), asio::use_future);
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      throw std::runtime_error("coroutine did not finish within 5 s");
    }
    return future.get();
  }
  template <typename T>
  T run(asio::awaitable<T> task) {
    return run(node_executor(), std::move(task));
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;
};

}  // namespace radaz_ivozo::testing
