#pragma once

// The Prometheus endpoint of a process: what a collectable (a prometheus::Registry, or a
// collector of one's own) collects, in the text format, at http://ADDR:PORT/metrics.
//
// It runs on an event loop and a thread of its own, never on a node's: a scrape costs the
// simulated traffic nothing, and no client, however slow, idle or hostile, holds up another
// one's scrape.
//
// What it answers, over HTTP/1.1 (and 1.0):
// - GET /metrics with the exposition, HEAD /metrics with the same head and no body; a query
//   after the path is ignored. Other paths 404, other methods 405.
// - Requests on one connection are answered in order, pipelined ones too. A request with a
//   body, an HTTP/1.0 request without keep-alive and one that says "Connection: close" are
//   answered with "Connection: close" and the connection is closed.
// - A connection that does not bring a whole request head within `request_timeout` (of its
//   start, or of the previous answer), or does not take an answer within it, is closed. A
//   head larger than 8 KiB is answered 431, a malformed one 400, and the connection closed.
// - At most `max_connections` at once: more are closed as soon as they are accepted.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <prometheus/collectable.h>

#include "lib/error.hpp"

namespace radaz_ivozo::stats {

struct EndpointLimits {
  std::chrono::milliseconds request_timeout{5'000};
  std::size_t max_connections = 10'000;
};

class MetricsEndpoint {
 public:
  // Listens on `address` (numeric IPv4, or IPv6 without brackets) and `port` (0: a free one)
  // and serves from then on. Fails with "cannot listen on ADDR:PORT: <reason>".
  static std::expected<std::unique_ptr<MetricsEndpoint>, Error> start(const std::string& address, std::uint16_t port,
                                                                      std::shared_ptr<prometheus::Collectable> collectable,
                                                                      EndpointLimits limits = {});
  ~MetricsEndpoint();  // stops serving and closes every connection
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // The port listened on (the one chosen when 0 was asked for).
  std::uint16_t port() const;

  // "127.0.0.1:9100", "[::1]:9100"
  static std::string listening_address(const std::string& address, std::uint16_t port);

  struct Impl;

 private:
  explicit MetricsEndpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace radaz_ivozo::stats
