// The summary of a run, from the records and the polls without one as they
// came: spans from the flags, the voltages' first, last and least values,
// and a battery test from the first record flagging it to the first not.
#include "ups_host/output/run_summary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using ups_host::BatteryTest;
using ups_host::DecodedRecord;
using ups_host::Reading;
using ups_host::RunSummary;
using ups_host::RunTally;
using ups_host::StatusBits;

// A record as read, from the line or the cache, with the flags given.
Reading ReadingOf(const DecodedRecord& record, const std::optional<StatusBits>& status,
                  bool from_line, const std::vector<std::string>& suspect = {}) {
  Reading r;
  // The reading is filled in by hand rather than read from a reply, so that a test can combine
  // values, flags and suspect fields freely.
  r.decoded = true;
  r.values = record;
  // The source decides how the tally counts the record: one from the line is a poll, one from the
  // cache is not.
  r.source = from_line ? "line" : "cache";
  r.status = status;
  // Only the field's name is set, which is enough for the tally to leave its value out.
  for (const std::string& field : suspect) {
    ups_host::SuspectField f;
    f.field = field;
    r.suspect.push_back(f);
  }
  return r;
}

// One poll's outcome: a record from the line (flags as the reply's eight
// characters, empty for none readable), a cached record, or a cause.
struct Step {
  // Seconds on the run's clock; spans and durations are differences of these. A step without a
  // record never hands its time to the tally.
  double at_s;
  const char* flags;  // nullptr: a poll without a record, `cause`
  // The defaults let a step give just a time and flags, as in {0, "00001001"}. Steps are filled by
  // position, so a cause needs both voltages written before it, as in {5, nullptr, 0, 0,
  // "silent"}.
  float battery = 2.27f;
  float input = 230;
  const char* cause = "";
  bool from_cache = false;
};

// Plays the steps in order through one tally and returns its summary by value, since the tally
// ends with this function.
RunSummary Tally(const std::vector<Step>& steps) {
  RunTally tally;
  for (const Step& s : steps) {
    // A null pointer is a poll without a record, while an empty string is a record whose flags
    // could not be read. This test has to come first, as the code below looks at the first
    // character.
    if (s.flags == nullptr) {
      tally.NoRecord(s.cause);
      continue;
    }
    DecodedRecord record;
    record.battery_voltage = s.battery;
    record.input_voltage = s.input;
    std::string note;
    const std::optional<StatusBits> status =
        *s.flags == '\0' ? std::nullopt : ups_host::ParseStatusBits(s.flags, note);
    // The seconds are the time modulo 60 and are not padded, so 5 s gives "10:00:5" and 3700 s
    // gives "10:00:40". The expected texts below rely on that form.
    tally.Record(s.at_s, "2026-12-19 10:00:" + std::to_string(static_cast<int>(s.at_s) % 60),
                 ReadingOf(record, status, !s.from_cache));
  }
  return tally.summary();
}

TEST(RunSummary, CountsPollsRecordsAndEachCause) {
  const RunSummary s = Tally({{0, "00001001", 2.27f, 230, "", true},
                              {0, "00001001"},
                              {5, nullptr, 0, 0, "silent"},
                              {10, nullptr, 0, 0, "rejected"},
                              {15, nullptr, 0, 0, "silent"},
                              {20, ""}});
  // Six steps make five polls, because the cached record is not one: two records from the line and
  // three polls without any.
  EXPECT_EQ(s.polls, 5);
  EXPECT_EQ(s.line_records, 2);
  EXPECT_EQ(s.cache_records, 1);
  // The record at 20 s has empty flags; it still counts as a record from the line.
  EXPECT_EQ(s.without_status, 1);
  // The map keeps the causes sorted by name, which is why the summary line says "rejected" before
  // "silent" although silent came first.
  EXPECT_EQ(s.no_record, (std::map<std::string, long long>{{"rejected", 1}, {"silent", 2}}));
  EXPECT_EQ(ups_host::SummaryWords(s),
            "summary: 5 polls, 2 records from the line (and 1 from the cache), 3 polls without a "
            "record (rejected 1, silent 2), 1 record without status flags; on battery 0 s, "
            "battery low 0 s; battery 2.27 V first, 2.27 V last, 2.27 V min; input min 230 V; "
            "no battery test");
}

