/*
 * Keeps the figures of a run over its whole time and writes them as one HTML page when it ends.
 * `RunRecord::start` turns on counting, then builds an `Impl` that takes a first sample at time
 * zero and starts a sampler thread, which appends one sample to the timeline every `kTick`.
 * `schema` and `mark` may come from other threads; they fill the schema table and the marker list
 * under the same mutex as the timeline. `finish` stops and joins the sampler, closes the timeline
 * with a last sample, builds the `Document` and commits its rendered HTML to the pending file.
 * `Column` fixes where each sampled value sits, and so which timeline column each chart series,
 * figure and table row reads.
 */
#include "run_record.hpp"

#include <time.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "run_figures.hpp"
#include "run_report/document.hpp"
#include "run_report/timeline.hpp"
#include "stats/counters.hpp"
#include "stats/figures.hpp"

namespace radaz_ivozo::redodod {

namespace {

using Clock = std::chrono::steady_clock;
using stats::grouped;

// Twice a second: a short run still draws a curve, and the timeline thins itself out as a
// long one goes on.
constexpr auto kTick = std::chrono::milliseconds(500);
// Markers beyond this many are counted, not kept: a scenario that injects without pause
// must not grow the page without bound.
constexpr std::size_t kMaxMarkers = 2000;

// Column positions in every sample. With the four message types that `kTypes` names, `kMessages`
// covers 0 to 3, `kMetrics` 4 to 7, `kBytes` is 8, `kNodes` 9 and so on up to `kResident` at 15,
// which makes `kColumns` 16.
enum Column : std::size_t {
  kMessages = 0,                                 // one per message type
  kMetrics = kMessages + stats::kMessageTypes,   // one per message type
  kBytes = kMetrics + stats::kMessageTypes,
  kNodes,
  kConnected,
  kRebirths,
  kReconnects,
  kQueueFull,
  kSendErrors,
  kResident,
  kColumns
};

// Must follow the order of the message-type indices in `stats`: the charts and figures below take
// `kMessages + 0` and `kMessages + 1` as the NBIRTH and DBIRTH counts.
constexpr std::array<const char*, stats::kMessageTypes> kTypes{"NBIRTH", "DBIRTH", "NDATA", "DDATA"};

// Reads one `stats::totals()` snapshot plus the current resident memory. The values are totals
// since the start, not rates; the per-second charts are derived from them when the page is drawn.
std::array<double, kColumns> sample_now() {
  const stats::Totals t = stats::totals();
  std::array<double, kColumns> v{};
  for (std::size_t i = 0; i < stats::kMessageTypes; ++i) {
    v[kMessages + i] = double(t.messages[i]);
    v[kMetrics + i] = double(t.metrics_by_type[i]);
  }
  v[kBytes] = double(t.bytes);
  v[kNodes] = double(t.nodes);
  v[kConnected] = double(t.nodes_connected());
  v[kRebirths] = double(t.rebirths);
  v[kReconnects] = double(t.reconnects());
  v[kQueueFull] = double(t.queue_full);
  v[kSendErrors] = double(t.send_errors);
  v[kResident] = double(resident_bytes());
  return v;
}

// The wall-clock start time for the page header. `gmtime_r` fills a local `tm`, and the formatted
// text is 23 characters, well within the buffer.
std::string utc_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

// `Duration::max()` stands for no periodic report at all. Otherwise the two parts are joined into
// seconds: 1 s and 500,000,000 ns give 1.5, written through `stats::rate` with " s" appended.
std::string interval_text(Duration d) {
  if (d == Duration::max()) return "never";
  return stats::rate(double(d.seconds) + double(d.nanoseconds) / 1e9) + " s";
}

}  // namespace

class RunRecord::Impl {
 public:
  // The first sample is taken at tick 0 and time 0.0 before the thread exists, so the timeline is
  // never empty. The thread starts last, once every member it reads has been constructed.
  Impl(run_report::PendingFile file, std::vector<std::string> command_line)
      : file_(std::move(file)), command_line_(std::move(command_line)), started_(Clock::now()), started_utc_(utc_now()) {
    const auto first = sample_now();
    timeline_.sample(0, 0.0, first);
    sampler_ = std::thread([this] { run(); });
  }
  // Joins the sampler before any member it uses is destroyed. After `finish`, `stop` runs again
  // harmlessly, because a joined thread is no longer joinable.
  ~Impl() { stop(); }

