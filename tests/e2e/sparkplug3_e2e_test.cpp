// The --sparkplug3 mode against a real broker, seen by an independent observer (which also
// plays the primary host and the command sender) and by a proxy that records what the
// program sends and cuts its connections: the checks a Sparkplug 3.0 host application and
// its conformance tests make of an edge node.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mqtt_protocol.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sparkplug_b.pb.h"
#include "support/mosquitto_broker.hpp"
#include "support/mosquitto_observer.hpp"
#include "support/program.hpp"
#include "support/recording_proxy.hpp"

namespace radaz_ivozo::test_support {
namespace {

using namespace std::chrono_literals;
using SpbPayload = org::eclipse::tahu::protobuf::Payload;

// A node with two metrics and two devices; one device metric is an option (is_null when
// absent).
constexpr const char* kSchema = R"(
group_id = "G3"

[timestamp]
interval = "1000"

[[node_devices]]
node = "E1"
[[node_devices.metrics]]
name = "temperature"
value = { type = "double", range = { min = 0.0, max = 100.0 } }
[[node_devices.metrics]]
name = "setpoint"
value = { type = "int32", fixed = 5 }

[[node_devices]]
node = "E1"
device = "D1"
[[node_devices.metrics]]
name = "speed"
value = { type = "uint16", fixed = 10 }
[[node_devices.metrics]]
name = "label"
value = { type = "string", fixed = "x" }

[[node_devices]]
node = "E1"
device = "D2"
[[node_devices.metrics]]
name = "maybe"
value = { type = "option", value = { type = "boolean", fixed = true } }
)";

const std::vector<std::string> kDevices = {"D1", "D2"};
const std::set<std::string> kMetricNames = {"temperature", "setpoint", "speed", "label", "maybe"};

// A message of node E1 as the observer received it.
struct NodeMessage {
  std::string verb;    // NBIRTH, DDATA, ...
  std::string device;  // empty for node verbs
  SpbPayload payload;
  int qos = 0;
  bool retain = false;
  std::int64_t received_ms = 0;
};

std::vector<NodeMessage> node_messages(const std::vector<ReceivedMessage>& messages) {
  std::vector<NodeMessage> out;
  for (const auto& m : messages) {
    // spBv1.0/G3/VERB/E1[/D]
    std::vector<std::string> levels;
    std::size_t start = 0;
    for (std::size_t slash; (slash = m.topic.find('/', start)) != std::string::npos; start = slash + 1)
      levels.push_back(m.topic.substr(start, slash - start));
    levels.push_back(m.topic.substr(start));
    if (levels.size() < 4 || levels[0] != "spBv1.0" || levels[1] != "G3" || levels[3] != "E1") continue;
    // The commands are the test's own.
    if (levels[2] == "NCMD" || levels[2] == "DCMD") continue;
    NodeMessage message;
    message.verb = levels[2];
    if (levels.size() == 5) message.device = levels[4];
    EXPECT_TRUE(message.payload.ParseFromArray(m.payload.data(), int(m.payload.size()))) << m.topic;
    message.qos = m.qos;
    message.retain = m.retain;
    message.received_ms = m.received_ms;
    // C1: node verbs on G/VERB/E, device verbs on G/VERB/E/D.
    const bool device_verb = message.verb.starts_with("D");
    EXPECT_EQ(levels.size(), device_verb ? 5u : 4u) << m.topic;
    out.push_back(std::move(message));
  }
  return out;
}

std::size_t count_verb(const std::vector<NodeMessage>& messages, const std::string& verb) {
  return std::size_t(std::count_if(messages.begin(), messages.end(), [&](const auto& m) { return m.verb == verb; }));
}

const SpbPayload::Metric* metric_named(const SpbPayload& payload, const std::string& name) {
  for (const auto& m : payload.metrics())
    if (m.name() == name) return &m;
  return nullptr;
}

// Every check of a node's message stream that holds whatever happened to the connection:
// C7-C12 and the seq of C8. `name_alias` collects the alias of every metric name over all
// births, which must never change.
void check_stream(const std::vector<NodeMessage>& messages) {
  std::map<std::string, std::uint64_t> name_alias;
  int last_seq = -1;  // none before the first NBIRTH and after a death
  std::size_t dbirths_due = 0;            // DBIRTHs still owed to the current birth block
  std::set<std::string> born_devices;
  std::set<std::uint64_t> known_aliases;
  std::uint64_t last_timestamp = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const NodeMessage& m = messages[i];
    SCOPED_TRACE(::testing::Message() << "message " << i << ": " << m.verb << " " << m.device << " "
                                      << m.payload.ShortDebugString());
    for (const auto& metric : m.payload.metrics()) EXPECT_EQ(metric.timestamp(), m.payload.timestamp());
    if (m.verb == "NDEATH") {
      // A will is stamped when its CONNECT is made, any time before it is delivered.
      EXPECT_LE(std::int64_t(m.payload.timestamp()), m.received_ms + 5000);
      // C4/C7: only bdSeq, no seq; the will is QoS 1, an explicit one QoS 0; never retained.
      EXPECT_FALSE(m.payload.has_seq());
      ASSERT_EQ(m.payload.metrics_size(), 1);
      EXPECT_EQ(m.payload.metrics(0).name(), "bdSeq");
      EXPECT_FALSE(m.payload.metrics(0).has_alias());
      EXPECT_EQ(m.payload.metrics(0).datatype(), 4u);
      EXPECT_FALSE(m.retain);
      last_seq = -1;
      continue;
    }
    // C9: payload and metric timestamps from the clock, within 5 s of the observer's, and
    // never going back.
    EXPECT_LE(std::llabs(std::int64_t(m.payload.timestamp()) - m.received_ms), 5000);
    EXPECT_GE(m.payload.timestamp(), last_timestamp);
    last_timestamp = m.payload.timestamp();
    // C7: births, DATA and DDEATH at QoS 0, not retained.
    EXPECT_EQ(m.qos, 0);
    EXPECT_FALSE(m.retain);
    ASSERT_TRUE(m.payload.has_seq());
    if (m.verb == "NBIRTH") {
      // C8/C11: seq 0 and a new block of one DBIRTH per device; the last block complete.
      EXPECT_EQ(m.payload.seq(), 0u);
      EXPECT_EQ(dbirths_due, 0u) << "a birth block cut short";
      dbirths_due = kDevices.size();
      born_devices.clear();
      // C10: bdSeq and the rebirth control without alias, then every schema metric.
      const auto* bd = metric_named(m.payload, "bdSeq");
      ASSERT_NE(bd, nullptr);
      EXPECT_EQ(bd->datatype(), 4u);
      EXPECT_FALSE(bd->has_alias());
      const auto* rebirth = metric_named(m.payload, "Node Control/Rebirth");
      ASSERT_NE(rebirth, nullptr);
      EXPECT_EQ(rebirth->datatype(), 11u);
      EXPECT_FALSE(rebirth->has_alias());
      EXPECT_FALSE(rebirth->boolean_value());
      known_aliases.clear();
    } else {
      ASSERT_GE(last_seq, 0) << "a message before the session's NBIRTH";
      EXPECT_EQ(m.payload.seq(), std::uint32_t(last_seq + 1) % 256);
    }
    last_seq = int(m.payload.seq());
    if (m.verb == "NBIRTH" || m.verb == "DBIRTH") {
      if (m.verb == "DBIRTH") {
        ASSERT_GT(dbirths_due, 0u) << "a DBIRTH outside the block";
        EXPECT_EQ(m.device, kDevices[kDevices.size() - dbirths_due]);
        --dbirths_due;
      }
      for (const auto& metric : m.payload.metrics()) {
        EXPECT_TRUE(metric.has_datatype());
        // C10: a value, or is_null without one.
        const bool has_value = metric.value_case() != SpbPayload::Metric::VALUE_NOT_SET;
        EXPECT_NE(has_value, metric.is_null()) << metric.name();
        if (!metric.has_alias()) continue;
        // C12: unique over the block, and the same in every session.
        EXPECT_TRUE(known_aliases.insert(metric.alias()).second) << "alias reused: " << metric.alias();
        auto [it, inserted] = name_alias.emplace(metric.name(), metric.alias());
        EXPECT_EQ(it->second, metric.alias()) << metric.name();
      }
      continue;
    }
    // C11: no DATA or DDEATH inside a birth block.
    EXPECT_EQ(dbirths_due, 0u) << "data inside a birth block";
    if (m.verb == "DDEATH") {
      EXPECT_EQ(m.payload.metrics_size(), 0);
      continue;
    }
    ASSERT_TRUE(m.verb == "NDATA" || m.verb == "DDATA");
    for (const auto& metric : m.payload.metrics()) {
      // C12: alias only, and an alias of this session's births.
      EXPECT_FALSE(metric.has_name());
      EXPECT_FALSE(metric.has_datatype());
      EXPECT_TRUE(known_aliases.contains(metric.alias())) << metric.alias();
    }
  }
  std::set<std::string> names;
  for (const auto& [name, alias] : name_alias) names.insert(name);
  EXPECT_EQ(names, kMetricNames);
}

