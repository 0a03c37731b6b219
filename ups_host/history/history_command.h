// Room history/: the views of the stored records (the command, series,
// chart, axis, SVG, CSV). May use store/ and output/.
//
// `ups-host history`: the stored records as text, JSON lines or CSV, or
// drawn over time in the terminal or as SVG.
#pragma once

#include "ups_host/history/history_options.h"

namespace ups_host {

// Returns the exit status; bad input (a database that is missing or cannot
// be read, a chart of several units) throws UsageError.
int RunHistory(const HistoryOptions& options);

}  // namespace ups_host
