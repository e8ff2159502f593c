/*
 * Reads a scenario from TOML text with toml++: a seed, an optional reporting schema and a list of
 * faults to inject. `read_root` checks that only known keys are present, then hands the `report`
 * table to `read_report` and each `fault` table to `read_fault`. Every reader returns `Read<T>`,
 * either the value or a `Fault` holding a source position and a message. The first fault ends the
 * read and becomes an `Error` with the position shown in the text. The public helpers after the
 * readers match globs, format spans and numbers, pick the nodes a fault hits and warn about node
 * globs that match nothing.
 */
#include "scenario.hpp"

#include <fnmatch.h>

#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "lib/duration.hpp"
#include "fake_spb/schema_reader/file_text.hpp"
#include "fake_spb/schema_reader/toml_text.hpp"
#include "lib/seeded_draws.hpp"

namespace radaz_ivozo::redodod {

namespace {

// A reading error: where in the TOML source it is and what is wrong there.
struct Fault {
  toml::source_position where;
  std::string message;
};
template <class T>
using Read = std::expected<T, Fault>;

// Places the fault where the offending node's source begins.
std::unexpected<Fault> fault(const toml::node& at, std::string message) {
  return std::unexpected(Fault{at.source().begin, std::move(message)});
}

// Joins names for messages: {"a","b","c"} gives "`a`, `b` or `c`", one name gives "`a`", and no
// names give an empty string.
std::string quoted_list(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

// Every key of the table must be one of `known`; the first other one is the fault.
Read<void> only_keys(const toml::table& table, std::span<const std::string_view> known) {
  // The fault points at the unknown key itself rather than at its value.
  for (const auto& [key, value] : table) {
    if (std::find(known.begin(), known.end(), key.str()) == known.end()) {
      return std::unexpected(
          Fault{key.source().begin, "unknown field `" + std::string(key.str()) + "`, expected " + quoted_list(known)});
    }
  }
  return {};
}

Read<std::string> read_string(const toml::node& n, std::string_view what) {
  if (const auto* s = n.as_string()) return s->get();
  return fault(n, "invalid type for `" + std::string(what) + "`: expected a string");
}

// Integers are accepted too and converted to double, so `factor = 2` reads the same as `factor =
// 2.0`.
Read<double> read_number(const toml::node& n, std::string_view what) {
  if (const auto* f = n.as_floating_point()) return f->get();
  if (const auto* i = n.as_integer()) return static_cast<double>(i->get());
  return fault(n, "invalid type for `" + std::string(what) + "`: expected a number");
}

Read<double> read_share(const toml::node& n, std::string_view what, bool zero_allowed) {
  Read<double> value = read_number(n, what);
  if (!value) return value;
  // Written as a negated range test so that NaN, for which every comparison is false, is refused
  // as well.
  if (!(*value >= 0 && *value <= 1) || (!zero_allowed && *value == 0)) {
    return fault(n, "`" + std::string(what) + "` must be " + (zero_allowed ? "from 0 to 1" : "above 0 and at most 1"));
  }
  return value;
}

// A duration as the command line writes one ("30s", "1.5m"); negative only where `signed_`.
Read<std::chrono::nanoseconds> read_duration(const toml::node& n, std::string_view what, bool signed_ = false) {
  Read<std::string> text = read_string(n, what);
  if (!text) return std::unexpected(text.error());
  std::string_view body = *text;
  // The minus sign is stripped before `parse_duration` sees the text and applied after conversion:
  // with `signed_`, "-30s" becomes minus 30 seconds.
  const bool negative = signed_ && body.starts_with('-');
  if (negative) body.remove_prefix(1);
  // Where negatives are not allowed, a leading minus gets its own message instead of a parse
  // error.
  if (!signed_ && body.starts_with('-')) return fault(n, "`" + std::string(what) + "` must not be negative");
  auto parsed = parse_duration(body);
  if (!parsed) return fault(n, "invalid duration for `" + std::string(what) + "`: " + parsed.error());
  const std::chrono::nanoseconds value = parsed->to_chrono();
  return negative ? -value : value;
}

// fnmatch takes any pattern; an unclosed bracket would quietly match itself literally, which
// is never what a tester meant.
Read<std::string> read_glob(const toml::node& n, std::string_view what) {
  // Scans for brackets the way `fnmatch` reads them. A backslash skips the character after it.
  // Inside a `[`, an optional `!` or `^` and a `]` that comes first are part of the class. For
  // example, in "node[]x]" the search for the closing `]` starts after the first `]` and finds the
  // second one. An empty glob is refused before the scan.
  Read<std::string> glob = read_string(n, what);
  if (!glob) return glob;
  if (glob->empty()) return fault(n, "`" + std::string(what) + "` is an empty glob");
  for (std::size_t i = 0; i < glob->size(); ++i) {
    if ((*glob)[i] == '\\') {
      ++i;
    } else if ((*glob)[i] == '[') {
      std::size_t j = i + 1;
      if (j < glob->size() && ((*glob)[j] == '!' || (*glob)[j] == '^')) ++j;
      if (j < glob->size() && (*glob)[j] == ']') ++j;
      j = glob->find(']', j);
      if (j == std::string::npos) return fault(n, "invalid glob `" + *glob + "`: `[` without its `]`");
      i = j;
    }
  }
  return glob;
}

// Either one glob or a non-empty array of them. Each element goes through `read_glob`, so a
// non-string element fails with the string-type message.
Read<std::vector<std::string>> read_globs(const toml::node& n, std::string_view what) {
  std::vector<std::string> globs;
  if (n.is_string()) {
    Read<std::string> glob = read_glob(n, what);
    if (!glob) return std::unexpected(glob.error());
    globs.push_back(std::move(*glob));
    return globs;
  }
  const toml::array* array = n.as_array();
  if (array == nullptr || array->empty()) return fault(n, "`" + std::string(what) + "` must be a glob or a list of globs");
  for (const toml::node& element : *array) {
    Read<std::string> glob = read_glob(element, what);
    if (!glob) return std::unexpected(glob.error());
    globs.push_back(std::move(*glob));
  }
  return globs;
}

// The policy decides which other keys are allowed. `change_probability` is required for `changes`
// and `hybrid` and refused for `periodic`. `max_silence` is required and allowed only for
// `hybrid`. `metrics` rules are allowed only with `changes` or `hybrid`. Without a `policy` key,
// the policy is whatever `ReportSchema` starts with.
Read<ReportSchema> read_report(const toml::node& n) {
  const toml::table* table = n.as_table();
  if (table == nullptr) return fault(n, "invalid type for `report`: expected a table");
  static constexpr std::string_view keys[] = {"policy", "change_probability", "max_silence", "metrics"};
  if (auto ok = only_keys(*table, keys); !ok) return std::unexpected(ok.error());
  ReportSchema report;
  if (const toml::node* policy = table->get("policy")) {
    static constexpr std::string_view names[] = {"periodic", "changes", "hybrid"};
    Read<std::string> name = read_string(*policy, "policy");
    if (!name) return std::unexpected(name.error());
    const auto* found = std::find(std::begin(names), std::end(names), *name);
    if (found == std::end(names)) {
      return fault(*policy, "unknown variant `" + *name + "`, expected " + quoted_list(names));
    }
    // The position in `names` becomes the enum value, so `ReportPolicy` must list its values in
    // the same order.
    report.policy = static_cast<ReportPolicy>(found - std::begin(names));
  }
  const bool by_change = report.policy != ReportPolicy::Periodic;
  if (const toml::node* p = table->get("change_probability")) {
    if (!by_change) return fault(*p, "`change_probability` needs the policy `changes` or `hybrid`");
    Read<double> share = read_share(*p, "change_probability", true);
    if (!share) return std::unexpected(share.error());
    report.change_probability = *share;
  } else if (by_change) {
    // A missing field is reported at the `report` table itself, since there is no node for it.
    return fault(n, "missing field `change_probability`");
  }
  if (const toml::node* silence = table->get("max_silence")) {
    if (report.policy != ReportPolicy::Hybrid) return fault(*silence, "`max_silence` needs the policy `hybrid`");
    Read<std::chrono::nanoseconds> d = read_duration(*silence, "max_silence");
    if (!d) return std::unexpected(d.error());
    // A zero `max_silence` is refused; negative values were already refused by `read_duration`.
    if (d->count() == 0) return fault(*silence, "`max_silence` must be longer than zero");
    report.max_silence = *d;
  } else if (report.policy == ReportPolicy::Hybrid) {
    return fault(n, "missing field `max_silence`");
  }
  if (const toml::node* metrics = table->get("metrics")) {
    if (!by_change) return fault(*metrics, "`metrics` needs the policy `changes` or `hybrid`");
    const toml::array* rules = metrics->as_array();
    if (rules == nullptr) return fault(*metrics, "invalid type for `metrics`: expected an array of tables");
    for (const toml::node& rule_node : *rules) {
      const toml::table* rule_table = rule_node.as_table();
      if (rule_table == nullptr) return fault(rule_node, "invalid type for `metrics`: expected an array of tables");
      static constexpr std::string_view rule_keys[] = {"names", "change_probability"};
      if (auto ok = only_keys(*rule_table, rule_keys); !ok) return std::unexpected(ok.error());
      const toml::node* names = rule_table->get("names");
      const toml::node* p = rule_table->get("change_probability");
      if (names == nullptr) return fault(rule_node, "missing field `names`");
      if (p == nullptr) return fault(rule_node, "missing field `change_probability`");
      Read<std::vector<std::string>> globs = read_globs(*names, "names");
      if (!globs) return std::unexpected(globs.error());
      Read<double> share = read_share(*p, "change_probability", true);
      if (!share) return std::unexpected(share.error());
      // Rules are kept in file order, and `probability_of` uses the first one that matches.
      report.rules.push_back({std::move(*globs), *share});
    }
  }
  return report;
}

Read<FaultSchema> read_fault(const toml::node& n) {
  const toml::table* table = n.as_table();
  if (table == nullptr) return fault(n, "invalid type for `fault`: expected an array of tables");
  static constexpr std::string_view keys[] = {"kind",  "nodes", "fraction", "start",  "duration", "count",
                                              "probability", "skip",  "down",     "factor", "offset"};
  if (auto ok = only_keys(*table, keys); !ok) return std::unexpected(ok.error());
  FaultSchema f;
  // The fault's line number is kept for `scenario_warnings`.
  f.line = n.source().begin.line;

  const toml::node* kind = table->get("kind");
  if (kind == nullptr) return fault(n, "missing field `kind`");
  Read<std::string> kind_name = read_string(*kind, "kind");
  if (!kind_name) return std::unexpected(kind_name.error());
  const auto* found = std::find(kFaultKindNames.begin(), kFaultKindNames.end(), *kind_name);
  if (found == kFaultKindNames.end()) {
    return fault(*kind, "unknown variant `" + *kind_name + "`, expected " + quoted_list(kFaultKindNames));
  }
  // As with the policy, the position in `kFaultKindNames` becomes the `FaultKind`, so the two must
  // be in the same order.
  f.kind = static_cast<FaultKind>(found - kFaultKindNames.begin());
  const std::string kind_text(name_of(f.kind));

  const toml::node* nodes = table->get("nodes");
  const toml::node* fraction = table->get("fraction");
  // Exactly one of the two is required. If both are given, the fault points at `fraction`; if
  // neither is given, it points at the fault table.
  if ((nodes == nullptr) == (fraction == nullptr)) {
    return fault(nodes != nullptr ? *fraction : n, "a fault names its nodes with one of `nodes` or `fraction`");
  }
  if (nodes != nullptr) {
    Read<std::string> glob = read_glob(*nodes, "nodes");
    if (!glob) return std::unexpected(glob.error());
    f.nodes = std::move(*glob);
  } else {
    Read<double> share = read_share(*fraction, "fraction", false);
    if (!share) return std::unexpected(share.error());
    f.fraction = *share;
  }

  const toml::node* start = table->get("start");
  const toml::node* duration = table->get("duration");
  if (start == nullptr) return fault(n, "missing field `start`");
  if (duration == nullptr) return fault(n, "missing field `duration`");
  Read<std::chrono::nanoseconds> start_at = read_duration(*start, "start");
  if (!start_at) return std::unexpected(start_at.error());
  Read<std::chrono::nanoseconds> length = read_duration(*duration, "duration");
  if (!length) return std::unexpected(length.error());
  // `start` may be zero, but `duration` must not.
  if (length->count() == 0) return fault(*duration, "`duration` must be longer than zero");
  f.start = *start_at;
  f.duration = *length;

  const toml::node* count = table->get("count");
  const toml::node* probability = table->get("probability");
  // Window kinds refuse both `count` and `probability`. Every other kind needs exactly one of
  // them, and the same rule as for `nodes` and `fraction` decides where the fault points.
  if (is_window_kind(f.kind)) {
    if (const toml::node* extra = count != nullptr ? count : probability) {
      return fault(*extra, "`" + std::string(count != nullptr ? "count" : "probability") + "` does not apply to `" +
                               kind_text + "`: its window is its one injection");
    }
  } else {
    if ((count == nullptr) == (probability == nullptr)) {
      return fault(count != nullptr ? *probability : n, "a `" + kind_text +
                                                            "` fault gives one of `count` (injections spread evenly "
                                                            "over the window) or `probability` (per interval)");
    }
    if (count != nullptr) {
      const auto* c = count->as_integer();
      if (c == nullptr) return fault(*count, "invalid type for `count`: expected an integer");
      if (c->get() < 1 || c->get() > 1'000'000) return fault(*count, "`count` must be from 1 to 1000000");
      // `nanoseconds::max()` and any duration of at least half the `int64` range are refused here,
      // so `count` is used only with a window this code treats as finite.
      if (f.duration == std::chrono::nanoseconds::max() ||
          f.duration >= std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max() / 2)) {
        return fault(*count, "`count` spreads injections over the window, which needs a finite `duration`");
      }
      f.count = static_cast<std::uint32_t>(c->get());
    } else {
      Read<double> share = read_share(*probability, "probability", false);
      if (!share) return std::unexpected(share.error());
      f.probability = *share;
    }
  }

  // Parameters of one kind only.
  struct Parameter {
    std::string_view key;
    FaultKind kind;
  };
  // Each optional parameter belongs to one fault kind; giving it for another kind is a fault. A
  // parameter that is absent keeps the `FaultSchema` default.
  static constexpr Parameter parameters[] = {{"skip", FaultKind::SeqGap},
                                             {"down", FaultKind::Flap},
                                             {"factor", FaultKind::Burst},
                                             {"offset", FaultKind::ClockSkew}};
  for (const Parameter& parameter : parameters) {
    const toml::node* v = table->get(parameter.key);
    if (v == nullptr) continue;
    if (parameter.kind != f.kind) {
      return fault(*v, "`" + std::string(parameter.key) + "` does not apply to `" + kind_text + "`");
    }
    if (parameter.key == "skip") {
      const auto* skip = v->as_integer();
      // The type check and the range check give one message, so `skip = "3"` and `skip = 0` both
      // read "must be from 1 to 255".
      if (skip == nullptr || skip->get() < 1 || skip->get() > 255) return fault(*v, "`skip` must be from 1 to 255");
      f.skip = static_cast<std::uint32_t>(skip->get());
    } else if (parameter.key == "factor") {
      Read<double> factor = read_number(*v, "factor");
      if (!factor) return std::unexpected(factor.error());
      // The negated test refuses NaN along with values of 1 or less and values above 1e6.
      if (!(*factor > 1 && *factor <= 1e6)) return fault(*v, "`factor` must be above 1 and at most 1000000");
      f.factor = *factor;
    } else {
      // `down` must not be negative, while `offset` may be, since a clock can be skewed either
      // way.
      Read<std::chrono::nanoseconds> d = read_duration(*v, parameter.key, parameter.key == "offset");
      if (!d) return std::unexpected(d.error());
      (parameter.key == "down" ? f.down : f.offset) = *d;
    }
  }
  return f;
}

Read<Scenario> read_root(const toml::table& root) {
  static constexpr std::string_view keys[] = {"seed", "report", "fault"};
  if (auto ok = only_keys(root, keys); !ok) return std::unexpected(ok.error());
  Scenario scenario;
  if (const toml::node* seed = root.get("seed")) {
    const auto* value = seed->as_integer();
    // Negative seeds are refused, so the cast to unsigned keeps the value. Without a `seed` key,
    // `Scenario`'s own default stays.
    if (value == nullptr || value->get() < 0) return fault(*seed, "`seed` must be an integer of zero or more");
    scenario.seed = static_cast<std::uint64_t>(value->get());
  }
  if (const toml::node* report = root.get("report")) {
    Read<ReportSchema> r = read_report(*report);
    if (!r) return std::unexpected(r.error());
    scenario.report = std::move(*r);
  }
  if (const toml::node* faults = root.get("fault")) {
    const toml::array* array = faults->as_array();
    // TOML's `[[fault]]` form yields an array of tables. A single `[fault]` table is refused here,
    // and a non-table element is refused by `read_fault`.
    if (array == nullptr) return fault(*faults, "invalid type for `fault`: expected an array of tables");
    for (const toml::node& element : *array) {
      Read<FaultSchema> f = read_fault(element);
      if (!f) return std::unexpected(f.error());
      scenario.faults.push_back(std::move(*f));
    }
  }
  return scenario;
}

Error parse_error(std::string_view text, const toml::source_position& where, std::string_view message) {
  // Line and column are raised to at least 1, so a zero position from the parser still points into
  // the text.
  const fake_spb::schema_reader::TextPosition position{std::max<std::uint32_t>(where.line, 1),
                                        std::max<std::uint32_t>(where.column, 1)};
  return Error("parse toml error", Error(fake_spb::schema_reader::position_message(text, position, message)));
}

}  // namespace

// Rules are checked in order, and within a rule each glob in turn. The first match wins; a metric
// that matches no rule gets the table-wide `change_probability`.
double ReportSchema::probability_of(std::string_view metric_name) const {
  for (const ChangeRule& rule : rules) {
    for (const std::string& glob : rule.names) {
      if (glob_matches(glob, metric_name)) return rule.probability;
    }
  }
  return change_probability;
}

std::expected<Scenario, Error> read_scenario(std::string_view text) {
  toml::table root;
  try {
    // toml++ reports syntax errors by throwing `parse_error`; its position and description become
    // the same kind of `Error` as a schema fault.
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(parse_error(text, e.source().begin, e.description()));
  }
  Read<Scenario> scenario = read_root(root);
  if (!scenario) return std::unexpected(parse_error(text, scenario.error().where, scenario.error().message));
  return std::move(*scenario);
}

std::expected<Scenario, Error> read_scenario_file(const std::filesystem::path& path) {
  constexpr std::string_view kContext = "parse scenario from file error";
  auto text = fake_spb::schema_reader::read_utf8_file(path);
  // Both failures are wrapped in the same outer context, so a read failure and a parse failure
  // begin the same way.
  if (!text) return std::unexpected(Error(std::string(kContext), Error("read scenario file error", text.error().cause())));
  auto scenario = read_scenario(*text);
  if (!scenario) return std::unexpected(Error(std::string(kContext), scenario.error()));
  return scenario;
}

bool glob_matches(std::string_view glob, std::string_view name) {
  // With flags 0, `*` also matches `/` and a leading dot is not special. Both strings are copied
  // to get terminating nul characters for the C call.
  return ::fnmatch(std::string(glob).c_str(), std::string(name).c_str(), 0) == 0;
}

// Uses the largest unit that divides the span exactly: 2,000,000,000 ns gives "2s", 1,500,000,000
// ns gives "1500ms", and 0 gives "0s".
std::string span_text(std::chrono::nanoseconds span) {
  const auto n = span.count();
  if (n % 1'000'000'000 == 0) return std::to_string(n / 1'000'000'000) + "s";
  if (n % 1'000'000 == 0) return std::to_string(n / 1'000'000) + "ms";
  if (n % 1'000 == 0) return std::to_string(n / 1'000) + "us";
  return std::to_string(n) + "ns";
}

// `%g` keeps at most six significant digits and drops trailing zeros: 0.25 gives "0.25" and
// 1000000 gives "1e+06".
std::string number_text(double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", x);
  return text;
}

// A glob names its nodes directly. Otherwise a stable hash of the seed, the fault's position in
// the list and the node id decides: with `fraction` 0.25 about a quarter of the nodes are hit. The
// same seed gives the same nodes on every run, and different faults hit different sets.
bool fault_hits(const FaultSchema& fault, std::size_t index, std::uint64_t seed, std::string_view node_id) {
  if (fault.nodes) return glob_matches(*fault.nodes, node_id);
  const std::string position = std::to_string(index);
  const std::uint64_t h = stable_hash(seed, {"fault", position, node_id});
  // The top 53 bits as a share in [0, 1).
  return static_cast<double>(h >> 11) * 0x1p-53 < fault.fraction.value_or(0);
}

// Checks only faults named by a glob. Faults chosen by `fraction` can match any number of nodes
// and are not warned about.
std::vector<std::string> scenario_warnings(const Scenario& scenario, std::span<const std::string> node_ids) {
  std::vector<std::string> warnings;
  for (std::size_t i = 0; i < scenario.faults.size(); ++i) {
    const FaultSchema& f = scenario.faults[i];
    if (!f.nodes) continue;
    const bool any = std::any_of(node_ids.begin(), node_ids.end(),
                                 [&](const std::string& id) { return glob_matches(*f.nodes, id); });
    if (!any) {
      warnings.push_back("the " + std::string(name_of(f.kind)) + " fault at line " + std::to_string(f.line) +
                         " hits no node: `" + *f.nodes + "` matches no node id of the schema");
    }
  }
  return warnings;
}

}  // namespace radaz_ivozo::redodod