  // `stopping_` is set under the mutex, so the sampler's wait predicate cannot miss it between
  // checking and sleeping. The notify wakes the sampler from its timed wait at once instead of at
  // its next tick.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (sampler_.joinable()) sampler_.join();
  }

  // Device entries add to the device and device-metric totals. Node entries are keyed by node
  // name, so a node listed twice counts its metrics once. The table is built without the lock;
  // only storing it takes the mutex.
  void schema(const fake_spb::Schema& schema, const Args& args) {
    std::unordered_map<std::string, std::size_t> node_metrics;
    std::uint64_t devices = 0, device_metrics = 0;
    for (const auto& entry : schema.node_devices) {
      const std::size_t metrics = entry.metrics ? entry.metrics->size() : 0;
      if (entry.device) {
        ++devices;
        device_metrics += metrics;
      } else {
        node_metrics[entry.node] = metrics;  // the last node entry is the one used
      }
    }
    std::unordered_set<std::string> nodes;
    // Distinct node names across all entries, device entries included, so a node that appears only
    // with devices still counts as an edge node.
    for (const auto& entry : schema.node_devices) nodes.insert(entry.node);
    std::uint64_t of_nodes = 0;
    for (const auto& [node, metrics] : node_metrics) of_nodes += metrics;

    run_report::Table table{.title = "Schema", .header = {}, .rows = {}};
    table.rows.push_back({"schema file", args.schema.string()});
    table.rows.push_back({"group", schema.group_id});
    if (args.shard) table.rows.push_back({"shard", std::to_string(args.shard->index) + "/" + std::to_string(args.shard->count)});
    table.rows.push_back({"edge nodes", grouped(nodes.size())});
    table.rows.push_back({"devices", grouped(devices)});
    table.rows.push_back({"metrics of nodes", grouped(of_nodes)});
    table.rows.push_back({"metrics of devices", grouped(device_metrics)});
    table.rows.push_back({"report interval", interval_text(args.report_interval)});
    table.rows.push_back({"mode", args.sparkplug3 ? "Sparkplug 3.0 lifecycle" : "default lifecycle"});
    table.rows.push_back({"broker", args.broker_host + ":" + std::to_string(args.broker_port) + (args.tls ? " (TLS)" : "")});
    std::lock_guard lock(mutex_);
    schema_ = std::move(table);
  }

  // The time is read before taking the lock, so waiting on the sampler does not shift the marker.
  // Once `kMaxMarkers` are kept, later labels are only counted, and the page reports that count.
  void mark(std::string label) {
    const double at = seconds_since_start();
    std::lock_guard lock(mutex_);
    if (markers_.size() < kMaxMarkers) {
      markers_.push_back({at, std::move(label)});
    } else {
      ++markers_dropped_;
    }
  }

  // Stopping first means the sampler cannot append a sample after the closing one. The closing
  // sample is read before the lock, as in `run`. A failed commit is returned wrapped as a report
  // write error.
  std::expected<void, Error> finish(const Error* error) {
    stop();
    const double seconds = seconds_since_start();
    const auto last = sample_now();
    std::lock_guard lock(mutex_);
    timeline_.close(seconds, last);
    run_report::Document page = document(seconds, error);
    auto written = file_.commit(run_report::render_html(page));
    if (!written) return std::unexpected(Error("write report error", Error(written.error())));
    return {};
  }