std::uint64_t bdseq_of(const SpbPayload& payload) {
  const auto* bd = metric_named(payload, "bdSeq");
  return bd == nullptr ? 9999 : bd->long_value();
}

std::uint64_t bdseq_of(const test_support::Bytes& bytes) {
  SpbPayload payload;
  EXPECT_TRUE(payload.ParseFromArray(bytes.data(), int(bytes.size())));
  return bdseq_of(payload);
}

std::vector<std::uint8_t> command(const std::string& name, bool value) {
  SpbPayload payload;
  payload.set_timestamp(1);
  auto* metric = payload.add_metrics();
  metric->set_name(name);
  metric->set_datatype(11);
  metric->set_boolean_value(value);
  const std::string s = payload.SerializeAsString();
  return {s.begin(), s.end()};
}

std::string state_json(bool online, std::int64_t timestamp) {
  return std::string("{\"online\":") + (online ? "true" : "false") + ",\"timestamp\":" + std::to_string(timestamp) + "}";
}

class Sparkplug3E2e : public ProgramTest {
 protected:
  static std::unique_ptr<ChildProcess> run(const std::string& schema, std::uint16_t port,
                                           std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "--sparkplug3");
    extra.push_back(schema);
    return start_program(against(port, "100ms", std::move(extra)));
  }

  static void watch(MosquittoObserver& observer) {
    // Retain As Published: the retain flag as the program sent it.
    observer.subscribe("spBv1.0/#", 1, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED);
  }

  // Waits until the observer has seen `n` messages of `verb` from E1.
  static bool wait_for_verb(MosquittoObserver& observer, const std::string& verb, std::size_t n,
                            std::chrono::milliseconds timeout = 10s) {
    return observer.wait_for(
        [&](const std::vector<ReceivedMessage>& messages) { return count_verb(node_messages(messages), verb) >= n; },
        timeout);
  }

  std::string schema_file(const std::string& text = kSchema) { return ProgramTest::schema_file(text); }
};

