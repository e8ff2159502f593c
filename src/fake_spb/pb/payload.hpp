#pragma once

// The Sparkplug B payload message set, field for field, with proto2 presence: an optional
// member that is empty is not written at all, so absent is never confused with zero.
//
// The messages borrow their text and bytes (string_view, BytesView) and the nested messages
// of value oneofs (Ref): a builder owns the storage and keeps it alive until the payload is
// encoded. Repeated fields are vectors owned by the message, so a builder that keeps one
// Payload and refills it reuses their capacity from one payload to the next.
//
// Oneof members are variant alternatives; the k* constants of each message name their
// indices. The first six members have the same index in every value oneof.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace radaz_ivozo::fake_spb::pb {

// Encoded payloads; the same type the MQTT client publishes.
using Bytes = std::vector<std::uint8_t>;

// Borrowed bytes; equality compares contents.
struct BytesView {
  std::span<const std::uint8_t> data;
  friend bool operator==(BytesView a, BytesView b) { return std::ranges::equal(a.data, b.data); }
};

// Borrowed nested message of a oneof; equality compares the messages, not the addresses.
template <class T>
struct Ref {
  const T* message = nullptr;
  const T& operator*() const { return *message; }
  const T* operator->() const { return message; }
  friend bool operator==(Ref a, Ref b) {
    if (a.message == nullptr || b.message == nullptr) return a.message == b.message;
    return *a.message == *b.message;
  }
};

// The Sparkplug B data type numbers (Metric.datatype, PropertyValue.type, ...).
enum class DataType : std::uint32_t {
  Unknown = 0,
  Int8 = 1,
  Int16 = 2,
  Int32 = 3,
  Int64 = 4,
  UInt8 = 5,
  UInt16 = 6,
  UInt32 = 7,
  UInt64 = 8,
  Float = 9,
  Double = 10,
  Boolean = 11,
  String = 12,
  DateTime = 13,
  Text = 14,
  UUID = 15,
  DataSet = 16,
  Bytes = 17,
  File = 18,
  Template = 19,
  PropertySet = 20,
  PropertySetList = 21,
  Int8Array = 22,
  Int16Array = 23,
  Int32Array = 24,
  Int64Array = 25,
  UInt8Array = 26,
  UInt16Array = 27,
  UInt32Array = 28,
  UInt64Array = 29,
  FloatArray = 30,
  DoubleArray = 31,
  BooleanArray = 32,
  StringArray = 33,
  DateTimeArray = 34,
};

// Indices of the members every value oneof starts with.
struct ValueIndex {
  static constexpr std::size_t kNone = 0;
  static constexpr std::size_t kInt = 1;      // uint32 int_value
  static constexpr std::size_t kLong = 2;     // uint64 long_value
  static constexpr std::size_t kFloat = 3;    // float float_value
  static constexpr std::size_t kDouble = 4;   // double double_value
  static constexpr std::size_t kBoolean = 5;  // bool boolean_value
  static constexpr std::size_t kString = 6;   // string string_value
  // No state: lets the messages that derive from it compare field by field.
  friend bool operator==(const ValueIndex&, const ValueIndex&) = default;
};

// A value of one of the six members above, or none: the form in which a generated or written
// value reaches either writer (the generic messages through set_value, the metric stream as it
// is). A float or double travels as its bits; text is borrowed.
struct Scalar {
  std::uint8_t index = ValueIndex::kNone;
  std::uint64_t bits = 0;
  std::string_view text;  // kString
};

// Sets a value oneof of the generic messages (whose first members share ValueIndex) to s.
template <class Value>
void set_value(Value& out, const Scalar& s) {
  switch (s.index) {
    case ValueIndex::kInt: out.template emplace<ValueIndex::kInt>(static_cast<std::uint32_t>(s.bits)); break;
    case ValueIndex::kLong: out.template emplace<ValueIndex::kLong>(s.bits); break;
    case ValueIndex::kFloat:
      out.template emplace<ValueIndex::kFloat>(std::bit_cast<float>(static_cast<std::uint32_t>(s.bits)));
      break;
    case ValueIndex::kDouble: out.template emplace<ValueIndex::kDouble>(std::bit_cast<double>(s.bits)); break;
    case ValueIndex::kBoolean: out.template emplace<ValueIndex::kBoolean>(s.bits != 0); break;
    case ValueIndex::kString: out.template emplace<ValueIndex::kString>(s.text); break;
    default: out.template emplace<ValueIndex::kNone>(); break;
  }
}

