// The client against a real mosquitto, watched by an independent libmosquitto client.

#include <gtest/gtest.h>

#include "support/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>

#include "mqtt/client.hpp"
#include "publisher.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/mosquitto_observer.hpp"

namespace radaz_ivozo::mqtt {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test_support::MosquittoBroker;
using test_support::MosquittoObserver;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Options options_for(std::uint16_t port, std::string client_id) {
  Options options;
  options.client_id = std::move(client_id);
  options.host = "127.0.0.1";
  options.port = port;
  options.keep_alive = 10s;
  options.connect_timeout = 2s;
  return options;
}

using test_support::NodeContext;
using test_support::run;

// The next event or connection error, polled as the program polls a connection's last
// exchanges, here without a deadline: never nullopt.
asio::awaitable<std::expected<Incoming, Error>> next_event(EventLoop& loop) {
  co_return std::move(*co_await loop.poll_before(std::chrono::steady_clock::time_point::max()));
}

// The next incoming packet, or the error's message.
asio::awaitable<std::expected<Incoming, std::string>> next_incoming(EventLoop& loop) {
  auto event = co_await next_event(loop);
  if (!event) co_return std::unexpected(event.error().message());
  co_return std::move(*event);
}

// Returns only on the first connection error, so in a race with a timer it finishing first means
// the connection failed.
asio::awaitable<void> poll_until_error(EventLoop& loop) {
  for (;;) {
    auto event = co_await next_event(loop);
    if (!event) co_return;
  }
}

// Keeps polling (so that queued requests go out) for `duration`; false on a connection error.
asio::awaitable<bool> keep_polling(EventLoop& loop, std::chrono::milliseconds duration) {
  // The || operator runs both and cancels whichever has not finished. The variant's index tells
  // which won: 1 is the timer, so true means the connection lasted the whole duration.
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto outcome = co_await (poll_until_error(loop) || timer.async_wait(asio::use_awaitable));
  co_return outcome.index() == 1;
}

TEST(MqttMosquitto, SubscribeAndReceiveFromAnotherClient) {
  MosquittoBroker broker;
  NodeContext io;
  // The first event polled from the new loop is expected to be the broker's CONNACK, before
  // anything else is asked of the client.
  auto [client, loop] = make_client(io.get_executor(), options_for(broker.port(), "redodod-test-sub"), 100);
  auto connack = run(io, next_incoming(loop));
  ASSERT_TRUE(connack && connack->has_value()) << broker.log();
  ASSERT_TRUE(std::holds_alternative<ConnAck>(**connack)) << **connack;
  // Its properties are the broker's configuration; the test's is a default one.
  EXPECT_FALSE(std::get<ConnAck>(**connack).session_present);
  EXPECT_EQ(std::get<ConnAck>(**connack).reason_code, ReasonCode::Success);

  // The subscribe request is queued and goes out while the loop is polled, and that same poll
  // yields the SUBACK.
  ASSERT_TRUE(client.subscribe("spBv1.0/g/NCMD/n", QoS::AtMostOnce).has_value());
  auto suback = run(io, next_incoming(loop));
  ASSERT_TRUE(suback && suback->has_value());
  ASSERT_TRUE(std::holds_alternative<SubAck>(**suback)) << **suback;
  EXPECT_EQ(std::get<SubAck>(**suback).reason_codes, std::vector<ReasonCode>{ReasonCode::Success});

  // The observer connects only after the SUBACK, so the broker already holds the subscription when
  // the message is published.
  MosquittoObserver observer(broker.port());
  observer.publish("spBv1.0/g/NCMD/n", "rebirth");
  auto message = run(io, next_incoming(loop));
  ASSERT_TRUE(message && message->has_value());
  // The expected message has QoS 0, no retain, no dup and no packet id, with an empty final field.
  EXPECT_EQ(**message, Incoming(Publish{"spBv1.0/g/NCMD/n", text("rebirth"), QoS::AtMostOnce, false, false, {}}));
}

TEST(MqttMosquitto, PublishedMessagesReachAnotherClientInOrder) {
  MosquittoBroker broker;
  MosquittoObserver observer(broker.port());
  observer.subscribe("spBv1.0/g/#");
  NodeContext io;
  auto [client, loop] = make_client(io.get_executor(), options_for(broker.port(), "redodod-test-pub"), 100);
  ASSERT_TRUE(run(io, next_incoming(loop)).value().has_value());

  constexpr int count = 250;  // more than the queue holds: publishers wait for room
  auto publish_all = [](Client client) -> asio::awaitable<bool> {
    for (int i = 0; i < count; ++i) {
      auto done = co_await publish_waiting(client, "spBv1.0/g/NDATA/n", text(std::to_string(i)));
      if (!done) co_return false;
    }
    co_return true;
  };
  std::optional<bool> published;
  // publish_all runs as its own coroutine on the same context that keep_polling drives.
  // `published` is set when it ends, so after the 500 ms both must have succeeded.
  asio::co_spawn(io, publish_all(client), [&](std::exception_ptr, bool ok) { published = ok; });
  EXPECT_EQ(run(io, keep_polling(loop, 500ms)), true);
  EXPECT_EQ(published, true);

  auto messages = observer.wait_for_messages(count);
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(count));
  // Message i must carry payload i, so any loss, duplicate or reordering fails here.
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(messages[i].topic, "spBv1.0/g/NDATA/n");
    EXPECT_EQ(messages[i].payload, text(std::to_string(i)));
    EXPECT_EQ(messages[i].qos, 0);
    EXPECT_FALSE(messages[i].retain);
  }
}

