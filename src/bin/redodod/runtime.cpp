#include "runtime.hpp"

#include <system_error>

namespace radaz_ivozo {

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::start() {
  std::unique_ptr<Runtime> runtime(new Runtime());
  runtime->guard_.emplace(runtime->context_.get_executor());
  unsigned count = std::thread::hardware_concurrency();
  if (count == 0) count = 1;
  try {
    for (unsigned i = 0; i < count; ++i) runtime->workers_.emplace_back([ctx = &runtime->context_] { ctx->run(); });
  } catch (const std::system_error& e) {
    runtime->shutdown();
    return std::unexpected(e.what());
  }
  return runtime;
}

void Runtime::shutdown() {
  guard_.reset();
  context_.stop();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

Runtime::~Runtime() { shutdown(); }

}  // namespace radaz_ivozo
