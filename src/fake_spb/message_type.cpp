#include "fake_spb/message_type.hpp"

#include <array>
#include <cstring>
#include <type_traits>
#include <string>

namespace radaz_ivozo::fake_spb::message_type {

namespace {

// Indexed by the enumerator.
constexpr std::array<std::string_view, 9> kNames = {"NBIRTH", "NDEATH", "DBIRTH", "DDEATH", "NDATA",
                                                    "DDATA",  "NCMD",   "DCMD",   "STATE"};

}  // namespace

std::string_view to_string(MessageType type) { return kNames[static_cast<std::size_t>(type)]; }

std::optional<MessageType> find(std::string_view text) {
  // An observer finds the type of every message it reads: the length and two letters pick
  // the one candidate, and a comparison of known length (a few loads, not a call) confirms it.
  auto confirmed = [&text]<std::size_t N>(std::integral_constant<std::size_t, N>,
                                         MessageType candidate) -> std::optional<MessageType> {
    if (std::memcmp(kNames[static_cast<std::size_t>(candidate)].data(), text.data(), N) != 0) return std::nullopt;
    return candidate;
  };
  if (text.empty()) return std::nullopt;
  const bool node = text[0] == 'N';
  switch (text.size()) {
    case 4: return confirmed(std::integral_constant<std::size_t, 4>{}, node ? MessageType::NCMD : MessageType::DCMD);
    case 5:
      return confirmed(std::integral_constant<std::size_t, 5>{},
                       node ? MessageType::NDATA : text[0] == 'D' ? MessageType::DDATA : MessageType::STATE);
    case 6: {
      const bool birth = text[1] == 'B';
      return confirmed(std::integral_constant<std::size_t, 6>{},
                       node ? (birth ? MessageType::NBIRTH : MessageType::NDEATH)
                            : (birth ? MessageType::DBIRTH : MessageType::DDEATH));
    }
    default: return std::nullopt;
  }
}

std::expected<MessageType, radaz_ivozo::Error> parse(std::string_view text) {
  if (auto type = find(text)) return *type;
  return std::unexpected(radaz_ivozo::Error("unsupported message type: " + std::string(text)));
}

}  // namespace radaz_ivozo::fake_spb::message_type
