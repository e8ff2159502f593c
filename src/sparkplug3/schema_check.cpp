#include "sparkplug3/schema_check.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "fake_spb/faker.hpp"
#include "fake_spb/file_text.hpp"
#include "fake_spb/toml_text.hpp"

namespace radaz_ivozo::sparkplug3 {

namespace {

using fake_spb::MetricSchema;
using fake_spb::NodeDeviceSchema;

// Where a fault stands, as a path through the document: found again in the text only when
// there is a fault to report.
struct Place {
  enum class What { GroupId, Node, Device, MetricName, Quality };
  What what = What::GroupId;
  std::size_t entry = 0;
  std::size_t metric = 0;
};

struct Fault {
  Place place;
  std::string message;
};

std::string in_quotes(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\0') {
      out += "\\u{0}";
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out + "\"";
}

std::optional<std::string> id_fault(std::string_view id) {
  if (id.empty()) return "invalid Sparkplug id: empty string";
  if (id.find_first_of(std::string_view("+/#\0", 4)) != std::string_view::npos)
    return "invalid Sparkplug id: string " + in_quotes(id) + ", expected no `+`, `/`, `#` or NUL";
  return std::nullopt;
}

bool valid_quality(const fake_spb::ValueSchema& value) {
  const auto* int32 = std::get_if<fake_json::NumberSchema<std::int32_t>>(&value.kind);
  if (int32 == nullptr) return false;
  const auto* fixed = std::get_if<fake_json::NumberSchema<std::int32_t>::Fixed>(&int32->variant);
  return fixed != nullptr && (fixed->value == 0 || fixed->value == 192 || fixed->value == 500);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Names that differ only in case: one warning per pair, in the order they are met.
class CaseFolds {
 public:
  explicit CaseFolds(std::string what) : what_(std::move(what)) {}
  void add(std::string_view name, std::vector<std::string>& warnings) {
    auto [it, inserted] = first_.emplace(lower(name), std::string(name));
    if (inserted || it->second == name) return;
    if (!warned_.insert(std::string(name)).second) return;
    warnings.push_back("warning: " + what_ + " " + in_quotes(it->second) + " and " + in_quotes(name) +
                       " differ only in case");
  }

 private:
  std::string what_;
  std::unordered_map<std::string, std::string> first_;
  std::unordered_set<std::string> warned_;
};

std::optional<Fault> first_fault(const fake_spb::Schema& schema, std::vector<std::string>& warnings) {
  if (auto bad = id_fault(schema.group_id)) return Fault{{Place::What::GroupId}, *bad};
  std::set<std::pair<std::string, std::string>> devices;  // (node, device) met so far
  CaseFolds node_ids("node ids");
  std::map<std::string, CaseFolds> device_ids;  // by node
  for (std::size_t e = 0; e < schema.node_devices.size(); ++e) {
    const NodeDeviceSchema& entry = schema.node_devices[e];
    if (auto bad = id_fault(entry.node)) return Fault{{Place::What::Node, e}, *bad};
    node_ids.add(entry.node, warnings);
    std::string entity = entry.node;
    if (entry.device) {
      if (auto bad = id_fault(*entry.device)) return Fault{{Place::What::Device, e}, *bad};
      if (!devices.emplace(entry.node, *entry.device).second) {
        return Fault{{Place::What::Device, e},
                     "device id " + in_quotes(*entry.device) + " repeated under node " + in_quotes(entry.node)};
      }
      device_ids.try_emplace(entry.node, "device ids of node " + in_quotes(entry.node))
          .first->second.add(*entry.device, warnings);
      entity += "/" + *entry.device;
    }
    std::unordered_set<std::string_view> names;
    CaseFolds metric_names("metric names of " + entity);
    if (!entry.device) {
      // The node's birth carries these two besides the schema's metrics.
      for (std::string_view own : {fake_spb::kBdSeqMetric, fake_spb::kRebirthMetric}) {
        names.insert(own);
        metric_names.add(own, warnings);
      }
    }
    if (!entry.metrics) continue;
    for (std::size_t m = 0; m < entry.metrics->size(); ++m) {
      const MetricSchema& metric = (*entry.metrics)[m];
      if (!names.insert(metric.name).second) {
        return Fault{{Place::What::MetricName, e, m}, "metric name " + in_quotes(metric.name) + " repeated in " + entity};
      }
      metric_names.add(metric.name, warnings);
      if (metric.properties) {
        auto quality = metric.properties->find("Quality");
        if (quality != metric.properties->end() && !valid_quality(quality->second)) {
          return Fault{{Place::What::Quality, e, m},
                       "invalid `Quality` property: expected a fixed int32 of 0, 192 or 500"};
        }
      }
    }
  }
  return std::nullopt;
}

// A record's field: from a table by key, from an array (the record's array form) by index.
const toml::node* field(const toml::node* record, std::string_view key, std::size_t index) {
  if (record == nullptr) return nullptr;
  if (const auto* table = record->as_table()) return table->get(key);
  if (const auto* array = record->as_array()) return array->get(index);
  return nullptr;
}

std::optional<toml::source_position> position_of(const Place& place, std::string_view text, std::string_view source) {
  toml::table root;
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  const toml::node* at = nullptr;
  if (place.what == Place::What::GroupId) {
    at = root.get("group_id");
  } else {
    const auto* entries = root.get_as<toml::array>("node_devices");
    const toml::node* entry = entries != nullptr ? entries->get(place.entry) : nullptr;
    switch (place.what) {
      case Place::What::Node: at = field(entry, "node", 0); break;
      case Place::What::Device: at = field(entry, "device", 1); break;
      default: {
        const toml::node* metrics = field(entry, "metrics", 2);
        const toml::node* metric = metrics != nullptr && metrics->is_array() ? metrics->as_array()->get(place.metric) : nullptr;
        if (place.what == Place::What::MetricName) {
          at = field(metric, "name", 0);
        } else {
          const toml::node* properties = field(metric, "properties", 5);
          at = properties != nullptr && properties->is_table() ? properties->as_table()->get("Quality") : nullptr;
        }
      }
    }
  }
  if (at == nullptr) return std::nullopt;
  return at->source().begin;
}

fake_spb::Error report(const Fault& fault, std::string_view text, std::string_view source) {
  auto where = position_of(fault.place, text, source);
  if (!where) return fake_spb::Error::parse_toml(fault.message);
  const fake_spb::TextPosition position{std::max<std::uint32_t>(where->line, 1),
                                        std::max<std::uint32_t>(where->column, 1)};
  return fake_spb::Error::parse_toml(fake_spb::position_message(text, position, fault.message));
}

}  // namespace

std::expected<std::vector<std::string>, fake_spb::Error> check_schema(const fake_spb::Schema& schema,
                                                                      std::string_view text,
                                                                      std::string_view source) {
  std::vector<std::string> warnings;
  auto fault = first_fault(schema, warnings);
  if (!fault) return warnings;
  return std::unexpected(report(*fault, text, source));
}

std::expected<std::vector<std::string>, fake_spb::Error> check_schema_file(const fake_spb::Schema& schema,
                                                                           const std::filesystem::path& path) {
  std::vector<std::string> warnings;
  auto fault = first_fault(schema, warnings);
  if (!fault) return warnings;
  auto text = fake_spb::read_utf8_file(path);
  if (!text) return std::unexpected(fake_spb::Error::parse_toml(fault->message));
  return std::unexpected(report(*fault, *text, path.native()));
}

}  // namespace radaz_ivozo::sparkplug3
