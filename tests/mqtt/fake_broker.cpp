/*
 * Runs the scripted broker: a loopback socket listens on a port the system picks, and a thread
 * accepts clients one at a time, handing each to the script as a Peer. A Peer's blocking reads and
 * writes each wait through poll against a deadline. Peer keeps bytes received past the last whole
 * packet in buffer_, which fill, read_packet and read_for share, so each read starts where the one
 * before it stopped. The destructor joins the thread before closing the listening socket, so the
 * script has ended before its socket goes away.
 */
#include "fake_broker.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace radaz_ivozo::mqtt::testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0, because poll with a negative timeout would block without limit instead of
// returning at once once the deadline has passed.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// True only when poll reports the socket ready in time. A timeout (0) and a poll error (-1) both
// give false. A closed peer also counts as readable, and recv then returns 0.
bool wait_readable(int fd, Clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, remaining_ms(deadline)) > 0;
}

int listen_on_loopback(std::uint16_t& port, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    throw std::runtime_error("listen: " + std::string(std::strerror(errno)));
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

Peer::~Peer() { close(); }

void Peer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// SO_LINGER with a zero timeout makes close drop unsent data and send a reset instead of an
// orderly shutdown. A Peer that is already closed is left as it is.
void Peer::reset() {
  if (fd_ < 0) return;
  linger option{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  close();
}

// Appends whatever arrives until buffer_ holds at least `size` bytes. It returns false on
// deadline, end of stream or error, and bytes read so far stay in buffer_.
bool Peer::fill(std::size_t size, Clock::time_point deadline) {
  while (buffer_.size() < size) {
    if (fd_ < 0 || !wait_readable(fd_, deadline)) return false;
    std::uint8_t chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.insert(buffer_.end(), chunk, chunk + n);
  }
  return true;
}

// The remaining length starts at byte 1, with 7 bits per byte, low bits first, and a set top bit
// meaning another byte follows. For example 0xCC 0x01 gives 0x4C + (1 << 7) = 204 and a header of
// 3 bytes. A fourth length byte that still has its top bit set gives nullopt. Only this packet's
// bytes leave buffer_; anything after them waits for the next call.
std::optional<Bytes> Peer::read_packet(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::size_t length = 0;
  std::size_t header = 1;
  for (int shift = 0;; shift += 7) {
    if (!fill(header + 1, deadline)) return std::nullopt;
    std::uint8_t byte = buffer_[header++];
    length |= std::size_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80) == 0) break;
    if (header == 5) return std::nullopt;
  }
  if (!fill(header + length, deadline)) return std::nullopt;
  Bytes packet(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(header + length));
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(header + length));
  return packet;
}

// Returns everything buffered, including leftovers from read_packet, plus whatever arrives before
// the window ends or the peer closes. The buffer is left empty.
Bytes Peer::read_for(std::chrono::milliseconds window) {
  auto deadline = Clock::now() + window;
  while (fd_ >= 0 && wait_readable(fd_, deadline)) {
    std::uint8_t chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buffer_.insert(buffer_.end(), chunk, chunk + n);
  }
  return std::exchange(buffer_, {});
}

// Loops because send may write only part of the bytes. MSG_NOSIGNAL keeps a vanished client from
// raising SIGPIPE, and any failure quietly stops sending.
void Peer::send(const Bytes& bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Reads and drops bytes until recv reports end or error (true), or until the deadline passes with
// the connection still open (false).
bool Peer::wait_closed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (fd_ >= 0 && wait_readable(fd_, deadline)) {
    std::uint8_t chunk[4096];
    if (::recv(fd_, chunk, sizeof chunk, 0) <= 0) return true;
  }
  return false;
}

// The socket already listens when the thread starts, so a client may connect as soon as the
// constructor returns; early connections wait in the backlog of 8.
FakeBroker::FakeBroker(Script script, int connections, std::chrono::milliseconds accept_timeout) {
  listen_fd_ = listen_on_loopback(port_, 8);
  thread_ = std::thread([this, script = std::move(script), connections, accept_timeout] {
    run(script, connections, accept_timeout);
  });
}

FakeBroker::~FakeBroker() {
  join();
  ::close(listen_fd_);
}

void FakeBroker::join() {
  if (thread_.joinable()) thread_.join();
}

// Returns without error when no client arrives within accept_timeout or accept fails. Each Peer
// closes when its script returns, before the next accept.
void FakeBroker::run(Script script, int connections, std::chrono::milliseconds accept_timeout) {
  for (int i = 0; i < connections; ++i) {
    if (!wait_readable(listen_fd_, Clock::now() + accept_timeout)) return;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    Peer peer(fd);
    script(peer, i);
  }
}

SilentListener::SilentListener() { fd_ = listen_on_loopback(port_, 8); }
SilentListener::~SilentListener() { ::close(fd_); }

}  // namespace radaz_ivozo::mqtt::testing_support
