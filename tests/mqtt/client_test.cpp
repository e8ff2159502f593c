// The client against a scripted fake broker: what goes on the wire, what the event loop
// yields, and how it fails on bad or missing answers.

#include "mqtt/client.hpp"
#include "publisher.hpp"

#include <gtest/gtest.h>

#include "support/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <malloc.h>

#include <atomic>
#include <future>
#include <iostream>
#include <memory>
#include <thread>

#include "support/scripted_broker.hpp"

namespace radaz_ivozo::mqtt {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test_support::Peer;
using test_support::ScriptedBroker;

// A CONNACK accepting the connection: remaining length 3, no session present, reason Success and
// an empty property list.
const Bytes connack_ok = {0x20, 0x03, 0x00, 0x00, 0x00};

// Joins byte strings in order, so a script can send a CONNACK and further packets in one write.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The string's bytes with no terminator, as the broker scripts compare payloads.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Settings shared by the tests. Keep alive 10 s appears as 0x00 0x0A in the expected CONNECT
// bytes, and each test changes only what it checks.
Options options_for(std::uint16_t port) {
  Options options;
  options.client_id = "c1";
  options.host = "127.0.0.1";
  options.port = port;
  options.keep_alive = 10s;
  options.connect_timeout = 2s;
  return options;
}

// Reads the CONNECT and accepts the connection.
void accept_connection(Peer& peer) {
  // An ASSERT here returns only from this helper, so a missing CONNECT leaves the CONNACK unsent
  // while the script goes on.
  ASSERT_TRUE(peer.read_packet().has_value()) << "no CONNECT";
  peer.send(connack_ok);
}

using test_support::NodeContext;
using test_support::run;

// Lets the io_context work for a while (the connection reads and writes on its own).
void run_for(asio::io_context& io, std::chrono::milliseconds duration) {
  // Once run returns for lack of work, the io_context stays stopped, and restart is needed before
  // it can run again.
  io.restart();
  io.run_for(duration);
}

// The next incoming packet or connection error, polled as the program polls a connection's
// last exchanges, here without a deadline: never nullopt.
asio::awaitable<std::expected<Incoming, Error>> next_incoming(EventLoop& loop) {
  // poll_before wraps its result in an optional that is empty at the deadline. With the clock's
  // maximum as the deadline, the optional is dereferenced without a check.
  co_return std::move(*co_await loop.poll_before(std::chrono::steady_clock::time_point::max()));
}

// Polls until a connection error; returns it and the incoming packets before it.
struct UntilError {
  std::vector<Incoming> incoming;
  std::string error;
};
// Collects events until the first error and keeps its message, so a test can compare the error
// text and the events before it in one go.
asio::awaitable<UntilError> poll_until_error(EventLoop& loop) {
  UntilError result;
  for (;;) {
    auto packet = co_await next_incoming(loop);
    if (!packet) {
      result.error = packet.error().message();
      co_return result;
    }
    result.incoming.push_back(std::move(*packet));
  }
}

// Both overloads pass on to publish_waiting; the second turns a text payload into bytes and uses
// the defaults of QoS 0 without retain.
asio::awaitable<std::expected<void, Error>> publish(Client client, std::string topic, Bytes payload,
                                                    QoS qos = QoS::AtMostOnce, bool retain = false) {
  return publish_waiting(std::move(client), std::move(topic), std::move(payload), qos, retain);
}
asio::awaitable<std::expected<void, Error>> publish(Client client, std::string topic, std::string payload) {
  return publish_waiting(std::move(client), std::move(topic), text(payload));
}

// Queues whatever the queue holds.
std::expected<Queued, Error> queue_now(Client& client, std::string topic, std::string payload) {
  Bytes bytes = text(payload);
  // kUnbounded as the bound lets the publish through even when the queue is at its capacity, as
  // the full-queue test shows.
  return client.publish(topic, bytes, QoS::AtMostOnce, false, kUnbounded);
}

TEST(MqttClient, FirstPollConnectsWithTheOptionsAndYieldsTheConnAck) {
  ScriptedBroker broker([](Peer& peer, int) {
    auto connect = peer.read_packet();
    ASSERT_TRUE(connect.has_value());
    // Remaining length 25: 10 bytes of variable header before the properties, 1 for the property
    // length, 4 of client id, 1 for the will property length, 5 of will topic and 4 of will
    // payload.
    Bytes expected = {
        0x10, 25,                        // CONNECT, remaining length 25
        0x00, 0x04, 'M', 'Q', 'T', 'T',  // protocol name
        0x05,                            // MQTT 5
        0x0E,                            // clean start, will, will QoS 1, will retain off
        0x00, 0x0A,                      // keep alive 10 s
        0x00,                            // no properties
        0x00, 0x02, 'c', '1',            // client id
        0x00,                            // no will properties
        0x00, 0x03, 't', '/', 'w',       // will topic
        0x00, 0x02, 0xDE, 0xAD,          // will payload
    };
    EXPECT_EQ(*connect, expected);
    peer.send(connack_ok);
    peer.wait_closed();
  });
  NodeContext io;
  Options options = options_for(broker.port());
  // Will QoS 1 without retain is what sets flags 0x0E in the expected bytes.
  options.last_will = LastWill{"t/w", {0xDE, 0xAD}, QoS::AtLeastOnce, false};
  // The last argument is the capacity of the publish queue; the full-queue test shows a capacity
  // of 2 refusing a third publish.
  auto [client, loop] = make_client(io.get_executor(), options, 100);
  // The client connects on the first poll, so the CONNECT is sent only once next_incoming runs.
  auto event = run(io, next_incoming(loop));
  ASSERT_TRUE(event.has_value());
  ASSERT_TRUE(event->has_value()) << event->error().message();
  EXPECT_EQ(**event, Incoming(ConnAck{false, ReasonCode::Success}));
}

TEST(MqttClient, RefusedConnAckIsYieldedThenTheConnectionEnds) {
  ScriptedBroker broker([](Peer& peer, int) {
    ASSERT_TRUE(peer.read_packet().has_value());
    // Reason 0x87 is Not authorized. The refusal comes out first as a ConnAck event and only then
    // as the connection error.
    peer.send({0x20, 0x03, 0x00, 0x87, 0x00});
    peer.wait_closed();
  });
  NodeContext io;
  auto [client, loop] = make_client(io.get_executor(), options_for(broker.port()), 100);
  auto result = run(io, poll_until_error(loop));
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->incoming.size(), 1u);
  EXPECT_EQ(result->incoming[0], Incoming(ConnAck{false, ReasonCode::NotAuthorized}));
  EXPECT_EQ(result->error, "connection refused by server: NotAuthorized");
}

