/*
 * Turns the observer's Figures into three outputs: a one-line interval report, a multi-line text
 * summary with a rule table and findings, and one JSON object holding the same figures. Every
 * function only reads its arguments and builds a string, and the caller supplies the samples and
 * the elapsed seconds. Latency quantiles come from one rank walk over two histograms, with the
 * negative latencies ranked below the positive ones. The text and JSON outputs both use that walk,
 * and they share the type names, the quantile names and the rule result wording.
 */
#include "observe/summary.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "lib/utf8.hpp"
#include "stats/figures.hpp"

namespace radaz_ivozo::observe {

namespace {

using stats::grouped;

// Quantile levels and their printed names are parallel arrays: entry i of one belongs with entry i
// of the other, so both must change together.
constexpr std::array<double, 4> kQuantiles = {0.5, 0.9, 0.99, 0.999};
constexpr std::array<std::string_view, 4> kQuantileNames = {"p50", "p90", "p99", "p99.9"};
// Indexed like Figures::by_type; the last name labels messages counted under kInvalidTopic.
constexpr std::array<std::string_view, kInvalidTopic + 1> kTypeNames = {
    "NBIRTH", "NDEATH", "DBIRTH", "DDEATH", "NDATA", "DDATA", "NCMD", "DCMD", "STATE", "invalid topic"};

// A zero or negative span gives a rate of 0 instead of dividing by zero.
std::string per_second(double count, double seconds) { return stats::rate(seconds > 0 ? count / seconds : 0); }

// Fixed two decimals: 1.2 becomes "1.20" and 0.0004 becomes "0.00".
std::string ms(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// Counts every latency sample, the negative ones included, which is the set the quantile ranks run
// over.
std::uint64_t latency_samples(const Figures& f) { return f.latency.count() + f.negative_latency.count(); }

// Positive samples win: when any exist, the largest one is the maximum, read straight from the
// histogram and divided by 1000 for milliseconds.
std::string latency_max(const Figures& f) {
  if (f.latency.count() > 0) return ms(static_cast<double>(f.latency.max()) / 1000);
  // Every sample negative: the largest is the one nearest to zero.
  return latency_samples(f) > 0 ? ms(latency_ms(f, 1.0)) : ms(0);
}


std::string json_string(std::string_view text) {
  // Topics come from anyone: text that is not UTF-8 is kept byte for byte as code points.
  const bool utf8 = is_valid_utf8(text);
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || (!utf8 && byte >= 0x80)) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A JSON member "name":value; the value is a plain unsigned decimal with no grouping, unlike the
// text lines.
std::string field(std::string_view name, std::uint64_t value) {
  return json_string(name) + ":" + std::to_string(value);
}

// Control bytes become '?' so a topic or value from the wire cannot split a finding line; bytes
// from 0x80 up pass unchanged.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
  return out;
}

}  // namespace

// A single failure decides the result even when many checks passed; "not seen" means the rule was
// never checked.
std::string_view result_of(const RuleFigures& r) {
  if (r.failed > 0) return "failed";
  return r.checked > 0 ? "passed" : "not seen";
}

std::string_view type_name(std::size_t index) { return kTypeNames[index]; }

double latency_ms(const Figures& f, double quantile) { return latency_ms(f.latency, f.negative_latency, quantile); }

// Ranks are 0-based over the negatives first, then the positives. With 2 negative and 8 positive
// samples and quantile 0.5, wanted is ceil(0.5*10)=5 and rank is 4. That is past the 2 negatives,
// so the result is latency.at_rank(2) divided by 1000. Quantile 0 gives rank 0, the most negative
// sample, and quantile 1 gives rank total-1.
double latency_ms(const Histogram& latency, const Histogram& negative, double quantile) {
  const std::uint64_t negatives = negative.count();
  const std::uint64_t total = negatives + latency.count();
  if (total == 0) return 0;
  const double wanted = std::ceil(std::clamp(quantile, 0.0, 1.0) * static_cast<double>(total));
  // The min keeps the rank inside the samples even if rounding pushes wanted past total.
  const std::uint64_t rank = std::min<std::uint64_t>(wanted < 1 ? 0 : static_cast<std::uint64_t>(wanted) - 1, total - 1);
  // Ranks run from the most negative sample up.
  if (rank < negatives) return -static_cast<double>(negative.at_rank(negatives - 1 - rank)) / 1000;
  return static_cast<double>(latency.at_rank(rank - negatives)) / 1000;
}

// Message, metric and byte rates are differences between two running totals, divided by `seconds`.
// The message total, online counts, latency quantiles, missing count and violations are read from
// `now` alone.
std::string interval_line(const Figures& now, const Figures& before, double seconds, std::chrono::seconds elapsed) {
  std::string line = "observe " + stats::clock(elapsed) + " | " + grouped(now.messages) + " msg | " +
                     per_second(static_cast<double>(now.messages - before.messages), seconds) + " msg/s, " +
                     per_second(static_cast<double>(now.metrics - before.metrics), seconds) + " metrics/s, " +
                     stats::byte_size(seconds > 0 ? static_cast<double>(now.bytes - before.bytes) / seconds : 0) +
                     "/s | online " + grouped(now.nodes_online) + " nodes, " + grouped(now.devices_online) +
                     " devices | latency ";
  // With no samples every quantile would read 0, so "none" is printed instead.
  if (latency_samples(now) == 0) {
    line += "none";
  } else {
    line += "p50 " + ms(latency_ms(now, 0.5)) + " ms, p99 " + ms(latency_ms(now, 0.99)) + " ms";
  }
  return line + " | missing " + grouped(now.seq_missing) + " | violations " + grouped(now.violations(false));
}

// The elapsed time is shown in whole seconds, truncated, while the averages use the exact
// `seconds`.
std::string summary(const Figures& f, Profile profile, double seconds) {
  std::string s = "observe total " + stats::clock(std::chrono::seconds(static_cast<long long>(seconds))) + " | " +
                  grouped(f.messages) + " msg, " + grouped(f.metrics) + " metrics, " +
                  stats::byte_size(static_cast<double>(f.bytes)) + " | average " +
                  per_second(static_cast<double>(f.messages), seconds) + " msg/s, " +
                  per_second(static_cast<double>(f.metrics), seconds) + " metrics/s, " +
                  stats::byte_size(seconds > 0 ? static_cast<double>(f.bytes) / seconds : 0) + "/s | profile " +
                  (profile == Profile::Sparkplug3 ? "sparkplug3" : "default") + "\n";
  s += "by type:";
  // Types with no messages are left out, and each listed type ends with ';'.
  for (std::size_t i = 0; i < f.by_type.size(); ++i) {
    const TypeFigures& t = f.by_type[i];
    if (t.messages == 0) continue;
    s += " " + std::string(kTypeNames[i]) + " " + grouped(t.messages) + " msg " + grouped(t.metrics) + " metrics " +
         stats::byte_size(static_cast<double>(t.bytes)) + ";";
  }
  // Drops the separator after the last type; if no type had messages, the line ends with ':' and
  // nothing is removed.
  if (s.back() == ';') s.pop_back();
  s += "\nnodes online " + grouped(f.nodes_online) + ", devices online " + grouped(f.devices_online) + " | births " +
       grouped(f.births) + ", deaths " + grouped(f.deaths) + ", rebirths " + grouped(f.rebirths) + " | retained " +
       grouped(f.retained) + "\n";
  s += "latency ms:";
  for (std::size_t i = 0; i < kQuantiles.size(); ++i)
    s += " " + std::string(kQuantileNames[i]) + " " + ms(latency_ms(f, kQuantiles[i])) + ",";
  s += " max " + latency_max(f) + " | samples " + grouped(latency_samples(f)) + ", negative " +
       grouped(f.negative_latency.count()) + ", not a clock " + grouped(f.not_a_clock) + "\n";
  s += "loss: seq gaps " + grouped(f.seq_gaps) + " (" + grouped(f.seq_missing) + " missing), repeats " +
       grouped(f.seq_repeats) + ", out of order " + grouped(f.seq_out_of_order) + ", deaths without matching bdSeq " +
       grouped(f.deaths_unmatched) + "\n";
  s += "rebirth causes: seq " + grouped(f.rebirth_for_seq) + ", unknown metric " +
       grouped(f.rebirth_for_unknown_metric) + ", data before birth " + grouped(f.rebirth_for_data_before_birth) +
       ", data for offline " + grouped(f.rebirth_for_offline) + "\n";
  s += "tracking: nodes " + grouped(f.nodes_tracked) + ", joined late " + grouped(f.nodes_joined_late) +
       ", untracked messages " + grouped(f.untracked_messages) + ", metrics over cap " +
       grouped(f.metrics_over_cap) + "\n";
  s += "rules:\n";
  // Rules that do not apply to the profile are left out of the table; the columns are padded to
  // 26, 6 and 8 characters so the results line up.
  for (std::size_t i = 0; i < kRuleCount; ++i) {
    const Rule rule = static_cast<Rule>(i);
    if (!applies(rule, profile)) continue;
    const RuleFigures& r = f.rules[i];
    char line[160];
    std::snprintf(line, sizeof line, "  %-26s %-6s %-8s", std::string(info(rule).id).c_str(),
                  info(rule).must ? "MUST" : "SHOULD", std::string(result_of(r)).c_str());
    s += line;
    // Only failing rules get "failed of checked", for example " 3 of 1,200".
    if (r.failed > 0) s += " " + grouped(r.failed) + " of " + grouped(r.checked);
    s += "\n";
  }
  // Findings are listed for every rule index, one line per recorded occurrence, with the topic and
  // the received value passed through printable.
  for (std::size_t i = 0; i < kRuleCount; ++i) {
    for (const Occurrence& o : f.rules[i].first)
      s += "finding " + std::string(info(static_cast<Rule>(i)).id) + " " + printable(o.topic) + ": expected " +
           o.expected + ", got " + printable(o.got) + "\n";
  }
  return s;
}

// Keys follow the text summary's sections; unlike the text, by_type lists every message type,
// including those with zero counts.
std::string json(const Figures& f, Profile profile, double seconds) {
  std::string j = "{" + json_string("profile") + ":" + json_string(profile == Profile::Sparkplug3 ? "sparkplug3" : "default");
  char number[64];
  // Seconds keep three decimals, so 12.3456 becomes 12.346.
  std::snprintf(number, sizeof number, "%.3f", seconds);
  j += ",\"seconds\":" + std::string(number);
  j += "," + field("messages", f.messages) + "," + field("metrics", f.metrics) + "," + field("bytes", f.bytes) + "," +
       field("retained", f.retained);
  j += ",\"by_type\":{";
  for (std::size_t i = 0; i < f.by_type.size(); ++i) {
    const TypeFigures& t = f.by_type[i];
    if (i > 0) j += ",";
    j += json_string(kTypeNames[i]) + ":{" + field("messages", t.messages) + "," + field("metrics", t.metrics) + "," +
         field("bytes", t.bytes) + "}";
  }
  j += "}," + field("nodes_online", f.nodes_online) + "," + field("devices_online", f.devices_online) + "," +
       field("births", f.births) + "," + field("deaths", f.deaths) + "," + field("rebirths", f.rebirths);
  j += ",\"latency_ms\":{";
  // Each quantile entry ends with a comma, which the "max" member written next relies on.
  for (std::size_t i = 0; i < kQuantiles.size(); ++i) j += json_string(kQuantileNames[i]) + ":" + ms(latency_ms(f, kQuantiles[i])) + ",";
  j += "\"max\":" + latency_max(f) + "," + field("samples", latency_samples(f)) + "," +
       field("negative", f.negative_latency.count()) + "," + field("not_a_clock", f.not_a_clock) + "}";
  j += ",\"loss\":{" + field("seq_gaps", f.seq_gaps) + "," + field("missing", f.seq_missing) + "," +
       field("repeats", f.seq_repeats) + "," + field("out_of_order", f.seq_out_of_order) + "," +
       field("deaths_without_matching_bdseq", f.deaths_unmatched) + "}";
  j += ",\"rebirth_causes\":{" + field("seq", f.rebirth_for_seq) + "," +
       field("unknown_metric", f.rebirth_for_unknown_metric) + "," +
       field("data_before_birth", f.rebirth_for_data_before_birth) + "," + field("data_for_offline", f.rebirth_for_offline) +
       "}";
  j += ",\"tracking\":{" + field("nodes", f.nodes_tracked) + "," + field("joined_late", f.nodes_joined_late) + "," +
       field("untracked_messages", f.untracked_messages) + "," + field("metrics_over_cap", f.metrics_over_cap) + "}";
  // violations is called once with false and once with true to fill the two members.
  j += "," + field("violations", f.violations(false)) + "," + field("must_violations", f.violations(true));
  j += ",\"rules\":[";
  bool first_rule = true;
  for (std::size_t i = 0; i < kRuleCount; ++i) {
    const Rule rule = static_cast<Rule>(i);
    if (!applies(rule, profile)) continue;
    const RuleFigures& r = f.rules[i];
    // std::exchange returns the old flag and clears it, so only rules after the first written one
    // get a leading comma; skipped rules never leave a stray comma.
    if (!std::exchange(first_rule, false)) j += ",";
    j += "{\"rule\":" + json_string(info(rule).id) + ",\"level\":" + json_string(info(rule).must ? "MUST" : "SHOULD") +
         ",\"result\":" + json_string(result_of(r)) + "," + field("checked", r.checked) + "," +
         field("failed", r.failed) + ",\"first\":[";
    for (std::size_t k = 0; k < r.first.size(); ++k) {
      if (k > 0) j += ",";
      j += "{\"topic\":" + json_string(r.first[k].topic) + ",\"expected\":" + json_string(r.first[k].expected) +
           ",\"got\":" + json_string(r.first[k].got) + "}";
    }
    j += "]}";
  }
  return j + "]}\n";
}

}  // namespace radaz_ivozo::observe
