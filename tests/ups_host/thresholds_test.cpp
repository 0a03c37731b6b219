// The host's threshold rules over a sequence of values: when a report is due,
// when an alarm is raised and cleared, and what goes to the batch check.
#include "ups_host/thresholds.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <sstream>

#include "framework/qrx_vdevice.h"

namespace {

// The host's own device base is enough: the rules only use its members.
class BareDevice : public QRXVDevice {
 public:
  // The cache bytes are ignored, since the tests set the members they need directly.
  int LoadFromCache(const unsigned char*, int) override { return 0; }
};

// Malformed text makes jsoncpp's stream operator throw, so a typo in a literal fails the test
// instead of passing on a null value.
Json::Value Settings(const std::string& json) {
  Json::Value root;
  std::istringstream in(json);
  in >> root;
  return root;
}

// The two vectors run in parallel: due[i] is the expected answer for values[i], so they need equal
// lengths.
struct ReportCase {
  const char* name;
  float dead_band;
  std::vector<float> values;
  std::vector<bool> due;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// ReportCase.
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class ReportDue : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ReportDue, WhenTheValueMovedMoreThanTheDeadBandSinceLastReported) {
  const ReportCase& c = GetParam();
  BareDevice device;
  ups_host::ThresholdRules rules;
  std::string error;
  // std::to_string writes 0.5 as 0.500000, which is still a valid JSON number, and the closing
  // braces end the three objects opened in the raw literal.
  ASSERT_TRUE(rules.Configure(device,
                              Settings(R"({"limitSetting": {"temperature": {"deadBand": )" +
                                       std::to_string(c.dead_band) + "}}}"),
                              error))
      << error;
  std::vector<bool> due;
  // One rules object takes the values in order, because each answer depends on what was last
  // reported.
  for (float value : c.values) due.push_back(rules.ReportDue(device, "temperature", value));
  EXPECT_EQ(due, c.due);
}

// The exact-band case uses 31.0, 31.5 and 30.5 because floats hold them exactly, so both
// differences are precisely 0.5. The names become test name suffixes, so they must be unique and
// free of spaces.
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
  // The second 0 must stay silent because the alarm is already raised; 231.5 clears it, and 260.5
  // then raises a new one on the other side.
  const float values[] = {230.0f, 0.0f, 0.0f, 231.5f, 260.5f};
  std::vector<std::size_t> queued;
  for (float value : values) {
    rules.Check(device, "input_voltage", value, log);
    // Recording the size after every check shows which value queued a rule, and that clearing
    // neither adds nor removes one.
    queued.push_back(device.rule_values_.size());
  }
  EXPECT_EQ(log.str(),
            "alarm ups 3: input_voltage 0 is below the low limit 200\n"
            "alarm cleared ups 3: input_voltage 231.5 is back within its limits\n"
            "alarm ups 3: input_voltage 260.5 is above the high limit 250\n");
  EXPECT_EQ(queued, (std::vector<std::size_t>{0, 1, 1, 1, 2})) << "one rule per alarm raised";
  EXPECT_EQ(device.rule_values_[0].expression, "input_voltage < 200");
  EXPECT_EQ(device.rule_values_[1].expression, "input_voltage > 250");
  EXPECT_TRUE(rules.BatchDue(device.rule_values_));
  EXPECT_FALSE(rules.BatchDue({}));
}

TEST(Limits, SignalsWithoutLimitsNeverAlarm) {
  BareDevice device;
  ups_host::ThresholdRules rules;
  std::string error;
  ASSERT_TRUE(rules.Configure(device, Json::Value(Json::objectValue), error));
  std::ostringstream log;
  // With a low limit of 200, as in the test above, this same 0 would raise an alarm.
  rules.Check(device, "input_voltage", 0.0f, log);
  EXPECT_EQ(log.str(), "");
  EXPECT_TRUE(device.rule_values_.empty());
}

}  // namespace
