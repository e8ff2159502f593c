/*
 * Implements --check by walking the schema's nodes in file order and setting each one up as a run
 * would. It then prints one summary: counts, load per interval and per second, the largest birth
 * and data payloads, and the warnings gathered on the way. Checker builds one birth and one data
 * payload per shape of entity, keeps the largest of each kind and collects warning lines. The free
 * helpers format intervals and rates, test a node's NCMD topic and describe a scenario. Everything
 * is printed in one print_lines call at the end, so a set-up error returns before any output.
 */
#include "check.hpp"

#include <algorithm>
#include <cstdio>
#include <span>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fake_spb/faker.hpp"
#include "fake_spb/topic.hpp"
#include "lib/output.hpp"
#include "mqtt/packets.hpp"
#include "stats/figures.hpp"

namespace radaz_ivozo::redodod {

namespace {

using fake_spb::NodeDeviceFaker;
using stats::grouped;

// "5s", "0.25s", "inf".
std::string interval_text(Duration d) {
  // The largest duration is shown as inf rather than as a count of seconds.
  if (d == Duration::max()) return "inf";
  std::string text = std::to_string(d.seconds);
  if (d.nanoseconds != 0) {
    char fraction[16];
    // Nine zero-padded digits, then trailing zeros dropped: 250000000 ns gives ".25", so the text
    // is "0.25s". The fraction is nonzero here, so at least one digit stays.
    std::snprintf(fraction, sizeof fraction, ".%09u", d.nanoseconds);
    std::string f = fraction;
    while (f.back() == '0') f.pop_back();
    text += f;
  }
  return text + "s";
}

std::string per_second(std::uint64_t count, Duration interval) {
  // An infinite interval publishes nothing per second. A zero interval must not reach this
  // division, and the caller prints its own line for that case.
  if (interval == Duration::max()) return "0";
  const double seconds = double(interval.seconds) + double(interval.nanoseconds) / 1e9;
  return stats::rate(double(count) / seconds);
}

struct Largest {
  std::size_t bytes = 0;
  std::string what;
};

class Checker {
 public:
  void entity(NodeDeviceFaker& faker) {
    // Entities that read one metric list build payloads of one shape: one sample each.
    if (!sampled_.insert({&faker.metrics(), faker.is_node()}).second) return;
    const bool node = faker.is_node();
    // A check sizes births without publishing them: their name lines are not printed.
    std::string name_lines;
    // The birth is built only to be measured; the name lines it fills are discarded.
    auto birth = faker.birth_payload(name_lines);
    measure(birth, faker, faker.birth_topic(), node ? "NBIRTH" : "DBIRTH", largest_birth_);
    auto data = faker.data_payload();
    measure(data, faker, faker.data_topic(), node ? "NDATA" : "DDATA", largest_data_);
  }

  void warn(std::string text) { warnings_.push_back("warning: " + std::move(text)); }

  // A warning for each wildcard `id` holds, '+' first; `named` is how the id is shown.
  void warn_wildcards(const std::string& named, std::string_view id) {
    const fake_spb::topic::IdLevel level = fake_spb::topic::id_level(id);
    for (const auto& [held, wildcard] : {std::pair{level.plus, "+"}, std::pair{level.hash, "#"}}) {
      if (held) warn(named + " contains '" + wildcard + "', which MQTT topic names cannot carry");
    }
  }

  const Largest& largest_birth() const { return largest_birth_; }
  const Largest& largest_data() const { return largest_data_; }
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  void measure(const std::expected<fake_spb::pb::Bytes, fake_spb::Error>& payload, const NodeDeviceFaker& faker,
               const std::string& topic, const char* type, Largest& largest) {
    const std::string what = std::string(type) + " of " + faker.display_id();
    if (!payload) {
      warn("the " + what + " cannot be built: " + payload.error().to_error().to_line());
      return;
    }
    const std::size_t size = payload->size();
    // The first payload measured is kept whatever its size, since an empty what means no entry
    // yet. Later ones replace it only when strictly larger, so a tie keeps the earliest entity.
    if (size > largest.bytes || largest.what.empty()) largest = {size, what};
    // The limit the client applies before it queues a message.
    if (mqtt::publish_size(topic, *payload, mqtt::QoS::AtMostOnce) > mqtt::max_remaining_length) {
      // The warning quotes the payload's size, but the test counts the whole PUBLISH packet with
      // its topic, so a payload somewhat under the limit can still be refused.
      warn("the " + what + " takes " + grouped(size) + " bytes, beyond the " + grouped(mqtt::max_remaining_length) +
           " bytes an MQTT packet can carry: it is never sent");
    }
  }

