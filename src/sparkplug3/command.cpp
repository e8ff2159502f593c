#include "sparkplug3/command.hpp"

#include <string_view>

#include "fake_spb/pb/decode.hpp"
#include "fake_spb/pb/value_types.hpp"

namespace radaz_ivozo::sparkplug3 {

namespace {

namespace pb = fake_spb::pb;
using Metric = pb::payload::Metric;

std::variant<std::monostate, fake_spb::WrittenValue, OtherValue> value_of(const Metric::Value& value) {
  switch (value.index()) {
    case Metric::kNone: return std::monostate{};
    case Metric::kInt: return fake_spb::WrittenValue(std::get<Metric::kInt>(value));
    case Metric::kLong: return fake_spb::WrittenValue(std::get<Metric::kLong>(value));
    case Metric::kFloat: return fake_spb::WrittenValue(std::get<Metric::kFloat>(value));
    case Metric::kDouble: return fake_spb::WrittenValue(std::get<Metric::kDouble>(value));
    case Metric::kBoolean: return fake_spb::WrittenValue(std::get<Metric::kBoolean>(value));
    case Metric::kString: return fake_spb::WrittenValue(std::string(std::get<Metric::kString>(value)));
    default: return OtherValue{};  // bytes, data set, template, extension
  }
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
