#include "cli.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>

#include <CLI/CLI.hpp>

#include "build_info.hpp"
#include "lib/utf8.hpp"

namespace radaz_ivozo::redodod {

namespace {

constexpr std::string_view kHost = "--host <BROKER_HOST>";
constexpr std::string_view kPort = "--port <BROKER_PORT>";
constexpr std::string_view kInterval = "--report-interval <REPORT_INTERVAL>";
constexpr std::string_view kSparkplug3 = "--sparkplug3";
constexpr std::string_view kPrimaryHost = "--primary-host <HOST_ID>";
constexpr std::string_view kClockTimestamps = "--clock-timestamps";
constexpr std::string_view kStats = "--stats <INTERVAL>";
constexpr std::string_view kMetricsListen = "--metrics-listen <ADDR:PORT>";
constexpr std::string_view kShard = "--shard <K/N>";
constexpr std::string_view kReport = "--report <FILE.html>";
constexpr std::string_view kCheck = "--check";
constexpr std::string_view kTls = "--tls";
constexpr std::string_view kCaFile = "--cafile <FILE>";
constexpr std::string_view kCert = "--cert <FILE>";
constexpr std::string_view kKey = "--key <FILE>";
constexpr std::string_view kTlsInsecure = "--tls-insecure";
constexpr std::string_view kUsername = "--username <NAME>";
constexpr std::string_view kPasswordFile = "--password-file <FILE>";
constexpr std::string_view kConnectRate = "--connect-rate <N>";
constexpr std::string_view kSourceAddress = "--source-address <ADDR>[,<ADDR>...]";
constexpr std::string_view kConnectTimeout = "--connect-timeout <DURATION>";

// Every option as the messages show it; the name is the label's first word.
constexpr std::string_view kLabels[] = {kHost,   kPort,        kInterval, kStats,        kMetricsListen, kShard,
                                        kCheck,  kTls,         kCaFile,   kCert,         kKey,           kTlsInsecure,
                                        kUsername, kPasswordFile, kConnectRate, kSourceAddress, kSparkplug3, kPrimaryHost, kReport,
                                        kConnectTimeout, kClockTimestamps};

// The label of the option that a CLI11 message ("--port: ...") is about.
std::string_view label_in(std::string_view what) {
  for (std::string_view label : kLabels) {
    std::string_view name = label.substr(0, label.find(' '));
    if (what.starts_with(name) && (what.size() == name.size() || (what[name.size()] != '-' && !std::isalpha(static_cast<unsigned char>(what[name.size()])))))
      return label;
  }
  return kHost;
}

std::string program_name(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr) return "redodod";
  std::string_view path = argv[0];
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string usage_line(const std::string& name) { return "Usage: " + name + " [OPTIONS] <SCHEMA>"; }

std::string help_text(const std::string& name) {
  return usage_line(name) +
         "\n"
         "\n"
         "Arguments:\n"
         "  <SCHEMA>\n"
         "\n"
         "Options:\n"
         "      --host <BROKER_HOST>                 [default: localhost]\n"
         "      --port <BROKER_PORT>                 [default: 1883]\n"
         "      --report-interval <REPORT_INTERVAL>  [default: 5s]\n"
         "      --sparkplug3                         Sparkplug 3.0 edge node lifecycle\n"
         "      --primary-host <HOST_ID>             Wait for this primary host's STATE (needs --sparkplug3)\n"
         "      --clock-timestamps                   Stamp payloads with the system clock (UTC ms), not a counter\n"
         "      --tls                                Connect over TLS (port 8883 unless --port is given)\n"
         "      --cafile <FILE>                      Certificates to trust (PEM) [default: the system's]\n"
         "      --cert <FILE>                        Client certificate (PEM), with --key\n"
         "      --key <FILE>                         Key of the client certificate (PEM, unencrypted)\n"
         "      --tls-insecure                       Accept any broker certificate under any name\n"
         "      --username <NAME>                    User name for the broker\n"
         "      --password-file <FILE>               Password: the file's first line [default: $REDODOD_PASSWORD]\n"
         "      --connect-rate <N>                   Connections started per second [default: unlimited]\n"
         "      --connect-timeout <DURATION>         How long to wait for the broker's CONNACK [default: 10s]\n"
         "      --source-address <ADDR>[,<ADDR>...]  Local addresses to connect from, nodes spread over them\n"
         "      --stats <INTERVAL>                   Print running figures on standard error every INTERVAL\n"
         "      --metrics-listen <ADDR:PORT>         Serve Prometheus metrics on http://ADDR:PORT/metrics\n"
         "      --check                              Check the schema, print a summary and exit\n"
         "      --shard <K/N>                        Run only the nodes whose position modulo N is K\n"
         "      --report <FILE.html>                 Write an HTML report of the run's figures to FILE at exit\n"
         "  -h, --help                               Print help\n"
         "  -V, --version                            Print version\n";
}

std::string version_text() {
  return std::string("redodod version: ") + build_info::version + "\ngit: " + build_info::git_revision +
         "\nbuild: linux-x86_64 " + build_info::build_time + "\n";
}

// A command-line error: one message, the usage line and where to find help, on standard
// error; the caller exits with status 2.
ExitNow reject(const std::string& name, const std::string& message) {
  std::string text = "error: " + message + "\n\n" + usage_line(name) + "\n\nFor more information, try '--help'.\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return ExitNow{2};
}

std::string in_quotes(std::string_view value) { return "'" + std::string(value) + "'"; }

std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
  }
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::unexpected(std::string(text) + " is not in 0..=65535");
  }
  return static_cast<std::uint16_t>(value);
}

