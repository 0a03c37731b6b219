// The same chart as the terminal's, as an SVG document a browser shows: one
// panel per field, every record one point of a line, gaps shaded, and
// on-battery and battery-low time shaded where the records' flags are stored.
#pragma once

#include <string>

#include "ups_host/history/history_series.h"

namespace ups_host {

// `series` must hold a record. Each stretch between gaps is one
// <polyline class="series" data-field="NAME">; a lone point also gets a dot.
std::string RenderSvg(const Series& series);
// The plot's width in pixels: the buckets its history is read in.
constexpr int kSvgPlotColumns = 870;

// Text for an XML (SVG or HTML) document: < > & " escaped.
std::string XmlEscape(const std::string& text);
// A coordinate to the hundredth.
std::string SvgNumber(double value);

}  // namespace ups_host
