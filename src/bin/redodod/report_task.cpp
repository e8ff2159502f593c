#include "report_task.hpp"

#include <string>

#include <asio/async_result.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "lib/select3.hpp"

namespace radaz_ivozo {

namespace {

// An operation that is complete at once, standing in for a timer of zero length: such a
// timer is over at every wake-up anyway, and a trip through the reactor's timer queue costs
// about fifteen times as much as a whole cycle without it (bench_sessions).
auto elapsed_at_once(const asio::any_io_executor& executor) {
  return asio::async_initiate<const asio::experimental::deferred_t&, void(std::error_code)>(
      [executor](auto handler) {
        asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(std::error_code{}); });
      },
      asio::experimental::deferred);
}

asio::awaitable<std::expected<void, Error>> report_loop(mqtt::Client client, fake_spb::NodeDeviceFaker faker,
                                                        Duration report_interval, Notification rebirth,
                                                        CancellationToken token) {
  using asio::experimental::deferred;
  const std::string birth_topic = faker.birth_topic();
  const std::string data_topic = faker.data_topic();
  const auto interval = report_interval.to_chrono();
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);

  while (true) {
    // All three waits start afresh each cycle: the interval counts from now, and only a
    // rebirth signalled from now on is seen.
    Selected selected;
    if (interval.count() == 0) {
      selected = co_await select3(elapsed_at_once(executor), rebirth.notified(deferred), token.cancelled(deferred));
    } else {
      timer.expires_after(interval);
      selected = co_await select3(timer.async_wait(deferred), rebirth.notified(deferred), token.cancelled(deferred));
    }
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

}  // namespace

// A plain function over the coroutine: g++ 12 warns falsely about Asio's frame allocation
// in this translation unit otherwise.
asio::awaitable<std::expected<void, Error>> report(mqtt::Client client, fake_spb::NodeDeviceFaker faker,
                                                   Duration report_interval, Notification rebirth,
                                                   CancellationToken token) {
  return report_loop(std::move(client), std::move(faker), report_interval, std::move(rebirth), std::move(token));
}

}  // namespace radaz_ivozo
