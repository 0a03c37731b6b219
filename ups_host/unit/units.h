// The units of one run: which ports are polled, under which data ids and
// with which settings, from --port, --devices and --simulate. Checked as a
// whole before anything is opened, so that a bad list polls nothing.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ups_host/unit/run_options.h"

namespace ups_host {

struct UnitPlan {
  std::string port;      // empty for a simulated unit until its simulator runs
  std::string scenario;  // a simulated unit's scenario
  std::uint32_t data_id = 0;
  std::string settings_name;  // how messages name the settings: a path or "{}"
  Json::Value settings{Json::objectValue};
};

// The simulated units of --simulate UNITS, one scenario each: UNITS is empty
// (one normal unit), a number N (N normal units) or a comma list of
// SCENARIO and NxSCENARIO items. Throws UsageError.
std::vector<std::string> ParseSimulateUnits(const std::string& units);

// Every unit of the run, in order: --port units (data ids from --data-id
// on, each with --settings), then the devices file's, or the simulated
// ones. Throws UsageError for a devices file that cannot be read or is not
// a list of units, settings that cannot be read, or two units with one
// data id or one port.
std::vector<UnitPlan> PlanUnits(const RunOptions& options);

// Most units one run takes: each is a thread and a port.
constexpr std::size_t kMostUnits = 256;

}  // namespace ups_host
