#pragma once

// The coroutines of one connection. run_connection looks the host up, connects and sends
// CONNECT, then runs the reader, the writer and the keep-alive side by side until one of
// them fails the connection; the others end with it, and the attempt's coroutine with them.
// Internal to the client.

#include <memory>
#include <system_error>

#include <asio/awaitable.hpp>

#include "lib/error.hpp"
#include "mqtt/client_state.hpp"
#include "mqtt/connection.hpp"

namespace radaz_ivozo::mqtt {

asio::awaitable<void> run_connection(std::shared_ptr<ClientState> state, std::shared_ptr<Connection> conn);

// Frames and handles what the server sends; stops reading while too much waits unpolled.
asio::awaitable<void> read_loop(std::shared_ptr<ClientState> state, std::shared_ptr<Connection> conn);
// Writes queued requests and acknowledgements in batches, once the CONNACK has come.
asio::awaitable<void> write_loop(std::shared_ptr<ClientState> state, std::shared_ptr<Connection> conn);
// Sends PINGREQ after the keep alive of silence; a PINGREQ unanswered in time fails the link.
asio::awaitable<void> keep_alive_loop(std::shared_ptr<ClientState> state, std::shared_ptr<Connection> conn);

// A read or write failure of the connection, in words.
Error link_failure(const Connection& conn, const std::error_code& ec);

}  // namespace radaz_ivozo::mqtt
