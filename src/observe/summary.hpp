#pragma once

// The observer's figures written down: the line every stats interval, the summary at exit
// with its table of rule results, and one JSON document carrying every figure of the
// summary. Pure: the caller takes the samples.

#include <chrono>
#include <string>
#include <string_view>

#include "observe/observer.hpp"

namespace radaz_ivozo::observe {

// "observe 00:00:05 | 5,000 msg | 1,000 msg/s, 10,000 metrics/s, 120 kB/s | online 10 nodes, 100 devices
// | latency p50 1.20 ms, p99 3.10 ms | violations 0": rates between `before` and `now`.
std::string interval_line(const Figures& now, const Figures& before, double seconds, std::chrono::seconds elapsed);

// Several lines, each ending in a newline: totals and averages, by message type, nodes,
// latency, loss, rebirth causes, tracking, then each rule (MUST or SHOULD, passed, failed
// with its count, or not seen) and the first findings of every failed rule.
std::string summary(const Figures& figures, Profile profile, double seconds);

// The same figures as one JSON object.
std::string json(const Figures& figures, Profile profile, double seconds);

// "passed", "failed" or "not seen".
std::string_view result_of(const RuleFigures& rule);
// "NBIRTH", ... by index of Figures::by_type; "invalid topic" for kInvalidTopic.
std::string_view type_name(std::size_t index);

// "p50 1.20 ms": a latency quantile over both histograms, negative ones included.
double latency_ms(const Figures& figures, double quantile);
// The same over a pair of histograms (of an interval, say): latencies and negative ones.
double latency_ms(const Histogram& latency, const Histogram& negative, double quantile);

}  // namespace radaz_ivozo::observe
