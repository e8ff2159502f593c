#pragma once

// A broker that says only what a test scripts, on a free loopback port: it hands over the
// packets the client sends and writes the bytes it is given ("expect a SUBSCRIBE, reply with
// this SUBACK, send this PUBLISH"). Either the test's own thread drives it, one connection at
// a time (accept, expect, send), or it runs a script on each accepted connection from a
// thread of its own. Blocking sockets; every wait is bounded.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace radaz_ivozo::test_support {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// One packet from the client, split after its fixed header.
struct Packet {
  std::uint8_t header = 0;  // first byte: type and flags
  Bytes body;               // everything after the remaining length
  std::uint8_t type() const { return header >> 4; }
  // The packet identifier that starts the body of SUBSCRIBE, PUBACK and the like.
  std::uint16_t packet_id() const { return static_cast<std::uint16_t>(body.at(0) << 8 | body.at(1)); }
};

// Packets of the broker's side, MQTT 5, without properties.
Bytes connack(std::uint8_t reason = 0x00);
Bytes suback(std::uint16_t packet_id, std::uint8_t reason);
Bytes publish(std::string_view topic, const Bytes& payload = {});

// One accepted connection.
class Peer {
 public:
  // `stopping`, when given, cuts every wait short once it is set.
  explicit Peer(int fd, const std::atomic<bool>* stopping = nullptr) : fd_(fd), stopping_(stopping) {}
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The next whole packet, fixed header included; nullopt on timeout or a closed connection.
  std::optional<Bytes> read_packet(std::chrono::milliseconds timeout = 3s);
  // The next packet; throws std::runtime_error ("nothing to read" or "connection closed").
  Packet read(std::chrono::milliseconds timeout = 5s);
  // The next packet of `type`; packets of other types before it (PINGREQ, acknowledgements)
  // are passed over. Throws as read() does.
  Packet expect(std::uint8_t type, std::chrono::milliseconds timeout = 5s);
  // Everything that arrives within `window`, packets unsplit (for checking how writes were
  // batched).
  Bytes read_for(std::chrono::milliseconds window);
  // Writes all of `bytes`; a connection the client closed takes nothing more.
  void send(const Bytes& bytes);
  // Whether the client closed the connection within `timeout` (what it sends is dropped).
  bool wait_closed(std::chrono::milliseconds timeout = 3s);
  void close();
  // Closes with a TCP reset instead of an orderly end.
  void reset();

 private:
  bool wait_readable(std::chrono::steady_clock::time_point deadline) const;
  // Receives once into the buffer; false on a closed connection.
  bool receive();
  bool fill(std::size_t size, std::chrono::steady_clock::time_point deadline);

  int fd_;
  const std::atomic<bool>* stopping_;
  bool closed_ = false;
  Bytes buffer_;
};

// Which connections a ScriptedBroker runs its script on.
struct Serving {
  // How many connections; none: as many as come until the broker is destroyed, which then
  // cuts the running script's waits short.
  std::optional<std::size_t> connections = 1;
  // How long to wait for each of them.
  std::chrono::milliseconds accept_timeout = 5s;
};

class ScriptedBroker {
 public:
  using Script = std::function<void(Peer& peer, std::size_t index)>;

  // Listens at once; the test drives it with accept().
  ScriptedBroker();
  // Listens at once and runs `script` on connections as `serving` says, from a thread of
  // its own.
  explicit ScriptedBroker(Script script, Serving serving = {});
  ~ScriptedBroker();  // waits for the script to end
  ScriptedBroker(const ScriptedBroker&) = delete;
  ScriptedBroker& operator=(const ScriptedBroker&) = delete;

  std::uint16_t port() const { return port_; }

  // Waits for the next connection, which replaces the current one; throws
  // std::runtime_error when none comes within `timeout`.
  Peer& accept(std::chrono::milliseconds timeout = 5s);
  // The connection accept() returned last.
  Peer& peer();
  // Closes the current connection, as a broker going away would.
  void drop();

  // Waits for the script to end, so that what it recorded can be read safely.
  void join();
  // When each connection was accepted.
  std::vector<std::chrono::steady_clock::time_point> accepted() const;

 private:
  int accept_within(std::chrono::milliseconds timeout);
  void serve(Script script, Serving serving);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::unique_ptr<Peer> current_;
  bool serving_every_ = false;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> accepted_;
  std::thread thread_;
};

// A listening socket that never accepts: TCP connects, nothing ever answers.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace radaz_ivozo::test_support
