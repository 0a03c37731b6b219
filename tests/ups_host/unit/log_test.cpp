// Where the lines go: records and the host's events on standard output;
// the plug-in's diagnostic lines in the log.
#include <sstream>

#include "tests/support/programs.h"

namespace {

// Mode 3 with one threshold entry makes the plug-in print its whole intake.
const char kSettings[] = R"({
  "appSetting": {"b_mode": "3"},
  "thresholdSetting": {"battery": {"SignalName": "battery_voltage", "NMAlarmID": 501}}
})";

// The values come from the run's input: 9 is the --data-id, 3 the b_mode, 501 the NMAlarmID. The
// test looks for each line by itself, so their order here is not checked.
const std::vector<std::string> kDiagnostics = {"InitSetting 9 b_mode_:3",
                                               "here 1",
                                               "here 2",
                                               "here battery",
                                               "9 ID is missing",
                                               "9 SignalNumber is missing",
                                               "mobile:battery:501;;; level:0 value:0",
                                               "rvSize is 0"};

// One way to choose the log's place: the extra arguments for the host, and where the test then has
// to look for the lines.
struct Destination {
  const char* name;
  std::vector<std::string> args;  // "{dir}" is the test's folder
  const char* file;               // where the lines go, in that folder; "": standard error
};

// gtest calls this to show the parameter in its messages; without it a failure would print the
// struct's raw bytes.
void PrintTo(const Destination& d, std::ostream* os) { *os << d.name; }

class Diagnostics : public ::testing::TestWithParam<Destination> {};

// Runs the host for two polls with the log sent to the parameter's destination, then checks three
// places: standard output holds records only, the destination holds every diagnostic line, and
// standard error is empty when the destination is a file.
TEST_P(Diagnostics, GoToTheLogAndNeverToStandardOutput) {
  TempDir dir;
  Simulator sim(dir, {});
  WriteFile(dir / "settings.json", kSettings);
  std::vector<std::string> args = {"--port",  sim.link(),   "--json",
                                   "--polls", "2",          "--data-id",
                                   "9",       "--settings", dir / "settings.json",
                                   "--db",    dir / "h.db"};
  // Taken by value because the parameter is constant, while the folder's path is known only once
  // the test runs.
  for (std::string arg : GetParam().args) {
    // rfind at position 0 matches a prefix only, and 5 is the length of "{dir}": "{dir}/host.log"
    // becomes the folder's path followed by "/host.log".
    if (arg.rfind("{dir}", 0) == 0) arg = dir.path() + arg.substr(5);
    args.push_back(arg);
  }
  const HostRun run = RunHost(Concat(args, kQuickPolls), dir.path());
  ASSERT_EQ(run.status, 0) << run.err;

  // Two polls give two lines. A diagnostic line that strayed here would make a third, or fail to
  // parse as a record.
  ASSERT_EQ(run.out.size(), 2u);
  for (const std::string& line : run.out) ParseRecordLine(line);

  const bool to_file = *GetParam().file != '\0';
  const std::string log = to_file ? ReadFile(dir / GetParam().file) : run.err;
  for (const std::string& line : kDiagnostics) {
    // The newline makes the text end its line, so "here 1" would not be found in "here 12". The
    // start is left open.
    EXPECT_NE(log.find(line + "\n"), std::string::npos) << "missing: " << line << "\n" << log;
  }
  if (to_file) {
    EXPECT_EQ(run.err, "");
  }
}

// The first case gives no --log at all: the log then lies in the folder of the --db file, as
// ups-host.log. The names become part of the test names, so they must be unique and hold only
// letters and digits, or underscores.
INSTANTIATE_TEST_SUITE_P(Log, Diagnostics,
                         ::testing::Values(Destination{"BesideTheDatabase", {}, "ups-host.log"},
                                           Destination{"StandardError", {"--log", "-"}, ""},
                                           Destination{
                                               "LogFile", {"--log", "{dir}/host.log"}, "host.log"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Thresholds, CrossingALimitIsOneAlarmEventAfterItsRecordAndQueuesOneRule) {
  TempDir dir;
  Simulator sim(dir, {});
  // Any mains voltage is below 300 V: the first round crosses, the rest stay out.
  WriteFile(dir / "settings.json", R"({"limitSetting": {"input_voltage": {"low": 300}}})");
  const HostRun run =
      RunHost(Concat({"--port", sim.link(), "--polls", "3", "--json", "--settings",
                      dir / "settings.json", "--log", dir / "host.log", "--db", dir / "h.db"},
                     kQuickPolls),
              dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // Three records and one alarm. The alarm comes second, right after the record that crossed the
  // limit; the two later rounds are still below 300 V and add no event.
  ASSERT_EQ(run.out.size(), 4u);
  ParseRecordLine(run.out[0]);
  const Json::Value alarm = ParseJsonLine(run.out[1]);
  EXPECT_EQ(alarm["event"].asString(), "alarm") << run.out[1];
  EXPECT_EQ(alarm["signal"].asString(), "input_voltage") << run.out[1];
  EXPECT_EQ(alarm["limit"].asString(), "low") << run.out[1];
  EXPECT_EQ(alarm["threshold"].asDouble(), 300) << run.out[1];
  // The search starts after the measured voltage, which the simulator chooses and the test does
  // not fix.
  EXPECT_NE(alarm["message"].asString().find(" V is below the low limit 300 V"), std::string::npos);
  ParseRecordLine(run.out[2]);
  ParseRecordLine(run.out[3]);

  std::vector<std::string> log;
  std::istringstream in(ReadFile(dir / "host.log"));
  for (std::string line; std::getline(in, line);) log.push_back(line);
  // One line per round: the crossing queues one rule, the next two rounds none. The whole log is
  // compared, so any other line in it would fail too.
  EXPECT_EQ(log, (std::vector<std::string>{"rvSize is 1", "rvSize is 0", "rvSize is 0"}))
      << "the alarm's rule goes to the batch check";
}

// A reading that is not a number (here a unit that sent "nan") neither
// clears an active alarm nor raises one: it is an event of its own.
TEST(Thresholds, AReadingThatIsNotANumberIsAnEventAndLeavesTheAlarm) {
  TempDir dir;
  // The first field is the input voltage, here 180, nan and 180 against a low limit of 200. The
  // first reply raises the alarm and the second is reported as no valid reading. Had the nan
  // cleared the alarm, the third reply would raise it again and a second "alarm" would follow.
  WriteFile(dir / "replay.txt",
            "(180.0 180.0 230.0 017 50.0 2.27 31.5 00001001\n"
            "(nan 180.0 230.0 017 50.0 2.27 31.5 00001001\n"
            "(180.0 180.0 230.0 017 50.0 2.27 31.5 00001001\n");
  Simulator sim(dir, {"--replay", dir / "replay.txt"});
  WriteFile(dir / "settings.json", R"({"limitSetting": {"input_voltage": {"low": 200}}})");
  const HostRun run =
      RunHost(Concat({"--port", sim.link(), "--polls", "3", "--json", "--settings",
                      dir / "settings.json", "--log", dir / "host.log", "--db", dir / "h.db"},
                     kQuickPolls),
              dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> events;
  // Records carry no "event" member, so this keeps the events alone, in the order they were
  // printed.
  for (const std::string& line : run.out) {
    const Json::Value json = ParseJsonLine(line);
    if (json.isMember("event")) events.push_back(json["event"].asString());
  }
  EXPECT_EQ(events, (std::vector<std::string>{"alarm", "no valid reading"}))
      << "the alarm stays raised through the nan and the low value after it";
}

}  // namespace
