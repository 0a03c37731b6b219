#include "ups_host/history/history_axis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ups_host {
namespace {

std::tm Local(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  return tm;
}

bool SameDay(std::time_t a, std::time_t b) {
  const std::tm x = Local(a);
  const std::tm y = Local(b);
  return x.tm_year == y.tm_year && x.tm_yday == y.tm_yday;
}

std::string Strftime(std::time_t when, const char* format) {
  const std::tm tm = Local(when);
  char text[40];
  std::strftime(text, sizeof text, format, &tm);
  return text;
}

}  // namespace

std::vector<TimeTick> TimeTicks(std::time_t from, std::time_t to, int most) {
  static const long kSteps[] = {1,     2,     5,      10,     15,      30,      60,      120,
                                300,   600,   900,    1800,   3600,    7200,    10800,   21600,
                                43200, 86400, 172800, 604800, 1209600, 2592000, 7776000, 31536000};
  std::vector<TimeTick> ticks;
  if (to < from || most < 1) return ticks;
  const double span = static_cast<double>(to - from);
  long step = kSteps[sizeof kSteps / sizeof kSteps[0] - 1];
  for (long s : kSteps) {
    if (span / static_cast<double>(s) < most) {
      step = s;
      break;
    }
  }
  // Round in local time, so that hours and days start where the clock says.
  const long offset = Local(from).tm_gmtoff;
  std::time_t first = from - ((from + offset) % step + step) % step;
  if (first < from) first += step;
  const bool one_day = SameDay(from, to);
  const char* format =
      one_day ? (step < 60 ? "%H:%M:%S" : "%H:%M") : (step < 86400 ? "%m-%d %H:%M" : "%Y-%m-%d");
  for (std::time_t t = first; t <= to; t += step) ticks.push_back({t, Strftime(t, format)});
  return ticks;
}

std::string AxisValue(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4g", value);
  return std::string(text) == "-0" ? "0" : text;
}

std::string PointTime(std::time_t when, std::time_t from, std::time_t to) {
  return Strftime(when, SameDay(from, to) ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S");
}

std::optional<ValueRange> LeastRange(const std::string& field, const AxisRatings& ratings,
                                     double min, double max) {
  const double middle = (min + max) / 2;
  const auto around = [&](const std::optional<double>& rating, double half) {
    const double centre = rating ? *rating : middle;
    return ValueRange{centre - half, centre + half};
  };
  if (field == "input_voltage" || field == "input_fault_voltage" || field == "output_voltage") {
    const double centre = ratings.voltage ? *ratings.voltage : middle;
    return around(ratings.voltage, std::fabs(centre) * 0.10);
  }
  if (field == "battery_voltage") {
    // A unit may send its battery voltage per cell (2.25 V of a rated 12 V):
    // the rating centres the axis only when the readings are of its size.
    std::optional<double> rating = ratings.battery_voltage;
    if (rating && !(middle >= *rating / 2 && middle <= *rating * 1.5)) rating.reset();
    const double centre = rating ? *rating : middle;
    return around(rating, std::fabs(centre) * 0.15);
  }
  if (field == "input_frequency") return around(ratings.frequency, 2);
  if (field == "output_load_percent") return ValueRange{0, 100};
  if (field == "temperature") return around(std::nullopt, 10);
  return std::nullopt;
}

ValueAxis RoundAxis(double min, double max, int most, const std::optional<ValueRange>& least) {
  ValueAxis axis;
  if (!std::isfinite(min) || !std::isfinite(max) || min > max) {
    axis.ticks = {0, 1};
    return axis;
  }
  double low = min;
  double high = max;
  if (least && std::isfinite(least->low) && std::isfinite(least->high)) {
    low = std::min(low, least->low);
    high = std::max(high, least->high);
  }
  if (!(high > low)) {
    // A single value: a little room on each side.
    const double pad = std::fabs(low) > 1 ? std::fabs(low) * 0.01 : 0.5;
    low -= pad;
    high += pad;
  }
  most = std::max(most, 1);
  // The smallest round step of at most `most` steps over the range, tried
  // from the power of ten below the span's `most`th part. Within a
  // millionth of a step counts as on it, so that 0.1 + 0.2 adds no step.
  double unit = std::pow(10.0, std::floor(std::log10((high - low) / most)));
  for (int tries = 0; tries < 4; ++tries, unit *= 10) {
    for (double m : {1.0, 2.0, 5.0}) {
      const double step = m * unit;
      const double first = std::floor(low / step + 1e-6);
      const double last = std::ceil(high / step - 1e-6);
      if (last - first > most) continue;
      axis.step = step;
      axis.low = first * step;
      axis.high = last * step;
      for (double k = first; k <= last + 0.5; ++k) axis.ticks.push_back(k * step);
      return axis;
    }
  }
  axis.low = low;
  axis.high = high;
  axis.step = high - low;
  axis.ticks = {low, high};
  return axis;
}

}  // namespace ups_host