 private:
  double seconds_since_start() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }

  // Deadlines are `started_ + tick * kTick`, measured from the start rather than from the previous
  // wake-up, so a slow sample does not delay later ticks. For example, tick 3 is due at 1.5 s. If
  // a deadline has already passed, `wait_until` returns at once and the missed tick is sampled
  // next. The lock is released while sampling so that `mark` and `schema` are not held up by the
  // stats read.
  void run() {
    std::unique_lock lock(mutex_);
    for (std::uint64_t tick = 1;; ++tick) {
      if (wake_.wait_until(lock, started_ + tick * kTick, [this] { return stopping_; })) return;
      lock.unlock();
      const double at = seconds_since_start();
      const auto values = sample_now();
      lock.lock();
      timeline_.sample(tick, at, values);
    }
  }

  // Called with the mutex held, from `finish`. The page points at `timeline_` rather than copying
  // it, so it must be rendered while this `Impl` lives, as `finish` does. The markers are copied.
  run_report::Document document(double seconds, const Error* error) const {
    using run_report::Plot;
    run_report::Document d = run_report::Document::of_run("redodod run report", command_line_, started_utc_, seconds, error);
    d.columns.resize(kColumns);
    for (std::size_t i = 0; i < stats::kMessageTypes; ++i) {
      d.columns[kMessages + i] = std::string("messages ") + kTypes[i];
      d.columns[kMetrics + i] = std::string("metrics ") + kTypes[i];
    }
    d.columns[kBytes] = "bytes";
    d.columns[kNodes] = "nodes";
    d.columns[kConnected] = "nodes connected";
    d.columns[kRebirths] = "rebirths";
    d.columns[kReconnects] = "reconnects";
    d.columns[kQueueFull] = "queue full";
    d.columns[kSendErrors] = "send errors";
    d.columns[kResident] = "resident bytes";
    d.timeline = &timeline_;

    // One series per message type, reading the columns `first` to `first + kMessageTypes - 1`.
    auto by_type = [&](std::size_t first) {
      std::vector<run_report::Series> series;
      for (std::size_t i = 0; i < stats::kMessageTypes; ++i) series.push_back({kTypes[i], first + i});
      return series;
    };
    d.charts.push_back({"Messages per second by type", "msg/s", Plot::PerSecond, by_type(kMessages)});
    d.charts.push_back({"Metrics per second by type", "metrics/s", Plot::PerSecond, by_type(kMetrics)});
    d.charts.push_back({"Payload bytes per second", "B/s", Plot::PerSecond, {{"bytes", kBytes}}});
    d.charts.push_back({"Edge nodes connected", "nodes", Plot::Value, {{"connected", kConnected}, {"run by this process", kNodes}}});
    d.charts.push_back({"Births and rebirth commands since the start", "count", Plot::Value,
                        {{"NBIRTH", kMessages + 0}, {"DBIRTH", kMessages + 1}, {"rebirth commands", kRebirths}}});
    d.charts.push_back({"Reconnects since the start", "count", Plot::Value, {{"reconnects", kReconnects}}});
    d.charts.push_back({"Full queues and refused sends since the start", "count", Plot::Value,
                        {{"queue full", kQueueFull}, {"send errors", kSendErrors}}});
    d.charts.push_back({"Resident memory", "bytes", Plot::Value, {{"resident", kResident}}});
    d.markers_title = "Injected faults";
    d.markers = markers_;
    d.markers_dropped = markers_dropped_;

    if (schema_) d.tables.push_back(*schema_);
    // `final_value` reads every figure from the row at the timeline's last index.
    const std::size_t last = timeline_.size() - 1;
    auto final_value = [&](std::size_t column) { return timeline_.value(last, column); };
    double messages = 0, metrics = 0;
    for (std::size_t i = 0; i < stats::kMessageTypes; ++i) {
      messages += final_value(kMessages + i);
      metrics += final_value(kMetrics + i);
    }
    const double peak = double(peak_resident_bytes());
    // Returns 0 for a run of zero seconds instead of dividing by zero.
    auto per_second = [&](double n) { return seconds > 0 ? n / seconds : 0.0; };
    // Machine-readable figures with underscored names. `births` adds NBIRTH and DBIRTH, the first
    // two message types.
    d.figures = {{"seconds", seconds},
                 {"nodes", final_value(kNodes)},
                 {"nodes_connected", final_value(kConnected)},
                 {"messages", messages}};
    for (std::size_t i = 0; i < stats::kMessageTypes; ++i) d.figures.push_back({std::string("messages_") + kTypes[i], final_value(kMessages + i)});
    d.figures.push_back({"metrics", metrics});
    for (std::size_t i = 0; i < stats::kMessageTypes; ++i) d.figures.push_back({std::string("metrics_") + kTypes[i], final_value(kMetrics + i)});
    d.figures.insert(d.figures.end(), {{"bytes", final_value(kBytes)},
                                       {"births", final_value(kMessages + 0) + final_value(kMessages + 1)},
                                       {"rebirths", final_value(kRebirths)},
                                       {"reconnects", final_value(kReconnects)},
                                       {"queue_full", final_value(kQueueFull)},
                                       {"send_errors", final_value(kSendErrors)},
                                       {"peak_resident_bytes", peak}});

    // The same final values for people: doubles are cast back to whole counts for digit grouping,
    // bytes are shown as a byte size and peak memory in mebibytes.
    run_report::Table totals{.title = "Final figures", .header = {"figure", "value"}, .rows = {}};
    auto row = [&](std::string name, std::string value) { totals.rows.push_back({std::move(name), std::move(value)}); };
    row("edge nodes", grouped(std::uint64_t(final_value(kNodes))));
    row("connected at the end", grouped(std::uint64_t(final_value(kConnected))));
    row("messages", grouped(std::uint64_t(messages)));
    for (std::size_t i = 0; i < stats::kMessageTypes; ++i) row(std::string("messages ") + kTypes[i], grouped(std::uint64_t(final_value(kMessages + i))));
    row("metrics", grouped(std::uint64_t(metrics)));
    row("payload bytes", stats::byte_size(final_value(kBytes)));
    row("average messages per second", stats::rate(per_second(messages)));
    row("average metrics per second", stats::rate(per_second(metrics)));
    row("births", grouped(std::uint64_t(final_value(kMessages + 0) + final_value(kMessages + 1))));
    row("rebirth commands", grouped(std::uint64_t(final_value(kRebirths))));
    row("reconnects", grouped(std::uint64_t(final_value(kReconnects))));
    row("queue full", grouped(std::uint64_t(final_value(kQueueFull))));
    row("send errors", grouped(std::uint64_t(final_value(kSendErrors))));
    row("peak resident memory", stats::mebibytes(std::uint64_t(peak)));
    d.tables.push_back(std::move(totals));
    return d;
  }

  run_report::PendingFile file_;
  const std::vector<std::string> command_line_;
  const Clock::time_point started_;
  const std::string started_utc_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  run_report::Timeline timeline_{kColumns};
  std::optional<run_report::Table> schema_;
  std::vector<run_report::Marker> markers_;
  std::size_t markers_dropped_ = 0;
  std::thread sampler_;
};

RunRecord::RunRecord(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RunRecord::~RunRecord() = default;

// Counting is enabled before `Impl` takes its first sample, so that sample and all later ones see
// live counters.
std::unique_ptr<RunRecord> RunRecord::start(run_report::PendingFile file, std::vector<std::string> command_line) {
  stats::enable();
  return std::unique_ptr<RunRecord>(new RunRecord(std::make_unique<Impl>(std::move(file), std::move(command_line))));
}

void RunRecord::schema(const fake_spb::Schema& schema, const Args& args) { impl_->schema(schema, args); }
void RunRecord::mark(std::string label) { impl_->mark(std::move(label)); }
std::expected<void, Error> RunRecord::finish(const Error* error) { return impl_->finish(error); }

}  // namespace radaz_ivozo::redodod
