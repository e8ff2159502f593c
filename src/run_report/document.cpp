/*
 * Renders a run Document as one HTML page. The page holds a heading and run details, the command
 * line quoted for a shell, and one section per chart with a legend and an inline SVG drawing.
 * After those come a markers table, the given tables, and a JSON copy of everything inside a
 * script element. Chart points are derived once per chart from the timeline by points_of, and the
 * same points feed legend, svg_chart and the JSON, so all three agree. Text goes through html or
 * the string form of json, both of which repair UTF-8 first, and numbers go through json(double).
 */
#include "run_report/document.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "lib/utf8.hpp"
#include "stats/figures.hpp"

namespace radaz_ivozo::run_report {

namespace {

// Valid UTF-8 whatever the input (a command line may carry any bytes): each byte that is
// not part of a valid sequence becomes U+FFFD.
std::string valid_utf8(std::string_view text) {
  std::string out;
  while (auto fault = find_utf8_fault(text)) {
    // The bytes before the fault are kept, and the fault itself is replaced by the UTF-8 encoding
    // of U+FFFD.
    out.append(text.substr(0, fault->offset));
    out += "\xEF\xBF\xBD";
    // At least one byte is skipped even if a fault reports length 0, so the loop always advances.
    text.remove_prefix(fault->offset + std::max<std::size_t>(fault->length, 1));
  }
  out.append(text);
  return out;
}

// After UTF-8 repair, the five characters that matter in HTML text and in quoted attribute values
// become entities, so a<b becomes a&lt;b.
std::string html(std::string_view raw) {
  std::string out;
  for (char c : valid_utf8(raw)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A JSON string that is also safe inside a <script> element: no "</script>" or "<!--" can
// form, whatever the text.
std::string json(std::string_view raw) {
  std::string out = "\"";
  for (char c : valid_utf8(raw)) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || c == '<' || c == '>' || c == '&') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// JSON has no NaN or infinity, so those become null. Whole numbers below 9e15 in magnitude, where
// doubles are still exact integers, print with no fraction or exponent, so 120.0 becomes "120".
// Anything else uses up to nine significant digits: 0.1 becomes "0.1" and 1e20 becomes "1e+20".
std::string json(double value) {
  if (!std::isfinite(value)) return "null";
  char text[32];
  if (value == std::floor(value) && std::fabs(value) < 9.0e15) {
    std::snprintf(text, sizeof text, "%.0f", value);
  } else {
    std::snprintf(text, sizeof text, "%.9g", value);
  }
  return text;
}

// "1,234", "0.4", "22,014" as the stats lines write them.
std::string shown(double value) {
  // Only whole, non-negative values under 1.8e19 fit a uint64 and get grouped; fractions and
  // negatives go to stats::rate.
  if (value == std::floor(value) && value >= 0 && value < 1.8e19) return stats::grouped(std::uint64_t(value));
  return stats::rate(value);
}

// Short axis labels: "0", "250", "1.5k", "2M".
std::string axis_label(double value) {
  const char* suffix = "";
  // Each branch divides once, and %g then drops trailing zeros, so 1500 shows as "1.5k" and 250 as
  // "250".
  if (std::fabs(value) >= 1e9) value /= 1e9, suffix = "G";
  else if (std::fabs(value) >= 1e6) value /= 1e6, suffix = "M";
  else if (std::fabs(value) >= 1e3) value /= 1e3, suffix = "k";
  char text[32];
  std::snprintf(text, sizeof text, "%g%s", value, suffix);
  return text;
}

// 1, 2 or 5 times a power of ten, the smallest at least `rough`.
double nice_step(double rough) {
  // Zero, negative and NaN inputs all land here and give 1. For rough 0.25 the power is 0.1; 0.1
  // and 0.2 are too small, so 0.5 is returned. Rough 3.2 gives 5.
  if (!(rough > 0)) return 1;
  const double power = std::pow(10, std::floor(std::log10(rough)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * power >= rough) return m * power;
  }
  return 10 * power;
}

// Takes the first step that leaves at most eight intervals: 600 seconds gives 120, since 60 would
// leave ten. Past 43200 times 8 seconds, whole days are scaled by nice_step: 30 days works out to
// 3.75 days per tick, rounded up to 5.
double time_step(double seconds) {
  constexpr std::array<double, 16> steps{1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 21600, 43200};
  for (double s : steps) {
    if (seconds / s <= 8) return s;
  }
  return 86400 * nice_step(seconds / 8 / 86400);
}

// Rounds to the nearest whole second before formatting.
std::string clock(double seconds) { return stats::clock(std::chrono::seconds(std::llround(seconds))); }

// One series ready to draw: per-second rates hold the span they cover.
struct Point {
  // For Value plots, from equals to; for PerSecond plots, the value holds from `from` to `to`.
  double from, to, value;
};

// A series whose column is past the timeline's columns yields no points. For PerSecond, the first
// row only marks the start of the next interval, and rows whose time does not advance are skipped
// so there is no division by zero. For example, rows (0 s, 0) and (5 s, 500) give one point from 0
// to 5 with value 100.
std::vector<Point> points_of(const Chart& chart, const Series& series, const Timeline& timeline) {
  std::vector<Point> points;
  if (series.column >= timeline.columns()) return points;
  for (std::size_t row = 0; row < timeline.size(); ++row) {
    const double t = timeline.seconds(row);
    const double v = timeline.value(row, series.column);
    if (chart.plot == Plot::Value) {
      points.push_back({t, t, v});
    } else if (row > 0) {
      const double from = timeline.seconds(row - 1);
      if (t > from) points.push_back({from, t, (v - timeline.value(row - 1, series.column)) / (t - from)});
    }
  }
  return points;
}

// Series take these colours in order, starting over after the eighth.
constexpr const char* kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#17becf"};
// The plot area inside the margins is 884 by 194 units.
constexpr double kWidth = 960, kHeight = 230, kLeft = 64, kRight = 12, kTop = 10, kBottom = 26;

std::string coordinate(double v) {
  char text[16];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

// `data` holds one point list per chart series, in series order, as render_html builds it, so
// data[s] and chart.series[s] match.
std::string svg_chart(const Chart& chart, const std::vector<std::vector<Point>>& data, const Document& document) {
  double end = document.seconds;
  double top = 0;
  for (const auto& points : data) {
    for (const Point& p : points) {
      end = std::max(end, p.to);
      top = std::max(top, p.value);
    }
  }
  // A run with no points still gets a time axis of one second.
  if (!(end > 0)) end = 1;
  // The step aims at about four gridlines: top 370 gives a rough step of 92.5, rounded to 100, and
  // a y_max of 400. With no positive value the axis runs to 0.5.
  const double y_step = nice_step(top > 0 ? top / 4 : 0.25);
  const double y_max = std::max(y_step, std::ceil(top / y_step) * y_step);
  const double plot_w = kWidth - kLeft - kRight, plot_h = kHeight - kTop - kBottom;
  // Both maps clamp, so values beyond the axis ends sit on the edge; y is flipped because SVG y
  // grows downward.
  auto x = [&](double t) { return kLeft + plot_w * std::clamp(t / end, 0.0, 1.0); };
  auto y = [&](double v) { return kTop + plot_h * (1 - std::clamp(v / y_max, 0.0, 1.0)); };

  std::string svg = "<svg class=\"chart\" viewBox=\"0 0 " + coordinate(kWidth) + " " + coordinate(kHeight) +
                    "\" role=\"img\" aria-label=\"" + html(chart.title) + "\">\n";
  // The 1.0001 margin keeps the top gridline despite rounding errors from the repeated addition.
  for (double v = 0; v <= y_max * 1.0001; v += y_step) {
    svg += "<line class=\"grid\" x1=\"" + coordinate(kLeft) + "\" x2=\"" + coordinate(kWidth - kRight) + "\" y1=\"" +
           coordinate(y(v)) + "\" y2=\"" + coordinate(y(v)) + "\"/>";
    svg += "<text class=\"y\" x=\"" + coordinate(kLeft - 6) + "\" y=\"" + coordinate(y(v) + 4) + "\">" + axis_label(v) + "</text>\n";
  }
  const double t_step = time_step(end);
  for (double t = 0; t <= end * 1.0001; t += t_step) {
    svg += "<line class=\"tick\" x1=\"" + coordinate(x(t)) + "\" x2=\"" + coordinate(x(t)) + "\" y1=\"" +
           coordinate(kTop + plot_h) + "\" y2=\"" + coordinate(kTop + plot_h + 4) + "\"/>";
    svg += "<text class=\"x\" x=\"" + coordinate(x(t)) + "\" y=\"" + coordinate(kHeight - 8) + "\">" + clock(t) + "</text>\n";
  }
  svg += "<text class=\"unit\" x=\"4\" y=\"" + coordinate(kTop + 10) + "\">" + html(chart.unit) + "</text>\n";
  for (std::size_t s = 0; s < data.size(); ++s) {
    std::string line;
    for (const Point& p : data[s]) {
      // A per-second point draws a flat segment across its interval, so the line is a staircase; a
      // sampled value is a single vertex.
      if (chart.plot == Plot::PerSecond) line += coordinate(x(p.from)) + "," + coordinate(y(p.value)) + " ";
      line += coordinate(x(p.to)) + "," + coordinate(y(p.value)) + " ";
    }
    // Removes the space after the last coordinate pair.
    if (!line.empty()) line.pop_back();
    svg += "<polyline class=\"series\" data-series=\"" + std::to_string(s) + "\" stroke=\"" +
           kColours[s % std::size(kColours)] + "\" points=\"" + line + "\"><title>" + html(chart.series[s].label) +
           "</title></polyline>\n";
  }
  // Each marker is a vertical line across the full plot height, with its time and label as a
  // tooltip.
  for (const Marker& m : document.markers) {
    svg += "<line class=\"marker\" x1=\"" + coordinate(x(m.seconds)) + "\" x2=\"" + coordinate(x(m.seconds)) + "\" y1=\"" +
           coordinate(kTop) + "\" y2=\"" + coordinate(kTop + plot_h) + "\"><title>" + clock(m.seconds) + " " +
           html(m.label) + "</title></line>\n";
  }
  svg += "<line class=\"axis\" x1=\"" + coordinate(kLeft) + "\" x2=\"" + coordinate(kWidth - kRight) + "\" y1=\"" +
         coordinate(kTop + plot_h) + "\" y2=\"" + coordinate(kTop + plot_h) + "\"/>\n</svg>\n";
  return svg;
}

// Per-second series show a time-weighted mean: 100 over 5 s and 300 over 5 s give an area of 2000
// over a span of 10, a mean of 200. Value series show the last sample instead. Peak starts at 0,
// so a series of only negative values shows a peak of 0.
std::string legend(const Chart& chart, const std::vector<std::vector<Point>>& data) {
  std::string out = "<ul class=\"legend\">";
  for (std::size_t s = 0; s < data.size(); ++s) {
    double peak = 0, last = 0, area = 0, span = 0;
    for (const Point& p : data[s]) {
      peak = std::max(peak, p.value);
      last = p.value;
      area += p.value * (p.to - p.from);
      span += p.to - p.from;
    }
    out += "<li><span class=\"swatch\" style=\"background:" + std::string(kColours[s % std::size(kColours)]) + "\"></span>" +
           html(chart.series[s].label);
    if (chart.plot == Plot::PerSecond) {
      out += " <small>mean " + shown(span > 0 ? area / span : 0) + ", peak " + shown(peak) + "</small>";
    } else {
      out += " <small>last " + shown(last) + ", peak " + shown(peak) + "</small>";
    }
    out += "</li>";
  }
  return out + "</ul>\n";
}

// The heading and the header row are written only when present, and every cell is escaped.
std::string html_table(const Table& table) {
  std::string out = table.title.empty() ? "<table>\n" : "<h2>" + html(table.title) + "</h2>\n<table>\n";
  if (!table.header.empty()) {
    out += "<tr>";
    for (const auto& cell : table.header) out += "<th>" + html(cell) + "</th>";
    out += "</tr>\n";
  }
  for (const auto& row : table.rows) {
    out += "<tr>";
    for (const auto& cell : row) out += "<td>" + html(cell) + "</td>";
    out += "</tr>\n";
  }
  return out + "</table>\n";
}

// Words as a shell would need them typed.
std::string shell_words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out += ' ';
    // Words made only of these characters are printed bare; an empty word is quoted so it stays a
    // separate argument.
    const bool plain = !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./:=,+@%") == std::string::npos;
    if (plain) {
      out += word;
      continue;
    }
    out += '\'';
    // A quote cannot be escaped inside single quotes, so it closes the quotes, adds \' and reopens
    // them: it's becomes 'it'\''s'.
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    out += '\'';
  }
  return out;
}

// Joins the results of `each` for every item with commas inside brackets; an empty vector gives
// [].
template <class T, class F>
std::string json_array(const std::vector<T>& items, F&& each) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += each(items[i]);
  }
  return out + "]";
}

std::string json_strings(const std::vector<std::string>& items) {
  return json_array(items, [](const std::string& s) { return json(s); });
}

// The whole stylesheet is inline, so the page needs no other file; columns after the first are
// right-aligned, and series lines are unfilled.
constexpr const char* kStyle = R"(
body{font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;margin:24px auto;max-width:1000px;color:#222;padding:0 12px}
h1{font-size:1.5em;margin-bottom:4px}h2{font-size:1.15em;margin:28px 0 6px}
pre{background:#f4f4f4;padding:8px;white-space:pre-wrap;word-break:break-all}
table{border-collapse:collapse;margin:4px 0}td,th{border:1px solid #ccc;padding:3px 10px;text-align:left}
td:nth-child(n+2){text-align:right}th{background:#f0f0f0}
.meta{color:#555}.chart{width:100%;height:auto;display:block}
.chart text{font-size:11px;fill:#555}.chart .y{text-anchor:end}.chart .x{text-anchor:middle}
.grid{stroke:#e4e4e4}.axis,.tick{stroke:#999}.series{fill:none;stroke-width:1.6}
.marker{stroke:#b00;stroke-dasharray:4 3;stroke-width:1.2}
.legend{list-style:none;padding:0;margin:2px 0;display:flex;flex-wrap:wrap;gap:4px 18px;font-size:.9em}
.swatch{display:inline-block;width:12px;height:3px;margin-right:6px;vertical-align:middle}
small{color:#666}
)";

}  // namespace

std::string render_html(const Document& document) {
  // With no timeline, every chart gets empty series and the JSON timeline has no rows.
  static const Timeline empty(0);
  const Timeline& timeline = document.timeline ? *document.timeline : empty;

  std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
                     html(document.title) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
  page += "<h1>" + html(document.title) + "</h1>\n";
  page += "<p class=\"meta\">Started " + html(document.started) + ", ran " + clock(document.seconds) + ", " +
          html(document.outcome) + ".</p>\n";
  page += "<pre><code>" + html(shell_words(document.command_line)) + "</code></pre>\n";

  std::string charts_json;
  for (const Chart& chart : document.charts) {
    std::vector<std::vector<Point>> data;
    // Points are built once here and reused for the legend, the drawing and the JSON.
    for (const Series& series : chart.series) data.push_back(points_of(chart, series, timeline));
    page += "<h2>" + html(chart.title) + "</h2>\n" + legend(chart, data) + svg_chart(chart, data, document);

    // Each chart after the first is preceded by a comma in the JSON list.
    if (!charts_json.empty()) charts_json += ',';
    charts_json += "{\"title\":" + json(chart.title) + ",\"unit\":" + json(chart.unit) + ",\"plot\":" +
                   json(chart.plot == Plot::PerSecond ? "per_second" : "value") + ",\"series\":[";
    for (std::size_t s = 0; s < data.size(); ++s) {
      if (s > 0) charts_json += ',';
      charts_json += "{\"label\":" + json(chart.series[s].label) + ",\"column\":" + std::to_string(chart.series[s].column) +
                     ",\"points\":" + json_array(data[s], [&](const Point& p) {
                       // Per-second points are written as [from, to, value], sampled ones as
                       // [time, value].
                       return chart.plot == Plot::PerSecond
                                  ? "[" + json(p.from) + "," + json(p.to) + "," + json(p.value) + "]"
                                  : "[" + json(p.to) + "," + json(p.value) + "]";
                     }) +
                     "}";
    }
    charts_json += "]}";
  }

  page += "<h2>" + html(document.markers_title) + "</h2>\n";
  if (document.markers.empty()) {
    page += "<p class=\"meta\">None in this run.</p>\n";
  } else {
    Table markers{.title = "", .header = {"time", "what"}, .rows = {}};
    for (const Marker& m : document.markers) markers.rows.push_back({clock(m.seconds), m.label});
    // A final row with no time records how many markers were not kept.
    if (document.markers_dropped > 0) markers.rows.push_back({"", std::to_string(document.markers_dropped) + " more not kept"});
    page += html_table(markers);
  }
  for (const Table& table : document.tables) page += html_table(table);

  std::string data = "{\"title\":" + json(document.title) + ",\"command_line\":" + json_strings(document.command_line) +
                     ",\"started\":" + json(document.started) + ",\"seconds\":" + json(document.seconds) +
                     ",\"outcome\":" + json(document.outcome) + ",\"timeline\":{\"columns\":" + json_strings(document.columns) +
                     ",\"seconds\":[";
  // Times and values come from the timeline, one values array per row with timeline.columns()
  // entries, whatever document.columns lists.
  for (std::size_t row = 0; row < timeline.size(); ++row) data += (row ? "," : "") + json(timeline.seconds(row));
  data += "],\"values\":[";
  for (std::size_t row = 0; row < timeline.size(); ++row) {
    data += row ? ",[" : "[";
    for (std::size_t c = 0; c < timeline.columns(); ++c) data += (c ? "," : "") + json(timeline.value(row, c));
    data += "]";
  }
  data += "]},\"charts\":[" + charts_json + "],\"markers\":" + json_array(document.markers, [](const Marker& m) {
            return "{\"seconds\":" + json(m.seconds) + ",\"label\":" + json(m.label) + "}";
          });
  data += ",\"markers_dropped\":" + std::to_string(document.markers_dropped) + ",\"tables\":" +
          json_array(document.tables, [](const Table& t) {
            return "{\"title\":" + json(t.title) + ",\"header\":" + json_strings(t.header) + ",\"rows\":" +
                   json_array(t.rows, [](const std::vector<std::string>& row) { return json_strings(row); }) + "}";
          });
  data += ",\"figures\":{";
  for (std::size_t i = 0; i < document.figures.size(); ++i) {
    data += (i ? "," : "") + json(document.figures[i].first) + ":" + json(document.figures[i].second);
  }
  data += "}}";
  // Every string in the data went through json, which leaves no '<' in it, so the embedded text
  // cannot end the script element early.
  page += "<script type=\"application/json\" id=\"run-data\">" + data + "</script>\n</body>\n</html>\n";
  return page;
}

}  // namespace radaz_ivozo::run_report
