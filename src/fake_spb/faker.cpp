/*
 * Builds the runtime fakers of a schema and forms their Sparkplug topic names. node_devices first
 * makes equal metric lists share one object, then caches one DataPlan per list address, so entries
 * with equal lists reuse both the list and its plan. Each constructed faker still gets fresh
 * counters and its own datetime cells. check_topic_ids runs apart from this and stops at the first
 * id that fails.
 */
#include "fake_spb/faker.hpp"

#include <algorithm>

#include "fake_spb/schema_reader/shared_metric_lists.hpp"
#include "fake_spb/topic.hpp"

namespace radaz_ivozo::fake_spb {

using topic::kNamespace;

// Unwraps options down to the leaf, and an empty option anywhere means no datetime:
// Option(Option(Timestamp)) gives 1, Option(empty) gives 0.
std::size_t datetime_count(const ValueSchema& value) {
  const ValueSchema* s = &value;
  while (const auto* option = std::get_if<OptionSchema>(&s->kind)) {
    if (!option->value) return 0;
    s = option->value.get();
  }
  return std::holds_alternative<fake_json::TimestampSchema>(s->kind) ? 1 : 0;
}

// A metric whose value and two properties are all datetimes takes 3 cells, the value's first.
std::size_t datetime_count(const MetricSchema& metric) {
  std::size_t count = datetime_count(metric.value);
  if (metric.properties) {
    for (const auto& [name, value] : *metric.properties) count += datetime_count(value);
  }
  return count;
}

NodeDeviceFaker::NodeDeviceFaker(std::string group_id,
                                 std::shared_ptr<const fake_json::TimestampSchema> timestamp,
                                 std::string node_id, std::optional<std::string> device_id,
                                 std::shared_ptr<const MetricList> metrics, std::shared_ptr<const DataPlan> plan)
    : group_id_(std::move(group_id)),
      node_id_(std::move(node_id)),
      device_id_(std::move(device_id)),
      timestamp_(std::move(timestamp)),
      metrics_(metrics ? std::move(metrics) : std::make_shared<const MetricList>()),
      counters_(std::make_shared<Counters>()) {
  // plan_of reads *metrics_, so it runs here, after metrics_ is set; a null list has already
  // become an empty one, so metrics_ is never null.
  plan_ = plan ? std::move(plan) : plan_of(*metrics_);
  // The plan may be shared, but the cells are this faker's own, sized by the plan; a list without
  // datetimes allocates nothing.
  if (plan_->datetimes > 0) counters_->datetimes = std::make_unique<fake_json::TimestampCell[]>(plan_->datetimes);
}

NodeDeviceFaker NodeDeviceFaker::new_node(std::string group_id,
                                          std::shared_ptr<const fake_json::TimestampSchema> timestamp,
                                          std::string node_id,
                                          std::shared_ptr<const MetricList> metrics) {
  return NodeDeviceFaker(std::move(group_id), std::move(timestamp), std::move(node_id),
                         std::nullopt, std::move(metrics));
}

NodeDeviceFaker NodeDeviceFaker::new_device(std::string group_id,
                                            std::shared_ptr<const fake_json::TimestampSchema> timestamp,
                                            std::string node_id, std::string device_id,
                                            std::shared_ptr<const MetricList> metrics) {
  return NodeDeviceFaker(std::move(group_id), std::move(timestamp), std::move(node_id),
                         std::move(device_id), std::move(metrics));
}

std::string NodeDeviceFaker::display_id() const {
  if (!device_id_) return node_id_;
  // Node "n1" with device "d1" gives "n1/d1".
  return node_id_ + "/" + *device_id_;
}

std::string NodeDeviceFaker::ncmd_topic() const {
  std::string topic(kNamespace);
  topic += group_id_;
  topic += "/NCMD/";
  topic += node_id_;
  return topic;
}

std::string NodeDeviceFaker::gen_topic(std::string_view suffix) const {
  std::string topic(kNamespace);
  topic += group_id_;
  // Group "g", suffix "DATA", node "n1", device "d1" gives kNamespace followed by "g/DDATA/n1/d1";
  // without the device, "g/NDATA/n1".
  topic += device_id_ ? "/D" : "/N";
  topic += suffix;
  topic += '/';
  topic += node_id_;
  if (device_id_) {
    topic += '/';
    topic += *device_id_;
  }
  return topic;
}

std::uint64_t NodeDeviceFaker::get_alias(std::string_view name) {
  return aliases_.of_name(name, *metrics_, counters_->alias);
}

std::expected<void, radaz_ivozo::Error> check_topic_ids(const Schema& schema) {
  // Each check's error is returned unchanged, so the caller sees the first bad id.
  if (auto group = topic::check_id_level("group id", schema.group_id); !group) return group;
  for (const NodeDeviceSchema& entry : schema.node_devices) {
    if (auto node = topic::check_id_level("node id", entry.node); !node) return node;
    if (entry.device) {
      if (auto device = topic::check_id_level("device id", *entry.device); !device) return device;
    }
  }
  return {};
}

NodeMap node_devices(Schema schema) {
  schema_reader::share_equal_metric_lists(schema.node_devices);
  // Keyed by list address, which only groups equal lists after the sharing above. An entry without
  // a list gets a null plan, and the constructor then builds one from the empty list.
  std::unordered_map<const MetricList*, std::shared_ptr<const NodeDeviceFaker::DataPlan>> plans;
  NodeMap map;
  for (NodeDeviceSchema& entry : schema.node_devices) {
    // operator[] creates the group on first mention, so a node id met only in device entries
    // leaves node empty.
    NodeGroup& group = map[entry.node];
    std::shared_ptr<const NodeDeviceFaker::DataPlan> plan;
    if (entry.metrics) {
      auto& known = plans[entry.metrics.get()];
      if (!known) known = NodeDeviceFaker::plan_of(*entry.metrics);
      plan = known;
    }
    if (entry.device) {
      group.devices.push_back(NodeDeviceFaker(schema.group_id, schema.timestamp, entry.node, std::move(*entry.device),
                                              std::move(entry.metrics), std::move(plan)));
    } else {
      // Plain assignment, so a later node entry with the same id replaces an earlier one.
      group.node = NodeDeviceFaker(schema.group_id, schema.timestamp, entry.node, std::nullopt,
                                   std::move(entry.metrics), std::move(plan));
    }
  }
  return map;
}

}  // namespace radaz_ivozo::fake_spb
