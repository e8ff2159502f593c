#include "fake_spb/pb/decode.hpp"

#include <bit>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "fake_spb/pb/fields.hpp"
#include "lib/varint.hpp"

namespace radaz_ivozo::fake_spb::pb {

void DecodedPayload::clear() {
  payload.timestamp.reset();
  payload.metrics.clear();
  payload.seq.reset();
  payload.uuid.reset();
  payload.body.reset();
  data_sets_.clear();
  templates_.clear();
  property_sets_.clear();
  property_set_lists_.clear();
}

namespace {

using namespace payload;
using namespace fields;

// Templates hold metrics that may hold templates: a peer could nest them until the stack
// runs out. Real payloads nest two or three deep; libprotobuf stops at 100.
constexpr int kMaxDepth = 32;

struct RawField {
  std::uint32_t number = 0;
  Wire wire = Wire::Varint;
  std::uint64_t scalar = 0;               // varint and fixed values
  std::span<const std::uint8_t> content;  // length-delimited values
};

// What went wrong first, with its offset from the start of the payload.
struct Failure {
  const char* what = nullptr;
  std::size_t at = 0;
};

// The fields of one message, in order. `base` is the message's offset in the payload, so
// that a failure deep inside names its byte in the whole payload.
class Fields {
 public:
  Fields(std::span<const std::uint8_t> bytes, std::size_t base, Failure& failure)
      : bytes_(bytes), base_(base), failure_(failure) {}

  bool done() const { return at_ == bytes_.size(); }
  std::size_t offset_of(std::span<const std::uint8_t> inner) const {
    return base_ + static_cast<std::size_t>(inner.data() - bytes_.data());
  }

  // False on a malformed field (failure_ says why).
  bool next(RawField& f) {
    const std::size_t start = at_;
    std::uint64_t key = 0;
    // A key is 32 bits wide, at most five varint bytes; libprotobuf drops what the fifth
    // byte carries above the 32 bits.
    if (!varint(key) || at_ - start > 5) return fail("truncated or malformed field key", start);
    key = static_cast<std::uint32_t>(key);
    if ((key >> 3) == 0 || (key >> 3) > 0x1FFF'FFFF) return fail("invalid field number", start);
    f.number = static_cast<std::uint32_t>(key >> 3);
    switch (key & 7) {
      case 0:
        f.wire = Wire::Varint;
        if (!varint(f.scalar)) return fail("truncated varint", start);
        return true;
      case 1:
      case 5: {
        f.wire = static_cast<Wire>(key & 7);
        const std::size_t n = f.wire == Wire::Fixed64 ? 8 : 4;
        if (bytes_.size() - at_ < n) return fail("truncated fixed-size value", start);
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{bytes_[at_ + i]} << (8 * i);
        at_ += n;
        f.scalar = v;
        return true;
      }
      case 2: {
        f.wire = Wire::Len;
        std::uint64_t n = 0;
        if (!varint(n) || n > bytes_.size() - at_) return fail("length beyond the payload", start);
        f.content = bytes_.subspan(at_, static_cast<std::size_t>(n));
        at_ += static_cast<std::size_t>(n);
        return true;
      }
      default:
        // Groups (3 and 4) are long gone from protobuf and never part of this message set.
        return fail_wire(key & 7, start);
    }
  }

 private:
  bool varint(std::uint64_t& out) {
    const VarintRead read = read_varint(bytes_.subspan(at_), 10);
    if (read.status != VarintRead::Status::Ok) return false;
    at_ += read.length;
    out = read.value;
    return true;
  }
  bool fail(const char* what, std::size_t at) {
    failure_ = {what, base_ + at};
    return false;
  }
  bool fail_wire(std::uint64_t wire, std::size_t at) {
    static constexpr const char* kWires[] = {"", "", "", "unsupported wire type 3", "unsupported wire type 4",
                                             "", "unsupported wire type 6", "unsupported wire type 7"};
    return fail(kWires[wire], at);
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t base_;
  Failure& failure_;
  std::size_t at_ = 0;
};

std::string_view text_of(std::span<const std::uint8_t> content) {
  return {reinterpret_cast<const char*>(content.data()), content.size()};
}

// Sets one of the six members every value oneof starts with, when field `f` is one (by
// number and wire type). False when it is another member or the wire type does not fit, in
// which case the caller looks further or skips it.
template <class Value>
bool read_common_value(const RawField& f, std::uint32_t first, Value& value) {
  if (f.number < first || f.number > first + ValueIndex::kString - 1) return false;
  const std::size_t index = f.number - first + 1;
  if (f.wire != kValueWires[index]) return false;
  switch (index) {
    case ValueIndex::kInt: value.template emplace<ValueIndex::kInt>(static_cast<std::uint32_t>(f.scalar)); break;
    case ValueIndex::kLong: value.template emplace<ValueIndex::kLong>(f.scalar); break;
    case ValueIndex::kFloat:
      value.template emplace<ValueIndex::kFloat>(std::bit_cast<float>(static_cast<std::uint32_t>(f.scalar)));
      break;
    case ValueIndex::kDouble: value.template emplace<ValueIndex::kDouble>(std::bit_cast<double>(f.scalar)); break;
    case ValueIndex::kBoolean: value.template emplace<ValueIndex::kBoolean>(f.scalar != 0); break;
    default: value.template emplace<ValueIndex::kString>(text_of(f.content)); break;
  }
  return true;
}

bool is(const RawField& f, Field field) { return f.number == field.number && f.wire == field.wire; }

}  // namespace

// One decode: the storage of nested messages and the first failure.
class Decoder {
 public:
  explicit Decoder(DecodedPayload& out) : out_(out) { out_.clear(); }

