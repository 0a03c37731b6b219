// Host types of this SDK that drivers hold but never look into. Field names,
// types and enumerators are this host's own.
#ifndef SDK_HOST_TYPES_H
#define SDK_HOST_TYPES_H

#include <cstdint>
#include <string>

class QRXController;

enum EnumParity { PARITY_N = 'N', PARITY_O = 'O', PARITY_E = 'E', PARITY_M = 'M', PARITY_S = 'S' };

struct rule_value {
  std::uint32_t serial;
  std::string point;
  std::string rule_text;
  float lower;
  float upper;
  std::string unit_text;
  std::string alarm_text;
  std::int32_t severity;
};

#endif
