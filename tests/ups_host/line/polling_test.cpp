// A healthy unit polled N times: every reply the simulator sent is published
// once, decoded field for field, stored with the same bytes and read back.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <sstream>

#include "tests/support/programs.h"

namespace {

// The index is the field's place in the reply: the same f picks the name here, the value in
// `fields->values`, the word in `ReplyFieldLength` and, plus one, the capture group of the text
// line. Reorder all of them or none.
const char* const kAnalogNames[] = {"input_voltage",       "input_fault_voltage", "output_voltage",
                                    "output_load_percent", "input_frequency",     "battery_voltage",
                                    "temperature"};

// Bytes 0 and 1 are the year, low byte first, then one byte each for month, day, hour, minute and
// second: 0xEA 0x07 gives 234 + 7 * 256 = 2026.
std::string RecordTimeText(const Bytes& record, char separator) {
  const Bytes t = RecordTime(record);
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u%c%02u:%02u:%02u", t[0] | t[1] << 8, t[2], t[3],
                separator, t[4], t[5], t[6]);
  return text;
}

// The record's local time in JSON: ISO 8601 with the offset the zone had then.
std::string RecordTimeJson(const Bytes& record) {
  const Bytes t = RecordTime(record);
  std::tm tm{};
  tm.tm_year = (t[0] | t[1] << 8) - 1900;
  tm.tm_mon = t[2] - 1;
  tm.tm_mday = t[3];
  tm.tm_hour = t[4];
  tm.tm_min = t[5];
  tm.tm_sec = t[6];
  // -1 leaves it to mktime to work out whether summer time held at that moment; 0 or 1 would force
  // an answer and could shift the offset by an hour.
  tm.tm_isdst = -1;
  // Called for its side effect of filling in tm_gmtoff. It uses this process's zone, so the result
  // matches the host's only when both run in the same one.
  std::mktime(&tm);
  const int east = static_cast<int>(tm.tm_gmtoff);
  // The sign is printed apart, so the split into hours and minutes works on the magnitude: 19800 s
  // gives 330 minutes, "+05:30", and -12600 s gives 210, "-03:30".
  const int minutes = std::abs(east) / 60 % (24 * 60);
  char offset[16];
  std::snprintf(offset, sizeof offset, "%c%02d:%02d", east < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return RecordTimeText(record, 'T') + offset;
}

// The raw text of a JSON member, as printed.
std::string RawMember(const std::string& line, const std::string& name) {
  std::smatch m;
  // The capture stops at the first comma or closing brace, which suits numbers; a string value
  // would keep its quotes and be cut at a comma inside it. An absent member gives an empty string.
  const std::regex member("\"" + name + "\":([^,}]*)");
  return std::regex_search(line, m, member) ? m[1].str() : std::string();
}

// Reply text without leading zeros: the longest text a shortest form may take.
std::size_t ReplyFieldLength(const std::string& reply, int field) {
  // Skips the opening parenthesis, so that word 0 is the first reading.
  std::istringstream in(reply.substr(1));
  std::string word;
  for (int i = 0; i <= field; ++i) in >> word;
  const auto first = word.find_first_not_of('0');
  // "017" gives 2, for "17". When only zeros stand before the point the whole word counts, so
  // "000.0" gives 5, a looser bound. The npos test must come first, since it guards the index into
  // the word.
  return first == std::string::npos || word[first] == '.' ? word.size() : word.size() - first;
}

// Each test gets its own simulator and a finished run of kPolls polls; the tests then only compare
// what was sent, printed and stored.
class Polling : public ::testing::Test {
 protected:
  static constexpr int kPolls = 6;
  static constexpr std::uint32_t kDataId = 77;

  void SetUp() override {
    sim_ = std::make_unique<Simulator>(dir_, std::vector<std::string>{"--seed", "11"});
    run_ = RunHost(Concat({"--port", sim_->link(), "--json", "--polls", std::to_string(kPolls),
                           "--data-id", std::to_string(kDataId), "--db", db_},
                          kQuickPolls),
                   dir_.path());
    // A fatal failure here keeps the test body from running on an incomplete run.
    ASSERT_EQ(run_.status, 0) << run_.err;
    replies_ = sim_->Responses();
  }

  TempDir dir_;
  // Built from dir_, so it must stay declared after it.
  std::string db_ = dir_ / "history.db";
  std::unique_ptr<Simulator> sim_;
  HostRun run_;
  std::vector<Simulator::Response> replies_;
};

TEST_F(Polling, EachReplyIsPublishedOnceWithItsFieldsDecoded) {
  ASSERT_EQ(replies_.size(), static_cast<std::size_t>(kPolls));
  ASSERT_EQ(run_.out.size(), static_cast<std::size_t>(kPolls));
  for (int i = 0; i < kPolls; ++i) {
    SCOPED_TRACE(run_.out[i]);
    const Simulator::Response& sent = replies_[i];
    ASSERT_EQ(sent.kind, "reply");
    // 46 characters from the parenthesis to the last status bit, plus the carriage return.
    EXPECT_EQ(sent.bytes.size(), 47u);
    const auto fields = DecodeReply(sent.text);
    ASSERT_TRUE(fields) << sent.text;

    const Published published = ParseRecordLine(run_.out[i]);
    EXPECT_TRUE(RecordMatchesReply(published.record, *fields, kDataId));

    const Json::Value& json = published.json;
    EXPECT_EQ(json["device_id"].asUInt(), kDataId);
    for (int f = 0; f < 7; ++f) {
      const std::string raw = RawMember(run_.out[i], kAnalogNames[f]);
      const float read_back = std::strtof(raw.c_str(), nullptr);
      // Compares bits, not nearness: the printed decimal must read back as exactly the same float.
      EXPECT_EQ(std::memcmp(&read_back, &fields->values[f], 4), 0) << kAnalogNames[f] << "=" << raw;
      // Catches a float printed with needless digits: for "230.1" the limit is 5 characters, so
      // "230.100006" fails although it reads back the same.
      EXPECT_LE(raw.size(), ReplyFieldLength(sent.text, f)) << "not the shortest form: " << raw;
    }
    EXPECT_EQ(json["utility_fail"].asInt(), fields->utility_fail);
    EXPECT_EQ(json["record_time"].asString(), RecordTimeJson(published.record));
  }
}

TEST_F(Polling, EachPublishedRecordIsStoredWithTheSameBytes) {
  const std::vector<HistoryRow> rows = ReadHistory(db_);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kPolls));
  for (int i = 0; i < kPolls; ++i) {
    const Published published = ParseRecordLine(run_.out[i]);
    EXPECT_EQ(rows[i].record, published.record) << "row " << i;
    EXPECT_EQ(rows[i].device_id, kDataId);
    EXPECT_EQ(rows[i].type_code, 5035);
    EXPECT_EQ(rows[i].time, RecordTimeText(published.record, ' '));
  }
}

