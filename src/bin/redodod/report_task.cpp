#include "report_task.hpp"

#include <string>

#include <asio/this_coro.hpp>

#include "lib/interval_wait.hpp"

namespace radaz_ivozo {

namespace {

// Builds one payload and queues it. A coroutine of its own, so that its state exists only
// while a message is made and queued: the frame of the loop, which every entity keeps for the
// whole run, holds only what lives across waits.
asio::awaitable<std::expected<void, Error>> publish_one(mqtt::Client& client, fake_spb::NodeDeviceFaker& faker,
                                                        const std::string& topic, bool birth) {
  auto payload = birth ? faker.birth_payload() : faker.data_payload();
  if (!payload) {
    co_return std::unexpected(
        Error(birth ? "build birth payload error" : "build data payload error", payload.error().to_error()));
  }
  auto sent = co_await client.publish(topic, mqtt::QoS::AtMostOnce, false, std::move(*payload));
  // The same texts for nodes and devices.
  if (!sent) {
    co_return std::unexpected(
        Error(birth ? "send DBIRTH payload error" : "send DDATA payload error", std::move(sent).error()));
  }
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> report_loop(mqtt::Client client, fake_spb::NodeDeviceFaker faker,
                                                        Duration report_interval, Notification rebirth,
                                                        CancellationToken token) {
  const std::string birth_topic = faker.birth_topic();
  const std::string data_topic = faker.data_topic();
  const auto interval = report_interval.to_chrono();
  // The race of the interval, the rebirth signal and the cancellation, started afresh in
  // every cycle: the interval counts from the cycle's start, and a rebirth signalled while
  // the last message was made or queued is served first.
  IntervalWait wait(co_await asio::this_coro::executor, std::move(rebirth), std::move(token));

  while (true) {
    const std::size_t woken = co_await wait.next(interval);
    if (woken == IntervalWait::kCancelled) co_return std::expected<void, Error>{};
    const bool birth = woken == IntervalWait::kNotified;
    auto published = co_await publish_one(client, faker, birth ? birth_topic : data_topic, birth);
    if (!published) co_return published;
  }
}

}  // namespace

// A plain function over the coroutine: g++ 12 warns falsely about Asio's frame allocation
// in this translation unit otherwise.
asio::awaitable<std::expected<void, Error>> report(mqtt::Client client, fake_spb::NodeDeviceFaker faker,
                                                   Duration report_interval, Notification rebirth,
                                                   CancellationToken token) {
  return report_loop(std::move(client), std::move(faker), report_interval, std::move(rebirth), std::move(token));
}

}  // namespace radaz_ivozo
