// The whole program against a real broker: start-up lines, births, data, rebirth commands,
// reconnection, the will at the end, and how failed tasks are reported after the signal.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sparkplug_b.pb.h"
#include "support/mosquitto_broker.hpp"
#include "support/mosquitto_observer.hpp"
#include "support/program.hpp"

namespace radaz_ivozo::test_support {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using SpbPayload = org::eclipse::tahu::protobuf::Payload;

// One node N1 and one device D1 under group G1, each with a single fixed metric. The timestamp
// interval of 1000 matches the step of 1000 that the first test expects between sorted payload
// timestamps.
constexpr const char* kNodeAndDevice = R"(
group_id = "G1"

[timestamp]
interval = "1000"

[[node_devices]]
node = "N1"
[[node_devices.metrics]]
name = "m1"
value = { type = "int32", fixed = 7 }

[[node_devices]]
node = "N1"
device = "D1"
[[node_devices.metrics]]
name = "d1"
value = { type = "double", fixed = 1.5 }
)";

// Fixture over ProgramTest with helpers that start the program and pick decoded Sparkplug payloads
// out of what an observer received.
class SessionE2e : public ProgramTest {
 protected:
  // Starts the program against the port with "200ms", where the first test passes "1s", and with
  // this one schema file.
  static std::unique_ptr<ChildProcess> run(const std::string& schema, std::uint16_t port) {
    return start_program(against(port, "200ms", {schema}));
  }

  // If parsing fails, a non-fatal failure naming the topic is recorded and the partly filled
  // payload is still returned, so the test keeps checking.
  static SpbPayload decode(const ReceivedMessage& message) {
    SpbPayload payload;
    EXPECT_TRUE(payload.ParseFromArray(message.payload.data(), int(message.payload.size()))) << message.topic;
    return payload;
  }

  // Keeps arrival order, so index i is the i-th message on that exact topic; the data checks
  // derive each expected seq from that index.
  static std::vector<SpbPayload> on_topic(const std::vector<ReceivedMessage>& messages, const std::string& topic) {
    std::vector<SpbPayload> result;
    for (const auto& m : messages)
      if (m.topic == topic) result.push_back(decode(m));
    return result;
  }

  // A prefix predicate for wait_for_lines; the prefix is captured by value so the lambda outlives
  // its argument.
  static auto starting_with(const std::string& prefix) {
    return [prefix](const std::string& line) { return line.starts_with(prefix); };
  }

};

