// The plug-in's diagnostic lines on a std::cout whose state the host has set:
// the lines stay plain decimal and default float format, each reaches the
// stream buffer in one write followed by a flush, the host's state is the
// same after every line, and lines of two devices on two threads never mix.
#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iomanip>
#include <iostream>
#include <locale>
#include <map>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/plugin_fixture.h"

namespace {

// The formatting state a host may leave on its stream.
struct StreamState {
  std::ios_base::fmtflags flags;
  std::streamsize precision;
  std::streamsize width;
  char fill;
  std::locale locale;
  std::ios_base::iostate exceptions;

  // The members are filled by position, so the order here must follow the order of the
  // declarations.
  static StreamState Of(const std::ostream& out) {
    return {out.flags(), out.precision(), out.width(), out.fill(), out.getloc(), out.exceptions()};
  }
  // Locales are compared as objects: an unnamed one, such as Grouping() makes, equals only its own
  // copies. A stream given a newly built lookalike would therefore count as changed.
  bool operator==(const StreamState& o) const {
    return flags == o.flags && precision == o.precision && width == o.width && fill == o.fill &&
           locale == o.locale && exceptions == o.exceptions;
  }
};

// GoogleTest finds this by argument-dependent lookup and prints the state with it when a
// comparison fails.
void PrintTo(const StreamState& s, std::ostream* os) {
  *os << "{flags " << std::hex << static_cast<unsigned long>(s.flags) << std::dec << ", precision "
      << s.precision << ", width " << s.width << ", fill '" << s.fill << "', locale "
      << s.locale.name() << "}";
}

// A stream buffer without a put area, so that every write reaches it as one
// call; it keeps each write apart and, at each flush, the state of the stream
// it serves. Safe to share between threads.
class WriteLog : public std::streambuf {
 public:
  // `watched` may be null, and then flushes are counted but no states are kept.
  explicit WriteLog(const std::ostream* watched = nullptr) : watched_(watched) {}

  // Returns a copy made under the lock, so the caller can walk it while other threads still write.
  std::vector<std::string> writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }
  std::vector<StreamState> states_at_flush() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }
  std::size_t flushes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flushes_;
  }

 protected:
  // Taking all n characters as one entry is what lets a test count writes: a line sent in two
  // pieces shows up as two entries.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.emplace_back(s, static_cast<std::size_t>(n));
    return n;
  }
  // Single characters arrive here, since there is no put area to hold them, and each becomes an
  // entry of its own. A line end sent separately would thus be seen as an extra write.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.emplace_back(1, traits_type::to_char_type(c));
    return c;
  }
  // Reached through the stream's flush. The state is read at that moment, so a change the plug-in
  // makes and undoes only after flushing is still caught. Returning 0 matters: -1 would set badbit
  // on the stream.
  int sync() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++flushes_;
    if (watched_ != nullptr) states_.push_back(StreamState::Of(*watched_));
    return 0;
  }

 private:
  const std::ostream* watched_;
  // Mutable so that the const readers can lock it too.
  mutable std::mutex mutex_;
  std::vector<std::string> writes_;
  std::vector<StreamState> states_;
  std::size_t flushes_ = 0;
};

// Digit grouping by threes with a comma, and a comma for the decimal point.
class GroupingPunct : public std::numpunct<char> {
 protected:
  char do_thousands_sep() const override { return ','; }
  char do_decimal_point() const override { return ','; }
  // The character's numeric value is the group size, so "\3" is three digits, not the text "3".
  // With it 4000000000 would print as 4,000,000,000, and 265.5 as 265,5.
  std::string do_grouping() const override { return "\3"; }
  std::string do_truename() const override { return "yes"; }
};

// The locale owns the facet and deletes it with its last copy, so the bare new does not leak. Each
// call makes a locale unequal to those of earlier calls.
std::locale Grouping() { return std::locale(std::locale::classic(), new GroupingPunct); }

// A parse error fails the test through EXPECT_TRUE but does not stop it; the caller then goes on
// with whatever value was left.
Json::Value Parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
  return value;
}

const std::string kReply = "(230.1 229.8 230.0 017 50.0 2.27 31.5 00001001\r";

// One intake in mode 3 with three thresholds and one poll round with twelve
// pending rules, for a data id with the top bit set: every kind of number the
// plug-in prints, large enough for grouping and for a base to show.
const char kSettings[] = R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {
  "k1": {},
  "k2": {"NMAlarmID": 501, "ID": "7", "SignalNumber": 2},
  "k3": {"NMAlarmID": "a", "ID": "b", "SignalNumber": "c"}}})";

