/*
 * Records the observer's figures as rows of a fixed set of columns and renders them at the end as
 * one HTML report. The Column enum gives each figure its index in a row. values turns a Figures
 * into such a row, and document names the same columns, lays out the charts and tables and adds
 * the final figures. ObserveRecord keeps all of this in Impl: the constructor puts a zero row at
 * tick 0, sample adds a row when a tick is due, and finish closes the timeline with a last row and
 * commits the rendered page. The latency columns hold per-interval percentiles, so each row
 * depends on the one before it.
 */
#include "observe_record.hpp"

#include <time.h>

#include <array>
#include <optional>

#include "observe/summary.hpp"
#include "run_report/document.hpp"
#include "run_report/timeline.hpp"
#include "stats/figures.hpp"

namespace radaz_ivozo::redodod {

namespace {

using observe::Figures;
using stats::grouped;

// Covers indices 0 to kInvalidTopic, the invalid-topic slot included.
constexpr std::size_t kTypes = observe::kInvalidTopic + 1;
// Paired by position with kQuantileNames. The loops index one array by the other, so both must
// keep the same length.
constexpr std::array<double, 4> kQuantiles = {0.5, 0.9, 0.99, 0.999};
constexpr std::array<const char*, 4> kQuantileNames = {"p50", "p90", "p99", "p99.9"};

// Index of each figure in a timeline row, laid out by the enum's counting. The message columns
// take kTypes slots from 0, so kMetrics equals kTypes; the latency block takes four slots from
// kLatency, so kLatencyMax is kLatency + 4. kColumns is the row width. A new column goes before it
// and needs both a value in values and a name in document.
enum Column : std::size_t {
  kMessages = 0,               // one per message type, invalid topics last
  kMetrics = kMessages + kTypes,
  kBytes,
  kNodesOnline,
  kDevicesOnline,
  kBirths,
  kDeaths,
  kRebirths,
  kLatency,                    // one per quantile, of the interval, in ms
  kLatencyMax = kLatency + kQuantiles.size(),
  kLatencySamples,
  kNegative,
  kMustFailures,
  kShouldFailures,
  kSeqMissing,
  kSeqRepeats,
  kSeqOutOfOrder,
  kDeathsUnmatched,
  kRebirthForSeq,
  kRebirthForUnknownMetric,
  kRebirthForDataBeforeBirth,
  kRebirthForOffline,
  kColumns
};

// The wall-clock start in UTC, for the page's heading. gmtime_r fills a local tm. The formatted
// text is 23 characters, which fits the 32-byte buffer.
std::string utc_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

}  // namespace

// Holds all the state. The constructor's brace initialisation sets the first five fields in order;
// the rest take their defaults. started_utc is taken when the Impl is made.
struct ObserveRecord::Impl {
  run_report::PendingFile file;
  std::vector<std::string> command_line;
  observe::Profile profile;
  std::vector<std::vector<std::string>> about;
  Clock::time_point start;
  std::string started_utc = utc_now();
  run_report::Timeline timeline{kColumns};
  // The tick whose sample is awaited. It starts at 1 because the constructor records tick 0.
  std::uint64_t next_tick = 1;
  // The latency histograms at the previous sample: each sample's percentiles are those of
  // its own interval, not of the run so far.
  observe::Histogram latency_before{};
  observe::Histogram negative_before{};

