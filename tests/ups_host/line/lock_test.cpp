// The port is the host's alone: a second host, or any program holding the
// port's lock, is refused at start; other programs see the lock while the
// host polls; a lock taken by another program while the host reopens a lost
// port is told once, and the port is not polled until it is free again.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "tests/support/programs.h"

namespace {

// A plain process's hold on a port: the advisory lock other serial tools take.
class PortLock {
 public:
  explicit PortLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~PortLock() { Release(); }
  bool held() const { return fd_ >= 0; }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string InUse(const std::string& port) {
  return "ups-host: port " + port +
         " is in use by another program (it holds the port's lock); ups-host polls a port only "
         "alone\n";
}

TEST(PortLock, ASecondHostIsRefusedAndOthersSeeTheLock) {
  TempDir dir;
  Simulator sim(dir, {});
  Process first({UPS_HOST_PATH, "--port", sim.link(), "--json", "--interval", "0.05", "--db",
                 dir / "first.db", "--log", dir / "first.log"},
                dir.path());
  ASSERT_TRUE(first.ReadLine()) << first.err();

  const HostRun second =
      RunHost({"--port", sim.link(), "--polls", "1", "--db", dir / "second.db"}, dir.path());
  EXPECT_EQ(second.status, 2);
  EXPECT_EQ(second.err, InUse(sim.link()));
  EXPECT_TRUE(second.out.empty());

  // What `flock -n PORT true` asks: refused while the host polls.
  EXPECT_FALSE(PortLock(sim.link()).held());

  // The first host went on polling, untouched.
  for (int i = 0; i < 3; ++i) {
    const auto line = first.ReadLine();
    ASSERT_TRUE(line) << first.err();
    EXPECT_EQ(ParseJsonLine(*line)["source"].asString(), "line") << *line;
  }
  EXPECT_EQ(first.Stop(SIGTERM), 0) << first.err();
  EXPECT_TRUE(PortLock(sim.link()).held()) << "released when the host ends";
}

TEST(PortLock, HeldByAPlainProcessRefusesTheHostAtStart) {
  TempDir dir;
  Simulator sim(dir, {});
  PortLock holder(sim.link());
  ASSERT_TRUE(holder.held());
  const HostRun run =
      RunHost({"--port", sim.link(), "--polls", "1", "--db", dir / "h.db"}, dir.path());
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, InUse(sim.link()));
  EXPECT_TRUE(run.out.empty());
  EXPECT_TRUE(sim.Responses().empty()) << "nothing was sent on a port another program holds";
}

// The port vanishes; it comes back held by another program; then it is let go.
TEST(PortLock, TakenWhileReopeningIsToldOnceAndThePortIsNotPolledUntilFree) {
  TempDir dir;
  auto first = std::make_unique<Simulator>(dir, std::vector<std::string>{}, "ups", "first.log");
  Process host({UPS_HOST_PATH, "--port", dir / "ups", "--json", "--interval", "0.02", "--timeout",
                "3", "--db", dir / "h.db", "--log", dir / "host.log"},
               dir.path());
  ASSERT_TRUE(host.ReadLine()) << host.err();
  first->process().Signal(SIGTERM);
  ASSERT_EQ(first->process().Wait(), 0);
  ASSERT_TRUE(host.WaitForOutput("\"event\":\"port lost\"")) << host.err();

  // The new unit is locked before its path appears where the host looks.
  Simulator second(dir, {}, "ups2", "second.log");
  PortLock holder(dir / "ups2");
  ASSERT_TRUE(holder.held());
  char* terminal = ::realpath((dir / "ups2").c_str(), nullptr);
  ASSERT_NE(terminal, nullptr);
  const int linked = ::symlink(terminal, (dir / "ups.new").c_str());
  std::free(terminal);
  ASSERT_EQ(linked, 0);
  ASSERT_EQ(::rename((dir / "ups.new").c_str(), (dir / "ups").c_str()), 0);
  for (;;) {
    const auto line = host.ReadLine();
    ASSERT_TRUE(line) << host.err();
    if (ParseJsonLine(*line)["event"] == "lock refused") break;
  }
  // Polls go on being counted and said while the port is held.
  for (int i = 0; i < 3; ++i) {
    const auto line = host.ReadLine();
    ASSERT_TRUE(line) << host.err();
    EXPECT_EQ(ParseJsonLine(*line)["cause"].asString(), "port lost") << *line;
    EXPECT_NE(line->find("another program holds it"), std::string::npos) << *line;
  }
  EXPECT_TRUE(second.Responses().empty()) << "polled a port another program held";

  holder.Release();
  ASSERT_TRUE(host.WaitForOutput("\"event\":\"port back\"")) << host.err();
  ASSERT_TRUE(host.WaitForOutput("\"source\":\"line\"")) << host.err();
  EXPECT_EQ(host.Stop(SIGTERM), 0) << host.err();

  std::map<std::string, int> events;
  for (const std::string& line : host.OutLines()) {
    const Json::Value json = ParseJsonLine(line);
    ASSERT_TRUE(json.isObject()) << line;
    if (json.isMember("event")) ++events[json["event"].asString()];
  }
  EXPECT_EQ(events["port lost"], 1);
  EXPECT_EQ(events["lock refused"], 1);
  EXPECT_EQ(events["port back"], 1);
  EXPECT_FALSE(second.Responses().empty());
}

}  // namespace
