// The same chart as the terminal's, as an SVG document a browser shows: one
// panel per field, every record one point of a line, gaps shaded, and
// on-battery and battery-low time shaded where the records' flags are stored.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ups_host/history/history_axis.h"
#include "ups_host/history/history_series.h"

namespace ups_host {

// A limit of one field, drawn across its chart: one the settings gave, or
// a criterion of the run's acceptance plan, drawn over the time of the
// steps it takes.
struct ChartLimit {
  std::string field;  // "input_voltage", ...
  std::string which;  // "low" or "high"
  double value = 0;
  std::string criterion = {};  // the plan criterion's name; empty: a setting's
  // A criterion's: the stretches of time its steps ran; none, the whole chart.
  std::vector<std::pair<std::time_t, std::time_t>> spans = {};
};

// `series` must hold a record. Each stretch between gaps is one
// <polyline class="series" data-field="NAME">; a lone point also gets a dot.
// The limits of a panel's field are drawn across it; a key at the top
// names the lines, the shadings and the limits.
// The value axes are round (RoundAxis), over at least LeastRange of each
// field around the unit's `ratings`.
std::string RenderSvg(const Series& series, const std::vector<ChartLimit>& limits = {},
                      const AxisRatings& ratings = {});

// What the report's charts and the SVG document draw alike.
//
// The colour of a field's line, and the field in words ("load", "battery
// voltage").
const char* FieldColour(const std::string& field);
std::string FieldWords(const std::string& field);
// Each limit as a dashed line at `y_of(value)` from x `left` to `right`
// (a criterion's over each of its spans, as `x_of` places them, in a colour
// of its own), with its words at the right end.
std::string SvgLimitLines(const std::vector<ChartLimit>& limits, double left, double right,
                          const std::function<double(double)>& y_of,
                          const std::function<double(std::time_t)>& x_of);
// The colours of the dashed lines: a setting's limit, a plan criterion's.
constexpr const char* kLimitColour = "#8e44ad";
constexpr const char* kPlanLimitColour = "#00838f";
// A value label, a mark and a faint line across the plot at each tick.
std::string SvgValueTicks(const ValueAxis& axis, double left, double right,
                          const std::function<double(double)>& y_of);
// One entry of a key: a line in a colour, dashed or not, or a shaded box.
struct KeyEntry {
  enum class Mark { kLine, kDashed, kShade };
  Mark mark = Mark::kLine;
  std::string colour;
  std::string words;
};
// A key on one row, its marks' middle at `y`, from `x` on.
std::string SvgKey(const std::vector<KeyEntry>& entries, double x, double y);
// The plot's width in pixels: the buckets its history is read in.
constexpr int kSvgPlotColumns = 870;

// Text for an XML (SVG or HTML) document: < > & " escaped.
std::string XmlEscape(const std::string& text);
// A coordinate to the hundredth.
std::string SvgNumber(double value);

}  // namespace ups_host
