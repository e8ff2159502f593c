// Decoding: framing the bytes from the server, and each packet it may send as a value.

#include <bitset>
#include <utility>

#include "lib/utf8.hpp"
#include "lib/varint.hpp"
#include "mqtt/packets.hpp"
#include "mqtt/wire.hpp"

namespace radaz_ivozo::mqtt {

using namespace wire;

namespace {

// MQTT's variable byte integers are protobuf's varints cut at four bytes.
VarintRead read_mqtt_varint(std::span<const std::uint8_t> data) { return read_varint(data, 4); }

// The standard allows only the shortest encoding: a last byte of zero after others would
// add nothing to the value.
bool shortest(const VarintRead& read) { return read.length == 1 || (read.value >> (7 * (read.length - 1))) != 0; }

// ---------------------------------------------------------------------------------------
// Reading. The reader keeps the first failure and answers zeros after it, so that decoders
// read like the packet layout and check once at the end.

class Reader {
 public:
  Reader(std::span<const std::uint8_t> data, const char* packet) : data_(data), packet_(packet) {}

  bool ok() const { return !error_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  const Error& error() const { return *error_; }

  void fail(std::string message) {
    if (!error_) error_.emplace(std::move(message));
  }
  void malformed(const std::string& why) { fail("malformed packet: " + why); }
  void protocol(const std::string& why) { fail("protocol error: " + why); }

  bool need(std::size_t n, const char* field) {
    if (!ok()) return false;
    if (remaining() < n) {
      malformed(std::string(packet_) + " ends inside its " + field);
      return false;
    }
    return true;
  }

  std::uint8_t u8(const char* field) {
    if (!need(1, field)) return 0;
    return data_[pos_++];
  }
  std::uint16_t u16(const char* field) {
    if (!need(2, field)) return 0;
    std::uint16_t value = static_cast<std::uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return value;
  }
  std::uint32_t u32(const char* field) {
    if (!need(4, field)) return 0;
    std::uint32_t value = std::uint32_t{data_[pos_]} << 24 | std::uint32_t{data_[pos_ + 1]} << 16 |
                          std::uint32_t{data_[pos_ + 2]} << 8 | data_[pos_ + 3];
    pos_ += 4;
    return value;
  }
  std::uint32_t varint(const char* field) {
    if (!ok()) return 0;
    const VarintRead read = read_mqtt_varint(data_.subspan(pos_));
    switch (read.status) {
      case VarintRead::Status::Incomplete: malformed(std::string(packet_) + " ends inside its " + field); return 0;
      case VarintRead::Status::TooLong: malformed(std::string(field) + " longer than four bytes"); return 0;
      case VarintRead::Status::Ok: break;
    }
    pos_ += read.length;
    if (!shortest(read)) malformed(std::string(field) + " not in its shortest encoding");
    return static_cast<std::uint32_t>(read.value);
  }
  // A length-prefixed field; its bytes as they are.
  std::string_view field(const char* field) {
    std::uint16_t size = u16(field);
    if (!need(size, field)) return {};
    std::string_view text(reinterpret_cast<const char*>(data_.data() + pos_), size);
    pos_ += size;
    return text;
  }
  // A length-prefixed UTF-8 string, checked as the standard requires.
  std::string_view utf8(const char* name) {
    std::string_view text = field(name);
    if (ok() && !is_valid_utf8(text)) malformed(std::string(name) + " is not valid UTF-8");
    return text;
  }
  std::span<const std::uint8_t> rest() {
    auto bytes = data_.subspan(pos_);
    pos_ = data_.size();
    return bytes;
  }
  Reader sub(std::size_t size) {
    Reader inner(data_.subspan(pos_, size), packet_);
    pos_ += size;
    return inner;
  }
  void expect_end() {
    if (ok() && remaining() != 0) malformed(std::string("extra bytes at the end of ") + packet_);
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  const char* packet_;
  std::optional<Error> error_;
};

enum class PropertyType { Byte, TwoByte, FourByte, Varint, Utf8, Binary, Utf8Pair, Unknown };

PropertyType property_type(std::uint32_t id) {
  switch (id) {
    case 0x01: case 0x17: case 0x19: case 0x24: case 0x25: case 0x28: case 0x29: case 0x2A:
      return PropertyType::Byte;
    case 0x13: case 0x21: case 0x22: case 0x23:
      return PropertyType::TwoByte;
    case 0x02: case 0x11: case 0x18: case 0x27:
      return PropertyType::FourByte;
    case 0x0B:
      return PropertyType::Varint;
    case 0x03: case 0x08: case 0x12: case 0x15: case 0x1A: case 0x1C: case 0x1F:
      return PropertyType::Utf8;
    case 0x09: case 0x16:
      return PropertyType::Binary;
    case 0x26:
      return PropertyType::Utf8Pair;
    default:
      return PropertyType::Unknown;
  }
}

constexpr std::uint8_t kReceiveMaximum = 0x21;
constexpr std::uint8_t kServerKeepAlive = 0x13;
constexpr std::uint8_t kMaximumPacketSize = 0x27;
constexpr std::uint8_t kTopicAlias = 0x23;
constexpr std::uint8_t kUserProperty = 0x26;
constexpr std::uint8_t kSubscriptionIdentifier = 0x0B;

// Reads a properties block (its length first) and calls on_number(id, value) for every
// integer property; strings and binary data are checked and skipped.
template <typename OnNumber>
void read_properties(Reader& r, OnNumber&& on_number) {
  std::uint32_t length = r.varint("property length");
  if (!r.ok()) return;
  if (length > r.remaining()) {
    r.malformed("property length beyond packet");
    return;
  }
  Reader p = r.sub(length);
  std::bitset<128> seen;
  while (p.ok() && p.remaining() != 0) {
    std::uint32_t id = p.varint("property identifier");
    if (!p.ok()) break;
    PropertyType type = property_type(id);
    if (type == PropertyType::Unknown) {
      p.malformed("unknown property identifier " + hex_byte(static_cast<std::uint8_t>(id)));
      break;
    }
    if (id != kUserProperty && id != kSubscriptionIdentifier) {
      if (seen.test(id)) {
        p.protocol("property " + hex_byte(static_cast<std::uint8_t>(id)) + " given twice");
        break;
      }
      seen.set(id);
    }
    std::optional<std::uint32_t> number;
    switch (type) {
      case PropertyType::Byte: number = p.u8("property"); break;
      case PropertyType::TwoByte: number = p.u16("property"); break;
      case PropertyType::FourByte: number = p.u32("property"); break;
      case PropertyType::Varint: number = p.varint("property"); break;
      case PropertyType::Utf8: p.utf8("string property"); break;
      case PropertyType::Binary: p.field("binary property"); break;
      case PropertyType::Utf8Pair:
        p.utf8("user property name");
        p.utf8("user property value");
        break;
      case PropertyType::Unknown: break;
    }
    if (number && p.ok()) on_number(id, *number);
  }
  if (!p.ok()) r.fail(p.error().message());
}

void skip_properties(Reader& r) {
  read_properties(r, [](std::uint32_t, std::uint32_t) {});
}

bool valid_connack_code(std::uint8_t code) {
  switch (code) {
    case 0x00: case 0x80: case 0x81: case 0x82: case 0x83: case 0x84: case 0x85: case 0x86: case 0x87:
    case 0x88: case 0x89: case 0x8A: case 0x8C: case 0x90: case 0x95: case 0x97: case 0x99: case 0x9A:
    case 0x9B: case 0x9C: case 0x9D: case 0x9F:
      return true;
    default:
      return false;
  }
}

bool valid_puback_code(std::uint8_t code) {  // PUBACK and PUBREC
  switch (code) {
    case 0x00: case 0x10: case 0x80: case 0x83: case 0x87: case 0x90: case 0x91: case 0x97: case 0x99:
      return true;
    default:
      return false;
  }
}

bool valid_pubrel_code(std::uint8_t code) { return code == 0x00 || code == 0x92; }  // PUBREL and PUBCOMP

bool valid_suback_code(std::uint8_t code) {
  switch (code) {
    case 0x00: case 0x01: case 0x02: case 0x80: case 0x83: case 0x87: case 0x8F: case 0x91: case 0x97:
    case 0x9E: case 0xA1: case 0xA2:
      return true;
    default:
      return false;
  }
}

bool valid_unsuback_code(std::uint8_t code) {
  switch (code) {
    case 0x00: case 0x11: case 0x80: case 0x83: case 0x87: case 0x8F: case 0x91:
      return true;
    default:
      return false;
  }
}

bool valid_disconnect_code(std::uint8_t code) {
  switch (code) {
    case 0x00: case 0x04: case 0x80: case 0x81: case 0x82: case 0x83: case 0x87: case 0x89: case 0x8B:
    case 0x8C: case 0x8D: case 0x8E: case 0x8F: case 0x90: case 0x93: case 0x94: case 0x95: case 0x96:
    case 0x97: case 0x98: case 0x99: case 0x9A: case 0x9B: case 0x9C: case 0x9D: case 0x9E: case 0x9F:
    case 0xA0: case 0xA1: case 0xA2:
      return true;
    default:
      return false;
  }
}

bool valid_auth_code(std::uint8_t code) { return code == 0x00 || code == 0x18 || code == 0x19; }

std::uint8_t reason_code(Reader& r, const char* packet, bool (*valid)(std::uint8_t)) {
  std::uint8_t code = r.u8("reason code");
  if (r.ok() && !valid(code)) r.malformed("invalid " + std::string(packet) + " reason code " + hex_byte(code));
  return code;
}

std::uint16_t packet_id(Reader& r) {
  std::uint16_t id = r.u16("packet identifier");
  if (r.ok() && id == 0) r.malformed("packet identifier 0");
  return id;
}

ConnAckPacket decode_connack(Reader& r) {
  ConnAckPacket packet;
  std::uint8_t flags = r.u8("acknowledge flags");
  if (r.ok() && (flags & 0xFE) != 0) r.malformed("reserved CONNACK flags set");
  packet.ack.session_present = (flags & 0x01) != 0;
  packet.ack.reason_code = reason_code(r, "CONNACK", valid_connack_code);
  if (r.ok() && packet.ack.session_present && packet.ack.reason_code != 0)
    r.protocol("session present on a refused connection");
  read_properties(r, [&](std::uint32_t id, std::uint32_t value) {
    if (id == kReceiveMaximum) {
      if (value == 0) r.protocol("receive maximum 0");
      packet.properties.receive_maximum = static_cast<std::uint16_t>(value);
    } else if (id == kServerKeepAlive) {
      packet.properties.server_keep_alive = static_cast<std::uint16_t>(value);
    } else if (id == kMaximumPacketSize) {
      if (value == 0) r.protocol("maximum packet size 0");
      packet.properties.maximum_packet_size = value;
    }
  });
  r.expect_end();
  return packet;
}

Publish decode_publish(Reader& r, std::uint8_t flags, TopicAliases& aliases) {
  Publish packet;
  std::uint8_t qos = (flags >> 1) & 0x03;
  if (qos == 3) {
    r.malformed("PUBLISH with QoS 3");
    return packet;
  }
  packet.qos = static_cast<QoS>(qos);
  packet.dup = (flags & 0x08) != 0;
  packet.retain = (flags & 0x01) != 0;
  if (packet.dup && qos == 0) r.malformed("DUP flag on a QoS 0 PUBLISH");
  packet.topic = r.field("topic name");
  if (qos != 0) packet.packet_id = packet_id(r);
  std::optional<std::uint16_t> alias;
  read_properties(r, [&](std::uint32_t id, std::uint32_t value) {
    if (id == kTopicAlias) alias = static_cast<std::uint16_t>(value);
  });
  auto payload = r.rest();
  if (!r.ok()) return packet;
  packet.payload.assign(payload.begin(), payload.end());
  if (alias) {
    if (auto resolved = aliases.resolve(*alias, packet.topic); !resolved) r.fail(resolved.error().message());
  } else if (packet.topic.empty()) {
    r.protocol("PUBLISH with an empty topic name and no topic alias");
  }
  return packet;
}

template <typename Ack>
Ack decode_ack(Reader& r, const char* packet, bool (*valid)(std::uint8_t)) {
  Ack ack;
  ack.packet_id = packet_id(r);
  if (r.ok() && r.remaining() != 0) ack.reason_code = reason_code(r, packet, valid);
  if (r.ok() && r.remaining() != 0) skip_properties(r);
  r.expect_end();
  return ack;
}

template <typename Ack>
Ack decode_sub_ack(Reader& r, const char* packet, bool (*valid)(std::uint8_t)) {
  Ack ack;
  ack.packet_id = packet_id(r);
  skip_properties(r);
  if (r.ok() && r.remaining() == 0) r.malformed(std::string(packet) + " without reason codes");
  while (r.ok() && r.remaining() != 0) ack.reason_codes.push_back(reason_code(r, packet, valid));
  return ack;
}

template <typename Packet>
Packet decode_reason_only(Reader& r, const char* packet, bool (*valid)(std::uint8_t)) {
  Packet result;
  if (r.remaining() != 0) result.reason_code = reason_code(r, packet, valid);
  if (r.ok() && r.remaining() != 0) skip_properties(r);
  r.expect_end();
  return result;
}

}  // namespace

std::expected<std::optional<FixedHeader>, Error> read_fixed_header(std::span<const std::uint8_t> data,
                                                                   std::size_t max_packet_size) {
  if (data.empty()) return std::nullopt;
  const VarintRead read = read_mqtt_varint(data.subspan(1));
  switch (read.status) {
    case VarintRead::Status::Incomplete: return std::nullopt;
    case VarintRead::Status::TooLong:
      return std::unexpected(Error("malformed packet: remaining length longer than four bytes"));
    case VarintRead::Status::Ok: break;
  }
  if (!shortest(read)) return std::unexpected(Error("malformed packet: remaining length not in its shortest encoding"));
  FixedHeader header{data[0], 1 + read.length, static_cast<std::size_t>(read.value)};
  if (header.packet_size() > max_packet_size && header.first_byte >> 4 != kPublish)
    return std::unexpected(Error(packet_too_large(header.packet_size(), max_packet_size)));
  return header;
}

std::string packet_too_large(std::size_t packet_size, std::size_t limit) {
  return "packet too large: " + std::to_string(packet_size) + " bytes, limit " + std::to_string(limit) + " bytes";
}

std::expected<std::optional<std::size_t>, Error> publish_header_size(std::uint8_t first_byte,
                                                                     std::span<const std::uint8_t> start) {
  // QoS 3 leaves nothing to read: decoding the empty header reports it.
  const std::uint8_t qos = (first_byte >> 1) & 0x03;
  if (qos == 3) return 0;
  if (start.size() < 2) return std::nullopt;
  std::size_t size = 2 + (std::size_t{start[0]} << 8 | start[1]) + (qos != 0 ? 2 : 0);
  if (start.size() <= size) return std::nullopt;
  const VarintRead read = read_mqtt_varint(start.subspan(size));
  switch (read.status) {
    case VarintRead::Status::Incomplete: return std::nullopt;
    case VarintRead::Status::TooLong:
      return std::unexpected(Error("malformed packet: property length longer than four bytes"));
    case VarintRead::Status::Ok: break;
  }
  return size + read.length + static_cast<std::size_t>(read.value);
}

std::expected<ServerPacket, Error> decode(std::uint8_t first_byte, std::span<const std::uint8_t> body,
                                          TopicAliases& aliases) {
  std::uint8_t type = first_byte >> 4;
  std::uint8_t flags = first_byte & 0x0F;
  Reader r(body, packet_type_name(type));
  switch (type) {
    case kConnect:
    case kSubscribe:
    case kUnsubscribe:
    case kPingReq:
      return std::unexpected(Error(std::string("protocol error: ") + packet_type_name(type) + " packet from the server"));
    case 0:
      return std::unexpected(Error("malformed packet: reserved packet type 0"));
    default:
      break;
  }
  std::uint8_t required_flags = type == kPubRel ? 0x02 : 0x00;
  if (type != kPublish && flags != required_flags)
    return std::unexpected(Error("malformed packet: invalid fixed header flags " + hex_byte(flags) + " on " +
                                 packet_type_name(type)));

  ServerPacket packet;
  switch (type) {
    case kConnAck: packet = decode_connack(r); break;
    case kPublish: packet = decode_publish(r, flags, aliases); break;
    case kPubAck: packet = decode_ack<PubAck>(r, "PUBACK", valid_puback_code); break;
    case kPubRec: packet = decode_ack<PubRec>(r, "PUBREC", valid_puback_code); break;
    case kPubRel: packet = decode_ack<PubRel>(r, "PUBREL", valid_pubrel_code); break;
    case kPubComp: packet = decode_ack<PubComp>(r, "PUBCOMP", valid_pubrel_code); break;
    case kSubAck: packet = decode_sub_ack<SubAck>(r, "SUBACK", valid_suback_code); break;
    case kUnsubAck: packet = decode_sub_ack<UnsubAck>(r, "UNSUBACK", valid_unsuback_code); break;
    case kPingResp:
      r.expect_end();
      packet = PingResp{};
      break;
    case kDisconnect: packet = decode_reason_only<Disconnect>(r, "DISCONNECT", valid_disconnect_code); break;
    case kAuth: packet = decode_reason_only<Auth>(r, "AUTH", valid_auth_code); break;
  }
  if (!r.ok()) return std::unexpected(r.error());
  return packet;
}

std::expected<void, Error> TopicAliases::resolve(std::uint16_t alias, std::string& topic) {
  if (alias == 0 || alias > max_alias)
    return std::unexpected(Error("protocol error: topic alias " + std::to_string(alias) + " out of range 1 to " +
                                 std::to_string(max_alias)));
  if (!topic.empty()) {
    if (topics_.size() < alias) topics_.resize(alias);
    topics_[alias - 1] = topic;
    return {};
  }
  if (topics_.size() < alias || topics_[alias - 1].empty())
    return std::unexpected(Error("protocol error: unknown topic alias " + std::to_string(alias)));
  topic = topics_[alias - 1];
  return {};
}

bool is_valid_utf8(std::string_view text) {
  // MQTT forbids U+0000 on top of what well-formed UTF-8 allows.
  return text.find('\0') == std::string_view::npos && radaz_ivozo::is_valid_utf8(text);
}

}  // namespace radaz_ivozo::mqtt
