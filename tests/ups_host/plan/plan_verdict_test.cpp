// A plan's steps and verdict on readings made up here: a small unit that
// carries out (or ignores) the commands the steps send, a poll a second.
// Each case names what the verdict must say; none may pass by default.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

#include "ups_host/plan/plan_file.h"
#include "ups_host/plan/verdict.h"

namespace ups_host {
namespace {

// Drives plan texts through ParsePlan, PlanRunner and Evaluate against a simulated unit, and
// checks step results, commands sent, events and the verdict. In each loop FakeUnit::Next makes
// the reading for second t, the runner's Poll turns it into actions, and Take hands the commands
// back to the unit, so a command shows its effect in the next reading at the earliest. RunPlan
// wraps that loop for the table of cases and for the figure tests, while the tests of stopping and
// cancelling drive the runner themselves because they need its state between polls. Next must run
// before Take, since Take judges whether the line is silent by the time of the last poll. Separate
// replies in text form check which fields PlanPollOf lets through.
struct FakeUnit {
  bool obeys = true;      // carries out test commands
  bool answers = true;    // a record every poll
  double battery = 2.25;  // V
  double drop = 0.01;     // V a poll while on battery
  double output_on_battery = 230;
  std::optional<double> output_on_line = 230;  // none: the field is not a number
  std::function<bool(double)> unplugged = [](double) { return false; };
  std::function<bool(double)> answering = [](double) { return true; };
  std::function<bool(double)> fault = [](double) { return false; };
  bool obeys_cancel = true;
  int minute_polls = 60;  // how long a minute of T<n> lasts
  int test_left = 0;      // polls; -1 until battery low
  // Holds commands the unit ignored or never received as well, so a test can count what the runner
  // sent apart from what it achieved.
  std::vector<std::string> sent;

  // Time of the last poll, set by Next and read by Take. A command issued between two polls, as
  // after a Stop, is therefore judged by the silence of the poll before it.
  double now = 0;

