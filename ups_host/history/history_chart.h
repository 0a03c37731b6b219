// The history's fields drawn in the terminal: one panel per field, braille
// dots (2 x 4 per character cell) between a value axis and a time axis.
#pragma once

#include <algorithm>
#include <string>

#include "ups_host/history/history_axis.h"
#include "ups_host/history/history_series.h"

namespace ups_host {

struct ChartSize {
  int columns = 80;
  int rows = 24;
};

// The terminal's size from the descriptor (TIOCGWINSZ), else from $COLUMNS
// and $LINES, else 80 x 24.
ChartSize TerminalSize(int fd);

// At least as many dots across as the chart of `size` draws: the buckets
// its history is read in (ReadSeries).
inline int ChartPixelColumns(ChartSize size) { return 2 * std::max(size.columns, 10); }

// The chart as lines of UTF-8 text, each at most `size.columns` cells wide
// (the panel headings may run longer); `series` must hold a record. The
// value axes are as the SVG's (RoundAxis over at least LeastRange).
std::string RenderChart(const Series& series, ChartSize size, const AxisRatings& ratings = {});

}  // namespace ups_host
