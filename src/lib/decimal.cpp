#include "lib/decimal.hpp"

namespace radaz_ivozo {

std::expected<std::uint64_t, DecimalFault> parse_decimal(std::string_view text) {
  if (text.empty()) return std::unexpected(DecimalFault::empty);
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(DecimalFault::not_a_digit);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // A non-digit further on still counts as the fault: "99999999999999999999x" is no number.
    if (value > (UINT64_MAX - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  if (overflow) return std::unexpected(DecimalFault::too_large);
  return value;
}

}  // namespace radaz_ivozo
