// Any bytes from the network, framed and decoded packet by packet as the event loop does:
// packets or connection errors, never a crash, a hang or unbounded memory.

#include <algorithm>
#include <cstdint>
#include <span>

#include "mqtt/packets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace radaz_ivozo::mqtt;
  std::span<const std::uint8_t> rest(data, size);
  TopicAliases aliases;
  while (!rest.empty()) {
    auto header = read_fixed_header(rest, 1 << 20);
    if (!header || !*header) return 0;  // a connection error, or more bytes needed
    const FixedHeader& h = **header;
    if (h.packet_size() > 1 << 20) {
      // A PUBLISH too large to hold: only its header is decoded.
      auto body = rest.subspan(h.header_size);
      auto head = publish_header_size(h.first_byte, body.first(std::min(body.size(), h.body_size)));
      if (!head || !*head || **head > body.size()) return 0;
      (void)decode(h.first_byte, body.first(**head), aliases);
      return 0;
    }
    if (h.packet_size() > rest.size()) return 0;
    auto packet = decode(h.first_byte, rest.subspan(h.header_size, h.body_size), aliases);
    if (!packet) return 0;
    rest = rest.subspan(h.packet_size());
  }
  return 0;
}
