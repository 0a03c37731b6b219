/*
 * Checks the simulated unit in-process, with no terminal between. Scenarios are polled through
 * AnswerStatus, commanded through Apply, and judged by the fixed columns of the reply text. A
 * scenario moves on as it is polled, so polls serve as the clock and an extra one shifts what
 * follows. The last test instead drives a UnitModel directly and passes time to it with Elapse.
 */
#include "sim/unit_model.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "sim/reply_format.h"
#include "sim/scenario.h"

namespace {

std::vector<std::string> StatusBytes(Scenario& scenario, int polls) {
  std::vector<std::string> out;
  for (int i = 0; i < polls; ++i) {
    const std::optional<Response> response = scenario.AnswerStatus();
    out.push_back(response ? response->Bytes() : "<none>");
  }
  return out;
}

// Reads a number by position, so the reply must reach at least to column at; substr() throws
// beyond the end. Text that is not a number reads as 0.
double Field(const std::string& reply, std::size_t at, std::size_t width) {
  return std::atof(reply.substr(at, width).c_str());
}
double InputVolts(const std::string& r) { return Field(r, 1, 5); }
double Frequency(const std::string& r) { return Field(r, 23, 4); }
double Battery(const std::string& r) { return Field(r, 28, 4); }
// The eight flags start at column 38 with bit 7 first, so bit 7 is at 38, bit 2 at 43 and bit 0 at
// 45. In 11001001 bits 7, 6, 3 and 0 are set.
bool Bit(const std::string& r, int bit) { return r[38 + 7 - bit] == '1'; }

class SeededScenario : public ::testing::TestWithParam<ScenarioKind> {};

TEST_P(SeededScenario, SameSeedSameLine) {
  auto a = MakeScenario(GetParam(), Mains::k230V50Hz, 42);
  auto b = MakeScenario(GetParam(), Mains::k230V50Hz, 42);
  // The neighbouring seed shows that the seed matters; without it, a scenario with constant
  // replies would pass too.
  auto c = MakeScenario(GetParam(), Mains::k230V50Hz, 43);
  const auto first = StatusBytes(*a, 300);
  EXPECT_EQ(first, StatusBytes(*b, 300));
  EXPECT_NE(first, StatusBytes(*c, 300));
}

std::string KindName(const ::testing::TestParamInfo<ScenarioKind>& info) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a kind added later.
  switch (info.param) {
    case ScenarioKind::kNormal:
      return "Normal";
    case ScenarioKind::kOutage:
      return "Outage";
    case ScenarioKind::kNoisy:
      return "Noisy";
    case ScenarioKind::kSilent:
      return "Silent";
    case ScenarioKind::kWeakBattery:
      return "WeakBattery";
    case ScenarioKind::kPoorRegulation:
      return "PoorRegulation";
    case ScenarioKind::kIgnoresTests:
      return "IgnoresTests";
    case ScenarioKind::kNeverOnBattery:
      return "NeverOnBattery";
  }
  return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Kinds, SeededScenario,
                         ::testing::Values(ScenarioKind::kNormal, ScenarioKind::kOutage,
                                           ScenarioKind::kNoisy, ScenarioKind::kWeakBattery,
                                           ScenarioKind::kPoorRegulation,
                                           ScenarioKind::kIgnoresTests,
                                           ScenarioKind::kNeverOnBattery),
                         KindName);

struct MainsCase {
  Mains mains;
  double volts;
  double hertz;
};

// Names the row in test listings.
void PrintTo(const MainsCase& c, std::ostream* os) { *os << c.volts << " V"; }

class NormalMains : public ::testing::TestWithParam<MainsCase> {};

// A long run drifts but stays a healthy supply, and every reply keeps its form.
TEST_P(NormalMains, DriftsNearNominal) {
  const MainsCase& m = GetParam();
  auto scenario = MakeScenario(ScenarioKind::kNormal, m.mains, 7);
  double lowest = 1e9, highest = 0;
  for (int i = 0; i < 10000; ++i) {
    const std::optional<Response> response = scenario->AnswerStatus();
    ASSERT_TRUE(response);
    ASSERT_EQ(response->kind, ResponseKind::kReply);
    const std::string& reply = response->text;
    ASSERT_TRUE(IsStatusReply(reply)) << reply;
    ASSERT_EQ(response->Bytes(), reply + "\r");
    const double volts = InputVolts(reply);
    lowest = std::min(lowest, volts);
    highest = std::max(highest, volts);
    // Five percent allows 218.5 to 241.5 V around 230 and 114 to 126 V around 120.
    ASSERT_NEAR(volts, m.volts, m.volts * 0.05) << reply;
    ASSERT_NEAR(Frequency(reply), m.hertz, 0.5) << reply;
    ASSERT_NEAR(Battery(reply), 2.27, 0.05) << reply;
    ASSERT_FALSE(Bit(reply, 7)) << reply;
    ASSERT_FALSE(Bit(reply, 6)) << reply;
  }
  // The band alone would accept a voltage that never changes; the two extremes must differ as
  // well.
  EXPECT_LT(lowest, highest) << "the mains never moved";
}