TEST_F(Sparkplug3E2e, SessionsAcrossCutsRebirthsCommandsAndAnOrderlyStop) {
  MosquittoBroker broker;
  MosquittoObserver observer(broker.port());
  watch(observer);
  RecordingProxy proxy(broker.port());
  auto program = run(schema_file(), proxy.port());

  ASSERT_TRUE(wait_for_verb(observer, "NBIRTH", 1)) << program->out();
  ASSERT_TRUE(wait_for_verb(observer, "DDATA", 4));
  // C5: three cuts; each brings the will (NDEATH) and a new session.
  for (std::size_t cut = 1; cut <= 3; ++cut) {
    proxy.cut();
    ASSERT_TRUE(wait_for_verb(observer, "NDEATH", cut)) << program->out();
    ASSERT_TRUE(wait_for_verb(observer, "NBIRTH", cut + 1)) << program->out();
    ASSERT_TRUE(wait_for_verb(observer, "NDATA", 3 * (cut + 1)));
  }
  ASSERT_EQ(proxy.connections(), 4u);

  // C13: a rebirth: births again, same bdSeq, no new connection.
  observer.publish("spBv1.0/G3/NCMD/E1", command("Node Control/Rebirth", true));
  ASSERT_TRUE(wait_for_verb(observer, "NBIRTH", 5)) << program->out();
  ASSERT_TRUE(wait_for_verb(observer, "NDATA", 14));
  // A burst of ten: at most two birth blocks (one at once if the spacing since the last has
  // passed, one held for the rest).
  for (int i = 0; i < 10; ++i) observer.publish("spBv1.0/G3/NCMD/E1", command("Node Control/Rebirth", true));
  ASSERT_TRUE(wait_for_verb(observer, "NBIRTH", 6));
  std::this_thread::sleep_for(2500ms);  // negative window: more than the spacing of two blocks
  EXPECT_LE(count_verb(node_messages(observer.messages()), "NBIRTH"), 7u);
  // Anything else: no births, the program goes on.
  const std::size_t births_before = count_verb(node_messages(observer.messages()), "NBIRTH");
  observer.publish("spBv1.0/G3/NCMD/E1", command("Node Control/Rebirth", false));
  observer.publish("spBv1.0/G3/NCMD/E1", std::string("rebirth!"));
  observer.publish("spBv1.0/G3/NCMD/E1", std::string());
  observer.publish("spBv1.0/G3/NCMD/E1", command("Node Control/Reboot", true));
  ASSERT_TRUE(program->wait_for_line("write to unknown metric Node Control/Reboot ignored")) << program->out();
  ASSERT_TRUE(program->wait_for_lines([](const std::string& l) { return l.starts_with("command ignored: "); }));
  std::this_thread::sleep_for(1500ms);  // negative window: a birth that must not come, held or not
  EXPECT_EQ(count_verb(node_messages(observer.messages()), "NBIRTH"), births_before);
  EXPECT_EQ(proxy.connections(), 4u);

  // C16: the signal: DDEATHs, NDEATH, DISCONNECT 0x04, then the broker's copy of the will.
  const auto signalled = std::chrono::steady_clock::now();
  program->send_signal(SIGTERM);
  ASSERT_EQ(program->wait_exit(), 0) << program->err();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s);
  ASSERT_TRUE(wait_for_verb(observer, "NDEATH", 5)) << program->out();
  ASSERT_TRUE(wait_for_verb(observer, "DDEATH", 2));
  EXPECT_EQ(program->lines_starting("task ").size(), 0u) << program->out();
  EXPECT_EQ(program->lines().back(), "receive SIGTERM signal");

  const auto messages = node_messages(observer.messages());
  check_stream(messages);

  // bdSeq: births of connection k carry k, and so does its will (C5, C9 of the births);
  // the rebirths keep the connection's value.
  std::vector<std::uint64_t> nbirth_bdseq, ndeath_bdseq;
  for (const auto& m : messages) {
    if (m.verb == "NBIRTH") nbirth_bdseq.push_back(bdseq_of(m.payload));
    if (m.verb == "NDEATH") ndeath_bdseq.push_back(bdseq_of(m.payload));
  }
  ASSERT_GE(nbirth_bdseq.size(), 6u);
  EXPECT_THAT(std::vector<std::uint64_t>(nbirth_bdseq.begin(), nbirth_bdseq.begin() + 4),
              ::testing::ElementsAre(0u, 1u, 2u, 3u));
  for (std::size_t i = 4; i < nbirth_bdseq.size(); ++i) EXPECT_EQ(nbirth_bdseq[i], 3u);
  EXPECT_THAT(ndeath_bdseq, ::testing::ElementsAre(0u, 1u, 2u, 3u, 3u));
  // C16: the DDEATHs before the explicit NDEATH, the seq going on.
  std::vector<std::string> tail;
  for (std::size_t i = messages.size() - 4; i < messages.size(); ++i) tail.push_back(messages[i].verb + messages[i].device);
  EXPECT_THAT(tail, ::testing::ElementsAre("DDEATHD1", "DDEATHD2", "NDEATH", "NDEATH"));
  EXPECT_EQ(messages[messages.size() - 2].qos, 0);  // the explicit one
  EXPECT_EQ(messages[messages.size() - 1].qos, 1);  // the will

  // What the broker was sent, connection by connection.
  const auto connections = proxy.packets();
  ASSERT_EQ(connections.size(), 4u);
  for (std::size_t k = 0; k < connections.size(); ++k) {
    SCOPED_TRACE(::testing::Message() << "connection " << k);
    const auto& packets = connections[k];
    ASSERT_FALSE(packets.empty());
    // C3/C4: clean start, no session kept; the will is this connection's NDEATH.
    auto connect = test_support::parse_connect(packets[0]);
    ASSERT_TRUE(connect.has_value());
    EXPECT_TRUE(connect->clean_start);
    EXPECT_EQ(connect->session_expiry.value_or(0), 0u);
    ASSERT_TRUE(connect->will);
    EXPECT_EQ(connect->will_qos, 1);
    EXPECT_FALSE(connect->will_retain);
    EXPECT_EQ(connect->will_topic, "spBv1.0/G3/NDEATH/E1");
    EXPECT_EQ(bdseq_of(connect->will_payload), k);
    // C6: NCMD and DCMD subscribed at QoS 1 before the first PUBLISH; C7/C13: that one is
    // the NBIRTH, with the will's bdSeq.
    std::vector<std::pair<std::string, std::uint8_t>> filters;
    std::optional<test_support::PublishPacket> first_publish;
    for (const ClientPacket& packet : packets) {
      if (auto subscribe = test_support::parse_subscribe(packet)) {
        EXPECT_FALSE(first_publish.has_value()) << "SUBSCRIBE after a PUBLISH";
        filters.insert(filters.end(), subscribe->filters.begin(), subscribe->filters.end());
      }
      if (!first_publish) first_publish = test_support::parse_publish(packet);
    }
    EXPECT_THAT(filters, ::testing::ElementsAre(std::pair<std::string, std::uint8_t>("spBv1.0/G3/NCMD/E1", 0x21),
                                                std::pair<std::string, std::uint8_t>("spBv1.0/G3/DCMD/E1/+", 0x21)));
    ASSERT_TRUE(first_publish.has_value());
    EXPECT_EQ(first_publish->topic, "spBv1.0/G3/NBIRTH/E1");
    EXPECT_EQ(bdseq_of(first_publish->payload), k);
  }
  // C16: the last connection ends with DISCONNECT 0x04, right after the explicit NDEATH.
  const auto& last = connections.back();
  ASSERT_GE(last.size(), 2u);
  EXPECT_EQ(test_support::parse_disconnect(last.back()), 0x04);
  auto ndeath = test_support::parse_publish(last[last.size() - 2]);
  ASSERT_TRUE(ndeath.has_value());
  EXPECT_EQ(ndeath->topic, "spBv1.0/G3/NDEATH/E1");
  EXPECT_EQ(ndeath->qos, 0);
  EXPECT_EQ(bdseq_of(ndeath->payload), 3u);
}

