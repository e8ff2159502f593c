#pragma once

// The nine Sparkplug B message types that a topic's third segment names.

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string_view>

#include "lib/error.hpp"

namespace radaz_ivozo::fake_spb::message_type {

enum class MessageType : std::uint8_t { NBIRTH, NDEATH, DBIRTH, DDEATH, NDATA, DDATA, NCMD, DCMD, STATE };

// The one text that names the type ("NBIRTH", ...).
std::string_view to_string(MessageType type);

// Exact, case-sensitive match of one of the nine texts; otherwise the error
// "unsupported message type: " followed by the text.
std::expected<MessageType, radaz_ivozo::Error> parse(std::string_view text);

// The same match without the error's words, for a caller that only needs to know.
std::optional<MessageType> find(std::string_view text);

inline std::ostream& operator<<(std::ostream& out, MessageType type) { return out << to_string(type); }

}  // namespace radaz_ivozo::fake_spb::message_type
