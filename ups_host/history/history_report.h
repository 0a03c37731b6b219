// A bench run as one page to hand over: a self-contained HTML document (no
// script, nothing fetched, styles and charts inline) that reads the same
// printed on A4. Its title is the unit (maker, model, firmware; under it
// the ratings and the port). A run of an acceptance plan opens with its
// verdict (the plan, then per criterion its limit, what was measured and
// its result) and its steps, then the charts. It holds the port, start
// and end, the unit's identity and ratings, the run's summary, charts of
// the battery voltage, the input and output voltages, the load, the input
// frequency and the temperature (on-battery and battery-low time shaded,
// each plan step's time shaded and labelled with its kind, the settings'
// and the plan's limits as dashed lines, records restored from the cache as
// hollow marks apart from the line, gaps shaded and named by their cause;
// value axes in round steps over at least LeastRange around the ratings),
// the gaps, and the events as a table.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ups_host/history/history_series.h"
#include "ups_host/history/history_svg.h"
#include "ups_host/store/history_store.h"

namespace ups_host {

// A settings limit of one field, drawn across its chart.
using ReportLimit = ChartLimit;

// A stretch without records: after record `after` of the series, until the
// next; `cause` says why ("silent 12 polls", "port lost", "no polls").
struct ReportGap {
  std::size_t after = 0;
  std::string cause;
};

struct ReportEvent {
  std::string time;  // local, "YYYY-MM-DD HH:MM:SS"
  std::string kind;  // "on battery", "alarm", ...
  std::string detail;
};

using ReportRows = std::vector<std::pair<std::string, std::string>>;

// A step of the run's acceptance plan, as its verdict stored it.
using ReportStep = ChartStep;

struct ReportData {
  std::uint32_t data_id = 0;
  std::string label;  // the unit's port or scenario, for the heading
  // The unit as the page's title ("VORLA SIM-normal, firmware V1.0") and the
  // line under it (its ratings, port and data id); an empty title: the unit
  // told no identity, and the page is titled by `label`.
  std::string title;
  std::string subtitle;
  AxisRatings ratings;  // the value axes' centres
  ReportRows run;       // "port", "scenario", "start", "end", ...: what is known
  ReportRows identity;  // "maker", "rated voltage", ...; empty: the unit told none
  ReportRows summary;   // the summary's figures, in order
  // The records: input_voltage, output_voltage, output_load_percent and
  // battery_voltage (any order, found by name) with their flags, and per
  // record whether it was restored.
  Series series;
  std::vector<bool> restored;
  std::vector<ReportLimit> limits;
  std::vector<ReportGap> gaps;
  std::vector<ReportEvent> events;
  std::optional<StoredVerdict> verdict;  // a plan's, when the run had one
  // The plan's steps, in order; shaded and labelled with their kind on
  // every chart. The plan's limits are among `limits`, with their spans.
  std::vector<ReportStep> steps;
};

// The fields a report draws, for SeriesBuilder.
const std::vector<std::string>& ReportFields();
// A chart's width in pixels: the buckets the history is read in for it.
constexpr int kReportPlotColumns = 612;

// The whole document.
std::string RenderReport(const ReportData& report);

// One chart of the report as an SVG element of its own (also embedded as
// it is in the page): `fields` over time, in `unit`.
std::string RenderReportChart(const ReportData& report, const std::string& title,
                              const std::vector<std::string>& fields, const std::string& unit);

}  // namespace ups_host
