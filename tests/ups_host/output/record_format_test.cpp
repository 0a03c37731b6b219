// Output lines for records a real line can produce but a healthy unit never
// sends: they must stay one valid JSON object per line.
#include "ups_host/output/record_format.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "ups_host/history/history_csv.h"
#include "ups_host/store/history_store.h"

namespace {

ups_host::Bytes RecordWith(float value) {
  ups_host::Bytes bytes(40, 0);
  for (int field = 0; field < 7; ++field) std::memcpy(bytes.data() + 4 + 4 * field, &value, 4);
  bytes[32] = '1';
  return bytes;
}

Json::Value Parse(const std::string& line) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(line.data(), line.data() + line.size(), &value, &errors))
      << errors << line;
  return value;
}

class OddFloats : public ::testing::TestWithParam<float> {};

// atof reads "nan" and "inf", so a garbled reply can put them in a record.
TEST_P(OddFloats, StayValidJson) {
  const Json::Value json = Parse(ups_host::JsonRecordLine(5035, RecordWith(GetParam())));
  const float value = GetParam();
  if (std::isfinite(value)) {
    EXPECT_EQ(json["input_voltage"].asFloat(), value);
  } else {
    EXPECT_TRUE(json["input_voltage"].isNull());
  }
  EXPECT_EQ(json["utility_fail"].asInt(), 49);
}

std::string OddFloatName(const ::testing::TestParamInfo<float>& info) {
  static const char* const kNames[] = {"NaN",       "Infinity", "MinusInfinity",
                                       "MinusZero", "Huge",     "Denormal"};
  return kNames[info.index];
}

INSTANTIATE_TEST_SUITE_P(Values, OddFloats,
                         ::testing::Values(std::numeric_limits<float>::quiet_NaN(),
                                           std::numeric_limits<float>::infinity(),
                                           -std::numeric_limits<float>::infinity(), -0.0f, 1e30f,
                                           std::numeric_limits<float>::denorm_min()),
                         OddFloatName);

struct TextCase {
  const char* name;
  float value;
  const char* text;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class StoredText : public ::testing::TestWithParam<TextCase> {};

// A person's line shows the value the record holds, the odd ones by name:
// "null" there would read as a missing field.
TEST_P(StoredText, TextLineShowsTheStoredValue) {
  ups_host::DecodedRecord r;
  ASSERT_TRUE(ups_host::DecodeRecord(RecordWith(GetParam().value), r));
  const std::string words = ups_host::HumanRecordWords(r);
  EXPECT_EQ(words.rfind(std::string("input ") + GetParam().text + " V (fault ", 0), 0u) << words;
}

INSTANTIATE_TEST_SUITE_P(
    Values, StoredText,
    ::testing::Values(TextCase{"NaN", std::numeric_limits<float>::quiet_NaN(), "nan"},
                      TextCase{"Infinity", std::numeric_limits<float>::infinity(), "inf"},
                      TextCase{"MinusInfinity", -std::numeric_limits<float>::infinity(), "-inf"},
                      TextCase{"MinusZero", -0.0f, "-0"}, TextCase{"Large", 1e30f, "1e+30"},
                      TextCase{"Reading", 230.1f, "230.1"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

// A spreadsheet reads "nan" as text: the CSV cell stays empty, like a
// missing reading, and the row keeps every column.
TEST(CsvRow, LeavesOddValuesEmpty) {
  ups_host::StoredRecord row;
  row.row = 7;
  row.device_id = 3;
  row.type_code = 5035;
  row.time = "2026-12-19 04:00:00";
  row.record = RecordWith(std::numeric_limits<float>::quiet_NaN());
  const std::string line = ups_host::CsvLine(row);
  EXPECT_EQ(line.rfind("7,3,2026-12-19 04:00:00,5035,0,,,,,,,,49,", 0), 0u) << line;
  row.record = RecordWith(230.5f);
  EXPECT_EQ(ups_host::CsvLine(row).rfind("7,3,2026-12-19 04:00:00,5035,0,230.5,230.5,", 0), 0u);
}

TEST(OtherBlocks, ArePrintedAsTypeAndBytesOnly) {
  const Json::Value json = Parse(ups_host::JsonRecordLine(42, {0xde, 0xad}));
  EXPECT_EQ(json["type"].asInt(), 42);
  EXPECT_EQ(json["record"].asString(), "dead");
  EXPECT_FALSE(json.isMember("input_voltage"));
  EXPECT_EQ(ups_host::HumanRecordLine(5035, ups_host::Bytes(39, 0)),
            "record of type 5035: " + std::string(78, '0'));
}

}  // namespace

namespace {

struct TimeCase {
  const char* name;
  ups_host::CalendarTime time;
  char separator;
  const char* text;
};

void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

class TimeText : public ::testing::TestWithParam<TimeCase> {};

// A decoded record's time is whatever its bytes say: fields past their
// range keep every digit, as a formatted print would show them.
TEST_P(TimeText, PadsEachFieldAndKeepsEveryDigit) {
  EXPECT_EQ(ups_host::FormatTime(GetParam().time, GetParam().separator), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TimeText,
    ::testing::Values(TimeCase{"Ordinary", {2026, 12, 18, 9, 5, 7}, ' ', "2026-12-18 09:05:07"},
                      TimeCase{
                          "IsoSeparator", {2026, 1, 2, 23, 59, 59}, 'T', "2026-01-02T23:59:59"},
                      TimeCase{"Zeros", {0, 0, 0, 0, 0, 0}, ' ', "0000-00-00 00:00:00"},
                      TimeCase{"ShortYear", {7, 1, 1, 0, 0, 0}, ' ', "0007-01-01 00:00:00"},
                      TimeCase{"OutOfRange",
                               {65535, 255, 100, 255, 99, 4294967295u},
                               ' ',
                               "65535-255-100 255:99:4294967295"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonTime, IsIsoWithTheUtcOffset) {
  ups_host::CalendarTime t;
  t.year = 2026, t.month = 12, t.day = 18, t.hour = 9, t.minute = 5, t.second = 7;
  EXPECT_EQ(ups_host::JsonTime(t, 0), "2026-12-18T09:05:07+00:00");
  EXPECT_EQ(ups_host::JsonTime(t, 3600), "2026-12-18T09:05:07+01:00");
  EXPECT_EQ(ups_host::JsonTime(t, -(5 * 3600 + 30 * 60)), "2026-12-18T09:05:07-05:30");
  // A corrupt cache image's time is shown as it is, with no offset to guess.
  t.month = 13;
  EXPECT_EQ(ups_host::JsonTime(t), "2026-13-18T09:05:07");
  ups_host::CalendarTime read;
  EXPECT_TRUE(ups_host::ParseTimeText("2026-12-18 09:05:07", read));
  EXPECT_EQ(read.minute, 5u);
  EXPECT_FALSE(ups_host::ParseTimeText("2026-12-18 09:05", read));
  EXPECT_EQ(ups_host::JsonTimeOfText("not a time"), "not a time");
}

}  // namespace
