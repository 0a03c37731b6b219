// The host's threshold rules over a sequence of values: when a report is due,
// when an alarm is raised and cleared, what goes to the batch check, and
// that a reading which is not a number changes none of it.
#include "ups_host/unit/thresholds.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <limits>
#include <sstream>

#include "framework/qrx_vdevice.h"

namespace {

// The host's own device base is enough: the rules only use its members.
class BareDevice : public QRXVDevice {
 public:
  // Nothing in this file restores a device from a cache image, so the override ignores its
  // arguments and returns 0.
  int LoadFromCache(const unsigned char*, int) override { return 0; }
};

// What one check found, one line an event: "<name> ups <data id>: <detail>".
void CheckInto(const ups_host::ThresholdRules& rules, QRXVDevice& device, const std::string& name,
               float value, std::ostream& log, const std::string* text = nullptr) {
  // A fresh list for each call, so the log gains just what this one check found and a silent check
  // adds no line.
  std::vector<ups_host::LimitEvent> events;
  rules.Check(device, name, value, events, text);
  for (const ups_host::LimitEvent& event : events) {
    log << event.name << " ups " << device.DataId() << ": " << event.detail << std::endl;
  }
}

// jsoncpp's operator>> throws on malformed JSON, so a typo in a test's literal ends that test with
// an error and does not pass as empty settings.
Json::Value Settings(const std::string& json) {
  Json::Value root;
  std::istringstream in(json);
  in >> root;
  return root;
}

struct ReportCase {
  const char* name;
  float dead_band;
  std::vector<float> values;
  // due[i] is the answer expected for values[i], so both lists need the same length.
  std::vector<bool> due;
};

// gtest finds this overload by argument lookup and prints the case by its name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class ReportDue : public ::testing::TestWithParam<ReportCase> {};

// When the value moved more than the dead band since it was last reported.
TEST_P(ReportDue, PastTheDeadBand) {
  const ReportCase& c = GetParam();
  BareDevice device;
  ups_host::ThresholdRules rules;
  std::string error;
  // std::to_string writes a float with six decimals, so 0.5f ends up in the settings as
  // "deadBand": 0.500000, which is a valid JSON number.
  ASSERT_TRUE(rules.Configure(device,
                              Settings(R"({"limitSetting": {"temperature": {"deadBand": )" +
                                       std::to_string(c.dead_band) + "}}}"),
                              error))
      << error;
  std::vector<bool> due;
  // The order of the calls matters: an answer of true makes that value the base which the next
  // ones are measured from.
  for (float value : c.values) due.push_back(rules.ReportDue(device, "temperature", value));
  EXPECT_EQ(due, c.due);
}

// In CreepingAddsUp, 31.3 is 0.3 from the reported 31.0 and not due; 31.6 is 0.6 away, is due and
// becomes the new base; 31.8 is then just 0.2 away. Measured from the last seen value, no step
// would pass 0.5. The values of ExactlyTheBandIsNotDue are exact in binary, so the difference is
// 0.5 without rounding and the row pins a strict comparison.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ReportDue,
    ::testing::Values(
        ReportCase{"FirstValueIsAlwaysDue", 0.5f, {31.5f}, {true}},
        ReportCase{"WithinTheBandIsNotDue", 0.5f, {31.5f, 31.9f, 31.1f}, {true, false, false}},
        ReportCase{"ExactlyTheBandIsNotDue", 0.5f, {31.0f, 31.5f, 30.5f}, {true, false, false}},
        // Small steps add up from the last reported value, not from the last seen.
        ReportCase{
            "CreepingAddsUp", 0.5f, {31.0f, 31.3f, 31.6f, 31.8f}, {true, false, true, false}},
        ReportCase{"ZeroBandReportsEveryChange", 0.0f, {1.0f, 1.0f, 1.5f}, {true, false, true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Limits, LeavingTheRangeAlarmsOnceAndComingBackClearsIt) {
  BareDevice device;
  device.data_id_ = 3;
  ups_host::ThresholdRules rules;
  std::string error;
  ASSERT_TRUE(rules.Configure(
      device, Settings(R"({"limitSetting": {"input_voltage": {"low": 200, "high": 250}}})"), error))
      << error;

  std::ostringstream log;
  // In turn: within the range, below it, still below it, back within, above it. The second 0 must
  // stay silent because the alarm is already raised.
  const float values[] = {230.0f, 0.0f, 0.0f, 231.5f, 260.5f};
  std::vector<std::size_t> queued;
  for (float value : values) {
    CheckInto(rules, device, "input_voltage", value, log);
    // The queue's size after each check shows which step added a rule: raising adds one, repeating
    // and clearing add none, and nothing here empties the queue in between.
    queued.push_back(device.rule_values_.size());
  }
  EXPECT_EQ(log.str(),
            "alarm ups 3: input_voltage 0 V is below the low limit 200 V\n"
            "alarm cleared ups 3: input_voltage 231.5 V is back within its limits\n"
            "alarm ups 3: input_voltage 260.5 V is above the high limit 250 V\n");
  EXPECT_EQ(queued, (std::vector<std::size_t>{0, 1, 1, 1, 2})) << "one rule per alarm raised";
  // The queued expression states the broken limit as a condition, with < for the low limit and >
  // for the high one, in the order the alarms were raised.
  EXPECT_EQ(device.rule_values_[0].expression, "input_voltage < 200");
  EXPECT_EQ(device.rule_values_[1].expression, "input_voltage > 250");
  EXPECT_TRUE(rules.BatchDue(device.rule_values_));
  // An empty queue asks for no batch check, even though the same rules object has raised alarms
  // before.
  EXPECT_FALSE(rules.BatchDue({}));
}

struct InvalidCase {
  const char* name;
  float value;
  // The text expected between the parentheses of the event: the number as printed, or the reply's
  // own text in quotes with a remark.
  const char* shown;
  const char* text = nullptr;  // what the reply had, for a value that was no number
};

void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }

class NoValidReading : public ::testing::TestWithParam<InvalidCase> {
 protected:
  // gtest builds a new fixture for each test and parameter, so each case starts without an alarm
  // or a reported value. A failed ASSERT here keeps the test body from running with unconfigured
  // rules.
  void SetUp() override {
    device_.data_id_ = 3;
    std::string error;
    ASSERT_TRUE(rules_.Configure(
        device_, Settings(R"({"limitSetting": {"input_voltage": {"low": 200, "high": 250}}})"),
        error))
        << error;
  }
  // The rules leave their running state on the device: alarm states, reported values and queued
  // rules. The tests read it back from here.
  BareDevice device_;
  ups_host::ThresholdRules rules_;
};

TEST_P(NoValidReading, NeitherClearsNorRaisesAnAlarm) {
  const InvalidCase& c = GetParam();
  std::ostringstream log;
  const std::string text = c.text != nullptr ? c.text : "";
  const std::string* reply_text = c.text != nullptr ? &text : nullptr;
  CheckInto(rules_, device_, "input_voltage", c.value, log, reply_text);
  EXPECT_EQ(log.str(), std::string("no valid reading ups 3: no valid reading of input_voltage (") +
                           c.shown + "), no alarm raised\n");
  EXPECT_TRUE(device_.rule_values_.empty());

  // 0 V is below the low limit of 200 V, so this raises the alarm that the second half of the test
  // needs.
  CheckInto(rules_, device_, "input_voltage", 0.0f, log);
  ASSERT_EQ(device_.rule_values_.size(), 1u);
  // Drops the line of the alarm just raised, so that the next comparison covers the invalid
  // reading alone.
  log.str("");
  CheckInto(rules_, device_, "input_voltage", c.value, log, reply_text);
  EXPECT_EQ(log.str(), std::string("no valid reading ups 3: no valid reading of input_voltage (") +
                           c.shown + "), the alarm stays raised\n");
  EXPECT_TRUE(device_.alarm_states_["input_voltage"]);
  EXPECT_EQ(device_.rule_values_.size(), 1u) << "no rule queued";

  // The alarm is still the one raised before: a valid reading within the
  // limits clears it, a valid one outside does not raise it again.
  log.str("");
  // Silence proves the alarm was still raised: had the invalid reading cleared it, 0 V would raise
  // it anew and log a line.
  CheckInto(rules_, device_, "input_voltage", 0.0f, log);
  EXPECT_EQ(log.str(), "");
  CheckInto(rules_, device_, "input_voltage", 230.0f, log);
  EXPECT_EQ(log.str(), "alarm cleared ups 3: input_voltage 230 V is back within its limits\n");
}

TEST_P(NoValidReading, IsNeverAReportNorTheBaseOfOne) {
  const InvalidCase& c = GetParam();
  EXPECT_FALSE(rules_.ReportDue(device_, "input_voltage", c.value)) << "as a first value";
  EXPECT_TRUE(rules_.ReportDue(device_, "input_voltage", 230.0f));
  // The base must still be 230 afterwards. An infinite base would make 230.5 due, since the
  // difference would be infinite; a NaN base would make 235 not due, since comparisons with NaN
  // are false. The two calls that follow catch one each.
  EXPECT_FALSE(rules_.ReportDue(device_, "input_voltage", c.value));
  // The settings give this field no deadBand, so the band in force lets a change of 0.5 pass
  // unreported and reports one of 5.
  EXPECT_FALSE(rules_.ReportDue(device_, "input_voltage", 230.5f));
  EXPECT_TRUE(rules_.ReportDue(device_, "input_voltage", 235.0f));
  EXPECT_EQ(device_.reported_values_["input_voltage"], 235.0f);
}

// Nan and NoNumber pass the same value and differ just in the text handed along, which decides
// what the event shows. The case names spell out "Minus" because gtest allows no sign in a test
// name.
INSTANTIATE_TEST_SUITE_P(
    Values, NoValidReading,
    ::testing::Values(InvalidCase{"Nan", std::numeric_limits<float>::quiet_NaN(), "nan"},
                      InvalidCase{"Infinity", std::numeric_limits<float>::infinity(), "inf"},
                      InvalidCase{"MinusInfinity", -std::numeric_limits<float>::infinity(), "-inf"},
                      // A field the reply gave as no number: said as it came.
                      InvalidCase{"NoNumber", std::numeric_limits<float>::quiet_NaN(),
                                  "\"---.-\", not a number", "---.-"}),
    [](const auto& info) { return std::string(info.param.name); });

struct UnitCase {
  const char* name;
  const char* field;
  // Spliced into the settings after the field's name, so the first row gives {"limitSetting":
  // {"battery_voltage": {"low": 22}}}. Each row sets one side only, which also shows that a single
  // limit is enough.
  const char* limits;  // the field's limitSetting member
  float value;
  const char* detail;
};

void PrintTo(const UnitCase& c, std::ostream* os) { *os << c.name; }

class AlarmText : public ::testing::TestWithParam<UnitCase> {};

// Value and limit carry the unit the field is measured in.
TEST_P(AlarmText, GivesTheFieldsUnit) {
  const UnitCase& c = GetParam();
  BareDevice device;
  device.data_id_ = 2;
  ups_host::ThresholdRules rules;
  std::string error;
  ASSERT_TRUE(rules.Configure(
      device, Settings(std::string(R"({"limitSetting": {")") + c.field + "\": " + c.limits + "}}"),
      error))
      << error;
  std::vector<ups_host::LimitEvent> events;
  rules.Check(device, c.field, c.value, events);
  // Stops the test before events[0] is read from an empty list.
  ASSERT_EQ(events.size(), 1u);
  // The message is the kind of event and the detail; it carries no unit number, which CheckInto
  // adds itself for its log lines.
  EXPECT_EQ(events[0].message, std::string("alarm: ") + c.detail);
}

// The percent sign follows the number directly, while V, Hz and °C are set off by a space.
INSTANTIATE_TEST_SUITE_P(
    Fields, AlarmText,
    ::testing::Values(UnitCase{"Battery", "battery_voltage", R"({"low": 22})", 21.5f,
                               "battery_voltage 21.5 V is below the low limit 22 V"},
                      UnitCase{"Load", "output_load_percent", R"({"high": 80})", 93.0f,
                               "output_load_percent 93% is above the high limit 80%"},
                      UnitCase{"Frequency", "input_frequency", R"({"low": 49.5})", 47.5f,
                               "input_frequency 47.5 Hz is below the low limit 49.5 Hz"},
                      UnitCase{"Temperature", "temperature", R"({"high": 40})", 45.5f,
                               "temperature 45.5 °C is above the high limit 40 °C"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Limits, SignalsWithoutLimitsNeverAlarm) {
  BareDevice device;
  ups_host::ThresholdRules rules;
  std::string error;
  // An empty object is accepted as settings: limitSetting may be missing altogether.
  ASSERT_TRUE(rules.Configure(device, Json::Value(Json::objectValue), error));
  std::ostringstream log;
  CheckInto(rules, device, "input_voltage", 0.0f, log);
  // Without limits a NaN does not even give the "no valid reading" event that the same value gives
  // for a limited field.
  CheckInto(rules, device, "input_voltage", std::numeric_limits<float>::quiet_NaN(), log);
  EXPECT_EQ(log.str(), "");
  EXPECT_TRUE(device.rule_values_.empty());
}

}  // namespace