// mosquitto closes a connection that sends a packet beyond its max_packet_size (and
// publishes the will): such a publish must fail before it is sent, and the rest go on.
TEST(MqttMosquitto, APublishBeyondTheBrokersMaximumPacketSizeFailsAndTheConnectionStays) {
  // The extra configuration line lowers the broker's packet limit to 1500 bytes.
  MosquittoBroker broker(0, "max_packet_size 1500\n");
  MosquittoObserver observer(broker.port());
  observer.subscribe("spBv1.0/g/#");
  NodeContext io;
  auto [client, loop] = make_client(io.get_executor(), options_for(broker.port(), "redodod-test-limit"), 100);
  ASSERT_TRUE(run(io, next_incoming(loop)).value().has_value()) << broker.log();

  auto publish = [](Client client, std::size_t size) -> asio::awaitable<std::expected<void, Error>> {
    co_return co_await publish_waiting(client, "spBv1.0/g/NBIRTH/n", Bytes(size, 0x01));
  };
  // A 2000-byte payload makes a 2024-byte packet, over the 1500 limit, so the publish fails
  // locally. The outer value is the coroutine's result from run; the inner one is the publish's
  // own outcome.
  auto too_large = run(io, publish(client, 2000));
  ASSERT_TRUE(too_large.has_value());
  ASSERT_FALSE(too_large->has_value());
  // 1 + 2 (remaining length) + 20 (topic) + 1 (properties) + 2000 (payload)
  EXPECT_EQ(too_large->error().message(), "packet of 2,024 bytes exceeds the server's maximum packet size of 1,500");
  // A 1000-byte payload fits under the limit. Polling for 300 ms without an error then shows the
  // refused publish did not cost the connection.
  EXPECT_TRUE(run(io, publish(client, 1000)).value().has_value());
  EXPECT_EQ(run(io, keep_polling(loop, 300ms)), true) << "the connection ended";
  auto messages = observer.wait_for_messages(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].payload.size(), 1000u);
}

TEST(MqttMosquitto, WillIsPublishedWhenTheEventLoopIsDropped) {
  MosquittoBroker broker;
  MosquittoObserver observer(broker.port());
  observer.subscribe("spBv1.0/g/NDEATH/n", 1);
  NodeContext io;
  Options options = options_for(broker.port(), "redodod-test-will");
  options.last_will = LastWill{"spBv1.0/g/NDEATH/n", {0x08, 0x00, 0xFF}, QoS::AtLeastOnce, false};
  auto [client, loop_value] = make_client(io.get_executor(), options, 100);
  // Holding the loop in a unique_ptr lets the test destroy it at a chosen moment while the client
  // handle stays alive.
  auto loop = std::make_unique<EventLoop>(std::move(loop_value));
  ASSERT_TRUE(run(io, next_incoming(*loop)).value().has_value());
  EXPECT_TRUE(observer.messages().empty());

  loop.reset();
  // restart is needed because the earlier run left the context stopped. The 50 ms run lets work
  // queued while the loop was destroyed finish.
  io.restart();
  io.run_for(50ms);
  auto messages = observer.wait_for_messages(1);
  ASSERT_EQ(messages.size(), 1u) << broker.log();
  EXPECT_EQ(messages[0].topic, "spBv1.0/g/NDEATH/n");
  EXPECT_EQ(messages[0].payload, (Bytes{0x08, 0x00, 0xFF}));
  // QoS 1 and no retain, as set in last_will.
  EXPECT_EQ(messages[0].qos, 1);
  EXPECT_FALSE(messages[0].retain);
}

TEST(MqttMosquitto, ReconnectsAfterTheBrokerRestarts) {
  MosquittoBroker broker;
  NodeContext io;
  auto [client, loop] = make_client(io.get_executor(), options_for(broker.port(), "redodod-test-restart"), 100);
  ASSERT_TRUE(run(io, next_incoming(loop)).value().has_value());

  // Stopping the broker closes the connection, which the next poll reports as an error rather than
  // an event.
  broker.stop();
  auto lost = run(io, next_incoming(loop));
  ASSERT_TRUE(lost.has_value());
  ASSERT_FALSE(lost->has_value());
  EXPECT_EQ(lost->error(), "connection closed by server");

  broker.start();
  // Like the connection task: poll again after each error, with a short pause.
  auto reconnect = [](EventLoop& loop, asio::io_context& io) -> asio::awaitable<std::string> {
    std::string last_error;
    // Up to 20 polls about 100 ms apart, roughly 2 s, because polls while the broker is coming
    // back fail. The first event after reconnecting must be a successful CONNACK.
    for (int attempt = 0; attempt < 20; ++attempt) {
      auto event = co_await next_incoming(loop);
      if (event) {
        co_return std::holds_alternative<ConnAck>(*event) && std::get<ConnAck>(*event).reason_code == ReasonCode::Success
                     ? "connected"
                     : "unexpected event";
      }
      last_error = event.error();
      asio::steady_timer pause(io, 100ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return "gave up: " + last_error;
  };
  EXPECT_EQ(run(io, reconnect(loop, io)), "connected");
}

}  // namespace
}  // namespace radaz_ivozo::mqtt
