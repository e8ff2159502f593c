#pragma once

// What arrives on a broker, read as Sparkplug B: messages, metrics and bytes by type, the
// nodes and devices online, end-to-end latency from payload timestamps, loss and order from
// sequence numbers, and the Sparkplug rules an observer of the traffic can check. Pure: the
// caller reads the network and the clock and hands over each message with its arrival time.
//
// Memory is bounded by the nodes and metrics tracked (both capped, the excess counted), never
// by the number of messages or the time observed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fake_spb/message_type.hpp"
#include "fake_spb/pb/decode.hpp"
#include "fake_spb/topic.hpp"
#include "observe/histogram.hpp"

namespace radaz_ivozo::observe {

using fake_spb::message_type::MessageType;

// Which rules hold. Sparkplug3: the 3.0 rules. Default: the traffic of this program's
// default mode, which keeps a seq per device, starts NBIRTH at seq 1, keeps the will's bdSeq
// at 0 and may send a DBIRTH before its NBIRTH; the rules those contradict are off.
enum class Profile : std::uint8_t { Sparkplug3, Default };

enum class Rule : std::uint8_t {
  TopicShape,
  PayloadDecodes,
  BirthQosRetain,
  DataQosRetain,
  NodeBirthSeqZero,
  NodeBirthBdSeq,
  NodeBirthRebirthMetric,
  BirthAfterHostOnline,
  DeviceBirthAfterNodeBirth,
  DataAfterBirth,
  DataWhileOnline,
  MetricKnown,
  DatatypeAsBorn,
  SeqFollows,
  DeathBdSeqMatches,
  NodeDeathWithoutSeq,
  DataWithoutDatatype,
};
inline constexpr std::size_t kRuleCount = static_cast<std::size_t>(Rule::DataWithoutDatatype) + 1;

struct RuleInfo {
  std::string_view id;    // "seq-follows"
  bool must;              // MUST, else SHOULD
  std::string_view text;  // what it asks, in a few words
};
const RuleInfo& info(Rule rule);
bool applies(Rule rule, Profile profile);

struct Settings {
  Profile profile = Profile::Sparkplug3;
  // Per-node checks (sequence, births, aliases). Off when this observer sees only a share of
  // the messages (a shared subscription): every gap would be another observer's message.
  bool node_checks = true;
  // Messages, metrics and bytes by type only: no decoding beyond counting the metrics.
  bool count_only = false;
  std::size_t max_nodes = 100'000;
  std::size_t max_devices = 1'000'000;
  std::size_t max_metrics = 10'000'000;  // names and aliases kept over every node and device
  std::size_t occurrences_kept = 3;      // first findings kept per rule
};

struct Message {
  std::string_view topic;
  std::span<const std::uint8_t> payload;
  std::uint8_t qos = 0;
  bool retain = false;          // as published (the subscription asks for Retain As Published)
  std::int64_t arrival_us = 0;  // UTC microseconds since the epoch when it was read
};

// A finding: where, what a rule expected and what came instead.
struct Occurrence {
  std::string topic;
  std::string expected;
  std::string got;
  friend bool operator==(const Occurrence&, const Occurrence&) = default;
};

struct RuleFigures {
  std::uint64_t checked = 0;
  std::uint64_t failed = 0;
  std::vector<Occurrence> first;
};

struct TypeFigures {
  std::uint64_t messages = 0;
  std::uint64_t metrics = 0;
  std::uint64_t bytes = 0;
};

// Index kInvalidTopic of Figures::by_type: topics that are no Sparkplug topic.
inline constexpr std::size_t kInvalidTopic = 9;

struct Figures {
  std::array<TypeFigures, kInvalidTopic + 1> by_type{};
  std::uint64_t messages = 0;
  std::uint64_t metrics = 0;
  std::uint64_t bytes = 0;
  std::uint64_t retained = 0;  // not tracked: a retained copy says nothing of now

  std::uint64_t births = 0;  // NBIRTH and DBIRTH
  std::uint64_t deaths = 0;  // NDEATH and DDEATH
  std::uint64_t rebirths = 0;  // NBIRTH of a node online
  std::uint64_t nodes_online = 0;
  std::uint64_t devices_online = 0;

