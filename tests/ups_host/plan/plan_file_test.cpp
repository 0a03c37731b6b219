// The plan file: every fault refused with the place it is at and what was
// expected there; the shipped example plans read as written.
#include "ups_host/plan/plan_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "ups_host/output/usage_error.h"

namespace ups_host {
namespace {

// A plan with one step and one criterion, for a case to add its fault to.
const std::string kHead = "name = \"p\"\n[[step]]\nkind = \"settle\"\nduration = \"1m\"\n";
const std::string kNoFault = "[[criterion]]\nkind = \"no-fault\"\n";

struct Fault {
  // Becomes the last part of the test's name, so it must be unique in the table and hold nothing
  // but letters, digits and underscores.
  const char* name;
  std::string text;
  // Starts with the colon before the line number, since it is joined straight onto the file name.
  std::string error;  // the whole message after "plan p.toml"
};

// GoogleTest finds this by argument type when it prints a parameter; without it a failure would
// show the struct as raw bytes.
void PrintTo(const Fault& c, std::ostream* os) { *os << c.name; }

class PlanFault : public ::testing::TestWithParam<Fault> {};

TEST_P(PlanFault, IsRefusedWithItsPlace) {
  try {
    // The plan returned is dropped: for these texts, returning at all is the failure. An exception
    // of another type is not caught below, and GoogleTest reports it as a failure too.
    ParsePlan(GetParam().text, "p.toml");
    ADD_FAILURE() << "taken";
  } catch (const UsageError& e) {
    // The whole message is compared, not a part of it, so a change of wording, punctuation or
    // place in the parser needs the same change in the table. The "p.toml" here is the name handed
    // to ParsePlan.
    EXPECT_EQ(std::string(e.what()), "plan p.toml" + GetParam().error);
  }
}

// Lines and columns count from 1, as do steps and criteria. A bad value is placed at the value, an
// unknown key at the key, a missing key at the header of its table (:5:1 for "minutes") and
// something the whole plan lacks at :1:1. Several texts with a bad step hold no criterion either,
// yet expect the step's message: the parser has to report the step before it misses the criterion.
INSTANTIATE_TEST_SUITE_P(
    Files, PlanFault,
    ::testing::Values(
        Fault{"NotToml", "name = \"p\"\nname = \"q\"\n",
              ":2:8: not TOML: Error while parsing key-value pair: cannot redefine existing "
              "string 'name'"},
        Fault{"NoName", "[[step]]\nkind = \"settle\"\n",
              ":1:1: no \"name\" given; expected the plan's name, e.g. name = \"230 V standby "
              "units\""},
        Fault{"UnknownTopKey", "name = \"p\"\nsteps = 3\n",
              ":2:1: the plan: unknown key \"steps\"; expected \"name\", \"expected_runtime\", "
              "\"step\" or \"criterion\""},
        Fault{"NoSteps", "name = \"p\"\n" + kNoFault,
              ":1:1: no [[step]] given; expected at least one"},
        Fault{"StepNotATable", "name = \"p\"\nstep = \"settle\"\n" + kNoFault,
              ":2:8: \"step\" is a string; expected [[step]] tables"},
        Fault{"UnknownStep", "name = \"p\"\n[[step]]\nkind = \"soak\"\n",
              ":3:8: step 1: \"kind\" is \"soak\"; expected \"prompt\", \"quick-test\", "
              "\"recharge\", \"settle\", \"timed-test\" or \"until-low\""},
        Fault{"UnknownStepKey", kHead + "[[step]]\nkind = \"timed-test\"\nminute = 5\n" + kNoFault,
              ":7:1: step 2: unknown key \"minute\"; expected \"kind\", \"name\", \"minutes\", "
              "\"limit\" or \"start_within\""},
        Fault{"DurationAsNumber", "name = \"p\"\n[[step]]\nkind = \"settle\"\nduration = 60\n",
              ":4:12: step 1: \"duration\" is a whole number; expected a duration such as "
              "\"45s\", \"2m\" or \"1.5h\" (above 0, at most a week)"},
        Fault{"DurationWithoutUnit",
              "name = \"p\"\n[[step]]\nkind = \"settle\"\nduration = \"60\"\n",
              ":4:12: step 1: \"duration\" is \"60\"; expected a duration such as \"45s\", "
              "\"2m\" or \"1.5h\" (above 0, at most a week)"},
        Fault{"MinutesOutOfRange", kHead + "[[step]]\nkind = \"timed-test\"\nminutes = 100\n",
              ":7:11: step 2: \"minutes\" is 100; expected a whole number from 1 to 99"},
        Fault{"MinutesZero", kHead + "[[step]]\nkind = \"timed-test\"\nminutes = 0\n",
              ":7:11: step 2: \"minutes\" is 0; expected a whole number from 1 to 99"},
        Fault{"MinutesNotWhole", kHead + "[[step]]\nkind = \"timed-test\"\nminutes = 2.5\n",
              ":7:11: step 2: \"minutes\" is a number; expected a whole number from 1 to 99"},
        Fault{"MinutesAsDuration", kHead + "[[step]]\nkind = \"timed-test\"\nminutes = \"5m\"\n",
              ":7:11: step 2: \"minutes\" is a string; expected a whole number from 1 to 99"},
        Fault{"MinutesMissing", kHead + "[[step]]\nkind = \"timed-test\"\n" + kNoFault,
              ":5:1: step 2: no \"minutes\" given; expected a whole number from 1 to 99"},
        Fault{"LimitShorterThanTest",
              kHead + "[[step]]\nkind = \"timed-test\"\nminutes = 5\nlimit = \"4m\"\n",
              ":8:9: step 2: \"limit\" is not longer than the test's 5 minutes; expected a "
              "longer one"},
        Fault{"UntilLowWithoutLimit", kHead + "[[step]]\nkind = \"until-low\"\n" + kNoFault,
              ":5:1: step 2: no \"limit\" given; expected the longest the test may run, e.g. "
              "\"45m\""},
        Fault{"PromptUntilUnknown",
              kHead + "[[step]]\nkind = \"prompt\"\ntext = \"unplug\"\nuntil = \"off\"\n"
                      "limit = \"1m\"\n",
              ":8:9: step 2: \"until\" is \"off\"; expected \"on battery\" or \"back on "
              "line\""},
        Fault{"ControlCharacterInText",
              kHead + "[[step]]\nkind = \"prompt\"\ntext = \"\\u001b[2J\"\nuntil = \"on battery\"\n"
                      "limit = \"1m\"\n",
              ":7:8: step 2: \"text\" holds a control character; expected what the technician "
              "is asked to do"},
        Fault{"ControlCharacterInAKey", "name = \"p\"\n\"a\\u001b[2J\" = 1\n",
              ":2:1: the plan: unknown key \"a\\x1b[2J\"; expected \"name\", "
              "\"expected_runtime\", \"step\" or \"criterion\""},
        Fault{"TwoStepsOneName", kHead + "[[step]]\nkind = \"settle\"\nduration = \"2m\"\n",
              ":5:1: step 2: another step is named \"settle\"; expected a \"name\" of its own"},
        Fault{"UnknownCriterion", kHead + "[[criterion]]\nkind = \"noise\"\n",
              ":6:8: criterion 1: \"kind\" is \"noise\"; expected \"battery-after-quick-test\", "
              "\"input-frequency\", \"line-records\", \"load\", \"no-fault\", "
              "\"output-voltage\", \"runtime\" or \"temperature\""},
        Fault{
            "PercentOutOfRange",
            kHead + "[[criterion]]\nkind = \"output-voltage\"\non = \"line\"\nwithin_percent = 0\n",
            ":8:18: criterion 1: \"within_percent\" is 0; expected a number above 0 and at "
            "most 100 %"},
        Fault{"PercentAsText", kHead + "[[criterion]]\nkind = \"load\"\nat_most_percent = \"80\"\n",
              ":7:19: criterion 1: \"at_most_percent\" is a string; expected a number above 0 "
              "and at most 200 %"},
        Fault{"StepsNameNoStep", kHead + "[[criterion]]\nkind = \"no-fault\"\nsteps = [\"soak\"]\n",
              ":7:9: criterion 1: no step is named \"soak\"; expected \"settle\""},
        Fault{"BatteryOnASettleStep",
              kHead + "[[criterion]]\nkind = \"battery-after-quick-test\"\nat_least_volts = 12\n"
                      "steps = [\"settle\"]\n",
              ":8:9: criterion 1: step \"settle\" is a settle step; expected a step of kind "
              "\"quick-test\""},
        Fault{"RuntimeWithoutATest",
              kHead + "[[criterion]]\nkind = \"runtime\"\nat_least = \"10m\"\n",
              ":5:1: criterion 1: the plan has no step of kind \"until-low\" or \"timed-test\" "
              "for it to be measured on"},
        Fault{"NoCriteria", kHead, ":1:1: no [[criterion]] given; expected at least one"}),
    [](const auto& info) { return std::string(info.param.name); });

// What this plan leaves out matters as much as what it gives: the timed test has no limit, two
// steps have no name and the runtime criterion lists no steps, so the values filled in for them
// are checked as well.
TEST(PlanFile, ReadsEveryKeyItTakes) {
  const Plan plan = ParsePlan(
      "name = \"full\"\nexpected_runtime = \"1.5h\"\n"
      "[[step]]\nkind = \"timed-test\"\nname = \"t\"\nminutes = 5\nstart_within = \"20s\"\n"
      "[[step]]\nkind = \"prompt\"\ntext = \"restore the mains\"\nuntil = \"back on line\"\n"
      "limit = \"2m\"\n"
      "[[step]]\nkind = \"recharge\"\nlevel = 27.2\nduration = \"3h\"\n"
      "[[criterion]]\nkind = \"output-voltage\"\non = \"battery\"\nwithin_percent = 2.5\n"
      "nominal = 120\nsteps = [\"t\"]\n"
      "[[criterion]]\nkind = \"runtime\"\nat_least = \"90s\"\n",
      "p.toml");
  EXPECT_EQ(plan.name, "full");
  // Durations are held in seconds whatever their unit: 1.5 x 3600 = 5400.
  EXPECT_EQ(plan.expected_runtime_s, 5400);
  // An ASSERT, because the lines below index the steps and would read past the end of a shorter
  // list.
  ASSERT_EQ(plan.steps.size(), 3u);
  // Kept in minutes as written, unlike the durations, which become seconds.
  EXPECT_EQ(plan.steps[0].minutes, 5u);
  EXPECT_EQ(plan.steps[0].limit_s, 5 * 60 + 120) << "the default: two minutes past the test";
  EXPECT_EQ(plan.steps[0].start_within_s, 20);
  EXPECT_EQ(plan.steps[1].until, PromptFlags::kBackOnLine);
  // A step without a name takes its kind as its name, which is why the TwoStepsOneName case is
  // refused with two unnamed settle steps.
  EXPECT_EQ(plan.steps[1].name, "prompt");
  // Exact comparison holds here because the text 27.2 and the literal 27.2 round to the same
  // double.
  EXPECT_EQ(plan.steps[2].level_v, 27.2);
  // A recharge step's "duration" is read into the same field as the "limit" of other steps: 3 x
  // 3600 = 10800 s.
  EXPECT_EQ(plan.steps[2].limit_s, 3 * 3600);
  ASSERT_EQ(plan.criteria.size(), 2u);
  // The supply is added to the kind, so that output-voltage criteria on line and on battery get
  // different names.
  EXPECT_EQ(plan.criteria[0].name, "output-voltage on battery");
  EXPECT_EQ(plan.criteria[0].on, Supply::kBattery);
  EXPECT_EQ(plan.criteria[0].within_percent, 2.5);
  EXPECT_EQ(plan.criteria[0].nominal, 120);
  // Of the three steps only "t" is of a kind a runtime can be measured on, so the prompt and the
  // recharge must not appear.
  EXPECT_EQ(plan.criteria[1].steps, std::vector<std::string>{"t"}) << "its test steps, unnamed";
  EXPECT_EQ(plan.criteria[1].at_least_s, 90);
}

// The form is a plain decimal number followed directly by s, m or h; spaces, signs, exponents and
// longer unit names are refused.
TEST(PlanFile, DurationsTakeOneFormOnly) {
  // A nullopt marks a text that is refused. The upper bound is a week and is itself taken: 168 x
  // 3600 = 604800 s passes, 169h does not. At the lower end 0s is refused while half a second
  // passes.
  const std::pair<const char*, std::optional<double>> cases[] = {{"45s", 45},
                                                                 {"2m", 120},
                                                                 {"1.5h", 5400},
                                                                 {".5s", 0.5},
                                                                 {"168h", 604800},
                                                                 {"169h", std::nullopt},
                                                                 {"0s", std::nullopt},
                                                                 {"5", std::nullopt},
                                                                 {"5 m", std::nullopt},
                                                                 {"-5s", std::nullopt},
                                                                 {"1e3s", std::nullopt},
                                                                 {"5min", std::nullopt},
                                                                 {"1..5s", std::nullopt},
                                                                 {"s", std::nullopt},
                                                                 {"", std::nullopt}};
  // The text is added to the message because the loop goes on after a mismatch, and the values
  // alone would not tell which case it was.
  for (const auto& [text, seconds] : cases) EXPECT_EQ(ParsePlanDuration(text), seconds) << text;
}

TEST(PlanFile, ShippedExamplesRead) {
  // Counts the plans read, since a loop that finds none would otherwise pass without checking
  // anything.
  std::size_t read = 0;
  // Looks at this directory alone, not at those below it, and throws if it does not exist, which
  // fails the test.
  for (const auto& entry : std::filesystem::directory_iterator(PLAN_EXAMPLES_DIR)) {
    // The extension includes its dot and is compared with case, so other files may lie beside the
    // examples.
    if (entry.path().extension() != ".toml") continue;
    // An exception thrown here is not caught, so it ends the test at that example and leaves the
    // rest unread.
    const Plan plan = LoadPlan(entry.path().string());
    EXPECT_FALSE(plan.steps.empty()) << entry.path();
    ++read;
  }
  EXPECT_GT(read, 0u) << "no example plan in " << PLAN_EXAMPLES_DIR;
}

}  // namespace
}  // namespace ups_host
