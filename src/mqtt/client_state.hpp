#pragma once

// What the two halves of a client (Client handles and the EventLoop) share: the request
// queue, the events waiting to be polled and the current connection. Internal to the client;
// everything here runs on the one thread of the client's executor.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>

#include "lib/cancellation.hpp"
#include "lib/error.hpp"
#include "mqtt/client.hpp"
#include "mqtt/connection.hpp"
#include "mqtt/packets.hpp"
#include "mqtt/ring.hpp"
#include "mqtt/wake_signal.hpp"

namespace radaz_ivozo::mqtt {

// Incoming events that may wait unpolled before the connection stops reading.
inline constexpr std::size_t max_unpolled_events = 1024;
// Longest string field of a packet (a two-byte length).
inline constexpr std::size_t max_field = 65'535;

struct PublishRequest {
  std::string topic;
  Bytes payload;
  QoS qos = QoS::AtMostOnce;
  bool retain = false;
};
struct SubscribeRequest {
  std::string filter;
  QoS qos = QoS::AtMostOnce;
  std::uint8_t retain_handling = 0;
  bool retain_as_published = false;
};
struct DisconnectRequest {
  ReasonCode reason_code = ReasonCode::Success;
};
using Request = std::variant<PublishRequest, SubscribeRequest, DisconnectRequest>;

class ClientState : public std::enable_shared_from_this<ClientState> {
 public:
  ClientState(asio::any_io_executor executor, Options options, std::size_t capacity)
      : executor(std::move(executor)), options(std::move(options)), capacity(std::max<std::size_t>(capacity, 1)),
        room(this->executor), event_ready(this->executor) {}

  asio::any_io_executor executor;
  const Options options;
  const std::size_t capacity;
  bool loop_alive = true;

  Ring<Request> requests;
  std::size_t queued_publishes = 0;  // subscriptions do not count against the capacity
  WakeSignal room;                   // publishers wait here while the queue is full

  Ring<Incoming> events;
  std::optional<Error> pending_error;
  WakeSignal event_ready;  // poll waits here
  // The waiting poll also wants to know of room in the queue.
  bool poller_wants_room = false;
  // poll_until's token (kept, so that a task's own child token lives on with its wait) and
  // whether it was cancelled.
  std::optional<CancellationToken> stop_token;
  bool stop_requested = false;
  // The Maximum Packet Size of the latest accepted connection's CONNACK; none: no limit.
  // Kept between connections: publishes made while reconnecting meet the same broker.
  std::optional<std::uint32_t> server_maximum_packet;

  std::shared_ptr<Connection> conn;

  // A new connection attempt, run by a coroutine of its own until the connection ends.
  void start_connection();
  // Ends `c` (once); if it is the current connection, `error` is what the next poll returns.
  // `told`: the error goes to options.on_connection_error too (a drop the owner asked for
  // does not).
  void fail(const std::shared_ptr<Connection>& c, Error error, bool told = true);
  // The EventLoop is gone: the connection ends and handles fail from now on.
  void close();

  void push_event(Incoming event) {
    events.push_back(std::move(event));
    event_ready.notify();
  }
  void request_added() {
    if (!conn || !conn->writing) return;
    if (!conn->flush_waiting || filling_up()) conn->writable.notify();
  }
  // Past half its capacity the queue is written at once: publishers must not wait for room
  // while a write is held back.
  bool filling_up() const { return queued_publishes >= capacity / 2; }
  // Publishes left the queue.
  void room_made() {
    room.notify();
    if (poller_wants_room) event_ready.notify();
  }
};

}  // namespace radaz_ivozo::mqtt
