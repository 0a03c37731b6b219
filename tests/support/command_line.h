// ups-host's command line as a user types it: the arguments after the
// program's name, parsed as the program parses its own.
#pragma once

#include <string>
#include <vector>

#include "ups_host/program/cli.h"

namespace ups_host {

inline CommandLine ParseArgs(std::vector<std::string> args) {
  args.insert(args.begin(), "ups-host");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

}  // namespace ups_host