TEST_F(Sparkplug3E2e, WritesSetTheMetricAndAreEchoedAlone) {
  MosquittoBroker broker;
  MosquittoObserver observer(broker.port());
  watch(observer);
  auto program = run(schema_file(), broker.port());
  ASSERT_TRUE(wait_for_verb(observer, "DBIRTH", 2)) << program->out();
  const auto births = node_messages(observer.messages());
  std::map<std::string, std::uint64_t> alias;
  for (const auto& m : births)
    for (const auto& metric : m.payload.metrics())
      if (metric.has_alias()) alias[metric.name()] = metric.alias();

  // A device metric by name, a node metric by alias.
  SpbPayload speed;
  auto* metric = speed.add_metrics();
  metric->set_name("speed");
  metric->set_datatype(6);
  metric->set_int_value(77);
  observer.publish("spBv1.0/G3/DCMD/E1/D1", speed.SerializeAsString());
  SpbPayload setpoint;
  metric = setpoint.add_metrics();
  metric->set_alias(alias.at("setpoint"));
  metric->set_int_value(static_cast<std::uint32_t>(-3));
  observer.publish("spBv1.0/G3/NCMD/E1", setpoint.SerializeAsString());
  // Wrong type, unknown metric, unknown device: one line each.
  SpbPayload wrong;
  metric = wrong.add_metrics();
  metric->set_name("speed");
  metric->set_string_value("fast");
  observer.publish("spBv1.0/G3/DCMD/E1/D1", wrong.SerializeAsString());
  SpbPayload unknown;
  unknown.add_metrics()->set_name("nope");
  unknown.mutable_metrics(0)->set_int_value(1);
  observer.publish("spBv1.0/G3/DCMD/E1/D2", unknown.SerializeAsString());
  observer.publish("spBv1.0/G3/DCMD/E1/D9", unknown.SerializeAsString());
  ASSERT_TRUE(program->wait_for_line("write to metric speed ignored: not a value of datatype 6")) << program->out();
  ASSERT_TRUE(program->wait_for_line("write to unknown metric nope ignored"));
  ASSERT_TRUE(program->wait_for_line("command for unknown device D9 ignored"));
  // Data of both written entities after their echoes.
  const auto data_before = node_messages(observer.messages());
  ASSERT_TRUE(wait_for_verb(observer, "DDATA", count_verb(data_before, "DDATA") + 2 * kDevices.size()));
  ASSERT_TRUE(wait_for_verb(observer, "NDATA", count_verb(data_before, "NDATA") + 2));
  program->send_signal(SIGTERM);
  ASSERT_EQ(program->wait_exit(), 0);

  const auto messages = node_messages(observer.messages());
  check_stream(messages);
  // The echo: one metric, then every later DATA of the entity carries the written value.
  auto written_from = [&](const std::string& verb, const std::string& device, std::uint64_t a,
                          std::uint32_t value) {
    SCOPED_TRACE(verb + device);
    bool echoed = false;
    std::size_t later = 0;
    for (const auto& m : messages) {
      if (m.verb != verb || m.device != device) continue;
      const SpbPayload::Metric* found = nullptr;
      for (const auto& x : m.payload.metrics())
        if (x.alias() == a) found = &x;
      if (!echoed) {
        if (m.payload.metrics_size() == 1 && found != nullptr && found->int_value() == value) echoed = true;
        continue;
      }
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->int_value(), value);
      ++later;
    }
    EXPECT_TRUE(echoed);
    EXPECT_GT(later, 0u);
  };
  written_from("DDATA", "D1", alias.at("speed"), 77);
  written_from("NDATA", "", alias.at("setpoint"), static_cast<std::uint32_t>(-3));
}