  Failure failure;

  bool read(std::span<const std::uint8_t> bytes, Payload& p) {
    Fields fields(bytes, 0, failure);
    RawField f;
    while (!fields.done()) {
      if (!fields.next(f)) return false;
      if (is(f, kPayloadTimestamp)) {
        p.timestamp = f.scalar;
      } else if (is(f, kPayloadMetric)) {
        Metric& m = p.metrics.emplace_back();
        if (!read(f.content, fields.offset_of(f.content), m)) return false;
      } else if (is(f, kPayloadSeq)) {
        p.seq = f.scalar;
      } else if (is(f, kPayloadUuid)) {
        p.uuid = text_of(f.content);
      } else if (is(f, kPayloadBody)) {
        p.body = BytesView{f.content};
      }
    }
    return true;
  }

 private:
  // Nested messages: each knows its offset for failures and goes one level deeper.
  template <class M>
  bool nested(const RawField& f, const Fields& outer, M& m) {
    if (depth_ == kMaxDepth) {
      failure = {"messages nested too deeply", outer.offset_of(f.content)};
      return false;
    }
    ++depth_;
    const bool ok = read(f.content, outer.offset_of(f.content), m);
    --depth_;
    return ok;
  }

  // An extension member: an empty message as far as we know, but its bytes must still be
  // fields, as they must for any protobuf reader.
  bool extension(const RawField& f, const Fields& outer) {
    Fields inner(f.content, outer.offset_of(f.content), failure);
    RawField g;
    while (!inner.done()) {
      if (!inner.next(g)) return false;
    }
    return true;
  }

  // An embedded message of a oneof: a new one in the storage, which keeps its address.
  template <class M>
  bool nested_ref(const RawField& f, const Fields& outer, std::deque<M>& storage, Ref<M>& ref) {
    M& m = storage.emplace_back();
    ref.message = &m;
    return nested(f, outer, m);
  }

