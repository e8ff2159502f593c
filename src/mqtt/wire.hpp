#pragma once

// What the codec's files (encode.cpp, decode.cpp, print.cpp) share: the packet types by
// their number and name, and bytes as hex.

#include <cstdint>
#include <cstdio>
#include <string>

namespace radaz_ivozo::mqtt::wire {

enum PacketType : std::uint8_t {
  kConnect = 1,
  kConnAck = 2,
  kPublish = 3,
  kPubAck = 4,
  kPubRec = 5,
  kPubRel = 6,
  kPubComp = 7,
  kSubscribe = 8,
  kSubAck = 9,
  kUnsubscribe = 10,
  kUnsubAck = 11,
  kPingReq = 12,
  kPingResp = 13,
  kDisconnect = 14,
  kAuth = 15,
};

inline const char* packet_type_name(std::uint8_t type) {
  static constexpr const char* names[16] = {"reserved",  "CONNECT", "CONNACK",     "PUBLISH", "PUBACK",   "PUBREC",
                                            "PUBREL",    "PUBCOMP", "SUBSCRIBE",   "SUBACK",  "UNSUBSCRIBE",
                                            "UNSUBACK",  "PINGREQ", "PINGRESP",    "DISCONNECT", "AUTH"};
  return names[type & 0x0F];
}

inline std::string hex_byte(std::uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

}  // namespace radaz_ivozo::mqtt::wire
