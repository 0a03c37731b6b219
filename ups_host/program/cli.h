// The command line of ups-host.
#pragma once

#include "ups_host/history/history_options.h"
#include "ups_host/unit/run_options.h"

namespace ups_host {

struct CommandLine {
  enum class Command { kRun, kHistory, kVersion, kExit };
  Command command = Command::kRun;
  RunOptions run;
  HistoryOptions history;
  int exit_code = 0;  // for kExit: --help was answered
};

// Throws UsageError, with CLI11's reason on one line, for a bad command line.
CommandLine ParseCommandLine(int argc, char** argv);

}  // namespace ups_host