TEST(MqttClient, CredentialsGoInTheConnectAndConnectionErrorsAreTold) {
  ScriptedBroker broker([](Peer& peer, int) {
    auto connect = peer.read_packet();
    ASSERT_TRUE(connect.has_value());
    // Remaining length 23: 10 bytes of variable header, 1 for the property length, 4 of client id,
    // 3 of user name and 5 of password. Flags 0xC2 set bits 7, 6 and 1.
    Bytes expected = {
        0x10, 23,                        // CONNECT, remaining length 23
        0x00, 0x04, 'M', 'Q', 'T', 'T',  // protocol name
        0x05,                            // MQTT 5
        0xC2,                            // user name, password, clean start
        0x00, 0x0A,                      // keep alive 10 s
        0x00,                            // no properties
        0x00, 0x02, 'c', '1',            // client id
        0x00, 0x01, 'u',                 // user name
        0x00, 0x03, 'p', 'w', 'd',       // password
    };
    EXPECT_EQ(*connect, expected);
    // Reason 0x86 is Bad user name or password.
    peer.send({0x20, 0x03, 0x00, 0x86, 0x00});
    peer.wait_closed();
  });
  NodeContext io;
  Options options = options_for(broker.port());
  options.username = "u";
  options.password = std::make_shared<const std::string>("pwd");
  std::vector<std::string> told;
  // The callback collects each error it is told, so the test can check that it fires once, with
  // the same text the loop gives.
  options.on_connection_error = [&told](const Error& error) { told.push_back(error.message()); };
  auto [client, loop] = make_client(io.get_executor(), options, 100);
  auto result = run(io, poll_until_error(loop));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->error, "connection refused by server: BadUserNamePassword");
  EXPECT_EQ(told, std::vector<std::string>{result->error});
}

TEST(MqttClient, BadInputFromTheServerIsAConnectionError) {
  // Worked lengths: 0xFF 0xFF 0x7F is 127 + 127×128 + 127×16,384 = 2,097,151, plus 4 bytes of
  // fixed header gives 2,097,155. 0x80 0x80 0x80 0x01 is 2,097,152, plus 5 gives 2,097,157. The
  // limit is 1 MiB. In the truncated case, 0x90 0x04 0x00 announces a SUBACK of 4 bytes and
  // delivers one before the close.
  struct Case {
    const char* name;
    Bytes answer;  // sent after the CONNECT
    bool then_close;
    bool connack_first;  // whether a CONNACK event comes before the error
    const char* error;
  } cases[] = {
      {"truncated packet, then end of stream", concat({connack_ok, {0x90, 0x04, 0x00}}), true, true,
       "connection closed by server"},
      {"invalid CONNACK reason", {0x20, 0x03, 0x00, 0x01, 0x00}, false, false,
       "malformed packet: invalid CONNACK reason code 0x01"},
      {"oversized packet other than PUBLISH", concat({connack_ok, {0x90, 0xFF, 0xFF, 0x7F}}), false, true,
       "packet too large: 2097155 bytes, limit 1048576 bytes"},
      // Topic "a", then a property length of 1 MiB: the header alone is over the limit.
      {"oversized PUBLISH whose header is over the limit too",
       concat({connack_ok, {0x30, 0x80, 0x80, 0x80, 0x01, 0x00, 0x01, 'a', 0x80, 0x80, 0x40}}), false, true,
       "packet too large: 2097157 bytes, limit 1048576 bytes"},
      {"SUBACK with a code that is not for SUBACK", concat({connack_ok, {0x90, 0x04, 0x00, 0x01, 0x00, 0x05}}), false,
       true, "malformed packet: invalid SUBACK reason code 0x05"},
      {"SUBACK without reason codes", concat({connack_ok, {0x90, 0x03, 0x00, 0x01, 0x00}}), false, true,
       "malformed packet: SUBACK without reason codes"},
      {"server DISCONNECT", concat({connack_ok, {0xE0, 0x01, 0x8B}}), false, true,
       "server disconnected: ServerShuttingDown"},
      {"server DISCONNECT without reason", concat({connack_ok, {0xE0, 0x00}}), false, true,
       "server disconnected: NormalDisconnection"},
      {"AUTH", concat({connack_ok, {0xF0, 0x00}}), false, true,
       "protocol error: AUTH packet from the server, but no authentication was asked for"},
      {"packet before the CONNACK", {0x90, 0x04, 0x00, 0x01, 0x00, 0x00}, false, false,
       "protocol error: expected CONNACK, received suback{id:1,[Success]}"},
      {"second CONNACK", concat({connack_ok, connack_ok}), false, true, "protocol error: second CONNACK"},
      {"server closes", connack_ok, true, true, "connection closed by server"},
  };
  // Each case has its own broker and io_context, so a connection ended by one case leaves nothing
  // behind for the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBroker broker([&c](Peer& peer, int) {
      ASSERT_TRUE(peer.read_packet().has_value());
      peer.send(c.answer);
      // Cases that end with the broker closing check how the client reads the close; the others
      // check that the client itself closes on the error.
      if (c.then_close) {
        peer.close();
      } else {
        EXPECT_TRUE(peer.wait_closed()) << "the client did not close the connection";
      }
    });
    NodeContext io;
    auto [client, loop] = make_client(io.get_executor(), options_for(broker.port()), 100);
    auto result = run(io, poll_until_error(loop));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->error, c.error);
    // Only the invalid CONNACK reason and a packet before any CONNACK give no event, since there
    // the error comes in place of the CONNACK.
    EXPECT_EQ(result->incoming.size(), c.connack_first ? 1u : 0u);
  }
}

TEST(MqttClient, ResetConnectionIsDescribed) {
  ScriptedBroker broker([](Peer& peer, int) {
    accept_connection(peer);
    peer.reset();
  });
  NodeContext io;
  auto [client, loop] = make_client(io.get_executor(), options_for(broker.port()), 100);
  auto result = run(io, poll_until_error(loop));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->error, "connection reset by peer");
}

// One connection attempt, which must end with `error` as its first event.
void expect_connection_error(std::uint16_t port, const char* error) {
  NodeContext io;
  Options options = options_for(port);
  // A short connect timeout keeps the silent-listener case brief: 300 ms instead of the 2 s of
  // options_for.
  options.connect_timeout = 300ms;
  auto [client, loop] = make_client(io.get_executor(), options, 100);
  auto event = run(io, next_incoming(loop));
  ASSERT_TRUE(event.has_value());
  ASSERT_FALSE(event->has_value());
  EXPECT_EQ(event->error().message(), error);
}

TEST(MqttClient, UnreachableBrokerIsAConnectionError) {
  std::uint16_t closed_port;
  {
    test_support::SilentListener listener;  // a port that is free again once this ends
    closed_port = listener.port();
  }
  expect_connection_error(closed_port, "connection refused");
}

TEST(MqttClient, SilentBrokerIsAConnectTimeout) {
  test_support::SilentListener silent;
  expect_connection_error(silent.port(), "connect timeout");
}

