// --simulate UNITS as units: how many, which scenarios, and the lists that
// are refused before anything starts.
#include "ups_host/unit/units.h"

#include <gtest/gtest.h>

#include "ups_host/output/usage_error.h"

namespace {

struct UnitsCase {
  const char* name;
  std::string units;
  // An empty list can serve as the mark for a refusal because no accepted row expects zero units.
  std::vector<std::string> scenarios;  // empty: refused
  std::string refusal = "";            // part of the message when refused
};

void PrintTo(const UnitsCase& s, std::ostream* os) { *os << s.name; }

class SimulateUnits : public ::testing::TestWithParam<UnitsCase> {};

TEST_P(SimulateUnits, OneScenarioPerUnit) {
  const UnitsCase& s = GetParam();
  if (s.scenarios.empty()) {
    try {
      // UsageError is the one exception caught here; any other type leaves the test body and gtest
      // reports it as a failure.
      ups_host::ParseSimulateUnits(s.units);
      ADD_FAILURE() << s.units << " was taken";
    } catch (const ups_host::UsageError& e) {
      // A part of the message is enough, so the wording around it can change without touching the
      // table.
      EXPECT_NE(std::string(e.what()).find(s.refusal), std::string::npos) << e.what();
    }
  } else {
    EXPECT_EQ(ups_host::ParseSimulateUnits(s.units), s.scenarios);
  }
}

const std::vector<std::string> kNone;

// A number before an x repeats the scenario after it, so 0x10 means zero units of "10" and not
// sixteen, and 010 is decimal ten, not octal eight. The limit holds for the sum: 200 and 100 each
// fit, 300 does not. Twenty nines exceed even 64 bits and must still read as too many, not wrap to
// a small count. -1 is no count and is taken for a scenario name.
INSTANTIATE_TEST_SUITE_P(
    Table, SimulateUnits,
    ::testing::Values(
        UnitsCase{"Bare", "", {"normal"}}, UnitsCase{"Count", "3", {"normal", "normal", "normal"}},
        UnitsCase{"OneScenario", "outage", {"outage"}},
        UnitsCase{"Mixed", "normal,2xnoisy,silent", {"normal", "noisy", "noisy", "silent"}},
        UnitsCase{"MostUnits", "256", std::vector<std::string>(256, "normal")},
        UnitsCase{"LeadingZero", "010", std::vector<std::string>(10, "normal")},
        UnitsCase{"Zero", "0", kNone, "asks for 0 units"},
        UnitsCase{"TooMany", "257", kNone, "more than the limit of 256 units"},
        UnitsCase{"FarTooMany", "99999999999999999999", kNone, "the limit of 256 units"},
        UnitsCase{"TooManyRepeated", "200xnormal,100xsilent", kNone, "the limit of 256 units"},
        UnitsCase{"TooManyInOneItem", "257xnoisy", kNone, "the limit of 256 units"},
        UnitsCase{"UnknownScenario", "normal,stormy", kNone, "unknown scenario stormy"},
        UnitsCase{"EmptyItem", "normal,,silent", kNone, "an empty item in normal,,silent"},
        UnitsCase{"TrailingComma", "normal,", kNone, "an empty item"},
        UnitsCase{"LeadingComma", ",normal", kNone, "an empty item"},
        UnitsCase{"RepeatWithoutScenario", "2x", kNone, "unknown scenario \"\""},
        UnitsCase{"ZeroRepeat", "0xnormal", kNone, "asks for 0 units"},
        UnitsCase{"Hex", "0x10", kNone, "asks for 0 units"},
        UnitsCase{"Negative", "-1", kNone, "unknown scenario -1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Units, PortsTakeConsecutiveDataIdsAndOnePortIsOneUnit) {
  ups_host::RunOptions options;
  options.ports = {"/dev/a", "/dev/b"};
  // Two below 2^32, so two ports use up the last two 32-bit ids and a third would wrap to 0.
  options.data_id = 4294967294u;
  const std::vector<ups_host::UnitPlan> units = ups_host::PlanUnits(options);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].data_id, 4294967294u);
  EXPECT_EQ(units[1].data_id, 4294967295u);

  options.ports.push_back("/dev/c");
  EXPECT_THROW(ups_host::PlanUnits(options), ups_host::UsageError) << "ids past the largest";
  // Back to a low id, so that the repeated port is the sole reason left for the next refusal.
  options.data_id = 1;
  options.ports = {"/dev/a", "/dev/a"};
  EXPECT_THROW(ups_host::PlanUnits(options), ups_host::UsageError) << "one port, two units";
}

}  // namespace
