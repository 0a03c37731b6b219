// The host's schedule for one device: an inquiry every interval, the reply
// handed to the driver chunk by chunk as it arrives, a timeout that resets
// the exchange, and a port that is reopened when it comes back.
#pragma once

#include <ostream>
#include <string>

#include "framework/qrx_spdevice.h"
#include "ups_host/output.h"
#include "ups_host/serial_port.h"
#include "ups_host/stop_signal.h"
#include "ups_host/ups_backend.h"

namespace ups_host {

struct PollSchedule {
  double interval_s = 5;
  double timeout_s = 3;
  long long polls = -1;  // inquiries to send; negative: until stopped
};

class PollLoop {
 public:
  PollLoop(QRXSPDevice& device, UpsBackend& backend, SerialPort& port, const std::string& path,
           HostOutput& output, const StopSignal& stop, std::ostream& errors)
      : device_(device),
        backend_(backend),
        port_(port),
        path_(path),
        output_(output),
        stop_(stop),
        errors_(errors) {}

  // Returns when the polls are done, a stop was asked for, or the output closed.
  void Run(const PollSchedule& schedule);

 private:
  enum class Outcome { kPublished, kNoReply, kPortLost, kStopped };

  Outcome PollOnce(double timeout_s);
  bool Reopen();
  void PortLost(int error);

  QRXSPDevice& device_;
  UpsBackend& backend_;
  SerialPort& port_;
  std::string path_;
  HostOutput& output_;
  const StopSignal& stop_;
  std::ostream& errors_;
  bool loss_reported_ = false;
};

}  // namespace ups_host