TEST_F(Polling, HistoryCommandPrintsTheStoredRecordsAsTheyWerePublished) {
  // Reduces lines to their record bytes, because the other members of a live line and a history
  // line need not agree.
  const auto records = [](const std::vector<std::string>& lines) {
    std::vector<Bytes> out;
    for (const std::string& line : lines) out.push_back(ParseRecordLine(line).record);
    return out;
  };
  const HostRun all = RunHost({"history", "--db", db_, "--json"}, dir_.path());
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(records(all.out), records(run_.out));

  const HostRun last = RunHost({"history", "--db", db_, "--json", "--limit", "2"}, dir_.path());
  ASSERT_EQ(last.status, 0) << last.err;
  // The limit keeps the newest records, still printed oldest first.
  EXPECT_EQ(records(last.out),
            records(std::vector<std::string>(run_.out.end() - 2, run_.out.end())));

  const HostRun text = RunHost({"history", "--db", db_}, dir_.path());
  ASSERT_EQ(text.status, 0) << text.err;
  ASSERT_EQ(text.out.size(), run_.out.size());
  for (std::size_t i = 0; i < text.out.size(); ++i) {
    const Published published = ParseRecordLine(run_.out[i]);
    // rfind from position 0 can match only at the start, so this is a prefix test. The 77 in the
    // text is kDataId written out; change both together.
    EXPECT_EQ(text.out[i].rfind(RecordTimeText(published.record, ' ') + " ups 77 (" + sim_->link() +
                                    "): [line] input ",
                                0),
              0u)
        << text.out[i];
  }
}

