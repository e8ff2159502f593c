/*
 * Gives tests a broker they script byte by byte on loopback. A ScriptedBroker listens on a
 * kernel-chosen port; either the test accepts and drives one Peer itself, or a serving thread
 * accepts connections in turn and hands each to the script with its index. A Peer buffers received
 * bytes, reads whole MQTT packets by their remaining length and bounds every wait by a deadline.
 * Under a serving thread it also watches the stop flag in 20 ms slices.
 */
#include "support/scripted_broker.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace radaz_ivozo::test_support {

namespace {

using Clock = std::chrono::steady_clock;

// While a stop flag is to be watched, no single wait lasts longer than this.
constexpr auto kSlice = 20ms;

// Milliseconds left to the deadline, never negative and, when sliced, at most kSlice: 130 ms left
// gives 20.
int remaining_ms(Clock::time_point deadline, bool sliced) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (sliced) left = std::min<std::chrono::milliseconds>(left, kSlice);
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool poll_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

// Port 0 lets the kernel pick a free port, written back through port; close-on-exec keeps started
// programs from inheriting the listener.
int listen_on_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    throw std::runtime_error("listen: " + std::string(std::strerror(errno)));
  }
  port = ntohs(address.sin_port);
  return fd;
}

// MQTT's variable byte integer holds seven bits a byte, with the high bit marking more to come:
// 200 gives 0xC8 0x01.
void append_length(Bytes& packet, std::size_t length) {
  do {
    std::uint8_t byte = length & 0x7F;
    length >>= 7;
    packet.push_back(length != 0 ? (byte | 0x80) : byte);
  } while (length != 0);
}

}  // namespace

Bytes connack(std::uint8_t reason) { return {0x20, 0x03, 0x00, reason, 0x00}; }

Bytes suback(std::uint16_t packet_id, std::uint8_t reason) {
  return {0x90, 0x04, std::uint8_t(packet_id >> 8), std::uint8_t(packet_id), 0x00, reason};
}

// A QoS 0 PUBLISH carries no packet identifier. Topic "a/b" with two payload bytes gives a
// remaining length of 2 + 3 + 1 + 2 = 8.
Bytes publish(std::string_view topic, const Bytes& payload) {
  Bytes packet{0x30};
  append_length(packet, 2 + topic.size() + 1 + payload.size());
  packet.push_back(std::uint8_t(topic.size() >> 8));
  packet.push_back(std::uint8_t(topic.size()));
  packet.insert(packet.end(), topic.begin(), topic.end());
  packet.push_back(0x00);  // no properties
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

// ---------------------------------------------------------------------------------------

Peer::~Peer() { close(); }

void Peer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// A zero linger makes close send a reset instead of an orderly end, so the client sees the
// connection reset.
void Peer::reset() {
  if (fd_ < 0) return;
  linger option{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  close();
}

// Without a stop flag, one poll covers the whole wait. With one, each poll lasts at most 20 ms, so
// a stop ends the wait early.
bool Peer::wait_readable(Clock::time_point deadline) const {
  if (fd_ < 0) return false;
  const bool sliced = stopping_ != nullptr;
  while (true) {
    if (poll_readable(fd_, remaining_ms(deadline, sliced))) return true;
    if (Clock::now() >= deadline) return false;
    // Bytes that came with the stop (the client's close, say) still count.
    if (sliced && stopping_->load()) return poll_readable(fd_, 0);
  }
}

// End of stream or an error marks the peer closed for good, and later fills fail at once.
bool Peer::receive() {
  std::uint8_t chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  buffer_.insert(buffer_.end(), chunk, chunk + n);
  return true;
}

bool Peer::fill(std::size_t size, Clock::time_point deadline) {
  while (buffer_.size() < size) {
    if (closed_ || !wait_readable(deadline) || !receive()) return false;
  }
  return true;
}

// Bytes stay in buffer_ until a whole packet is there, so a timed-out read leaves them for the
// next. With 0x30 0x08 the loop ends with header 2 and length 8, so 10 bytes are needed.
std::optional<Bytes> Peer::read_packet(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t length = 0;
  std::size_t header = 1;
  for (int shift = 0;; shift += 7) {
    if (!fill(header + 1, deadline)) return std::nullopt;
    const std::uint8_t byte = buffer_[header++];
    length |= std::size_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80) == 0) break;
    if (header == 5) return std::nullopt;
  }
  if (!fill(header + length, deadline)) return std::nullopt;
  const auto end = buffer_.begin() + static_cast<std::ptrdiff_t>(header + length);
  Bytes packet(buffer_.begin(), end);
  buffer_.erase(buffer_.begin(), end);
  return packet;
}

