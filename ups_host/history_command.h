// `ups-host history`: the stored records as text, JSON lines or CSV, or
// drawn over time in the terminal or as SVG.
#pragma once

#include "ups_host/cli.h"

namespace ups_host {

// Returns the exit status; bad input (a database that is missing or cannot
// be read, a chart of several units) throws UsageError.
int RunHistory(const HistoryOptions& options);

}  // namespace ups_host
