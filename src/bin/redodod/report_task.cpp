#include "report_task.hpp"

#include <string>

#include <asio/this_coro.hpp>

#include "lib/interval_wait.hpp"

namespace radaz_ivozo {

namespace {

asio::awaitable<std::expected<void, Error>> report_loop(mqtt::Client client, fake_spb::NodeDeviceFaker faker,
                                                        Duration report_interval, Notification rebirth,
                                                        CancellationToken token) {
  const std::string birth_topic = faker.birth_topic();
  const std::string data_topic = faker.data_topic();
  const auto interval = report_interval.to_chrono();
  // The race of the interval, the rebirth signal and the cancellation, started afresh in
  // every cycle: the interval counts from now, and only a rebirth signalled from now on is
  // seen.
  IntervalWait wait(co_await asio::this_coro::executor, std::move(rebirth), std::move(token));

  while (true) {
    switch (co_await wait.next(interval)) {
      case IntervalWait::kInterval: {
        auto payload = faker.data_payload();
        if (!payload) co_return std::unexpected(Error("build data payload error", payload.error().to_error()));
        auto sent = co_await client.publish(data_topic, mqtt::QoS::AtMostOnce, false, std::move(*payload));
        // The same text for nodes and devices.
        if (!sent) co_return std::unexpected(Error("send DDATA payload error", std::move(sent).error()));
        break;
      }
      case IntervalWait::kNotified: {
        auto payload = faker.birth_payload();
        if (!payload) co_return std::unexpected(Error("build birth payload error", payload.error().to_error()));
        auto sent = co_await client.publish(birth_topic, mqtt::QoS::AtMostOnce, false, std::move(*payload));
        if (!sent) co_return std::unexpected(Error("send DBIRTH payload error", std::move(sent).error()));
        break;
      }
      default:
        co_return std::expected<void, Error>{};
    }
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
