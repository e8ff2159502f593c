#include "baseline_publisher.hpp"

#include <mosquitto.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

struct Connection {
  mosquitto* client = nullptr;
  std::vector<std::string> data_topics;  // node first, then its devices
  int unsent = 0;
};

// A Sparkplug-shaped payload of about `bytes` bytes: a timestamp, a sequence number and
// `metrics` metrics of equal size, so that subscribers count metrics as they would ours.
std::vector<std::uint8_t> canned_payload(int metrics, int bytes) {
  std::vector<std::uint8_t> out = {0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x18, 0x07};
  if (metrics <= 0) return out;
  int per_metric = std::max(16, (bytes - static_cast<int>(out.size())) / metrics);
  for (int m = 0; m < metrics; ++m) {
    // alias, timestamp, datatype String, is_null false, then a string value as padding
    std::vector<std::uint8_t> metric = {0x10, static_cast<std::uint8_t>(m & 0x7f), 0x18, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01,
                                        0x20, 0x0c, 0x38, 0x00, 0x7a};
    int padding = std::max(0, per_metric - 2 - static_cast<int>(metric.size()) - 1);
    metric.push_back(static_cast<std::uint8_t>(padding));
    metric.insert(metric.end(), static_cast<std::size_t>(padding), 'x');
    out.push_back(0x12);
    out.push_back(static_cast<std::uint8_t>(metric.size()));
    out.insert(out.end(), metric.begin(), metric.end());
  }
  return out;
}

}  // namespace

int run_baseline_publisher(const BaselineOptions& o) {
  mosquitto_lib_init();
  std::vector<Connection> connections(static_cast<std::size_t>(o.nodes));
  const std::string prefix = "spBv1.0/" + o.group + "/";
  const std::vector<std::uint8_t> payload = canned_payload(o.metrics, o.payload_bytes);
  const std::vector<std::uint8_t> death = {0x08, 0x00, 0x18, 0x00};
  for (int n = 0; n < o.nodes; ++n) {
    Connection& c = connections[static_cast<std::size_t>(n)];
    std::string node = "node" + std::to_string(n);
    c.client = mosquitto_new(("baseline_" + node).c_str(), true, nullptr);
    std::string death_topic = prefix + "NDEATH/" + node;
    mosquitto_will_set(c.client, death_topic.c_str(), static_cast<int>(death.size()), death.data(), 1, false);
    if (mosquitto_connect(c.client, o.host.c_str(), o.port, 10) != MOSQ_ERR_SUCCESS) {
      std::fprintf(stderr, "baseline: connect failed for %s\n", node.c_str());
      return 1;
    }
    c.data_topics.push_back(prefix + "NDATA/" + node);
    mosquitto_publish(c.client, nullptr, (prefix + "NBIRTH/" + node).c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
    for (int d = 0; d < o.devices; ++d) {
      std::string device = "/dev" + std::to_string(d);
      c.data_topics.push_back(prefix + "DDATA/" + node + device);
      mosquitto_publish(c.client, nullptr, (prefix + "DBIRTH/" + node + device).c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
    }
  }

  // Entity k of the cycle is due at start + k × interval / entities: an even spread.
  const std::size_t per_node = static_cast<std::size_t>(o.devices) + 1;
  const std::size_t entities = connections.size() * per_node;
  if (entities == 0) return 0;
  const auto start = std::chrono::steady_clock::now();
  const double step_s = o.interval_s / static_cast<double>(entities);
  std::uint64_t next = 0;
  std::vector<pollfd> fds;
  std::vector<std::size_t> backlog;  // connections whose socket did not take everything
  auto last_read = start;
  auto last_misc = start;
  while (true) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Never run more than one cycle behind: a saturated broker makes the publisher wait.
    std::uint64_t due = static_cast<std::uint64_t>(elapsed / step_s);
    if (due > next + entities) next = due - entities;
    while (next < due) {
      std::size_t entity = next % entities;
      std::size_t index = entity / per_node;
      Connection& c = connections[index];
      if (c.unsent >= 100) break;  // wait for this connection to drain, like a full request queue
      // Without a loop thread libmosquitto writes at once; what the socket refuses stays queued.
      mosquitto_publish(c.client, nullptr, c.data_topics[entity % per_node].c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
      if (mosquitto_want_write(c.client)) {
        if (c.unsent++ == 0) backlog.push_back(index);
      }
      ++next;
    }

    // Sleep until the next publication is due (at least a millisecond, so that messages go
    // out in small bursts as a timer-driven publisher's would), waking early for writes.
    fds.clear();
    for (std::size_t index : backlog) fds.push_back({mosquitto_socket(connections[index].client), POLLOUT, 0});
    const double until_due = std::clamp(static_cast<double>(next + 1) * step_s - elapsed, 0.001, 0.05);
    timespec timeout{0, static_cast<long>(until_due * 1e9)};
    ppoll(fds.data(), fds.size(), &timeout, nullptr);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents & POLLOUT) mosquitto_loop_write(connections[backlog[i]].client, 100);
    }
    std::erase_if(backlog, [&](std::size_t index) {
      if (mosquitto_want_write(connections[index].client)) return false;
      connections[index].unsent = 0;
      return true;
    });

    // Incoming traffic is only keep-alive answers: look at it now and then.
    auto now = std::chrono::steady_clock::now();
    if (now - last_read > std::chrono::milliseconds(100)) {
      std::vector<pollfd> all;
      for (Connection& c : connections) all.push_back({mosquitto_socket(c.client), POLLIN, 0});
      poll(all.data(), all.size(), 0);
      for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].revents & POLLIN) mosquitto_loop_read(connections[i].client, 10);
      }
      last_read = now;
    }
    if (now - last_misc > std::chrono::seconds(1)) {
      for (Connection& c : connections) mosquitto_loop_misc(c.client);
      last_misc = now;
    }
  }
}