  bool read(std::span<const std::uint8_t> bytes, std::size_t base, Metric& m) {
    Fields fields(bytes, base, failure);
    RawField f;
    while (!fields.done()) {
      if (!fields.next(f)) return false;
      if (f.number >= kMetricValueFirst) {
        if (read_common_value(f, kMetricValueFirst, m.value) || f.wire != Wire::Len) continue;
        switch (f.number - kMetricValueFirst + 1) {
          case Metric::kBytes: m.value.emplace<Metric::kBytes>(BytesView{f.content}); break;
          case Metric::kDataSet:
            if (!nested_ref(f, fields, out_.data_sets_, m.value.emplace<Metric::kDataSet>())) return false;
            break;
          case Metric::kTemplate:
            if (!nested_ref(f, fields, out_.templates_, m.value.emplace<Metric::kTemplate>())) return false;
            break;
          case Metric::kExtension:
            if (!extension(f, fields)) return false;
            m.value.emplace<Metric::kExtension>();
            break;
          default: break;
        }
      } else if (is(f, kMetricName)) {
        m.name = text_of(f.content);
      } else if (is(f, kMetricAlias)) {
        m.alias = f.scalar;
      } else if (is(f, kMetricTimestamp)) {
        m.timestamp = f.scalar;
      } else if (is(f, kMetricDatatype)) {
        m.datatype = static_cast<std::uint32_t>(f.scalar);
      } else if (is(f, kMetricHistorical)) {
        m.is_historical = f.scalar != 0;
      } else if (is(f, kMetricTransient)) {
        m.is_transient = f.scalar != 0;
      } else if (is(f, kMetricIsNull)) {
        m.is_null = f.scalar != 0;
      } else if (is(f, kMetricMetadata)) {
        // A message field given twice is merged into the first, as protobuf does.
        if (!nested(f, fields, m.metadata ? *m.metadata : m.metadata.emplace())) return false;
      } else if (is(f, kMetricProperties)) {
        if (!nested(f, fields, m.properties ? *m.properties : m.properties.emplace())) return false;
      }
    }
    return true;
  }

  bool read(std::span<const std::uint8_t> bytes, std::size_t base, MetaData& m) {
    Fields fields(bytes, base, failure);
    RawField f;
    while (!fields.done()) {
      if (!fields.next(f)) return false;
      if (is(f, kMetaDataIsMultiPart)) {
        m.is_multi_part = f.scalar != 0;
      } else if (is(f, kMetaDataContentType)) {
        m.content_type = text_of(f.content);
      } else if (is(f, kMetaDataSize)) {
        m.size = f.scalar;
      } else if (is(f, kMetaDataSeq)) {
        m.seq = f.scalar;
      } else if (is(f, kMetaDataFileName)) {
        m.file_name = text_of(f.content);
      } else if (is(f, kMetaDataFileType)) {
        m.file_type = text_of(f.content);
      } else if (is(f, kMetaDataMd5)) {
        m.md5 = text_of(f.content);
      } else if (is(f, kMetaDataDescription)) {
        m.description = text_of(f.content);
      }
    }
    return true;
  }

  bool read(std::span<const std::uint8_t> bytes, std::size_t base, PropertyValue& m) {
    Fields fields(bytes, base, failure);
    RawField f;
    while (!fields.done()) {
      if (!fields.next(f)) return false;
      if (is(f, kPropertyValueType)) {
        m.type = static_cast<std::uint32_t>(f.scalar);
      } else if (is(f, kPropertyValueIsNull)) {
        m.is_null = f.scalar != 0;
      } else if (!read_common_value(f, kPropertyValueFirst, m.value) && f.wire == Wire::Len &&
                 f.number >= kPropertyValueFirst) {
        switch (f.number - kPropertyValueFirst + 1) {
          case PropertyValue::kPropertySet:
            if (!nested_ref(f, fields, out_.property_sets_, m.value.emplace<PropertyValue::kPropertySet>()))
              return false;
            break;
          case PropertyValue::kPropertySetList:
            if (!nested_ref(f, fields, out_.property_set_lists_, m.value.emplace<PropertyValue::kPropertySetList>()))
              return false;
            break;
          case PropertyValue::kExtension:
            if (!extension(f, fields)) return false;
            m.value.emplace<PropertyValue::kExtension>();
            break;
          default: break;
        }
      }
    }
    return true;
  }

