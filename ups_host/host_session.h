// One run of the host: a device's whole life, from loading the plug-in to
// unloading it, and the history subcommand.
#pragma once

#include "ups_host/cli.h"

namespace ups_host {

// Both return the exit status; bad input throws UsageError.
int RunHost(const RunOptions& options);
int RunHistory(const HistoryOptions& options);

}  // namespace ups_host