  // Latency in microseconds: arrival minus payload timestamp; negative ones (clocks apart)
  // in a histogram of their own, by magnitude. Timestamps that are plainly not a clock
  // (before 2001, or an hour or more away from the arrival) are counted, not measured.
  Histogram latency;
  Histogram negative_latency;
  std::uint64_t not_a_clock = 0;

  std::uint64_t seq_gaps = 0;
  std::uint64_t seq_missing = 0;  // messages the gaps leave out, less those that came late
  std::uint64_t seq_repeats = 0;
  std::uint64_t seq_out_of_order = 0;
  std::uint64_t deaths_unmatched = 0;  // NDEATH whose bdSeq no birth had

  // Why a host application would ask this traffic for a rebirth.
  std::uint64_t rebirth_for_seq = 0;
  std::uint64_t rebirth_for_unknown_metric = 0;
  std::uint64_t rebirth_for_data_before_birth = 0;
  std::uint64_t rebirth_for_offline = 0;

  std::uint64_t nodes_tracked = 0;
  std::uint64_t untracked_messages = 0;  // of nodes and devices beyond the caps
  std::uint64_t metrics_over_cap = 0;    // birth metrics not kept (their node's checks relax)
  std::uint64_t nodes_joined_late = 0;   // first seen without their birth: checked from the next

  std::array<RuleFigures, kRuleCount> rules{};

  std::uint64_t violations(bool must_only) const;
};

// Lets maps keyed by std::string be searched with a string_view, without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
template <class T>
using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

class Observer {
 public:
  explicit Observer(Settings settings);

  void observe(const Message& message);
  // The observation ends: a death still waiting for its birth becomes a finding.
  void finish();

  const Figures& figures() const { return figures_; }
  const Settings& settings() const { return settings_; }

 private:
  enum class Life : std::uint8_t { Unborn, Born, Dead };
  struct Entity {
    Life life = Life::Unborn;
    bool incomplete = false;  // its birth's metrics went over the cap
    bool lenient_gap = false; // an undecodable message took the next seq
    int next_seq = -1;        // per device (default profile)
    std::unordered_map<std::uint64_t, std::uint32_t> by_alias;  // datatype
    TextMap<std::uint32_t> by_name;
  };
  struct Node {
    Entity self;
    bool late = false;  // no birth seen yet although it publishes
    int next_seq = -1;  // the node's own (default profile) or the one of node and devices (3.0)
    bool lenient_gap = false;
    std::optional<std::uint64_t> bdseq;
    std::optional<std::uint64_t> pending_death;  // an NDEATH's bdSeq that matched no birth yet
    std::string pending_topic;
    bool overtaken = false;  // this session's will came before its birth: what follows is in flight
    TextMap<Entity> devices;
  };

  void check(Rule rule, bool ok, std::string_view topic, std::string_view expected, std::string_view got);
  bool on(Rule rule) const;
  Node* node_for(const fake_spb::topic::TopicView& topic);
  Entity* device_for(Node& node, std::string_view device);
  void measure_latency(const fake_spb::pb::Payload& payload, std::int64_t arrival_us);
  void check_seq(int& next, bool& lenient, const fake_spb::pb::Payload& payload, std::string_view topic,
                 bool is_data);
  void learn_birth(Entity& entity, const fake_spb::pb::Payload& payload);
  void forget(Entity& entity);
  void set_life(Entity& entity, Life life, bool device);
  void node_death(Node& node);

  void on_state(const fake_spb::topic::TopicView& topic, std::span<const std::uint8_t> payload);
  void on_node_birth(Node& node, const Message& m);
  void on_node_death(Node& node, const Message& m);
  void on_device_birth(Node& node, Entity& device, const Message& m);
  void on_device_death(Node& node, Entity& device, const Message& m);
  void on_data(Node& node, Entity& entity, bool device, const Message& m);

  Settings settings_;
  Figures figures_;
  fake_spb::pb::DecodedPayload decoded_;
  std::string key_;  // group/node, reused
  TextMap<Node> nodes_;
  std::size_t metrics_kept_ = 0;
  std::size_t devices_ = 0;
  TextMap<bool> hosts_;  // primary host id -> online
};

}  // namespace radaz_ivozo::observe