  bool read(std::span<const std::uint8_t> bytes, std::size_t base, PropertySet& m) {
    Fields fields(bytes, base, failure);
    RawField f;
    while (!fields.done()) {
      if (!fields.next(f)) return false;
      if (is(f, kPropertySetKey)) {
        m.keys.push_back(text_of(f.content));
      } else if (is(f, kPropertySetValue)) {
        if (!nested(f, fields, m.values.emplace_back())) return false;
      }
    }
    return true;
  }

  bool read(std::span<const std::uint8_t> bytes, std::size_t base, PropertySetList& m) {
    Fields fields(bytes, base, failure);
    RawField f;
    while (!fields.done()) {
      if (!fields.next(f)) return false;
      if (is(f, kPropertySetListSet) && !nested(f, fields, m.propertyset.emplace_back())) return false;
    }
    return true;
  }

  bool read(std::span<const std::uint8_t> bytes, std::size_t base, DataSet::DataSetValue& m) {
    Fields fields(bytes, base, failure);
    RawField f;
    while (!fields.done()) {
      if (!fields.next(f)) return false;
      if (!read_common_value(f, kDataSetValueFirst, m.value) && f.wire == Wire::Len &&
          f.number == kDataSetValueFirst + DataSet::DataSetValue::kExtension - 1) {
        if (!extension(f, fields)) return false;
        m.value.emplace<DataSet::DataSetValue::kExtension>();
      }
    }
    return true;
  }

  bool read(std::span<const std::uint8_t> bytes, std::size_t base, DataSet::Row& m) {
    Fields fields(bytes, base, failure);
    RawField f;
    while (!fields.done()) {
      if (!fields.next(f)) return false;
      if (is(f, kRowElement) && !nested(f, fields, m.elements.emplace_back())) return false;
    }
    return true;
  }

  bool read(std::span<const std::uint8_t> bytes, std::size_t base, DataSet& m) {
    Fields fields(bytes, base, failure);
    RawField f;
    while (!fields.done()) {
      if (!fields.next(f)) return false;
      if (is(f, kDataSetNumOfColumns)) {
        m.num_of_columns = f.scalar;
      } else if (is(f, kDataSetColumn)) {
        m.columns.push_back(text_of(f.content));
      } else if (is(f, kDataSetType)) {
        m.types.push_back(static_cast<std::uint32_t>(f.scalar));
      } else if (f.number == kDataSetType.number && f.wire == Wire::Len) {
        // We write the types one field each; a packed list is as valid on the wire.
        std::span<const std::uint8_t> rest = f.content;
        while (!rest.empty()) {
          const VarintRead v = read_varint(rest, 10);
          if (v.status != VarintRead::Status::Ok) {
            failure = {"truncated packed varint", fields.offset_of(rest)};
            return false;
          }
          m.types.push_back(static_cast<std::uint32_t>(v.value));
          rest = rest.subspan(v.length);
        }
      } else if (is(f, kDataSetRow)) {
        if (!nested(f, fields, m.rows.emplace_back())) return false;
      }
    }
    return true;
  }

  bool read(std::span<const std::uint8_t> bytes, std::size_t base, Template::Parameter& m) {
    Fields fields(bytes, base, failure);
    RawField f;
    while (!fields.done()) {
      if (!fields.next(f)) return false;
      if (is(f, kParameterName)) {
        m.name = text_of(f.content);
      } else if (is(f, kParameterType)) {
        m.type = static_cast<std::uint32_t>(f.scalar);
      } else if (!read_common_value(f, kParameterValueFirst, m.value) && f.wire == Wire::Len &&
                 f.number == kParameterValueFirst + Template::Parameter::kExtension - 1) {
        if (!extension(f, fields)) return false;
        m.value.emplace<Template::Parameter::kExtension>();
      }
    }
    return true;
  }

