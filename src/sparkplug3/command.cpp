#include "sparkplug3/command.hpp"

#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "fake_spb/pb/decode.hpp"
#include "fake_spb/pb/value_types.hpp"

namespace radaz_ivozo::sparkplug3 {

namespace {

namespace pb = fake_spb::pb;
using Metric = pb::payload::Metric;

// The members of the common six become the written value of the same C++ type (text
// copied); the others (bytes, data set, template, extension) are a kind no node writes.
std::variant<std::monostate, fake_spb::WrittenValue, OtherValue> value_of(const Metric::Value& value) {
  return std::visit(
      [](const auto& v) -> std::variant<std::monostate, fake_spb::WrittenValue, OtherValue> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::monostate{};
        } else if constexpr (pb::kMemberOf<T> == pb::ValueIndex::kString) {
          return fake_spb::WrittenValue(std::string(v));
        } else if constexpr (pb::kMemberOf<T> != pb::ValueIndex::kNone) {
          return fake_spb::WrittenValue(std::in_place_type<T>, v);
        } else {
          return OtherValue{};
        }
      },
      value);
}

}  // namespace

std::expected<std::vector<CommandMetric>, Error> decode_command(std::span<const std::uint8_t> payload) {
  pb::DecodedPayload decoded;
  if (auto read = pb::decode(payload, decoded); !read) {
    // The decoder's "invalid payload: <what> at byte <n>", said of a command.
    constexpr std::string_view kPrefix = "invalid payload: ";
    std::string_view what = read.error().message();
    if (what.starts_with(kPrefix)) what.remove_prefix(kPrefix.size());
    return std::unexpected(Error("invalid command payload: " + std::string(what)));
  }
  std::vector<CommandMetric> metrics;
  metrics.reserve(decoded.payload.metrics.size());
  for (const Metric& m : decoded.payload.metrics) {
    metrics.push_back({m.name ? std::optional<std::string>(*m.name) : std::nullopt, m.alias, m.datatype,
                       m.is_null.value_or(false), value_of(m.value)});
  }
  return metrics;
}

bool fits_datatype(const fake_spb::WrittenValue& value, std::uint32_t datatype) {
  // A value outside the type's range (an int8 of 200 in the 32-bit field) is not one of its
  // values; a datatype without a row is no scalar a command can write.
  const pb::ValueType* type = pb::value_type(datatype);
  if (type == nullptr) return false;
  const pb::Scalar scalar = fake_spb::scalar_of(value);
  return scalar.index == type->member && type->holds(scalar.bits);
}

}  // namespace radaz_ivozo::sparkplug3
