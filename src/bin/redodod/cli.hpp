#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "duration.hpp"
#include "run_report/pending_file.hpp"

namespace CLI {
class App;
}

namespace radaz_ivozo::redodod {

// This process runs the nodes whose position in the schema's node order, modulo `count`,
// is `index`: `count` processes with the indexes 0 .. count-1 run every node exactly once.
struct Shard {
  std::uint32_t index = 0;
  std::uint32_t count = 1;
  friend bool operator==(const Shard&, const Shard&) = default;
};

// Where the metrics endpoint listens: a numeric address (IPv6 without brackets) and a port.
struct ListenAddress {
  std::string address;
  std::uint16_t port = 0;
  friend bool operator==(const ListenAddress&, const ListenAddress&) = default;
};

struct Args {
  std::filesystem::path schema;
  std::string broker_host = "localhost";
  std::uint16_t broker_port = 1883;
  Duration report_interval{5, 0};
  // --sparkplug3: the Sparkplug 3.0 lifecycle instead of the default behaviour.
  bool sparkplug3 = false;
  // --primary-host (with --sparkplug3 only): births wait for this host's STATE.
  std::optional<std::string> primary_host;
  // --clock-timestamps: payload timestamps from the system clock (UTC milliseconds) instead
  // of the schema's counter, so that an observer can measure latency (--sparkplug3 does so
  // already).
  bool clock_timestamps = false;

  // How the nodes reach a secured broker. None of it set: plain TCP, no credentials, no
  // pacing, the system's choice of local address.
  bool tls = false;
  std::optional<std::filesystem::path> ca_file;
  std::optional<std::filesystem::path> cert_file;  // with key_file, or neither
  std::optional<std::filesystem::path> key_file;
  bool tls_insecure = false;
  std::optional<std::string> username;
  // The password is never on the command line: the first line of this file, or with a user
  // name and no file, the environment variable REDODOD_PASSWORD.
  std::optional<std::filesystem::path> password_file;
  std::optional<double> connect_rate;        // connection attempts started per second
  std::vector<std::string> source_addresses;  // IP addresses, checked
  // How long a CONNACK is waited for; none: the client's own bound (10 s).
  std::optional<Duration> connect_timeout;

  // Whether any connection option beyond host and port was given. The connect timeout does
  // not count: it changes when a connection is given up, not how failures are reported.
  bool custom_connection() const {
    return tls || username || password_file || connect_rate || !source_addresses.empty();
  }
  // Operating a run; all of them off by default.
  std::optional<Duration> stats_interval;        // --stats
  std::optional<ListenAddress> metrics_listen;   // --metrics-listen
  bool check = false;                            // --check
  std::optional<Shard> shard;                    // --shard
  // --report: the page's file, already created beside its target so that a path that cannot
  // be written is refused with the command line.
  std::shared_ptr<run_report::PendingFile> report;
};

// "K/N" with 0 <= K < N; on failure, what is wrong.
std::expected<Shard, std::string> parse_shard(std::string_view text);
// "ADDR:PORT": an IPv4 address or a bracketed IPv6 one, and a port from 1 to 65535.
std::expected<ListenAddress, std::string> parse_listen_address(std::string_view text);

// The connection options (--host, --port, --tls and its files, --username, --password-file,
// --connect-rate, --source-address), one piece for every executable that connects to a
// broker, so that they are spelt, checked and reported alike.
class ConnectionOptions {
 public:
  // Registers them on a CLI11 app; the app must not outlive this object.
  void add(CLI::App& app);
  // After parsing: the connection fields of `args`, or the message of the first fault. The
  // broker address first, the rest where the caller wants its faults reported.
  std::optional<std::string> check_broker(Args& args) const;
  std::optional<std::string> check_security(const CLI::App& app, Args& args) const;
  // As the messages show them: "--host <BROKER_HOST>", ...
  static std::span<const std::string_view> labels();

 private:
  std::string host_ = "localhost";
  std::string port_ = "1883";
  bool tls_ = false;
  bool tls_insecure_ = false;
  std::optional<std::string> ca_file_, cert_file_, key_file_, username_, password_file_, connect_rate_,
      source_addresses_;
};

// The process should end at once with this status: help or version printed (0), or the
// command line rejected (2, the error already on standard error).
struct ExitNow {
  int status;
};

std::variant<Args, ExitNow> parse_command_line(int argc, char** argv);

}  // namespace radaz_ivozo::redodod
