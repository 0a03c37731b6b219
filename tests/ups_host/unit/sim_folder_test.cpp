// The private folder that --simulate makes: gone after a run, and gone after
// the next run when a host was killed outright, while folders that are still
// in use are left alone.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "tests/support/programs.h"

namespace {

// The host's folders only: a launcher such as valgrind keeps files of its own
// in $TMPDIR.
std::vector<std::string> HostFolders(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* handle = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(handle)) {
      const std::string name = entry->d_name;
      if (name.rfind("ups-host-sim.", 0) == 0) names.push_back(name);
    }
    ::closedir(handle);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Bounded: the simulator removes its link once the kernel has stopped it.
bool WaitUntilGone(const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  struct stat st;
  while (::lstat(path.c_str(), &st) == 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    ::poll(nullptr, 0, 10);
  }
  return true;
}

class SimulatorFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kEmulated) GTEST_SKIP() << "under an emulator the host cannot start the simulator";
  }
  std::vector<std::string> Args(const std::vector<std::string>& more) const {
    return Concat(Concat({"--simulate", "--sim-arg=--fast", "--db", work_ / "h.db", "--log",
                          work_ / "host.log"},
                         kQuickPolls),
                  more);
  }
  TempDir tmp_{"ups-host-tmpdir"};  // the host's $TMPDIR
  TempDir work_;
  const std::vector<std::string> env_ = {"TMPDIR=" + tmp_.path()};
};

TEST_F(SimulatorFolder, GoneAfterARun) {
  const HostRun run = RunHost(Args({"--polls", "1"}), work_.path(), env_);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(HostFolders(tmp_.path()), std::vector<std::string>{});
}

TEST_F(SimulatorFolder, AKilledHostsFolderGoesWithTheNextRun) {
  {
    Process host(Concat({UPS_HOST_PATH}, Args({})), work_.path(), env_);
    ASSERT_TRUE(host.ReadLine()) << "no record: " << host.err();
    host.Signal(SIGKILL);
    ASSERT_EQ(host.Wait(), 128 + SIGKILL);
  }
  const std::vector<std::string> left = HostFolders(tmp_.path());
  ASSERT_EQ(left.size(), 1u) << "the killed host left its folder";
  ASSERT_TRUE(WaitUntilGone(tmp_ / left[0] + "/ups")) << "the simulator outlived its host";

  // Folders still in use: one whose lock a living host holds (this test
  // stands in for it), one of a host that does not lock but whose link
  // still leads to its terminal.
  ::mkdir((tmp_ / "ups-host-sim.held").c_str(), 0700);
  const int held = ::open((tmp_ / "ups-host-sim.held").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  ::mkdir((tmp_ / "ups-host-sim.linked").c_str(), 0700);
  WriteFile(work_ / "terminal", "");
  ASSERT_EQ(::symlink((work_ / "terminal").c_str(), (tmp_ / "ups-host-sim.linked/ups").c_str()), 0);
  // Not a folder of the host's at all.
  WriteFile(tmp_ / "ups-host-sim.file", "");

  const HostRun run = RunHost(Args({"--polls", "1"}), work_.path(), env_);
  ::close(held);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(
      HostFolders(tmp_.path()),
      (std::vector<std::string>{"ups-host-sim.file", "ups-host-sim.held", "ups-host-sim.linked"}));
}

}  // namespace
