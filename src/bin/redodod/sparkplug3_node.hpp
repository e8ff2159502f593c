#pragma once

// The driver of one edge node in the Sparkplug 3.0 mode (--sparkplug3): one coroutine that
// owns the node's connection and the reports of the node and its devices, because the 3.0
// lifecycle ties them together (one seq per node in queue order, births as one block, no
// DATA before them or while the primary host is away, a dead session's queue dropped, an
// orderly stop with DDEATHs, NDEATH and DISCONNECT).

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "lib/duration.hpp"
#include "fake_spb/faker.hpp"
#include "lib/cancellation.hpp"
#include "lib/error.hpp"
#include "mqtt/client.hpp"
#include "sparkplug3/host_state.hpp"

namespace radaz_ivozo::redodod {

struct Sparkplug3Settings {
  Duration report_interval;
  // Births wait for this host's STATE when set.
  std::optional<std::string> primary_host;
  // Shared by every node of the process.
  std::shared_ptr<sparkplug3::HostClock> host_clock;
};

// Runs the node until `token` is cancelled (then stops in order, within 2 s) or a payload
// cannot be built (an error). Connection failures are never fatal: the node reconnects.
// `options` has no will: the driver builds one for every CONNECT. Runs on the
// executor it is spawned on, which the client shares.
asio::awaitable<std::expected<void, Error>> run_sparkplug3_node(mqtt::Options options, fake_spb::NodeGroup group,
                                                                Sparkplug3Settings settings, CancellationToken token);

}  // namespace radaz_ivozo::redodod
