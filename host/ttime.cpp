/*
 * Packs a Boost time into seven bytes: the year in two, low byte first, then month, day, hours,
 * minutes and seconds.
 */
#include "framework/ttime.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

ttime get_ttime(boost::posix_time::ptime t) {
  ttime out{};
  // Special values such as not_a_date_time have no calendar fields and give all zeros.
  if (t.is_special()) return out;
  const auto date = t.date();
  const auto clock = t.time_of_day();
  const unsigned year = static_cast<unsigned>(date.year());
  // 2024 is 0x07E8, stored as E8 07.
  out.bytes[0] = static_cast<unsigned char>(year & 0xFF);
  out.bytes[1] = static_cast<unsigned char>(year >> 8);
  out.bytes[2] = static_cast<unsigned char>(date.month().as_number());
  out.bytes[3] = static_cast<unsigned char>(date.day().as_number());
  out.bytes[4] = static_cast<unsigned char>(clock.hours());
  out.bytes[5] = static_cast<unsigned char>(clock.minutes());
  out.bytes[6] = static_cast<unsigned char>(clock.seconds());
  return out;
}
