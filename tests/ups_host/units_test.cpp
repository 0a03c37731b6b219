// --simulate UNITS as units: how many, which scenarios, and the lists that
// are refused before anything starts.
#include "ups_host/unit/units.h"

#include <gtest/gtest.h>

#include "ups_host/output/usage_error.h"

namespace {

struct UnitsCase {
  const char* name;
  std::string units;
  // One scenario for each unit, in the order of the list; repeats are written out, so 2xnoisy
  // stands here as two entries.
  std::vector<std::string> scenarios;  // empty: refused
};

void PrintTo(const UnitsCase& s, std::ostream* os) { *os << s.name; }

class SimulateUnits : public ::testing::TestWithParam<UnitsCase> {};

TEST_P(SimulateUnits, OneScenarioPerUnit) {
  const UnitsCase& s = GetParam();
  if (s.scenarios.empty()) {
    // Only the type of the exception is checked, so a row does not tell which rule refused the
    // list.
    EXPECT_THROW(ups_host::ParseSimulateUnits(s.units), ups_host::UsageError);
  } else {
    EXPECT_EQ(ups_host::ParseSimulateUnits(s.units), s.scenarios);
  }
}

const std::vector<std::string> kNone;

// 256 is the largest count accepted and 257 the first refused. In TooManyRepeated each item is
// below the limit and the sum of 300 is not, so the items must be added up before judging. A
// repeat needs both a count above zero and a scenario after the x.
INSTANTIATE_TEST_SUITE_P(
    Table, SimulateUnits,
    ::testing::Values(
        UnitsCase{"Bare", "", {"normal"}}, UnitsCase{"Count", "3", {"normal", "normal", "normal"}},
        UnitsCase{"OneScenario", "outage", {"outage"}},
        UnitsCase{"Mixed", "normal,2xnoisy,silent", {"normal", "noisy", "noisy", "silent"}},
        UnitsCase{"MostUnits", "256", std::vector<std::string>(256, "normal")},
        UnitsCase{"Zero", "0", kNone}, UnitsCase{"TooMany", "257", kNone},
        UnitsCase{"TooManyRepeated", "200xnormal,100xsilent", kNone},
        UnitsCase{"UnknownScenario", "normal,stormy", kNone},
        UnitsCase{"EmptyItem", "normal,,silent", kNone},
        UnitsCase{"TrailingComma", "normal,", kNone},
        UnitsCase{"RepeatWithoutScenario", "2x", kNone}, UnitsCase{"ZeroRepeat", "0xnormal", kNone},
        UnitsCase{"Negative", "-1", kNone}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Units, PortsTakeConsecutiveDataIdsAndOnePortIsOneUnit) {
  ups_host::RunOptions options;
  options.ports = {"/dev/a", "/dev/b"};
  options.data_id = 4294967294u;
  const std::vector<ups_host::UnitPlan> units = ups_host::PlanUnits(options);
  // Without both plans the lines below would index past the end, so the test stops here.
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].data_id, 4294967294u);
  EXPECT_EQ(units[1].data_id, 4294967295u);

  // The third port would need id 4294967296, which no longer fits 32 bits.
  options.ports.push_back("/dev/c");
  EXPECT_THROW(ups_host::PlanUnits(options), ups_host::UsageError) << "ids past the largest";
  // With the ids in range again, the throw below can come only from the port named twice.
  options.data_id = 1;
  options.ports = {"/dev/a", "/dev/a"};
  EXPECT_THROW(ups_host::PlanUnits(options), ups_host::UsageError) << "one port, two units";
}

}  // namespace
