#pragma once

#include <expected>

#include <asio/awaitable.hpp>

#include "fake_spb/faker.hpp"
#include "lib/cancellation.hpp"
#include "lib/error.hpp"
#include "lib/notification.hpp"
#include "mqtt/client.hpp"

namespace radaz_ivozo::redodod {

// The connection task of one edge node: the only poller of the node's event loop. Prints
// the connection's progress, subscribes to the node's NCMD topic after every successful
// CONNACK, signals `rebirth` after every successful CONNACK and on every NCMD for this node,
// and reconnects after connection errors (100 ms apart) once the first connection is up.
// Ends with success when `token` is cancelled, with an error on the first fatal condition.
// Runs on the node's executor (one single-threaded io_context), with the client and the
// report tasks of the node.
asio::awaitable<std::expected<void, Error>> poll(mqtt::Client client, mqtt::EventLoop event_loop,
                                                 fake_spb::NodeDeviceFaker faker, Notification rebirth,
                                                 CancellationToken token);

}  // namespace radaz_ivozo::redodod
