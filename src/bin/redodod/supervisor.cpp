#include "supervisor.hpp"

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "fake_spb/schema.hpp"
#include "lib/output.hpp"
#include "signal/signal.hpp"

namespace radaz_ivozo {

std::expected<void, Error> supervise(asio::io_context& runtime, const Args& args) {
  // Read on the main thread: the workers never block on the file system.
  auto schema = fake_spb::Schema::from_file(args.schema);
  if (!schema) return std::unexpected(Error("parse schema from file error", schema.error().to_error()));

  auto signal = asio::co_spawn(runtime, signal::wait_termination(), asio::use_future).get();
  if (!signal) return std::unexpected(signal.error());
  print_line(signal::received_line(*signal));
  return {};
}

}  // namespace radaz_ivozo
