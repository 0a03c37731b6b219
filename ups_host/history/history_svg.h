// The same chart as the terminal's, as an SVG document a browser shows: one
// panel per field, every record one point of a line, gaps shaded.
#pragma once

#include <string>

#include "ups_host/history/history_series.h"

namespace ups_host {

// `series` must hold a record. Each stretch between gaps is one
// <polyline class="series" data-field="NAME">; a lone point also gets a dot.
std::string RenderSvg(const Series& series);

}  // namespace ups_host
