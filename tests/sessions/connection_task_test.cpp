/*
 * Drives the connection task's poll loop against a scripted broker that reads and sends raw MQTT
 * packets, and checks the bytes the task sends, the rebirth signals it raises and the lines it
 * prints. A test runs in a fixed order: connect spawns the task and checks its CONNECT, establish
 * answers with a CONNACK and checks the NCMD subscription, and the test then scripts replies,
 * drops or cancellation. Rebirth is seen through futures from rebirth_waiter, taken before the
 * packets meant to fire them. Printed lines are compared only after flush_output.
 */
#include "connection_task.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "lib/output.hpp"
#include "support/scripted_broker.hpp"
#include "session_fixture.hpp"

namespace radaz_ivozo::test_support {
namespace {

// What the code under test printed, once the output's writer thread has got it out.
std::string captured_stdout() {
  // A writer thread prints the output; without this wait, lines still queued would be missing from
  // the capture.
  flush_output(std::chrono::seconds(5));
  return ::testing::internal::GetCapturedStdout();
}

using ::testing::HasSubstr;
using ::testing::StartsWith;

class ConnectionTask : public SessionTest {
 protected:
  // Starts the task against the scripted broker and takes its connection.
  void connect() {
    // The client connects on its own once the task is spawned, so accept comes after spawn and
    // then reads the CONNECT, packet type 1.
    auto [client, event_loop] = mqtt::make_client(executor, options(broker.port()), 100);
    task = spawn(poll(client, std::move(event_loop), node_faker("G", "N"), rebirth, token));
    broker.accept();
    ASSERT_EQ(broker.peer().read().type(), 1);  // CONNECT
  }

  // CONNACK, then the NCMD subscription; returns its packet id.
  std::uint16_t establish() {
    // Reason code 0x00 accepts the connection, and the task must then send a SUBSCRIBE, packet
    // type 8.
    broker.peer().send(connack(0x00));
    Packet subscribe = broker.peer().expect(8);
    // packet id, no properties, the NCMD filter, options 0: QoS 0, No Local and Retain As
    // Published off, Retain Handling 0.
    const std::string filter = "spBv1.0/G/NCMD/N";
    // The first two bytes are the packet id the task chose, copied so that only the rest is
    // compared; the filter's 16 bytes follow a two-byte length, 0x00 0x10.
    Bytes expected{subscribe.body[0], subscribe.body[1], 0x00, 0x00, std::uint8_t(filter.size())};
    expected.insert(expected.end(), filter.begin(), filter.end());
    expected.push_back(0x00);
    EXPECT_EQ(subscribe.body, expected);
    // Big-endian: the bytes 0x00 0x01 give id 1.
    return std::uint16_t(subscribe.body[0] << 8 | subscribe.body[1]);
  }

  // Stops the task and checks that it ended well and left without a DISCONNECT.
  void cancel_and_expect_success() {
    token.cancel();
    EXPECT_EQ(result_of(task), TaskResult{});
    EXPECT_TRUE(broker.peer().wait_closed(5s));
  }