  PlanPoll Next(double t) {
    now = t;
    PlanPoll p;
    p.t = t;
    p.time = "t" + std::to_string(static_cast<int>(t));
    if (!answers || !answering(t)) {
      // The unit goes on all the same.
      if (test_left != 0) battery -= drop;
      // Only a counted test runs down here. One until battery low stays at -1 through the silence,
      // and because the battery level is not compared in this branch, it can end only at a poll
      // that is answered.
      if (test_left > 0) --test_left;
      return p;
    }
    const bool mains_out = unplugged(t);
    // Any value but 0 means a test, so the -1 of a test until battery low counts too. The value is
    // taken before the countdown below, so the poll that ends a test still drains the battery and
    // still reports the battery's output.
    const bool testing = test_left != 0;
    if (mains_out || testing) battery -= drop;
    const bool low = battery <= 1.9;
    // Battery low ends a test of any kind. From 2.25 V at 0.1 V a poll the fourth poll gives 1.85
    // V, which is at or below 1.9 V, and the test stops there.
    if (testing && low) test_left = 0;
    // The countdown comes before the flags are set, so a test of n polls shows in n - 1 records
    // and the nth shows it over. A quick test of 3 polls shows twice, then clears.
    if (test_left > 0) --test_left;
    StatusBits bits;
    bits.on_battery = mains_out;
    // Uses the state from before the test was ended, so the record that clears the test flag still
    // carries battery low. That one record is what separates a test ended by the battery from a
    // test that merely stopped.
    bits.battery_low = low && (mains_out || testing);
    bits.test_in_progress = testing && test_left != 0;
    bits.ups_failed = fault(t);
    p.record = true;
    p.flags = bits;
    // On battery the output is always a number. Only on line can the field be empty, which lets a
    // case take away the line measurement and keep the battery one.
    p.output_voltage =
        mains_out || testing ? std::optional<double>(output_on_battery) : output_on_line;
    p.input_frequency = mains_out ? 0 : 50;
    p.load = 20;
    p.battery_voltage = battery;
    p.temperature = 30;
    // Recharging follows the copy into the record, so the first reading after a test shows the
    // drained level: 2.22 V after a quick test at the default drop, and 2.27 V only one poll
    // later.
    if (!mains_out && !testing && battery < 2.25) battery += 0.05;
    return p;
  }
  void Take(const UnitCommand& c) {
    // Recorded before the check for a silent line, so a cancel lost on the way still appears in
    // the expected commands.
    sent.push_back(CommandBytes(c));
    // A command into a line that is silent does not reach the unit.
    if (!obeys || !answers || !answering(now)) return;
    if (c.kind == UnitCommand::Kind::kQuickTest) test_left = 3;
    // With the default of 60 polls a minute, one minute sets 60. A case that sets minute_polls to
    // 10 gets a unit that ends the same command after 10 polls.
    if (c.kind == UnitCommand::Kind::kTestMinutes) test_left = minute_polls * c.minutes;
    if (c.kind == UnitCommand::Kind::kTestUntilLow) test_left = -1;
    // With obeys_cancel off the test goes on and later records keep showing it, which is how a
    // cancel that has no effect is played.
    if (c.kind == UnitCommand::Kind::kCancelTest && obeys_cancel) test_left = 0;
  }
};

// Outlives the runner, which is local to RunPlan, so the step results are copied out. The plan
// sits on the heap so that its address stays the same when the outcome is returned or moved, and
// the criterion pointers inside the verdict stay valid.
struct PlanOutcome {
  std::unique_ptr<Plan> plan;  // what the verdict's criteria point into
  Verdict verdict;
  std::vector<std::string> sent;
  std::vector<StepResult> steps;
  std::vector<std::string> events;
};

// Polls the unit once a second until the plan ends (or `most` polls);
// `during` may act on the runner at each poll (a technician's answer).
PlanOutcome RunPlan(const std::string& text, FakeUnit unit,
                    const std::function<void(PlanRunner&, double)>& during = nullptr,
                    int most = 200) {
  // The unit came in by value, so changes made during the run stay in this copy. The caller's unit
  // keeps an empty list of sent commands, and the list has to be read from the outcome.
  PlanOutcome run;
  run.plan = std::make_unique<Plan>(ParsePlan(text, "p.toml"));
  PlanRunner runner(*run.plan, false);
  double t = 0;
  // The cap on polls keeps a runner that never finishes from hanging the test. With the default of
  // 200 the last poll is at t = 199.
  for (int i = 0; i < most && !runner.finished(); ++i, t += 1) {
    // Called before the poll, so an answer given at t = 3 is already known to the runner when it
    // handles the reading of t = 3.
    if (during) during(runner, t);
    const PlanActions actions = runner.Poll(unit.Next(t));
    // Commands reach the unit after the runner has judged the reading, so a test asked for at t =
    // 0 first shows at t = 1.
    for (const UnitCommand& c : actions.commands) unit.Take(c);
    for (const HostEvent& e : actions.events) run.events.push_back(e.message);
  }
  if (!runner.finished()) {
    // Reached when the cap ran out first. The runner is stopped so that the step under way gets a
    // result before the verdict is taken, and the events of the stop are kept for failure
    // messages.
    for (const HostEvent& e : runner.Stop("the run was stopped", t, "end").events) {
      run.events.push_back(e.message);
    }
  }
  UnitRatings ratings;
  // Within 5 percent of 230 V is 218.5 V to 241.5 V, so the unit's usual 230 V passes and the 250
  // V of one case fails.
  ratings.voltage = 230;
  ratings.frequency = 50;
  run.verdict = Evaluate(runner, ratings);
  run.sent = unit.sent;
  for (const StepRecord& s : runner.steps()) run.steps.push_back(s.result);
  return run;
}

// The second settle step needs a name of its own because the first criterion picks its steps by
// name, and an unnamed step goes by its kind. The two output-voltage criteria differ in their "on"
// value, which becomes part of their names and keeps them apart as keys of the expected results.
const char* const kQuickPlan = R"(name = "q"
[[step]]
kind = "settle"
duration = "3s"
[[step]]
kind = "quick-test"
start_within = "3s"
limit = "20s"
[[step]]
kind = "settle"
name = "after"
duration = "2s"
[[criterion]]
kind = "output-voltage"
on = "line"
within_percent = 5
steps = ["settle", "after"]
[[criterion]]
kind = "output-voltage"
on = "battery"
within_percent = 5
steps = ["quick-test"]
[[criterion]]
kind = "battery-after-quick-test"
at_least_volts = 2.1
[[criterion]]
kind = "no-fault"
)";

// The limit of 30 s lies above both the 10 s the criterion asks for and the expected 20 s. A test
// cut off at the limit has therefore already run longer than the criterion needs.
const char* const kRuntimePlan = R"(name = "r"
expected_runtime = "20s"
[[step]]
kind = "until-low"
start_within = "3s"
limit = "30s"
[[criterion]]
kind = "runtime"
at_least = "10s"
)";