TEST_F(SessionE2e, ConnectsPublishesBirthsAndDataAndLeavesItsWillOnTheSignal) {
  MosquittoBroker broker;
  MosquittoObserver observer(broker.port());
  observer.subscribe("spBv1.0/#");
  // An interval longer than a connection takes even on a loaded machine, so that the births
  // come first: data made before the first birth would take seq values and aliases ahead of
  // it, as the default mode does on a slow connection.
  auto program = start_program(against(broker.port(), "1s", {schema_file(kNodeAndDevice)}));

  ASSERT_TRUE(program->wait_for_line("subscribe success: spBv1.0/G1/NCMD/N1, qos: 0")) << program->out();
  ASSERT_TRUE(observer.wait_for_topic("spBv1.0/G1/NDATA/N1", 2));
  ASSERT_TRUE(observer.wait_for_topic("spBv1.0/G1/DDATA/N1/D1", 2));
  // The will reaches the observer only after the program has gone, so the NDEATH is awaited after
  // the exit.
  program->send_signal(SIGTERM);
  ASSERT_EQ(program->wait_exit(), 0) << program->err();
  ASSERT_TRUE(observer.wait_for_topic("spBv1.0/G1/NDEATH/N1", 1));

  auto lines = program->lines();
  std::vector<std::string> start_lines;
  for (const auto& l : lines)
    if (l.starts_with("client_id: ") || l.starts_with("start report ")) start_lines.push_back(l);
  // Exactly three: one client_id line for the one node N1, and one start report per node_devices
  // entry.
  ASSERT_EQ(start_lines.size(), 3u) << program->out();
  // The id ends in ten random-looking characters, so only its pattern can be checked from run to
  // run.
  EXPECT_THAT(start_lines[0], MatchesRegex("client_id: fake_spb_tool_G1_N1_[A-Za-z0-9]{10}"));
  EXPECT_EQ(start_lines[1], "start report N1 data");
  EXPECT_EQ(start_lines[2], "start report N1/D1 data");
  EXPECT_EQ(program->count_lines("successfully connected"), 1u);
  EXPECT_EQ(lines.back(), "receive SIGTERM signal");
  // No task failed while the broker was up; the fourth test shows such lines do appear, after the
  // signal, when tasks fail.
  EXPECT_EQ(program->count_lines("task "), 0u) << program->out();

  auto messages = observer.messages();
  // The node's birth: bdSeq 0, seq 1 (the will took 0), node control first, names and aliases.
  auto nbirths = on_topic(messages, "spBv1.0/G1/NBIRTH/N1");
  ASSERT_EQ(nbirths.size(), 1u);
  const SpbPayload& nbirth = nbirths[0];
  // The node's seq counter already gave 0 to the will, so the birth gets 1; the device has its own
  // counter, which is why its DBIRTH has seq 0.
  EXPECT_EQ(nbirth.seq(), 1u);
  ASSERT_EQ(nbirth.metrics_size(), 3);
  EXPECT_EQ(nbirth.metrics(0).name(), "bdSeq");
  // Aliases follow birth order: bdSeq 0, Rebirth 1, m1 2. The device's d1 gets alias 0 again, so
  // aliases are counted per node or device entry.
  EXPECT_EQ(nbirth.metrics(0).alias(), 0u);
  EXPECT_EQ(nbirth.metrics(0).long_value(), 0u);
  EXPECT_EQ(nbirth.metrics(1).name(), "Node Control/Rebirth");
  EXPECT_EQ(nbirth.metrics(1).alias(), 1u);
  EXPECT_FALSE(nbirth.metrics(1).boolean_value());
  EXPECT_EQ(nbirth.metrics(2).name(), "m1");
  EXPECT_EQ(nbirth.metrics(2).alias(), 2u);
  EXPECT_EQ(nbirth.metrics(2).int_value(), 7u);

  auto dbirths = on_topic(messages, "spBv1.0/G1/DBIRTH/N1/D1");
  ASSERT_EQ(dbirths.size(), 1u);
  EXPECT_EQ(dbirths[0].seq(), 0u);
  ASSERT_EQ(dbirths[0].metrics_size(), 1);
  EXPECT_EQ(dbirths[0].metrics(0).name(), "d1");
  EXPECT_EQ(dbirths[0].metrics(0).alias(), 0u);

  // Data: no names, the births' aliases, sequence numbers going on from the births.
  auto ndata = on_topic(messages, "spBv1.0/G1/NDATA/N1");
  // Example: with the NBIRTH at seq 1, the third NDATA (i = 2) must carry seq 4.
  for (std::size_t i = 0; i < ndata.size(); ++i) {
    EXPECT_EQ(ndata[i].seq(), 2 + i);
    ASSERT_EQ(ndata[i].metrics_size(), 1);
    EXPECT_FALSE(ndata[i].metrics(0).has_name());
    EXPECT_EQ(ndata[i].metrics(0).alias(), 2u);
    EXPECT_EQ(ndata[i].metrics(0).int_value(), 7u);
  }
  auto ddata = on_topic(messages, "spBv1.0/G1/DDATA/N1/D1");
  for (std::size_t i = 0; i < ddata.size(); ++i) {
    // DDATA continues the device's own counter from the DBIRTH's 0, so the first DDATA is 1.
    EXPECT_EQ(ddata[i].seq(), 1 + i);
    ASSERT_EQ(ddata[i].metrics_size(), 1);
    EXPECT_FALSE(ddata[i].metrics(0).has_name());
    EXPECT_EQ(ddata[i].metrics(0).alias(), 0u);
    EXPECT_EQ(ddata[i].metrics(0).double_value(), 1.5);
  }

  // The will, built before anything else: bdSeq 0 without alias, seq 0.
  auto deaths = on_topic(messages, "spBv1.0/G1/NDEATH/N1");
  ASSERT_EQ(deaths.size(), 1u);
  EXPECT_EQ(deaths[0].seq(), 0u);
  ASSERT_EQ(deaths[0].metrics_size(), 1);
  EXPECT_EQ(deaths[0].metrics(0).name(), "bdSeq");
  // Only the will leaves bdSeq without an alias; the birth gives it alias 0.
  EXPECT_FALSE(deaths[0].metrics(0).has_alias());
  EXPECT_EQ(deaths[0].metrics(0).long_value(), 0u);

  // Every payload drew one value of the shared timestamp sequence: together they are one
  // arithmetic run from the will's timestamp on.
  std::vector<std::uint64_t> timestamps;
  // Births, data and the will alike are decoded, and every metric must carry its payload's
  // timestamp.
  for (const auto& m : messages) {
    SpbPayload p = decode(m);
    timestamps.push_back(p.timestamp());
    for (const auto& metric : p.metrics()) EXPECT_EQ(metric.timestamp(), p.timestamp()) << m.topic;
  }
  // Sorting is needed because the will was stamped first but arrives last; the equality with its
  // timestamp shows it drew the first value.
  std::sort(timestamps.begin(), timestamps.end());
  EXPECT_EQ(timestamps.front(), deaths[0].timestamp());
  // Example: four payloads from T must read T, T+1000, T+2000, T+3000; a gap or a duplicate fails.
  for (std::size_t i = 0; i < timestamps.size(); ++i) EXPECT_EQ(timestamps[i], timestamps[0] + 1000 * i);
}