  ScriptedBroker broker;
  std::future<TaskResult> task;
};

TEST_F(ConnectionTask, AnnouncesTheSessionSubscribesAndSignalsRebirthOnNcmdForItsNode) {
  ::testing::internal::CaptureStdout();
  // Taken before connect, because the first birth is signalled once the connection is established.
  auto first_birth = rebirth_waiter();
  connect();
  std::uint16_t id = establish();
  ASSERT_EQ(first_birth.wait_for(5s), std::future_status::ready);

  // Granted QoS 1, which shows in the printed line as qos: 1.
  broker.peer().send(suback(id, 0x01));
  auto second_birth = rebirth_waiter();
  // Other nodes, other types and a device topic of another node change nothing.
  broker.peer().send(publish("spBv1.0/G/NCMD/M"));
  broker.peer().send(publish("spBv1.0/G/NDATA/N", {1, 2, 3}));
  broker.peer().send(publish("spBv1.0/G/DCMD/N/D1"));
  broker.peer().send(publish("spBv1.0/G/NCMD/ N"));  // trimmed: counts
  ASSERT_EQ(second_birth.wait_for(5s), std::future_status::ready);
  // Payload, namespace and group are not looked at.
  auto third_birth = rebirth_waiter();
  broker.peer().send(publish("spAv1.0/Other/NCMD/N/D9", {0xFF, 0x00}));
  ASSERT_EQ(third_birth.wait_for(5s), std::future_status::ready);
  cancel_and_expect_success();

  // Only the two publishes that raised a rebirth are printed; the three ignored topics leave no
  // line.
  EXPECT_EQ(captured_stdout(),
            "successfully connected\n"
            "subscribe success: spBv1.0/G/NCMD/N, qos: 1\n"
            "received rebirth cmd: spBv1.0/G/NCMD/ N\n"
            "received rebirth cmd: spAv1.0/Other/NCMD/N/D9\n");
}

// The task prints each refusal code by name and goes on polling.
TEST_F(ConnectionTask, PrintsARefusedSubscriptionAndGoesOn) {
  const std::pair<std::uint8_t, const char*> cases[] = {
      {0x80, "Unspecified"},          {0x83, "ImplementationSpecific"},
      {0x87, "NotAuthorized"},        {0x8F, "TopicFilterInvalid"},
      {0x91, "PkidInUse"},            {0x97, "QuotaExceeded"},
      {0x9E, "SharedSubscriptionsNotSupported"}, {0xA1, "SubscriptionIdNotSupported"},
      {0xA2, "WildcardSubscriptionsNotSupported"},
  };
  ::testing::internal::CaptureStdout();
  connect();
  std::uint16_t id = establish();
  for (auto [code, name] : cases) broker.peer().send(suback(id, code));
  // Still polling: an NCMD is still seen.
  auto birth = rebirth_waiter();
  broker.peer().send(publish("spBv1.0/G/NCMD/N"));
  ASSERT_EQ(birth.wait_for(5s), std::future_status::ready);
  cancel_and_expect_success();

  std::string expected = "successfully connected\n";
  for (auto [code, name] : cases) expected += std::string("subscribe failed: ") + name + "\n";
  expected += "received rebirth cmd: spBv1.0/G/NCMD/N\n";
  EXPECT_EQ(captured_stdout(), expected);
}

TEST_F(ConnectionTask, EndsOnAnIncomingTopicItCannotRead) {
  const std::pair<std::string, Error> cases[] = {
      {"spBv1.0/G/\xFF/N", Error("topic not valid utf8", Error("invalid utf-8 sequence of 1 bytes from index 10"))},
      {"spBv1.0/G/NCMD/\xE2\x82", Error("topic not valid utf8", Error("incomplete utf-8 byte sequence from index 15"))},
      {"spBv1.0/G/NCMD/\xED\xA0\x80", Error("topic not valid utf8", Error("invalid utf-8 sequence of 1 bytes from index 15"))},
      {"spBv1.0/G/NCMD/\xF0\x9F\x98x", Error("topic not valid utf8", Error("invalid utf-8 sequence of 3 bytes from index 15"))},
      {"spBv1.0/G", Error("topic message type not found")},
      {"spBv1.0/G/ncmd/N", Error("unsupported message type: ncmd")},
  };
  // Each case ends the task, so every round connects a new one; the error indexes are byte
  // offsets, since "spBv1.0/G/" is 10 bytes and "spBv1.0/G/NCMD/" is 15.
  for (const auto& [topic, error] : cases) {
    SCOPED_TRACE(topic);
    token = CancellationToken();
    connect();
    establish();
    broker.peer().send(publish(topic));
    EXPECT_EQ(result_of(task), TaskResult(std::unexpected(error)));
  }
}

// A refusal of the first connection is fatal at once, with the prefix connect error:.
TEST_F(ConnectionTask, ARefusedFirstConnectionEndsTheTask) {
  connect();
  broker.peer().send(connack(0x87));
  EXPECT_EQ(result_of(task),
            TaskResult(std::unexpected(Error(std::string("connect error: ") + mqtt::reason_code_name(mqtt::ReasonCode::NotAuthorized)))));
}

TEST_F(ConnectionTask, NoBrokerAtStartEndsTheTaskWithoutRetry) {
  std::uint16_t port;
  {
    ScriptedBroker gone;  // a port that was just free
    port = gone.port();
  }
  auto [client, event_loop] = mqtt::make_client(executor, options(port), 100);
  task = spawn(poll(client, std::move(event_loop), node_faker("G", "N"), rebirth, token));
  // With no listener at startup the task ends without a retry, and the socket error is kept as the
  // cause.
  TaskResult result = result_of(task);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "fetch mqtt event error");
  EXPECT_NE(result.error().cause(), nullptr);
}

TEST_F(ConnectionTask, ReconnectsAfterAPauseAndRenewsSubscriptionAndBirths) {
  ::testing::internal::CaptureStdout();
  connect();
  establish();

  auto birth = rebirth_waiter();
  broker.drop();
  const auto dropped = std::chrono::steady_clock::now();
  // accept returns only when the task tries again, after the pause of at least 90 ms.
  broker.accept();
  // The pause is fixed and comes before the next attempt.
  EXPECT_GE(std::chrono::steady_clock::now() - dropped, 90ms);
  ASSERT_EQ(broker.peer().read().type(), 1);
  // A CONNECT alone does not signal rebirth; only the completed establish below does.
  EXPECT_EQ(birth.wait_for(50ms), std::future_status::timeout);
  establish();
  ASSERT_EQ(birth.wait_for(5s), std::future_status::ready);

  // A refused reconnection is fatal, with its own text.
  broker.drop();
  broker.accept();
  ASSERT_EQ(broker.peer().read().type(), 1);
  broker.peer().send(connack(0x87));
  EXPECT_EQ(result_of(task),
            TaskResult(std::unexpected(Error(std::string("connection error: ") + mqtt::reason_code_name(mqtt::ReasonCode::NotAuthorized)))));

  std::string out = captured_stdout();
  EXPECT_THAT(out, StartsWith("successfully connected\npoll message error: "));
  // A reconnection prints its drop as poll message error but does not print successfully connected
  // again.
  EXPECT_EQ(out.find("successfully connected", 1), std::string::npos);
}

TEST_F(ConnectionTask, CancellationDuringThePauseEndsTheTaskWithSuccess) {
  ::testing::internal::CaptureStdout();
  connect();
  establish();
  broker.drop();
  // 20 ms falls within the pause before the next attempt, so cancellation arrives while the task
  // waits to reconnect.
  std::this_thread::sleep_for(20ms);
  token.cancel();
  EXPECT_EQ(result_of(task), TaskResult{});
  EXPECT_THAT(captured_stdout(), HasSubstr("poll message error: "));
}

}  // namespace
}  // namespace radaz_ivozo::test_support
