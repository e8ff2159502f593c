#include "sparkplug3/command.hpp"

#include <bit>
#include <cstring>
#include <string_view>

#include "lib/varint.hpp"

namespace radaz_ivozo::sparkplug3 {

namespace {

enum Wire : std::uint8_t { kVarint = 0, kFixed64 = 1, kLength = 2, kFixed32 = 5 };

// One protobuf field at a time from a span; a failure keeps its message and stops reading.
class Fields {
 public:
  Fields(std::span<const std::uint8_t> bytes, std::size_t base) : bytes_(bytes), base_(base) {}

  struct Field {
    std::uint32_t number = 0;
    Wire wire = kVarint;
    std::uint64_t scalar = 0;                // varint and fixed values
    std::span<const std::uint8_t> content;  // length-delimited values
  };

  bool done() const { return at_ == bytes_.size(); }

  std::expected<Field, Error> next() {
    const std::size_t start = at_;
    auto key = varint();
    if (!key) return std::unexpected(error_at(start, "truncated or malformed field key"));
    Field field;
    field.number = static_cast<std::uint32_t>(*key >> 3);
    if (field.number == 0 || *key >> 3 > 0x1FFFFFFF) return std::unexpected(error_at(start, "invalid field number"));
    switch (*key & 7) {
      case kVarint: {
        field.wire = kVarint;
        auto v = varint();
        if (!v) return std::unexpected(error_at(start, "truncated varint"));
        field.scalar = *v;
        return field;
      }
      case kFixed64:
      case kFixed32: {
        field.wire = static_cast<Wire>(*key & 7);
        const std::size_t n = field.wire == kFixed64 ? 8 : 4;
        if (bytes_.size() - at_ < n) return std::unexpected(error_at(start, "truncated fixed-size value"));
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{bytes_[at_ + i]} << (8 * i);
        at_ += n;
        field.scalar = v;
        return field;
      }
      case kLength: {
        field.wire = kLength;
        auto n = varint();
        if (!n || *n > bytes_.size() - at_) return std::unexpected(error_at(start, "length beyond the payload"));
        field.content = bytes_.subspan(at_, static_cast<std::size_t>(*n));
        at_ += static_cast<std::size_t>(*n);
        return field;
      }
      default:
        return std::unexpected(error_at(start, "unsupported wire type " + std::to_string(*key & 7)));
    }
  }

  std::size_t offset_of(std::span<const std::uint8_t> inner) const {
    return base_ + static_cast<std::size_t>(inner.data() - bytes_.data());
  }

 private:
  std::optional<std::uint64_t> varint() {
    const VarintRead read = read_varint(bytes_.subspan(at_), 10);
    if (read.status != VarintRead::Status::Ok) return std::nullopt;
    at_ += read.length;
    return read.value;
  }
  Error error_at(std::size_t at, const std::string& what) const {
    return Error("invalid command payload: " + what + " at byte " + std::to_string(base_ + at));
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t base_;
  std::size_t at_ = 0;
};

std::expected<CommandMetric, Error> decode_metric(std::span<const std::uint8_t> bytes, std::size_t base) {
  CommandMetric metric;
  Fields fields(bytes, base);
  while (!fields.done()) {
    auto field = fields.next();
    if (!field) return std::unexpected(field.error());
    const auto f = *field;
    auto wrong_wire = [&](Wire expected) { return f.wire != expected; };
    switch (f.number) {
      case 1:
        if (wrong_wire(kLength)) break;
        metric.name = std::string(reinterpret_cast<const char*>(f.content.data()), f.content.size());
        break;
      case 2:
        if (!wrong_wire(kVarint)) metric.alias = f.scalar;
        break;
      case 4:
        if (!wrong_wire(kVarint)) metric.datatype = static_cast<std::uint32_t>(f.scalar);
        break;
      case 7:
        if (!wrong_wire(kVarint)) metric.is_null = f.scalar != 0;
        break;
      case 10:
        if (!wrong_wire(kVarint)) metric.value = fake_spb::WrittenValue(static_cast<std::uint32_t>(f.scalar));
        break;
      case 11:
        if (!wrong_wire(kVarint)) metric.value = fake_spb::WrittenValue(f.scalar);
        break;
      case 12:
        if (!wrong_wire(kFixed32))
          metric.value = fake_spb::WrittenValue(std::bit_cast<float>(static_cast<std::uint32_t>(f.scalar)));
        break;
      case 13:
        if (!wrong_wire(kFixed64)) metric.value = fake_spb::WrittenValue(std::bit_cast<double>(f.scalar));
        break;
      case 14:
        if (!wrong_wire(kVarint)) metric.value = fake_spb::WrittenValue(f.scalar != 0);
        break;
      case 15:
        if (wrong_wire(kLength)) break;
        metric.value = fake_spb::WrittenValue(std::string(reinterpret_cast<const char*>(f.content.data()), f.content.size()));
        break;
      case 16:
      case 17:
      case 18:
      case 19:
        metric.value = OtherValue{};
        break;
      default:
        break;  // timestamp, flags, metadata, properties: not acted on
    }
  }
  return metric;
}

}  // namespace

std::expected<std::vector<CommandMetric>, Error> decode_command(std::span<const std::uint8_t> payload) {
  std::vector<CommandMetric> metrics;
  Fields fields(payload, 0);
  while (!fields.done()) {
    auto field = fields.next();
    if (!field) return std::unexpected(field.error());
    if (field->number != 2 || field->wire != kLength) continue;
    auto metric = decode_metric(field->content, fields.offset_of(field->content));
    if (!metric) return std::unexpected(metric.error());
    metrics.push_back(std::move(*metric));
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