std::expected<double, std::string> parse_rate(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value <= 0)
    return std::unexpected("not a positive number of connections per second");
  return value;
}

std::expected<std::vector<std::string>, std::string> parse_addresses(std::string_view text) {
  std::vector<std::string> addresses;
  while (true) {
    std::size_t comma = text.find(',');
    std::string item(text.substr(0, comma));
    unsigned char bytes[16];
    if (inet_pton(AF_INET, item.c_str(), bytes) != 1 && inet_pton(AF_INET6, item.c_str(), bytes) != 1)
      return std::unexpected(in_quotes(item) + " is not an IP address");
    addresses.push_back(std::move(item));
    if (comma == std::string_view::npos) return addresses;
    text.remove_prefix(comma + 1);
  }
}

std::string missing(std::string_view label) {
  return "the following required arguments were not provided:\n  " + std::string(label);
}

// Digits only, no sign, no blanks: what a user means by a count.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

std::expected<Shard, std::string> parse_shard(std::string_view text) {
  const std::size_t slash = text.find('/');
  const auto index = parse_decimal(text.substr(0, slash));
  const auto count = slash == std::string_view::npos ? std::nullopt : parse_decimal(text.substr(slash + 1));
  if (!index || !count) return std::unexpected("expected K/N, two decimal numbers");
  if (*count == 0 || *count > UINT32_MAX) return std::unexpected("N must be from 1 to 4294967295");
  if (*index >= *count) return std::unexpected("K must be below N");
  return Shard{static_cast<std::uint32_t>(*index), static_cast<std::uint32_t>(*count)};
}

std::expected<ListenAddress, std::string> parse_listen_address(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("expected ADDR:PORT");
  std::string_view host = text.substr(0, colon);
  const auto port = parse_decimal(text.substr(colon + 1));
  if (!port || *port == 0 || *port > 65535) return std::unexpected("the port must be from 1 to 65535");
  std::array<unsigned char, 16> binary{};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (::inet_pton(AF_INET6, std::string(host).c_str(), binary.data()) == 1) {
      return ListenAddress{std::string(host), static_cast<std::uint16_t>(*port)};
    }
  } else if (::inet_pton(AF_INET, std::string(host).c_str(), binary.data()) == 1) {
    return ListenAddress{std::string(host), static_cast<std::uint16_t>(*port)};
  }
  // Numeric only: the endpoint binds exactly where it is told, never to what a name resolves to.
  return std::unexpected("the address must be a numeric IPv4 address or an IPv6 address in brackets");
}

void ConnectionOptions::add(CLI::App& app) {
  app.add_option("--host", host_)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_option("--port", port_)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_flag("--tls", tls_)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_flag("--tls-insecure", tls_insecure_)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  for (auto [name, value] : {std::pair{"--cafile", &ca_file_}, {"--cert", &cert_file_}, {"--key", &key_file_},
                             {"--username", &username_}, {"--password-file", &password_file_},
                             {"--connect-rate", &connect_rate_}, {"--source-address", &source_addresses_}}) {
    app.add_option(name, *value)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }
}

std::span<const std::string_view> ConnectionOptions::labels() {
  static constexpr std::string_view kConnectionLabels[] = {kHost, kPort, kTls, kCaFile, kCert, kKey, kTlsInsecure,
                                                           kUsername, kPasswordFile, kConnectRate, kSourceAddress};
  return kConnectionLabels;
}

