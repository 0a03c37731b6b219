// The value axes every chart draws: round steps (1, 2 or 5 × 10^n) over the
// values, and never narrower than the least range a field's panel shows
// around the unit's rating, so that the noise of a steady reading does not
// fill it.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "ups_host/history/history_axis.h"

namespace ups_host {
namespace {

struct AxisCase {
  const char* name;
  double min, max;
  int most;
  std::optional<ValueRange> least;
  std::vector<double> ticks;  // the first is the axis's low, the last its high
};

void PrintTo(const AxisCase& c, std::ostream* os) { *os << c.name; }

class RoundAxisTicks : public ::testing::TestWithParam<AxisCase> {};

TEST_P(RoundAxisTicks, AreWholeRoundStepsOverTheRange) {
  const AxisCase& c = GetParam();
  const ValueAxis axis = RoundAxis(c.min, c.max, c.most, c.least);
  std::ostringstream got;
  for (double t : axis.ticks) got << t << " ";
  ASSERT_EQ(axis.ticks.size(), c.ticks.size()) << got.str();
  for (std::size_t i = 0; i < c.ticks.size(); ++i) {
    EXPECT_NEAR(axis.ticks[i], c.ticks[i], 1e-9) << i << ": " << got.str();
  }
  EXPECT_NEAR(axis.low, c.ticks.front(), 1e-9);
  EXPECT_NEAR(axis.high, c.ticks.back(), 1e-9);
  // Whatever the case: the values inside, and a step of 1, 2 or 5 × 10^n.
  EXPECT_LE(axis.low, c.min);
  EXPECT_GE(axis.high, c.max);
  EXPECT_LE(static_cast<int>(axis.ticks.size()) - 1, std::max(c.most, 1));
  const double mantissa = axis.step / std::pow(10.0, std::floor(std::log10(axis.step) + 1e-9));
  EXPECT_TRUE(std::fabs(mantissa - 1) < 1e-6 || std::fabs(mantissa - 2) < 1e-6 ||
              std::fabs(mantissa - 5) < 1e-6)
      << axis.step;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RoundAxisTicks,
    ::testing::Values(
        AxisCase{"NoiseAlone", 229.9, 230.1, 5, std::nullopt, {229.9, 229.95, 230, 230.05, 230.1}},
        // ±10 % of a rated 230 V: the noise no longer fills the panel.
        AxisCase{"NoiseWithinTheRating", 229.9, 230.1, 5, ValueRange{207, 253}, {200, 220, 240, 260}},
        AxisCase{"AnOutage", 0, 231, 5, ValueRange{207, 253}, {0, 100, 200, 300}},
        AxisCase{"BatteryFalling", 1.87, 2.27, 5, std::nullopt, {1.8, 1.9, 2, 2.1, 2.2, 2.3}},
        AxisCase{"Battery24V", 21.1, 27.2, 5, ValueRange{20.4, 27.6}, {20, 22, 24, 26, 28}},
        AxisCase{"LoadUnder100", 18, 21, 5, ValueRange{0, 100}, {0, 20, 40, 60, 80, 100}},
        AxisCase{"LoadOver100", 0, 130, 5, ValueRange{0, 100}, {0, 50, 100, 150}},
        AxisCase{"Frequency", 49.9, 50.1, 5, ValueRange{48, 52}, {48, 49, 50, 51, 52}},
        AxisCase{"Negative", -12.5, 3, 4, std::nullopt, {-15, -10, -5, 0, 5}},
        AxisCase{"TenthsNotLost", 0.1, 0.3, 2, std::nullopt, {0.1, 0.2, 0.3}},
        AxisCase{"AFlatLine", 230, 230, 5, std::nullopt, {226, 228, 230, 232, 234}},
        AxisCase{"FlatAtZero", 0, 0, 5, std::nullopt, {-0.5, 0, 0.5}},
        AxisCase{"Large", 0, 86400, 6, std::nullopt, {0, 20000, 40000, 60000, 80000, 100000}},
        AxisCase{"OneStepOnly", 3, 7, 1, std::nullopt, {0, 10}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RoundAxis, ValuesThatAreNoNumbersGiveZeroToOne) {
  for (const auto& [min, max] : {std::pair<double, double>{NAN, 1}, {0, INFINITY}, {5, 1}}) {
    const ValueAxis axis = RoundAxis(min, max, 5);
    EXPECT_EQ(axis.low, 0);
    EXPECT_EQ(axis.high, 1);
  }
}

struct LeastCase {
  const char* field;
  AxisRatings ratings;
  double min, max;
  std::optional<ValueRange> least;
};

TEST(LeastRange, AroundTheRatingElseTheValuesMiddle) {
  const AxisRatings rated{230.0, 24.0, 50.0};
  const LeastCase cases[] = {
      {"output_voltage", rated, 229, 231, ValueRange{207, 253}},
      {"input_voltage", rated, 0, 231, ValueRange{207, 253}},
      {"output_voltage", {}, 119, 121, ValueRange{108, 132}},
      {"battery_voltage", rated, 26, 27, ValueRange{20.4, 27.6}},
      {"battery_voltage", {}, 2.1, 2.3, ValueRange{1.87, 2.53}},
      // Per cell, 2.2 V of a rated 12 V: around the readings, not the rating.
      {"battery_voltage", rated, 2.1, 2.3, ValueRange{1.87, 2.53}},
      {"input_frequency", rated, 49.9, 50.1, ValueRange{48, 52}},
      {"input_frequency", {}, 59.9, 60.1, ValueRange{58, 62}},
      {"output_load_percent", rated, 18, 21, ValueRange{0, 100}},
      {"temperature", rated, 31, 33, ValueRange{22, 42}},
  };
  for (const LeastCase& c : cases) {
    const auto got = LeastRange(c.field, c.ratings, c.min, c.max);
    ASSERT_TRUE(got.has_value()) << c.field;
    EXPECT_NEAR(got->low, c.least->low, 1e-9) << c.field << " " << c.min;
    EXPECT_NEAR(got->high, c.least->high, 1e-9) << c.field << " " << c.min;
  }
  EXPECT_FALSE(LeastRange("input_fault_voltage_x", rated, 1, 2).has_value());
}

}  // namespace
}  // namespace ups_host
