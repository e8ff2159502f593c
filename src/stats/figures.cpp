/*
 * Turns sampled Totals into the text of the stats lines. The number helpers write counts with
 * thousands separators, rates, decimal byte sizes, rounded mebibytes and an elapsed clock. The two
 * line builders join them: the interval line takes its rates from the difference between two
 * samples, and the summary line takes its averages from one sample over the whole run.
 */
#include "stats/figures.hpp"

#include <cmath>
#include <cstdio>

namespace radaz_ivozo::stats {

namespace {

// A zero or negative span gives a rate of 0, so "0", rather than a division by it.
std::string per_second(double count, double seconds) { return rate(seconds > 0 ? count / seconds : 0); }

std::string events(const Totals& t) {
  // Skipped messages take a place only once there is one: a line that has never seen one
  // reads as it always did.
  return "births " + grouped(t.births()) + ", rebirths " + grouped(t.rebirths) + ", reconnects " +
         grouped(t.reconnects()) + " | queue full " + grouped(t.queue_full) + ", send errors " +
         grouped(t.send_errors) + (t.skipped != 0 ? ", skipped " + grouped(t.skipped) : "");
}

std::string rates(double messages, double metrics, double bytes, double seconds) {
  return per_second(messages, seconds) + " msg/s, " + per_second(metrics, seconds) + " metrics/s, " +
         byte_size(seconds > 0 ? bytes / seconds : 0) + "/s";
}

}  // namespace

std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit that has a multiple of three digits after it: for "1234567"
    // (size 7) that is before index 1 and index 4, giving "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string rate(double per_second) {
  if (!(per_second > 0)) return "0";
  // From 99.95 on, "%.1f" would print "100.0", so such rates print whole: 99.96 gives "100" and
  // 0.44 gives "0.4". The negated test above also sends NaN to "0".
  if (per_second >= 99.95) return grouped(static_cast<std::uint64_t>(std::llround(per_second)));
  char text[16];
  std::snprintf(text, sizeof text, "%.1f", per_second);
  return text;
}

std::string byte_size(double bytes) {
  if (!(bytes > 0)) return "0 B";
  if (bytes < 999.5) return std::to_string(std::llround(bytes)) + " B";
  const char* units[] = {"kB", "MB", "GB", "TB", "PB"};
  std::size_t unit = 0;
  bytes /= 1000;
  // The loop moves up a unit at 999.95 so that one decimal never shows "1000.0": 8,600,000 B
  // divides to 8600 kB, then to 8.6 MB. PB is the last unit, however large the value.
  while (bytes >= 999.95 && unit + 1 < std::size(units)) {
    bytes /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
  return text;
}

// Adding half a MiB (2^19) before the shift rounds to the nearest MiB: 1,572,864 bytes (1.5 MiB)
// gives 2.
std::string mebibytes(std::uint64_t bytes) { return grouped((bytes + (1u << 19)) >> 20) + " MiB"; }

std::string clock(std::chrono::seconds elapsed) {
  // Negative spans print as 00:00:00. Hours have no upper width, so 450,000 s prints as 125:00:00.
  const long long total = elapsed.count() < 0 ? 0 : static_cast<long long>(elapsed.count());
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  return text;
}

std::string interval_line(const Totals& now, const Totals& before, double seconds, std::chrono::seconds elapsed,
                          std::uint64_t rss_bytes) {
  const std::uint64_t connected = now.nodes_connected();
  // Clamped at zero: if more nodes are connected than counted (nodes still 0, say), the unsigned
  // difference would otherwise wrap.
  const std::uint64_t down = now.nodes > connected ? now.nodes - connected : 0;
  return "stats " + clock(elapsed) + " nodes " + grouped(connected) + "/" + grouped(now.nodes) + " connected, " +
         grouped(down) + " down | " +
         rates(double(now.all_messages() - before.all_messages()), double(now.metrics - before.metrics),
               double(now.bytes - before.bytes), seconds) +
         " | " + events(now) + " | rss " + mebibytes(rss_bytes);
}

std::string summary_line(const Totals& end, double seconds, std::uint64_t peak_rss_bytes) {
  const auto messages = double(end.all_messages());
  return "stats total " + clock(std::chrono::seconds(std::llround(seconds))) + " nodes " + grouped(end.nodes) + ", " +
         grouped(end.nodes_connected()) + " connected at the end | " + grouped(end.all_messages()) + " msg, " +
         grouped(end.metrics) + " metrics, " + byte_size(double(end.bytes)) + " | average " +
         rates(messages, double(end.metrics), double(end.bytes), seconds) + " | " + events(end) + " | peak rss " +
         mebibytes(peak_rss_bytes);
}

}  // namespace radaz_ivozo::stats
