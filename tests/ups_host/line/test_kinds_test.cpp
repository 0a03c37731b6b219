// Battery tests as the unit showed them: the kind a command asked for goes
// with the test's events, the store and the summary; a test under way at
// the run's first reply is "test in progress at start"; a test command
// waits, a few polls at most, for the flags to confirm it, and says when
// they did not; a test cancelled ends "cancelled".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <regex>

#include "tests/support/programs.h"

namespace {

const std::string kIdle = "(230.1 229.8 230.0 017 50.0 2.27 31.5 00001001";
const std::string kTesting = "(230.1 229.8 230.0 017 50.0 2.15 31.5 00001101";

struct KindCase {
  const char* name;
  std::vector<std::string> sim;     // the simulator's arguments; "REPLAY" for the replay file
  std::string replay;               // its lines, when replayed
  std::vector<std::string> host;    // beside --port, --db and the quick polls
  std::vector<std::string> events;  // the events of the run, in order, but commands dropped
  std::string kind;                 // the stored test kind of the test's events
  std::string summary_test;         // the summary's first test, "kind/outcome"; "" for none
  long long polls;                  // the summary's polls
  int status;                       // the run's exit status
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class TestKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(TestKinds, AreSaidAsTheUnitShowedThem) {
  const KindCase& c = GetParam();
  TempDir dir;
  const std::string db = dir / "h.db";
  std::vector<std::string> sim_args = c.sim;
  for (std::string& arg : sim_args) {
    if (arg == "REPLAY") arg = dir / "replay.txt";
  }
  if (!c.replay.empty()) WriteFile(dir / "replay.txt", c.replay);
  Simulator sim(dir, sim_args);
  const HostRun run =
      RunHost(Concat(Concat({"--port", sim.link(), "--json", "--db", db}, kQuickPolls), c.host),
              dir.path());
  ASSERT_EQ(run.status, c.status) << run.err;
  if (c.status == 1) {
    EXPECT_NE(run.err.find("ups-host: a battery test command was not confirmed by the unit: ups 1"),
              std::string::npos)
        << run.err;
  }
  std::vector<std::string> events;
  for (const std::string& line : run.out) {
    const Json::Value value = ParseJsonLine(line);
    const std::string event = value["event"].asString();
    if (event.empty() || event == "command" || event == "cache restored") continue;
    events.push_back(event);
    if (event.rfind("test ", 0) == 0) {
      EXPECT_EQ(value["test_kind"].asString(), c.kind) << line;
    }
    if (event == "command not confirmed") {
      EXPECT_NE(value["message"].asString().find("not confirmed by the unit"), std::string::npos);
    }
  }
  EXPECT_EQ(events, c.events) << run.err;
  ASSERT_EQ(run.summaries.size(), 1u);
  const Json::Value summary = ParseJsonLine(run.summaries[0]);
  EXPECT_EQ(summary["polls"].asInt64(), c.polls) << run.summaries[0];
  const Json::Value& tests = summary["tests"];
  EXPECT_EQ(tests.empty() ? std::string()
                          : tests[0]["kind"].asString() + "/" + tests[0]["outcome"].asString(),
            c.summary_test)
      << run.summaries[0];
  if (!c.kind.empty()) {
    EXPECT_EQ(
        Sql(db, "SELECT group_concat(DISTINCT test_kind) FROM events WHERE kind LIKE 'test %'"),
        c.kind);
  }
  const HostRun runs = RunHost({"history", "--db", db, "--runs"}, dir.path());
  ASSERT_EQ(runs.status, 0) << runs.err;
  ASSERT_EQ(runs.out.size(), 1u);
  if (!c.summary_test.empty()) {
    EXPECT_NE(runs.out[0].find("; battery tests: " + tests[0]["kind"].asString()),
              std::string::npos)
        << runs.out[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Replayed, TestKinds,
    ::testing::Values(KindCase{"Quick",
                               {},
                               "",
                               {"--polls", "8", "--test", "quick"},
                               {"test started", "test ended"},
                               "quick",
                               "quick/ended",
                               8,
                               0},
                      // One poll asked for: the run polls on until the flags show the test.
                      KindCase{"TimedOneShot",
                               {},
                               "",
                               {"--polls", "1", "--test", "minutes:5"},
                               {"waiting for confirmation", "test started"},
                               "timed 5 min",
                               "timed 5 min/running at the last record",
                               2,
                               0},
                      // A unit that shows no test: three polls more, then said.
                      KindCase{"NotConfirmed",
                               {"--replay", "REPLAY", "--loop"},
                               kIdle + "\n",
                               {"--polls", "1", "--test", "until-low"},
                               {"waiting for confirmation", "command not confirmed"},
                               "",
                               "",
                               4,
                               1},
                      KindCase{"InProgressAtStart",
                               {"--replay", "REPLAY"},
                               kTesting + "\n" + kTesting + "\n" + kIdle + "\n",
                               {"--polls", "3"},
                               {"test in progress at start", "test ended"},
                               "unknown",
                               "unknown/ended",
                               3,
                               0},
                      // A test asked for while one is under way: the flags cannot tell
                      // which it is, so it stays the one seen at the start.
                      KindCase{"AskedWhileUnderWay",
                               {"--replay", "REPLAY"},
                               kTesting + "\n" + kTesting + "\n" + kIdle + "\n",
                               {"--polls", "3", "--test", "quick"},
                               {"test in progress at start", "test ended"},
                               "unknown",
                               "unknown/ended",
                               3,
                               0},
                      KindCase{"StartedOnTheUnit",
                               {"--replay", "REPLAY"},
                               kIdle + "\n" + kTesting + "\n" + kIdle + "\n",
                               {"--polls", "3"},
                               {"test started", "test ended"},
                               "unknown",
                               "unknown/ended",
                               3,
                               0}),
    [](const auto& info) { return std::string(info.param.name); });

// A test cancelled while it runs ends "cancelled", in its event, the
// summary and the store.
TEST(TestKinds, ACancelledTestEndsCancelled) {
  TempDir dir;
  const std::string fifo = dir / "control";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Simulator sim(dir, {});
  Process host(
      {UPS_HOST_PATH, "--port", sim.link(), "--json", "--interval", "0.01", "--timeout", "2",
       "--test", "until-low", "--control", fifo, "--db", dir / "h.db", "--log", dir / "log"},
      dir.path());
  ASSERT_TRUE(host.ReadLineMatching(std::regex(R"("event":"test started")"))) << host.err();
  {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "cancel-test\n", 12), 12);
    ::close(fd);
  }
  const auto ended = host.ReadLineMatching(std::regex(R"("event":"test ended")"));
  ASSERT_TRUE(ended) << host.err();
  const Json::Value value = ParseJsonLine(*ended);
  EXPECT_EQ(value["outcome"].asString(), "cancelled") << *ended;
  EXPECT_EQ(value["test_kind"].asString(), "until low");
  EXPECT_EQ(value["message"].asString().rfind(
                "battery test cancelled (test flag cleared after the cancel command) after ", 0),
            0u)
      << *ended;
  EXPECT_EQ(host.Stop(SIGTERM), 0) << host.err();
  std::string summary;
  for (const std::string& line : host.OutLines()) {
    if (ParseJsonLine(line)["event"].asString() == "summary") summary = line;
  }
  EXPECT_EQ(ParseJsonLine(summary)["tests"][0]["outcome"].asString(), "cancelled") << summary;
}

}  // namespace