// No limit is given here, unlike in the other battery plans. The criterion asks for 30 s of the 60
// s test, so battery low partway can still give a measured runtime, either long enough or too
// short.
const char* const kTimedPlan = R"(name = "t"
[[step]]
kind = "timed-test"
minutes = 1
start_within = "3s"
[[criterion]]
kind = "runtime"
at_least = "30s"
)";

// Filled by position, so the order of the members matters. The last one has a default, which lets
// the cases that need no technician leave it out.
struct Case {
  const char* name;
  std::string plan;
  std::function<void(FakeUnit&)> unit;
  VerdictResult verdict;
  std::map<std::string, CriterionResult> criteria;  // every criterion of the plan
  std::vector<std::string> sent;                    // the commands, as sent
  std::vector<StepResult> steps;
  std::function<void(PlanRunner&, double)> during = nullptr;
};

// GoogleTest finds this by argument type and prints the case's name in its messages instead of
// dumping the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr auto kPass = CriterionResult::kPass;
constexpr auto kFail = CriterionResult::kFail;
constexpr auto kNotMeasured = CriterionResult::kNotMeasured;
constexpr auto kDone = StepResult::kDone;
constexpr auto kFailed = StepResult::kFailed;
constexpr auto kNotRun = StepResult::kNotRun;

class PlanCase : public ::testing::TestWithParam<Case> {};

TEST_P(PlanCase, EndsInItsVerdict) {
  const Case& c = GetParam();
  FakeUnit unit;
  // A case with no change to make passes nullptr. Calling an empty std::function would throw
  // std::bad_function_call, hence the check.
  if (c.unit) c.unit(unit);
  const PlanOutcome run = RunPlan(c.plan, unit, c.during);
  std::string events;
  // The events are joined into one text so that a failed comparison shows how the run went.
  for (const std::string& e : run.events) events += e + "\n";
  EXPECT_EQ(run.verdict.result, c.verdict) << events;
  EXPECT_EQ(run.sent, c.sent);
  EXPECT_EQ(run.steps, c.steps) << events;
  // Equal sizes, with each outcome found by name below, mean that the plan's criteria and the
  // expected ones match. A criterion missing from the verdict would fail here and not pass
  // unnoticed.
  ASSERT_EQ(run.verdict.criteria.size(), c.criteria.size());
  for (const CriterionOutcome& o : run.verdict.criteria) {
    const auto expected = c.criteria.find(o.criterion->name);
    // Ends the test before the iterator is used, since the end of the map must not be
    // dereferenced.
    ASSERT_NE(expected, c.criteria.end()) << o.criterion->name;
    EXPECT_EQ(o.result, expected->second)
        << o.criterion->name << ": " << o.measured << " / " << o.reason;
    // Every result says what it rests on.
    if (o.result == kNotMeasured) {
      // A criterion without a measurement has to say why, so a reader of the verdict can tell
      // missing data from a pass.
      EXPECT_FALSE(o.reason.empty()) << o.criterion->name;
    }
    if (o.result == kFail) {
      EXPECT_FALSE(o.measured.empty()) << o.criterion->name;
      // A failure names both the value and the moment it went out of range.
      EXPECT_FALSE(o.crossed_at.empty()) << o.criterion->name;
    }
  }
}