INSTANTIATE_TEST_SUITE_P(Mains, NormalMains,
                         ::testing::Values(MainsCase{Mains::k230V50Hz, 230, 50},
                                           MainsCase{Mains::k120V60Hz, 120, 60}),
                         [](const ::testing::TestParamInfo<MainsCase>& info) {
                           // Gives At230V and At120V. The text from PrintTo holds a space, which a
                           // test name may not.
                           return "At" + std::to_string(static_cast<int>(info.param.volts)) + "V";
                         });

TEST(Outage, MainsFailThenTheBatteryRunsDown) {
  auto scenario = MakeScenario(ScenarioKind::kOutage, Mains::k230V50Hz, 5);
  std::vector<std::string> replies;
  // 200 polls have to be enough for the battery to reach its floor, which the last check of this
  // test requires.
  for (int i = 0; i < 200; ++i) replies.push_back(scenario->AnswerStatus()->text);

  for (unsigned i = 0; i < kPollsBeforeOutage; ++i) {
    EXPECT_FALSE(Bit(replies[i], 7)) << i << ": " << replies[i];
    EXPECT_GT(InputVolts(replies[i]), 200) << replies[i];
  }
  // The last reading with the mains present is the baseline that each later one must stay below.
  const double before = Battery(replies[kPollsBeforeOutage - 1]);
  bool low_seen = false;
  for (std::size_t i = kPollsBeforeOutage; i < replies.size(); ++i) {
    const std::string& r = replies[i];
    ASSERT_TRUE(IsStatusReply(r)) << r;
    EXPECT_TRUE(Bit(r, 7)) << i << ": " << r;
    EXPECT_EQ(r.substr(1, 5), "000.0") << r;
    EXPECT_GT(Field(r, 13, 5), 200) << "the inverter holds the output: " << r;
    EXPECT_LT(Battery(r), before) << r;
    EXPECT_LE(Battery(r), Battery(replies[i - 1])) << "battery rose at poll " << i;
    EXPECT_GE(Battery(r), UnitModel::kBatteryFloorVolts) << r;
    // Low once at the threshold, and low from then on.
    if (Bit(r, 6)) {
      // The reply gives the battery to two decimals, so the printed value can differ from the
      // modelled one by up to 0.005 on either side of the threshold.
      EXPECT_LE(Battery(r), UnitModel::kBatteryLowVolts + 0.005) << r;
    } else {
      EXPECT_GE(Battery(r), UnitModel::kBatteryLowVolts - 0.005) << r;
    }
    if (low_seen) {
      EXPECT_TRUE(Bit(r, 6)) << r;
    }
    // Updated after the check above, so the flag may rise at any poll but may not fall again
    // afterwards.
    low_seen = low_seen || Bit(r, 6);
  }
  EXPECT_TRUE(low_seen);
  EXPECT_FALSE(Bit(replies[kPollsBeforeOutage], 6)) << "low at once";
  EXPECT_EQ(Battery(replies.back()), UnitModel::kBatteryFloorVolts);
}

// A battery test runs the load on the battery with the mains still there,
// and one until battery low ends with the reply that shows it low.
TEST(BatteryTest, DrawsOnTheBatteryAndEndsAtBatteryLow) {
  auto scenario = MakeScenario(ScenarioKind::kNormal, Mains::k230V50Hz, 3);
  // Taken before the command, as the level that the voltage must stay under during the test.
  const double floating = Battery(scenario->AnswerStatus()->text);
  scenario->Apply(UnitCommand::kTestUntilLow, 0);
  std::string r;
  int polls = 0;
  // Bit 2 is set while a battery test runs. The loop polls before each check, so on leaving it r
  // holds the first reply with the bit clear, the one that must show the battery low.
  for (r = scenario->AnswerStatus()->text; Bit(r, 2); r = scenario->AnswerStatus()->text) {
    ASSERT_LT(++polls, 200) << "the test never ended: " << r;
    EXPECT_FALSE(Bit(r, 7)) << "the mains are there: " << r;
    EXPECT_GT(InputVolts(r), 200) << r;
    EXPECT_LT(Battery(r), floating) << r;
    EXPECT_FALSE(Bit(r, 6)) << "low ends the test: " << r;
  }
  EXPECT_GT(polls, 3);
  EXPECT_TRUE(Bit(r, 6)) << "the reply that ends it shows the battery low: " << r;
  EXPECT_LE(Battery(r), UnitModel::kBatteryLowVolts) << r;
  // One more poll: the low flag belongs to the reply that ends the test and must be gone from the
  // next.
  const std::string after = scenario->AnswerStatus()->text;
  EXPECT_FALSE(Bit(after, 6)) << "charging again: " << after;
  EXPECT_FALSE(Bit(after, 2)) << after;
}

