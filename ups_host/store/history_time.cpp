/*
 * Checks and converts times between bounds typed as text, the 19-character stored text, and counts
 * of seconds. ParseTimeBound sends an offset such as -2h through Relative and an absolute time
 * through LocalSeconds and Format, and both ways end in the stored form. Two kinds of seconds come
 * out and must not be mixed: StoredTimeSeconds and StoredTime go through the process's time zone,
 * while WallSeconds and WallTime count on a plain calendar without one.
 */
#include "ups_host/store/history_time.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ups_host {
namespace {

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// The local time of the fields, or nothing when they name no real time
// (2026-02-30, 25:00), which mktime would quietly carry over.
std::optional<std::time_t> LocalSeconds(const Fields& f) {
  std::tm tm{};
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.month - 1;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.minute;
  tm.tm_sec = f.second;
  tm.tm_isdst = -1;
  const std::tm asked = tm;
  const std::time_t when = std::mktime(&tm);
  // mktime reports failure as -1, which is also the real time one second before the epoch. By time
  // zone that second falls in 1969 or 1970, so -1 is let through in those years.
  if (when == static_cast<std::time_t>(-1) && !(f.year == 1969 || f.year == 1970)) {
    return std::nullopt;
  }
  // mktime has normalised tm in place, so a day or month out of range shows as a changed date:
  // 2026-02-30 comes back as 2026-03-02.
  if (tm.tm_year != asked.tm_year || tm.tm_mon != asked.tm_mon || tm.tm_mday != asked.tm_mday ||
      f.hour > 23 || f.minute > 59 || f.second > 59) {
    return std::nullopt;
  }
  return when;
}

std::string Format(const Fields& f) {
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", f.year, f.month, f.day, f.hour,
                f.minute, f.second);
  return text;
}

std::optional<std::string> Relative(const std::string& text, std::time_t now) {
  // "-" then a number then one unit letter.
  if (text.size() < 3 || text[0] != '-') return std::nullopt;
  const char unit = text.back();
  double scale = 0;
  switch (unit) {
    case 's':
      scale = 1;
      break;
    case 'm':
      scale = 60;
      break;
    case 'h':
      scale = 3600;
      break;
    case 'd':
      scale = 86400;
      break;
    case 'w':
      scale = 7 * 86400;
      break;
    default:
      return std::nullopt;
  }
  // For "-90m" this is "90" with a scale of 60, so the result lies 5400 seconds before now.
  const std::string number = text.substr(1, text.size() - 2);
  // Keeps out what strtod would also take: signs, spaces, exponents, hex, inf and nan. "1.2.3"
  // passes here and fails below, where strtod stops at the second dot.
  if (number.empty() || number.find_first_not_of("0123456789.") != std::string::npos) {
    return std::nullopt;
  }
  char* end = nullptr;
  const double amount = std::strtod(number.c_str(), &end);
  // A hundred years back is as far as any history reaches.
  if (*end != '\0' || !std::isfinite(amount) || amount * scale > 100.0 * 366 * 86400) {
    return std::nullopt;
  }
  return StoredTime(now - static_cast<std::time_t>(std::llround(amount * scale)));
}

}  // namespace

std::optional<std::string> ParseTimeBound(const std::string& text, Bound bound, std::time_t now) {
  if (text == "now") return StoredTime(now);
  if (!text.empty() && text[0] == '-') return Relative(text, now);

  Fields f;
  char sep = 0;
  int used = 0;
  const char* s = text.c_str();
  // A width in the format is a maximum, so the count of characters read must be 10 as well:
  // "2026-1-5" gives 8 and is refused.
  if (std::sscanf(s, "%4d-%2d-%2d%n", &f.year, &f.month, &f.day, &used) != 3 || used != 10) {
    return std::nullopt;
  }
  bool to_end_of_day = true;
  bool to_end_of_minute = false;
  if (text.size() > 10) {
    sep = text[10];
    if (sep != 'T' && sep != ' ') return std::nullopt;
    int rest = 0;
    if (text.size() == 16 && std::sscanf(s + 11, "%2d:%2d%n", &f.hour, &f.minute, &rest) == 2 &&
        rest == 5) {
      to_end_of_minute = true;
    } else if (text.size() == 19 &&
               std::sscanf(s + 11, "%2d:%2d:%2d%n", &f.hour, &f.minute, &f.second, &rest) == 3 &&
               rest == 8) {
    } else {
      return std::nullopt;
    }
    to_end_of_day = false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    // sscanf lets signs and spaces in; the forms above have digits only.
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    if (!digit && i != 4 && i != 7 && i != 10 && i != 13 && i != 16) return std::nullopt;
  }
  // The time is checked as typed. Widening for kUntil then changes just the time of day:
  // 2026-12-18T12:00 ends at 12:00:59, and a time given with seconds stays as it is.
  if (!LocalSeconds(f)) return std::nullopt;
  if (bound == Bound::kUntil) {
    if (to_end_of_day) {
      f.hour = 23;
      f.minute = 59;
      f.second = 59;
    } else if (to_end_of_minute) {
      f.second = 59;
    }
  }
  return Format(f);
}

std::optional<std::time_t> StoredTimeSeconds(const std::string& stored) {
  Fields f;
  int used = 0;
  if (std::sscanf(stored.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &f.year, &f.month, &f.day, &f.hour,
                  &f.minute, &f.second, &used) != 6 ||
      used != 19 || stored.size() != 19) {
    return std::nullopt;
  }
  return LocalSeconds(f);
}

namespace {

// Days from 1970-01-01 to the date, and back, on the proleptic Gregorian
// calendar.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that the leap day comes last and one formula gives the days
  // before each month. 1970-01-01 becomes year 1969 with era 4, yoe 369, doy 306 and doe 135080,
  // and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Division truncates toward zero, so a negative count is shifted first to round down; that keeps
  // doe within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

}  // namespace

std::optional<std::int64_t> WallSeconds(const std::string& stored) {
  if (stored.size() != 19) return std::nullopt;
  int digits[14];
  int n = 0;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const char c = stored[i];
    const char separator = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : 0;
    if (separator != 0) {
      if (c != separator) return std::nullopt;
    } else if (c < '0' || c > '9') {
      return std::nullopt;
    } else {
      digits[n++] = c - '0';
    }
  }
  const int year = digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3];
  const auto two = [&digits](int at) {
    return static_cast<unsigned>(digits[at] * 10 + digits[at + 1]);
  };
  const unsigned month = two(4), day = two(6), hour = two(8), minute = two(10), second = two(12);
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  // DaysFromCivil does not check the day against its month: an impossible date runs on into the
  // next month, and converting back shows it.
  const std::int64_t days = DaysFromCivil(year, month, day);
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  if (y != year || m != month || d != day) return std::nullopt;  // the 30th of February
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

std::string WallTime(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // -1 second divides into day 0 and rest -1; borrowing a day gives day -1 and rest 86399, which
  // is 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  char text[48];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u %02lld:%02lld:%02lld",
                static_cast<long long>(y), m, d, static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return text;
}

std::string StoredTime(std::time_t when) {
  std::tm tm{};
  // When clocks are set back, two instants an hour apart can give the same text, so
  // StoredTimeSeconds need not lead back to `when`.
  localtime_r(&when, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

}  // namespace ups_host