TEST(MqttClient, OptionsThatCannotBeSentAreAConnectionError) {
  test_support::SilentListener silent;
  Options options = options_for(silent.port());
  // 70,000 bytes do not fit the two-byte length of a will payload, whose maximum is 65,535, so the
  // CONNECT cannot be built.
  options.last_will = LastWill{"t/w", Bytes(70'000, 0x00), QoS::AtLeastOnce, false};
  NodeContext io;
  auto [client, loop] = make_client(io.get_executor(), options, 100);
  // The error comes without any answer from the listener, well within the 1 s given to run.
  auto event = run(io, next_incoming(loop), 1s);
  ASSERT_TRUE(event.has_value());
  ASSERT_FALSE(event->has_value());
  EXPECT_EQ(event->error().message(), "last will topic or payload longer than 65535 bytes");
}

// Keep alive seconds last 100 ms here: the CONNECT still says 1 s.
TEST(MqttClient, PingsWhenIdleAndFailsWithoutPingResp) {
  ScriptedBroker broker([](Peer& peer, int) {
    auto connect = peer.read_packet();
    ASSERT_TRUE(connect.has_value());
    // Fixed header, protocol name, version and flags come before the keep alive.
    ASSERT_GE(connect->size(), 12u);
    // Offset 10 is 2 bytes of fixed header, 6 of protocol name, 1 of version and 1 of flags; bytes
    // 10 and 11 give a keep alive of 1.
    EXPECT_EQ((*connect)[10], 0x00);
    EXPECT_EQ((*connect)[11], 0x01);
    peer.send(connack_ok);
    auto first = peer.read_packet(2500ms);
    EXPECT_EQ(first, (Bytes{0xC0, 0x00}));
    // Only the first PINGREQ is answered; its PingResp is the second event the loop yields.
    peer.send({0xD0, 0x00});
    auto second = peer.read_packet(2500ms);
    EXPECT_EQ(second, (Bytes{0xC0, 0x00}));
    // No PINGRESP this time.
    EXPECT_TRUE(peer.wait_closed(3s));
  });
  NodeContext io;
  Options options = options_for(broker.port());
  options.keep_alive = 1s;
  // The 1 s keep alive lasts 100 ms on the client's timer, so the pings come quickly.
  options.keep_alive_unit = 100ms;
  // After the second PINGREQ goes unanswered for 300 ms, the loop ends with the keep alive
  // timeout.
  options.pingresp_timeout = 300ms;
  auto [client, loop] = make_client(io.get_executor(), options, 100);
  auto result = run(io, poll_until_error(loop), 8s);
  ASSERT_TRUE(result.has_value());
  // The ConnAck comes first, then the one PingResp; the unanswered second ping gives the error.
  ASSERT_EQ(result->incoming.size(), 2u);
  EXPECT_EQ(result->incoming[1], Incoming(PingResp{}));
  EXPECT_EQ(result->error, "keep alive timeout");
}

// A server that shortens the keep alive expects a PINGREQ within its value all along, not
// only the first time.
TEST(MqttClient, TheServersKeepAliveHoldsForTheWholeConnection) {
  std::vector<std::chrono::steady_clock::time_point> pings;
  ScriptedBroker broker([&pings](Peer& peer, int) {
    ASSERT_TRUE(peer.read_packet().has_value());
    // CONNACK, properties of 3 bytes: Server Keep Alive (0x13) 1 s.
    peer.send({0x20, 0x06, 0x00, 0x00, 0x03, 0x13, 0x00, 0x01});
    for (int i = 0; i < 3; ++i) {
      if (peer.read_packet(2500ms) != Bytes{0xC0, 0x00}) break;
      pings.push_back(std::chrono::steady_clock::now());
      peer.send({0xD0, 0x00});
    }
    peer.close();
  });
  NodeContext io;
  Options options = options_for(broker.port());  // ours: 10 s
  options.keep_alive_unit = 100ms;                // the server's second, as the timer counts it
  auto [client, loop] = make_client(io.get_executor(), options, 100);
  auto result = run(io, poll_until_error(loop), 10s);
  // The broker is joined before the checks, since the script's thread writes pings.
  broker.join();
  ASSERT_EQ(pings.size(), 3u) << "PINGREQs one server keep alive apart";
  // 90 ms allows a little slack under one 100 ms unit. The server's 1 s, not the client's 10 s,
  // sets the spacing.
  for (std::size_t i = 1; i < pings.size(); ++i) EXPECT_GE(pings[i] - pings[i - 1], 90ms);
}

// The limit is known from the CONNACK on: a publish beyond it fails at once and the
// connection goes on; one queued before the CONNACK is never sent.
TEST(MqttClient, KeepsToTheServersMaximumPacketSize) {
  std::vector<Bytes> received;
  ScriptedBroker broker([&received](Peer& peer, int) {
    ASSERT_TRUE(peer.read_packet().has_value());
    // CONNACK, properties of 5 bytes: Maximum Packet Size (0x27) 100.
    peer.send({0x20, 0x08, 0x00, 0x00, 0x05, 0x27, 0x00, 0x00, 0x00, 0x64});
    for (int i = 0; i < 2; ++i) {
      if (auto packet = peer.read_packet()) received.push_back(*packet);
    }
    peer.close();
  });
  NodeContext io;
  auto [client, loop] = make_client(io.get_executor(), options_for(broker.port()), 100);
  // Both publishes are accepted into the queue before the CONNACK is known; of the two, only b
  // reaches the broker.
  EXPECT_TRUE(run(io, publish(client, "a", std::string(1000, 'a'))).value().has_value());
  EXPECT_TRUE(run(io, publish(client, "b", "x")).value().has_value());
  auto connack = run(io, next_incoming(loop));
  ASSERT_TRUE(connack && connack->has_value());

  // Once the CONNACK is in, an oversized publish fails at the call instead of being queued.
  auto refused = run(io, publish(client, "c", std::string(1000, 'c')));
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->has_value());
  // 1 + 2 (remaining length) + 3 (topic) + 1 (properties) + 1000 (payload)
  EXPECT_EQ(refused->error().message(), "packet of 1,007 bytes exceeds the server's maximum packet size of 100");
  // The connection goes on after the refusal: d still reaches the broker.
  EXPECT_TRUE(run(io, publish(client, "d", "y")).value().has_value());
  auto result = run(io, poll_until_error(loop));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->error, "connection closed by server");
  broker.join();
  // Each PUBLISH is 0x30, remaining length 5, a two-byte topic length, the topic, an empty
  // property list and the payload.
  EXPECT_EQ(received, (std::vector<Bytes>{{0x30, 0x05, 0x00, 0x01, 'b', 0x00, 'x'},
                                          {0x30, 0x05, 0x00, 0x01, 'd', 0x00, 'y'}}));
}

// Sanitizers keep their own heap: malloc's figures say nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kHeapMeasurable = false;
#else
// Set only when no sanitizer is present; the heap bounds below are checked only then, while the
// figures are printed either way.
constexpr bool kHeapMeasurable = true;
#endif

// In glibc's mallinfo2, uordblks counts bytes in chunks in use and hblkhd counts bytes in mmapped
// blocks, so the sum is the heap the process holds.
long heap_in_use() {
  struct mallinfo2 info = ::mallinfo2();
  return long(info.uordblks + info.hblkhd);
}