// The drop sets how long a battery lasts. At 0.02 V a poll it takes 18 polls from 2.25 V to 1.9 V,
// enough for a runtime of 10 s but short of 30 s. At 0.1 V a quick test of 3 polls leaves 1.95 V,
// below the 2.1 V asked. At 0.001 V the 30 s limit comes first. A failed step makes the verdict
// incomplete even where a criterion passed, as when a prompt times out while the line records are
// fine.
INSTANTIATE_TEST_SUITE_P(
    Plans, PlanCase,
    ::testing::Values(Case{"QuickTestPasses",
                           kQuickPlan,
                           nullptr,
                           VerdictResult::kPassed,
                           {{"output-voltage on line", kPass},
                            {"output-voltage on battery", kPass},
                            {"battery-after-quick-test", kPass},
                            {"no-fault", kPass}},
                           {"T\r"},
                           {kDone, kDone, kDone}},
                      Case{"WeakBatteryAfterQuickTest",
                           kQuickPlan,
                           [](FakeUnit& u) { u.drop = 0.1; },
                           VerdictResult::kFailed,
                           {{"output-voltage on line", kPass},
                            {"output-voltage on battery", kPass},
                            {"battery-after-quick-test", kFail},
                            {"no-fault", kPass}},
                           {"T\r"},
                           {kDone, kDone, kDone}},
                      Case{"OutputOffOnBattery",
                           kQuickPlan,
                           [](FakeUnit& u) { u.output_on_battery = 250; },
                           VerdictResult::kFailed,
                           {{"output-voltage on line", kPass},
                            {"output-voltage on battery", kFail},
                            {"battery-after-quick-test", kPass},
                            {"no-fault", kPass}},
                           {"T\r"},
                           {kDone, kDone, kDone}},
                      Case{"TestIgnored",
                           kQuickPlan,
                           [](FakeUnit& u) { u.obeys = false; },
                           VerdictResult::kIncomplete,
                           {{"output-voltage on line", kNotMeasured},
                            {"output-voltage on battery", kNotMeasured},
                            {"battery-after-quick-test", kNotMeasured},
                            {"no-fault", kNotMeasured}},
                           // Should the unit start it late, it is cancelled all the same.
                           {"T\r", "CT\r"},
                           {kDone, kFailed, kNotRun}},
                      Case{"OutputNotANumber",
                           kQuickPlan,
                           [](FakeUnit& u) { u.output_on_line.reset(); },
                           VerdictResult::kIncomplete,
                           {{"output-voltage on line", kNotMeasured},
                            {"output-voltage on battery", kPass},
                            {"battery-after-quick-test", kPass},
                            {"no-fault", kPass}},
                           {"T\r"},
                           {kDone, kDone, kDone}},
                      Case{"FaultFlag",
                           kQuickPlan,
                           [](FakeUnit& u) { u.fault = [](double t) { return t == 1; }; },
                           VerdictResult::kFailed,
                           {{"output-voltage on line", kPass},
                            {"output-voltage on battery", kPass},
                            {"battery-after-quick-test", kPass},
                            {"no-fault", kFail}},
                           {"T\r"},
                           {kDone, kDone, kDone}},
                      Case{"LineLost",
                           kQuickPlan,
                           [](FakeUnit& u) { u.answers = false; },
                           VerdictResult::kIncomplete,
                           {{"output-voltage on line", kNotMeasured},
                            {"output-voltage on battery", kNotMeasured},
                            {"battery-after-quick-test", kNotMeasured},
                            {"no-fault", kNotMeasured}},
                           {},
                           {kFailed, kNotRun, kNotRun}},
                      Case{"RuntimeToBatteryLow",
                           kRuntimePlan,
                           [](FakeUnit& u) { u.drop = 0.02; },
                           VerdictResult::kPassed,
                           {{"runtime", kPass}},
                           {"TL\r"},
                           {kDone}},
                      Case{"RuntimeShort",
                           kRuntimePlan,
                           [](FakeUnit& u) { u.drop = 0.1; },
                           VerdictResult::kFailed,
                           {{"runtime", kFail}},
                           {"TL\r"},
                           {kDone}},
                      // The limit passes before battery low: the test is cancelled, and
                      // its length already exceeds what the criterion asks.
                      Case{"RuntimePastTheLimit",
                           kRuntimePlan,
                           [](FakeUnit& u) { u.drop = 0.001; },
                           VerdictResult::kPassed,
                           {{"runtime", kPass}},
                           {"TL\r", "CT\r"},
                           {kDone}},
                      Case{"TimedTestRunsItsMinutes",
                           kTimedPlan,
                           nullptr,
                           VerdictResult::kPassed,
                           {{"runtime", kPass}},
                           {"T01\r"},
                           {kDone}},
                      // The unit ends T01 after 10 s, without battery low: not what
                      // was asked, so the step failed and the runtime is unknown.
                      Case{"TimedTestEndsEarly",
                           kTimedPlan,
                           [](FakeUnit& u) { u.minute_polls = 10; },
                           VerdictResult::kIncomplete,
                           {{"runtime", kNotMeasured}},
                           {"T01\r"},
                           {kFailed}},
                      // Battery low ends it early: a runtime measured, and short.
                      Case{"TimedTestEndsOnBatteryLow",
                           kTimedPlan,
                           [](FakeUnit& u) { u.drop = 0.02; },
                           VerdictResult::kFailed,
                           {{"runtime", kFail}},
                           {"T01\r"},
                           {kDone}},
                      Case{"PromptSkipped",
                           R"(name = "p"
[[step]]
kind = "prompt"
text = "remove the mains plug"
until = "on battery"
limit = "30s"
[[criterion]]
kind = "output-voltage"
on = "battery"
within_percent = 5
)",
                           nullptr,
                           VerdictResult::kIncomplete,
                           {{"output-voltage on battery", kNotMeasured}},
                           {},
                           {StepResult::kSkipped},
                           [](PlanRunner& r, double t) {
                             if (t == 3) {
                               // The expectation also proves that a prompt was waiting for an
                               // answer at this poll. The step's expected result shows that
                               // passing true skips it.
                               EXPECT_TRUE(r.Answer(true));
                             }
                           }},
                      Case{"PromptShownByTheFlags",
                           R"(name = "p"
[[step]]
kind = "prompt"
text = "remove the mains plug"
until = "on battery"
limit = "30s"
[[step]]
kind = "prompt"
name = "back"
text = "restore the mains"
until = "back on line"
limit = "30s"
[[criterion]]
kind = "output-voltage"
on = "battery"
within_percent = 5
)",
                           [](FakeUnit& u) {
                             // The mains are out for the polls at t = 4 to 7. The first prompt is
                             // met by the on-battery flag and the second by the return to line at
                             // t = 8, so neither step needs an answer.
                             u.unplugged = [](double t) { return t >= 4 && t < 8; };
                           },
                           VerdictResult::kPassed,
                           {{"output-voltage on battery", kPass}},
                           {},
                           {kDone, kDone}},
                      Case{"PromptTimesOut",
                           R"(name = "p"
[[step]]
kind = "prompt"
text = "remove the mains plug"
until = "on battery"
limit = "5s"
[[criterion]]
kind = "line-records"
at_least_percent = 50
)",
                           nullptr,
                           VerdictResult::kIncomplete,
                           {{"line-records", kPass}},
                           {},
                           {kFailed}}),
    [](const auto& info) { return std::string(info.param.name); });

