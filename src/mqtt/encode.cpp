// Encoding: each packet the client sends, appended whole to the write buffer.

#include <cstring>

#include "lib/varint.hpp"
#include "mqtt/packets.hpp"
#include "mqtt/wire.hpp"

namespace radaz_ivozo::mqtt {

using namespace wire;

namespace {

std::uint8_t* put_u16(std::uint8_t* p, std::uint16_t value) {
  p[0] = static_cast<std::uint8_t>(value >> 8);
  p[1] = static_cast<std::uint8_t>(value);
  return p + 2;
}

std::uint8_t* put_raw(std::uint8_t* p, const void* data, std::size_t size) {
  if (size != 0) std::memcpy(p, data, size);
  return p + size;
}

// A length-prefixed string or binary field. Callers keep sizes within 65535.
std::uint8_t* put_field(std::uint8_t* p, const void* data, std::size_t size) {
  p = put_u16(p, static_cast<std::uint16_t>(size));
  return put_raw(p, data, size);
}

// Grows `out` by the whole packet and returns where its body starts, the fixed header
// already written.
std::uint8_t* begin_packet(Bytes& out, std::uint8_t first_byte, std::size_t body_size) {
  std::size_t start = out.size();
  out.resize(start + 1 + varint_size(body_size) + body_size);
  std::uint8_t* p = out.data() + start;
  *p++ = first_byte;
  return write_varint(p, body_size);
}

void encode_ack(std::uint8_t first_byte, std::uint16_t packet_id, std::uint8_t reason_code, Bytes& out) {
  // Reason code Success without properties may be left out entirely.
  std::uint8_t* p = begin_packet(out, first_byte, reason_code == 0 ? 2 : 3);
  p = put_u16(p, packet_id);
  if (reason_code != 0) *p = reason_code;
}

}  // namespace

void encode(const Connect& packet, Bytes& out) {
  std::size_t body = 6 + 1 + 1 + 2 + 1  // protocol name, level, flags, keep alive, no properties
                     + 2 + packet.client_id.size();
  if (packet.will) body += 1 + 2 + packet.will->topic.size() + 2 + packet.will->payload.size();
  if (packet.username) body += 2 + packet.username->size();
  if (packet.password) body += 2 + packet.password->size();
  std::uint8_t flags = packet.clean_start ? 0x02 : 0x00;
  if (packet.username) flags |= 0x80;
  if (packet.password) flags |= 0x40;
  if (packet.will) {
    flags |= 0x04 | static_cast<std::uint8_t>(static_cast<std::uint8_t>(packet.will->qos) << 3);
    if (packet.will->retain) flags |= 0x20;
  }
  std::uint8_t* p = begin_packet(out, kConnect << 4, body);
  static constexpr std::uint8_t protocol[] = {0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05};
  p = put_raw(p, protocol, sizeof protocol);
  *p++ = flags;
  p = put_u16(p, packet.keep_alive);
  *p++ = 0x00;
  p = put_field(p, packet.client_id.data(), packet.client_id.size());
  if (packet.will) {
    *p++ = 0x00;
    p = put_field(p, packet.will->topic.data(), packet.will->topic.size());
    p = put_field(p, packet.will->payload.data(), packet.will->payload.size());
  }
  if (packet.username) p = put_field(p, packet.username->data(), packet.username->size());
  if (packet.password) put_field(p, packet.password->data(), packet.password->size());
}

void encode(const Subscribe& packet, Bytes& out) {
  std::size_t body = 2 + 1 + 2 + packet.filter.size() + 1;
  std::uint8_t* p = begin_packet(out, kSubscribe << 4 | 0x02, body);
  p = put_u16(p, packet.packet_id);
  *p++ = 0x00;
  p = put_field(p, packet.filter.data(), packet.filter.size());
  *p = static_cast<std::uint8_t>(static_cast<std::uint8_t>(packet.qos) | (packet.retain_handling & 0x03) << 4);
}

void encode(const Disconnect& packet, Bytes& out) {
  if (packet.reason_code == 0) {
    begin_packet(out, kDisconnect << 4, 0);
    return;
  }
  std::uint8_t* p = begin_packet(out, kDisconnect << 4, 2);
  p[0] = packet.reason_code;
  p[1] = 0x00;  // no properties
}

std::size_t publish_size(std::size_t topic_size, std::size_t payload_size, QoS qos) {
  std::size_t body = 2 + topic_size + (qos == QoS::AtMostOnce ? 0 : 2) + 1 + payload_size;
  return 1 + varint_size(body) + body;
}

void encode_publish(std::string_view topic, std::span<const std::uint8_t> payload, QoS qos, bool retain, bool dup,
                    std::uint16_t packet_id, Bytes& out) {
  std::size_t body = 2 + topic.size() + (qos == QoS::AtMostOnce ? 0 : 2) + 1 + payload.size();
  std::uint8_t first = kPublish << 4 | static_cast<std::uint8_t>(static_cast<std::uint8_t>(qos) << 1);
  if (retain) first |= 0x01;
  if (dup && qos != QoS::AtMostOnce) first |= 0x08;
  std::uint8_t* p = begin_packet(out, first, body);
  p = put_field(p, topic.data(), topic.size());
  if (qos != QoS::AtMostOnce) p = put_u16(p, packet_id);
  *p++ = 0x00;
  put_raw(p, payload.data(), payload.size());
}

void encode(const Publish& packet, Bytes& out) {
  encode_publish(packet.topic, packet.payload, packet.qos, packet.retain, packet.dup, packet.packet_id.value_or(0),
                 out);
}

void encode(const PubAck& packet, Bytes& out) { encode_ack(kPubAck << 4, packet.packet_id, packet.reason_code, out); }
void encode(const PubRec& packet, Bytes& out) { encode_ack(kPubRec << 4, packet.packet_id, packet.reason_code, out); }
void encode(const PubRel& packet, Bytes& out) {
  encode_ack(kPubRel << 4 | 0x02, packet.packet_id, packet.reason_code, out);
}
void encode(const PubComp& packet, Bytes& out) {
  encode_ack(kPubComp << 4, packet.packet_id, packet.reason_code, out);
}
void encode(const PingReq&, Bytes& out) { begin_packet(out, kPingReq << 4, 0); }

}  // namespace radaz_ivozo::mqtt