// A server that announces a large packet and sends it slowly (or never) must not make every
// connection hold a buffer of the announced size.
TEST(MqttClient, TheReadBufferGrowsWithTheBytesThatArriveNotWithTheAnnouncedLength) {
  // The remaining length of 1,000,000, less 4 bytes of topic and property length.
  constexpr std::size_t kPayload = 1'000'000 - 4;
  // 0xC0 0x84 0x3D is 64 + 4×128 + 61×16,384 = 1,000,000. With 4 bytes of fixed header the packet
  // is 1,000,004 bytes; this head plus 100 payload bytes make the 108 sent first.
  const Bytes head = {0x30, 0xC0, 0x84, 0x3D,  // PUBLISH QoS 0, remaining length 1,000,000
                      0x00, 0x01, 'a', 0x00};  // topic "a", no properties
  // Holds back the rest of the payload until the test has measured the heap with only 108 bytes
  // arrived.
  std::promise<void> go_on;
  std::future<void> go = go_on.get_future();
  ScriptedBroker broker([&](Peer& peer, int) {
    accept_connection(peer);
    peer.send(concat({head, Bytes(100, 'x')}));
    // If the test never gives the go, the script gives up after 5 s instead of hanging.
    if (go.wait_for(5s) != std::future_status::ready) return;
    peer.send(Bytes(kPayload - 100, 'x'));
    peer.wait_closed();
  });
  NodeContext io;
  auto [client, loop] = make_client(io.get_executor(), options_for(broker.port()), 100);
  // Measured before the first poll, so the growth counts everything the connection allocates.
  const long before = heap_in_use();
  auto connack = run(io, next_incoming(loop));
  ASSERT_TRUE(connack && connack->has_value());
  // 300 ms of running lets the client read the 108 bytes sent so far.
  run_for(io, 300ms);  // the first bytes of the packet are read
  const long during = heap_in_use();
  go_on.set_value();

  auto incoming = run(io, next_incoming(loop));
  ASSERT_TRUE(incoming && incoming->has_value());
  ASSERT_TRUE(std::holds_alternative<Publish>(**incoming)) << **incoming;
  EXPECT_EQ(std::get<Publish>(**incoming).payload, Bytes(kPayload, 'x'));
  std::cout << "heap grown while 108 of 1,000,004 bytes had arrived: " << during - before << " bytes\n";
  if (kHeapMeasurable) {
    // 256 KiB is far below the 1,000,000 announced bytes, so a buffer sized from the header would
    // fail this check.
    EXPECT_LT(during - before, 256 * 1024);
  }
}

// A retained PUBLISH over the limit comes again on every connection: ending the connection
// for it would reconnect forever. It is skipped instead, its header taken as the packet's
// (acknowledged, its topic alias recorded), its payload dropped as it streams in.
TEST(MqttClient, APublishOverTheLimitIsSkippedAndTheConnectionGoesOn) {
  // 2 MiB, twice the 1 MiB limit the skipped event reports.
  constexpr std::size_t kPayload = 2 << 20;
  // PUBLISH QoS 1, topic "big", packet id 7, topic alias 3.
  const Bytes variable_header = {0x00, 0x03, 'b', 'i', 'g', 0x00, 0x07, 0x03, 0x23, 0x00, 0x03};
  const std::size_t remaining = variable_header.size() + kPayload;
  Bytes head = {0x32};
  // A variable byte integer: seven bits per byte, the low ones first, with 0x80 set while more
  // follow. 2,097,163 remaining bytes need four of them, which makes head 16 bytes long.
  for (std::size_t n = remaining; n != 0; n >>= 7) head.push_back(std::uint8_t((n & 0x7F) | (n >> 7 ? 0x80 : 0)));
  head.insert(head.end(), variable_header.begin(), variable_header.end());
  // Then a PUBLISH QoS 0 that names its topic by alias 3 alone.
  const Bytes by_alias = {0x30, 0x0B, 0x00, 0x00, 0x03, 0x23, 0x00, 0x03, 'a', 'f', 't', 'e', 'r'};
  std::promise<void> go_on;
  std::future<void> go = go_on.get_future();
  ScriptedBroker broker([&](Peer& peer, int) {
    accept_connection(peer);
    // Half of the payload goes first, so the skip is measured while it is still streaming.
    peer.send(concat({head, Bytes(kPayload / 2, 'x')}));
    if (go.wait_for(5s) != std::future_status::ready) return;
    peer.send(concat({Bytes(kPayload / 2, 'x'), by_alias}));
    // The skipped QoS 1 PUBLISH is still acknowledged with its packet id 7.
    EXPECT_EQ(peer.read_packet(), (Bytes{0x40, 0x02, 0x00, 0x07}));  // PUBACK 7
    peer.close();
  });
  NodeContext io;
  Options options = options_for(broker.port());
  std::vector<SkippedPublish> told;
  options.on_skipped_publish = [&told](const SkippedPublish& skipped) { told.push_back(skipped); };
  auto [client, loop] = make_client(io.get_executor(), std::move(options), 100);
  const long before = heap_in_use();
  auto connack = run(io, next_incoming(loop));
  ASSERT_TRUE(connack && connack->has_value());
  run_for(io, 300ms);  // half of the payload is read
  const long during = heap_in_use();
  go_on.set_value();

  auto result = run(io, poll_until_error(loop));
  ASSERT_TRUE(result.has_value());
  // Packet size worked: 1 byte of type and 4 of remaining length, that is head less the variable
  // header, plus 2,097,163 remaining bytes gives 2,097,168. The limit reported is 1 MiB.
  const SkippedPublish skipped{Publish{"big", {}, QoS::AtLeastOnce, false, false, 7}, head.size() - variable_header.size() + remaining,
                               1 << 20};
  // The second event carries the topic big, known only through alias 3 from the skipped header.
  const std::vector<Incoming> expected = {skipped, Publish{"big", text("after"), QoS::AtMostOnce, false, false, {}}};
  EXPECT_EQ(result->incoming, expected);
  EXPECT_EQ(result->error, "connection closed by server");
  EXPECT_EQ(told, std::vector<SkippedPublish>{skipped});
  std::cout << "heap grown with 1 MiB of the skipped payload read: " << during - before << " bytes\n";
  if (kHeapMeasurable) {
    EXPECT_LT(during - before, 256 * 1024);
  }
}

