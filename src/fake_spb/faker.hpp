#pragma once

// The runtime state of one simulated Sparkplug B publisher, an edge node or one device of an
// edge node, and the payloads it builds.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "fake_json/schema.hpp"
#include "fake_spb/alias_table.hpp"
#include "fake_spb/error.hpp"
#include "fake_spb/pb/payload.hpp"
#include "fake_spb/schema.hpp"

namespace radaz_ivozo::fake_spb {

// The names of the node-control metrics a node's births and death carry besides the schema's.
inline constexpr std::string_view kBdSeqMetric = "bdSeq";
inline constexpr std::string_view kRebirthMetric = "Node Control/Rebirth";

// A value written to a metric by a command, in the value field its datatype uses: int_value,
// long_value, float_value, double_value, boolean_value or string_value.
using WrittenValue = std::variant<std::uint32_t, std::uint64_t, float, double, bool, std::string>;

// A written value in the value field its datatype uses; text borrowed from `written`.
pb::Scalar scalar_of(const WrittenValue& written);

// The bdSeq metric of a node's births and deaths: name, timestamp, datatype and value; no
// alias.
pb::payload::Metric bdseq_metric(std::uint64_t timestamp, std::uint64_t bdseq, pb::DataType datatype);

// NDEATH or DDEATH: the timestamp, a node's bdSeq metric, and the seq when there is one.
pb::Bytes encode_death(std::uint64_t timestamp, const std::optional<pb::payload::Metric>& bdseq,
                       std::optional<std::uint8_t> seq);

struct NodeGroup;
using NodeMap = std::unordered_map<std::string, NodeGroup>;

// One edge node (device_id absent) or one device. A copy keeps the ids and its own aliases
// and shares everything else with the faker it was copied from: the timestamp generator, the
// metric list, the bdSeq, sequence and alias counters and the sequences of its datetime
// metrics (atomic, so copies may live on different threads). Fakers built from one list count
// their datetimes each on their own. Payload operations and get_alias need exclusive access
// to the copy.
class NodeDeviceFaker {
 public:
  static NodeDeviceFaker new_node(std::string group_id,
                                  std::shared_ptr<const fake_json::TimestampSchema> timestamp,
                                  std::string node_id, std::shared_ptr<const MetricList> metrics);
  static NodeDeviceFaker new_device(std::string group_id,
                                    std::shared_ptr<const fake_json::TimestampSchema> timestamp,
                                    std::string node_id, std::string device_id,
                                    std::shared_ptr<const MetricList> metrics);

  const std::string& group_id() const { return group_id_; }
  const std::string& node_id() const { return node_id_; }
  const std::optional<std::string>& device_id() const { return device_id_; }
  bool is_node() const { return !device_id_.has_value(); }
  const MetricList& metrics() const { return *metrics_; }
  // Current values of the shared counters: the next bdSeq and seq a payload would take.
  std::uint8_t bdseq_counter() const { return counters_->bdseq.load(); }
  std::uint8_t seq_counter() const { return counters_->seq.load(); }

  // The node id; for a device "node/device".
  std::string display_id() const;
  // "<namespace>/<group>/NCMD/<node>" (topic::kNamespace), for a device too.
  std::string ncmd_topic() const;
  // "<namespace>/<group>/N<suffix>/<node>", for a device "<namespace>/<group>/D<suffix>/<node>/<device>".
  std::string gen_topic(std::string_view suffix) const;
  std::string birth_topic() const { return gen_topic("BIRTH"); }
  std::string data_topic() const { return gen_topic("DATA"); }
  std::string death_topic() const { return gen_topic("DEATH"); }

  // The alias of a metric name: 0, 1, 2, ... from the shared counter in the order this copy
  // first meets each name, stable afterwards.
  std::uint64_t get_alias(std::string_view name);

  // NBIRTH or DBIRTH. Takes one bdSeq (node only) and one seq, and appends to name_lines
  // "name: <name>, alias: <alias>\n" for every metric of the birth (nothing when it fails):
  // the lines a run prints for each birth it publishes.
  std::expected<pb::Bytes, Error> birth_payload(std::string& name_lines);
  // NDEATH: bdSeq read, not taken; one seq taken.
  std::expected<pb::Bytes, Error> death_payload();
  // NDATA or DDATA: every schema metric by alias, without names; one seq taken.
  std::expected<pb::Bytes, Error> data_payload();

