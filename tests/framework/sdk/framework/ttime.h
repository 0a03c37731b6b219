// This SDK's 7-byte time: named calendar fields, packed.
#ifndef SDK_TTIME_H
#define SDK_TTIME_H

#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdint>

#pragma pack(push, 1)
// Without the packing, the two-byte alignment of year would round the seven bytes up to eight and
// the assertion below would fail.
struct ttime {
  std::uint16_t year;
  std::uint8_t month;
  std::uint8_t day;
  std::uint8_t hour;
  std::uint8_t minute;
  std::uint8_t second;
};
#pragma pack(pop)
static_assert(sizeof(ttime) == 7, "records embed the time as 7 bytes");

ttime get_ttime(boost::posix_time::ptime t);

#endif
