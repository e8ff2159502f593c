#include "baseline_publisher.hpp"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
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

void put_length(std::vector<std::uint8_t>& out, std::size_t length) {
  do {
    std::uint8_t byte = length & 0x7f;
    length >>= 7;
    out.push_back(length != 0 ? byte | 0x80 : byte);
  } while (length != 0);
}

void put_string(std::vector<std::uint8_t>& out, std::string_view text) {
  out.push_back(static_cast<std::uint8_t>(text.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// An MQTT 5 QoS 0 PUBLISH without properties, appended to `out`.
void put_publish(std::vector<std::uint8_t>& out, std::string_view topic, const std::vector<std::uint8_t>& payload) {
  out.push_back(0x30);
  put_length(out, 2 + topic.size() + 1 + payload.size());
  put_string(out, topic);
  out.push_back(0x00);
  out.insert(out.end(), payload.begin(), payload.end());
}

// An MQTT 5 CONNECT with a clean start, no keep-alive and a QoS 1 will.
std::vector<std::uint8_t> connect_packet(std::string_view client_id, std::string_view will_topic,
                                         const std::vector<std::uint8_t>& will) {
  std::vector<std::uint8_t> body = {0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x0E, 0x00, 0x00, 0x00};
  put_string(body, client_id);
  body.push_back(0x00);  // will properties
  put_string(body, will_topic);
  body.push_back(static_cast<std::uint8_t>(will.size() >> 8));
  body.push_back(static_cast<std::uint8_t>(will.size()));
  body.insert(body.end(), will.begin(), will.end());
  std::vector<std::uint8_t> out = {0x10};
  put_length(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bool send_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int run_floor_publisher(const BaselineOptions& o) {
  struct Node {
    int fd = -1;
    std::vector<std::uint8_t> cycle;       // every data payload of the node, encoded once
    std::vector<std::size_t> sends;        // where each send call of a cycle ends
    std::vector<std::uint8_t> unsent;      // what the socket did not take
  };
  const std::string prefix = "spBv1.0/" + o.group + "/";
  const std::vector<std::uint8_t> payload = canned_payload(o.metrics, o.payload_bytes);
  const std::vector<std::uint8_t> death = {0x08, 0x00, 0x18, 0x00};
  const std::size_t per_node = static_cast<std::size_t>(o.devices) + 1;
  const std::size_t per_send = o.per_send > 0 ? static_cast<std::size_t>(o.per_send) : per_node;
  std::vector<Node> nodes(static_cast<std::size_t>(o.nodes));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(o.port));
  inet_pton(AF_INET, o.host.c_str(), &address.sin_addr);
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    Node& node = nodes[n];
    const std::string name = "node" + std::to_string(o.first_node + n);
    node.fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(node.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::fprintf(stderr, "floor: connect failed for %s\n", name.c_str());
      return 1;
    }
    const int on = 1;
    setsockopt(node.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::vector<std::uint8_t> hello = connect_packet("floor_" + name, prefix + "NDEATH/" + name, death);
    put_publish(hello, prefix + "NBIRTH/" + name, payload);
    for (int d = 0; d < o.devices; ++d) put_publish(hello, prefix + "DBIRTH/" + name + "/dev" + std::to_string(d), payload);
    if (!send_all(node.fd, hello.data(), hello.size())) {
      std::fprintf(stderr, "floor: send failed for %s\n", name.c_str());
      return 1;
    }
    for (std::size_t e = 0; e < per_node; ++e) {
      put_publish(node.cycle, e == 0 ? prefix + "NDATA/" + name : prefix + "DDATA/" + name + "/dev" + std::to_string(e - 1),
                  payload);
      if ((e + 1) % per_send == 0 || e + 1 == per_node) node.sends.push_back(node.cycle.size());
    }
  }
  // The CONNACKs (and nothing else: no subscriptions, no keep-alive) are never read; they
  // sit in the socket's receive buffer.

  // Node k's cycle is due at start + k × interval / nodes, and leaves in the send calls
  // laid out above, each from the ready-made bytes.
  const auto start = std::chrono::steady_clock::now();
  const double step_s = o.interval_s / static_cast<double>(nodes.size());
  std::uint64_t next = 0;
  std::vector<pollfd> fds;
  std::vector<std::size_t> backlog;
  while (true) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::uint64_t due = static_cast<std::uint64_t>(elapsed / step_s);
    if (due > next + nodes.size()) next = due - nodes.size();
    for (; next < due; ++next) {
      const std::size_t index = next % nodes.size();
      Node& node = nodes[index];
      if (!node.unsent.empty()) continue;  // still draining its last cycle: skip this one
      std::size_t from = 0;
      for (std::size_t end : node.sends) {
        ssize_t sent = send(node.fd, node.cycle.data() + from, end - from, MSG_NOSIGNAL | MSG_DONTWAIT);
        std::size_t taken = sent > 0 ? static_cast<std::size_t>(sent) : 0;
        if (taken < end - from) {
          node.unsent.assign(node.cycle.begin() + static_cast<std::ptrdiff_t>(from + taken), node.cycle.end());
          backlog.push_back(index);
          break;
        }
        from = end;
      }
    }
    fds.clear();
    for (std::size_t index : backlog) fds.push_back({nodes[index].fd, POLLOUT, 0});
    const double until_due = std::clamp(static_cast<double>(next + 1) * step_s - elapsed, 0.001, 0.05);
    timespec timeout{0, static_cast<long>(until_due * 1e9)};
    ppoll(fds.data(), fds.size(), &timeout, nullptr);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLOUT) == 0) continue;
      Node& node = nodes[backlog[i]];
      ssize_t sent = send(node.fd, node.unsent.data(), node.unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) node.unsent.erase(node.unsent.begin(), node.unsent.begin() + sent);
    }
    std::erase_if(backlog, [&](std::size_t index) { return nodes[index].unsent.empty(); });
  }
}

int run_baseline_publisher(const BaselineOptions& o) {
  mosquitto_lib_init();
  std::vector<Connection> connections(static_cast<std::size_t>(o.nodes));
  const std::string prefix = "spBv1.0/" + o.group + "/";
  const std::vector<std::uint8_t> payload = canned_payload(o.metrics, o.payload_bytes);
  const std::vector<std::uint8_t> death = {0x08, 0x00, 0x18, 0x00};
  for (int n = 0; n < o.nodes; ++n) {
    Connection& c = connections[static_cast<std::size_t>(n)];
    std::string node = "node" + std::to_string(o.first_node + n);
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
