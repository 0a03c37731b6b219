// Room program/: the ups-host program on top (main, options, the run, the
// version). May use every room.
//
// One run of the host: a device's whole life, from loading the plug-in to
// unloading it.
#pragma once

#include <string>

#include "ups_host/unit/run_options.h"

namespace ups_host {

// Returns the exit status; bad input throws UsageError.
int RunHost(const RunOptions& options);

// The plug-in a run loads without --plugin: vorla_ups_megatec.so beside the
// executable.
std::string DefaultPluginPath();

// The log a run writes without --log: ups-host.log in the database's folder.
std::string LogBesideDatabase(const std::string& db_path);

}  // namespace ups_host