TEST(RunSummary, SpansRunFromTheFirstRecordFlaggingToTheFirstNot) {
  // Mains fail at 10 s, battery low from 40 s, mains back at 70 s; a record
  // without readable flags ends what is known, so 80..90 counts for nothing.
  const RunSummary s = Tally({{0, "00001001", 27.2f, 230},
                              {10, "10001001", 26.0f, 0},
                              {25, nullptr, 0, 0, "silent"},
                              {40, "11001001", 22.1f, 0},
                              {70, "00001001", 23.5f, 229},
                              {80, "10001001", 23.0f, 0},
                              {90, "", 22.9f, 0},
                              {100, "10001001", 22.8f, 0}});
  // The first character of the flags is on battery. The 60 runs from 10 to 70 s, unbroken by the
  // silent poll at 25, and the 10 from 80 to 90 s, where the flags stop being readable. The record
  // at 100 s is flagged too but has none after it, so it adds nothing.
  EXPECT_DOUBLE_EQ(s.on_battery_s, 60 + 10);
  // The second character is battery low, set at 40 s and gone at 70 s.
  EXPECT_DOUBLE_EQ(s.battery_low_s, 30);
  EXPECT_FLOAT_EQ(s.battery_voltage.first, 27.2f);
  EXPECT_FLOAT_EQ(s.battery_voltage.last, 22.8f);
  EXPECT_FLOAT_EQ(s.battery_voltage.min, 22.1f);
  // Zero volts is a real reading during an outage and becomes the least value.
  EXPECT_FLOAT_EQ(s.input_voltage.min, 0);
  EXPECT_TRUE(s.tests.empty());
}

// A NaN or an infinity must not become the first value: the battery's first is then 2.2, from the
// second record. With no finite value at all the voltage stays unseen and is written as null.
TEST(RunSummary, NonFiniteValuesAreNoReading) {
  const RunSummary s = Tally({{0, "00001001", NAN, INFINITY}, {5, "00001001", 2.2f, 231}});
  EXPECT_FLOAT_EQ(s.battery_voltage.first, 2.2f);
  EXPECT_FLOAT_EQ(s.input_voltage.min, 231);
  const RunSummary none = Tally({{0, "00001001", NAN, NAN}});
  EXPECT_FALSE(none.battery_voltage.seen);
  // Were a number written there, the first search would give npos and the second a position, so
  // the two would differ.
  EXPECT_EQ(ups_host::SummaryJsonMembers(none).find("\"battery_voltage\":null"),
            ups_host::SummaryJsonMembers(none).find("\"battery_voltage\":"));
}

// A field whose text in the reply was no number ("26,0" stored as 26) is
// no reading either.
TEST(RunSummary, FieldsThatWereNoNumbersAreNoReading) {
  // The tally is fed directly because Step has no place for suspect fields.
  RunTally tally;
  DecodedRecord record;
  record.battery_voltage = 26;
  record.input_voltage = 0;
  std::string note;
  const auto status = ups_host::ParseStatusBits("00001001", note);
  // The 26 is left out here, so the battery's first and least value is the 27.1 of the next
  // record. The input's 0 in the same record is not suspect and counts, since the mark applies to
  // one field and not to the whole record.
  tally.Record(0, "t", ReadingOf(record, status, true, {"battery_voltage"}));
  record.battery_voltage = 27.1f;
  record.input_voltage = 230;
  tally.Record(5, "t", ReadingOf(record, status, true, {"input_voltage"}));
  EXPECT_FLOAT_EQ(tally.summary().battery_voltage.first, 27.1f);
  EXPECT_FLOAT_EQ(tally.summary().battery_voltage.min, 27.1f);
  EXPECT_FLOAT_EQ(tally.summary().input_voltage.min, 0);
}

// The expected test is filled by position; its last three members, an empty string and two false,
// are not compared by this suite.
struct TestCase {
  const char* name;
  std::vector<Step> steps;
  BatteryTest expected;
  std::string words;
};

void PrintTo(const TestCase& c, std::ostream* os) { *os << c.name; }

class BatteryTests : public ::testing::TestWithParam<TestCase> {};

TEST_P(BatteryTests, ComeFromTheTestFlag) {
  const RunSummary s = Tally(GetParam().steps);
  // An ASSERT, as tests[0] below needs the entry to exist.
  ASSERT_EQ(s.tests.size(), 1u);
  const BatteryTest& t = s.tests[0];
  const BatteryTest& e = GetParam().expected;
  EXPECT_EQ(t.started, e.started);
  EXPECT_DOUBLE_EQ(t.duration_s, e.duration_s);
  EXPECT_EQ(t.ended, e.ended);
  EXPECT_FLOAT_EQ(t.battery_start, e.battery_start);
  EXPECT_FLOAT_EQ(t.battery_end, e.battery_end);
  EXPECT_FLOAT_EQ(t.battery_min, e.battery_min);
  EXPECT_EQ(t.ended_on_battery_low, e.ended_on_battery_low);
  const std::string words = ups_host::SummaryWords(s);
  // The battery test is the last part of the line and has only commas inside, so the text after
  // the last "; " is all of it.
  EXPECT_EQ(words.substr(words.rfind("; ") + 2), GetParam().words);
}

