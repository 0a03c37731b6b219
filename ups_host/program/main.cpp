// ups-host: a stand-in for the monitoring host that drives the UPS plug-in.
#include <signal.h>

#include <exception>
#include <iostream>

#include "ups_host/history/history_command.h"
#include "ups_host/output/usage_error.h"
#include "ups_host/program/cli.h"
#include "ups_host/program/host_session.h"
#include "ups_host/program/version.h"

int main(int argc, char** argv) {
  // A write to a closed pipe fails with EPIPE, which each command handles.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    const ups_host::CommandLine line = ups_host::ParseCommandLine(argc, argv);
    switch (line.command) {
      case ups_host::CommandLine::Command::kExit:
        return line.exit_code;
      case ups_host::CommandLine::Command::kHistory:
        return ups_host::RunHistory(line.history);
      case ups_host::CommandLine::Command::kVersion:
        return ups_host::PrintVersions(line.run.plugin);
      case ups_host::CommandLine::Command::kRun:
        return ups_host::RunHost(line.run);
    }
  } catch (const ups_host::UsageError& e) {
    std::cerr << "ups-host: " << e.what() << std::endl;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "ups-host: " << e.what() << std::endl;
    return 1;
  }
  return 1;
}