TEST(Silent, NeverAnswers) {
  auto scenario = MakeScenario(ScenarioKind::kSilent, Mains::k230V50Hz, 1);
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(scenario->AnswerStatus());
}

}  // namespace

namespace {

// Polls of a test until low, from the command to the reply that ends it.
int TestUntilLowPolls(ScenarioKind kind) {
  auto scenario = MakeScenario(kind, Mains::k230V50Hz, 5);
  scenario->AnswerStatus();
  scenario->Apply(UnitCommand::kTestUntilLow, 0);
  // Starts at 1 because the loop condition polls before the count goes up. A unit that never sets
  // bit 2 gives 1, and one that shows it in 20 replies gives 21. The bound of 500 ends the loop
  // for a test that does not finish.
  int polls = 1;
  while (Bit(scenario->AnswerStatus()->text, 2) && polls < 500) ++polls;
  return polls;
}

// The units an acceptance plan is to fail, each in its own way.
TEST(PlanFaults, EachScenarioHasItsOwnFault) {
  const int sound = TestUntilLowPolls(ScenarioKind::kNormal);
  EXPECT_GT(sound, 15);
  // Less than a fifth of the sound unit's polls: against 16, a count of 3 passes (15) and 4 does
  // not (20).
  EXPECT_LT(TestUntilLowPolls(ScenarioKind::kWeakBattery) * 5, sound) << "a weak battery";
  EXPECT_EQ(TestUntilLowPolls(ScenarioKind::kIgnoresTests), 1) << "TL changes nothing";

  auto poor = MakeScenario(ScenarioKind::kPoorRegulation, Mains::k230V50Hz, 5);
  EXPECT_NEAR(Field(poor->AnswerStatus()->text, 13, 5), 230, 5) << "on line: the mains";
  poor->Apply(UnitCommand::kQuickTest, 0);
  const std::string testing = poor->AnswerStatus()->text;
  ASSERT_TRUE(Bit(testing, 2)) << testing;
  // 230 * 1.08 is 248.4, so 247.9 to 248.9 V passes, well clear of the on-line limit of 235.
  EXPECT_NEAR(Field(testing, 13, 5), 230 * 1.08, 0.5) << "on battery: 8 % high";
}

TEST(PlanFaults, MainsCutFromOnePollToAnother) {
  // Polls count from 0; the cut includes its first number and excludes its second, so polls 3, 4
  // and 5 show the flag.
  auto scenario = MakeScenario(ScenarioKind::kNormal, Mains::k230V50Hz, 5, MainsCut{3, 6});
  std::string bits;
  for (int i = 0; i < 9; ++i) bits += Bit(scenario->AnswerStatus()->text, 7) ? '1' : '0';
  EXPECT_EQ(bits, "000111000");
}

// Its mains cut, the unit runs on its battery (no input, the battery
// falling) but its utility-fail flag never shows it.
TEST(PlanFaults, NeverOnBatteryHidesTheMainsCut) {
  auto scenario = MakeScenario(ScenarioKind::kNeverOnBattery, Mains::k230V50Hz, 5, MainsCut{1, 9});
  // Uses up poll 0, the one before the cut. The five that follow are polls 1 to 5, all inside it.
  scenario->AnswerStatus();
  for (int i = 0; i < 5; ++i) {
    const std::string reply = scenario->AnswerStatus()->text;
    EXPECT_FALSE(Bit(reply, 7)) << reply;
    EXPECT_EQ(Field(reply, 1, 5), 0) << "no input: " << reply;
  }
}

TEST(PlanFaults, BatteryRunsDownByTheClockWhenGivenARate) {
  SimRng rng(5);
  UnitModel model(Mains::k230V50Hz, rng);
  model.SetDischargeRate(0.1);
  model.FailMains();
  EXPECT_DOUBLE_EQ(model.Poll().battery_voltage, 2.15) << "the sag off float";
  model.Elapse(1.5);
  // 2.15 less 0.1 * 1.5 is 2.00.
  EXPECT_NEAR(model.Poll().battery_voltage, 2.0, 1e-9);
  // A further poll with no time passed must leave the voltage alone: with a rate set, the clock
  // drains the battery, not the number of polls.
  model.Elapse(0);
  EXPECT_NEAR(model.Poll().battery_voltage, 2.0, 1e-9) << "no time, no charge drawn";
}

}  // namespace