// The sixth flag marks a test. "Quick" has it at 5 and 10 s and not at 15, so it lasts 10 s and
// its end voltage, 26.8, is that of the first record without the flag. That record counts for the
// least value too: 21.4 in "UntilLow". "LowThenEnded" shows that battery low seen during the test
// is kept although the closing record no longer has it. A test still running is measured to the
// last record: 7400 - 3700 = 3700 s, or 61 min 40 s.
INSTANTIATE_TEST_SUITE_P(
    Flags, BatteryTests,
    ::testing::Values(
        TestCase{"Quick",
                 {{0, "00001001", 27},
                  {5, "10001101", 26.5f},
                  {10, "10001101", 26.1f},
                  {15, "00001001", 26.8f}},
                 {"2026-12-19 10:00:5", 10, true, 26.5f, 26.8f, 26.1f, false, "", false, false},
                 "battery test from 2026-12-19 10:00:5, 10 s, battery 26.5 V to 26.8 V (min "
                 "26.1 V), ended without battery low"},
        TestCase{"UntilLow",
                 {{0, "10001101", 26}, {60, "11001101", 21.5f}, {65, "11001001", 21.4f}},
                 {"2026-12-19 10:00:0", 65, true, 26, 21.4f, 21.4f, true, "", false, false},
                 "battery test from 2026-12-19 10:00:0, 65 s, battery 26 V to 21.4 V (min "
                 "21.4 V), ended on battery low"},
        TestCase{"LowThenEnded",
                 {{0, "10001101", 26}, {60, "11001101", 21.5f}, {65, "00001001", 23}},
                 {"2026-12-19 10:00:0", 65, true, 26, 23, 21.5f, true, "", false, false},
                 "battery test from 2026-12-19 10:00:0, 65 s, battery 26 V to 23 V (min "
                 "21.5 V), ended on battery low"},
        TestCase{"StillRunning",
                 {{0, "00001001", 27}, {3700, "10001101", 25}, {7400, "10001101", 24}},
                 {"2026-12-19 10:00:40", 3700, false, 25, 24, 24, false, "", false, false},
                 "battery test from 2026-12-19 10:00:40, 61 min 40 s, battery 25 V to 24 V (min "
                 "24 V), still running at the last record"}),
    [](const auto& info) { return std::string(info.param.name); });

// The text starts with a comma because these are members to follow others in an object, not an
// object of their own. The lost port at 5 s counts as a poll but cuts neither the time on battery
// nor the test, both 10 s. A test that nothing was noted about has a null kind.
TEST(RunSummary, JsonCarriesEveryFigure) {
  const RunSummary s =
      Tally({{0, "10001101", 26}, {5, nullptr, 0, 0, "port lost"}, {10, "00001001", 25.5f}});
  EXPECT_EQ(ups_host::SummaryJsonMembers(s),
            ",\"polls\":3,\"line_records\":2,\"cache_records\":0,\"no_record\":{\"port "
            "lost\":1},\"without_status\":0,\"not_q1_form\":0,\"first_not_q1\":null,"
            "\"other_dialect\":false,\"on_battery_s\":10.000,\"battery_low_s\":0.000,"
            "\"battery_voltage\":{\"first\":26,\"last\":25.5,\"min\":25.5},\"input_voltage\":{"
            "\"min\":230},\"tests\":[{\"started\":\"2026-12-19 10:00:0\",\"duration_s\":10.000,"
            "\"ended\":true,\"battery_start\":26,\"battery_end\":25.5,\"battery_min\":25.5,"
            "\"ended_on_battery_low\":false,\"kind\":null,\"in_progress_at_start\":false,"
            "\"outcome\":\"ended\"}]");
}

