/*
 * Pins down the fixed-width text of the status, identity and rating replies, and the IsStatusReply
 * check that recognises the first. Each formatting row begins from one sample reading, changes a
 * few values and compares the whole reply, which must then pass the recogniser too. The near
 * misses take the opposite side: lines that differ from a good reply in one respect and must be
 * refused.
 */
#include "sim/reply_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

namespace {

// These two flags are bits 3 and 0, which gives the "00001001" at the end of most expected
// replies.
UnitStatus StandbyBeeping() {
  UnitStatus status;
  status.standby_type = true;
  status.beeper_on = true;
  return status;
}

// The common starting point: a field that a row leaves alone must show up as it does in the
// "sample" row.
Reading Sample() {
  Reading r;
  r.input_voltage = 230.1;
  r.input_fault_voltage = 229.8;
  r.output_voltage = 230.0;
  r.output_load_percent = 17;
  r.input_frequency = 50.0;
  r.battery_voltage = 2.27;
  r.temperature = 31.5;
  r.status = StandbyBeeping();
  return r;
}

struct FormatCase {
  const char* name;
  Reading reading;
  const char* reply;
};

// Names the row in test listings.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

// Changes a copy, so rows cannot affect each other. The parameter is a plain function pointer, so
// the lambdas passed in may not capture anything.
Reading With(void (*change)(Reading&)) {
  Reading r = Sample();
  change(r);
  return r;
}

class FormatStatus : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatStatus, GivesFixedWidth) {
  const std::string reply = FormatStatusReply(GetParam().reading);
  EXPECT_EQ(reply, GetParam().reply);
  // A receiver finds fields by column, so the length must hold for extreme values as well.
  EXPECT_EQ(reply.size(), kStatusReplyLength);
  EXPECT_TRUE(IsStatusReply(reply));
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Values, FormatStatus,
    ::testing::Values(
        FormatCase{"sample", Sample(), "(230.1 229.8 230.0 017 50.0 2.27 31.5 00001001"},
        FormatCase{"outage", With([](Reading& r) {
                     // Zeros keep their full width, as in 000.0 and 00.0. The two flags are bits 7
                     // and 6, which turns 00001001 into 11001001.
                     r.input_voltage = r.input_fault_voltage = r.input_frequency = 0;
                     r.battery_voltage = 1.85;
                     r.status.utility_fail = r.status.battery_low = true;
                   }),
                   "(000.0 000.0 230.0 017 00.0 1.85 31.5 11001001"},
        FormatCase{"small values are zero-padded", With([](Reading& r) {
                     // 5.25 is exact in binary, so this is a true tie: it must become 005.3, where
                     // rounding to the even digit would give 005.2.
                     r.input_voltage = 5.25;
                     r.output_load_percent = 3;
                     r.input_frequency = 5;
                     r.temperature = 7.04;
                   }),
                   "(005.3 229.8 230.0 003 05.0 2.27 07.0 00001001"},
        FormatCase{"rounding up across a digit", With([](Reading& r) {
                     // Padding has to follow the rounded value: 99.96 becomes 100.0 and 9.97
                     // becomes 10.0, each one digit longer before the point than its input.
                     r.input_voltage = 229.96;
                     r.input_fault_voltage = 99.96;
                     r.input_frequency = 49.96;
                     // Another exact tie, which goes up to 017 and not to the even 016.
                     r.output_load_percent = 16.5;
                     r.battery_voltage = 2.2751;
                     r.temperature = 9.97;
                   }),
                   "(230.0 100.0 230.0 017 50.0 2.28 10.0 00001001"},
        FormatCase{"rounding down", With([](Reading& r) {
                     r.input_voltage = 229.94;
                     r.output_load_percent = 16.49;
                     r.battery_voltage = 2.2749;
                   }),
                   "(229.9 229.8 230.0 016 50.0 2.27 31.5 00001001"},
        FormatCase{"too large for the fields", With([](Reading& r) {
                     r.input_voltage = 1000;
                     // Below 1000 but rounding to 1000.0, which is a character too wide, so the
                     // limit has to hold after rounding too. The same goes for 99.97 in the
                     // temperature.
                     r.input_fault_voltage = 999.96;
                     r.output_load_percent = 1234;
                     r.input_frequency = 120;
                     r.battery_voltage = 150;
                     r.temperature = 99.97;
                   }),
                   "(999.9 999.9 230.0 999 99.9 99.9 99.9 00001001"},
        FormatCase{"negative", With([](Reading& r) {
                     // Negative values become zero, since a minus sign has no column of its own.
                     r.input_voltage = -1;
                     r.output_load_percent = -3;
                     r.battery_voltage = -2;
                     r.temperature = -10;
                   }),
                   "(000.0 229.8 230.0 000 50.0 0.00 00.0 00001001"},
        FormatCase{"not a number", With([](Reading& r) {
                     // NaN gives zero, while the infinities go to the nearer end of the range:
                     // 999.9 for plus and 0.00 for minus.
                     r.input_voltage = kNaN;
                     r.output_voltage = kInf;
                     r.output_load_percent = kNaN;
                     r.battery_voltage = -kInf;
                   }),
                   "(000.0 229.8 999.9 000 50.0 0.00 31.5 00001001"},
        FormatCase{"12 V bank", With([](Reading& r) { r.battery_voltage = 13.62; }),
                   "(230.1 229.8 230.0 017 50.0 13.6 31.5 00001001"},
        FormatCase{"24 V bank", With([](Reading& r) { r.battery_voltage = 27.4; }),
                   "(230.1 229.8 230.0 017 50.0 27.4 31.5 00001001"},
        FormatCase{"cell value rounding to ten",
                   With([](Reading& r) { r.battery_voltage = 9.996; }),
                   "(230.1 229.8 230.0 017 50.0 10.0 31.5 00001001"},
        FormatCase{"cell value just under ten", With([](Reading& r) { r.battery_voltage = 9.994; }),
                   "(230.1 229.8 230.0 017 50.0 9.99 31.5 00001001"}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in test names, so "12 V bank"
      // becomes "12_V_bank".
      std::string name = info.param.name;
      for (char& c : name) {
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // may hold.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

// Each status flag lands on its own character, bit 7 first.
TEST(StatusBits, EachFlagHasItsPlace) {
  // The order is the point of this table: entry i must land on character i of the flags, which is
  // bit 7 - i.
  bool UnitStatus::*const flags[] = {&UnitStatus::utility_fail,    &UnitStatus::battery_low,
                                     &UnitStatus::bypass_boost,    &UnitStatus::ups_failed,
                                     &UnitStatus::standby_type,    &UnitStatus::test_in_progress,
                                     &UnitStatus::shutdown_active, &UnitStatus::beeper_on};
  for (std::size_t i = 0; i < 8; ++i) {
    Reading r = Sample();
    // Clears the two flags that Sample sets, so that exactly one is on.
    r.status = UnitStatus{};
    r.status.*flags[i] = true;
    std::string bits(8, '0');
    bits[i] = '1';
    // The parenthesis, the seven numeric fields and their spaces take 1 + 3*6 + 4 + 3*5 = 38
    // characters, so the flags fill 38 to 45.
    EXPECT_EQ(FormatStatusReply(r).substr(38), bits) << "flag " << i;
  }
}

struct NearMiss {
  const char* name;
  const char* text;
};

class NotAStatusReply : public ::testing::TestWithParam<NearMiss> {};

TEST_P(NotAStatusReply, IsRefused) { EXPECT_FALSE(IsStatusReply(GetParam().text)); }

// Apart from Bytes45, Bytes47 and Empty, the rows keep the correct 46 characters, so the length
// alone cannot refuse them. NoParenthesis has an extra digit at the end for this, and
// LoadNotPadded an extra space.
INSTANTIATE_TEST_SUITE_P(
    NearMisses, NotAStatusReply,
    ::testing::Values(NearMiss{"Bytes45", "(230.1 229.8 230.0 017 50.0 2.27 31.5 0000100"},
                      NearMiss{"Bytes47", "(230.1 229.8 230.0 017 50.0 2.27 31.5 000010011"},
                      NearMiss{"NoParenthesis", "230.1 229.8 230.0 017 50.0 2.27 31.5 000010011"},
                      NearMiss{"BitNotZeroOrOne", "(230.1 229.8 230.0 017 50.0 2.27 31.5 00001002"},
                      NearMiss{"LoadNotPadded", "(230.1 229.8 230.0 17  50.0 2.27 31.5 00001001"},
                      NearMiss{"BatteryShape", "(230.1 229.8 230.0 017 50.0 227. 31.5 00001001"},
                      NearMiss{"Comma", "(230.1 229.8 230,0 017 50.0 2.27 31.5 00001001"},
                      NearMiss{"CrInside", "(230.1 229.8 230.0 017 50.0 2.27 31.5\r00001001"},
                      NearMiss{"Letter", "(2x0.1 229.8 230.0 017 50.0 2.27 31.5 00001001"},
                      NearMiss{"Separator", "(230.1_229.8 230.0 017 50.0 2.27 31.5 00001001"},
                      NearMiss{"Empty", ""}),
    [](const ::testing::TestParamInfo<NearMiss>& info) { return std::string(info.param.name); });

// Hosts that ask for the unit's identity read fixed columns.
TEST(InfoReply, HasTheFixedColumns) {
  const std::string info = FormatInfoReply();
  // 38 is the '#', 15 columns, a space, 10 columns, a space and 10 columns. The spaces therefore
  // sit at 16 and 27.
  ASSERT_EQ(info.size(), 38u);
  EXPECT_EQ(info[0], '#');
  EXPECT_EQ(info.substr(1, 15), "VORLA          ");
  EXPECT_EQ(info[16], ' ');
  EXPECT_EQ(info[27], ' ');
}

// The voltage, the second field and the frequency change with the mains, while 12.00 stays.
TEST(RatingReply, FollowsTheMains) {
  EXPECT_EQ(FormatRatingReply(Mains::k230V50Hz), "#230.0 004 12.00 50.0");
  EXPECT_EQ(FormatRatingReply(Mains::k120V60Hz), "#120.0 008 12.00 60.0");
}

}  // namespace
