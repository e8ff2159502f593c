#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace radaz_ivozo {

// The one asynchronous runtime of the process: an io_context run by one worker thread per
// processor core. The main thread stays free for the supervisor.
class Runtime {
 public:
  // On failure, the system's description of why the workers could not be started.
  static std::expected<std::unique_ptr<Runtime>, std::string> start();
  ~Runtime();

  asio::io_context& context() { return context_; }
  // Stops the workers; work still pending is dropped without running.
  void shutdown();

 private:
  Runtime() = default;
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
};

}  // namespace radaz_ivozo
