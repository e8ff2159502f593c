/*
 * Runs the process's asynchronous work on one single-threaded `io_context` per hardware thread,
 * each kept alive by a work guard and run by a worker thread of its own. `next_node_executor`
 * hands out the contexts in turn. `shutdown` drops the guards, stops every context and joins the
 * workers.
 */
#include "runtime.hpp"

#include <system_error>

namespace radaz_ivozo::redodod {

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::start() {
  std::unique_ptr<Runtime> runtime(new Runtime());
  unsigned count = std::thread::hardware_concurrency();
  // `hardware_concurrency` may return 0 when it cannot tell; at least one context is always made.
  if (count == 0) count = 1;
  for (unsigned i = 0; i < count; ++i) {
    // One thread runs it, though others (the supervisor, a cancellation) may post to it.
    runtime->contexts_.push_back(std::make_unique<asio::io_context>(1));
    // Without a guard, `run()` would return as soon as its context had no work, ending that worker
    // early.
    runtime->guards_.emplace_back(runtime->contexts_.back()->get_executor());
  }
  try {
    for (auto& context : runtime->contexts_) runtime->workers_.emplace_back([ctx = context.get()] { ctx->run(); });
  } catch (const std::system_error& e) {
    // If creating a thread fails, the workers already started are stopped and joined before the
    // error is returned.
    runtime->shutdown();
    return std::unexpected(e.what());
  }
  return runtime;
}

asio::any_io_executor Runtime::next_node_executor() {
  asio::io_context& context = *contexts_[next_];
  // Round robin: with 4 contexts, successive nodes get contexts 0, 1, 2, 3, 0, and so on.
  next_ = (next_ + 1) % contexts_.size();
  return context.get_executor();
}

void Runtime::shutdown() {
  guards_.clear();
  for (auto& context : contexts_) context->stop();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

Runtime::~Runtime() { shutdown(); }

}  // namespace radaz_ivozo::redodod
