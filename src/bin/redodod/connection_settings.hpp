#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "cli.hpp"
#include "connection_errors.hpp"
#include "lib/error.hpp"
#include "mqtt/client.hpp"

namespace radaz_ivozo::redodod {

// What the clients of every node share: read and checked once at start, before anything
// connects, and held once for the whole process (one TLS context, one password).
class ConnectionSettings {
 public:
  // Reads the password (file, or REDODOD_PASSWORD with a user name) and the TLS files. A
  // file that cannot be read or used is an error that names it.
  static std::expected<ConnectionSettings, Error> load(const Args& args);

  // Fills in the connection part of the options of the node-th node.
  void apply(std::size_t node, mqtt::Options& options) const;

  // Prints the error counts not printed yet (see ConnectionErrorReport).
  void finish_error_report() const {
    if (errors_) errors_->finish();
  }

  // With --tls-insecure: the warning printed once at start.
  static constexpr const char* insecure_warning =
      "warning: --tls-insecure: the broker's certificate and name are not checked\n";

 private:
  std::shared_ptr<mqtt::ConnectGate> gate_;
  std::shared_ptr<mqtt::TlsContext> tls_;
  std::optional<std::string> username_;
  std::shared_ptr<const std::string> password_;
  std::vector<asio::ip::address> source_addresses_;
  std::optional<std::chrono::milliseconds> connect_timeout_;
  // Only with a connection option beyond host and port: a default run writes nothing on
  // standard error until it ends.
  std::shared_ptr<ConnectionErrorReport> errors_;
};

}  // namespace radaz_ivozo::redodod
