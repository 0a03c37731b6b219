// The axes both charts share: round time ticks in local time and short value
// labels.
#pragma once

#include <ctime>
#include <optional>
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

// The value range an axis shows.
struct ValueRange {
  double low;
  double high;
};

// The ratings a value axis is centred on, as the unit told them.
struct AxisRatings {
  std::optional<double> voltage;          // input and output voltages
  std::optional<double> battery_voltage;  // as the unit reports its battery
  std::optional<double> frequency;
};

// The least range a panel of `field` shows, whatever its values, so that a
// little noise does not fill it: input and output voltages ±10 % of the
// rated voltage, the battery voltage ±15 % of its rating (when the readings
// are of its size, not per cell: from half the rating to 1.5 times it), the frequency
// ±2 Hz of its rating (each around the middle of the values, [min, max],
// when the unit told no rating), the load 0 to 100 %, the temperature 20 °C
// around the middle of its values. Nothing for a field of no such rule.
std::optional<ValueRange> LeastRange(const std::string& field, const AxisRatings& ratings,
                                     double min, double max);

// A value axis: its range, whole steps of 1, 2 or 5 × 10^n wide, and a tick
// at each step from `low` to `high`.
struct ValueAxis {
  double low = 0;
  double high = 1;
  double step = 1;
  std::vector<double> ticks;
};

// The axis of every chart: from at most `min` to at least `max` and over all
// of `least`, in the smallest round steps that need at most `most` of them.
// Values that are not finite give 0 to 1; a single value a step on each side.
ValueAxis RoundAxis(double min, double max, int most,
                    const std::optional<ValueRange>& least = std::nullopt);

}  // namespace ups_host