// Which values of a poll a verdict may take: nothing from a reply that is
// not in the Q1 form, and of one that is, every field but a suspect one.
TEST(PlanVerdict, TakesOnlyWhatTheReplyGaveInItsForm) {
  // A malformed field such as 230,0 costs the whole reply, flags included, whereas the dashes in
  // place of a temperature cost that one field only.
  struct Reply {
    const char* name;
    const char* line;
    bool flags;
    std::vector<const char*> values;  // of the five a verdict uses
  };
  const Reply replies[] = {
      {"Q1",
       "(230.1 229.8 230.0 017 50.0 2.27 31.5 00001001\r",
       true,
       {"output_voltage", "input_frequency", "load", "battery_voltage", "temperature"}},
      {"NoTemperature",
       "(230.1 229.8 230.0 017 50.0 2.27 --.- 00001001\r",
       true,
       {"output_voltage", "input_frequency", "load", "battery_voltage"}},
      {"CommaDecimal", "(230.1 229.8 230,0 017 50.0 2,27 31.5 00001001\r", false, {}},
      {"LoadOfTwoDigits", "(230.1 229.8 230.0 17 50.0 2.27 31.5 00001001\r", false, {}},
      {"ShortFlags", "(230.1 229.8 230.0 017 50.0 2.27 31.5 0000100\r", false, {}},
      {"TwelveFields", "(230.1 229.8 230.0 017 50.0 2.27 31.5 0 1 2 3 00001001\r", false, {}},
  };
  // The same record goes with each reply, so a difference between the results can come only from
  // the text line.
  const Bytes record(40, 0);
  for (const Reply& r : replies) {
    const Reading reading = ReadReply(kRecordTypeCode, record, r.line);
    const PlanPoll poll = PlanPollOf(1, "t1", &reading, false);
    // Holds for the malformed replies too: the unit did answer, so the poll counts as a record
    // even though its values are not used.
    EXPECT_TRUE(poll.record) << r.name;
    EXPECT_EQ(poll.flags.has_value(), r.flags) << r.name;
    // Pointers to the optionals pair each field with its name. The order has to be that of the
    // expected lists, since the comparison below respects order.
    const std::pair<const char*, const std::optional<double>*> fields[] = {
        {"output_voltage", &poll.output_voltage},
        {"input_frequency", &poll.input_frequency},
        {"load", &poll.load},
        {"battery_voltage", &poll.battery_voltage},
        {"temperature", &poll.temperature}};
    std::vector<const char*> present;
    for (const auto& [name, value] : fields) {
      if (value->has_value()) present.push_back(name);
    }
    // Both lists are turned into std::string first, because comparing const char* elements would
    // compare addresses and not text.
    EXPECT_EQ(std::vector<std::string>(present.begin(), present.end()),
              std::vector<std::string>(r.values.begin(), r.values.end()))
        << r.name;
  }
  // A null reading stands for a poll without any record. The last argument comes back as the
  // lost-port mark.
  const PlanPoll none = PlanPollOf(2, "t2", nullptr, true);
  EXPECT_FALSE(none.record);
  EXPECT_TRUE(none.port_lost);
  EXPECT_FALSE(none.flags.has_value());
}

