#pragma once

// A scenario: what a run does beyond the schema's clean traffic, read from its own TOML file
// (--scenario): the seed of reproducible values, the report-by-exception policy, and the
// faults to inject, each with its kind, the nodes it hits and its window.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"
#include "stats/counters.hpp"

namespace radaz_ivozo::redodod {

enum class FaultKind : std::uint8_t {
  SeqGap,
  SeqRepeat,
  OutOfOrder,
  UnknownAlias,
  DataBeforeBirth,
  Flap,
  Offline,
  IgnoreRebirth,
  ClockSkew,
  Burst,
  BadPayload,
};
inline constexpr std::size_t kFaultKinds = stats::kFaultKinds;
// The names a scenario file, the progress lines and the figures use, by FaultKind.
inline constexpr std::array<std::string_view, kFaultKinds> kFaultKindNames = {
    "seq_gap", "seq_repeat",     "out_of_order", "unknown_alias", "data_before_birth", "flap",
    "offline", "ignore_rebirth", "clock_skew",   "burst",         "bad_payload"};
constexpr std::string_view name_of(FaultKind kind) { return kFaultKindNames[static_cast<std::size_t>(kind)]; }

// Kinds whose window is their one injection (the node is away, or behaves otherwise, for
// the whole window); the others inject single events, counted or drawn within the window.
constexpr bool is_window_kind(FaultKind kind) {
  return kind == FaultKind::Offline || kind == FaultKind::IgnoreRebirth || kind == FaultKind::ClockSkew ||
         kind == FaultKind::Burst;
}

enum class ReportPolicy : std::uint8_t {
  Periodic,  // every metric every interval
  Changes,   // a metric is reported when it changes, with its change probability
  Hybrid,    // changes, and every metric at least once per max_silence
};

struct ChangeRule {
  std::vector<std::string> names;  // globs over metric names
  double probability = 1;
};

struct ReportSchema {
  ReportPolicy policy = ReportPolicy::Periodic;
  double change_probability = 1;
  std::chrono::nanoseconds max_silence{0};  // hybrid only
  std::vector<ChangeRule> rules;            // first match wins

  // The chance that a metric of this name changes at one interval.
  double probability_of(std::string_view metric_name) const;
};

struct FaultSchema {
  FaultKind kind = FaultKind::SeqGap;
  // The nodes it hits: a glob over node ids, or a share of them chosen from the seed.
  std::optional<std::string> nodes;
  std::optional<double> fraction;
  std::chrono::nanoseconds start{0};     // after the run's start
  std::chrono::nanoseconds duration{0};  // of the window
  // Event kinds: injections spread evenly over the window, or a chance per interval.
  std::optional<std::uint32_t> count;
  std::optional<double> probability;
  // What one injection does, by kind.
  std::uint32_t skip = 1;                                 // seq_gap: seq numbers skipped
  std::chrono::nanoseconds down = std::chrono::seconds(5);  // flap: time away
  double factor = 10;                                     // burst: the interval divided by it
  std::chrono::nanoseconds offset = std::chrono::seconds(60);  // clock_skew: may be negative
  std::uint32_t line = 0;  // of its table in the file, for warnings
};

struct Scenario {
  std::optional<std::uint64_t> seed;
  ReportSchema report;
  std::vector<FaultSchema> faults;
};

// The scenario of a TOML text; a fault is a "parse toml error" whose cause is the reader's
// positioned report (line, column, the line with a caret, the message), as a schema's is.
std::expected<Scenario, Error> read_scenario(std::string_view text);
// The file read and parsed: "parse scenario from file error" around "read scenario file
// error" or read_scenario's fault.
std::expected<Scenario, Error> read_scenario_file(const std::filesystem::path& path);

// A span as a scenario's lines show it, in the largest unit that writes it whole: "30s",
// "1500ms", "250us".
std::string span_text(std::chrono::nanoseconds span);
// A scenario's number as its lines show it: 10 -> "10", 2.5 -> "2.5", 0.02 -> "0.02".
std::string number_text(double x);

// Whether a glob matches a name (fnmatch rules: *, ?, [...], no special meaning for '/').
bool glob_matches(std::string_view glob, std::string_view name);

// Whether fault `index` of the scenario hits a node. A fraction chooses by a hash of the
// seed, the fault's position and the node id, so processes running shards of one group
// agree on it without talking to each other.
bool fault_hits(const FaultSchema& fault, std::size_t index, std::uint64_t seed, std::string_view node_id);

// One text per fault whose glob matches none of the nodes, for a line "warning: <text>".
std::vector<std::string> scenario_warnings(const Scenario& scenario, std::span<const std::string> node_ids);

}  // namespace radaz_ivozo::redodod
