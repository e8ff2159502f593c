#pragma once

// A runtime of two worker threads, as the program has, and a bounded way to run one
// coroutine on it from the test's thread.

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

namespace radaz_ivozo::testing {

class Runtime {
 public:
  Runtime() : work_(asio::make_work_guard(context_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~Runtime() {
    work_.reset();
    context_.stop();
    for (auto& t : threads_) t.join();
  }

  asio::io_context& context() { return context_; }
  asio::any_io_executor strand() { return asio::make_strand(context_); }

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
    return run(strand(), std::move(task));
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace radaz_ivozo::testing