namespace payload {

struct PropertySet;
struct PropertySetList;
struct DataSet;
struct Template;

struct MetaData {
  std::optional<bool> is_multi_part;             // 1
  std::optional<std::string_view> content_type;  // 2
  std::optional<std::uint64_t> size;             // 3
  std::optional<std::uint64_t> seq;              // 4
  std::optional<std::string_view> file_name;     // 5
  std::optional<std::string_view> file_type;     // 6
  std::optional<std::string_view> md5;           // 7
  std::optional<std::string_view> description;   // 8

  friend bool operator==(const MetaData&, const MetaData&) = default;
};

struct PropertyValue : ValueIndex {
  struct PropertyValueExtension {
    friend bool operator==(PropertyValueExtension, PropertyValueExtension) = default;
  };
  static constexpr std::size_t kPropertySet = 7;      // propertyset_value (9)
  static constexpr std::size_t kPropertySetList = 8;  // propertysets_value (10)
  static constexpr std::size_t kExtension = 9;        // extension_value (11)
  // Fields 3 to 11.
  using Value = std::variant<std::monostate, std::uint32_t, std::uint64_t, float, double, bool,
                             std::string_view, Ref<PropertySet>, Ref<PropertySetList>,
                             PropertyValueExtension>;

  std::optional<std::uint32_t> type;  // 1
  std::optional<bool> is_null;        // 2
  Value value;

  friend bool operator==(const PropertyValue&, const PropertyValue&) = default;
};

struct PropertySet {
  std::vector<std::string_view> keys;   // 1
  std::vector<PropertyValue> values;    // 2

  friend bool operator==(const PropertySet&, const PropertySet&) = default;
};

struct PropertySetList {
  std::vector<PropertySet> propertyset;  // 1

  friend bool operator==(const PropertySetList&, const PropertySetList&) = default;
};

struct DataSet {
  struct DataSetValue : ValueIndex {
    struct DataSetValueExtension {
      friend bool operator==(DataSetValueExtension, DataSetValueExtension) = default;
    };
    static constexpr std::size_t kExtension = 7;  // extension_value (7)
    // Fields 1 to 7.
    using Value = std::variant<std::monostate, std::uint32_t, std::uint64_t, float, double, bool,
                               std::string_view, DataSetValueExtension>;
    Value value;

    friend bool operator==(const DataSetValue&, const DataSetValue&) = default;
  };
  struct Row {
    std::vector<DataSetValue> elements;  // 1

    friend bool operator==(const Row&, const Row&) = default;
  };

  std::optional<std::uint64_t> num_of_columns;  // 1
  std::vector<std::string_view> columns;        // 2
  std::vector<std::uint32_t> types;             // 3, not packed
  std::vector<Row> rows;                        // 4

  friend bool operator==(const DataSet&, const DataSet&) = default;
};

struct Metric : ValueIndex {
  struct MetricValueExtension {
    friend bool operator==(MetricValueExtension, MetricValueExtension) = default;
  };
  static constexpr std::size_t kBytes = 7;      // bytes_value (16)
  static constexpr std::size_t kDataSet = 8;    // dataset_value (17)
  static constexpr std::size_t kTemplate = 9;   // template_value (18)
  static constexpr std::size_t kExtension = 10; // extension_value (19)
  // Fields 10 to 19.
  using Value = std::variant<std::monostate, std::uint32_t, std::uint64_t, float, double, bool,
                             std::string_view, BytesView, Ref<DataSet>, Ref<Template>,
                             MetricValueExtension>;

