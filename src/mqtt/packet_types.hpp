#pragma once

// The MQTT 5 control packet types and what the codec needs to know of each: its name, the
// flags its fixed header must carry and whether a server may send it.

#include <array>
#include <cstdint>
#include <utility>

namespace radaz_ivozo::mqtt {

// By the number in the high nibble of the first byte.
enum class PacketType : std::uint8_t {
  Connect = 1,
  ConnAck = 2,
  Publish = 3,
  PubAck = 4,
  PubRec = 5,
  PubRel = 6,
  PubComp = 7,
  Subscribe = 8,
  SubAck = 9,
  Unsubscribe = 10,
  UnsubAck = 11,
  PingReq = 12,
  PingResp = 13,
  Disconnect = 14,
  Auth = 15,
};

struct PacketTypeRow {
  const char* name;       // as errors name the packet: "PUBACK"
  std::uint8_t flags;     // the low nibble of the first byte; PUBLISH carries its own
  bool from_server;       // the server may send it
};

// Indexed by the type's number; 0 is reserved.
inline constexpr std::array<PacketTypeRow, 16> kPacketTypes = {{
    {"reserved", 0x0, false},
    {"CONNECT", 0x0, false},
    {"CONNACK", 0x0, true},
    {"PUBLISH", 0x0, true},
    {"PUBACK", 0x0, true},
    {"PUBREC", 0x0, true},
    {"PUBREL", 0x2, true},
    {"PUBCOMP", 0x0, true},
    {"SUBSCRIBE", 0x2, false},
    {"SUBACK", 0x0, true},
    {"UNSUBSCRIBE", 0x2, false},
    {"UNSUBACK", 0x0, true},
    {"PINGREQ", 0x0, false},
    {"PINGRESP", 0x0, true},
    {"DISCONNECT", 0x0, true},
    {"AUTH", 0x0, true},
}};

constexpr const PacketTypeRow& row_of(PacketType type) { return kPacketTypes[std::to_underlying(type) & 0x0F]; }
constexpr const char* packet_name(PacketType type) { return row_of(type).name; }

// The first byte of a packet of `type` with the flags it must carry (PUBLISH adds its own).
constexpr std::uint8_t first_byte(PacketType type) {
  return static_cast<std::uint8_t>(std::to_underlying(type) << 4 | row_of(type).flags);
}

}  // namespace radaz_ivozo::mqtt
