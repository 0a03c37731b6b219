// The same chart as the terminal's, as an SVG document a browser shows: one
// panel per field, every record one point of a line, gaps shaded, and
// on-battery and battery-low time shaded where the records' flags are stored.
#pragma once

#include <cmath>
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

// A step of a run's acceptance plan, as its verdict stored it.
struct ChartStep {
  std::string name;
  std::string kind;    // "settle", "quick-test", ...
  std::string result;  // "done", "failed", "skipped", "not run"
  std::string words;   // how it ended
  std::string start;   // local, "YYYY-MM-DD HH:MM:SS"; empty when not run
  std::string end;
};

// `series` must hold a record. Each stretch between gaps is one
// <polyline class="series" data-field="NAME">; a lone point also gets a dot.
// The limits of a panel's field are drawn across it; a key at the top
// names the lines, the shadings and the limits.
// The value axes are round (RoundAxis), over at least LeastRange of each
// field around the unit's `ratings`.
// A plan's `steps` are shaded and named in every panel, as the report's
// charts do.
std::string RenderSvg(const Series& series, const std::vector<ChartLimit>& limits = {},
                      const AxisRatings& ratings = {}, const std::vector<ChartStep>& steps = {});

// What the report's charts and the SVG document draw alike.
//
// The colour of a field's line, and the field in words ("load", "battery
// voltage").
const char* FieldColour(const std::string& field);
std::string FieldWords(const std::string& field);
// The plot area of a chart, in its pixels, and its labels' font.
struct PlotArea {
  double left;
  double right;
  double top;
  double bottom;
  double font_size;   // of the labels' text
  double char_width;  // roughly, of a label character
};
// The height a label's box takes: a line of the font's text.
inline double LabelLineHeight(double font_size) { return std::ceil(font_size * 1.25); }
// Each limit as a dashed line at `y_of(value)` across the plot (a
// criterion's over each of its spans, as `x_of` places them, in a colour of
// its own), with its words at the right end, just above the line. Limits of
// one colour, side and value share one label. Labels never overlap: where
// lines lie close, the labels are stacked a line apart, each as near its
// line as the others let it, within the plot (not over the step strip
// above it), and a stack of moved labels is joined to its lines by short
// leaders. A limit off the plot's value range is not drawn. The labels go
// over the chart's other lines, each on a box that leaves them faint.
struct LimitMarks {
  std::string lines;
  std::string labels;
};
LimitMarks SvgLimitLines(const std::vector<ChartLimit>& limits, const PlotArea& plot,
                         const std::function<double(double)>& y_of,
                         const std::function<double(std::time_t)>& x_of);
// Where labels stacked one over another go. Label i's box is `height` high
// and would have its top at `wanted[i]`; the tops returned keep every two
// boxes `height` apart or more, in the order wanted, all within [top,
// bottom], as near their wanted places as that lets them be (the least
// squares). When not all fit, the lowest wanted there is no room for get NaN.
std::vector<double> StackLabels(const std::vector<double>& wanted, double height, double top,
                                double bottom);
// The colours of the dashed lines: a setting's limit, a plan criterion's.
constexpr const char* kLimitColour = "#8e44ad";
constexpr const char* kPlanLimitColour = "#00838f";
// The strip above a plot where a plan's steps are named.
constexpr double kStepStrip = 18;
// Whether any of the steps ran (has a time to draw).
bool AnyStepRan(const std::vector<ChartStep>& steps);
// Each step that ran: its time shaded over the plot (from `top`, `height`
// high, within x `left` to `right`), one tint and the next, and in the strip
// above it its kind (its number where the kind does not fit, as the
// report's steps table numbers them); `char_width` is a label character's.
std::string SvgSteps(const std::vector<ChartStep>& steps, double left, double right, double top,
                     double height, double char_width,
                     const std::function<double(std::time_t)>& x_of);
// A time tick's label centred under it at x, or ending at the chart's edge
// where it would run past it.
std::string SvgTimeLabel(const std::string& label, double x, double y, double width,
                         double char_width);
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
