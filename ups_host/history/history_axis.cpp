#include "ups_host/history/history_axis.h"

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

ValueRange AxisRange(double min, double max) {
  if (!(max > min)) {
    const double pad = std::fabs(min) > 1 ? std::fabs(min) * 0.01 : 0.5;
    return {min - pad, max + pad};
  }
  return {min, max};
}

}  // namespace ups_host
