// The store tests' fixed moment: 2026-12-18 12:00:00 local time, so that
// stored times, bounds and chart axes read the same on every machine's clock.
#pragma once

#include <ctime>

namespace ups_host {

inline std::time_t TestNoon() {
  std::tm tm{};
  tm.tm_year = 126;
  tm.tm_mon = 11;
  tm.tm_mday = 18;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace ups_host
