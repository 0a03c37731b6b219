/*
 * Converts a Boost time stamp into the packed calendar form, dropping fractions of a second.
 */
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "framework/ttime.h"

ttime get_ttime(boost::posix_time::ptime t) {
  ttime out{};
  // Infinities and not_a_date_time have no calendar fields to read, so they give an all-zero
  // result.
  if (t.is_special()) return out;
  const auto date = t.date();
  const auto clock = t.time_of_day();
  out.year = static_cast<std::uint16_t>(date.year());
  out.month = static_cast<std::uint8_t>(date.month().as_number());
  out.day = static_cast<std::uint8_t>(date.day().as_number());
  out.hour = static_cast<std::uint8_t>(clock.hours());
  out.minute = static_cast<std::uint8_t>(clock.minutes());
  out.second = static_cast<std::uint8_t>(clock.seconds());
  return out;
}
