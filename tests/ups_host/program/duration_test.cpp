// What --interval and --timeout take: plain decimal seconds within a week.
#include "ups_host/program/duration.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// One row of the table. An empty `seconds` means the text must be refused, which keeps a refusal
// apart from a parsed number such as 0.0.
struct DurationCase {
  const char* name;
  std::string text;
  std::optional<double> seconds;  // nothing: refused
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DurationCase. A failing case is then shown by its name, not as raw bytes.
void PrintTo(const DurationCase& c, std::ostream* os) { *os << c.name; }

class Durations : public ::testing::TestWithParam<DurationCase> {};

TEST_P(Durations, DecimalSecondsUpToAWeek) {
  const DurationCase& c = GetParam();
  // Compares two optionals: empty equals only empty, and two values must be exactly equal, with no
  // tolerance. "0.05" therefore has to give the same double as the literal 0.05.
  EXPECT_EQ(ups_host::ParseSeconds(c.text), c.seconds) << '"' << c.text << '"';
}

// The upper bound is inclusive: 7 * 24 * 3600 = 604800 is taken and 604800.001 is refused, while
// zero is refused in either spelling. 400 nines are plain digits but exceed the largest double,
// about 1.8e308. The names become part of the test names, so each must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Durations,
    ::testing::Values(
        DurationCase{"Whole", "5", 5.0}, DurationCase{"Fraction", "0.05", 0.05},
        DurationCase{"NoWholePart", ".5", 0.5}, DurationCase{"TrailingPoint", "2.", 2.0},
        DurationCase{"LeadingZeroIsNotOctal", "010", 10.0},
        DurationCase{"ExactlyAWeek", "604800", 604800.0},
        DurationCase{"JustOverAWeek", "604800.001", std::nullopt},
        DurationCase{"Zero", "0", std::nullopt},
        DurationCase{"ZeroFraction", "0.000", std::nullopt},
        DurationCase{"Negative", "-1", std::nullopt}, DurationCase{"PlusSign", "+1", std::nullopt},
        DurationCase{"Hex", "0x10", std::nullopt}, DurationCase{"HexFloat", "0x1p4", std::nullopt},
        DurationCase{"Exponent", "1e2", std::nullopt},
        DurationCase{"ExponentOutOfRange", "1e400", std::nullopt},
        DurationCase{"Infinity", "inf", std::nullopt},
        DurationCase{"NotANumber", "nan", std::nullopt}, DurationCase{"Empty", "", std::nullopt},
        DurationCase{"PointAlone", ".", std::nullopt}, DurationCase{"Unit", "5s", std::nullopt},
        DurationCase{"LeadingSpace", " 5", std::nullopt},
        DurationCase{"TrailingSpace", "5 ", std::nullopt},
        DurationCase{"DecimalComma", "0,5", std::nullopt},
        DurationCase{"TwoPoints", "1.2.3", std::nullopt},
        DurationCase{"ManyDigits", std::string(400, '9'), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