  // Turns figures into one row. Most columns are running totals as they stand, but the latency
  // ones cover only the interval since the previous call. Each call therefore moves the baseline,
  // and should be made only for a row that is kept.
  std::array<double, kColumns> values(const Figures& f) {
    std::array<double, kColumns> v{};
    for (std::size_t i = 0; i < kTypes; ++i) v[kMessages + i] = double(f.by_type[i].messages);
    v[kMetrics] = double(f.metrics);
    v[kBytes] = double(f.bytes);
    v[kNodesOnline] = double(f.nodes_online);
    v[kDevicesOnline] = double(f.devices_online);
    v[kBirths] = double(f.births);
    v[kDeaths] = double(f.deaths);
    v[kRebirths] = double(f.rebirths);
    // since removes the counts held at the previous call, leaving those of this interval. It must
    // run before the baselines are replaced below.
    const observe::Histogram latency = f.latency.since(latency_before);
    const observe::Histogram negative = f.negative_latency.since(negative_before);
    // An interval without samples draws 0: nothing arrived that could be measured.
    for (std::size_t q = 0; q < kQuantiles.size(); ++q) v[kLatency + q] = observe::latency_ms(latency, negative, kQuantiles[q]);
    // Quantile 1.0 is the largest sample of the interval.
    v[kLatencyMax] = observe::latency_ms(latency, negative, 1.0);
    // Unlike the percentiles, the sample count covers the whole run.
    v[kLatencySamples] = double(f.latency.count() + f.negative_latency.count());
    v[kNegative] = double(f.negative_latency.count());
    // The baselines move only after both intervals are taken; the next call measures from here.
    latency_before = f.latency;
    negative_before = f.negative_latency;
    v[kMustFailures] = double(f.violations(true));
    // violations(false) minus violations(true) makes the SHOULD column count what the MUST column
    // does not, so a MUST failure is not drawn twice.
    v[kShouldFailures] = double(f.violations(false) - f.violations(true));
    v[kSeqMissing] = double(f.seq_missing);
    v[kSeqRepeats] = double(f.seq_repeats);
    v[kSeqOutOfOrder] = double(f.seq_out_of_order);
    v[kDeathsUnmatched] = double(f.deaths_unmatched);
    v[kRebirthForSeq] = double(f.rebirth_for_seq);
    v[kRebirthForUnknownMetric] = double(f.rebirth_for_unknown_metric);
    v[kRebirthForDataBeforeBirth] = double(f.rebirth_for_data_before_birth);
    v[kRebirthForOffline] = double(f.rebirth_for_offline);
    return v;
  }

