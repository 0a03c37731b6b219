// Host types that a device holds but a driver never looks into. Their layout
// is the host's; drivers only need them complete enough to destroy them.
#pragma once

#include <cstdint>
#include <string>

class QRXController;  // the host's controller; devices refer to it by weak_ptr
class HostBackend;    // the host's own per-device machinery (serial port, store)

enum EnumParity {
  kParityNone = 0,
  kParityOdd = 1,
  kParityEven = 2,
  kParityMark = 3,
  kParitySpace = 4
};

// One pending threshold-rule evaluation collected by the host during a round.
struct rule_value {
  std::int32_t rule_id = 0;
  std::string signal;
  std::string expression;
  double value = 0.0;
  std::string unit;
  std::string message;
  std::int32_t level = 0;
};
