// What a poll of a normal reply at 2400 bit/s costs the host in wake-ups and
// system calls, counted by strace over two run lengths so that start, end
// and the first polls, which learn when the unit's reply is in, fall out:
// two wake-ups, the poll's time and the reply whole, not one per byte.
#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "tests/e2e/e2e_support.h"

namespace {

using Counts = std::map<std::string, long long>;

// The calls table of `strace -c`: "% time  seconds  usecs/call  calls  [errors]  syscall".
Counts ReadStraceCounts(const std::string& path) {
  Counts counts;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.size() < 5 || w[0].find_first_not_of("0123456789.") != std::string::npos) continue;
    if (w.back() == "total") continue;
    counts[w.back()] = std::atoll(w[3].c_str());
  }
  return counts;
}

bool StraceWorks(const TempDir& dir) {
  const std::string probe = "strace -f -c -o " + dir / "probe.txt" + " true >/dev/null 2>&1";
  const int status = std::system(probe.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Wakeups, APollOfANormalReplyAtLineSpeedCostsTwo) {
  if (kEmulated) GTEST_SKIP() << "strace counts the emulator's calls, not the host's";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitized host makes calls of its own, and its leak check refuses ptrace";
#endif
  TempDir dir;
  if (!StraceWorks(dir)) GTEST_SKIP() << "strace is not installed or may not trace here";

  // Paced at 2400 bit/s: the reply trickles in over some 200 ms.
  Process sim({MEGATEC_SIM_PATH, "--link", dir / "ups", "--log", dir / "sim.log"}, dir.path());
  ASSERT_TRUE(sim.ReadLine()) << sim.err();

  // LeakSanitizer cannot work under ptrace; leaks are the other runs' to find.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::vector<std::string> env = {"ASAN_OPTIONS=" + std::string(asan ? asan : "") +
                                        ":detect_leaks=0"};
  const auto run = [&](int polls) {
    const std::string counts = dir / ("strace." + std::to_string(polls));
    Process traced({"/usr/bin/env", "strace", "-f", "-c", "-o", counts, UPS_HOST_PATH, "--port",
                    dir / "ups", "--polls", std::to_string(polls), "--interval", "0.3", "--db",
                    dir / ("h" + std::to_string(polls) + ".db"), "--log", dir / "host.log"},
                   dir.path(), env);
    EXPECT_EQ(traced.Wait(), 0) << traced.err();
    int records = 0;
    for (const std::string& line : traced.OutLines()) {
      records += line.find(" [line] input ") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(records, polls) << "every poll a record from the line";
    return ReadStraceCounts(counts);
  };
  constexpr int kShort = 4;
  constexpr int kLong = 12;
  const Counts short_run = run(kShort);
  const Counts long_run = run(kLong);

  Counts per_poll;
  double total = 0;
  std::ostringstream shown;
  for (const auto& [name, calls] : long_run) {
    const auto found = short_run.find(name);
    const long long extra = calls - (found == short_run.end() ? 0 : found->second);
    per_poll[name] = extra;
    total += static_cast<double>(extra) / (kLong - kShort);
    if (extra != 0) shown << " " << name << " " << static_cast<double>(extra) / (kLong - kShort);
  }
  const auto per = [&](const char* name) {
    return static_cast<double>(per_poll[name]) / (kLong - kShort);
  };
  const double wakeups = per("poll") + per("ppoll") + per("select") + per("pselect6") +
                         per("epoll_wait") + per("epoll_pwait") + per("clock_nanosleep");
  // The loop's own calls: the wait for the poll's time, the inquiry, the
  // sleep through the reply, its one read and the line it prints: 2
  // wake-ups, 1 read, 5 calls (the plug-in's log lines go out in batches).
  // The history store's calls (the hand-over to its writer thread, the
  // commit's writes to the log) are on top of these and counted apart. On a
  // busy machine the simulator sends a reply's last bytes late now and then,
  // which costs that poll one more wait and read; a loop that woke on the
  // reply's first byte would cost at least 3 wake-ups, 2 reads and 7 calls
  // every poll.
  const double loop_calls = wakeups + per("read") + per("write") + per("ioctl");
  std::cout << "per poll:" << shown.str() << " (total " << total << ")" << std::endl;
  EXPECT_LE(wakeups, 2.5) << shown.str();
  EXPECT_LE(per("read"), 1.5) << shown.str();
  EXPECT_LE(loop_calls, 6) << shown.str();
  std::cout << "the store's calls per poll: " << total - loop_calls << std::endl;
}

}  // namespace