TEST(PlanVerdict, FiguresOfATestUntilLow) {
  FakeUnit unit;
  unit.drop = 0.02;  // 2.25 V to 1.9 V in 18 polls
  const PlanOutcome run = RunPlan(kRuntimePlan, unit);
  const PlanFigures& f = run.verdict.figures;
  // Stops here when no runtime was measured, because the optional is dereferenced below.
  ASSERT_TRUE(f.runtime_s.has_value());
  // Battery low was reached, so the figure is the runtime itself and not just a lower bound as it
  // would be after a cancel at the limit.
  EXPECT_FALSE(f.runtime_at_least);
  // The command goes out at t = 0, the test first shows at t = 1 and battery low comes at t = 18,
  // which makes 17 s. The tolerance allows one poll either way, plus rounding.
  EXPECT_NEAR(*f.runtime_s, 17, 1.01);
  // The load is the constant 20 the unit reports, and the expected runtime below is the plan's own
  // 20 s carried into the figures.
  EXPECT_EQ(f.runtime_load, 20);
  EXPECT_EQ(f.expected_runtime_s, 20);
}

TEST(PlanVerdict, TimedTestSaysHowLongItRan) {
  FakeUnit unit;
  unit.minute_polls = 10;
  const PlanOutcome early = RunPlan(kTimedPlan, unit);
  EXPECT_EQ(early.verdict.result, VerdictResult::kIncomplete);
  ASSERT_FALSE(early.events.empty());
  std::string ended;
  for (const std::string& e : early.events) {
    // Keeps the last event that reports a failure, so the check below looks at one message, and an
    // empty text fails it when there was none.
    if (e.find("failed: ") != std::string::npos) ended = e;
  }
  // Ten polls of test show first at t = 1 and are over at t = 10, which is 9 s by the flags.
  EXPECT_NE(ended.find("the test ended early: the flags showed it over after 9 s of the 1 min "
                       "asked, without battery low"),
            std::string::npos)
      << ended;
}

