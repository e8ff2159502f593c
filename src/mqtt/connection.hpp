#pragma once

// One network connection of the client, from the host lookup to its end. A new one is made
// for every attempt, so the coroutines of a dead connection never touch the next one. Its
// reader, writer and keep-alive (connection_loops.hpp) share it; the first of them to fail
// it ends the others. Internal to the client.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>

#include "mqtt/client.hpp"
#include "mqtt/connect_gate.hpp"
#include "mqtt/packets.hpp"
#include "mqtt/transport.hpp"
#include "mqtt/wake_signal.hpp"

namespace radaz_ivozo::mqtt {

// A turn of the client's ConnectGate: held from before the TCP connect until the CONNACK
// (or the end of the attempt), so that connections the broker has not taken up yet never
// outnumber the turns. Given back once, at the latest with the connection.
class HandshakeTurn {
 public:
  HandshakeTurn() = default;
  HandshakeTurn(const HandshakeTurn&) = delete;
  HandshakeTurn& operator=(const HandshakeTurn&) = delete;
  ~HandshakeTurn() { release(); }
  void hold(std::shared_ptr<ConnectGate> gate) { gate_ = std::move(gate); }
  void release() {
    if (gate_) gate_->release();
    gate_.reset();
  }

 private:
  std::shared_ptr<ConnectGate> gate_;
};

struct Connection {
  using Clock = std::chrono::steady_clock;

  Connection(const asio::any_io_executor& executor, std::shared_ptr<TlsContext> tls)
      : transport(executor, std::move(tls)), deadline(executor), ping_timer(executor), writable(executor),
        read_room(executor) {}

  Transport transport;
  asio::cancellation_signal stop_lookup;  // withdraws the wait for the host lookup
  HandshakeTurn turn;
  asio::steady_timer deadline;    // the connect turn's start, then the connect timeout until the CONNACK
  asio::steady_timer ping_timer;  // the keep-alive's sleep; cancelled to make it look again
  bool flush_waiting = false;  // the writer holds a batch back until the flush's moment
  // The writer waits here for requests, acknowledgements or the CONNACK, and for the moment
  // of a batch held back (woken early, it waits again: only a filling queue cuts it short).
  WakeSignal writable;
  WakeSignal read_room;  // the reader waits here while too much is unpolled or unwritten
  bool open = true;
  bool connack_seen = false;
  bool writing = false;  // a Success CONNACK came: the writer and the keep-alive work

  // Writing.
  Bytes out;      // the CONNECT, or the rest of a batch that the socket did not take at once
  Bytes control;  // acknowledgements and PINGREQ waiting for the next write
  Clock::time_point last_write{};
  std::chrono::seconds keep_alive{0};
  bool ping_outstanding = false;
  Clock::time_point ping_sent{};

  // Reading.
  Bytes in;
  std::size_t in_begin = 0;
  std::size_t in_end = 0;
  TopicAliases aliases;

  // Packet identifiers in use: true for an outgoing QoS 1/2 PUBLISH, false for a SUBSCRIBE.
  std::unordered_map<std::uint16_t, bool> ids_in_use;
  std::uint16_t last_id = 0;
  std::size_t inflight = 0;
  std::size_t receive_maximum = 65'535;

  std::optional<std::uint16_t> allocate_id(bool publish) {
    if (ids_in_use.size() >= 65'535) return std::nullopt;
    do {
      if (++last_id == 0) last_id = 1;
    } while (ids_in_use.contains(last_id));
    ids_in_use.emplace(last_id, publish);
    if (publish) ++inflight;
    return last_id;
  }

  void release_id(std::uint16_t id) {
    auto it = ids_in_use.find(id);
    if (it == ids_in_use.end()) return;
    if (it->second) {
      --inflight;
      writable.notify();
    }
    ids_in_use.erase(it);
    // A node's one SUBSCRIBE per connection would otherwise leave it its buckets for good.
    if (ids_in_use.empty()) std::unordered_map<std::uint16_t, bool>().swap(ids_in_use);
  }

  template <typename Packet>
  void queue_control(const Packet& packet) {
    encode(packet, control);
    writable.notify();
  }
};

}  // namespace radaz_ivozo::mqtt
