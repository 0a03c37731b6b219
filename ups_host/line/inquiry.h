// One exchange the host has with a unit itself, outside the plug-in's polls:
// the identity inquiries (I, F) before the first poll, and the battery test
// and beeper commands between polls. The caller holds the port open, and so
// its lock; the exchange writes the request, then reads until a carriage
// return, the timeout or a stop, and never longer.
#pragma once

#include <chrono>
#include <string>

#include "ups_host/line/serial_port.h"
#include "ups_host/line/stop_signal.h"

namespace ups_host {

struct LineAnswer {
  std::string line;        // what came, up to and with the first carriage return
  bool completed = false;  // a carriage return came
  bool stopped = false;    // a stop was asked for
  int port_error = 0;      // the write or a read failed: the errno value
  double waited_s = 0;     // the timeout that ended it, when nothing completed
};

// Input waiting on the line is dropped first, so that a late answer to
// something earlier is not taken for this one. `stop_fd` readable ends the
// wait; below 0 no stop does (the cancel of a battery test while a run
// stops).
LineAnswer AskUnit(SerialPort& port, int stop_fd, const std::string& request,
                   std::chrono::duration<double> timeout);

// "no byte within 1 s", "5 bytes but no carriage return within 1 s: \"...\"",
// or the port's error: why `answer` holds no line.
std::string NoAnswerWords(const LineAnswer& answer);

}  // namespace ups_host