// The 13 lines one InitSetting and one poll print, in order, without their line ends. k1 names
// none of the three alarm fields, so each is reported missing and its mobile line has ";;;"; k3
// has no level set by the test and shows 0. The id 4000000000 would read -294967296 as a signed
// 32-bit number and ee6b2800 in hex.
const std::vector<std::string> kLines = {
    "InitSetting 4000000000 b_mode_:3",
    "here 1",
    "here 2",
    "here k1",
    "4000000000 NMAlarmID is missing",
    "4000000000 ID is missing",
    "4000000000 SignalNumber is missing",
    "mobile:k1:;;; level:-12 value:1.23457e+06",
    "here k2",
    "mobile:k2:501;7;2; level:1234567 value:265.5",
    "here k3",
    "mobile:k3:a;b;c; level:0 value:0.000123",
    "rvSize is 12",
};

// `set` changes the stream it is given; `name` ends up in the test's name.
struct StateCase {
  const char* name;
  std::function<void(std::ostream&)> set;
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class HostStreamState : public DeviceTest, public ::testing::WithParamInterface<StateCase> {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    saved_format_.copyfmt(std::cout);
    // From here on whatever is printed to std::cout lands in the log, so the format is saved first
    // and TearDown must put the buffer back before `log_` goes.
    saved_buffer_ = std::cout.rdbuf(&log_);
  }
  void TearDown() override {
    // The buffer goes back first: rdbuf also clears the error state, so copyfmt, which restores
    // the exception mask last, finds no error to throw for.
    std::cout.rdbuf(saved_buffer_);
    std::cout.copyfmt(saved_format_);
    DeviceTest::TearDown();
  }

  WriteLog log_{&std::cout};
  // A stream without a buffer, used purely as a store for copyfmt, which copies flags, width,
  // precision, fill, locale and exception mask but not the buffer.
  std::ios saved_format_{nullptr};
  std::streambuf* saved_buffer_ = nullptr;
};

TEST_P(HostStreamState, LeavesItPrintsPlainLines) {
  GetParam().set(std::cout);
  // Taken after the case has set its state, since this and not the default is what the plug-in has
  // to leave behind.
  const StreamState before = StreamState::Of(std::cout);

  device().data_id_ = 4000000000u;
  // k3 is left out on purpose of the levels but has a value, which gives the "level:0
  // value:0.000123" line.
  device().threshold_levels_ = {{"k1", -12}, {"k2", 1234567}};
  device().threshold_values_ = {{"k1", 1234567.0f}, {"k2", 265.5f}, {"k3", 0.000123f}};
  device().InitSetting(Parse(kSettings));
  device().command_code_ = kStatusPollCode;
  // Twelve pending rules give "rvSize is 12", a number that would read c in hex and 14 in octal.
  device().rule_values_.resize(12);
  ASSERT_EQ(Feed(kReply), 0);

  std::vector<std::string> expected;
  for (const std::string& line : kLines) expected.push_back(line + "\n");
  // Comparing whole vectors checks text, order and number of writes at once.
  EXPECT_EQ(log_.writes(), expected) << "one write per line, each line whole";
  EXPECT_EQ(log_.flushes(), kLines.size()) << "a flush after every line";
  const std::vector<StreamState> seen = log_.states_at_flush();
  // One state was kept per flush, so the flush count checked above also makes sure that this loop
  // covers every line.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], before) << "the host's stream state after line " << i;
  }
  EXPECT_EQ(StreamState::Of(std::cout), before);
  EXPECT_TRUE(std::cout.good());
}

// The width cases are the strictest on restoring: a formatted insertion resets the width to 0, so
// a plug-in that printed with << straight to the stream would lose the host's setting.
const StateCase kStates[] = {
    {"Default", [](std::ostream&) {}},
    {"Hex", [](std::ostream& o) { o << std::hex; }},
    {"HexShowbaseUpper", [](std::ostream& o) { o << std::hex << std::showbase << std::uppercase; }},
    {"Octal", [](std::ostream& o) { o << std::oct; }},
    {"ShowposFixed2",
     [](std::ostream& o) { o << std::showpos << std::fixed << std::setprecision(2); }},
    {"Scientific3", [](std::ostream& o) { o << std::scientific << std::setprecision(3); }},
    {"HexFloat", [](std::ostream& o) { o << std::hexfloat; }},
    {"Precision1", [](std::ostream& o) { o.precision(1); }},
    {"Precision20", [](std::ostream& o) { o.precision(20); }},
    {"ShowpointUpper", [](std::ostream& o) { o << std::showpoint << std::uppercase; }},
    {"Width12Fill", [](std::ostream& o) { o << std::setw(12) << std::setfill('*'); }},
    {"LeftWidth40", [](std::ostream& o) { o << std::left << std::setw(40); }},
    {"InternalZeros",
     [](std::ostream& o) { o << std::internal << std::setfill('0') << std::setw(8); }},
    {"Boolalpha", [](std::ostream& o) { o << std::boolalpha; }},
    {"GroupingLocale", [](std::ostream& o) { o.imbue(Grouping()); }},
    {"Everything",
     [](std::ostream& o) {
       // Combines the settings, so that an interplay the single cases miss still shows.
       o.imbue(Grouping());
       o << std::hex << std::showbase << std::showpos << std::uppercase << std::fixed
         << std::setprecision(2) << std::setfill('#') << std::setw(9);
     }},
};

