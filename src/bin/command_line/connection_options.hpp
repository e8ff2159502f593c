#pragma once

// The options every executable that talks to a broker takes, as pieces of its option table.

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/duration.hpp"
#include "option_table.hpp"

namespace radaz_ivozo::command_line {

// How the clients reach the broker. Beyond host and port, none of it set: plain TCP, no
// credentials, no pacing, the system's choice of local address.
struct ConnectionArgs {
  std::string broker_host;
  std::uint16_t broker_port = 0;
  bool tls = false;
  std::optional<std::filesystem::path> ca_file;
  std::optional<std::filesystem::path> cert_file;  // with key_file, or neither
  std::optional<std::filesystem::path> key_file;
  bool tls_insecure = false;
  bool tls_resume = true;  // off: a full handshake for every connection (--tls-no-resume)
  std::optional<std::string> username;
  // The password is never on the command line: the first line of this file, or with a user
  // name and no file, the environment variable REDODOD_PASSWORD.
  std::optional<std::filesystem::path> password_file;
  std::optional<double> connect_rate;         // connection attempts started per second
  std::vector<std::string> source_addresses;  // IP addresses, checked
  // How long a CONNACK is waited for; none: the client's own bound (10 s).
  std::optional<Duration> connect_timeout;

  // Whether any connection option beyond host and port was given. The connect timeout does
  // not count: it changes when a connection is given up, not how failures are reported.
  bool custom_connection() const {
    return tls || username || password_file || connect_rate || !source_addresses.empty();
  }
};

// "0" to "65535", in the words the port's errors have always had.
std::expected<std::uint16_t, std::string> parse_port(std::string_view text);
// A positive, finite number of connections per second.
std::expected<double, std::string> parse_rate(std::string_view text);
// Comma-separated numeric IPv4 or IPv6 addresses.
std::expected<std::vector<std::string>, std::string> parse_addresses(std::string_view text);

// Where the broker is: listed first in --help.
template <std::derived_from<ConnectionArgs> T>
constexpr Option<T> kBrokerOptions[] = {
    {.name = "--host", .value_name = "<BROKER_HOST>", .default_value = "localhost", .text = Text::utf8,
     .set = [](std::string_view v, T& t) -> Verdict { t.broker_host = v; return {}; }},
    {.name = "--port", .value_name = "<BROKER_PORT>", .default_value = "1883",
     .set = [](std::string_view v, T& t) { return store(parse_port(v), t.broker_port); },
     .absent = [](T& t) { t.broker_port = t.tls ? 8883 : 1883; }},
};

// How to reach it: security, credentials, pacing and local addresses.
template <std::derived_from<ConnectionArgs> T>
constexpr Option<T> kConnectionOptions[] = {
    {.name = "--tls", .help = "Connect over TLS (port 8883 unless --port is given)",
     .set = [](std::string_view, T& t) -> Verdict { t.tls = true; return {}; }},
    {.name = "--cafile", .value_name = "<FILE>", .help = "Certificates to trust (PEM) [default: the system's]",
     .text = Text::path, .needs = {"--tls"}, .set = [](std::string_view v, T& t) -> Verdict { t.ca_file = v; return {}; }},
    {.name = "--cert", .value_name = "<FILE>", .help = "Client certificate (PEM), with --key", .text = Text::path,
     .needs = {"--tls", "--key"},
     .set = [](std::string_view v, T& t) -> Verdict { t.cert_file = v; return {}; }},
    {.name = "--key", .value_name = "<FILE>", .help = "Key of the client certificate (PEM, unencrypted)",
     .text = Text::path, .needs = {"--tls", "--cert"}, .set = [](std::string_view v, T& t) -> Verdict { t.key_file = v; return {}; }},
    {.name = "--tls-insecure", .help = "Accept any broker certificate under any name", .needs = {"--tls"},
     .set = [](std::string_view, T& t) -> Verdict { t.tls_insecure = true; return {}; }},
    {.name = "--tls-no-resume", .help = "A full TLS handshake for every connection", .needs = {"--tls"},
     .set = [](std::string_view, T& t) -> Verdict { t.tls_resume = false; return {}; }},
    {.name = "--username", .value_name = "<NAME>", .help = "User name for the broker", .text = Text::utf8,
     .set = [](std::string_view v, T& t) -> Verdict {
       if (v.size() > 65'535) return std::unexpected(Refusal{"longer than 65535 bytes", false});
       t.username = v;
       return {};
     }},
    {.name = "--password-file", .value_name = "<FILE>", .help = "Password: the file's first line [default: $REDODOD_PASSWORD]",
     .text = Text::path,
     .set = [](std::string_view v, T& t) -> Verdict { t.password_file = v; return {}; }},
    {.name = "--connect-rate", .value_name = "<N>", .help = "Connections started per second [default: unlimited]",
     .set = [](std::string_view v, T& t) { return store(parse_rate(v), t.connect_rate); }},
    {.name = "--connect-timeout", .value_name = "<DURATION>",
     .help = "How long to wait for the broker's CONNACK [default: 10s]", .text = Text::utf8,
     .set = [](std::string_view v, T& t) -> Verdict {
       auto parsed = parse_duration(v);
       if (parsed && *parsed == Duration{}) return std::unexpected(Refusal{"the timeout must be longer than zero"});
       return store(std::move(parsed), t.connect_timeout);
     }},
    {.name = "--source-address", .value_name = "<ADDR>[,<ADDR>...]",
     .help = "Local addresses to connect from, nodes spread over them",
     .set = [](std::string_view v, T& t) { return store(parse_addresses(v), t.source_addresses); }},
};

}  // namespace radaz_ivozo::command_line
