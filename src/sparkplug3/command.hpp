#pragma once

// The metrics of an NCMD or DCMD payload (a Sparkplug B Payload message), as far as a
// simulated edge node acts on them: name, alias, datatype and a scalar value.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "fake_spb/faker.hpp"
#include "lib/error.hpp"

namespace radaz_ivozo::sparkplug3 {

// A value kind this program does not write (bytes, dataset, template, extension).
struct OtherValue {
  friend bool operator==(OtherValue, OtherValue) = default;
};

struct CommandMetric {
  std::optional<std::string> name;
  std::optional<std::uint64_t> alias;
  std::optional<std::uint32_t> datatype;
  bool is_null = false;
  // No value field, one of the scalar fields, or another kind.
  std::variant<std::monostate, fake_spb::WrittenValue, OtherValue> value;
  friend bool operator==(const CommandMetric&, const CommandMetric&) = default;
};

// The metrics in payload order, read by the payload decoder (fake_spb/pb/decode.hpp) and
// kept as far as a node acts on them; bytes that are not a payload are an error that says
// what is wrong and where ("invalid command payload: ... at byte N").
std::expected<std::vector<CommandMetric>, Error> decode_command(std::span<const std::uint8_t> payload);

// Whether `value` is what a metric of Sparkplug datatype `datatype` carries (the value field
// its datatype uses).
bool fits_datatype(const fake_spb::WrittenValue& value, std::uint32_t datatype);

}  // namespace radaz_ivozo::sparkplug3
