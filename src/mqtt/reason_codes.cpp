/*
 * Maps each MQTT 5 reason code to its name and to the set of packet types that may carry it from
 * the server. The rows of kReasonCodes are indexed by code value at compile time into kByCode, and
 * codes without a row get a null entry. reason_code_name, valid_in and operator<< all look up
 * through row_of and each handle a null row: they give "Unknown", false, and a hex form
 * respectively.
 */
#include "mqtt/reason_codes.hpp"

#include <array>
#include <cstdio>
#include <initializer_list>
#include <ostream>

namespace radaz_ivozo::mqtt {

namespace {

using enum PacketType;
using enum ReasonCode;

// Sets one bit per listed type, at the type's underlying value. For example, in({SubAck}) sets
// only SubAck's bit. The 16-bit mask holds a type only if its underlying value is below 16.
constexpr std::uint16_t in(std::initializer_list<PacketType> types) {
  std::uint16_t mask = 0;
  for (PacketType type : types) mask |= static_cast<std::uint16_t>(1u << std::to_underlying(type));
  return mask;
}

struct Row {
  ReasonCode code;
  const char* name;
  std::uint16_t packets;  // one bit per PacketType that may carry it from the server
};

// Which codes a packet may carry is part of the packet's layout: a code outside its list
// makes the packet malformed.
constexpr Row kReasonCodes[] = {
    {Success, "Success", in({ConnAck, PubAck, PubRec, PubRel, PubComp, SubAck, UnsubAck, Disconnect, Auth})},
    {GrantedQoS1, "GrantedQoS1", in({SubAck})},
    {GrantedQoS2, "GrantedQoS2", in({SubAck})},
    {DisconnectWithWillMessage, "DisconnectWithWillMessage", in({Disconnect})},
    {NoMatchingSubscribers, "NoMatchingSubscribers", in({PubAck, PubRec})},
    {NoSubscriptionExisted, "NoSubscriptionExisted", in({UnsubAck})},
    {ContinueAuthentication, "ContinueAuthentication", in({Auth})},
    {ReAuthenticate, "ReAuthenticate", in({Auth})},
    {Unspecified, "Unspecified", in({ConnAck, PubAck, PubRec, SubAck, UnsubAck, Disconnect})},
    {MalformedPacket, "MalformedPacket", in({ConnAck, Disconnect})},
    {ProtocolError, "ProtocolError", in({ConnAck, Disconnect})},
    {ImplementationSpecific, "ImplementationSpecific", in({ConnAck, PubAck, PubRec, SubAck, UnsubAck, Disconnect})},
    {UnsupportedProtocolVersion, "UnsupportedProtocolVersion", in({ConnAck})},
    {ClientIdentifierNotValid, "ClientIdentifierNotValid", in({ConnAck})},
    {BadUserNamePassword, "BadUserNamePassword", in({ConnAck})},
    {NotAuthorized, "NotAuthorized", in({ConnAck, PubAck, PubRec, SubAck, UnsubAck, Disconnect})},
    {ServerUnavailable, "ServerUnavailable", in({ConnAck})},
    {ServerBusy, "ServerBusy", in({ConnAck, Disconnect})},
    {Banned, "Banned", in({ConnAck})},
    {ServerShuttingDown, "ServerShuttingDown", in({Disconnect})},
    {BadAuthenticationMethod, "BadAuthenticationMethod", in({ConnAck, Disconnect})},
    {KeepAliveTimeout, "KeepAliveTimeout", in({Disconnect})},
    {SessionTakenOver, "SessionTakenOver", in({Disconnect})},
    {TopicFilterInvalid, "TopicFilterInvalid", in({SubAck, UnsubAck, Disconnect})},
    {TopicNameInvalid, "TopicNameInvalid", in({ConnAck, PubAck, PubRec, Disconnect})},
    {PkidInUse, "PkidInUse", in({PubAck, PubRec, SubAck, UnsubAck})},
    {PacketIdentifierNotFound, "PacketIdentifierNotFound", in({PubRel, PubComp})},
    {ReceiveMaximumExceeded, "ReceiveMaximumExceeded", in({Disconnect})},
    {TopicAliasInvalid, "TopicAliasInvalid", in({Disconnect})},
    {PacketTooLarge, "PacketTooLarge", in({ConnAck, Disconnect})},
    {MessageRateTooHigh, "MessageRateTooHigh", in({Disconnect})},
    {QuotaExceeded, "QuotaExceeded", in({ConnAck, PubAck, PubRec, SubAck, Disconnect})},
    {AdministrativeAction, "AdministrativeAction", in({Disconnect})},
    {PayloadFormatInvalid, "PayloadFormatInvalid", in({ConnAck, PubAck, PubRec, Disconnect})},
    {RetainNotSupported, "RetainNotSupported", in({ConnAck, Disconnect})},
    {QoSNotSupported, "QoSNotSupported", in({ConnAck, Disconnect})},
    {UseAnotherServer, "UseAnotherServer", in({ConnAck, Disconnect})},
    {ServerMoved, "ServerMoved", in({ConnAck, Disconnect})},
    {SharedSubscriptionsNotSupported, "SharedSubscriptionsNotSupported", in({SubAck, Disconnect})},
    {ConnectionRateExceeded, "ConnectionRateExceeded", in({ConnAck, Disconnect})},
    {MaximumConnectTime, "MaximumConnectTime", in({Disconnect})},
    {SubscriptionIdNotSupported, "SubscriptionIdNotSupported", in({SubAck, Disconnect})},
    {WildcardSubscriptionsNotSupported, "WildcardSubscriptionsNotSupported", in({SubAck, Disconnect})},
};

// The table by code, built once at compile time: one load per look-up.
constexpr std::array<const Row*, 256> kByCode = [] {
  // Value-initialisation leaves every slot null, so a code with no row reads back as nullptr.
  std::array<const Row*, 256> by_code{};
  // Each row is stored at its own code's slot. If a code were listed twice, the later row would
  // win.
  for (const Row& row : kReasonCodes) by_code[std::to_underlying(row.code)] = &row;
  return by_code;
}();

// Any uint8_t value is a valid index into the 256 entries, so no bounds check is needed.
const Row* row_of(ReasonCode code) { return kByCode[std::to_underlying(code)]; }

}  // namespace

const char* reason_code_name(ReasonCode code) {
  const Row* row = row_of(code);
  return row ? row->name : "Unknown";
}

bool valid_in(ReasonCode code, PacketType type) {
  const Row* row = row_of(code);
  // The shift is applied before the mask. For example, PacketIdentifierNotFound has only the
  // PubRel and PubComp bits set, so it is rejected in a PUBACK. An undefined code is rejected in
  // every packet type.
  return row && (row->packets >> std::to_underlying(type) & 1) != 0;
}

std::ostream& operator<<(std::ostream& os, ReasonCode code) {
  if (const Row* row = row_of(code)) return os << row->name;
  char text[8];
  // Undefined codes print as two uppercase hex digits; code 5, for example, prints as 0x05. That
  // is four characters plus the NUL, within the 8-byte buffer.
  std::snprintf(text, sizeof text, "0x%02X", std::to_underlying(code));
  return os << text;
}

}  // namespace radaz_ivozo::mqtt
