/*
 * Reads a stream of broker messages as Sparkplug B and keeps running figures and rule findings.
 * observe splits the topic, counts the message, decodes the payload into a reused buffer, measures
 * latency and dispatches to one on_* handler per message type. Handlers update a per-node record
 * (life, seq counter, bdSeq, learned metrics) found or created by node_for and device_for, both
 * capped. Every rule result passes through check, which honours the profile. finish must run once
 * at the end to turn deaths still waiting for a birth into findings.
 */
#include "observe/observer.hpp"

#include <algorithm>
#include <utility>

#include "sparkplug3/host_state.hpp"

namespace radaz_ivozo::observe {

namespace {

using fake_spb::pb::Payload;
using fake_spb::topic::TopicView;
using Metric = fake_spb::pb::payload::Metric;

// One entry per Rule, in the enum's order, since info and Figures::violations index this array by
// the rule's value.
constexpr std::array<RuleInfo, kRuleCount> kRules = {{
    {"topic-shape", true, "topic is namespace/group/TYPE/node[/device] or namespace/STATE/host"},
    {"payload-decodes", true, "payload is a Sparkplug B payload"},
    {"birth-qos0-not-retained", true, "NBIRTH and DBIRTH at QoS 0, not retained"},
    {"data-qos0-not-retained", true, "NDATA and DDATA at QoS 0, not retained"},
    {"nbirth-seq-zero", true, "NBIRTH carries seq 0"},
    {"nbirth-bdseq", true, "NBIRTH carries a bdSeq metric"},
    {"nbirth-rebirth-metric", true, "NBIRTH carries Node Control/Rebirth, Boolean, false"},
    {"birth-after-host-online", true, "births only while a primary host is online"},
    {"dbirth-after-nbirth", true, "DBIRTH only after its node's NBIRTH"},
    {"data-after-birth", true, "DATA only after the birth of its node or device"},
    {"data-while-online", true, "no DATA from a node or device after its death"},
    {"metric-known", true, "DATA metrics have an alias or name their birth gave"},
    {"datatype-as-born", true, "a DATA metric's datatype is the one of its birth"},
    {"seq-follows", true, "seq follows on by 1 modulo 256"},
    {"ndeath-bdseq-matches", true, "NDEATH bdSeq matches the NBIRTH's"},
    {"ndeath-without-seq", true, "NDEATH carries no seq"},
    {"data-without-datatype", false, "DATA metrics leave the datatype out"},
}};

// Lowest payload timestamp, in milliseconds, taken as a clock reading; anything earlier counts as
// not_a_clock.
constexpr std::uint64_t kYear2001Ms = 978'307'200'000;
constexpr std::int64_t kHourUs = 3'600'000'000;
// The datatype value the Node Control/Rebirth metric must carry.
constexpr std::uint32_t kBoolean = 11;

std::size_t type_index(MessageType type) { return static_cast<std::size_t>(type); }

bool is_birth(MessageType t) { return t == MessageType::NBIRTH || t == MessageType::DBIRTH; }
bool is_data(MessageType t) { return t == MessageType::NDATA || t == MessageType::DDATA; }

std::string number(std::uint64_t n) { return std::to_string(n); }

std::string seq_text(const Payload& p) { return p.seq ? "seq " + number(*p.seq) : "no seq"; }

std::string qos_text(const Message& m) {
  return "QoS " + number(m.qos) + (m.retain ? ", retained" : ", not retained");
}

// The bdSeq metric's value, as the 3.0 mode (long_value, Int64) or another writer
// (int_value) sends it.
std::optional<std::uint64_t> bdseq_of(const Payload& p) {
  // Only the first metric named bdSeq decides; a value of any other type gives no bdSeq.
  for (const Metric& m : p.metrics) {
    if (m.name != "bdSeq") continue;
    if (m.value.index() == Metric::kLong) return std::get<Metric::kLong>(m.value);
    if (m.value.index() == Metric::kInt) return std::get<Metric::kInt>(m.value);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

const RuleInfo& info(Rule rule) { return kRules[static_cast<std::size_t>(rule)]; }

// Under Sparkplug3 every rule applies; the default profile turns off the rules that its own
// traffic breaks on purpose.
bool applies(Rule rule, Profile profile) {
  if (profile == Profile::Sparkplug3) return true;
  switch (rule) {
    case Rule::NodeBirthSeqZero:           // the will took seq 0
    case Rule::DeviceBirthAfterNodeBirth:  // devices publish on their own schedule
    case Rule::DeathBdSeqMatches:          // the will keeps bdSeq 0
    case Rule::NodeDeathWithoutSeq:
    case Rule::DataWithoutDatatype:
    case Rule::BirthAfterHostOnline:
      return false;
    default:
      return true;
  }
}

// Sums failures over all rules, or only over the MUST rules when must_only is set.
std::uint64_t Figures::violations(bool must_only) const {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < kRuleCount; ++i) {
    if (!must_only || kRules[i].must) n += rules[i].failed;
  }
  return n;
}

Observer::Observer(Settings settings) : settings_(settings) {}

bool Observer::on(Rule rule) const { return applies(rule, settings_.profile); }

// A rule that is off is neither checked nor counted. Only the first occurrences_kept failures keep
// their text, so memory stays bounded however often a rule fails.
void Observer::check(Rule rule, bool ok, std::string_view topic, std::string_view expected, std::string_view got) {
  if (!on(rule)) return;
  RuleFigures& r = figures_.rules[static_cast<std::size_t>(rule)];
  ++r.checked;
  if (ok) return;
  ++r.failed;
  if (r.first.size() < settings_.occurrences_kept)
    r.first.push_back({std::string(topic), std::string(expected), std::string(got)});
}

void Observer::observe(const Message& m) {
  ++figures_.messages;
  figures_.bytes += m.payload.size();
  const std::optional<TopicView> topic = TopicView::split(m.topic);
  // An invalid topic is still counted, under the extra by_type slot kInvalidTopic.
  if (!settings_.count_only) check(Rule::TopicShape, topic.has_value(), m.topic, "a Sparkplug topic", "another shape");
  if (!topic) {
    ++figures_.by_type[kInvalidTopic].messages;
    figures_.by_type[kInvalidTopic].bytes += m.payload.size();
    return;
  }
  TypeFigures& by_type = figures_.by_type[type_index(topic->message_type)];
  ++by_type.messages;
  by_type.bytes += m.payload.size();
  if (topic->message_type == MessageType::STATE) {
    if (!settings_.count_only) on_state(*topic, m.payload);
    return;
  }

  // count_only skips decoding: only the metric count is taken, and a payload it cannot count adds
  // no metrics.
  if (settings_.count_only) {
    if (auto metrics = fake_spb::pb::count_metrics(m.payload)) {
      by_type.metrics += *metrics;
      figures_.metrics += *metrics;
    }
    return;
  }

  // Commands and retained copies are never tracked per node. A device beyond the device cap drops
  // node tracking for this message too, so no seq or life check sees half of it.
  const bool edge_message = topic->message_type != MessageType::NCMD && topic->message_type != MessageType::DCMD;
  Node* node = settings_.node_checks && edge_message && !m.retain ? node_for(*topic) : nullptr;
  Entity* device = node && topic->device_id ? device_for(*node, *topic->device_id) : nullptr;
  if (node && topic->device_id && !device) node = nullptr;

  // decode writes into decoded_, and the handlers below read decoded_.payload rather than taking
  // it as an argument.
  auto decoded = fake_spb::pb::decode(m.payload, decoded_);
  check(Rule::PayloadDecodes, decoded.has_value(), m.topic, "a Sparkplug B payload",
        decoded ? std::string() : decoded.error().message());
  if (!decoded) {
    // The message most likely took a seq number: the next one may skip it without a gap.
    if (node) (device && settings_.profile == Profile::Default ? device->lenient_gap : node->lenient_gap) = true;
    return;
  }
  const Payload& p = decoded_.payload;
  by_type.metrics += p.metrics.size();
  figures_.metrics += p.metrics.size();
  // A payload of a million empty metrics would keep a vector of that size for good.
  if (decoded_.payload.metrics.capacity() > 65'536) decoded_ = {};

  const MessageType type = topic->message_type;
  // Words for a finding are made only for one: this runs for every message.
  const bool qos0 = m.qos == 0 && !m.retain;
  if (is_birth(type)) check(Rule::BirthQosRetain, qos0, m.topic, "QoS 0, not retained", qos0 ? "" : qos_text(m));
  if (is_data(type)) check(Rule::DataQosRetain, qos0, m.topic, "QoS 0, not retained", qos0 ? "" : qos_text(m));
  if (m.retain) {
    ++figures_.retained;
    return;
  }
  // A will's timestamp is when it was made, not when the broker sent it.
  if (type != MessageType::NDEATH) measure_latency(p, m.arrival_us);
  // Messages of untracked nodes still count births and deaths, but only if they decoded.
  if (!node) {
    if (settings_.node_checks) ++figures_.untracked_messages;
    if (type == MessageType::NBIRTH || type == MessageType::DBIRTH) ++figures_.births;
    if (type == MessageType::NDEATH || type == MessageType::DDEATH) ++figures_.deaths;
    return;
  }
  switch (type) {
    case MessageType::NBIRTH: on_node_birth(*node, m); break;
    case MessageType::NDEATH: on_node_death(*node, m); break;
    case MessageType::DBIRTH: on_device_birth(*node, *device, m); break;
    case MessageType::DDEATH: on_device_death(*node, *device, m); break;
    case MessageType::NDATA: on_data(*node, node->self, false, m); break;
    case MessageType::DDATA: on_data(*node, *device, true, m); break;
    default: break;  // commands: counted and decoded, nothing more to check
  }
}

// A death left pending matched no later birth: it is counted unmatched, and the expected text
// shows the node's last bdSeq if it had one.
void Observer::finish() {
  for (auto& [key, node] : nodes_) {
    if (!node.pending_death) continue;
    ++figures_.deaths_unmatched;
    check(Rule::DeathBdSeqMatches, false, node.pending_topic,
          node.bdseq ? "bdSeq " + number(*node.bdseq) : std::string("an NBIRTH before"),
          "bdSeq " + number(*node.pending_death));
    node.pending_death.reset();
  }
}

// The key is built in the reused key_ string, so a known node costs no allocation. A new node
// beyond max_nodes gets nullptr, and its messages count as untracked.
Observer::Node* Observer::node_for(const TopicView& topic) {
  key_.assign(topic.group_id);
  key_ += '/';
  key_ += topic.edge_node_id;
  if (auto it = nodes_.find(std::string_view(key_)); it != nodes_.end()) return &it->second;
  if (nodes_.size() >= settings_.max_nodes) return nullptr;
  Node& node = nodes_[key_];
  ++figures_.nodes_tracked;
  // The first message of a new node is its birth, or in the default profile possibly a device
  // birth; anything else marks it late, and its checks relax until its next NBIRTH.
  const bool device_birth_first =
      settings_.profile == Profile::Default && topic.message_type == MessageType::DBIRTH;
  if (topic.message_type != MessageType::NBIRTH && !device_birth_first) {
    // Started watching after its birth: nothing is known of its metrics until the next one.
    node.late = true;
    ++figures_.nodes_joined_late;
  }
  return &node;
}

// devices_ counts devices over all nodes against max_devices; an unknown device beyond the cap
// gets nullptr.
Observer::Entity* Observer::device_for(Node& node, std::string_view device) {
  if (auto it = node.devices.find(device); it != node.devices.end()) return &it->second;
  if (devices_ >= settings_.max_devices) return nullptr;
  ++devices_;
  return &node.devices[std::string(device)];
}

void Observer::measure_latency(const Payload& p, std::int64_t arrival_us) {
  if (!p.timestamp) return;
  // The upper bound keeps the conversion to microseconds below from overflowing int64.
  if (*p.timestamp < kYear2001Ms || *p.timestamp > static_cast<std::uint64_t>(INT64_MAX / 1000)) {
    ++figures_.not_a_clock;
    return;
  }
  // A timestamp of T ms arriving at T * 1000 + 2500 us gives 2500 us. A timestamp 2 ms ahead gives
  // -2000 and goes into negative_latency as 2000.
  const std::int64_t latency = arrival_us - static_cast<std::int64_t>(*p.timestamp) * 1000;
  if (latency >= kHourUs || latency <= -kHourUs) {
    ++figures_.not_a_clock;
  } else if (latency < 0) {
    figures_.negative_latency.add(static_cast<std::uint64_t>(-latency));
  } else {
    figures_.latency.add(static_cast<std::uint64_t>(latency));
  }
}

// next < 0 means no seq is expected yet: the first valid seq only sets it. With next 10: seq 10
// passes; seq 11 passes only right after an undecodable message; seq 14 is a gap of 4 and moves
// next to 15; seq 9 (ahead 255) is a repeat; seq 250 (ahead 240) is late. Repeats and late
// messages leave next as it was.
void Observer::check_seq(int& next, bool& lenient, const Payload& p, std::string_view topic, bool is_data) {
  const bool was_lenient = std::exchange(lenient, false);
  if (!p.seq || *p.seq > 255) {
    check(Rule::SeqFollows, false, topic, next < 0 ? "a seq 0 to 255" : "seq " + number(next), seq_text(p));
    return;
  }
  const int seq = static_cast<int>(*p.seq);
  if (next < 0) {
    next = (seq + 1) % 256;
    return;
  }
  const int ahead = (seq - next + 256) % 256;
  if (ahead == 0 || (ahead == 1 && was_lenient)) {
    check(Rule::SeqFollows, true, topic, {}, {});
    next = (seq + 1) % 256;
    return;
  }
  check(Rule::SeqFollows, false, topic, "seq " + number(next), seq_text(p));
  if (is_data) ++figures_.rebirth_for_seq;
  if (ahead < 128) {
    ++figures_.seq_gaps;
    figures_.seq_missing += ahead;
    next = (seq + 1) % 256;
  } else if (ahead == 255) {
    ++figures_.seq_repeats;
  } else {
    // An earlier message came late: it was counted missing when the gap opened.
    ++figures_.seq_out_of_order;
    if (figures_.seq_missing > 0) --figures_.seq_missing;
  }
}

// Returns the entity's names and aliases to the shared metrics_kept_ budget before clearing them.
void Observer::forget(Entity& e) {
  metrics_kept_ -= e.by_alias.size() + e.by_name.size();
  e.by_alias.clear();
  e.by_name.clear();
  e.incomplete = false;
}

// A metric that would push the shared count past max_metrics is skipped whole and marks the entity
// incomplete, which stops unknown-metric findings for it. A missing datatype is stored as 0, which
// on_data treats as no type to compare. A repeated alias or name is not counted twice.
void Observer::learn_birth(Entity& e, const Payload& p) {
  forget(e);
  for (const Metric& m : p.metrics) {
    const std::size_t cost = (m.alias ? 1 : 0) + (m.name ? 1 : 0);
    if (metrics_kept_ + cost > settings_.max_metrics) {
      e.incomplete = true;
      ++figures_.metrics_over_cap;
      continue;
    }
    const std::uint32_t datatype = m.datatype.value_or(0);
    if (m.alias && e.by_alias.emplace(*m.alias, datatype).second) ++metrics_kept_;
    if (m.name && e.by_name.emplace(std::string(*m.name), datatype).second) ++metrics_kept_;
  }
}

// Keeps nodes_online or devices_online equal to the number of entities in state Born; every life
// change goes through here.
void Observer::set_life(Entity& e, Life life, bool device) {
  std::uint64_t& online = device ? figures_.devices_online : figures_.nodes_online;
  if (e.life == Life::Born) --online;
  if (life == Life::Born) ++online;
  e.life = life;
}

// Only devices still born are taken down, so devices_online drops once per device.
void Observer::node_death(Node& node) {
  set_life(node.self, Life::Dead, false);
  for (auto& [id, device] : node.devices) {
    if (device.life == Life::Born) set_life(device, Life::Dead, true);
  }
}

// Unparsable STATE payloads are ignored. Hosts are keyed by the topic's last part; once 1024 are
// known, new ones are not kept, while known ones still update.
void Observer::on_state(const TopicView& topic, std::span<const std::uint8_t> payload) {
  auto state = sparkplug3::parse_host_state(
      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!state) return;
  if (auto it = hosts_.find(topic.edge_node_id); it != hosts_.end()) {
    it->second = state->online;
  } else if (hosts_.size() < 1024) {
    hosts_.emplace(std::string(topic.edge_node_id), state->online);
  }
}

void Observer::on_node_birth(Node& node, const Message& m) {
  const Payload& p = decoded_.payload;
  ++figures_.births;
  if (node.self.life == Life::Born) ++figures_.rebirths;
  node.late = false;
  node.overtaken = false;

  // The host check runs only once any STATE message has been seen; before that nothing is known of
  // hosts.
  if (!hosts_.empty()) {
    const bool any_online = std::ranges::any_of(hosts_, [](const auto& h) { return h.second; });
    check(Rule::BirthAfterHostOnline, any_online, m.topic, "a primary host online", "every host offline");
  }
  check(Rule::NodeBirthSeqZero, p.seq == 0u, m.topic, "seq 0", seq_text(p));
  // The next expected seq is this one plus one, modulo 256; with no seq, or one above 255, it
  // stays unset until the next message.
  if (settings_.profile == Profile::Sparkplug3) {
    node.next_seq = p.seq && *p.seq < 256 ? static_cast<int>(*p.seq + 1) % 256 : -1;
  } else {
    node.next_seq = -1;  // the count goes on over births: the first message after starts it
    if (p.seq && *p.seq < 256) node.next_seq = static_cast<int>(*p.seq + 1) % 256;
  }
  node.lenient_gap = false;

  const std::optional<std::uint64_t> bdseq = bdseq_of(p);
  check(Rule::NodeBirthBdSeq, bdseq.has_value(), m.topic, "a bdSeq metric", "none");
  const Metric* rebirth = nullptr;
  for (const Metric& metric : p.metrics) {
    // The last metric with this name is the one checked.
    if (metric.name == "Node Control/Rebirth") rebirth = &metric;
  }
  const bool rebirth_ok = rebirth && rebirth->datatype == kBoolean && rebirth->value.index() == Metric::kBoolean &&
                          !std::get<Metric::kBoolean>(rebirth->value);
  check(Rule::NodeBirthRebirthMetric, rebirth_ok, m.topic, "Node Control/Rebirth, Boolean, false",
        !rebirth ? "none" : "another datatype or value");

  learn_birth(node.self, p);
  // Each device goes back to Unborn and drops its metrics, so its data fails until its own DBIRTH
  // comes again.
  if (settings_.profile == Profile::Sparkplug3) {
    // A new session: its devices are born again after it.
    for (auto& [id, device] : node.devices) {
      set_life(device, Life::Unborn, true);
      forget(device);
    }
  }
  set_life(node.self, Life::Born, false);
  node.bdseq = bdseq;

  // A pending death whose bdSeq equals this birth's ends the session at once; overtaken then makes
  // later device births and data pass unchecked until the next NBIRTH.
  if (node.pending_death) {
    // MQTT orders messages per topic only: the will of this very session may have come
    // first. It ends the session that has just begun.
    if (bdseq == node.pending_death) {
      ++figures_.deaths;
      node_death(node);
      node.overtaken = true;
      check(Rule::DeathBdSeqMatches, true, node.pending_topic, {}, {});
    } else {
      ++figures_.deaths_unmatched;
      check(Rule::DeathBdSeqMatches, false, node.pending_topic, "bdSeq of a birth",
            "bdSeq " + number(*node.pending_death));
    }
    node.pending_death.reset();
  }
}

// The death is taken at once when the bdSeq rule is off, the node joined late, or its bdSeq equals
// the live birth's. Otherwise it waits for a birth with that bdSeq, and a death already waiting
// counts as unmatched.
void Observer::on_node_death(Node& node, const Message& m) {
  const Payload& p = decoded_.payload;
  check(Rule::NodeDeathWithoutSeq, !p.seq, m.topic, "no seq", seq_text(p));
  const std::optional<std::uint64_t> bdseq = bdseq_of(p);
  if (!on(Rule::DeathBdSeqMatches) || node.late || (bdseq && bdseq == node.bdseq)) {
    ++figures_.deaths;
    check(Rule::DeathBdSeqMatches, true, m.topic, {}, {});
    node_death(node);
    return;
  }
  if (node.pending_death) {
    ++figures_.deaths_unmatched;
    check(Rule::DeathBdSeqMatches, false, node.pending_topic, "bdSeq of a birth", "bdSeq " + number(*node.pending_death));
  }
  // Either a stale will (a host ignores it) or the will of a birth still on its way.
  node.pending_death = bdseq.value_or(UINT64_MAX);
  node.pending_topic = std::string(m.topic);
}

// The birth counts even when the node is overtaken. Under Sparkplug3 a DBIRTH takes the next
// number of the node's shared seq; in the default profile it restarts the device's own counter
// from its seq.
void Observer::on_device_birth(Node& node, Entity& device, const Message& m) {
  const Payload& p = decoded_.payload;
  ++figures_.births;
  if (node.overtaken) return;  // born and dead already, for all we can tell
  if (!node.late)
    check(Rule::DeviceBirthAfterNodeBirth, node.self.life == Life::Born, m.topic, "its NBIRTH before",
          node.self.life == Life::Dead ? "its node dead" : "no NBIRTH");
  if (settings_.profile == Profile::Sparkplug3) {
    check_seq(node.next_seq, node.lenient_gap, p, m.topic, false);
  } else {
    device.lenient_gap = false;
    device.next_seq = p.seq && *p.seq < 256 ? static_cast<int>(*p.seq + 1) % 256 : -1;
  }
  learn_birth(device, p);
  set_life(device, Life::Born, true);
}

void Observer::on_device_death(Node& node, Entity& device, const Message& m) {
  const Payload& p = decoded_.payload;
  ++figures_.deaths;
  // A DDEATH takes a shared seq number only under Sparkplug3; in the default profile its seq is
  // not checked.
  if (settings_.profile == Profile::Sparkplug3) check_seq(node.next_seq, node.lenient_gap, p, m.topic, false);
  if (device.life == Life::Born) set_life(device, Life::Dead, true);
}

void Observer::on_data(Node& node, Entity& entity, bool device, const Message& m) {
  const Payload& p = decoded_.payload;
  // Node data, and all data under Sparkplug3, follow the node's counter; default-profile device
  // data follow the device's own.
  if (settings_.profile == Profile::Sparkplug3 || !device) {
    check_seq(node.next_seq, node.lenient_gap, p, m.topic, true);
  } else {
    check_seq(entity.next_seq, entity.lenient_gap, p, m.topic, true);
  }
  // Seq is checked even for late or overtaken nodes; their life and metrics are unknown, so the
  // rest is skipped.
  if (node.late || node.overtaken) return;

  // In 3.0 a device lives within its node's session; in the default mode each keeps its own.
  const Life life = device && settings_.profile == Profile::Sparkplug3 && node.self.life != Life::Born
                        ? node.self.life
                        : entity.life;
  // A Dead entity fails both rules; an Unborn one fails only DataAfterBirth, which tells the
  // rebirth reasons apart.
  if (life != Life::Born) {
    const bool dead = life == Life::Dead;
    check(Rule::DataAfterBirth, dead, m.topic, device ? "a DBIRTH before" : "an NBIRTH before", "none");
    if (dead) {
      check(Rule::DataWhileOnline, false, m.topic, device ? "a DBIRTH after the death" : "an NBIRTH after the death",
            "none");
      ++figures_.rebirth_for_offline;
    } else {
      ++figures_.rebirth_for_data_before_birth;
    }
    return;
  }
  check(Rule::DataAfterBirth, true, m.topic, {}, {});
  check(Rule::DataWhileOnline, true, m.topic, {}, {});

  const Metric* unknown = nullptr;
  const Metric* mistyped = nullptr;
  std::uint32_t born_type = 0;
  bool has_datatype = false;
  // Only the first unknown metric and the first mistyped one are reported. An alias, when present,
  // is looked up instead of the name. A stored datatype of 0, or none in the data, skips the type
  // comparison.
  for (const Metric& metric : p.metrics) {
    has_datatype |= metric.datatype.has_value();
    std::optional<std::uint32_t> known;
    if (metric.alias) {
      if (auto it = entity.by_alias.find(*metric.alias); it != entity.by_alias.end()) known = it->second;
    } else if (metric.name) {
      if (auto it = entity.by_name.find(*metric.name); it != entity.by_name.end()) known = it->second;
    }
    if (!known) {
      if (!unknown && !entity.incomplete) unknown = &metric;
    } else if (metric.datatype && *known != 0 && *metric.datatype != *known && !mistyped) {
      mistyped = &metric;
      born_type = *known;
    }
  }
  auto name_of = [](const Metric& metric) {
    if (metric.alias) return "alias " + number(*metric.alias);
    if (metric.name) return "name \"" + std::string(*metric.name) + "\"";
    return std::string("neither alias nor name");
  };
  // At most one unknown-metric reason is counted per message, however many metrics are unknown.
  check(Rule::MetricKnown, !unknown, m.topic, "an alias or name of the birth", unknown ? name_of(*unknown) : "");
  if (unknown) ++figures_.rebirth_for_unknown_metric;
  check(Rule::DatatypeAsBorn, !mistyped, m.topic, mistyped ? "datatype " + number(born_type) : "",
        mistyped ? "datatype " + number(*mistyped->datatype) + " for " + name_of(*mistyped) : "");
  check(Rule::DataWithoutDatatype, !has_datatype, m.topic, "no datatype", "a datatype");
}

}  // namespace radaz_ivozo::observe
