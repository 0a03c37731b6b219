// The helpers every program-running test relies on: nothing a test starts or
// makes may outlive it.
#include "tests/support/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

// Alive and not a zombie waiting for a reaper that may never come.
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  // No /proc entry means the process is gone and reaped, so a file that cannot be read counts as
  // not alive.
  if (!std::getline(stat, text)) return false;
  // The state letter follows the name in parentheses, and the name may itself hold spaces or a
  // ')', hence the search from the end. In "12 (sh) S 1" the last ')' is at index 6 and the state
  // at index 8.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Waits, bounded, for a killed process to be gone.
bool Ends(pid_t pid) {
  // A kill returns before the process is gone, so this looks again every 10 ms, 500 times at most:
  // about five seconds.
  for (int i = 0; i < 500 && Alive(pid); ++i) ::usleep(10000);
  return !Alive(pid);
}

// A shell that leaves a sleeping grandchild behind and says its pid.
const std::vector<std::string> kLeavesAGrandchild = {"/bin/sh", "-c",
                                                     "sleep 600 & echo $!; exec sleep 600"};

// Takes the next output line as the pid, so it must come before any other read of the output.
// Gives -1 when no line came.
pid_t GrandchildOf(ChildProcess& child) {
  const std::optional<std::string> line = child.ReadLine();
  return line ? static_cast<pid_t>(std::stol(*line)) : -1;
}

TEST(ChildProcess, NothingItStartedOutlivesTheObject) {
  pid_t child_pid = -1, grandchild = -1;
  {
    // The shell's exec keeps its pid, so pid() names the second sleep, while the first sleep is
    // the grandchild in the same group.
    ChildProcess child(kLeavesAGrandchild);
    child_pid = child.pid();
    grandchild = GrandchildOf(child);
    // Without this check a pid of -1 would pass the last expectation untested, since Ends finds no
    // such process.
    ASSERT_GT(grandchild, 0);
    ASSERT_TRUE(Alive(grandchild));
  }
  // The destructor's Kill has reaped the child itself; the grandchild only got the group's SIGKILL
  // and is reaped by another process, so its end may take a moment.
  EXPECT_TRUE(Ends(child_pid));
  EXPECT_TRUE(Ends(grandchild));
}

TEST(ChildProcess, WhatTheProgramLeftEndsWithIt) {
  // No exec here: the shell exits by itself, so it is Reaped, called from Wait, that must kill the
  // sleep, not the destructor. The sleep also holds the output pipe open, so Wait cannot take the
  // end of output for the end of the program.
  ChildProcess child({"/bin/sh", "-c", "sleep 600 & echo $!"});
  const pid_t grandchild = GrandchildOf(child);
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_TRUE(Ends(grandchild));
}

TEST(ChildProcess, SignalReachesTheProgramAndWaitTellsIt) {
  ChildProcess child(kLeavesAGrandchild);
  ASSERT_GT(GrandchildOf(child), 0);
  child.Signal(SIGTERM);
  // 143 for SIGTERM, which is 15: a death by signal is told apart from a normal exit status.
  EXPECT_EQ(child.Wait(), 128 + SIGTERM);
  EXPECT_TRUE(child.KilledBySignal());
  EXPECT_EQ(child.Describe(), "signal 15");
}

TEST(ChildProcess, AProgramThatCannotRunIsAnErrorNotAStatus) {
  ChildProcess child;
  try {
    // The fork succeeds and only execve fails; its errno comes back through the report pipe, and
    // Start turns it into the text checked below.
    child.Start({"/nonexistent/program"});
    FAIL() << "started";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos)
        << e.what();
  }
  // Start has reaped the failed child before throwing, so a pid is stored but nothing runs.
  EXPECT_FALSE(child.Running());
}

TEST(ChildProcess, EnvironmentIsLaidOverTheInheritedOneAndCwdIsSet) {
  const TempDir dir;
  ::setenv("CHILD_PROCESS_TEST_A", "inherited", 1);
  ::setenv("CHILD_PROCESS_TEST_B", "inherited", 1);
  ChildProcess::Options options;
  options.cwd = dir.path();
  options.env = {"CHILD_PROCESS_TEST_A=given"};
  ChildProcess child(
      {"/bin/sh", "-c", "echo $CHILD_PROCESS_TEST_A $CHILD_PROCESS_TEST_B; pwd; echo oops >&2"},
      options);
  // The given A must push out the inherited A, while B, not named in env, passes through.
  EXPECT_EQ(child.ReadLine(), "given inherited");
  // The shell prints the resolved path, so the expected one is resolved too, in case the temporary
  // folder is reached through a link.
  EXPECT_EQ(child.ReadLine(), std::filesystem::canonical(dir.path()).string());
  EXPECT_TRUE(child.WaitForError("oops"));
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(child.ReadLine(), std::nullopt) << "the output has ended";
  ::unsetenv("CHILD_PROCESS_TEST_A");
  ::unsetenv("CHILD_PROCESS_TEST_B");
}

TEST(ChildProcess, WaitsAreBounded) {
  ChildProcess child({"/bin/sh", "-c", "echo skipped; echo wanted 2; exec sleep 600"});
  EXPECT_EQ(child.ReadLineMatching(std::regex("^wanted [0-9]$")), "wanted 2");
  // The sleep prints nothing but keeps the pipe open, so only the patience can end this wait.
  EXPECT_EQ(child.ReadLine(std::chrono::milliseconds(50)), std::nullopt);
  EXPECT_FALSE(child.WaitForOutput("never", std::chrono::milliseconds(50)));
  // Running out of time neither kills nor reaps the program, so it still counts as running below.
  EXPECT_EQ(child.Wait(std::chrono::milliseconds(50)), -1);
  EXPECT_TRUE(child.Running());
}

TEST(ChildProcess, OutputIntoFiles) {
  const TempDir dir;
  ChildProcess::Options options;
  options.out_file = dir / "out";
  options.err_file = dir / "err";
  ChildProcess child({"/bin/sh", "-c", "echo to-out; echo to-err >&2"}, options);
  // With both outputs in files there is no pipe to poll, and Wait sleeps in short slices between
  // its looks at the child.
  EXPECT_EQ(child.Wait(), 0);
  std::ifstream out(dir / "out"), err(dir / "err");
  std::string line;
  EXPECT_TRUE(std::getline(out, line) && line == "to-out") << line;
  EXPECT_TRUE(std::getline(err, line) && line == "to-err") << line;
}

TEST(TempDir, IsRemovedWithWhatItHoldsButNotWhatItLinksTo) {
  const TempDir outside;
  std::ofstream(outside / "kept") << "x";
  std::string path;
  {
    const TempDir dir;
    path = dir.path();
    std::filesystem::create_directories(dir / "a/b");
    std::ofstream(dir / "a/b/file") << "x";
    // A removal that followed this link would delete "kept" in the other folder.
    std::filesystem::create_directory_symlink(outside.path(), dir / "link");
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  }
  // symlink_status does not follow links, so a link left at this path would count as existing too.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  EXPECT_TRUE(std::filesystem::exists(outside / "kept"));
}

}  // namespace
