// Commands from --control never starve the polls: one command at most
// between two polls, a flood merged and cut to a short queue with a line
// that says so; --control takes only a FIFO (or standard input), and a FIFO
// removed or made again while the run goes on is told.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <regex>

#include "tests/support/programs.h"

namespace {

bool Send(const std::string& fifo, const std::string& lines) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < lines.size()) {
    const ssize_t n = ::write(fd, lines.data() + done, lines.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == lines.size();
}

std::string Repeated(const std::string& line, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += line;
  return out;
}

struct RefusedCase {
  const char* name;
  std::string path;  // "" for one in the test's folder, made by `make`
  void (*make)(const std::string& path);
  std::string said;  // PATH stands for the path
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class ControlRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ControlRefused, IsAnythingButAFifo) {
  const RefusedCase& c = GetParam();
  TempDir dir;
  const std::string path = c.path.empty() ? dir / "control" : c.path;
  if (c.make != nullptr) c.make(path);
  Simulator sim(dir, {});
  const HostRun run = RunHost(
      Concat({"--port", sim.link(), "--polls", "1", "--control", path, "--db", dir / "h.db"},
             kQuickPolls),
      dir.path());
  EXPECT_EQ(run.status, 2) << run.err;
  const std::string said = std::regex_replace(c.said, std::regex("PATH"), path);
  EXPECT_NE(run.err.find("ups-host: --control: " + said), std::string::npos) << run.err;
  EXPECT_TRUE(run.out.empty()) << "refused before any poll";
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ControlRefused,
    ::testing::Values(
        RefusedCase{"Folder", "", [](const std::string& p) { ::mkdir(p.c_str(), 0700); },
                    "PATH is a folder, not a FIFO (make one with mkfifo, or give - for standard "
                    "input)"},
        RefusedCase{"EndlessDevice", "/dev/zero", nullptr,
                    "PATH is a character device, not a FIFO"},
        RefusedCase{"RegularFile", "", [](const std::string& p) { WriteFile(p, "quick\n"); },
                    "PATH is a regular file, not a FIFO"},
        RefusedCase{"Missing", "", nullptr,
                    "cannot open PATH: No such file or directory (make a FIFO there with mkfifo "
                    "PATH)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Thousands of lines at once: polling goes on, at most one command goes
// between two polls, and what was merged or dropped is said.
TEST(ControlFlood, NeverStarvesThePolls) {
  TempDir dir;
  const std::string fifo = dir / "control";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Simulator sim(dir, {});
  Process host({UPS_HOST_PATH, "--port", sim.link(), "--json", "--interval", "0.01", "--timeout",
                "2", "--control", fifo, "--db", dir / "h.db", "--log", dir / "log"},
               dir.path());
  ASSERT_TRUE(host.ReadLineMatching(std::regex(R"("source":"line")"))) << host.err();
  ASSERT_TRUE(Send(
      fifo, Repeated("beeper-toggle\n", 5000) + Repeated("quick\ncancel-test\n", 200) + "help\n"));
  // Once help is told every line before it was taken.
  ASSERT_TRUE(host.WaitForError("commands, one a line")) << host.err();
  std::vector<std::string> lines;
  bool dropped_said = false;
  for (int records = 0; records < 30 || !dropped_said;) {
    const std::optional<std::string> line = host.ReadLine();
    ASSERT_TRUE(line) << "polling stopped: " << host.err();
    lines.push_back(*line);
    const Json::Value value = ParseJsonLine(*line);
    if (value["source"].asString() == "line") ++records;
    if (value["event"].asString() == "commands dropped") {
      const std::string said = value["message"].asString();
      if (said.find("commands dropped") != std::string::npos) dropped_said = true;
      EXPECT_TRUE(std::regex_search(
          said, std::regex(R"(^commands: \d+ (repeats? of \S+ merged|commands? dropped))")))
          << said;
    }
  }
  EXPECT_EQ(host.Stop(SIGTERM), 0) << host.err();
  // Between two polls (each a record or a line without one) one command at most.
  int commands = 0;
  for (const std::string& line : lines) {
    const Json::Value value = ParseJsonLine(line);
    const std::string event = value["event"].asString();
    if (event == "command") {
      ++commands;
      EXPECT_LE(commands, 1) << "two commands between two polls";
    } else if (value["source"].asString() == "line" || event == "no record") {
      commands = 0;
    }
  }
}

// A FIFO removed while the run goes on is told; one made again at its path
// is read.
TEST(ControlFifo, RemovedOrMadeAgainIsTold) {
  TempDir dir;
  const std::string fifo = dir / "control";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Simulator sim(dir, {});
  Process host({UPS_HOST_PATH, "--port", sim.link(), "--json", "--interval", "0.01", "--timeout",
                "2", "--control", fifo, "--db", dir / "h.db", "--log", dir / "log"},
               dir.path());
  ASSERT_TRUE(host.ReadLineMatching(std::regex(R"("source":"line")"))) << host.err();
  ASSERT_EQ(::unlink(fifo.c_str()), 0);
  ASSERT_TRUE(host.WaitForError("ups-host: control: " + fifo +
                                " was removed; no command can reach the run until a FIFO is "
                                "made there again"))
      << host.err();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(host.WaitForError(fifo + " is a new FIFO; commands are read from it")) << host.err();
  ASSERT_TRUE(Send(fifo, "beeper-toggle\n"));
  ASSERT_TRUE(host.ReadLineMatching(std::regex(R"("event":"command")"))) << host.err();
  EXPECT_EQ(host.Stop(SIGTERM), 0) << host.err();
}

}  // namespace

namespace {

// "-" reads the commands from standard input, whatever it is.
TEST(ControlStdin, DashReadsStandardInput) {
  TempDir dir;
  WriteFile(dir / "commands", "beeper-toggle\n");
  Simulator sim(dir, {});
  Process host({"/bin/sh", "-c",
                "exec \"$0\" --port \"$1\" --json --interval 0.01 --timeout 2 --control - --db "
                "\"$2\" --log \"$3\" < \"$4\"",
                UPS_HOST_PATH, sim.link(), dir / "h.db", dir / "log", dir / "commands"},
               dir.path());
  const auto command = host.ReadLineMatching(std::regex(R"("event":"command")"));
  ASSERT_TRUE(command) << host.err();
  EXPECT_EQ(ParseJsonLine(*command)["command"].asString(), "Q") << *command;
  ASSERT_TRUE(host.ReadLineMatching(std::regex(R"("source":"line")"))) << host.err();
  EXPECT_EQ(host.Stop(SIGTERM), 0) << host.err();
}

}  // namespace
