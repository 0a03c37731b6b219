// The built simulator, end to end over a real pseudo-terminal.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "sim/reply_format.h"
#include "sim/response_log.h"
#include "sim/scenario.h"
#include "sim_process.h"

namespace {

// readlink() writes no terminating null, so the string is built from the returned length. A
// missing name, or one that is not a link, gives an empty string.
std::string LinkTarget(const std::string& link) {
  char buffer[4096];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Names come in the order readdir() gives them, unsorted, and a directory that cannot be opened
// looks like an empty one.
std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

class SimTerminal : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Must stay declared before dir_, which is initialized from it: members are built in order of
  // declaration.
  const TempDir temp_{"megatec-sim-test"};
  const std::string dir_ = temp_.path();
};

TEST_F(SimTerminal, FirstLineIsATerminalThatOpens) {
  SimProcess sim;
  ASSERT_TRUE(sim.Start({"--fast"})) << sim.err();
  Terminal line(sim.first_line());
  ASSERT_TRUE(line.is_open()) << sim.first_line();
  EXPECT_EQ(sim.out(), sim.first_line() + "\n") << "nothing else before the first line";
  // Status 0 shows that the simulator handles the signal and exits by itself; death by the signal
  // would come back from Stop as -1.
  EXPECT_EQ(sim.Stop(SIGTERM), 0);
  EXPECT_EQ(sim.err(), "");
}

// What the simulator must send for a run, worked out in-process from the same
// seeded model: the program adds nothing of its own to the line.
struct RunCase {
  const char* name;
  std::vector<std::string> args;
  // The kind, mains and seed must say the same as args does on the command line. Rows that leave
  // an option out rely on the program's defaults being the normal scenario, 230 V and seed 1.
  ScenarioKind kind;
  Mains mains;
  std::uint32_t seed;
  int polls;
};

// Names the row in test listings.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class SeededRun : public SimTerminal, public ::testing::WithParamInterface<RunCase> {};

// The test's model and the simulator's advance in step, one answer for each Q1. Since both draw
// from the same seed, one draw too many on either side would put the later replies out of step,
// which is why a mismatch ends the test at once.
TEST_P(SeededRun, OneResponsePerInquiry) {
  const RunCase& run = GetParam();
  std::vector<std::string> args = run.args;
  args.insert(args.end(), {"--log", Path("log.jsonl")});
  SimProcess sim;
  ASSERT_TRUE(sim.Start(args)) << sim.err();
  Terminal line(sim.first_line());
  ASSERT_TRUE(line.is_open());

  auto model = MakeScenario(run.kind, run.mains, run.seed);
  std::vector<std::string> expected_log;
  for (int i = 1; i <= run.polls; ++i) {
    // Dereferenced unchecked, so a row may only use a scenario that answers each inquiry; the
    // silent one cannot be added here.
    const Response expected = *model->AnswerStatus();
    expected_log.push_back(LogLine(i, expected));
    line.Send("Q1\r");
    // Reads by count and not up to a carriage return, so the comparison does not depend on where,
    // or whether, one falls in the expected bytes.
    const std::string got = line.Read(expected.Bytes().size());
    ASSERT_EQ(got, expected.Bytes()) << "poll " << i;
  }
  // Surplus bytes after an earlier poll would spoil the next comparison; after the last poll only
  // this check can catch them.
  EXPECT_TRUE(line.StaysQuiet()) << "one response per inquiry";
  // Every line is flushed before its response went out.
  EXPECT_EQ(ReadLines(Path("log.jsonl")), expected_log);
  EXPECT_EQ(sim.Stop(SIGTERM), 0);
}

// The row name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores. Only the first row runs without --fast, and it polls just twice.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, SeededRun,
    ::testing::Values(RunCase{"defaults_paced", {}, ScenarioKind::kNormal, Mains::k230V50Hz, 1, 2},
                      RunCase{
                          "defaults", {"--fast"}, ScenarioKind::kNormal, Mains::k230V50Hz, 1, 5},
                      RunCase{"mains_120_seed_9",
                              {"--fast", "--mains", "120", "--seed", "9"},
                              ScenarioKind::kNormal,
                              Mains::k120V60Hz,
                              9,
                              5},
                      RunCase{"outage",
                              {"--fast", "--scenario", "outage", "--seed", "3"},
                              ScenarioKind::kOutage,
                              Mains::k230V50Hz,
                              3,
                              15},
                      RunCase{"noisy",
                              {"--fast", "--scenario", "noisy", "--seed", "5"},
                              ScenarioKind::kNoisy,
                              Mains::k230V50Hz,
                              5,
                              60}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTerminal, ReplyIsFortySevenBytesAndMatchesTheLog) {
  SimProcess sim;
  ASSERT_TRUE(sim.Start({"--fast", "--log", Path("log.jsonl")})) << sim.err();
  Terminal line(sim.first_line());
  line.Send("Q1\r");
  const std::string reply = line.ReadLine();
  // The constant leaves out the carriage return. A reply such as the samples in the replay test
  // has 46 characters, and the return makes it 47 bytes.
  ASSERT_EQ(reply.size(), kStatusReplyLength + 1) << reply;
  const std::string text = reply.substr(0, kStatusReplyLength);
  EXPECT_TRUE(IsStatusReply(text)) << text;
  const std::vector<std::string> log = ReadLines(Path("log.jsonl"));
  ASSERT_EQ(log.size(), 1u);
  // The raw text can be searched for in the JSON because a status reply holds no character that
  // JSON would escape.
  EXPECT_NE(log[0].find("\"text\":\"" + text + "\""), std::string::npos) << log[0];
  EXPECT_EQ(sim.Stop(SIGINT), 0);
}

// A log that holds lines already, given directly or through a symbolic link,
// keeps them: the new run's lines come after.
TEST_F(SimTerminal, LogIsAppendedToThroughALinkToo) {
  {
    // The inner block closes the stream, so the earlier line is on disk before a simulator opens
    // the file.
    std::ofstream earlier(Path("log.jsonl"));
    earlier << "earlier run\n";
  }
  ASSERT_EQ(::symlink(Path("log.jsonl").c_str(), Path("link.jsonl").c_str()), 0);
  for (const char* name : {"log.jsonl", "link.jsonl"}) {
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--fast", "--log", Path(name)})) << sim.err();
    Terminal line(sim.first_line());
    line.Send("Q1\r");
    ASSERT_EQ(line.ReadLine().size(), kStatusReplyLength + 1);
    EXPECT_EQ(sim.Stop(SIGTERM), 0);
  }
  const std::vector<std::string> log = ReadLines(Path("log.jsonl"));
  // One earlier line, plus one from each of the two runs, the second written through the link.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "earlier run");
  // Numbering starts again at 1 in each process, so both new lines carry the same seq.
  EXPECT_NE(log[1].find("\"seq\":1,"), std::string::npos) << log[1];
  EXPECT_NE(log[2].find("\"seq\":1,"), std::string::npos) << log[2];
}

// With no slave open the master side reads EIO; a host that closes the port
// between polls must find the unit still there.
TEST_F(SimTerminal, HostClosingThePortDoesNotEndTheUnit) {
  SimProcess sim;
  ASSERT_TRUE(sim.Start({"--fast"})) << sim.err();
  for (int round = 0; round < 3; ++round) {
    // Destroyed at the end of each round, which closes the slave side. Rounds two and three
    // therefore talk to a unit whose port has been closed before, and Stop finds it closed once
    // more.
    Terminal line(sim.first_line());
    ASSERT_TRUE(line.is_open()) << "round " << round;
    line.Send("Q1\r");
    EXPECT_EQ(line.ReadLine().size(), kStatusReplyLength + 1) << "round " << round;
  }
  EXPECT_EQ(sim.Stop(SIGTERM), 0);
}

TEST_F(SimTerminal, OtherCommandsAnswerLikeAPlainUnit) {
  SimProcess sim;
  ASSERT_TRUE(sim.Start({"--fast", "--mains", "120"})) << sim.err();
  Terminal line(sim.first_line());
  line.Send("F\r");
  EXPECT_EQ(line.ReadLine(), "#120.0 008 12.00 60.0\r");
  // Five commands in one write, none of which may draw an answer. Sending them together lets one
  // quiet window cover them all.
  line.Send("T\rQ\rS.5R0001\rC\rCT\r");
  EXPECT_TRUE(line.StaysQuiet());
  // A line the unit does not know comes back unchanged, carriage return included.
  line.Send("HELLO\r");
  EXPECT_EQ(line.ReadLine(), "HELLO\r");
  // Noise on the line is dropped up to the next carriage return.
  line.Send(std::string(200, 'z') + "\rQ1\r");
  // Had the 200 bytes of noise been echoed as HELLO was, the first line would be 201 bytes long
  // and not a status reply's 47.
  EXPECT_EQ(line.ReadLine().size(), kStatusReplyLength + 1);
  EXPECT_EQ(sim.Stop(SIGTERM), 0);
}

TEST_F(SimTerminal, LinkFollowsTheLatestSimulator) {
  const std::string link = Path("ups");
  // Kept running through the whole test: its terminal stays taken, so the second simulator must
  // get another, and its exit can be watched after the link has moved on.
  SimProcess first;
  ASSERT_TRUE(first.Start({"--fast", "--link", link})) << first.err();
  EXPECT_EQ(LinkTarget(link), first.first_line());
  {
    Terminal line(link);
    ASSERT_TRUE(line.is_open());
    line.Send("Q1\r");
    EXPECT_EQ(line.ReadLine().size(), kStatusReplyLength + 1);
  }

  SimProcess second;
  ASSERT_TRUE(second.Start({"--fast", "--scenario", "silent", "--link", link})) << second.err();
  // Fatal, because with equal paths the link checks below could not tell the two simulators apart.
  ASSERT_NE(second.first_line(), first.first_line());
  EXPECT_EQ(LinkTarget(link), second.first_line());
  // The link is the only entry allowed, so a helper name left over from replacing it would show up
  // here.
  EXPECT_EQ(DirEntries(dir_), std::vector<std::string>{"ups"}) << "no temporary name left";
  {
    // The second simulator is silent on purpose: an answer here could only come from the first
    // one.
    Terminal line(link);
    line.Send("Q1\r");
    EXPECT_TRUE(line.StaysQuiet()) << "the link leads to the silent one now";
  }

  // The first one leaves a link that is no longer its own.
  EXPECT_EQ(first.Stop(SIGTERM), 0);
  EXPECT_EQ(LinkTarget(link), second.first_line());
  EXPECT_EQ(second.Stop(SIGINT), 0);
  // lstat() looks at the link itself. stat() would follow it and also fail on a dangling link,
  // hiding one that was left behind.
  struct stat st {};
  EXPECT_NE(::lstat(link.c_str(), &st), 0) << "the last one removes its link";
}

TEST_F(SimTerminal, ReplayAnswersInOrderThenFallsSilent) {
  const std::string a = "(230.1 229.8 230.0 017 50.0 2.27 31.5 00001001";
  const std::string b = "(000.0 000.0 229.0 020 00.0 13.2 33.0 11001001";
  // The unnamed stream is destroyed at the end of this statement, so the file is complete before
  // the simulator reads it. The line endings are mixed, \r\n and \n, while each answer below must
  // end in a single \r.
  std::ofstream(Path("capture.txt")) << a << "\r\n"
                                     << "NAK\n"
                                     << b << "\n";
  SimProcess sim;
  ASSERT_TRUE(sim.Start({"--fast", "--replay", Path("capture.txt"), "--log", Path("log.jsonl")}))
      << sim.err();
  Terminal line(sim.first_line());
  // NAK is no status reply, yet it must be replayed in its place like the other lines.
  for (const std::string& expected : {a, std::string("NAK"), b}) {
    line.Send("Q1\r");
    EXPECT_EQ(line.ReadLine(), expected + "\r");
  }
  // The fourth inquiry for three captured lines: without --loop there is nothing left to send.
  line.Send("Q1\r");
  EXPECT_TRUE(line.StaysQuiet());
  line.Send("I\r");
  EXPECT_EQ(line.ReadLine().front(), '#') << "the unit itself still answers";

  const std::vector<std::string> log = ReadLines(Path("log.jsonl"));
  // Five commands were sent and one of them got no answer, which leaves four lines. The first
  // three are compared in full, with sequence numbers counting from 1.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], LogLine(1, StatusReply(a)));
  EXPECT_EQ(log[1], LogLine(2, WholeLine(ResponseKind::kOther, "NAK")));
  EXPECT_EQ(log[2], LogLine(3, StatusReply(b)));
  EXPECT_EQ(sim.Stop(SIGTERM), 0);
}

TEST_F(SimTerminal, ReplayLoopStartsOver) {
  std::ofstream(Path("capture.txt")) << "ONE\nTWO\n";
  SimProcess sim;
  ASSERT_TRUE(sim.Start({"--fast", "--replay", Path("capture.txt"), "--loop"})) << sim.err();
  Terminal line(sim.first_line());
  // Five inquiries over two lines pass the end of the capture twice, so the wrap is seen to work
  // more than once.
  for (const char* expected : {"ONE\r", "TWO\r", "ONE\r", "TWO\r", "ONE\r"}) {
    line.Send("Q1\r");
    EXPECT_EQ(line.ReadLine(), expected);
  }
  EXPECT_EQ(sim.Stop(SIGTERM), 0);
}

TEST_F(SimTerminal, SilentUnitSendsNothing) {
  SimProcess sim;
  ASSERT_TRUE(sim.Start({"--fast", "--scenario", "silent", "--log", Path("log.jsonl")}))
      << sim.err();
  Terminal line(sim.first_line());
  // Includes HELLO, which a unit that answers would echo, so the silence has to cover more than
  // status inquiries.
  line.Send("Q1\rI\rF\rHELLO\r");
  EXPECT_TRUE(line.StaysQuiet());
  // ReadLines gives an empty list for a missing file too, so this holds whether or not the log was
  // created.
  EXPECT_TRUE(ReadLines(Path("log.jsonl")).empty());
  EXPECT_EQ(sim.Stop(SIGTERM), 0);
}

struct BadCase {
  const char* name;
  std::vector<std::string> args;  // "@" stands for the test's own directory
  const char* message;            // part of the one line on standard error
};

// Names the row in test listings.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadCommandLine : public SimTerminal, public ::testing::WithParamInterface<BadCase> {};

// Each row must fail before the first line of output, with exit status 2 and a single line on
// standard error. The file written first serves as the target of one row and as a witness for all
// of them.
TEST_P(BadCommandLine, OneLineAndStatusTwo) {
  std::ofstream(Path("file")) << "keep me\n";
  std::vector<std::string> args = GetParam().args;
  for (std::string& a : args) {
    // The rows are built before any test directory exists, so the path is filled in here: "@"
    // becomes dir_ and "@/file" becomes dir_ + "/file".
    if (!a.empty() && a[0] == '@') a = dir_ + a.substr(1);
  }
  SimProcess sim;
  // Start returns false because the output ends without a first line. The child was launched all
  // the same, so Wait can still collect its status.
  EXPECT_FALSE(sim.Start(args));
  EXPECT_EQ(sim.Wait(), 2);
  EXPECT_EQ(sim.out(), "");
  ASSERT_FALSE(sim.err().empty());
  // The first newline must also be the last character, which allows exactly one line, properly
  // ended.
  EXPECT_EQ(sim.err().find('\n'), sim.err().size() - 1) << sim.err();
  // rfind() with position 0 can match only at the very start, so this tests for a prefix.
  EXPECT_EQ(sim.err().rfind("megatec-sim: ", 0), 0u) << sim.err();
  EXPECT_NE(sim.err().find(GetParam().message), std::string::npos) << sim.err();
  std::ifstream kept(Path("file"));
  std::string content;
  std::getline(kept, content);
  EXPECT_EQ(content, "keep me") << "a bad run touches no file";
}

// The seed 4294967296 is 2^32, one more than a 32-bit unsigned value can hold, so it is the
// smallest seed that is too large. Where a message has a longer text, as for 0x10 and the empty
// seed, the row pins the reason as well as the option.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadCommandLine,
    ::testing::Values(BadCase{"unknown_scenario", {"--scenario", "stormy"}, "stormy"},
                      BadCase{"unknown_option", {"--baud", "9600"}, "--baud"},
                      BadCase{"stray_argument", {"extra"}, "extra"},
                      BadCase{"mains_not_offered", {"--mains", "110"}, "110"},
                      BadCase{"seed_not_a_number", {"--seed", "x"}, "--seed"},
                      BadCase{"seed_negative", {"--seed", "-1"}, "--seed"},
                      BadCase{"seed_too_large", {"--seed", "4294967296"}, "--seed"},
                      BadCase{"seed_in_hex", {"--seed", "0x10"}, "--seed: 0x10 is not"},
                      BadCase{"seed_empty", {"--seed", ""}, "--seed: an empty value"},
                      BadCase{"option_without_value", {"--log"}, "--log"},
                      BadCase{"loop_without_replay", {"--loop"}, "--replay"},
                      BadCase{"empty_path", {"--log", ""}, "must not be empty"},
                      BadCase{"replay_missing", {"--replay", "@/none.txt"}, "none.txt"},
                      BadCase{"replay_is_a_directory", {"--replay", "@"}, "Is a directory"},
                      BadCase{"log_in_missing_directory", {"--log", "@/no/log"}, "no/log"},
                      BadCase{"link_over_a_file", {"--link", "@/file"}, "not a symbolic link"},
                      BadCase{"link_in_missing_directory", {"--link", "@/no/ups"}, "no/ups"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
