// A node's engine in the 3.0 mode against a scripted broker: subscriptions before births,
// births as one block, data rounds, a rebirth command, the orderly stop, a lost connection.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "lib/output.hpp"
#include "session_fixture.hpp"
#include "support/scripted_broker.hpp"

namespace radaz_ivozo::test_support {
namespace {

using ::testing::HasSubstr;

std::string topic_of(const Packet& publish) {
  std::size_t length = std::size_t(publish.body[0]) << 8 | publish.body[1];
  return std::string(publish.body.begin() + 2, publish.body.begin() + 2 + std::ptrdiff_t(length));
}

// A payload of one metric, "Node Control/Rebirth" = true: timestamp 1, then the metric's
// name (field 1), datatype Boolean (field 4) and boolean value (field 14).
Bytes rebirth_command() {
  const std::string name = "Node Control/Rebirth";
  const std::string metric = std::string{'\x0A', char(name.size())} + name + std::string{'\x20', '\x0B', '\x70', '\x01'};
  const std::string payload = std::string{'\x08', '\x01', '\x12', char(metric.size())} + metric;
  return Bytes(payload.begin(), payload.end());
}

class Sparkplug3Engine : public SessionTest {
 protected:
  void start(Duration interval) {
    start_engine(options(broker.port()), group_of(node_faker("G", "N"), {"D"}),
                 NodeSettings{interval, true, std::nullopt, std::make_shared<sparkplug3::HostClock>()});
  }

  // CONNECT, CONNACK, both subscriptions: nothing is published before their SUBACKs.
  void establish() {
    broker.accept();
    ASSERT_EQ(broker.peer().read().type(), 1);
    broker.peer().send(connack(0x00));
    const Packet ncmd = broker.peer().expect(8);
    const Packet dcmd = broker.peer().expect(8);
    EXPECT_THROW(broker.peer().expect(3, 200ms), std::runtime_error) << "published before the SUBACKs";
    broker.peer().send(suback(ncmd.packet_id(), 0x01));
    broker.peer().send(suback(dcmd.packet_id(), 0x01));
  }

  std::string next_topic() { return topic_of(broker.peer().expect(3)); }

  ScriptedBroker broker;
};

TEST_F(Sparkplug3Engine, SubscribesBeforeItsBirthsReportsAndStopsInOrder) {
  ::testing::internal::CaptureStdout();
  start(Duration{0, 50'000'000});
  establish();
  // Births as one block, then data of every entity each interval.
  EXPECT_EQ(next_topic(), "spBv1.0/G/NBIRTH/N");
  EXPECT_EQ(next_topic(), "spBv1.0/G/DBIRTH/N/D");
  EXPECT_EQ(next_topic(), "spBv1.0/G/NDATA/N");
  EXPECT_EQ(next_topic(), "spBv1.0/G/DDATA/N/D");

  // A rebirth command for the node: births again, on the same connection.
  broker.peer().send(publish("spBv1.0/G/NCMD/N", rebirth_command()));
  std::string topic;
  // Held up to a second after the last births, data going on meanwhile.
  for (int i = 0; i < 200 && topic != "spBv1.0/G/NBIRTH/N"; ++i) topic = next_topic();
  EXPECT_EQ(topic, "spBv1.0/G/NBIRTH/N");
  EXPECT_EQ(next_topic(), "spBv1.0/G/DBIRTH/N/D");

  // The stop: the device's death, the node's, and a DISCONNECT that keeps the will.
  token.cancel();
  while ((topic = next_topic()) != "spBv1.0/G/DDEATH/N/D") EXPECT_THAT(topic, HasSubstr("DATA/N"));
  EXPECT_EQ(next_topic(), "spBv1.0/G/NDEATH/N");
  const Packet disconnect = broker.peer().expect(14);
  EXPECT_EQ(disconnect.body, (Bytes{0x04, 0x00}));
  broker.peer().close();
  EXPECT_EQ(next_result(), TaskResult{});

  flush_output(5s);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("successfully connected\n"
                             "subscribe success: spBv1.0/G/NCMD/N, qos: 1\n"
                             "subscribe success: spBv1.0/G/DCMD/N/+, qos: 1\n"));
  EXPECT_THAT(out, HasSubstr("rebirth requested\n"));
}

TEST_F(Sparkplug3Engine, ALostConnectionDropsWhatWasQueuedAndReconnectsWithNewBirths) {
  ::testing::internal::CaptureStdout();
  start(Duration{3600, 0});
  establish();
  EXPECT_EQ(next_topic(), "spBv1.0/G/NBIRTH/N");
  broker.drop();
  establish();
  EXPECT_EQ(next_topic(), "spBv1.0/G/NBIRTH/N");
  EXPECT_EQ(next_topic(), "spBv1.0/G/DBIRTH/N/D");
  token.cancel();
  EXPECT_EQ(next_topic(), "spBv1.0/G/DDEATH/N/D");
  EXPECT_EQ(next_topic(), "spBv1.0/G/NDEATH/N");
  broker.peer().expect(14);
  broker.peer().close();
  EXPECT_EQ(next_result(), TaskResult{});

  flush_output(5s);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("poll message error: "));
  EXPECT_THAT(out, HasSubstr("reconnect in "));
}

}  // namespace
}  // namespace radaz_ivozo::test_support
