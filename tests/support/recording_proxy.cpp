/*
 * Forwards bytes between a client and a broker on loopback and records what the client sends,
 * split into MQTT packets. The constructor listens on a kernel-chosen port and starts an acceptor
 * thread. Each accepted client gets its own broker connection (a Link) and a pump thread that
 * forwards both ways and records the client's side into that connection's slot of packets_. links_
 * and packets_ share one index per connection and are guarded by mutex_. The parse_ functions
 * decode recorded packets for a test's checks.
 */
#include "support/recording_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace radaz_ivozo::test_support {

// Held on the heap, so the pump thread's reference stays valid as links_ grows.
struct RecordingProxy::Link {
  int client = -1;
  int broker = -1;
  std::atomic<bool> cut{false};
  std::thread thread;
  Bytes pending;  // client bytes not yet a whole packet
};

namespace {

// Reads packets off the front of a stream; a packet not yet whole stays.
void take_packets(Bytes& pending, std::vector<ClientPacket>& out) {
  // Each pass takes one whole packet: the type-and-flags byte, a remaining length in up to four
  // 7-bit bytes, then the body. 0x30 0x05 plus five bytes gives length 5 and header 2, so 7 bytes
  // are taken; anything shorter stays for the next read.
  for (;;) {
    if (pending.size() < 2) return;
    std::size_t length = 0;
    std::size_t i = 1;
    int shift = 0;
    for (;; ++i) {
      if (i >= pending.size() || i > 4) return;
      length |= std::size_t(pending[i] & 0x7F) << shift;
      shift += 7;
      if ((pending[i] & 0x80) == 0) break;
    }
    const std::size_t header = i + 1;
    if (pending.size() < header + length) return;
    out.push_back(ClientPacket{pending[0] >> 4, std::uint8_t(pending[0] & 0x0F),
                               Bytes(pending.begin() + std::ptrdiff_t(header),
                                     pending.begin() + std::ptrdiff_t(header + length))});
    pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(header + length));
  }
}

// Reads big-endian MQTT fields. Running past the end clears ok and yields zeros, so each parser
// checks ok once at the end.
struct Cursor {
  const Bytes& b;
  std::size_t at = 0;
  bool ok = true;
  std::uint8_t u8() {
    if (at + 1 > b.size()) return ok = false, 0;
    return b[at++];
  }
  std::uint16_t u16() {
    std::uint16_t hi = u8();
    return std::uint16_t(hi << 8 | u8());
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = v << 8 | u8();
    return v;
  }
  std::uint32_t varint() {
    std::uint32_t v = 0;
    for (int shift = 0; shift < 28; shift += 7) {
      std::uint8_t byte = u8();
      v |= std::uint32_t(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) break;
    }
    return v;
  }
  Bytes field() {
    std::size_t n = u16();
    if (at + n > b.size()) return ok = false, Bytes{};
    Bytes out(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + n));
    at += n;
    return out;
  }
  std::string text() {
    Bytes f = field();
    return std::string(f.begin(), f.end());
  }
};

}  // namespace

std::optional<ConnectPacket> parse_connect(const ClientPacket& packet) {
  if (packet.type != 1) return std::nullopt;
  Cursor c{packet.body};
  ConnectPacket connect;
  c.text();  // protocol name
  c.u8();    // level
  const std::uint8_t flags = c.u8();
  c.u16();  // keep alive
  const std::size_t properties_end = c.varint() + c.at;
  while (c.ok && c.at < properties_end) {
    const std::uint8_t id = c.u8();
    if (id == 0x11) {
      connect.session_expiry = c.u32();
    } else {
      return std::nullopt;  // nothing else is sent by the client under test
    }
  }
  c.text();  // client id
  // CONNECT flag bits: bit 1 is clean start, bit 2 is will, bits 3 and 4 are the will QoS, and bit
  // 5 is will retain. Flags 0x2E give a clean start and a retained will at QoS 1.
  connect.clean_start = flags & 0x02;
  connect.will = flags & 0x04;
  connect.will_qos = (flags >> 3) & 0x03;
  connect.will_retain = flags & 0x20;
  if (connect.will) {
    c.at += c.varint();  // will properties
    connect.will_topic = c.text();
    connect.will_payload = c.field();
  }
  if (!c.ok) return std::nullopt;
  return connect;
}

std::optional<SubscribePacket> parse_subscribe(const ClientPacket& packet) {
  if (packet.type != 8) return std::nullopt;
  Cursor c{packet.body};
  // Skips the packet identifier and the properties, leaving filter and options-byte pairs up to
  // the body's end.
  c.u16();
  c.at += c.varint();
  SubscribePacket subscribe;
  while (c.ok && c.at < packet.body.size()) {
    std::string filter = c.text();
    subscribe.filters.emplace_back(filter, c.u8());
  }
  if (!c.ok) return std::nullopt;
  return subscribe;
}

