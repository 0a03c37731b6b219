// The options of one run of the host, as the command line gives them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ups_host/unit/unit_command.h"

namespace ups_host {

struct RunOptions {
  std::vector<std::string> ports;  // one unit each, data ids from data_id on
  std::string devices;             // a devices file: more units, each with its own id
  bool simulate = false;
  std::string scenario;               // --simulate's UNITS; empty: one normal unit
  std::vector<std::string> sim_args;  // passed to megatec-sim as they are
  std::string sim_program;            // empty: megatec-sim beside the executable
  std::string plugin;                 // empty: the plug-in beside the executable
  std::uint32_t data_id = 1;
  std::string settings;
  std::string db;           // filled in: --db, or the default location
  bool db_default = true;   // no --db given: the default's folder is created
  double keep_days = 0;     // 0: keep all
  long long keep_rows = 0;  // 0: keep all
  bool json = false;
  bool raw = false;
  bool lines = false;  // a line per poll also on a terminal with several units
  std::string log;     // empty: ups-host.log beside the database; "-": standard error
  double interval_s = 5;
  double timeout_s = 3;
  long long polls = -1;
  // --cancel-test, --test, --beeper-toggle: sent to every unit once its
  // first record from the line is in, in this order.
  std::vector<UnitCommand> after_first_record;
  std::string control;  // --control: a FIFO (or file) of commands while running
  std::string plan;     // --plan: an acceptance plan run on every unit
};

}  // namespace ups_host