TEST_F(Sparkplug3E2e, BirthsFollowThePrimaryHostsState) {
  MosquittoBroker broker;
  MosquittoObserver observer(broker.port());
  watch(observer);
  RecordingProxy proxy(broker.port());
  const std::int64_t t = 1'700'000'000'000;
  // Another host online: does not count.
  observer.publish("spBv1.0/STATE/other", state_json(true, t), 1, true);
  auto program = run(schema_file(), proxy.port(), {"--primary-host", "H1"});
  ASSERT_TRUE(program->wait_for_line("waiting for primary host H1")) << program->out();
  std::this_thread::sleep_for(700ms);  // negative window: no birth for another host's STATE
  EXPECT_EQ(count_verb(node_messages(observer.messages()), "NBIRTH"), 0u);

  observer.publish("spBv1.0/STATE/H1", state_json(true, t), 1, true);
  ASSERT_TRUE(program->wait_for_line("primary host H1 online"));
  ASSERT_TRUE(wait_for_verb(observer, "NBIRTH", 1));
  ASSERT_TRUE(wait_for_verb(observer, "DDATA", 2));
  // A stale offline: ignored.
  observer.publish("spBv1.0/STATE/H1", state_json(false, t - 1), 1, true);
  ASSERT_TRUE(program->wait_for_line("stale STATE of primary host H1 ignored"));
  std::this_thread::sleep_for(300ms);  // negative window: no death for a stale STATE
  EXPECT_EQ(count_verb(node_messages(observer.messages()), "NDEATH"), 0u);
  // Offline for real: explicit NDEATH (then the will), a new connection that waits.
  observer.publish("spBv1.0/STATE/H1", state_json(false, t + 1), 1, true);
  ASSERT_TRUE(program->wait_for_line("primary host H1 offline, leaving session"));
  ASSERT_TRUE(wait_for_verb(observer, "NDEATH", 1));
  ASSERT_TRUE(program->wait_for_line("waiting for primary host H1", 2)) << program->out();
  EXPECT_EQ(proxy.connections(), 2u);
  // A stale online after the offline: still waiting.
  observer.publish("spBv1.0/STATE/H1", state_json(true, t), 1, true);
  std::this_thread::sleep_for(700ms);  // negative window: no birth for a stale STATE
  EXPECT_EQ(count_verb(node_messages(observer.messages()), "NBIRTH"), 1u);
  observer.publish("spBv1.0/STATE/H1", state_json(true, t + 2), 1, true);
  ASSERT_TRUE(wait_for_verb(observer, "NBIRTH", 2)) << program->out();
  program->send_signal(SIGTERM);
  ASSERT_EQ(program->wait_exit(), 0);

  const auto messages = node_messages(observer.messages());
  check_stream(messages);
  std::vector<std::uint64_t> nbirths;
  for (const auto& m : messages)
    if (m.verb == "NBIRTH") nbirths.push_back(bdseq_of(m.payload));
  EXPECT_THAT(nbirths, ::testing::ElementsAre(0u, 1u));
  // C12: the STATE subscription, QoS 1, retained messages wanted.
  const auto connections = proxy.packets();
  ASSERT_GE(connections.size(), 2u);
  std::vector<std::pair<std::string, std::uint8_t>> filters;
  for (const ClientPacket& packet : connections[0])
    if (auto subscribe = test_support::parse_subscribe(packet))
      filters.insert(filters.end(), subscribe->filters.begin(), subscribe->filters.end());
  EXPECT_THAT(filters, ::testing::Contains(std::pair<std::string, std::uint8_t>("spBv1.0/STATE/H1", 0x01)));
  // The session left for the offline host ended with NDEATH and DISCONNECT 0x04.
  EXPECT_EQ(test_support::parse_disconnect(connections[0].back()), 0x04);
}

