#pragma once

#include <expected>

#include <asio/awaitable.hpp>

#include "duration.hpp"
#include "fake_spb/faker.hpp"
#include "lib/cancellation.hpp"
#include "lib/error.hpp"
#include "lib/notification.hpp"
#include "mqtt/client.hpp"

namespace radaz_ivozo {

// The report task of one edge node or device: publishes a data payload whenever
// `report_interval` has passed since the start of the cycle, and a birth payload for every
// `rebirth` signal. A signal that comes while the task builds or queues a message (or waits
// for room in the queue), or that loses the draw against the interval, makes the birth its
// next message; several signals before the birth is published give one birth. Nothing at
// start. Ends with success when `token` is cancelled, with an error when a payload cannot be
// built or the client refuses it. Runs on the node's strand.
asio::awaitable<std::expected<void, Error>> report(mqtt::Client client, fake_spb::NodeDeviceFaker faker,
                                                   Duration report_interval, Notification rebirth,
                                                   CancellationToken token);

}  // namespace radaz_ivozo
