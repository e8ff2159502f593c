/*
 * Parses the values of the shared connection options (port, connection rate and source addresses)
 * into typed results. Each returns a plain message on refusal, which the option table's `store`
 * turns into a Refusal.
 */
#include "connection_options.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>

#include "lib/decimal.hpp"

namespace radaz_ivozo::command_line {

std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  const auto value = parse_decimal(text);
  if (!value && value.error() == DecimalFault::empty) return std::unexpected("cannot parse integer from empty string");
  if (!value && value.error() == DecimalFault::not_a_digit) return std::unexpected("invalid digit found in string");
  // Other faults of parse_decimal end here too, as does a value out of range: "70000" gives "70000
  // is not in 0..=65535".
  if (!value || *value > 65535) return std::unexpected(std::string(text) + " is not in 0..=65535");
  return static_cast<std::uint16_t>(*value);
}

std::expected<double, std::string> parse_rate(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "5x" is refused; "inf" and "nan" parse but fail isfinite.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value <= 0)
    return std::unexpected("not a positive number of connections per second");
  // Slower than that is a typing slip rather than a plan, and its spacing nears what the
  // clock can count.
  if (value < 1.0 / 86'400) return std::unexpected("fewer than one connection a day (the lowest rate is 1.16e-5)");
  return value;
}

std::expected<std::vector<std::string>, std::string> parse_addresses(std::string_view text) {
  std::vector<std::string> addresses;
  while (true) {
    std::size_t comma = text.find(',');
    std::string item(text.substr(0, comma));
    // Sixteen bytes hold an IPv6 address, the larger form; only the text is kept.
    unsigned char bytes[16];
    if (inet_pton(AF_INET, item.c_str(), bytes) != 1 && inet_pton(AF_INET6, item.c_str(), bytes) != 1)
      return std::unexpected("'" + item + "' is not an IP address");
    addresses.push_back(std::move(item));
    // A trailing comma leaves an empty last item, which inet_pton refuses.
    if (comma == std::string_view::npos) return addresses;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace radaz_ivozo::command_line