TEST_F(SessionE2e, AnswersNcmdForItsNodeWithNewBirthsAndIgnoresOtherNodes) {
  MosquittoBroker broker;
  MosquittoObserver observer(broker.port());
  // The filter covers only N1's topics, so the observer records neither the N2 command nor any
  // other node.
  observer.subscribe("spBv1.0/G1/+/N1/#");
  auto program = run(schema_file(kNodeAndDevice), broker.port());
  ASSERT_TRUE(program->wait_for_line("subscribe success: spBv1.0/G1/NCMD/N1, qos: 0")) << program->out();
  // The DBIRTH closes the first birth block, so the births counted later split into the first
  // block and the answer to the command.
  ASSERT_TRUE(observer.wait_for_topic("spBv1.0/G1/DBIRTH/N1/D1", 1));

  // A command to N2 must be ignored, while N1's unparseable payload still counts as a rebirth
  // command, as the single log line shows.
  observer.publish("spBv1.0/G1/NCMD/N2", "");
  observer.publish("spBv1.0/G1/NCMD/N1", "not a sparkplug payload");
  ASSERT_TRUE(program->wait_for_line("received rebirth cmd: spBv1.0/G1/NCMD/N1"));
  ASSERT_TRUE(observer.wait_for_topic("spBv1.0/G1/NBIRTH/N1", 2));
  ASSERT_TRUE(observer.wait_for_topic("spBv1.0/G1/DBIRTH/N1/D1", 2));
  program->send_signal(SIGINT);
  ASSERT_EQ(program->wait_exit(), 0) << program->err();

  EXPECT_EQ(program->count_lines("received rebirth cmd: "), 1u);
  auto nbirths = on_topic(observer.messages(), "spBv1.0/G1/NBIRTH/N1");
  ASSERT_EQ(nbirths.size(), 2u);
  // A rebirth raises bdSeq to 1 while m1 keeps alias 2.
  EXPECT_EQ(nbirths[1].metrics(0).long_value(), 1u);  // bdSeq
  EXPECT_EQ(nbirths[1].metrics(2).alias(), 2u);
  EXPECT_EQ(program->lines().back(), "receive SIGINT signal");
}

TEST_F(SessionE2e, ReconnectsWhenTheBrokerComesBackAndBirthsAgain) {
  MosquittoBroker broker;
  auto program = run(schema_file(kNodeAndDevice), broker.port());
  ASSERT_TRUE(program->wait_for_line("subscribe success: spBv1.0/G1/NCMD/N1, qos: 0")) << program->out();

  broker.stop();
  // Two poll errors show the program noticed the loss and keeps polling instead of exiting.
  ASSERT_TRUE(program->wait_for_lines(starting_with("poll message error: "), 2)) << program->out();
  broker.start();
  // A renewed subscription and new births; no second announcement.
  ASSERT_TRUE(program->wait_for_line("subscribe success: spBv1.0/G1/NCMD/N1, qos: 0", 2)) << program->out();
  // The logged bdSeq metric shows the births were sent again. The observer is made only now
  // because the broker restart ended any earlier connection.
  ASSERT_TRUE(program->wait_for_line("name: bdSeq, alias: 0", 2)) << program->out();
  MosquittoObserver observer(broker.port());
  observer.subscribe("spBv1.0/#");
  ASSERT_TRUE(observer.wait_for_topic("spBv1.0/G1/NDATA/N1", 1));

  program->send_signal(SIGHUP);
  ASSERT_EQ(program->wait_exit(), 0) << program->err();
  EXPECT_EQ(program->count_lines("successfully connected"), 1u);
  EXPECT_EQ(program->count_lines("task "), 0u) << program->out();
  EXPECT_EQ(program->lines().back(), "receive SIGUP signal");
}

