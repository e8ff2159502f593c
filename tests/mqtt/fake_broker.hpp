#pragma once

// A scripted stand-in for a broker on 127.0.0.1: it accepts connections one after another
// and runs a test's script on each ("read a packet, answer with these bytes"). Blocking
// sockets on a thread of its own; every wait is bounded.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace radaz_ivozo::mqtt::testing_support {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// One accepted connection, as the script sees it.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The next whole MQTT packet from the client; std::nullopt on timeout or closed connection.
  std::optional<Bytes> read_packet(std::chrono::milliseconds timeout = 3s);
  // Everything that arrives within `window` (for checking how writes were batched).
  Bytes read_for(std::chrono::milliseconds window);
  void send(const Bytes& bytes);
  // Whether the client closed the connection within `timeout` (bytes before that are dropped).
  bool wait_closed(std::chrono::milliseconds timeout = 3s);
  void close();
  // Closes with a TCP reset instead of an orderly end.
  void reset();

 private:
  bool fill(std::size_t size, std::chrono::steady_clock::time_point deadline);
  int fd_;
  Bytes buffer_;
};

class FakeBroker {
 public:
  using Script = std::function<void(Peer& peer, int connection)>;
  // Listens at once; accepts up to `connections` clients in turn, each within `accept_timeout`.
  explicit FakeBroker(Script script, int connections = 1, std::chrono::milliseconds accept_timeout = 5s);
  ~FakeBroker();  // stops accepting and waits for the script to end
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  std::uint16_t port() const { return port_; }
  // Waits for the script to end, so that what it recorded can be read safely.
  void join();

 private:
  void run(Script script, int connections, std::chrono::milliseconds accept_timeout);
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A listening socket that never accepts: TCP connects, nothing ever answers.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace radaz_ivozo::mqtt::testing_support