// A battery test the plan leaves under way is cancelled, however it is left,
// and the plan is over only once the flags show what came of the cancel.
TEST(PlanVerdict, ATestLeftUnderWayIsCancelled) {
  // The cancel state tells whether the flags confirmed the end of the test. The list of commands
  // shows how often CT was tried, including tries that were lost on a silent line.
  struct Leaving {
    const char* name;
    std::function<void(FakeUnit&)> unit;
    bool stop_at_5;  // the run is stopped at poll 5 (a signal, its polls done)
    std::vector<std::string> sent;
    StepRecord::Cancel cancel;
    const char* words_end;  // how the step's words end
  };
  // Makes a unit that is silent from the first time up to but not including the second. The bounds
  // are captured by value because the inner function is called long after this one has returned.
  const auto silent = [](double from, double to) {
    return [from, to](FakeUnit& u) {
      u.answering = [from, to](double t) { return t < from || t >= to; };
    };
  };
  const Leaving cases[] = {
      {"Stopped",
       nullptr,
       true,
       {"TL\r", "CT\r"},
       StepRecord::Cancel::kConfirmed,
       "the run was stopped; the test is to be cancelled (CT); the test was cancelled: the flags "
       "showed it over after CT"},
      {"LimitPassed",
       [](FakeUnit& u) { u.drop = 0.001; },
       false,
       {"TL\r", "CT\r"},
       StepRecord::Cancel::kConfirmed,
       "passed before battery low; the test is to be cancelled (CT); the test was cancelled: the "
       "flags showed it over after CT"},
      // Silent from poll 5 to 20: the step fails at poll 14, its CT lost;
      // CT again at the first reading, which still shows the test.
      {"LineLostThenBack",
       silent(5, 20),
       false,
       {"TL\r", "CT\r", "CT\r"},
       StepRecord::Cancel::kConfirmed,
       "; the test was cancelled: the flags showed it over after CT"},
      // Silent for good: the wait lasts the step's limit, then it is said.
      {"LineLostForGood",
       silent(5, 1000),
       false,
       {"TL\r", "CT\r"},
       StepRecord::Cancel::kNotConfirmed,
       "the cancel is not confirmed: no reading from the line by the end of the step's limit"},
      {"CancelIgnored",
       [](FakeUnit& u) { u.obeys_cancel = false; },
       true,
       {"TL\r", "CT\r", "CT\r", "CT\r"},
       StepRecord::Cancel::kNotConfirmed,
       "the test was not cancelled: the flags still showed it after 3 CT"},
  };
  for (const Leaving& c : cases) {
    const Plan plan = ParsePlan(kRuntimePlan, "p.toml");
    PlanRunner runner(plan, false);
    FakeUnit unit;
    // Slow enough that battery low cannot end the test first: 30 polls take 0.06 V, from 2.25 V to
    // 2.19 V. A case may override it, so it is set before the case's own change.
    unit.drop = 0.002;
    if (c.unit) c.unit(unit);
    std::vector<std::string> events;
    const auto act = [&](const PlanActions& actions) {
      // The unit gets the commands at once, so the reading of the next poll can already show what
      // they did.
      for (const UnitCommand& command : actions.commands) unit.Take(command);
      for (const HostEvent& e : actions.events) events.push_back(e.name);
    };
    double t = 0;
    for (; t < 200 && !runner.finished(); t += 1) {
      // The stop comes before the poll of the same second, and polling goes on afterwards, because
      // the runner needs later readings to see whether the cancel worked.
      if (c.stop_at_5 && t == 5) act(runner.Stop("the run was stopped", t, "t5"));
      act(runner.Poll(unit.Next(t)));
    }
    // Also catches a runner that would wait for a confirmation forever, since the loop gives up at
    // t = 200.
    EXPECT_TRUE(runner.finished()) << c.name;
    EXPECT_FALSE(runner.owes_cancel()) << c.name;
    EXPECT_EQ(unit.sent, c.sent) << c.name;
    const StepRecord& step = runner.steps()[0];
    EXPECT_EQ(step.cancel, c.cancel) << c.name;
    const std::string words_end = c.words_end;
    // Guards the subtraction below. If the words were shorter than the expected ending, the
    // unsigned difference would wrap and substr would throw.
    ASSERT_GE(step.words.size(), words_end.size()) << c.name << ": " << step.words;
    EXPECT_EQ(step.words.substr(step.words.size() - words_end.size()), words_end)
        << c.name << ": " << step.words;
    // The cancel's outcome has to be the last event of all, so the plan is not reported as over
    // while the question is still open.
    EXPECT_EQ(events.back(), c.cancel == StepRecord::Cancel::kConfirmed ? "plan test cancelled"
                                                                        : "plan test not cancelled")
        << c.name;
  }
}

