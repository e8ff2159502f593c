#include "report_task.hpp"

#include <string>

#include <asio/experimental/deferred.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "lib/select3.hpp"

namespace radaz_ivozo {

asio::awaitable<std::expected<void, Error>> report(mqtt::Client client, fake_spb::NodeDeviceFaker faker,
                                                   Duration report_interval, Notification rebirth,
                                                   CancellationToken token) {
  using asio::experimental::deferred;
  const std::string birth_topic = faker.birth_topic();
  const std::string data_topic = faker.data_topic();
  const auto interval = report_interval.to_chrono();
  asio::steady_timer timer(co_await asio::this_coro::executor);

  while (true) {
    // All three waits start afresh each cycle: the interval counts from now, and only a
    // rebirth signalled from now on is seen.
    timer.expires_after(interval);
    Selected selected = co_await select3(timer.async_wait(deferred), rebirth.notified(deferred),
                                         token.cancelled(deferred));
    switch (selected.index) {
      case 0: {
        auto payload = faker.data_payload();
        if (!payload) co_return std::unexpected(Error("build data payload error", payload.error().to_error()));
        auto sent = co_await client.publish(data_topic, mqtt::QoS::AtMostOnce, false, std::move(*payload));
        // The same text for nodes and devices.
        if (!sent) co_return std::unexpected(Error("send DDATA payload error", std::move(sent).error()));
        break;
      }
      case 1: {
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

}  // namespace radaz_ivozo
