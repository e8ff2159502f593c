/*
 * Checks a loaded schema's ids and metric names in document order, stopping at the first fault and
 * gathering case-only warnings along the way. A fault records only a Place, which is turned into a
 * text position through the reader's kept places after the walk. The warnings are returned only
 * when there is no fault.
 */
#include "sparkplug3/schema_check.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "fake_spb/faker.hpp"
#include "fake_spb/topic.hpp"

namespace radaz_ivozo::sparkplug3 {

namespace {

using fake_spb::MetricSchema;
using fake_spb::NodeDeviceSchema;
namespace schema_reader = fake_spb::schema_reader;

// Where a fault stands, as a path through the document: looked up among the places the
// reader kept only when there is a fault to report.
struct Place {
  // Which element: entry indexes node_devices, metric indexes that entry's metrics; GroupId uses
  // neither.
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
  if (!fake_spb::topic::id_level(id).is_one_level())
    return "invalid Sparkplug id: string " + in_quotes(id) + ", expected no `+`, `/`, `#` or NUL";
  return std::nullopt;
}

bool valid_quality(const fake_spb::ValueSchema& value) {
  const auto* int32 = std::get_if<fake_json::NumberSchema<std::int32_t>>(&value.kind);
  if (int32 == nullptr) return false;
  const auto* fixed = std::get_if<fake_json::NumberSchema<std::int32_t>::Fixed>(&int32->variant);
  // Only the Fixed variant of an int32 number qualifies; any other number kind, or a fixed value
  // other than these three, is a fault.
  return fixed != nullptr && (fixed->value == 0 || fixed->value == 192 || fixed->value == 500);
}

// ASCII only: bytes outside A to Z, UTF-8 included, stay as they are, so only ASCII case
// differences are warned about.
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
  // first_ maps each folded name to its first spelling. Example: Temp, temp, temp, TEMP gives two
  // warnings, Temp/temp and Temp/TEMP; an exact repeat of the first spelling returns early and a
  // spelling already warned stays silent.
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
  // Device ids need only be unique per node, so (node, device) pairs are tracked, and case
  // warnings for device ids are kept per node too.
  std::set<std::pair<std::string, std::string>> devices;  // (node, device) met so far
  CaseFolds node_ids("node ids");
  std::map<std::string, CaseFolds> device_ids;  // by node
  for (std::size_t e = 0; e < schema.node_devices.size(); ++e) {
    const NodeDeviceSchema& entry = schema.node_devices[e];
    if (auto bad = id_fault(entry.node)) return Fault{{Place::What::Node, e}, *bad};
    // A node listed on its own and again with each of its devices repeats the same spelling, which
    // never warns.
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
        // Seeded first, so a schema metric on a node named bdSeq or Node Control/Rebirth is a
        // repeat, and one differing from them only in case gets a warning.
        names.insert(own);
        metric_names.add(own, warnings);
      }
    }
    // An entry with no metric list has nothing more to check; its ids were checked above.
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

schema_reader::Offset place_of(const Place& place, const schema_reader::Places& places) {
  switch (place.what) {
    case Place::What::GroupId: return places.group_id();
    case Place::What::Node: return places.node(place.entry);
    case Place::What::Device: return places.device(place.entry);
    case Place::What::MetricName: return places.metric_name(place.entry, place.metric);
    case Place::What::Quality: return places.property(place.entry, place.metric, "Quality");
  }
  // Reached only by a What value outside the five listed.
  return schema_reader::nowhere;
}

}  // namespace

std::expected<std::vector<std::string>, fake_spb::Error> check_schema(const schema_reader::LocatedSchema& located) {
  std::vector<std::string> warnings;
  auto fault = first_fault(located.schema, warnings);
  // Warnings gathered before the fault are dropped with it.
  if (!fault) return warnings;
  return std::unexpected(located.fault_at(place_of(fault->place, located.places), fault->message));
}

}  // namespace radaz_ivozo::sparkplug3
