// Decoding: framing the bytes from the server, and each packet it may send as a value.

#include <array>
#include <bitset>
#include <cstdio>
#include <type_traits>
#include <utility>

#include "lib/utf8.hpp"
#include "lib/varint.hpp"
#include "mqtt/body_reader.hpp"
#include "mqtt/packets.hpp"

namespace radaz_ivozo::mqtt {

namespace {

// Formats one byte as "0x" and two uppercase hex digits for error messages; eight chars hold the
// five characters and the terminator, e.g. 11 gives "0x0B".
std::string hex_byte(std::uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

// How a property's value is laid out on the wire; Unknown is the zero value, so a
// value-initialised PropertyRow reads as an unknown identifier.
enum class PropertyType : std::uint8_t { Unknown, Byte, TwoByte, FourByte, Varint, Utf8, Binary, Utf8Pair };

enum class Property : std::uint8_t {
  PayloadFormatIndicator = 0x01,
  MessageExpiryInterval = 0x02,
  ContentType = 0x03,
  ResponseTopic = 0x08,
  CorrelationData = 0x09,
  SubscriptionIdentifier = 0x0B,
  SessionExpiryInterval = 0x11,
  AssignedClientIdentifier = 0x12,
  ServerKeepAlive = 0x13,
  AuthenticationMethod = 0x15,
  AuthenticationData = 0x16,
  RequestProblemInformation = 0x17,
  WillDelayInterval = 0x18,
  RequestResponseInformation = 0x19,
  ResponseInformation = 0x1A,
  ServerReference = 0x1C,
  ReasonString = 0x1F,
  ReceiveMaximum = 0x21,
  TopicAliasMaximum = 0x22,
  TopicAlias = 0x23,
  MaximumQoS = 0x24,
  RetainAvailable = 0x25,
  UserProperty = 0x26,
  MaximumPacketSize = 0x27,
  WildcardSubscriptionAvailable = 0x28,
  SubscriptionIdentifierAvailable = 0x29,
  SharedSubscriptionAvailable = 0x2A,
};

// A row of the property table: the identifier, the layout of its value and whether duplicates are
// allowed; value-initialised rows have type Unknown and are rejected when read.
struct PropertyRow {
  Property id;
  PropertyType type;
  bool repeats;  // may appear more than once in one packet
};

// Every property the standard defines, whichever packet it belongs in: what a packet
// carries beyond the ones the client acts on is read, checked and skipped.
constexpr PropertyRow kProperties[] = {
    {Property::PayloadFormatIndicator, PropertyType::Byte, false},
    {Property::MessageExpiryInterval, PropertyType::FourByte, false},
    {Property::ContentType, PropertyType::Utf8, false},
    {Property::ResponseTopic, PropertyType::Utf8, false},
    {Property::CorrelationData, PropertyType::Binary, false},
    {Property::SubscriptionIdentifier, PropertyType::Varint, true},
    {Property::SessionExpiryInterval, PropertyType::FourByte, false},
    {Property::AssignedClientIdentifier, PropertyType::Utf8, false},
    {Property::ServerKeepAlive, PropertyType::TwoByte, false},
    {Property::AuthenticationMethod, PropertyType::Utf8, false},
    {Property::AuthenticationData, PropertyType::Binary, false},
    {Property::RequestProblemInformation, PropertyType::Byte, false},
    {Property::WillDelayInterval, PropertyType::FourByte, false},
    {Property::RequestResponseInformation, PropertyType::Byte, false},
    {Property::ResponseInformation, PropertyType::Utf8, false},
    {Property::ServerReference, PropertyType::Utf8, false},
    {Property::ReasonString, PropertyType::Utf8, false},
    {Property::ReceiveMaximum, PropertyType::TwoByte, false},
    {Property::TopicAliasMaximum, PropertyType::TwoByte, false},
    {Property::TopicAlias, PropertyType::TwoByte, false},
    {Property::MaximumQoS, PropertyType::Byte, false},
    {Property::RetainAvailable, PropertyType::Byte, false},
    {Property::UserProperty, PropertyType::Utf8Pair, true},
    {Property::MaximumPacketSize, PropertyType::FourByte, false},
    {Property::WildcardSubscriptionAvailable, PropertyType::Byte, false},
    {Property::SubscriptionIdentifierAvailable, PropertyType::Byte, false},
    {Property::SharedSubscriptionAvailable, PropertyType::Byte, false},
};

// The table by identifier; identifiers the standard leaves unused have type Unknown.
constexpr std::size_t kPropertyIds = 128;
// Built at compile time: each row of kProperties lands at the index equal to its identifier, and
// every other slot stays value-initialised, that is of type Unknown. All listed identifiers are
// below 0x2B, so they fit the 128 slots.
constexpr std::array<PropertyRow, kPropertyIds> kPropertyById = [] {
  std::array<PropertyRow, kPropertyIds> by_id{};
  for (const PropertyRow& row : kProperties) by_id[std::to_underlying(row.id)] = row;
  return by_id;
}();

// Identifiers of 128 and above, which a varint can carry, get an Unknown row instead of indexing
// past the array.
PropertyRow property_row(std::uint32_t id) { return id < kPropertyIds ? kPropertyById[id] : PropertyRow{}; }

// Reads a properties block (its length first) and calls on_number(id, value) for every
// integer property; strings and binary data are checked and skipped.
template <typename OnNumber>
void read_properties(BodyReader& r, OnNumber&& on_number) {
  // The block begins with its own length as a varint; a length larger than what is left of the
  // body makes the packet malformed rather than reading past its end.
  std::uint32_t length = r.varint("property length");
  if (!r.ok()) return;
  if (length > r.remaining()) {
    r.malformed("property length beyond packet");
    return;
  }
  // A sub-reader bounded to the block, so no property can run into the payload; any failure inside
  // it is copied back to r after the loop.
  BodyReader p = r.sub(length);
  // One bit per identifier; Unknown rows are rejected before this set is used, so every identifier
  // tested here is below 128.
  std::bitset<kPropertyIds> seen;
  while (p.ok() && p.remaining() != 0) {
    std::uint32_t id = p.varint("property identifier");
    if (!p.ok()) break;
    const PropertyRow row = property_row(id);
    if (row.type == PropertyType::Unknown) {
      p.malformed("unknown property identifier " + hex_byte(static_cast<std::uint8_t>(id)));
      break;
    }
    // Repeating properties (Subscription Identifier, User Property) skip the duplicate check; any
    // other identifier met twice, such as two Receive Maximum properties in one CONNACK, is a
    // protocol error.
    if (!row.repeats) {
      if (seen.test(id)) {
        p.protocol("property " + hex_byte(static_cast<std::uint8_t>(id)) + " given twice");
        break;
      }
      seen.set(id);
    }
    // Only the integer layouts set number; strings, binary data and pairs are read for their
    // checks and dropped, so on_number sees only integers, and only when their read succeeded.
    std::optional<std::uint32_t> number;
    switch (row.type) {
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
    if (number && p.ok()) on_number(row.id, *number);
  }
  if (!p.ok()) r.fail(p.error().message());
}

// Reads and validates a properties block but acts on none of its values.
void skip_properties(BodyReader& r) {
  read_properties(r, [](Property, std::uint32_t) {});
}

// The code must be one allowed for this packet type; after a failed read it is not checked, since
// the reader already holds the failure.
ReasonCode reason_code(BodyReader& r, PacketType packet) {
  const auto code = ReasonCode{r.u8("reason code")};
  if (r.ok() && !valid_in(code, packet))
    r.malformed("invalid " + std::string(packet_name(packet)) + " reason code " + hex_byte(std::to_underlying(code)));
  return code;
}

// Identifier 0 is malformed; every identifier from 1 to 65535 passes.
std::uint16_t packet_id(BodyReader& r) {
  std::uint16_t id = r.u16("packet identifier");
  if (r.ok() && id == 0) r.malformed("packet identifier 0");
  return id;
}

// A CONNACK is one flags byte where only bit 0 (session present) may be set, a reason code,
// properties and nothing after; session present together with a refusing code is a protocol error.
ConnAck decode_connack(BodyReader& r) {
  ConnAck packet;
  std::uint8_t flags = r.u8("acknowledge flags");
  if (r.ok() && (flags & 0xFE) != 0) r.malformed("reserved CONNACK flags set");
  packet.session_present = (flags & 0x01) != 0;
  packet.reason_code = reason_code(r, PacketType::ConnAck);
  if (r.ok() && packet.session_present && packet.reason_code != ReasonCode::Success)
    r.protocol("session present on a refused connection");
  // Only Receive Maximum, Server Keep Alive and Maximum Packet Size are kept; TwoByte values were
  // read as 16 bits, so their casts lose nothing. A zero Receive Maximum or Maximum Packet Size is
  // flagged on r and still stored, and the flag makes the whole decode fail.
  read_properties(r, [&](Property id, std::uint32_t value) {
    if (id == Property::ReceiveMaximum) {
      if (value == 0) r.protocol("receive maximum 0");
      packet.properties.receive_maximum = static_cast<std::uint16_t>(value);
    } else if (id == Property::ServerKeepAlive) {
      packet.properties.server_keep_alive = static_cast<std::uint16_t>(value);
    } else if (id == Property::MaximumPacketSize) {
      if (value == 0) r.protocol("maximum packet size 0");
      packet.properties.maximum_packet_size = value;
    }
  });
  r.expect_end();
  return packet;
}

// The fixed-header flags are bit 0 retain, bits 1 and 2 the QoS, bit 3 DUP; flags 0x0B, for
// example, give retain, QoS 1 and DUP.
Publish decode_publish(BodyReader& r, std::uint8_t flags, TopicAliases& aliases) {
  Publish packet;
  std::uint8_t qos = (flags >> 1) & 0x03;
  // Returns before reading the body; the failure on r makes result() report it instead of the
  // default packet.
  if (qos == 3) {
    r.malformed("PUBLISH with QoS 3");
    return packet;
  }
  packet.qos = static_cast<QoS>(qos);
  packet.dup = (flags & 0x08) != 0;
  packet.retain = (flags & 0x01) != 0;
  if (packet.dup && qos == 0) r.malformed("DUP flag on a QoS 0 PUBLISH");
  packet.topic = r.field("topic name");
  // Only QoS 1 and 2 carry a packet identifier, placed between the topic and the properties.
  if (qos != 0) packet.packet_id = packet_id(r);
  std::optional<std::uint16_t> alias;
  read_properties(r, [&](Property id, std::uint32_t value) {
    if (id == Property::TopicAlias) alias = static_cast<std::uint16_t>(value);
  });
  // The payload is everything after the properties; it is copied into the packet only when every
  // earlier read succeeded, and aliases are touched only after that.
  auto payload = r.rest();
  if (!r.ok()) return packet;
  packet.payload.assign(payload.begin(), payload.end());
  // With an alias, a nonempty topic binds the alias and an empty one is replaced by the bound
  // topic; without an alias an empty topic is a protocol error.
  if (alias) {
    if (auto resolved = aliases.resolve(*alias, packet.topic); !resolved) r.fail(resolved.error().message());
  } else if (packet.topic.empty()) {
    r.protocol("PUBLISH with an empty topic name and no topic alias");
  }
  return packet;
}

// PUBACK, PUBREC, PUBREL, PUBCOMP: the reason code and the properties may be left out.
template <PacketType Type>
Ack<Type> decode_ack(BodyReader& r) {
  // A body of only the identifier leaves reason_code at its default, and a reason code with no
  // properties block after it is accepted as well.
  Ack<Type> ack;
  ack.packet_id = packet_id(r);
  if (r.ok() && r.remaining() != 0) ack.reason_code = reason_code(r, Type);
  if (r.ok() && r.remaining() != 0) skip_properties(r);
  r.expect_end();
  return ack;
}

// SUBACK and UNSUBACK: identifier, properties, then one reason code for each remaining byte, at
// least one; two trailing bytes give two reason codes.
template <PacketType Type>
FilterAck<Type> decode_filter_ack(BodyReader& r) {
  FilterAck<Type> ack;
  ack.packet_id = packet_id(r);
  skip_properties(r);
  if (r.ok() && r.remaining() == 0) r.malformed(std::string(packet_name(Type)) + " without reason codes");
  while (r.ok() && r.remaining() != 0) ack.reason_codes.push_back(reason_code(r, Type));
  return ack;
}

// DISCONNECT and AUTH: a reason code, left out when Success, and properties.
template <typename Packet>
Packet decode_reason_only(BodyReader& r, PacketType type) {
  // An empty body leaves the reason code at its default; the first read needs no r.ok() guard
  // because nothing has been read yet.
  Packet result;
  if (r.remaining() != 0) result.reason_code = reason_code(r, type);
  if (r.ok() && r.remaining() != 0) skip_properties(r);
  r.expect_end();
  return result;
}

// PINGRESP has no body, so any byte in it fails expect_end.
PingResp decode_pingresp(BodyReader& r) {
  r.expect_end();
  return {};
}

// The packet, or the reader's first failure.
template <typename Packet>
std::expected<Incoming, Error> result(const BodyReader& r, Packet&& packet) {
  // Builds the Incoming variant in place, choosing the decoded packet's own type as the
  // alternative; a failure recorded during decoding wins over the partly filled packet.
  if (!r.ok()) return std::unexpected(r.error());
  return std::expected<Incoming, Error>(std::in_place, std::in_place_type<std::remove_cvref_t<Packet>>,
                                        std::forward<Packet>(packet));
}

}  // namespace

// Returns nullopt while the header is incomplete: no first byte yet, or the remaining-length
// varint cut off. Bytes 0x30 0xC1 0x02 give a header of 3 bytes and a remaining length of 0x41 + 2
// * 128 = 321.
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
  // A longer encoding than needed, such as 0x80 0x00 for zero, is malformed.
  if (!shortest(read)) return std::unexpected(Error("malformed packet: remaining length not in its shortest encoding"));
  FixedHeader header{data[0], 1 + read.length, static_cast<std::size_t>(read.value)};
  // The high nibble is the packet type; a PUBLISH over the limit passes this check, every other
  // type over it fails here.
  if (header.packet_size() > max_packet_size && header.first_byte >> 4 != std::to_underlying(PacketType::Publish))
    return std::unexpected(Error(packet_too_large(header.packet_size(), max_packet_size)));
  return header;
}

std::string packet_too_large(std::size_t packet_size, std::size_t limit) {
  return "packet too large: " + std::to_string(packet_size) + " bytes, limit " + std::to_string(limit) + " bytes";
}

// Measures a PUBLISH's variable header from the start of its body: topic length and topic, the
// identifier for QoS above 0, then the property length varint and the properties. QoS 1, topic
// "a/b" and empty properties: 2 + 3 + 2 = 7, plus a one-byte varint of 0, gives 8.
std::expected<std::optional<std::size_t>, Error> publish_header_size(std::uint8_t first_byte,
                                                                     std::span<const std::uint8_t> start) {
  // QoS 3 leaves nothing to read: decoding the empty header reports it.
  const std::uint8_t qos = (first_byte >> 1) & 0x03;
  if (qos == 3) return 0;
  if (start.size() < 2) return std::nullopt;
  std::size_t size = 2 + (std::size_t{start[0]} << 8 | start[1]) + (qos != 0 ? 2 : 0);
  // At least one byte past the identifier is needed to start the property length; nullopt asks for
  // more data.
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

std::expected<Incoming, Error> decode(std::uint8_t first_byte, std::span<const std::uint8_t> body,
                                      TopicAliases& aliases) {
  const auto type = PacketType{static_cast<std::uint8_t>(first_byte >> 4)};
  const std::uint8_t flags = first_byte & 0x0F;
  const PacketTypeRow& row = row_of(type);
  auto not_from_server = [&] {
    return std::unexpected(Error(std::string("protocol error: ") + row.name + " packet from the server"));
  };
  // Reserved type 0 is tested before the direction check so that it gets its own message.
  if (std::to_underlying(type) == 0) return std::unexpected(Error("malformed packet: reserved packet type 0"));
  if (!row.from_server) return not_from_server();
  // Only PUBLISH carries variable flags; every other type must match its row's flags exactly.
  if (type != PacketType::Publish && flags != row.flags)
    return std::unexpected(Error("malformed packet: invalid fixed header flags " + hex_byte(flags) + " on " + row.name));

  BodyReader r(body, row.name);
  using enum PacketType;
  switch (type) {
    case ConnAck: return result(r, decode_connack(r));
    case Publish: return result(r, decode_publish(r, flags, aliases));
    case PubAck: return result(r, decode_ack<PubAck>(r));
    case PubRec: return result(r, decode_ack<PubRec>(r));
    case PubRel: return result(r, decode_ack<PubRel>(r));
    case PubComp: return result(r, decode_ack<PubComp>(r));
    case SubAck: return result(r, decode_filter_ack<SubAck>(r));
    case UnsubAck: return result(r, decode_filter_ack<UnsubAck>(r));
    case PingResp: return result(r, decode_pingresp(r));
    case Disconnect: return result(r, decode_reason_only<mqtt::Disconnect>(r, Disconnect));
    case Auth: return result(r, decode_reason_only<mqtt::Auth>(r, Auth));
    // Packets only a client sends fall through to the same protocol error as a row not marked
    // from_server.
    case Connect:
    case Subscribe:
    case Unsubscribe:
    case PingReq: break;
  }
  return not_from_server();
}

// Aliases run from 1 to max_alias. Alias 3 with topic "x/y" grows the table to three slots and
// stores it at index 2; a later PUBLISH with alias 3 and an empty topic gets "x/y". Empty slots
// count as unbound.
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

// Any NUL byte fails before the UTF-8 check runs.
bool is_utf8_without_nul(std::string_view text) {
  // MQTT forbids U+0000 on top of what well-formed UTF-8 allows.
  return text.find('\0') == std::string_view::npos && is_valid_utf8(text);
}

}  // namespace radaz_ivozo::mqtt
