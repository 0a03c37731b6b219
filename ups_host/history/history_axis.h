// The axes both charts share: round time ticks in local time and short value
// labels.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace ups_host {

struct TimeTick {
  std::time_t when;
  std::string label;
};

// Ticks at round local times ("12:05", "12-18 06:00") inside [from, to],
// spaced so that at most `most` of them fit.
std::vector<TimeTick> TimeTicks(std::time_t from, std::time_t to, int most);

// A value with four significant digits at most, for axis labels.
std::string AxisValue(double value);

// The time of a point as a chart names it: the clock time when the chart
// spans one day, else with the date.
std::string PointTime(std::time_t when, std::time_t from, std::time_t to);

// The value range an axis shows: the data's, widened when flat.
struct ValueRange {
  double low;
  double high;
};
ValueRange AxisRange(double min, double max);

}  // namespace ups_host
