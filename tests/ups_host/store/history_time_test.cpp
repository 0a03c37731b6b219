// Time bounds of the history command as a user types them.
#include "ups_host/store/history_time.h"

#include <gtest/gtest.h>

#include "tests/support/fixed_time.h"

namespace ups_host {
namespace {

// Runs ParseTimeBound over a table of typed texts and compares the string it returns, or expects a
// refusal. Each row becomes a separately named test, so one wrong row fails alone. Offsets such as
// -1.5h, which must give 10:30:00, depend on TestNoon() standing for 2026-12-18 12:00:00.
struct TimeCase {
  const char* name;
  const char* text;
  // Picks the end of a coarse time: 2026-12-18 gives 00:00:00 with kSince and 23:59:59 with
  // kUntil.
  Bound bound;
  const char* stored;  // nullptr: refused
};

class TimeBounds : public ::testing::TestWithParam<TimeCase> {};

TEST_P(TimeBounds, ReadAsLocalTime) {
  const auto got = ParseTimeBound(GetParam().text, GetParam().bound, TestNoon());
  if (GetParam().stored == nullptr) {
    // The streamed *got is evaluated only if the expectation fails, when got does hold a value.
    EXPECT_FALSE(got) << *got;
  } else {
    // ASSERT leaves the test on a refusal, so the next line never dereferences an empty result.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, GetParam().stored);
  }
}

// Row names become test names, so they must be unique and use only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, TimeBounds,
    ::testing::Values(
        TimeCase{"IsoMinute", "2026-12-18T12:00", Bound::kSince, "2026-12-18 12:00:00"},
        TimeCase{"IsoMinuteUntilItsEnd", "2026-12-18T12:00", Bound::kUntil, "2026-12-18 12:00:59"},
        TimeCase{"SpaceSeconds", "2026-12-18 12:00:30", Bound::kUntil, "2026-12-18 12:00:30"},
        TimeCase{"DaySince", "2026-12-18", Bound::kSince, "2026-12-18 00:00:00"},
        TimeCase{"DayUntilItsEnd", "2026-12-18", Bound::kUntil, "2026-12-18 23:59:59"},
        TimeCase{"TwoHoursAgo", "-2h", Bound::kSince, "2026-12-18 10:00:00"},
        TimeCase{"HalfAnHourAgo", "-30m", Bound::kSince, "2026-12-18 11:30:00"},
        TimeCase{"ADayAgo", "-1d", Bound::kSince, "2026-12-17 12:00:00"},
        TimeCase{"FractionOfAnHour", "-1.5h", Bound::kSince, "2026-12-18 10:30:00"},
        TimeCase{"Now", "now", Bound::kUntil, "2026-12-18 12:00:00"},
        TimeCase{"NoSuchDay", "2026-02-30", Bound::kSince, nullptr},
        TimeCase{"NoSuchHour", "2026-12-18T24:00", Bound::kSince, nullptr},
        TimeCase{"NoSuchMonth", "2026-13-01", Bound::kSince, nullptr},
        TimeCase{"SignedField", "2026-+1-01", Bound::kSince, nullptr},
        TimeCase{"TrailingText", "2026-12-18T12:00Z", Bound::kSince, nullptr},
        TimeCase{"UnknownUnit", "-2y", Bound::kSince, nullptr},
        TimeCase{"NoNumber", "-h", Bound::kSince, nullptr},
        TimeCase{"FutureOffset", "+2h", Bound::kSince, nullptr},
        TimeCase{"BeyondACentury", "-99999d", Bound::kSince, nullptr},
        TimeCase{"Words", "yesterday", Bound::kSince, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ups_host