TEST_F(SessionE2e, ReportsTasksThatFailedForWantOfABrokerOnlyAfterTheSignal) {
  // Nobody listens on this port, so every connection attempt fails.
  std::uint16_t port = test_support::free_loopback_port();
  auto program = run(schema_file(kNodeAndDevice), port);
  // The device's start line is the last start line, so both report tasks are running by now.
  ASSERT_TRUE(program->wait_for_line("start report N1/D1 data"));
  // The report tasks fail at their first interval; nothing is said before the signal.
  std::this_thread::sleep_for(600ms);  // negative window: three intervals without a word
  EXPECT_EQ(program->count_lines("task "), 0u);
  program->send_signal(SIGQUIT);
  ASSERT_EQ(program->wait_exit(), 0) << program->err();

  auto lines = program->lines();
  auto signal_line = std::find(lines.begin(), lines.end(), "receive SIGQUIT signal");
  ASSERT_NE(signal_line, lines.end()) << program->out();
  // Only the lines after the signal line are checked, so nothing said earlier can count.
  std::vector<std::string> after(signal_line + 1, lines.end());
  ASSERT_EQ(after.size(), 3u) << program->out();
  // The tasks end in no fixed order, so the lines are sorted; "fetch" sorts before "send". The
  // ".+" allows any error text.
  std::sort(after.begin(), after.end());
  EXPECT_THAT(after[0], MatchesRegex("task exit with error: fetch mqtt event error: .+"));
  EXPECT_THAT(after[1], MatchesRegex("task exit with error: send DDATA payload error: .+"));
  EXPECT_THAT(after[2], MatchesRegex("task exit with error: send DDATA payload error: .+"));
}

// A wildcard in an id would put it into the will topic and the NCMD filter: the run ends
// before its first node reaches the broker.
TEST_F(SessionE2e, AnIdWithAWildcardEndsTheRunBeforeAnyNodeConnects) {
  MosquittoBroker broker;
  std::string schema = kNodeAndDevice;
  // Replaces the quoted group id; 4 is the length of "\"G1\"".
  schema.replace(schema.find("\"G1\""), 4, "\"G+1\"");
  auto program = run(schema_file(schema), broker.port());
  ASSERT_EQ(program->wait_exit(), 1) << program->out();
  // Empty stdout: the check fails before any client_id line is printed.
  EXPECT_EQ(program->out(), "");
  EXPECT_EQ(program->err(), "Error: group id \"G+1\" contains '+', which MQTT topic names cannot carry\n");
  // The broker's log holds no client id prefix, so no connection reached it.
  EXPECT_EQ(broker.log().find("fake_spb_tool"), std::string::npos) << broker.log();
}

TEST_F(SessionE2e, ANodeWithDevicesButNoEntryOfItsOwnIsASupervisorError) {
  MosquittoBroker broker;
  std::string schema = kNodeAndDevice;
  // An entry for a device of N2 without any entry for N2 itself.
  schema += R"(
[[node_devices]]
node = "N2"
device = "D9"
metrics = []
)";
  auto program = run(schema_file(schema), broker.port());
  ASSERT_EQ(program->wait_exit(), 1) << program->out();
  EXPECT_EQ(program->err(), "Error: node N2 metrics is empty\n");
  // Whether or not N1 got started before the error, each client_id line pairs with N1's start
  // report, so no node is left half announced.
  EXPECT_EQ(program->count_lines("client_id: "), program->count_lines("start report N1 data"));
}

TEST_F(SessionE2e, AnEmptyGroupWaitsForTheSignalAndSaysNothingElse) {
  // No node_devices and a port nobody listens on: nothing is ever started or connected.
  auto program = run(schema_file("group_id = \"G\"\nnode_devices = []\n[timestamp]\ninterval = \"1s\"\n"),
                     test_support::free_loopback_port());
  std::this_thread::sleep_for(300ms);  // negative window: nothing to say
  EXPECT_EQ(program->out(), "");
  program->send_signal(SIGINT);
  ASSERT_EQ(program->wait_exit(), 0) << program->err();
  // After the signal, its line is the whole of stdout.
  EXPECT_EQ(program->out(), "receive SIGINT signal\n");
}

}  // namespace
}  // namespace radaz_ivozo::test_support
