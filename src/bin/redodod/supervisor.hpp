#pragma once

#include <expected>

#include <asio/io_context.hpp>

#include "cli.hpp"
#include "lib/error.hpp"

namespace radaz_ivozo {

// The program's main operation, on the main thread while `runtime` is run by the workers:
// loads the schema, starts every edge node's tasks, waits for a termination signal, stops
// and collects the tasks. An error here ends the process with status 1.
std::expected<void, Error> supervise(asio::io_context& runtime, const Args& args);

}  // namespace radaz_ivozo