  std::optional<std::string_view> name;      // 1
  std::optional<std::uint64_t> alias;        // 2
  std::optional<std::uint64_t> timestamp;    // 3
  std::optional<std::uint32_t> datatype;     // 4
  std::optional<bool> is_historical;         // 5
  std::optional<bool> is_transient;          // 6
  std::optional<bool> is_null;               // 7
  std::optional<MetaData> metadata;          // 8
  std::optional<PropertySet> properties;     // 9
  Value value;

  friend bool operator==(const Metric&, const Metric&) = default;
};

struct Template {
  struct Parameter : ValueIndex {
    struct ParameterValueExtension {
      friend bool operator==(ParameterValueExtension, ParameterValueExtension) = default;
    };
    static constexpr std::size_t kExtension = 7;  // extension_value (9)
    // Fields 3 to 9.
    using Value = std::variant<std::monostate, std::uint32_t, std::uint64_t, float, double, bool,
                               std::string_view, ParameterValueExtension>;

    std::optional<std::string_view> name;  // 1
    std::optional<std::uint32_t> type;     // 2
    Value value;

    friend bool operator==(const Parameter&, const Parameter&) = default;
  };

  std::optional<std::string_view> version;       // 1
  std::vector<Metric> metrics;                   // 2
  std::vector<Parameter> parameters;             // 3
  std::optional<std::string_view> template_ref;  // 4
  std::optional<bool> is_definition;             // 5

  friend bool operator==(const Template&, const Template&) = default;
};

}  // namespace payload

struct Payload {
  using Template = payload::Template;
  using DataSet = payload::DataSet;
  using PropertyValue = payload::PropertyValue;
  using PropertySet = payload::PropertySet;
  using PropertySetList = payload::PropertySetList;
  using MetaData = payload::MetaData;
  using Metric = payload::Metric;

  std::optional<std::uint64_t> timestamp;  // 1
  std::vector<Metric> metrics;             // 2
  std::optional<std::uint64_t> seq;        // 3
  std::optional<std::string_view> uuid;    // 4
  std::optional<BytesView> body;           // 5

  friend bool operator==(const Payload&, const Payload&) = default;
};

// Exact number of bytes encode writes for the message.
std::size_t encoded_size(const Payload& payload);
std::size_t encoded_size(const payload::Metric& metric);

// Writes the protobuf encoding of payload into out, whose size must be exactly
// encoded_size(payload) (the bytes are written from the end of out towards its start).
void encode_to(const Payload& payload, std::span<std::uint8_t> out);

// The same for the nested messages that a writer of its own metric bytes embeds: the body of
// the message, without its field tag and length.
std::size_t encoded_size(const payload::MetaData& metadata);
std::size_t encoded_size(const payload::PropertySet& set);
void encode_to(const payload::MetaData& metadata, std::span<std::uint8_t> out);
void encode_to(const payload::PropertySet& set, std::span<std::uint8_t> out);

// The protobuf encoding in one buffer of exactly the encoded size. Cannot fail.
Bytes encode(const Payload& payload);

// Readable one-line forms for test failures and logs: "payload{timestamp:1,seq:0,metrics:[...]}".
std::ostream& operator<<(std::ostream& os, const Payload& payload);
namespace payload {
std::ostream& operator<<(std::ostream& os, const Metric& metric);
std::ostream& operator<<(std::ostream& os, const MetaData& metadata);
std::ostream& operator<<(std::ostream& os, const PropertySet& set);
std::ostream& operator<<(std::ostream& os, const PropertyValue& value);
std::ostream& operator<<(std::ostream& os, const PropertySetList& list);
std::ostream& operator<<(std::ostream& os, const DataSet& set);
std::ostream& operator<<(std::ostream& os, const DataSet::DataSetValue& value);
std::ostream& operator<<(std::ostream& os, const DataSet::Row& row);
std::ostream& operator<<(std::ostream& os, const Template& t);
std::ostream& operator<<(std::ostream& os, const Template::Parameter& parameter);
}  // namespace payload

}  // namespace radaz_ivozo::fake_spb::pb
