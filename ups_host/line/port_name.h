// The name of a serial port that stays the same when the adapter is plugged
// in again or into another socket: its link under /dev/serial/by-id/, which
// udev names for the adapter's maker, model and serial number.
#pragma once

#include <string>

namespace ups_host {

// The link in `by_id` that leads to the same device as `path`, or `path`
// as given when there is none (no such folder, a pseudo-terminal, a port
// that is gone).
std::string StablePortName(const std::string& path, const std::string& by_id = "/dev/serial/by-id");

}  // namespace ups_host
