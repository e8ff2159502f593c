#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace radaz_ivozo {

enum class DecimalFault : std::uint8_t { empty, not_a_digit, too_large };

// Digits only: no sign, no blank, no base prefix, which is what a user means by a count or a
// port. Any number of leading zeros; a value beyond 64 bits is too large.
std::expected<std::uint64_t, DecimalFault> parse_decimal(std::string_view text);

}  // namespace radaz_ivozo
