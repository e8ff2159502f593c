#pragma once

// A broker that says only what a test scripts: accepts one connection at a time on a free
// loopback port, hands out the packets the client sends and writes the bytes it is given.
// Every read is bounded in time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace radaz_ivozo::testing {

using Bytes = std::vector<std::uint8_t>;

struct Packet {
  std::uint8_t header = 0;  // first byte: type and flags
  Bytes body;               // everything after the remaining length
  std::uint8_t type() const { return header >> 4; }
};

class ScriptedBroker {
 public:
  ScriptedBroker() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~ScriptedBroker() {
    drop();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }

  // Waits for the next connection; it replaces the current one.
  void accept(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    wait_readable(listener_, timeout, "no connection");
    drop();
    connection_ = ::accept(listener_, nullptr, nullptr);
  }

  // Closes the current connection, as a broker going away would.
  void drop() {
    if (connection_ >= 0) ::close(connection_);
    connection_ = -1;
    buffer_.clear();
    read_at_ = 0;
  }

  Packet read(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    Packet packet;
    packet.header = read_byte(timeout);
    std::size_t length = 0;
    for (int shift = 0;; shift += 7) {
      std::uint8_t b = read_byte(timeout);
      length |= std::size_t(b & 0x7F) << shift;
      if ((b & 0x80) == 0) break;
    }
    packet.body.resize(length);
    for (auto& b : packet.body) b = read_byte(timeout);
    return packet;
  }

  // Reads packets until one of `type` arrives (PINGREQs and the like are skipped).
  Packet read_type(std::uint8_t type, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    while (true) {
      Packet p = read(timeout);
      if (p.type() == type) return p;
    }
  }

  void write(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(connection_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("write to client failed");
      done += std::size_t(n);
    }
  }

  // True when the client closed the connection within `timeout`.
  bool closed_by_client(std::chrono::milliseconds timeout) {
    try {
      while (true) read(timeout);
    } catch (const std::runtime_error& e) {
      return std::string(e.what()) == "connection closed";
    }
  }

  // Packets of the broker's side, MQTT 5.
  static Bytes connack(std::uint8_t reason) { return {0x20, 0x03, 0x00, reason, 0x00}; }
  static Bytes suback(std::uint16_t packet_id, std::uint8_t reason) {
    return {0x90, 0x04, std::uint8_t(packet_id >> 8), std::uint8_t(packet_id), 0x00, reason};
  }
  static Bytes publish(const std::string& topic, const Bytes& payload = {}) {
    Bytes body;
    body.push_back(std::uint8_t(topic.size() >> 8));
    body.push_back(std::uint8_t(topic.size()));
    body.insert(body.end(), topic.begin(), topic.end());
    body.push_back(0x00);  // no properties
    body.insert(body.end(), payload.begin(), payload.end());
    Bytes packet{0x30};
    std::size_t length = body.size();
    do {
      std::uint8_t b = length & 0x7F;
      length >>= 7;
      packet.push_back(length ? (b | 0x80) : b);
    } while (length);
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
  }

 private:
  static void wait_readable(int fd, std::chrono::milliseconds timeout, const char* what) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(timeout.count())) != 1) throw std::runtime_error(what);
  }
  std::uint8_t read_byte(std::chrono::milliseconds timeout) {
    if (read_at_ == buffer_.size()) {
      wait_readable(connection_, timeout, "nothing to read");
      buffer_.resize(65536);
      ssize_t n = ::recv(connection_, buffer_.data(), buffer_.size(), 0);
      if (n <= 0) {
        buffer_.clear();
        read_at_ = 0;
        throw std::runtime_error("connection closed");
      }
      buffer_.resize(std::size_t(n));
      read_at_ = 0;
    }
    return buffer_[read_at_++];
  }

  Bytes buffer_;
  std::size_t read_at_ = 0;
  int listener_ = -1;
  int connection_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace radaz_ivozo::testing