TEST(MqttClient, AcknowledgesIncomingQoS1And2Itself) {
  ScriptedBroker broker([](Peer& peer, int) {
    accept_connection(peer);
    // PUBLISH QoS 1, packet id 10, topic "a", payload "x".
    peer.send({0x32, 0x07, 0x00, 0x01, 'a', 0x00, 0x0A, 0x00, 'x'});
    EXPECT_EQ(peer.read_packet(), (Bytes{0x40, 0x02, 0x00, 0x0A}));  // PUBACK 10
    // PUBLISH QoS 2, packet id 11.
    peer.send({0x34, 0x07, 0x00, 0x01, 'a', 0x00, 0x0B, 0x00, 'y'});
    EXPECT_EQ(peer.read_packet(), (Bytes{0x50, 0x02, 0x00, 0x0B}));  // PUBREC 11
    // PUBREL 11 gets its PUBCOMP from the client and also appears among the events.
    peer.send({0x62, 0x02, 0x00, 0x0B});                             // PUBREL 11
    EXPECT_EQ(peer.read_packet(), (Bytes{0x70, 0x02, 0x00, 0x0B}));  // PUBCOMP 11
    peer.close();
  });
  NodeContext io;
  auto [client, loop] = make_client(io.get_executor(), options_for(broker.port()), 100);
  auto result = run(io, poll_until_error(loop));
  ASSERT_TRUE(result.has_value());
  std::vector<Incoming> expected = {
      ConnAck{false, ReasonCode::Success},
      Publish{"a", text("x"), QoS::AtLeastOnce, false, false, 10},
      Publish{"a", text("y"), QoS::ExactlyOnce, false, false, 11},
      PubRel{11, ReasonCode::Success},
  };
  EXPECT_EQ(result->incoming, expected);
  EXPECT_EQ(result->error, "connection closed by server");
}

TEST(MqttClient, QueuedRequestsGoOutInOrderAfterTheConnAck) {
  Bytes received;
  ScriptedBroker broker([&received](Peer& peer, int) {
    accept_connection(peer);
    // Everything the client sends within 500 ms arrives as one byte string, so the order across
    // packets is checked.
    received = peer.read_for(500ms);
    peer.close();
  });
  NodeContext io;
  auto [client, loop] = make_client(io.get_executor(), options_for(broker.port()), 100);
  // Every request is queued before the first poll; they go out only after the CONNACK.
  auto queue_all = [](Client client) -> asio::awaitable<bool> {
    bool ok = (co_await publish(client, "a/1", text("p1"))).has_value();
    ok &= (co_await publish(client, "a/2", text("p2"), QoS::AtMostOnce, true)).has_value();
    ok &= client.subscribe("spBv1.0/g/NCMD/n", QoS::AtMostOnce).has_value();
    ok &= (co_await publish(client, "a/3", Bytes{})).has_value();
    co_return ok;
  };
  EXPECT_EQ(run(io, queue_all(client)), true);
  auto result = run(io, poll_until_error(loop));
  ASSERT_TRUE(result.has_value());
  broker.join();
  // SUBSCRIBE length 0x16 = 22: packet id 2, property length 1, filter length 2, 16 filter bytes
  // and 1 options byte.
  Bytes expected = {
      0x30, 0x08, 0x00, 0x03, 'a', '/', '1', 0x00, 'p', '1',  // PUBLISH a/1 "p1"
      0x31, 0x08, 0x00, 0x03, 'a', '/', '2', 0x00, 'p', '2',  // PUBLISH a/2 "p2", retain
      0x82, 0x16, 0x00, 0x01, 0x00,                           // SUBSCRIBE id 1, no properties
      0x00, 0x10, 's', 'p', 'B', 'v', '1', '.', '0', '/', 'g', '/', 'N', 'C', 'M', 'D', '/', 'n',
      0x00,                                                   // options: QoS 0, all flags off
      0x30, 0x06, 0x00, 0x03, 'a', '/', '3', 0x00,            // PUBLISH a/3, empty payload
  };
  EXPECT_EQ(received, expected);
}

TEST(MqttClient, OutgoingQoS1KeepsToTheServersReceiveMaximum) {
  ScriptedBroker broker([](Peer& peer, int) {
    ASSERT_TRUE(peer.read_packet().has_value());
    // Property 0x21 is Receive Maximum, value 1: one unacknowledged QoS 1 PUBLISH at a time.
    peer.send({0x20, 0x06, 0x00, 0x00, 0x03, 0x21, 0x00, 0x01});  // CONNACK, receive maximum 1
    // PUBLISH QoS 1, topic "a", packet id 1, payload "1".
    EXPECT_EQ(peer.read_packet(), (Bytes{0x32, 0x07, 0x00, 0x01, 'a', 0x00, 0x01, 0x00, '1'}));
    EXPECT_EQ(peer.read_packet(200ms), std::nullopt) << "second PUBLISH before the first was acknowledged";
    peer.send({0x40, 0x02, 0x00, 0x01});
    // PUBACK 1 frees the slot, and the PUBLISH with packet id 2 follows.
    EXPECT_EQ(peer.read_packet(), (Bytes{0x32, 0x07, 0x00, 0x01, 'a', 0x00, 0x02, 0x00, '2'}));
    peer.send({0x40, 0x02, 0x00, 0x02});
    peer.close();
  });
  NodeContext io;
  auto [client, loop] = make_client(io.get_executor(), options_for(broker.port()), 100);
  // Each publish call is run on its own before the loop is polled.
  for (const char* payload : {"1", "2"}) run(io, publish(client, "a", text(payload), QoS::AtLeastOnce));
  auto result = run(io, poll_until_error(loop));
  ASSERT_TRUE(result.has_value());
  // The receive maximum comes back in the ConnAck event's properties.
  std::vector<Incoming> expected = {ConnAck{false, ReasonCode::Success, {.receive_maximum = 1}},
                                    PubAck{1, ReasonCode::Success}, PubAck{2, ReasonCode::Success}};
  EXPECT_EQ(result->incoming, expected);
}

TEST(MqttClient, PublishWaitsForRoomAndEverythingArrivesInOrder) {
  constexpr int per_publisher = 40;
  std::vector<Bytes> received;
  ScriptedBroker broker([&received](Peer& peer, int) {
    accept_connection(peer);
    for (int i = 0; i < 2 * per_publisher; ++i) {
      auto packet = peer.read_packet();
      if (!packet) break;
      received.push_back(*packet);
    }
    peer.close();
  });
  NodeContext io;
  // A capacity of 2 against 80 publishes makes each publisher wait for room again and again.
  auto [client, loop] = make_client(io.get_executor(), options_for(broker.port()), 2);
  auto publisher = [](Client client, std::string topic) -> asio::awaitable<bool> {
    for (int i = 0; i < per_publisher; ++i) {
      if (!co_await publish(client, topic, std::to_string(i))) co_return false;
    }
    co_return true;
  };
  std::vector<bool> finished;
  for (const char* topic : {"a", "b"}) {
    // Each publisher's result is recorded as it ends, so both must report success.
    asio::co_spawn(io, publisher(client, topic), [&finished](std::exception_ptr, bool ok) { finished.push_back(ok); });
  }
  auto result = run(io, poll_until_error(loop));
  ASSERT_TRUE(result.has_value());
  broker.join();
  EXPECT_EQ(finished, (std::vector<bool>{true, true}));
  ASSERT_EQ(received.size(), 2u * per_publisher);
  int next[2] = {0, 0};
  for (const Bytes& packet : received) {
    ASSERT_GE(packet.size(), 6u);
    // Byte 4 is the first topic byte, after 0x30, the remaining length and the two-byte topic
    // length; the payload starts at 6, after the empty property list.
    int publisher_index = packet[4] == 'a' ? 0 : 1;
    std::string payload(packet.begin() + 6, packet.end());
    // Each publisher's payloads arrive counting 0, 1, 2 and on, even as the two interleave.
    EXPECT_EQ(payload, std::to_string(next[publisher_index]++));
  }
}

