/*
 * Parses redodod's command line from option tables. In each row, the setter either fills Args or
 * refuses the value with a reason. The tables are joined with the shared broker and connection
 * options in the order --help lists them, and command_line::parse applies them and returns the
 * single positional schema path. parse_shard and parse_listen_address check the values of --shard
 * and --metrics-listen.
 */
#include "cli.hpp"

#include <arpa/inet.h>

#include <array>

#include "build_info.hpp"
#include "fake_spb/topic.hpp"
#include "lib/decimal.hpp"

namespace radaz_ivozo::redodod {

namespace {

using command_line::Option;
using command_line::Refusal;
using command_line::store;
using command_line::Text;
using command_line::Verdict;

// What a run sends and how it runs: after where the broker is in --help.
constexpr Option<Args> kRunOptions[] = {
    {.name = "--report-interval", .value_name = "<REPORT_INTERVAL>", .default_value = "5s", .text = Text::utf8,
     .set = [](std::string_view v, Args& a) { return store(parse_duration(v), a.report_interval); }},
    {.name = "--sparkplug3", .help = "Sparkplug 3.0 edge node lifecycle",
     .set = [](std::string_view, Args& a) -> Verdict { a.sparkplug3 = true; return {}; }},
    {.name = "--primary-host", .value_name = "<HOST_ID>", .help = "Wait for this primary host's STATE (needs --sparkplug3)",
     .text = Text::utf8, .needs = {"--sparkplug3"},
     .set = [](std::string_view v, Args& a) -> Verdict {
       // The id is a topic level of spBv1.0/STATE/<id>.
       const fake_spb::topic::IdLevel level = fake_spb::topic::id_level(v);
       // id_level classifies the text once; an empty id is refused before the single-level test.
       if (level.empty) return std::unexpected(Refusal{"empty"});
       if (!level.is_one_level()) return std::unexpected(Refusal{"a host id cannot contain '+', '/' or '#'"});
       a.primary_host = std::string(v);
       return {};
     }},
    {.name = "--clock-timestamps", .help = "Stamp payloads with the system clock (UTC ms), not a counter",
     .set = [](std::string_view, Args& a) -> Verdict { a.clock_timestamps = true; return {}; }},
    {.name = "--seed", .value_name = "<N>", .help = "Draw values reproducibly from this seed", .text = Text::utf8,
     .set = [](std::string_view v, Args& a) -> Verdict {
       const auto seed = parse_decimal(v);
       if (!seed) return std::unexpected(Refusal{"expected a decimal number below 2^64"});
       a.seed = *seed;
       return {};
     }},
    {.name = "--scenario", .value_name = "<FILE>",
     .help = "Report by exception and inject the faults of this scenario file", .text = Text::path,
     .set = [](std::string_view v, Args& a) -> Verdict { a.scenario = v; return {}; }},
};

// Operating a run, listed after the connection options.
constexpr Option<Args> kOperatingOptions[] = {
    {.name = "--stats", .value_name = "<INTERVAL>", .help = "Print running figures on standard error every INTERVAL",
     .text = Text::utf8,
     .set = [](std::string_view v, Args& a) -> Verdict {
       auto parsed = parse_duration(v);
       // Only a zero interval is refused here; a text that does not parse is handed to store still
       // holding its parse error.
       if (parsed && *parsed == Duration{}) return std::unexpected(Refusal{"the interval must be longer than zero"});
       return store(std::move(parsed), a.stats_interval);
     }},
    {.name = "--metrics-listen", .value_name = "<ADDR:PORT>", .help = "Serve Prometheus metrics on http://ADDR:PORT/metrics",
     .text = Text::utf8, .set = [](std::string_view v, Args& a) { return store(parse_listen_address(v), a.metrics_listen); }},
    {.name = "--check", .help = "Check the schema, print a summary and exit",
     .set = [](std::string_view, Args& a) -> Verdict { a.check = true; return {}; }},
    {.name = "--shard", .value_name = "<K/N>", .help = "Run only the nodes whose position modulo N is K", .text = Text::utf8,
     .set = [](std::string_view v, Args& a) { return store(parse_shard(v), a.shard); }},
    // Last of all: the file exists once this row is read, so nothing after it may refuse the
    // command line.
    {.name = "--report", .value_name = "<FILE.html>",
     .help = "Write an HTML report of the run's figures to FILE at exit", .text = Text::path,
     .set = [](std::string_view v, Args& a) -> Verdict {
       auto file = run_report::PendingFile::create(v);
       if (!file) return std::unexpected(Refusal{file.error()});
       // A shared pointer, so every copy of Args refers to the one pending file.
       a.report = std::make_shared<run_report::PendingFile>(std::move(*file));
       return {};
     }},
};

// kOperatingOptions is joined last, which keeps --report the final row, as its comment requires.
constexpr auto kOptions = command_line::join(command_line::kBrokerOptions<Args>, kRunOptions,
                                             command_line::kConnectionOptions<Args>, kOperatingOptions);

std::string version_text() {
  // The platform in the text is written in, not detected.
  return std::string("redodod version: ") + build_info::version + "\ngit: " + build_info::git_revision +
         "\nbuild: linux-x86_64 " + build_info::build_time + "\n";
}

}  // namespace

std::expected<Shard, std::string> parse_shard(std::string_view text) {
  const std::size_t slash = text.find('/');
  const auto index = parse_decimal(text.substr(0, slash));
  // With no slash, substr(0, npos) is the whole text and the count becomes an empty-text failure,
  // so "3" is refused as not K/N.
  const auto count = slash == std::string_view::npos ? std::unexpected(DecimalFault::empty) : parse_decimal(text.substr(slash + 1));
  if (!index || !count) return std::unexpected("expected K/N, two decimal numbers");
  // The count is limited to 32 bits, and the index, being below it, then fits too. "3/8" gives
  // Shard{3, 8}, while "8/8" fails because K is not below N.
  if (*count == 0 || *count > UINT32_MAX) return std::unexpected("N must be from 1 to 4294967295");
  if (*index >= *count) return std::unexpected("K must be below N");
  return Shard{static_cast<std::uint32_t>(*index), static_cast<std::uint32_t>(*count)};
}

std::expected<ListenAddress, std::string> parse_listen_address(std::string_view text) {
  // The last colon splits off the port, so "[::1]:9100" gives the host "[::1]" and port 9100, and
  // colons inside an IPv6 address stay with the host.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("expected ADDR:PORT");
  std::string_view host = text.substr(0, colon);
  const auto port = parse_decimal(text.substr(colon + 1));
  // A port that does not parse, port 0 and ports above 65535 all get the same refusal.
  if (!port || *port == 0 || *port > 65535) return std::unexpected("the port must be from 1 to 65535");
  // inet_pton is used only to validate; the binary form is discarded and the text is kept.
  std::array<unsigned char, 16> binary{};
  // Brackets mark IPv6 and are stripped from the stored address. An unbracketed IPv6 text such as
  // "::1:9100" is tried as IPv4 and refused.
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

std::variant<Args, ExitNow> parse_command_line(int argc, char** argv) {
  Args args;
  auto parsed = command_line::parse(argc, argv, {.positional = "<SCHEMA>", .version = version_text}, kOptions, args);
  // An early exit chosen by the parser is passed to the caller as is. Otherwise the variant holds
  // the single positional, the schema path.
  if (auto* exit = std::get_if<ExitNow>(&parsed)) return *exit;
  args.schema = std::get<std::string>(std::move(parsed));
  return args;
}

}  // namespace radaz_ivozo::redodod
