/*
 * Collects a run's figures from the stats counters and puts them out in up to three ways. An
 * optional Prometheus endpoint reads the counters at every scrape, with fault series only when a
 * scenario is set. An optional printer thread writes one line per interval to stderr. finish()
 * prints a closing summary. start() enables the counters only when one of stats interval, metrics
 * listen or scenario is set. finish() stops the printer before it prints the summary line, or
 * prints just a fault total when only a scenario asked for figures.
 */
#include "run_figures.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "stats/counters.hpp"
#include "stats/figures.hpp"
#include "stats/metrics_endpoint.hpp"
#include "scenario.hpp"

namespace radaz_ivozo::redodod {

namespace {

using Clock = std::chrono::steady_clock;

void write_stderr(const std::string& line) {
  // The whole line is built first so it goes out in one fwrite, and the flush makes it appear at
  // once.
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// "3 (seq_gap 2, flap 1)": the faults injected so far, by kind in the kinds' order.
std::string faults_by_kind(const stats::Totals& t) {
  // For example, seq_gap 2 and flap 1 give "3 (seq_gap 2, flap 1)", and no faults give just the
  // grouped total.
  std::string by_kind;
  for (std::size_t i = 0; i < kFaultKinds; ++i) {
    if (t.faults[i] == 0) continue;
    by_kind += (by_kind.empty() ? "" : ", ") + std::string(kFaultKindNames[i]) + " " + stats::grouped(t.faults[i]);
  }
  return stats::grouped(t.all_faults()) + (by_kind.empty() ? "" : " (" + by_kind + ")");
}

// The figures as Prometheus metrics, read from the counters at every scrape. Labels are
// process-wide only: one series per message type, none per node.
class Collector : public prometheus::Collectable {
 public:
  explicit Collector(bool faults) : faults_(faults) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    // One snapshot per scrape, so every series in a response comes from the same moment.
    const stats::Totals t = stats::totals();
    std::vector<prometheus::MetricFamily> families;
    // Each helper pushes a new family, which can move the earlier ones, so a family held by
    // reference must be filled before the next one is added.
    auto family = [&](const char* name, const char* help, prometheus::MetricType type) -> prometheus::MetricFamily& {
      families.push_back({name, help, type, {}});
      return families.back();
    };
    auto counter = [&](const char* name, const char* help, std::uint64_t value) {
      family(name, help, prometheus::MetricType::Counter).metric.emplace_back().counter.value = double(value);
    };
    auto gauge = [&](const char* name, const char* help, std::uint64_t value) {
      family(name, help, prometheus::MetricType::Gauge).metric.emplace_back().gauge.value = double(value);
    };
    auto& messages =
        family("redodod_messages_published_total", "Sparkplug B messages queued for the broker, by type",
               prometheus::MetricType::Counter);
    const char* types[] = {"NBIRTH", "DBIRTH", "NDATA", "DDATA"};
    for (std::size_t i = 0; i < stats::kMessageTypes; ++i) {
      auto& metric = messages.metric.emplace_back();
      metric.label.push_back({"type", types[i]});
      // Label i names the count in t.messages[i].
      metric.counter.value = double(t.messages[i]);
    }
    counter("redodod_metrics_published_total", "Metrics in the published messages", t.metrics);
    counter("redodod_bytes_published_total", "Payload bytes of the published messages", t.bytes);
    gauge("redodod_nodes_connected", "Edge nodes with an accepted connection", t.nodes_connected());
    gauge("redodod_nodes", "Edge nodes this process runs", t.nodes);
    counter("redodod_reconnects_total", "Accepted connections after a node's first", t.reconnects());
    counter("redodod_rebirths_total", "Rebirth commands received", t.rebirths);
    counter("redodod_queue_full_total", "Publishes that found their node's request queue full", t.queue_full);
    counter("redodod_send_errors_total", "Publishes the client refused", t.send_errors);
    counter("redodod_messages_skipped_total", "Incoming messages over 1 MiB, read and dropped", t.skipped);
    // Series for every kind are exported, including zero counts, so a kind's series exists before
    // its first injection.
    if (faults_) {
      auto& faults = family("redodod_faults_injected_total", "Faults injected by the scenario, by kind",
                            prometheus::MetricType::Counter);
      for (std::size_t i = 0; i < kFaultKinds; ++i) {
        auto& metric = faults.metric.emplace_back();
        metric.label.push_back({"kind", std::string(kFaultKindNames[i])});
        metric.counter.value = double(t.faults[i]);
      }
    }
    return families;
  }

 private:
  // Only a run with a scenario has the series: a plain run's endpoint reads as it always did.
  bool faults_;
};

}  // namespace

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  // The second field of statm is the resident size in pages; if the file cannot be read, both
  // values stay 0.
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::uint64_t peak_resident_bytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // On Linux, ru_maxrss is in kilobytes.
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

// One line per interval from a thread of its own: the nodes' threads never wait for it.
class RunFigures::Printer {
 public:
  Printer(Duration interval, bool faults)
      : interval_(interval.to_chrono()), started_(Clock::now()), faults_(faults) {
    // The thread starts only after every field it reads is initialized.
    thread_ = std::thread([this] { run(); });
  }
  ~Printer() { stop(); }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      // The flag is set under the mutex so the waiting thread cannot miss it. The joinable check
      // makes a second stop, from the destructor after finish(), do nothing.
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void print_summary() {
    // The seconds are counted from the Printer's construction.
    const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    const stats::Totals t = stats::totals();
    write_stderr(stats::summary_line(t, seconds, peak_resident_bytes()) + (faults_ ? " | faults " + faults_by_kind(t) : ""));
  }

