#pragma once

// A TCP proxy on 127.0.0.1 between a client under test and a broker, for what the broker's
// side alone does not show: every MQTT packet the client sends (CONNECT with its will,
// SUBSCRIBE options, PUBLISH flags, DISCONNECT reason), per connection, and connections cut
// on command. Threads of its own; every wait bounded.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace radaz_ivozo::test_support {

using Bytes = std::vector<std::uint8_t>;

struct ClientPacket {
  int type = 0;  // 1 CONNECT, 3 PUBLISH, 8 SUBSCRIBE, 14 DISCONNECT, ...
  std::uint8_t flags = 0;
  Bytes body;
};

struct ConnectPacket {
  bool clean_start = false;
  std::optional<std::uint32_t> session_expiry;
  bool will = false;
  int will_qos = 0;
  bool will_retain = false;
  std::string will_topic;
  Bytes will_payload;
};

struct SubscribePacket {
  std::vector<std::pair<std::string, std::uint8_t>> filters;  // filter and options byte
};

struct PublishPacket {
  std::string topic;
  int qos = 0;
  bool retain = false;
  Bytes payload;
};

// Decoders of the client's packets, for checks in tests; nullopt when malformed.
std::optional<ConnectPacket> parse_connect(const ClientPacket& packet);
std::optional<SubscribePacket> parse_subscribe(const ClientPacket& packet);
std::optional<PublishPacket> parse_publish(const ClientPacket& packet);
// The reason code of a DISCONNECT (0 when left out).
std::optional<std::uint8_t> parse_disconnect(const ClientPacket& packet);

class RecordingProxy {
 public:
  explicit RecordingProxy(std::uint16_t broker_port);
  ~RecordingProxy();
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // Closes every open connection, on both sides, at once (the broker sees a lost client).
  void cut();
  // Connections accepted so far.
  std::size_t connections() const;
  // The packets that each connection carried from the client, by connection.
  std::vector<std::vector<ClientPacket>> packets() const;

 private:
  struct Link;
  void accept_loop();
  void pump(Link& link, std::size_t index);

  std::uint16_t broker_port_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Link>> links_;
  std::vector<std::vector<ClientPacket>> packets_;
  std::thread acceptor_;
};

}  // namespace radaz_ivozo::test_support