TEST(MqttClient, WorksOnAStrandOfAMultiThreadedContext) {
  constexpr int publishers = 4;
  constexpr int per_publisher = 500;
  std::atomic<int> received{0};
  ScriptedBroker broker([&received](Peer& peer, int) {
    accept_connection(peer);
    // Stops at 2,000 PUBLISH packets, told by packet type 3 in the top four bits of the first
    // byte.
    while (received < publishers * per_publisher) {
      auto packet = peer.read_packet();
      if (!packet) break;
      if ((*packet)[0] >> 4 == 3) ++received;
    }
    peer.close();
  });
  asio::io_context io(2);
  // The client and every coroutine that touches it run on one strand, while two threads run the
  // context.
  auto strand = asio::make_strand(io);
  auto [client, loop] = make_client(strand, options_for(broker.port()), 100);
  std::promise<std::string> ended;
  // The poll runs on the strand too, and its error is handed back through the promise.
  asio::co_spawn(strand, poll_until_error(loop),
                 [&ended](std::exception_ptr, UntilError result) { ended.set_value(result.error); });
  std::atomic<int> finished{0};
  for (int p = 0; p < publishers; ++p) {
    auto publisher = [](Client client, std::string topic) -> asio::awaitable<bool> {
      for (int i = 0; i < per_publisher; ++i) {
        if (!co_await publish(client, topic, "x")) co_return false;
      }
      co_return true;
    };
    asio::co_spawn(strand, publisher(client, "t/" + std::to_string(p)), [&finished](std::exception_ptr, bool ok) {
      if (ok) ++finished;
    });
  }
  // The work guard keeps both threads in run until the test stops them.
  auto work = asio::make_work_guard(io);
  std::thread first([&io] { io.run(); });
  std::thread second([&io] { io.run(); });
  auto error = ended.get_future();
  bool ended_in_time = error.wait_for(10s) == std::future_status::ready;
  work.reset();
  // The threads are stopped and joined before the checks, since the handlers write to finished and
  // ended, which are locals of this test.
  io.stop();
  first.join();
  second.join();
  ASSERT_TRUE(ended_in_time);
  EXPECT_EQ(error.get(), "connection closed by server");
  EXPECT_EQ(finished.load(), publishers);
  EXPECT_EQ(received.load(), publishers * per_publisher);
}

TEST(MqttClient, AFullQueueSaysSoAndGivesRoomLater) {
  NodeContext io;
  // The event loop is never polled in this test; only the queue is exercised.
  auto [client, loop_value] = make_client(io.get_executor(), options_for(1), 2);
  // Held in a unique_ptr so the loop can be dropped partway through the test.
  auto loop = std::make_unique<EventLoop>(std::move(loop_value));
  EXPECT_EQ(queue_now(client, "t", "1"), Queued::Yes);
  std::string topic = "t";
  Bytes payload = text("2");
  // With capacity 2, this fills the queue.
  EXPECT_EQ(client.publish(topic, payload, QoS::AtMostOnce, false), Queued::Yes);
  // Full: nothing is taken, so the caller can try again.
  topic = "t";
  payload = text("3");
  EXPECT_EQ(client.publish(topic, payload, QoS::AtMostOnce, false), Queued::Full);
  EXPECT_EQ(topic, "t");
  EXPECT_EQ(payload, text("3"));
  // A caller bounding a block of its own goes past the capacity by as much as it says.
  EXPECT_EQ(client.publish(topic, payload, QoS::AtMostOnce, false, 1), Queued::Yes);
  topic = "t";
  payload = text("4");
  EXPECT_EQ(client.publish(topic, payload, QoS::AtMostOnce, false, 1), Queued::Full);
  EXPECT_EQ(queue_now(client, "t", "5"), Queued::Yes);
  // Publishes 1, 2, 3 and 5 are queued; 4 was refused.
  EXPECT_EQ(client.queued_publishes(), 4u);
  // A subscription never waits.
  EXPECT_TRUE(client.subscribe("t/#", QoS::AtMostOnce).has_value());

  std::optional<std::expected<void, Error>> room;
  // room() completes only once the queue has space; its result goes into room.
  asio::co_spawn(io, client.room(), [&room](std::exception_ptr, std::expected<void, Error> r) { room = r; });
  run_for(io, 50ms);
  EXPECT_FALSE(room.has_value()) << "room() did not wait";
  // Emptying the queue gives room and completes the waiting room() with success.
  client.discard_queued();
  run_for(io, 50ms);
  EXPECT_EQ(room, (std::optional<std::expected<void, Error>>{std::in_place}));

  for (int i = 0; i < 2; ++i) ASSERT_EQ(queue_now(client, "t", "x"), Queued::Yes);
  room.reset();
  asio::co_spawn(io, client.room(), [&room](std::exception_ptr, std::expected<void, Error> r) { room = r; });
  run_for(io, 50ms);
  // Dropping the event loop ends the connection task, and the still-waiting room() fails instead
  // of completing.
  loop.reset();  // the connection task ended
  run_for(io, 50ms);
  ASSERT_TRUE(room.has_value());
  ASSERT_FALSE(room->has_value());
  EXPECT_EQ(room->error().message(), "client closed: event loop dropped");

  // After the drop, publish and subscribe fail with the same error.
  payload = text("later");
  auto published = client.publish(topic, payload, QoS::AtMostOnce, false);
  ASSERT_FALSE(published.has_value());
  EXPECT_EQ(published.error().message(), "client closed: event loop dropped");
  auto subscribed = client.subscribe("t", QoS::AtMostOnce);
  ASSERT_FALSE(subscribed.has_value());
  EXPECT_EQ(subscribed.error().message(), "client closed: event loop dropped");
}

TEST(MqttClient, RefusesInvalidTopicNames) {
  NodeContext io;
  auto [client, loop] = make_client(io.get_executor(), options_for(1), 100);
  // The NUL case is reported as not valid UTF-8 too, though the UTF-8 checker itself accepts
  // U+0000.
  struct Case {
    std::string topic;
    const char* error;
  } cases[] = {
      {"spBv1.0/g+/NDATA/n", "invalid topic name: wildcard characters are not allowed in topic names"},
      {"spBv1.0/g/NDATA/#", "invalid topic name: wildcard characters are not allowed in topic names"},
      {"", "invalid topic name: empty"},
      {std::string("a\0b", 3), "invalid topic name: not valid UTF-8"},
      {"\xC3\x28", "invalid topic name: not valid UTF-8"},
  };
  for (const Case& c : cases) {
    // Each refusal comes back from the publish call itself.
    auto result = run(io, publish(client, c.topic, "x"));
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value()) << c.topic;
    EXPECT_EQ(result->error().message(), c.error);
  }
}