  // What a data payload may do besides the clean default, for report by exception and
  // injected faults.
  struct DataOptions {
    // Bit i set: metrics()[i] is carried (and drawn). Empty: every metric.
    std::span<const std::uint64_t> changed;
    // Added to the payload's and the metrics' timestamps (a skewed clock), saturating at 0.
    std::int64_t timestamp_shift = 0;
    // The first metric carried takes kUnknownAlias, an alias no birth gives.
    bool unknown_alias = false;
  };
  static constexpr std::uint64_t kUnknownAlias = std::uint64_t{1} << 62;
  std::expected<pb::Bytes, Error> data_payload(const DataOptions& options);
  // The shared seq counter moved on by n: the next payload's seq is n later (256 - 1: the
  // last payload's seq again).
  void skip_seq(std::uint8_t n) { counters_->seq.fetch_add(n); }

  // One metric per schema metric, in file order, with fresh values; names only for a birth.
  // The metrics borrow their text from buffers of the calling thread and stay valid until
  // the next payload operation of any faker on that thread.
  std::expected<std::span<const pb::payload::Metric>, Error> metric_values(bool birth,
                                                                          std::uint64_t timestamp);

  // ---- Sparkplug 3.0 forms: the caller owns the clock, the node's seq and bdSeq ----

  // Fixes the alias of metrics()[i] to first + i for good (one alias space per edge node);
  // call it before any payload.
  void assign_aliases(std::uint64_t first);
  // NBIRTH (bdSeq as Int64 and Node Control/Rebirth, both without alias, before the schema
  // metrics) or DBIRTH, `timestamp` on the payload and on every metric. Appends the name
  // lines of the aliased metrics, as birth_payload does.
  std::expected<pb::Bytes, Error> birth_payload_at(std::uint64_t timestamp, std::uint8_t seq, std::uint64_t bdseq,
                                                   std::string& name_lines);
  // NDATA or DDATA by alias and value only (no datatype), `timestamp` on payload and metrics.
  std::expected<pb::Bytes, Error> data_payload_at(std::uint64_t timestamp, std::uint8_t seq);
  std::expected<pb::Bytes, Error> data_payload_at(std::uint64_t timestamp, std::uint8_t seq,
                                                  const DataOptions& options);
  // metrics()[i] carries `value` in every later payload, until the next write.
  void write_value(std::size_t i, WrittenValue value);
  // The schema metric of that name or alias.
  std::optional<std::size_t> metric_index(std::string_view name) const;
  std::optional<std::size_t> metric_index_of_alias(std::uint64_t alias) const;
  // The Sparkplug datatype number of metrics()[i] (options unwrapped; 0 for an empty option).
  std::uint32_t metric_datatype(std::size_t i) const;

 private:
  struct Counters {
    std::atomic<std::uint8_t> bdseq{0};
    std::atomic<std::uint8_t> seq{0};
    std::atomic<std::uint64_t> alias{0};
    // Where each datetime description of the list stands for this entity, in list order
    // (see datetime_count): the list itself is read-only and may be read by many entities.
    std::unique_ptr<fake_json::TimestampCell[]> datetimes;
  };

  // Payload messages and generated text, kept from one payload to the next so that the hot
  // path reuses their capacity. One set per thread, shared by every faker whose payloads the
  // thread builds: building a payload never waits, so two builds never overlap on a thread,
  // and a run of 100,000 entities keeps a set of buffers per worker, not per entity.
  struct Scratch {
    // Births and data keep separate messages: each keeps its metric layout (a node birth
    // starts with two node-control metrics), so their nested vectors settle.
    pb::Payload birth;
    pb::Payload data;
    // Text of generated strings; a deque so that views stay valid as it grows.
    std::deque<std::string> strings;
    std::size_t strings_used = 0;
    // The data path writes a payload here, then copies it once into an exactly sized buffer;
    // metadata and properties pass through the two messages below on their way to bytes.
    std::vector<std::uint8_t> data_bytes;
    pb::payload::MetaData metadata;
    pb::payload::PropertySet properties;

