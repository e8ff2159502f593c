#pragma once

// The structural records of a schema file: the group, its entries (edge nodes and devices),
// their metrics and the value description of every metric.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "fake_json/schema.hpp"
#include "fake_spb/error.hpp"
#include "lib/boxed.hpp"

namespace radaz_ivozo::fake_spb {

struct ValueSchema;

// "option": present or absent by a fair coin; when present, made by the wrapped description.
struct OptionSchema {
  std::unique_ptr<ValueSchema> value;
  friend bool operator==(const OptionSchema& a, const OptionSchema& b);
};

// The fourteen value kinds, in the order of their `type` names (the index is the kind).
using ValueKind = std::variant<
    fake_json::BoolSchema,                    // "boolean"
    fake_json::NumberSchema<std::int8_t>,     // "int8"
    fake_json::NumberSchema<std::int16_t>,    // "int16"
    fake_json::NumberSchema<std::int32_t>,    // "int32"
    fake_json::NumberSchema<std::int64_t>,    // "int64"
    fake_json::NumberSchema<std::uint8_t>,    // "uint8"
    fake_json::NumberSchema<std::uint16_t>,   // "uint16"
    fake_json::NumberSchema<std::uint32_t>,   // "uint32"
    fake_json::NumberSchema<std::uint64_t>,   // "uint64"
    fake_json::NumberSchema<float>,           // "float"
    fake_json::NumberSchema<double>,          // "double"
    fake_json::StringSchema,                  // "string"
    fake_json::TimestampSchema,               // "datetime"
    OptionSchema>;                            // "option"

struct ValueSchema {
  ValueKind kind;
  friend bool operator==(const ValueSchema&, const ValueSchema&) = default;
};

inline bool operator==(const OptionSchema& a, const OptionSchema& b) {
  if (!a.value || !b.value) return a.value == b.value;
  return *a.value == *b.value;
}

struct MetadataSchema {
  std::optional<fake_json::BoolSchema> is_multi_part;
  std::optional<fake_json::StringSchema> content_type;
  std::optional<fake_json::NumberSchema<std::uint64_t>> size;
  std::optional<fake_json::NumberSchema<std::uint64_t>> seq;
  std::optional<fake_json::StringSchema> file_name;
  std::optional<fake_json::StringSchema> file_type;
  std::optional<fake_json::StringSchema> md5;
  std::optional<fake_json::StringSchema> description;
  friend bool operator==(const MetadataSchema&, const MetadataSchema&) = default;
};

// Property name to value description; iteration order is unspecified.
using Properties = std::unordered_map<std::string, ValueSchema>;

struct MetricSchema {
  std::string name;
  std::optional<fake_json::BoolSchema> is_historical;
  std::optional<fake_json::BoolSchema> is_transient;
  ValueSchema value;
  Boxed<MetadataSchema> metadata;
  Boxed<Properties> properties;
  friend bool operator==(const MetricSchema&, const MetricSchema&) = default;
};

using MetricList = std::vector<MetricSchema>;

struct NodeDeviceSchema {
  std::string node;
  std::optional<std::string> device;
  // Shared, read-only: every faker built from this entry, and from entries with an equal list,
  // reads the same list. The sequences of its datetimes live in the fakers, not here.
  std::shared_ptr<const MetricList> metrics;
};

// The nodes one of `count` processes runs: those whose position in the schema's node order
// (the order in which node ids first appear among its entries), modulo `count`, is `index`;
// `count` processes with the indexes 0 .. count-1 run every node exactly once.
struct NodeShare {
  std::uint32_t index = 0;
  std::uint32_t count = 1;
};

struct Schema {
  std::string group_id;
  // One generator of payload timestamps for the whole run, shared by every faker.
  std::shared_ptr<const fake_json::TimestampSchema> timestamp;
  std::vector<NodeDeviceSchema> node_devices;

  // Reads and checks the whole file. Blocking: the supervisor calls it on the main thread,
  // never on a worker of the runtime.
  static std::expected<Schema, Error> from_file(const std::filesystem::path& path);
  // Parses a schema text; `source` names it in position information.
  static std::expected<Schema, Error> from_str(std::string_view text, std::string_view source = "");

  // The entries of the nodes of `share` alone. When the text has the plain shape (each
  // `[[node_devices]]` header at the start of its line, its node id on the next line as
  // `node = "id"`, no other header and no multi-line string) the other entries are located
  // by those two lines and never read: a fault in one of them is for the process that runs
  // it to report. Any other text is read whole and then cut to the share, with the reports
  // of a whole reading.
  static std::expected<Schema, Error> from_file(const std::filesystem::path& path, NodeShare share);
  static std::expected<Schema, Error> from_str(std::string_view text, std::string_view source, NodeShare share);
};

// Keeps the entries (node and device) of the nodes of `share`, in file order.
void keep_share(Schema& schema, NodeShare share);

}  // namespace radaz_ivozo::fake_spb