TEST_F(Sparkplug3E2e, BrokerAwayAtStartAndLaterIsRetriedWithGrowingPauses) {
  const std::uint16_t port = test_support::free_loopback_port();
  MosquittoObserver* no_observer = nullptr;
  (void)no_observer;
  auto program = run(schema_file(), port);
  auto pauses = [&] {
    std::vector<long> ms;
    for (const auto& line : program->lines_starting("reconnect in ")) ms.push_back(std::stol(line.substr(13)));
    return ms;
  };
  ASSERT_TRUE(program->wait_for_lines([](const std::string& l) { return l.starts_with("reconnect in "); }, 4, 5s))
      << program->out();
  auto first = pauses();
  for (std::size_t i = 1; i < first.size(); ++i) EXPECT_GT(first[i], first[i - 1]) << program->out();
  EXPECT_LE(first[0], 100);

  MosquittoBroker broker(port);
  MosquittoObserver observer(broker.port());
  watch(observer);
  ASSERT_TRUE(wait_for_verb(observer, "NBIRTH", 1, 15s)) << program->out();
  ASSERT_TRUE(wait_for_verb(observer, "NDATA", 2));
  const std::size_t lines_before = pauses().size();
  broker.stop();
  ASSERT_TRUE(program->wait_for_lines([](const std::string& l) { return l.starts_with("reconnect in "); },
                                      lines_before + 3, 10s));
  auto after = pauses();
  // Back at the first pause after a successful CONNACK, growing again.
  EXPECT_LE(after[lines_before], 100);
  EXPECT_GT(after[lines_before + 1], after[lines_before]);
  EXPECT_GT(after[lines_before + 2], after[lines_before + 1]);
  broker.start();
  MosquittoObserver again(broker.port());
  watch(again);
  ASSERT_TRUE(wait_for_verb(again, "NBIRTH", 1, 15s)) << program->out();
  program->send_signal(SIGTERM);
  ASSERT_EQ(program->wait_exit(), 0);
  check_stream(node_messages(again.messages()));
}