  std::set<std::pair<const void*, bool>> sampled_;
  Largest largest_birth_;
  Largest largest_data_;
  std::vector<std::string> warnings_;
};

// A node's engine knows a rebirth command by the node id that its topic reads back as.
std::optional<std::string> ncmd_fault(const NodeDeviceFaker& node) {
  const std::string topic = node.ncmd_topic();
  // Parsing the topic back is how a rebirth command is matched to this node, so an id that comes
  // out differently from the topic never matches.
  auto parsed = fake_spb::topic::TopicComponents::parse(topic);
  if (!parsed) return "its NCMD topic " + topic + " cannot be parsed: " + parsed.error().to_line();
  // Both the message type and the node id must read back; the text names the id that came out.
  if (parsed->message_type != fake_spb::message_type::MessageType::NCMD || parsed->edge_node_id != node.node_id()) {
    return "its NCMD topic " + topic + " reads back as node " + parsed->edge_node_id;
  }
  return std::nullopt;
}

// "scenario FILE: seed 42, report changes (probability 0.2), 2 faults", then a line per fault
// with the nodes it hits and when.
std::string scenario_lines(const Scenario& scenario, const Args& args, std::span<const std::string> node_ids) {
  // The command line's seed wins over the scenario's. With neither, fault membership below is
  // computed with seed 0.
  const std::optional<std::uint64_t> seed = args.seed ? args.seed : scenario.seed;
  std::string lines = "scenario " + args.scenario->string() + ": seed " + (seed ? std::to_string(*seed) : "none");
  const ReportSchema& report = scenario.report;
  switch (report.policy) {
    case ReportPolicy::Periodic: lines += ", report periodic"; break;
    case ReportPolicy::Changes:
      lines += ", report changes (probability " + number_text(report.change_probability) + ")";
      break;
    case ReportPolicy::Hybrid:
      lines += ", report hybrid (probability " + number_text(report.change_probability) + ", max silence " +
               span_text(report.max_silence) + ")";
      break;
  }
  lines += ", " + std::to_string(scenario.faults.size()) + (scenario.faults.size() == 1 ? " fault\n" : " faults\n");
  for (std::size_t i = 0; i < scenario.faults.size(); ++i) {
    const FaultSchema& f = scenario.faults[i];
    std::size_t hit = 0;
    // Counts the nodes this fault selects, given its index in the fault list and the seed.
    for (const std::string& id : node_ids) hit += fault_hits(f, i, seed.value_or(0), id) ? 1 : 0;
    lines += "fault " + std::string(name_of(f.kind)) + " (line " + std::to_string(f.line) + "): " + grouped(hit) +
             " of " + grouped(node_ids.size()) + " nodes, ";
    const std::string window = span_text(f.duration) + " from " + span_text(f.start);
    // Window faults cover their whole duration. Event faults have either a fixed count of
    // injections or a per-interval probability, and a missing probability is printed as 0.
    if (is_window_kind(f.kind)) {
      lines += "a window of " + window;
    } else if (f.count) {
      lines += std::to_string(*f.count) + (*f.count == 1 ? " injection in " : " injections in ") + window;
    } else {
      lines += "probability " + number_text(f.probability.value_or(0)) + " an interval in " + window;
    }
    lines += f.fraction && !seed ? " (a fraction without a seed: other nodes on every run)\n" : "\n";
  }
  return lines;
}

}  // namespace

std::expected<void, Error> check_schema(fake_spb::Schema schema, const Args& args, const Scenario* scenario) {
  Checker checker;
  const std::string group_id = schema.group_id;
  // Node ids in the file's order, with how many node entries each has.
  std::vector<std::string> order;
  std::unordered_map<std::string, std::size_t> node_entries;
  for (const auto& entry : schema.node_devices) {
    // try_emplace adds a zero count only for a new id, so order keeps each id once, at its first
    // appearance. Only entries without a device count as node entries.
    auto [it, first] = node_entries.try_emplace(entry.node, 0);
    if (first) order.push_back(entry.node);
    if (!entry.device) ++it->second;
  }
  checker.warn_wildcards("group id " + group_id, group_id);

  // The schema is moved into the grouped node map here, which is why the group id was copied
  // above.
  fake_spb::NodeMap nodes = fake_spb::node_devices(std::move(schema));
  std::uint64_t devices = 0, node_metrics = 0, device_metrics = 0;
  for (const std::string& node_id : order) {
    fake_spb::NodeGroup& group = nodes.at(node_id);
    // The checks of a run's node set-up, with its errors.
    if (!group.node) return std::unexpected(Error("node " + node_id + " metrics is empty"));
    auto death = group.node->death_payload();
    if (!death) return std::unexpected(Error("build death payload error", death.error().to_error()));

    // operator[] inserts nothing here, because every id in order is already in node_entries.
    if (node_entries[node_id] > 1) {
      checker.warn("node " + node_id + " has " + std::to_string(node_entries[node_id]) +
                   " node entries: the last one is used");
    }
    // A node whose NCMD topic does not read back as itself is only warned about; the check goes
    // on.
    if (auto fault = ncmd_fault(*group.node)) checker.warn("node " + node_id + " never sees a rebirth command: " + *fault);
    checker.warn_wildcards("node id " + node_id, node_id);
    node_metrics += group.node->metrics().size();
    checker.entity(*group.node);
    for (NodeDeviceFaker& device : group.devices) {
      ++devices;
      device_metrics += device.metrics().size();
      checker.warn_wildcards("device id " + device.display_id(), *device.device_id());
      checker.entity(device);
    }
  }
  if (order.empty()) checker.warn("the schema has no edge node: a run publishes nothing");

  // Each interval carries one data payload per node and per device, with every metric in it: 3
  // nodes with 7 devices give 10 payloads.
  const std::uint64_t payloads = order.size() + devices;
  const std::uint64_t metrics = node_metrics + device_metrics;
  std::string lines = "schema " + args.schema.string() + ": group " + group_id + "\n";
  // The counts below are taken over every node of the file; the shard only adds this line.
  if (args.shard) {
    lines += "shard " + std::to_string(args.shard->index) + "/" + std::to_string(args.shard->count) +
             ": the nodes at positions " + std::to_string(args.shard->index) + " modulo " +
             std::to_string(args.shard->count) + " of the file\n";
  }
  lines += "nodes " + grouped(order.size()) + ", devices " + grouped(devices) + ", metrics " + grouped(metrics) + " (" +
           grouped(node_metrics) + " of nodes, " + grouped(device_metrics) + " of devices)\n";
  const std::string interval = interval_text(args.report_interval);
  lines += "every " + interval + ": " + grouped(payloads) + " data payloads, " + grouped(metrics) + " metrics; ";
  // A zero interval publishes as fast as the broker allows, so no rate exists and the division in
  // per_second is avoided.
  if (args.report_interval == Duration{}) {
    lines += "per second: as many as the broker takes (interval 0s)\n";
  } else {
    lines += "per second: " + per_second(payloads, args.report_interval) + " payloads, " +
             per_second(metrics, args.report_interval) + " metrics\n";
  }
  // An empty what means no payload of this kind was measured, as with a schema that has no node.
  if (!checker.largest_birth().what.empty()) {
    lines += "largest birth: " + grouped(checker.largest_birth().bytes) + " bytes, " + checker.largest_birth().what + "\n";
  }
  if (!checker.largest_data().what.empty()) {
    lines += "largest data: " + grouped(checker.largest_data().bytes) + " bytes, " + checker.largest_data().what + "\n";
  }
  if (scenario) {
    lines += scenario_lines(*scenario, args, order);
    // Scenario warnings are added after the schema's warnings and before the count is taken.
    for (std::string& warning : scenario_warnings(*scenario, order)) checker.warn(std::move(warning));
  }
  for (const std::string& warning : checker.warnings()) lines += warning + "\n";
  const std::size_t count = checker.warnings().size();
  // Counts schema and scenario warnings together: 0 gives "no warnings", 1 gives "1 warning", any
  // other count gives the number.
  lines += count == 0 ? "no warnings\n" : (count == 1 ? "1 warning\n" : std::to_string(count) + " warnings\n");
  print_lines(lines);
  return {};
}

}  // namespace radaz_ivozo::redodod
