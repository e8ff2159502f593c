#pragma once

#include <expected>
#include <string_view>

#include <asio/awaitable.hpp>

#include "lib/error.hpp"

namespace radaz_ivozo::signal {

enum class Termination { Interrupt, Terminate, Hangup, Quit };

// The line printed when this signal ends the wait ("receive SIGINT signal", ...).
std::string_view received_line(Termination signal);

// Installs handlers for SIGINT, SIGTERM, SIGHUP and SIGQUIT, in this order, and completes
// with the first that arrives. The handlers stay installed for the rest of the process:
// from then on these signals never end it by their default action.
asio::awaitable<std::expected<Termination, Error>> wait_termination();

}  // namespace radaz_ivozo::signal