std::optional<PublishPacket> parse_publish(const ClientPacket& packet) {
  if (packet.type != 3) return std::nullopt;
  Cursor c{packet.body};
  PublishPacket publish;
  // QoS is flag bits 1 and 2, and retain is bit 0: flags 0x0B give QoS 1, retained.
  publish.qos = (packet.flags >> 1) & 0x03;
  publish.retain = packet.flags & 0x01;
  publish.topic = c.text();
  if (publish.qos > 0) c.u16();
  c.at += c.varint();
  if (!c.ok || c.at > packet.body.size()) return std::nullopt;
  publish.payload.assign(packet.body.begin() + std::ptrdiff_t(c.at), packet.body.end());
  return publish;
}

std::optional<std::uint8_t> parse_disconnect(const ClientPacket& packet) {
  if (packet.type != 14) return std::nullopt;
  // An empty body is a DISCONNECT with its reason code left out, which MQTT 5 reads as 0, a normal
  // disconnection.
  return packet.body.empty() ? 0 : packet.body[0];
}

// Binds port 0 on loopback so the kernel picks a free port, which getsockname then reports for
// port().
RecordingProxy::RecordingProxy(std::uint16_t broker_port) : broker_port_(broker_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("proxy: cannot listen");
  socklen_t size = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// stopping_ and the shut-down sockets end each loop within its 50 ms poll. The acceptor is joined
// before links_ is walked, so no link is added meanwhile. Link sockets are closed only here, once
// the pumps are joined.
RecordingProxy::~RecordingProxy() {
  stopping_ = true;
  cut();
  acceptor_.join();
  ::close(listen_fd_);
  std::lock_guard lock(mutex_);
  for (auto& link : links_) {
    if (link->thread.joinable()) link->thread.join();
    ::close(link->client);
    ::close(link->broker);
  }
}

void RecordingProxy::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int client = ::accept(listen_fd_, nullptr, nullptr);
    if (client < 0) continue;
    int broker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(broker_port_);
    if (::connect(broker, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(client);
      ::close(broker);
      continue;
    }
    int yes = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    ::setsockopt(broker, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    std::lock_guard lock(mutex_);
    auto link = std::make_unique<Link>();
    link->client = client;
    link->broker = broker;
    // packets_[index] is made in the same locked step as the link, so both vectors stay aligned.
    // The pump's first recording waits for this lock.
    const std::size_t index = links_.size();
    packets_.emplace_back();
    Link& ref = *link;
    links_.push_back(std::move(link));
    ref.thread = std::thread([this, &ref, index] { pump(ref, index); });
  }
}

void RecordingProxy::pump(Link& link, std::size_t index) {
  std::uint8_t buffer[65536];
  while (!link.cut && !stopping_) {
    pollfd p[2] = {{link.client, POLLIN, 0}, {link.broker, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    for (int side = 0; side < 2; ++side) {
      if ((p[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(p[side].fd, buffer, sizeof buffer);
      // End of stream or an error on either side shuts down both sockets, so the other end also
      // sees the connection go.
      if (n <= 0) {
        link.cut = true;
        ::shutdown(link.client, SHUT_RDWR);
        ::shutdown(link.broker, SHUT_RDWR);
        return;
      }
      const int to = side == 0 ? link.broker : link.client;
      for (ssize_t written = 0; written < n;) {
        const ssize_t w = ::write(to, buffer + written, std::size_t(n - written));
        if (w <= 0) break;
        written += w;
      }
      // Only bytes from the client are recorded, once forwarded. pending and packets_ change under
      // mutex_ because packets() copies them from the test's thread.
      if (side == 0) {
        std::lock_guard lock(mutex_);
        link.pending.insert(link.pending.end(), buffer, buffer + n);
        take_packets(link.pending, packets_[index]);
      }
    }
  }
}

// shutdown rather than close wakes the pumps' poll and makes the broker see a lost client, while
// the descriptors stay valid for the destructor. The exchange skips links already cut.
void RecordingProxy::cut() {
  std::lock_guard lock(mutex_);
  for (auto& link : links_) {
    if (link->cut.exchange(true)) continue;
    ::shutdown(link->client, SHUT_RDWR);
    ::shutdown(link->broker, SHUT_RDWR);
  }
}

// Links are never removed, so cut or closed connections still count.
std::size_t RecordingProxy::connections() const {
  std::lock_guard lock(mutex_);
  return links_.size();
}

std::vector<std::vector<ClientPacket>> RecordingProxy::packets() const {
  std::lock_guard lock(mutex_);
  return packets_;
}

}  // namespace radaz_ivozo::test_support