// What the run knew of a test besides its flags: its kind, that it was
// under way at the start, that it ended after a cancel.
TEST(RunSummary, TestsSayTheirKindAndOutcome) {
  ups_host::RunTally tally;
  ups_host::DecodedRecord record;
  record.battery_voltage = 26;
  std::string reason;
  // Each call may write to the shared reason, which this test does not look at.
  const auto bits = [&](const char* text) { return ups_host::ParseStatusBits(text, reason); };
  tally.Record(0, "2026-12-19 10:00:00", ReadingOf(record, bits("00001101"), true));
  // A note goes to the latest test, so it has to follow the record that opened that test.
  tally.NoteTest("unknown", true, false);
  tally.Record(5, "2026-12-19 10:00:05", ReadingOf(record, bits("00001001"), true));
  tally.Record(10, "2026-12-19 10:00:10", ReadingOf(record, bits("00001101"), true));
  tally.NoteTest("timed 5 min", false, false);
  tally.Record(15, "2026-12-19 10:00:15", ReadingOf(record, bits("00001001"), true));
  // This note comes after the record that ended the second test and still reaches it. The empty
  // kind leaves "timed 5 min" standing, and the outcome turns from ended to cancelled.
  tally.NoteTest("", false, true);
  const std::string words = ups_host::SummaryWords(tally.summary());
  EXPECT_NE(words.find("battery test (unknown) in progress at start from 2026-12-19 10:00:00, "
                       "5 s, battery 26 V to 26 V (min 26 V), ended without battery low"),
            std::string::npos)
      << words;
  EXPECT_NE(words.find("battery test (timed 5 min) from 2026-12-19 10:00:10, 5 s, battery 26 V "
                       "to 26 V (min 26 V), cancelled"),
            std::string::npos)
      << words;
  const std::string json = ups_host::SummaryJsonMembers(tally.summary());
  EXPECT_NE(json.find(R"("kind":"unknown","in_progress_at_start":true,"outcome":"ended")"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("kind":"timed 5 min","in_progress_at_start":false,"outcome":"cancelled")"),
            std::string::npos)
      << json;
}

// Replies of another form, read as the host reads them: counted, the first
// named, and a run made mostly of them said to be of another dialect.
struct FormCase {
  const char* name;
  std::vector<std::string> replies;
  long long not_q1;
  bool other_dialect;
  std::string words;  // the part of the summary line about them; "" for none
};

void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class ReplyForms : public ::testing::TestWithParam<FormCase> {};

// The replies go through ReadReply, so the form is judged by the same code the host uses and not
// by readings built in the test.
TEST_P(ReplyForms, AreCountedAndSaid) {
  const FormCase& c = GetParam();
  RunTally tally;
  // The same zeroed record serves every reply, so the cases differ only in the reply's text.
  const ups_host::Bytes record(sizeof(VORLA_UPS_MEGATEC_Data_t), 0);
  double at = 0;
  for (const std::string& reply : c.replies) {
    // The time moves 5 s before each record, and the carriage return left out of the table's
    // replies is put back.
    tally.Record(at += 5, "t", ups_host::ReadReply(kRecordTypeCode, record, reply + "\r"));
  }
  const RunSummary& s = tally.summary();
  EXPECT_EQ(s.not_q1_form, c.not_q1);
  // Most means more than half: two of three is enough and one of two is not.
  EXPECT_EQ(ups_host::MostlyOtherForm(s), c.other_dialect);
  const std::string words = ups_host::SummaryWords(s);
  // With no words expected, the summary must not mention the form at all.
  if (c.words.empty()) {
    EXPECT_EQ(words.find("Q1 form"), std::string::npos) << words;
  } else {
    EXPECT_NE(words.find(c.words), std::string::npos) << words;
  }
  // No flag is read from a reply of another form: no time on battery.
  EXPECT_DOUBLE_EQ(s.on_battery_s, 0);
}

// Eight fields, the last of them eight 0/1 characters: the form that counts as Q1 here.
const std::string kQ1 = "(230.1 229.8 230.0 017 50.0 2.27 31.5 00001001";
// Here the flags stand apart as single digits, which makes twelve fields, and the eighth is just
// "1".
const std::string kTwelve = "(230.0 229.0 230.0 059 50.0 13.6 36.1 1 0 0 0 1";

// The first odd reply is described by what is wrong with it: its field count if that is not eight,
// otherwise its status field. "CutShort" has all eight fields, but the last is only five
// characters long. As the single reply of its run it also makes the whole run another dialect.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyForms,
    ::testing::Values(
        FormCase{"AllQ1", {kQ1, kQ1, kQ1}, 0, false, ""},
        FormCase{"OneOfThree",
                 {kQ1, kTwelve, kQ1},
                 1,
                 false,
                 ", 1 reply not in the Q1 form (the first: 12 fields); "
                 "on battery"},
        FormCase{"MostOfAnotherDialect",
                 {kTwelve, kTwelve, kQ1},
                 2,
                 true,
                 ", 2 replies not in the Q1 form (the first: 12 fields); "
                 "most replies are of another form: the unit likely speaks another dialect"},
        FormCase{"HalfIsNotMost", {kTwelve, kQ1}, 1, false, "1 reply not in the Q1 form"},
        FormCase{"CutShort",
                 {"(230.1 229.8 230.0 017 50.0 2.27 31.5 10001"},
                 1,
                 true,
                 "(the first: status field \"10001\" is not eight 0/1 "
                 "characters)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