TEST_F(Sparkplug3E2e, SchemaFaultsEndTheRunBeforeAnyConnectionAndCaseCollisionsWarn) {
  const std::uint16_t port = test_support::free_loopback_port();
  auto bad = run_program({"--sparkplug3", "--port", std::to_string(port),
                               schema_file("group_id = \"G\"\n[timestamp]\ninterval = \"1\"\n[[node_devices]]\n"
                                           "node = \"a+b\"\nmetrics = []\n")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, ::testing::HasSubstr("invalid Sparkplug id: string \"a+b\""));
  EXPECT_THAT(bad.err, ::testing::HasSubstr("line 5, column 8"));
  EXPECT_EQ(bad.out.find("client_id"), std::string::npos);

  MosquittoBroker broker;
  std::string colliding = std::string(kSchema) + "[[node_devices]]\nnode = \"E1\"\ndevice = \"d1\"\nmetrics = []\n";
  auto program = run(schema_file(colliding), broker.port());
  ASSERT_TRUE(program->wait_for_line("successfully connected")) << program->err();
  program->send_signal(SIGTERM);
  ASSERT_EQ(program->wait_exit(), 0);
  EXPECT_THAT(program->err(), ::testing::HasSubstr("warning: device ids of node \"E1\" \"D1\" and \"d1\" differ only in case"));
}

}  // namespace
}  // namespace radaz_ivozo::test_support