    std::string& next_string();
  };
  static Scratch& thread_scratch();

  // What a data payload writes for metrics()[i] that the list alone decides: the datatype and
  // where the value comes from, options unwrapped.
  struct DataMetric {
    std::uint8_t datatype = 0;
    // Option wrappers before the leaf: one coin each, a false one leaves the value absent.
    std::uint16_t coins = 0;
    // The datetime cell of the leaf, when it is a datetime; the properties' cells follow.
    std::uint32_t first_cell = 0;
    // The first datetime cell of the metric's properties.
    std::uint32_t property_cell = 0;
    // The first non-option description; null when the wrappers end in an empty option.
    const ValueSchema* leaf = nullptr;
    // No flags, metadata or properties: the common metric, written without looking at them.
    bool plain = true;
  };
  // One per metric list, shared by every faker that reads the list: a group of thousands of
  // entities with one list keeps one plan, not one each.
  struct DataPlan {
    std::vector<DataMetric> metrics;
    std::size_t datetimes = 0;  // cells the list's datetimes take in each faker
  };
  static std::shared_ptr<const DataPlan> plan_of(const MetricList& metrics);
  friend NodeMap node_devices(Schema schema);

  NodeDeviceFaker(std::string group_id, std::shared_ptr<const fake_json::TimestampSchema> timestamp,
                  std::string node_id, std::optional<std::string> device_id,
                  std::shared_ptr<const MetricList> metrics, std::shared_ptr<const DataPlan> plan = nullptr);

  std::uint64_t metric_alias(std::size_t i) { return aliases_.of_metric(i, *metrics_, counters_->alias); }
  std::expected<void, Error> fill_metrics(std::span<pb::payload::Metric> out, bool birth,
                                          std::uint64_t timestamp);
  // The birth in the scratch message, its metrics filled: written values applied, name lines
  // appended, stamped and encoded.
  std::expected<pb::Bytes, Error> encode_birth(std::uint64_t timestamp, std::uint8_t seq, std::string& name_lines);
  fake_json::TimestampCell* datetime_cells() const { return counters_->datetimes.get(); }
  // The data path; the Sparkplug 3.0 form leaves datatypes out, takes written values and the
  // caller's seq, where the default takes the shared counter's.
  template <bool kSparkplug3>
  std::expected<pb::Bytes, Error> write_data(std::uint64_t timestamp, std::uint8_t seq,
                                             const DataOptions* options = nullptr);
  std::expected<std::uint64_t, Error> payload_timestamp() const;

  std::string group_id_;
  std::string node_id_;
  std::optional<std::string> device_id_;
  std::shared_ptr<const fake_json::TimestampSchema> timestamp_;
  std::shared_ptr<const MetricList> metrics_;
  std::shared_ptr<const DataPlan> plan_;
  std::shared_ptr<Counters> counters_;
  AliasTable aliases_;
  // Values written by commands, by metric index; null until the first write.
  std::shared_ptr<std::vector<std::optional<WrittenValue>>> written_;
};

// The datetime cells a metric's descriptions take, counted in the order every faker walks
// them: the value's (behind its options), then the properties' in the map's order.
std::size_t datetime_count(const ValueSchema& value);
std::size_t datetime_count(const MetricSchema& metric);

// The fakers of one edge node: the node's own (absent when the node id occurs only in device
// entries) and its devices in schema order.
struct NodeGroup {
  std::optional<NodeDeviceFaker> node;
  std::vector<NodeDeviceFaker> devices;
};

// Refuses ids that cannot be levels of the topic names built from them
// (topic::check_id_level): the group id, then each entry's node and device id in file order,
// so that the first such id of the file is the one reported.
std::expected<void, radaz_ivozo::Error> check_topic_ids(const Schema& schema);

// Groups the schema's entries by node id. For a node id with several node entries the last
// one wins; every device entry yields its own faker, repeated device ids included.
NodeMap node_devices(Schema schema);

}  // namespace radaz_ivozo::fake_spb
