#pragma once

// A publisher that waits for room whenever the queue is full, as the default mode's engine
// does, for the tests that need more messages than a queue holds.

#include <expected>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "mqtt/client.hpp"

namespace radaz_ivozo::mqtt {

inline asio::awaitable<std::expected<void, Error>> publish_waiting(Client client, std::string topic, Bytes payload,
                                                                   QoS qos = QoS::AtMostOnce, bool retain = false) {
  for (;;) {
    auto queued = client.publish(topic, payload, qos, retain);
    if (!queued) co_return std::unexpected(std::move(queued).error());
    if (*queued == Queued::Yes) co_return std::expected<void, Error>{};
    if (auto room = co_await client.room(); !room) co_return room;
  }
}

}  // namespace radaz_ivozo::mqtt