Packet Peer::read(std::chrono::milliseconds timeout) {
  auto bytes = read_packet(timeout);
  if (!bytes) throw std::runtime_error(closed_ ? "connection closed" : "nothing to read");
  std::size_t body = 2;
  while ((*bytes)[body - 1] & 0x80) ++body;
  return Packet{bytes->front(), Bytes(bytes->begin() + static_cast<std::ptrdiff_t>(body), bytes->end())};
}

// Packets of other types are dropped, and each read gets the whole timeout afresh.
Packet Peer::expect(std::uint8_t type, std::chrono::milliseconds timeout) {
  while (true) {
    Packet packet = read(timeout);
    if (packet.type() == type) return packet;
  }
}

// Returns everything received in the window or until the close, together with bytes left over from
// earlier reads.
Bytes Peer::read_for(std::chrono::milliseconds window) {
  const auto deadline = Clock::now() + window;
  while (!closed_ && wait_readable(deadline) && receive()) {
  }
  return std::exchange(buffer_, {});
}

void Peer::send(const Bytes& bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error rather than a signal. On
    // failure the rest is dropped.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Whatever the client still sends is discarded; the result is true once its close has been read.
bool Peer::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  buffer_.clear();
  while (!closed_ && wait_readable(deadline)) {
    if (!receive()) break;
    buffer_.clear();
  }
  return closed_;
}

// ---------------------------------------------------------------------------------------

ScriptedBroker::ScriptedBroker() { listener_ = listen_on_loopback(port_); }

ScriptedBroker::ScriptedBroker(Script script, Serving serving) : ScriptedBroker() {
  serving_every_ = !serving.connections.has_value();
  thread_ = std::thread([this, script = std::move(script), serving] { serve(script, serving); });
}

// Only an unbounded serving thread is told to stop. One with a count is waited for until it has
// served them or an accept times out.
ScriptedBroker::~ScriptedBroker() {
  if (serving_every_) stopping_ = true;
  join();
  current_.reset();
  ::close(listener_);
}

void ScriptedBroker::join() {
  if (thread_.joinable()) thread_.join();
}

// Polls in 20 ms slices so stopping_ is seen. Accept times are kept under mutex_ since accepted()
// reads them from the test's thread.
int ScriptedBroker::accept_within(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!stopping_) {
    if (poll_readable(listener_, remaining_ms(deadline, true))) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return -1;
      std::lock_guard lock(mutex_);
      accepted_.push_back(Clock::now());
      return fd;
    }
    if (Clock::now() >= deadline) break;
  }
  return -1;
}

Peer& ScriptedBroker::accept(std::chrono::milliseconds timeout) {
  const int fd = accept_within(timeout);
  if (fd < 0) throw std::runtime_error("no connection");
  current_ = std::make_unique<Peer>(fd);
  return *current_;
}

Peer& ScriptedBroker::peer() {
  if (!current_) throw std::runtime_error("no connection accepted");
  return *current_;
}

void ScriptedBroker::drop() { current_.reset(); }

std::vector<Clock::time_point> ScriptedBroker::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

// The peer watches stopping_ and is closed when the script returns. The first accept that times
// out ends serving.
void ScriptedBroker::serve(Script script, Serving serving) {
  for (std::size_t index = 0; !serving.connections || index < *serving.connections; ++index) {
    const int fd = accept_within(serving.accept_timeout);
    if (fd < 0) return;
    Peer peer(fd, &stopping_);
    script(peer, index);
  }
}

// Listens but never accepts, so connections wait in the kernel's backlog without an answer.
SilentListener::SilentListener() { fd_ = listen_on_loopback(port_); }
SilentListener::~SilentListener() { ::close(fd_); }

}  // namespace radaz_ivozo::test_support
