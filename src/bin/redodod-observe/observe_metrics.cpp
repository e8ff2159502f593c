/*
 * Serves the observer's figures to Prometheus scrapes. The observer's thread stores copies in a
 * FiguresSnapshot under its mutex. On each scrape the Collector takes one copy with get() and
 * builds every metric family from it, so all values of one scrape come from the same moment.
 * observe_collector hands the Collector, which shares ownership of the snapshot, to the endpoint.
 * The profile given at construction decides which rules get series.
 */
#include "observe_metrics.hpp"

#include <string>
#include <utility>
#include <vector>

#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>

#include "fake_spb/message_type.hpp"
#include "observe/summary.hpp"

namespace radaz_ivozo::redodod {

namespace {

class Collector : public prometheus::Collectable {
 public:
  Collector(std::shared_ptr<const FiguresSnapshot> snapshot, observe::Profile profile)
      : snapshot_(std::move(snapshot)), profile_(profile) {}

  // Builds the families anew on each call and keeps nothing between scrapes. Each helper below
  // appends a new family and fills it, so each family name appears once per scrape.
  std::vector<prometheus::MetricFamily> Collect() const override {
    // One locked copy: the lock is held only while copying, not while the families are built from
    // it.
    const observe::Figures f = snapshot_->get();
    std::vector<prometheus::MetricFamily> families;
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
    // field is a pointer to member, so one loop serves messages, metrics and bytes:
    // &TypeFigures::bytes reads f.by_type[i].bytes. There is one series per index of by_type, told
    // apart by its type label.
    auto by_type = [&](const char* name, const char* help, std::uint64_t observe::TypeFigures::*field) {
      auto& out = family(name, help, prometheus::MetricType::Counter);
      for (std::size_t i = 0; i < f.by_type.size(); ++i) {
        auto& metric = out.metric.emplace_back();
        // Index kInvalidTopic is labelled invalid; every other index is cast to a message type and
        // labelled with that type's name.
        const std::string type = i == observe::kInvalidTopic
                                     ? "invalid"
                                     : std::string(fake_spb::message_type::to_string(
                                           static_cast<fake_spb::message_type::MessageType>(i)));
        metric.label.push_back({"type", type});
        metric.counter.value = double(f.by_type[i].*field);
      }
    };
    by_type("redodod_observe_messages_total", "Messages received, by Sparkplug message type", &observe::TypeFigures::messages);
    by_type("redodod_observe_metrics_total", "Metrics in the messages received, by message type", &observe::TypeFigures::metrics);
    by_type("redodod_observe_bytes_total", "Payload bytes received, by message type", &observe::TypeFigures::bytes);
    counter("redodod_observe_retained_total", "Retained copies received at subscription, not tracked", f.retained);
    gauge("redodod_observe_nodes_online", "Edge nodes born and not dead", f.nodes_online);
    gauge("redodod_observe_devices_online", "Devices born and not dead", f.devices_online);
    counter("redodod_observe_births_total", "NBIRTH and DBIRTH messages", f.births);
    counter("redodod_observe_deaths_total", "NDEATH and DDEATH messages", f.deaths);
    counter("redodod_observe_rebirths_total", "NBIRTH of a node already online", f.rebirths);

    // Arrival minus payload timestamp over the whole run, negative ones included.
    auto& latency = family("redodod_observe_latency_seconds", "Arrival time minus payload timestamp",
                           prometheus::MetricType::Summary);
    // A single series without labels carries the whole run.
    auto& summary = latency.metric.emplace_back().summary;
    // Both histograms count, so a message whose payload timestamp was ahead of its arrival is
    // still a sample.
    summary.sample_count = f.latency.count() + f.negative_latency.count();
    // The negative histogram's sum is subtracted, so those samples lower the total. Dividing by
    // 1e6 puts the sum in the same seconds as the quantiles below.
    summary.sample_sum =
        (static_cast<double>(f.latency.sum()) - static_cast<double>(f.negative_latency.sum())) / 1e6;
    // latency_ms answers in milliseconds, hence the division by 1000. With no samples, each
    // quantile is written as 0 and latency_ms is not consulted.
    for (double q : {0.5, 0.9, 0.99, 0.999}) {
      summary.quantile.push_back({q, summary.sample_count ? observe::latency_ms(f, q) / 1000 : 0.0});
    }
    counter("redodod_observe_negative_latency_total", "Payload timestamps ahead of the arrival (clocks apart)",
            f.negative_latency.count());
    counter("redodod_observe_not_a_clock_total", "Payload timestamps that are plainly not a clock", f.not_a_clock);

    counter("redodod_observe_seq_gaps_total", "Sequence numbers ahead of the next expected one", f.seq_gaps);
    counter("redodod_observe_seq_missing_total", "Messages the sequence gaps leave out", f.seq_missing);
    counter("redodod_observe_seq_repeats_total", "Sequence numbers received twice in a row", f.seq_repeats);
    counter("redodod_observe_seq_out_of_order_total", "Messages that came after a later one", f.seq_out_of_order);
    counter("redodod_observe_deaths_unmatched_total", "NDEATH whose bdSeq no birth had", f.deaths_unmatched);

    auto& causes = family("redodod_observe_rebirth_causes_total",
                          "Messages a host application would request a rebirth for, by cause",
                          prometheus::MetricType::Counter);
    // Four series in one family, told apart by the cause label, each carrying a copy of its count.
    for (auto [cause, value] : {std::pair{"seq", f.rebirth_for_seq}, {"unknown_metric", f.rebirth_for_unknown_metric},
                                {"data_before_birth", f.rebirth_for_data_before_birth},
                                {"offline", f.rebirth_for_offline}}) {
      auto& metric = causes.metric.emplace_back();
      metric.label.push_back({"cause", cause});
      metric.counter.value = double(value);
    }

    gauge("redodod_observe_nodes_tracked", "Edge nodes tracked (capped)", f.nodes_tracked);
    counter("redodod_observe_untracked_messages_total", "Messages of nodes and devices beyond the caps",
            f.untracked_messages);

    auto& checks = family("redodod_observe_rule_checks_total", "Messages a rule was checked on",
                          prometheus::MetricType::Counter);
    auto& failures = family("redodod_observe_rule_failures_total", "Messages that broke a rule",
                            prometheus::MetricType::Counter);
    // Rules that do not apply to the profile get no series at all rather than zero counts, so the
    // set of series depends on the profile and not on the traffic.
    for (std::size_t i = 0; i < observe::kRuleCount; ++i) {
      const auto rule = static_cast<observe::Rule>(i);
      if (!observe::applies(rule, profile_)) continue;
      const observe::RuleInfo& about = observe::info(rule);
      // Each rule adds one series to checks and one to failures with the same two labels.
      // Comparing the pointer with &checks picks the checked or the failed count.
      for (auto* out : {&checks, &failures}) {
        auto& metric = out->metric.emplace_back();
        metric.label.push_back({"rule", std::string(about.id)});
        metric.label.push_back({"level", about.must ? "MUST" : "SHOULD"});
        metric.counter.value = double(out == &checks ? f.rules[i].checked : f.rules[i].failed);
      }
    }
    return families;
  }

 private:
  std::shared_ptr<const FiguresSnapshot> snapshot_;
  observe::Profile profile_;
};

}  // namespace

// Replaces the whole copy under the lock. Because get also returns a copy taken under the lock, a
// reader never sees a half-written Figures.
void FiguresSnapshot::set(const observe::Figures& figures) {
  std::lock_guard lock(mutex_);
  figures_ = figures;
}

observe::Figures FiguresSnapshot::get() const {
  std::lock_guard lock(mutex_);
  return figures_;
}

// The collector shares ownership of the snapshot, so the snapshot lives as long as the endpoint
// keeps the collector.
std::shared_ptr<prometheus::Collectable> observe_collector(std::shared_ptr<const FiguresSnapshot> snapshot,
                                                           observe::Profile profile) {
  return std::make_shared<Collector>(std::move(snapshot), profile);
}

}  // namespace radaz_ivozo::redodod