// Polling that ends while a cancel is owed: said, and nothing more owed.
TEST(PlanVerdict, ACancelNoPollConfirmsIsSaidSo) {
  const Plan plan = ParsePlan(kRuntimePlan, "p.toml");
  PlanRunner runner(plan, false);
  FakeUnit unit;
  // The returned actions are dropped, so the unit never gets the command. The runner's own record
  // of having asked for a test is enough for it to owe a cancel.
  runner.Poll(unit.Next(0));
  const PlanActions stopped = runner.Stop("the run was stopped", 1, "t1");
  ASSERT_EQ(stopped.commands.size(), 1u);
  EXPECT_EQ(stopped.commands[0].kind, UnitCommand::Kind::kCancelTest);
  // The stop alone does not finish the plan here, because the cancel has just been asked for and
  // no reading has answered it yet.
  EXPECT_FALSE(stopped.finished);
  EXPECT_TRUE(runner.owes_cancel());
  // For a caller that can deliver no more readings. It finishes the plan, clears the debt and puts
  // the given reason at the end of the message.
  const PlanActions given_up = runner.GiveUpCancel("polling ended");
  EXPECT_TRUE(given_up.finished);
  EXPECT_TRUE(runner.finished());
  EXPECT_EQ(runner.steps()[0].cancel, StepRecord::Cancel::kNotConfirmed);
  EXPECT_EQ(given_up.events.at(0).message,
            "plan \"r\": step 1 \"until-low\": the cancel is not confirmed: polling ended");
}

TEST(PlanVerdict, ARunStoppedMidwayFailsTheStepUnderWay) {
  const Plan plan = ParsePlan(kQuickPlan, "p.toml");
  PlanRunner runner(plan, false);
  FakeUnit unit;
  runner.Poll(unit.Next(0));
  const PlanActions actions = runner.Stop("the run was stopped", 1, "t1");
  // A settle step starts no battery test, so there is nothing to cancel and the stop finishes the
  // plan at once, with no further poll.
  EXPECT_TRUE(runner.finished());
  EXPECT_EQ(runner.steps()[0].result, StepResult::kFailed);
  EXPECT_EQ(runner.ended_early(), "step 1 \"settle\" failed: the run was stopped");
  ASSERT_FALSE(actions.events.empty());
  EXPECT_EQ(actions.events.back().message,
            "plan \"q\" ended early: step 1 \"settle\" failed: the run was stopped; not run: "
            "\"quick-test\", \"after\"");
  // Default ratings are enough, because a plan that ended early is incomplete whatever its
  // criteria would have measured.
  EXPECT_EQ(Evaluate(runner, UnitRatings{}).result, VerdictResult::kIncomplete);
}

}  // namespace
}  // namespace ups_host
