#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "duration.hpp"

namespace radaz_ivozo {

struct Args {
  std::filesystem::path schema;
  std::string broker_host = "localhost";
  std::uint16_t broker_port = 1883;
  Duration report_interval{5, 0};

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

  // Whether any connection option beyond host and port was given.
  bool custom_connection() const {
    return tls || username || password_file || connect_rate || !source_addresses.empty();
  }
};

// The process should end at once with this status: help or version printed (0), or the
// command line rejected (2, the error already on standard error).
struct ExitNow {
  int status;
};

std::variant<Args, ExitNow> parse_command_line(int argc, char** argv);

}  // namespace radaz_ivozo