std::optional<std::string> ConnectionOptions::check_broker(Args& args) const {
  if (!is_valid_utf8(host_)) return "invalid UTF-8 was detected in the value of " + in_quotes(kHost);
  args.broker_host = host_;
  auto parsed_port = parse_port(port_);
  if (!parsed_port) return "invalid value " + in_quotes(port_) + " for " + in_quotes(kPort) + ": " + parsed_port.error();
  args.broker_port = *parsed_port;
  return std::nullopt;
}

std::optional<std::string> ConnectionOptions::check_security(const CLI::App& app, Args& args) const {
  args.tls = tls_;
  args.tls_insecure = tls_insecure_;
  if (tls_ && app.count("--port") == 0) args.broker_port = 8883;
  if (!tls_ && (ca_file_ || cert_file_ || key_file_ || tls_insecure_)) return missing(kTls);
  if (cert_file_ && !key_file_) return missing(kKey);
  if (key_file_ && !cert_file_) return missing(kCert);
  if (ca_file_) args.ca_file = *ca_file_;
  if (cert_file_) args.cert_file = *cert_file_;
  if (key_file_) args.key_file = *key_file_;
  if (username_) {
    if (!is_valid_utf8(*username_)) return "invalid UTF-8 was detected in the value of " + in_quotes(kUsername);
    if (username_->size() > 65'535) return "invalid value for " + in_quotes(kUsername) + ": longer than 65535 bytes";
    args.username = *username_;
  }
  if (password_file_) args.password_file = *password_file_;
  if (connect_rate_) {
    auto rate = parse_rate(*connect_rate_);
    if (!rate) return "invalid value " + in_quotes(*connect_rate_) + " for " + in_quotes(kConnectRate) + ": " + rate.error();
    args.connect_rate = *rate;
  }
  if (source_addresses_) {
    auto addresses = parse_addresses(*source_addresses_);
    if (!addresses)
      return "invalid value " + in_quotes(*source_addresses_) + " for " + in_quotes(kSourceAddress) + ": " +
             addresses.error();
    args.source_addresses = std::move(*addresses);
  }
  return std::nullopt;
}

std::variant<Args, ExitNow> parse_command_line(int argc, char** argv) {
  const std::string name = program_name(argc, argv);

  // CLI11 does the splitting (options anywhere, "--opt value" and "--opt=value", "--");
  // help, version, values and every message are ours, so that they read the same whatever
  // CLI11 version is installed.
  CLI::App app{"", name};
  app.set_help_flag();
  std::string schema;
  // A repeated option is refused rather than overridden.
  ConnectionOptions connection;
  std::string interval = "5s";
  bool sparkplug3 = false;
  std::optional<std::string> primary_host;
  app.add_option("SCHEMA", schema)->required();
  connection.add(app);
  app.add_option("--report-interval", interval)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_flag("--sparkplug3", sparkplug3)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_option("--primary-host", primary_host)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  bool clock_timestamps = false;
  app.add_flag("--clock-timestamps", clock_timestamps)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  std::optional<std::string> stats, metrics_listen, shard, report, connect_timeout;
  bool check = false;
  app.add_option("--connect-timeout", connect_timeout)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_option("--stats", stats)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_option("--metrics-listen", metrics_listen)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_option("--shard", shard)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_option("--report", report)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_flag("--check", check)->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  // Help and version win over every other fault (a missing SCHEMA included), as users
  // expect of these flags; words after "--" are never flags.
  for (int i = 1; i < argc; ++i) {
    std::string_view w = argv[i];
    if (w == "--") break;
    if (w == "-h" || w == "--help") {
      std::string text = help_text(name);
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
      return ExitNow{0};
    }
    if (w == "-V" || w == "--version") {
      std::string text = version_text();
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
      return ExitNow{0};
    }
  }
  // CLI11 reads "--port=" as the option alone and takes the next word as its value, so that
  // "--host= x.toml" would swallow the schema path: an empty value after '=' is no value.
  for (int i = 1; i < argc; ++i) {
    std::string_view w = argv[i];
    if (w == "--") break;
    for (std::string_view option : kLabels) {
      const std::size_t blank = option.find(' ');
      if (blank == std::string_view::npos) continue;  // a flag takes no value
      std::string_view flag = option.substr(0, blank);
      if (w.size() == flag.size() + 1 && w.starts_with(flag) && w.back() == '=') {
        return reject(name, "a value is required for " + in_quotes(option) + " but none was supplied");
      }
    }
  }
  std::vector<std::string> words;  // CLI11 takes them last word first
  for (int i = argc - 1; i >= 1; --i) words.emplace_back(argv[i]);
  try {
    app.parse(words);
  } catch (const CLI::ExtrasError&) {
    auto extras = app.remaining();
    std::string first = extras.empty() ? "" : extras.front();
    return reject(name, "unexpected argument " + in_quotes(first) + " found");
  } catch (const CLI::RequiredError&) {
    return reject(name, "the following required arguments were not provided:\n  <SCHEMA>");
  } catch (const CLI::ArgumentMismatch& e) {
    // CLI11 reports both a repeated option ("At Most 1 required but received 2") and an
    // option without its value ("1 required TEXT missing") as a mismatch.
    std::string_view what = e.what();
    std::string_view option = label_in(what);
    if (what.find("missing") == std::string_view::npos) {
      return reject(name, "the argument " + in_quotes(option) + " cannot be used multiple times");
    }
    return reject(name, "a value is required for " + in_quotes(option) + " but none was supplied");
  } catch (const CLI::ParseError& e) {
    return reject(name, e.what());
  }
  Args args;
  args.schema = schema;
  if (auto fault = connection.check_broker(args)) return reject(name, *fault);
  if (!is_valid_utf8(interval)) return reject(name, "invalid UTF-8 was detected in the value of " + in_quotes(kInterval));
  auto parsed_interval = parse_duration(interval);
  if (!parsed_interval) {
    return reject(name, "invalid value " + in_quotes(interval) + " for " + in_quotes(kInterval) + ": " + parsed_interval.error());
  }
  args.report_interval = *parsed_interval;
  args.sparkplug3 = sparkplug3;
  args.clock_timestamps = clock_timestamps;
  if (primary_host) {
    if (!sparkplug3) return reject(name, "the following required arguments were not provided:\n  --sparkplug3");
    if (!is_valid_utf8(*primary_host))
      return reject(name, "invalid UTF-8 was detected in the value of " + in_quotes(kPrimaryHost));
    // The id is a topic level of spBv1.0/STATE/<id>.
    std::string_view fault = primary_host->empty() ? "empty"
                             : primary_host->find_first_of("+/#") != std::string::npos
                                 ? "a host id cannot contain '+', '/' or '#'"
                                 : "";
    if (!fault.empty()) {
      return reject(name, "invalid value " + in_quotes(*primary_host) + " for " + in_quotes(kPrimaryHost) + ": " +
                              std::string(fault));
    }
    args.primary_host = std::move(primary_host);
  }

  if (auto fault = connection.check_security(app, args)) return reject(name, *fault);
  args.check = check;
  auto invalid = [&](const std::string& value, std::string_view option, const std::string& why) {
    if (!is_valid_utf8(value)) return reject(name, "invalid UTF-8 was detected in the value of " + in_quotes(option));
    return reject(name, "invalid value " + in_quotes(value) + " for " + in_quotes(option) + ": " + why);
  };
  if (stats) {
    auto parsed = parse_duration(*stats);
    if (!parsed) return invalid(*stats, kStats, parsed.error());
    if (*parsed == Duration{}) return invalid(*stats, kStats, "the interval must be longer than zero");
    args.stats_interval = *parsed;
  }
  if (connect_timeout) {
    auto parsed = parse_duration(*connect_timeout);
    if (!parsed) return invalid(*connect_timeout, kConnectTimeout, parsed.error());
    if (*parsed == Duration{}) return invalid(*connect_timeout, kConnectTimeout, "the timeout must be longer than zero");
    args.connect_timeout = *parsed;
  }
  if (metrics_listen) {
    auto parsed = parse_listen_address(*metrics_listen);
    if (!parsed) return invalid(*metrics_listen, kMetricsListen, parsed.error());
    args.metrics_listen = std::move(*parsed);
  }
  if (shard) {
    auto parsed = parse_shard(*shard);
    if (!parsed) return invalid(*shard, kShard, parsed.error());
    args.shard = *parsed;
  }
  // Last: the file exists from here on, and nothing after this can refuse the command line.
  if (report) {
    auto file = run_report::PendingFile::create(*report);
    if (!file) return invalid(*report, kReport, file.error());
    args.report = std::make_shared<run_report::PendingFile>(std::move(*file));
  }
  return args;
}

}  // namespace radaz_ivozo::redodod
