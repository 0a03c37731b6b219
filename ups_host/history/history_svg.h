// The same chart as the terminal's, as an SVG document a browser shows: one
// panel per field, every record one point of a line, gaps shaded, and
// on-battery and battery-low time shaded where the records' flags are stored.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ups_host/history/history_series.h"

namespace ups_host {

// A settings limit of one field, drawn across its chart.
struct ChartLimit {
  std::string field;  // "input_voltage", ...
  std::string which;  // "low" or "high"
  double value = 0;
};

// `series` must hold a record. Each stretch between gaps is one
// <polyline class="series" data-field="NAME">; a lone point also gets a dot.
// The limits of a panel's field are drawn across it; a key at the top
// names the lines, the shadings and the limits.
std::string RenderSvg(const Series& series, const std::vector<ChartLimit>& limits = {});

// What the report's charts and the SVG document draw alike.
//
// The colour of a field's line, and the field in words ("load", "battery
// voltage").
const char* FieldColour(const std::string& field);
std::string FieldWords(const std::string& field);
// Each limit as a dashed line from x `left` to `right` at `y_of(value)`,
// with its words at the right end.
std::string SvgLimitLines(const std::vector<ChartLimit>& limits, double left, double right,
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