// The generator turns the case name into the last part of the test name, as in
// "Stream/HostStreamState.LeavesItPrintsPlainLines/Hex". GoogleTest needs these names unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stream, HostStreamState, ::testing::ValuesIn(kStates),
                         [](const ::testing::TestParamInfo<StateCase>& info) {
                           return std::string(info.param.name);
                         });

// Two devices polled at the same time on two threads, each with lines long
// enough to leave the line's own buffer; every write the stream sees is one
// whole line of one device.
TEST(TwoThreads, LinesNeverMix) {
  constexpr int kRounds = 300;
  // No stream is watched here, as the test checks only the lines and the number of flushes.
  WriteLog log;
  std::streambuf* const saved = std::cout.rdbuf(&log);

  const std::string long_key(200, 'x');
  // What one thread works with. Each device has a recorder of its own because RecordingBackend
  // does no locking; std::cout and the log behind it are what the two threads share.
  struct Polled {
    std::unique_ptr<QRXVDevice> owner;
    RecordingBackend host;
    std::string settings;
    std::size_t pending;
  };
  Polled devices[2];
  for (int i = 0; i < 2; ++i) {
    Polled& d = devices[i];
    d.owner = CreateDevice();
    AttachHostBackend(*d.owner, &d.host);
    d.owner->data_id_ = 100u + static_cast<unsigned>(i);
    // Different counts, like the different ids and key endings, make most lines traceable to their
    // device.
    d.pending = i == 0 ? 7 : 1234;
    d.settings = std::string(R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {")") + long_key +
                 std::to_string(i) + R"(": {"NMAlarmID": 1}}})";
  }

  // A starting gate: each thread prepares its data, counts itself in and spins until both are
  // there, so that the rounds overlap instead of running one after the other.
  std::atomic<int> ready{0};
  auto drive = [&](Polled& d) {
    auto& device = static_cast<QRXSPDevice&>(*d.owner);
    const Json::Value settings = Parse(d.settings);
    std::vector<unsigned char> reply(kReply.begin(), kReply.end());
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    for (int round = 0; round < kRounds; ++round) {
      device.InitSetting(settings);
      device.command_code_ = kStatusPollCode;
      device.rule_values_.resize(d.pending);
      device.process(reply.data(), static_cast<unsigned int>(reply.size()));
      // Keeps the recorder from growing over the 300 rounds.
      d.host.Clear();
    }
  };
  std::thread first(drive, std::ref(devices[0]));
  std::thread second(drive, std::ref(devices[1]));
  first.join();
  second.join();
  // Put back once both threads are done and before the checks, because a failing ASSERT returns at
  // once and would leave std::cout pointing at a dead buffer.
  std::cout.rdbuf(saved);

  std::map<std::string, int> counts;
  for (const std::string& write : log.writes()) {
    ASSERT_FALSE(write.empty());
    ASSERT_EQ(write.back(), '\n') << "a write that is not a whole line: " << write;
    ASSERT_EQ(std::count(write.begin(), write.end(), '\n'), 1) << "two lines in one write";
    // The order between the threads is open, so lines are counted instead of compared in sequence.
    ++counts[write];
  }
  std::map<std::string, int> expected;
  for (int i = 0; i < 2; ++i) {
    const std::string id = std::to_string(100 + i);
    const std::string key = long_key + std::to_string(i);
    for (const std::string& line :
         {"InitSetting " + id + " b_mode_:3", std::string("here 1"), std::string("here 2"),
          "here " + key, id + " ID is missing", id + " SignalNumber is missing",
          "mobile:" + key + ":1;;; level:0 value:0",
          "rvSize is " + std::to_string(devices[i].pending)}) {
      // Adding, not assigning, matters for lines without an id or key: "here 1" is printed by both
      // devices and so is expected 600 times, a line with an id 300 times.
      expected[line + "\n"] += kRounds;
    }
  }
  EXPECT_EQ(counts, expected);
  // Each device prints 8 lines a round, so two devices make 16, and 300 rounds give 4800 flushes.
  EXPECT_EQ(log.flushes(), 16u * kRounds);
}

}  // namespace