  bool read(std::span<const std::uint8_t> bytes, std::size_t base, Template& m) {
    Fields fields(bytes, base, failure);
    RawField f;
    while (!fields.done()) {
      if (!fields.next(f)) return false;
      if (is(f, kTemplateVersion)) {
        m.version = text_of(f.content);
      } else if (is(f, kTemplateMetric)) {
        if (!nested(f, fields, m.metrics.emplace_back())) return false;
      } else if (is(f, kTemplateParameter)) {
        if (!nested(f, fields, m.parameters.emplace_back())) return false;
      } else if (is(f, kTemplateRef)) {
        m.template_ref = text_of(f.content);
      } else if (is(f, kTemplateIsDefinition)) {
        m.is_definition = f.scalar != 0;
      }
    }
    return true;
  }

  DecodedPayload& out_;
  int depth_ = 0;
};

std::expected<void, radaz_ivozo::Error> decode(std::span<const std::uint8_t> bytes, DecodedPayload& into) {
  Decoder decoder(into);
  if (decoder.read(bytes, into.payload)) return {};
  return std::unexpected(radaz_ivozo::Error(std::string("invalid payload: ") + decoder.failure.what + " at byte " +
                               std::to_string(decoder.failure.at)));
}

std::expected<std::size_t, radaz_ivozo::Error> count_metrics(std::span<const std::uint8_t> bytes) {
  // The same framing checks as Fields, in one tight loop: this runs for every message a
  // counting observer sees, and most of its fields are the metrics it only steps over.
  const std::uint8_t* const begin = bytes.data();
  const std::uint8_t* p = begin;
  const std::uint8_t* const end = begin + bytes.size();
  auto varint = [&p, end](std::uint64_t& value, std::size_t max_bytes) {
    value = 0;
    for (std::size_t i = 0; i < max_bytes && p < end; ++i) {
      const std::uint8_t byte = *p++;
      value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  };
  auto failed = [begin](const char* what, const std::uint8_t* at) {
    return std::unexpected(radaz_ivozo::Error(std::string("invalid payload: ") + what + " at byte " +
                                              std::to_string(at - begin)));
  };
  std::size_t metrics = 0;
  constexpr std::uint8_t kMetricTag = static_cast<std::uint8_t>(kPayloadMetric.tag());
  while (p < end) {
    // Most fields of a payload are metrics shorter than 128 bytes, one after the other: two
    // bytes of framing each, checked and stepped over in a loop of their own.
    while (end - p >= 2 && p[0] == kMetricTag && p[1] < 0x80) {
      const std::ptrdiff_t length = p[1];
      if (length > end - p - 2) return failed("length beyond the payload", p);
      p += 2 + length;
      ++metrics;
    }
    if (p == end) break;
    const std::uint8_t* const start = p;
    // Keys and lengths below 128 (every key of the payload's fields, the length of most
    // metrics) are one byte: read without the loop, which is most of the cost otherwise.
    std::uint64_t key = *p;
    if (key < 0x80) {
      ++p;
    } else {
      if (!varint(key, 5)) return failed("truncated or malformed field key", start);
      key = static_cast<std::uint32_t>(key);
    }
    if ((key >> 3) == 0) return failed("invalid field number", start);
    std::uint64_t value = 0;
    switch (key & 7) {
      case 0:
        if (!varint(value, 10)) return failed("truncated varint", start);
        break;
      case 1:
      case 5: {
        const std::size_t n = (key & 7) == 1 ? 8 : 4;
        if (static_cast<std::size_t>(end - p) < n) return failed("truncated fixed-size value", start);
        p += n;
        break;
      }
      case 2:
        if (p < end && *p < 0x80) {
          value = *p++;
        } else if (!varint(value, 10)) {
          return failed("length beyond the payload", start);
        }
        if (value > static_cast<std::uint64_t>(end - p)) return failed("length beyond the payload", start);
        p += value;
        metrics += key == kPayloadMetric.tag();
        break;
      default:
        return failed(key % 8 == 3 ? "unsupported wire type 3"
                      : key % 8 == 4 ? "unsupported wire type 4"
                      : key % 8 == 6 ? "unsupported wire type 6"
                                     : "unsupported wire type 7",
                      start);
    }
  }
  return metrics;
}

}  // namespace radaz_ivozo::fake_spb::pb
