#pragma once

#include <expected>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "lib/error.hpp"

namespace radaz_ivozo::signal {

enum class Termination { Interrupt, Terminate, Hangup, Quit };

// The line printed when this signal ends the wait ("receive SIGINT signal", ...).
std::string_view received_line(Termination signal);

// Makes what the wait needs from the system (a pipe, watched by `executor`'s context)
// without installing any handler: called before the edge nodes take the process's file
// descriptors, the wait cannot fail later for want of one. The error is
// "wait signal error" caused by the system's text. Later calls do nothing.
std::expected<void, Error> prepare_termination_wait(const asio::any_io_executor& executor);

// Installs handlers for SIGINT, SIGTERM, SIGHUP and SIGQUIT, in this order, and completes
// with the first that arrives. The handlers stay installed for the rest of the process:
// from then on these signals never end it by their default action. Prepares the wait first
// when prepare_termination_wait has not.
asio::awaitable<std::expected<Termination, Error>> wait_termination();

}  // namespace radaz_ivozo::signal
