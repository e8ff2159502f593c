#include "sparkplug3/command.hpp"

#include <string_view>

#include "fake_spb/pb/decode.hpp"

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
  // Small integers travel sign-extended (signed kinds) or as they are in the 32-bit field;
  // a value outside the kind's range is not one of its values.
  const auto in_int = [&](std::int64_t lo, std::int64_t hi, bool is_signed) {
    if (value.index() != 0) return false;
    const std::uint32_t bits = std::get<0>(value);
    const std::int64_t v = is_signed ? std::int64_t{static_cast<std::int32_t>(bits)} : std::int64_t{bits};
    return v >= lo && v <= hi;
  };
  switch (datatype) {
    case 1: return in_int(-128, 127, true);
    case 2: return in_int(-32768, 32767, true);
    case 3: return value.index() == 0;
    case 5: return in_int(0, 255, false);
    case 6: return in_int(0, 65535, false);
    case 7: return value.index() == 1 && std::get<1>(value) <= 0xFFFFFFFFu;
    case 4: case 8: case 13: return value.index() == 1;  // long_value
    case 9: return value.index() == 2;
    case 10: return value.index() == 3;
    case 11: return value.index() == 4;
    case 12: case 14: return value.index() == 5;
    default: return false;
  }
}

}  // namespace radaz_ivozo::sparkplug3
