// The host's 7-byte calendar time, as carried inside published records.
//
//   byte 0-1  year, unsigned little-endian (e.g. 0xEA 0x07 for 2026)
//   byte 2    month 1..12
//   byte 3    day of month 1..31
//   byte 4    hour 0..23
//   byte 5    minute 0..59
//   byte 6    second 0..59
//
// A time that has no calendar value (not_a_date_time, infinities) is all zero.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>

struct ttime {
  unsigned char bytes[7];
};
static_assert(sizeof(ttime) == 7, "ttime must stay 7 bytes: records embed it unaligned");

// Supplied by the host.
ttime get_ttime(boost::posix_time::ptime t);
