#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "command_line/connection_options.hpp"
#include "command_line/option_table.hpp"
#include "lib/duration.hpp"
#include "run_report/pending_file.hpp"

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

// Connection options first (command_line::ConnectionArgs), then this program's own.
struct Args : command_line::ConnectionArgs {
  std::filesystem::path schema;
  Duration report_interval;
  // --sparkplug3: the Sparkplug 3.0 lifecycle instead of the default behaviour.
  bool sparkplug3 = false;
  // --primary-host (with --sparkplug3 only): births wait for this host's STATE.
  std::optional<std::string> primary_host;
  // --seed: values drawn from this seed (a scenario's own seed otherwise, the system's
  // without either).
  std::optional<std::uint64_t> seed;
  // --scenario: report by exception and faults; read with the schema.
  std::optional<std::filesystem::path> scenario;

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

using command_line::ExitNow;

std::variant<Args, ExitNow> parse_command_line(int argc, char** argv);

}  // namespace radaz_ivozo::redodod
