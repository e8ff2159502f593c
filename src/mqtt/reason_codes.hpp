#pragma once

// MQTT 5 reason codes as a type, and what the standard says of each: its name and the
// packets it may appear in. One table in reason_codes.cpp holds both; decoding checks a
// code against it and printing names a code from it.

#include <cstdint>
#include <iosfwd>

#include "mqtt/packet_types.hpp"

namespace radaz_ivozo::mqtt {

enum class ReasonCode : std::uint8_t {
  Success = 0x00,  // also Normal Disconnection in DISCONNECT and Granted QoS 0 in SUBACK
  GrantedQoS1 = 0x01,
  GrantedQoS2 = 0x02,
  DisconnectWithWillMessage = 0x04,
  NoMatchingSubscribers = 0x10,
  NoSubscriptionExisted = 0x11,
  ContinueAuthentication = 0x18,
  ReAuthenticate = 0x19,
  Unspecified = 0x80,
  MalformedPacket = 0x81,
  ProtocolError = 0x82,
  ImplementationSpecific = 0x83,
  UnsupportedProtocolVersion = 0x84,
  ClientIdentifierNotValid = 0x85,
  BadUserNamePassword = 0x86,
  NotAuthorized = 0x87,
  ServerUnavailable = 0x88,
  ServerBusy = 0x89,
  Banned = 0x8A,
  ServerShuttingDown = 0x8B,
  BadAuthenticationMethod = 0x8C,
  KeepAliveTimeout = 0x8D,
  SessionTakenOver = 0x8E,
  TopicFilterInvalid = 0x8F,
  TopicNameInvalid = 0x90,
  PkidInUse = 0x91,
  PacketIdentifierNotFound = 0x92,
  ReceiveMaximumExceeded = 0x93,
  TopicAliasInvalid = 0x94,
  PacketTooLarge = 0x95,
  MessageRateTooHigh = 0x96,
  QuotaExceeded = 0x97,
  AdministrativeAction = 0x98,
  PayloadFormatInvalid = 0x99,
  RetainNotSupported = 0x9A,
  QoSNotSupported = 0x9B,
  UseAnotherServer = 0x9C,
  ServerMoved = 0x9D,
  SharedSubscriptionsNotSupported = 0x9E,
  ConnectionRateExceeded = 0x9F,
  MaximumConnectTime = 0xA0,
  SubscriptionIdNotSupported = 0xA1,
  WildcardSubscriptionsNotSupported = 0xA2,
};

// Name in UpperCamelCase ("Success", "NotAuthorized", ...); "Unknown" for a code the
// standard does not define.
const char* reason_code_name(ReasonCode code);

// Whether the standard allows `code` in a packet of `type`.
bool valid_in(ReasonCode code, PacketType type);

// Codes below 0x80 tell success.
constexpr bool is_failure(ReasonCode code) { return static_cast<std::uint8_t>(code) >= 0x80; }

// The name, or "0x03" for a code without one.
std::ostream& operator<<(std::ostream& os, ReasonCode code);

}  // namespace radaz_ivozo::mqtt
