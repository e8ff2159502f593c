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
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == text) return static_cast<MessageType>(i);
  }
  return std::unexpected(radaz_ivozo::Error("unsupported message type: " + std::string(text)));
}

}  // namespace radaz_ivozo::fake_spb::message_type
