// Printed forms of the packets, for test failures and diagnostics.

#include <cctype>
#include <cstdio>
#include <ostream>
#include <utility>

#include "mqtt/packets.hpp"

namespace radaz_ivozo::mqtt {

namespace {

// "puback": packets print under their name in lower case.
std::ostream& print_name(std::ostream& os, PacketType type) {
  // Each character goes through unsigned char before std::tolower, because std::tolower is only
  // defined for values an unsigned char can hold (or EOF), and a plain char may be negative.
  for (const char* c = packet_name(type); *c; ++c) os << static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
  return os;
}

// Prints the total count, then at most the first 32 bytes in double quotes. Printable ASCII is
// printed as it is, except the quote and backslash; every other byte becomes \xNN. For example,
// the three bytes 'a', 'b', 0 print as: 3 bytes "ab\x00".
void print_bytes(std::ostream& os, std::span<const std::uint8_t> bytes) {
  constexpr std::size_t shown = 32;
  os << bytes.size() << " bytes \"";
  for (std::size_t i = 0; i < bytes.size() && i < shown; ++i) {
    std::uint8_t c = bytes[i];
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      os << static_cast<char>(c);
    } else {
      char text[8];
      // The escape is a backslash, an x and two hex digits plus the terminating NUL, five
      // characters, so the 8-byte buffer always fits.
      std::snprintf(text, sizeof text, "\\x%02x", c);
      os << text;
    }
  }
  // The ellipsis follows the closing quote only when bytes were cut off, that is, when there are
  // more than 32.
  os << (bytes.size() > shown ? "\"..." : "\"");
}

// Views the string's characters as bytes without copying, so a topic gets the same escaping and
// cut-off as a payload. The span is only usable while the string's storage lives.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// The cast makes the level print as a number even if the enum's underlying type is a character
// type.
std::ostream& operator<<(std::ostream& os, QoS qos) { return os << static_cast<int>(qos); }

std::ostream& operator<<(std::ostream& os, const LastWill& will) {
  // Unlike a PUBLISH topic, the will topic is written between the quotes unescaped and uncut.
  os << "will{topic:\"" << will.topic << "\",qos:" << will.qos << ",retain:" << will.retain << ",payload:";
  print_bytes(os, will.payload);
  return os << '}';
}

std::ostream& operator<<(std::ostream& os, const ConnAckProperties& properties) {
  os << "properties{";
  // std::exchange returns the old separator and stores ",", so the first field printed gets no
  // leading comma. With only a keep alive of 30 set, this prints properties{server_keep_alive:30}.
  const char* separator = "";
  if (properties.receive_maximum) os << std::exchange(separator, ",") << "receive_maximum:" << *properties.receive_maximum;
  if (properties.server_keep_alive)
    os << std::exchange(separator, ",") << "server_keep_alive:" << *properties.server_keep_alive;
  if (properties.maximum_packet_size)
    os << std::exchange(separator, ",") << "maximum_packet_size:" << *properties.maximum_packet_size;
  return os << '}';
}

std::ostream& operator<<(std::ostream& os, const ConnAck& packet) {
  os << "connack{session_present:" << packet.session_present << ",rc:" << packet.reason_code << '}';
  // Properties are appended after a '+' only when they differ from the default-constructed ones. A
  // plain reply therefore prints only the braces part.
  if (packet.properties != ConnAckProperties{}) os << '+' << packet.properties;
  return os;
}

std::ostream& operator<<(std::ostream& os, const Publish& packet) {
  os << "publish{topic:";
  print_bytes(os, as_bytes(packet.topic));
  os << ",qos:" << packet.qos << ",retain:" << packet.retain << ",dup:" << packet.dup;
  // The id is printed only when the packet carries one, which is not the case at QoS 0.
  if (packet.packet_id) os << ",id:" << *packet.packet_id;
  os << ",payload:";
  print_bytes(os, packet.payload);
  return os << '}';
}

std::ostream& print_ack(std::ostream& os, PacketType type, std::uint16_t packet_id, ReasonCode reason_code) {
  return print_name(os, type) << "{id:" << packet_id << ",rc:" << reason_code << '}';
}

std::ostream& print_filter_ack(std::ostream& os, PacketType type, std::uint16_t packet_id,
                               const std::vector<ReasonCode>& reason_codes) {
  print_name(os, type) << "{id:" << packet_id << ",[";
  // The codes are comma-separated in order, and an empty list prints as [].
  for (std::size_t i = 0; i < reason_codes.size(); ++i) os << (i ? "," : "") << reason_codes[i];
  return os << "]}";
}

std::ostream& operator<<(std::ostream& os, const PingResp&) { return os << "pingresp{}"; }

std::ostream& operator<<(std::ostream& os, const Disconnect& packet) {
  return os << "disconnect{rc:" << packet.reason_code << '}';
}

std::ostream& operator<<(std::ostream& os, const Auth& packet) { return os << "auth{rc:" << packet.reason_code << '}'; }

std::ostream& operator<<(std::ostream& os, const SkippedPublish& p) {
  return os << "skipped{" << p.publish << ",size:" << p.packet_size << ",limit:" << p.limit << '}';
}

std::ostream& operator<<(std::ostream& os, const Incoming& packet) {
  // std::visit calls the operator<< overload of whichever packet alternative is held.
  std::visit([&](const auto& p) { os << p; }, packet);
  return os;
}

std::ostream& operator<<(std::ostream& os, const Connect& packet) {
  os << "connect{client_id:\"" << packet.client_id << "\",keep_alive:" << packet.keep_alive
     << ",clean_start:" << packet.clean_start;
  if (packet.will) os << ',' << *packet.will;
  if (packet.username) os << ",username:\"" << *packet.username << '"';
  // Only the password's presence is shown, never its value.
  if (packet.password) os << ",password:<hidden>";
  if (packet.maximum_packet_size) os << ",maximum_packet_size:" << *packet.maximum_packet_size;
  return os << '}';
}

std::ostream& operator<<(std::ostream& os, const Subscribe& packet) {
  os << "subscribe{id:" << packet.packet_id << ",filter:\"" << packet.filter << "\",qos:" << packet.qos;
  // Retain handling appears only when it is non-zero, and the int cast prints it as a number.
  if (packet.retain_handling != 0) os << ",retain_handling:" << int(packet.retain_handling);
  if (packet.retain_as_published) os << ",retain_as_published";
  return os << '}';
}

std::ostream& operator<<(std::ostream& os, const PingReq&) { return os << "pingreq{}"; }

}  // namespace radaz_ivozo::mqtt