TEST(MqttClient, CancelledPollLosesNothing) {
  std::promise<void> first_poll_gave_up;
  ScriptedBroker broker([&](Peer& peer, int) {
    ASSERT_TRUE(peer.read_packet().has_value());
    // The CONNACK is held back until the first poll has lost its race with the timer.
    ASSERT_EQ(first_poll_gave_up.get_future().wait_for(5s), std::future_status::ready);
    peer.send(connack_ok);
    peer.send({0x30, 0x04, 0x00, 0x01, 'a', 0x00});  // PUBLISH "a", empty payload
    peer.wait_closed();
  });
  NodeContext io;
  auto [client, loop] = make_client(io.get_executor(), options_for(broker.port()), 100);
  CancellationToken token;  // never cancelled: the polls end by the races alone
  auto scenario = [](EventLoop& loop, asio::io_context& io, CancellationToken& token,
                     std::promise<void>& gave_up) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> steps;
    asio::steady_timer short_timer(io, 50ms);
    // With the awaitable || operator, the result is a variant whose index tells which side
    // finished first; the losing side is cancelled.
    auto first = co_await (loop.poll_until(token) || short_timer.async_wait(asio::use_awaitable));
    steps.push_back(first.index() == 1 ? "timer won" : "poll won");
    gave_up.set_value();
    // The same connection goes on: its CONNACK is the next event.
    auto connack = co_await loop.poll_until(token);
    // The CONNACK is yielded to the second poll, so the cancelled first poll lost nothing.
    steps.push_back(connack && *connack && **connack == Incoming(ConnAck{}) ? "connack" : "other");
    // Let the PUBLISH arrive unpolled; a ready event wins over a timer that is due too.
    asio::steady_timer pause(io, 200ms);
    co_await pause.async_wait(asio::use_awaitable);
    asio::steady_timer due(io, 0ms);
    auto ready = co_await (loop.poll_until(token) || due.async_wait(asio::use_awaitable));
    steps.push_back(ready.index() == 0 ? "poll won" : "timer won");
    co_return steps;
  };
  auto steps = run(io, scenario(loop, io, token, first_poll_gave_up));
  ASSERT_TRUE(steps.has_value());
  EXPECT_EQ(*steps, (std::vector<std::string>{"timer won", "connack", "poll won"}));
}

TEST(MqttClient, PollUntilGivesWhatWaitsBeforeTheCancellation) {
  ScriptedBroker broker([](Peer& peer, int) {
    ASSERT_TRUE(peer.read_packet().has_value());
    peer.send(connack_ok);
    peer.send({0x30, 0x04, 0x00, 0x01, 'a', 0x00});  // PUBLISH "a", empty payload
    peer.wait_closed();
  });
  NodeContext io;
  auto [client, loop] = make_client(io.get_executor(), options_for(broker.port()), 100);
  CancellationToken token;
  auto scenario = [](EventLoop& loop, asio::io_context& io,
                     CancellationToken& token) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> steps;
    auto connack = co_await loop.poll_until(token);
    steps.push_back(connack && *connack && **connack == Incoming(ConnAck{}) ? "connack" : "other");
    // The PUBLISH arrives unpolled, then the token is cancelled: the PUBLISH still comes first.
    asio::steady_timer pause(io, 200ms);
    co_await pause.async_wait(asio::use_awaitable);
    // Cancelled after the PUBLISH has arrived but before it is polled.
    token.cancel();
    pause.expires_after(10ms);
    co_await pause.async_wait(asio::use_awaitable);
    auto publish = co_await loop.poll_until(token);
    steps.push_back(publish && *publish && std::holds_alternative<Publish>(**publish) ? "publish" : "other");
    // With the token cancelled and nothing waiting, the poll returns empty.
    auto stopped = co_await loop.poll_until(token);
    steps.push_back(stopped ? "event" : "stopped");
    co_return steps;
  };
  auto steps = run(io, scenario(loop, io, token));
  ASSERT_TRUE(steps.has_value());
  EXPECT_EQ(*steps, (std::vector<std::string>{"connack", "publish", "stopped"}));
}

TEST(MqttClient, PollAfterAnErrorConnectsAgainAndSendsWhatWaited) {
  std::optional<Bytes> after_reconnect;
  ScriptedBroker broker(
      [&after_reconnect](Peer& peer, int connection) {
        accept_connection(peer);
        // The first connection ends right after its CONNACK; the second reads one packet.
        if (connection == 0) return peer.close();
        after_reconnect = peer.read_packet();
      },
      {.connections = 2});
  NodeContext io;
  auto [client, loop] = make_client(io.get_executor(), options_for(broker.port()), 100);
  auto first = run(io, poll_until_error(loop));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->error, "connection closed by server");
  // Queued while there is no connection: goes out on the next one.
  run(io, publish(client, "t", "q"));
  auto second = run(io, next_incoming(loop));
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->has_value()) << second->error().message();
  EXPECT_EQ(**second, Incoming(ConnAck{}));
  // Gives the reconnected client time to send the queued publish before the script is joined.
  run_for(io, 200ms);
  broker.join();
  EXPECT_EQ(after_reconnect, (Bytes{0x30, 0x05, 0x00, 0x01, 't', 0x00, 'q'}));
}

TEST(MqttClient, AWillForConnectIsBuiltAfreshForEveryConnect) {
  std::vector<Bytes> connects;
  ScriptedBroker broker(
      [&connects](Peer& peer, int) {
        auto connect = peer.read_packet();
        ASSERT_TRUE(connect.has_value());
        connects.push_back(*connect);
        peer.send(connack_ok);
        peer.close();
      },
      {.connections = 2});
  NodeContext io;
  Options options = options_for(broker.port());
  // The static will is set too, but the builder's will appears in each CONNECT.
  options.last_will = LastWill{"t/static", {}, QoS::AtMostOnce, false};  // the builder wins
  int built = 0;
  options.will_for_connect = [&built] {
    // Each call makes a will whose one-byte payload is the number of earlier calls.
    return std::optional(LastWill{"t/w", {static_cast<std::uint8_t>(built++)}, QoS::AtLeastOnce, false});
  };
  auto [client, loop] = make_client(io.get_executor(), options, 100);
  ASSERT_TRUE(run(io, poll_until_error(loop)).has_value());
  ASSERT_TRUE(run(io, poll_until_error(loop)).has_value());
  broker.join();
  ASSERT_EQ(connects.size(), 2u);
  for (std::uint8_t i = 0; i < 2; ++i) {
    // A CONNECT ends with the will topic and payload, so its last bytes identify the will built
    // for that connection.
    const Bytes tail = {0x00, 0x03, 't', '/', 'w', 0x00, 0x01, i};  // will topic, payload {i}
    ASSERT_GE(connects[i].size(), tail.size());
    EXPECT_EQ(Bytes(connects[i].end() - std::ptrdiff_t(tail.size()), connects[i].end()), tail) << int(i);
  }
  EXPECT_EQ(built, 2);
}

