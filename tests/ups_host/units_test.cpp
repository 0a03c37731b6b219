// --simulate SPEC as units: how many, which scenarios, and the specs that
// are refused before anything starts.
#include "ups_host/units.h"

#include <gtest/gtest.h>

#include "ups_host/usage_error.h"

namespace {

struct Spec {
  const char* name;
  std::string spec;
  std::vector<std::string> scenarios;  // empty: refused
};

void PrintTo(const Spec& s, std::ostream* os) { *os << s.name; }

class SimulateSpec : public ::testing::TestWithParam<Spec> {};

TEST_P(SimulateSpec, GivesOneScenarioPerUnitOrIsRefused) {
  const Spec& s = GetParam();
  if (s.scenarios.empty()) {
    EXPECT_THROW(ups_host::ParseSimulateSpec(s.spec), ups_host::UsageError);
  } else {
    EXPECT_EQ(ups_host::ParseSimulateSpec(s.spec), s.scenarios);
  }
}

const std::vector<std::string> kNone;

INSTANTIATE_TEST_SUITE_P(
    Table, SimulateSpec,
    ::testing::Values(
        Spec{"Bare", "", {"normal"}}, Spec{"Count", "3", {"normal", "normal", "normal"}},
        Spec{"OneScenario", "outage", {"outage"}},
        Spec{"Mixed", "normal,2xnoisy,silent", {"normal", "noisy", "noisy", "silent"}},
        Spec{"MostUnits", "256", std::vector<std::string>(256, "normal")}, Spec{"Zero", "0", kNone},
        Spec{"TooMany", "257", kNone}, Spec{"TooManyRepeated", "200xnormal,100xsilent", kNone},
        Spec{"UnknownScenario", "normal,stormy", kNone}, Spec{"EmptyItem", "normal,,silent", kNone},
        Spec{"TrailingComma", "normal,", kNone}, Spec{"RepeatWithoutScenario", "2x", kNone},
        Spec{"ZeroRepeat", "0xnormal", kNone}, Spec{"Negative", "-1", kNone}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Units, PortsTakeConsecutiveDataIdsAndOnePortIsOneUnit) {
  ups_host::RunOptions options;
  options.ports = {"/dev/a", "/dev/b"};
  options.data_id = 4294967294u;
  const std::vector<ups_host::UnitPlan> units = ups_host::PlanUnits(options);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].data_id, 4294967294u);
  EXPECT_EQ(units[1].data_id, 4294967295u);

  options.ports.push_back("/dev/c");
  EXPECT_THROW(ups_host::PlanUnits(options), ups_host::UsageError) << "ids past the largest";
  options.data_id = 1;
  options.ports = {"/dev/a", "/dev/a"};
  EXPECT_THROW(ups_host::PlanUnits(options), ups_host::UsageError) << "one port, two units";
}

}  // namespace
