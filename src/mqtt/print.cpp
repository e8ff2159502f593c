// Printed forms of the packets, for test failures and diagnostics.

#include <cstdio>
#include <ostream>
#include <utility>

#include "mqtt/packets.hpp"
#include "mqtt/wire.hpp"

namespace radaz_ivozo::mqtt {

using namespace wire;

namespace {

// A reason code as the printed packets show it: its name, or its hex for a code the table of
// names does not know.
std::string reason_text(std::uint8_t code) {
  const std::string_view name = reason_code_name(code);
  return name == "Unknown" ? hex_byte(code) : std::string(name);
}

void print_codes(std::ostream& os, const std::vector<std::uint8_t>& codes) {
  os << '[';
  for (std::size_t i = 0; i < codes.size(); ++i) os << (i ? "," : "") << reason_text(codes[i]);
  os << ']';
}

void print_bytes(std::ostream& os, std::span<const std::uint8_t> bytes) {
  constexpr std::size_t shown = 32;
  os << bytes.size() << " bytes \"";
  for (std::size_t i = 0; i < bytes.size() && i < shown; ++i) {
    std::uint8_t c = bytes[i];
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      os << static_cast<char>(c);
    } else {
      char text[8];
      std::snprintf(text, sizeof text, "\\x%02x", c);
      os << text;
    }
  }
  os << (bytes.size() > shown ? "\"..." : "\"");
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::ostream& operator<<(std::ostream& os, QoS qos) { return os << static_cast<int>(qos); }

std::ostream& operator<<(std::ostream& os, const LastWill& will) {
  os << "will{topic:\"" << will.topic << "\",qos:" << will.qos << ",retain:" << will.retain << ",payload:";
  print_bytes(os, will.payload);
  return os << '}';
}

std::ostream& operator<<(std::ostream& os, const ConnAck& packet) {
  return os << "connack{session_present:" << packet.session_present << ",rc:" << reason_text(packet.reason_code) << '}';
}

std::ostream& operator<<(std::ostream& os, const Publish& packet) {
  os << "publish{topic:";
  print_bytes(os, as_bytes(packet.topic));
  os << ",qos:" << packet.qos << ",retain:" << packet.retain << ",dup:" << packet.dup;
  if (packet.packet_id) os << ",id:" << *packet.packet_id;
  os << ",payload:";
  print_bytes(os, packet.payload);
  return os << '}';
}

std::ostream& operator<<(std::ostream& os, const SubAck& packet) {
  os << "suback{id:" << packet.packet_id << ',';
  print_codes(os, packet.reason_codes);
  return os << '}';
}

std::ostream& operator<<(std::ostream& os, const UnsubAck& packet) {
  os << "unsuback{id:" << packet.packet_id << ',';
  print_codes(os, packet.reason_codes);
  return os << '}';
}

std::ostream& operator<<(std::ostream& os, const PubAck& p) {
  return os << "puback{id:" << p.packet_id << ",rc:" << reason_text(p.reason_code) << '}';
}
std::ostream& operator<<(std::ostream& os, const PubRec& p) {
  return os << "pubrec{id:" << p.packet_id << ",rc:" << reason_text(p.reason_code) << '}';
}
std::ostream& operator<<(std::ostream& os, const PubRel& p) {
  return os << "pubrel{id:" << p.packet_id << ",rc:" << reason_text(p.reason_code) << '}';
}
std::ostream& operator<<(std::ostream& os, const PubComp& p) {
  return os << "pubcomp{id:" << p.packet_id << ",rc:" << reason_text(p.reason_code) << '}';
}
std::ostream& operator<<(std::ostream& os, const PingResp&) { return os << "pingresp{}"; }
std::ostream& operator<<(std::ostream& os, const SkippedPublish& p) {
  return os << "skipped{" << p.publish << ",size:" << p.packet_size << ",limit:" << p.limit << '}';
}
std::ostream& operator<<(std::ostream& os, const PingReq&) { return os << "pingreq{}"; }

std::ostream& operator<<(std::ostream& os, const Connect& packet) {
  os << "connect{client_id:\"" << packet.client_id << "\",keep_alive:" << packet.keep_alive
     << ",clean_start:" << packet.clean_start;
  if (packet.will) os << ',' << *packet.will;
  if (packet.username) os << ",username:\"" << *packet.username << '"';
  if (packet.password) os << ",password:<hidden>";
  return os << '}';
}

std::ostream& operator<<(std::ostream& os, const Subscribe& packet) {
  os << "subscribe{id:" << packet.packet_id << ",filter:\"" << packet.filter << "\",qos:" << packet.qos;
  if (packet.retain_handling != 0) os << ",retain_handling:" << int(packet.retain_handling);
  return os << '}';
}

std::ostream& operator<<(std::ostream& os, const ConnAckProperties& properties) {
  os << "properties{";
  const char* separator = "";
  if (properties.receive_maximum) os << std::exchange(separator, ",") << "receive_maximum:" << *properties.receive_maximum;
  if (properties.server_keep_alive)
    os << std::exchange(separator, ",") << "server_keep_alive:" << *properties.server_keep_alive;
  if (properties.maximum_packet_size)
    os << std::exchange(separator, ",") << "maximum_packet_size:" << *properties.maximum_packet_size;
  return os << '}';
}

std::ostream& operator<<(std::ostream& os, const ConnAckPacket& packet) {
  return os << packet.ack << '+' << packet.properties;
}

std::ostream& operator<<(std::ostream& os, const Disconnect& packet) {
  return os << "disconnect{rc:" << reason_text(packet.reason_code) << '}';
}

std::ostream& operator<<(std::ostream& os, const Auth& packet) {
  return os << "auth{rc:" << reason_text(packet.reason_code) << '}';
}

std::ostream& operator<<(std::ostream& os, const Incoming& packet) {
  std::visit([&](const auto& p) { os << p; }, packet);
  return os;
}

std::ostream& operator<<(std::ostream& os, const ServerPacket& packet) {
  std::visit([&](const auto& p) { os << p; }, packet);
  return os;
}

}  // namespace radaz_ivozo::mqtt
