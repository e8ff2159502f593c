#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace radaz_ivozo::redodod {

// The asynchronous runtime of the process: one io_context per processor core, each run by a
// worker thread of its own. The main thread stays free for the supervisor.
//
// An edge node lives on one context for its whole life: a context with one thread runs its
// handlers one at a time, as a strand would, so the node's tasks and client need no locks,
// and nodes on different contexts run in parallel. Compared with one context shared by all
// workers through strands, this spares a strand's lock and a cross-thread wake-up of an idle
// worker for nearly every handler: a quarter of the program's CPU at 11,000 payloads a
// second on two cores.
class Runtime {
 public:
  // On failure, the system's description of why the workers could not be started.
  static std::expected<std::unique_ptr<Runtime>, std::string> start();
  ~Runtime();

  // The executor for the next edge node: the contexts take turns.
  asio::any_io_executor next_node_executor();
  // Any context, for work of the whole process (such as the signal wait).
  asio::io_context& main_context() { return *contexts_.front(); }

  // Stops the workers; work still pending is dropped without running.
  void shutdown();

 private:
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  Runtime() = default;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<WorkGuard> guards_;
  std::vector<std::thread> workers_;
  std::size_t next_ = 0;
};

}  // namespace radaz_ivozo::redodod
