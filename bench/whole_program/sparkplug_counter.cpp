/*
 * Connects to an MQTT broker over TCP, subscribes to every Sparkplug topic, and counts what
 * arrives. The constructor sends the handshake and then starts a reader thread. That thread frames
 * the incoming bytes into packets and passes each PUBLISH to on_publish, which feeds the observer
 * and records the entities named in birth topics. counts() and entities_born() take the same mutex
 * as the reader, so other threads can call them while reading runs.
 */
#include "sparkplug_counter.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

SparkplugCounter::SparkplugCounter(const std::string& host, int port) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("counter could not connect");
  // Asks the kernel for a 4 MiB receive buffer (4 << 20) so bursts are not dropped while packets
  // are parsed.
  int size = 4 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // CONNECT: MQTT 3.1.1, clean session, keep alive 0 (no pings needed), client id "counter".
  const std::uint8_t connect_packet[] = {0x10, 19, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 0, 0, 7, 'c', 'o', 'u', 'n', 't', 'e', 'r'};
  // SUBSCRIBE id 1: spBv1.0/# at QoS 0.
  const std::uint8_t subscribe_packet[] = {0x82, 14, 0, 1, 0, 9, 's', 'p', 'B', 'v', '1', '.', '0', '/', '#', 0};
  send(fd_, connect_packet, sizeof connect_packet, 0);
  send(fd_, subscribe_packet, sizeof subscribe_packet, 0);
  reader_ = std::thread([this] { read_loop(); });
}

SparkplugCounter::~SparkplugCounter() {
  // Shutdown makes the blocked recv return, so read_loop exits and join can finish. The socket is
  // closed only after the thread is gone.
  shutdown(fd_, SHUT_RDWR);
  reader_.join();
  close(fd_);
}

void SparkplugCounter::read_loop() {
  std::vector<std::uint8_t> buffer(1 << 20);
  std::size_t filled = 0;
  while (true) {
    // The buffer doubles only when it is full, so a packet larger than 1 MiB still fits once all
    // of it arrives.
    if (filled == buffer.size()) buffer.resize(buffer.size() * 2);
    ssize_t n = recv(fd_, buffer.data() + filled, buffer.size() - filled, 0);
    if (n <= 0) return;
    filled += static_cast<std::size_t>(n);
    std::size_t pos = 0;
    while (true) {
      // fixed header: type byte, remaining length (1 to 4 bytes)
      if (filled - pos < 2) break;
      std::size_t length = 0;
      std::size_t i = pos + 1;
      int shift = 0;
      bool complete = false;
      // The remaining length uses up to four 7-bit groups, lowest first, e.g. bytes 0xC1 0x02 give
      // 65 + (2 << 7) = 321.
      while (i < filled && shift <= 21) {
        length |= std::size_t(buffer[i] & 0x7f) << shift;
        shift += 7;
        if (!(buffer[i++] & 0x80)) {
          complete = true;
          break;
        }
      }
      // An unfinished length or body waits for the next recv, and the memmove below keeps its
      // bytes.
      if (!complete || filled - i < length) break;
      const std::uint8_t type = buffer[pos] >> 4;
      if (type == 9) subscribed_ = true;  // SUBACK
      if (type == 3 && length >= 2) {
        const std::size_t topic_length = (std::size_t(buffer[i]) << 8) | buffer[i + 1];
        // Bits 1 and 2 of the first byte hold the QoS, and a QoS above 0 puts a 2-byte packet id
        // after the topic.
        std::size_t header = 2 + topic_length + (((buffer[pos] >> 1) & 3) ? 2 : 0);
        if (header <= length) {
          on_publish(std::string_view(reinterpret_cast<const char*>(&buffer[i + 2]), topic_length), &buffer[i + header], length - header);
        }
      }
      pos = i + length;
    }
    // Moves the unparsed tail to the front so the next recv appends after it.
    std::memmove(buffer.data(), buffer.data() + pos, filled - pos);
    filled -= pos;
  }
}

void SparkplugCounter::on_publish(std::string_view topic, const std::uint8_t* payload, std::size_t size) {
  std::lock_guard lock(mutex_);
  observer_.observe({topic, {payload, size}});
  // Births are few: the entities they name are kept apart from the count.
  if (topic.find("BIRTH/") != std::string_view::npos) {
    if (auto view = radaz_ivozo::fake_spb::topic::TopicView::split(topic)) {
      std::string entity(view->edge_node_id);
      if (view->device_id) entity += "/" + std::string(*view->device_id);
      // Because this is a set, repeated births of the same node or device count only once.
      born_.insert(std::move(entity));
    }
  }
}

Counts SparkplugCounter::counts() const {
  using radaz_ivozo::fake_spb::message_type::MessageType;
  std::lock_guard lock(mutex_);
  const auto& f = observer_.figures();
  // Indexes by_type by the numeric value of MessageType.
  auto of = [&](MessageType type) { return f.by_type[static_cast<std::size_t>(type)]; };
  Counts c;
  c.payloads = f.messages;
  c.bytes = f.bytes;
  c.data = of(MessageType::NDATA).messages + of(MessageType::DDATA).messages;
  c.data_metrics = of(MessageType::NDATA).metrics + of(MessageType::DDATA).metrics;
  c.births = of(MessageType::NBIRTH).messages + of(MessageType::DBIRTH).messages;
  c.deaths = of(MessageType::NDEATH).messages;
  return c;
}

std::size_t SparkplugCounter::entities_born() const {
  std::lock_guard lock(mutex_);
  return born_.size();
}
