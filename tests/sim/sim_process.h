// Runs the built simulator as a child process and talks to it over its
// pseudo-terminal, with every wait bounded by poll().
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;

// Long enough for a loaded two-core machine; only a failing test waits it out.
constexpr std::chrono::milliseconds kPatience = 10s;
// How long a line must stay quiet to count as "no answer".
constexpr std::chrono::milliseconds kQuiet = 300ms;

// The built simulator, started by the tests' one child-process helper.
class SimProcess {
 public:
  SimProcess() = default;
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // Starts the simulator with args and reads its first line of output.
  // False if it did not start or printed no first line in time.
  bool Start(const std::vector<std::string>& args);
  const std::string& first_line() const { return first_line_; }

  // Sends signal and waits for the exit; the exit status, or -1 if the
  // process did not exit normally in time.
  int Stop(int signal);
  // Waits for the process to exit by itself.
  int Wait();

  const std::string& out() const { return process_.out(); }
  const std::string& err() const { return process_.err(); }

 private:
  ChildProcess process_;
  std::string first_line_;
};

// The host's end: the slave side opened by path, raw, as a host opens a port.
class Terminal {
 public:
  explicit Terminal(const std::string& path);
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal();

  bool is_open() const { return fd_ >= 0; }
  void Send(const std::string& bytes);
  // Bytes up to and including the first carriage return; what came if none
  // arrived in time.
  std::string ReadLine(std::chrono::milliseconds patience = kPatience);
  // Exactly n bytes, or what came in time.
  std::string Read(std::size_t n, std::chrono::milliseconds patience = kPatience);
  // True if no byte arrives within the window.
  bool StaysQuiet(std::chrono::milliseconds window = kQuiet);

 private:
  int fd_ = -1;
};

std::vector<std::string> ReadLines(const std::string& path);
