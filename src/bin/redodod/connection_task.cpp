#include "connection_task.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "fake_spb/topic.hpp"
#include "lib/output.hpp"
#include "lib/utf8.hpp"
#include "lifecycle/default.hpp"
#include "node_progress.hpp"

namespace radaz_ivozo::redodod {

namespace {

using namespace std::chrono_literals;
using fake_spb::message_type::MessageType;
using fake_spb::topic::TopicComponents;

constexpr auto kReconnectPause = 100ms;

// One wait's outcome: an event or connection error from the event loop, or nullopt when
// the token was cancelled. A poll result that is there at the wake-up wins: cancellation
// counts only when the poll has nothing.
using Polled = std::optional<std::expected<mqtt::Incoming, Error>>;

class Connection {
 public:
  Connection(mqtt::Client client, mqtt::EventLoop event_loop, fake_spb::NodeDeviceFaker faker,
             Notification rebirth, CancellationToken token)
      : client_(std::move(client)),
        event_loop_(std::move(event_loop)),
        faker_(std::move(faker)),
        rebirth_(std::move(rebirth)),
        token_(std::move(token)),
        ncmd_topic_(faker_.ncmd_topic()) {}

  static asio::awaitable<std::expected<void, Error>> run(std::unique_ptr<Connection> self) {
    co_return co_await self->run();
  }

 private:
  asio::awaitable<std::expected<void, Error>> run() {
    while (true) {
      Polled polled = co_await event_loop_.poll_until(token_);
      if (!polled) {
        session_.stop();
        co_return std::expected<void, Error>{};
      }
      if (!*polled) {
        if (session_.connection_lost() == lifecycle::Action::Fail) {
          co_return std::unexpected(Error("fetch mqtt event error", std::move(*polled).error()));
        }
        progress_.connection_lost(polled->error());
        // Not cut short by cancellation: it is seen at the next wait.
        asio::steady_timer pause(co_await asio::this_coro::executor, kReconnectPause);
        co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        session_.pause_over();
        continue;
      }
      if (session_.phase() == lifecycle::DefaultSession::Phase::Connecting && incoming<mqtt::ConnAck>(**polled) == nullptr) {
        co_return std::unexpected(Error("expected a connack packet"));
      }
      if (auto handled = co_await handle(**polled); !handled) co_return handled;
    }
  }

  // After every successful CONNACK: births from the report tasks, and the NCMD subscription
  // (a clean start forgets the previous one).
  asio::awaitable<std::expected<void, Error>> start_session() {
    rebirth_.notify_waiters();
    auto subscribed = client_.subscribe(ncmd_topic_, mqtt::QoS::AtMostOnce);
    if (!subscribed) co_return std::unexpected(Error("subscribe NCMD error", std::move(subscribed).error()));
    co_return std::expected<void, Error>{};
  }

  asio::awaitable<std::expected<void, Error>> handle(const mqtt::Incoming& event) {
    if (const auto* connack = incoming<mqtt::ConnAck>(event)) {
      const bool first = !session_.ever_connected();
      if (session_.connack(connack->reason_code == mqtt::ReasonCode::Success) == lifecycle::Action::Fail) {
        co_return std::unexpected(Error(std::string(first ? "connect error: " : "connection error: ") +
                                        mqtt::reason_code_name(connack->reason_code)));
      }
      progress_.connection_accepted(first);
      co_return co_await start_session();
    }
    if (const auto* publish = incoming<mqtt::Publish>(event)) co_return on_publish(*publish);
    if (const auto* skipped = incoming<mqtt::SkippedPublish>(event)) co_return on_skipped(*skipped);
    if (const auto* suback = incoming<mqtt::SubAck>(event)) on_suback(*suback);
    co_return std::expected<void, Error>{};
  }

  static std::expected<TopicComponents, Error> parse_topic(const std::string& text) {
    if (auto fault = find_utf8_fault(text)) return std::unexpected(Error("topic not valid utf8", Error(describe(*fault))));
    return TopicComponents::parse(text);
  }

  std::expected<void, Error> on_publish(const mqtt::Publish& publish) {
    auto topic = parse_topic(publish.topic);
    if (!topic) return std::unexpected(std::move(topic).error());
    // Payload, group, namespace and device are not looked at: any NCMD for this node id is
    // a rebirth command.
    if (topic->message_type == MessageType::NCMD && topic->edge_node_id == faker_.node_id() &&
        session_.command() == lifecycle::Action::PublishBirths) {
      print_line("received rebirth cmd: " + publish.topic);
      rebirth_.notify_waiters();
      NodeProgress::rebirth();
    }
    return {};
  }

  // The payload was never needed: an NCMD too large to read is a rebirth command all the same.
  std::expected<void, Error> on_skipped(const mqtt::SkippedPublish& skipped) {
    if (auto topic = parse_topic(skipped.publish.topic); !topic) return std::unexpected(std::move(topic).error());
    NodeProgress::skipped(skipped);
    return on_publish(skipped.publish);
  }

  void on_suback(const mqtt::SubAck& suback) {
    if (suback.reason_codes.empty()) return;  // the client reports such a SUBACK as an error
    progress_.subscribed(ncmd_topic_, suback.reason_codes.front(), false);
  }

  lifecycle::DefaultSession session_;
  NodeProgress progress_;
  mqtt::Client client_;
  mqtt::EventLoop event_loop_;
  fake_spb::NodeDeviceFaker faker_;
  Notification rebirth_;
  CancellationToken token_;
  std::string ncmd_topic_;
};

}  // namespace

asio::awaitable<std::expected<void, Error>> poll(mqtt::Client client, mqtt::EventLoop event_loop,
                                                 fake_spb::NodeDeviceFaker faker, Notification rebirth,
                                                 CancellationToken token) {
  // A plain function handing the connection to the coroutine that owns it (g++ 12 warns
  // falsely about Asio's frame allocation when this function is itself a coroutine).
  auto connection = std::make_unique<Connection>(std::move(client), std::move(event_loop), std::move(faker),
                                                 std::move(rebirth), std::move(token));
  return Connection::run(std::move(connection));
}

}  // namespace radaz_ivozo::redodod