 private:
  void run() {
    stats::Totals before = stats::totals();
    Clock::time_point last = started_;
    // Deadlines from the start, so that lines keep their pace however long one takes.
    Clock::time_point next = started_;
    std::unique_lock lock(mutex_);
    while (true) {
      // The deadline steps from the previous one and saturates at max instead of overflowing.
      next = next + interval_ < next ? Clock::time_point::max() : next + interval_;
      // The wait returns true only once stopping_ is set, which ends the thread.
      if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
      const Clock::time_point now = Clock::now();
      const stats::Totals totals = stats::totals();
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - started_);
      // The rates use the deltas since the previous line over the seconds actually elapsed, not
      // the nominal interval.
      write_stderr(stats::interval_line(totals, before, std::chrono::duration<double>(now - last).count(), elapsed,
                                        resident_bytes()) +
                   (faults_ ? " | faults " + faults_by_kind(totals) : ""));
      before = totals;
      last = now;
    }
  }

  const std::chrono::nanoseconds interval_;
  const Clock::time_point started_;
  const bool faults_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

std::expected<std::unique_ptr<RunFigures>, Error> RunFigures::start(const Args& args) {
  std::unique_ptr<RunFigures> figures(new RunFigures());
  const bool faults = args.scenario.has_value();
  figures->faults_ = faults;
  // A scenario's summary of faults is printed at exit with or without --stats.
  if (!args.stats_interval && !args.metrics_listen && !faults) return figures;
  stats::enable();
  if (args.metrics_listen) {
    auto endpoint = stats::MetricsEndpoint::start(args.metrics_listen->address, args.metrics_listen->port,
                                                  std::make_shared<Collector>(faults));
    if (!endpoint) return std::unexpected(Error("metrics endpoint error", std::move(endpoint).error()));
    figures->endpoint_ = std::move(*endpoint);
  }
  if (args.stats_interval) figures->printer_ = std::make_unique<Printer>(*args.stats_interval, faults);
  return figures;
}

void RunFigures::finish() {
  if (printer_) {
    // Joining the thread first ensures no interval line is printed after the summary.
    printer_->stop();
    printer_->print_summary();
    printer_.reset();
  } else if (faults_) {
    // Without --stats, a scenario still gets its fault total at exit.
    write_stderr("faults total " + faults_by_kind(stats::totals()));
  }
}

RunFigures::~RunFigures() = default;

}  // namespace radaz_ivozo::redodod
