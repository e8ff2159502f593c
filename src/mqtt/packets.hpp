#pragma once

// MQTT 5.0 packets as values, and their wire codec. Pure code: no I/O, no Asio. A
// connection's reader (reader.cpp) frames bytes from the socket with read_fixed_header and
// turns each complete packet into a value with decode (decode.cpp); its writer (writer.cpp)
// appends outgoing packets to the write buffer with the encode functions (encode.cpp). The
// printed forms are in print.cpp; the reason codes and packet types are tables of their own
// (reason_codes.hpp, packet_types.hpp).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/error.hpp"
#include "mqtt/limits.hpp"
#include "mqtt/packet_types.hpp"
#include "mqtt/reason_codes.hpp"

namespace radaz_ivozo::mqtt {

using Bytes = std::vector<std::uint8_t>;

enum class QoS : std::uint8_t { AtMostOnce = 0, AtLeastOnce = 1, ExactlyOnce = 2 };

struct LastWill {
  std::string topic;
  Bytes payload;
  QoS qos = QoS::AtMostOnce;
  bool retain = false;
  friend bool operator==(const LastWill&, const LastWill&) = default;
};

// ---------------------------------------------------------------------------------------
// Packets from the server.

// The CONNACK properties the client acts on; the others are read and skipped.
struct ConnAckProperties {
  std::optional<std::uint16_t> receive_maximum = {};
  std::optional<std::uint16_t> server_keep_alive = {};
  std::optional<std::uint32_t> maximum_packet_size = {};
  friend bool operator==(const ConnAckProperties&, const ConnAckProperties&) = default;
};

struct ConnAck {
  bool session_present = false;
  ReasonCode reason_code = ReasonCode::Success;
  ConnAckProperties properties = {};
  friend bool operator==(const ConnAck&, const ConnAck&) = default;
};

// Both ways: the client sends them too.
struct Publish {
  std::string topic;  // raw bytes as received: the caller checks UTF-8
  Bytes payload;
  QoS qos = QoS::AtMostOnce;
  bool retain = false;
  bool dup = false;
  std::optional<std::uint16_t> packet_id;
  friend bool operator==(const Publish&, const Publish&) = default;
};

// PUBACK, PUBREC, PUBREL and PUBCOMP, both ways: a packet identifier and a reason code.
template <PacketType Type>
struct Ack {
  static constexpr PacketType type = Type;
  std::uint16_t packet_id = 0;
  ReasonCode reason_code = ReasonCode::Success;
  friend bool operator==(const Ack&, const Ack&) = default;
};
using PubAck = Ack<PacketType::PubAck>;
using PubRec = Ack<PacketType::PubRec>;
using PubRel = Ack<PacketType::PubRel>;
using PubComp = Ack<PacketType::PubComp>;

// SUBACK and UNSUBACK: a packet identifier and a reason code per topic filter.
template <PacketType Type>
struct FilterAck {
  static constexpr PacketType type = Type;
  std::uint16_t packet_id = 0;
  std::vector<ReasonCode> reason_codes;  // never empty; each valid for the packet
  friend bool operator==(const FilterAck&, const FilterAck&) = default;
};
using SubAck = FilterAck<PacketType::SubAck>;
using UnsubAck = FilterAck<PacketType::UnsubAck>;

struct PingResp {
  friend bool operator==(const PingResp&, const PingResp&) = default;
};

// Both ways. The client's has no properties; of the server's, only the reason code is kept.
struct Disconnect {
  ReasonCode reason_code = ReasonCode::Success;
  friend bool operator==(const Disconnect&, const Disconnect&) = default;
};

struct Auth {
  ReasonCode reason_code = ReasonCode::Success;
  friend bool operator==(const Auth&, const Auth&) = default;
};

// A PUBLISH larger than the client takes: its header as decoded (topic, QoS, flags, packet
// identifier), its payload read and dropped unseen. The connection goes on: a retained one
// would come again after every reconnection.
struct SkippedPublish {
  Publish publish;  // payload empty
  std::size_t packet_size = 0;
  std::size_t limit = 0;
  friend bool operator==(const SkippedPublish&, const SkippedPublish&) = default;
};

// What comes from the server: a packet as decode gives it, or a PUBLISH skipped for its size
// (which only the client's reader makes). The client's poll yields them, except DISCONNECT
// and AUTH, which end the connection instead.
using Incoming = std::variant<ConnAck, Publish, SubAck, UnsubAck, PubAck, PubRec, PubRel, PubComp, PingResp,
                              Disconnect, Auth, SkippedPublish>;

// ---------------------------------------------------------------------------------------
// Packets that only the client sends.

struct Connect {
  std::string client_id;
  std::uint16_t keep_alive = 0;  // seconds; 0 turns keep alive off
  bool clean_start = true;
  std::optional<LastWill> will;
  std::optional<std::string> username;
  // Printed as "<hidden>", never as its bytes.
  std::optional<std::string> password;
  // Announced as the Maximum Packet Size property; none: no property at all, so that a client
  // that does not set it sends the same bytes as before there was one.
  std::optional<std::uint32_t> maximum_packet_size = std::nullopt;
  friend bool operator==(const Connect&, const Connect&) = default;
};

// One topic filter; No Local is 0. Retain Handling 2 asks the server not to send retained
// messages at subscription time (commands left retained by an earlier sender, say). Retain As
// Published keeps the retain flag as its publisher set it, for an observer that checks it.
struct Subscribe {
  std::uint16_t packet_id = 0;
  std::string filter;
  QoS qos = QoS::AtMostOnce;
  std::uint8_t retain_handling = 0;  // 0, 1 or 2
  bool retain_as_published = false;
  friend bool operator==(const Subscribe&, const Subscribe&) = default;
};

struct PingReq {
  friend bool operator==(const PingReq&, const PingReq&) = default;
};

// ---------------------------------------------------------------------------------------
// Encoding. Each function appends one whole packet to `out`. Its body is written by one
// piece of code run twice: once to count the bytes, then into the buffer behind the fixed
// header, so that the size and the bytes cannot disagree and nothing moves.

void encode(const Connect& packet, Bytes& out);
void encode(const Subscribe& packet, Bytes& out);
void encode(const Publish& packet, Bytes& out);
// The reason code is left out when it is Success, and there are no properties.
template <PacketType Type>
void encode(const Ack<Type>& packet, Bytes& out);
void encode(const PingReq& packet, Bytes& out);
// The client's DISCONNECT: the reason code (omitted when Success) and no properties.
void encode(const Disconnect& packet, Bytes& out);

// The hot path: a PUBLISH without properties straight from its parts, no Publish value.
// `packet_id` is required for QoS 1 and 2 and ignored for QoS 0.
void encode_publish(std::string_view topic, std::span<const std::uint8_t> payload, QoS qos, bool retain, bool dup,
                    std::uint16_t packet_id, Bytes& out);

// Size of the whole PUBLISH that encode_publish would write.
std::size_t publish_size(std::string_view topic, std::span<const std::uint8_t> payload, QoS qos);

// ---------------------------------------------------------------------------------------
// Decoding.

// Where a packet starts: its first byte and how many bytes header and body take.
struct FixedHeader {
  std::uint8_t first_byte = 0;
  std::size_t header_size = 0;  // first byte plus the remaining length field
  std::size_t body_size = 0;    // the remaining length
  std::size_t packet_size() const { return header_size + body_size; }
  friend bool operator==(const FixedHeader&, const FixedHeader&) = default;
};

// Reads the fixed header at the start of `data`. std::nullopt when more bytes are needed to
// tell; an error when the length field is malformed or the packet is larger than
// `max_packet_size` (checked before the body has arrived, so no buffer grows beyond it). A
// PUBLISH of any size is framed: the caller skips one too large (see publish_header_size).
std::expected<std::optional<FixedHeader>, Error> read_fixed_header(std::span<const std::uint8_t> data,
                                                                   std::size_t max_packet_size);

// "packet too large: 2097155 bytes, limit 1048576 bytes"
std::string packet_too_large(std::size_t packet_size, std::size_t limit);

// How many bytes of a PUBLISH body its variable header takes (topic, packet identifier,
// properties), told from the body's first bytes in `start`; std::nullopt while they are too
// few to tell. Decoding just those bytes gives the packet without its payload, which is how
// a PUBLISH too large to hold is taken. An error when the header is malformed before its end
// can be told.
std::expected<std::optional<std::size_t>, Error> publish_header_size(std::uint8_t first_byte,
                                                                     std::span<const std::uint8_t> start);

// Topic aliases the server has set on this connection. Aliases are capped at
// `max_alias` so that a server cannot make the table grow without bound.
class TopicAliases {
 public:
  static constexpr std::uint16_t max_alias = 256;
  // Records `topic` for `alias` (non-empty topic) or looks it up (empty topic).
  std::expected<void, Error> resolve(std::uint16_t alias, std::string& topic);
  void clear() { topics_.clear(); }

