// One run of the host: a device's whole life, from loading the plug-in to
// unloading it.
#pragma once

#include "ups_host/cli.h"

namespace ups_host {

// Returns the exit status; bad input throws UsageError.
int RunHost(const RunOptions& options);

}  // namespace ups_host
