#pragma once

// The work of one connection. run_connection looks the host up, connects and sends CONNECT,
// then reads in its own coroutine, with the writer and the keep-alive beside it as waits and
// their handlers, until one of them fails the connection; failing it wakes the others' waits,
// and each ends as it finds the connection closed. Internal to the client.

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
// Writes queued requests and acknowledgements in batches, once the CONNACK has come. Like
// the keep-alive, it arms a wait and returns; its handlers carry on until the connection ends.
void run_writer(const std::shared_ptr<ClientState>& state, const std::shared_ptr<Connection>& conn);
// Sends PINGREQ after the keep alive of silence; a PINGREQ unanswered in time fails the link.
// Arms the connection's ping timer and returns; the timer's handler carries on until the
// connection ends.
void run_keep_alive(const std::shared_ptr<ClientState>& state, const std::shared_ptr<Connection>& conn);

// A read or write failure of the connection, in words.
Error link_failure(const Connection& conn, const std::error_code& ec);

}  // namespace radaz_ivozo::mqtt