 private:
  std::vector<std::string> topics_;
};

// Decodes one whole packet from the server (the body as framed by read_fixed_header); never
// a SkippedPublish. Every violation of the standard is an error whose message starts with
// "malformed packet: " or "protocol error: "; packets that only a client may send are
// protocol errors.
std::expected<Incoming, Error> decode(std::uint8_t first_byte, std::span<const std::uint8_t> body,
                                      TopicAliases& aliases);

// Whether `text` may be an MQTT string (a topic, a client identifier, a property): well
// formed UTF-8, as radaz_ivozo::is_valid_utf8 checks, and on top of that without U+0000.
bool is_utf8_without_nul(std::string_view text);

// ---------------------------------------------------------------------------------------
// Printed forms, for test failures and diagnostics ("suback{id:1,[NotAuthorized]}").

std::ostream& operator<<(std::ostream& os, QoS qos);
std::ostream& operator<<(std::ostream& os, const LastWill& will);
std::ostream& operator<<(std::ostream& os, const ConnAckProperties& properties);
std::ostream& operator<<(std::ostream& os, const ConnAck& packet);
std::ostream& operator<<(std::ostream& os, const Publish& packet);
std::ostream& print_ack(std::ostream& os, PacketType type, std::uint16_t packet_id, ReasonCode reason_code);
template <PacketType Type>
std::ostream& operator<<(std::ostream& os, const Ack<Type>& packet) {
  return print_ack(os, Type, packet.packet_id, packet.reason_code);
}
std::ostream& print_filter_ack(std::ostream& os, PacketType type, std::uint16_t packet_id,
                               const std::vector<ReasonCode>& reason_codes);
template <PacketType Type>
std::ostream& operator<<(std::ostream& os, const FilterAck<Type>& packet) {
  return print_filter_ack(os, Type, packet.packet_id, packet.reason_codes);
}
std::ostream& operator<<(std::ostream& os, const PingResp& packet);
std::ostream& operator<<(std::ostream& os, const Disconnect& packet);
std::ostream& operator<<(std::ostream& os, const Auth& packet);
std::ostream& operator<<(std::ostream& os, const SkippedPublish& packet);
std::ostream& operator<<(std::ostream& os, const Incoming& packet);
std::ostream& operator<<(std::ostream& os, const Connect& packet);
std::ostream& operator<<(std::ostream& os, const Subscribe& packet);
std::ostream& operator<<(std::ostream& os, const PingReq& packet);

}  // namespace radaz_ivozo::mqtt
