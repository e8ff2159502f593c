#include "observe_cli.hpp"

#include <cstdio>
#include <string_view>

#include <CLI/CLI.hpp>

#include "build_info.hpp"
#include "lib/utf8.hpp"

namespace radaz_ivozo::redodod {

namespace {

constexpr std::string_view kName = "redodod-observe";

std::string usage_line() { return "Usage: " + std::string(kName) + " [OPTIONS]"; }

std::string help_text() {
  return usage_line() +
         "\n"
         "\n"
         "Watches the Sparkplug B traffic on a broker: rates, latency, loss and rule violations.\n"
         "\n"
         "Options:\n"
         "      --host <BROKER_HOST>                 [default: localhost]\n"
         "      --port <BROKER_PORT>                 [default: 1883]\n"
         "      --tls                                Connect over TLS (port 8883 unless --port is given)\n"
         "      --cafile <FILE>                      CA certificates to verify the broker with\n"
         "      --cert <FILE>                        Client certificate (with --key)\n"
         "      --key <FILE>                         Client private key (with --cert)\n"
         "      --tls-insecure                       Accept any broker certificate under any name\n"
         "      --username <NAME>                    User name for the broker\n"
         "      --password-file <FILE>               Password: the file's first line [default: $REDODOD_PASSWORD]\n"
         "      --source-address <ADDR>              Local address to connect from\n"
         "      --group <GROUP>                      Watch this group (repeatable) [default: every group]\n"
         "      --share <NAME>                       Split the stream with other observers of this share name\n"
         "                                           (per-node checks off: each sees part of a node's messages)\n"
         "      --profile <sparkplug3|default>       Rules to check [default: sparkplug3]; default: the\n"
         "                                           simulator's default mode is clean\n"
         "      --duration <DURATION>                Stop after this long [default: until a termination signal]\n"
         "      --stats <INTERVAL>                   Print running figures on standard error every INTERVAL\n"
         "      --json <FILE>                        Write the summary as one JSON document to FILE at exit\n"
         "      --fail-on-violation                  Exit with status 3 when a MUST rule failed\n"
         "  -h, --help                               Print help\n"
         "  -V, --version                            Print version\n";
}

ExitNow reject(const std::string& message) {
  std::string text = "error: " + message + "\n\n" + usage_line() + "\n\nFor more information, try '--help'.\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return ExitNow{2};
}

ExitNow print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return ExitNow{0};
}

// A group id is a topic level of the filter spBv1.0/<group>/#.
bool valid_level(const std::string& id) {
  return !id.empty() && is_valid_utf8(id) && id.find_first_of("+/#") == std::string::npos;
}

}  // namespace

std::variant<ObserveArgs, ExitNow> parse_observe_command_line(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view w = argv[i];
    if (w == "--") break;
    if (w == "-h" || w == "--help") return print(help_text());
    if (w == "-V" || w == "--version")
      return print(std::string(kName) + " version: " + build_info::version + "\ngit: " + build_info::git_revision + "\n");
  }
  CLI::App app{"", std::string(kName)};
  app.set_help_flag();
  ConnectionOptions connection;
  connection.add(app);
  std::vector<std::string> groups;
  std::optional<std::string> share, profile, duration, stats, json;
  bool fail_on_violation = false;
  app.add_option("--group", groups);
  for (auto [name, value] : {std::pair{"--share", &share}, {"--profile", &profile}, {"--duration", &duration},
                             {"--stats", &stats}, {"--json", &json}}) {
    app.add_option(name, *value)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }
  app.add_flag("--fail-on-violation", fail_on_violation)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  std::vector<std::string> words;  // CLI11 takes them last word first
  for (int i = argc - 1; i >= 1; --i) words.emplace_back(argv[i]);
  try {
    app.parse(words);
  } catch (const CLI::ExtrasError&) {
    auto extras = app.remaining();
    return reject("unexpected argument '" + (extras.empty() ? std::string() : extras.front()) + "' found");
  } catch (const CLI::ParseError& e) {
    return reject(e.what());
  }

  ObserveArgs args;
  if (auto fault = connection.check_broker(args.connection)) return reject(*fault);
  if (auto fault = connection.check_security(app, args.connection)) return reject(*fault);
  for (const std::string& group : groups) {
    if (!valid_level(group)) return reject("invalid value '" + group + "' for '--group <GROUP>': a group id is a topic level, without '+', '/' or '#'");
  }
  args.groups = std::move(groups);
  if (share) {
    if (!valid_level(*share)) return reject("invalid value '" + *share + "' for '--share <NAME>': a share name is a topic level, without '+', '/' or '#'");
    args.share = std::move(share);
  }
  if (profile) {
    if (*profile == "default") {
      args.profile = observe::Profile::Default;
    } else if (*profile != "sparkplug3") {
      return reject("invalid value '" + *profile + "' for '--profile <sparkplug3|default>'");
    }
  }
  auto duration_of = [&](const std::optional<std::string>& text, std::string_view label,
                         std::optional<Duration>& out) -> std::optional<ExitNow> {
    if (!text) return std::nullopt;
    auto parsed = parse_duration(*text);
    if (!parsed) return reject("invalid value '" + *text + "' for '" + std::string(label) + "': " + parsed.error());
    if (*parsed == Duration{}) return reject("invalid value '" + *text + "' for '" + std::string(label) + "': it must be longer than zero");
    out = *parsed;
    return std::nullopt;
  };
  if (auto exit = duration_of(duration, "--duration <DURATION>", args.duration)) return *exit;
  if (auto exit = duration_of(stats, "--stats <INTERVAL>", args.stats_interval)) return *exit;
  if (json) args.json = *json;
  args.fail_on_violation = fail_on_violation;
  return args;
}

}  // namespace radaz_ivozo::redodod
