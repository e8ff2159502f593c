#pragma once

// The report of a run as one self-contained HTML page: charts drawn as inline SVG, tables,
// and every figure also as JSON in a <script type="application/json" id="run-data"> block for
// tools. The page loads nothing and runs no script, so it opens anywhere, offline.
//
// Each executable fills a Document with what it counts; this part knows only timelines,
// charts, tables and markers.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "lib/error.hpp"
#include "run_report/timeline.hpp"

namespace radaz_ivozo::run_report {

enum class Plot {
  PerSecond,  // a running total, drawn as its average rate between samples
  Value,      // drawn as sampled
};

struct Series {
  std::string label;
  std::size_t column;  // of the document's timeline
};

struct Chart {
  std::string title;
  std::string unit;  // of the y axis, e.g. "msg/s"
  Plot plot = Plot::Value;
  std::vector<Series> series;
};

// Something that happened at one moment (a fault injected, say): a line across every chart.
struct Marker {
  double seconds = 0;
  std::string label;
};

struct Table {
  std::string title;
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};

struct Document {
  std::string title;
  std::vector<std::string> command_line;
  std::string started;  // wall clock of the start, as people read it
  double seconds = 0;   // how long the run lasted
  std::string outcome;  // how it ended: "ended normally", or the error
  std::vector<std::string> columns;  // names of the timeline's columns
  const Timeline* timeline = nullptr;
  std::vector<Chart> charts;
  std::string markers_title = "Markers";
  std::vector<Marker> markers;
  std::size_t markers_dropped = 0;
  std::vector<Table> tables;
  // The final figures for tools, by name ("messages", "births", ...).
  std::vector<std::pair<std::string, double>> figures;

  // The head every executable's page starts from: what ran, when, for how long, and how it
  // ended (`error` null: normally).
  static Document of_run(std::string title, std::vector<std::string> command_line, std::string started,
                         double seconds, const Error* error) {
    Document d;
    d.title = std::move(title);
    d.command_line = std::move(command_line);
    d.started = std::move(started);
    d.seconds = seconds;
    d.outcome = error ? "ended with an error: " + error->to_line() : "ended normally";
    return d;
  }
};

std::string render_html(const Document& document);

}  // namespace radaz_ivozo::run_report
