/*
 * Builds redodod-observe's option table and fills ObserveArgs from argv through it. The rows come
 * from the shared broker and connection pieces plus the watch and operating rows here, joined in
 * --help order. Each row's `set` either stores a checked value or returns a Refusal, which the
 * shared parser turns into the one error message. Group and share names are checked as single
 * topic levels and durations as positive. The --report row creates its file while parsing, so it
 * sits last.
 */
#include "observe_cli.hpp"

#include <string_view>

#include "build_info.hpp"
#include "fake_spb/topic.hpp"

namespace radaz_ivozo::redodod {

namespace {

using command_line::Option;
using command_line::Refusal;
using command_line::store;
using command_line::Text;
using command_line::Verdict;

// A group id or share name is a topic level of the filters subscribed to.
Verdict topic_level(std::string_view v, std::string_view what) {
  // Refused when id_level does not read the value as exactly one level; the message names the
  // characters that break it.
  if (!fake_spb::topic::id_level(v).is_one_level())
    return std::unexpected(Refusal{"a " + std::string(what) + " is a topic level, without '+', '/' or '#'"});
  return {};
}

std::expected<Duration, std::string> positive_duration(std::string_view v) {
  auto parsed = parse_duration(v);
  // A zero duration parses but is refused; other faults of parse_duration pass through unchanged.
  if (parsed && *parsed == Duration{}) return std::unexpected("it must be longer than zero");
  return parsed;
}

// What to watch: after where the broker is in --help.
constexpr Option<ObserveArgs> kWatchOptions[] = {
    {.name = "--group", .value_name = "<GROUP>", .help = "Watch this group (repeatable) [default: every group]",
     .text = Text::utf8, .repeatable = true,
     .set = [](std::string_view v, ObserveArgs& a) -> Verdict {
       // Each occurrence is checked and appended in command-line order, and the first refused one
       // stops parsing.
       if (auto ok = topic_level(v, "group id"); !ok) return ok;
       a.groups.emplace_back(v);
       return {};
     }},
    {.name = "--share", .value_name = "<NAME>",
     .help = "Split the stream with the other observers of this share name (per-node checks off)", .text = Text::utf8,
     .set = [](std::string_view v, ObserveArgs& a) -> Verdict {
       // Not repeatable, so giving --share twice is refused by the parser before this runs.
       if (auto ok = topic_level(v, "share name"); !ok) return ok;
       a.share = std::string(v);
       return {};
     }},
    {.name = "--profile", .value_name = "<sparkplug3|default>", .default_value = "sparkplug3",
     .help = "Rules to check; default: those the simulator's default mode keeps", .text = Text::utf8,
     .set = [](std::string_view v, ObserveArgs& a) -> Verdict {
       // When --profile is absent, its default "sparkplug3" comes through this same function, so
       // the default must match a branch or parsing throws logic_error.
       if (v == "sparkplug3") {
         a.profile = observe::Profile::Sparkplug3;
       } else if (v == "default") {
         a.profile = observe::Profile::Default;
       } else {
         return std::unexpected(Refusal{"expected sparkplug3 or default"});
       }
       return {};
     }},
};

// Operating a run, listed after the connection options.
constexpr Option<ObserveArgs> kOperatingOptions[] = {
    {.name = "--duration", .value_name = "<DURATION>", .help = "Stop after this long [default: until a termination signal]",
     .text = Text::utf8, .set = [](std::string_view v, ObserveArgs& a) { return store(positive_duration(v), a.duration); }},
    {.name = "--stats", .value_name = "<INTERVAL>", .help = "Print running figures on standard error every INTERVAL",
     .text = Text::utf8,
     .set = [](std::string_view v, ObserveArgs& a) { return store(positive_duration(v), a.stats_interval); }},
    {.name = "--metrics-listen", .value_name = "<ADDR:PORT>", .help = "Serve Prometheus metrics on http://ADDR:PORT/metrics",
     .text = Text::utf8,
     .set = [](std::string_view v, ObserveArgs& a) { return store(parse_listen_address(v), a.metrics_listen); }},
    {.name = "--json", .value_name = "<FILE>", .help = "Write the summary as one JSON document to FILE at exit",
     .text = Text::path, .set = [](std::string_view v, ObserveArgs& a) -> Verdict { a.json = v; return {}; }},
    {.name = "--fail-on-violation", .help = "Exit with status 3 when a MUST rule failed",
     .set = [](std::string_view, ObserveArgs& a) -> Verdict { a.fail_on_violation = true; return {}; }},
    // Last of all: the file exists once this row is read, so nothing after it may refuse the
    // command line.
    {.name = "--report", .value_name = "<FILE.html>",
     .help = "Write an HTML report of the observation's figures to FILE at exit", .text = Text::path,
     .set = [](std::string_view v, ObserveArgs& a) -> Verdict {
       // The file is created while the command line is parsed, so a path that cannot be written is
       // refused as a bad value.
       auto file = run_report::PendingFile::create(v);
       if (!file) return std::unexpected(Refusal{file.error()});
       a.report = std::make_shared<run_report::PendingFile>(std::move(*file));
       return {};
     }},
};

// The parser applies values in table order, so this order fixes both --help and when --report's
// file is created.
constexpr auto kOptions =
    command_line::join(command_line::kBrokerOptions<ObserveArgs>, kWatchOptions,
                       command_line::kConnectionOptions<ObserveArgs>, kOperatingOptions);

std::string version_text() {
  return std::string("redodod-observe version: ") + build_info::version + "\ngit: " + build_info::git_revision +
         "\nbuild: linux-x86_64 " + build_info::build_time + "\n";
}

}  // namespace

// On help, version or a refused line, this returns the exit status with the text already printed,
// and `args` is dropped.
std::variant<ObserveArgs, ExitNow> parse_observe_command_line(int argc, char** argv) {
  ObserveArgs args;
  auto parsed = command_line::parse(
      argc, argv,
      {.about = "Watches the Sparkplug B traffic on a broker: rates, latency, loss and rule violations.",
       .version = version_text},
      kOptions, args);
  if (auto* exit = std::get_if<ExitNow>(&parsed)) return *exit;
  return args;
}

}  // namespace radaz_ivozo::redodod
