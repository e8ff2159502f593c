#include "fake_spb/message_type.hpp"

#include <array>
#include <string>

namespace radaz_ivozo::fake_spb::message_type {

namespace {

// Indexed by the enumerator.
constexpr std::array<std::string_view, 9> kNames = {"NBIRTH", "NDEATH", "DBIRTH", "DDEATH", "NDATA",
                                                    "DDATA",  "NCMD",   "DCMD",   "STATE"};

}  // namespace

std::string_view to_string(MessageType type) { return kNames[static_cast<std::size_t>(type)]; }

std::expected<MessageType, radaz_ivozo::Error> parse(std::string_view text) {
  // An observer parses the type of every message it reads: the length and two letters pick
  // the one candidate, and a single comparison confirms it.
  if (text.size() >= 4 && text.size() <= 6) {
    const bool node = text[0] == 'N';
    const bool birth = text[1] == 'B';
    MessageType candidate = MessageType::STATE;
    switch (text.size()) {
      case 4: candidate = node ? MessageType::NCMD : MessageType::DCMD; break;
      case 5: candidate = node ? MessageType::NDATA : text[0] == 'D' ? MessageType::DDATA : MessageType::STATE; break;
      default:
        candidate = node ? (birth ? MessageType::NBIRTH : MessageType::NDEATH)
                         : (birth ? MessageType::DBIRTH : MessageType::DDEATH);
    }
    if (kNames[static_cast<std::size_t>(candidate)] == text) return candidate;
  }
  return std::unexpected(radaz_ivozo::Error("unsupported message type: " + std::string(text)));
}

}  // namespace radaz_ivozo::fake_spb::message_type