TEST(MqttClient, DisconnectGoesOutBehindTheQueueAndEndsTheConnection) {
  Bytes received;
  bool closed = false;
  ScriptedBroker broker([&](Peer& peer, int) {
    accept_connection(peer);
    received = peer.read_for(300ms);
    // closed records that the client ended the connection after sending DISCONNECT.
    closed = peer.wait_closed(100ms);
  });
  NodeContext io;
  // Capacity 1, so the second publish goes past it only because queue_now is unbounded.
  auto [client, loop] = make_client(io.get_executor(), options_for(broker.port()), 1);
  // Past the capacity of 1: an unbounded publish queues whatever the queue holds.
  ASSERT_EQ(queue_now(client, "a/1", "p1"), Queued::Yes);
  // The 2 is retain handling, seen as 0x21 in the options byte together with QoS 1.
  ASSERT_TRUE(client.subscribe("s", QoS::AtLeastOnce, 2).has_value());
  ASSERT_EQ(queue_now(client, "a/2", "p2"), Queued::Yes);
  EXPECT_EQ(client.queued_publishes(), 2u);
  // DisconnectWithWillMessage goes on the wire as reason 0x04, and the DISCONNECT follows every
  // request queued before it.
  ASSERT_TRUE(client.disconnect(ReasonCode::DisconnectWithWillMessage).has_value());
  // Queued after the DISCONNECT, so its payload never appears in what the broker receives.
  ASSERT_EQ(queue_now(client, "a/3", "never"), Queued::Yes);
  auto result = run(io, poll_until_error(loop));
  ASSERT_TRUE(result.has_value());
  broker.join();
  EXPECT_EQ(result->error, "disconnected by client");
  Bytes expected = {
      0x30, 0x08, 0x00, 0x03, 'a', '/', '1', 0x00, 'p', '1',  // PUBLISH a/1 "p1"
      0x82, 0x07, 0x00, 0x01, 0x00, 0x00, 0x01, 's',          // SUBSCRIBE id 1, filter "s"
      0x21,                                                   // QoS 1, Retain Handling 2
      0x30, 0x08, 0x00, 0x03, 'a', '/', '2', 0x00, 'p', '2',  // PUBLISH a/2 "p2"
      0xE0, 0x02, 0x04, 0x00,                                 // DISCONNECT with will message
  };
  EXPECT_EQ(received, expected);
  EXPECT_TRUE(closed);
}

TEST(MqttClient, DiscardedRequestsNeverReachTheNextConnection) {
  std::optional<Bytes> after_reconnect;
  ScriptedBroker broker(
      [&after_reconnect](Peer& peer, int connection) {
        accept_connection(peer);
        if (connection == 0) return peer.close();
        after_reconnect = peer.read_packet();
      },
      {.connections = 2});
  NodeContext io;
  auto [client, loop] = make_client(io.get_executor(), options_for(broker.port()), 100);
  ASSERT_TRUE(run(io, poll_until_error(loop)).has_value());
  ASSERT_EQ(queue_now(client, "old", "x"), Queued::Yes);
  // This DISCONNECT and the old publish are both queued while no connection is open.
  ASSERT_TRUE(client.disconnect(ReasonCode::DisconnectWithWillMessage).has_value());
  // Drops the old publish and the DISCONNECT, so the second connection gets only t.
  client.discard_queued();
  EXPECT_EQ(client.queued_publishes(), 0u);
  ASSERT_EQ(queue_now(client, "t", "q"), Queued::Yes);
  auto second = run(io, next_incoming(loop));
  ASSERT_TRUE(second.has_value() && second->has_value());
  run_for(io, 200ms);
  broker.join();
  EXPECT_EQ(after_reconnect, (Bytes{0x30, 0x05, 0x00, 0x01, 't', 0x00, 'q'}));
}

TEST(MqttClient, PollWithADeadlineEndsEmptyAtTheDeadlineAndYieldsEventsBeforeIt) {
  ScriptedBroker broker([](Peer& peer, int) {
    accept_connection(peer);
    peer.wait_closed();
  });
  NodeContext io;
  auto [client, loop] = make_client(io.get_executor(), options_for(broker.port()), 100);
  CancellationToken token;
  auto scenario = [](EventLoop& loop, CancellationToken& token) -> asio::awaitable<std::vector<std::string>> {
    using Clock = std::chrono::steady_clock;
    std::vector<std::string> steps;
    auto connack = co_await loop.poll_until(token, Clock::now() + 2s);
    steps.push_back(connack && *connack && **connack == Incoming(ConnAck{}) ? "connack" : "other");
    const auto start = Clock::now();
    // With nothing to receive, this poll ends empty, and the elapsed time tells a deadline apart
    // from an early return.
    auto nothing = co_await loop.poll_until(token, start + 100ms);
    steps.push_back(nothing ? "event" : Clock::now() - start >= 100ms ? "deadline" : "early");
    nothing = co_await loop.poll_before(Clock::now() + 50ms);
    steps.push_back(nothing ? "event" : "deadline");
    token.cancel();
    // With the token cancelled, poll_until returns empty.
    auto stopped = co_await loop.poll_until(token, Clock::now() + 2s);
    steps.push_back(stopped ? "event" : "stopped");
    // After the stop only poll_before still waits for the deadline.
    const auto before = Clock::now();
    nothing = co_await loop.poll_before(before + 50ms);
    steps.push_back(!nothing && Clock::now() - before >= 50ms ? "deadline" : "other");
    co_return steps;
  };
  auto steps = run(io, scenario(loop, token));
  ASSERT_TRUE(steps.has_value());
  EXPECT_EQ(*steps, (std::vector<std::string>{"connack", "deadline", "deadline", "stopped", "deadline"}));
}

TEST(MqttClient, DroppingTheEventLoopClosesWithoutDisconnect) {
  Bytes after_connack;
  bool closed = false;
  // Held in an optional so the broker can be destroyed before the checks, after its script has
  // written after_connack and closed.
  std::optional<ScriptedBroker> broker;
  broker.emplace([&](Peer& peer, int) {
    accept_connection(peer);
    // Gathers anything the client sends within 2 s after the CONNACK; nothing is expected, not
    // even a DISCONNECT.
    after_connack = peer.read_for(2s);
    closed = peer.wait_closed(100ms);
  });
  NodeContext io;
  auto [client, loop_value] = make_client(io.get_executor(), options_for(broker->port()), 100);
  auto loop = std::make_unique<EventLoop>(std::move(loop_value));
  auto connack = run(io, next_incoming(*loop));
  ASSERT_TRUE(connack.has_value() && connack->has_value());
  // Dropping the loop is the only step: nothing is queued or disconnected before it.
  loop.reset();
  run_for(io, 100ms);
  broker.reset();  // the script has ended
  EXPECT_TRUE(after_connack.empty()) << "sent after the CONNACK: " << ::testing::PrintToString(after_connack);
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace radaz_ivozo::mqtt
