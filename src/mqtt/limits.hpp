#pragma once

// Sizes the MQTT standard fixes, in a header of their own so that code which only checks a
// size against them (the schema loader) needs nothing else of the client.

#include <cstddef>

namespace radaz_ivozo::mqtt {

// Largest value of the remaining length field (four bytes of variable byte integer): no
// packet, and so no message, is longer.
inline constexpr std::size_t max_remaining_length = 268'435'455;

}  // namespace radaz_ivozo::mqtt