// Time, voltages, load, frequency, battery, temperature and mains.
TEST(HumanOutput, OneLineGivesEveryReading) {
  TempDir dir;
  Simulator sim(dir, {"--seed", "3"});
  const HostRun run =
      RunHost(Concat({"--port", sim.link(), "--polls", "1", "--db", dir / "h.db"}, kQuickPolls),
              dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.out.size(), 1u);
  const auto fields = DecodeReply(sim.Responses().at(0).text);
  ASSERT_TRUE(fields);

  // The seven groups follow the order of kAnalogNames. Mains state and flags are fixed text, so
  // the seed's first reply has to be one with mains present and status 00001001.
  static const std::regex kLine(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ups 1 \(\S+\): \[line\] input (\S+) V \(fault (\S+) V\), )"
      R"(output (\S+) V, load (\S+) %, (\S+) Hz, battery (\S+) V, (\S+) °C, mains ok; )"
      R"(status 00001001 OL STANDBY BEEPER)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(run.out[0], m, kLine)) << run.out[0];
  for (int f = 0; f < 7; ++f) {
    EXPECT_EQ(std::strtof(m[f + 1].str().c_str(), nullptr), fields->values[f]) << kAnalogNames[f];
  }
}

// JSON times carry the zone's offset, the run's and the history's alike;
// text lines keep the plain local time. A zone given by its rule, so that no
// zone database is needed: 5:30 east of UTC.
TEST(JsonTimes, CarryTheUtcOffsetAndTextLinesDoNot) {
  TempDir dir;
  Simulator sim(dir, {});
  // POSIX zone rules count west as positive, so -5:30 here means +05:30 in the output.
  const std::vector<std::string> env = {"TZ=IST-5:30"};
  const std::string db = dir / "h.db";
  const HostRun json =
      RunHost(Concat({"--port", sim.link(), "--polls", "1", "--json", "--db", db}, kQuickPolls),
              dir.path(), env);
  ASSERT_EQ(json.status, 0) << json.err;
  ASSERT_EQ(json.out.size(), 1u);
  const Json::Value record = ParseJsonLine(json.out[0]);
  const std::regex kJsonTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+05:30)");
  EXPECT_TRUE(std::regex_match(record["time"].asString(), kJsonTime)) << json.out[0];
  EXPECT_TRUE(std::regex_match(record["record_time"].asString(), kJsonTime)) << json.out[0];

  const HostRun history = RunHost({"history", "--json", "--db", db}, dir.path(), env);
  ASSERT_EQ(history.status, 0) << history.err;
  ASSERT_EQ(history.out.size(), 1u);
  // A live line has both the poll's time and the record's; history's "time" is the latter.
  EXPECT_EQ(ParseJsonLine(history.out[0])["time"].asString(), record["record_time"].asString());

  const HostRun text = RunHost({"history", "--db", db}, dir.path(), env);
  ASSERT_EQ(text.out.size(), 1u);
  // Characters 11 to 18 of the JSON time are the clock, after ten of date and the 'T'. The text
  // line has a date and a space of the same width, so the clock is found at 11 too, and " ups 1"
  // right behind it leaves no room for an offset.
  EXPECT_EQ(text.out[0].find(record["record_time"].asString().substr(11, 8) + " ups 1 (" +
                             sim.link() + "): "),
            11u)
      << "the same local time, without the offset: " << text.out[0];
}

}  // namespace
