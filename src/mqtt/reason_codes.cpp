// The names of MQTT 5 reason codes.

#include "mqtt/packets.hpp"

namespace radaz_ivozo::mqtt {

const char* reason_code_name(std::uint8_t code) {
  switch (code) {
    case 0x00: return "Success";
    case 0x01: return "GrantedQoS1";
    case 0x02: return "GrantedQoS2";
    case 0x04: return "DisconnectWithWillMessage";
    case 0x10: return "NoMatchingSubscribers";
    case 0x11: return "NoSubscriptionExisted";
    case 0x18: return "ContinueAuthentication";
    case 0x19: return "ReAuthenticate";
    case 0x80: return "Unspecified";
    case 0x81: return "MalformedPacket";
    case 0x82: return "ProtocolError";
    case 0x83: return "ImplementationSpecific";
    case 0x84: return "UnsupportedProtocolVersion";
    case 0x85: return "ClientIdentifierNotValid";
    case 0x86: return "BadUserNamePassword";
    case 0x87: return "NotAuthorized";
    case 0x88: return "ServerUnavailable";
    case 0x89: return "ServerBusy";
    case 0x8A: return "Banned";
    case 0x8B: return "ServerShuttingDown";
    case 0x8C: return "BadAuthenticationMethod";
    case 0x8D: return "KeepAliveTimeout";
    case 0x8E: return "SessionTakenOver";
    case 0x8F: return "TopicFilterInvalid";
    case 0x90: return "TopicNameInvalid";
    case 0x91: return "PkidInUse";
    case 0x92: return "PacketIdentifierNotFound";
    case 0x93: return "ReceiveMaximumExceeded";
    case 0x94: return "TopicAliasInvalid";
    case 0x95: return "PacketTooLarge";
    case 0x96: return "MessageRateTooHigh";
    case 0x97: return "QuotaExceeded";
    case 0x98: return "AdministrativeAction";
    case 0x99: return "PayloadFormatInvalid";
    case 0x9A: return "RetainNotSupported";
    case 0x9B: return "QoSNotSupported";
    case 0x9C: return "UseAnotherServer";
    case 0x9D: return "ServerMoved";
    case 0x9E: return "SharedSubscriptionsNotSupported";
    case 0x9F: return "ConnectionRateExceeded";
    case 0xA0: return "MaximumConnectTime";
    case 0xA1: return "SubscriptionIdNotSupported";
    case 0xA2: return "WildcardSubscriptionsNotSupported";
    default: return "Unknown";
  }
}

}  // namespace radaz_ivozo::mqtt
