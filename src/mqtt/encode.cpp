// Encoding: each packet the client sends, appended whole to the write buffer.

#include <cstring>
#include <utility>

#include "lib/varint.hpp"
#include "mqtt/packets.hpp"

namespace radaz_ivozo::mqtt {

namespace {

// Where a body's bytes go. The same writes run against a Count, which only adds up how many
// bytes they are, and then a Fill, which puts them behind the fixed header.
struct Count {
  std::size_t size = 0;
  void put(std::uint8_t) { ++size; }
  void put(const void*, std::size_t n) { size += n; }
};

struct Fill {
  std::uint8_t* p;
  void put(std::uint8_t byte) { *p++ = byte; }
  void put(const void* data, std::size_t n) {
    if (n != 0) std::memcpy(p, data, n);
    p += n;
  }
};

// The field types of MQTT's packet layouts, over either sink.
template <typename Sink>
struct Writer {
  Sink sink;
  void u8(std::uint8_t value) { sink.put(value); }
  void u16(std::uint16_t value) {
    sink.put(static_cast<std::uint8_t>(value >> 8));
    sink.put(static_cast<std::uint8_t>(value));
  }
  void raw(const void* data, std::size_t size) { sink.put(data, size); }
  // A length-prefixed string or binary field. Callers keep sizes within 65535.
  void field(const void* data, std::size_t size) {
    u16(static_cast<std::uint16_t>(size));
    raw(data, size);
  }
  void field(std::string_view text) { field(text.data(), text.size()); }
  void field(std::span<const std::uint8_t> bytes) { field(bytes.data(), bytes.size()); }
};

template <typename Body>
std::size_t body_size(const Body& body) {
  Writer<Count> count{};
  body(count);
  return count.sink.size;
}

std::size_t packet_size(std::size_t body) { return 1 + varint_size(body) + body; }

// Appends a whole packet: `body(writer)` writes its body, once to size it and once into
// `out`, which grows by the whole packet before the fixed header goes in.
template <typename Body>
void append_packet(Bytes& out, std::uint8_t first_byte, const Body& body) {
  const std::size_t size = body_size(body);
  const std::size_t start = out.size();
  out.resize(start + packet_size(size));
  std::uint8_t* p = out.data() + start;
  *p++ = first_byte;
  Writer<Fill> fill{Fill{write_varint(p, size)}};
  body(fill);
}

auto connect_body(const Connect& packet) {
  return [&packet](auto& w) {
    static constexpr std::uint8_t protocol[] = {0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05};
    std::uint8_t flags = packet.clean_start ? 0x02 : 0x00;
    if (packet.username) flags |= 0x80;
    if (packet.password) flags |= 0x40;
    if (packet.will) {
      flags |= 0x04 | static_cast<std::uint8_t>(std::to_underlying(packet.will->qos) << 3);
      if (packet.will->retain) flags |= 0x20;
    }
    w.raw(protocol, sizeof protocol);
    w.u8(flags);
    w.u16(packet.keep_alive);
    if (packet.maximum_packet_size) {
      // One property: Maximum Packet Size (0x27), a four-byte integer.
      const std::uint32_t limit = *packet.maximum_packet_size;
      w.u8(5);
      w.u8(0x27);
      w.u16(static_cast<std::uint16_t>(limit >> 16));
      w.u16(static_cast<std::uint16_t>(limit));
    } else {
      w.u8(0x00);  // no properties
    }
    w.field(packet.client_id);
    if (packet.will) {
      w.u8(0x00);  // no will properties
      w.field(packet.will->topic);
      w.field(packet.will->payload);
    }
    if (packet.username) w.field(*packet.username);
    if (packet.password) w.field(*packet.password);
  };
}

auto publish_body(std::string_view topic, std::span<const std::uint8_t> payload, QoS qos, std::uint16_t packet_id) {
  return [=](auto& w) {
    w.field(topic);
    if (qos != QoS::AtMostOnce) w.u16(packet_id);
    w.u8(0x00);  // no properties
    w.raw(payload.data(), payload.size());
  };
}

}  // namespace

void encode(const Connect& packet, Bytes& out) { append_packet(out, first_byte(PacketType::Connect), connect_body(packet)); }

void encode(const Subscribe& packet, Bytes& out) {
  append_packet(out, first_byte(PacketType::Subscribe), [&](auto& w) {
    w.u16(packet.packet_id);
    w.u8(0x00);  // no properties
    w.field(packet.filter);
    w.u8(static_cast<std::uint8_t>(std::to_underlying(packet.qos) | (packet.retain_as_published ? 0x08 : 0) |
                                   (packet.retain_handling & 0x03) << 4));
  });
}

void encode(const Disconnect& packet, Bytes& out) {
  append_packet(out, first_byte(PacketType::Disconnect), [&](auto& w) {
    // Reason code Success without properties may be left out entirely.
    if (packet.reason_code == ReasonCode::Success) return;
    w.u8(std::to_underlying(packet.reason_code));
    w.u8(0x00);  // no properties
  });
}

std::size_t publish_size(std::string_view topic, std::span<const std::uint8_t> payload, QoS qos) {
  return packet_size(body_size(publish_body(topic, payload, qos, 0)));
}

void encode_publish(std::string_view topic, std::span<const std::uint8_t> payload, QoS qos, bool retain, bool dup,
                    std::uint16_t packet_id, Bytes& out) {
  std::uint8_t first = first_byte(PacketType::Publish) | static_cast<std::uint8_t>(std::to_underlying(qos) << 1);
  if (retain) first |= 0x01;
  if (dup && qos != QoS::AtMostOnce) first |= 0x08;
  append_packet(out, first, publish_body(topic, payload, qos, packet_id));
}

void encode(const Publish& packet, Bytes& out) {
  encode_publish(packet.topic, packet.payload, packet.qos, packet.retain, packet.dup, packet.packet_id.value_or(0),
                 out);
}

template <PacketType Type>
void encode(const Ack<Type>& packet, Bytes& out) {
  append_packet(out, first_byte(Type), [&](auto& w) {
    w.u16(packet.packet_id);
    // Reason code Success without properties may be left out entirely.
    if (packet.reason_code != ReasonCode::Success) w.u8(std::to_underlying(packet.reason_code));
  });
}

template void encode(const PubAck&, Bytes&);
template void encode(const PubRec&, Bytes&);
template void encode(const PubRel&, Bytes&);
template void encode(const PubComp&, Bytes&);

void encode(const PingReq&, Bytes& out) {
  append_packet(out, first_byte(PacketType::PingReq), [](auto&) {});
}

}  // namespace radaz_ivozo::mqtt