  // Builds the page from the final figures. The column names follow the Column order one for one,
  // and the charts refer to columns by enum index. The tables and the figures list come from the
  // final figures, not from the rows.
  run_report::Document document(const Figures& f, double seconds, const Error* error) const {
    using run_report::Plot;
    run_report::Document d =
        run_report::Document::of_run("redodod-observe report", command_line, started_utc, seconds, error);
    d.columns.resize(kColumns);
    for (std::size_t i = 0; i < kTypes; ++i) d.columns[kMessages + i] = "messages " + std::string(observe::type_name(i));
    d.columns[kMetrics] = "metrics";
    d.columns[kBytes] = "bytes";
    d.columns[kNodesOnline] = "nodes online";
    d.columns[kDevicesOnline] = "devices online";
    d.columns[kBirths] = "births";
    d.columns[kDeaths] = "deaths";
    d.columns[kRebirths] = "rebirths";
    for (std::size_t q = 0; q < kQuantiles.size(); ++q) d.columns[kLatency + q] = std::string("latency ms ") + kQuantileNames[q];
    d.columns[kLatencyMax] = "latency ms max";
    d.columns[kLatencySamples] = "latency samples";
    d.columns[kNegative] = "negative latencies";
    d.columns[kMustFailures] = "MUST violations";
    d.columns[kShouldFailures] = "SHOULD violations";
    d.columns[kSeqMissing] = "seq missing";
    d.columns[kSeqRepeats] = "seq repeats";
    d.columns[kSeqOutOfOrder] = "seq out of order";
    d.columns[kDeathsUnmatched] = "deaths without matching bdSeq";
    d.columns[kRebirthForSeq] = "rebirth cause seq";
    d.columns[kRebirthForUnknownMetric] = "rebirth cause unknown metric";
    d.columns[kRebirthForDataBeforeBirth] = "rebirth cause data before birth";
    d.columns[kRebirthForOffline] = "rebirth cause data for offline";
    // The document points at the timeline rather than copying it, so it has to be rendered while
    // this Impl lives, as finish does.
    d.timeline = &timeline;

    std::vector<run_report::Series> by_type;
    // Only types seen at least once get a curve, so a run with no messages leaves this chart
    // without series.
    for (std::size_t i = 0; i < kTypes; ++i) {
      if (f.by_type[i].messages > 0) by_type.push_back({std::string(observe::type_name(i)), kMessages + i});
    }
    // PerSecond is used for columns that hold running totals; the charts below use Value for
    // columns drawn as they stand.
    d.charts.push_back({"Messages received per second by type", "msg/s", Plot::PerSecond, by_type});
    d.charts.push_back({"Metrics and payload bytes received per second", "per s", Plot::PerSecond,
                        {{"metrics", kMetrics}, {"bytes", kBytes}}});
    std::vector<run_report::Series> latency;
    for (std::size_t q = 0; q < kQuantiles.size(); ++q) latency.push_back({kQuantileNames[q], kLatency + q});
    latency.push_back({"max", kLatencyMax});
    d.charts.push_back({"Latency of each interval (arrival minus payload timestamp)", "ms", Plot::Value, latency});
    d.charts.push_back({"Nodes and devices online", "count", Plot::Value,
                        {{"nodes", kNodesOnline}, {"devices", kDevicesOnline}}});
    d.charts.push_back({"Births, deaths and rebirths since the start", "count", Plot::Value,
                        {{"births", kBirths}, {"deaths", kDeaths}, {"rebirths", kRebirths}}});
    d.charts.push_back({"Rule violations since the start", "count", Plot::Value,
                        {{"MUST", kMustFailures}, {"SHOULD", kShouldFailures}}});
    d.charts.push_back({"Loss and order since the start", "count", Plot::Value,
                        {{"missing", kSeqMissing}, {"repeats", kSeqRepeats}, {"out of order", kSeqOutOfOrder},
                         {"deaths without matching bdSeq", kDeathsUnmatched}}});
    d.charts.push_back({"Rebirth causes since the start", "count", Plot::Value,
                        {{"seq", kRebirthForSeq}, {"unknown metric", kRebirthForUnknownMetric},
                         {"data before birth", kRebirthForDataBeforeBirth}, {"data for offline", kRebirthForOffline}}});
    d.markers_title = "Markers";

    // The rows passed to the constructor, shown without a header.
    d.tables.push_back({"Observed", {}, about});
    run_report::Table rules{.title = "Rules", .header = {"rule", "level", "result", "failed", "checked"}, .rows = {}};
    for (std::size_t i = 0; i < observe::kRuleCount; ++i) {
      const auto rule = static_cast<observe::Rule>(i);
      // Rules that do not apply to the profile are left out here, the same choice the metrics
      // collector makes.
      if (!observe::applies(rule, profile)) continue;
      const observe::RuleInfo& what = observe::info(rule);
      rules.rows.push_back({std::string(what.id), what.must ? "MUST" : "SHOULD",
                            std::string(observe::result_of(f.rules[i])), grouped(f.rules[i].failed),
                            grouped(f.rules[i].checked)});
    }
    d.tables.push_back(std::move(rules));
    run_report::Table findings{.title = "First findings", .header = {"rule", "topic", "expected", "got"}, .rows = {}};
    // Lists every rule's first occurrences, in rule order. The table is added only when there is
    // at least one.
    for (std::size_t i = 0; i < observe::kRuleCount; ++i) {
      for (const observe::Occurrence& o : f.rules[i].first)
        findings.rows.push_back({std::string(observe::info(static_cast<observe::Rule>(i)).id), o.topic, o.expected, o.got});
    }
    if (!findings.rows.empty()) d.tables.push_back(std::move(findings));

    const auto samples = f.latency.count() + f.negative_latency.count();
    // Name and value pairs, in the order listed. The whole-run latency quantiles go in between,
    // named from kQuantileNames, such as latency_ms_p99.9.
    d.figures = {{"seconds", seconds},
                 {"messages", double(f.messages)},
                 {"metrics", double(f.metrics)},
                 {"bytes", double(f.bytes)},
                 {"nodes_online", double(f.nodes_online)},
                 {"devices_online", double(f.devices_online)},
                 {"births", double(f.births)},
                 {"deaths", double(f.deaths)},
                 {"rebirths", double(f.rebirths)},
                 {"latency_samples", double(samples)}};
    for (std::size_t q = 0; q < kQuantiles.size(); ++q)
      d.figures.push_back({std::string("latency_ms_") + kQuantileNames[q], observe::latency_ms(f, kQuantiles[q])});
    d.figures.insert(d.figures.end(), {{"violations", double(f.violations(false))},
                                       {"must_violations", double(f.violations(true))},
                                       {"seq_gaps", double(f.seq_gaps)},
                                       {"seq_missing", double(f.seq_missing)},
                                       {"seq_repeats", double(f.seq_repeats)},
                                       {"seq_out_of_order", double(f.seq_out_of_order)}});

    run_report::Table totals{.title = "Final figures", .header = {"figure", "value"}, .rows = {}};
    auto row = [&](std::string name, std::string value) { totals.rows.push_back({std::move(name), std::move(value)}); };
    row("messages", grouped(f.messages));
    row("metrics", grouped(f.metrics));
    row("payload bytes", stats::byte_size(double(f.bytes)));
    // The guard makes a zero-length run show 0 instead of dividing by zero.
    row("average messages per second", stats::rate(seconds > 0 ? double(f.messages) / seconds : 0));
    row("nodes online at the end", grouped(f.nodes_online));
    row("devices online at the end", grouped(f.devices_online));
    row("births, deaths, rebirths", grouped(f.births) + ", " + grouped(f.deaths) + ", " + grouped(f.rebirths));
    std::string quantiles;
    for (std::size_t q = 0; q < kQuantiles.size(); ++q)
      quantiles += (q ? ", " : "") + std::string(kQuantileNames[q]) + " " + stats::rate(observe::latency_ms(f, kQuantiles[q]));
    // An empty run gets the words no samples instead of quantiles of nothing.
    row("latency ms over the run", samples ? quantiles : "no samples");
    row("negative latencies, not a clock", grouped(f.negative_latency.count()) + ", " + grouped(f.not_a_clock));
    // The full violation count is printed first, with the MUST count in brackets after it.
    row("violations (MUST)", grouped(f.violations(false)) + " (" + grouped(f.violations(true)) + ")");
    row("seq gaps (missing), repeats, out of order", grouped(f.seq_gaps) + " (" + grouped(f.seq_missing) + "), " +
                                                         grouped(f.seq_repeats) + ", " + grouped(f.seq_out_of_order));
    d.tables.push_back(std::move(totals));
    return d;
  }
};

// Records tick 0 at time 0 with empty figures, so every curve begins at zero and the first real
// row is tick 1's.
ObserveRecord::ObserveRecord(run_report::PendingFile file, std::vector<std::string> command_line,
                             observe::Profile profile, std::vector<std::vector<std::string>> about,
                             Clock::time_point start)
    : impl_(new Impl{std::move(file), std::move(command_line), profile, std::move(about), start}) {
  impl_->timeline.sample(0, 0.0, impl_->values(Figures{}));
}

ObserveRecord::~ObserveRecord() = default;

// Ticks are counted from start, so a late turn does not shift the schedule: with next_tick 3 the
// sample is due at start + 1500 ms.
ObserveRecord::Clock::time_point ObserveRecord::next_due() const {
  return impl_->start + impl_->next_tick * kTick;
}

// Does nothing before the due time. Otherwise the tick is the whole number of kTick periods
// elapsed. At start + 2300 ms, 2300 / 500 gives tick 4; the row is stamped 2.3 s, and next_tick
// becomes 5, due at 2500 ms. The interval percentiles then span everything since the last row
// taken.
void ObserveRecord::sample(const Figures& figures, Clock::time_point now) {
  if (now < next_due()) return;
  const auto tick = static_cast<std::uint64_t>((now - impl_->start) / kTick);
  impl_->timeline.sample(tick, std::chrono::duration<double>(now - impl_->start).count(), impl_->values(figures));
  impl_->next_tick = tick + 1;
}

// The closing row is taken at the exact end time, not on a tick. The page is then built from the
// same figures and rendered. A failed commit becomes a write report error that carries the
// commit's message.
std::expected<void, Error> ObserveRecord::finish(const Figures& figures, Clock::time_point now, const Error* error) {
  const double seconds = std::chrono::duration<double>(now - impl_->start).count();
  impl_->timeline.close(seconds, impl_->values(figures));
  auto written = impl_->file.commit(run_report::render_html(impl_->document(figures, seconds, error)));
  if (!written) return std::unexpected(Error("write report error", Error(written.error())));
  return {};
}

}  // namespace radaz_ivozo::redodod
